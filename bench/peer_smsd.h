// smsd (Debian's smstools), the field's SMS daemon, on one simulated terminal: its idle cost
// measured as calls_bench measures the service's, so that the two figures stand side by side.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orv::bench {

// One process of smsd over the measured period.
struct ProcesoSmsd {
  pid_t pid = 0;
  std::string nombre;      // as /proc shows it
  std::string papel;       // "main" (it also checks the outgoing spool), "modem GSM1", "-"
  double cpu = 0;          // per cent of one core: the scheduler's time, else the ticks
  double despertares = 0;  // voluntary context switches a second: wake-ups after a sleep
  double forzados = 0;     // involuntary context switches a second
  long residente_kib = 0;
};

struct ConsumoSmsd {
  std::string version;     // from its log's first line
  double segundos = 0;     // the measured period
  double apertura_s = 0;   // from its start to the modem initialised
  double cpu_ticks = 0;    // whole group, per cent of one core, children reaped meanwhile too
  double cpu_sched = -1;   // sum of the processes' scheduler time; -1 when not kept
  double despertares = 0;  // all processes, a second
  double forzados = 0;
  long residente_kib = 0;      // sum of the processes' resident sets (shared pages counted twice)
  long proporcional_kib = -1;  // sum of their proportional sets, shared pages split; -1 unknown
  int ordenes = 0;             // command lines the terminal received in the period
  std::vector<ProcesoSmsd> procesos;
};

// Where smsd is installed; empty when it is not.
std::string RutaSmsd();

// Starts one simulated terminal (`simulador`: the gsm_simulator binary) and smsd on it, with a
// configuration of its own in a temporary folder, as the user who runs the bench; waits until
// its log shows the modem initialised and its first look for messages has ended, then
// measures it for `segundos`. Prints the figures, labelled "smsd", in the form calls_bench
// prints the service's. Throws std::runtime_error when smsd is not installed or does not get
// the modem ready.
ConsumoSmsd ReposoSmsd(const std::string& simulador, int segundos);

// ReposoSmsd, then one line with the service's idle figures for one terminal beside smsd's:
// `cpu_ticks` and `cpu_sched` (per cent of one core; -1 when unknown) and `despertares`
// (voluntary switches a second, all threads); smsd's figures. Where smsd is not installed or
// fails, a line says so and nothing is returned.
std::optional<ConsumoSmsd> ReposoSmsdJunto(const std::string& simulador, int segundos,
                                           double cpu_ticks, double cpu_sched, double despertares);

}  // namespace orv::bench
