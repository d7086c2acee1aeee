// Files opened without being led elsewhere: the helper itself, then every file the service
// writes with something planted at its name (a link, a second name, a FIFO, a folder, another
// user's file). Each is refused with one line that names it and says why, and neither what
// stands at the name nor what a link leads to is changed.
#include "platform/checked_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "common/ini_file.h"
#include "common/time_text.h"
#include "platform/pid_file.h"
#include "platform/smtp_client.h"
#include "service/almacen/contactos_pendientes.h"
#include "service/almacen/envios_aceptados.h"
#include "service/nucleo/diario.h"
#include "service/nucleo/log.h"
#include "support/estado_fichero.h"
#include "support/manual_clock.h"
#include "support/program_folder.h"
#include "support/sin_colgarse.h"
#include "support/wall_time.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr uid_t kOtroUid = 4242;

std::string Leer(const fs::path& p) {
  return orv::test::ReadWholeFile(p);
}

using orv::test::Describir;
using orv::test::Escribir;
using orv::test::SinColgarse;

// ---------------------------------------------------------------------------------------
// The helper

class CheckedFileTest : public testing::Test {
 protected:
  fs::path Ruta(const char* nombre) const { return carpeta.path() / nombre; }
  orv::test::ProgramFolder carpeta;
};

TEST_F(CheckedFileTest, WhatStandsAtTheNameIsRefusedWithItsReason) {
  const fs::path victima = Ruta("victima");
  Escribir(victima, "secreto\n", 0600);
  const struct {
    const char* caso;
    std::function<void(const fs::path&)> poner;
    int flags;
    int codigo;
    std::string razon;
  } casos[] = {
      {"enlace a un fichero", [&](const fs::path& p) { fs::create_symlink(victima, p); },
       O_WRONLY | O_APPEND, ELOOP, "es un enlace simbólico"},
      {"enlace colgante, con O_CREAT",
       [&](const fs::path& p) { fs::create_symlink(Ruta("nueva"), p); },
       O_WRONLY | O_CREAT | O_TRUNC, ELOOP, "es un enlace simbólico"},
      {"segundo nombre",
       [&](const fs::path& p) { ASSERT_EQ(::link(victima.c_str(), p.c_str()), 0); },
       O_WRONLY | O_TRUNC, EMLINK, "tiene 2 enlaces"},
      {"FIFO sin lector, para escribir",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, O_WRONLY, EINVAL,
       "no es un fichero regular (FIFO)"},
      {"FIFO sin escritor, para leer",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, O_RDONLY, EINVAL,
       "no es un fichero regular (FIFO)"},
      {"carpeta, para escribir", [](const fs::path& p) { fs::create_directory(p); }, O_RDWR, EISDIR,
       "no es un fichero regular (carpeta)"},
      {"carpeta, para leer", [](const fs::path& p) { fs::create_directory(p); }, O_RDONLY, EISDIR,
       "no es un fichero regular (carpeta)"},
      {"permisos de más", [](const fs::path& p) { Escribir(p, "x", 0664); }, O_WRONLY | O_TRUNC,
       EPERM, "permisos 0664 más amplios que 0640"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    const fs::path nombre = Ruta("fichero");
    fs::remove_all(nombre);
    c.poner(nombre);
    const std::string antes = Describir(nombre);
    const std::string victima_antes = Describir(victima);
    orv::FileCheck check;
    check.max_mode = 0640;
    try {
      SinColgarse(nombre, [&] { return orv::OpenCheckedFile(nombre, c.flags, 0600, check); });
      ADD_FAILURE() << "no se rechazó";
    } catch (const orv::RefusedFile& e) {
      EXPECT_EQ(std::string(e.what()), "se rechaza " + nombre.string() + ": " + c.razon);
      EXPECT_EQ(e.code().value(), c.codigo);
    }
    EXPECT_EQ(Describir(nombre), antes);
    EXPECT_EQ(Describir(victima), victima_antes);
  }
}

TEST_F(CheckedFileTest, AFileThatPassesIsOpenedAsAsked) {
  const fs::path nombre = Ruta("fichero");
  Escribir(nombre, "antiguo\n", 0664);
  orv::FileCheck check;
  check.max_mode = 0640;
  check.narrow_mode = true;
  // Narrowed on the descriptor, cut only once it passed, and blocking again.
  const int fd = orv::OpenCheckedFile(nombre, O_WRONLY | O_TRUNC, 0, check);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
  EXPECT_EQ(Describir(nombre),
            "fichero modo 0640 uid " + std::to_string(::geteuid()) + " enlaces 1: ");

  // A new file, as open(2) makes it; a missing one is no refusal.
  const fs::path nueva = Ruta("nueva");
  const int creado = orv::OpenCheckedFile(nueva, O_WRONLY | O_CREAT | O_EXCL, 0600, check);
  ASSERT_GE(creado, 0);
  ::close(creado);
  EXPECT_EQ(orv::OpenCheckedFile(Ruta("falta"), O_RDONLY, 0, check), -1);
  EXPECT_EQ(errno, ENOENT);
  int error = 0;
  EXPECT_EQ(orv::ReadCheckedFile(Ruta("falta"), check, &error), std::nullopt);
  EXPECT_EQ(error, ENOENT);

  // A file named by the administrator may be reached through a link; what it leads to must
  // still be a regular file.
  orv::FileCheck enlazado;
  enlazado.any_owner = true;
  enlazado.follow_links = true;
  fs::create_symlink(nueva, Ruta("enlace"));
  Escribir(nueva, "contenido", 0644);
  EXPECT_EQ(orv::ReadCheckedFile(Ruta("enlace"), enlazado), "contenido");
  ASSERT_EQ(::mkfifo(Ruta("fifo").c_str(), 0600), 0);
  fs::create_symlink(Ruta("fifo"), Ruta("enlace_fifo"));
  EXPECT_THROW(orv::ReadCheckedFile(Ruta("enlace_fifo"), enlazado), orv::RefusedFile);
}

TEST_F(CheckedFileTest, TheOwnerIsTheEffectiveUserUnlessToldOtherwise) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
  const fs::path nombre = Ruta("fichero");
  Escribir(nombre, "ajeno\n", 0644);
  ASSERT_EQ(::chown(nombre.c_str(), kOtroUid, kOtroUid), 0);
  const std::string antes = Describir(nombre);
  try {
    orv::OpenCheckedFile(nombre, O_WRONLY | O_TRUNC, 0, orv::FileCheck{});
    ADD_FAILURE() << "no se rechazó";
  } catch (const orv::RefusedFile& e) {
    EXPECT_EQ(std::string(e.what()),
              "se rechaza " + nombre.string() + ": pertenece a otro usuario (uid 4242)");
  }
  EXPECT_EQ(Describir(nombre), antes);
  orv::FileCheck suyo;
  suyo.owner = kOtroUid;
  EXPECT_EQ(orv::ReadCheckedFile(nombre, suyo), "ajeno\n");
  orv::FileCheck cualquiera;
  cualquiera.any_owner = true;
  EXPECT_EQ(orv::ReadCheckedFile(nombre, cualquiera), "ajeno\n");
}

// ---------------------------------------------------------------------------------------
// Every file the service writes, with something planted at its name

enum class Plantado { kEnlace, kSegundoNombre, kFifo, kCarpeta, kDeOtro };

const char* Nombre(Plantado p) {
  switch (p) {
    case Plantado::kEnlace:
      return "enlace";
    case Plantado::kSegundoNombre:
      return "segundo_nombre";
    case Plantado::kFifo:
      return "FIFO";
    case Plantado::kCarpeta:
      return "carpeta";
    case Plantado::kDeOtro:
      return "de_otro_usuario";
  }
  return "?";
}

std::string Razon(Plantado p) {
  switch (p) {
    case Plantado::kEnlace:
      return "es un enlace simbólico";
    case Plantado::kSegundoNombre:
      return "tiene 2 enlaces";
    case Plantado::kFifo:
      return "no es un fichero regular (FIFO)";
    case Plantado::kCarpeta:
      return "no es un fichero regular (carpeta)";
    case Plantado::kDeOtro:
      return "pertenece a otro usuario (uid " + std::to_string(kOtroUid) + ")";
  }
  return "?";
}

// The program folder of one case, its virtual clock and the folder's log of a modem.
struct Escena {
  orv::test::ProgramFolder carpeta;
  orv::test::ManualClock reloj;
  Escena() { reloj.SetWall(orv::test::UtcWall(2018, 10, 4, 12, 0, 0)); }
  fs::path Ruta(const std::string& nombre) const { return carpeta.path() / nombre; }
  fs::path Log() {
    return carpeta.Logs() / (orv::FechaIsoTexto(orv::LocalTm(reloj.Now())) + "_MAIN_log.txt");
  }
  // The last line of the modem's log, "" when there is none.
  std::string UltimaLinea(const std::string& prefijo) const {
    const auto lineas = carpeta.LogLines(prefijo);
    return lineas.empty() ? "" : lineas.back();
  }
};

// One file the service writes: where it lies, what it holds, and an operation on it that gives
// the line the refusal was said with (thrown, logged or told to the journal).
struct Fichero {
  const char* nombre;
  std::function<fs::path(Escena&)> ruta;
  std::string contenido;  // of a file like it (also the content of another user's file there)
  std::function<void(Escena&)> preparar;
  std::function<std::string(Escena&)> operar;
  // Files at this name may belong to anyone (settings written in place by the operators).
  bool de_cualquiera = false;
};

std::string Lanzado(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const std::string kPendiente = "C\tP\t2026-12-16 09:00:00.000\t-3\tCOM3\t600111222\t600333444\n";
const std::string kAceptado = "12\t5001\t2024-02-07 07:00:00.250\n";

std::vector<Fichero> Ficheros() {
  const auto nada = [](Escena&) {};
  return {
      {"pid", [](Escena& e) { return e.Ruta("_OrvServContactoGSM.pid"); }, "999\n", nada,
       [](Escena& e) {
         return Lanzado([&] { orv::PidFile pid(e.Ruta("_OrvServContactoGSM.pid")); });
       }},
      {"credenciales", [](Escena& e) { return e.Ruta("_OrvServContactoGSM.cred"); },
       "[smtp]\nclave=secreta\n", nada,
       [](Escena& e) {
         return Lanzado([&] {
           orv::SecretIniFile(e.Ruta("_OrvServContactoGSM.cred")).WriteString("smtp", "clave", "x");
         });
       }},
      {"ini", [](Escena& e) { return e.Ruta("_OrvServContactoGSM.ini"); }, "[general]\nk=1\n", nada,
       [](Escena& e) {
         return Lanzado([&] {
           orv::IniFile(e.Ruta("_OrvServContactoGSM.ini"), orv::kGroupWritableIniMode)
               .WriteString("general", "k", "2");
         });
       },
       true},
      {"cerrojo_ini", [](Escena& e) { return e.Ruta("_OrvServContactoGSM.ini.lock"); }, "",
       [](Escena& e) { Escribir(e.Ruta("_OrvServContactoGSM.ini"), "[general]\nk=1\n", 0664); },
       [](Escena& e) {
         return Lanzado([&] {
           orv::IniFile(e.Ruta("_OrvServContactoGSM.ini"), orv::kGroupWritableIniMode)
               .WriteString("general", "k", "2");
         });
       },
       true},
      {"contactos_pendientes", [](Escena& e) { return e.Ruta("contactos_pendientes.txt"); },
       kPendiente, nada,
       [](Escena& e) {
         TFLog log("COM3", e.reloj);
         EXPECT_EQ(ReintentarPendientes(log, [](const std::string&) {}), 0);
         return e.UltimaLinea("COM3");
       }},
      {"cerrojo_contactos", [](Escena& e) { return e.Ruta("contactos_pendientes.lock"); }, "",
       [](Escena&) { Escribir(RutaContactosPendientes(), kPendiente); },
       [](Escena& e) {
         TFLog log("COM3", e.reloj);
         EXPECT_EQ(ReintentarPendientes(log, [](const std::string&) {}), 0);
         return e.UltimaLinea("COM3");
       }},
      {"envios_aceptados", [](Escena& e) { return e.Ruta("envios_aceptados.txt"); }, kAceptado,
       nada,
       [](Escena&) {
         EXPECT_EQ(Lanzado([] { LeerEnviosAceptados(); }), Lanzado([] {
                     AnotarEnvioAceptado(13, TEnvioAceptado{5002, orv::DbTimestamp{}});
                   }));
         return Lanzado([] { LeerEnviosAceptados(); });
       }},
      {"log", [](Escena& e) { return e.Log(); }, "[11:00:00] de otro\r\n",
       [](Escena& e) { fs::create_directories(e.carpeta.Logs()); },
       [](Escena& e) {
         TFLog log("MAIN", e.reloj);
         testing::internal::CaptureStdout();
         const bool escrito = log.Add("perdida");
         const bool otra = log.Add("perdida también");
         const std::string diario = testing::internal::GetCapturedStdout();
         EXPECT_FALSE(escrito);
         EXPECT_FALSE(otra);
         // Told once, not at every line.
         EXPECT_EQ(std::count(diario.begin(), diario.end(), '\n'), 1) << diario;
         return diario;
       }},
  };
}

struct Caso {
  size_t fichero;
  Plantado plantado;
};

class PlantedNameTest : public testing::TestWithParam<Caso> {};

TEST_P(PlantedNameTest, IsRefusedWithItsLineAndLeftAsItWas) {
  const Fichero f = Ficheros()[GetParam().fichero];
  const Plantado plantado = GetParam().plantado;
  if (plantado == Plantado::kDeOtro && ::geteuid() != 0) {
    GTEST_SKIP() << "another user's file needs root";
  }
  Escena e;
  f.preparar(e);
  const fs::path nombre = f.ruta(e);
  // What a link or a second name leads to: secrets of the service's own.
  const fs::path victima = e.Ruta("victima");
  Escribir(victima, f.contenido.empty() ? "[bbdd]\nclave=secreta\n" : f.contenido, 0600);
  switch (plantado) {
    case Plantado::kEnlace:
      fs::create_symlink(victima, nombre);
      break;
    case Plantado::kSegundoNombre:
      ASSERT_EQ(::link(victima.c_str(), nombre.c_str()), 0);
      break;
    case Plantado::kFifo:
      ASSERT_EQ(::mkfifo(nombre.c_str(), 0600), 0);
      break;
    case Plantado::kCarpeta:
      fs::create_directory(nombre);
      break;
    case Plantado::kDeOtro:
      Escribir(nombre, f.contenido, 0644);
      ASSERT_EQ(::chown(nombre.c_str(), kOtroUid, kOtroUid), 0);
      break;
  }
  // Everything in the folder but the logs, as it was.
  std::map<std::string, std::string> antes;
  for (const auto& entrada : fs::directory_iterator(e.carpeta.path())) {
    if (entrada.path() != e.carpeta.Logs()) antes[entrada.path().string()] = Describir(entrada);
  }
  const std::string esperada = "se rechaza " + nombre.string() + ": " + Razon(plantado);

  antes[nombre.string()] = Describir(nombre);

  const std::string linea = SinColgarse(nombre, [&] { return f.operar(e); });

  EXPECT_NE(linea.find(esperada), std::string::npos) << linea;
  for (const auto& [ruta, descripcion] : antes) EXPECT_EQ(Describir(ruta), descripcion) << ruta;
}

std::vector<Caso> Casos() {
  std::vector<Caso> casos;
  const std::vector<Fichero> ficheros = Ficheros();
  for (size_t i = 0; i < ficheros.size(); ++i) {
    for (const Plantado p : {Plantado::kEnlace, Plantado::kSegundoNombre, Plantado::kFifo,
                             Plantado::kCarpeta, Plantado::kDeOtro}) {
      if (p == Plantado::kDeOtro && ficheros[i].de_cualquiera) continue;
      casos.push_back({i, p});
    }
  }
  return casos;
}

INSTANTIATE_TEST_SUITE_P(Files, PlantedNameTest, testing::ValuesIn(Casos()),
                         [](const testing::TestParamInfo<Caso>& info) {
                           return std::string(Ficheros()[info.param.fichero].nombre) + "_" +
                                  Nombre(info.param.plantado);
                         });

// Settings written in place by the operators belong to whoever made them: another user's file
// at those names is written, and keeps its owner.
TEST(SharedSettingsTest, AnotherUsersSettingsFileIsWrittenAndKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
  orv::test::ProgramFolder carpeta;
  const fs::path ini = carpeta.Ini();
  Escribir(ini, "[general]\nk=1\n", 0664);
  Escribir(ini.string() + ".lock", "", 0664);
  for (const fs::path& p : {ini, fs::path(ini.string() + ".lock")}) {
    ASSERT_EQ(::chown(p.c_str(), kOtroUid, kOtroUid), 0);
  }
  orv::IniFile(ini, orv::kGroupWritableIniMode).WriteString("general", "k", "2");
  EXPECT_EQ(Leer(ini), "[general]\nk=2\n");
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtroUid);
  EXPECT_EQ(st.st_gid, kOtroUid);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// The mail's certificate bundle is named by the administrator: it may be a link and anyone's,
// but only a regular file is read; anything else fails the mail at once with its line, before
// any connection (a FIFO there once held the service in open() past its stop).
TEST(CertificateBundleTest, OnlyARegularFileIsRead) {
  orv::test::ProgramFolder carpeta;
  const fs::path fifo = carpeta.path() / "ca.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, carpeta.path() / "ca.enlace");
  fs::create_directory(carpeta.path() / "ca.carpeta");
  const struct {
    fs::path ca;
    std::string razon;
  } casos[] = {
      {fifo, "no es un fichero regular (FIFO)"},
      {carpeta.path() / "ca.enlace", "no es un fichero regular (FIFO)"},
      {carpeta.path() / "ca.carpeta", "no es un fichero regular (carpeta)"},
      {"/dev/zero", "no es un fichero regular (dispositivo)"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.ca);
    orv::SmtpSettings s;
    s.host = "127.0.0.1";
    s.port = 1;  // never reached
    s.ca_file = c.ca.string();
    std::string error;
    EXPECT_FALSE(SinColgarse(fifo, [&] {
      return orv::SmtpSend(s, "a@x.test", {"b@x.test"}, "Subject: x\r\n\r\nx\r\n", &error);
    }));
    EXPECT_EQ(error, "se rechaza " + c.ca.string() + ": " + c.razon);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
