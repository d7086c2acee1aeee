#include "service/nucleo/config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <system_error>

#include "common/ini_check.h"
#include "common/ini_file.h"
#include "common/text.h"
#include "platform/program_path.h"
#include "service/nucleo/diario.h"
#include "service/nucleo/log.h"

namespace {

constexpr char kGeneral[] = "general";
constexpr char kModem[] = "modem";
constexpr char kEnvio[] = "envio";
constexpr char kWeb[] = "web";
constexpr char kSmtp[] = "smtp";
constexpr char kBBDD[] = "bbdd";
constexpr char kPuertos[] = "puertos";

using orv::IniKeySpec;
using orv::IniType;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// The ini's keys, in the order a fresh file lists them: [general], then [modem] (below, with the
// fields they fill), then the rest. Durations are clamped: one typed with a few digits too many
// must not overflow the arithmetic that turns it into milliseconds, nor wait for years. A time
// limit below one second would fail every exchange: the default stands for it.
constexpr IniKeySpec kClavesGeneral[] = {
    {kGeneral, "nserie", IniType::kText, "", kMin, kMax, true,
     "número de instalación, cuatro caracteres"},
    {kGeneral, "email", IniType::kText, "", kMin, kMax, true,
     "destinatarios de las alertas, separados por \",\" o \";\""},
    {kGeneral, "revisar_bbdd", IniType::kYesNo, "0", kMin, kMax, true,
     "1: revisar las tablas de la base de datos en la próxima pasada de control"},
    {kGeneral, "version", IniType::kText, "", kMin, kMax, true,
     "versión del servicio en la pasada de control anterior (la escribe el servicio)"},
    {kGeneral, "dias_logs", IniType::kInteger, "90", 0, 36500, true,
     "días que se guardan los logs de logs/ (0: todos)"},
};

// A [modem] key and the field of TConfigModem it fills: a whole number or a yes/no, as its type
// says; neither for a key read on its own.
struct ClaveModem {
  IniKeySpec clave;
  std::atomic<int32_t> TConfigModem::*entero = nullptr;
  std::atomic<bool> TConfigModem::*sino = nullptr;
  // Written back with the others when `debug` is missing: the design's sixteen keys are, the
  // ones this service adds are not (a fresh file lists them all the same).
  bool reescrita = true;
};

// In the order in which they are read and written back.
constexpr ClaveModem kClavesModem[] = {
    {{kModem, "max_intentos_conexion", IniType::kInteger, "5", 0, kMax, true,
      "intentos de conexión de un módem antes de una alerta"},
     &TConfigModem::max_intentos_conexion},
    {{kModem, "comm_baudios", IniType::kInteger, "115200", kMin, kMax, true,
      "velocidad del puerto serie (bit/s)"},
     &TConfigModem::comm_baudios},
    {{kModem, "intervalo_aut", IniType::kInteger, "750", 0, 60000, true,
      "intervalo del autómata de cada módem (ms)"},
     &TConfigModem::intervalo_aut},
    {{kModem, "retardo_at", IniType::kInteger, "550", 0, 60000, true,
      "tiempo de espera de una respuesta AT (ms)"},
     &TConfigModem::retardo_at},
    {{kModem, "plazo_sms", IniType::kInteger, "16", 0, 3600, true, "tiempo para enviar un SMS (s)"},
     &TConfigModem::plazo_sms},
    {{kModem, "check_control_cobertura", IniType::kYesNo, "0", kMin, kMax, true,
      "1: vigilar la cobertura"},
     nullptr,
     &TConfigModem::check_control_cobertura},
    {{kModem, "mincobertura", IniType::kInteger, "5", 0, 100, true,
      "cobertura (%) por debajo de la cual es baja"},
     &TConfigModem::mincobertura},
    {{kModem, "minutos_cobertura", IniType::kInteger, "4", 0, 7 * 24 * 60, true,
      "minutos de cobertura baja antes de una alerta"},
     &TConfigModem::minutos_cobertura},
    {{kModem, "check_no_creg", IniType::kYesNo, "0", kMin, kMax, true,
      "1: no preguntar el registro en la red (se da por registrado)"},
     nullptr,
     &TConfigModem::check_no_creg},
    {{kModem, "Check_reconex", IniType::kYesNo, "1", kMin, kMax, true,
      "1: reiniciar (DTR) el terminal que no responde; 0: parar el módem"},
     nullptr,
     &TConfigModem::Check_reconex},
    {{kModem, "Check_rx_mensajes", IniType::kYesNo, "0", kMin, kMax, true,
      "1: leer los SMS recibidos"},
     nullptr,
     &TConfigModem::Check_rx_mensajes},
    {{kModem, "check_nodesvios", IniType::kYesNo, "1", kMin, kMax, true,
      "1: no leer los desvíos de llamada al preparar el terminal"},
     nullptr,
     &TConfigModem::check_nodesvios},
    {{kModem, "Check_descolgar", IniType::kYesNo, "0", kMin, kMax, true,
      "1: descolgar cada llamada y colgarla a los 2 s"},
     nullptr,
     &TConfigModem::Check_descolgar},
    {{kModem, "check_sim", IniType::kYesNo, "1", kMin, kMax, true, "1: comprobar la SIM"},
     nullptr,
     &TConfigModem::check_sim},
    {{kModem, "segundos_sim", IniType::kInteger, "180", 0, 24 * 3600, true,
      "segundos entre comprobaciones de la SIM"},
     &TConfigModem::segundos_sim},
    {{kModem, "debug", IniType::kYesNo, "0", kMin, kMax, true,
      "1: modo depuración de los módems (lo cambia el visor)"},
     nullptr,
     &TConfigModem::debug},
    // A terminal on the network (rfc2217://, tcp://): a connect that hangs ends at it, and
    // the modem tries again later.
    {{kModem, "plazo_conexion", IniType::kInteger, "15", 1, 3600, false,
      "segundos para conectar con un puerto en red (rfc2217://, tcp://)"},
     &TConfigModem::plazo_conexion,
     nullptr,
     false},
    // Read by LeerPuertosExcluir.
    {{kModem, "puertos_excluir", IniType::kText, "COM1", kMin, kMax, true,
      "puertos sin módem, separados por \",\" o \";\""}},
};

// Each [modem] key fills the field its type says, if any.
constexpr bool CamposDeSuTipo() {
  for (const ClaveModem& c : kClavesModem) {
    const bool entero = c.clave.type == IniType::kInteger, sino = c.clave.type == IniType::kYesNo;
    if ((c.entero != nullptr) != entero || (c.sino != nullptr) != sino) return false;
  }
  return true;
}
static_assert(CamposDeSuTipo());

constexpr IniKeySpec kClavesResto[] = {
    {kEnvio, "max_intentos", IniType::kInteger, "10", 1, kMax, false,
     "intentos de subida de un contacto a la plataforma"},
    {kWeb, "dominio", IniType::kText, "", kMin, kMax, true,
     "dominio de la plataforma (vacío: no se sube nada)"},
    {kWeb, "ip_ardena", IniType::kText, "", kMin, kMax, true,
     "direcciones que identifican cada perfil de la plataforma"},
    {kWeb, "ip_borel", IniType::kText, ""},
    {kWeb, "ip_caldis", IniType::kText, ""},
    {kWeb, "ns_ardena", IniType::kText, "", kMin, kMax, true,
     "espacio de nombres XML de cada perfil"},
    {kWeb, "ns_borel", IniType::kText, ""},
    {kWeb, "ns_caldis", IniType::kText, ""},
    {kWeb, "plazo_conexion", IniType::kInteger, "15", 1, kMax, false,
     "segundos para conectar con la plataforma"},
    {kWeb, "plazo_peticion", IniType::kInteger, "30", 1, kMax, false,
     "segundos para cada intercambio HTTP de una subida"},
    {kSmtp, "plazo_envio", IniType::kInteger, "30", 1, kMax, false,
     "segundos para un correo entero una vez conectado (servidor y cuenta: fichero .cred)"},
    {kPuertos, "COMn", IniType::kPortMap, nullptr, kMin, kMax, true,
     "COM3=/dev/serial/by-id/... (el dispositivo de cada puerto; vale cualquier tty)"},
};

constexpr auto kClavesIni = [] {
  std::array<IniKeySpec,
             std::size(kClavesGeneral) + std::size(kClavesModem) + std::size(kClavesResto)>
      todas{};
  size_t n = 0;
  for (const IniKeySpec& c : kClavesGeneral) todas[n++] = c;
  for (const ClaveModem& c : kClavesModem) todas[n++] = c.clave;
  for (const IniKeySpec& c : kClavesResto) todas[n++] = c;
  return todas;
}();

// The settings that decide where a secret goes live in the credentials file with the secret
// itself: only the service's user may read or write it, while the operators may edit the ini.
// The same keys in the ini are never used, not even when the credentials file lacks them (an
// operator could send the password elsewhere so). "masterkey": Firebird's own default password,
// until the installation writes the server's.
const IniKeySpec kClavesCredenciales[] = {
    {kSmtp, "servidor", IniType::kText, ""},      {kSmtp, "puerto", IniType::kInteger, "465"},
    {kSmtp, "usuario", IniType::kText, ""},       {kSmtp, "ca_fichero", IniType::kText, ""},
    {kSmtp, "clave", IniType::kText, ""},         {kBBDD, "servidor", IniType::kText, ""},
    {kBBDD, "usuario", IniType::kText, "sysdba"}, {kBBDD, "clave", IniType::kText, "masterkey"},
};

// The row of a key the readers name; a name missing from the tables is a fault of this file.
const IniKeySpec& Clave(std::span<const IniKeySpec> tabla, const char* seccion, const char* clave) {
  const IniKeySpec* c = orv::FindIniKey(tabla, seccion, clave);
  if (c == nullptr) throw std::logic_error(std::string("no setting [") + seccion + "] " + clave);
  return *c;
}
const IniKeySpec& ClaveIni(const char* seccion, const char* clave) {
  return Clave(kClavesIni, seccion, clave);
}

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

bool EsIni(const orv::IniFile& ini) {
  return ini.path() == RutaIni();
}

// What the ini may hold besides its own keys: the credentials file's keys, which
// AvisarIgnoradas tells of. Values of [smtp] and [bbdd] may be passwords.
const orv::IniSchema& EsquemaIni() {
  static const orv::IniSchema esquema = [] {
    orv::IniSchema e;
    e.keys = kClavesIni;
    for (const IniKeySpec& c : kClavesCredenciales)
      e.keys_left_alone.emplace_back(c.section, c.key);
    e.secret_sections = {kSmtp, kBBDD};
    return e;
  }();
  return esquema;
}

// The signature of the ini's text last checked, by file: the control pass reads the settings
// every few seconds, and the same findings each time would bury the log.
std::map<std::filesystem::path, size_t> revisados;

size_t Firma(const std::string& texto) {
  return std::hash<std::string>{}(texto);
}

// Tells, in the main log and the journal, what the ini holds that the readers cannot take as
// written: once for each text of the file.
void RevisarIni(const orv::IniDocument& doc, const std::filesystem::path& ruta) {
  const size_t firma = Firma(doc.Text());
  {
    std::lock_guard lock(avisos_mutex);
    const auto [it, nuevo] = revisados.try_emplace(ruta, firma);
    if (!nuevo && it->second == firma) return;
    it->second = firma;
  }
  for (const orv::IniFinding& h : orv::CheckIni(doc, EsquemaIni())) {
    const std::string texto = "Fichero de configuración " + orv::IniFindingLine(ruta, h);
    TFLog("MAIN").Add(texto);
    Diario().Aviso(texto);
  }
}

// Our own write turned the text `antes` into `despues`: it added known keys with good values,
// or changed such values, so what was told of the one holds for the other. A text changed by
// someone else meanwhile is checked at the next read.
void AnotarEscritura(const std::filesystem::path& ruta, size_t antes, size_t despues) {
  std::lock_guard lock(avisos_mutex);
  const auto it = revisados.find(ruta);
  if (it != revisados.end() && it->second == antes) it->second = despues;
}

// The file as it is now, or nullopt when it is refused for its size: the reader then keeps
// what it was given (or gives its defaults) and writes nothing back.
std::optional<orv::IniDocument> Cargar(const orv::IniFile& ini) {
  int error = 0;
  orv::IniDocument doc = ini.Load(error);
  AnotarLectura(ini.path(), error == EFBIG);
  if (error == EFBIG) return std::nullopt;
  if (EsIni(ini)) RevisarIni(doc, ini.path());
  return doc;
}

bool EnBlanco(const orv::IniDocument& doc) {
  for (const orv::IniLine& l : doc.Lines()) {
    if (l.kind != orv::IniLine::Kind::kBlank) return false;
  }
  return true;
}

// Settings files we could not write, already told of: told again only after a write of the
// file has gone through in between.
std::set<std::filesystem::path> sin_escritura;

// Who the service runs as: the owner its files get back.
std::string UsuarioEfectivo() {
  const struct passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
}

// A settings file that cannot be written back (not ours, read-only, a full disk, something
// else at its name) stops nothing: the service goes on with what it read and the defaults,
// says once which file, why and how to mend it, and tries again at the next read.
void AnotarSinEscritura(const std::filesystem::path& ruta, const std::string& motivo) {
  {
    std::lock_guard lock(avisos_mutex);
    if (!sin_escritura.insert(ruta).second) return;
  }
  const std::string texto =
      "No se puede escribir el fichero de configuración " + orv::ForLog(ruta.string()) + ": " +
      orv::ForLog(motivo) + ". El servicio sigue con lo leído y los valores por defecto. " +
      "Para arreglarlo: " +
      orv::SettingsFileFix(ruta, UsuarioEfectivo(), ruta.extension() == ".cred");
  TFLog("MAIN").Add(texto);
  Diario().Aviso(texto);
}

void AnotarEscrito(const std::filesystem::path& ruta) {
  std::lock_guard lock(avisos_mutex);
  sin_escritura.erase(ruta);
}

// ini.Update(cambio); false, with nothing written, when the file is refused for its size or
// cannot be written. A missing or blank ini gets every key first, so that the operator finds
// them all to edit.
bool Actualizar(orv::IniFile& ini, const std::function<void(orv::IniDocument&)>& cambio) {
  const bool es_ini = EsIni(ini);
  size_t antes = 0, despues = 0;
  try {
    ini.Update([&](orv::IniDocument& doc) {
      antes = Firma(doc.Text());
      if (es_ini && EnBlanco(doc)) doc = orv::IniDocument(orv::IniTemplate(kClavesIni));
      cambio(doc);
      despues = Firma(doc.Text());
    });
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::file_too_large) {
      AnotarSinEscritura(ini.path(), e.what());
      return false;
    }
    AnotarLectura(ini.path(), true);
    return false;
  }
  AnotarLectura(ini.path(), false);
  if (antes != despues) AnotarEscrito(ini.path());  // only a write that went through clears it
  if (es_ini) AnotarEscritura(ini.path(), antes, despues);
  return true;
}

// Writes the default of a key only if the key is still missing once the file is locked: a
// value written meanwhile by the operator or by the viewer wins.
void EscribirSiFalta(orv::IniFile& ini, const IniKeySpec& clave) {
  Actualizar(ini, [&](orv::IniDocument& doc) {
    if (!doc.KeyExists(clave.section, clave.key))
      doc.WriteString(clave.section, clave.key, clave.default_value);
  });
}

// Writes back, with their defaults and in table order, the keys of `seccion` in `tabla` that
// `leido` lacks (one locked rewrite for all of them).
void CompletarSeccion(orv::IniFile& ini, const orv::IniDocument& leido,
                      std::span<const IniKeySpec> tabla, const char* seccion) {
  const auto suya = [&](const IniKeySpec& c) {
    return orv::EqualsNoCase(c.section, seccion) && c.default_value != nullptr;
  };
  bool falta = false;
  for (const IniKeySpec& c : tabla) falta = falta || (suya(c) && !leido.KeyExists(seccion, c.key));
  if (!falta) return;
  Actualizar(ini, [&](orv::IniDocument& doc) {
    for (const IniKeySpec& c : tabla) {
      if (suya(c) && !doc.KeyExists(seccion, c.key))
        doc.WriteString(seccion, c.key, c.default_value);
    }
  });
}

std::filesystem::path ConExtension(const char* extension) {
  std::filesystem::path p = orv::ExecutablePath();
  p.replace_extension(extension);
  return p;
}

}  // namespace

std::span<const orv::IniKeySpec> ClavesIni() {
  return kClavesIni;
}

std::span<const orv::IniKeySpec> ClavesCredenciales() {
  return kClavesCredenciales;
}

int32_t DefectoNumerico(const char* seccion, const char* clave) {
  const IniKeySpec* c = orv::FindIniKey(kClavesIni, seccion, clave);
  if (c == nullptr) c = &Clave(kClavesCredenciales, seccion, clave);
  return c->DefaultNumber();
}

std::filesystem::path RutaIni() {
  return ConExtension(".ini");
}

std::filesystem::path RutaCredenciales() {
  return ConExtension(".cred");
}

namespace {

// [general] nserie or email as it stands, its default written back when the key is missing;
// the default alone when the file is refused for its size.
std::string LeerTextoGeneral(const char* clave) {
  const IniKeySpec& c = ClaveIni(kGeneral, clave);
  orv::IniFile ini = Ini();
  const std::optional<orv::IniDocument> doc = Cargar(ini);
  if (!doc) return orv::ReadIniText(orv::IniDocument(), c);
  if (!doc->KeyExists(kGeneral, clave)) EscribirSiFalta(ini, c);
  return orv::ReadIniText(*doc, c);
}

}  // namespace

std::string LeerNSerie() {
  const std::string valor = LeerTextoGeneral("nserie");
  if (orv::CharacterCount(valor) != 4) return "";
  return orv::ToLowerAscii(valor);
}

std::string LeerEmail() {
  return LeerTextoGeneral("email");
}

bool LeerRevisarBBDD() {
  // Read and reset under one lock, so a request set meanwhile is neither lost nor
  // honoured twice.
  bool revisar = false;
  const IniKeySpec& c = ClaveIni(kGeneral, "revisar_bbdd");
  orv::IniFile ini = Ini();
  Actualizar(ini, [&](orv::IniDocument& doc) {
    revisar = orv::ReadIniYesNo(doc, c);
    doc.WriteBool(kGeneral, c.key, false);
  });
  return revisar;
}

std::string LeerVersionAnterior(const std::string& version_actual) {
  // A refused file shows no change: the version is compared once the file can be read.
  std::string anterior = version_actual;
  const IniKeySpec& c = ClaveIni(kGeneral, "version");
  orv::IniFile ini = Ini();
  Actualizar(ini, [&](orv::IniDocument& doc) {
    anterior = orv::ReadIniText(doc, c);
    doc.WriteString(kGeneral, c.key, version_actual);
  });
  return anterior;
}

int32_t LeerDiasLogs() {
  // Read by the logs themselves: it neither writes the file back nor logs anything.
  return orv::ReadIniNumber(Ini().Load(), ClaveIni(kGeneral, "dias_logs"));
}

void LeerConfigModem(TConfigModem& config) {
  orv::IniFile ini = Ini();
  const std::optional<orv::IniDocument> leido = Cargar(ini);
  if (!leido) return;  // the settings in use stay as they are
  const orv::IniDocument& doc = *leido;
  // As read, before the range: what is written back.
  int32_t valores[std::size(kClavesModem)] = {};
  for (size_t i = 0; i < std::size(kClavesModem); ++i) {
    const ClaveModem& c = kClavesModem[i];
    if (c.entero != nullptr) {
      valores[i] = doc.ReadInteger(kModem, c.clave.key, c.clave.DefaultNumber());
      (config.*c.entero).store(c.clave.InRange(valores[i]));
    } else if (c.sino != nullptr) {
      const bool si = orv::ReadIniYesNo(doc, c.clave);
      valores[i] = si ? 1 : 0;
      (config.*c.sino).store(si);
    }
  }
  // A missing `debug` marks a file that never got its modem settings: write them all,
  // so the operator finds every key to edit. Other missing keys stay missing.
  if (doc.KeyExists(kModem, "debug")) return;
  Actualizar(ini, [&](orv::IniDocument& d) {
    if (d.KeyExists(kModem, "debug")) return;
    for (size_t i = 0; i < std::size(kClavesModem); ++i) {
      const ClaveModem& c = kClavesModem[i];
      if (!c.reescrita) continue;
      if (c.entero != nullptr) {
        d.WriteInteger(kModem, c.clave.key, valores[i]);
      } else if (c.sino != nullptr) {
        d.WriteBool(kModem, c.clave.key, valores[i] != 0);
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
    EscribirSiFalta(ini, ClaveIni(kModem, "puertos_excluir"));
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
  const IniKeySpec& c = ClaveIni(kEnvio, "max_intentos");
  orv::IniFile ini = Ini();
  const std::optional<orv::IniDocument> leido = Cargar(ini);
  if (!leido) return c.DefaultNumber();
  if (!leido->KeyExists(kEnvio, c.key)) EscribirSiFalta(ini, c);
  return orv::ReadIniNumber(*leido, c);
}

namespace {

// Keys of the ini already told of, as "<ini>\n<section>\n<key>": the control pass reads the
// settings every few seconds, and one line each time would bury the log.
std::set<std::string> ignoradas;

// Tells once, in the main log and the journal, of each key of `seccion` the ini holds a value
// for although it belongs in the credentials file; told again only after the key was gone at a
// read in between. The value is never told: it may be a password.
void AvisarIgnoradas(const orv::IniDocument& ini, const std::filesystem::path& ruta_ini,
                     const char* seccion) {
  for (const IniKeySpec& c : kClavesCredenciales) {
    if (!orv::EqualsNoCase(c.section, seccion)) continue;
    const std::optional<std::string> valor = ini.Get(seccion, c.key);
    const std::string nombre = ruta_ini.string() + "\n" + seccion + "\n" + c.key;
    {
      std::lock_guard lock(avisos_mutex);
      if (!valor || valor->empty()) {
        ignoradas.erase(nombre);
        continue;
      }
      if (!ignoradas.insert(nombre).second) continue;
    }
    const std::string texto = "Ajuste ignorado en " + ruta_ini.string() + ": [" + seccion + "] " +
                              c.key + " (va en " + RutaCredenciales().string() + ")";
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
// with their defaults (in table order). A file refused for its size gives the defaults and is
// left as it is.
orv::IniDocument CargarCredenciales(const char* seccion) {
  orv::IniFile cred = Credenciales();
  std::optional<orv::IniDocument> doc = Cargar(cred);
  if (!doc) return {};
  CompletarSeccion(cred, *doc, kClavesCredenciales, seccion);
  return std::move(*doc);
}

std::string LeerTexto(const orv::IniDocument& doc, std::span<const IniKeySpec> tabla,
                      const char* seccion, const char* clave) {
  return orv::ReadIniText(doc, Clave(tabla, seccion, clave));
}

// The text keys of [web] and the record's field each fills.
const std::pair<const char*, std::string TConfigWeb::*> kTextosWeb[] = {
    {"dominio", &TConfigWeb::dominio},     {"ip_ardena", &TConfigWeb::ip_ardena},
    {"ip_borel", &TConfigWeb::ip_borel},   {"ip_caldis", &TConfigWeb::ip_caldis},
    {"ns_ardena", &TConfigWeb::ns_ardena}, {"ns_borel", &TConfigWeb::ns_borel},
    {"ns_caldis", &TConfigWeb::ns_caldis},
};

}  // namespace

TConfigWeb LeerConfigWeb() {
  orv::IniFile ini = Ini();
  const std::optional<orv::IniDocument> leido = Cargar(ini);
  const orv::IniDocument vacio;  // a refused file gives the defaults
  const orv::IniDocument& doc = leido ? *leido : vacio;
  TConfigWeb web;
  for (const auto& [clave, campo] : kTextosWeb)
    web.*campo = LeerTexto(doc, kClavesIni, kWeb, clave);
  web.plazo_conexion = orv::ReadIniNumber(doc, ClaveIni(kWeb, "plazo_conexion"));
  web.plazo_peticion = orv::ReadIniNumber(doc, ClaveIni(kWeb, "plazo_peticion"));
  if (leido) CompletarSeccion(ini, doc, kClavesIni, kWeb);
  return web;
}

TConfigSmtp LeerConfigSmtp() {
  orv::IniFile ini = Ini();
  bool leido = false;
  const orv::IniDocument doc = CargarIni(ini, kSmtp, leido);
  TConfigSmtp smtp;
  smtp.plazo_envio = orv::ReadIniNumber(doc, ClaveIni(kSmtp, "plazo_envio"));
  if (leido) CompletarSeccion(ini, doc, kClavesIni, kSmtp);

  const orv::IniDocument cred = CargarCredenciales(kSmtp);
  smtp.servidor = LeerTexto(cred, kClavesCredenciales, kSmtp, "servidor");
  smtp.puerto = orv::ReadIniNumber(cred, Clave(kClavesCredenciales, kSmtp, "puerto"));
  smtp.usuario = LeerTexto(cred, kClavesCredenciales, kSmtp, "usuario");
  smtp.ca_fichero = LeerTexto(cred, kClavesCredenciales, kSmtp, "ca_fichero");
  smtp.clave = LeerTexto(cred, kClavesCredenciales, kSmtp, "clave");
  return smtp;
}

TConfigBD LeerConfigBD() {
  // Nothing of [bbdd] is read from the ini: it is loaded only to tell of keys found there.
  orv::IniFile ini = Ini();
  bool leido = false;
  CargarIni(ini, kBBDD, leido);

  const orv::IniDocument cred = CargarCredenciales(kBBDD);
  TConfigBD bd;
  bd.servidor = LeerTexto(cred, kClavesCredenciales, kBBDD, "servidor");
  bd.usuario = LeerTexto(cred, kClavesCredenciales, kBBDD, "usuario");
  bd.clave = LeerTexto(cred, kClavesCredenciales, kBBDD, "clave");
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
