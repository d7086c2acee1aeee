// The accepted uploads' file when something else than a regular file stands at its name: a
// FIFO must not hang the send thread, a link must not be written through.
#include "service/envios_aceptados.h"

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

#include "support/program_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Runs `f` on a thread of its own. Should it still be blocked on the FIFO after 10 s, the test
// fails and the FIFO's ends are opened so that the thread can finish.
template <typename F>
auto SinColgarse(const fs::path& fifo, F f) {
  auto futuro = std::async(std::launch::async, std::move(f));
  if (futuro.wait_for(seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "bloqueado en " << fifo;
    const int lector = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (futuro.wait_for(milliseconds(100)) != std::future_status::ready) {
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

TEST(EnviosAceptadosTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "enlace");
    orv::test::ProgramFolder carpeta;
    const fs::path ruta = RutaEnviosAceptados();
    const std::string destino = "12\t5001\t2024-02-07 07:00:00.250\n";
    if (fifo) {
      ASSERT_EQ(::mkfifo(ruta.c_str(), 0600), 0);
    } else {
      carpeta.WriteFile("otro.txt", destino);
      fs::create_symlink(carpeta.path() / "otro.txt", ruta);
    }
    const TEnvioAceptado envio{5002, local_days{2024y / 2 / 7} + hours{7}};
    const std::pair<const char*, std::function<void()>> operaciones[] = {
        {"AnotarEnvioAceptado", [&] { AnotarEnvioAceptado(13, envio); }},
        {"LeerEnviosAceptados", [] { LeerEnviosAceptados(); }},
    };
    for (const auto& [que, operacion] : operaciones) {
      SCOPED_TRACE(que);
      try {
        SinColgarse(ruta, operacion);
        ADD_FAILURE() << "no se rechazó";
      } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "no se puede abrir " + ruta.string() +
                                             " (no es un fichero regular): Invalid argument");
      }
    }
    if (fifo) {
      struct stat st {};
      EXPECT_TRUE(::lstat(ruta.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    } else {
      EXPECT_TRUE(fs::is_symlink(ruta));
      EXPECT_EQ(carpeta.ReadFile("otro.txt"), destino);
    }
  }
}

}  // namespace
