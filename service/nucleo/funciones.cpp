#include "service/nucleo/funciones.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "common/text.h"
#include "platform/program_path.h"
#include "platform/system_info.h"

std::string VersionPrograma() {
  return ORV_VERSION;
}

std::string DirectorioPrograma() {
  std::string carpeta = orv::ExecutablePath().parent_path().string();
  if (carpeta.empty() || carpeta.back() != '/') carpeta += '/';
  return carpeta;
}

bool ModoDesarrollo() {
  std::filesystem::path marca = orv::ExecutablePath();
  marca.replace_extension(".dpr");
  std::error_code ec;
  return std::filesystem::exists(marca, ec);
}

namespace {

// Rounds numerador/denominador (denominador > 0) to the nearest whole number, halves to
// the even one, as the zone biases are rounded (3.5 h -> 4, 2.5 h -> 2, -5.5 h -> -6).
long RedondeoPar(long numerador, long denominador) {
  long cociente = numerador / denominador;
  long resto = numerador % denominador;
  if (resto < 0) {
    --cociente;
    resto += denominador;
  }
  if (2 * resto > denominador || (2 * resto == denominador && cociente % 2 != 0)) ++cociente;
  return cociente;
}

}  // namespace

uint32_t NumeroSerieVolumen() {
  return orv::SerialFromIdentifiers(orv::RootFilesystemUuid(), orv::MachineId());
}

std::string CodigoInstalacion() {
  return orv::FormatSerial32(NumeroSerieVolumen());
}

int DiferenciaUTC(orv::Clock::Wall cuando) {
  const orv::ZoneOffsets zona = orv::LocalZoneOffsets(std::chrono::system_clock::to_time_t(cuando));
  // Biases count west of UTC, as offsets in hours they count east: each is rounded on its own.
  long horas = -RedondeoPar(-zona.standard_seconds, 3600);
  if (zona.daylight) horas += -RedondeoPar(-(zona.current_seconds - zona.standard_seconds), 3600);
  return static_cast<int>(horas);
}

int DiferenciaUTC() {
  return DiferenciaUTC(orv::SystemClock().Now());
}

orv::Clock::Wall AhoraGMT(orv::Clock& reloj) {
  return std::chrono::floor<std::chrono::milliseconds>(reloj.Now());
}

orv::Clock::Wall FechaFichero(const std::filesystem::path& ruta) {
  struct stat st {};
  if (stat(ruta.c_str(), &st) != 0) {
    const int error = errno;
    throw std::runtime_error("No se puede leer la fecha del fichero " + ruta.string() + ": " +
                             std::generic_category().message(error));
  }
  const std::time_t segundos = st.st_mtim.tv_sec;
  std::tm local{};
  if (localtime_r(&segundos, &local) == nullptr) {
    throw std::runtime_error("No se puede convertir la fecha del fichero " + ruta.string());
  }
  // The file date keeps even seconds of local time; a zone offset with odd seconds makes
  // local and UTC parity differ, so the cut is taken on the local reading.
  return std::chrono::system_clock::from_time_t(segundos - local.tm_sec % 2);
}

void ObtenerDatosRed(TDatosRed& datos) {
  datos.nombre = orv::HostName();
  datos.IP = datos.nombre.empty() ? std::string() : orv::ResolveIPv4(datos.nombre);
}

std::string ResolverIP(const std::string& host) {
  const std::string ip = orv::ResolveIPv4(host);
  return ip.empty() ? "0.0.0.0" : ip;
}

int PorcentajeCobertura(int calidad) {
  if (calidad == 0) return 1;
  if (calidad == 32) return 100;
  return calidad * 100 / 31 - 1;
}
