#include "viewer/ajustes.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "common/ini_check.h"
#include "common/ini_file.h"
#include "common/text.h"
#include "platform/program_path.h"

namespace fs = std::filesystem;

namespace {

constexpr char kGeneral[] = "general";
constexpr char kModem[] = "modem";
constexpr char kBBDD[] = "bbdd";

constexpr char kRutaPorDefecto[] = "data.fdb";
constexpr int kHorasPorDefecto = 8;

// The viewer's own keys. The hours are those the window's selector offers.
const orv::IniKeySpec kClavesVisor[] = {
    {kGeneral, "servidor", orv::IniType::kText, ""},
    {kGeneral, "ruta_datos", orv::IniType::kText, kRutaPorDefecto},
    {kGeneral, "horas_refresco", orv::IniType::kInteger, "8", 1, 72},
};
// Firebird's own default password, kept as a setting the operator can change.
constexpr char kClavePorDefecto[] = "masterkey";

constexpr char kNombreIniServicio[] = "_OrvServContactoGSM.ini";
constexpr char kNombreProgramaServicio[] = "_OrvServContactoGSM";
constexpr char kNombreLogsServicio[] = "logs";

fs::path ConExtension(const char* extension) {
  fs::path p = orv::ExecutablePath();
  p.replace_extension(extension);
  return p;
}

fs::path CarpetaVisor() {
  return orv::ExecutablePath().parent_path();
}

// The viewer's credentials file. Beside the service it writes the file for the operators,
// who are in its group: they may read it, only its owner write it.
fs::path FicheroCredencialesVisor() {
  return ConExtension(".cred");
}

constexpr mode_t kModoCredenciales = 0640;

// Says on standard error (the desktop session's journal) why the password could not be
// read, so that a refused login points at the file rather than at the password. Once for
// each reason: the connection is tried again at every refresh. A read that works clears it.
void AvisarCredenciales(const std::string& aviso) {
  static std::mutex m;
  static std::string ultimo;
  const std::lock_guard lock(m);
  if (aviso == ultimo) return;
  ultimo = aviso;
  if (!aviso.empty()) std::cerr << TituloAplicacion() << ": " << aviso << std::endl;
}

// The viewer's database user is fixed, the read-only user the service makes for it: never one
// named in a file the operators write. Another [bbdd] usuario still found in the viewer's ini
// is told of on standard error, once while it stays there.
void AvisarUsuarioIgnorado() {
  static std::mutex m;
  static bool avisado = false;
  const std::optional<std::string> usuario =
      orv::IniFile(FicheroIniVisor()).Load().Get(kBBDD, "usuario");
  const bool hay = usuario && !usuario->empty() && !orv::EqualsNoCase(*usuario, orv::kViewerUser);
  const std::lock_guard lock(m);
  if (hay && !avisado) {
    std::cerr << TituloAplicacion() << ": ajuste ignorado en " << FicheroIniVisor().string()
              << ": [bbdd] usuario (el visor usa siempre " << orv::kViewerUser << ")" << std::endl;
  }
  avisado = hay;
}

bool Existe(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// "data.fdb" and any other path without a folder part.
bool EsNombreSuelto(const std::string& ruta) {
  return !fs::path(ruta).has_parent_path();
}

// The viewer's files it could not write back, already told of (told again only after a write
// of the file went through), and what is still to be shown in the window.
std::mutex escritura_mutex;
std::set<fs::path> sin_escritura;
std::vector<std::pair<fs::path, std::string>> avisos_escritura;

// Who the files beside the program belong to: the service's user where the package installed
// it (the operators write them through their group), else whoever runs the viewer.
std::string DuenoFicheros() {
  if (::getpwnam("orvalen") != nullptr && ::getgrnam(orv::kOperatorsGroup) != nullptr)
    return "orvalen";
  const struct passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
}

void AnotarSinEscritura(const fs::path& fichero, const std::string& motivo, bool secreto) {
  const std::string texto =
      "No se puede escribir el fichero de configuración " + orv::ForLog(fichero.string()) + ": " +
      orv::ForLog(motivo) + ". El visor sigue con lo leído y los valores por defecto. " +
      "Para arreglarlo: " + orv::SettingsFileFix(fichero, DuenoFicheros(), secreto);
  {
    const std::lock_guard lock(escritura_mutex);
    if (!sin_escritura.insert(fichero).second) return;
    avisos_escritura.emplace_back(fichero, texto);
  }
  std::cerr << TituloAplicacion() << ": " << texto << std::endl;
}

// Writes `valor` back when the key is missing (or, with `tambien_vacia`, empty) once the file
// is locked, so a value written meanwhile by the operator wins. The viewer's readers run at
// every refresh: a file it may not write (not its own, read-only, a full disk) keeps the
// default in use, says so once, and the write is tried again at the next read.
void CompletarClave(const fs::path& fichero, mode_t modo, const char* seccion, const char* clave,
                    const std::string& valor, bool tambien_vacia) {
  try {
    orv::IniFile(fichero, modo).Update([&](orv::IniDocument& doc) {
      const std::optional<std::string> actual = doc.Get(seccion, clave);
      if (!actual || (tambien_vacia && actual->empty())) doc.WriteString(seccion, clave, valor);
    });
  } catch (const std::exception& e) {
    AnotarSinEscritura(fichero, e.what(), fichero.extension() == ".cred");
    return;
  }
  const std::lock_guard lock(escritura_mutex);
  sin_escritura.erase(fichero);
}

std::optional<std::string> LeerVisor(const char* seccion, const char* clave) {
  return orv::IniFile(FicheroIniVisor()).Load().Get(seccion, clave);
}

std::optional<std::string> LeerEnServicio(const std::string& ruta, const char* seccion,
                                          const char* clave) {
  return orv::IniFile(FicheroIniServicio(ruta)).Load().Get(seccion, clave);
}

// Writes only into an existing file: the viewer never creates the service's settings.
// Checked again under the lock, so a file removed meanwhile stays removed.
void GrabarEnServicio(const std::string& ruta, const char* seccion, const char* clave,
                      const std::string& valor) {
  const fs::path fichero = FicheroIniServicio(ruta);
  if (!Existe(fichero)) return;
  orv::IniFile(fichero).Update([&](orv::IniDocument& doc) {
    if (Existe(fichero)) doc.WriteString(seccion, clave, valor);
  });
}

bool NumeroSerieAceptable(const std::string& respuesta) {
  return orv::CharacterCount(respuesta) == 4 &&
         orv::ToLowerAscii(respuesta.substr(0, 1)) == std::string(1, kLetraNumeroSerie);
}

bool EmailAceptable(const std::string& respuesta) {
  return respuesta.find('@') != std::string::npos && respuesta.find('.') != std::string::npos;
}

// Asks `pregunta` until an answer passes `aceptable`, which is then stored lower-cased with
// `grabar`. False when the operator cancels, or when the answer cannot be stored (`razon`
// then also names the failed write).
bool PreguntarHastaAceptar(const Preguntar& preguntar, const std::string& pregunta,
                           bool (*aceptable)(const std::string&),
                           void (*grabar)(const std::string&, const std::string&),
                           const std::string& ruta, std::string& razon) {
  const std::string titulo = TituloAplicacion();
  std::string respuesta;
  do {
    respuesta.clear();  // a refused answer is not shown again
    if (!preguntar(titulo, pregunta, respuesta, false, false)) return false;
  } while (!aceptable(respuesta));
  try {
    grabar(ruta, orv::ToLowerAscii(respuesta));
  } catch (const std::exception& e) {
    razon += " (" + std::string(e.what()) + ")";
    return false;
  }
  return true;
}

// The signature of the text of each viewer ini file last checked.
std::mutex revision_mutex;
std::map<fs::path, size_t> revisados;

}  // namespace

TRevisionAjustes RevisarIniVisor() {
  const fs::path fichero = FicheroIniVisor();
  const orv::IniDocument doc = orv::IniFile(fichero).Load();
  const size_t firma = std::hash<std::string>{}(doc.Text());
  TRevisionAjustes r;
  {
    const std::lock_guard lock(revision_mutex);
    const auto [it, nuevo] = revisados.try_emplace(fichero, firma);
    r.cambiado = nuevo || it->second != firma;
    it->second = firma;
  }
  {
    // Those of the files beside this program; another program path's are past news.
    const std::lock_guard lock(escritura_mutex);
    for (const auto& [f, texto] : avisos_escritura)
      if (f.parent_path() == fichero.parent_path()) r.avisos.push_back(texto);
    avisos_escritura.clear();
  }
  // A write that failed since the last call is news even for a text seen before; standard
  // error has had the findings of that text already.
  const bool texto_nuevo = r.cambiado;
  if (!r.avisos.empty()) r.cambiado = true;
  if (!r.cambiado) return r;
  // [bbdd] usuario is told of by AvisarUsuarioIgnorado; a password must never be shown.
  orv::IniSchema esquema;
  esquema.keys = kClavesVisor;
  esquema.keys_left_alone = {{kBBDD, "usuario"}};
  esquema.secret_sections = {kBBDD};
  for (const orv::IniFinding& h : orv::CheckIni(doc, esquema)) {
    // The window has room for the file's name; the journal gets its whole path.
    r.avisos.push_back(orv::IniFindingLine(fichero.filename(), h));
    if (texto_nuevo)
      std::cerr << TituloAplicacion() << ": " << orv::IniFindingLine(fichero, h) << std::endl;
  }
  return r;
}

fs::path FicheroIniVisor() {
  return ConExtension(".ini");
}

std::string LeerServidor() {
  return LeerVisor(kGeneral, "servidor").value_or("");
}

std::string LeerRutaDatos() {
  const std::optional<std::string> ruta = LeerVisor(kGeneral, "ruta_datos");
  if (ruta && !ruta->empty()) return *ruta;
  CompletarClave(FicheroIniVisor(), orv::kGroupWritableIniMode, kGeneral, "ruta_datos",
                 kRutaPorDefecto, true);
  return kRutaPorDefecto;
}

int LeerHorasRefresco() {
  const std::optional<std::string> horas = LeerVisor(kGeneral, "horas_refresco");
  if (!horas || horas->empty()) {
    CompletarClave(FicheroIniVisor(), orv::kGroupWritableIniMode, kGeneral, "horas_refresco",
                   std::to_string(kHorasPorDefecto), true);
    return kHorasPorDefecto;
  }
  // A value that is not a number is the operator's to mend: it stays in the file.
  return orv::ParseIniInteger(*horas).value_or(kHorasPorDefecto);
}

bool EsServidorLocal(const std::string& servidor) {
  return orv::EqualsNoCase(servidor, "localhost");
}

fs::path CarpetaDatos(const std::string& ruta) {
  const fs::path carpeta = fs::path(ruta).parent_path();
  if (carpeta.empty()) return CarpetaVisor();
  // A relative folder is taken from the viewer's folder, as a bare name is, and not from
  // whatever working folder the desktop started the viewer in. An absolute one stays as is.
  return CarpetaVisor() / carpeta;
}

fs::path FicheroIniServicio(const std::string& ruta) {
  return CarpetaDatos(ruta) / kNombreIniServicio;
}

fs::path CarpetaLogsServicio(const std::string& ruta) {
  return CarpetaDatos(ruta) / kNombreLogsServicio;
}

fs::path ProgramaServicio(const std::string& ruta) {
  return CarpetaDatos(ruta) / kNombreProgramaServicio;
}

std::string LeerNumeroSerie(const std::string& ruta) {
  const std::optional<std::string> valor = LeerEnServicio(ruta, kGeneral, "nserie");
  if (!valor || orv::CharacterCount(*valor) != 4) return "";
  return orv::ToLowerAscii(*valor);
}

void GrabarNumeroSerie(const std::string& ruta, const std::string& valor) {
  GrabarEnServicio(ruta, kGeneral, "nserie", valor);
}

std::string LeerEmailAlertas(const std::string& ruta) {
  return orv::ToLowerAscii(LeerEnServicio(ruta, kGeneral, "email").value_or(""));
}

void GrabarEmailAlertas(const std::string& ruta, const std::string& valor) {
  GrabarEnServicio(ruta, kGeneral, "email", valor);
}

bool LeerModoDebug(const std::string& ruta) {
  const std::optional<std::string> valor = LeerEnServicio(ruta, kModem, "debug");
  if (!valor) return false;
  return orv::ParseIniInteger(*valor).value_or(0) != 0;
}

void GrabarModoDebug(const std::string& ruta, bool activo) {
  GrabarEnServicio(ruta, kModem, "debug", activo ? "1" : "0");
}

orv::DbConnectParams CadenaConexionVisor(const std::string& servidor, const std::string& ruta) {
  orv::DbConnectParams p;
  if (EsNombreSuelto(ruta)) {
    // Both programs live in one folder: the embedded engine opens the service's own file.
    p.database = (CarpetaVisor() / ruta).string();
  } else if (!servidor.empty()) {
    p.database = servidor + ":" + ruta;
    // A gateway away or a port filtered on the LAN is told in seconds, not after the
    // system's two minutes of connection attempts.
    p.connect_timeout_s = 10;
  } else {
    // Through the embedded engine a relative path would follow the working folder; it is
    // the viewer's folder, where the service's settings are looked for too.
    p.database = (CarpetaVisor() / ruta).string();
  }

  p.user = orv::kViewerUser;
  AvisarUsuarioIgnorado();

  const fs::path credenciales = FicheroCredencialesVisor();
  std::optional<std::string> clave;
  int error = 0;
  std::string aviso;
  try {
    clave = orv::SecretIniFile(credenciales, orv::SecretReaders::kOwnerAndGroup)
                .Load(error)
                .Get(kBBDD, "clave");
    if (error != 0 && error != ENOENT) {
      aviso = "no se puede leer el fichero de credenciales " + credenciales.string() + ": " +
              std::system_category().message(error);
    }
  } catch (const std::exception& e) {
    // A file others may read and we cannot narrow is not used.
    error = EPERM;
    aviso = "no se usa el fichero de credenciales: " + std::string(e.what());
  }
  if (!aviso.empty()) aviso += "; se prueba la clave por defecto";
  AvisarCredenciales(aviso);
  p.password = clave.value_or(kClavePorDefecto);
  // Only a missing file or key is written back: a file we cannot read is the operator's to
  // mend, not ours to overwrite.
  if (!clave && (error == 0 || error == ENOENT)) {
    CompletarClave(credenciales, kModoCredenciales, kBBDD, "clave", kClavePorDefecto, false);
  }
  return p;
}

bool ComprobarConfiguracion(const std::string& servidor, const std::string& ruta,
                            const Preguntar& preguntar, std::string& razon) {
  razon.clear();
  // No trial connection first: it would hold the window for up to 5 s at every refresh and
  // the check's result would not depend on it; a database that cannot be opened already
  // shows as "No conectado. Revise configuración".
  if (!EsServidorLocal(servidor)) return true;

  if (!Existe(FicheroIniServicio(ruta))) {
    razon = "No existe fichero de configuración";
    return false;
  }

  if (LeerNumeroSerie(ruta).empty()) {
    razon = "No se ha definido el número de serie";
    if (!PreguntarHastaAceptar(preguntar, "Número de serie:", NumeroSerieAceptable,
                               GrabarNumeroSerie, ruta, razon)) {
      return false;
    }
  }

  if (LeerEmailAlertas(ruta).empty()) {
    razon = "No se ha definido el email de alertas";
    if (!PreguntarHastaAceptar(preguntar, "Email de alertas:", EmailAceptable, GrabarEmailAlertas,
                               ruta, razon)) {
      return false;
    }
  }

  razon.clear();
  return true;
}

std::string TituloAplicacion() {
  std::string nombre = orv::ExecutablePath().filename().string();
  nombre = nombre.substr(0, nombre.find('.'));
  if (nombre.size() <= 1) return nombre;
  return nombre.substr(0, 1) + orv::ToLowerAscii(nombre.substr(1));
}
