/*
 * Checks the service's helper functions, mostly against tables of inputs and expected results. The
 * time zone tests share a fixture that changes TZ for the whole process and restores it, because
 * the results depend on the local zone. The port tests use another fixture that points the program
 * path at a temporary folder, where the test writes an ini file before it asks for ports. Values
 * that depend on the machine are checked for their form or against a second function.
 */
#include "service/nucleo/funciones.h"
#include "service/nucleo/puertos.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "platform/program_path.h"
#include "platform/serial_ports.h"
#include "platform/system_info.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

orv::Clock::Wall At(std::time_t t) {
  return std::chrono::system_clock::from_time_t(t);
}

constexpr std::time_t kWinter = 1705320000;  // 2024-01-15 12:00:00 UTC
constexpr std::time_t kSummer = 1721044800;  // 2024-07-15 12:00:00 UTC

// Sets TZ for one test and puts the previous zone back afterwards.
class FuncionesZona : public testing::Test {
 protected:
  void SetUp() override {
    // An empty optional means TZ was not set, which TearDown must restore with unsetenv; a TZ set
    // to an empty string is a different state.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const std::string& tz) {
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// A program folder of its own for the test.
fs::path UniqueFolder(const std::string& what) {
  // The process id keeps runs side by side apart, and the random number separates calls within one
  // process. The caller removes the folder.
  std::random_device rd;
  const fs::path dir =
      fs::path(testing::TempDir()) /
      ("orv_" + what + "_" + std::to_string(getpid()) + "_" + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

TEST(Funciones, PorcentajeCobertura) {
  const struct {
    int calidad, porcentaje;
  } cases[] = {{0, 1}, {1, 2}, {10, 31}, {20, 63}, {30, 95}, {31, 99}, {32, 100}};
  // The table fixes both ends of the scale: 0 still gives 1, and 31 stops at 99, leaving 100 for
  // 32.
  for (const auto& c : cases) EXPECT_EQ(PorcentajeCobertura(c.calidad), c.porcentaje) << c.calidad;
}

TEST(Funciones, SerialFromIdentifiers) {
  const struct {
    const char* uuid;
    const char* machine_id;
    const char* codigo;
  } cases[] = {
      {"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4", "", "3D1219C7"},  // ext4
      {"ABCD-1234", "", "ABCD1234"},                             // vfat volume serial
      {"F0E1D2C3-0000-4000-8000-000000000000", "", "F0E1D2C3"},  // top bit set, unsigned
      {"000000ff-1111-2222-3333-444444444444", "", "000000FF"},
      {"5A3C1F0E8B7D6E4F", "", "5A3C1F0E"},  // NTFS-style 64-bit serial
      {"", "0123abcd4567ef890123abcd4567ef89\n", "0123ABCD"},
      {"overlay", "89abcdef89abcdef89abcdef89abcdef", "89ABCDEF"},
      {"1234-567", "deadbeef00000000deadbeef00000000", "DEADBEEF"},  // too short
      {"3d1219c7-zzzz", "", "00000000"},
      {"", "", "00000000"},
      {"not-a-uuid-at-all", "machine id?", "00000000"},
  };
  // The first eight hex digits count, with dashes dropped: "ABCD-1234" gives ABCD1234. "1234-567"
  // has seven, so the machine id is used instead. A bad character further on, as in
  // "3d1219c7-zzzz", rejects the identifier even though its first eight digits are good. With
  // neither identifier usable the result is 0.
  for (const auto& c : cases) {
    EXPECT_EQ(orv::FormatSerial32(orv::SerialFromIdentifiers(c.uuid, c.machine_id)), c.codigo)
        << c.uuid << " / " << c.machine_id;
  }
}

TEST(Funciones, CodigoInstalacionHasEightUpperCaseHexDigits) {
  const std::string codigo = CodigoInstalacion();
  ASSERT_EQ(codigo.size(), 8u) << codigo;
  for (char c : codigo) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << codigo;
  EXPECT_EQ(codigo, orv::FormatSerial32(NumeroSerieVolumen()));
}

TEST_F(FuncionesZona, DiferenciaUTCRoundsEachBiasHalfToEven) {
  // POSIX zone strings count hours west of UTC as positive, so "XXX-3:30" is 3.5 hours east.
  // Halves go to the even hour: 3.5 to 4, 2.5 to 2. In "XXX-10:30YYY-11" the 10.5 gives 10 and the
  // extra half hour gives 0, so January yields 10 and not 11.
  const struct {
    const char* tz;
    std::time_t when;
    int horas;
  } cases[] = {
      {"UTC0", kWinter, 0},
      {"XXX-1", kSummer, 1},
      {"XXX-3:30", kWinter, 4},  // 3.5 east -> 4
      {"XXX-2:30", kWinter, 2},  // 2.5 east -> 2
      {"XXX+5:30", kWinter, -6},
      {"XXX-5:30", kSummer, 6},   // India
      {"XXX-5:45", kWinter, 6},   // Nepal
      {"XXX+3:30", kWinter, -4},  // Newfoundland standard time
      {"XXX+4:30", kWinter, -4},  // 4.5 west -> 4 (even)
      {"CET-1CEST,M3.5.0,M10.5.0/3", kWinter, 1},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kSummer, 2},
      {"EST+5EDT,M3.2.0,M11.1.0", kWinter, -5},
      {"EST+5EDT,M3.2.0,M11.1.0", kSummer, -4},
      // Each bias is rounded on its own: 2.5 east -> 2, plus one daylight hour.
      {"XXX-2:30YYY,M3.5.0,M10.5.0/3", kSummer, 3},
      // Half an hour of daylight time rounds to nothing.
      {"XXX-10:30YYY-11,M10.1.0,M4.1.0", kWinter, 10},
      // Southern hemisphere: daylight time in January.
      {"XXX+3YYY,M10.1.0,M3.5.0", kWinter, -2},
      {"XXX+3YYY,M10.1.0,M3.5.0", kSummer, -3},
  };
  for (const auto& c : cases) {
    UseZone(c.tz);
    EXPECT_EQ(DiferenciaUTC(At(c.when)), c.horas) << c.tz << " at " << c.when;
  }
}

TEST_F(FuncionesZona, DiferenciaUTCWithSystemZones) {
  const struct {
    const char* zone;
    std::time_t when;
    int horas;
  } cases[] = {
      {"Europe/Madrid", kWinter, 1},     {"Europe/Madrid", kSummer, 2},
      {"Asia/Kolkata", kSummer, 6},      {"America/St_Johns", kWinter, -4},
      {"America/St_Johns", kSummer, -3},  // -3.5 -> -4, plus one daylight hour
  };
  int tested = 0;
  for (const auto& c : cases) {
    // Zones this system lacks are passed over; the test counts as skipped when none of them was
    // found.
    if (!fs::exists(fs::path("/usr/share/zoneinfo") / c.zone)) continue;
    UseZone(std::string(":") + c.zone);
    EXPECT_EQ(DiferenciaUTC(At(c.when)), c.horas) << c.zone << " at " << c.when;
    ++tested;
  }
  if (tested == 0) GTEST_SKIP() << "no zoneinfo database";
}

TEST_F(FuncionesZona, FechaFicheroCutsLocalTimeToEvenSeconds) {
  const fs::path dir = UniqueFolder("fecha");
  const fs::path file = dir / "fichero.txt";
  std::ofstream(file) << "x";
  // The cut is made on local seconds. With "XXX-0:00:01", kWinter is local second 1, which goes
  // back to 0 and so to kWinter - 1 in UTC; kWinter + 1 is local second 2 and stays.
  const struct {
    const char* tz;
    std::time_t sec;
    long nsec;
    std::time_t expected;
  } cases[] = {
      {"UTC0", kWinter, 0, kWinter},
      {"UTC0", kWinter + 1, 0, kWinter},
      {"UTC0", kWinter + 1, 999999999, kWinter},
      {"UTC0", kWinter, 500000000, kWinter},
      {"CET-1", kSummer + 3, 250000000, kSummer + 2},
      // Local time one second ahead of UTC: the cut keeps local seconds even.
      {"XXX-0:00:01", kWinter, 0, kWinter - 1},
      {"XXX-0:00:01", kWinter + 1, 0, kWinter + 1},
  };
  for (const auto& c : cases) {
    UseZone(c.tz);
    // The first entry is the access time and the second the modification time; both get the same
    // value.
    const timespec times[2] = {{c.sec, c.nsec}, {c.sec, c.nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(FechaFichero(file), At(c.expected)) << c.tz << " " << c.sec << "." << c.nsec;
  }
  fs::remove_all(dir);
}

TEST(Funciones, FechaFicheroOfAMissingFileNamesIt) {
  const fs::path dir = UniqueFolder("falta");
  const fs::path missing = dir / "no_existe.txt";
  try {
    FechaFichero(missing);
    ADD_FAILURE() << "no error for a missing file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
  }
  fs::remove_all(dir);
}

TEST(Funciones, ResolverIP) {
  const struct {
    const char* host;
    const char* ip;
  } cases[] = {
      {"localhost", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"no-such-host.invalid", "0.0.0.0"},
      {"", "0.0.0.0"},
      {"::1", "0.0.0.0"},  // an IPv6 address has no IPv4 form
  };
  for (const auto& c : cases) EXPECT_EQ(ResolverIP(c.host), c.ip) << c.host;
}

TEST(Funciones, ObtenerDatosRedGivesTheHostAndItsAddress) {
  TDatosRed datos{"sin cambiar", "sin cambiar"};
  ObtenerDatosRed(datos);
  EXPECT_FALSE(datos.nombre.empty());
  EXPECT_NE(datos.nombre, "sin cambiar");
  // The host may not resolve in a bare container; when it does, its first IPv4 address.
  const std::string ip = ResolverIP(datos.nombre);
  EXPECT_EQ(datos.IP, ip == "0.0.0.0" ? "" : ip);
}

// The ini file's mapping reaches the port list and the device lookup.
class FuncionesPuertosIni : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = UniqueFolder("puertos");
    orv::OverrideExecutablePath(dir_ / "_OrvServContactoGSM");
  }
  void TearDown() override {
    // Taken back before the folder goes, so that later tests do not inherit a path into a deleted
    // folder.
    orv::OverrideExecutablePath({});
    fs::remove_all(dir_);
  }
  void WriteIni(const std::string& text) {
    std::ofstream(dir_ / "_OrvServContactoGSM.ini") << text;
  }
  fs::path dir_;
};

TEST_F(FuncionesPuertosIni, MappingNamesPorts) {
  WriteIni(
      "[puertos]\n"
      "com5=/dev/pts/99\n"
      "MODEM1=/dev/pts/98\n"
      "COM1=/dev/pts/97\n"
      "COM100=/dev/pts/96\n"
      "COM98=/dev/pts/95\n");
  // "viejo" must be gone afterwards: the call replaces the list's contents instead of adding to
  // them.
  std::vector<std::string> lista = {"viejo"};
  std::vector<std::string> descartados;
  ListaPuertosCOM(lista, &descartados);

  // Ports of this machine may be listed too; the mapped ones must be there, in order.
  EXPECT_NE(std::find(lista.begin(), lista.end(), "COM5"), lista.end());
  EXPECT_NE(std::find(lista.begin(), lista.end(), "COM98"), lista.end());
  EXPECT_EQ(std::find(lista.begin(), lista.end(), "COM1"), lista.end());
  EXPECT_EQ(std::find(lista.begin(), lista.end(), "viejo"), lista.end());
  // Starting from 1 requires the first port to be COM2 or higher, and the strict comparison also
  // rules out a port listed twice.
  int anterior = 1;
  for (const std::string& nombre : lista) {
    const int numero = orv::PortNumber(nombre);
    EXPECT_GT(numero, anterior) << nombre;
    anterior = numero;
  }
  // COM1 is left out of the list without being reported here, while MODEM1 and COM100 are reported
  // in the ini's order.
  EXPECT_EQ(descartados, (std::vector<std::string>{"MODEM1", "COM100"}));

  // Case is ignored both ways: the ini's "com5" answers to COM5, and "com98" finds COM98. A
  // discarded name gives an empty string.
  EXPECT_EQ(DispositivoPuerto("COM5"), "/dev/pts/99");
  EXPECT_EQ(DispositivoPuerto("com98"), "/dev/pts/95");
  EXPECT_EQ(DispositivoPuerto("MODEM1"), "");
}

}  // namespace
