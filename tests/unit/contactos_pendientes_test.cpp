// The waiting contacts' file when something else than a regular file stands at its name: a
// FIFO must not hang the modem threads, a link must not be written through.
#include "service/contactos_pendientes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "common/firebird.h"
#include "service/funciones_datos.h"
#include "service/log.h"
#include "support/program_folder.h"

namespace fs = std::filesystem;

namespace {

// Runs `f` on a thread of its own. Should it still be blocked on the FIFO after 10 s, the test
// fails and the FIFO's ends are opened so that the thread can finish.
template <typename F>
auto SinColgarse(const fs::path& fifo, F f) {
  auto futuro = std::async(std::launch::async, std::move(f));
  if (futuro.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "bloqueado en " << fifo;
    const int lector = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (futuro.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      const int escritor = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (escritor >= 0) ::close(escritor);
      char basura[4096];
      while (lector >= 0 && ::read(lector, basura, sizeof basura) > 0) {
      }
    }
    if (lector >= 0) ::close(lector);
  }
  return futuro.get();
}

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
    EXPECT_EQ(lineas.front(), "Error en GuardarContacto: no se puede abrir " + ruta.string() +
                                  " (no es un fichero regular): Invalid argument");
    EXPECT_NE(lineas.back().find("no es un fichero regular"), std::string::npos) << lineas.back();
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

}  // namespace
