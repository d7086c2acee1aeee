// Contacts travel from the real service to the platform stub: the installation's name
// resolves through hosts of the test's own to the stub on a loopback address, port 80.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "common/firebird.h"
#include "common/text.h"
#include "service/envio/WebServiceM2M.h"
#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/m2m_stub.h"
#include "support/private_hosts.h"
#include "support/program_folder.h"
#include "support/simulator_client.h"
#include "support/smtp_server.h"

namespace {

using namespace std::chrono;
using orv::test::FirebirdServer;
using orv::test::M2MStub;
using orv::test::OwnLoopbackAddress;
using orv::test::ProgramFolder;
using orv::test::ServiceBuild;
using orv::test::ServiceInstallation;
using orv::test::SimulatorClient;
using orv::test::WaitUntil;
using testing::HasSubstr;

constexpr char kNsArdena[] = "http://ardena.m2m.test/";
constexpr char kNsBorel[] = "http://borel.m2m.test/";
constexpr char kNsCaldis[] = "http://caldis.m2m.test/";

struct Fila {
  int64_t id;
  orv::DbTimestamp fh;
  std::string ter, tel;
  int64_t utc, intentos;
  bool enviado;
  int64_t idweb;
};

// One service in a program folder of its own, whose installation "nserie.m2m.test" resolves
// to `ip`. The profile addresses are those of the three stubs of the test. Its database is
// reached through `bd`, by the service and by the test alike.
class Instalacion {
 public:
  Instalacion(std::string nserie, std::string ip, const FirebirdServer& bd)
      : servicio(ServiceBuild::kTests, &bd), nserie_(std::move(nserie)), ip_(std::move(ip)) {}

  // `general` goes into [general], `web` into [web], `resto` after them.
  void Arrancar(const std::string& web, const std::string& resto = "",
                const std::string& general = "") {
    carpeta.WriteFile("hosts", "127.0.0.1 localhost\n" + ip_ + " " + nserie_ + ".m2m.test\n");
    servicio.Start("[general]\nnserie=" + nserie_ + "\n" + general +
                       "[web]\ndominio=m2m.test\nip_ardena=" + OwnLoopbackAddress(1) +
                       "\nip_borel=" + OwnLoopbackAddress(2) +
                       "\nip_caldis=" + OwnLoopbackAddress(3) + "\nns_ardena=" + kNsArdena +
                       "\nns_borel=" + kNsBorel + "\nns_caldis=" + kNsCaldis + "\n" + web + resto,
                   {.hosts = carpeta.path() / "hosts"});
  }
  // SIGTERM; the exit status (-2 when it did not end within `limite`).
  int Parar(milliseconds limite = 30s) { return servicio.Stop(limite); }

  bool Registrado(const std::string& linea, milliseconds limite) const {
    return servicio.WaitLogged("MAIN", linea, limite);
  }
  long Cuenta(const std::string& prefijo, const std::string& linea) const {
    return carpeta.CountLogged(prefijo, linea);
  }

  orv::DbConnection Conectar() const { return servicio.Connect(); }
  // A contact as a modem would have stored it, once the service has made its database.
  void Contacto(const std::string& tel, orv::DbTimestamp fh) const {
    ASSERT_TRUE(Registrado("Creando hilo de envío...", 40s));
    Conectar().Execute("insert into contactos (puerto, fh, ter, tel, utc) values (?, ?, ?, ?, ?)",
                       {std::string("COM3"), fh, std::string("600111222"), tel, 1});
  }
  std::vector<Fila> Filas() const {
    std::vector<Fila> r;
    try {
      for (const auto& f : Conectar().Query(
               "select id, fh, ter, tel, utc, intentos, web, idweb from contactos order by id"))
        r.push_back({orv::AsInt64(f[0]), orv::AsTimestamp(f[1]), orv::AsString(f[2]),
                     orv::AsString(f[3]), orv::AsInt64(f[4]), orv::AsInt64(f[5]),
                     !orv::IsNull(f[6]), orv::IsNull(f[7]) ? 0 : orv::AsInt64(f[7])});
    } catch (const orv::DbError&) {
      // Not made yet.
    }
    return r;
  }

  ServiceInstallation servicio;
  const ProgramFolder& carpeta = servicio.folder;

 private:
  std::string nserie_, ip_;
};

class ServiceUploadTest : public testing::Test {
 protected:
  // The platform as three stubs, one per profile address, each answering in its namespace.
  void Plataforma(const std::string& plan = "accept*") {
    const std::pair<int, const char*> perfiles[] = {{1, kNsArdena}, {2, kNsBorel}, {3, kNsCaldis}};
    for (const auto& [k, ns] : perfiles) {
      M2MStub::Options o;
      o.address = OwnLoopbackAddress(k);
      o.port = 80;
      o.namespaces = {ns};
      o.plan = plan;
      o.first_id = 100 * k;
      stubs.push_back(std::make_unique<M2MStub>(o));
    }
  }

  static bool Enviada(const Instalacion& i, size_t n) {
    const auto f = i.Filas();
    return f.size() > n && f[n].enviado;
  }

  // One server for every installation of the test; it outlives them.
  FirebirdServer servidor_bd;
  std::vector<std::unique_ptr<M2MStub>> stubs;
};

TEST_F(ServiceUploadTest, ACallIsUploadedWithinOneSendCycle) {
  Plataforma();
  SimulatorClient sim(ORV_SIMULATOR_BINARY, {"--maker", "simcom", "--own-number", "600111222"});
  Instalacion inst("abcd", OwnLoopbackAddress(2), servidor_bd);
  inst.Arrancar("", "[puertos]\nCOM3=" + sim.LinkPath() + "\n");
  ASSERT_TRUE(WaitUntil(
      [&] { return inst.Cuenta("COM3", "[2] TERMINAL CONECTADO. 600111222 MOVISTAR") > 0; }, 60s));

  sim.Ring("600333444");
  ASSERT_TRUE(WaitUntil([&] { return !inst.Filas().empty(); }, 30s));
  // A batch starts at the first tick past its period after the previous one ended.
  ASSERT_TRUE(WaitUntil([&] { return Enviada(inst, 0); }, 10s));

  const Fila f = inst.Filas().at(0);
  EXPECT_EQ(f.intentos, 1);
  const auto subidas = stubs[1]->Uploads();
  ASSERT_EQ(subidas.size(), 1u);
  const auto& s = subidas[0];
  EXPECT_EQ(s.verdict, "ok") << s.detail;
  EXPECT_EQ(f.idweb, std::stoll(s.answer.substr(s.answer.find(':') + 1)));
  EXPECT_EQ(f.idweb, 200);
  EXPECT_EQ(s.ns, kNsBorel);
  EXPECT_EQ(s.nserie, "ABCD");
  EXPECT_THAT(s.codinst, testing::MatchesRegex("[0-9A-F]{8}"));
  EXPECT_EQ(s.fecha, FechaM2M(f.fh));
  EXPECT_EQ(s.utc, std::to_string(f.utc));
  EXPECT_EQ(s.llamante, "600333444");
  EXPECT_EQ(s.recibe, "600111222");
  EXPECT_TRUE(stubs[0]->Uploads().empty());
  EXPECT_TRUE(stubs[2]->Uploads().empty());
  EXPECT_EQ(
      inst.Cuenta("ENVÍOS", "Enviado registro con ID: " + std::to_string(f.id) + " -> IDWEB: 200"),
      1);
}

TEST_F(ServiceUploadTest, EachProfileUploadsInItsNamespace) {
  Plataforma();
  std::vector<std::unique_ptr<Instalacion>> inst;
  const char* nseries[] = {"aaaa", "bbbb", "cccc"};
  for (int k = 1; k <= 3; ++k) {
    inst.push_back(
        std::make_unique<Instalacion>(nseries[k - 1], OwnLoopbackAddress(k), servidor_bd));
    inst.back()->Arrancar("");
  }
  const auto fh = local_days{2024y / 2 / 7} + 7h + 5min + 3s + 42ms;
  for (auto& i : inst) i->Contacto("600333444", fh);
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(WaitUntil([&] { return Enviada(*inst[k], 0); }, 30s)) << nseries[k];
    EXPECT_EQ(inst[k]->Filas().at(0).idweb, 100 * (k + 1));
    const auto subidas = stubs[k]->Uploads();
    ASSERT_EQ(subidas.size(), 1u);
    EXPECT_EQ(subidas[0].verdict, "ok") << subidas[0].detail;
    EXPECT_EQ(subidas[0].nserie, orv::ToUpperAscii(nseries[k]));
    EXPECT_EQ(subidas[0].fecha, "2024-02-07 07:05:03");
  }
}

TEST_F(ServiceUploadTest, RefusedContactIsTriedUpToTheLimitThenOneAlertIsMailed) {
  Plataforma("reject:0*");
  orv::test::SmtpServer smtp;
  Instalacion inst("abcd", OwnLoopbackAddress(1), servidor_bd);
  inst.carpeta.WriteCred("[smtp]\nservidor=127.0.0.1\npuerto=" + std::to_string(smtp.port()) +
                         "\nusuario=" + smtp.options().user + "\nca_fichero=" +
                         smtp.CaFile().string() + "\nclave=" + smtp.options().password + "\n");
  inst.Arrancar("", "[envio]\nmax_intentos=3\n", "email=soporte@orvalen.test\n");
  // The service's start mail comes first.
  ASSERT_TRUE(smtp.WaitForMessages(1, 30s));
  inst.Contacto("600333444", local_days{2024y / 2 / 7} + 7h);

  ASSERT_TRUE(smtp.WaitForMessages(2, 60s));
  const auto f = inst.Filas().at(0);
  EXPECT_EQ(f.intentos, 3);
  EXPECT_FALSE(f.enviado);
  const auto mails = smtp.Messages();
  EXPECT_EQ(orv::test::MailHeader(mails[1].raw, "Subject"),
            "Orvalen Sonarel GSM: Alerta de mantenimiento");
  EXPECT_THAT(orv::test::MailPart(mails[1].raw),
              testing::StartsWith(
                  orv::Utf8ToLatin1("Alerta:\r\nAgotados intentos de envío para lectura con ID " +
                                    std::to_string(f.id) + "\r\n\r\nGenerado a las ")));

  // Given up: no more uploads, no second alert, for three batches' time.
  const size_t intentos = stubs[0]->Uploads().size();
  EXPECT_EQ(intentos, 3u);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(stubs[0]->Uploads().size(), intentos);
  EXPECT_EQ(smtp.Messages().size(), 2u);
}

TEST_F(ServiceUploadTest, UnknownProfileSendsNothingAndUsesNoAttempt) {
  Plataforma();
  // The installation resolves to an address that is no profile's.
  Instalacion inst("abcd", OwnLoopbackAddress(9), servidor_bd);
  inst.Arrancar("");
  ASSERT_TRUE(inst.Registrado("SERVIDOR WEB: " + OwnLoopbackAddress(9) + " (¿?)", 40s));
  inst.Contacto("600333444", local_days{2024y / 2 / 7} + 7h);
  ASSERT_TRUE(
      WaitUntil([&] { return inst.Cuenta("MAIN", "Servidor no contemplado: ¿?") >= 2; }, 30s));
  EXPECT_EQ(inst.Filas().at(0).intentos, 0);
  for (const auto& s : stubs) EXPECT_TRUE(s->Requests().empty());
}

TEST_F(ServiceUploadTest, AHangingPlatformDoesNotHoldLaterBatches) {
  Plataforma("hang,accept*");
  Instalacion inst("abcd", OwnLoopbackAddress(3), servidor_bd);
  inst.Arrancar("plazo_peticion=2\n");
  inst.Contacto("600333444", local_days{2024y / 2 / 7} + 7h);
  ASSERT_TRUE(WaitUntil([&] { return Enviada(inst, 0); }, 40s));
  const auto f = inst.Filas().at(0);
  EXPECT_EQ(f.intentos, 2);
  EXPECT_EQ(f.idweb, 300);
  const auto l = inst.carpeta.LogLines("MAIN");
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [](const std::string& s) {
                            return s.rfind("Excepción 1 en EnviarLectura: ", 0) == 0;
                          }),
            1);
}

TEST_F(ServiceUploadTest, StopAbortsAnUploadInProgress) {
  Plataforma("hang*");
  Instalacion inst("abcd", OwnLoopbackAddress(1), servidor_bd);
  // Far beyond the stop's patience: only the abort can end the upload in time.
  inst.Arrancar("plazo_peticion=600\n");
  inst.Contacto("600333444", local_days{2024y / 2 / 7} + 7h);
  ASSERT_TRUE(WaitUntil([&] { return !stubs[0]->Uploads().empty(); }, 40s));
  EXPECT_EQ(inst.Parar(20s), 0);
  EXPECT_EQ(inst.Filas().at(0).intentos, 1) << "the attempt cut short counts";
  EXPECT_EQ(inst.Cuenta("ENVÍOS", "THiloEnvio.Destroy"), 1);
}

// Resident memory of a process in KiB, 0 once it is gone.
long MemoriaResidente(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);)
    if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
  return 0;
}

// What the service may hold while an answer streams: a few MiB of answer on top of its own
// ~20 MiB. Under AddressSanitizer its shadow memory and quarantine come on top of that;
// without the cut an endless answer would go past either bound within seconds.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kTopeResidenteKiB = 128 * 1024;
#else
constexpr long kTopeResidenteKiB = 64 * 1024;
#endif

TEST_F(ServiceUploadTest, AnEndlessAnswerEndsTheAttemptWithMemoryBounded) {
  Plataforma("endless*");
  Instalacion inst("abcd", OwnLoopbackAddress(1), servidor_bd);
  inst.Arrancar("plazo_peticion=30\n");
  inst.Contacto("600333444", local_days{2024y / 2 / 7} + 7h);
  const std::string linea =
      "Excepción 1 en EnviarLectura: Respuesta demasiado grande: más de 4194304 bytes";
  long maxima = 0;
  // Well inside the request's limit: the size ends the transfer, not the time.
  ASSERT_TRUE(WaitUntil(
      [&] {
        maxima = std::max(maxima, MemoriaResidente(inst.servicio.Process().pid()));
        return inst.Cuenta("MAIN", linea) > 0;
      },
      25s))
      << inst.carpeta.LogsForFailure();
  EXPECT_LT(maxima, kTopeResidenteKiB) << "KiB resident while the answer streamed";
  EXPECT_EQ(stubs[0]->Uploads().at(0).answer, "endless");
  EXPECT_EQ(inst.Filas().at(0).intentos, 1);
  EXPECT_FALSE(inst.Filas().at(0).enviado);
}

TEST_F(ServiceUploadTest, AcceptedContactIsUploadedOnceWhenItsRowCouldNotBeMarked) {
  Plataforma();
  Instalacion inst("abcd", OwnLoopbackAddress(2), servidor_bd);
  inst.Arrancar("");
  ASSERT_TRUE(inst.Registrado("Creando hilo de envío...", 40s));
  ASSERT_EQ(inst.Parar(), 0);
  // The database takes the contact but refuses to mark it as sent, as when it goes away
  // between the platform's answer and the update.
  inst.Conectar().Execute("create exception e_sin_marcar 'marcado impedido'");
  inst.Conectar().Execute(
      "create trigger t_sin_marcar for contactos before update as begin "
      "if (new.web is not null) then exception e_sin_marcar; end");
  inst.Contacto("600333444", local_days{2024y / 2 / 7} + 7h);

  inst.Arrancar("");
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto l = inst.carpeta.LogLines("ENVÍOS");
        return std::any_of(l.begin(), l.end(), [](const std::string& s) {
          return s.rfind("Error en ProcesoEnvio -> datos.Execute: ", 0) == 0;
        });
      },
      40s))
      << inst.carpeta.LogsForFailure();
  ASSERT_EQ(inst.Parar(), 0);
  EXPECT_FALSE(inst.Filas().at(0).enviado);

  inst.Conectar().Execute("drop trigger t_sin_marcar");
  inst.Conectar().Execute("drop exception e_sin_marcar");
  inst.Arrancar("");
  ASSERT_TRUE(WaitUntil([&] { return Enviada(inst, 0); }, 40s)) << inst.carpeta.LogsForFailure();
  // Marked from what the platform had answered, not by a second upload; once marked, the row
  // is never selected again.
  const Fila f = inst.Filas().at(0);
  EXPECT_EQ(
      inst.Cuenta("ENVÍOS", "Marcado como enviado el registro con ID: " + std::to_string(f.id) +
                                " -> IDWEB: 200 (aceptado antes por la plataforma)"),
      1);
  const auto subidas = stubs[1]->Uploads();
  ASSERT_EQ(subidas.size(), 1u);
  EXPECT_EQ(subidas[0].answer, "accept:200");
  EXPECT_EQ(f.idweb, 200);
  EXPECT_EQ(f.intentos, 1);
}

}  // namespace
