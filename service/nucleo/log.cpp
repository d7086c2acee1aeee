#include "service/nucleo/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "common/time_text.h"
#include "platform/checked_file.h"
#include "service/nucleo/diario.h"
#include "service/nucleo/fichero_durable.h"
#include "service/nucleo/funciones.h"

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPermisosFichero = 0640;  // callers' numbers, SMS texts, SIM serials
constexpr mode_t kPermisosCarpeta = 0750;
constexpr std::string_view kSufijo = "_log.txt";

// Makes the logs folder, closed to other users; one that exists is left as it is.
void CrearCarpetaLogs(const fs::path& logs) {
  if (::mkdir(logs.c_str(), kPermisosCarpeta) == 0 || errno == EEXIST) return;
  std::error_code ec;
  fs::create_directories(logs.parent_path(), ec);
  ::mkdir(logs.c_str(), kPermisosCarpeta);
}

// Days since 1970-01-01 of a calendar date; nothing for a date that does not exist.
std::optional<long> DiaCivil(int a, int m, int d) {
  using namespace std::chrono;
  const year_month_day ymd{year{a}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd}.time_since_epoch().count();
}

// The date of a log file's name, "yyyy-mm-dd_<prefijo>_log.txt"; nothing for any other name.
std::optional<long> DiaDelNombre(std::string_view nombre) {
  if (nombre.size() < 11 + kSufijo.size() || !nombre.ends_with(kSufijo) || nombre[4] != '-' ||
      nombre[7] != '-' || nombre[10] != '_') {
    return std::nullopt;
  }
  int a, m, d;
  if (!DigitosEnteros(nombre.substr(0, 4), a) || !DigitosEnteros(nombre.substr(5, 2), m) ||
      !DigitosEnteros(nombre.substr(8, 2), d)) {
    return std::nullopt;
  }
  return DiaCivil(a, m, d);
}

std::string TextoTamano(std::uintmax_t bytes) {
  constexpr std::uintmax_t kMiB = 1 << 20, kKiB = 1 << 10;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The day each logs folder was last cleaned by this process: every log changes day at about
// the same time, and one of them cleans.
std::mutex& CerrojoLimpieza() {
  static std::mutex m;
  return m;
}
std::map<fs::path, long>& Limpiados() {
  static std::map<fs::path, long> dias;
  return dias;
}

// Removes the logs dated more than `[general] dias_logs` days before `hoy`, once a day. Only
// regular files named as logs go; links and anything else stay. Never throws.
std::mutex& CerrojoDias() {
  static std::mutex m;
  return m;
}

std::function<int32_t()>& LectorDias() {
  static std::function<int32_t()> lector;
  return lector;
}

int32_t DiasGuardados() {
  std::function<int32_t()> lector;
  {
    std::lock_guard lock(CerrojoDias());
    lector = LectorDias();
  }
  return lector ? lector() : 0;
}

void LimpiarAntiguos(const fs::path& logs, long hoy) noexcept {
  try {
    {
      std::lock_guard lock(CerrojoLimpieza());
      long& ultimo = Limpiados()[logs];
      if (ultimo == hoy) return;
      ultimo = hoy;
    }
    // Outside the lock, which guards the record only: a log made while the setting is read
    // finds the day marked.
    const int32_t dias = DiasGuardados();
    if (dias <= 0) return;
    std::error_code ec;
    for (fs::directory_iterator it(logs, ec), fin; !ec && it != fin; it.increment(ec)) {
      const std::optional<long> dia = DiaDelNombre(it->path().filename().string());
      if (!dia || hoy - *dia <= dias) continue;
      std::error_code ec_tipo;
      if (it->symlink_status(ec_tipo).type() != fs::file_type::regular) continue;
      ::unlink(it->path().c_str());
    }
  } catch (...) {
    // Old logs wait for the next day.
  }
}

// Log files refused and told of in the journal.
std::mutex& CerrojoRechazos() {
  static std::mutex m;
  return m;
}
std::set<fs::path>& Rechazados() {
  static std::set<fs::path> ficheros;
  return ficheros;
}

}  // namespace

void TFLog::FijarDiasGuardados(std::function<int32_t()> dias) {
  std::lock_guard lock(CerrojoDias());
  LectorDias() = std::move(dias);
}

TFLog::TFLog(std::string prefijo, orv::Clock& reloj, std::filesystem::path carpeta)
    : prefijo_(std::move(prefijo)), reloj_(reloj), carpeta_(std::move(carpeta)) {}

std::filesystem::path TFLog::nf() const {
  std::lock_guard lock(FLock);
  return nf_;
}

void TFLog::FijarLimiteDiario(std::uintmax_t bytes) {
  std::lock_guard lock(FLock);
  limite_ = bytes;
}

bool TFLog::CompruebaFichero(const std::tm& ahora) {
  const long dia = orv::DiaLocal(ahora);
  if (!nf_.empty() && dia == fecha_) return false;
  fecha_ = dia;
  const fs::path carpeta = carpeta_.empty() ? fs::path(DirectorioPrograma()) : carpeta_;
  nf_ = carpeta / "logs" / (orv::FechaIsoTexto(ahora) + "_" + prefijo_ + "_log.txt");
  CrearCarpetaLogs(nf_.parent_path());
  // The service may have written today's file before a restart. Not through a link: what
  // stands at the name is checked when it is opened.
  struct stat st {};
  tamano_ = ::lstat(nf_.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                ? static_cast<std::uintmax_t>(st.st_size)
                : 0;
  detenido_ = false;
  return true;
}

int TFLog::Abrir() {
  // Non-blocking: a FIFO put in the file's place must not hang every thread that logs. Only
  // a file of the service's own with one name takes lines; it keeps the mode it was given.
  try {
    return orv::OpenCheckedFile(nf_.string(), O_WRONLY | O_CREAT | O_APPEND, kPermisosFichero,
                                orv::FileCheck{});
  } catch (const std::system_error& e) {
    // The file cannot hold its own refusal: the journal says it, once for each file (every
    // TFLog of a prefix writes the same one).
    bool nuevo;
    {
      std::lock_guard lock(CerrojoRechazos());
      nuevo = Rechazados().insert(nf_).second;
    }
    if (nuevo) Diario().Error(e.what());
    errno = e.code().value();
    return kRechazado;
  }
}

bool TFLog::Escribir(const std::string& texto) {
  int fd = Abrir();
  if (fd == kRechazado) return false;
  if (fd < 0) {
    // The folder may have been removed during the day: make it again and retry once.
    CrearCarpetaLogs(nf_.parent_path());
    fd = Abrir();
    if (fd < 0) return false;
    struct stat st {};
    tamano_ = ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  }
  std::string_view resto = texto;
  bool escrito = true;
  while (!resto.empty()) {
    const ssize_t n = ::write(fd, resto.data(), resto.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      escrito = false;
      break;
    }
    tamano_ += static_cast<std::uintmax_t>(n);
    resto.remove_prefix(static_cast<size_t>(n));
  }
  return (::close(fd) == 0) && escrito;
}

bool TFLog::Add(const std::string& mensaje) {
  bool escrito = false;
  fs::path logs_nuevo_dia;
  long hoy = 0;
  {
    std::lock_guard lock(FLock);
    try {
      const std::tm ahora = orv::LocalTm(reloj_.Now());
      if (CompruebaFichero(ahora)) {
        logs_nuevo_dia = nf_.parent_path();
        hoy = DiaCivil(ahora.tm_year + 1900, ahora.tm_mon + 1, ahora.tm_mday).value_or(0);
      }
      if (!detenido_) {
        const std::string hora = "[" + orv::HoraTexto(ahora) + "] ";
        const std::string linea = hora + mensaje + "\r\n";
        if (tamano_ + linea.size() <= limite_) {
          escrito = Escribir(linea);
        } else {
          detenido_ = true;
          Escribir(hora + "LOG DETENIDO: el fichero de hoy supera " + TextoTamano(limite_) +
                   "; se reanuda mañana\r\n");
        }
      }
    } catch (...) {
      escrito = false;
    }
  }
  // Outside the file's lock: the other threads' lines need not wait for the folder's scan.
  if (!logs_nuevo_dia.empty()) LimpiarAntiguos(logs_nuevo_dia, hoy);
  return escrito;
}
