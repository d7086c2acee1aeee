#include "service/envio/WebServiceM2M.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstdio>
#include <sstream>

#include "common/text.h"
#include "platform/curl_easy.h"
#include "service/nucleo/log.h"

namespace {

constexpr char kOperacion[] = "enviaLecturaGSM";
constexpr char kNsWsdl[] = "http://schemas.xmlsoap.org/wsdl/";
constexpr char kNsSoap12Wsdl[] = "http://schemas.xmlsoap.org/wsdl/soap12/";
constexpr char kNsSoap12[] = "http://www.w3.org/2003/05/soap-envelope";
// An answer bigger than this is not a platform's answer.
constexpr size_t kMaxRespuesta = 4 * 1024 * 1024;
// What the log keeps of a text the platform wrote (a fault's reason, an answer).
constexpr size_t kMaxTextoPlataforma = 300;

// ---- XML names with namespaces (pugixml keeps prefixes as written) -----------------------

std::string_view Prefijo(std::string_view nombre) {
  const size_t p = nombre.find(':');
  return p == std::string_view::npos ? std::string_view() : nombre.substr(0, p);
}

std::string_view NombreLocal(std::string_view nombre) {
  const size_t p = nombre.find(':');
  return p == std::string_view::npos ? nombre : nombre.substr(p + 1);
}

// The namespace bound to `prefijo` where `nodo` stands (the default one for an empty prefix).
std::string NamespaceDePrefijo(pugi::xml_node nodo, std::string_view prefijo) {
  const std::string atributo = prefijo.empty() ? "xmlns" : "xmlns:" + std::string(prefijo);
  for (pugi::xml_node n = nodo; n && n.type() == pugi::node_element; n = n.parent()) {
    if (pugi::xml_attribute a = n.attribute(atributo.c_str())) return a.value();
  }
  return "";
}

bool Es(pugi::xml_node nodo, std::string_view ns, std::string_view local) {
  return nodo.type() == pugi::node_element && NombreLocal(nodo.name()) == local &&
         NamespaceDePrefijo(nodo, Prefijo(nodo.name())) == ns;
}

pugi::xml_node Hijo(pugi::xml_node padre, std::string_view ns, std::string_view local) {
  for (pugi::xml_node h : padre.children())
    if (Es(h, ns, local)) return h;
  return {};
}

pugi::xml_document LeerXml(const std::string& texto, const std::string& que) {
  pugi::xml_document doc;
  const pugi::xml_parse_result r = doc.load_buffer(texto.data(), texto.size());
  if (!r) throw std::runtime_error(que + " no es XML válido: " + r.description());
  return doc;
}

// ---- HTTP ------------------------------------------------------------------------------

struct RespuestaHttp {
  long estado = 0;
  std::string cuerpo;
};

RespuestaHttp Transferir(const std::string& url, const TLimitesM2M& limites,
                         const std::stop_token& parar, const std::string* envio,
                         const std::string& tipo) {
  orv::CurlEasy curl;
  RespuestaHttp r;
  curl.Set(CURLOPT_URL, url.c_str());
  // The description names the address to post to: only plain web addresses are followed.
  curl.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  curl.Limits(limites.conexion, limites.peticion);
  curl.AbortOn(parar);
  curl.CollectBody(&r.cuerpo, kMaxRespuesta);
  // Released after the transfer, whatever its outcome.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> cabeceras(nullptr,
                                                                        &curl_slist_free_all);
  if (envio) {
    cabeceras.reset(curl_slist_append(nullptr, ("Content-Type: " + tipo).c_str()));
    // No "Expect: 100-continue" round trip before the body.
    cabeceras.reset(curl_slist_append(cabeceras.release(), "Expect:"));
    curl.Set(CURLOPT_HTTPHEADER, cabeceras.get());
    curl.Set(CURLOPT_POSTFIELDS, envio->c_str());
    curl.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envio->size()));
  }
  curl.Perform();
  r.estado = curl.ResponseCode();
  return r;
}

// The reason of a SOAP 1.2 fault in `cuerpo`, or empty when it holds none.
std::string MotivoFallo(const std::string& cuerpo) {
  pugi::xml_document doc;
  if (!doc.load_buffer(cuerpo.data(), cuerpo.size())) return "";
  const pugi::xml_node fallo =
      Hijo(Hijo(Hijo(doc, kNsSoap12, "Envelope"), kNsSoap12, "Body"), kNsSoap12, "Fault");
  if (!fallo) return "";
  const std::string texto = Hijo(Hijo(fallo, kNsSoap12, "Reason"), kNsSoap12, "Text").child_value();
  return texto.empty() ? "SOAP Fault" : orv::ForLog(texto, kMaxTextoPlataforma);
}

std::string Peticion(const std::string& ns, const std::string& nserie, const std::string& codInst,
                     const std::string& fecha, int32_t utc, const std::string& llamante,
                     const std::string& recibe) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  pugi::xml_node sobre = doc.append_child("soap12:Envelope");
  sobre.append_attribute("xmlns:soap12") = kNsSoap12;
  pugi::xml_node operacion = sobre.append_child("soap12:Body").append_child(kOperacion);
  operacion.append_attribute("xmlns") = ns.c_str();
  const std::pair<const char*, std::string> campos[] = {
      {"nserie", nserie},           {"codInst", codInst},           {"fecha", fecha},
      {"utc", std::to_string(utc)}, {"telefonoLLamante", llamante}, {"telefonoRecibe", recibe}};
  for (const auto& [nombre, valor] : campos)
    operacion.append_child(nombre).text().set(valor.c_str());
  // The declaration node above is the document's only one: pugixml adds none of its own.
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

int64_t LeerEntero(std::string texto) {
  const size_t a = texto.find_first_not_of(" \t\r\n");
  const size_t b = texto.find_last_not_of(" \t\r\n");
  texto = a == std::string::npos ? "" : texto.substr(a, b - a + 1);
  int64_t valor = 0;
  const auto [fin, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), valor);
  if (texto.empty() || ec != std::errc() || fin != texto.data() + texto.size())
    throw std::runtime_error("Respuesta no válida: \"" + orv::ForLog(texto, kMaxTextoPlataforma) +
                             "\"");
  return valor;
}

}  // namespace

bool ServidorContemplado(const std::string& servidor) {
  return servidor == "ARDENA" || servidor == "BOREL" || servidor == "CALDIS";
}

std::optional<std::string> NamespacePerfil(const std::string& servidor, const TConfigWeb& web) {
  if (servidor == "ARDENA") return web.ns_ardena;
  if (servidor == "BOREL") return web.ns_borel;
  if (servidor == "CALDIS") return web.ns_caldis;
  return std::nullopt;
}

std::string DireccionServicio(const std::string& nserie, const std::string& dominio) {
  return "http://" + nserie + "." + dominio + "/asp/webservicem2m.asmx?wsdl";
}

std::string FechaM2M(const orv::DbTimestamp& fh) {
  const auto dia = std::chrono::floor<std::chrono::days>(fh);
  const std::chrono::year_month_day ymd{dia};
  const std::chrono::hh_mm_ss hora{std::chrono::floor<std::chrono::seconds>(fh - dia)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hora.hours().count()), static_cast<int>(hora.minutes().count()),
                static_cast<int>(hora.seconds().count()));
  return buf;
}

TWebServiceM2M::TWebServiceM2M(std::string ns, std::string direccion, TLimitesM2M limites,
                               std::stop_token parar)
    : ns_(std::move(ns)),
      direccion_(std::move(direccion)),
      limites_(limites),
      parar_(std::move(parar)) {}

std::string TWebServiceM2M::PuertoSoap12() {
  const RespuestaHttp r = Transferir(direccion_, limites_, parar_, nullptr, "");
  if (r.estado != 200)
    throw std::runtime_error("Descripción del servicio no disponible: HTTP " +
                             std::to_string(r.estado) + " en " + direccion_);
  return PuertoSoap12DeDescripcion(r.cuerpo);
}

std::string PuertoSoap12DeDescripcion(const std::string& descripcion) {
  const pugi::xml_document doc = LeerXml(descripcion, "La descripción del servicio");
  const pugi::xml_node definiciones = Hijo(doc, kNsWsdl, "definitions");
  pugi::xml_node servicio;
  for (pugi::xml_node s : definiciones.children())
    if (Es(s, kNsWsdl, "service") &&
        std::string_view(s.attribute("name").value()) == "WebServiceM2M")
      servicio = s;
  if (!servicio) throw std::runtime_error("La descripción no declara el servicio WebServiceM2M");
  for (pugi::xml_node p : servicio.children()) {
    if (!Es(p, kNsWsdl, "port") ||
        std::string_view(p.attribute("name").value()) != "WebServiceM2MSoap12")
      continue;
    const std::string ubicacion = Hijo(p, kNsSoap12Wsdl, "address").attribute("location").value();
    if (ubicacion.empty())
      throw std::runtime_error("El puerto WebServiceM2MSoap12 no tiene dirección");
    return ubicacion;
  }
  throw std::runtime_error("La descripción no declara el puerto WebServiceM2MSoap12");
}

int64_t TWebServiceM2M::enviaLecturaGSM(const std::string& nserie, const std::string& codInst,
                                        const std::string& fecha, int32_t utc,
                                        const std::string& telefonoLLamante,
                                        const std::string& telefonoRecibe) {
  const std::string destino = PuertoSoap12();
  const std::string cuerpo =
      Peticion(ns_, nserie, codInst, fecha, utc, telefonoLLamante, telefonoRecibe);
  const std::string tipo =
      "application/soap+xml; charset=utf-8; action=\"" + ns_ + kOperacion + "\"";
  const RespuestaHttp r = Transferir(destino, limites_, parar_, &cuerpo, tipo);
  return ResultadoEnviaLectura(ns_, r.estado, r.cuerpo);
}

int64_t ResultadoEnviaLectura(const std::string& ns, long estado, const std::string& cuerpo) {
  if (const std::string motivo = MotivoFallo(cuerpo); !motivo.empty())
    throw std::runtime_error("SOAP Fault (HTTP " + std::to_string(estado) + "): " + motivo);
  if (estado != 200) throw std::runtime_error("Error HTTP " + std::to_string(estado));

  const pugi::xml_document doc = LeerXml(cuerpo, "La respuesta");
  const pugi::xml_node respuesta = Hijo(Hijo(Hijo(doc, kNsSoap12, "Envelope"), kNsSoap12, "Body"),
                                        ns, std::string(kOperacion) + "Response");
  const pugi::xml_node resultado = Hijo(respuesta, ns, std::string(kOperacion) + "Result");
  if (!resultado) throw std::runtime_error("La respuesta no trae enviaLecturaGSMResult");
  return LeerEntero(resultado.child_value());
}

std::unique_ptr<TWebServiceM2M> CrearClienteM2M(const std::string& servidor,
                                                const std::string& direccion, const TConfigWeb& web,
                                                std::stop_token parar) {
  const std::optional<std::string> ns = NamespacePerfil(servidor, web);
  if (!ns) throw std::runtime_error("Perfil desconocido: " + servidor);
  if (ns->empty())
    throw std::runtime_error("No hay espacio de nombres configurado para " + servidor);
  const TLimitesM2M limites{std::chrono::seconds(web.plazo_conexion),
                            std::chrono::seconds(web.plazo_peticion)};
  return std::make_unique<TWebServiceM2M>(*ns, direccion, limites, std::move(parar));
}

int64_t EnviarLectura(const TContextoM2M& ctx, int32_t utc, const std::string& telefono,
                      const std::string& terminal, const orv::DbTimestamp& fh) {
  int64_t resultado = 0;
  // Messages and values may hold what the platform or a terminal wrote: escaped, so that
  // none of it can make a log line of its own.
  const auto anotar = [&ctx](const std::string& linea) {
    if (ctx.log) ctx.log->Add(orv::ForLog(linea));
  };
  try {
    const std::string fecha = FechaM2M(fh);
    const TIdentidad id = ctx.identidad();
    const TConfigWeb web = LeerConfigWeb();
    const std::string direccion = DireccionServicio(id.nserie, web.dominio);
    if (!ServidorContemplado(id.servidor)) {
      anotar("Servidor no contemplado: " + id.servidor);
      return 0;
    }
    std::unique_ptr<TWebServiceM2M> cliente;
    try {
      cliente = CrearClienteM2M(id.servidor, direccion, web, ctx.parar);
    } catch (const std::exception& e) {
      anotar(std::string("Excepción 2 en EnviarLectura: ") + e.what());
      return 0;
    }
    try {
      resultado = cliente->enviaLecturaGSM(id.nserie, id.codinst, fecha, utc, telefono, terminal);
    } catch (const std::exception& e) {
      anotar(std::string("Excepción 1 en EnviarLectura: ") + e.what());
      anotar(id.nserie + ", " + id.codinst + ", " + fecha + ", " + std::to_string(utc) + ", " +
             telefono + ", " + terminal);
      resultado = 0;
    }
  } catch (const std::exception& e) {
    anotar(std::string("Excepción 3 en EnviarLectura: ") + e.what());
    resultado = 0;
  } catch (...) {
    anotar("Excepción 3 en EnviarLectura: error desconocido");
    resultado = 0;
  }
  return resultado;
}
