// Registration, signal and operator of a watched terminal, on virtual time.
#include "unit/modem/modem_fixture.h"

namespace {

using namespace serie_test;
using namespace std::chrono_literals;

class TModemRedTest : public TModemTest {
 protected:
  void SetUp() override {
    TModemTest::SetUp();
    config.check_control_cobertura = true;
    Terminal("SIMCOM");
    Red("+CREG: 0,1", 20);
    m = Crear();
    ASSERT_GT(Hasta(*m, TEstadoModem::kVigilando), 0);
    linea->ClearCommands();
  }

  // What the terminal answers to the registration and signal queries.
  void Red(const std::string& creg, int csq) {
    linea->On("AT+CREG?", Respuesta(creg));
    linea->On("AT+CSQ", Respuesta("+CSQ: " + std::to_string(csq) + ",0"));
  }

  // Steps until the next signal measurement has been made (bounded); the time it ended.
  orv::Clock::Mono HastaMedida() {
    const long antes = Cuenta("AT+CSQ");
    for (int i = 0; i < 200 && Cuenta("AT+CSQ") == antes; ++i) Paso(*m);
    EXPECT_GT(Cuenta("AT+CSQ"), antes) << "no measurement";
    return reloj.Monotonic();
  }

  std::unique_ptr<TModem> m;
};

TEST_F(TModemRedTest, LowCoverageEpisodeMailsOneAlertAndItsRecoveryOnce) {
  const std::string alerta =
      "Alerta cobertura muy baja durante mas de 4 minutos en terminal COM3 (600111222)";
  const std::string recuperada =
      "Recuperado nivel normal de cobertura en terminal COM3 (600111222)";
  Red("+CREG: 0,1", 1);  // 2 %, under mincobertura 5

  // The first low measurement only starts the period.
  const auto inicio = HastaMedida();
  EXPECT_EQ(m->cobertura(), 2);
  EXPECT_EQ(m->Icono(), TIconoModem::kAviso);
  EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
  EXPECT_EQ(m->MensajeEstado(), "Terminal conectado. 600111222 MOVISTAR");

  // From the second one on the status says so and the modem rests in state 6.
  HastaMedida();
  EXPECT_EQ(m->Estado(), TEstadoModem::kCoberturaBaja);
  EXPECT_EQ(m->MensajeEstado(), "Cobertura muy baja: 2%");
  EXPECT_EQ(m->Intervalo(), 5000);

  // The alert goes with the first measurement past minutos_cobertura, and only once.
  orv::Clock::Mono aviso{};
  while (alertas.empty()) {
    const auto ahora = HastaMedida();
    if (ahora - inicio > 6min) break;
    if (!alertas.empty()) aviso = ahora;
  }
  ASSERT_EQ(alertas, std::vector<std::string>{alerta});
  EXPECT_GT(aviso - inicio, 4min);
  EXPECT_LT(aviso - inicio, 4min + 40s);       // one measurement period of state 6 at most
  for (int i = 0; i < 20; ++i) HastaMedida();  // more than two further periods
  EXPECT_EQ(alertas.size(), 1u);
  EXPECT_EQ(m->Estado(), TEstadoModem::kCoberturaBaja);

  // Back to normal: watched again, the recovery mailed once.
  Red("+CREG: 0,1", 20);
  HastaMedida();
  EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
  EXPECT_EQ(m->Icono(), TIconoModem::kConectado);
  EXPECT_EQ(m->cobertura(), 63);
  EXPECT_EQ(alertas, (std::vector<std::string>{alerta, recuperada}));
  for (int i = 0; i < 3; ++i) HastaMedida();
  EXPECT_EQ(alertas.size(), 2u);
  EXPECT_TRUE(
      EnOrden(Log(), {"[6] " + orv::ToUpperAscii(alerta), "[2] " + orv::ToUpperAscii(recuperada),
                      "[2] TERMINAL CONECTADO. 600111222 MOVISTAR"}))
      << ::testing::PrintToString(Log());

  // A new episode is a new alert.
  Red("+CREG: 0,1", 0);
  const auto otra = HastaMedida();
  while (alertas.size() == 2 && reloj.Monotonic() - otra < 6min) HastaMedida();
  EXPECT_EQ(alertas.size(), 3u);
  EXPECT_EQ(m->MensajeEstado(), "Cobertura muy baja: 1%");
}

TEST_F(TModemRedTest, ShortDipsMailNothing) {
  // Low, low, normal, low, low ...: never four minutes in a row.
  for (int i = 0; i < 6; ++i) {
    Red("+CREG: 0,1", 1);
    HastaMedida();
    HastaMedida();
    Red("+CREG: 0,1", 25);
    HastaMedida();
    EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
  }
  EXPECT_TRUE(alertas.empty());
}

TEST_F(TModemRedTest, WithoutSupervisionLowSignalIsOnlyAnIcon) {
  Red("+CREG: 0,1", 1);
  config.check_control_cobertura = false;
  for (int i = 0; i < 3; ++i) m->MedirCobertura();
  EXPECT_EQ(m->Icono(), TIconoModem::kAviso);
  EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
  EXPECT_EQ(m->MensajeEstado(), "Terminal conectado. 600111222 MOVISTAR");

  // Supervision switched off while the modem rests in state 6: back to watching.
  config.check_control_cobertura = true;
  for (int i = 0; i < 2; ++i) m->MedirCobertura();
  ASSERT_EQ(m->Estado(), TEstadoModem::kCoberturaBaja);
  config.check_control_cobertura = false;
  Paso(*m);
  EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
  Paso(*m);
  EXPECT_EQ(m->cobertura(), 0);
  EXPECT_TRUE(alertas.empty());
}

TEST_F(TModemRedTest, RegistrationStatesShowTheirTexts) {
  struct Caso {
    std::optional<std::string> creg;  // nothing: the terminal does not answer
    std::string texto;                // "" : the text is left as it was
  };
  const std::string conectado = "Terminal conectado. 600111222 MOVISTAR";
  for (const Caso& c : {
           Caso{"+CREG: 0,0", "Fuera de red."},
           Caso{"+CREG: 0,2", "Buscando red GSM ..."},
           Caso{"+CREG: 0,3", "Registrando en la red GSM ..."},
           Caso{"+CREG: 0,4", ""},
           Caso{"+CREG: 0,x", ""},
           Caso{"+CREG: 0", ""},
           Caso{std::nullopt, "Fuera de red."},
       }) {
    const std::string caso = c.creg.value_or("(silent)");
    // Watched abroad at 50 %, the operator known: the reading forgets all of it.
    Red("+CREG: 0,5", 16);
    m->MedirCobertura();
    m->LeerOperador();
    ASSERT_TRUE(m->roaming());
    ASSERT_EQ(m->cobertura(), 50);
    ASSERT_EQ(m->operador(), "MOVISTAR");
    m->SetMensajeEstado(conectado);
    if (c.creg) {
      linea->On("AT+CREG?", Respuesta(*c.creg));
    } else {
      linea->On("AT+CREG?", "");
    }
    m->MedirCobertura();
    EXPECT_EQ(m->MensajeEstado(), c.texto.empty() ? conectado : c.texto) << caso;
    EXPECT_EQ(m->Icono(), TIconoModem::kAviso) << caso;
    EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando) << caso;
    EXPECT_EQ(m->cobertura(), 0) << caso;
    EXPECT_FALSE(m->roaming()) << caso;
    EXPECT_EQ(m->operador(), "") << caso;  // forgotten, read again by the next step
  }
  linea->ClearCommands();
  Red("+CREG: 0,1", 20);
  Paso(*m);
  EXPECT_EQ(m->operador(), "MOVISTAR");
  EXPECT_THAT(linea->Commands(), Contains("AT+COPS?"));
}

TEST_F(TModemRedTest, RoamingIsShownAtTheNextStep) {
  Red("+CREG: 2,5,\"1A2B\",\"00C3\"", 20);
  m->MedirCobertura();
  EXPECT_TRUE(m->roaming());
  EXPECT_EQ(m->cobertura(), 63);
  Paso(*m);
  EXPECT_EQ(m->MensajeEstado(), "Terminal conectado. 600111222 MOVISTAR - ROAMING !");
  Red("+CREG: 0,1", 20);
  m->MedirCobertura();
  Paso(*m);
  EXPECT_EQ(m->MensajeEstado(), "Terminal conectado. 600111222 MOVISTAR");
}

TEST_F(TModemRedTest, SignalAnswers) {
  using enum TEstadoModem;
  struct Caso {
    std::string csq;  // the whole answer
    TEstadoModem estado_antes;
    int calidad_antes;  // measured before: 13 is 40 %, 1 is 2 %
    TEstadoModem estado;
    int cobertura, frec_sim;
  };
  for (const Caso& c : {
           // 99: nothing measured yet, nothing changes
           Caso{Respuesta("+CSQ: 99,99"), kVigilando, 13, kVigilando, 40, 0},
           Caso{Respuesta("+CSQ: 31,0"), kCoberturaBaja, 13, kVigilando, 99, 0},
           // No report: state 6, where the SIM is checked at once
           Caso{"\r\nERROR\r\n", kVigilando, 13, kCoberturaBaja, 40, TModem::kFrecSimVencida},
           Caso{Respuesta("+CME ERROR: 10"), kVigilando, 13, kCoberturaBaja, 40,
                TModem::kFrecSimVencida},
           // Already in state 6: the last value stands and is judged again
           Caso{"\r\nERROR\r\n", kCoberturaBaja, 13, kVigilando, 40, 0},
           Caso{"\r\nERROR\r\n", kCoberturaBaja, 1, kCoberturaBaja, 2, 0},
           // A quality that is no number, or out of range, is not known: nothing changes
           Caso{Respuesta("+CSQ: xx,0"), kVigilando, 13, kVigilando, 40, 0},
           Caso{Respuesta("+CSQ: 20"), kVigilando, 13, kVigilando, 40, 0},
           Caso{Respuesta("+CSQ: 99999999,0"), kVigilando, 13, kVigilando, 40, 0},
           Caso{Respuesta("+CSQ: -3,0"), kVigilando, 13, kVigilando, 40, 0},
       }) {
    SCOPED_TRACE(c.csq);
    // A terminal just watched: no period running, its SIM checked no tick ago.
    m.reset();
    m = Crear();
    ASSERT_GT(Hasta(*m, kVigilando), 0);
    ASSERT_EQ(m->frec_sim(), 0);
    // The coverage before; in state 6 when it was under the minimum twice (a minimum raised
    // for the while when the coverage itself is not low).
    Red("+CREG: 0,1", c.calidad_antes);
    if (c.estado_antes == kCoberturaBaja) config.mincobertura = 50;
    m->MedirCobertura();
    if (c.estado_antes == kCoberturaBaja) m->MedirCobertura();
    config.mincobertura = 5;
    ASSERT_EQ(m->Estado(), c.estado_antes);
    linea->On("AT+CSQ", c.csq);
    m->MedirCobertura();
    EXPECT_EQ(m->Estado(), c.estado) << c.csq;
    EXPECT_EQ(m->cobertura(), c.cobertura) << c.csq;
    EXPECT_EQ(m->frec_sim(), c.frec_sim) << c.csq;
  }
  EXPECT_TRUE(alertas.empty());
}

TEST_F(TModemRedTest, NoRegistrationQueryWhenToldNot) {
  config.check_no_creg = true;
  Red("+CREG: 0,0", 20);
  HastaMedida();
  HastaMedida();
  EXPECT_EQ(Cuenta("AT+CREG?"), 0);
  EXPECT_EQ(m->cobertura(), 63);
  EXPECT_FALSE(m->roaming());
  EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
  EXPECT_EQ(m->MensajeEstado(), "Terminal conectado. 600111222 MOVISTAR");
}

TEST_F(TModemRedTest, OperatorNames) {
  struct Caso {
    std::string fabricante;
    std::string cspn, cops;  // answers, "" for an error
    std::string operador;
  };
  for (const Caso& c : {
           Caso{"SIMCOM", "+CSPN: \"Simyo\",0", "+COPS: 0,0,\"Movistar\",7", "SIMYO"},
           Caso{"SIMCOM", "", "+COPS: 0,0,\"vodafone ES\",7", "VODAFONE ES"},
           Caso{"SIMCOM", "+CSPN: \"amena\",0", "", "ORANGE"},
           Caso{"WAVECOM", "+CSPN: \"Simyo\",0", "+COPS: 0,0,\"Retevision Movil\"", "ORANGE"},
           Caso{"WAVECOM", "",
                "+COPS: 0,0,\"Ya\xF1"
                "a m\xF3"
                "vil\",2",
                "YAñA MóVIL"},
           Caso{"WAVECOM", "", "+COPS: 0", ""},
           Caso{"WAVECOM", "", "", ""},
       }) {
    if (m->Fabricante() != c.fabricante) {
      // A terminal of that maker, watched.
      desarrollo = true;
      linea = std::make_shared<ScriptedPortState>();
      Terminal(c.fabricante);
      m = Crear();
      ASSERT_GT(Hasta(*m, TEstadoModem::kVigilando), 0) << c.fabricante;
      ASSERT_EQ(m->Fabricante(), c.fabricante);
    }
    linea->On("AT+CSPN?", c.cspn.empty() ? "\r\nERROR\r\n" : Respuesta(c.cspn));
    linea->On("AT+COPS?", c.cops.empty() ? "\r\nERROR\r\n" : Respuesta(c.cops));
    const int antes = m->intentos_operador();
    m->LeerOperador();
    EXPECT_EQ(m->operador(), c.operador) << c.cops;
    EXPECT_EQ(m->intentos_operador(), c.operador.empty() ? antes + 1 : 0) << c.cops;
  }
}

TEST_F(TModemRedTest, UnknownOperatorIsAskedAgainFiveTimesAtMost) {
  linea->On("AT+CSPN?", "\r\nERROR\r\n");
  linea->On("AT+COPS?", "\r\nERROR\r\n");
  linea->ClearCommands();
  m->LeerOperador();  // none now: the first reading that finds none
  ASSERT_EQ(m->operador(), "");
  ASSERT_EQ(m->intentos_operador(), 1);
  for (int i = 0; i < 20; ++i) Paso(*m);
  EXPECT_EQ(Cuenta("AT+COPS?"), 6);
  EXPECT_EQ(m->MensajeEstado(), "Terminal conectado. 600111222 ");
}

}  // namespace
