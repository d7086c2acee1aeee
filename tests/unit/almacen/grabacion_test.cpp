// Storing captured contacts: the row GrabarLectura writes, and the waiting file that keeps
// contacts the database cannot take.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/firebird.h"
#include "service/almacen/contactos_bd.h"
#include "service/almacen/contactos_pendientes.h"
#include "service/nucleo/log.h"
#include "support/manual_clock.h"
#include "support/program_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using orv::DbTimestamp;
using orv::DbValue;

namespace {

// ValuesLongerThanTheirColumnsAreRefusedAndLogged looks for this text in the log, so it must match
// the logged statement letter for letter. The placeholders take port, time, TER, TEL and UTC
// offset, in that order.
constexpr const char* kInsert =
    "insert into contactos (puerto, fh, ter, tel, utc) values (?, ?, ?, ?, ?)";

// 16 December 2026, in a zone three hours west of UTC without summer time.
DbTimestamp Local(int h, int m, int s, int ms) {
  return local_days{2026y / 12 / 16} + hours{h} + minutes{m} + seconds{s} + milliseconds{ms};
}
// The same moment as Local(h, m, s, ms) in that zone.
orv::Clock::Wall Instante(int h, int m, int s, int ms) {
  // Local time is three hours behind, so 10:00 local becomes 13:00 UTC. The sum is on durations,
  // so an hour of 21 or later simply runs into the next day.
  return sys_days{2026y / 12 / 16} + hours{h + 3} + minutes{m} + seconds{s} + milliseconds{ms};
}

// Filas() fills this by position, so the fields must keep the order of the columns in its SELECT.
struct Fila {
  DbValue puerto, fh, ter, tel, utc, intentos, web, idweb;
};

// Each test has its own program folder with a fresh database, and a fixed time zone.
class GrabacionTest : public testing::Test {
 protected:
  // The zone is set before the database is made or a contact captured, so that no local time is
  // worked out in the machine's own zone.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) tz_ = tz;
    // A POSIX zone string counts hours west as positive: "<-03>3" is a zone named -03 that is
    // three hours behind UTC, and with no second name it has no summer time.
    setenv("TZ", "<-03>3", 1);
    tzset();
    // The captures read 10:00:00.042 local. The 42 ms make a loss of the milliseconds visible in
    // the rows and in the waiting file.
    reloj_.SetWall(Instante(10, 0, 0, 42));
    TFLog main("MAIN");
    ASSERT_TRUE(CrearBD(main));
    CompruebaTablas(main);
  }
  // An unset TZ and an empty one do not mean the same, so a variable that was missing is removed
  // again and not set to "". tzset makes the C library take up the change.
  void TearDown() override {
    if (tz_) {
      setenv("TZ", tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Connects anew at each call, so it needs the database in its place: between QuitarBD and
  // DevolverBD it would throw. The tests that check arrival order rely on the ORDER BY ID.
  std::vector<Fila> Filas() {
    orv::DbConnectParams p;
    p.database = RutaBD();
    orv::DbConnection con = orv::DbConnection::Connect(p);
    std::vector<Fila> filas;
    for (const auto& r : con.Query("SELECT PUERTO, FH, TER, TEL, UTC, INTENTOS, WEB, IDWEB FROM "
                                   "CONTACTOS ORDER BY ID")) {
      filas.push_back({r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]});
    }
    return filas;
  }
  // The database goes away as if its file had been moved, and comes back.
  void QuitarBD() { fs::rename(folder_.path() / "data.fdb", folder_.path() / "data.fdb.fuera"); }
  void DevolverBD() { fs::rename(folder_.path() / "data.fdb.fuera", folder_.path() / "data.fdb"); }

  // A missing file reads as "", the same as an empty one. Tests that need the file gone check
  // fs::exists as well.
  std::string Espera() const {
    return fs::exists(RutaContactosPendientes()) ? folder_.ReadFile(RutaContactosPendientes()) : "";
  }
  std::vector<std::string> Log() const { return folder_.LogLines("COM3"); }
  // rfind with position 0 can match only at the start of the line, so this counts lines that begin
  // with the text, not those that merely contain it.
  size_t Contar(const std::string& inicio) const {
    size_t n = 0;
    for (const auto& l : Log()) n += l.rfind(inicio, 0) == 0;
    return n;
  }
  // The callback holds a pointer to the fixture and appends without a lock. The test with two
  // threads therefore gives its modems an empty callback and uses this one only after joining
  // them.
  TAlertaContacto Alerta() {
    return [this](const std::string& t) { alertas_.push_back(t); };
  }

  // Declared first, so it is built before the other members and destroyed after them: log_ never
  // outlives the program folder.
  orv::test::ProgramFolder folder_;
  orv::test::ManualClock reloj_;
  // Runs on the system clock; the fixed time reaches only the calls that are handed reloj_.
  TFLog log_{"COM3", orv::SystemClock()};
  std::vector<std::string> alertas_;
  // Stays empty if TZ was not set when the test began, which tells TearDown to unset it.
  std::optional<std::string> tz_;
};

TEST_F(GrabacionTest, GrabarLecturaWritesAPendingRowWithTheCaptureTime) {
  EXPECT_TRUE(GrabarLectura("COM3", "600333444", "600111222", log_, reloj_));
  const auto filas = Filas();
  ASSERT_EQ(filas.size(), 1u);
  const Fila& f = filas[0];
  EXPECT_EQ(f.puerto, DbValue{std::string("COM3")});
  EXPECT_EQ(f.fh, DbValue{Local(10, 0, 0, 42)});
  // The caller comes first in the call, but goes to TEL.
  EXPECT_EQ(f.ter, DbValue{std::string("600111222")});
  EXPECT_EQ(f.tel, DbValue{std::string("600333444")});
  EXPECT_EQ(f.utc, DbValue{int32_t{-3}});
  EXPECT_EQ(f.intentos, DbValue{int32_t{0}});
  // A row still to be sent has no WEB and no IDWEB, with INTENTOS at 0.
  EXPECT_TRUE(orv::IsNull(f.web));
  EXPECT_TRUE(orv::IsNull(f.idweb));
  EXPECT_TRUE(Log().empty());
}

// Values must go in as parameters, neither escaped nor cleaned. The doubled quote in "o''neil" has
// to come back doubled: code that built the statement from text could turn it into a single one.
TEST_F(GrabacionTest, OddNumbersAreStoredUnchanged) {
  const struct {
    const char* tel;
    const char* ter;
  } casos[] = {
      {"600'111", "o''neil"},
      {"'); drop table t;--", "' OR '1'='1"},
      {"", ""},
  };
  for (const auto& c : casos) EXPECT_TRUE(GrabarLectura("COM3", c.tel, c.ter, log_, reloj_));
  const auto filas = Filas();
  ASSERT_EQ(filas.size(), std::size(casos));
  for (size_t i = 0; i < filas.size(); ++i) {
    SCOPED_TRACE(casos[i].tel);
    // Empty numbers are empty texts, not NULL.
    EXPECT_EQ(filas[i].tel, DbValue{std::string(casos[i].tel)});
    EXPECT_EQ(filas[i].ter, DbValue{std::string(casos[i].ter)});
  }
  EXPECT_TRUE(Log().empty());
}

// Each case has a single value that is too long: a port of 6 characters, then numbers of 21, 21
// and 28. The expected text lists TER before TEL, the reverse of the call, and shows a quote
// inside a value doubled, as in an SQL literal.
TEST_F(GrabacionTest, ValuesLongerThanTheirColumnsAreRefusedAndLogged) {
  const struct {
    const char* puerto;
    const char* tel;
    const char* ter;
    const char* valores;
  } casos[] = {
      {"COM123", "600333444", "600111222",
       "['COM123', '16.12.2026 10:00:00.042', '600111222', '600333444', -3]"},
      {"COM3", "600333444", "123456789012345678901",
       "['COM3', '16.12.2026 10:00:00.042', '123456789012345678901', '600333444', -3]"},
      {"COM3", "123456789012345678901", "600111222",
       "['COM3', '16.12.2026 10:00:00.042', '600111222', '123456789012345678901', -3]"},
      // Too long as well: it stays a value, the table stays.
      {"COM3", "'); drop table contactos; --", "600111222",
       "['COM3', '16.12.2026 10:00:00.042', '600111222', '''); drop table contactos; --', -3]"},
  };
  // Log lines present before the case. A refusal adds exactly two, so the four cases start at 0,
  // 2, 4 and 6.
  size_t lineas = 0;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.valores);
    EXPECT_FALSE(GrabarLectura(c.puerto, c.tel, c.ter, log_, reloj_));
    const auto log = Log();
    // The statement text ends with a line break before the closing quotation mark.
    ASSERT_EQ(log.size(), lineas + 2);
    const std::string& linea = log[lineas];
    const std::string fin = std::string("(SQL: \"") + kInsert + " " + c.valores;
    EXPECT_EQ(linea.rfind("Error en GrabarLectura: ", 0), 0u) << linea;
    EXPECT_NE(linea.find("string right truncation"), std::string::npos) << linea;
    // Guards the subtraction below: with a line shorter than fin the unsigned result would wrap
    // and substr would throw, hiding the real mismatch.
    ASSERT_GT(linea.size(), fin.size());
    EXPECT_EQ(linea.substr(linea.size() - fin.size()), fin);
    EXPECT_EQ(log[lineas + 1], "\")");
    lineas += 2;
  }
  EXPECT_TRUE(Filas().empty());
}

// The difference decides a contact's fate: an error in its data marks it as refused, while another
// failure leaves it waiting for a later try.
TEST_F(GrabacionTest, DataErrorsAreToldFromAnUnreachableDatabase) {
  orv::DbConnectParams p;
  p.database = RutaBD();
  try {
    orv::DbConnection::Connect(p).Execute(kInsert, {std::string("COM123"), Local(10, 0, 0, 0),
                                                    std::string("1"), std::string("2"), 0});
    FAIL() << "a 6-character port was stored";
  } catch (const orv::DbError& e) {
    // 22001 is the SQLSTATE for a text too long for its column; class 22 holds the data
    // exceptions.
    EXPECT_EQ(e.sqlstate(), "22001");
    EXPECT_FALSE(e.codes().empty());
    EXPECT_TRUE(ErrorDeDatos(e));
  }
  QuitarBD();
  try {
    orv::DbConnection::Connect(p);
    FAIL() << "a missing database was opened";
  } catch (const orv::DbError& e) {
    EXPECT_FALSE(e.codes().empty());
    // A database that cannot be opened also reports codes, so having codes is not enough to make
    // an error one of data: the class must differ from 22.
    EXPECT_NE(e.sqlstate().substr(0, 2), "22");
    EXPECT_FALSE(ErrorDeDatos(e));
  }
  EXPECT_FALSE(ErrorDeDatos(std::runtime_error("otra cosa")));
  // An error without codes does not count as a data error either, so the contact would be kept for
  // another try and not refused.
  EXPECT_FALSE(ErrorDeDatos(orv::DbError("sin códigos")));
}

TEST_F(GrabacionTest, ContactsWaitWhileTheDatabaseIsAwayAndArriveInOrder) {
  QuitarBD();
  const std::string raro = "a\tb\nc'\"\\\xC3\xA9";  // tab, line break, quotes, backslash, é
  const TContacto contactos[] = {
      NuevoContacto("COM3", "600333444", "600111222", reloj_),
      {"COM3", "600111222", raro, Local(10, 0, 1, 5), -3},
      {"COM3", "600111222", "", Local(10, 0, 2, 999), 1},
  };
  // grabado starts as true so that a call that forgot to set it would be noticed. The return value
  // says the contact is safe, here in the file; grabado says whether it reached the database.
  for (const TContacto& c : contactos) {
    bool grabado = true;
    EXPECT_TRUE(GuardarContacto(c, log_, Alerta(), &grabado));
    EXPECT_FALSE(grabado);
  }
  // Fields are split by tabs and records by line breaks, so those bytes inside a value are written
  // as \x09 and \x0A. The backslash becomes \x5C to keep escapes unambiguous, é becomes its two
  // UTF-8 bytes, and quotes stay plain. The last record ends in a tab because its number is empty.
  EXPECT_EQ(Espera(),
            "C\tP\t2026-12-16 10:00:00.042\t-3\tCOM3\t600111222\t600333444\n"
            "C\tP\t2026-12-16 10:00:01.005\t-3\tCOM3\t600111222\ta\\x09b\\x0Ac'\"\\x5C\\xC3\\xA9\n"
            "C\tP\t2026-12-16 10:00:02.999\t1\tCOM3\t600111222\t\n");
  struct stat st {};
  ASSERT_EQ(stat(RutaContactosPendientes().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first one tried the database; the others queued behind it.
  EXPECT_EQ(Contar("Error en GrabarLectura: "), 1u);
  EXPECT_EQ(Contar("Contacto guardado en espera: PUERTO='COM3' FH=16.12.2026 "), 3u);

  const std::string guardado = Espera();
  // A pass that cannot reach the database stores nothing and must leave the file byte for byte as
  // it was.
  EXPECT_EQ(ReintentarPendientes(log_, Alerta()), 0);
  EXPECT_EQ(Espera(), guardado);

  DevolverBD();
  EXPECT_EQ(ReintentarPendientes(log_, Alerta()), 3);
  // The file is removed once its last record is stored, not left empty.
  EXPECT_FALSE(fs::exists(RutaContactosPendientes()));
  const auto filas = Filas();
  ASSERT_EQ(filas.size(), 3u);
  for (size_t i = 0; i < filas.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(filas[i].fh, DbValue{contactos[i].fh});
    EXPECT_EQ(filas[i].utc, DbValue{int32_t{contactos[i].utc}});
    EXPECT_EQ(filas[i].ter, DbValue{contactos[i].ter});
    EXPECT_EQ(filas[i].tel, DbValue{contactos[i].tel});
    EXPECT_EQ(filas[i].puerto, DbValue{std::string("COM3")});
  }
  EXPECT_EQ(Contar("Contacto pendiente grabado: "), 3u);
  EXPECT_TRUE(alertas_.empty());

  // Nothing waits any more: the next contact goes straight in.
  bool grabado = false;
  EXPECT_TRUE(GuardarContacto(NuevoContacto("COM3", "1", "2", reloj_), log_, Alerta(), &grabado));
  EXPECT_TRUE(grabado);
  EXPECT_EQ(Filas().size(), 4u);
  EXPECT_FALSE(fs::exists(RutaContactosPendientes()));
}

TEST_F(GrabacionTest, ARefusedContactStaysAlertsOnceAndBlocksNobody) {
  QuitarBD();
  const TContacto a{"COM3", "600111222", "600000001", Local(9, 0, 0, 1), -3};
  const TContacto rechazado{"COM123", "600111222", "600000002", Local(9, 0, 0, 2), -3};
  const TContacto c{"COM3", "600111222", "600000003", Local(9, 0, 0, 3), -3};
  // With the database away nobody checks the port's length, so the bad contact queues like the
  // others and is turned down only on the retry below.
  for (const TContacto& x : {a, rechazado, c}) EXPECT_TRUE(GuardarContacto(x, log_, Alerta()));
  DevolverBD();

  // The first and third are stored; the one between them is passed over and its mark goes from P
  // to R.
  EXPECT_EQ(ReintentarPendientes(log_, Alerta()), 2);
  // Records marked R are not tried again, so further passes store nothing and raise no second
  // alert.
  for (int pasada = 0; pasada < 3; ++pasada) EXPECT_EQ(ReintentarPendientes(log_, Alerta()), 0);
  const auto filas = Filas();
  ASSERT_EQ(filas.size(), 2u);
  EXPECT_EQ(filas[0].tel, DbValue{a.tel});
  EXPECT_EQ(filas[1].tel, DbValue{c.tel});
  EXPECT_EQ(Espera(), "C\tR\t2026-12-16 09:00:00.002\t-3\tCOM123\t600111222\t600000002\n");
  ASSERT_EQ(alertas_.size(), 1u);
  EXPECT_NE(alertas_[0].find("PUERTO='COM123' FH=16.12.2026 09:00:00.002"), std::string::npos)
      << alertas_[0];
  EXPECT_NE(alertas_[0].find(RutaContactosPendientes().string()), std::string::npos);
  EXPECT_EQ(Contar("Contacto rechazado por la base de datos: PUERTO='COM123'"), 1u);

  // A refused contact is no queue: the next one goes straight in.
  bool grabado = false;
  EXPECT_TRUE(GuardarContacto(NuevoContacto("COM3", "7", "8", reloj_), log_, Alerta(), &grabado));
  EXPECT_TRUE(grabado);
  // Refused at once: kept, said once, and the call still counts as not stored.
  const TContacto largo = NuevoContacto("COM3", "123456789012345678901", "8", reloj_);
  // The call returns true because the contact is kept in the file, while grabado, left true by the
  // call before, must be set back to false.
  EXPECT_TRUE(GuardarContacto(largo, log_, Alerta(), &grabado));
  EXPECT_FALSE(grabado);
  EXPECT_EQ(ReintentarPendientes(log_, Alerta()), 0);
  EXPECT_EQ(alertas_.size(), 2u);
  EXPECT_EQ(Espera(),
            "C\tR\t2026-12-16 09:00:00.002\t-3\tCOM123\t600111222\t600000002\n"
            "C\tR\t2026-12-16 10:00:00.042\t-3\tCOM3\t8\t123456789012345678901\n");
  // Two from the retry and the one with number 7; neither of the refused contacts has a row.
  EXPECT_EQ(Filas().size(), 3u);
}

TEST_F(GrabacionTest, AFailureThatMayPassHoldsTheQueue) {
  // The database turns down one contact for a reason that is not its data (as a lock or a
  // schema being mended would): those behind it must wait, or they would overtake it.
  {
    // The block closes this connection before QuitarBD moves the database file.
    orv::DbConnectParams p;
    p.database = RutaBD();
    orv::DbConnection con = orv::DbConnection::Connect(p);
    con.Execute("CREATE EXCEPTION OCUPADO 'ocupado'");
    con.Execute(
        "CREATE TRIGGER CONTACTOS_OCUPADO FOR CONTACTOS BEFORE INSERT AS BEGIN IF (NEW.TEL = "
        "'2') THEN EXCEPTION OCUPADO; END");
  }
  QuitarBD();
  for (const char* tel : {"1", "2", "3"}) {
    // The seconds follow the number, giving 09:00:01 to 09:00:03, so each record in the file can
    // be told by its time.
    EXPECT_TRUE(GuardarContacto({"COM3", "600111222", tel, Local(9, 0, std::atoi(tel), 0), -3},
                                log_, Alerta()));
  }
  DevolverBD();
  // Contact 1 goes in, 2 fails and the pass ends there. Contact 3 would be accepted by the trigger
  // but stays behind 2, and both keep their P mark.
  EXPECT_EQ(ReintentarPendientes(log_, Alerta()), 1);
  EXPECT_EQ(ReintentarPendientes(log_, Alerta()), 0);
  ASSERT_EQ(Filas().size(), 1u);
  EXPECT_EQ(Espera(),
            "C\tP\t2026-12-16 09:00:02.000\t-3\tCOM3\t600111222\t2\n"
            "C\tP\t2026-12-16 09:00:03.000\t-3\tCOM3\t600111222\t3\n");
  EXPECT_TRUE(alertas_.empty());
  {
    orv::DbConnectParams p;
    p.database = RutaBD();
    orv::DbConnection::Connect(p).Execute("DROP TRIGGER CONTACTOS_OCUPADO");
  }
  // With the trigger gone the same records go in with no other step, 2 ahead of 3.
  EXPECT_EQ(ReintentarPendientes(log_, Alerta()), 2);
  std::vector<std::string> tels;
  for (const Fila& f : Filas()) tels.push_back(orv::AsString(f.tel));
  EXPECT_EQ(tels, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(GrabacionTest, AFileLeftByACrashIsDrainedAndItsTornLineDropped) {
  // Left by a process that died: a contact already stored whose removal was lost, two
  // waiting ones, and a line cut short.
  const TContacto ya{"COM4", "600111222", "600000001", Local(8, 0, 0, 1), -3};
  // Stored directly, without passing through the file, so that the file's first record repeats a
  // row the database already has.
  ASSERT_TRUE(GrabarContacto(ya, log_));
  folder_.WriteFile(RutaContactosPendientes(),
                    "C\tP\t2026-12-16 08:00:00.001\t-3\tCOM4\t600111222\t600000001\n"
                    "C\tP\t2026-12-16 08:00:05.250\t-3\tCOM4\t600111222\t+34\\x20600\\x27\n"
                    "C\tP\t2026-12-16 08:00:07.000\t-3\tCOM5\t\\xC3\\x91and\\xC3\\xBA\t600000003\n"
                    "C\tP\t2026-12-16 08:00:09.0");
  // The count covers records settled, not rows added: the repeated one counts although it is not
  // inserted again, and the torn line does not. The table ends with three rows, ya and the two new
  // ones.
  EXPECT_EQ(ReintentarPendientes(log_, Alerta()), 3);
  EXPECT_FALSE(fs::exists(RutaContactosPendientes()));
  const auto filas = Filas();
  ASSERT_EQ(filas.size(), 3u);
  EXPECT_EQ(filas[0].tel, DbValue{ya.tel});
  EXPECT_EQ(filas[1].fh, DbValue{Local(8, 0, 5, 250)});
  // \x20 and \x27 are read back as a space and a quote, so the reader also takes escapes for
  // characters that the writer leaves plain.
  EXPECT_EQ(filas[1].tel, DbValue{std::string("+34 600'")});
  EXPECT_EQ(filas[2].puerto, DbValue{std::string("COM5")});
  // The literal is split because a hexadecimal escape takes every hex digit that follows: the "a"
  // of "and" would be read as part of \x91.
  EXPECT_EQ(filas[2].ter, DbValue{std::string("\xC3\x91"
                                              "and\xC3\xBA")});  // Ñandú
  EXPECT_EQ(Contar("Contacto pendiente ya grabado: PUERTO='COM4'"), 1u);
  EXPECT_EQ(Contar("Descartado registro incompleto de contactos_pendientes.txt: "), 1u);
}

TEST_F(GrabacionTest, ATornLineIsCutBeforeTheNextContactIsAdded) {
  QuitarBD();
  const std::string completa = "C\tP\t2026-12-16 08:00:00.001\t-3\tCOM4\t600111222\t600000001\n";
  // The second record has no line break at its end. Adding the next contact right after it would
  // join the two into one unreadable line and lose the new contact.
  folder_.WriteFile(RutaContactosPendientes(), completa + "C\tP\t2026-12-16 08:0");
  EXPECT_TRUE(GuardarContacto({"COM3", "1", "2", Local(11, 0, 0, 0), -3}, log_, Alerta()));
  EXPECT_EQ(Espera(), completa + "C\tP\t2026-12-16 11:00:00.000\t-3\tCOM3\t1\t2\n");
  EXPECT_EQ(Contar("Descartado registro incompleto de contactos_pendientes.txt: "), 1u);
}

TEST_F(GrabacionTest, UnreadableLinesAreKeptAndDoNotStopTheOthers) {
  // This line has all its fields and its line break, but "ayer" is no date. Unlike a line cut
  // short, which is dropped, it is kept in the file.
  const std::string ilegible = "C\tP\tayer\t-3\tCOM4\t1\t2";
  folder_.WriteFile(RutaContactosPendientes(),
                    ilegible + "\nC\tP\t2026-12-16 08:00:00.001\t-3\tCOM4\t600111222\t3\n");
  // Only the good record behind it counts, and the file then remains just to hold the unreadable
  // line.
  EXPECT_EQ(ReintentarPendientes(log_, Alerta()), 1);
  EXPECT_EQ(Espera(), ilegible + "\n");
  EXPECT_EQ(Filas().size(), 1u);
  EXPECT_EQ(Contar("Línea ilegible en contactos_pendientes.txt, se conserva: "), 1u);
}

TEST_F(GrabacionTest, TwoModemsSavingAtOnceLoseNothing) {
  QuitarBD();
  constexpr int kPorModem = 15;
  // Each thread has a log of its own port, so what they share is the waiting file. The loop index
  // serves as number and as second of the capture, which lets the order be checked afterwards.
  auto modem = [](const std::string& puerto, int hora) {
    TFLog log(puerto, orv::SystemClock());
    for (int i = 0; i < kPorModem; ++i) {
      EXPECT_TRUE(GuardarContacto(
          {puerto, "600111222", std::to_string(i), Local(hora, 0, i, 0), -3}, log, {}));
    }
  };
  std::thread uno(modem, "COM4", 12);
  std::thread dos(modem, "COM5", 13);
  uno.join();
  dos.join();
  DevolverBD();
  // 15 contacts from each modem make 30; a record overwritten or mixed with another by the two
  // writers would lower the count.
  EXPECT_EQ(ReintentarPendientes(log_, Alerta()), 2 * kPorModem);
  EXPECT_FALSE(fs::exists(RutaContactosPendientes()));
  std::vector<std::string> com4, com5;
  // How the two modems interleave depends on the threads, so the rows are split by port and only
  // the order within each port is compared.
  for (const Fila& f : Filas()) {
    (orv::AsString(f.puerto) == "COM4" ? com4 : com5).push_back(orv::AsString(f.tel));
  }
  // Each modem's contacts, all of them, in the order it captured them.
  std::vector<std::string> esperado;
  for (int i = 0; i < kPorModem; ++i) esperado.push_back(std::to_string(i));
  EXPECT_EQ(com4, esperado);
  EXPECT_EQ(com5, esperado);
}

}  // namespace
