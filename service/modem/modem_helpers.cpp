#include "service/modem/modem_helpers.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/fabricantes.h"
#include "common/text.h"
#include "service/modem/campos_at.h"

namespace {

// The first `n` characters (all of them when shorter, none when `n` is not positive).
std::string Left(const std::string& s, long n) {
  return n <= 0 ? std::string() : s.substr(0, std::min(s.size(), static_cast<size_t>(n)));
}

std::string RemoveFirst(std::string s, std::string_view what) {
  const size_t i = s.find(what);
  if (i != std::string::npos) s.erase(i, what.size());
  return s;
}

// A count of attempts: plain decimal digits only.
bool Contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

bool AnyContains(const std::vector<std::string>& lineas, std::string_view what) {
  return std::any_of(lineas.begin(), lineas.end(),
                     [what](const std::string& l) { return Contains(l, what); });
}

std::string Joined(const std::vector<std::string>& lineas) {
  std::string r;
  for (size_t i = 0; i < lineas.size(); ++i) {
    if (i > 0) r += "\r\n";
    r += lineas[i];
  }
  return r;
}

}  // namespace

std::string FabricanteDeCGMI(const std::vector<std::string>& lineas) {
  std::vector<std::string> mayus;
  for (const std::string& l : lineas) mayus.push_back(orv::ToUpperAscii(l));
  for (const orv::TFabricante& f : orv::Fabricantes())
    if (AnyContains(mayus, f.nombre)) return std::string(f.nombre);
  return {};
}

TModeloFirmware ModeloDeCGMR(const std::vector<std::string>& lineas) {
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
  // The firmware text may span lines ("Build x" then "Revision: M66..."): read as one text.
  const std::string texto = Joined(lineas);
  TModeloFirmware r;
  r.firmware = texto;
  const std::string mayus = orv::ToUpperAscii(texto);  // same length, same positions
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

std::string TextoDeConsulta(const std::vector<std::string>& lineas) {
  TCamposAT campos(lineas);
  return campos.Siguiente("") ? std::string(campos.Linea()) : std::string();
}

bool VelocidadAutomaticaDeIPR(const std::vector<std::string>& lineas) {
  TCamposAT campos(lineas);
  int velocidad;
  return lineas.size() == 1 && campos.Siguiente("+IPR:") && campos.Numero(velocidad) &&
         velocidad == 0 && !campos.HayMas();
}

std::string IccidDeCCID(const std::vector<std::string>& lineas, bool telit) {
  if (telit) {
    TCamposAT campos(lineas);
    return campos.Siguiente("#CCID:") ? orv::Trim(campos.Resto()) : std::string();
  }
  for (const std::string& linea : lineas) {
    std::string_view iccid = linea;
    const size_t q1 = iccid.find('"');
    if (q1 != std::string_view::npos) {
      iccid.remove_prefix(q1 + 1);
      iccid = iccid.substr(0, iccid.find('"'));  // up to the end when the mark was lost
    }
    if (iccid.size() == 19 || iccid.size() == 20) return std::string(iccid);
  }
  return {};
}

std::string NumeroDeCPBR(const std::vector<std::string>& lineas) {
  TCamposAT campos(lineas);
  while (campos.Siguiente("+CPBR: ")) {
    int indice;
    std::string numero;
    if (!campos.Numero(indice) || indice != 1) continue;
    // The type must follow: a line cut after the number is not trusted.
    if (campos.Texto(numero) && campos.HayMas()) return orv::Trim(numero);
    return {};
  }
  return {};
}

std::string NumeroDeCNUM(const std::vector<std::string>& lineas) {
  TCamposAT campos(lineas);
  while (campos.Siguiente("+CNUM:")) {
    std::string numero;
    if (campos.Saltar() && campos.Texto(numero) && campos.HayMas()) {
      numero = orv::Trim(numero);
      if (!numero.empty()) return numero;  // a line for another service may have none
    }
  }
  return {};
}

std::optional<TEstadoPin> EstadoPinDeCPIN(const std::string& final,
                                          const std::vector<std::string>& lineas) {
  if (Contains(final, "ERROR") || AnyContains(lineas, "ERROR")) return TEstadoPin::kSinSim;
  struct Estado {
    std::string_view texto;
    TEstadoPin pin;
  };
  // Order matters: "SIM PUK" is looked for before "SIM PIN" in every line.
  static constexpr std::array<Estado, 4> kEstados = {{
      {"READY", TEstadoPin::kListo},
      {"SIM PUK", TEstadoPin::kFaltaPuk},
      {"SIM PIN", TEstadoPin::kFaltaPin},
      {"SIM BLOCK", TEstadoPin::kBloqueada},
  }};
  std::vector<std::string> todas = lineas;
  todas.push_back(final);
  for (const Estado& e : kEstados) {
    TCamposAT campos(todas);
    std::string valor;
    while (campos.Siguiente("+CPIN:"))
      if (campos.TextoSinComillas(valor) && valor.starts_with(e.texto)) return e.pin;
  }
  return std::nullopt;
}

bool PinDesactivadoDeCLCK(const std::vector<std::string>& lineas, bool en_lista) {
  TCamposAT campos(lineas);
  if (en_lista) {
    // +CLCK:("PS",0),("SC",0),("FD",0),...
    while (campos.Siguiente("+CLCK:")) {
      while (campos.AbrirLista()) {
        std::string facilidad;
        int estado;
        if (!campos.Texto(facilidad) || !campos.Numero(estado) || !campos.CerrarLista()) break;
        if (facilidad == "SC") return estado == 0;
      }
    }
    return false;
  }
  int cuantas = 0;
  bool desactivado = false;
  while (campos.Siguiente("+CLCK:")) {
    ++cuantas;
    int estado;
    desactivado = campos.Numero(estado) && estado == 0 && !campos.HayMas();
  }
  return cuantas == 1 && desactivado;
}

bool SimPresente(bool sim_por_coma_uno, const std::string& final,
                 const std::vector<std::string>& lineas) {
  if (sim_por_coma_uno) return AnyContains(lineas, ",1");
  return !Contains(final, "ERROR");
}

int IntentosQuedan(const std::vector<std::string>& lineas, std::string_view comando, int campo) {
  if (campo <= 0 || !comando.starts_with("AT")) return kIntentosDesconocidos;
  const std::string prefijo = std::string(comando.substr(2)) + ":";
  TCamposAT campos(lineas);
  if (!campos.Siguiente(prefijo)) return kIntentosDesconocidos;
  for (int i = 1; i < campo; ++i)
    if (!campos.Saltar()) return kIntentosDesconocidos;
  int quedan = 0;
  if (!campos.Numero(quedan) || quedan < 0 || quedan > 9999) return kIntentosDesconocidos;
  return quedan;
}

bool TerminalListo(const std::vector<std::string>& lineas, bool o_sonando) {
  TCamposAT campos(lineas);
  int cuantas = 0;
  bool listo = false;
  while (campos.Siguiente("+CPAS:")) {
    ++cuantas;
    listo = campos.Linea() == "+CPAS: 0" || (o_sonando && campos.Linea() == "+CPAS: 3");
  }
  return cuantas == 1 && listo;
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
