// The send thread against a real database: which rows go, in what order, how attempts are
// counted, when the alert goes out, and how the thread starts and ends on virtual time.
#include "service/envio/hilo_envios.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "common/firebird.h"
#include "service/almacen/contactos_bd.h"
#include "service/almacen/envios_aceptados.h"
#include "support/manual_clock.h"
#include "support/program_folder.h"

namespace {

using namespace std::chrono;
using orv::DbTimestamp;
using orv::test::ManualClock;
using orv::test::ProgramFolder;
using testing::ElementsAre;

DbTimestamp Hora(int h, int m, int s, int ms = 0) {
  return local_days{2024y / 2 / 7} + hours{h} + minutes{m} + seconds{s} + milliseconds{ms};
}

// One call of the upload as the thread made it.
struct Subida {
  // The fields are in the order of the upload's arguments. The defaulted comparison covers all of
  // them, so a swapped telephone and terminal or a lost millisecond makes a test fail.
  int32_t utc;
  std::string telefono, terminal;
  DbTimestamp fh;
  bool operator==(const Subida&) const = default;
};

// `enviado` stands for a non-null `web` column. A null `idweb` is read as 0, so check `enviado` to
// know whether the row was marked.
struct Estado {
  int64_t id, intentos;
  bool enviado;
  int64_t idweb;
};

class HiloEnviosTest : public testing::Test {
 protected:
  void SetUp() override {
    TFLog main("MAIN");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // database.
    ASSERT_TRUE(CrearBD(main));
    CompruebaTablas(main);
  }

  int64_t Contacto(DbTimestamp fh, const std::string& tel, const std::string& ter = "600111222",
                   int utc = 1) {
    // The row is stored through the service's own insert, which also tells a sleeping send thread
    // that there is news. The highest id is the new row's as long as nothing else inserts at the
    // same time.
    InsertarContacto(TContacto{"COM3", ter, tel, fh, utc});
    orv::DbConnection con = ConectarBD();
    return orv::AsInt64(con.Query("select max(id) from contactos").at(0).at(0));
  }

  // Rows come in order of id, so index 0 is the first contact a test inserted, whatever its
  // recording time. A new connection is opened for each reading.
  std::vector<Estado> Estados() {
    orv::DbConnection con = ConectarBD();
    std::vector<Estado> r;
    for (const auto& f : con.Query("select id, intentos, web, idweb from contactos order by id"))
      r.push_back({orv::AsInt64(f[0]), orv::AsInt64(f[1]), !orv::IsNull(f[2]),
                   orv::IsNull(f[3]) ? 0 : orv::AsInt64(f[3])});
    return r;
  }

  // A send thread whose uploads are answered by `respuesta` (called with the upload's number,
  // from 1) and whose alerts are collected.
  std::unique_ptr<THiloEnvio> Hilo(std::function<int64_t(int)> respuesta) {
    TDependenciasEnvio d;
    d.identidad = [this] {
      // The identity is copied under the lock, so the caller holds a value of its own. It is
      // looked up at each call, which lets a test change the profile of a thread already built.
      std::lock_guard l(m);
      return identidad;
    };
    d.log_principal = &main_log;
    d.enviar_lectura = [this, respuesta](const TContextoM2M& ctx, int32_t utc,
                                         const std::string& tel, const std::string& ter,
                                         const DbTimestamp& fh) {
      // The number is taken while the lock is held, but the lock is released before `al_subir` and
      // `respuesta` run. Either may then use NumSubidas(), which locks `m` again; a std::mutex
      // locked twice by one thread would not work.
      int n;
      {
        std::lock_guard l(m);
        subidas.push_back({utc, tel, ter, fh});
        n = static_cast<int>(subidas.size());
      }
      // An upload must not begin once a stop has been requested.
      // StopDuringAnUploadLeavesTheRestOfTheBatchUntouched sets the stop later, from `al_subir`.
      EXPECT_FALSE(ctx.parar.stop_requested());
      // The hook runs after the upload is recorded and before its answer, so what it does happens
      // in the middle of the upload. Calling an empty std::function would throw, hence the test.
      if (al_subir) al_subir(n);
      return respuesta(n);
    };
    d.alerta = [this](const std::string& texto) {
      std::lock_guard l(m);
      alertas.push_back(texto);
    };
    // The thread is built but not started. Tests using this helper call ProcesoEnvio() themselves,
    // so the batch runs on the test's own thread and `subidas` can be read afterwards without the
    // lock.
    return std::make_unique<THiloEnvio>(reloj, std::move(d));
  }

  std::vector<std::string> Envios() const { return carpeta.LogLines("ENVÍOS"); }
  // Only whole lines equal to `linea` are counted, so the text must be complete.
  long EnMain(const std::string& linea) const {
    const auto l = carpeta.LogLines("MAIN");
    return std::count(l.begin(), l.end(), linea);
  }
  size_t NumSubidas() {
    std::lock_guard l(m);
    return subidas.size();
  }

  ProgramFolder carpeta;
  // The clock has to stay above `main_log`, whose initializer uses it: members are initialized in
  // the order they are declared.
  ManualClock reloj{ManualClock::Mode::kAuto};
  TFLog main_log{"MAIN", reloj};
  std::mutex m;
  TIdentidad identidad{"0A1B2C3D", "ABCD", "BOREL"};
  std::vector<Subida> subidas;
  std::vector<std::string> alertas;
  std::function<void(int)> al_subir;
};

TEST_F(HiloEnviosTest, TenOldestFirstThenTheRestAndAcceptedRowsAreMarked) {
  // Recorded out of order: the batch goes by recording time, not by id.
  std::vector<int64_t> ids;
  // Seconds run from 10 down to 0, so ids[0] is the newest contact and ids[10] the oldest. An
  // order by id would therefore give the opposite sequence to the one expected.
  for (int i = 10; i >= 0; --i)
    ids.push_back(Contacto(Hora(7, 0, i), "6000000" + std::to_string(10 + i)));
  auto hilo = Hilo([](int n) { return 1000 + n; });

  hilo->ProcesoEnvio();
  ASSERT_EQ(NumSubidas(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(subidas[i].fh, Hora(7, 0, i));
  std::vector<Estado> e = Estados();
  // ids[0] is the newest contact (second 10): it waits for the next batch.
  EXPECT_EQ(e[0].intentos, 0);
  EXPECT_FALSE(e[0].enviado);
  for (size_t i = 1; i < e.size(); ++i) {
    EXPECT_EQ(e[i].intentos, 1);
    EXPECT_TRUE(e[i].enviado);
    // The contact of second s was the (s+1)-th upload.
    EXPECT_EQ(e[i].idweb, 1000 + (11 - static_cast<int64_t>(i)));
  }
  const std::string linea =
      "Enviado registro con ID: " + std::to_string(ids[10]) + " -> IDWEB: 1001";
  EXPECT_EQ(Envios().at(1), linea);

  hilo->ProcesoEnvio();
  ASSERT_EQ(NumSubidas(), 11u);
  EXPECT_EQ(subidas[10].fh, Hora(7, 0, 10));
  e = Estados();
  EXPECT_TRUE(e[0].enviado);
  EXPECT_EQ(e[0].idweb, 1011);

  hilo->ProcesoEnvio();
  EXPECT_EQ(NumSubidas(), 11u) << "sent rows are not selected again";
}

TEST_F(HiloEnviosTest, ValuesHandedToTheUpload) {
  Contacto(Hora(7, 5, 3, 42), "600333444", "   \t", -3);
  Contacto(Hora(7, 5, 4), "600333445", " 600111222 ", 2);
  auto hilo = Hilo([](int) { return int64_t{3000000000}; });
  hilo->ProcesoEnvio();
  // Only a terminal that is blank throughout becomes "0". One with a number goes out exactly as
  // stored, with the spaces around it.
  EXPECT_THAT(subidas, ElementsAre(Subida{-3, "600333444", "0", Hora(7, 5, 3, 42)},
                                   Subida{2, "600333445", " 600111222 ", Hora(7, 5, 4)}));
  orv::DbConnection con = ConectarBD();
  EXPECT_EQ(orv::AsString(con.Query("select ter from contactos order by id").at(0).at(0)), "   \t")
      << "a blank terminal is sent as 0 but stays as stored";
  for (const Estado& e : Estados()) EXPECT_EQ(e.idweb, 3000000000) << "a 64-bit identifier is kept";
}

TEST_F(HiloEnviosTest, RefusalsCountUntilTheLimitAndOneAlertGoesOut) {
  // The file has to be written before Hilo(), because the limit is expected to be known as soon as
  // the object exists.
  carpeta.WriteFile("_OrvServContactoGSM.ini", "[envio]\nmax_intentos=3\n");
  const int64_t id = Contacto(Hora(7, 0, 0), "600333444");
  // Zero and a negative answer are both refusals and use up an attempt alike; the log line keeps
  // the number apart.
  auto hilo = Hilo([](int n) { return n == 2 ? int64_t{-7} : int64_t{0}; });
  ASSERT_EQ(hilo->max_intentos(), 3);

  // Five batches give only three uploads: once `intentos` reaches 3 the row no longer meets
  // `intentos < 3` and is not selected. The alert belongs to the attempt that reaches the limit,
  // so the two idle batches do not repeat it.
  for (int lote = 0; lote < 5; ++lote) hilo->ProcesoEnvio();
  EXPECT_EQ(NumSubidas(), 3u) << "given up after three attempts";
  EXPECT_EQ(Estados().at(0).intentos, 3);
  EXPECT_FALSE(Estados().at(0).enviado);
  EXPECT_THAT(alertas,
              ElementsAre("Agotados intentos de envío para lectura con ID " + std::to_string(id)));
  const std::string ids = std::to_string(id);
  EXPECT_THAT(Envios(), testing::IsSupersetOf(
                            {"Error en envío de lectura con ID: " + ids + " -> Respuesta: 0",
                             "Error en envío de lectura con ID: " + ids + " -> Respuesta: -7"}));
}

TEST_F(HiloEnviosTest, OneAttemptAllowedAlertsOnTheFirstRefusal) {
  // With a limit of 1 the first attempt is also the last: the count goes from 0 to 1, the alert
  // goes out and the next batch finds no row.
  carpeta.WriteFile("_OrvServContactoGSM.ini", "[envio]\nmax_intentos=1\n");
  Contacto(Hora(7, 0, 0), "600333444");
  auto hilo = Hilo([](int) { return 0; });
  hilo->ProcesoEnvio();
  EXPECT_EQ(alertas.size(), 1u);
  hilo->ProcesoEnvio();
  EXPECT_EQ(NumSubidas(), 1u);
}

TEST_F(HiloEnviosTest, FailingRowsHoldTheBatchesAndNewerOnesWait) {
  carpeta.WriteFile("_OrvServContactoGSM.ini", "[envio]\nmax_intentos=2\n");
  for (int i = 0; i < 10; ++i) Contacto(Hora(7, 0, i), "60000000" + std::to_string(i));
  Contacto(Hora(8, 0, 0), "600999999");
  // The upload is recorded before its answer is asked for, so back() is the contact being answered
  // now.
  auto hilo = Hilo([this](int) { return subidas.back().telefono == "600999999" ? 5 : 0; });
  hilo->ProcesoEnvio();
  hilo->ProcesoEnvio();
  // Two batches of ten use up both attempts of the ten older rows. Only in the third do they drop
  // out of the selection and let the newest through, with one alert for each row given up.
  EXPECT_EQ(NumSubidas(), 20u);
  EXPECT_EQ(Estados().back().intentos, 0) << "the newest waits behind ten failing rows";
  hilo->ProcesoEnvio();
  EXPECT_EQ(subidas.back().telefono, "600999999");
  EXPECT_EQ(alertas.size(), 10u);
}

TEST_F(HiloEnviosTest, AnErrorInOneUploadDoesNotStopTheOthers) {
  Contacto(Hora(7, 0, 0), "600000001");
  Contacto(Hora(7, 0, 1), "600000002");
  // An exception counts as an attempt just as a refusal does and leaves the row pending. It is
  // caught per row, so the second contact goes in the same batch.
  auto hilo = Hilo([](int n) -> int64_t {
    if (n == 1) throw std::runtime_error("roto");
    return 9;
  });
  hilo->ProcesoEnvio();
  EXPECT_THAT(Envios(), testing::Contains("Error en ProcesoEnvio -> EnviarLectura: roto"));
  const auto e = Estados();
  EXPECT_EQ(e[0].intentos, 1);
  EXPECT_FALSE(e[0].enviado);
  EXPECT_TRUE(e[1].enviado);
}

TEST_F(HiloEnviosTest, UnknownProfileUsesNoAttempt) {
  identidad.servidor = "¿?";
  auto hilo = Hilo([](int) { return 1; });
  hilo->ProcesoEnvio();
  // The profile matters only once the batch has rows, so an idle service with an unknown profile
  // does not fill the main log.
  EXPECT_EQ(EnMain("Servidor no contemplado: ¿?"), 0) << "nothing pending, nothing to say";

  Contacto(Hora(7, 0, 0), "600000001");
  Contacto(Hora(7, 0, 1), "600000002");
  hilo->ProcesoEnvio();
  hilo->ProcesoEnvio();
  EXPECT_EQ(NumSubidas(), 0u);
  EXPECT_EQ(EnMain("Servidor no contemplado: ¿?"), 2) << "once per batch";
  for (const Estado& e : Estados()) EXPECT_EQ(e.intentos, 0);

  // The same thread object picks up the new profile at its next batch. Both contacts still go
  // because the batches held back did not touch their attempts.
  identidad.servidor = "CALDIS";
  hilo->ProcesoEnvio();
  EXPECT_EQ(NumSubidas(), 2u);
}

TEST_F(HiloEnviosTest, UnreachableDatabaseEndsTheBatchWithTheStatement) {
  auto hilo = Hilo([](int) { return 1; });
  // The database is removed only after the thread object exists, so the creation line is already
  // logged and the failure falls within the batch.
  std::filesystem::remove(carpeta.path() / "data.fdb");
  hilo->ProcesoEnvio();
  // The statement ends in a line break of its own before the closing quotation mark.
  const auto l = Envios();
  // The three lines are the creation, the error up to the statement's line break, and the rest
  // after it. The statement shows `intentos < 10` because no limit was configured.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_THAT(l[1], testing::StartsWith("Error en ProcesoEnvio: "));
  EXPECT_THAT(l[1], testing::EndsWith("(SQL: \"select first 10 id, fh, utc, ter, tel, intentos "
                                      "from contactos where (web is null) and (intentos < 10) "
                                      "order by fh asc"));
  EXPECT_EQ(l[2], "\")");
}

TEST_F(HiloEnviosTest, StopDuringAnUploadLeavesTheRestOfTheBatchUntouched) {
  for (int i = 0; i < 3; ++i) Contacto(Hora(7, 0, i), "60000000" + std::to_string(i));
  auto hilo = Hilo([](int) { return 0; });
  // The hook is set after Hilo() and still takes effect, because the upload reads the member at
  // each call. The stop comes during the first upload, so that row is finished and counted before
  // the batch ends.
  al_subir = [&](int) { hilo->Terminate(); };
  hilo->ProcesoEnvio();
  EXPECT_EQ(NumSubidas(), 1u);
  const auto e = Estados();
  EXPECT_EQ(e[0].intentos, 1) << "the attempt cut short still counts";
  EXPECT_EQ(e[1].intentos, 0);
  EXPECT_EQ(e[2].intentos, 0);
}

// The database refuses to mark rows as sent while `impedir` holds, as when it goes away
// between the platform's answer and the update.
void ImpedirMarcado(bool impedir) {
  orv::DbConnection con = ConectarBD();
  if (impedir) {
    con.Execute("create exception e_sin_marcar 'marcado impedido'");
    // The trigger objects only when `web` gets a value, so updates that just raise `intentos`
    // still go through. The exception must exist before the trigger that names it.
    con.Execute(
        "create trigger t_sin_marcar for contactos before update as begin "
        "if (new.web is not null) then exception e_sin_marcar; end");
  } else {
    // Dropped in the reverse order of creation, because the trigger depends on the exception.
    con.Execute("drop trigger t_sin_marcar");
    con.Execute("drop exception e_sin_marcar");
  }
}

TEST_F(HiloEnviosTest, AcceptedContactWhoseRowCannotBeMarkedIsNeverUploadedAgain) {
  const int64_t id = Contacto(Hora(7, 0, 0), "600333444");
  Contacto(Hora(7, 0, 1), "600333445");
  ImpedirMarcado(true);
  {
    // The first upload is accepted and the later ones are refused. The first row thus ends up
    // accepted but unmarked, the second simply pending, and both look unsent in the table.
    auto hilo = Hilo([](int n) { return n == 1 ? int64_t{5001} : int64_t{0}; });
    hilo->ProcesoEnvio();
    ASSERT_EQ(NumSubidas(), 2u);
    EXPECT_FALSE(Estados().at(0).enviado);
    EXPECT_THAT(Envios(),
                testing::Contains(testing::StartsWith("Error en ProcesoEnvio -> datos.Execute: ")));
    hilo->ProcesoEnvio();
    ASSERT_EQ(NumSubidas(), 3u);
    EXPECT_EQ(subidas[2].telefono, "600333445")
        << "only the refused contact goes again, never the accepted one";
  }
  ImpedirMarcado(false);

  // The service starts again, with the database back.
  auto hilo = Hilo([](int) { return int64_t{6000}; });
  hilo->ProcesoEnvio();
  // Two uploads in the first batch, one in the second and one now: the accepted contact is only
  // marked, with the identifier kept in the file, and that adds no attempt to its count.
  ASSERT_EQ(NumSubidas(), 4u);
  EXPECT_EQ(subidas[3].telefono, "600333445");
  const auto e = Estados();
  EXPECT_TRUE(e.at(0).enviado);
  EXPECT_EQ(e.at(0).idweb, 5001) << "the platform's identifier of the first upload";
  EXPECT_EQ(e.at(0).intentos, 1);
  EXPECT_EQ(e.at(1).idweb, 6000);
  EXPECT_THAT(Envios(),
              testing::Contains("Marcado como enviado el registro con ID: " + std::to_string(id) +
                                " -> IDWEB: 5001 (aceptado antes por la plataforma)"));
  hilo->ProcesoEnvio();
  EXPECT_FALSE(std::filesystem::exists(RutaEnviosAceptados()))
      << "nothing is kept once every accepted row is marked";
}

TEST_F(HiloEnviosTest, TornLineOfTheAcceptedUploadsIsIgnoredAndNotGluedToTheNext) {
  // Fields are the row's id, the platform's identifier and the time of sending, separated by tabs.
  // Only the first line is usable: the second has no fields, the third has a negative identifier
  // and the last stops before its time and its line break.
  carpeta.WriteFile("envios_aceptados.txt",
                    "12\t5001\t2024-02-07 07:00:00.250\nbasura\n13\t-4\t2024-02-07 "
                    "07:00:00.000\n14\t50");
  // The new entry must start on a line of its own. Glued to the torn one it would read "14",
  // "5015", "7007", and the acceptance of row 15 would be lost.
  AnotarEnvioAceptado(15, {7007, Hora(7, 1, 2, 3)});
  const auto leidos = LeerEnviosAceptados();
  ASSERT_EQ(leidos.size(), 2u) << carpeta.ReadFile("envios_aceptados.txt");
  EXPECT_EQ(leidos.at(12).idweb, 5001);
  EXPECT_EQ(leidos.at(12).web, Hora(7, 0, 0, 250));
  EXPECT_EQ(leidos.at(15).idweb, 7007);
  EXPECT_EQ(leidos.at(15).web, Hora(7, 1, 2, 3));
}

TEST_F(HiloEnviosTest, ThreadRunsBatchesFiveSecondsApartAndEndsOnRequest) {
  ManualClock manual;
  TDependenciasEnvio d;
  d.identidad = [] { return TIdentidad{"0A1B2C3D", "ABCD", "ARDENA"}; };
  // Atomic because the send thread counts while the test's thread reads.
  std::atomic<int> lotes{0};
  // Every batch makes one upload: a new contact is waiting each time.
  d.enviar_lectura = [&](const TContextoM2M&, int32_t, const std::string&, const std::string&,
                         const DbTimestamp&) -> int64_t {
    // The answer is a refusal, so the single contact inserted below stays pending and is uploaded
    // again in the next batch. That makes `lotes` a count of batches.
    ++lotes;
    return 0;
  };
  carpeta.WriteFile("_OrvServContactoGSM.ini", "[envio]\nmax_intentos=0\n");
  Contacto(Hora(7, 0, 0), "600000001");
  auto hilo = std::make_unique<THiloEnvio>(manual, std::move(d));
  EXPECT_EQ(hilo->max_intentos(), 10) << "a limit below 1 stands for 10";
  EXPECT_FALSE(hilo->Iniciado());
  hilo->Start();
  EXPECT_TRUE(hilo->Iniciado());

  // Time moves only when the test moves it. At 999 ms nothing may have happened; the next
  // millisecond completes the second.
  manual.Run(999ms, 333ms, 1);
  EXPECT_EQ(lotes, 0);
  manual.Run(1ms, 1ms, 1);
  // Waiting until the thread sleeps again ensures the batch is over before the counter is read.
  ASSERT_TRUE(manual.WaitForSleepers(1));
  EXPECT_EQ(lotes, 1) << "the first batch comes one second after the start";
  manual.Run(5s, 1s, 1);
  EXPECT_EQ(lotes, 1) << "five seconds are not yet more than five";
  // The first batch ended at 1 s. At 6 s exactly five seconds have passed, which is not enough; at
  // 7 s there are six, so batches come every six seconds.
  manual.Run(1s, 1s, 1);
  ASSERT_TRUE(manual.WaitForSleepers(1));
  EXPECT_EQ(lotes, 2);

  // The thread is asked to stop and waited for before the object is destroyed, so the log is
  // complete and in a fixed order when it is read.
  hilo->Terminate();
  hilo->WaitFor();
  hilo.reset();
  // The two wildcards are the lines of the two refused uploads.
  EXPECT_THAT(Envios(), ElementsAre("Creado hilo envíos", testing::_, testing::_,
                                    "THiloEnvio.DoTerminate", "THiloEnvio.Destroy"));
  EXPECT_THAT(carpeta.ReadFile("_OrvServContactoGSM.ini"), testing::HasSubstr("max_intentos=0"))
      << "a key that exists is not rewritten";
}

TEST_F(HiloEnviosTest, MissingLimitIsWrittenBack) {
  // No file was written before, so the default applies and the constructor adds the key for the
  // next start.
  auto hilo = Hilo([](int) { return 1; });
  EXPECT_EQ(hilo->max_intentos(), 10);
  EXPECT_THAT(carpeta.ReadFile("_OrvServContactoGSM.ini"), testing::HasSubstr("max_intentos=10"));
  hilo->Terminate();
  hilo->WaitFor();  // never started: returns at once
}

// A send thread on `manual` whose platform accepts every upload, counted in `subidas`; started.
std::unique_ptr<THiloEnvio> HiloQueAcepta(ManualClock& manual, std::atomic<int>& subidas) {
  TDependenciasEnvio d;
  d.identidad = [] { return TIdentidad{"0A1B2C3D", "ABCD", "ARDENA"}; };
  d.enviar_lectura = [&subidas](const TContextoM2M&, int32_t, const std::string&,
                                const std::string&,
                                const DbTimestamp&) -> int64_t { return 5000 + ++subidas; };
  auto hilo = std::make_unique<THiloEnvio>(manual, std::move(d));
  hilo->Start();
  return hilo;
}

TEST_F(HiloEnviosTest, WithNothingWaitingTheThreadSleepsUntilAContactIsStored) {
  ManualClock manual;
  std::atomic<int> subidas{0};
  auto hilo = HiloQueAcepta(manual, subidas);
  manual.Run(1s, 1s, 1);  // the first batch finds nothing

  // A minute of nothing: not one wake-up, not one batch.
  const long dormidas = manual.Sleeps();
  manual.Run(62s, 1s, 1);
  // An unchanged count of sleeps means that the thread stayed in one long wait. Waking each second
  // to look at the time would have raised it.
  EXPECT_EQ(manual.Sleeps(), dormidas);
  EXPECT_EQ(subidas, 0);

  // A contact stored at 63 s goes with the batch the one-second timer would have run: the
  // batches came every 6 s from the first one's end (1 s), so at 67 s.
  Contacto(Hora(7, 0, 0), "600000001");
  // The clock stands at 63 s and the batch times are 1 + 6n, so the next is 67 s. At 66 s nothing
  // may have gone yet; one second more brings the upload.
  manual.Run(3s, 1s, 1);
  EXPECT_EQ(subidas, 0);
  manual.Run(1s, 1s, 1);
  EXPECT_EQ(subidas, 1);

  // One more batch finds it sent; then the thread sleeps again.
  manual.Run(6s, 1s, 1);
  // The clock is at 73 s, when the following batch has looked and found the row sent. The count is
  // taken only now because that look includes a sleep of its own.
  const long tras_enviar = manual.Sleeps();
  manual.Run(60s, 1s, 1);
  EXPECT_EQ(manual.Sleeps(), tras_enviar);
  EXPECT_EQ(subidas, 1);

  // A stop ends the long sleep at once, with no time passing.
  hilo->Terminate();
  hilo->WaitFor();
}

TEST_F(HiloEnviosTest, LongWithoutNewsTheThreadLooksAnyway) {
  ManualClock manual;
  std::atomic<int> subidas{0};
  auto hilo = HiloQueAcepta(manual, subidas);
  manual.Run(1s, 1s, 1);
  // A row the insert never told of (another program's), found by the look after the long wait.
  {
    // The row is written with plain SQL instead of Contacto(), whose insert would wake the thread.
    auto con = ConectarBD();
    con.Execute("insert into contactos (fh, ter, tel, utc, puerto) values (?, ?, ?, ?, ?)",
                {Hora(7, 0, 0), std::string("600111222"), std::string("600000002"), int32_t{1},
                 std::string("COM3")});
  }
  // The first run ends ten seconds short of the long wait's length, when the row must still be
  // unseen. The next twenty go past it, with room for the batch to fall on its six-second step.
  manual.Run(THiloEnvio::kSinNovedades - 10s, 10s, 1);
  EXPECT_EQ(subidas, 0);
  manual.Run(20s, 1s, 1);
  EXPECT_EQ(subidas, 1);
  // The thread must have ended before the clock and the counter it refers to go out of scope.
  hilo->Terminate();
  hilo->WaitFor();
}

}  // namespace
