#include "service/almacen/contactos_pendientes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/durable_file.h"
#include "service/nucleo/alerta.h"
#include "service/nucleo/diario.h"
#include "service/nucleo/fichero_durable.h"
#include "service/nucleo/funciones.h"
#include "service/nucleo/log.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kFichero = "contactos_pendientes.txt";
constexpr const char* kBloqueo = "contactos_pendientes.lock";
constexpr const char* kTemporal = "contactos_pendientes.txt.tmp";
constexpr mode_t kPermisos = 0600;  // callers' numbers: personal data

std::mutex& Cerrojo() {
  static std::mutex m;
  return m;
}

// What the last failed retry said, so that a database that stays away for hours does not
// write the same line at every control pass. Guarded by Cerrojo().
std::string& UltimoFalloReintento() {
  static std::string texto;
  return texto;
}

// Lines that could not be read, already reported. Guarded by Cerrojo().
std::set<std::string>& IlegiblesAvisadas() {
  static std::set<std::string> lineas;
  return lineas;
}

// ---------------------------------------------------------------------------------------
// Record format

std::string Escapar(const std::string& s) {
  std::string r;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7E && c != '\\') {
      r += ch;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      r += hex;
    }
  }
  return r;
}

int ValorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Desescapar(std::string_view s, std::string& r) {
  r.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7E) return false;
    if (c != '\\') {
      r += s[i];
      continue;
    }
    if (s.size() - i < 4 || s[i + 1] != 'x') return false;
    const int alto = ValorHex(s[i + 2]);
    const int bajo = ValorHex(s[i + 3]);
    if (alto < 0 || bajo < 0) return false;
    r += static_cast<char>(alto * 16 + bajo);
    i += 3;
  }
  return true;
}

bool LeerUtc(std::string_view s, int& utc) {
  const bool negativo = !s.empty() && s[0] == '-';
  if (negativo) s.remove_prefix(1);
  int v;
  if (!DigitosEnteros(s, v) || v > 24) return false;
  utc = negativo ? -v : v;
  return true;
}

}  // namespace

std::string Formatear(const Registro& r) {
  if (r.estado == Estado::kIlegible) return r.linea + "\n";
  const TContacto& c = r.contacto;
  return std::string("C\t") + (r.estado == Estado::kRechazado ? "R" : "P") + "\t" +
         TextoFechaHoraRegistro(c.fh) + "\t" + std::to_string(c.utc) + "\t" + Escapar(c.puerto) +
         "\t" + Escapar(c.ter) + "\t" + Escapar(c.tel) + "\n";
}

Registro Interpretar(std::string_view linea) {
  Registro r;
  r.linea = std::string(linea);
  r.estado = Estado::kIlegible;
  std::vector<std::string_view> campos;
  for (size_t inicio = 0;;) {
    const size_t fin = linea.find('\t', inicio);
    campos.push_back(linea.substr(inicio, fin == std::string_view::npos ? fin : fin - inicio));
    if (fin == std::string_view::npos) break;
    inicio = fin + 1;
  }
  if (campos.size() != 7 || campos[0] != "C" || (campos[1] != "P" && campos[1] != "R")) return r;
  TContacto c;
  if (!LeerFechaHoraRegistro(campos[2], c.fh) || !LeerUtc(campos[3], c.utc) ||
      !Desescapar(campos[4], c.puerto) || !Desescapar(campos[5], c.ter) ||
      !Desescapar(campos[6], c.tel)) {
    return r;
  }
  r.contacto = std::move(c);
  r.estado = campos[1] == "P" ? Estado::kPendiente : Estado::kRechazado;
  return r;
}

namespace {

// ---------------------------------------------------------------------------------------
// The file

struct Espera {
  std::vector<Registro> registros;
  // Bytes of the file up to its last line break; anything after it is a torn write.
  size_t completo = 0;
  std::string roto;

  bool HayPendientes() const {
    for (const Registro& r : registros) {
      if (r.estado == Estado::kPendiente && !r.grabado) return true;
    }
    return false;
  }
  size_t Pendientes() const {
    size_t n = 0;
    for (const Registro& r : registros) n += (r.estado == Estado::kPendiente && !r.grabado);
    return n;
  }
};

// Holds the process-wide mutex and the file lock while the file is read or changed.
class Bloqueo {
 public:
  Bloqueo() : guarda_(Cerrojo()) {
    const std::string ruta = DirectorioPrograma() + kBloqueo;
    try {
      fd_ = orv::OpenOwnFile(ruta, O_RDWR | O_CREAT, kPermisos);
    } catch (const std::system_error& e) {
      rechazo_ = e.what();
      return;
    }
    // Without the lock file (a read-only folder) the waiting file cannot be written either;
    // the mutex still orders this process's threads.
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~Bloqueo() {
    if (fd_ >= 0) ::close(fd_);  // releases the flock
  }
  Bloqueo(const Bloqueo&) = delete;
  Bloqueo& operator=(const Bloqueo&) = delete;

  // Something else than our own lock file at its name: the waiting file is not used, as if
  // it could not be read.
  void Comprobar() const {
    if (!rechazo_.empty()) throw std::runtime_error(rechazo_);
  }

 private:
  std::lock_guard<std::mutex> guarda_;
  int fd_ = -1;
  std::string rechazo_;
};

Espera LeerEspera() {
  Espera e;
  const std::optional<std::string> leido =
      LeerFicheroEntero(RutaContactosPendientes().string(), kPermisos);
  if (!leido) return e;
  const std::string& texto = *leido;
  size_t inicio = 0;
  for (size_t fin; (fin = texto.find('\n', inicio)) != std::string::npos; inicio = fin + 1) {
    if (fin > inicio)
      e.registros.push_back(Interpretar(std::string_view(texto).substr(inicio, fin - inicio)));
  }
  e.completo = inicio;
  e.roto = texto.substr(inicio);
  return e;
}

// Lines that cannot be understood are kept, but said once.
void AvisarIlegibles(const Espera& e, TFLog& log) {
  for (const Registro& r : e.registros) {
    if (r.estado == Estado::kIlegible && IlegiblesAvisadas().insert(r.linea).second) {
      log.Add("Línea ilegible en " + std::string(kFichero) + ", se conserva: " + r.linea);
    }
  }
}

// A torn last line never became a saved contact (its caller was told so, or crashed); it is
// cut off before anything is written after it.
void AvisarRoto(Espera& e, TFLog& log) {
  if (e.roto.empty()) return;
  log.Add("Descartado registro incompleto de " + std::string(kFichero) + ": " + Escapar(e.roto));
  e.roto.clear();
}

// Adds one record with a single write and syncs it.
void Anadir(Espera& e, Registro r, TFLog& log) {
  const std::string ruta = RutaContactosPendientes().string();
  const std::string linea = Formatear(r);
  orv::FileDescriptor fd(orv::OpenOwnFile(ruta, O_WRONLY | O_CREAT | O_APPEND, kPermisos));
  if (fd.get() < 0) FalloSistema("no se puede abrir " + ruta);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) FalloSistema("no se puede examinar " + ruta);
  const auto antes = static_cast<size_t>(st.st_size);
  if (antes != e.completo) {
    if (::ftruncate(fd.get(), static_cast<off_t>(e.completo)) != 0) {
      FalloSistema("no se puede recortar " + ruta);
    }
    AvisarRoto(e, log);
  }
  ssize_t n;
  do {
    n = ::write(fd.get(), linea.data(), linea.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(linea.size())) {
    const int error = n < 0 ? errno : ENOSPC;
    // Never leave half a record behind; should even that fail, the next read drops the torn
    // line.
    if (n > 0 && ::ftruncate(fd.get(), static_cast<off_t>(e.completo)) != 0) {
      log.Add("Error en GuardarContacto: no se puede recortar " + ruta);
    }
    errno = error;
    FalloSistema("no se puede escribir en " + ruta);
  }
  if (::fsync(fd.get()) != 0) FalloSistema("fsync de " + ruta);
  fd.Close("no se puede cerrar " + ruta);
  if (e.completo == 0) {
    // The record is written and synced; only the new file's name might not survive a power
    // cut. Not a reason to call the contact lost.
    try {
      orv::SyncFolder(DirectorioPrograma());
    } catch (const std::exception& ex) {
      log.Add("Error en GuardarContacto: " + std::string(ex.what()));
    }
  }
  e.completo += linea.size();
  e.registros.push_back(std::move(r));
}

// Writes what is left through a synced temporary file and a rename, so that a crash leaves
// either the old file or the new one; removes the file when nothing is left.
void Reescribir(Espera& e, TFLog& log) {
  const std::string ruta = RutaContactosPendientes().string();
  std::string texto;
  std::vector<Registro> quedan;
  for (Registro& r : e.registros) {
    if (r.grabado) continue;
    texto += Formatear(r);
    quedan.push_back(std::move(r));
  }
  if (texto.empty()) {
    if (::unlink(ruta.c_str()) != 0 && errno != ENOENT) FalloSistema("no se puede borrar " + ruta);
    orv::SyncFolder(DirectorioPrograma());
  } else {
    orv::Replacement como;
    como.mode = kPermisos;
    // One name, reused after a crash: a contact's number is never left behind in another.
    como.temporary = DirectorioPrograma() + kTemporal;
    como.folder_sync_required = true;
    orv::ReplaceFileContent(ruta, texto, como);
  }
  e.registros = std::move(quedan);
  e.completo = texto.size();
  AvisarRoto(e, log);
}

std::string TextoAlerta(const TContacto& c, const std::string& mensaje) {
  return "Contacto rechazado por la base de datos, conservado en " +
         RutaContactosPendientes().string() + ": " + DescribirContacto(c) + " (" + mensaje + ")";
}

void LineaRechazo(TFLog& log, const TContacto& c, const std::string& mensaje) {
  log.Add("Contacto rechazado por la base de datos: " + DescribirContacto(c) + " (" + mensaje +
          ")");
}

// Stores the waiting contacts in order; the file is rewritten when something changed. Refused
// contacts are said (log and alert) only once their mark is on disk, so that a failed rewrite
// lets the next pass say it instead of nobody.
// `vigilado`, when given, is set when that record is stored.
int Drenar(Espera& e, TFLog& log, std::vector<std::string>& alertas,
           const Registro* vigilado = nullptr, bool* vigilado_grabado = nullptr) {
  AvisarIlegibles(e, log);
  int grabados = 0;
  bool cambiado = !e.roto.empty();
  bool detenido = false;
  std::vector<std::pair<TContacto, std::string>> rechazados;
  for (Registro& r : e.registros) {
    if (r.estado != Estado::kPendiente || r.grabado) continue;
    try {
      // A contact whose removal from the file was lost (a crash, a full disk) is already in
      // the table: it is not stored twice.
      const bool nuevo = InsertarContacto(r.contacto, true);
      r.grabado = true;
      if (&r == vigilado) *vigilado_grabado = true;
      ++grabados;
      cambiado = true;
      log.Add(
          std::string(nuevo ? "Contacto pendiente grabado: " : "Contacto pendiente ya grabado: ") +
          DescribirContacto(r.contacto));
    } catch (const std::exception& ex) {
      if (ErrorDeDatos(ex)) {
        r.estado = Estado::kRechazado;
        cambiado = true;
        rechazados.emplace_back(r.contacto, ex.what());
        continue;
      }
      const std::string texto = ex.what();
      if (texto != UltimoFalloReintento()) {
        UltimoFalloReintento() = texto;
        log.Add("Error en ReintentarPendientes: " + texto + " (" + std::to_string(e.Pendientes()) +
                " contactos en espera)");
      }
      detenido = true;
      break;
    }
  }
  if (!detenido) UltimoFalloReintento().clear();
  if (!cambiado) return grabados;
  Reescribir(e, log);
  for (const auto& [c, mensaje] : rechazados) {
    LineaRechazo(log, c, mensaje);
    alertas.push_back(TextoAlerta(c, mensaje));
  }
  return grabados;
}

void AlertarTodas(const std::vector<std::string>& alertas, const TAlertaContacto& alerta) {
  for (const std::string& texto : alertas) {
    if (alerta) {
      alerta(texto);
    } else {
      Alertar(texto);
    }
  }
}

}  // namespace

fs::path RutaContactosPendientes() {
  return fs::path(DirectorioPrograma()) / kFichero;
}

bool GuardarContacto(const TContacto& c, TFLog& log, const TAlertaContacto& alerta, bool* grabado) {
  bool grabado_ahora = false;
  if (grabado == nullptr) grabado = &grabado_ahora;
  *grabado = false;
  std::vector<std::string> alertas;
  bool seguro = false;
  {
    Bloqueo bloqueo;
    Espera e;
    try {
      bloqueo.Comprobar();
      e = LeerEspera();
    } catch (const std::exception& ex) {
      // The order cannot be known: the database is the only place left.
      log.Add("Error en GuardarContacto: " + std::string(ex.what()));
      return *grabado = GrabarContacto(c, log);
    }
    const bool en_cola = e.HayPendientes();
    TFalloGrabacion fallo;
    if (!en_cola && GrabarContacto(c, log, &fallo)) return *grabado = true;
    Registro r;
    r.contacto = c;
    r.estado = fallo.rechazado ? Estado::kRechazado : Estado::kPendiente;
    bool anadido = false;
    try {
      Anadir(e, r, log);
      anadido = seguro = true;
    } catch (const std::exception& ex) {
      log.Add("Error en GuardarContacto: " + std::string(ex.what()) + ": " + DescribirContacto(c));
      // Out of order, but stored: better than lost. The database was not tried yet.
      if (en_cola) seguro = *grabado = GrabarContacto(c, log);
    }
    if (anadido && r.estado == Estado::kRechazado) {
      LineaRechazo(log, c, fallo.mensaje);
      alertas.push_back(TextoAlerta(c, fallo.mensaje));
    } else if (anadido) {
      log.Add("Contacto guardado en espera: " + DescribirContacto(c));
    }
    // Contacts waiting before this one may be storable now; after a failure just seen, the
    // next control pass tries again.
    if (en_cola) {
      try {
        Drenar(e, log, alertas, anadido ? &e.registros.back() : nullptr, grabado);
      } catch (const std::exception& ex) {
        log.Add("Error en ReintentarPendientes: " + std::string(ex.what()));
      }
    }
  }
  AlertarTodas(alertas, alerta);
  return seguro;
}

int ReintentarPendientes(TFLog& log, const TAlertaContacto& alerta) {
  std::error_code ec;
  if (!fs::exists(RutaContactosPendientes(), ec)) return 0;
  std::vector<std::string> alertas;
  int grabados = 0;
  {
    Bloqueo bloqueo;
    try {
      bloqueo.Comprobar();
      Espera e = LeerEspera();
      grabados = Drenar(e, log, alertas);
    } catch (const std::exception& ex) {
      log.Add("Error en ReintentarPendientes: " + std::string(ex.what()));
    }
  }
  AlertarTodas(alertas, alerta);
  return grabados;
}

bool GrabarContactoCapturado(const std::string& puerto, const std::string& telefono,
                             const std::string& terminal, TFLog& log) {
  bool grabado = false;
  const bool seguro = GuardarContacto(NuevoContacto(puerto, telefono, terminal), log, {}, &grabado);
  // The caller's number stays in the modem's log: the journal is read more widely.
  if (grabado)
    Diario().Info("Contacto grabado: llamada en " + orv::ForLog(puerto));
  else if (seguro)
    Diario().Aviso(
        "Contacto guardado en el fichero de espera, la base de datos no lo tomó: "
        "llamada en " +
        orv::ForLog(puerto));
  else
    Diario().Error("Contacto perdido: no se pudo grabar ni dejar en espera (llamada en " +
                   orv::ForLog(puerto) + ")");
  return grabado;
}
