/*
 * Installs and removes the service's systemd unit and prepares the system account it runs under.
 * InstallUnit makes sure of the account and its group, renders the unit text, writes it into the
 * unit folder, then has systemd reload and enable it; UninstallUnit disables, deletes and reloads.
 * The helpers that run tools return "" for success and a short Spanish reason otherwise, which the
 * callers fold into the message they hand back. A unit file that cannot be written is thrown
 * instead. ORV_SYSTEMD_UNIT_DIR redirects the unit folder and also makes InstallUnit leave the
 * accounts alone, and SystemShuttingDown separately asks systemd whether the machine is going
 * down.
 */
#include "platform/service_unit.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "common/text.h"
#include "platform/process.h"

namespace orv {
namespace {

// Under /run: the folder of the pid file while systemd runs the service.
constexpr const char* kRuntimeDirectory = "orvalen";

constexpr auto kSystemctlLimit = std::chrono::seconds(20);
constexpr auto kAccountToolLimit = std::chrono::seconds(60);

// The account tools by absolute path: /INSTALL runs as root with the caller's PATH.
constexpr const char* kAdduser = "/usr/sbin/adduser";
// Tried when adduser is missing: useradd creates the account and usermod puts it in the group,
// while adduser does both jobs.
constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr const char* kUsermod = "/usr/sbin/usermod";

std::string UnitFileName(const ServiceUnit& unit) {
  return unit.name + ".service";
}

// Runs one systemctl verb; returns "" on success or a short reason.
std::string Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult r = RunCommand(argv, kSystemctlLimit);
  if (!r.started) return "systemctl no se pudo ejecutar";
  // A command that outlives the limit has a negative exit code, so a timeout also lands here and
  // counts as a failure.
  if (r.exit_code != 0)
    return "systemctl " + args.front() + " terminó con código " + std::to_string(r.exit_code);
  return "";
}

bool Executable(const char* path) {
  return ::access(path, X_OK) == 0;
}

// Runs one account tool; returns "" on success or a short reason.
std::string AccountTool(const std::vector<std::string>& argv) {
  const CommandResult r = RunCommand(argv, kAccountToolLimit);
  // The message names the tool without its folder: "/usr/sbin/adduser" gives "adduser".
  const std::string tool = std::filesystem::path(argv.front()).filename().string();
  if (!r.started) return tool + " no se pudo ejecutar";
  if (r.exit_code != 0) return tool + " terminó con código " + std::to_string(r.exit_code);
  return "";
}

bool UserExists(const char* user) {
  return ::getpwnam(user) != nullptr;
}

// True when `user` belongs to `group`, as its primary group or as a listed member.
bool InGroup(const char* user, const char* group) {
  // getpwnam and getgrnam return pointers to static storage that later lookups may overwrite. Copy
  // out what is needed, as with the primary gid here, and do not call these helpers from several
  // threads at once.
  const struct passwd* pw = ::getpwnam(user);
  if (pw == nullptr) return false;
  const gid_t primary = pw->pw_gid;
  const struct group* gr = ::getgrnam(group);
  if (gr == nullptr) return false;
  // Primary membership is recorded in the user's own entry and usually not in gr_mem, so the list
  // alone would miss it.
  if (gr->gr_gid == primary) return true;
  for (char** m = gr->gr_mem; m != nullptr && *m != nullptr; ++m)
    if (std::strcmp(*m, user) == 0) return true;
  return false;
}

// A note when the service's account may not write in the program folder, going by the
// folder's owner, group and mode (an ACL is not looked at).
std::string FolderNote(const std::filesystem::path& folder) {
  // Without the account or the folder there is nothing to compare, so no note is given. For
  // example, root:root with mode 0755 yields the note, while the account's own group with mode
  // 0775 does not. The text begins with a space because InstallUnit appends it to a finished
  // sentence.
  const struct passwd* pw = ::getpwnam(kServiceUser);
  struct stat st {};
  if (pw == nullptr || ::stat(folder.c_str(), &st) != 0) return "";
  const bool writable = (st.st_uid == pw->pw_uid && (st.st_mode & S_IWUSR)) ||
                        (st.st_gid == pw->pw_gid && (st.st_mode & S_IWGRP)) ||
                        (st.st_mode & S_IWOTH);
  if (writable) return "";
  return " Aviso: el usuario " + std::string(kServiceUser) + " no puede escribir en " +
         folder.string() + "; dele la carpeta (chgrp " + kServiceUser + " y chmod g+rwxs,+t).";
}

}  // namespace

// Can be run again without harm: each half acts just when the account or the membership is
// missing. Returns "" on success or the reason for the first step that failed; an account already
// created stays even if joining the group then fails.
std::string EnsureServiceUser() {
  if (!UserExists(kServiceUser)) {
    std::string err;
    if (Executable(kAdduser)) {
      err = AccountTool({kAdduser, "--system", "--group", "--home", "/nonexistent",
                         "--no-create-home", "--quiet", kServiceUser});
    } else if (Executable(kUseradd)) {
      err = AccountTool({kUseradd, "--system", "--user-group", "--home-dir", "/nonexistent",
                         "--no-create-home", "--shell", "/usr/sbin/nologin", kServiceUser});
    } else {
      err = "no hay adduser ni useradd";
    }
    if (!err.empty())
      return "no se pudo crear el usuario " + std::string(kServiceUser) + ": " + err;
    // The account is looked up again, since a zero exit code from the tool is not taken as proof
    // that it exists.
    if (!UserExists(kServiceUser))
      return "el usuario " + std::string(kServiceUser) + " no existe tras crearlo";
  }
  // Reached for an account that already existed too, so an earlier install that stopped before
  // this step is completed here.
  if (!InGroup(kServiceUser, kSerialPortsGroup)) {
    std::string err;
    if (::getgrnam(kSerialPortsGroup) == nullptr)
      err = "el grupo no existe";
    else if (Executable(kAdduser))
      err = AccountTool({kAdduser, "--quiet", kServiceUser, kSerialPortsGroup});
    else if (Executable(kUsermod))
      err = AccountTool({kUsermod, "--append", "--groups", kSerialPortsGroup, kServiceUser});
    else
      err = "no hay adduser ni usermod";
    // This reads the group database afresh, so it sees the change although no running process
    // gains the group from it.
    if (err.empty() && !InGroup(kServiceUser, kSerialPortsGroup)) err = "sigue fuera del grupo";
    if (!err.empty())
      return "no se pudo añadir " + std::string(kServiceUser) + " al grupo " + kSerialPortsGroup +
             ": " + err;
  }
  return "";
}

std::filesystem::path UnitDirectory() {
  const char* dir = std::getenv("ORV_SYSTEMD_UNIT_DIR");
  // An empty variable counts as unset. InstallUnit applies the same test to decide whether to
  // touch accounts, so the two must stay in step.
  return (dir && *dir) ? std::filesystem::path(dir) : "/etc/systemd/system";
}

// Builds the text without touching the disk. The executable must be an absolute path, because its
// parent becomes WorkingDirectory and the ReadWritePaths exception: "/opt/x/serv" gives "/opt/x".
// ProtectSystem=strict makes nearly the whole file system read-only, so without that exception the
// service could not write beside its program. Group= reuses the user's name, which works because
// both creation commands also make a group of that name.
std::string UnitFileText(const ServiceUnit& unit) {
  const std::string folder = unit.executable.parent_path().string();
  const std::string user = kServiceUser;
  return "# " + unit.description +
         "\n"
         "[Unit]\n"
         "Description=" +
         unit.display_name +
         "\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         // Ready after its first control pass; the watchdog is fed only while every modem
         // thread and the control pass make progress.
         "Type=notify\n"
         "NotifyAccess=main\n"
         "WatchdogSec=60\n"
         "ExecStart=\"" +
         unit.executable.string() +
         "\"\n"
         "WorkingDirectory=" +
         folder +
         "\n"
         "User=" +
         user +
         "\n"
         "Group=" +
         user +
         "\n"
         "SupplementaryGroups=" +
         kSerialPortsGroup +
         "\n"
         // The pid file's folder, /run/orvalen ($RUNTIME_DIRECTORY): the service's own, made at
         // its start and removed at its stop; readable by all, as the folder beside it was.
         "RuntimeDirectory=" +
         kRuntimeDirectory +
         "\n"
         "RuntimeDirectoryMode=0755\n"
         "UMask=0027\n"
         "KillSignal=SIGTERM\n"
         "TimeoutStopSec=60\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "\n"
         "# Writes only in its folder; reaches the serial ports, the network and nothing else.\n"
         "NoNewPrivileges=yes\n"
         "CapabilityBoundingSet=\n"
         "AmbientCapabilities=\n"
         "ProtectSystem=strict\n"
         "ReadWritePaths=\"" +
         folder +
         "\"\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectProc=invisible\n"
         "ProcSubset=pid\n"
         "DevicePolicy=closed\n"
         "DeviceAllow=char-ttyS rw\n"
         "DeviceAllow=char-ttyUSB rw\n"
         "DeviceAllow=char-ttyACM rw\n"
         "DeviceAllow=char-pts rw\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// Enables the unit for the next boot but does not start it. Account problems and a failed enable
// do not abort the install; they end up in the returned text.
std::string InstallUnit(const ServiceUnit& unit) {
  const std::filesystem::path path = UnitDirectory() / UnitFileName(unit);
  // A unit written elsewhere is not for this machine's systemd: its accounts stay as they are.
  const char* own_dir = std::getenv("ORV_SYSTEMD_UNIT_DIR");
  std::string note;
  if (own_dir == nullptr || *own_dir == '\0') {
    const std::string err = EnsureServiceUser();
    note = err.empty() ? FolderNote(unit.executable.parent_path()) : " Aviso: " + err + ".";
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << UnitFileText(unit);
    // Closing before the test flushes the buffer, so a full disk is noticed as well as a failed
    // open.
    out.close();
    if (!out) throw std::runtime_error("No se pudo escribir " + path.string());
  }
  if (!ProgramInPath("systemctl"))
    return "Unidad escrita en " + path.string() +
           "; systemctl no existe en esta máquina: " + "el servicio no se ha habilitado." + note;
  // Must come after the write and before enabling, so that systemd works from the new text. The
  // outcome reported is that of the enable.
  Systemctl({"daemon-reload"});
  const std::string err = Systemctl({"enable", UnitFileName(unit)});
  if (!err.empty())
    return "Unidad escrita en " + path.string() + "; no se pudo habilitar: " + err + note;
  return "Servicio " + unit.name + " instalado y habilitado (" + path.string() + ")." + note;
}

std::string UninstallUnit(const ServiceUnit& unit) {
  const std::filesystem::path path = UnitDirectory() / UnitFileName(unit);
  std::string note;
  if (ProgramInPath("systemctl")) {
    // Done while the unit file still exists, because systemctl reads its [Install] section to find
    // the links to remove; --now also stops the service. A failure is kept as a note and the file
    // is deleted anyway.
    const std::string err = Systemctl({"disable", "--now", UnitFileName(unit)});
    if (!err.empty()) note = " (" + err + ")";
  }
  std::error_code ec;
  // A missing file is not an error: remove returns false with ec clear, which gives the "no estaba
  // instalado" answer.
  const bool removed = std::filesystem::remove(path, ec);
  // With the file gone, the reload makes systemd drop the definition it had loaded.
  if (ProgramInPath("systemctl")) Systemctl({"daemon-reload"});
  if (ec) return "No se pudo borrar " + path.string() + ": " + ec.message() + note;
  return (removed ? "Servicio " + unit.name + " desinstalado."
                  : "El servicio no estaba instalado.") +
         note;
}

bool SystemShuttingDown() {
  if (!ProgramInPath("systemctl")) return false;
  // The exit code is ignored on purpose: is-system-running exits non-zero for states other than
  // "running", so the printed word is what tells. The wait is capped at one second, and without
  // systemctl the answer is false.
  const CommandResult r = RunCommand({"systemctl", "is-system-running"}, std::chrono::seconds(1));
  return Trim(r.output) == "stopping";
}

}  // namespace orv
