#include "seams/seams.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "common/text.h"
#include "service/almacen/contactos_bd.h"
#include "service/modem/modem.h"

namespace orv::seams {

namespace {

using namespace std::chrono_literals;

// The file's values by key; `error` set when it cannot be read or a line is no "key=value".
std::map<std::string, std::string> Lines(const std::filesystem::path& file, std::string& error) {
  std::map<std::string, std::string> r;
  std::ifstream in(file);
  if (!in) {
    error = "cannot read " + file.string();
    return r;
  }
  for (std::string line; std::getline(in, line);) {
    line = orv::Trim(line);
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      error = "not key=value: \"" + line + "\"";
      return r;
    }
    r[orv::Trim(line.substr(0, eq))] = orv::Trim(line.substr(eq + 1));
  }
  return r;
}

bool Positive(const std::string& text, long& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

}  // namespace

Options Read(const std::filesystem::path& file) {
  Options o;
  for (const auto& [key, text] : Lines(file, o.error)) {
    if (!o.error.empty()) break;
    if (key == "congelar") continue;  // read again before every tick
    long v = 0;
    if (!Positive(text, v)) {
      o.error = key + ": not a positive whole number: \"" + text + "\"";
      break;
    }
    if (key == "paso_control")
      o.plazos.paso_control = std::chrono::seconds(v);
    else if (key == "progreso_ms")
      o.plazos.progreso = std::chrono::milliseconds(v);
    else if (key == "lotes_ms")
      o.plazos.lotes = std::chrono::milliseconds(v);
    else if (key == "lectura_sms_ms")
      o.plazos.lectura_sms = std::chrono::milliseconds(v);
    else if (key == "reset_no_listo_ms")
      o.plazos.reset_no_listo = std::chrono::milliseconds(v);
    else if (key == "vigilancia_maxima_ms")
      o.plazos.vigilancia_maxima = std::chrono::milliseconds(v);
    else
      o.error = "unknown key " + key;
  }
  if (!o.error.empty()) o.error = file.string() + ": " + o.error;
  return o;
}

std::string HeldPort(const std::filesystem::path& file) {
  std::string error;
  const auto lines = Lines(file, error);
  const auto it = lines.find("congelar");
  return error.empty() && it != lines.end() ? it->second : "";
}

bool Apply(TDependenciasControl& deps) {
  const char* named = std::getenv(kVariable);
  if (named == nullptr || named[0] == '\0') return true;
  const std::filesystem::path file = named;
  const Options o = Read(file);
  if (!o.error.empty()) {
    std::fprintf(stderr, "%s: %s\n", kVariable, o.error.c_str());
    return false;
  }
  deps.plazos = o.plazos;
  deps.crear_modem = [file, plazos = o.plazos](int16_t indice, const std::string& puerto,
                                               const TConfigModem& config) {
    TModem::Dependencias d;
    d.grabar = GrabarContactoCapturado;
    d.plazos = plazos;
    d.antes_del_paso = [file](const std::string& puerto,
                              const std::function<void(const std::string&)>& anotar,
                              std::stop_token stop) {
      bool dicho = false;
      while (!stop.stop_requested() && orv::EqualsNoCase(HeldPort(file), puerto)) {
        if (!dicho) anotar("HILO RETENIDO POR LA PRUEBA");
        dicho = true;
        orv::SystemClock().SleepFor(100ms, stop);
      }
    };
    return std::make_unique<TModem>(indice, puerto, config, orv::SystemClock(), std::move(d));
  };
  return true;
}

}  // namespace orv::seams
