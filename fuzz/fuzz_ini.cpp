// The ini reader on any text: the service's own settings file and the viewer's are edited by
// hand, so whatever an editor leaves there must read without a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ini_file.h"
#include "common/text.h"
#include "fuzz/check.h"

namespace {

using Seccion = std::vector<std::pair<std::string, std::string>>;

// The sections the programs read.
constexpr std::string_view kSecciones[] = {"general", "modem", "puertos", "bbdd",
                                           "web",     "smtp",  "envio"};

// Every key ReadSection lists reads back the same through the single-key lookups.
void ComprobarSeccion(const orv::IniDocument& doc, std::string_view seccion) {
  const Seccion claves = doc.ReadSection(seccion);
  if (!claves.empty()) ORV_FUZZ_CHECK(doc.SectionExists(seccion));
  for (const auto& [clave, valor] : claves) {
    ORV_FUZZ_CHECK(!clave.empty());
    ORV_FUZZ_CHECK(doc.KeyExists(seccion, clave));
    const std::optional<std::string> leido = doc.Get(seccion, clave);
    ORV_FUZZ_CHECK(leido && *leido == valor);
    ORV_FUZZ_CHECK(doc.ReadString(seccion, clave, "?") == valor);
    const std::optional<int32_t> entero = orv::ParseIniInteger(valor);
    ORV_FUZZ_CHECK(doc.ReadInteger(seccion, clave, 7) == entero.value_or(7));
    ORV_FUZZ_CHECK(doc.ReadBool(seccion, clave, true) == (entero.value_or(1) != 0));
    // Names are matched without regard to letter case.
    ORV_FUZZ_CHECK(doc.Get(orv::ToUpperAscii(seccion), orv::ToLowerAscii(clave)) == leido);
  }
}

// A value the profile readers take reads the same when written back as a decimal number.
void ComprobarEntero(std::string_view texto) {
  const std::optional<int32_t> v = orv::ParseIniInteger(texto);
  if (v) ORV_FUZZ_CHECK(orv::ParseIniInteger(std::to_string(*v)) == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string texto(reinterpret_cast<const char*>(data), size);
  ComprobarEntero(texto);

  orv::IniDocument doc(texto);
  for (std::string_view seccion : kSecciones) ComprobarSeccion(doc, seccion);
  // Names the file itself brings: the text up to the first "=" of each of its first lines
  // (each lookup reads the whole text again: all of them would make a long file slow).
  size_t lineas = 0;
  for (size_t inicio = 0; inicio < texto.size() && lineas < 32; ++lineas) {
    size_t fin = texto.find('\n', inicio);
    if (fin == std::string::npos) fin = texto.size();
    const std::string_view linea = std::string_view(texto).substr(inicio, fin - inicio);
    const std::string nombre = orv::Trim(linea.substr(0, linea.find('=')));
    ComprobarSeccion(doc, nombre);
    ComprobarEntero(orv::Trim(linea.substr(std::min(linea.size(), linea.find('=') + 1))));
    ORV_FUZZ_CHECK(doc.Get("general", nombre) == doc.Get("GENERAL", nombre));
    inicio = fin + 1;
  }

  // An edit of one key leaves every other section as it was and reads back.
  Seccion antes[std::size(kSecciones)];
  for (size_t i = 0; i < std::size(kSecciones); ++i) antes[i] = doc.ReadSection(kSecciones[i]);
  const Seccion general = doc.ReadSection("general");
  doc.WriteString("general", "nserie", "abcd");
  ORV_FUZZ_CHECK(doc.SectionExists("general"));
  ORV_FUZZ_CHECK(doc.Get("general", "nserie") == "abcd");
  for (size_t i = 1; i < std::size(kSecciones); ++i)
    ORV_FUZZ_CHECK(doc.ReadSection(kSecciones[i]) == antes[i]);
  // The other keys of [general] keep their values; nserie is added at most.
  const Seccion despues = doc.ReadSection("general");
  ORV_FUZZ_CHECK(despues.size() == general.size() || despues.size() == general.size() + 1);
  for (const auto& [clave, valor] : general)
    if (!orv::EqualsNoCase(clave, "nserie")) ORV_FUZZ_CHECK(doc.Get("general", clave) == valor);
  // A second reading of the edited text finds the same.
  const orv::IniDocument releido(doc.Text());
  ORV_FUZZ_CHECK(releido.ReadSection("general") == despues);
  return 0;
}
