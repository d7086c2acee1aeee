// Registration of the service with systemd, and what systemd says about the machine.
#pragma once

#include <filesystem>
#include <string>

namespace orv {

// The system account the unit runs the service as; its group has the same name, and it is a
// member of the serial ports' group.
inline constexpr char kServiceUser[] = "orvalen";
inline constexpr char kSerialPortsGroup[] = "dialout";

struct ServiceUnit {
  std::string name;          // unit name without ".service"
  std::string display_name;  // systemd's Description=
  std::string description;   // the longer text, kept as a comment in the unit
  std::filesystem::path executable;
};

// Folder of the unit files: $ORV_SYSTEMD_UNIT_DIR when set, else /etc/systemd/system.
std::filesystem::path UnitDirectory();
// The unit: the service runs as kServiceUser, may write only in its program folder and reach
// the serial ports, the network and nothing else of the machine.
std::string UnitFileText(const ServiceUnit& unit);

// Makes kServiceUser (a system account with a group of its own, no login, no home) when the
// machine has none, and puts it in kSerialPortsGroup. The account tools run by absolute path,
// without a shell. Returns "" when the account is ready, else a reason for the operator.
std::string EnsureServiceUser();

// Writes the unit and enables it; a unit written into systemd's own folder also gets the
// account it runs as (EnsureServiceUser). Returns a text for the operator; throws
// std::runtime_error when the unit file cannot be written.
std::string InstallUnit(const ServiceUnit& unit);
// Disables and removes the unit. Returns a text for the operator.
std::string UninstallUnit(const ServiceUnit& unit);

// True when systemd reports that the machine is shutting down.
bool SystemShuttingDown();

}  // namespace orv
