// How the modem driver reads its terminal: bytes become lines, a command's answer ends at
// its final result, and unsolicited results reach their handlers wherever they fall.
#include "service/modem/resultados_at.h"
#include "unit/modem/modem_fixture.h"

namespace {

using namespace serie_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(ResultadosAT, FinalResultsAndTheCommandsTheyEnd) {
  struct Caso {
    const char* linea;
    const char* comando;
    bool final;
  };
  for (const Caso& c : {
           Caso{"OK", "AT+CSQ", true},
           Caso{"ERROR", "AT+CSQ", true},
           Caso{"+CME ERROR: 10", "AT+CPIN?", true},
           Caso{"+CMS ERROR: 330", "AT+CSCA?", true},
           Caso{"OKAY", "AT+CSQ", false},
           Caso{"+CSQ: 20,0", "AT+CSQ", false},
           // A call's results end only a call command.
           Caso{"NO CARRIER", "ATD600111222;", true},
           Caso{"BUSY", "ATD600111222;", true},
           Caso{"NO ANSWER", "ATD600111222;", true},
           Caso{"NO DIALTONE", "ATD600111222;", true},
           Caso{"CONNECT 9600", "ATA", true},
           Caso{"CONNECT", "ATA", true},
           Caso{"NO CARRIER", "AT+CSQ", false},
           Caso{"BUSY", "AT+CSQ", false},
           Caso{"CONNECT", "AT+CPAS", false},
       }) {
    EXPECT_EQ(EsResultadoFinal(c.linea, c.comando), c.final) << c.linea << " for " << c.comando;
  }
  // A maker's own final result.
  EXPECT_TRUE(EsResultadoFinal("+CPIN: READY", "AT+CPIN?", "+CPIN:"));
  EXPECT_FALSE(EsResultadoFinal("+CPIN: READY", "AT+CPIN?"));
}

TEST(ResultadosAT, SimCodesNeverReachALog) {
  const struct {
    std::string_view texto, visto;
  } kCasos[] = {
      {"AT+CPIN=1234", "AT+CPIN=****"},
      {"AT+CPIN=\"1234\"", "AT+CPIN=\"****\""},
      {"at+cpin=12345678,4321", "at+cpin=****,****"},
      {"AT+CLCK=\"SC\",0,\"1234\"", "AT+CLCK=\"SC\",****,\"****\""},
      {"AT+CPWD=\"SC\",\"1111\",\"2222\"", "AT+CPWD=\"SC\",\"****\",\"****\""},
      // The code ends at what cannot be part of it; the rest of the line is kept.
      {"SIN RESPUESTA PARA AT+CPIN=1234\rESPERADO: OK",
       "SIN RESPUESTA PARA AT+CPIN=****\rESPERADO: OK"},
      {"AT+CPIN=1234\\X0D / OK", "AT+CPIN=****\\X0D / OK"},
      {"AT+CPIN? / +CPIN: SIM PIN / AT+CSQ / +CSQ: 20,0",
       "AT+CPIN? / +CPIN: SIM PIN / AT+CSQ / +CSQ: 20,0"},
      {"+CPIN=", "+CPIN="},
  };
  for (const auto& c : kCasos) EXPECT_EQ(OcultarClaves(c.texto), c.visto) << c.texto;
}

// The PIN the service enters, echoed by the terminal and refused, appears nowhere in the log,
// neither in the dialogue written with debug on nor in the exchange's failure line.
TEST_F(TModemTest, ThePinEnteredIsNotLogged) {
  config.debug = true;
  linea->OnCommand([](const std::string& c) -> std::optional<std::string> {
    if (c == "AT") return std::string(OK);
    if (c == "AT+CPIN=1234") return std::string("AT+CPIN=1234\r\r\n+CME ERROR: 16\r\n");
    return std::nullopt;
  });
  auto m = Crear();
  ASSERT_EQ(m->AbrirPuertoModem(), TAperturaPuerto::kContesta);
  EXPECT_FALSE(m->EnviaComandoAT("AT+CPIN=1234"));
  const auto log = Log();
  EXPECT_THAT(log, Contains(HasSubstr("SIN RESPUESTA PARA AT+CPIN=****")));
  EXPECT_THAT(log, Contains(HasSubstr("TX: AT+CPIN=****")));
  EXPECT_THAT(log, Not(Contains(HasSubstr("1234"))));
}

TEST_F(TModemCanalTest, UnsolicitedLinesAnywhereLeaveEveryQueryItsAnswer) {
  struct Consulta {
    const char* comando;
    std::vector<std::string> lineas;
  };
  const Consulta consultas[] = {
      {"AT+CSQ", {"+CSQ: 20,0"}},
      {"AT+CREG?", {"+CREG: 0,1"}},
      {"AT+CPAS", {"+CPAS: 0"}},
      {"AT+CMGL=\"REC UNREAD\"",
       {"+CMGL: 1,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"", "hola"}},
      {"AT+CPIN?", {"+CPIN: READY"}},
  };
  struct Aviso {
    const char* linea;
    bool llamada;  // a ring to take
  };
  const Aviso avisos[] = {
      {"RING", true},
      {"+CLIP: \"600999888\",129,\"\",,\"\",0", true},
      {"+CMTI: \"SM\",4", false},
      {"+CREG: 1,\"00C3\",\"0F2A\"", false},
      {"NO CARRIER", false},
  };
  enum Donde { kAntes, kDentro, kDespues };
  for (const Consulta& q : consultas) {
    for (const Aviso& a : avisos) {
      for (Donde donde : {kAntes, kDentro, kDespues}) {
        SCOPED_TRACE(std::string(q.comando) + " with " + a.linea + " " +
                     (donde == kAntes    ? "before"
                      : donde == kDentro ? "inside"
                                         : "after"));
        std::string respuesta;
        const std::string aviso = std::string("\r\n") + a.linea + "\r\n";
        if (donde == kAntes) respuesta += aviso;
        for (size_t i = 0; i < q.lineas.size(); ++i) {
          respuesta += "\r\n" + q.lineas[i] + "\r\n";
          if (donde == kDentro && i == 0) respuesta += aviso;
        }
        respuesta += "\r\nOK\r\n";
        if (donde == kDespues) respuesta += aviso;
        linea->On(q.comando, respuesta);
        EXPECT_TRUE(m->EnviaComandoAT(q.comando));
        EXPECT_EQ(m->UltimaRespuesta().lineas, q.lineas);
        EXPECT_EQ(m->UltimaRespuesta().final, "OK");
        EXPECT_EQ(m->LlamadaPendiente(), a.llamada);
        // The next exchange starts clean, and the ring stays remembered until handled.
        linea->On("AT", OK);
        EXPECT_TRUE(m->EnviaComandoAT("AT"));
        EXPECT_TRUE(m->UltimaRespuesta().lineas.empty());
        EXPECT_EQ(m->LlamadaPendiente(), a.llamada);
        m->AtenderLlamada();  // forgets the ring (no list: not backed, nothing stored)
      }
    }
  }
}

// A terminal whose firmware answers AT+CPIN? with the +CPIN: line alone, as WAVECOM does.
TEST_F(TModemTest, WavecomPinAnswerWithoutOkEndsTheExchange) {
  Terminal("WAVECOM");
  linea->On("AT+CPIN?", "\r\n+CPIN: READY\r\n");
  auto m = Crear();
  ASSERT_GT(Hasta(*m, TEstadoModem::kVigilando), 0);
  const auto inicio = reloj.Monotonic();
  EXPECT_TRUE(m->HaySIM());
  EXPECT_LT(reloj.Monotonic() - inicio, 50ms);
  EXPECT_TRUE(m->LeerEstadoPin());
  // Another maker waits for its OK: the same line alone is no answer yet.
  EXPECT_THAT(Log(), Not(Contains(HasSubstr("SIN RESPUESTA PARA AT+CPIN?"))));
}

// Calls: a ring counts when a call backs it.
class TModemTimbreTest : public TModemTest {
 protected:
  void Preparar(bool clip_aceptado) {
    Terminal("SIMCOM");
    if (!clip_aceptado) linea->On("AT+CLIP=1", "\r\nERROR\r\n");
    m = Crear();
    ASSERT_GT(Hasta(*m, TEstadoModem::kVigilando), 0);
    ASSERT_EQ(m->ConIdentificacionLlamada(), clip_aceptado);
    linea->ClearCommands();
  }
  TModem::Dependencias Dependencias() override {
    TModem::Dependencias d = TModemTest::Dependencias();
    d.grabar = [this](const std::string&, const std::string& tel, const std::string&, TFLog&) {
      numeros.push_back(tel);
      return true;
    };
    return d;
  }
  long Veces(const std::string& texto) const {
    const auto log = Log();
    return std::count(log.begin(), log.end(), texto);
  }
  std::unique_ptr<TModem> m;
  std::vector<std::string> numeros;
};

TEST_F(TModemTimbreTest, RingsWithAndWithoutACallBehindThem) {
  struct Caso {
    std::string nombre;
    bool clip_aceptado;
    std::string lineas;  // what arrives
    std::string clcc;    // the list of calls
    std::vector<std::string> guardados;
    bool sin_llamada;  // "TIMBRE SIN LLAMADA" logged
  };
  const std::string entrante = Respuesta("+CLCC: 1,1,4,0,0,\"600999888\",129");
  for (const Caso& c : {
           Caso{"listed call", true, "\r\nRING\r\n", entrante, {"600999888"}, false},
           Caso{"withheld caller", true, "\r\nRING\r\n\r\n+CLIP: \"\",128\r\n", OK, {""}, false},
           Caso{"caller gone, number kept",
                true,
                "\r\nRING\r\n\r\n+CLIP: \"600777666\",129\r\n",
                OK,
                {"600777666"},
                false},
           Caso{"bare ring, caller ids on", true, "\r\nRING\r\n", OK, {}, true},
           Caso{"only an outgoing call listed",
                true,
                "\r\nRING\r\n",
                Respuesta("+CLCC: 1,0,2,0,0,\"600000000\",129"),
                {},
                true},
           Caso{"bare ring, caller ids refused", false, "\r\nRING\r\n", OK, {""}, false},
       }) {
    SCOPED_TRACE(c.nombre);
    linea->ClearRules();
    numeros.clear();
    Preparar(c.clip_aceptado);
    linea->On("AT+CLCC", c.clcc);
    const long antes = Veces("[3] TIMBRE SIN LLAMADA");
    linea->Inject(c.lineas);
    m->TimerAutoTimer();
    EXPECT_EQ(numeros, c.guardados);
    EXPECT_EQ(Cuenta("ATH"), c.guardados.empty() ? 0 : 1);
    EXPECT_EQ(Veces("[3] TIMBRE SIN LLAMADA") - antes, c.sin_llamada ? 1 : 0);
    EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
    EXPECT_FALSE(m->LlamadaPendiente());
  }
}

TEST_F(TModemTimbreTest, StuckRingIndicatorRingsOnceAndIsReportedEveryMinute) {
  for (bool clip : {true, false}) {
    SCOPED_TRACE(clip ? "caller ids on" : "caller ids refused");
    linea->ClearRules();
    numeros.clear();
    Preparar(clip);
    linea->On("AT+CLCC", OK);
    const long avisos_antes = Veces("[2] LINEA RI ACTIVA SIN LLAMADA");
    linea->SetRING(true);
    const auto desde = reloj.Monotonic();
    while (reloj.Monotonic() - desde < 185s) Paso(*m);
    // The first rise is a ring (stored only where the old rule holds); then nothing more.
    EXPECT_EQ(numeros.size(), clip ? 0u : 1u);
    EXPECT_EQ(Cuenta("ATH"), clip ? 0 : 1);
    const long avisos = Veces("[2] LINEA RI ACTIVA SIN LLAMADA") - avisos_antes;
    EXPECT_EQ(avisos, 3);
    linea->SetRING(false);
  }
}

// The modem's own thread takes a ring when it comes, not at its next tick.
TEST_F(TModemTest, ThreadTakesARingAsSoonAsItArrives) {
  ManualClock manual{ManualClock::Mode::kManual};
  config.intervalo_aut = 5000;  // a tick far away
  Terminal("SIMCOM");
  linea->On("AT+CLCC", Respuesta("+CLCC: 1,1,4,0,0,\"600999888\",129"));
  std::atomic<int> guardados{0};
  TModem::Dependencias d = Dependencias();
  d.grabar = [&](const std::string&, const std::string&, const std::string&, TFLog&) {
    ++guardados;
    return true;
  };
  TModem m(0, "COM3", config, manual, d, carpeta.path());
  m.ArrancarModem();
  for (int i = 0; i < 5000 && m.Estado() != TEstadoModem::kVigilando; ++i) {
    ASSERT_TRUE(manual.WaitForSleepers(1));
    manual.Advance(10ms);
  }
  ASSERT_EQ(m.Estado(), TEstadoModem::kVigilando);
  // Let the thread settle into its wait, then ring.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(manual.WaitForSleepers(1));
    manual.Advance(10ms);
  }
  linea->Inject("\r\nRING\r\n");
  const auto desde = manual.Monotonic();
  for (int i = 0; i < 1000 && guardados == 0; ++i) {
    ASSERT_TRUE(manual.WaitForSleepers(1));
    manual.Advance(10ms);
  }
  EXPECT_EQ(guardados, 1);
  EXPECT_LT(manual.Monotonic() - desde, 200ms);
}

}  // namespace
