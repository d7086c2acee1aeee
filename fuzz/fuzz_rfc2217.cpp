// The Telnet / RFC 2217 reader on any bytes: everything a device server or ser2net sends
// comes from the network. Whatever arrives, in whatever pieces, must read the same, hold
// bounded memory, and never turn into more answers than it asked for; and any data, sent
// with its IACs doubled, must come back unchanged. Port texts from the settings file go
// through the address reader on the way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/network_port_address.h"
#include "platform/rfc2217.h"

namespace {

namespace tn = orv::rfc2217;

struct Salida {
  std::string datos;
  std::string respuesta;
  std::vector<tn::Event> eventos;
  bool operator==(const Salida&) const = default;
};

// Feeds `entrada` in pieces of the sizes `trozo` gives for each piece's number.
template <typename Trozo>
Salida Leer(std::string_view entrada, bool iniciado, Trozo trozo) {
  tn::Client cliente;
  if (iniciado) cliente.Start();
  Salida s;
  size_t desde = 0;
  for (size_t n = 0; desde < entrada.size(); ++n) {
    const size_t largo = trozo(n);
    cliente.Receive(entrada.substr(desde, largo), s.datos, s.respuesta, s.eventos);
    ORV_FUZZ_CHECK(cliente.Held() <= tn::kMaxSubnegotiation + 1);
    desde += largo;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view entrada(reinterpret_cast<const char*>(data), size);

  for (const bool iniciado : {false, true}) {
    const Salida entera = Leer(entrada, iniciado, [&](size_t) { return entrada.size(); });
    // A reply is at most one three-byte answer per three-byte command read.
    ORV_FUZZ_CHECK(entera.datos.size() <= size);
    ORV_FUZZ_CHECK(entera.respuesta.size() <= size);
    ORV_FUZZ_CHECK(Leer(entrada, iniciado, [](size_t) { return size_t{1}; }) == entera);
    ORV_FUZZ_CHECK(Leer(entrada, iniciado, [](size_t n) { return n % 5 + 1; }) == entera);
    const size_t corte = size == 0 ? 1 : data[0] % size + 1;
    ORV_FUZZ_CHECK(Leer(entrada, iniciado, [&](size_t n) { return n == 0 ? corte : size; }) ==
                   entera);
  }

  // The input as data: doubled for the wire, read back as it was.
  std::string cable;
  tn::AppendData(cable, entrada);
  const Salida vuelta = Leer(cable, false, [](size_t n) { return n % 3 + 1; });
  ORV_FUZZ_CHECK(vuelta.datos == entrada);
  ORV_FUZZ_CHECK(vuelta.respuesta.empty() && vuelta.eventos.empty());

  // The input as a port text: an address read is a usable one, and reads back the same.
  std::string error;
  if (const auto direccion = orv::ParseNetworkPortAddress(entrada, error)) {
    ORV_FUZZ_CHECK(error.empty());
    ORV_FUZZ_CHECK(!direccion->host.empty() && direccion->port >= 1);
    ORV_FUZZ_CHECK(orv::IsNetworkPortText(entrada));
    const bool ipv6 = direccion->host.find(':') != std::string::npos;
    const std::string texto =
        std::string(direccion->protocol == orv::NetworkPortProtocol::kRfc2217 ? "rfc2217://"
                                                                              : "tcp://") +
        (ipv6 ? "[" + direccion->host + "]" : direccion->host) + ":" +
        std::to_string(direccion->port);
    std::string error2;
    const auto otra = orv::ParseNetworkPortAddress(texto, error2);
    ORV_FUZZ_CHECK(otra && otra->host == direccion->host && otra->port == direccion->port &&
                   otra->protocol == direccion->protocol &&
                   otra->numeric_host == direccion->numeric_host);
  } else {
    ORV_FUZZ_CHECK(!error.empty());
  }
  return 0;
}
