/*
 * Finds a port's newest log by its file name and counts the watched-state lines in it, reading the
 * whole file again at each call; apart from that, picks percentiles out of samples.
 */
#include "bench_support.h"

#include <algorithm>

#include "support/program_folder.h"

namespace orv::bench {

double Percentil(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Nearest rank, with no interpolation: for four values and p = 0.5, 1.5 + 0.5 gives index 2, the
  // third smallest.
  return v.at(static_cast<size_t>(p * (v.size() - 1) + 0.5));
}

std::filesystem::path LogDePuerto(const std::filesystem::path& logs, const std::string& puerto) {
  const std::string cola = "_" + puerto + "_log.txt";
  std::filesystem::path r;
  std::error_code ec;
  // With `ec`, a folder that does not exist yet gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(logs, ec)) {
    const std::string nombre = e.path().filename().string();
    // "yyyy-mm-dd" before the port's name: the date sorts the files.
    if (nombre.size() != 10 + cola.size() || nombre.compare(10, cola.size(), cola) != 0) continue;
    if (r.empty() || r.filename() < e.path().filename()) r = e.path();
  }
  return r;
}

std::string LineaVigilado(const std::string& propio) {
  return "[2] TERMINAL CONECTADO. " + propio + " MOVISTAR";
}

int VecesVigilado(const std::filesystem::path& logs, const std::string& puerto,
                  const std::string& propio) {
  // Only the newest file counts, so the total starts again when a log with a later date appears.
  const auto fichero = LogDePuerto(logs, puerto);
  if (fichero.empty()) return 0;
  const std::string texto = orv::test::ReadWholeFile(fichero);
  const std::string linea = LineaVigilado(propio);
  int n = 0;
  for (size_t at = texto.find(linea); at != std::string::npos; at = texto.find(linea, at + 1)) ++n;
  return n;
}

}  // namespace orv::bench
