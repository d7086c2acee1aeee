/*
 * Writes through a TFLog over a program folder and reads the files back from disk. The fixture
 * fixes the time zone and gives the log a hand-set clock, so file names and line stamps compare as
 * exact text. The cases cover the change of day, a logs folder that vanishes or cannot be made,
 * and two threads writing at once.
 */
#include "service/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/manual_clock.h"
#include "support/program_folder.h"
#include "support/wall_time.h"

namespace {

using orv::test::ManualClock;
using orv::test::ProgramFolder;
constexpr auto At = orv::test::UtcWall;
using orv::test::ReadWholeFile;

class TFLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any log exists, so that local time agrees with UtcWall on every machine; tzset
    // makes the C library take in the new TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    reloj.SetWall(At(2018, 10, 4, 12, 11, 40));
  }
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
  EXPECT_EQ(ReadWholeFile(file), "[12:11:40] SERVICIO CREADO\r\n[12:11:40] \r\n[12:11:40] \tx\r\n");
}

TEST_F(TFLogTest, MidnightStartsTheNextDaysFile) {
  TFLog log("COM3", reloj);
  reloj.SetWall(At(2018, 12, 31, 23, 59, 59));
  log.Add("antes");
  // One second turns day, month and year together, and the same object must move to the new file
  // by itself.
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
  EXPECT_EQ(carpeta.LogLines("MAIN"), std::vector<std::string>{"dos"});
}

TEST_F(TFLogTest, UnwritableLogIsReportedAndNeverThrows) {
  // A plain file where the folder should be: nothing can be created there.
  carpeta.WriteFile("logs", "not a folder");
  TFLog log("MAIN", reloj);
  // Starts as true, so the false checked below can come only from Add.
  bool escrito = true;
  EXPECT_NO_THROW(escrito = log.Add("perdida"));
  EXPECT_FALSE(escrito);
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
  // A lost line breaks the count of 600; a mixed one equals neither a nor b.
  ASSERT_EQ(lineas.size(), 2u * kLineas);
  for (const auto& l : lineas) EXPECT_TRUE(l == a || l == b) << l;
}

}  // namespace
