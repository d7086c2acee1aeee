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

#include "common/ini_check.h"
#include "common/ini_file.h"
#include "common/text.h"
#include "fuzz/check.h"
#include "service/nucleo/config.h"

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

// The lines, one for each line end (and one for a last line without it), say what the lookups
// read; what the service would tell of them names a line of the text and holds no control
// character and no more of it than a finding shows.
void ComprobarLineas(const orv::IniDocument& doc) {
  const std::string& texto = doc.Text();
  const std::vector<orv::IniLine> lineas = doc.Lines();
  const size_t esperadas = static_cast<size_t>(std::count(texto.begin(), texto.end(), '\n')) +
                           (!texto.empty() && texto.back() != '\n' ? 1 : 0);
  ORV_FUZZ_CHECK(lineas.size() == esperadas);
  std::string seccion;  // empty where a lookup finds nothing: none yet, or a repeated one
  std::vector<std::string> vistas;
  for (size_t i = 0; i < lineas.size(); ++i) {
    const orv::IniLine& l = lineas[i];
    ORV_FUZZ_CHECK(l.number == i + 1);
    ORV_FUZZ_CHECK(l.text.find('\n') == std::string_view::npos);
    if (l.kind == orv::IniLine::Kind::kSection) {
      seccion = orv::ToUpperAscii(l.name);
      if (std::find(vistas.begin(), vistas.end(), seccion) != vistas.end()) seccion.clear();
      vistas.push_back(orv::ToUpperAscii(l.name));
    }
    if (l.kind == orv::IniLine::Kind::kKey) {
      ORV_FUZZ_CHECK(!l.name.empty());
      if (!seccion.empty()) ORV_FUZZ_CHECK(doc.KeyExists(seccion, l.name));
    }
  }
  orv::IniSchema esquema;
  esquema.keys = ClavesIni();
  esquema.secret_sections = {"smtp", "bbdd"};
  for (const orv::IniFinding& h : orv::CheckIni(doc, esquema)) {
    ORV_FUZZ_CHECK(h.line >= 1 && h.line <= lineas.size());
    // A control character shows as four ("\\x1B").
    ORV_FUZZ_CHECK(orv::CharacterCount(h.text) <= 4 * orv::kIniFindingTextChars + 20);
    for (const char c : h.text + h.what)
      ORV_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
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
  ComprobarLineas(doc);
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
