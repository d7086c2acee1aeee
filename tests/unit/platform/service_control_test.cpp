// Which programs the pid-file controller agrees to start. The viewer may run as root and takes
// the program's folder from its settings: a program or folder that someone else could change
// is refused, with the path and the reason in the message the operator sees.
#include "platform/service_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using orv::ServiceControlError;
using orv::ServiceState;
using orv::test::UniqueTempFolder;

// The owner of "another user"'s files in the rows that need root.
constexpr uid_t kOtroUsuario = 65534;

class PidFileServiceControlTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // A new folder with `mode` for one case.
  fs::path Carpeta(fs::perms mode) {
    const fs::path p = folder_ / std::to_string(++carpetas_);
    fs::create_directory(p);
    fs::permissions(p, mode);
    return p;
  }

  // A program that ends at once, with `mode`.
  static fs::path Programa(const fs::path& ruta, fs::perms mode) {
    std::ofstream(ruta) << "#!/bin/sh\nexit 0\n";
    fs::permissions(ruta, mode);
    return ruta;
  }

  // "" when Start ran the program, otherwise the message it threw.
  static std::string Arranque(const fs::path& programa) {
    const auto control = orv::PidFileServiceControl(programa);
    try {
      control->Start();
      return "";
    } catch (const ServiceControlError& e) {
      // Nothing was started: the state stays stopped and a stop has nothing to do.
      EXPECT_EQ(control->Query(), ServiceState::kStopped) << programa;
      EXPECT_NO_THROW(control->Stop()) << programa;
      return e.what();
    }
  }

  const fs::path folder_ = UniqueTempFolder("arranque");
  int carpetas_ = 0;
};

constexpr auto k0755 = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec;
constexpr auto k0775 = k0755 | fs::perms::group_write;
constexpr auto k0757 = k0755 | fs::perms::others_write;

struct Caso {
  const char* caso;
  // Prepares the case in folders of its own and returns the program to start.
  std::function<fs::path()> preparar;
  std::string razon;  // "" when it is started
};

TEST_F(PidFileServiceControlTest, StartsOnlyAProgramNobodyElseMayChange) {
  const Caso casos[] = {
      {"nuestro 0755 en carpeta 0755", [&] { return Programa(Carpeta(k0755) / "prog", k0755); },
       ""},
      {"nuestro 0700", [&] { return Programa(Carpeta(k0755) / "prog", fs::perms::owner_all); }, ""},
      // Root's own program in root's folder (reached through a link where /bin is one).
      {"de root en una carpeta de root", [] { return fs::path("/bin/true"); }, ""},
      {"escribible por el grupo", [&] { return Programa(Carpeta(k0755) / "prog", k0775); },
       "el programa puede ser modificado por otros usuarios"},
      {"escribible por otros", [&] { return Programa(Carpeta(k0755) / "prog", k0757); },
       "el programa puede ser modificado por otros usuarios"},
      {"carpeta escribible por todos con sticky (como /tmp)",
       [&] { return Programa(Carpeta(fs::perms::all | fs::perms::sticky_bit) / "prog", k0755); },
       "la carpeta puede ser modificada por otros usuarios"},
      {"carpeta escribible por otros", [&] { return Programa(Carpeta(k0757) / "prog", k0755); },
       "la carpeta puede ser modificada por otros usuarios"},
      {"carpeta escribible por el grupo", [&] { return Programa(Carpeta(k0775) / "prog", k0755); },
       "la carpeta puede ser modificada por otros usuarios"},
      // The program folder prepared for the Firebird server: its group may add files of its
      // own, never rename or remove ours.
      {"carpeta escribible por el grupo con sticky",
       [&] { return Programa(Carpeta(k0775 | fs::perms::sticky_bit) / "prog", k0755); }, ""},
      {"enlace simbólico a un programa válido",
       [&] {
         const fs::path c = Carpeta(k0755);
         Programa(c / "real", k0755);
         fs::create_symlink(c / "real", c / "prog");
         return c / "prog";
       },
       "es un enlace simbólico"},
      {"una carpeta en su lugar",
       [&] {
         const fs::path c = Carpeta(k0755);
         fs::create_directory(c / "prog");
         return c / "prog";
       },
       "es una carpeta"},
      // Looked at, never opened: a fifo must not block the check.
      {"una fifo en su lugar",
       [&] {
         const fs::path c = Carpeta(k0755);
         EXPECT_EQ(::mkfifo((c / "prog").c_str(), 0755), 0);
         return c / "prog";
       },
       "no es un archivo normal"},
      {"no existe", [&] { return Carpeta(k0755) / "prog"; }, "2 - No such file or directory"},
      {"su carpeta no existe", [&] { return Carpeta(k0755) / "no" / "prog"; },
       "2 - No such file or directory"},
      {"sin permiso de ejecución",
       [&] {
         return Programa(Carpeta(k0755) / "prog", fs::perms::owner_read | fs::perms::owner_write);
       },
       "13 - Permission denied"},
  };
  for (const auto& c : casos) {
    const fs::path programa = c.preparar();
    const std::string esperado =
        c.razon.empty() ? "" : "No se inicia " + programa.string() + ": " + c.razon;
    EXPECT_EQ(Arranque(programa), esperado) << c.caso;
  }
}

TEST_F(PidFileServiceControlTest, AProgramOrFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files to another user";
  const auto de_otro = [](const fs::path& p) {
    EXPECT_EQ(::lchown(p.c_str(), kOtroUsuario, static_cast<gid_t>(-1)), 0) << p;
    return p;
  };
  const Caso casos[] = {
      {"programa de otro usuario",
       [&] { return de_otro(Programa(Carpeta(k0755) / "prog", k0755)); },
       "el programa pertenece a otro usuario (uid 65534)"},
      {"carpeta de otro usuario",
       [&] {
         const fs::path c = Carpeta(k0755);
         Programa(c / "prog", k0755);
         de_otro(c);
         return c / "prog";
       },
       "la carpeta pertenece a otro usuario (uid 65534)"},
      // A link of another user's in our folder is still refused for being a link.
      {"enlace de otro usuario",
       [&] {
         const fs::path c = Carpeta(k0755);
         Programa(c / "real", k0755);
         fs::create_symlink(c / "real", c / "prog");
         return de_otro(c / "prog");
       },
       "es un enlace simbólico"},
  };
  for (const auto& c : casos) {
    const fs::path programa = c.preparar();
    EXPECT_EQ(Arranque(programa), "No se inicia " + programa.string() + ": " + c.razon) << c.caso;
  }
}

TEST_F(PidFileServiceControlTest, ARelativePathIsNamedInFull) {
  // The message names the program as the folder of the settings makes it, in full.
  const fs::path carpeta = Carpeta(k0775);
  Programa(carpeta / "prog", k0755);
  const auto antes = fs::current_path();
  fs::current_path(carpeta);
  const std::string error = Arranque("./prog");
  fs::current_path(antes);
  EXPECT_EQ(error, "No se inicia " + (carpeta / "prog").string() +
                       ": la carpeta puede ser modificada por otros usuarios");
}

TEST(SystemctlPathTest, OnlyTheSystemFoldersAreLookedIn) {
  const fs::path& p = orv::SystemctlPath();
  if (p.empty()) {
    EXPECT_FALSE(fs::exists("/usr/bin/systemctl"));
    EXPECT_FALSE(fs::exists("/bin/systemctl"));
  } else {
    EXPECT_THAT(p.string(), testing::AnyOf("/usr/bin/systemctl", "/bin/systemctl"));
    EXPECT_EQ(&orv::SystemctlPath(), &p);  // looked for once
  }
}

}  // namespace
