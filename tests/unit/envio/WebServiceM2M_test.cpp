// The platform client over real HTTP against the platform stub: the request each profile
// sends, how every kind of answer is read, and what an upload logs when it fails.
#include "service/envio/WebServiceM2M.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "platform/curl_easy.h"
#include "service/nucleo/log.h"
#include "support/child_process.h"
#include "support/m2m_stub.h"
#include "support/program_folder.h"

namespace {

using namespace std::chrono;
using orv::test::M2MStub;
using orv::test::ProgramFolder;
using testing::HasSubstr;

constexpr char kNsArdena[] = "http://ardena.m2m.test/";
constexpr char kNsBorel[] = "http://borel.m2m.test/";
constexpr char kNsCaldis[] = "http://caldis.m2m.test/";

// The date is fixed and only the time varies. Milliseconds are a separate argument so that a test
// can hand in a fraction and check that the text sent does not carry it.
orv::DbTimestamp Hora(int h, int m, int s, int ms) {
  return local_days{2024y / 2 / 7} + hours{h} + minutes{m} + seconds{s} + milliseconds{ms};
}

// The fraction is cut, not rounded: 23:59:59.999 stays at 23:59:59 instead of moving on to the
// next day. One-digit parts are padded with a zero.
TEST(FechaM2M, SecondsWithoutFraction) {
  const std::pair<orv::DbTimestamp, const char*> casos[] = {
      {Hora(7, 5, 3, 42), "2024-02-07 07:05:03"},
      {Hora(0, 0, 0, 0), "2024-02-07 00:00:00"},
      {Hora(23, 59, 59, 999), "2024-02-07 23:59:59"},
      {local_days{1999y / 12 / 31} + hours{13}, "1999-12-31 13:00:00"},
  };
  for (const auto& [fh, texto] : casos) EXPECT_EQ(FechaM2M(fh), texto);
}

TEST(PerfilesM2M, OnlyTheThreeProfilesExactly) {
  TConfigWeb web;
  web.ns_ardena = kNsArdena;
  web.ns_borel = kNsBorel;
  web.ns_caldis = kNsCaldis;
  const std::pair<const char*, std::optional<std::string>> casos[] = {
      {"ARDENA", kNsArdena}, {"BOREL", kNsBorel}, {"CALDIS", kNsCaldis},    {"borel", std::nullopt},
      {"¿?", std::nullopt},  {"", std::nullopt},  {"BOREL ", std::nullopt},
  };
  // Both functions must give the same verdict on a name, so one expected value serves for both: a
  // namespace means the profile is known, nullopt that it is not. The comparison is exact, which
  // is why "borel" and "BOREL " with a trailing space fail.
  for (const auto& [servidor, ns] : casos) {
    EXPECT_EQ(NamespacePerfil(servidor, web), ns) << servidor;
    EXPECT_EQ(ServidorContemplado(servidor), ns.has_value()) << servidor;
  }
  // The installation number goes in unchanged as the first label of the host. EnviarLecturaTest
  // relies on this to steer the address to the stub.
  EXPECT_EQ(DireccionServicio("ABCD", "m2m.example"),
            "http://ABCD.m2m.example/asp/webservicem2m.asmx?wsdl");
}

// Tests here give the client the stub's own description address, so neither the configuration file
// nor DireccionServicio takes part. What the platform answers is decided by the stub's plan alone.
class ClienteM2MTest : public testing::Test {
 protected:
  // The plan lists the answers in the order of the uploads, separated by commas, and a trailing
  // asterisk lets one answer serve all later uploads. Accepted uploads are numbered from 41, so
  // consecutive ones return 41, 42, 43.
  static M2MStub::Options Opciones(std::string plan = "accept*") {
    M2MStub::Options o;
    o.namespaces = {kNsArdena, kNsBorel, kNsCaldis};
    o.plan = std::move(plan);
    o.first_id = 41;
    return o;
  }
  // A default stop token has no stop state behind it, so a client built without one cannot be
  // cancelled and ends only by an answer, an error or its limits.
  std::unique_ptr<TWebServiceM2M> Cliente(const M2MStub& stub, const char* ns,
                                          milliseconds peticion = 10s, std::stop_token parar = {}) {
    return std::make_unique<TWebServiceM2M>(ns, stub.WsdlUrl(), TLimitesM2M{5s, peticion},
                                            std::move(parar));
  }
  // EachProfileSendsItsNamespaceAndAction compares what the stub received with these literals, so
  // a change here has to be made there too.
  static int64_t Enviar(TWebServiceM2M& c) {
    return c.enviaLecturaGSM("ABCD", "0A1B2C3D", "2024-02-07 07:05:03", -3, "600333444",
                             "600111222");
  }
};

TEST_F(ClienteM2MTest, EachProfileSendsItsNamespaceAndAction) {
  M2MStub stub(Opciones());
  // One stub serves the three clients, so the identifiers go on rising from one client to the
  // next: 41, 42, 43.
  int64_t esperado = 41;
  for (const char* ns : {kNsArdena, kNsBorel, kNsCaldis}) {
    auto c = Cliente(stub, ns);
    EXPECT_EQ(Enviar(*c), esperado++);
  }
  const auto subidas = stub.Uploads();
  // This must be an ASSERT: the loop below indexes three entries and would read past the end if
  // fewer uploads had arrived.
  ASSERT_EQ(subidas.size(), 3u);
  const char* espacios[] = {kNsArdena, kNsBorel, kNsCaldis};
  for (size_t i = 0; i < 3; ++i) {
    const auto& s = subidas[i];
    EXPECT_EQ(s.verdict, "ok") << s.detail;
    EXPECT_EQ(s.ns, espacios[i]);
    EXPECT_EQ(s.action, std::string(espacios[i]) + "enviaLecturaGSM");
    EXPECT_EQ(s.nserie, "ABCD");
    EXPECT_EQ(s.codinst, "0A1B2C3D");
    EXPECT_EQ(s.fecha, "2024-02-07 07:05:03");
    EXPECT_EQ(s.utc, "-3");
    EXPECT_EQ(s.llamante, "600333444");
    EXPECT_EQ(s.recibe, "600111222");
  }
  // Every call reads the description anew: nothing is cached between uploads.
  EXPECT_EQ(stub.Requests().size(), 6u);
}

TEST_F(ClienteM2MTest, TextIsEscapedAndSentAsUtf8) {
  M2MStub stub(Opciones());
  auto c = Cliente(stub, kNsBorel);
  // The caller's text holds the five characters with a meaning in XML plus a letter outside ASCII.
  // The stub has to get back the same string, so both the escaping and the encoding are checked by
  // one comparison.
  EXPECT_GT(c->enviaLecturaGSM("ABCD", "0A1B2C3D", "2024-02-07 07:05:03", 0, "<6\"0&0'>ñ", "0"), 0);
  const auto s = stub.Uploads().at(0);
  EXPECT_EQ(s.verdict, "ok") << s.detail;
  EXPECT_EQ(s.llamante, "<6\"0&0'>ñ");
}

TEST_F(ClienteM2MTest, AnswersOfThePlatform) {
  struct Caso {
    const char* plan;
    std::optional<int64_t> resultado;  // nullopt: the call fails
    const char* mensaje;
  };
  // A refusal is an ordinary result, zero or negative, while a transport error, a fault or
  // unreadable XML is an exception. The identifier 3000000000 is above 2147483647, so it comes
  // through only if it is held in 64 bits.
  const Caso casos[] = {
      {"reject:0", 0, ""},
      {"reject:-5", -5, ""},
      {"id:3000000000", 3000000000, ""},
      {"http500", std::nullopt, "HTTP 500"},
      {"fault", std::nullopt, "Error interno del servidor"},
      {"malformed", std::nullopt, "XML"},
  };
  for (const Caso& caso : casos) {
    M2MStub stub(Opciones(caso.plan));
    auto c = Cliente(stub, kNsCaldis);
    if (caso.resultado) {
      EXPECT_EQ(Enviar(*c), *caso.resultado) << caso.plan;
    } else {
      try {
        Enviar(*c);
        ADD_FAILURE() << caso.plan << " gave a result";
      } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr(caso.mensaje)) << caso.plan;
      }
    }
  }
}

TEST_F(ClienteM2MTest, AHangingPlatformFailsAfterItsLimitAndTheNextCallGoesThrough) {
  M2MStub stub(Opciones("hang,accept*"));
  auto c = Cliente(stub, kNsArdena, 1s);
  EXPECT_THROW(Enviar(*c), orv::NetError);
  // The same client object is used again after its timeout, so an aborted transfer must leave it
  // usable. The result is 41, the first identifier, because the upload that hung did not take one.
  EXPECT_EQ(Enviar(*c), 41);
}

TEST_F(ClienteM2MTest, AStopRequestAbortsATransferInProgress) {
  M2MStub stub(Opciones("hang"));
  std::stop_source parar;
  // A limit far beyond the test's patience: only the stop can end the call.
  auto c = Cliente(stub, kNsArdena, 1h, parar.get_token());
  // The lambda turns both outcomes into text, so an exception does not come out of get() and the
  // message can be checked on the test's thread.
  auto llamada = std::async(std::launch::async, [&] {
    try {
      Enviar(*c);
      return std::string("answered");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  // The stop has to wait until the stub holds the upload. Requested earlier, it could be noticed
  // before the transfer began, and the test would not show that a running one is aborted.
  ASSERT_TRUE(orv::test::WaitUntil([&] { return !stub.Uploads().empty(); }, 10s));
  parar.request_stop();
  ASSERT_EQ(llamada.wait_for(30s), std::future_status::ready);
  EXPECT_THAT(llamada.get(), HasSubstr("cancelada"));
}

TEST_F(ClienteM2MTest, AnEndlessAnswerIsCutAtFourMebibytes) {
  // A chunked body that never ends, in place of the description or of the upload's answer: a
  // declared length would have been refused before the first byte, this one only by counting.
  struct Caso {
    const char* nombre;
    M2MStub::Options opciones;
    // How many uploads must have reached the stub tells where the call ended: none when the
    // description is endless, since it is read first, and one when the answer to the upload is.
    size_t subidas;
  };
  M2MStub::Options descripcion = Opciones();
  descripcion.endless_wsdl = true;
  const Caso casos[] = {{"description", descripcion, 0}, {"answer", Opciones("endless"), 1}};
  for (const Caso& caso : casos) {
    M2MStub stub(caso.opciones);
    // The request limit is far beyond the test's patience: only the size can end the call.
    auto c = Cliente(stub, kNsArdena, 1h);
    try {
      Enviar(*c);
      ADD_FAILURE() << caso.nombre << " gave a result";
    } catch (const std::exception& e) {
      // 4194304 is 4 * 1024 * 1024.
      EXPECT_THAT(e.what(), HasSubstr("Respuesta demasiado grande: más de 4194304 bytes"))
          << caso.nombre;
    }
    EXPECT_EQ(stub.Uploads().size(), caso.subidas) << caso.nombre;
  }
}

// EnviarLectura end to end: the address is built from the installation number and the
// domain, so "127" + "." + "0.0.1:port" reaches the stub on loopback.
class EnviarLecturaTest : public ClienteM2MTest {
 protected:
  // This rewrites the whole file and can be called again before another upload.
  // FailuresAreLoggedInTheMainLog depends on EnviarLectura using the values written last.
  void Configurar(int puerto, const std::string& ns_borel = kNsBorel) {
    carpeta.WriteFile("_OrvServContactoGSM.ini", "[web]\ndominio=0.0.1:" + std::to_string(puerto) +
                                                     "\nns_borel=" + ns_borel +
                                                     "\nplazo_peticion=5\n");
  }
  int64_t Subir() {
    // The identity is passed as a function, so a change to `identidad` between two uploads is seen
    // by the next one. The last member is an empty stop token.
    TContextoM2M ctx{[this] { return identidad; }, &log, {}};
    return EnviarLectura(ctx, 1, "600333444", "0", Hora(7, 5, 3, 42));
  }
  std::vector<std::string> Lineas() const { return carpeta.LogLines("MAIN"); }

  // Members are built in this order and destroyed in reverse, so the folder is there before the
  // log and outlives it.
  ProgramFolder carpeta;
  TFLog log{"MAIN"};
  TIdentidad identidad{"0A1B2C3D", "127", "BOREL"};
};

TEST_F(EnviarLecturaTest, AcceptedUploadLogsNothing) {
  M2MStub stub(Opciones());
  Configurar(stub.port());
  EXPECT_EQ(Subir(), 41);
  EXPECT_EQ(stub.Uploads().at(0).fecha, "2024-02-07 07:05:03");
  EXPECT_TRUE(Lineas().empty());
}

TEST_F(EnviarLecturaTest, FailuresAreLoggedInTheMainLog) {
  M2MStub stub(Opciones("http500"));
  const std::string valores = "127, 0A1B2C3D, 2024-02-07 07:05:03, 1, 600333444, 0";
  struct Caso {
    const char* servidor;
    std::string ns;
    int puerto;
    std::vector<std::string> comienzos;
  };
  // The number of expected lines depends on how far the call gets. An unknown profile or an empty
  // namespace leaves one line; a failure of the call itself leaves the error and then the values
  // that were to be sent.
  const Caso casos[] = {
      {"¿?", kNsBorel, stub.port(), {"Servidor no contemplado: ¿?"}},
      {"BOREL", "", stub.port(), {"Excepción 2 en EnviarLectura: "}},
      {"BOREL", kNsBorel, stub.port(), {"Excepción 1 en EnviarLectura: Error HTTP 500", valores}},
      // Nothing listens on port 1: the description cannot be fetched.
      {"BOREL", kNsBorel, 1, {"Excepción 1 en EnviarLectura: ", valores}},
  };
  for (const Caso& caso : casos) {
    // Each case must find only its own lines, so the logs of the case before are removed while the
    // same `log` object stays in use.
    std::filesystem::remove_all(carpeta.Logs());
    identidad.servidor = caso.servidor;
    Configurar(caso.puerto, caso.ns);
    EXPECT_EQ(Subir(), 0);
    const auto l = Lineas();
    ASSERT_EQ(l.size(), caso.comienzos.size()) << caso.servidor << " " << caso.puerto;
    for (size_t i = 0; i < l.size(); ++i) EXPECT_THAT(l[i], testing::StartsWith(caso.comienzos[i]));
  }
  // The stub is shared by the four cases. The first two end before any request and the last goes
  // to another port, which leaves the one answered with HTTP 500.
  EXPECT_EQ(stub.Uploads().size(), 1u) << "only the known profile with a namespace posted";
}

TEST_F(EnviarLecturaTest, PlatformTextCannotWriteLinesOfItsOwn) {
  // A fault whose reason forges a modem's line after a line break, then runs on for 400 more
  // characters.
  const std::string forjada = "[22:30:00] [2] CONTACTO DESDE TELEFONO 911222333";
  M2MStub stub(Opciones("fault:roto%0A" + forjada + std::string(400, 'x')));
  Configurar(stub.port());
  EXPECT_EQ(Subir(), 0);
  const auto l = Lineas();
  ASSERT_EQ(l.size(), 2u) << "the failure and the values sent, nothing else";
  EXPECT_EQ(l[0], "Excepción 1 en EnviarLectura: SOAP Fault (HTTP 500): roto\\x0A" + forjada +
                      std::string(300 - 5 - forjada.size(), 'x') + "...");
}

}  // namespace
