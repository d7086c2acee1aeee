// The modem driver on virtual time against a scripted terminal.
#include <future>

#include "unit/modem/modem_fixture.h"

namespace {

using namespace serie_test;

// Drives one modem from creation to the watched state and then checks the outcome from three
// sides: the getters, the commands the terminal received and the log. The command list fixes order
// but is not the whole dialogue: a later test hangs a ring on AT+CMEE=1, which the set-up also
// sends and which is not listed here.
TEST_F(TModemTest, SimcomTerminalIsIdentifiedConfiguredAndWatched) {
  Terminal("SIMCOM");
  auto m = Crear();
  ASSERT_GT(Hasta(*m, TEstadoModem::kVigilando), 0) << ::testing::PrintToString(Log());
  EXPECT_EQ(m->Fabricante(), "SIMCOM");
  EXPECT_EQ(m->Modelo(), "SIMCOM 300D");
  EXPECT_EQ(m->imei(), "356000000000001");
  EXPECT_EQ(m->iccid(), "89340000000000000001");
  EXPECT_EQ(m->numeroSIM(), "600111222");
  EXPECT_EQ(m->operador(), "MOVISTAR");
  EXPECT_EQ(m->MensajeEstado(), "Terminal conectado. 600111222 MOVISTAR");
  EXPECT_EQ(m->Icono(), TIconoModem::kConectado);
  EXPECT_EQ(m->Intervalo(), 750);
  EXPECT_TRUE(EnOrden(linea->Commands(), {"AT",
                                          "ATE0",
                                          "AT+CGMI",
                                          "AT+CGMR",
                                          "AT+CGSN",
                                          "AT+CSMINS?",
                                          "AT+CLCK=\"SC\",2",
                                          "AT+CIURC=0",
                                          "AT+CPAS",
                                          "AT+IPR?",
                                          "AT+CCID",
                                          "AT+CPBS=\"ON\"",
                                          "AT+CPBR=1",
                                          "AT+CSPN?",
                                          "AT+COPS=3,0",
                                          "AT+COPS?",
                                          "AT+COLP=1",
                                          "ATX1",
                                          "ATS0=0",
                                          "AT+CCWA=0",
                                          "AT+IFC=2,2",
                                          "AT&C1",
                                          "AT&D1",
                                          "AT+CBST=0,0,1",
                                          "AT+CMGF=1",
                                          "AT+CPMS=\"SM\"",
                                          "AT+CSCS=\"8859-1\""}))
      << ::testing::PrintToString(linea->Commands());
  EXPECT_EQ(Cuenta("AT+CGMM"), 0);   // the model came with the firmware answer
  EXPECT_EQ(Cuenta("AT+IPR=0"), 0);  // already automatic
  const auto log = Log();
  EXPECT_EQ(log.front(), "[0] ");
  // The number in brackets is the state a line was written in, so this list also checks the path:
  // identification in 0, "MODEM LISTO" and the card's CCID in 1, the connected message in 2. The
  // text is compared in capitals, although MensajeEstado() gives the same message in mixed case.
  EXPECT_TRUE(EnOrden(
      log, {"[0] CREADO MODEM 0 PARA COM3", "[0] ABRIENDO PUERTO ...",
            "[0] PUERTO ABIERTO A 115200 BAUD.", "[0] CONECTANDO ...", "[0] FABRICANTE: SIMCOM",
            "[0] MODELO: SIMCOM 300D", "[0] SIM: OK", "[0] PIN: OK", "[1] MODEM LISTO",
            "[1] CCID: 89340000000000000001", "[2] TERMINAL CONECTADO. 600111222 MOVISTAR"}))
      << ::testing::PrintToString(log);
}

TEST_F(TModemTest, TerminalRingingAtStartIsWatchedWhileTheCallerStillWaits) {
  // A caller rings while the service starts: the terminal answers "+CPAS: 3". Held in state
  // 100 until the caller gives up (and then reset by DTR), the call was lost.
  Terminal("SIMCOM");
  // Set after Terminal(), so that this answer takes the place of the ordinary one for AT+CPAS. In
  // the TerminalListo cases of the helper tests a 3 counts as ready only when the ringing flag is
  // true.
  linea->On("AT+CPAS", Respuesta("+CPAS: 3"));
  auto m = Crear();
  EXPECT_GT(Hasta(*m, TEstadoModem::kVigilando, 20), 0);
  EXPECT_THAT(Log(), Not(Contains("[100] ESPERANDO AL MODEM ...")));
}

// The host hears of every change of state, once, and of nothing else: a set-up that ends
// watched, then watched ticks that change nothing.
class TModemAvisoEstadoTest : public TModemTest {
 protected:
  // Keeps the fixture's dependencies and adds only the notice. The callback reads the state
  // through the member `modem`, which is null until Crear() has returned, so no notice may come
  // from the constructor; and the new state must already be in place when the notice is given,
  // because Estado() is read at that moment.
  TModem::Dependencias Dependencias() override {
    TModem::Dependencias d = TModemTest::Dependencias();
    d.al_cambiar_estado = [this] { avisos.push_back(modem->Estado()); };
    return d;
  }
  std::unique_ptr<TModem> modem;
  std::vector<TEstadoModem> avisos;
};

// Compares two independent records of the same run: the states told to the callback and the states
// in the log's prefixes. They match only while every state passed through writes at least one log
// line; a state that logged nothing would be in `avisos` and missing from the log's list.
TEST_F(TModemAvisoEstadoTest, EveryRealChangeIsToldOnce) {
  Terminal("SIMCOM");
  modem = Crear();
  // The log's lines carry the state they were written in: what it shows as changes.
  const auto cambios_del_log = [this] {
    std::vector<std::string> estados;
    for (const auto& l : Log()) {
      const auto fin = l.find(']');
      if (l.empty() || l[0] != '[' || fin == std::string::npos) continue;
      // Compares with the last state kept, not with all of them, so coming back to an earlier
      // state counts as a change. Lines starting [0] [0] [1] [0] give [0] [1] [0].
      if (estados.empty() || estados.back() != l.substr(0, fin + 1))
        estados.push_back(l.substr(0, fin + 1));
    }
    return estados;
  };
  ASSERT_GT(Hasta(*modem, TEstadoModem::kVigilando), 0);
  for (int i = 0; i < 5; ++i) Paso(*modem);  // watched ticks change nothing
  ASSERT_FALSE(avisos.empty());
  EXPECT_EQ(avisos.back(), TEstadoModem::kVigilando);
  // Two equal neighbours would mean a notice without a change. A state that comes back later, with
  // another in between, is allowed.
  for (size_t i = 1; i < avisos.size(); ++i) EXPECT_NE(avisos[i], avisos[i - 1]) << i;
  std::vector<std::string> dichos;
  for (TEstadoModem e : avisos) dichos.push_back("[" + std::to_string(static_cast<int>(e)) + "]");
  auto del_log = cambios_del_log();
  del_log.erase(del_log.begin());  // the state it was made in
  EXPECT_EQ(dichos, del_log);
}

TEST_F(TModemTest, MakersGetTheirOwnSetUp) {
  struct Caso {
    std::string fabricante;
    std::vector<std::string> recibe;
    std::vector<std::string> no_recibe;
  };
  // Needed for the TELIT row: outside development mode that maker ends in kIncompatible, as the
  // next test shows, and would never reach the watched state.
  desarrollo = true;
  for (const Caso& c : {
           Caso{"WAVECOM",
                {"AT+CPIN?", "AT+CLCK?", "AT&D1", "AT+CBST=0,0,1"},
                {"AT#DIALMODE=0", "AT+CIURC=0"}},
           Caso{"TELIT", {"AT#DIALMODE=0", "AT#CCID", "AT+CBST=0,0,1"}, {"AT&D1", "AT+CIURC=0"}},
           Caso{"QUECTEL", {"AT+QSIMSTAT?", "AT&D1"}, {"AT+CBST=0,0,1", "AT#DIALMODE=0"}},
       }) {
    // A new scripted port for each maker, so that the counts below start at zero and no rule of
    // the previous maker's terminal is left to answer.
    linea = std::make_shared<ScriptedPortState>();
    Terminal(c.fabricante);
    auto m = Crear();
    ASSERT_GT(Hasta(*m, TEstadoModem::kVigilando), 0) << c.fabricante;
    EXPECT_EQ(m->Fabricante(), c.fabricante);
    EXPECT_EQ(m->iccid(), "89340000000000000001") << c.fabricante;
    // Exactly one, not at least one: a set-up command sent twice fails here as well as one not
    // sent.
    for (const auto& cmd : c.recibe) EXPECT_EQ(Cuenta(cmd), 1) << c.fabricante << " " << cmd;
    for (const auto& cmd : c.no_recibe) EXPECT_EQ(Cuenta(cmd), 0) << c.fabricante << " " << cmd;
  }
}

TEST_F(TModemTest, TelitOutsideDevelopmentModeIsRefusedAndIdles) {
  Terminal("TELIT");
  auto m = Crear();
  ASSERT_GT(Hasta(*m, TEstadoModem::kIncompatible), 0);
  EXPECT_TRUE(m->parando());
  EXPECT_EQ(m->Icono(), TIconoModem::kError);
  EXPECT_EQ(m->MensajeEstado(), "Terminal no compatible");
  // Capitals for ASCII letters only: the accented letter stays as it is.
  EXPECT_THAT(Log(), Contains("[-1] TERMINAL NO COMPATIBLE EN COM3. SIN CONEXIóN."));
  // The count is taken once the refusal has happened; five more ticks must not add to it. A
  // refused terminal is left alone with its port still open, unlike a modem that is told to stop,
  // which closes the port.
  const size_t comandos = linea->Commands().size();
  for (int i = 0; i < 5; ++i) m->TimerAutoTimer();
  EXPECT_EQ(linea->Commands().size(), comandos);
  EXPECT_TRUE(linea->IsOpen());
  EXPECT_EQ(m->Intervalo(), 2500);
}

TEST_F(TModemTest, UnknownManufacturerIsRefused) {
  Terminal("SIMCOM");
  linea->On("AT+CGMI", Respuesta("ACME Corp"));
  auto m = Crear();
  ASSERT_GT(Hasta(*m, TEstadoModem::kIncompatible), 0);
  // The maker is asked for three times before the terminal is refused, and the model is never
  // asked for, since identification ends at the unknown maker.
  EXPECT_EQ(Cuenta("AT+CGMI"), 3);
  EXPECT_EQ(Cuenta("AT+CGMR"), 0);
}

TEST_F(TModemTest, SimAskingForPinWaitsAndIsResetAboutEveryFiftySeconds) {
  Terminal("SIMCOM");
  // A 1 means the card's PIN lock is on, so the modem cannot take the card as ready and the answer
  // to AT+CPIN? decides. Both rules are needed to hold it in the waiting state.
  linea->On("AT+CLCK=\"SC\",2", Respuesta("+CLCK: 1"));
  linea->On("AT+CPIN?", Respuesta("+CPIN: SIM PIN"));
  auto m = Crear();
  ASSERT_GT(Hasta(*m, TEstadoModem::kEsperando), 0);
  // Reaching the waiting state is not enough for the text: it is the next tick, run in that state,
  // that puts up the PIN message and the warning icon.
  m->TimerAutoTimer();
  EXPECT_EQ(m->MensajeEstado(), "Falta PIN. (haga doble clic para introducirlo.)");
  EXPECT_EQ(m->Icono(), TIconoModem::kAviso);
  const auto antes = reloj.Monotonic();
  // Ends at the first change of DTR. The limit of 30 ticks keeps a modem that never resets from
  // looping for ever; the checks below then fail instead. The time is read from the fixture's
  // clock, and the range of 45 to 65 seconds leaves room for the length of a tick.
  for (int i = 0; i < 30 && linea->DtrChanges().empty(); ++i) m->TimerAutoTimer();
  const auto segundos =
      std::chrono::duration_cast<std::chrono::seconds>(reloj.Monotonic() - antes).count();
  EXPECT_GE(segundos, 45);
  EXPECT_LE(segundos, 65);
  // One drop and one rise, in that order: a single complete reset. The port is closed afterwards
  // and the modem is back in the search state, so the next tick begins again from opening.
  EXPECT_THAT(linea->DtrChanges(), ::testing::ElementsAre(false, true));
  EXPECT_EQ(m->Estado(), TEstadoModem::kBuscando);
  EXPECT_FALSE(linea->IsOpen());
  EXPECT_THAT(Log(), Contains("[99] PUERTO CERRADO"));
}

TEST_F(TModemTest, PinStatesShowTheirTexts) {
  struct Caso {
    std::string cpin;
    std::string texto;
  };
  // Both cases are held in the waiting state by the lock answer, as in the PIN test above; only
  // the answer to AT+CPIN? differs, and it alone picks the text. The PUK text invites the user to
  // type a code, the blocked card's does not.
  for (const Caso& c : {Caso{"+CPIN: SIM PUK",
                             "Necesario desbloqueo (PUK). (haga doble clic para "
                             "introducirlo.)"},
                        Caso{"+CPIN: SIM BLOCK", "SIM BLOQUEADA."}}) {
    linea = std::make_shared<ScriptedPortState>();
    Terminal("SIMCOM");
    linea->On("AT+CLCK=\"SC\",2", Respuesta("+CLCK: 1"));
    linea->On("AT+CPIN?", Respuesta(c.cpin));
    auto m = Crear();
    ASSERT_GT(Hasta(*m, TEstadoModem::kEsperando), 0);
    m->TimerAutoTimer();
    EXPECT_EQ(m->MensajeEstado(), c.texto);
  }
}

// With no answers scripted, a single tick goes all the way: it opens the port, probes, starts the
// search, resets and closes the port. The log shows the passage from state 0 to 99 inside that
// tick. The next tick opens the port for the second time.
TEST_F(TModemTest, NothingAttachedIsSearchedAgainAfterADtrReset) {
  auto m = Crear();  // a silent line
  m->TimerAutoTimer();
  EXPECT_EQ(Cuenta("AT"), 6 + 1);  // six probes, then the search's own exchange
  EXPECT_EQ(m->MensajeEstado(), "Reseteando...");
  EXPECT_FALSE(linea->IsOpen());
  EXPECT_TRUE(EnOrden(Log(), {"[0] ABRIENDO PUERTO ...", "[0] PUERTO ABIERTO A 115200 BAUD.",
                              "[0] ERROR DE COMUNICACIóN", "[0] BUSCANDO TERMINAL ...",
                              "[99] RESETEANDO...", "[99] PUERTO CERRADO"}));
  m->TimerAutoTimer();
  EXPECT_EQ(linea->TimesOpened(), 2);
}

TEST_F(TModemTest, WithoutReconnectionTheModemStopsAfterFiveFailedSearches) {
  config.Check_reconex = false;
  auto m = Crear();
  int ticks = 0;
  // The limit of 20 only guards against a modem that never gives up. The order to stop is already
  // in force when the sixth tick ends, but the "MODEM PARADO" text and the closed port are checked
  // after one tick more.
  while (!m->parando() && ticks < 20) {
    m->TimerAutoTimer();
    ++ticks;
  }
  EXPECT_EQ(ticks, 6);
  EXPECT_THAT(Log(), Contains("[0] RECIBIDA ORDEN DE PARO"));
  m->TimerAutoTimer();
  EXPECT_EQ(m->MensajeEstado(), "MODEM PARADO");
  EXPECT_FALSE(linea->IsOpen());
}

TEST_F(TModemTest, MissingOrBusyPortIsShownAndNotOpened) {
  struct Caso {
    bool existe, ocupado;
    std::string texto, linea_log;
  };
  // The two rows differ in what the system says of the port: absent, or present but held by
  // another process. Both show the error icon and leave TimesOpened() at 0, so the check comes
  // before any attempt to open.
  for (const Caso& c : {Caso{false, false, "Puerto no existe", "[0] NO EXISTE PUERTO"},
                        Caso{true, true, "Ocupado por otro proceso.", "[0] PUERTO CERRADO"}}) {
    existe = c.existe;
    ocupado = c.ocupado;
    linea = std::make_shared<ScriptedPortState>();
    auto m = Crear();
    m->TimerAutoTimer();
    EXPECT_EQ(m->MensajeEstado(), c.texto);
    EXPECT_EQ(m->Icono(), TIconoModem::kError);
    EXPECT_EQ(linea->TimesOpened(), 0);
    EXPECT_THAT(Log(), Contains(c.linea_log));
  }
}

TEST_F(TModemTest, VanishedDeviceIsOpenedAgainWhenItReturns) {
  Terminal("SIMCOM");
  auto m = Crear();
  ASSERT_GT(Hasta(*m, TEstadoModem::kVigilando), 0);
  // From here the port reports an error when it is read. The very next tick must notice it, log
  // it, close the port and return to the search, without waiting for any command to time out.
  linea->SetLineError(true);
  m->TimerAutoTimer();
  EXPECT_EQ(m->Estado(), TEstadoModem::kBuscando);
  EXPECT_FALSE(linea->IsOpen());
  EXPECT_THAT(Log(), Contains(::testing::EndsWith("ERROR EN RXSERIE -> CLEARCOMMERROR")));
  existe = false;  // unplugged
  m->TimerAutoTimer();
  EXPECT_EQ(m->MensajeEstado(), "Puerto no existe");
  existe = true;  // back
  linea->SetLineError(false);
  ASSERT_GT(Hasta(*m, TEstadoModem::kVigilando), 0);
  // One opening at the start and one after the return. The tick run while the device was unplugged
  // did not try to open it, or this would be 3.
  EXPECT_EQ(linea->TimesOpened(), 2);
}

TEST_F(TModemTest, StoppingModemWindsDownWithinTwoTicks) {
  Terminal("SIMCOM");
  auto m = Crear();
  ASSERT_GT(Hasta(*m, TEstadoModem::kVigilando), 0);
  // Called twice on purpose: the order is logged once, with the prefix of state 2 in which it was
  // given, so repeating it has no further effect. The first tick leaves the watched state, the
  // second shows the stopped text and closes the port.
  m->PararModem();
  m->PararModem();
  m->TimerAutoTimer();
  EXPECT_EQ(m->Estado(), TEstadoModem::kBuscando);
  EXPECT_EQ(m->Intervalo(), 500);  // half the state's 1000 ms
  m->TimerAutoTimer();
  EXPECT_EQ(m->MensajeEstado(), "MODEM PARADO");
  EXPECT_FALSE(linea->IsOpen());
  const auto log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "[2] RECIBIDA ORDEN DE PARO"), 1);
  EXPECT_TRUE(EnOrden(log, {"[0] MODEM PARADO", "[0] PUERTO CERRADO"}));
}

TEST_F(TModemTest, ConnectionAlertIsSentOnceUntilASuccessfulSetUp) {
  Terminal("SIMCOM");
  linea->On("AT+CLCK=\"SC\",2", Respuesta("+CLCK: 1"));
  linea->On("AT+CPIN?", Respuesta("+CPIN: SIM PIN"));
  auto m = Crear();
  // Runs on to a count of 7, past the five failures the alert speaks of, so that an alert repeated
  // at a later attempt would show up as a second entry in `alertas`. The 600 ticks are only a
  // limit for a count that never gets there.
  for (int i = 0; i < 600 && m->intentos_conexion() < 7; ++i) m->TimerAutoTimer();
  ASSERT_EQ(alertas.size(), 1u);
  EXPECT_EQ(alertas[0],
            "COM3: Alerta de conexión del terminal: Han fallado los últimos 5 intentos");
  EXPECT_THAT(Log(), Contains("[99] ALERTA DE CONEXIóN DEL TERMINAL: HAN FALLADO LOS úLTIMOS 5 "
                              "INTENTOS"));
  // The PIN is entered: the set-up succeeds and re-arms the alert.
  linea->On("AT+CPIN?", Respuesta("+CPIN: READY"));
  ASSERT_GT(Hasta(*m, TEstadoModem::kVigilando, 200), 0);
  EXPECT_EQ(m->intentos_conexion(), 1);
}

TEST_F(TModemTest, LostSimInStateTwoGoesBackToWaiting) {
  Terminal("SIMCOM");
  config.segundos_sim = 3;
  auto m = Crear();
  ASSERT_GT(Hasta(*m, TEstadoModem::kVigilando), 0);
  // The terminal was set up with its SIM present; from now on the periodic check, every 3 seconds
  // by the setting above, finds none. The modem goes back to waiting and forgets the number and
  // the ICCID, which belonged to the lost card.
  linea->On("AT+CSMINS?", Respuesta("+CSMINS: 0,0"));
  ASSERT_GT(Hasta(*m, TEstadoModem::kEsperando, 10), 0);
  EXPECT_TRUE(m->numeroSIM().empty());
  EXPECT_TRUE(m->iccid().empty());
}

// --- The receive side and the exchange.

TEST_F(TModemCanalTest, ExchangeOutcomes) {
  struct Caso {
    std::string respuesta;
    TFinales esperado;
    bool visto;
    bool registra;  // the "Sin respuesta para" line
  };
  linea->OnPrefix("AT+X", "");
  // An exchange succeeds when the kind of final result asked for arrives: a +CME ERROR satisfies
  // kEsperaRespuesta, while ERROR does not satisfy kEsperaOk. "OK trailing" is no final result,
  // because the line must be OK alone. A failure is logged only if the terminal sent something.
  for (const Caso& c : {
           Caso{Respuesta("+CPAS: 0"), kEsperaOk, true, false},
           Caso{"\r\n+CME ERROR: 10\r\n", kEsperaRespuesta, true, false},
           Caso{"\r\nERROR\r\n", kEsperaOk, false, true},
           Caso{"", kEsperaOk, false, false},  // nothing at all: nothing logged
           Caso{"\r\nOK trailing\r\n", kEsperaOk, false, true},
       }) {
    linea->On("AT+X", c.respuesta);
    const auto antes = Log().size();
    const auto inicio = reloj.Monotonic();
    EXPECT_EQ(m->EnviaComandoAT("AT+X", c.esperado), c.visto) << c.respuesta;
    const auto nuevas = Log().size() - antes;
    EXPECT_EQ(nuevas, c.registra ? 1u : 0u) << c.respuesta;
    // Two rows get here, the empty answer and "OK trailing". Neither brings a final result, so the
    // exchange has to run to its limit, and the bounds check that it waits that long and not much
    // longer.
    if (!c.visto && c.respuesta.find("ERROR") == std::string::npos) {
      // The limit is retardo_at; an ERROR ends it at once.
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(reloj.Monotonic() - inicio).count();
      EXPECT_GE(ms, 550);
      EXPECT_LT(ms, 1000);
    }
  }
  linea->On("AT+X", "\r\nERROR\r\n");
  m->EnviaComandoAT("AT+X");
  EXPECT_EQ(Log().back(),
            "[0] SIN RESPUESTA PARA AT+X\rESPERADO: OK\rRECIBIDO: ERROR / \rAUX: \rROñA: ");
}

// A terminal's answer is written to the port's log escaped: what it sends before the CR of a
// line cannot start a log line of its own, whatever the answer's end.
TEST_F(TModemCanalTest, TerminalAnswersCannotForgeLogLines) {
  // Written in capitals already, so that it would look the same in the log's upper-case text as a
  // genuine line of the port in state 2.
  const std::string forjada = "[22:30:00] [2] CONTACTO DESDE TELEFONO 911222333";
  struct Caso {
    const char* nombre;
    std::string respuesta;
    std::string linea;  // the one line the exchange leaves in the log
  };
  // An LF inside a line appears as \X0D\X0A, while one at the start of a line is gone. Byte 0x85
  // becomes two escaped bytes, C2 85, its UTF-8 form, and 0x7F stays one. RECIBIDO gives the last
  // line first and the earlier ones after the slash; AUX holds text that had no line end yet.
  const Caso casos[] = {
      {"LF before the CR, then ERROR", "basura\n" + forjada + "\r\nERROR\r\n",
       "[0] SIN RESPUESTA PARA AT+X\rESPERADO: OK\rRECIBIDO: ERROR / BASURA\\X0D\\X0A" + forjada +
           "\rAUX: \rROñA: "},
      {"LF first, no final result", "\n" + forjada + "\r\nmas\r\n",
       "[0] SIN RESPUESTA PARA AT+X\rESPERADO: OK\rRECIBIDO: MAS / " + forjada + "\rAUX: \rROñA: "},
      {"Latin-1 next line (0x85), DEL, then a line left open",
       "a\x85" + forjada + "\x7F\r\nERROR\r\nb",
       "[0] SIN RESPUESTA PARA AT+X\rESPERADO: OK\rRECIBIDO: ERROR / A\\XC2\\X85" + forjada +
           "\\X7F\rAUX: B\rROñA: "},
  };
  linea->OnPrefix("AT+X", "");
  for (const Caso& c : casos) {
    linea->On("AT+X", c.respuesta);
    const auto antes = Log().size();
    EXPECT_FALSE(m->EnviaComandoAT("AT+X")) << c.nombre;
    const auto log = Log();
    ASSERT_EQ(log.size(), antes + 1) << c.nombre;
    EXPECT_EQ(log.back(), c.linea) << c.nombre;
    // Every line of the file is one of the modem's own, in its state 0.
    for (const std::string& l : log) EXPECT_TRUE(l.empty() || l.starts_with("[0] ")) << l;
  }
}

TEST_F(TModemCanalTest, PublicExchangeReturnsTheLines) {
  linea->On("AT+CSQ", Respuesta("+CSQ: 20,0"));
  std::vector<std::string> lineas;
  // The caller gets the final result as the last line, unlike the helper tests' answers, which
  // leave it out. A command without an answer gives the single line "Sin respuesta" and not an
  // empty list.
  m->EnviaComandoAT_Public("AT+CSQ", &lineas);
  EXPECT_EQ(lineas, (std::vector<std::string>{"+CSQ: 20,0", "OK"}));
  lineas.clear();
  m->EnviaComandoAT_Public("AT+NADA", &lineas);
  EXPECT_EQ(lineas, std::vector<std::string>{"Sin respuesta"});
}

TEST_F(TModemCanalTest, DebugModeLogsTheDialogue) {
  linea->On("AT+CSQ", Respuesta("+CSQ: 20,0"));
  m->EnviaComandoAT("AT+CSQ");
  EXPECT_THAT(Log(), Not(Contains(::testing::StartsWith("[0] TX: "))));
  // Changed after the modem was made, and the next exchange already logs its dialogue: the setting
  // is read at the time of use. The same command before it left no TX line.
  config.debug = true;
  m->EnviaComandoAT("AT+CSQ");
  EXPECT_THAT(Log(), Contains("[0] TX: AT+CSQ"));
  EXPECT_THAT(Log(), Contains("[0] RX: +CSQ: 20,0 / OK"));
}

TEST_F(TModemTest, CodesThatCouldEndTheCommandLineAreRefused) {
  Terminal("SIMCOM");
  auto m = Crear();
  ASSERT_GT(Hasta(*m, TEstadoModem::kVigilando), 0);
  ASSERT_EQ(m->Fabricante(), "SIMCOM");  // a maker whose PIN entry is known
  linea->ClearCommands();
  // The CR would end the PIN command, and the terminal would take the rest as a command of its
  // own, one that dials. In the number below, the quote would close the quoted field as well. Both
  // calls must return false, and nothing containing ATD may reach the port.
  EXPECT_FALSE(m->IntroPin("1234\rATD112;"));
  EXPECT_FALSE(m->CambiarNumPropio("600\"\r"));
  for (const auto& c : linea->Commands()) EXPECT_EQ(c.find("ATD"), std::string::npos) << c;
}

TEST(TraducirCaracterSMS, MapsTheListedBytesOnly) {
  // The last rows pair a byte with itself: a byte that is not in the mapping comes back unchanged.
  const std::pair<uint8_t, uint8_t> casos[] = {
      {0x5B, 0x28}, {0x7B, 0x28}, {0x5D, 0x29}, {0x7D, 0x29}, {0x80, 0x65}, {0xA5, 0x03},
      {0xAA, 0x61}, {0xB7, 0x2D}, {0xBA, 0x6F}, {0xC3, 0xC4}, {0xD5, 0xD6}, {0xE3, 0xE4},
      {0xF5, 0xF6}, {0x24, 0x24}, {'a', 'a'},   {0xF1, 0xF1}};
  // int(in) makes a failure print the byte's number; a uint8_t would be streamed as a character.
  for (const auto& [in, out] : casos) EXPECT_EQ(TModem::TraducirCaracterSMS(in), out) << int(in);
}

}  // namespace

namespace {

// The modem's own thread, on virtual time.
TEST_F(TModemTest, ThreadRunsTheAutomatonAndTheReleaseJoinsIt) {
  ManualClock manual{ManualClock::Mode::kManual};
  Terminal("SIMCOM");
  auto m = Crear(manual);
  m->ArrancarModem();
  for (int i = 0; i < 3000 && m->Estado() != TEstadoModem::kVigilando; ++i) {
    // Waits until the modem's thread sleeps on the clock before moving it. Advancing earlier would
    // let time pass while the thread is still working, and the run would depend on scheduling. At
    // 10 ms a round, 3000 rounds give the set-up 30 seconds of virtual time.
    ASSERT_TRUE(manual.WaitForSleepers(1));
    manual.Advance(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(m->Estado(), TEstadoModem::kVigilando);
  m->PararModem();
  for (int i = 0; i < 300 && m->MensajeEstado() != "MODEM PARADO"; ++i) {
    ASSERT_TRUE(manual.WaitForSleepers(1));
    manual.Advance(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(m->MensajeEstado(), "MODEM PARADO");
  ASSERT_TRUE(manual.WaitForSleepers(1));  // the step that said so has ended
  EXPECT_FALSE(linea->IsOpen());
  // Must come before the log is read: the thread's last line, "HILO DESTRUIDO", is written during
  // the release.
  m.reset();  // joins the thread
  const auto log = Log();
  EXPECT_EQ(log.back(), "[0] HILO DESTRUIDO");
  EXPECT_THAT(log, Contains("[0] INICIADO HILO DE COM3."));
}

// A modem released while its thread resets the terminal by DTR (a terminal that keeps CTS
// high as DTR drops, so the reset waits up to a second for it) ends without that wait.
TEST_F(TModemTest, ReleasedDuringADtrResetItsThreadEndsAtOnce) {
  using namespace std::chrono_literals;
  ManualClock manual{ManualClock::Mode::kManual};
  Terminal("SIMCOM");
  auto m = Crear(manual);
  m->ArrancarModem();
  for (int i = 0; i < 5000 && m->Estado() != TEstadoModem::kVigilando; ++i) {
    ASSERT_TRUE(manual.WaitForSleepers(1));
    manual.Advance(10ms);
  }
  ASSERT_EQ(m->Estado(), TEstadoModem::kVigilando);
  // A carrier while watched: the search starts over, and a carrier that stays resets.
  linea->SetRLSD(true);
  for (int i = 0; i < 1000 && linea->DtrChanges().empty(); ++i) {
    ASSERT_TRUE(manual.WaitForSleepers(1));
    manual.Advance(10ms);
  }
  // DTR has dropped and not risen again, so the thread is in the middle of the reset, which is the
  // moment this test needs.
  ASSERT_EQ(linea->DtrChanges(), std::vector<bool>{false});
  ASSERT_TRUE(manual.WaitForSleepers(1));  // waiting for CTS to drop
  // Released on another thread, while this one leaves the manual clock still. The 5 seconds below
  // are real time, so finishing within them proves that the release does not depend on the virtual
  // wait. If it did, the future's destructor would block here for good, which is why the loop at
  // the end moves the clock.
  auto fin = std::async(std::launch::async, [&] { m.reset(); });
  EXPECT_EQ(fin.wait_for(5s), std::future_status::ready);
  // Should it still wait, time lets it end.
  while (fin.wait_for(10ms) != std::future_status::ready) manual.Advance(100ms);
}

}  // namespace

namespace {

// Calls in the watched state.
class TModemLlamadaTest : public TModemTest {
 protected:
  void SetUp() override {
    TModemTest::SetUp();
    Terminal("SIMCOM");
    m = Crear();
    // A fatal failure in SetUp keeps the test body from running, so each test can count on a modem
    // that is already watched. The commands are cleared next, so that counts cover only what the
    // call causes.
    ASSERT_GT(Hasta(*m, TEstadoModem::kVigilando), 0);
    linea->ClearCommands();
  }

  TModem::Dependencias Dependencias() override {
    TModem::Dependencias d = TModemTest::Dependencias();
    // Stands in for the database insert and keeps what it was given: port, caller's number,
    // terminal's own number. The flags are read at each call, so a test can set them after the
    // modem is made. With grabacion_lanza it throws before keeping anything.
    d.grabar = [this](const std::string& p, const std::string& tel, const std::string& ter,
                      TFLog&) {
      if (grabacion_lanza) throw std::runtime_error("fallo inesperado");
      contactos.push_back({p, tel, ter});
      return grabacion_funciona;
    };
    return d;
  }

  // The terminal lists `lineas` as its current calls until ATH.
  void Llamada(const std::string& lineas) {
    // An empty list is answered by a bare OK: the query works but there is no call any more.
    linea->On("AT+CLCC", lineas.empty() ? OK : Respuesta(lineas));
  }

  std::unique_ptr<TModem> m;
  std::vector<std::vector<std::string>> contactos;
  bool grabacion_funciona = true;
  bool grabacion_lanza = false;
};

TEST_F(TModemLlamadaTest, RingIsReadHungUpAndStoredOnce) {
  Llamada("+CLCC: 1,1,4,0,0,\"600999888\",129");
  linea->Inject("\r\nRING\r\n");
  m->TimerAutoTimer();
  ASSERT_EQ(contactos.size(), 1u);
  EXPECT_EQ(contactos[0], (std::vector<std::string>{"COM3", "600999888", "600111222"}));
  EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
  EXPECT_EQ(m->cuenta_llamadas(), 1);
  EXPECT_TRUE(EnOrden(linea->Commands(), {"AT+CLCC", "ATH"}));
  EXPECT_EQ(Cuenta("ATA"), 0);
  EXPECT_THAT(Log(), Contains("[2] CONTACTO DESDE TELéFONO 600999888 EN TERMINAL 600111222"));
  // The next rings of the same call were answered by the hang-up: no second contact.
  m->TimerAutoTimer();
  EXPECT_EQ(contactos.size(), 1u);
}

TEST_F(TModemLlamadaTest, RingTakenInByAnotherExchangeIsNotLost) {
  // The ring arrives while the SIM check runs: its purge read takes it in and the
  // exchange clears the answer fields.
  config.segundos_sim = 1;
  Llamada("+CLCC: 1,1,4,0,0,\"600999888\",129");
  linea->On("AT+CSMINS?", "\r\nRING\r\n" + Respuesta("+CSMINS: 0,1"));
  // The ring only comes with the answer to the SIM check, and the tick that runs the check depends
  // on segundos_sim, hence the loop. It stops at the first contact.
  for (int i = 0; i < 5 && contactos.empty(); ++i) m->TimerAutoTimer();
  ASSERT_EQ(contactos.size(), 1u);
  EXPECT_EQ(contactos[0][1], "600999888");
}

TEST_F(TModemLlamadaTest, CallerIdAfterTheRingStillGivesACall) {
  Llamada("+CLCC: 1,1,4,0,0,\"600999888\",129");
  // The caller id line is the last one received, not RING, so the call must be recognised even
  // when RING is no longer the latest line.
  linea->Inject("\r\nRING\r\n\r\n+CLIP: \"600999888\",129,\"\",,\"\",0\r\n");
  m->TimerAutoTimer();
  ASSERT_EQ(contactos.size(), 1u);
  EXPECT_EQ(contactos[0][1], "600999888");
}

TEST_F(TModemLlamadaTest, CallerWhoGaveUpIsStoredWithTheCallerIdNumber) {
  Llamada("");  // AT+CLCC lists no call any more
  linea->Inject("\r\nRING\r\n\r\n+CLIP: \"600777666\",129\r\n\r\nNO CARRIER\r\n");
  m->TimerAutoTimer();
  ASSERT_EQ(contactos.size(), 1u);
  EXPECT_EQ(contactos[0][1], "600777666");
  // The caller id line proved the call: the list is not asked again and again.
  EXPECT_EQ(Cuenta("AT+CLCC"), 1);
}

TEST_F(TModemLlamadaTest, WithheldCallerIsStoredEmpty) {
  Llamada("");
  linea->Inject("\r\nRING\r\n\r\n+CLIP: \"\",128\r\n");
  m->TimerAutoTimer();
  ASSERT_EQ(contactos.size(), 1u);
  // A caller without a number still counts as one contact, stored with an empty number and not
  // dropped.
  EXPECT_EQ(contactos[0][1], "");
}

TEST_F(TModemLlamadaTest, AnsweringFirstWhenAsked) {
  config.Check_descolgar = true;
  Llamada("+CLCC: 1,1,4,0,0,\"600999888\",129");
  linea->Inject("\r\nRING\r\n");
  const auto antes = reloj.Monotonic();
  m->TimerAutoTimer();
  EXPECT_TRUE(EnOrden(linea->Commands(), {"AT+CLCC", "ATA", "ATH"}));
  // Measured on the fixture's clock: the call is held for at least two seconds before ATH, all
  // inside one tick.
  EXPECT_GE(reloj.Monotonic() - antes, std::chrono::seconds(2));
  EXPECT_THAT(Log(), Contains("[3] DESCOLGANDO ..."));
}

TEST_F(TModemLlamadaTest, FailedInsertIsSaidInTheLog) {
  grabacion_funciona = false;
  Llamada("+CLCC: 1,1,4,0,0,\"600999888\",129");
  linea->Inject("\r\nRING\r\n");
  m->TimerAutoTimer();
  EXPECT_THAT(Log(), Contains("[2] ERROR AL INSERTAR REGISTRO EN BBDD"));
  EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
}

TEST_F(TModemLlamadaTest, HandlingThatFailsGoesBackToWatching) {
  grabacion_lanza = true;
  Llamada("+CLCC: 1,1,4,0,0,\"600999888\",129");
  linea->Inject("\r\nRING\r\n");
  m->TimerAutoTimer();
  EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
  // The exception ends the handling but also clears the pending call; otherwise the modem would
  // return to watching with the same call still to handle.
  EXPECT_FALSE(m->LlamadaPendiente());
}

TEST_F(TModemLlamadaTest, LineLostDuringTheCallStillStoresItAndSearchesAgain) {
  // Drops the terminal's scripted answers so that the function below answers every command. It
  // breaks the line at AT+CLCC, so the number can come only from the caller id already received;
  // the contact is stored first and the port is then closed for a new search.
  linea->ClearRules();
  linea->OnCommand([this](const std::string& c) -> std::optional<std::string> {
    if (c == "AT+CLCC") linea->SetLineError(true);  // the device goes while it is asked
    return std::string(OK);
  });
  linea->Inject("\r\nRING\r\n\r\n+CLIP: \"600777666\",129\r\n");
  m->TimerAutoTimer();
  ASSERT_EQ(contactos.size(), 1u);
  EXPECT_EQ(contactos[0][1], "600777666");
  EXPECT_EQ(m->Estado(), TEstadoModem::kBuscando);
  EXPECT_FALSE(linea->IsOpen());
}

TEST_F(TModemLlamadaTest, RingsDuringTheSetUpAreNotCalls) {
  // A second modem on the same scripted line. The ring is waiting before its first command, so it
  // is read during the set-up and must not be left as a pending call.
  auto otro = Crear();
  linea->Inject("\r\nRING\r\n");
  ASSERT_GT(Hasta(*otro, TEstadoModem::kVigilando), 0);
  otro->TimerAutoTimer();
  EXPECT_FALSE(otro->LlamadaPendiente());
  EXPECT_TRUE(contactos.empty());
}

TEST_F(TModemLlamadaTest, CallerStillRingingAfterTheSetUpIsStored) {
  // The last RING came during the set-up, once the caller id was on; the caller gives up
  // before the next one.
  Llamada("+CLCC: 1,1,4,0,0,\"600999888\",129");
  // Here the ring arrives with the answer to a set-up command and AT+CLCC still lists the call, so
  // the first watched tick stores it. In the test above the ring comes before the set-up has
  // begun.
  linea->On("AT+CMEE=1", "\r\nRING\r\n" + OK);
  auto otro = Crear();
  ASSERT_GT(Hasta(*otro, TEstadoModem::kVigilando), 0);
  otro->TimerAutoTimer();
  ASSERT_EQ(contactos.size(), 1u);
  EXPECT_EQ(contactos[0][1], "600999888");
}

}  // namespace

namespace {

TEST_F(TModemLlamadaTest, RingThatSpoilsTheSimCheckIsACallNotALostSim) {
  config.segundos_sim = 1;
  Llamada("+CLCC: 1,1,4,0,0,\"600999888\",129");
  // The ring comes last, after the answer: the check's last line is "RING", not "OK".
  linea->On("AT+CSMINS?", Respuesta("+CSMINS: 0,1") + "\r\nRING\r\n");
  for (int i = 0; i < 5 && contactos.empty(); ++i) m->TimerAutoTimer();
  ASSERT_EQ(contactos.size(), 1u);
  // The third field shows that the SIM was not taken as lost: going back to waiting would have
  // cleared the terminal's own number.
  EXPECT_EQ(contactos[0], (std::vector<std::string>{"COM3", "600999888", "600111222"}));
  EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
  // The next check, undisturbed, finds the SIM.
  linea->On("AT+CSMINS?", Respuesta("+CSMINS: 0,1"));
  for (int i = 0; i < 4; ++i) m->TimerAutoTimer();
  EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
  EXPECT_EQ(contactos.size(), 1u);
}

}  // namespace
