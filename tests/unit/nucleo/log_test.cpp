/*
 * Checks the daily log files: their names and line format, what happens when a file cannot be
 * written, their permissions, the removal of old ones and the daily size limit. The fixture gives
 * each test a program folder and a clock set by hand, so a test crosses midnight by moving the
 * clock and then adding a line. Adding a line is what sets the rest in motion: it picks the day's
 * file, makes the folder if needed, clears out old logs and applies the limit. The number of days
 * to keep is set for the class as a whole, so the fixture sets it before a test and clears it
 * after.
 */
#include "service/nucleo/log.h"

#include "service/nucleo/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <future>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "support/manual_clock.h"
#include "support/program_folder.h"
#include "support/wall_time.h"

namespace {

using orv::test::ManualClock;
using orv::test::ProgramFolder;
constexpr auto At = orv::test::UtcWall;
using orv::test::ReadWholeFile;
namespace fs = std::filesystem;

// lstat describes a link itself and not its target. The mask drops the file type and keeps the
// permission bits with setuid, setgid and sticky.
mode_t Permisos(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// "yyyy-mm-dd" of the day `dias` before 2018-10-04, the tests' today.
std::string DiasAntes(int dias) {
  using namespace std::chrono;
  // Going through sys_days makes the subtraction cross months and years correctly: 90 days before
  // 2018-10-04 is 2018-07-06.
  const year_month_day ymd{sys_days{2018y / 10 / 4} - days{dias}};
  char texto[16];
  std::snprintf(texto, sizeof texto, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return texto;
}

std::set<std::string> Nombres(const fs::path& carpeta) {
  std::set<std::string> nombres;
  for (const auto& e : fs::directory_iterator(carpeta)) nombres.insert(e.path().filename());
  return nombres;
}

class TFLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // File names and time stamps use local time, so the zone is fixed to UTC to agree with the
    // times given to the clock.
    setenv("TZ", "UTC", 1);
    tzset();
    reloj.SetWall(At(2018, 10, 4, 12, 11, 40));
    // As the service wires it at start.
    TFLog::FijarDiasGuardados(LeerDiasLogs);
  }
  // The setting is static and would otherwise outlive the test.
  void TearDown() override { TFLog::FijarDiasGuardados({}); }
  ProgramFolder carpeta;
  ManualClock reloj{ManualClock::Mode::kAuto};
};

TEST_F(TFLogTest, WritesTimeStampedLinesToTheDailyFile) {
  TFLog log("MAIN", reloj);
  EXPECT_TRUE(log.Add("SERVICIO CREADO"));
  EXPECT_TRUE(log.Add(""));
  EXPECT_TRUE(log.AddTab("x"));
  const auto file = carpeta.Logs() / "2018-10-04_MAIN_log.txt";
  EXPECT_EQ(log.nf(), file);
  // An empty text still gives a stamped line, AddTab puts its tab after the stamp, and lines end
  // in CR LF.
  EXPECT_EQ(ReadWholeFile(file), "[12:11:40] SERVICIO CREADO\r\n[12:11:40] \r\n[12:11:40] \tx\r\n");
}

TEST_F(TFLogTest, MidnightStartsTheNextDaysFile) {
  TFLog log("COM3", reloj);
  // The clock moves after the log is built, so the file's date has to come from the moment of Add
  // and not from construction.
  reloj.SetWall(At(2018, 12, 31, 23, 59, 59));
  log.Add("antes");
  reloj.Advance(std::chrono::seconds(1));
  log.Add("después");
  EXPECT_EQ(ReadWholeFile(carpeta.Logs() / "2018-12-31_COM3_log.txt"), "[23:59:59] antes\r\n");
  EXPECT_EQ(ReadWholeFile(carpeta.Logs() / "2019-01-01_COM3_log.txt"), "[00:00:00] después\r\n");
}

TEST_F(TFLogTest, NonAsciiPrefixStandsInTheFileName) {
  TFLog log("ENVÍOS", reloj);
  log.Add("Creado hilo envíos");
  EXPECT_TRUE(std::filesystem::exists(carpeta.Logs() / "2018-10-04_ENVÍOS_log.txt"));
}

TEST_F(TFLogTest, LogsFolderRemovedDuringTheDayIsMadeAgain) {
  TFLog log("MAIN", reloj);
  ASSERT_TRUE(log.Add("uno"));
  std::filesystem::remove_all(carpeta.Logs());
  EXPECT_TRUE(log.Add("dos"));
  // "uno" went with the removed folder. Had the log kept writing to its old, deleted file, "dos"
  // would not be found here.
  EXPECT_EQ(carpeta.LogLines("MAIN"), std::vector<std::string>{"dos"});
}

TEST_F(TFLogTest, UnwritableLogIsReportedAndNeverThrows) {
  // A plain file where the folder should be: nothing can be created there.
  carpeta.WriteFile("logs", "not a folder");
  TFLog log("MAIN", reloj);
  // Starts as true so that the false expected below can come only from Add.
  bool escrito = true;
  EXPECT_NO_THROW(escrito = log.Add("perdida"));
  EXPECT_FALSE(escrito);
}

// A FIFO in the day's file's place takes no line and hangs nobody (without O_NONBLOCK the open
// would wait for a reader forever); the next day's file is written as usual.
TEST_F(TFLogTest, AFifoInTheFilesPlaceIsRefusedWithoutHanging) {
  fs::create_directories(carpeta.Logs());
  const fs::path fifo = carpeta.Logs() / "2018-10-04_MAIN_log.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TFLog log("MAIN", reloj);
  auto escrito = std::async(std::launch::async, [&] { return log.Add("perdida"); });
  ASSERT_EQ(escrito.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "blocked on the FIFO";
  EXPECT_FALSE(escrito.get());
  // The refusal does not stick to the log object: with a new date it turns to another file name
  // and writes again.
  reloj.SetWall(At(2018, 10, 5, 0, 0, 0));
  EXPECT_TRUE(log.Add("al día siguiente"));
  EXPECT_EQ(carpeta.LogLines("MAIN"), std::vector<std::string>{"al día siguiente"});
}

TEST_F(TFLogTest, ConcurrentWritersNeverMixLines) {
  TFLog log("MAIN", reloj);
  constexpr int kLineas = 300;
  const std::string a(200, 'a'), b(200, 'b');
  std::thread t1([&] {
    for (int i = 0; i < kLineas; ++i) log.Add(a);
  });
  std::thread t2([&] {
    for (int i = 0; i < kLineas; ++i) log.Add(b);
  });
  t1.join();
  t2.join();
  const auto lineas = carpeta.LogLines("MAIN");
  // The count shows that no line was lost, and the comparison below that none was broken up by the
  // other thread's text.
  ASSERT_EQ(lineas.size(), 2u * kLineas);
  for (const auto& l : lineas) EXPECT_TRUE(l == a || l == b) << l;
}

TEST_F(TFLogTest, NewFilesAndFolderAreClosedToOtherUsers) {
  // New files and folders get their mode through the umask, so it is fixed here and put back at
  // the end. Under 022 the usual creation modes would give 0644 and 0755; the tighter 0640 and
  // 0750 must therefore be asked for by the log.
  const mode_t antes = ::umask(022);
  TFLog log("COM3", reloj);
  ASSERT_TRUE(log.Add("TERMINAL CONECTADO. 600111222"));
  EXPECT_EQ(Permisos(carpeta.Logs()), 0750u);
  EXPECT_EQ(Permisos(log.nf()), 0640u);

  // What exists already keeps the mode the operator gave it.
  TFLog main("MAIN", reloj);
  const fs::path propio = carpeta.Logs() / "2018-10-04_MAIN_log.txt";
  carpeta.WriteFile(propio, "");
  // These modes differ from the ones the log gives to what it creates, so a mode reset by Add
  // would show below.
  fs::permissions(propio, fs::perms(0644));
  fs::permissions(carpeta.Logs(), fs::perms(0755));
  ASSERT_TRUE(main.Add("SERVICIO CREADO"));
  EXPECT_EQ(Permisos(propio), 0644u);
  EXPECT_EQ(Permisos(carpeta.Logs()), 0755u);
  ::umask(antes);
}

TEST_F(TFLogTest, LogsOlderThanDiasLogsGoAtTheFirstLineOfTheDay) {
  const std::string hace91 = DiasAntes(91) + "_COM3_log.txt";
  const std::string hace90 = DiasAntes(90) + "_COM3_log.txt";
  const std::string hace400 = DiasAntes(400) + "_MAIN_log.txt";
  // Names that are not logs, a link and a folder stay whatever their date.
  const std::string ajenos[] = {DiasAntes(400) + "_notas.txt", DiasAntes(400) + "_COM3_log.txt.bak",
                                "leeme_log.txt", "2017-02-30_COM3_log.txt"};
  // The link and the folder carry valid, long expired log names, so it is their type and not their
  // name that has to keep them. Among the names above, "2017-02-30" is no real date and so does
  // not count as a log.
  const std::string enlace = DiasAntes(400) + "_ENLACE_log.txt";
  const std::string carpeta_vieja = DiasAntes(400) + "_CARPETA_log.txt";
  // A log is removed when its age exceeds the limit, not when it equals it: 90 keeps the 90-day
  // file, and 400 keeps the 400-day one. Without an ini file, or with a value that is not a
  // number, the limit is 90. Zero and negative values keep everything, and a limit reaching back
  // 99999999 days must not wrap round and delete files.
  const struct {
    const char* ini;  // nullptr: no ini file
    bool quedan91, quedan90, quedan400;
  } casos[] = {
      {nullptr, false, true, false},
      {"[general]\ndias_logs=90\n", false, true, false},
      {"[general]\ndias_logs=0\n", true, true, true},
      {"[general]\ndias_logs=-5\n", true, true, true},
      {"[general]\ndias_logs=89\n", false, false, false},
      {"[general]\ndias_logs=400\n", true, true, true},
      {"[general]\ndias_logs=99999999\n", true, true, true},
      {"[general]\ndias_logs=muchos\n", false, true, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.ini ? c.ini : "sin ini");
    // A folder of its own: each folder is cleaned once a day.
    ProgramFolder prog;
    if (c.ini) prog.WriteFile(prog.Ini(), c.ini);
    // This also makes the logs folder itself, which must exist before the files below are written
    // into it.
    fs::create_directories(prog.Logs() / carpeta_vieja);
    for (const auto& n : {hace91, hace90, hace400}) prog.WriteFile(prog.Logs() / n, "x\r\n");
    for (const auto& n : ajenos) prog.WriteFile(prog.Logs() / n, "x\r\n");
    prog.WriteFile("destino.txt", "no se toca\n");
    fs::create_symlink(prog.path() / "destino.txt", prog.Logs() / enlace);

    TFLog log("COM3", reloj);
    // The cleaning happens inside this first Add, so the folder is listed only afterwards.
    ASSERT_TRUE(log.Add("SERVICIO CREADO"));
    const auto nombres = Nombres(prog.Logs());
    EXPECT_EQ(nombres.count(hace91), c.quedan91 ? 1u : 0u);
    EXPECT_EQ(nombres.count(hace90), c.quedan90 ? 1u : 0u);
    EXPECT_EQ(nombres.count(hace400), c.quedan400 ? 1u : 0u);
    for (const auto& n : ajenos) EXPECT_EQ(nombres.count(n), 1u) << n;
    EXPECT_TRUE(fs::is_symlink(prog.Logs() / enlace));
    EXPECT_TRUE(fs::is_directory(prog.Logs() / carpeta_vieja));
    // Removing the old names must not reach through the link to its target.
    EXPECT_EQ(prog.ReadFile("destino.txt"), "no se toca\n");
    EXPECT_EQ(nombres.count("2018-10-04_COM3_log.txt"), 1u);
  }
}

TEST_F(TFLogTest, OldLogsAreLookedForOnceADay) {
  TFLog com3("COM3", reloj);
  TFLog main("MAIN", reloj);
  ASSERT_TRUE(com3.Add("uno"));
  // Made after today's cleaning: it waits for tomorrow, whichever log writes next.
  const fs::path viejo = carpeta.Logs() / (DiasAntes(91) + "_COM3_log.txt");
  const fs::path manana_viejo = carpeta.Logs() / (DiasAntes(90) + "_COM3_log.txt");
  carpeta.WriteFile(viejo, "x\r\n");
  carpeta.WriteFile(manana_viejo, "x\r\n");
  // This is the first line of a different log object, yet it does not clean again: the day's
  // cleaning belongs to the folder and is shared between logs.
  ASSERT_TRUE(main.Add("dos"));
  ASSERT_TRUE(com3.Add("tres"));
  EXPECT_TRUE(fs::exists(viejo));
  EXPECT_TRUE(fs::exists(manana_viejo));

  // One day later the two files are 92 and 91 days old, so both are past the default limit of 90.
  // Yesterday's own log stays.
  reloj.SetWall(At(2018, 10, 5, 0, 0, 1));
  ASSERT_TRUE(main.Add("cuatro"));
  EXPECT_FALSE(fs::exists(viejo));
  EXPECT_FALSE(fs::exists(manana_viejo));
  EXPECT_TRUE(fs::exists(carpeta.Logs() / "2018-10-04_COM3_log.txt"));
}

TEST_F(TFLogTest, ADayOverTheLimitStopsWithALineSayingSoUntilTheNextDay) {
  const std::string mensaje(50, 'a');  // 63 bytes with the time and the line break
  const std::string parada = "LOG DETENIDO: el fichero de hoy supera 200 bytes; se reanuda mañana";
  TFLog log("COM3", reloj);
  // With 63 bytes a line, three lines make 189. A fourth would reach 252 and pass 200, so the
  // notice is written in its place and Add returns false. The notice itself may go past the limit.
  log.FijarLimiteDiario(200);
  EXPECT_TRUE(log.Add(mensaje));
  EXPECT_TRUE(log.Add(mensaje));
  EXPECT_TRUE(log.Add(mensaje));
  EXPECT_FALSE(log.Add(mensaje));
  // Once stopped, the log refuses further lines without repeating the notice, which is why the
  // file holds four lines and not six.
  EXPECT_FALSE(log.Add("después"));
  EXPECT_FALSE(log.AddTab("después"));
  const std::vector<std::string> hoy{mensaje, mensaje, mensaje, parada};
  EXPECT_EQ(carpeta.LogLines("COM3"), hoy);

  // A restart the same day finds the file as it was left.
  TFLog otro("COM3", reloj);
  otro.FijarLimiteDiario(200);
  // The new object does not know that the log had stopped. It finds a file already over 200 bytes
  // and writes the notice once more, which makes the fifth line.
  EXPECT_FALSE(otro.Add("tras reiniciar"));
  const auto lineas = carpeta.LogLines("COM3");
  ASSERT_EQ(lineas.size(), 5u);
  EXPECT_EQ(lineas.back(), parada);

  // Other logs of the day go on.
  TFLog main("MAIN", reloj);
  EXPECT_TRUE(main.Add("SERVICIO CREADO"));

  // The same object resumes by itself when the date changes, with the new file counted from zero.
  reloj.SetWall(At(2018, 10, 5, 0, 0, 0));
  EXPECT_TRUE(log.Add("otro día"));
  EXPECT_EQ(carpeta.LogLines("COM3"), std::vector<std::string>{"otro día"});
}

TEST_F(TFLogTest, TheLimitIsCountedFromTheFileFoundAtTheStartOfTheDay) {
  // Written before a restart: 150 bytes.
  fs::create_directories(carpeta.Logs());
  // 148 characters and the line break make the 150 bytes. The 63-byte line below would bring the
  // file to 213, so it is refused, although this object has written nothing yet.
  carpeta.WriteFile(carpeta.Logs() / "2018-10-04_COM3_log.txt", std::string(148, 'x') + "\r\n");
  TFLog log("COM3", reloj);
  log.FijarLimiteDiario(200);
  EXPECT_FALSE(log.Add(std::string(50, 'a')));
  const auto lineas = carpeta.LogLines("COM3");
  ASSERT_EQ(lineas.size(), 2u);
  // rfind with position 0 tests whether the line starts with this text, leaving the rest of the
  // notice open.
  EXPECT_EQ(lineas.back().rfind("LOG DETENIDO: ", 0), 0u);
}

}  // namespace
