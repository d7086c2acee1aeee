// The private Firebird server of the tests: its own port and password, databases made and
// read through it, refused logins, a stop and a start on the same port, nothing left behind.
#include "support/firebird_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "common/firebird.h"
#include "common/ini_file.h"
#include "support/program_folder.h"

namespace {

namespace fs = std::filesystem;
using orv::test::FirebirdServer;
using orv::test::ProgramFolder;
using orv::test::ReadWholeFile;

unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A process that is gone (reaped, not a zombie).
bool Gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(FirebirdServer, ServesDatabasesStopsStartsAgainAndLeavesNothing) {
  ProgramFolder carpeta;
  const fs::path datos = carpeta.path() / "x.fdb";
  pid_t pid = -1;
  fs::path password_file;
  {
    FirebirdServer servidor;
    pid = servidor.pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(servidor.address(), "127.0.0.1");
    ASSERT_GT(servidor.port(), 0);
    EXPECT_EQ(servidor.Servidor(), "127.0.0.1/" + std::to_string(servidor.port()));
    EXPECT_EQ(servidor.Database(datos), servidor.Servidor() + ":" + datos.string());
    EXPECT_GE(servidor.password().size(), 16u);
    password_file = servidor.PasswordFile();
    EXPECT_EQ(ReadWholeFile(password_file), servidor.password() + "\n");
    EXPECT_EQ(Mode(password_file), 0600u);

    // Made and read through the server, in the character set the programs use.
    {
      auto con = orv::DbConnection::Create(servidor.Params(datos));
      con.Execute("create table t (id integer, texto varchar(20))");
      con.Execute("insert into t values (?, ?)", {int32_t{1}, std::string("Ñandú ¿sí?")});
    }
    EXPECT_TRUE(fs::exists(datos));
    {
      auto filas = orv::DbConnection::Connect(servidor.Params(datos)).Query("select * from t");
      ASSERT_EQ(filas.size(), 1u);
      EXPECT_EQ(orv::AsInt64(filas[0][0]), 1);
      EXPECT_EQ(orv::AsString(filas[0][1]), "Ñandú ¿sí?");
    }

    // Logins the server refuses, and the message never shows the password tried.
    struct Intento {
      const char* caso;
      std::string user, password;
    };
    const Intento intentos[] = {
        {"wrong password", "sysdba", servidor.password() + "x"},
        {"empty password", "sysdba", ""},
        {"Firebird's default password", "sysdba", "masterkey"},
        {"unknown user", "nadie", servidor.password()},
    };
    for (const auto& i : intentos) {
      orv::DbConnectParams p = servidor.Params(datos);
      p.user = i.user;
      p.password = i.password;
      try {
        orv::DbConnection::Connect(p);
        ADD_FAILURE() << i.caso << ": the login was taken";
      } catch (const orv::DbError& e) {
        if (!i.password.empty()) {
          EXPECT_EQ(std::string(e.what()).find(i.password), std::string::npos) << i.caso;
        }
      }
    }

    // Stopped: nothing answers on its port; started again: the same port, the same password,
    // the same rows.
    servidor.Stop();
    EXPECT_FALSE(servidor.Running());
    EXPECT_EQ(servidor.pid(), -1);
    EXPECT_TRUE(Gone(pid));
    EXPECT_THROW(orv::DbConnection::Connect(servidor.Params(datos)), orv::DbError);
    const int puerto = servidor.port();
    servidor.Start();
    EXPECT_TRUE(servidor.Running());
    EXPECT_EQ(servidor.port(), puerto);
    pid = servidor.pid();
    auto con = orv::DbConnection::Connect(servidor.Params(datos));
    EXPECT_EQ(orv::AsInt64(con.Query("select count(*) from t")[0][0]), 1);
  }
  EXPECT_TRUE(Gone(pid)) << "the server outlived its object";
  EXPECT_FALSE(fs::exists(password_file.parent_path()));
}

TEST(FirebirdServer, TwoServersHaveTheirOwnPortsAndPasswords) {
  FirebirdServer uno;
  FirebirdServer dos;
  EXPECT_NE(uno.port(), dos.port());
  EXPECT_NE(uno.password(), dos.password());
  ProgramFolder carpeta;
  const fs::path datos = carpeta.path() / "x.fdb";
  orv::DbConnection::Create(uno.Params(datos)).Close();
  // One server's password is no key to the other.
  orv::DbConnectParams p = dos.Params(datos);
  p.password = uno.password();
  EXPECT_THROW(orv::DbConnection::Connect(p), orv::DbError);
  orv::DbConnection::Connect(dos.Params(datos)).Close();
}

TEST(FirebirdServer, PointsAProgramFolderAtItselfKeepingOtherSettings) {
  FirebirdServer servidor;
  ProgramFolder carpeta;
  const std::string ini = "[general]\nnserie=ab12\n";
  carpeta.WriteFile("_OrvServContactoGSM.ini", ini);
  carpeta.WriteCred("[smtp]\nclave=secreto\n[bbdd]\nusuario=sysdba\n");
  servidor.ServeProgramFolder(carpeta.path());

  EXPECT_EQ(carpeta.ReadFile("_OrvServContactoGSM.ini"), ini) << "the operators' file is not used";
  const fs::path cred = carpeta.Cred();
  const orv::IniDocument secretos = orv::IniFile(cred).Load();
  EXPECT_EQ(secretos.ReadString("smtp", "clave", ""), "secreto");
  EXPECT_EQ(secretos.ReadString("bbdd", "usuario", ""), "sysdba");
  EXPECT_EQ(secretos.ReadString("bbdd", "servidor", ""), servidor.Servidor());
  EXPECT_EQ(secretos.ReadString("bbdd", "clave", ""), servidor.password());
  EXPECT_EQ(Mode(cred), 0600u);

  // A credentials file made anew is the owner's alone.
  const fs::path visor = carpeta.path() / "VisorEventos.cred";
  servidor.WritePassword(visor);
  EXPECT_EQ(orv::IniFile(visor).Load().ReadString("bbdd", "clave", ""), servidor.password());
  EXPECT_EQ(Mode(visor), 0600u);
}

}  // namespace
