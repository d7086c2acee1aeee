// What the end-to-end benchmarks share: percentiles, and the service's port logs read from
// outside to tell when a simulated terminal is watched.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orv::bench {

// The value below which a share `p` (0 to 1) of `v` lies; `v` must not be empty.
double Percentil(std::vector<double> v, double p);

// The newest log file of port `puerto` ("yyyy-mm-dd_COMn_log.txt") in `logs`; empty when the
// port has none yet.
std::filesystem::path LogDePuerto(const std::filesystem::path& logs, const std::string& puerto);

// The line a port's log shows when its terminal (own number `propio`, the simulator's default
// operator) reaches the watched state.
std::string LineaVigilado(const std::string& propio);

// How many times the port's newest log shows that line: it grows at every new watch (a start
// of the service, a terminal plugged back).
int VecesVigilado(const std::filesystem::path& logs, const std::string& puerto,
                  const std::string& propio);

}  // namespace orv::bench
