// SMS centre, incoming and outgoing messages and call forwarding of a watched terminal, on
// virtual time.
#include <atomic>
#include <functional>
#include <thread>

#include "unit/modem/modem_fixture.h"

namespace {

using namespace serie_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A listing of unread messages as a SIMCOM terminal writes it in text mode.
std::string Listado(const std::vector<std::tuple<std::string, std::string, std::string>>& sms) {
  std::string r;
  for (const auto& [indice, remitente, texto] : sms)
    r += "\r\n+CMGL: " + indice + ",\"REC UNREAD\",\"" + remitente +
         "\",,\"26/12/16,10:00:00+04\"" + "\r\n" + texto;
  return r + "\r\n\r\nOK\r\n";
}

class TModemSmsTest : public TModemTest {
 protected:
  void SetUp() override {
    TModemTest::SetUp();
    Terminal("SIMCOM");
    linea->On("AT+CSCA?", Respuesta("+CSCA: \"+34609090999\",145"));
    linea->On("AT+CMGS=\"600111333\"", "\r\n> ");
    m = Crear();
    ASSERT_GT(Hasta(*m, TEstadoModem::kVigilando), 0);
    linea->ClearCommands();
  }

  // What the terminal lists as unread.
  void Mensajes(const std::string& listado) { linea->On("AT+CMGL=\"REC UNREAD\"", listado); }

  std::vector<std::string> Recibidos() const {
    std::vector<std::string> r;
    for (const auto& l : Log())
      if (l.find("RECIBIDO SMS") != std::string::npos) r.push_back(l);
    return r;
  }
  std::vector<std::string> Borrados() const {
    std::vector<std::string> r;
    for (const auto& c : linea->Commands())
      if (c.rfind("AT+CMGD=", 0) == 0) r.push_back(c);
    return r;
  }

  std::unique_ptr<TModem> m;
};

TEST_F(TModemSmsTest, SetUpReadsTheSmsCentre) {
  EXPECT_EQ(m->CentroSMS(), "+34609090999");
  struct Caso {
    std::string respuesta;
    std::string centro;
    long intentos;
  };
  for (const Caso& c : {
           Caso{Respuesta("+CSCA: \"+34607003110\",145"), "+34607003110", 1},
           Caso{Respuesta("+CSCA: \"\",129"), "", 3}, Caso{Respuesta("+CSCA: 607003110"), "", 3},
           Caso{"\r\n+CMS ERROR: 330\r\n", "", 3}, Caso{"", "", 3},  // silent
       }) {
    linea->On("AT+CSCA?", c.respuesta);
    linea->ClearCommands();
    m->LeerCentroSMS();
    EXPECT_EQ(m->CentroSMS(), c.centro) << c.respuesta;
    EXPECT_EQ(Cuenta("AT+CSCA?"), c.intentos) << c.respuesta;
  }
}

// A step tried again waits kPausaReintento before each new try, and tries no more than its
// table allows.
TEST_F(TModemSmsTest, RetriesComeAPauseApart) {
  using std::chrono::milliseconds;
  const milliseconds pausa(TModem::kPausaReintento), plazo(config.retardo_at.load());
  linea->On("AT+CSCA?", "");                  // silent: every try waits the time allowed
  linea->On("AT+CCFC=5,4", "\r\nERROR\r\n");  // refused at once
  const struct {
    const char* nombre;
    std::function<void()> paso;
    const char* comando;
    milliseconds duracion;
  } casos[] = {
      {"silent", [&] { m->LeerCentroSMS(); }, "AT+CSCA?", 3 * plazo + 2 * pausa},
      {"refused", [&] { m->QuitarDesvios(); }, "AT+CCFC=5,4", 2 * pausa},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    linea->ClearCommands();
    const auto desde = reloj.Monotonic();
    c.paso();
    const auto duracion = reloj.Monotonic() - desde;
    EXPECT_EQ(Cuenta(c.comando), 3);
    EXPECT_GE(duracion, c.duracion);
    EXPECT_LT(duracion, c.duracion + 20ms);
  }
}

TEST_F(TModemSmsTest, SettingTheSmsCentre) {
  EXPECT_TRUE(m->GrabarCentroSMS("+34607003110"));
  EXPECT_EQ(m->CentroSMS(), "+34607003110");
  EXPECT_THAT(linea->Commands(), Contains("AT+CSCA=\"+34607003110\""));

  linea->On("AT+CSCA=\"+34600000000\"", "\r\nERROR\r\n");
  EXPECT_FALSE(m->GrabarCentroSMS("+34600000000"));
  EXPECT_EQ(m->CentroSMS(), "+34607003110");

  // A number that could end the command line is not sent at all.
  linea->ClearCommands();
  EXPECT_FALSE(m->GrabarCentroSMS("600\";+CMGD=1,4"));
  EXPECT_TRUE(linea->Commands().empty());
  EXPECT_THAT(Log(), Contains("[2] ERROR EN GRABARCENTROSMS:NUMERO NO VALIDO"));
}

TEST_F(TModemSmsTest, UnreadMessagesAreAllLoggedAndDeletedInOneReading) {
  config.Check_rx_mensajes = true;
  Mensajes(Listado({{"1", "+34600111222", "Hola, \"amigo\", \xBFqu\xE9 tal?"},
                    {"2", "600333444", "segundo,,mensaje"}}));
  const auto desde = reloj.Monotonic();
  for (int i = 0; i < 200 && Borrados().size() < 2; ++i) Paso(*m);
  // About every 50 seconds while watched.
  EXPECT_GT(reloj.Monotonic() - desde, 50s);
  EXPECT_LT(reloj.Monotonic() - desde, 55s);
  EXPECT_EQ(Recibidos(), (std::vector<std::string>{
                             "[7] RECIBIDO SMS DESDE +34600111222: HOLA, \"AMIGO\", ¿QUé TAL?",
                             "[7] RECIBIDO SMS DESDE 600333444: SEGUNDO,,MENSAJE"}));
  EXPECT_EQ(Borrados(), (std::vector<std::string>{"AT+CMGD=1", "AT+CMGD=2"}));
  EXPECT_TRUE(EnOrden(linea->Commands(),
                      {"AT+CMGF=1", "AT+CMGL=\"REC UNREAD\"", "AT+CMGD=1", "AT+CMGD=2"}));
  EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);

  // The next reading, a period later, finds nothing: what was listed is marked read.
  Mensajes(OK);
  linea->ClearCommands();
  for (int i = 0; i < 100 && Cuenta("AT+CMGL=\"REC UNREAD\"") == 0; ++i) Paso(*m);
  EXPECT_EQ(Cuenta("AT+CMGL=\"REC UNREAD\""), 1);
  EXPECT_EQ(Recibidos().size(), 2u);
  EXPECT_TRUE(Borrados().empty());
}

// A shorter period between readings, as the tests' build of the program gives it, is counted
// in ticks the same way.
class TModemSmsPeriodoTest : public TModemSmsTest {
 protected:
  TModem::Dependencias Dependencias() override {
    TModem::Dependencias d = TModemSmsTest::Dependencias();
    d.plazos.lectura_sms = 5s;
    return d;
  }
};

TEST_F(TModemSmsPeriodoTest, AShorterPeriodIsKept) {
  config.Check_rx_mensajes = true;
  Mensajes(Listado({{"1", "600333444", "uno"}}));
  const auto desde = reloj.Monotonic();
  for (int i = 0; i < 100 && Borrados().empty(); ++i) Paso(*m);
  // Seven ticks of 750 ms and what their exchanges take.
  EXPECT_GT(reloj.Monotonic() - desde, 5s);
  EXPECT_LT(reloj.Monotonic() - desde, 6s);
  EXPECT_EQ(Borrados(), std::vector<std::string>{"AT+CMGD=1"});
}

TEST_F(TModemSmsTest, NoReadingWhenTurnedOff) {
  Mensajes(Listado({{"1", "600", "x"}}));
  for (int i = 0; i < 200; ++i) Paso(*m);
  EXPECT_EQ(Cuenta("AT+CMGL=\"REC UNREAD\""), 0);
}

TEST_F(TModemSmsTest, OddListings) {
  const std::string largo(3000, 'k');
  std::string lleno;
  std::vector<std::string> todos;
  for (int i = 1; i <= 30; ++i) {
    lleno += "\r\n+CMGL: " + std::to_string(i) +
             ",\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"" + "\r\n" +
             std::string(150, 'a' + i % 26);
    todos.push_back("AT+CMGD=" + std::to_string(i));
  }
  lleno += "\r\n\r\nOK\r\n";
  struct Caso {
    std::string nombre;
    std::string listado;
    size_t recibidos;
    std::vector<std::string> borrados;
    std::string linea;  // one log line expected, "" for none in particular
  };
  for (const Caso& c : {
           Caso{"empty text",
                Listado({{"4", "600", ""}}),
                1,
                {"AT+CMGD=4"},
                "[7] RECIBIDO SMS DESDE 600: "},
           Caso{"index no number",
                Listado({{"x", "600", "hola"}, {"5", "601", "adios"}}),
                2,
                {"AT+CMGD=5"},
                "[7] RECIBIDO SMS DESDE 600: HOLA"},
           Caso{"several KiB",
                Listado({{"6", "600", largo}}),
                1,
                {"AT+CMGD=6"},
                "[7] RECIBIDO SMS DESDE 600: " + orv::ToUpperAscii(largo)},
           Caso{"a full SIM", lleno, 30, todos, ""},
           Caso{"header with a name field",
                "\r\n+CMGL: 7,\"REC UNREAD\",\"600\",\"Ana\",\"26/12/16,10:00:00+04\"\r\nhola"
                "\r\n\r\nOK\r\n",
                1,
                {"AT+CMGD=7"},
                "[7] RECIBIDO SMS DESDE 600: HOLA"},
           Caso{"no header", "\r\nhola\r\n\r\nOK\r\n", 0, {}, ""},
           Caso{"a text that holds a header",
                Listado({{"8", "600",
                          "mira: +CMGL: 9,\"REC UNREAD\",\"601\",,\"26/12/16,10:00:00+04\""}}),
                1,
                {"AT+CMGD=8"},
                ""},
           Caso{"a text line that is OK",
                Listado({{"10", "600", "todo bien?\r\nOK"}, {"11", "601", "siguiente"}}),
                2,
                {"AT+CMGD=10", "AT+CMGD=11"},
                "[7] RECIBIDO SMS DESDE 600: TODO BIEN? / OK"},
           Caso{"a text of several lines",
                Listado({{"12", "600", "uno\r\ndos\r\ntres"}}),
                1,
                {"AT+CMGD=12"},
                "[7] RECIBIDO SMS DESDE 600: UNO / DOS / TRES"},
           Caso{"one slot listed twice",
                Listado({{"13", "600", "a"}, {"13", "600", "a"}}),
                2,
                {"AT+CMGD=13"},
                ""},
           Caso{"error", "\r\n+CMS ERROR: 302\r\n", 0, {}, ""},
           Caso{"silent", "", 0, {}, ""},
       }) {
    const size_t antes = Recibidos().size();
    linea->ClearCommands();
    Mensajes(c.listado);
    m->LeerSMS();
    EXPECT_EQ(Recibidos().size() - antes, c.recibidos) << c.nombre;
    EXPECT_EQ(Borrados(), c.borrados) << c.nombre;
    if (!c.linea.empty()) {
      EXPECT_THAT(Log(), Contains(c.linea)) << c.nombre;
    }
    EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando) << c.nombre;
  }
}

TEST_F(TModemSmsTest, ConfirmedSending) {
  linea->On("Hola, (amigo) -\x1A", "\r\n+CMGS: 7\r\n\r\nOK\r\n");
  EXPECT_TRUE(m->EnviarSMS("600111333", "Hola, [amigo] \xC2\xB7"));
  EXPECT_EQ(m->cuenta_sms(), 1);
  EXPECT_EQ(m->errores_sms(), 0);
  EXPECT_FALSE(m->EsperandoReset());
  EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
  EXPECT_EQ(m->Icono(), TIconoModem::kConectado);
  EXPECT_TRUE(
      EnOrden(linea->Commands(), {"AT+CMGF=1", "AT+CMGS=\"600111333\"", "Hola, (amigo) -\x1A"}));
  EXPECT_TRUE(
      EnOrden(Log(), {"[5] ENVIANDO MENSAJE AL 600111333 ...", "[5] SMS ENVIADO: HOLA, [AMIGO] ·"}))
      << ::testing::PrintToString(Log());
  // Watched again at the next step.
  Paso(*m);
  EXPECT_EQ(m->MensajeEstado(), "Terminal conectado. 600111222 MOVISTAR");
}

TEST_F(TModemSmsTest, UnconfirmedSendingEndsWithTheWatchdog) {
  // The text is taken, the network never answers.
  const auto desde = reloj.Monotonic();
  EXPECT_FALSE(m->EnviarSMS("600111333", "Hola"));
  const auto duracion = reloj.Monotonic() - desde;
  EXPECT_GE(duracion, 16s);
  EXPECT_LT(duracion, 17s);
  EXPECT_EQ(m->cuenta_sms(), 1);
  EXPECT_EQ(m->errores_sms(), 1);
  EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando);
  EXPECT_FALSE(m->EsperandoReset());
  EXPECT_TRUE(EnOrden(linea->Commands(), {"AT+CMGS=\"600111333\"", "Hola\x1A", "ATH"}));
  EXPECT_TRUE(EnOrden(Log(), {"[5] RESET EN ESTADO 5", "[2] ERROR ENVíO SMS: HOLA"}))
      << ::testing::PrintToString(Log());
}

TEST_F(TModemSmsTest, SendingsThatEndWithoutDelivery) {
  struct Caso {
    std::string nombre, destino, texto;
    std::string respuesta;  // to the text
    int cuenta, errores;
    bool escrito;  // anything written to the terminal
  };
  linea->On("AT+CMGS=\"600999999\"", "\r\nERROR\r\n");
  for (const Caso& c : {
           Caso{"refused", "600111333", "Hola", "\r\n+CMS ERROR: 500\r\n", 1, 1, true},
           Caso{"error", "600111333", "Hola", "\r\nERROR\r\n", 1, 1, true},
           Caso{"no prompt", "600999999", "Hola", "", 0, 0, true},
           Caso{"number 0", "0", "Hola", "", 0, 0, false},
           Caso{"number that ends the command", "600\";ATD1;", "Hola", "", 0, 0, false},
       }) {
    const int32_t cuenta = m->cuenta_sms(), errores = m->errores_sms();
    linea->On(c.texto + "\x1A", c.respuesta);
    const std::string antes = linea->Written();
    const auto desde = reloj.Monotonic();
    EXPECT_FALSE(m->EnviarSMS(c.destino, c.texto)) << c.nombre;
    EXPECT_LT(reloj.Monotonic() - desde, 2s) << c.nombre;  // no wait for the watchdog
    EXPECT_EQ(m->cuenta_sms() - cuenta, c.cuenta) << c.nombre;
    EXPECT_EQ(m->errores_sms() - errores, c.errores) << c.nombre;
    EXPECT_EQ(linea->Written() != antes, c.escrito) << c.nombre;
    EXPECT_FALSE(m->EsperandoReset()) << c.nombre;
    EXPECT_EQ(m->Estado(), TEstadoModem::kVigilando) << c.nombre;
  }
  EXPECT_THAT(Log(), Not(Contains(HasSubstr("RESET EN ESTADO"))));
}

TEST_F(TModemSmsTest, TextCannotEndItselfAndRunCommands) {
  linea->On("HolaATD600;\x1A", "\r\n+CMGS: 8\r\n\r\nOK\r\n");
  EXPECT_TRUE(m->EnviarSMS("600111333",
                           "Hola\x1A"
                           "ATD600;\x1B"));
  EXPECT_THAT(linea->Commands(), Not(Contains("ATD600;")));
  EXPECT_THAT(linea->Commands(), Contains("HolaATD600;\x1A"));
}

TEST_F(TModemSmsTest, ForwardingState) {
  struct Caso {
    std::string sin_respuesta, ocupado;  // answers to AT+CCFC=2,2 and AT+CCFC=1,2
    std::string numero;
    long consultas;
  };
  for (const Caso& c : {
           Caso{Respuesta("+CCFC: 1,1,\"+34600999888\",145"), "", "+34600999888", 1},
           Caso{Respuesta("+CCFC: 0,1"), Respuesta("+CCFC: 1,1,\"600777666\",129"), "*", 1},
           Caso{Respuesta("+CCFC: 0,1"), Respuesta("+CCFC: 0,1"), "", 1},
           Caso{Respuesta("+CCFC: 1,1"), "", "", 1},
           // One line a class, voice not first (Quectel M95).
           Caso{Respuesta("+CCFC: 0,2\r\n\r\n+CCFC: 1,1,\"+34600999888\",145"), "", "+34600999888",
                1},
           Caso{Respuesta("+CCFC: 1,1,600999888,129"), "", "", 1},
           Caso{"\r\n+CME ERROR: 30\r\n", "", "", 1},  // any answer ends the attempts
           Caso{"", "", "", 3},                        // silent
       }) {
    linea->On("AT+CCFC=2,2", c.sin_respuesta);
    linea->On("AT+CCFC=1,2", c.ocupado.empty() ? "\r\nERROR\r\n" : c.ocupado);
    ASSERT_TRUE(m->QuitarDesvios());  // none known before the reading
    ASSERT_EQ(m->NumeroDesvios(), "");
    linea->ClearCommands();
    m->LeerDesvios();
    EXPECT_EQ(m->NumeroDesvios(), c.numero) << c.sin_respuesta;
    EXPECT_EQ(Cuenta("AT+CCFC=2,2"), c.consultas) << c.sin_respuesta;
  }
}

TEST_F(TModemSmsTest, SetUpReadsForwardingOnlyWhenAllowed) {
  linea->On("AT+CCFC=2,2", Respuesta("+CCFC: 1,1,\"600999888\",129"));
  for (bool leer : {false, true}) {
    m.reset();
    linea->ClearCommands();
    config.check_nodesvios = !leer;
    m = Crear();
    ASSERT_GT(Hasta(*m, TEstadoModem::kVigilando), 0);
    EXPECT_EQ(Cuenta("AT+CCFC=2,2"), leer ? 1 : 0);
    EXPECT_EQ(m->NumeroDesvios(), leer ? "600999888" : "");
  }
}

TEST_F(TModemSmsTest, SettingAndRemovingForwarding) {
  EXPECT_TRUE(m->GrabarDesvios("600999888"));
  EXPECT_EQ(m->NumeroDesvios(), "600999888");
  EXPECT_EQ(linea->Commands(),
            (std::vector<std::string>{"AT+CCFC=5,4", "AT+CCFC=5,3,\"600999888\""}));

  linea->On("AT+CCFC=5,3,\"600111000\"", "\r\n+CME ERROR: 30\r\n");
  linea->ClearCommands();
  EXPECT_FALSE(m->GrabarDesvios("600111000"));
  EXPECT_EQ(Cuenta("AT+CCFC=5,3,\"600111000\""), 3);
  EXPECT_EQ(m->NumeroDesvios(), "600999888");

  linea->ClearCommands();
  EXPECT_FALSE(m->GrabarDesvios("600\",,ATD1;"));
  EXPECT_TRUE(linea->Commands().empty());

  linea->On("AT+CCFC=5,4", "\r\nERROR\r\n");
  EXPECT_FALSE(m->QuitarDesvios());
  EXPECT_EQ(Cuenta("AT+CCFC=5,4"), 3);
  EXPECT_EQ(m->NumeroDesvios(), "600999888");
  linea->On("AT+CCFC=5,4", OK);
  EXPECT_TRUE(m->QuitarDesvios());
  EXPECT_EQ(m->NumeroDesvios(), "");
}

// The operator tools run on their caller's thread while the modem's thread keeps working the
// same port: a command of one must never come between the commands of the other.
TEST_F(TModemTest, OperatorToolsAndTheModemThreadTakeTurnsOnThePort) {
  ManualClock tiempo(ManualClock::Mode::kManual);
  Terminal("SIMCOM");
  config.segundos_sim = 1;  // the thread checks the SIM every other step
  linea->On("AT+CMGS=\"600111333\"", "\r\n> ");
  linea->On("Hola\x1A", "\r\n+CMGS: 1\r\n\r\nOK\r\n");
  // Virtual time runs about ten times as fast as real time, for both threads.
  std::atomic<bool> fin{false};
  std::thread reloj_hilo([&] {
    while (!fin) {
      tiempo.Advance(10ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto m = Crear(tiempo);
  m->ArrancarModem();
  for (int i = 0; i < 3000 && m->Estado() != TEstadoModem::kVigilando; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(m->Estado(), TEstadoModem::kVigilando);
  linea->ClearCommands();
  int correctas = 0;
  for (int i = 0; i < 15; ++i) {
    const long comprobaciones = Cuenta("AT+CSMINS?");
    correctas += m->EnviarSMS("600111333", "Hola");
    correctas += m->GrabarDesvios("600999888");
    // However loaded the machine, the thread gets its turn between two rounds.
    for (int espera = 0; espera < 20000 && Cuenta("AT+CSMINS?") == comprobaciones; ++espera)
      std::this_thread::sleep_for(1ms);
  }
  const auto c = linea->Commands();
  m.reset();
  fin = true;
  reloj_hilo.join();

  EXPECT_EQ(correctas, 30);
  for (size_t i = 0; i + 1 < c.size(); ++i) {
    if (c[i] == "AT+CMGS=\"600111333\"") {
      EXPECT_EQ(c[i + 1], "Hola\x1A") << "after command " << i;
    }
    if (c[i] == "AT+CCFC=5,4") {
      EXPECT_EQ(c[i + 1], "AT+CCFC=5,3,\"600999888\"") << "after command " << i;
    }
  }
  // The thread did work between every two rounds.
  EXPECT_GE(std::count(c.begin(), c.end(), "AT+CSMINS?"), 15);
}

}  // namespace
