// scripts/db-server's work on a program folder that needs no Firebird server: the settings
// that decide where the service sends a secret move from its ini, which operators edit, into
// its credentials file, which they cannot read. Run as root, as the package runs it; what an
// operator may then do is tried by a child that drops to an operator's uid.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/process.h"
#include "support/program_folder.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::test::ReadWholeFile;
using ::testing::HasSubstr;
using ::testing::Not;

// The service's user and the operators' group of an installation, and an operator.
constexpr uid_t kServiceUid = 4242;
constexpr gid_t kServiceGid = 4242;
constexpr gid_t kOperatorsGid = 4243;
constexpr uid_t kOperatorUid = 4244;

struct Salida {
  int codigo = -1;
  std::string texto;  // standard output and error together
};

Salida Ejecutar(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  const orv::CommandResult r = orv::RunCommand(argv, 30s);
  return {r.started ? r.exit_code : -1, r.output};
}

struct stat Stat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

void Write(const fs::path& p, const std::string& text, uid_t uid, gid_t gid, mode_t mode) {
  std::ofstream(p, std::ios::binary) << text;
  ASSERT_EQ(::chown(p.c_str(), uid, gid), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

class DbServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "db-server runs as root";
    if (!orv::ProgramInPath("perl") || !orv::ProgramInPath("setpriv"))
      GTEST_SKIP() << "needs perl and setpriv";
    raiz_ = orv::test::UniqueTempFolder("dbsrv");
    // Others may pass, as through /opt: the operator's child must reach the files.
    fs::permissions(raiz_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    carpeta_ = raiz_ / "orvalen";
    fs::create_directory(carpeta_);
    // The installed folder: root's, group-writable for the service, setgid and sticky.
    ASSERT_EQ(::chown(carpeta_.c_str(), 0, kServiceGid), 0);
    ASSERT_EQ(::chmod(carpeta_.c_str(), 03775), 0);
  }
  void TearDown() override {
    std::error_code ec;
    if (!raiz_.empty()) fs::remove_all(raiz_, ec);
  }

  fs::path Ini() const { return carpeta_ / "_OrvServContactoGSM.ini"; }
  fs::path Cred() const { return carpeta_ / "_OrvServContactoGSM.cred"; }

  Salida Migrar() const {
    return Ejecutar({std::string(ORV_SOURCE_DIR) + "/scripts/db-server", "migrate", "--folder",
                     carpeta_.string()});
  }

  // Runs `argv` as the operator (its own uid, the operators' group only).
  static int ComoOperador(const std::vector<std::string>& argv) {
    std::vector<std::string> c = {"setpriv", "--reuid=" + std::to_string(kOperatorUid),
                                  "--regid=" + std::to_string(kOperatorsGid), "--clear-groups"};
    c.insert(c.end(), argv.begin(), argv.end());
    return Ejecutar(c).codigo;
  }

  fs::path raiz_, carpeta_;
};

TEST_F(DbServerTest, MigrateMovesTheServerSettingsIntoTheCredentialsAndOutOfTheIni) {
  struct Caso {
    const char* nombre;
    std::string ini;
    std::optional<std::string> cred;  // none: no credentials file yet
    std::string ini_despues, cred_despues;
  };
  const Caso casos[] = {
      {"the ini of an earlier version, passwords alone in the credentials (CRLF kept)",
       "[general]\r\nnserie=ab12\r\n[smtp]\r\nservidor=mail.example\r\npuerto=465\r\n"
       "usuario=avisos@example\r\nca_fichero=\r\nplazo_envio=30\r\n[bbdd]\r\nservidor=\r\n"
       "usuario=sysdba\r\n[modem]\r\nmincobertura=7\r\n",
       "[smtp]\nclave=correo-1\n[bbdd]\nclave=bbdd-1\n",
       "[general]\r\nnserie=ab12\r\n[smtp]\r\nplazo_envio=30\r\n[bbdd]\r\n[modem]\r\n"
       "mincobertura=7\r\n",
       "[smtp]\nclave=correo-1\nservidor=mail.example\npuerto=465\nusuario=avisos@example\n"
       "ca_fichero=\n[bbdd]\nclave=bbdd-1\nservidor=\nusuario=sysdba\n"},
      {"the credentials' own values count; the ini's go",
       "[smtp]\nservidor=otro.example\npuerto=25\n[bbdd]\nusuario=ORV\n",
       "[smtp]\nservidor=mail.example\nclave=correo-1\n", "[smtp]\n[bbdd]\n",
       "[smtp]\nservidor=mail.example\nclave=correo-1\npuerto=25\n\n[bbdd]\nusuario=ORV\n"},
      {"names in any case, the first of duplicates moves and every copy goes",
       "[SMTP]\n Servidor = primero.example \n[smtp]\nservidor=segundo.example\nx=1\n",
       std::nullopt, "[SMTP]\n[smtp]\nx=1\n", "[smtp]\nservidor=primero.example\n"},
      {"nothing to move", "[general]\nnserie=ab12\n[smtp]\nplazo_envio=30\n",
       "[bbdd]\nclave=bbdd-1\n", "[general]\nnserie=ab12\n[smtp]\nplazo_envio=30\n",
       "[bbdd]\nclave=bbdd-1\n"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    for (const auto& e : fs::directory_iterator(carpeta_)) fs::remove(e.path());
    Write(Ini(), c.ini, kServiceUid, kOperatorsGid, 0664);
    // Locks the service made: used as they are, never made anew.
    Write(carpeta_ / "_OrvServContactoGSM.ini.lock", "", kServiceUid, kOperatorsGid, 0644);
    if (c.cred) {
      Write(Cred(), *c.cred, kServiceUid, kServiceGid, 0600);
      Write(carpeta_ / "_OrvServContactoGSM.cred.lock", "", kServiceUid, kServiceGid, 0600);
    }
    const ino_t lock_ini = Stat(carpeta_ / "_OrvServContactoGSM.ini.lock").st_ino;

    const Salida s = Migrar();
    ASSERT_EQ(s.codigo, 0) << s.texto;
    EXPECT_EQ(ReadWholeFile(Ini()), c.ini_despues);
    ASSERT_TRUE(fs::exists(Cred()) || c.cred_despues.empty()) << s.texto;
    EXPECT_EQ(ReadWholeFile(Cred()), c.cred_despues) << s.texto;
    // No value reaches the terminal, only which keys moved.
    EXPECT_THAT(s.texto, Not(HasSubstr(".example"))) << s.texto;
    EXPECT_EQ(Stat(carpeta_ / "_OrvServContactoGSM.ini.lock").st_ino, lock_ini);

    // Owners, groups and modes stay: the operators write the ini, only the service reads
    // the credentials (a new file is root's, 0600, until the package gives it away).
    const struct stat ini = Stat(Ini());
    EXPECT_EQ(ini.st_uid, kServiceUid);
    EXPECT_EQ(ini.st_gid, kOperatorsGid);
    EXPECT_EQ(ini.st_mode & 07777, 0664u);
    const struct stat cred = Stat(Cred());
    EXPECT_EQ(cred.st_uid, c.cred ? kServiceUid : 0u);
    EXPECT_EQ(cred.st_mode & 07777, 0600u);
    EXPECT_NE(ComoOperador({"cat", Cred().string()}), 0) << "the operator reads the credentials";
    EXPECT_EQ(ComoOperador({"sh", "-c", ": >> \"$0\"", Ini().string()}), 0)
        << "the operator cannot write the ini";

    // A second run finds nothing left to move and changes nothing.
    const Salida otra = Migrar();
    EXPECT_EQ(otra.codigo, 0) << otra.texto;
    EXPECT_EQ(otra.texto, "") << otra.texto;
    EXPECT_EQ(ReadWholeFile(Ini()), c.ini_despues);
    EXPECT_EQ(ReadWholeFile(Cred()), c.cred_despues);
  }
}

// What stands where a settings file should be is refused and left as it is: a link is never
// followed, a FIFO never waited on, a file with a second name never rewritten.
TEST_F(DbServerTest, MigrateRefusesWhatIsNoSettingsFileOfItsOwn) {
  const std::string ini = "[smtp]\nservidor=mail.example\n";
  const std::string cred = "[smtp]\nclave=correo-1\n";
  const fs::path fuera = raiz_ / "fuera";
  enum class Que { kEnlace, kFifo, kSegundoNombre };
  struct Caso {
    const char* nombre;
    bool en_ini;  // in place of the ini, else of the credentials
    Que que;
  };
  const Caso casos[] = {
      {"ini as a link", true, Que::kEnlace},
      {"credentials as a link", false, Que::kEnlace},
      {"ini as a FIFO", true, Que::kFifo},
      {"credentials as a FIFO", false, Que::kFifo},
      {"ini with a second name", true, Que::kSegundoNombre},
      {"credentials with a second name", false, Que::kSegundoNombre},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    for (const auto& e : fs::directory_iterator(carpeta_)) fs::remove(e.path());
    fs::remove(fuera);
    const fs::path sitio = c.en_ini ? Ini() : Cred();
    const std::string texto = c.en_ini ? ini : cred;
    Write(c.en_ini ? Cred() : Ini(), c.en_ini ? cred : ini, kServiceUid, kServiceGid,
          c.en_ini ? 0600 : 0664);
    switch (c.que) {
      case Que::kEnlace:
        Write(fuera, texto, 0, 0, 0600);
        fs::create_symlink(fuera, sitio);
        break;
      case Que::kFifo:
        ASSERT_EQ(::mkfifo(sitio.c_str(), 0600), 0);
        break;
      case Que::kSegundoNombre:
        Write(fuera, texto, kServiceUid, kServiceGid, 0600);
        fs::create_hard_link(fuera, sitio);
        break;
    }
    const std::string otro = ReadWholeFile(c.en_ini ? Cred() : Ini());

    const Salida s = Migrar();
    EXPECT_NE(s.codigo, 0) << s.texto;
    EXPECT_THAT(s.texto, HasSubstr(sitio.string())) << s.texto;
    if (c.que != Que::kFifo) {
      EXPECT_EQ(ReadWholeFile(fuera), texto);
    }
    EXPECT_EQ(ReadWholeFile(c.en_ini ? Cred() : Ini()), otro);
    if (c.que == Que::kEnlace) {
      EXPECT_TRUE(fs::is_symlink(sitio));
    }
  }
}

}  // namespace
