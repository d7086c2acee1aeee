// A terminal on the network, unplugged and plugged again: its connection refused, lost, or
// hanging, on virtual time. The tries keep their schedule (reintentos_red_test.cpp), each kind
// of fault is logged once, and the terminal is found again by itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "unit/modem/modem_fixture.h"

namespace {

using namespace serie_test;
using namespace std::chrono_literals;
using orv::PortFault;
using orv::PortLink;

const std::string kUrl = "rfc2217://10.0.0.5:4001";

class TPuertoRedTest : public TModemTest {
 protected:
  void SetUp() override {
    TModemTest::SetUp();
    dispositivo = kUrl;
  }

  // Log lines that contain `texto`.
  long Lineas(const std::string& texto) const {
    const auto l = Log();
    return std::count_if(l.begin(), l.end(),
                         [&](const std::string& s) { return s.find(texto) != std::string::npos; });
  }

  // Turns of the modem's thread until `hecho` holds or `limite` of virtual time has passed;
  // the virtual time it took, or a negative one.
  template <typename Hecho>
  std::chrono::milliseconds PasosHasta(TModem& m, Hecho hecho, std::chrono::milliseconds limite) {
    const auto desde = reloj.Monotonic();
    while (!hecho()) {
      if (reloj.Monotonic() - desde > limite) return -1ms;
      Paso(m);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(reloj.Monotonic() - desde);
  }
};

TEST_F(TPuertoRedTest, ARefusingServerIsTriedAtGrowingPausesAndToldOnceUntilItAnswers) {
  linea->SetLink(PortLink::kDown, PortFault::kRefused, kUrl + ": connect: Connection refused");
  auto m = Crear();
  const auto t0 = reloj.Monotonic();
  std::vector<orv::Clock::Mono> intentos;
  while (reloj.Monotonic() - t0 < 100s) {
    const int antes = linea->TimesOpened();
    Paso(*m);
    if (linea->TimesOpened() > antes) intentos.push_back(reloj.Monotonic());
  }
  // The pauses in whole seconds, at the modem's ticks.
  std::vector<long> pausas;
  for (size_t i = 1; i < intentos.size(); ++i)
    pausas.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(intentos[i] - intentos[i - 1]).count());
  EXPECT_EQ(pausas, (std::vector<long>{1, 2, 4, 8, 16, 29, 29}));
  EXPECT_EQ(m->Estado(), TEstadoModem::kBuscando);
  EXPECT_EQ(m->Icono(), TIconoModem::kError);
  EXPECT_EQ(m->MensajeEstado(), "Sin conexión con el puerto en red");
  EXPECT_EQ(Lineas("(CONEXIóN RECHAZADA): RFC2217://10.0.0.5:4001: CONNECT: CONNECTION REFUSED"), 1)
      << ::testing::PrintToString(Log());
  EXPECT_EQ(Lineas("ABRIENDO PUERTO"), 1) << "the tries after the first are quiet";
  EXPECT_EQ(Lineas("PUERTO CERRADO"), 0);

  // The server is back: the next try finds the terminal, within the longest pause.
  Terminal("SIMCOM");
  linea->SetLink(PortLink::kUp);
  const auto abierto = PasosHasta(
      *m, [&] { return Lineas("PUERTO ABIERTO A 115200 BAUD.") > 0; }, 30s);
  EXPECT_GE(abierto, 0ms);
  EXPECT_LE(abierto, 30s);
  ASSERT_GE(PasosHasta(
                *m, [&] { return m->Estado() == TEstadoModem::kVigilando; }, 60s),
            0ms)
      << ::testing::PrintToString(Log());
  EXPECT_EQ(Lineas("CONEXIóN CON EL PUERTO EN RED RECUPERADA TRAS " +
                   std::to_string(intentos.size()) + " INTENTOS FALLIDOS EN "),
            1)
      << ::testing::PrintToString(Log());
}

TEST_F(TPuertoRedTest, ALostConnectionIsAnUnpluggedTerminalFoundAgainByItself) {
  config.plazo_conexion = 7;
  Terminal("SIMCOM");
  auto m = Crear();
  ASSERT_GE(PasosHasta(
                *m, [&] { return m->Estado() == TEstadoModem::kVigilando; }, 60s),
            0ms);
  // The setting reaches the port, and the port measures it on the modem's clock.
  EXPECT_EQ(opciones.connect_limit, 7s);
  EXPECT_EQ(opciones.clock, &reloj);
  const int abiertos = linea->TimesOpened();

  // The server stops: the connection in use is lost, and then refused at every try.
  linea->SetLink(PortLink::kDown, PortFault::kLost,
                 kUrl + ": connection lost: closed by the server");
  ASSERT_GE(PasosHasta(
                *m, [&] { return !linea->IsOpen(); }, 10s),
            0ms);
  linea->SetLink(PortLink::kDown, PortFault::kRefused, kUrl + ": connect: Connection refused");
  PasosHasta(
      *m, [] { return false; }, 20s);
  EXPECT_EQ(m->Estado(), TEstadoModem::kBuscando);
  EXPECT_EQ(m->MensajeEstado(), "Sin conexión con el puerto en red");
  EXPECT_GT(linea->TimesOpened(), abiertos + 2) << "tried again meanwhile";

  // Started again: found within the longest pause, and watched as before.
  linea->SetLink(PortLink::kUp);
  const auto vuelta = PasosHasta(
      *m, [&] { return linea->IsOpen(); }, 30s);
  EXPECT_GE(vuelta, 0ms);
  EXPECT_LE(vuelta, 30s);
  ASSERT_GE(PasosHasta(
                *m, [&] { return m->Estado() == TEstadoModem::kVigilando; }, 60s),
            0ms)
      << ::testing::PrintToString(Log());

  EXPECT_EQ(Lineas("(CONEXIóN PERDIDA): RFC2217://10.0.0.5:4001: CONNECTION LOST"), 1);
  EXPECT_EQ(Lineas("(CONEXIóN RECHAZADA)"), 1);
  EXPECT_EQ(Lineas("CONEXIóN CON EL PUERTO EN RED RECUPERADA TRAS "), 1);
  EXPECT_EQ(Lineas("ABRIENDO PUERTO"), 1);
  EXPECT_TRUE(EnOrden(Log(), {"[2] TERMINAL CONECTADO. 600111222 MOVISTAR"}));
}

// The modem with the real network port, against a listener that takes no more connections: the
// connect hangs, and no tick of the modem waits for it.
class TPuertoRedColgadoTest : public TPuertoRedTest {
 protected:
  void SetUp() override {
    TPuertoRedTest::SetUp();
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 0), 0);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length), 0);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    dispositivo = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  void TearDown() override {
    if (filler_ >= 0) close(filler_);
    if (listener_ >= 0) close(listener_);
  }
  TModem::Dependencias Dependencias() override {
    TModem::Dependencias d = TPuertoRedTest::Dependencias();
    d.abrir_puerto = orv::OpenSerialPortWith;
    return d;
  }
  int listener_ = -1, filler_ = -1;
};

TEST_F(TPuertoRedColgadoTest, AHangingConnectEndsAtPlazoConexionAndNoTickWaitsForIt) {
  config.plazo_conexion = 7;
  auto m = Crear();
  const auto t0 = reloj.Monotonic();
  std::optional<orv::Clock::Mono> abierto, fallo;
  while (reloj.Monotonic() - t0 < 40s) {
    reloj.SleepFor(std::chrono::milliseconds(m->Intervalo()));
    const auto antes = reloj.Monotonic();
    m->TimerAutoTimer();
    EXPECT_EQ(reloj.Monotonic(), antes) << "a tick waited on its clock";
    if (!abierto && Lineas("ABRIENDO PUERTO") > 0) abierto = antes;
    if (!fallo && Lineas("(SIN RESPUESTA A TIEMPO)") > 0) fallo = antes;
    if (abierto && !fallo) {
      EXPECT_EQ(m->MensajeEstado(), "Conectando ...");
    }
  }
  // Given up at the tick its limit has passed, 7 s after the opening.
  ASSERT_TRUE(abierto && fallo) << ::testing::PrintToString(Log());
  EXPECT_EQ(*fallo - *abierto, 7s) << ::testing::PrintToString(Log());
  EXPECT_EQ(Lineas("NO CONNECTION WITHIN 7 S"), 1) << "tried again, told once";
  EXPECT_FALSE(m->PuertoAbierto());
  EXPECT_EQ(m->MensajeEstado(), "Sin conexión con el puerto en red");
}

}  // namespace
