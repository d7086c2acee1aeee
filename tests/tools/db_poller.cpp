// A second program on the contacts database, as the viewer or a report would be: it connects,
// counts the rows of CONTACTOS and disconnects, over and over and as fast as it can, until
// SIGTERM or SIGINT.
//
//   db_poller DATABASE USER PASSWORD_FILE
//
// DATABASE is a connection description ("host/port:/folder/data.fdb"); the password is the
// first line of PASSWORD_FILE, never a command-line argument. Prints "polling" once the first
// count has come back, and when it ends "polls N failures M" followed by the first few
// distinct failure texts, one per line as "failure: TEXT". Exit status 0, or 2 for a bad
// command line or an unreadable password file.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "common/firebird.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStop(int) {
  g_stop = 1;
}

}  // namespace

int main(int argc, char** argv) {
  orv::PrepareFirebird();
  if (argc != 4) {
    std::fprintf(stderr, "usage: db_poller DATABASE USER PASSWORD_FILE\n");
    return 2;
  }
  orv::DbConnectParams p;
  p.database = argv[1];
  p.user = argv[2];
  p.connect_timeout_s = 10;
  {
    std::ifstream in(argv[3]);
    if (!in || !std::getline(in, p.password)) {
      std::fprintf(stderr, "db_poller: cannot read the password file\n");
      return 2;
    }
  }

  struct sigaction sa {};
  sa.sa_handler = OnStop;
  // A read from the server that the signal interrupts goes on: the loop ends after it.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  long polls = 0, failures = 0;
  std::set<std::string> texts;
  while (!g_stop) {
    try {
      orv::DbConnection con = orv::DbConnection::Connect(p);
      con.Query("select count(*) from contactos");
      con.Close();
      if (++polls == 1) {
        std::printf("polling\n");
        std::fflush(stdout);
      }
    } catch (const std::exception& e) {
      // The client library ends its connections itself on SIGTERM ("connection shutdown"):
      // a failure of the stop's own making is none of the database's.
      if (g_stop) break;
      ++failures;
      if (texts.size() < 5) texts.insert(e.what());
      // A database that is not there yet is no reason to spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::printf("polls %ld failures %ld\n", polls, failures);
  for (const auto& t : texts) std::printf("failure: %s\n", t.c_str());
  return 0;
}
