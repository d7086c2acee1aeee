// A private Firebird 3 server for the tests in which two programs use one database file: the
// service and the test's own reads, the viewer or a poller. Each server has a root folder of
// its own (firebird.conf, security database, lock and temporary folders) in a unique temporary
// folder, listens on a free port of a loopback address, and has a SYSDBA password made for it.
//
// Needs /usr/sbin/firebird (firebird3.0-server) and /usr/bin/isql-fb (firebird3.0-utils): the
// security database is made once per test process by isql-fb through the embedded engine, and
// copied for every server.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/firebird.h"
#include "support/child_process.h"

namespace orv::test {

class FirebirdServer {
 public:
  struct Options {
    // A loopback address; the port is any free one.
    std::string address = "127.0.0.1";
  };

  // Starts the server and waits until SYSDBA can log in. The server ends with the thread that
  // started it (a parent-death signal) and with this object: start it on the test's thread.
  // Throws std::runtime_error when it does not come up (the server's output is in the text).
  FirebirdServer();
  explicit FirebirdServer(const Options& options);
  ~FirebirdServer();  // Stop(), then the folder is removed
  FirebirdServer(const FirebirdServer&) = delete;
  FirebirdServer& operator=(const FirebirdServer&) = delete;

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // SYSDBA's password: random, made for this server.
  const std::string& password() const { return password_; }
  // A file (mode 0600) holding the password alone, for programs that must not be given it on
  // their command line.
  std::filesystem::path PasswordFile() const { return folder_ / "sysdba.password"; }
  // The server part of a connection description, "ADDR/PORT": what the service's
  // `[bbdd] servidor` and the viewer's `servidor` take.
  std::string Servidor() const;
  // "ADDR/PORT:file".
  std::string Database(const std::filesystem::path& file) const;
  // SYSDBA's connection to `file` through this server.
  orv::DbConnectParams Params(const std::filesystem::path& file) const;

  // Points the service of `program_folder` at this server: `[bbdd] servidor` and `clave` in
  // its credentials file (made with mode 0600). Its other keys stay as they are; a missing
  // file is made.
  void ServeProgramFolder(const std::filesystem::path& program_folder) const;
  // Writes the password as `[bbdd] clave` of a credentials file such as the viewer's
  // (mode 0600 when made), keeping its other keys.
  void WritePassword(const std::filesystem::path& credentials_file) const;

  pid_t pid() const;  // -1 while stopped
  bool Running();
  // SIGTERM, and a kill if it has not ended within 3 s; nothing is left running.
  void Stop();
  // Starts it again, on the same port and with the same password (after Stop()).
  void Start();

 private:
  // Starts the server process on port_ and waits until `login` can log in; false when it
  // does not come up within the time given (it is then stopped) and `why` says what was seen.
  bool Launch(const std::string& login, std::string& why);
  void WriteConf() const;

  std::filesystem::path folder_;
  std::filesystem::path root_;
  std::string address_;
  int port_ = 0;
  std::string password_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orv::test
