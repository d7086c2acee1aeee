#include "service/config.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "common/ini_file.h"
#include "common/text.h"
#include "platform/program_path.h"
#include "service/diario.h"
#include "service/log.h"

namespace {

constexpr char kGeneral[] = "general";
constexpr char kModem[] = "modem";
constexpr char kEnvio[] = "envio";
constexpr char kWeb[] = "web";
constexpr char kSmtp[] = "smtp";
constexpr char kBBDD[] = "bbdd";
constexpr char kPuertos[] = "puertos";

// Group-writable: the operators (the service's group) may change the settings too.
orv::IniFile Ini() {
  return orv::IniFile(RutaIni(), 0664);
}

orv::IniFile Credenciales() {
  return orv::SecretIniFile(RutaCredenciales());
}

// Files refused for their size and already told of in the main log.
std::mutex avisos_mutex;
std::set<std::filesystem::path> avisados;

// Notes how a read of `fichero` went: a refusal for its size is logged once, and again only
// after a read of the file has succeeded in between. The control pass reads the file every
// few seconds; a line each time would bury the log.
void AnotarLectura(const std::filesystem::path& fichero, bool rechazado) {
  {
    std::lock_guard lock(avisos_mutex);
    if (!rechazado) {
      avisados.erase(fichero);
      return;
    }
    if (!avisados.insert(fichero).second) return;
  }
  std::error_code ec;
  const std::uintmax_t tamano = std::filesystem::file_size(fichero, ec);
  TFLog("MAIN").Add("Fichero de configuración demasiado grande (" +
                    (ec ? std::string("?") : std::to_string(tamano)) + " bytes, máximo " +
                    std::to_string(orv::kIniFileMaxSize) +
                    "): se mantienen los ajustes anteriores: " + fichero.string());
}

// The file as it is now, or nullopt when it is refused for its size: the reader then keeps
// what it was given (or gives its defaults) and writes nothing back.
std::optional<orv::IniDocument> Cargar(const orv::IniFile& ini) {
  int error = 0;
  orv::IniDocument doc = ini.Load(error);
  AnotarLectura(ini.path(), error == EFBIG);
  if (error == EFBIG) return std::nullopt;
  return doc;
}

// ini.Update(cambio); false, with nothing written, when the file is refused for its size.
bool Actualizar(orv::IniFile& ini, const std::function<void(orv::IniDocument&)>& cambio) {
  try {
    ini.Update(cambio);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::file_too_large) throw;
    AnotarLectura(ini.path(), true);
    return false;
  }
  AnotarLectura(ini.path(), false);
  return true;
}

// Writes `valor` to a key only if the key is still missing once the file is locked:
// a value written meanwhile by the operator or by the viewer wins.
void EscribirSiFalta(orv::IniFile& ini, const char* seccion, const char* clave,
                     const std::string& valor) {
  Actualizar(ini, [&](orv::IniDocument& doc) {
    if (!doc.KeyExists(seccion, clave)) doc.WriteString(seccion, clave, valor);
  });
}

struct ClaveTexto {
  const char* clave;
  std::string defecto;
};

// Writes back, with their defaults and in the given order, the keys of `seccion` that
// `leido` lacks (one locked rewrite for all of them).
void CompletarSeccion(orv::IniFile& ini, const orv::IniDocument& leido, const char* seccion,
                      const std::vector<ClaveTexto>& claves) {
  bool falta = false;
  for (const auto& c : claves) falta = falta || !leido.KeyExists(seccion, c.clave);
  if (!falta) return;
  Actualizar(ini, [&](orv::IniDocument& doc) {
    for (const auto& c : claves) {
      if (!doc.KeyExists(seccion, c.clave)) doc.WriteString(seccion, c.clave, c.defecto);
    }
  });
}

std::filesystem::path ConExtension(const char* extension) {
  std::filesystem::path p = orv::ExecutablePath();
  p.replace_extension(extension);
  return p;
}

// The [modem] keys in the order in which they are read and written back.
struct ClaveModem {
  const char* clave;
  int32_t defecto;
  std::atomic<int32_t> TConfigModem::*entero;  // null for a yes/no key
  std::atomic<bool> TConfigModem::*sino;       // null for a whole number
  // Range a whole number is clamped to: a duration typed with a few digits too many must not
  // overflow the arithmetic that turns it into milliseconds, nor wait for years.
  int32_t minimo = std::numeric_limits<int32_t>::min();
  int32_t maximo = std::numeric_limits<int32_t>::max();
};

const ClaveModem kClavesModem[] = {
    {"max_intentos_conexion", 5, &TConfigModem::max_intentos_conexion, nullptr, 0},
    {"comm_baudios", 115200, &TConfigModem::comm_baudios, nullptr},
    {"intervalo_aut", 750, &TConfigModem::intervalo_aut, nullptr, 0, 60000},
    {"retardo_at", 550, &TConfigModem::retardo_at, nullptr, 0, 60000},
    {"plazo_sms", 16, &TConfigModem::plazo_sms, nullptr, 0, 3600},
    {"check_control_cobertura", 0, nullptr, &TConfigModem::check_control_cobertura},
    {"mincobertura", 5, &TConfigModem::mincobertura, nullptr, 0, 100},
    {"minutos_cobertura", 4, &TConfigModem::minutos_cobertura, nullptr, 0, 7 * 24 * 60},
    {"check_no_creg", 0, nullptr, &TConfigModem::check_no_creg},
    {"Check_reconex", 1, nullptr, &TConfigModem::Check_reconex},
    {"Check_rx_mensajes", 0, nullptr, &TConfigModem::Check_rx_mensajes},
    {"check_nodesvios", 1, nullptr, &TConfigModem::check_nodesvios},
    {"Check_descolgar", 0, nullptr, &TConfigModem::Check_descolgar},
    {"check_sim", 1, nullptr, &TConfigModem::check_sim},
    {"segundos_sim", 180, &TConfigModem::segundos_sim, nullptr, 0, 24 * 3600},
    {"debug", 0, nullptr, &TConfigModem::debug},
};
constexpr size_t kNumClavesModem = std::size(kClavesModem);

}  // namespace

std::filesystem::path RutaIni() {
  return ConExtension(".ini");
}

std::filesystem::path RutaCredenciales() {
  return ConExtension(".cred");
}

std::string LeerNSerie() {
  orv::IniFile ini = Ini();
  const std::optional<orv::IniDocument> doc = Cargar(ini);
  if (!doc) return "";
  const auto valor = doc->Get(kGeneral, "nserie");
  if (!valor) EscribirSiFalta(ini, kGeneral, "nserie", "");
  if (!valor || orv::CharacterCount(*valor) != 4) return "";
  return orv::ToLowerAscii(*valor);
}

std::string LeerEmail() {
  orv::IniFile ini = Ini();
  const std::optional<orv::IniDocument> doc = Cargar(ini);
  if (!doc) return "";
  const auto valor = doc->Get(kGeneral, "email");
  if (!valor) EscribirSiFalta(ini, kGeneral, "email", "");
  return valor.value_or("");
}

bool LeerRevisarBBDD() {
  // Read and reset under one lock, so a request set meanwhile is neither lost nor
  // honoured twice.
  bool revisar = false;
  orv::IniFile ini = Ini();
  Actualizar(ini, [&](orv::IniDocument& doc) {
    revisar = doc.ReadBool(kGeneral, "revisar_bbdd", false);
    doc.WriteBool(kGeneral, "revisar_bbdd", false);
  });
  return revisar;
}

std::string LeerVersionAnterior(const std::string& version_actual) {
  // A refused file shows no change: the version is compared once the file can be read.
  std::string anterior = version_actual;
  orv::IniFile ini = Ini();
  Actualizar(ini, [&](orv::IniDocument& doc) {
    anterior = doc.ReadString(kGeneral, "version", "");
    doc.WriteString(kGeneral, "version", version_actual);
  });
  return anterior;
}

int32_t LeerDiasLogs() {
  // Read by the logs themselves: it neither writes the file back nor logs anything.
  return std::clamp(Ini().Load().ReadInteger(kGeneral, "dias_logs", 90), 0, 36500);
}

void LeerConfigModem(TConfigModem& config) {
  orv::IniFile ini = Ini();
  const std::optional<orv::IniDocument> leido = Cargar(ini);
  if (!leido) return;  // the settings in use stay as they are
  const orv::IniDocument& doc = *leido;
  int32_t valores[kNumClavesModem];
  for (size_t i = 0; i < kNumClavesModem; ++i) {
    const ClaveModem& c = kClavesModem[i];
    if (c.entero != nullptr) {
      valores[i] = doc.ReadInteger(kModem, c.clave, c.defecto);
      (config.*c.entero).store(std::clamp(valores[i], c.minimo, c.maximo));
    } else {
      const bool si = doc.ReadBool(kModem, c.clave, c.defecto != 0);
      valores[i] = si ? 1 : 0;
      (config.*c.sino).store(si);
    }
  }
  // A missing `debug` marks a file that never got its modem settings: write them all,
  // so the operator finds every key to edit. Other missing keys stay missing.
  if (doc.KeyExists(kModem, "debug")) return;
  Actualizar(ini, [&](orv::IniDocument& d) {
    if (d.KeyExists(kModem, "debug")) return;
    for (size_t i = 0; i < kNumClavesModem; ++i) {
      const ClaveModem& c = kClavesModem[i];
      if (c.entero != nullptr) {
        d.WriteInteger(kModem, c.clave, valores[i]);
      } else {
        d.WriteBool(kModem, c.clave, valores[i] != 0);
      }
    }
  });
}

void LeerPuertosExcluir(std::vector<std::string>& lista) {
  orv::IniFile ini = Ini();
  const std::optional<orv::IniDocument> doc = Cargar(ini);
  if (!doc) return;  // the list given stays as it is
  lista.clear();
  const auto valor = doc->Get(kModem, "puertos_excluir");
  if (!valor) {
    // This reading excludes nothing; the next one finds the default.
    EscribirSiFalta(ini, kModem, "puertos_excluir", "COM1");
    return;
  }
  if (valor->empty()) return;
  std::string texto = *valor;
  for (char& c : texto) {
    if (c == ';') c = ',';
  }
  size_t inicio = 0;
  for (;;) {
    const size_t coma = texto.find(',', inicio);
    const std::string_view item = std::string_view(texto).substr(
        inicio, coma == std::string::npos ? std::string::npos : coma - inicio);
    lista.push_back(orv::Trim(orv::ToUpperAscii(item)));
    if (coma == std::string::npos) break;
    inicio = coma + 1;
  }
}

int32_t LeerMaxIntentosEnvio() {
  orv::IniFile ini = Ini();
  const std::optional<orv::IniDocument> leido = Cargar(ini);
  if (!leido) return 10;
  const orv::IniDocument& doc = *leido;
  const int32_t valor = doc.ReadInteger(kEnvio, "max_intentos", 10);
  if (!doc.KeyExists(kEnvio, "max_intentos")) EscribirSiFalta(ini, kEnvio, "max_intentos", "10");
  return valor > 0 ? valor : 10;
}

namespace {

// A time limit below one second would fail every exchange: the default stands instead.
int32_t Plazo(int32_t segundos, int32_t defecto) {
  return segundos >= 1 ? segundos : defecto;
}

// The settings that decide where a secret goes live in the credentials file with the
// secret itself: only the service's user may read or write it, while the operators may edit
// the ini. The same keys in the ini are never used, not even when the credentials file lacks
// them (an operator could send the password elsewhere so).
struct ClaveCredenciales {
  const char* seccion;
  const char* clave;
};
const ClaveCredenciales kClavesCredenciales[] = {
    {kSmtp, "servidor"}, {kSmtp, "puerto"},   {kSmtp, "usuario"}, {kSmtp, "ca_fichero"},
    {kSmtp, "clave"},    {kBBDD, "servidor"}, {kBBDD, "usuario"}, {kBBDD, "clave"},
};

// Keys of the ini already told of, as "<ini>\n<section>\n<key>": the control pass reads the
// settings every few seconds, and one line each time would bury the log.
std::set<std::string> ignoradas;

// Tells once, in the main log and the journal, of each key of `seccion` the ini holds a value
// for although it belongs in the credentials file; told again only after the key was gone at a
// read in between. The value is never told: it may be a password.
void AvisarIgnoradas(const orv::IniDocument& ini, const std::filesystem::path& ruta_ini,
                     const char* seccion) {
  for (const ClaveCredenciales& c : kClavesCredenciales) {
    if (std::string_view(c.seccion) != seccion) continue;
    const std::optional<std::string> valor = ini.Get(seccion, c.clave);
    const std::string nombre = ruta_ini.string() + "\n" + seccion + "\n" + c.clave;
    {
      std::lock_guard lock(avisos_mutex);
      if (!valor || valor->empty()) {
        ignoradas.erase(nombre);
        continue;
      }
      if (!ignoradas.insert(nombre).second) continue;
    }
    const std::string texto = "Ajuste ignorado en " + ruta_ini.string() + ": [" + seccion + "] " +
                              c.clave + " (va en " + RutaCredenciales().string() + ")";
    TFLog("MAIN").Add(orv::ForLog(texto));
    Diario().Aviso(texto);
  }
}

// The ini as it is now, for the keys of `seccion` it must not hold (told of once) and for
// those it does; an empty document when it is refused for its size.
orv::IniDocument CargarIni(orv::IniFile& ini, const char* seccion, bool& leido) {
  std::optional<orv::IniDocument> doc = Cargar(ini);
  leido = doc.has_value();
  if (!doc) return {};
  AvisarIgnoradas(*doc, ini.path(), seccion);
  return std::move(*doc);
}

// The credentials file as it is now, and its keys of `seccion` that are missing written back
// with their defaults (in the given order). A file refused for its size gives the defaults
// and is left as it is.
orv::IniDocument CargarCredenciales(const char* seccion, const std::vector<ClaveTexto>& claves) {
  orv::IniFile cred = Credenciales();
  std::optional<orv::IniDocument> doc = Cargar(cred);
  if (!doc) return {};
  CompletarSeccion(cred, *doc, seccion, claves);
  return std::move(*doc);
}

}  // namespace

TConfigWeb LeerConfigWeb() {
  orv::IniFile ini = Ini();
  const std::optional<orv::IniDocument> leido = Cargar(ini);
  const orv::IniDocument vacio;  // a refused file gives the defaults
  const orv::IniDocument& doc = leido ? *leido : vacio;
  TConfigWeb web;
  web.dominio = doc.ReadString(kWeb, "dominio", "");
  web.ip_ardena = doc.ReadString(kWeb, "ip_ardena", "");
  web.ip_borel = doc.ReadString(kWeb, "ip_borel", "");
  web.ip_caldis = doc.ReadString(kWeb, "ip_caldis", "");
  web.ns_ardena = doc.ReadString(kWeb, "ns_ardena", "");
  web.ns_borel = doc.ReadString(kWeb, "ns_borel", "");
  web.ns_caldis = doc.ReadString(kWeb, "ns_caldis", "");
  web.plazo_conexion = Plazo(doc.ReadInteger(kWeb, "plazo_conexion", 15), 15);
  web.plazo_peticion = Plazo(doc.ReadInteger(kWeb, "plazo_peticion", 30), 30);
  if (leido) {
    CompletarSeccion(ini, doc, kWeb,
                     {{"dominio", ""},
                      {"ip_ardena", ""},
                      {"ip_borel", ""},
                      {"ip_caldis", ""},
                      {"ns_ardena", ""},
                      {"ns_borel", ""},
                      {"ns_caldis", ""},
                      {"plazo_conexion", "15"},
                      {"plazo_peticion", "30"}});
  }
  return web;
}

TConfigSmtp LeerConfigSmtp() {
  orv::IniFile ini = Ini();
  bool leido = false;
  const orv::IniDocument doc = CargarIni(ini, kSmtp, leido);
  TConfigSmtp smtp;
  smtp.plazo_envio = Plazo(doc.ReadInteger(kSmtp, "plazo_envio", 30), 30);
  if (leido) CompletarSeccion(ini, doc, kSmtp, {{"plazo_envio", "30"}});

  const orv::IniDocument cred = CargarCredenciales(
      kSmtp,
      {{"servidor", ""}, {"puerto", "465"}, {"usuario", ""}, {"ca_fichero", ""}, {"clave", ""}});
  smtp.servidor = cred.ReadString(kSmtp, "servidor", "");
  smtp.puerto = cred.ReadInteger(kSmtp, "puerto", 465);
  smtp.usuario = cred.ReadString(kSmtp, "usuario", "");
  smtp.ca_fichero = cred.ReadString(kSmtp, "ca_fichero", "");
  smtp.clave = cred.ReadString(kSmtp, "clave", "");
  return smtp;
}

TConfigBD LeerConfigBD() {
  // Nothing of [bbdd] is read from the ini: it is loaded only to tell of keys found there.
  orv::IniFile ini = Ini();
  bool leido = false;
  CargarIni(ini, kBBDD, leido);

  // "masterkey": Firebird's own default password, until the installation writes the server's.
  const orv::IniDocument cred =
      CargarCredenciales(kBBDD, {{"servidor", ""}, {"usuario", "sysdba"}, {"clave", "masterkey"}});
  TConfigBD bd;
  bd.servidor = cred.ReadString(kBBDD, "servidor", "");
  bd.usuario = cred.ReadString(kBBDD, "usuario", "sysdba");
  bd.clave = cred.ReadString(kBBDD, "clave", "masterkey");
  return bd;
}

std::vector<std::pair<std::string, std::string>> LeerPuertos() {
  const std::optional<orv::IniDocument> doc = Cargar(Ini());
  if (!doc) return {};
  return doc->ReadSection(kPuertos);
}

TEntradasPuertos AnadirPuertos(
    const std::function<TEntradasPuertos(const TEntradasPuertos&)>& nuevas) {
  orv::IniFile ini = Ini();
  TEntradasPuertos escritas;
  const bool hecho = Actualizar(ini, [&](orv::IniDocument& doc) {
    escritas = nuevas(doc.ReadSection(kPuertos));
    for (const auto& [nombre, dispositivo] : escritas)
      doc.WriteString(kPuertos, nombre, dispositivo);
  });
  if (!hecho) escritas.clear();
  return escritas;
}
