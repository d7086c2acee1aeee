#include "service/nucleo/fichero_durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/checked_file.h"
#include "service/nucleo/funciones.h"

void FalloSistema(const std::string& que) {
  throw std::system_error(errno, std::generic_category(), que);
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void Descriptor::Cerrar(const std::string& que) {
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) FalloSistema(que);
}

int AbrirRegular(const std::string& ruta, int flags, mode_t modo) {
  orv::FileCheck propio;
  propio.max_mode = modo;
  propio.narrow_mode = true;
  return orv::OpenCheckedFile(ruta, flags, modo, propio);
}

void SincronizarCarpeta() {
  Descriptor dir(::open(DirectorioPrograma().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) FalloSistema("fsync de la carpeta del programa");
}

std::optional<std::string> LeerFicheroEntero(const std::string& ruta, mode_t modo) {
  Descriptor fd(AbrirRegular(ruta, O_RDONLY, modo));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    FalloSistema("no se puede abrir " + ruta);
  }
  std::string texto;
  char bloque[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), bloque, sizeof bloque);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FalloSistema("no se puede leer " + ruta);
    if (n == 0) break;
    texto.append(bloque, static_cast<size_t>(n));
  }
  return texto;
}

void EscribirTodo(int fd, std::string_view texto, const std::string& ruta) {
  while (!texto.empty()) {
    const ssize_t n = ::write(fd, texto.data(), texto.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FalloSistema("no se puede escribir en " + ruta);
    if (n == 0) {
      errno = ENOSPC;
      FalloSistema("no se puede escribir en " + ruta);
    }
    texto.remove_prefix(static_cast<size_t>(n));
  }
}

std::string TextoFechaHoraRegistro(orv::DbTimestamp t) {
  using namespace std::chrono;
  const local_days dia = floor<days>(t);
  const year_month_day ymd{dia};
  const hh_mm_ss hms{t - dia};
  char texto[40];
  std::snprintf(texto, sizeof texto, "%04d-%02u-%02u %02d:%02d:%02d.%03d",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return texto;
}

// Digits only, all of them used.
bool DigitosEnteros(std::string_view s, int& valor) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return std::from_chars(s.data(), s.data() + s.size(), valor).ec == std::errc();
}

bool LeerFechaHoraRegistro(std::string_view s, orv::DbTimestamp& t) {
  using namespace std::chrono;
  // yyyy-mm-dd hh:nn:ss.zzz
  if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':' || s[19] != '.') {
    return false;
  }
  int a, m, d, h, n, seg, ms;
  if (!DigitosEnteros(s.substr(0, 4), a) || !DigitosEnteros(s.substr(5, 2), m) ||
      !DigitosEnteros(s.substr(8, 2), d) || !DigitosEnteros(s.substr(11, 2), h) ||
      !DigitosEnteros(s.substr(14, 2), n) || !DigitosEnteros(s.substr(17, 2), seg) ||
      !DigitosEnteros(s.substr(20, 3), ms)) {
    return false;
  }
  const year_month_day ymd{year{a}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || n > 59 || seg > 59) return false;
  t = local_days{ymd} + hours{h} + minutes{n} + seconds{seg} + milliseconds{ms};
  return true;
}
