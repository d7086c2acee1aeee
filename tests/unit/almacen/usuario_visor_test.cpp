// The viewer's read-only database user, made by the service's schema review: through a server
// it gets a password of its own that the viewer finds beside the service; embedded, only the
// grant is made. Against a private Firebird server.
#include "service/almacen/usuario_visor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ibase.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/firebird.h"
#include "common/ini_file.h"
#include "service/almacen/contactos_bd.h"
#include "service/nucleo/log.h"
#include "support/firebird_server.h"
#include "support/program_folder.h"

namespace {

namespace fs = std::filesystem;
using orv::test::FirebirdServer;
using orv::test::ProgramFolder;
using testing::Contains;
using testing::HasSubstr;

class UsuarioVisorTest : public testing::Test {
 protected:
  std::optional<std::string> Clave() const {
    return orv::IniFile(carpeta.path() / "VisorEventos.cred").Load().Get("bbdd", "clave");
  }
  // The viewer's connection through the server, as its settings beside the service say.
  orv::DbConnection ComoVisor(const std::string& clave) const {
    orv::DbConnectParams p = servidor.Params(carpeta.path() / "data.fdb");
    p.user = orv::kViewerUser;
    p.password = clave;
    return orv::DbConnection::Connect(p);
  }
  void Revisar() {
    TFLog log("MAIN");
    CompruebaTablas(log);
  }
  std::vector<std::string> Lineas() const { return carpeta.LogLines("MAIN"); }
  mode_t Modo(const char* fichero) const {
    struct stat st {};
    EXPECT_EQ(::stat((carpeta.path() / fichero).c_str(), &st), 0) << fichero;
    return st.st_mode & 07777;
  }

  ProgramFolder carpeta;
  FirebirdServer servidor;
};

TEST_F(UsuarioVisorTest, ThroughAServerTheViewerGetsAUserThatOnlyReads) {
  servidor.ServeProgramFolder(carpeta.path());
  TFLog log("MAIN");
  ASSERT_TRUE(CrearBD(log));
  Revisar();
  const std::optional<std::string> clave = Clave();
  ASSERT_TRUE(clave.has_value());
  EXPECT_GE(clave->size(), 20u);
  // The operators' viewers, in the service's group, read it; only the service writes it.
  EXPECT_EQ(Modo("VisorEventos.cred"), 0640u);
  // The user is fixed: the viewer's settings, which operators write, are not written to name it.
  EXPECT_FALSE(fs::exists(carpeta.path() / "VisorEventos.ini"));
  EXPECT_THAT(Lineas(), Contains(HasSubstr("Creado usuario de base de datos ORV_VISOR")));
  for (const std::string& l : Lineas()) EXPECT_EQ(l.find(*clave), std::string::npos) << l;

  InsertarContacto(TContacto{"COM3", "600111222", "600333444", orv::DbTimestamp{}, 1});
  orv::DbConnection visor = ComoVisor(*clave);
  EXPECT_EQ(orv::AsInt64(visor.Query("select count(*) from contactos").at(0).at(0)), 1);
  try {
    visor.Execute("delete from contactos");
    ADD_FAILURE() << "the viewer's user could delete";
  } catch (const orv::DbError& e) {
    EXPECT_TRUE(e.HasCode(isc_no_priv)) << e.what();
  }
  visor.Close();

  // A second review keeps the password the viewer holds; a file an earlier version wrote
  // 0600 is opened to the group, one found wider is narrowed.
  for (const auto& [antes, despues] : {std::pair{0600u, 0640u}, {0644u, 0640u}, {0400u, 0440u}}) {
    ASSERT_EQ(::chmod((carpeta.path() / "VisorEventos.cred").c_str(), antes), 0);
    Revisar();
    EXPECT_EQ(Clave(), clave);
    EXPECT_EQ(Modo("VisorEventos.cred"), despues) << std::oct << antes;
  }
  ASSERT_EQ(::chmod((carpeta.path() / "VisorEventos.cred").c_str(), 0600), 0);

  // A password the server no longer takes is replaced by one it takes.
  orv::SecretIniFile(carpeta.path() / "VisorEventos.cred").WriteString("bbdd", "clave", "vieja");
  Revisar();
  const std::optional<std::string> nueva = Clave();
  ASSERT_TRUE(nueva.has_value());
  EXPECT_NE(*nueva, "vieja");
  EXPECT_NO_THROW(ComoVisor(*nueva).Close());
  EXPECT_THAT(Lineas(), Contains(HasSubstr("Nueva clave del usuario de base de datos ORV_VISOR")));
  EXPECT_EQ(Modo("VisorEventos.cred"), 0640u);

  // A new password the file cannot take is not given to the user: the one the viewer holds
  // still lets it in.
  fs::remove(carpeta.path() / "VisorEventos.cred");
  fs::create_directory(carpeta.path() / "VisorEventos.cred");
  Revisar();
  EXPECT_THAT(Lineas(), Contains(HasSubstr("Error en UsuarioVisor")));
  EXPECT_NO_THROW(ComoVisor(*nueva).Close());
}

// What stands at the credentials' name in place of a file of the service's own is refused
// with its line and left as it is: a link to the service's own secrets above all is never
// opened to the group.
TEST_F(UsuarioVisorTest, SomethingPlantedAtTheCredentialsNameIsRefusedAndLeftAsItIs) {
  servidor.ServeProgramFolder(carpeta.path());
  TFLog log("MAIN");
  ASSERT_TRUE(CrearBD(log));
  const fs::path cred = carpeta.path() / "VisorEventos.cred";
  const fs::path del_servicio = carpeta.path() / "_OrvServContactoGSM.cred";
  const fs::path otro = carpeta.path() / "otro.cred";
  carpeta.WriteFile(otro.filename(), "[bbdd]\nclave=otra\n");
  ASSERT_EQ(::chmod(otro.c_str(), 0600), 0);
  const struct {
    const char* caso;
    std::function<void()> poner;
    std::string razon;
    bool root = false;
  } casos[] = {
      {"enlace a las credenciales del servicio", [&] { fs::create_symlink(del_servicio, cred); },
       "es un enlace simbólico"},
      {"segundo nombre de otro fichero", [&] { ASSERT_EQ(::link(otro.c_str(), cred.c_str()), 0); },
       "tiene 2 enlaces"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(cred.c_str(), 0600), 0); },
       "no es un fichero regular (FIFO)"},
      {"carpeta", [&] { fs::create_directory(cred); }, "no es un fichero regular (carpeta)"},
      {"de otro usuario",
       [&] {
         carpeta.WriteFile(cred.filename(), "[bbdd]\nclave=ajena\n");
         ASSERT_EQ(::chmod(cred.c_str(), 0600), 0);
         ASSERT_EQ(::chown(cred.c_str(), 4242, 4242), 0);
       },
       "pertenece a otro usuario (uid 4242)", true},
  };
  // Kind, mode, owner, links and content, links not followed.
  const auto describir = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string("nada");
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                    std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode)) d += ": " + orv::test::ReadWholeFile(p);
    if (S_ISLNK(st.st_mode)) d += " -> " + fs::read_symlink(p).string();
    return d;
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    if (c.root && ::geteuid() != 0) continue;  // another user's file needs root
    fs::remove_all(cred);
    c.poner();
    const std::string antes[] = {describir(cred), describir(del_servicio), describir(otro)};
    Revisar();
    EXPECT_THAT(Lineas(),
                Contains("Error en UsuarioVisor: se rechaza " + cred.string() + ": " + c.razon));
    EXPECT_EQ(describir(cred), antes[0]);
    EXPECT_EQ(describir(del_servicio), antes[1]);
    EXPECT_EQ(describir(otro), antes[2]);
  }
}

// An operator who names another user (sysdba) in the viewer's settings decides nothing: the
// viewer's own user keeps its password file, and no other password is written there.
TEST_F(UsuarioVisorTest, AUserNamedInTheViewersSettingsChangesNothing) {
  servidor.ServeProgramFolder(carpeta.path());
  carpeta.WriteFile("VisorEventos.ini", "[bbdd]\nusuario=sysdba\n");
  carpeta.WriteFile("VisorEventos.cred", "[bbdd]\nclave=del operador\n");
  ::chmod((carpeta.path() / "VisorEventos.cred").c_str(), 0640);
  TFLog log("MAIN");
  ASSERT_TRUE(CrearBD(log));
  Revisar();
  EXPECT_EQ(orv::test::ReadWholeFile(carpeta.path() / "VisorEventos.ini"),
            "[bbdd]\nusuario=sysdba\n");
  const std::optional<std::string> clave = Clave();
  ASSERT_TRUE(clave);
  EXPECT_NE(*clave, "del operador");
  EXPECT_NO_THROW(ComoVisor(*clave).Close());
}

TEST_F(UsuarioVisorTest, EmbeddedOnlyTheGrantIsMade) {
  TFLog log("MAIN");
  ASSERT_TRUE(CrearBD(log));
  Revisar();
  EXPECT_FALSE(fs::exists(carpeta.path() / "VisorEventos.cred"));
  orv::DbConnection con = ConectarBD();
  EXPECT_FALSE(con.Query("select 1 from rdb$user_privileges where rdb$user = 'ORV_VISOR' and "
                         "rdb$relation_name = 'CONTACTOS' and rdb$privilege = 'S'")
                   .empty());
}

}  // namespace
