#include "common/firebird_root.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/checked_file.h"
#include "platform/durable_file.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

std::once_flag g_prepare_once;
std::mutex g_root_mutex;
std::string g_root;

// Folder the client library would use as its root without FIREBIRD: Debian installs it as
// <libdir>/firebird/<version> next to libfbclient.
fs::path SystemRoot() {
  std::vector<fs::path> candidates;
  // dlsym/dladdr only look the library up; nothing in it runs.
  if (void* sym = dlsym(RTLD_DEFAULT, "fb_get_master_interface")) {
    Dl_info info{};
    if (dladdr(sym, &info) != 0 && info.dli_fname != nullptr) {
      std::error_code ec;
      const fs::path lib = fs::weakly_canonical(info.dli_fname, ec);
      if (!ec) candidates.push_back(lib.parent_path() / "firebird" / "3.0");
    }
  }
  candidates.emplace_back("/usr/lib/x86_64-linux-gnu/firebird/3.0");
  candidates.emplace_back("/opt/firebird");
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_directory(c, ec) && fs::exists(c / "plugins", ec)) return c;
  }
  return {};
}

// A folder we may trust with the choice of engine code: ours, a real directory, and
// writable by nobody else. Created when missing.
bool OwnFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

std::string TempName(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  return target.string() + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

// What a file of the root holds now; nothing when it is not a regular file of this user with
// one name (a FIFO there must not hang the program: it is replaced like a stale file).
std::optional<std::string> CurrentText(const fs::path& path) {
  try {
    return ReadCheckedFile(path.string(), FileCheck{});
  } catch (const RefusedFile&) {
    return std::nullopt;
  }
}

// Other processes may read the root at any moment, and build it at the same time: entries are
// replaced whole by rename(), each writer through a temporary of its own. Whatever stands at
// the name (a link, a FIFO, a stale file) is replaced, never followed nor waited on.
bool Replace(const fs::path& target, const std::string& text, const struct timespec* times) {
  Replacement how;
  how.mode = 0644;
  how.times = times;
  try {
    ReplaceFileContent(target.string(), text, how);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool PutFile(const fs::path& target, const std::string& text) {
  return CurrentText(target) == text || Replace(target, text, nullptr);
}

bool PutLink(const fs::path& target, const fs::path& to) {
  std::error_code ec;
  if (fs::is_symlink(target, ec) && fs::read_symlink(target, ec) == to && !ec) return true;
  const std::string tmp = TempName(target);
  if (::symlink(to.c_str(), tmp.c_str()) != 0) return false;
  if (::rename(tmp.c_str(), target.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

// A real copy, for modules the engine only accepts from the very path it expects.
bool PutCopy(const fs::path& target, const fs::path& from) {
  struct stat src {};
  struct stat dst {};
  if (::stat(from.c_str(), &src) != 0) return false;
  if (::lstat(target.c_str(), &dst) == 0 && S_ISREG(dst.st_mode) && dst.st_size == src.st_size &&
      dst.st_mtim.tv_sec == src.st_mtim.tv_sec && dst.st_mtim.tv_nsec == src.st_mtim.tv_nsec) {
    return true;
  }
  // The system's module, whoever installed it; never a FIFO waited on.
  FileCheck system_file;
  system_file.any_owner = true;
  system_file.single_link = false;
  system_file.follow_links = true;
  std::optional<std::string> module;
  try {
    module = ReadCheckedFile(from.string(), system_file);
  } catch (const RefusedFile&) {
    return false;
  }
  // The source's time stamp tells later runs that the copy is still in step.
  const timespec times[2] = {src.st_atim, src.st_mtim};
  return module && Replace(target, *module, times);
}

// The engine keys its character set module by its real path and rejects it when loaded
// through a symbolic link ("CHARACTER SET ISO8859_1 is not defined"): intl/ gets copies of
// the system's modules, kept in step with them by size and time.
bool PutIntl(const fs::path& dir, const fs::path& system_intl) {
  if (!OwnFolder(dir)) return false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(system_intl, ec)) {
    const fs::path name = e.path().filename();
    const bool module = name.extension() == ".so";
    if (!(module ? PutCopy(dir / name, e.path()) : PutLink(dir / name, e.path()))) return false;
  }
  return !ec;
}

bool BuildRoot(const fs::path& dir, const fs::path& system, const std::string& first = "") {
  if (!OwnFolder(dir)) return false;
  // The first value of a setting wins, so the system's file may follow without undoing it.
  std::string conf =
      first +
      "# The embedded engine holds a database file alone: programs that share the file reach\n"
      "# it through the machine's Firebird server. Sharing it between embedded engines\n"
      "# (SuperClassic) can lose committed rows when the lock table's file is made anew.\n"
      "ServerMode = Super\n"
      "# The machine's server is tried first by the programs themselves (localhost); the\n"
      "# loopback provider would end an attachment with a network error instead of going on\n"
      "# to the embedded engine.\n"
      "Providers = Remote, Engine12\n";
  std::error_code ec;
  if (!system.empty()) {
    if (fs::exists(system / "firebird.conf", ec)) {
      conf += "include " + (system / "firebird.conf").string() + "\n";
    }
    for (const auto& e : fs::directory_iterator(system, ec)) {
      const fs::path name = e.path().filename();
      if (name == "firebird.conf") continue;
      if (!(name == "intl" ? PutIntl(dir / name, e.path()) : PutLink(dir / name, e.path()))) {
        return false;
      }
    }
    if (ec) return false;
  }
  return PutFile(dir / "firebird.conf", conf);
}

// The fallback root lies in a folder other users share (/tmp): a name found there is taken
// only when it is itself, links not followed, a real folder of this user that nobody else may
// read or enter. Made so when missing. Otherwise false, with the reason in `why`.
bool PrivateFolder(const fs::path& dir, std::string& why) {
  const bool made = ::mkdir(dir.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    why = std::string("no se puede crear: ") + std::strerror(errno);
    return false;
  }
  struct stat named {};
  if (::lstat(dir.c_str(), &named) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (S_ISLNK(named.st_mode)) {
    why = "es un enlace simbólico";
    return false;
  }
  if (!S_ISDIR(named.st_mode)) {
    why = "no es una carpeta";
    return false;
  }
  if (named.st_uid != ::geteuid()) {
    why = "es de otro usuario (uid " + std::to_string(named.st_uid) + ")";
    return false;
  }
  // Opened without following links, to be sure the folder checked is the one at hand.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && st.st_dev == named.st_dev && st.st_ino == named.st_ino;
  // A folder made just now may have lost bits to the umask.
  if (same && made && (st.st_mode & 07777) != 0700) {
    same = ::fchmod(fd, 0700) == 0 && ::fstat(fd, &st) == 0;
  }
  ::close(fd);
  if (!same) {
    why = "ha cambiado mientras se comprobaba";
    return false;
  }
  if ((st.st_mode & 07777) != 0700) {
    why = "tiene permisos " + ModeText(st.st_mode) + " (se esperan 0700)";
    return false;
  }
  return true;
}

fs::path PrivateRoot(const fs::path& base, const fs::path& system, std::string* refused) {
  const fs::path named = base / ("orv-firebird-" + std::to_string(::geteuid()));
  std::string why;
  if (PrivateFolder(named, why)) return BuildRoot(named, system) ? named : fs::path{};
  // What holds the name is left as it is; a new folder of our own takes its place.
  std::string fresh = named.string() + "-XXXXXX";
  const bool made = ::mkdtemp(fresh.data()) != nullptr;
  if (refused != nullptr) {
    *refused = named.string() + " no se usa: " + why + "; " +
               (made ? "se usa " + fresh : std::string("no se puede crear otra carpeta"));
  }
  if (!made) return {};
  if (BuildRoot(fresh, system)) return fresh;
  std::error_code ec;
  fs::remove_all(fresh, ec);
  return {};
}

void UseRoot(const fs::path& root) {
  ::setenv("FIREBIRD", root.c_str(), 0);
  std::lock_guard lock(g_root_mutex);
  g_root = root.string();
}

void PrepareRoot() {
  if (const char* env = std::getenv("FIREBIRD"); env != nullptr && *env != '\0') {
    std::lock_guard lock(g_root_mutex);
    g_root = env;
    return;
  }
  const fs::path system = SystemRoot();
  // Beside the real executable: the root is part of the installed program, as trusted as the
  // binary itself, and stays put when tests move the program folder.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    // Without symbolic links on the way, for the same reason as intl/.
    const fs::path own = fs::weakly_canonical(exe.parent_path() / "firebird", ec);
    if (!ec && BuildRoot(own, system)) {
      UseRoot(own);
      return;
    }
  }
  // A program installed read-only falls back to a private folder of the user. Only the base
  // folder is made canonical: the name in it is checked as it stands.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path base =
      fs::weakly_canonical((runtime != nullptr && *runtime == '/') ? runtime : "/tmp", ec);
  if (ec) return;
  std::string refused;
  const fs::path root = PrivateRoot(base, system, &refused);
  // Before any log of the program's own: its standard error (the journal for the service).
  if (!refused.empty()) std::fprintf(stderr, "Firebird: %s\n", refused.c_str());
  if (!root.empty()) UseRoot(root);
  // No root: the engine keeps its default mode and the file stays with one process.
}

}  // namespace

void PrepareFirebird() {
  std::call_once(g_prepare_once, PrepareRoot);
}

std::filesystem::path FirebirdSystemRoot() {
  return SystemRoot();
}

bool BuildFirebirdRoot(const std::filesystem::path& dir, const std::string& first_settings) {
  return BuildRoot(dir, SystemRoot(), first_settings);
}

std::filesystem::path BuildPrivateFirebirdRoot(const std::filesystem::path& base,
                                               std::string* refused) {
  return PrivateRoot(base, SystemRoot(), refused);
}

std::string FirebirdRoot() {
  PrepareFirebird();
  std::lock_guard lock(g_root_mutex);
  return g_root;
}

}  // namespace orv
