/*
 * Makes key and certificate pairs by running the openssl program as a child process, once per
 * step. The authority comes first; its two paths then go into the server step, which creates a key
 * and a request, writes an extension file and signs the request with the authority's key. The
 * files in the folder, which must already exist, are the only state shared between steps. A failed
 * run throws, so later steps do not start.
 */
#include "local_tls.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tools {
namespace {

// Runs openssl with its output appended to `log`, bounded to 30 s.
void OpenSsl(const std::filesystem::path& log, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // These pointers lead into the strings of argv, so argv must not change from here until the
  // spawn.
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Comes after the open above, so that standard error follows descriptor 1 into the log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    throw std::runtime_error(
        "the openssl program cannot be run (scripts/install-deps installs it)");
  int status = 0;
  bool ended = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 20 ms without blocking, so that the deadline can be noticed.
  while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The blocking wait after SIGKILL reaps the child; `ended` stays false, so the check below
  // throws whatever the status.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("openssl " + args.at(0) + " failed; see " + log.string());
}

// Up to 64 random bits in hex, unpadded: draws of 0x1f and 0xa give "0x1fa".
std::string Serial() {
  std::random_device rd;
  std::ostringstream s;
  s << std::hex << rd() << rd();
  return "0x" + s.str();
}

}  // namespace

CertificateFiles MakeAuthority(const std::filesystem::path& folder, const std::string& name,
                               const std::string& common_name, int days) {
  CertificateFiles ca{folder / (name + ".pem"), folder / (name + ".key")};
  OpenSsl(folder / "openssl.log",
          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", ca.key.string(), "-out", ca.cert.string(), "-days", std::to_string(days),
           "-subj", "/CN=" + common_name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  return ca;
}

CertificateFiles MakeServerCertificate(const std::filesystem::path& folder,
                                       const CertificateFiles& authority, int days) {
  CertificateFiles server{folder / "server.pem", folder / "server.key"};
  const auto csr = folder / "server.csr";
  const auto ext = folder / "server.ext";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                     << "basicConstraints=CA:FALSE\n"
                     << "keyUsage=critical,digitalSignature\n"
                     << "extendedKeyUsage=serverAuth\n";
  const auto log = folder / "openssl.log";
  OpenSsl(log,
          {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", server.key.string(), "-out", csr.string(), "-subj", "/CN=localhost"});
  OpenSsl(log, {"x509", "-req", "-in", csr.string(), "-CA", authority.cert.string(), "-CAkey",
                authority.key.string(), "-set_serial", Serial(), "-days", std::to_string(days),
                "-extfile", ext.string(), "-out", server.cert.string()});
  return server;
}

}  // namespace tools
