// Events the database posts reach a watch through the private Firebird server: at the commit
// of the transaction that posted them, never for one rolled back, again after each re-arm, and
// never once the watch has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/firebird.h"
#include "support/firebird_server.h"
#include "support/program_folder.h"

namespace {

using namespace std::chrono_literals;
using orv::test::FirebirdServer;
using orv::test::ProgramFolder;

// Counts deliveries; a test waits for the next one with a bound.
class Avisos {
 public:
  std::function<void()> Contar() {
    return [this] {
      std::lock_guard l(m_);
      ++n_;
      cv_.notify_all();
    };
  }
  // True when the count reaches `n` within `limite`.
  bool Esperar(int n, std::chrono::milliseconds limite = 10s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limite, [&] { return n_ >= n; });
  }
  int Cuantos() {
    std::lock_guard l(m_);
    return n_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(FirebirdEvents, ACommitThatPostedReachesTheWatchAndARollbackDoesNot) {
  FirebirdServer servidor;
  ProgramFolder carpeta;
  const auto datos = carpeta.path() / "eventos.fdb";
  {
    auto con = orv::DbConnection::Create(servidor.Params(datos));
    con.Execute("create table t (id integer)");
    con.Execute(
        "create trigger t_ai for t active after insert position 0 as begin post_event 'T'; end");
  }
  auto escucha = orv::DbConnection::Connect(servidor.Params(datos));
  auto escritor = orv::DbConnection::Connect(servidor.Params(datos));
  Avisos avisos;
  auto watch = escucha.WatchEvent("T", avisos.Contar());
  // The first ask may be answered at once; what counts is what comes after it.
  std::this_thread::sleep_for(200ms);
  int vistos = avisos.Cuantos();
  if (vistos > 0) watch->Arm();

  {  // Posted, then rolled back: nothing is delivered.
    orv::DbTransaction tra = escritor.Begin();
    tra.Execute("insert into t values (1)");
    tra.Rollback();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(avisos.Cuantos(), vistos) << "a delivery for a posting rolled back";
  escritor.Execute("insert into t values (2)");
  ASSERT_TRUE(avisos.Esperar(vistos + 1)) << "no delivery after a commit";
  vistos = avisos.Cuantos();

  // Not armed again: later postings wait; armed, they come.
  escritor.Execute("insert into t values (3)");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(avisos.Cuantos(), vistos);
  watch->Arm();
  ASSERT_TRUE(avisos.Esperar(vistos + 1)) << "the posting made before the re-arm was lost";
  vistos = avisos.Cuantos();
  watch->Arm();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(avisos.Cuantos(), vistos) << "a delivery without a new posting";

  // Ended: no delivery runs after it.
  watch.reset();
  escritor.Execute("insert into t values (4)");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(avisos.Cuantos(), vistos);
  escucha.Close();
}

TEST(FirebirdEvents, AClosedConnectionWatchesNothing) {
  FirebirdServer servidor;
  ProgramFolder carpeta;
  auto con = orv::DbConnection::Create(servidor.Params(carpeta.path() / "e.fdb"));
  EXPECT_THROW(con.WatchEvent("", [] {}), orv::DbError);
  con.Close();
  EXPECT_THROW(con.WatchEvent("T", [] {}), orv::DbError);
}

}  // namespace
