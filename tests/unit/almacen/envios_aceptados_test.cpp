// The accepted uploads' file when something else than a regular file stands at its name: a
// FIFO must not hang the send thread, a link must not be written through.
#include "service/almacen/envios_aceptados.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <system_error>
#include <utility>

#include "common/firebird.h"
#include "service/almacen/contactos_bd.h"
#include "service/nucleo/log.h"
#include "support/program_folder.h"
#include "support/sin_colgarse.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

using orv::test::SinColgarse;

// Each pass puts a FIFO or a symbolic link at the accepted uploads' name and runs the write and
// then the read against it. Both must throw std::system_error with the path and the reason in its
// text, and what stood at the name must still be there afterwards.
TEST(EnviosAceptadosTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "enlace");
    orv::test::ProgramFolder carpeta;
    const fs::path ruta = RutaEnviosAceptados();
    // Upload 12 with 5001 differs from the 13 with 5002 written below, so an append or rewrite
    // through the link would show in the target's content.
    const std::string destino = "12\t5001\t2024-02-07 07:00:00.250\n";
    if (fifo) {
      ASSERT_EQ(::mkfifo(ruta.c_str(), 0600), 0);
    } else {
      carpeta.WriteFile("otro.txt", destino);
      fs::create_symlink(carpeta.path() / "otro.txt", ruta);
    }
    const TEnvioAceptado envio{5002, local_days{2024y / 2 / 7} + hours{7}};
    // Wrapping both calls as void() lets one loop run them; the list that LeerEnviosAceptados
    // returns is of no interest here.
    const std::pair<const char*, std::function<void()>> operaciones[] = {
        {"AnotarEnvioAceptado", [&] { AnotarEnvioAceptado(13, envio); }},
        {"LeerEnviosAceptados", [] { LeerEnviosAceptados(); }},
    };
    for (const auto& [que, operacion] : operaciones) {
      SCOPED_TRACE(que);
      try {
        SinColgarse(ruta, operacion);
        // ADD_FAILURE records the miss and goes on, where FAIL would leave the test before the
        // other operation and the checks below.
        ADD_FAILURE() << "no se rechazó";
      } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "se rechaza " + ruta.string() + ": " +
                      (fifo ? "no es un fichero regular (FIFO)" : "es un enlace simbólico"));
      }
    }
    if (fifo) {
      // lstat looks at the name itself and opens nothing, so this check cannot block on the FIFO.
      struct stat st {};
      EXPECT_TRUE(::lstat(ruta.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    } else {
      EXPECT_TRUE(fs::is_symlink(ruta));
      EXPECT_EQ(carpeta.ReadFile("otro.txt"), destino);
    }
  }
}

// Another user's file of accepted uploads marks no row as sent: it is refused with its line
// and left as it is.
TEST(EnviosAceptadosTest, AnotherUsersFileMarksNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
  orv::test::ProgramFolder carpeta;
  TFLog log("MAIN");
  ASSERT_TRUE(CrearBD(log));
  CompruebaTablas(log);
  ASSERT_TRUE(InsertarContacto(NuevoContacto("COM3", "600333444", "600111222")));
  orv::DbConnection con = ConectarBD();
  const auto id = orv::AsInt64(con.Query("SELECT ID FROM CONTACTOS").at(0).at(0));
  const fs::path ruta = RutaEnviosAceptados();
  // The line carries the ID of the row just stored. With an ID that matches no row, WEB would stay
  // NULL even if the file were applied, and the test would prove nothing.
  const std::string inyectado = std::to_string(id) + "\t5001\t2024-02-07 07:00:00.250\n";
  carpeta.WriteFile(ruta.filename(), inyectado);
  ASSERT_EQ(::chown(ruta.c_str(), 4242, 4242), 0);

  try {
    AplicarEnviosAceptados(con, log);
    ADD_FAILURE() << "no se rechazó";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "se rechaza " + ruta.string() + ": pertenece a otro usuario (uid 4242)");
  }
  EXPECT_TRUE(orv::IsNull(con.Query("SELECT WEB FROM CONTACTOS").at(0).at(0)));
  EXPECT_EQ(carpeta.ReadFile(ruta.filename()), inyectado);
  struct stat st {};
  ASSERT_EQ(::lstat(ruta.c_str(), &st), 0);
  // The owner is still 4242, so the file was neither taken over nor replaced by one of the
  // process's own.
  EXPECT_EQ(st.st_uid, 4242u);
  con.Close();
}

}  // namespace
