#include "service/nucleo/puertos.h"

#include <algorithm>
#include <filesystem>

#include "common/text.h"
#include "platform/serial_ports.h"
#include "service/nucleo/config.h"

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
