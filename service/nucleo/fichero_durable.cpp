#include "service/nucleo/fichero_durable.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "platform/checked_file.h"
#include "platform/durable_file.h"

void FalloSistema(const std::string& que) {
  throw std::system_error(errno, std::generic_category(), que);
}

std::optional<std::string> LeerFicheroEntero(const std::string& ruta, mode_t modo) {
  int error = 0;
  std::optional<std::string> texto = orv::ReadCheckedFile(ruta, orv::OwnFile(modo), &error);
  if (!texto && error != ENOENT) {
    errno = error;
    FalloSistema("no se puede leer " + ruta);
  }
  return texto;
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
