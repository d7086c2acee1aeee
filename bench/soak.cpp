// Proves that no call is lost or counted twice while everything around the service fails: the
// real service in a throw-away program folder, a private Firebird server, 8 simulated terminals
// of the four makers, the platform stub and the local mail server. N calls ring at random
// moments (several terminals at once, callers giving up after one ring, withheld numbers,
// numbers too long for the database) while a fault schedule runs: the database server stopped,
// the service killed and started again 10 s later (as systemd would), the platform hanging,
// failing, answering garbage, refusing and gone, the mail server down, terminals unplugged and
// plugged back, and a reader connecting and disconnecting all along.
//
// At the end, once the faults are over and the queues have drained, every call is accounted
// for: stored once with its port, own number and caller (a refused one kept in the waiting
// file as refused), uploaded once or waiting with its attempts counted. A call may be left
// unstored only when its whole ringing fell while nobody watched its terminal (the service
// dead or starting, the terminal unplugged and not yet watched again); those are counted
// apart. Exit status 1 on any lost, doubled or misrecorded call, 2 on bad arguments.
//
//   soak [--calls N (1000)] [--seed S (time)] [--keep]
//
// Below 500 calls the fault schedule is the short one (fewer and shorter faults, for CI).
// --keep copies the program folder (logs, data.fdb, waiting file) to /tmp/soak-<pid> at the
// end; with ORV_BENCH_DEBUG=1 the modems' logs hold the whole AT dialogue.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "bench_support.h"
#include "common/firebird.h"
#include "service/almacen/contactos_pendientes.h"
#include "service/envio/WebServiceM2M.h"
#include "support/child_process.h"
#include "support/firebird_isolation.h"
#include "support/firebird_server.h"
#include "support/m2m_stub.h"
#include "support/private_hosts.h"
#include "support/program_folder.h"
#include "support/simulator_client.h"
#include "support/smtp_server.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using orv::bench::Percentil;
using orv::test::ChildProcess;
using orv::test::FirebirdServer;
using orv::test::M2MStub;
using orv::test::ProgramFolder;
using orv::test::SimulatorClient;
using orv::test::SmtpServer;

constexpr char kNserie[] = "soak";
constexpr char kDominio[] = "m2m.test";
constexpr char kNs[] = "http://ardena.m2m.test/";
constexpr char kDestino[] = "operador@orvalen.test";
// Attempts before a contact is given up: the default, fewer in the short form so that it
// drains sooner. The 2-minute outage uses them up for the oldest waiting contacts, and the stub
// refuses every upload of a withheld caller.
constexpr int kMaxIntentos = 10;
constexpr int kMaxIntentosCorto = 4;
constexpr auto kRestart = 10s;         // systemd's RestartSec
constexpr auto kCallerPatience = 30s;  // a network gives up on an unanswered call
constexpr auto kOneRing = 700ms;       // before the second RING (one per second)
constexpr auto kReaderPeriod = 100ms;

const char* const kMakers[] = {"simcom", "wavecom", "telit", "quectel"};

std::string Port(int i) {
  return "COM" + std::to_string(2 + i);
}
std::string Own(int i) {
  return "6100000" + std::to_string(10 + i);
}

double Seconds(Steady::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Window {
  Steady::time_point from, to = Steady::time_point::max();
  bool Contains(Steady::time_point a, Steady::time_point b) const { return from <= a && b <= to; }
  bool Overlaps(Steady::time_point a, Steady::time_point b) const { return a <= to && from <= b; }
};

enum class Kind { kNormal, kOneRing, kWithheld, kLong };

struct Call {
  int n = 0;
  int term = 0;
  Kind kind = Kind::kNormal;
  std::string number;  // empty: withheld
  Steady::time_point start, end;
  orv::Clock::Wall wall_start{};
  bool ended = false;
  // Outcome
  int rows = 0, refused = 0, waiting = 0;
  int64_t row_id = 0;
  Steady::time_point seen{};  // when the reader first saw its row
  orv::DbTimestamp fh{};      // its row's FH: when the service wrote it
  bool wrong = false;         // stored with another port or own number
};

struct Row {
  int64_t id = 0;
  std::string puerto, ter, tel;
  orv::DbTimestamp fh{};
  int64_t intentos = 0, idweb = 0;
  bool web = false;
};

struct Terminal {
  std::string port, maker, own;
  std::unique_ptr<SimulatorClient> sim;
  bool plugged = true;
  int call = -1;  // the call ringing now
  Steady::time_point next_call, give_up;
  std::vector<Window> unwatched;  // nobody watched it: service dead or starting, unplugged
  int watch_count = 0;            // "[2]" lines at the start of the open window
};

// One fault of the schedule: when it starts, how long it lasts, what it does.
struct Fault {
  double at_s = 0, for_s = 0;
  std::string what;
  std::function<void()> begin, end;
  bool begun = false, over = false;
  Steady::time_point began, ended;
};

class Soak {
 public:
  Soak(int calls, unsigned seed) : calls_wanted_(calls), rng_(seed), seed_(seed) {}
  ~Soak() {
    stop_reader_ = true;
    if (reader_.joinable()) reader_.join();
    if (service_) {
      service_->Signal(SIGTERM);
      service_->Wait(20s);
    }
  }
  int Run(bool keep);

 private:
  void Prepare();
  void StartPlatform();
  void StartService();
  void KillService();
  void WaitAllWatched(std::chrono::seconds limit);
  void Schedule();
  void Step();
  void PlaceCalls();
  void FollowCalls();
  void FollowWatch();
  void Reader();
  bool Drained(std::string& why);
  int Account();
  std::vector<Row> ReadRows();
  std::vector<orv::test::M2MRequest> Uploads() const;

  int calls_wanted_;
  std::mt19937 rng_;
  unsigned seed_;
  bool short_ = false;
  int max_intentos_ = kMaxIntentos;
  double call_phase_s_ = 0;  // the expected length of the calls' phase

  ProgramFolder folder_;
  std::unique_ptr<FirebirdServer> db_;
  std::unique_ptr<SmtpServer> smtp_;
  std::vector<std::unique_ptr<M2MStub>> stubs_;  // the platform; a new one after an outage
  std::string ip_;
  std::vector<Terminal> terms_;
  std::unique_ptr<ChildProcess> service_;
  std::optional<Steady::time_point> restart_at_;
  int kills_ = 0;

  std::vector<Call> calls_;
  std::vector<Fault> faults_;
  std::vector<Window> db_down_, service_down_, platform_faults_, mail_down_;
  Steady::time_point t0_, calls_begin_, next_burst_;
  double drain_s_ = 0;

  // The reader: rows by ID with the moment it first saw them.
  std::thread reader_;
  std::atomic<bool> stop_reader_{false};
  std::mutex seen_mutex_;
  std::map<int64_t, Steady::time_point> seen_;
  std::atomic<long> reader_connections_{0}, reader_failures_{0};
};

void Soak::Prepare() {
  short_ = calls_wanted_ < 500;
  if (short_) max_intentos_ = kMaxIntentosCorto;
  // Each terminal rings about every 5.5 s (a pause of 2 to 7 s, then the call).
  call_phase_s_ = calls_wanted_ * 5.5 / 8;
  ip_ = orv::test::OwnLoopbackAddress(1);
  // The short form (a test of CI's) runs the tests' build with its short periods: a start or
  // a restart watches its terminals 9 s sooner, and the queues drain sooner. The full soak
  // runs the shipped program.
  folder_.InstallService(short_ ? orv::test::ServiceBuild::kTests
                                : orv::test::ServiceBuild::kShipped);
  // The development marker lets TELIT terminals be used.
  folder_.WriteFile("_OrvServContactoGSM.dpr", "");

  StartPlatform();
  smtp_ = std::make_unique<SmtpServer>();
  db_ = std::make_unique<FirebirdServer>();

  std::string puertos = "[puertos]\n";
  for (int i = 0; i < 8; ++i) {
    Terminal t;
    t.port = Port(i);
    t.maker = kMakers[i % 4];
    t.own = Own(i);
    t.sim = std::make_unique<SimulatorClient>(
        ORV_SIMULATOR_BINARY, std::vector<std::string>{"--maker", t.maker, "--own-number", t.own});
    puertos += t.port + "=" + t.sim->LinkPath() + "\n";
    terms_.push_back(std::move(t));
  }
  folder_.WriteFile("hosts", "127.0.0.1 localhost\n" + ip_ + " " + kNserie + "." + kDominio + "\n");
  folder_.WriteFile(
      "_OrvServContactoGSM.ini",
      std::string("[general]\nnserie=") + kNserie + "\nemail=" + kDestino +
          "\n[web]\ndominio=" + kDominio + "\nip_ardena=" + ip_ + "\nns_ardena=" + kNs +
          "\nplazo_conexion=3\nplazo_peticion=5\n[smtp]\nplazo_envio=5\n[envio]\nmax_intentos=" +
          std::to_string(max_intentos_) + "\n" + puertos +
          // ORV_BENCH_DEBUG=1 keeps the whole AT dialogue in the modems' logs (with --keep).
          (std::getenv("ORV_BENCH_DEBUG") && std::string(std::getenv("ORV_BENCH_DEBUG")) == "1"
               ? "[modem]\ndebug=1\n"
               : ""));
  folder_.WriteCred("[smtp]\nservidor=127.0.0.1\npuerto=" + std::to_string(smtp_->port()) +
                    "\nusuario=" + smtp_->options().user + "\nca_fichero=" +
                    smtp_->CaFile().string() + "\nclave=" + smtp_->options().password + "\n");
  db_->ServeProgramFolder(folder_.path());
}

// The platform: a stub on port 80 of the installation's address. After an outage a new one
// takes its place, its identifiers apart from the last one's.
void Soak::StartPlatform() {
  M2MStub::Options so;
  so.address = ip_;
  so.port = 80;
  so.namespaces = {kNs};
  so.first_id = 1000000 * static_cast<int64_t>(stubs_.size()) + 1;
  stubs_.push_back(std::make_unique<M2MStub>(so));
}

void Soak::StartService() {
  service_ = std::make_unique<ChildProcess>(
      orv::test::WithPrivateHosts(folder_.path() / "hosts", {folder_.Service().string()}),
      folder_.SeamsEnvironment(), folder_.path() / "service_output.txt");
}

void Soak::KillService() {
  const auto now = Steady::now();
  service_->Signal(SIGKILL);
  service_->Wait(5s);
  service_.reset();
  ++kills_;
  // A kill during the start after the last one lengthens the same window.
  if (service_down_.empty() || service_down_.back().to != Steady::time_point::max())
    service_down_.push_back({now});
  for (Terminal& t : terms_) {
    if (!t.unwatched.empty() && t.unwatched.back().to == Steady::time_point::max()) continue;
    t.unwatched.push_back({now});
    t.watch_count = orv::bench::VecesVigilado(folder_.Logs(), t.port, t.own);
  }
  restart_at_ = now + kRestart;
}

void Soak::WaitAllWatched(std::chrono::seconds limit) {
  const auto end = Steady::now() + limit;
  for (Terminal& t : terms_) {
    while (orv::bench::VecesVigilado(folder_.Logs(), t.port, t.own) == 0) {
      if (Steady::now() > end)
        throw std::runtime_error(t.port + " (" + t.maker + ") did not reach the watched state");
      std::this_thread::sleep_for(100ms);
    }
  }
}

// The fault schedule, in seconds from the first call, spread over the calls' phase.
void Soak::Schedule() {
  const double d = call_phase_s_;
  std::uniform_real_distribution<double> u(0, 1);
  const auto stub = [this] { return stubs_.back().get(); };
  const auto plan = [stub](std::string p) { return [stub, p] { stub()->Plan(p); }; };
  // A peer taken down and brought back, each time in a window of its own.
  const auto down = [](std::vector<Window>& ws, std::function<void()> stop) {
    return [&ws, stop] {
      stop();
      ws.push_back({Steady::now()});
    };
  };
  const auto up = [](std::vector<Window>& ws, std::function<void()> start) {
    return [&ws, start] {
      start();
      ws.back().to = Steady::now();
    };
  };
  const auto db_stop = down(db_down_, [this] { db_->Stop(); });
  const auto db_start = up(db_down_, [this] { db_->Start(); });
  const auto mail_stop = down(mail_down_, [this] { smtp_->Stop(); });
  const auto mail_start = up(mail_down_, [this] { smtp_->Start(); });
  const auto outage = down(platform_faults_, [this] { stubs_.back()->Stop(); });
  const auto back = up(platform_faults_, [this] { StartPlatform(); });
  const auto unplug = [this](int i) {
    return [this, i] {
      Terminal& t = terms_[i];
      t.sim->Drop();
      t.plugged = false;
      if (t.unwatched.empty() || t.unwatched.back().to != Steady::time_point::max()) {
        t.unwatched.push_back({Steady::now()});
        t.watch_count = orv::bench::VecesVigilado(folder_.Logs(), t.port, t.own);
      }
    };
  };
  const auto replug = [this](int i) {
    return [this, i] {
      terms_[i].sim->Return();
      terms_[i].plugged = true;
    };
  };
  const auto kill = [this] { KillService(); };
  const auto nothing = [] {};
  const auto add = [this](double at_s, double for_s, std::string what, std::function<void()> begin,
                          std::function<void()> end) {
    Fault f;
    f.at_s = at_s;
    f.for_s = for_s;
    f.what = std::move(what);
    f.begin = std::move(begin);
    f.end = std::move(end);
    faults_.push_back(std::move(f));
  };

  if (short_) {
    add(0.10 * d, 8, "platform: hanging answer, then HTTP 500 twice", plan("hang,http500,http500"),
        nothing);
    add(0.20 * d, 0, "service SIGKILLed, started 10 s later", kill, nothing);
    add(0.30 * d, 10, "Firebird server stopped 10 s", db_stop, db_start);
    add(0.35 * d, 8, "platform: malformed XML, then a refusal", plan("malformed,reject:-1"),
        nothing);
    add(0.40 * d, 8, "terminal " + Port(2) + " unplugged 8 s", unplug(2), replug(2));
    add(0.50 * d, 15, "mail server down 15 s", mail_stop, mail_start);
    add(0.55 * d, 20, "platform gone 20 s (connection refused)", outage, back);
    add((0.6 + 0.3 * u(rng_)) * d, 0, "service SIGKILLed, started 10 s later", kill, nothing);
  } else {
    add(0.08 * d, 20, "platform: three hanging answers (5 s time-out each)", plan("hang,hang,hang"),
        nothing);
    add(0.20 * d, 30, "Firebird server stopped 30 s", db_stop, db_start);
    add(0.25 * d, 15, "terminal " + Port(1) + " (wavecom) unplugged 15 s", unplug(1), replug(1));
    add(0.30 * d, 20, "platform: HTTP 500 five times",
        plan("http500,http500,http500,http500,http500"), nothing);
    add(0.36 * d, 120, "platform gone 2 minutes (connection refused)", outage, back);
    add(0.45 * d, 60, "mail server down 60 s", mail_stop, mail_start);
    add(0.50 * d, 15, "terminal " + Port(2) + " (telit) unplugged 15 s", unplug(2), replug(2));
    add(0.62 * d, 30, "Firebird server stopped 30 s", db_stop, db_start);
    add(0.70 * d, 20, "platform: malformed XML four times",
        plan("malformed,malformed,malformed,malformed"), nothing);
    add(0.75 * d, 15, "terminal " + Port(7) + " (quectel) unplugged 15 s", unplug(7), replug(7));
    add(0.82 * d, 20, "platform: three refusals (answers -1, -2, -3)",
        plan("reject:-1,reject:-2,reject:-3"), nothing);
    // Five kills at random moments, one in each fifth of the phase.
    for (int k = 0; k < 5; ++k)
      add((0.03 + 0.18 * k + 0.15 * u(rng_)) * d, 0, "service SIGKILLed, started 10 s later", kill,
          nothing);
  }
  std::sort(faults_.begin(), faults_.end(),
            [](const Fault& a, const Fault& b) { return a.at_s < b.at_s; });
}

void Soak::Reader() {
  // Rows newer than the last seen; a new connection each time, as a viewer's refresh.
  int64_t last = 0;
  const auto params = db_->Params(folder_.path() / "data.fdb");
  while (!stop_reader_) {
    const auto t = Steady::now();
    try {
      auto con = orv::DbConnection::Connect(params);
      ++reader_connections_;
      const auto rows = con.Query("select id from contactos where id > ? order by id", {last});
      const auto now = Steady::now();
      std::lock_guard lock(seen_mutex_);
      for (const auto& r : rows) {
        last = std::max(last, orv::AsInt64(r.at(0)));
        seen_.emplace(orv::AsInt64(r.at(0)), now);
      }
    } catch (const std::exception&) {
      ++reader_failures_;  // the server is down, or the table not made yet
    }
    std::this_thread::sleep_until(t + kReaderPeriod);
  }
}

void Soak::PlaceCalls() {
  const auto now = Steady::now();
  std::uniform_int_distribution<int> kind(0, 99);
  for (Terminal& t : terms_) {
    if (static_cast<int>(calls_.size()) >= calls_wanted_) return;
    if (t.call >= 0 || !t.plugged || now < t.next_call) continue;
    Call c;
    c.n = static_cast<int>(calls_.size());
    c.term = static_cast<int>(&t - terms_.data());
    const int k = kind(rng_);
    c.kind = k < 12   ? Kind::kOneRing
             : k < 16 ? Kind::kWithheld
             : k < 20 ? Kind::kLong
                      : Kind::kNormal;
    char num[40];
    if (c.kind == Kind::kLong)  // more than the 20 characters of TEL
      std::snprintf(num, sizeof num, "0034%022d", c.n);
    else
      std::snprintf(num, sizeof num, "7%08d", c.n);
    if (c.kind != Kind::kWithheld) c.number = num;
    // Taken before the ring is asked for: the service may store the call before this process
    // has read the simulator's reply.
    c.start = Steady::now();
    c.wall_start = std::chrono::system_clock::now();
    const std::string reply = t.sim->Control("ring " + (c.number.empty() ? "-" : c.number));
    if (reply != "OK") throw std::runtime_error(t.port + " would not ring: " + reply);
    t.give_up = c.start + (c.kind == Kind::kOneRing ? kOneRing : kCallerPatience);
    t.call = c.n;
    calls_.push_back(std::move(c));
  }
}

void Soak::FollowCalls() {
  std::uniform_int_distribution<int> pause_ms(2000, 7000);
  for (Terminal& t : terms_) {
    if (t.call < 0) continue;
    Call& c = calls_[t.call];
    const auto now = Steady::now();
    bool over = false;
    if (now >= t.give_up) {
      t.sim->Control("giveup");  // "ERR no call" when the service hung up meanwhile
      over = true;
    } else {
      over = t.sim->Control("call") == "OK none";
    }
    if (!over) continue;
    c.end = Steady::now();
    c.ended = true;
    t.call = -1;
    t.next_call = c.end + std::chrono::milliseconds(pause_ms(rng_));
  }
  // Now and then every free terminal rings at once.
  if (Steady::now() > next_burst_) {
    for (Terminal& t : terms_) t.next_call = std::min(t.next_call, Steady::now());
    next_burst_ = Steady::now() + 20s;
  }
}

void Soak::FollowWatch() {
  bool all = true;
  for (Terminal& t : terms_) {
    if (t.unwatched.empty() || t.unwatched.back().to != Steady::time_point::max()) continue;
    if (!service_ || !t.plugged ||
        orv::bench::VecesVigilado(folder_.Logs(), t.port, t.own) <= t.watch_count) {
      all = false;
      continue;
    }
    t.unwatched.back().to = Steady::now();
  }
  if (all && service_ && !service_down_.empty() &&
      service_down_.back().to == Steady::time_point::max())
    service_down_.back().to = Steady::now();
}

void Soak::Step() {
  const auto now = Steady::now();
  if (restart_at_ && now >= *restart_at_) {
    restart_at_.reset();
    StartService();
  }
  for (Fault& f : faults_) {
    const auto at = calls_begin_ + std::chrono::milliseconds(static_cast<int64_t>(f.at_s * 1000));
    if (!f.begun && now >= at) {
      // A kill waits for the service to be back from the last one.
      if (f.for_s == 0 && !service_) continue;
      f.begun = true;
      f.began = Steady::now();
      std::printf("%7.1f s  %s\n", Seconds(f.began - t0_), f.what.c_str());
      std::fflush(stdout);
      f.begin();
      if (f.for_s == 0) {
        f.over = true;
        f.ended = f.began;
      }
    }
    if (f.begun && !f.over &&
        now >= f.began + std::chrono::milliseconds(static_cast<int64_t>(f.for_s * 1000))) {
      // A terminal is unplugged between calls: its plugging back waits for nothing.
      f.over = true;
      f.end();
      f.ended = Steady::now();
    }
  }
  PlaceCalls();
  FollowCalls();
  FollowWatch();
}

std::vector<Row> Soak::ReadRows() {
  std::vector<Row> r;
  auto con = orv::DbConnection::Connect(db_->Params(folder_.path() / "data.fdb"));
  for (const auto& f : con.Query(
           "select id, puerto, fh, ter, tel, intentos, web, idweb from contactos order by id")) {
    Row x;
    x.id = orv::AsInt64(f[0]);
    x.puerto = orv::AsString(f[1]);
    x.fh = orv::AsTimestamp(f[2]);
    x.ter = orv::AsString(f[3]);
    x.tel = orv::AsString(f[4]);
    x.intentos = orv::AsInt64(f[5]);
    x.web = !orv::IsNull(f[6]);
    x.idweb = orv::IsNull(f[7]) ? 0 : orv::AsInt64(f[7]);
    r.push_back(std::move(x));
  }
  return r;
}

std::vector<orv::test::M2MRequest> Soak::Uploads() const {
  std::vector<orv::test::M2MRequest> r;
  for (const auto& s : stubs_)
    for (auto& u : s->Uploads()) r.push_back(std::move(u));
  return r;
}

// Everything captured is stored and everything stored is uploaded (or has used its attempts).
bool Soak::Drained(std::string& why) {
  const std::string pendientes = folder_.ReadFile("contactos_pendientes.txt");
  std::istringstream in(pendientes);
  for (std::string l; std::getline(in, l);)
    if (Interpretar(l).estado == Estado::kPendiente) {
      why = "contacts waiting for the database";
      return false;
    }
  if (std::filesystem::exists(folder_.path() / "envios_aceptados.txt")) {
    why = "accepted uploads not yet marked";
    return false;
  }
  try {
    for (const Row& r : ReadRows())
      if (!r.web && r.intentos < max_intentos_) {
        why = "rows not uploaded";
        return false;
      }
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
  return true;
}

int Soak::Run(bool keep) {
  const auto wall0 = Steady::now();
  t0_ = wall0;
  Prepare();
  std::printf("soak: %d calls, seed %u, %s fault schedule; folder %s\n", calls_wanted_, seed_,
              short_ ? "short" : "full", folder_.path().c_str());
  StartService();
  WaitAllWatched(120s);
  std::printf("%7.1f s  all 8 terminals watched\n", Seconds(Steady::now() - t0_));
  std::fflush(stdout);
  reader_ = std::thread([this] { Reader(); });
  Schedule();
  calls_begin_ = Steady::now();
  next_burst_ = calls_begin_ + 20s;
  for (Terminal& t : terms_) t.next_call = calls_begin_;

  // Calls and faults, until every call is placed and over and every fault has ended.
  const auto busy = [&] {
    if (static_cast<int>(calls_.size()) < calls_wanted_) return true;
    for (const Terminal& t : terms_)
      if (t.call >= 0) return true;
    for (const Fault& f : faults_)
      if (!f.over) return true;
    return restart_at_.has_value() || !service_;
  };
  while (busy()) {
    Step();
    std::this_thread::sleep_for(50ms);
  }
  // The last fault is over when every terminal is watched again.
  while (std::any_of(terms_.begin(), terms_.end(), [](const Terminal& t) {
    return !t.unwatched.empty() && t.unwatched.back().to == Steady::time_point::max();
  })) {
    if (Steady::now() - calls_begin_ > std::chrono::seconds(static_cast<int>(call_phase_s_)) + 600s)
      throw std::runtime_error("a terminal was never watched again");
    FollowWatch();
    std::this_thread::sleep_for(100ms);
  }
  Steady::time_point last_fault = calls_begin_;
  for (const Fault& f : faults_) last_fault = std::max(last_fault, f.ended);
  for (const auto* ws : {&service_down_, &db_down_, &platform_faults_, &mail_down_})
    for (const Window& w : *ws) last_fault = std::max(last_fault, w.to);
  for (const Terminal& t : terms_)
    for (const Window& w : t.unwatched) last_fault = std::max(last_fault, w.to);
  const auto calls_over = Steady::now();
  std::printf("%7.1f s  calls and faults over; draining\n", Seconds(calls_over - t0_));
  std::fflush(stdout);

  const auto drain_limit = short_ ? 90s : 600s;
  std::string why;
  bool drained = false;
  while (!(drained = Drained(why)) && Steady::now() - calls_over < drain_limit)
    std::this_thread::sleep_for(500ms);
  drain_s_ = Seconds(Steady::now() - last_fault);
  if (!drained) std::printf("not drained after %.0f s: %s\n", Seconds(drain_limit), why.c_str());
  // The reader's last look, then it stops.
  std::this_thread::sleep_for(3 * kReaderPeriod);
  stop_reader_ = true;
  reader_.join();
  const int rc = Account();
  std::printf("wall time %.1f s\n", Seconds(Steady::now() - wall0));
  if (keep) {
    std::error_code ec;
    const auto kept =
        std::filesystem::temp_directory_path() / ("soak-" + std::to_string(::getpid()));
    std::filesystem::copy(folder_.path(), kept, std::filesystem::copy_options::recursive, ec);
    std::printf("program folder copied to %s\n", kept.c_str());
  }
  return drained ? rc : std::max(rc, 1);
}

int Soak::Account() {
  const std::vector<Row> rows = ReadRows();
  std::vector<Registro> waiting_file;
  {
    std::istringstream in(folder_.ReadFile("contactos_pendientes.txt"));
    for (std::string l; std::getline(in, l);) waiting_file.push_back(Interpretar(l));
  }
  const auto uploads = Uploads();
  std::map<std::string, int> port_index;
  for (int i = 0; i < 8; ++i) port_index[Port(i)] = i;
  std::map<std::string, int> by_number;
  for (const Call& c : calls_)
    if (!c.number.empty()) by_number[c.number] = c.n;

  int strays = 0;  // rows or refused lines of no call
  const auto find_call = [&](const std::string& puerto, const std::string& tel,
                             orv::DbTimestamp fh) -> Call* {
    const auto p = port_index.find(puerto);
    if (!tel.empty()) {
      const auto it = by_number.find(tel);
      return it == by_number.end() ? nullptr : &calls_[it->second];
    }
    if (p == port_index.end()) return nullptr;
    // A withheld call: the last withheld call of that terminal that rang before the capture
    // (FH, written after the hang-up, to the millisecond) and ended at most 2 s before it.
    // The next call of a terminal may ring a few milliseconds after the hang-up, before FH.
    const auto wall = orv::WallFromTimestamp(fh);
    Call* best = nullptr;
    for (Call& c : calls_)
      if (c.term == p->second && c.kind == Kind::kWithheld && c.wall_start <= wall + 2ms &&
          (!best || best->wall_start < c.wall_start))
        best = &c;
    const auto ended = best ? best->wall_start + (best->end - best->start) : wall;
    return best && wall <= ended + 2s ? best : nullptr;
  };
  const auto check = [&](Call& c, const std::string& puerto, const std::string& ter) {
    if (puerto != terms_[c.term].port || ter != terms_[c.term].own) c.wrong = true;
  };
  for (const Row& r : rows) {
    Call* c = find_call(r.puerto, r.tel, r.fh);
    if (!c) {
      ++strays;
      std::printf("  row %lld of no call: %s %s %s\n", static_cast<long long>(r.id),
                  r.puerto.c_str(), r.ter.c_str(), r.tel.c_str());
      continue;
    }
    check(*c, r.puerto, r.ter);
    if (c->kind == Kind::kLong) c->wrong = true;  // cut short to fit: never stored as a row
    if (c->rows++ == 0) {
      c->row_id = r.id;
      c->fh = r.fh;
    }
  }
  for (const Registro& w : waiting_file) {
    if (w.estado == Estado::kIlegible) {
      ++strays;
      std::printf("  unreadable line in the waiting file: %s\n", w.linea.c_str());
      continue;
    }
    Call* c = find_call(w.contacto.puerto, w.contacto.tel, w.contacto.fh);
    if (!c) {
      ++strays;
      std::printf("  waiting line of no call: %s\n", Formatear(w).c_str());
      continue;
    }
    check(*c, w.contacto.puerto, w.contacto.ter);
    (w.estado == Estado::kRechazado ? c->refused : c->waiting)++;
  }

  // Uploads by contact: FH to the second, caller and terminal as sent.
  std::map<std::string, int> accepted, posted;
  std::map<std::string, int64_t> accepted_id;
  std::map<std::string, int> answers;
  for (const auto& u : uploads) {
    if (u.verdict != "ok") {
      ++answers["invalid request"];
      continue;
    }
    const std::string key = u.fecha + "\t" + u.llamante + "\t" + u.recibe;
    ++posted[key];
    const std::string kind = u.answer.substr(0, u.answer.find(':'));
    ++answers[kind];
    if (kind == "accept") {
      ++accepted[key];
      accepted_id[key] = std::stoll(u.answer.substr(u.answer.find(':') + 1));
    }
  }
  int uploaded = 0, upload_waiting = 0, upload_doubled = 0, upload_wrong = 0, given_up = 0;
  int given_up_withheld = 0;  // the stub refuses an empty caller: never accepted
  int64_t attempts = 0;
  std::set<std::string> keys;
  for (const Row& r : rows) {
    const std::string key =
        FechaM2M(r.fh) + "\t" + r.tel + "\t" + (r.ter.empty() ? std::string("0") : r.ter);
    attempts += r.intentos;
    if (!keys.insert(key).second) {
      ++upload_wrong;  // two rows the platform cannot tell apart
      continue;
    }
    const int a = accepted[key];
    if (a > 1) {
      ++upload_doubled;
      std::printf("  row %lld uploaded %d times\n", static_cast<long long>(r.id), a);
    } else if (a == 1 && r.web && r.idweb == accepted_id[key]) {
      ++uploaded;
    } else if (a == 0 && !r.web && r.intentos >= posted[key]) {
      ++upload_waiting;
      given_up += r.intentos >= max_intentos_;
      given_up_withheld += r.intentos >= max_intentos_ && r.tel.empty();
    } else {
      ++upload_wrong;
      std::printf("  row %lld: %d accepted uploads, %d posted, web %s, idweb %lld, %lld attempts\n",
                  static_cast<long long>(r.id), a, posted[key], r.web ? "set" : "null",
                  static_cast<long long>(r.idweb), static_cast<long long>(r.intentos));
    }
  }
  for (const auto& [key, n] : accepted)
    if (!keys.count(key)) {
      ++upload_wrong;
      std::printf("  an accepted upload of no row: %s\n", key.c_str());
    }

  // Each call.
  int stored = 0, refused = 0, doubled = 0, lost = 0, apart = 0, waiting = 0, wrong = 0;
  int apart_kinds[4] = {};
  // Ring to row: to the FH the service wrote (to the millisecond, on the same clock as the
  // ring's), and to the reader's first sight of it (one look every 100 ms, a connection each).
  std::vector<double> ring_to_row, ring_to_seen;
  std::map<int, std::vector<const Call*>> lost_calls;
  const auto in_fault = [&](const Call& c, Steady::time_point to) {
    for (const auto* ws : {&db_down_, &service_down_})
      for (const Window& w : *ws)
        if (w.Overlaps(c.start, to)) return true;
    for (const Window& w : terms_[c.term].unwatched)
      if (w.Overlaps(c.start, to)) return true;
    return false;
  };
  const auto unwatched = [&](const Call& c) {
    for (const Window& w : terms_[c.term].unwatched)
      if (w.Contains(c.start, c.end)) return true;
    return false;
  };
  {
    std::lock_guard lock(seen_mutex_);
    for (Call& c : calls_) {
      const int n = c.rows + c.refused;
      wrong += c.wrong;
      if (n == 1) {
        c.rows ? ++stored : ++refused;
      } else if (n > 1) {
        ++doubled;
        std::printf("  call %d (%s, %s) stored %d times\n", c.n, terms_[c.term].port.c_str(),
                    c.number.c_str(), n);
      } else if (c.waiting > 0) {
        ++waiting;
      } else if (unwatched(c)) {
        ++apart;
        ++apart_kinds[static_cast<int>(c.kind)];
      } else {
        ++lost;
        lost_calls[c.term].push_back(&c);
      }
      if (c.rows == 1)
        if (const auto s = seen_.find(c.row_id); s != seen_.end()) {
          c.seen = s->second;
          if (!in_fault(c, c.seen)) {
            ring_to_seen.push_back(Ms(c.seen - c.start).count());
            ring_to_row.push_back(Ms(orv::WallFromTimestamp(c.fh) - c.wall_start).count());
          }
        }
    }
  }
  for (const auto& [term, cs] : lost_calls)
    for (const Call* c : cs)
      std::printf("  LOST call %d on %s (%s), caller \"%s\", rang %.1f s to %.1f s\n", c->n,
                  terms_[term].port.c_str(), terms_[term].maker.c_str(), c->number.c_str(),
                  Seconds(c->start - t0_), Seconds(c->end - t0_));

  // What each fault met: the calls that rang while it lasted, and what became of them.
  std::printf("\nfaults (seconds from the bench's start):\n");
  for (const Fault& f : faults_) {
    // A kill lasts until every terminal is watched again, an unplugging until its terminal is.
    Steady::time_point to = f.ended;
    const auto window_of = [&](const std::vector<Window>& ws) {
      for (const Window& w : ws)  // a kill while the service starts lengthens its window
        if (w.from <= f.began + 1s && f.began <= w.to) to = w.to;
    };
    if (f.what.rfind("service", 0) == 0) window_of(service_down_);
    if (f.what.rfind("terminal", 0) == 0)
      for (const Terminal& t : terms_) window_of(t.unwatched);
    int ringing = 0, ok = 0, r = 0, a = 0, l = 0;
    double slowest = 0;
    for (const Call& c : calls_) {
      if (!Window{f.began, to}.Overlaps(c.start, c.end)) continue;
      ++ringing;
      const int n = c.rows + c.refused;
      ok += c.rows == 1 && n == 1;
      r += c.refused == 1 && n == 1;
      if (n == 0) unwatched(c) ? ++a : ++l;
      if (c.seen != Steady::time_point{}) slowest = std::max(slowest, Seconds(c.seen - c.start));
    }
    std::printf(
        "  %7.1f to %7.1f  %s: %d calls rang meanwhile; %d stored, %d refused, %d unstored "
        "(nobody watching), %d lost; slowest ring to row %.1f s\n",
        Seconds(f.began - t0_), Seconds(to - t0_), f.what.c_str(), ringing, ok, r, a, l, slowest);
  }
  std::printf("  platform answers to valid uploads:");
  for (const auto& [k, n] : answers) std::printf(" %s %d,", k.c_str(), n);
  std::printf(" attempts counted in the rows %lld (the rest of %lld ended before the platform)\n",
              static_cast<long long>(attempts),
              static_cast<long long>(attempts) - static_cast<long long>(uploads.size()));
  std::printf("  mails received %zu; the reader connected %ld times (%ld failed)\n",
              smtp_->Messages().size(), reader_connections_.load(), reader_failures_.load());

  int kinds[4] = {};
  for (const Call& c : calls_) ++kinds[static_cast<int>(c.kind)];
  std::printf(
      "\ncalls: %d normal, %d one ring, %d withheld, %d too long; %d kills\nunstored while "
      "nobody watched: %d normal, %d one ring, %d withheld, %d too long\n",
      kinds[0], kinds[1], kinds[2], kinds[3], kills_, apart_kinds[0], apart_kinds[1],
      apart_kinds[2], apart_kinds[3]);
  std::printf(
      "\n| calls | stored | refused (R) | unstored, nobody watching | uploaded | upload waiting "
      "(given up) | duplicates | lost | drain after last fault | ring-to-row median / p95 "
      "(calls) |\n|---|---|---|---|---|---|---|---|---|---|\n");
  const int dups = doubled + upload_doubled;
  std::printf("| %zu | %d | %d | %d | %d | %d (%d) | %d | %d | %.1f s | ", calls_.size(), stored,
              refused, apart, uploaded, upload_waiting, given_up, dups, lost + waiting, drain_s_);
  if (ring_to_row.empty())
    std::printf("- |\n");
  else
    std::printf(
        "%.0f / %.0f ms (%zu) |\nring to row as the reader saw it: median %.0f ms, p95 "
        "%.0f ms\n",
        Percentil(ring_to_row, 0.5), Percentil(ring_to_row, 0.95), ring_to_row.size(),
        Percentil(ring_to_seen, 0.5), Percentil(ring_to_seen, 0.95));
  std::printf("given up: %d of withheld callers, %d others\n", given_up_withheld,
              given_up - given_up_withheld);
  if (wrong || strays || upload_wrong || waiting)
    std::printf(
        "misrecorded: %d calls with a wrong port, own number or a long number cut short; %d rows "
        "or lines of no call; %d uploads not matching their rows; %d calls still waiting in the "
        "file\n",
        wrong, strays, upload_wrong, waiting);
  std::fflush(stdout);
  return lost || waiting || dups || wrong || strays || upload_wrong ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 1000;
  unsigned seed = static_cast<unsigned>(std::time(nullptr));
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--calls" && i + 1 < argc) {
      calls = std::atoi(argv[++i]);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: soak [--calls N] [--seed S] [--keep]\n");
      return 2;
    }
  }
  if (calls < 1) {
    std::fprintf(stderr, "soak: --calls takes a number above 0\n");
    return 2;
  }
  // Neither the service nor this process may meet a Firebird server of the machine.
  orv::test::IsolateFromMachineServer();
  orv::PrepareFirebird();
  try {
    Soak soak(calls, seed);
    return soak.Run(keep);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 1;
  }
}
