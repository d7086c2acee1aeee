#include "service/almacen/usuario_visor.h"

#include <fcntl.h>
#include <ibase.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/ini_file.h"
#include "common/text.h"
#include "platform/checked_file.h"
#include "service/nucleo/funciones.h"
#include "service/nucleo/log.h"

namespace {

constexpr char kBBDD[] = "bbdd";
constexpr size_t kLargoClave = 24;

// Names are fixed texts of this program, never values from outside.
constexpr std::string_view kTienePermiso =
    "select 1 from rdb$user_privileges where rdb$user = 'ORV_VISOR' and rdb$relation_name = "
    "'CONTACTOS' and rdb$privilege = 'S' and rdb$user_type = 8";
constexpr std::string_view kDarPermiso = "grant select on contactos to user ORV_VISOR";
constexpr std::string_view kPorServidor =
    "select mon$remote_protocol from mon$attachments where mon$attachment_id = current_connection";
constexpr std::string_view kExisteUsuario = "select 1 from sec$users where sec$user_name = ?";

// Letters and digits from the system's random source: a DDL statement cannot take its
// password as a parameter, and such a text needs no quoting.
std::string ClaveNueva() {
  static constexpr char kSignos[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::ifstream azar("/dev/urandom", std::ios::binary);
  std::string clave;
  while (clave.size() < kLargoClave) {
    const int c = azar.get();
    if (!azar) throw std::runtime_error("no se puede leer /dev/urandom");
    // 248 = 4 * 62: what is left over would favour some signs.
    if (c < 248) clave += kSignos[c % 62];
  }
  return clave;
}

// The viewer's credentials: written here, read by the operators' viewers, who are in the
// service's group. One that earlier versions wrote 0600 kept them out: a file of ours in our
// own group is opened to the group, for reading only. Only a regular file of ours with one
// name is used, looked at and changed on its descriptor: a link in its place (to the
// service's own secrets, say), a FIFO, a folder, a second name or another user's file is
// refused and left as it is.
orv::IniFile CredencialesVisor() {
  const std::filesystem::path fichero = FicheroCredencialesVisorServicio();
  orv::FileCheck propio;
  propio.max_mode = 0640;
  propio.narrow_mode = true;
  const int fd = orv::OpenCheckedFile(fichero.string(), O_RDONLY, 0, propio);
  if (fd >= 0) {
    struct stat st {};
    const bool sin_lectura =
        ::fstat(fd, &st) == 0 && st.st_gid == ::getegid() && (st.st_mode & 0440) == 0400;
    const int error = sin_lectura && ::fchmod(fd, (st.st_mode & 07777) | 0040) != 0 ? errno : 0;
    ::close(fd);
    if (error != 0) {
      throw std::system_error(error, std::system_category(),
                              "no se puede dar lectura al grupo en " + fichero.string());
    }
  } else if (errno != ENOENT) {
    throw std::system_error(errno, std::system_category(), "no se puede abrir " + fichero.string());
  }
  return orv::SecretIniFile(fichero, orv::SecretReaders::kOwnerAndGroup);
}

std::optional<std::string> ClaveGuardada() {
  return CredencialesVisor().Load().Get(kBBDD, "clave");
}

// Whether the viewer's user gets in with `clave`.
bool ClaveAceptada(const orv::DbConnectParams& database, const std::string& clave) {
  orv::DbConnectParams p = database;
  p.user = kUsuarioVisor;
  p.password = clave;
  try {
    orv::DbConnection::Connect(p).Close();
    return true;
  } catch (const orv::DbError& e) {
    if (e.HasCode(isc_login)) return false;
    throw;
  }
}

}  // namespace

std::filesystem::path FicheroIniVisorServicio() {
  return std::filesystem::path(DirectorioPrograma()) / "VisorEventos.ini";
}

std::filesystem::path FicheroCredencialesVisorServicio() {
  return std::filesystem::path(DirectorioPrograma()) / "VisorEventos.cred";
}

void CompruebaUsuarioVisor(orv::DbConnection& con, const orv::DbConnectParams& database,
                           TFLog& log) {
  try {
    if (con.Query(kTienePermiso).empty()) con.Execute(kDarPermiso);

    // The embedded engine checks no passwords: only a server keeps users.
    const auto protocolo = con.Query(kPorServidor);
    if (protocolo.empty() || orv::IsNull(protocolo[0][0])) return;

    const bool existe = !con.Query(kExisteUsuario, {std::string(kUsuarioVisor)}).empty();
    const std::optional<std::string> guardada = ClaveGuardada();
    if (existe && guardada && !guardada->empty() && ClaveAceptada(database, *guardada)) return;

    // The file first: a password it cannot hold is never given to the user, whose old one
    // then stays in use.
    const std::string clave = ClaveNueva();
    CredencialesVisor().WriteString(kBBDD, "clave", clave);
    con.Execute("create or alter user ORV_VISOR password '" + clave + "'");
    log.Add(std::string(existe ? "Nueva clave del usuario de base de datos "
                               : "Creado usuario de base de datos ") +
            kUsuarioVisor + " para el visor (" + FicheroCredencialesVisorServicio().string() + ")");
  } catch (const std::exception& e) {
    log.Add("Error en UsuarioVisor: " + std::string(e.what()));
  }
}
