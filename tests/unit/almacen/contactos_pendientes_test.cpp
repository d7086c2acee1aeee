// The waiting contacts' file when something else than a regular file stands at its name: a
// FIFO must not hang the modem threads, a link must not be written through.
#include "service/almacen/contactos_pendientes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "common/firebird.h"
#include "service/almacen/contactos_bd.h"
#include "service/nucleo/log.h"
#include "support/program_folder.h"
#include "support/sin_colgarse.h"

namespace fs = std::filesystem;

namespace {

using orv::test::SinColgarse;

bool EsFifo(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

int64_t Filas() {
  orv::DbConnectParams p;
  p.database = RutaBD();
  return orv::AsInt64(
      orv::DbConnection::Connect(p).Query("SELECT COUNT(*) FROM CONTACTOS").at(0).at(0));
}

TEST(ContactosPendientesTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  const struct {
    const char* caso;
    bool fifo;  // else a link to a file of the folder
    bool con_base;
  } casos[] = {
      {"FIFO, base de datos ausente", true, false},
      {"FIFO, base de datos presente", true, true},
      {"enlace, base de datos ausente", false, false},
      {"enlace, base de datos presente", false, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    orv::test::ProgramFolder carpeta;
    TFLog main("MAIN");
    ASSERT_TRUE(CrearBD(main));
    CompruebaTablas(main);
    if (!c.con_base) fs::rename(carpeta.path() / "data.fdb", carpeta.path() / "data.fdb.fuera");
    const fs::path ruta = RutaContactosPendientes();
    const std::string destino = "C\tP\t2026-12-16 09:00:00.000\t-3\tCOM3\t1\t2\n";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(ruta.c_str(), 0600), 0);
    } else {
      carpeta.WriteFile("otro.txt", destino);
      fs::create_symlink(carpeta.path() / "otro.txt", ruta);
    }

    TFLog log("COM3");
    bool grabado = false;
    const TContacto contacto = NuevoContacto("COM3", "600333444", "600111222");
    const bool seguro =
        SinColgarse(ruta, [&] { return GuardarContacto(contacto, log, {}, &grabado); });
    // With the database there the contact is stored all the same; without it, it is lost and
    // the caller is told so.
    EXPECT_EQ(seguro, c.con_base);
    EXPECT_EQ(grabado, c.con_base);
    EXPECT_EQ(SinColgarse(ruta, [&] { return ReintentarPendientes(log, {}); }), 0);

    const auto lineas = carpeta.LogLines("COM3");
    ASSERT_FALSE(lineas.empty());
    const std::string rechazo =
        "se rechaza " + ruta.string() + ": " +
        (c.fifo ? "no es un fichero regular (FIFO)" : "es un enlace simbólico");
    EXPECT_EQ(lineas.front(), "Error en GuardarContacto: " + rechazo);
    EXPECT_NE(lineas.back().find(rechazo), std::string::npos) << lineas.back();
    if (c.fifo) {
      EXPECT_TRUE(EsFifo(ruta));
    } else {
      EXPECT_TRUE(fs::is_symlink(ruta));
      EXPECT_EQ(carpeta.ReadFile("otro.txt"), destino);
    }
    if (c.con_base) {
      EXPECT_EQ(Filas(), 1);
    }
  }
}

// Another user's waiting file injects no contact: it is refused with its line and left as it
// is, and a new contact goes to the database as if there were no file.
TEST(ContactosPendientesTest, AnotherUsersWaitingFileIsNeverStored) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
  orv::test::ProgramFolder carpeta;
  TFLog main("MAIN");
  ASSERT_TRUE(CrearBD(main));
  CompruebaTablas(main);
  const fs::path ruta = RutaContactosPendientes();
  const std::string inyectado = "C\tP\t2026-12-16 09:00:00.000\t-3\tCOM3\t600999999\t600888888\n";
  carpeta.WriteFile(ruta.filename(), inyectado);
  ASSERT_EQ(::chown(ruta.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(ruta.c_str(), 0644), 0);

  TFLog log("COM3");
  EXPECT_EQ(ReintentarPendientes(log, [](const std::string&) {}), 0);
  bool grabado = false;
  EXPECT_TRUE(GuardarContacto(
      NuevoContacto("COM3", "600333444", "600111222"), log, [](const std::string&) {}, &grabado));
  EXPECT_TRUE(grabado);
  EXPECT_EQ(Filas(), 1) << "only the new contact";

  const std::string rechazo =
      "se rechaza " + ruta.string() + ": pertenece a otro usuario (uid 4242)";
  const auto lineas = carpeta.LogLines("COM3");
  EXPECT_NE(std::find(lineas.begin(), lineas.end(), "Error en ReintentarPendientes: " + rechazo),
            lineas.end());
  EXPECT_NE(std::find(lineas.begin(), lineas.end(), "Error en GuardarContacto: " + rechazo),
            lineas.end());
  struct stat st {};
  ASSERT_EQ(::lstat(ruta.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(carpeta.ReadFile(ruta.filename()), inyectado);
}

}  // namespace
