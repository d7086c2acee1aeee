// The AT channel on its own, against a scripted terminal on virtual time: bytes become lines,
// an answer ends at its final result (a maker's own among them once registered) or at the
// time allowed, and unsolicited lines reach the handler of their prefix wherever they fall.
#include "service/modem/canal_at.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "service/modem/no_solicitados.h"
#include "support/manual_clock.h"
#include "support/scripted_port.h"

namespace {

using namespace std::chrono_literals;
using orv::test::ManualClock;
using orv::test::ScriptedPort;
using orv::test::ScriptedPortState;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Wraps information lines as a terminal sends them, with the final OK in a line of its own: "+CSQ:
// 20,0" becomes "\r\n+CSQ: 20,0\r\n\r\nOK\r\n".
std::string Respuesta(const std::string& lineas) {
  return "\r\n" + lineas + "\r\n\r\nOK\r\n";
}

// Puts a channel over a scripted port and keeps hold of what surrounds it: the port's state, the
// clock, the stop source and what the callbacks record. Tests script answers with On or OnPrefix,
// or push bytes with Inject, and then run Intercambiar or Leer and look at the channel's answer.
class ModemCanalAT : public ::testing::Test {
 protected:
  // The channel takes the port itself; linea stays shared with the test, which can go on scripting
  // it and see whether it was closed.
  void SetUp() override { canal.Abrir(std::make_unique<ScriptedPort>(linea)); }

  // The prompt flag follows from the accepted set, so a test states once what it waits for and the
  // two cannot disagree.
  static TEsperaAT Espera(TFinales acepta = kEsperaOk, std::chrono::milliseconds plazo = 550ms) {
    return {.acepta = acepta, .plazo = plazo, .prompt = acepta.Tiene(TFinal::kPrompt)};
  }
  // The exchange's time, on the virtual clock.
  std::chrono::milliseconds Duracion(const std::string& comando, const TEsperaAT& espera,
                                     bool* visto = nullptr) {
    const auto inicio = reloj.Monotonic();
    const bool v = canal.Intercambiar(comando, espera);
    if (visto) *visto = v;
    return std::chrono::duration_cast<std::chrono::milliseconds>(reloj.Monotonic() - inicio);
  }

  std::shared_ptr<ScriptedPortState> linea = std::make_shared<ScriptedPortState>();
  ManualClock reloj{ManualClock::Mode::kAuto};
  std::stop_source parar;
  std::atomic<bool> depuracion{false};
  std::vector<std::string> log;
  int perdidos = 0;
  // Declared last on purpose: the clock, token and flag it is given exist by then, and it is
  // destroyed before log and perdidos, which its callbacks reach through this.
  TCanalAT canal{reloj,
                 parar.get_token(),
                 depuracion,
                 {.anotar = [this](const std::string& t) { log.push_back(t); },
                  .perdido = [this] { ++perdidos; }}};
};

TEST_F(ModemCanalAT, SplitLinesAreReadAsTheTerminalMeantThem) {
  struct Caso {
    std::string nombre;
    std::string bytes;
    std::vector<std::string> lineas;
    std::string final;
  };
  for (const Caso& c : {
           Caso{"bare line feeds", "\n+X: 1\n\nOK\n", {"+X: 1"}, "OK"},
           Caso{"banner in the middle",
                "\r\nCall Ready\r\n\r\n+X: 1\r\n\r\nOK\r\n",
                {"+X: 1"},
                "OK"},
           Caso{"final not closed", "\r\n+X: 1\r\n\r\nOK", {"+X: 1"}, ""},
           Caso{"prompt of another command", "\r\n> \r\nOK\r\n", {">"}, "OK"},
           Caso{"blanks around a line", "\r\n  +X: 1 \t\r\n\r\n OK\r\n", {"+X: 1"}, "OK"},
       }) {
    SCOPED_TRACE(c.nombre);
    linea->On("AT+X", c.bytes);
    // The result is not checked, because the case whose OK lacks a line end never sees its final
    // result.
    canal.Intercambiar("AT+X", Espera());
    // Blanks around a line are cut and "Call Ready" is left out. The prompt case does not await a
    // prompt, so its "> " waits for the line end and becomes the plain line ">". An OK without a
    // line end is not a line yet, which leaves final empty.
    EXPECT_EQ(canal.Respuesta().lineas, c.lineas);
    EXPECT_EQ(canal.Respuesta().final, c.final);
  }
}

// The answer's lines, its final result and the echo, and the answer as the log shows it:
// its result (the final result, or else its last line) and the lines before it.
TEST_F(ModemCanalAT, AnswerLinesFinalResultAndEcho) {
  // The nine-byte case loses its NUL and its \x01 but keeps \x7f, so the line is "OK\x7f" and not
  // a final result. In the same way OKAY is an ordinary line: a final result is not recognised by
  // its first letters alone.
  struct Caso {
    std::string bytes;
    std::vector<std::string> lineas;
    std::string final, eco;
    std::string ultima, anteriores;
  };
  for (const Caso& c : {
           Caso{"\r\n+CPAS: 0\r\n\r\nOK\r\n", {"+CPAS: 0"}, "OK", "", "OK", "+CPAS: 0"},
           Caso{"AT+X\r\r\nOK\r\n", {}, "OK", "AT+X", "OK", ""},  // echo still on
           Caso{"\r\nCall Ready\r\n", {}, "", "", "", ""},        // never an answer
           Caso{"\r\nA\r\n\r\nB\r\n\r\nOK\r\n", {"A", "B"}, "OK", "", "OK", "A\r\nB"},
           Caso{"\r\nOKAY\r\n", {"OKAY"}, "", "", "OKAY", ""},
           Caso{"\r\nhalf", {}, "", "", "", ""},  // not closed: not a line yet
           Caso{std::string("\r\n\0\x01OK\x7f\r\n", 9), {"OK\x7f"}, "", "", "OK\x7f", ""},
           // An echo after the answer began is a line of it.
           Caso{"\r\nA\r\nAT+X\r\n\r\nOK\r\n", {"A", "AT+X"}, "OK", "", "OK", "A\r\nAT+X"},
       }) {
    // Makes control characters readable in a failure message.
    const std::string caso = ::testing::PrintToString(c.bytes);
    linea->On("AT+X", c.bytes);
    canal.Intercambiar("AT+X", Espera());
    EXPECT_EQ(canal.Respuesta().lineas, c.lineas) << caso;
    EXPECT_EQ(canal.Respuesta().final, c.final) << caso;
    EXPECT_EQ(canal.Respuesta().eco, c.eco) << caso;
    // With a final result, ultima is that result and the lines are joined by CR LF: A, B and OK
    // give "OK" and "A\r\nB". With none, the last line moves up to ultima and is missing from
    // anteriores, as OKAY shows.
    const TCanalAT::TTextoRespuesta texto = TCanalAT::ComoTexto(canal.Respuesta());
    EXPECT_EQ(texto.ultima, c.ultima) << caso;
    EXPECT_EQ(texto.anteriores, c.anteriores) << caso;
  }
}

TEST_F(ModemCanalAT, AnAnswerEndsAtItsFinalResultAtOnce) {
  struct Caso {
    std::string nombre;
    std::string comando;
    std::string respuesta;
    TFinales acepta;
    bool visto;
    std::string final;
  };
  for (const Caso& c : {
           Caso{"ok", "AT+CSQ", Respuesta("+CSQ: 20,0"), kEsperaOk, true, "OK"},
           Caso{"error", "AT+CSQ", "\r\nERROR\r\n", kEsperaOk, false, "ERROR"},
           Caso{"cme error", "AT+CPIN?", "\r\n+CME ERROR: 10\r\n", kEsperaRespuesta, true,
                "+CME ERROR: 10"},
           Caso{"cms error", "AT+CMGS=\"600\"", "\r\n+CMS ERROR: 500\r\n", kEsperaPrompt, false,
                "+CMS ERROR: 500"},
           Caso{"prompt", "AT+CMGS=\"600\"", "\r\n> ", kEsperaPrompt, true, ">"},
           Caso{"busy", "ATD600111222;", "\r\nBUSY\r\n", kEsperaOk, false, "BUSY"},
           Caso{"no carrier on dial", "ATD600111222;", "\r\nNO CARRIER\r\n", kEsperaOk, false,
                "NO CARRIER"},
           Caso{"connect on answer", "ATA", "\r\nCONNECT 9600\r\n", kEsperaNoRechazo, true,
                "CONNECT 9600"},
           Caso{"answer refused", "ATA", "\r\nNO CARRIER\r\n", kEsperaNoRechazo, false,
                "NO CARRIER"},
       }) {
    SCOPED_TRACE(c.nombre);
    linea->On(c.comando, c.respuesta);
    bool visto = false;
    // No waiting for the time allowed once the terminal has given its verdict.
    EXPECT_LT(Duracion(c.comando, Espera(c.acepta, 8000ms), &visto), 50ms);
    // The result tells whether the ending was an accepted one, not whether there was one: ERROR
    // ends the exchange at once but fails kEsperaOk, while +CME ERROR satisfies kEsperaRespuesta,
    // which takes refusals as answers too.
    EXPECT_EQ(visto, c.visto);
    EXPECT_EQ(canal.Respuesta().final, c.final);
  }
}

TEST_F(ModemCanalAT, TheTimeAllowedIsHonoured) {
  linea->OnPrefix("AT+X", "");  // silent
  for (const auto plazo : {0ms, 100ms, 550ms, 8000ms}) {
    bool visto = true;
    const auto duracion = Duracion("AT+X", Espera(kEsperaOk, plazo), &visto);
    EXPECT_FALSE(visto) << plazo.count();
    // For 550 ms the exchange must take at least 550 and less than 570 ms; with 0 it must come
    // back in under 20.
    EXPECT_GE(duracion, plazo);
    EXPECT_LT(duracion, plazo + 20ms);
  }
  // Lines without a final result: the wait is the whole time too, and "any answer" takes them.
  linea->On("AT+X", "\r\n+X: 1\r\n");
  bool visto = false;
  EXPECT_GE(Duracion("AT+X", Espera(kEsperaRespuesta, 300ms), &visto), 300ms);
  EXPECT_TRUE(visto);
  EXPECT_THAT(canal.Respuesta().lineas, ElementsAre("+X: 1"));
}

// The prompt comes without a line end: it ends an answer only when the exchange awaits it.
TEST_F(ModemCanalAT, PromptEndsOnlyAnExchangeThatAwaitsIt) {
  linea->On("AT+CMGS=\"600\"", "\r\n> ");
  bool visto = false;
  EXPECT_LT(Duracion("AT+CMGS=\"600\"", Espera(kEsperaPrompt, 1000ms), &visto), 50ms);
  EXPECT_TRUE(visto);
  EXPECT_EQ(canal.Respuesta().final, ">");

  // Without the prompt flag "> " is just an unfinished line: there is no line and no final result,
  // so not even kEsperaRespuesta is met and the whole 300 ms pass.
  TEsperaAT sin_prompt = Espera(kEsperaRespuesta, 300ms);
  EXPECT_GE(Duracion("AT+CMGS=\"600\"", sin_prompt, &visto), 300ms);
  EXPECT_FALSE(visto);
  EXPECT_EQ(canal.Respuesta().final, "");
  // The blank is still there, since trimming happens when a line is complete.
  EXPECT_EQ(canal.LineaPendiente(), "> ");
}

// WAVECOM answers AT+CPIN? with the +CPIN: line alone: once its prefix is registered it ends
// every answer (and stays among its lines), whatever ports come and go; not before.
TEST_F(ModemCanalAT, AMakersOwnFinalResultEndsAnswersOnceRegistered) {
  linea->On("AT+CPIN?", "\r\n+CPIN: READY\r\n");
  bool visto = true;
  // Before registration the line is an ordinary one, so the wait for a final result runs its full
  // time.
  EXPECT_GE(Duracion("AT+CPIN?", Espera(kEsperaOk, 550ms), &visto), 550ms);
  EXPECT_FALSE(visto);
  EXPECT_EQ(canal.Respuesta().final, "");

  canal.FijarFinalPropio("+CPIN:");
  // The second pass runs on a port opened anew, which shows that the registered prefix belongs to
  // the channel and survives Cerrar and Abrir.
  for (int vez = 0; vez < 2; ++vez) {
    SCOPED_TRACE(vez);
    EXPECT_LT(Duracion("AT+CPIN?", Espera(kEsperaRespuesta, 550ms), &visto), 50ms);
    EXPECT_TRUE(visto);
    // The final result holds the whole line and not just the registered prefix, so the state after
    // it can still be read.
    EXPECT_EQ(canal.Respuesta().final, "+CPIN: READY");
    EXPECT_THAT(canal.Respuesta().lineas, ElementsAre("+CPIN: READY"));
    EXPECT_EQ(ClaseDeRespuesta(canal.Respuesta()), TFinal::kFinalPropio);
    // The standard results still end answers, and are not lines.
    linea->On("AT+CSQ", Respuesta("+CSQ: 20,0"));
    EXPECT_TRUE(canal.Intercambiar("AT+CSQ", Espera()));
    EXPECT_THAT(canal.Respuesta().lineas, ElementsAre("+CSQ: 20,0"));
    canal.Cerrar();
    canal.Abrir(std::make_unique<ScriptedPort>(linea));
  }
  // An empty prefix takes the registration back, and the same answer again lasts the full 550 ms.
  canal.FijarFinalPropio("");
  EXPECT_GE(Duracion("AT+CPIN?", Espera(kEsperaRespuesta, 550ms), &visto), 550ms);
  EXPECT_EQ(canal.Respuesta().final, "");
}

// Where each unsolicited line goes, with the modem's table registered: to its handler, or to
// the query that asks for lines like it, or nowhere.
TEST_F(ModemCanalAT, UnsolicitedLinesGoToTheHandlerOfTheirPrefix) {
  // kRespuesta means the line stays in the answer, as a line or as its final result; kNadie means
  // it is dropped with no handler called. The others name the handler that must receive it.
  enum class Destino { kRespuesta, kNadie, kTimbre, kClip, kSms, kRegistro };
  std::vector<std::pair<TNoSolicitado, std::string>> vistos;
  RegistrarNoSolicitados(canal,
                         [&](TNoSolicitado t, const std::string& l) { vistos.emplace_back(t, l); });
  struct Caso {
    const char* linea;
    const char* comando;  // "" : between exchanges
    Destino destino;
  };
  // The same prefix can go either way, depending on the command and on the fields. During
  // AT+CREG?, "+CREG: 0,1" has a second number and belongs to the answer, while "+CREG: 5" and
  // "+CREG: 1,\"00C3\",\"0F2A\"" are reports for the handler. +CLIP goes to its handler with a
  // quoted number in front and to the query with 1,1. NO CARRIER is the result of a dial and
  // nothing to anyone else.
  for (const Caso& c : {
           Caso{"RING", "", Destino::kTimbre},
           Caso{"RING", "AT+CSQ", Destino::kTimbre},
           Caso{"RINGING", "AT+CSQ", Destino::kRespuesta},
           Caso{"+CRING: VOICE", "AT+CPAS", Destino::kTimbre},
           Caso{"+CLIP: \"600111222\",129", "AT+CSQ", Destino::kClip},
           Caso{"+CLIP: \"600111222\",129", "", Destino::kClip},
           Caso{"+CLIP: 1,1", "AT+CLIP?", Destino::kRespuesta},
           Caso{"+CMTI: \"SM\",3", "AT+CMGL=\"REC UNREAD\"", Destino::kSms},
           Caso{"+CREG: 1", "AT+CSQ", Destino::kRegistro},
           Caso{"+CREG: 0,1", "AT+CREG?", Destino::kRespuesta},
           Caso{"+CREG: 2,1,\"00C3\",\"0F2A\"", "AT+CREG?", Destino::kRespuesta},
           Caso{"+CREG: 1,\"00C3\",\"0F2A\"", "AT+CREG?", Destino::kRegistro},
           Caso{"+CREG: 5", "AT+CREG?", Destino::kRegistro},
           Caso{"+CGREG: 1", "AT+CREG?", Destino::kRegistro},
           Caso{"+CGREG: 0,1", "AT+CGREG?", Destino::kRespuesta},
           Caso{"NO CARRIER", "", Destino::kNadie},
           Caso{"NO CARRIER", "AT+CSQ", Destino::kNadie},
           Caso{"NO CARRIER", "ATD600111222;", Destino::kRespuesta},
           Caso{"Call Ready", "AT", Destino::kNadie},
           Caso{"RDY", "AT+CSQ", Destino::kNadie},
           Caso{"+CSQ: 20,0", "AT+CSQ", Destino::kRespuesta},
       }) {
    SCOPED_TRACE(std::string(c.linea) + " during " + c.comando);
    // The handlers stay registered for the whole loop, so calls from the case before must not be
    // counted.
    vistos.clear();
    const std::string comando = c.comando;
    if (comando.empty()) {
      linea->Inject(std::string("\r\n") + c.linea + "\r\n");
      // Between exchanges nothing reads the port by itself, so the injected line is taken in by
      // hand.
      canal.Leer();
      EXPECT_TRUE(linea->Pending().empty());
    } else {
      linea->On(comando, std::string("\r\n") + c.linea + "\r\n\r\nOK\r\n");
      canal.Intercambiar(comando, Espera());
      const TRespuestaAT& r = canal.Respuesta();
      // Both places are searched because NO CARRIER ends the dial as its final result and is not
      // among the lines.
      const bool en_respuesta = r.final == c.linea || std::find(r.lineas.begin(), r.lineas.end(),
                                                                c.linea) != r.lineas.end();
      EXPECT_EQ(en_respuesta, c.destino == Destino::kRespuesta);
    }
    // kRespuesta and kNadie are left out on purpose: for them the lookup fails and no handler may
    // have been called. The check of the answer above tells those two apart.
    const std::map<Destino, TNoSolicitado> kTipo = {{Destino::kTimbre, TNoSolicitado::kTimbre},
                                                    {Destino::kClip, TNoSolicitado::kClip},
                                                    {Destino::kSms, TNoSolicitado::kSmsNuevo},
                                                    {Destino::kRegistro, TNoSolicitado::kRegistro}};
    if (const auto t = kTipo.find(c.destino); t != kTipo.end()) {
      // Exactly one call, with the whole line and not just what follows the prefix.
      EXPECT_THAT(vistos, ElementsAre(std::pair(t->second, std::string(c.linea))));
    } else {
      EXPECT_THAT(vistos, IsEmpty());
    }
  }
}

TEST_F(ModemCanalAT, UnsolicitedLinesAnywhereInAnAnswerAreTakenOut) {
  std::vector<std::string> timbres;
  canal.Registrar({.patron = "RING", .entera = true, .manejador = [&](const std::string& l) {
                     timbres.push_back(l);
                   }});
  // Before the command (taken in by the exchange's first read), inside, after the final.
  linea->Inject("\r\nRING\r\n");
  linea->On("AT+CPAS", "\r\n+CPAS: 0\r\n\r\nRING\r\n\r\nOK\r\n\r\nRING\r\n");
  EXPECT_TRUE(canal.Intercambiar("AT+CPAS", Espera()));
  EXPECT_THAT(canal.Respuesta().lineas, ElementsAre("+CPAS: 0"));
  // No Leer is called after the exchange, so the RING behind the OK must have been handled by the
  // exchange itself.
  EXPECT_EQ(timbres.size(), 3u);
}

TEST_F(ModemCanalAT, LateAnswerIsNotTakenForTheNextOne) {
  linea->OnPrefix("AT+LENTO", "");  // answers only after the time allowed
  EXPECT_FALSE(canal.Intercambiar("AT+LENTO", Espera()));
  // This late answer has an OK of its own. If it were still in the queue when AT+CSQ is sent, that
  // OK would end the new exchange with +LENTO: 1 as its answer.
  linea->Inject("\r\n+LENTO: 1\r\n\r\nOK\r\n");
  linea->On("AT+CSQ", "\r\n+CSQ: 20,0\r\n\r\nOK\r\n");
  EXPECT_TRUE(canal.Intercambiar("AT+CSQ", Espera()));
  EXPECT_THAT(canal.Respuesta().lineas, ElementsAre("+CSQ: 20,0"));
}

// An "OK" inside an SMS listing may be a message's text: it ends the listing only after
// kSilencioListado of quiet.
TEST_F(ModemCanalAT, AnOkEndsAListingOnlyAfterAQuietSpell) {
  const std::string cabecera = "+CMGL: 1,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"";
  // Two messages, the first with an OK as the second line of its text; the last OK alone ends the
  // listing.
  const std::string listado =
      "\r\n" + cabecera + "\r\ntodo bien?\r\nOK\r\n\r\n" + cabecera + "\r\nsiguiente\r\n\r\nOK\r\n";
  linea->On("AT+CMGL=\"REC UNREAD\"", listado);
  TEsperaAT espera = Espera(kEsperaOk, 550ms);
  espera.listado = true;
  bool visto = false;
  const auto duracion = Duracion("AT+CMGL=\"REC UNREAD\"", espera, &visto);
  EXPECT_TRUE(visto);
  // The OK inside the message is kept as a line because more bytes followed it, while the last one
  // became the final result and is not listed.
  EXPECT_THAT(canal.Respuesta().lineas,
              ElementsAre(cabecera, "todo bien?", "OK", cabecera, "siguiente"));
  // The last OK also needs its quiet spell before it counts, so a listing cannot be quicker than
  // that, but it does not use up the 550 ms either.
  EXPECT_GE(duracion, TCanalAT::kSilencioListado);
  EXPECT_LT(duracion, TCanalAT::kSilencioListado + 20ms);
  // The same answer to an exchange that is no listing ends at its first OK.
  espera.listado = false;
  EXPECT_LT(Duracion("AT+CMGL=\"REC UNREAD\"", espera, &visto), 20ms);
  // Cut short in the middle of the first message: this is what a listing would lose without the
  // flag.
  EXPECT_THAT(canal.Respuesta().lineas, ElementsAre(cabecera, "todo bien?"));
}

TEST_F(ModemCanalAT, EndlessGarbageIsBoundedAndReadInBoundedSteps) {
  // Three times what one Leer may take, so a single call cannot empty the port and hold its caller
  // for as long as the noise lasts.
  linea->Inject(std::string(3 * TCanalAT::kMaxLecturaRX, 'x'));
  canal.Leer();
  EXPECT_LE(canal.LineaPendiente().size(), TCanalAT::kMaxBuffer);
  EXPECT_FALSE(linea->Pending().empty());  // the rest waits for the next read
  // The line end closes the run of x, so that what stays pending afterwards is made of y alone.
  linea->Inject("\r\n" + std::string(20000, 'y'));
  for (int i = 0; i < 10; ++i) canal.Leer();
  // An unfinished line grows up to kMaxBuffer and no further, while the port is still emptied: the
  // surplus is read and dropped instead of being left to block the queue.
  EXPECT_EQ(canal.LineaPendiente(), std::string(TCanalAT::kMaxBuffer, 'y'));
  EXPECT_TRUE(linea->Pending().empty());
}

TEST_F(ModemCanalAT, AnAnswerPastItsBoundKeepsItsFirstLinesAndItsEnd) {
  std::string respuesta;
  // A hundred lines of 1000 bytes each, 100000 in all, more than kMaxLista lets an answer keep.
  for (int i = 0; i < 100; ++i) respuesta += "\r\n" + std::string(1000, 'a' + i % 26) + "\r\n";
  linea->On("AT+X", respuesta + "\r\nOK\r\n");
  EXPECT_TRUE(canal.Intercambiar("AT+X", Espera(kEsperaOk, 8000ms)));
  size_t bytes = 0;
  for (const std::string& l : canal.Respuesta().lineas) bytes += l.size();
  EXPECT_LE(bytes, TCanalAT::kMaxLista);
  // Lines are kept whole or not at all, hence the division without its remainder. The OK after the
  // dropped lines is still recognised, or the exchange above would have failed.
  EXPECT_EQ(canal.Respuesta().lineas.size(), TCanalAT::kMaxLista / 1000);
  EXPECT_EQ(canal.Respuesta().lineas.front(), std::string(1000, 'a'));
}

TEST_F(ModemCanalAT, RandomBytesNeverBreakTheBuffers) {
  // A fixed seed gives the same noise in every run, so a failure can be repeated.
  uint32_t semilla = 12345;
  std::string ruido;
  for (int i = 0; i < 200000; ++i) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, which the generator relies on.
    semilla = semilla * 1103515245u + 12345u;
    // The top byte is used because the low bits of such a generator repeat after very few steps.
    ruido += static_cast<char>(semilla >> 24);
  }
  linea->Inject(ruido);
  // The limit of 100 reads turns a Leer that no longer takes bytes into a failed check instead of
  // an endless loop.
  for (int i = 0; i < 100 && !linea->Pending().empty(); ++i) canal.Leer();
  EXPECT_TRUE(linea->Pending().empty());
  EXPECT_LE(canal.LineaPendiente().size(), TCanalAT::kMaxBuffer);
  // The exchange still works afterwards.
  linea->On("AT+CPAS", "\r\n+CPAS: 0\r\n\r\nOK\r\n");
  // An unfinished line left over from the noise must neither stick to this answer nor delay its
  // end.
  EXPECT_TRUE(canal.Intercambiar("AT+CPAS", Espera()));
  EXPECT_THAT(canal.Respuesta().lineas, ElementsAre("+CPAS: 0"));
}

TEST_F(ModemCanalAT, AVanishedDeviceIsToldAndClosed) {
  linea->SetLineError(true);
  EXPECT_FALSE(canal.Intercambiar("AT", Espera()));
  // Told once, although the exchange would have gone on to write and wait after the failed read.
  EXPECT_EQ(perdidos, 1);
  EXPECT_FALSE(canal.Abierto());
  EXPECT_FALSE(linea->IsOpen());
  EXPECT_THAT(log, ElementsAre("Error en RXSerie -> ClearCommError"));
  // The failure shows in the read that comes before the command, so nothing was sent.
  EXPECT_TRUE(linea->Commands().empty());
  // Reading a closed channel is allowed: it leaves a line in the log and does nothing else.
  canal.Leer();
  EXPECT_THAT(log, Contains("Error en RXSerie: hcommfile <= 0"));
}

TEST_F(ModemCanalAT, DiscardedInputIsReadAndDropped) {
  int timbres = 0;
  canal.Registrar(
      {.patron = "RING", .entera = true, .manejador = [&](const std::string&) { ++timbres; }});
  canal.DescartarEntrada(true);
  linea->Inject("\r\nRING\r\n");
  canal.Leer();
  // The bytes do leave the port, so they cannot turn up as old input once reading is back to
  // normal.
  EXPECT_TRUE(linea->Pending().empty());
  EXPECT_EQ(timbres, 0);
  canal.DescartarEntrada(false);
  linea->Inject("\r\nRING\r\n");
  canal.Leer();
  // One and not two: the RING dropped before is not delivered afterwards.
  EXPECT_EQ(timbres, 1);
}

// A silent line seen by one thread's wait spares that thread the port's queue count, and
// only that thread: an exchange another thread runs meanwhile still gets its answer.
TEST_F(ModemCanalAT, SilenceSeenByOneThreadBlindsNoOther) {
  linea->Inject("\r\nRING\r\n");
  int timbres = 0;
  canal.Registrar(
      {.patron = "RING", .entera = true, .manejador = [&](const std::string&) { ++timbres; }});
  canal.Silencio(true);
  // The RING is in the queue all along; the count is 0 because this thread has declared the line
  // silent. Leer trusts that count and takes nothing until Silencio(false).
  EXPECT_EQ(canal.BytesEnCola(), 0);
  canal.Leer();
  EXPECT_EQ(timbres, 0);
  canal.Silencio(false);
  canal.Leer();
  EXPECT_EQ(timbres, 1);

  // Time on this clock moves when the test calls Advance, so the other thread can be held in its
  // wait while the answer is prepared.
  ManualClock manual{ManualClock::Mode::kManual};
  const auto inicio = manual.Monotonic();
  TCanalAT otro(manual, parar.get_token(), depuracion, {});
  otro.Abrir(std::make_unique<ScriptedPort>(linea));
  linea->OnPrefix("AT+X", "");  // the answer comes later
  // Atomic because the loop below reads it while the thread may be setting it; visto needs no such
  // care, as it is read after join.
  std::atomic<bool> fin{false};
  bool visto = false;
  std::thread operador([&] {
    visto = otro.Intercambiar("AT+X", Espera(kEsperaOk, 1000ms));
    fin = true;
  });
  // Without this the answer could be injected before the command is sent, and the exchange would
  // drop it as old input.
  ASSERT_TRUE(manual.WaitForSleepers(1));  // waiting for its answer
  otro.Silencio(true);                     // this thread's wait found the line silent
  linea->Inject("\r\n+X: 1\r\n\r\nOK\r\n");
  // 200 steps of 10 ms make 2000 ms of virtual time, twice the time allowed, so an exchange that
  // misses its answer also ends and join does not hang.
  for (int i = 0; i < 200 && !fin; ++i) {
    manual.Advance(10ms);
    // Lets the other thread use the new time and go back to sleep before the next step. The 200 ms
    // bound is for the last turn, when it has finished and will not sleep again.
    manual.WaitForSleepers(1, 200ms);
  }
  operador.join();
  EXPECT_TRUE(visto);
  EXPECT_THAT(otro.Respuesta().lineas, ElementsAre("+X: 1"));
  // Under the time allowed, so the answer ended the exchange and not the clock.
  EXPECT_LT(manual.Monotonic() - inicio, 1000ms);
}

TEST(ResultadosAT, EveryEndingAndTheExpectationsThatTakeIt) {
  // Builds an answer by hand, so the classification is checked without a channel or a port.
  const auto R = [](std::vector<std::string> lineas, std::string final) {
    TRespuestaAT r;
    r.lineas = std::move(lineas);
    r.final = std::move(final);
    return r;
  };
  struct Caso {
    // The four flags say, for each expectation, whether it accepts that ending. Silence passes
    // only kEsperaNoRechazo, since nothing was refused; lines without a final result pass
    // kEsperaRespuesta as well. A maker's own result counts as an answer but not as an OK.
    TRespuestaAT respuesta;
    TFinal clase;
    bool ok, respuesta_cualquiera, no_rechazo, prompt;
  };
  for (const Caso& c : {
           Caso{R({}, ""), TFinal::kSilencio, false, false, true, false},
           Caso{R({"+CSQ: 20,0"}, ""), TFinal::kSinFinal, false, true, true, false},
           Caso{R({}, "OK"), TFinal::kOk, true, true, true, false},
           Caso{R({}, "ERROR"), TFinal::kError, false, true, false, false},
           Caso{R({}, "+CME ERROR: 10"), TFinal::kCmeError, false, true, false, false},
           Caso{R({}, "+CMS ERROR: 500"), TFinal::kCmsError, false, true, false, false},
           Caso{R({}, "CONNECT"), TFinal::kConnect, false, true, true, false},
           Caso{R({}, "CONNECT 9600"), TFinal::kConnect, false, true, true, false},
           Caso{R({}, "NO CARRIER"), TFinal::kNoCarrier, false, true, false, false},
           Caso{R({}, "BUSY"), TFinal::kBusy, false, true, false, false},
           Caso{R({}, "NO ANSWER"), TFinal::kNoAnswer, false, true, false, false},
           Caso{R({}, "NO DIALTONE"), TFinal::kNoDialtone, false, true, false, false},
           // Awaited only by the exchanges that wait for it.
           Caso{R({}, ">"), TFinal::kPrompt, false, false, false, true},
           Caso{R({"+CPIN: READY"}, "+CPIN: READY"), TFinal::kFinalPropio, false, true, false,
                false},
       }) {
    const TFinal clase = ClaseDeRespuesta(c.respuesta);
    // The final result labels the failure; for the first two cases it is empty.
    SCOPED_TRACE(c.respuesta.final);
    EXPECT_EQ(clase, c.clase);
    EXPECT_EQ(kEsperaOk.Tiene(clase), c.ok);
    EXPECT_EQ(kEsperaRespuesta.Tiene(clase), c.respuesta_cualquiera);
    EXPECT_EQ(kEsperaNoRechazo.Tiene(clase), c.no_rechazo);
    EXPECT_EQ(kEsperaPrompt.Tiene(clase), c.prompt);
  }
  // As the exchange's failure line names them.
  EXPECT_EQ(TextoEsperado(kEsperaOk), "OK");
  EXPECT_EQ(TextoEsperado(kEsperaPrompt), ">");
  EXPECT_EQ(TextoEsperado(kEsperaRespuesta), "*");
  EXPECT_EQ(TextoEsperado(kEsperaNoRechazo), "");
  // A set with no text of its own is written as its members joined by a bar.
  EXPECT_EQ(TextoEsperado({TFinal::kOk, TFinal::kConnect}), "OK|CONNECT");
}

}  // namespace
