#include "platform/service_unit.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "common/text.h"
#include "platform/process.h"

namespace orv {
namespace {

constexpr auto kSystemctlLimit = std::chrono::seconds(20);

std::string UnitFileName(const ServiceUnit& unit) {
  return unit.name + ".service";
}

// Runs one systemctl verb; returns "" on success or a short reason.
std::string Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult r = RunCommand(argv, kSystemctlLimit);
  if (!r.started) return "systemctl no se pudo ejecutar";
  if (r.exit_code != 0)
    return "systemctl " + args.front() + " terminó con código " + std::to_string(r.exit_code);
  return "";
}

}  // namespace

std::filesystem::path UnitDirectory() {
  const char* dir = std::getenv("ORV_SYSTEMD_UNIT_DIR");
  return (dir && *dir) ? std::filesystem::path(dir) : "/etc/systemd/system";
}

std::string UnitFileText(const ServiceUnit& unit) {
  const std::string folder = unit.executable.parent_path().string();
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
         "Type=simple\n"
         "ExecStart=\"" +
         unit.executable.string() +
         "\"\n"
         "WorkingDirectory=" +
         folder +
         "\n"
         "KillSignal=SIGTERM\n"
         "TimeoutStopSec=60\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string InstallUnit(const ServiceUnit& unit) {
  const std::filesystem::path path = UnitDirectory() / UnitFileName(unit);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << UnitFileText(unit);
    out.close();
    if (!out) throw std::runtime_error("No se pudo escribir " + path.string());
  }
  if (!ProgramInPath("systemctl"))
    return "Unidad escrita en " + path.string() +
           "; systemctl no existe en esta máquina: " + "el servicio no se ha habilitado.";
  Systemctl({"daemon-reload"});
  const std::string err = Systemctl({"enable", UnitFileName(unit)});
  if (!err.empty()) return "Unidad escrita en " + path.string() + "; no se pudo habilitar: " + err;
  return "Servicio " + unit.name + " instalado y habilitado (" + path.string() + ").";
}

std::string UninstallUnit(const ServiceUnit& unit) {
  const std::filesystem::path path = UnitDirectory() / UnitFileName(unit);
  std::string note;
  if (ProgramInPath("systemctl")) {
    const std::string err = Systemctl({"disable", "--now", UnitFileName(unit)});
    if (!err.empty()) note = " (" + err + ")";
  }
  std::error_code ec;
  const bool removed = std::filesystem::remove(path, ec);
  if (ProgramInPath("systemctl")) Systemctl({"daemon-reload"});
  if (ec) return "No se pudo borrar " + path.string() + ": " + ec.message() + note;
  return (removed ? "Servicio " + unit.name + " desinstalado."
                  : "El servicio no estaba instalado.") +
         note;
}

bool SystemShuttingDown() {
  if (!ProgramInPath("systemctl")) return false;
  const CommandResult r = RunCommand({"systemctl", "is-system-running"}, std::chrono::seconds(1));
  return Trim(r.output) == "stopping";
}

}  // namespace orv
