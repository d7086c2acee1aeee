// The journal lines of the events that happen away from the control thread: a captured contact
// stored, an upload accepted or given up. Real database; standard output captured.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/firebird.h"
#include "service/almacen/contactos_bd.h"
#include "service/envio/hilo_envios.h"
#include "service/nucleo/log.h"
#include "support/manual_clock.h"
#include "support/program_folder.h"

namespace {

using namespace std::chrono;
using orv::test::ManualClock;
using orv::test::ProgramFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> Lineas(const std::string& texto) {
  std::vector<std::string> r;
  for (size_t i = 0, fin; (fin = texto.find('\n', i)) != std::string::npos; i = fin + 1)
    r.push_back(texto.substr(i, fin - i));
  return r;
}

class DiarioEventosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TFLog main("MAIN");
    ASSERT_TRUE(CrearBD(main));
    CompruebaTablas(main);
  }

  int64_t UltimoId() {
    orv::DbConnection con = ConectarBD();
    return orv::AsInt64(con.Query("select max(id) from contactos").at(0).at(0));
  }

  std::unique_ptr<THiloEnvio> Hilo(std::function<int64_t(int)> respuesta) {
    TDependenciasEnvio d;
    d.identidad = [] { return TIdentidad{"0A1B2C3D", "ABCD", "BOREL"}; };
    d.log_principal = &main_log;
    d.enviar_lectura = [this, respuesta](const TContextoM2M&, int32_t, const std::string&,
                                         const std::string&,
                                         const orv::DbTimestamp&) { return respuesta(++subidas); };
    d.alerta = [](const std::string&) {};
    return std::make_unique<THiloEnvio>(reloj, std::move(d));
  }

  ProgramFolder carpeta;
  ManualClock reloj{ManualClock::Mode::kAuto};
  TFLog main_log{"MAIN", reloj};
  TFLog log_modem{"COM3", reloj};
  int subidas = 0;
};

TEST_F(DiarioEventosTest, StoredContactThenUploadAcceptedOrGivenUp) {
  carpeta.WriteFile("_OrvServContactoGSM.ini", "[envio]\nmax_intentos=2\n");
  ::testing::internal::CaptureStdout();
  const bool grabado = GrabarContactoCapturado("COM3", "600333444", "611222333", log_modem);
  const int64_t primero = UltimoId();
  GrabarContactoCapturado("COM3", "600555666", "611222333", log_modem);
  const int64_t segundo = UltimoId();
  // The first upload is accepted; the second contact is refused twice and given up.
  auto hilo = Hilo([](int n) { return n == 1 ? int64_t{4321} : int64_t{0}; });
  for (int lote = 0; lote < 3; ++lote) hilo->ProcesoEnvio();
  const std::string salida = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(grabado);
  EXPECT_EQ(subidas, 3);
  EXPECT_THAT(
      Lineas(salida),
      ElementsAre(
          "<6>Contacto grabado: llamada en COM3", "<6>Contacto grabado: llamada en COM3",
          "<6>Envío aceptado: contacto con ID " + std::to_string(primero) + " -> IDWEB 4321",
          "<3>Envío abandonado: agotados los intentos para el contacto con ID " +
              std::to_string(segundo)));
  // The callers' numbers stay in the logs.
  EXPECT_THAT(salida, Not(HasSubstr("600333444")));
}

TEST_F(DiarioEventosTest, ContactKeptForLaterIsAWarning) {
  std::filesystem::rename(carpeta.path() / "data.fdb", carpeta.path() / "data.fdb.fuera");
  ::testing::internal::CaptureStdout();
  const bool grabado = GrabarContactoCapturado("COM4", "600333444", "611222333", log_modem);
  const std::string salida = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(grabado);
  EXPECT_TRUE(std::filesystem::exists(carpeta.path() / "contactos_pendientes.txt"));
  EXPECT_THAT(Lineas(salida), ElementsAre("<4>Contacto guardado en el fichero de espera, la base "
                                          "de datos no lo tomó: llamada en COM4"));
}

}  // namespace
