// The connections kept through a Firebird server (the contacts' insert, the control pass's
// check, the send thread's batches): none may outlive the server or the file it was made on,
// store a contact twice or report a failure that a fresh connection would not have.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/firebird.h"
#include "service/almacen/contactos_bd.h"
#include "service/envio/hilo_envios.h"
#include "service/nucleo/log.h"
#include "support/firebird_server.h"
#include "support/manual_clock.h"
#include "support/program_folder.h"

namespace {

using orv::test::FirebirdServer;
using orv::test::ManualClock;
using orv::test::ProgramFolder;

class ConexionMantenidaTest : public testing::Test {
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

TEST_F(ConexionMantenidaTest, ServerRestartsAndStopsBetweenContactsLoseAndDoubleNothing) {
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

TEST_F(ConexionMantenidaTest, AFileMovedAwayOrReplacedTakesNoRowThroughTheKeptConnection) {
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

TEST_F(ConexionMantenidaTest, AContactRefusedForItsValuesIsRefusedOnAFreshConnectionToo) {
  ASSERT_TRUE(Grabar("600000001"));
  TFLog log("COM3");
  TFalloGrabacion fallo;
  EXPECT_FALSE(
      GrabarContacto(NuevoContacto("COM3", std::string(200, '6'), "600111222"), log, &fallo));
  EXPECT_TRUE(fallo.rechazado);
  EXPECT_TRUE(Grabar("600000002"));
  EXPECT_EQ(Filas(), 2);
}

TEST_F(ConexionMantenidaTest, TheDatabaseCheckFollowsTheServerAndTheFile) {
  EXPECT_TRUE(ExisteBD());
  servidor.Stop();
  servidor.Start();
  EXPECT_TRUE(ExisteBD()) << "a restarted server is reached again at the first check";
  servidor.Stop();
  EXPECT_FALSE(ExisteBD());
  EXPECT_EQ(UltimoFalloExisteBD(), TFalloBD::kInalcanzable);
  servidor.Start();
  EXPECT_TRUE(ExisteBD());
  EXPECT_EQ(UltimoFalloExisteBD(), TFalloBD::kNinguno);

  // A file moved away is not the database beside the program any more, though the server
  // still holds it open.
  const std::filesystem::path bd = carpeta.path() / "data.fdb";
  std::filesystem::rename(bd, carpeta.path() / "data.fdb.aparte");
  EXPECT_FALSE(ExisteBD());
  std::filesystem::rename(carpeta.path() / "data.fdb.aparte", bd);
  EXPECT_TRUE(ExisteBD());
}

TEST_F(ConexionMantenidaTest, TheSendThreadUploadsAcrossAServerRestartWithoutAnError) {
  ManualClock reloj{ManualClock::Mode::kAuto};
  TFLog main_log("MAIN", reloj);
  std::vector<std::string> subidos;
  TDependenciasEnvio d;
  d.identidad = [] { return TIdentidad{"0A1B2C3D", "ABCD", "BOREL"}; };
  d.log_principal = &main_log;
  d.enviar_lectura = [&](const TContextoM2M&, int32_t, const std::string& tel, const std::string&,
                         const orv::DbTimestamp&) {
    subidos.push_back(tel);
    return static_cast<int64_t>(1000 + subidos.size());
  };
  d.alerta = [](const std::string&) {};
  THiloEnvio hilo(reloj, std::move(d));

  ASSERT_TRUE(Grabar("600000001"));
  hilo.ProcesoEnvio();
  servidor.Stop();
  servidor.Start();
  ASSERT_TRUE(Grabar("600000002"));
  hilo.ProcesoEnvio();
  EXPECT_EQ(subidos, (std::vector<std::string>{"600000001", "600000002"}));

  auto con = orv::DbConnection::Connect(servidor.Params(carpeta.path() / "data.fdb"));
  EXPECT_EQ(orv::AsInt64(con.Query("select count(*) from contactos where web is null")[0][0]), 0);
  for (const std::string& l : carpeta.LogLines("ENVÍOS"))
    EXPECT_EQ(l.find("Error"), std::string::npos) << l;
}

}  // namespace
