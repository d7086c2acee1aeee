#include "common/firebird_root.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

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

// Other processes may read the root at any moment: entries are replaced whole by rename().
bool PutFile(const fs::path& target, const std::string& text) {
  {
    std::ifstream in(target, std::ios::binary);
    std::ostringstream now;
    now << in.rdbuf();
    if (in && now.str() == text) return true;
  }
  const std::string tmp = TempName(target);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  if (::rename(tmp.c_str(), target.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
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
  const std::string tmp = TempName(target);
  std::error_code ec;
  fs::copy_file(from, tmp, ec);
  const fs::file_time_type when = ec ? fs::file_time_type{} : fs::last_write_time(from, ec);
  if (!ec) fs::last_write_time(tmp, when, ec);
  if (!ec && ::chmod(tmp.c_str(), 0644) == 0 && ::rename(tmp.c_str(), target.c_str()) == 0) {
    return true;
  }
  ::unlink(tmp.c_str());
  return false;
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

void PrepareRoot() {
  if (const char* env = std::getenv("FIREBIRD"); env != nullptr && *env != '\0') {
    std::lock_guard lock(g_root_mutex);
    g_root = env;
    return;
  }
  const fs::path system = SystemRoot();
  std::vector<fs::path> places;
  // Beside the real executable: the root is part of the installed program, as trusted as the
  // binary itself, and stays put when tests move the program folder.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) places.push_back(exe.parent_path() / "firebird");
  // A program installed read-only falls back to a private folder of the user.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path base = (runtime != nullptr && *runtime == '/') ? runtime : "/tmp";
  places.push_back(base / ("orv-firebird-" + std::to_string(::geteuid())));
  for (fs::path p : places) {
    // Without symbolic links on the way, for the same reason as intl/.
    p = fs::weakly_canonical(p, ec);
    if (!ec && BuildRoot(p, system)) {
      ::setenv("FIREBIRD", p.c_str(), 0);
      std::lock_guard lock(g_root_mutex);
      g_root = p.string();
      return;
    }
  }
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

std::string FirebirdRoot() {
  PrepareFirebird();
  std::lock_guard lock(g_root_mutex);
  return g_root;
}

}  // namespace orv
