// A file's content replaced whole through a temporary beside it: what the target and the folder
// hold after it went through, after something planted at the temporary's or the target's name,
// and after a step that failed, which leaves the old content whole and no temporary behind.
#include "platform/durable_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/child_as.h"
#include "support/estado_fichero.h"
#include "support/program_folder.h"
#include "support/sin_colgarse.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtroUid = 4242;
constexpr gid_t kOtroGid = 4243;

std::string Leer(const fs::path& p) {
  return orv::test::ReadWholeFile(p);
}

struct stat Estado(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

using orv::test::Describir;
using orv::test::Escribir;
using orv::test::Nombres;

class DurableFileTest : public testing::Test {
 protected:
  fs::path Ruta(const std::string& nombre) const { return carpeta_.path() / nombre; }
  orv::test::ProgramFolder carpeta_;
  const fs::path destino_ = Ruta("datos.txt");
  const fs::path temporal_ = Ruta("datos.txt.tmp");
};

TEST_F(DurableFileTest, TheNewContentTakesTheNameWithItsModeAndNothingElseIsLeft) {
  const timespec fecha[2] = {{1000000000, 0}, {1500000000, 250}};
  const struct {
    const char* caso;
    bool fijo;    // a temporary of a fixed name, else a new name each time
    bool resto;   // a temporary of ours left there by a crash, wider and longer
    bool existe;  // the target is there before
    const timespec* fechas;
  } casos[] = {
      {"nombre nuevo, destino nuevo", false, false, false, nullptr},
      {"nombre nuevo, destino sustituido", false, false, true, nullptr},
      {"nombre fijo, destino sustituido", true, false, true, nullptr},
      {"nombre fijo que dejó un corte", true, true, true, nullptr},
      {"con las fechas de otro fichero", false, false, true, fecha},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    fs::remove(destino_);
    if (c.existe) Escribir(destino_, "contenido antiguo\n", 0644);
    if (c.resto) Escribir(temporal_, std::string(5000, 'r'), 0666);
    orv::Replacement como;
    como.mode = 0640;
    if (c.fijo) como.temporary = temporal_.string();
    como.times = c.fechas;
    // The mode asked for, whatever the umask.
    const mode_t umask_antes = ::umask(0077);
    orv::ReplaceFileContent(destino_.string(), "contenido nuevo\n", como);
    ::umask(umask_antes);
    EXPECT_EQ(Describir(destino_), "fichero modo 0640 uid " + std::to_string(::geteuid()) +
                                       " enlaces 1: contenido nuevo\n");
    EXPECT_EQ(Nombres(carpeta_.path()), std::vector<std::string>{"datos.txt"});
    if (c.fechas != nullptr) {
      EXPECT_EQ(Estado(destino_).st_mtim.tv_sec, c.fechas[1].tv_sec);
      EXPECT_EQ(Estado(destino_).st_mtim.tv_nsec, c.fechas[1].tv_nsec);
    }
  }
}

// Planted where a temporary of a fixed name is made: refused with its line, and neither it,
// what it leads to, nor the target changes.
TEST_F(DurableFileTest, WhatStandsAtTheTemporarysNameIsRefusedAndLeftAsItWas) {
  const fs::path victima = Ruta("victima");
  const struct {
    const char* caso;
    std::function<void(const fs::path&)> plantar;
    std::string razon;
    bool root = false;
  } casos[] = {
      {"enlace a otro fichero", [&](const fs::path& p) { fs::create_symlink(victima, p); },
       "es un enlace simbólico"},
      {"enlace colgante", [&](const fs::path& p) { fs::create_symlink(Ruta("nuevo"), p); },
       "es un enlace simbólico"},
      {"segundo nombre de otro fichero",
       [&](const fs::path& p) { ASSERT_EQ(::link(victima.c_str(), p.c_str()), 0); },
       "tiene 2 enlaces"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "no es un fichero regular (FIFO)"},
      {"carpeta", [](const fs::path& p) { fs::create_directory(p); },
       "no es un fichero regular (carpeta)"},
      {"fichero de otro usuario",
       [](const fs::path& p) {
         Escribir(p, "ajeno\n", 0644);
         ASSERT_EQ(::chown(p.c_str(), kOtroUid, kOtroGid), 0);
       },
       "pertenece a otro usuario (uid 4242)", true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    if (c.root && ::geteuid() != 0) continue;  // another user's file needs root
    fs::remove_all(temporal_);
    Escribir(destino_, "contenido antiguo\n", 0600);
    Escribir(victima, "secreto\n", 0600);
    c.plantar(temporal_);
    std::map<std::string, std::string> antes;
    for (const auto& e : fs::directory_iterator(carpeta_.path())) antes[e.path()] = Describir(e);
    orv::Replacement como;
    como.temporary = temporal_.string();
    try {
      orv::test::SinColgarse(temporal_, [&] {
        orv::ReplaceFileContent(destino_.string(), "contenido nuevo\n", como);
      });
      ADD_FAILURE() << "no se rechazó";
    } catch (const orv::RefusedFile& e) {
      EXPECT_EQ(std::string(e.what()), "se rechaza " + temporal_.string() + ": " + c.razon);
    }
    std::map<std::string, std::string> despues;
    for (const auto& e : fs::directory_iterator(carpeta_.path())) despues[e.path()] = Describir(e);
    EXPECT_EQ(despues, antes);
  }
}

// Without the replaced file's descriptor, whatever stands at the target's name is replaced by
// the new file, never followed nor waited on; a folder there is no file to replace.
TEST_F(DurableFileTest, WhatStandsAtTheTargetsNameIsReplacedNeverWrittenThrough) {
  const fs::path victima = Ruta("victima");
  const std::string propio =
      "fichero modo 0600 uid " + std::to_string(::geteuid()) + " enlaces 1: contenido nuevo\n";
  const struct {
    const char* caso;
    std::function<void(const fs::path&)> plantar;
    bool sustituido;  // else a ReplaceError, and the name as it was
    bool root = false;
  } casos[] = {
      {"enlace a otro fichero", [&](const fs::path& p) { fs::create_symlink(victima, p); }, true},
      {"segundo nombre de otro fichero",
       [&](const fs::path& p) { ASSERT_EQ(::link(victima.c_str(), p.c_str()), 0); }, true},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"fichero de otro usuario",
       [](const fs::path& p) {
         Escribir(p, "ajeno\n", 0644);
         ASSERT_EQ(::chown(p.c_str(), kOtroUid, kOtroGid), 0);
       },
       true, true},
      {"carpeta", [](const fs::path& p) { fs::create_directory(p); }, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    if (c.root && ::geteuid() != 0) continue;  // another user's file needs root
    fs::remove_all(destino_);
    Escribir(victima, "secreto\n", 0600);
    c.plantar(destino_);
    const std::string antes = Describir(destino_);
    const bool hecho = orv::test::SinColgarse(destino_, [&] {
      try {
        orv::ReplaceFileContent(destino_.string(), "contenido nuevo\n");
        return true;
      } catch (const orv::ReplaceError& e) {
        EXPECT_EQ(e.code().value(), EISDIR) << e.what();
        EXPECT_FALSE(e.in_place());
        return false;
      }
    });
    EXPECT_EQ(hecho, c.sustituido);
    EXPECT_EQ(Describir(destino_), c.sustituido ? propio : antes);
    EXPECT_EQ(Leer(victima), "secreto\n");
    EXPECT_EQ(Nombres(carpeta_.path()), (std::vector<std::string>{"datos.txt", "victima"}));
  }
}

// A step that fails leaves the old content whole and takes its temporary away, of either kind.
TEST_F(DurableFileTest, AFailedStepLeavesTheOldContentWhole) {
  // Writes beyond this size fail (EFBIG) instead of killing the process.
  const auto con_limite = [](rlim_t bytes, const std::function<void()>& f) {
    rlimit antes{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &antes), 0);
    const auto senal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limite = antes;
    limite.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limite), 0);
    f();
    ::setrlimit(RLIMIT_FSIZE, &antes);
    std::signal(SIGXFSZ, senal);
  };
  const std::string grande(64 * 1024, 'g');
  const struct {
    const char* caso;
    bool fijo;
    fs::path destino;  // empty: destino_
    std::function<void(const std::function<void()>&)> entorno;
    int codigo;
    std::string paso;  // the start of what() before the temporary's name
  } casos[] = {
      {"escritura cortada, nombre nuevo",
       false,
       {},
       [&](const std::function<void()>& f) { con_limite(1024, f); },
       EFBIG,
       "no se puede escribir en "},
      {"escritura cortada, nombre fijo",
       true,
       {},
       [&](const std::function<void()>& f) { con_limite(1024, f); },
       EFBIG,
       "no se puede escribir en "},
      {"carpeta que falta, nombre nuevo", false, Ruta("falta") / "datos.txt",
       [](const std::function<void()>& f) { f(); }, ENOENT, "no se puede crear "},
      {"carpeta que falta, nombre fijo", true, Ruta("falta") / "datos.txt",
       [](const std::function<void()>& f) { f(); }, ENOENT, "no se puede crear "},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    Escribir(destino_, "contenido antiguo\n", 0600);
    const fs::path destino = c.destino.empty() ? destino_ : c.destino;
    orv::Replacement como;
    if (c.fijo) como.temporary = (destino.parent_path() / "datos.txt.tmp").string();
    c.entorno([&] {
      try {
        orv::ReplaceFileContent(destino.string(), grande, como);
        ADD_FAILURE() << "no falló";
      } catch (const orv::ReplaceError& e) {
        EXPECT_EQ(e.code().value(), c.codigo) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind(c.paso, 0), 0u) << e.what();
        EXPECT_FALSE(e.in_place());
      }
    });
    EXPECT_EQ(Leer(destino_), "contenido antiguo\n");
    EXPECT_EQ(Nombres(carpeta_.path()), std::vector<std::string>{"datos.txt"});
  }
}

// The replaced file's owner and group go to the new file where this user may give them (root).
TEST_F(DurableFileTest, TheReplacedFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
  Escribir(destino_, "contenido antiguo\n", 0664);
  ASSERT_EQ(::chown(destino_.c_str(), kOtroUid, kOtroGid), 0);
  const ino_t inodo = Estado(destino_).st_ino;
  orv::FileCheck cualquiera;
  cualquiera.any_owner = true;
  const orv::FileDescriptor actual(orv::OpenCheckedFile(destino_, O_RDWR, 0, cualquiera));
  ASSERT_GE(actual.get(), 0);
  orv::Replacement como;
  como.mode = 0664;
  como.current = actual.get();
  orv::ReplaceFileContent(destino_.string(), "contenido nuevo\n", como);
  const struct stat st = Estado(destino_);
  EXPECT_NE(st.st_ino, inodo) << "replaced, not rewritten";
  EXPECT_EQ(st.st_uid, kOtroUid);
  EXPECT_EQ(st.st_gid, kOtroGid);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(Leer(destino_), "contenido nuevo\n");
}

// A folder with the sticky bit lets no one replace another user's file: the content is written
// in place when asked for, and otherwise the replacement fails with the file as it was.
TEST_F(DurableFileTest, InAStickyFolderAnotherUsersFileIsRewrittenInPlaceOnlyWhenAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kEscritor = 65534;
  ASSERT_EQ(::chmod(carpeta_.path().c_str(), 01777), 0);
  const std::string largo(10000, 'l');
  const struct {
    const char* caso;
    bool en_su_sitio;
    std::string texto;
    std::string esperado;  // what the child says: "" when it went through
  } casos[] = {
      {"en su sitio, más largo", true, largo, ""},
      {"en su sitio, más corto", true, "corto\n", ""},
      {"sin permiso para reescribirlo", false, "nuevo\n",
       "no se puede renombrar " + Ruta(".datos.txt.").string()},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    Escribir(destino_, "contenido antiguo, de otro usuario\n", 0666);
    ASSERT_EQ(::chown(destino_.c_str(), kOtroUid, kOtroGid), 0);
    const ino_t inodo = Estado(destino_).st_ino;
    const std::string dicho =
        orv::test::ChildAs(kEscritor, kEscritor, [&] {
          orv::FileCheck cualquiera;
          cualquiera.any_owner = true;
          const orv::FileDescriptor actual(orv::OpenCheckedFile(destino_, O_RDWR, 0, cualquiera));
          orv::Replacement como;
          como.mode = 0666;
          como.current = actual.get();
          como.rewrite_in_place = c.en_su_sitio;
          try {
            orv::ReplaceFileContent(destino_.string(), c.texto, como);
          } catch (const orv::ReplaceError& e) {
            if (e.code().value() != EPERM || e.in_place()) throw;
            throw std::runtime_error(std::string(e.what()).substr(0, c.esperado.size()));
          }
        }).Wait();
    EXPECT_EQ(dicho, c.esperado.empty() ? "" : "threw: " + c.esperado);
    const struct stat st = Estado(destino_);
    EXPECT_EQ(st.st_ino, inodo);
    EXPECT_EQ(st.st_uid, kOtroUid);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(Leer(destino_), c.en_su_sitio ? c.texto : "contenido antiguo, de otro usuario\n");
    EXPECT_EQ(Nombres(carpeta_.path()), std::vector<std::string>{"datos.txt"});
  }
}

}  // namespace
