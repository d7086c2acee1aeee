// Client of the maker's M2M web platform: the operation enviaLecturaGSM in its three server
// profiles (ARDENA, BOREL, CALDIS), which differ only in the XML namespace and so in the SOAP
// action. Requests go out as SOAP 1.2, document/literal wrapped, UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/firebird.h"
#include "service/nucleo/config.h"
#include "service/nucleo/controlados.h"

class TFLog;

// True for the three profiles the platform serves ("ARDENA", "BOREL", "CALDIS"), compared exactly.
bool ServidorContemplado(const std::string& servidor);
// The configured namespace of a profile; nullopt for any other profile name.
std::optional<std::string> NamespacePerfil(const std::string& servidor, const TConfigWeb& web);
// "http://" + nserie + "." + dominio + "/asp/webservicem2m.asmx?wsdl"
std::string DireccionServicio(const std::string& nserie, const std::string& dominio);
// "yyyy-mm-dd HH:nn:ss" of a recorded local time; fractions of a second are dropped.
std::string FechaM2M(const orv::DbTimestamp& fh);

// Readings of the platform's answers, apart from the transfers that fetch them. Both throw
// std::runtime_error, with the text a failed call carries, on what they cannot read.
// The address of port WebServiceM2MSoap12 of service WebServiceM2M in a service description.
std::string PuertoSoap12DeDescripcion(const std::string& descripcion);
// The result in `cuerpo`, the answer of HTTP status `estado` to an enviaLecturaGSM of
// namespace `ns`: a SOAP fault, another status or an answer without the result is a failure.
int64_t ResultadoEnviaLectura(const std::string& ns, long estado, const std::string& cuerpo);

struct TLimitesM2M {
  std::chrono::milliseconds conexion{15000};
  std::chrono::milliseconds peticion{30000};  // each of the two exchanges of a call, whole
};

// One client of one profile bound to a service description. Every call fetches the
// description, looks up service "WebServiceM2M" and port "WebServiceM2MSoap12", and posts the
// request to that port's address: nothing is cached between calls.
class TWebServiceM2M {
 public:
  TWebServiceM2M(std::string ns, std::string direccion, TLimitesM2M limites, std::stop_token parar);

  // The platform's answer: above zero its identifier for the contact, otherwise a refusal.
  // Throws std::runtime_error (orv::NetError for the transport) on any failure: no answer,
  // an HTTP error, a SOAP fault or an answer that cannot be read.
  int64_t enviaLecturaGSM(const std::string& nserie, const std::string& codInst,
                          const std::string& fecha, int32_t utc,
                          const std::string& telefonoLLamante, const std::string& telefonoRecibe);

  const std::string& ns() const { return ns_; }

 private:
  std::string PuertoSoap12();

  std::string ns_;
  std::string direccion_;
  TLimitesM2M limites_;
  std::stop_token parar_;
};

// A client of `servidor`'s profile at `direccion`; throws when the profile is unknown or has
// no namespace configured.
std::unique_ptr<TWebServiceM2M> CrearClienteM2M(const std::string& servidor,
                                                const std::string& direccion, const TConfigWeb& web,
                                                std::stop_token parar = {});

// What an upload needs from the rest of the service.
struct TContextoM2M {
  // The installation's identity now, as one consistent copy (the control thread's).
  std::function<TIdentidad()> identidad;
  // The service's main log, where every line of an upload goes.
  TFLog* log = nullptr;
  // A stop request aborts a transfer in progress at once.
  std::stop_token parar;
};

// One upload of a contact. Returns the platform's answer, or 0 when none was obtained; logs
// the cause of a failure in the main log and never throws.
int64_t EnviarLectura(const TContextoM2M& ctx, int32_t utc, const std::string& telefono,
                      const std::string& terminal, const orv::DbTimestamp& fh);
