#include "service/modem_helpers.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/text.h"

namespace {

// The answers are cut at fixed character positions counted from 1, as the terminals'
// manuals count them; these helpers keep every cut inside the text.

// Characters from the 1-based position `pos` on ("" past the end).
std::string From(const std::string& s, size_t pos) {
  return pos >= 1 && pos - 1 < s.size() ? s.substr(pos - 1) : std::string();
}

// The first `n` characters (all of them when shorter, none when `n` is not positive).
std::string Left(const std::string& s, long n) {
  return n <= 0 ? std::string() : s.substr(0, std::min(s.size(), static_cast<size_t>(n)));
}

// 0-based index of `what` when it occurs after the first character, else npos: the
// terminals' answers are taken only when the marker does not open the text.
size_t FindAfterFirst(const std::string& s, std::string_view what) {
  const size_t i = s.find(what);
  return i != std::string::npos && i > 0 ? i : std::string::npos;
}

std::string RemoveFirst(std::string s, std::string_view what) {
  const size_t i = s.find(what);
  if (i != std::string::npos) s.erase(i, what.size());
  return s;
}

// A count of attempts: plain decimal digits only.
int Count(const std::string& text) {
  if (text.empty() || text.size() > 4) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool Contains(const std::string& s, std::string_view what) {
  return s.find(what) != std::string::npos;
}

// Text after "<number>\"," cut: the number before its closing quote, when the quote is not
// the first character (an empty entry gives nothing).
std::string NumberBeforeQuote(const std::string& s) {
  const size_t q = FindAfterFirst(s, "\",");
  return q == std::string::npos ? std::string() : orv::Trim(std::string_view(s).substr(0, q));
}

}  // namespace

std::string FabricanteDeCGMI(const std::string& cad_ant) {
  static constexpr std::array<const char*, 4> kFabricantes = {"WAVECOM", "SIMCOM", "TELIT",
                                                              "QUECTEL"};
  const std::string mayus = orv::ToUpperAscii(cad_ant);
  for (const char* f : kFabricantes)
    if (Contains(mayus, f)) return f;
  return {};
}

TModeloFirmware ModeloDeCGMR(const std::string& cad_ant) {
  struct Codigo {
    const char* codigo;
    const char* modelo;
  };
  static constexpr std::array<Codigo, 4> kCodigos = {{
      {"Q2406B", "WISMO"},
      {"FSU001", "SUPREME"},
      {"SIM300C", "300C"},
      {"SIM300D", "300D"},
  }};
  TModeloFirmware r;
  r.firmware = cad_ant;
  const std::string mayus = orv::ToUpperAscii(cad_ant);  // same length, same positions
  for (const Codigo& c : kCodigos) {
    const size_t i = mayus.find(c.codigo);
    if (i == std::string::npos) continue;
    r.modelo = c.modelo;
    // The firmware is the text before the code less its last character:
    // "Revision:1418B04SIM300D" keeps "1418B0".
    r.firmware = RemoveFirst(Left(r.firmware, static_cast<long>(i) - 1), "Revision:");
    return r;
  }
  if (Contains(mayus, "REVISION: M66")) {
    r.modelo = "M66";
    r.firmware = RemoveFirst(mayus, "REVISION: M66");
  }
  return r;
}

std::string IccidDeCCID(const std::string& cad_ant, bool telit) {
  if (cad_ant.empty()) return {};
  if (telit) return orv::Trim(From(cad_ant, 7));  // after "#CCID: "
  std::string iccid = cad_ant;
  const size_t q1 = cad_ant.find('"');
  if (q1 != std::string::npos) {
    iccid = cad_ant.substr(q1 + 1);
    const size_t q2 = iccid.find('"');
    if (q2 != std::string::npos) iccid.resize(q2);
  }
  return iccid.size() == 19 || iccid.size() == 20 ? iccid : std::string();
}

std::string NumeroDeCPBR(const std::string& cad_ant) {
  static constexpr std::string_view kEntrada = "+CPBR: 1,\"";
  if (!cad_ant.starts_with(kEntrada)) return {};
  return NumberBeforeQuote(From(cad_ant, kEntrada.size() + 1));
}

std::string NumeroDeCNUM(const std::string& cad_ant) {
  const size_t i = FindAfterFirst(cad_ant, ",\"");
  if (i == std::string::npos) return {};
  return NumberBeforeQuote(cad_ant.substr(i + 2));
}

std::optional<int> EstadoPinDeCPIN(const std::string& texto) {
  struct Estado {
    const char* texto;
    int pin;
  };
  // Order matters: an error line wins over a state line, and "SIM PUK" is looked for
  // before "SIM PIN".
  static constexpr std::array<Estado, 5> kEstados = {{
      {"ERROR", 0},
      {"+CPIN: READY", 1},
      {"+CPIN: SIM PUK", -2},
      {"+CPIN: SIM PIN", -1},
      {"+CPIN: SIM BLOCK", -4},
  }};
  for (const Estado& e : kEstados)
    if (Contains(texto, e.texto)) return e.pin;
  return std::nullopt;
}

bool PinDesactivadoDeCLCK(const std::string& cad_ant, bool wavecom) {
  if (wavecom) return FindAfterFirst(cad_ant, "(\"SC\",0)") != std::string::npos;
  return cad_ant == "+CLCK: 0";
}

bool SimPresente(const std::string& fabricante, const std::string& cad,
                 const std::string& cad_ant) {
  if (fabricante == "SIMCOM" || fabricante == "QUECTEL") return Contains(cad_ant, ",1");
  if (fabricante == "WAVECOM" || fabricante == "TELIT") return !Contains(cad, "ERROR");
  return false;
}

int IntentosQuedan(const std::string& cad_ant, const std::string& fabricante, bool puk) {
  size_t pos;  // 1-based: "+CPINC: 3,3,10,10" and "+SPIC: 3,3,10,10"
  if (fabricante == "WAVECOM")
    pos = puk ? 13 : 9;
  else if (fabricante == "SIMCOM")
    pos = puk ? 12 : 8;
  else
    return -1;
  std::string campo = Left(From(cad_ant, pos), puk ? 2 : 1);
  std::replace(campo.begin(), campo.end(), ',', ' ');
  return Count(orv::Trim(campo));
}

bool TerminalListo(const std::string& cad_ant, bool o_sonando) {
  return cad_ant == "+CPAS: 0" || (o_sonando && cad_ant == "+CPAS: 3");
}

bool CodigoValido(const std::string& codigo) {
  if (codigo.empty() || codigo.size() > 16) return false;
  for (char c : codigo)
    if (c < '0' || c > '9') return false;
  return true;
}

bool NumeroValido(const std::string& numero) {
  return !numero.empty() && CodigoValido(numero[0] == '+' ? numero.substr(1) : numero);
}
