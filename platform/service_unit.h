// Registration of the service with systemd, and what systemd says about the machine.
#pragma once

#include <filesystem>
#include <string>

namespace orv {

struct ServiceUnit {
  std::string name;          // unit name without ".service"
  std::string display_name;  // systemd's Description=
  std::string description;   // the longer text, kept as a comment in the unit
  std::filesystem::path executable;
};

// Folder of the unit files: $ORV_SYSTEMD_UNIT_DIR when set, else /etc/systemd/system.
std::filesystem::path UnitDirectory();
std::string UnitFileText(const ServiceUnit& unit);

// Writes the unit and enables it. Returns a text for the operator; throws
// std::runtime_error when the unit file cannot be written.
std::string InstallUnit(const ServiceUnit& unit);
// Disables and removes the unit. Returns a text for the operator.
std::string UninstallUnit(const ServiceUnit& unit);

// True when systemd reports that the machine is shutting down.
bool SystemShuttingDown();

}  // namespace orv
