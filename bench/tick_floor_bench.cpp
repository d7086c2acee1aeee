// What a modem thread's idle tick cannot go below on this machine: `n` threads, each waiting in
// poll() on a pseudo-terminal and an eventfd as the service's modem threads do, woken only by
// the wait's time-out, doing nothing else.
//
//   tick_floor_bench [threads=32] [seconds=30] [tick_ms=750]
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

double SegundosCPU() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int hilos = argc > 1 ? std::atoi(argv[1]) : 32;
  const int segundos = argc > 2 ? std::atoi(argv[2]) : 30;
  const int tick_ms = argc > 3 ? std::atoi(argv[3]) : 750;
  std::atomic<bool> fin{false};
  std::vector<int> despertadores;
  std::vector<std::thread> t;
  for (int i = 0; i < hilos; ++i) {
    int maestro = -1, esclavo = -1;
    if (openpty(&maestro, &esclavo, nullptr, nullptr, nullptr) != 0) {
      std::perror("openpty");
      return 1;
    }
    const int despertar = eventfd(0, 0);
    despertadores.push_back(despertar);
    t.emplace_back([=, &fin] {
      while (!fin) {
        pollfd p[2] = {{esclavo, POLLIN, 0}, {despertar, POLLIN, 0}};
        poll(p, 2, tick_ms);
      }
      close(esclavo);
      close(maestro);
    });
  }
  const double antes = SegundosCPU();
  sleep(static_cast<unsigned>(segundos));
  const double cpu = SegundosCPU() - antes;
  fin = true;
  const uint64_t uno = 1;
  for (int fd : despertadores) [[maybe_unused]] auto n = write(fd, &uno, sizeof uno);
  for (auto& h : t) h.join();
  const double despertares = hilos * segundos * 1000.0 / tick_ms;
  std::printf("%d threads waking every %d ms for %d s: CPU %.3f %% of one core, %.1f us a wake\n",
              hilos, tick_ms, segundos, cpu / segundos * 100, cpu * 1e6 / despertares);
  return 0;
}
