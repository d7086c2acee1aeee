// Starting, stopping and asking about the service, from another program (the viewer).
//
// Two ways, one interface: systemd when it runs the machine and knows the unit, otherwise the
// pid file the service keeps beside itself (start spawns the program detached in its folder,
// stop sends SIGTERM, the state is whether a live process holds the pid file's lock).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace orv {

enum class ServiceState {
  kStopped,
  kStartPending,
  kStopPending,
  kRunning,
  kContinuePending,
  kPausePending,
  kPaused,
  kUnknown,  // a state this layer has no name for
};

// A failure of the control mechanism itself (systemctl missing, unit unknown, program refused,
// spawn failed, no permission): the text carries the system's code and message, "13 -
// Permission denied", or why the program was refused.
class ServiceControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // The state now. Throws ServiceControlError when it cannot be read.
  virtual ServiceState Query() = 0;
  // Asks for a start and returns at once (the state then reads kStartPending or kRunning,
  // or kStopped again when the program ended at once). Throws ServiceControlError.
  virtual void Start() = 0;
  // Asks for a stop and returns at once. Throws ServiceControlError.
  virtual void Stop() = 0;
  // "systemd" or "pid file", for messages and logs.
  virtual std::string Kind() const = 0;
};

// The machine's systemctl: the first of /usr/bin/systemctl and /bin/systemctl that may be run,
// looked for once; empty when there is none. Never taken from PATH: the viewer may run as root
// with the PATH of whoever started it.
const std::filesystem::path& SystemctlPath();

// systemd's view of `unit` ("OrvServContactoGSM"), through the machine's systemctl.
std::unique_ptr<ServiceControl> SystemdServiceControl(const std::string& unit);
// The same through the systemctl at the absolute path `systemctl` (tests give a stand-in).
std::unique_ptr<ServiceControl> SystemdServiceControl(const std::string& unit,
                                                      const std::filesystem::path& systemctl);
// The service program `program` (its pid file is `program` with the extension ".pid").
// Start runs it only when nobody but root and this user may have put or changed it: a regular
// file (not a symbolic link) owned by root or by the effective user and writable by nobody
// else, in a folder owned by one of them that others may not write (its group only when it
// is sticky, as the program folder prepared for the Firebird server is). Otherwise Start
// throws "No se inicia <program>: <reason>". Stop signals the process the pid file names only
// when it runs that program (or the file an upgrade replaced) and the folder passes the same
// folder checks; otherwise it throws "No se detiene <program>: <reason>".
std::unique_ptr<ServiceControl> PidFileServiceControl(const std::filesystem::path& program);
// True when systemd runs this machine and has `unit` loaded.
bool SystemdKnowsUnit(const std::string& unit);
// The controller to use for the service `unit` whose program is `program`: systemd when it
// runs the machine and knows the unit, the pid file otherwise.
std::unique_ptr<ServiceControl> LocalServiceControl(const std::string& unit,
                                                    const std::filesystem::path& program);

}  // namespace orv
