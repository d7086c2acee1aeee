// Contacts inserted through a Firebird server on a connection kept between calls: it must not
// outlive the server it was made on, nor store a contact twice.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/firebird.h"
#include "service/funciones_datos.h"
#include "service/log.h"
#include "support/firebird_server.h"
#include "support/program_folder.h"

namespace {

using orv::test::FirebirdServer;
using orv::test::ProgramFolder;

class InsercionTest : public testing::Test {
 protected:
  void SetUp() override {
    servidor.ServeProgramFolder(carpeta.path());
    TFLog main("MAIN");
    ASSERT_TRUE(CrearBD(main));
    CompruebaTablas(main);
  }
  int64_t Filas() {
    auto con = orv::DbConnection::Connect(servidor.Params(carpeta.path() / "data.fdb"));
    return orv::AsInt64(con.Query("select count(*) from contactos")[0][0]);
  }
  bool Grabar(const std::string& tel) {
    TFLog log("COM3");
    return GrabarContacto(NuevoContacto("COM3", tel, "600111222"), log);
  }

  ProgramFolder carpeta;
  FirebirdServer servidor;
};

TEST_F(InsercionTest, ServerRestartsAndStopsBetweenContactsLoseAndDoubleNothing) {
  ASSERT_TRUE(Grabar("600000001"));
  ASSERT_TRUE(Grabar("600000002"));
  EXPECT_EQ(Filas(), 2);

  // Restarted between two contacts: the kept connection is dead, a fresh one stores the next.
  servidor.Stop();
  servidor.Start();
  EXPECT_TRUE(Grabar("600000003"));
  EXPECT_EQ(Filas(), 3);

  // Stopped: the contact is refused (the caller keeps it for later), and once the server is
  // back the next one is stored.
  servidor.Stop();
  EXPECT_FALSE(Grabar("600000004"));
  servidor.Start();
  EXPECT_TRUE(Grabar("600000005"));
  EXPECT_EQ(Filas(), 4);
}

TEST_F(InsercionTest, AFileMovedAwayOrReplacedTakesNoRowThroughTheKeptConnection) {
  namespace fs = std::filesystem;
  const fs::path bd = carpeta.path() / "data.fdb";
  ASSERT_TRUE(Grabar("600000001"));
  // Moved away, a folder in its place: the contact fails (and waits) instead of landing in
  // the moved file through the server that still holds it open.
  fs::rename(bd, carpeta.path() / "data.fdb.aparte");
  fs::create_directory(bd);
  EXPECT_FALSE(Grabar("600000002"));
  fs::remove(bd);
  fs::rename(carpeta.path() / "data.fdb.aparte", bd);
  EXPECT_EQ(Filas(), 1);
  EXPECT_TRUE(Grabar("600000003"));
  EXPECT_EQ(Filas(), 2);
}

TEST_F(InsercionTest, AContactRefusedForItsValuesIsRefusedOnAFreshConnectionToo) {
  ASSERT_TRUE(Grabar("600000001"));
  TFLog log("COM3");
  TFalloGrabacion fallo;
  EXPECT_FALSE(
      GrabarContacto(NuevoContacto("COM3", std::string(200, '6'), "600111222"), log, &fallo));
  EXPECT_TRUE(fallo.rechazado);
  EXPECT_TRUE(Grabar("600000002"));
  EXPECT_EQ(Filas(), 2);
}

}  // namespace
