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
#include "platform/serial_ports.h"
#include "platform/system_info.h"
#include "service/nucleo/config.h"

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

// The [puertos] mapping, each device also with the node it leads to, so a
// /dev/serial/by-id link claims the /dev/ttyUSB<n> that enumeration reports.
std::vector<orv::SerialPortMapping> MapeoPuertos(const TEntradasPuertos& entradas) {
  std::vector<orv::SerialPortMapping> mapeo;
  for (auto& [nombre, dispositivo] : entradas) {
    std::error_code ec;
    std::string destino = std::filesystem::canonical(orv::Trim(dispositivo), ec).string();
    if (ec) destino.clear();
    mapeo.push_back({nombre, dispositivo, destino});
  }
  return mapeo;
}

std::vector<orv::SerialPortMapping> MapeoPuertos() {
  return MapeoPuertos(LeerPuertos());
}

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

void ListaPuertosCOM(std::vector<std::string>& lista, std::vector<std::string>* descartados) {
  lista.clear();
  std::vector<std::string> dispositivos;
  // Without enumeration the mapped ports still work: the list is built from the mapping.
  orv::ListSerialDevices(dispositivos);
  orv::SerialPortTable tabla = orv::NameSerialPorts(dispositivos, MapeoPuertos());
  for (auto& puerto : tabla.ports) lista.push_back(std::move(puerto.name));
  if (descartados != nullptr) *descartados = std::move(tabla.rejected);
}

std::string DispositivoPuerto(const std::string& nombre) {
  const std::vector<orv::SerialPortMapping> mapeo = MapeoPuertos();
  // A mapped name wins over any discovered device, so enumeration (which opens the
  // built-in UARTs to query them) is skipped when the mapping answers.
  std::string dispositivo = orv::FindSerialPortDevice(nombre, {}, mapeo);
  if (!dispositivo.empty()) return dispositivo;
  std::vector<std::string> dispositivos;
  orv::ListSerialDevices(dispositivos);
  return orv::FindSerialPortDevice(nombre, dispositivos, mapeo);
}

TEntradasPuertos NombrarPuertosNuevos() {
  const std::vector<orv::LinkedSerialDevice> enlazados =
      orv::ListLinkedSerialDevices(orv::SerialByIdFolder());
  if (enlazados.empty()) return {};
  std::vector<std::string> dispositivos;
  orv::ListSerialDevices(dispositivos);
  for (const auto& d : enlazados)
    if (std::find(dispositivos.begin(), dispositivos.end(), d.device) == dispositivos.end())
      dispositivos.push_back(d.device);
  return AnadirPuertos([&](const TEntradasPuertos& actuales) {
    TEntradasPuertos nuevas;
    for (auto& p : orv::NameNewLinkedDevices(enlazados, dispositivos, MapeoPuertos(actuales)))
      nuevas.emplace_back(std::move(p.name), std::move(p.device));
    return nuevas;
  });
}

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
