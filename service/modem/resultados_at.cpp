#include "service/modem/resultados_at.h"

#include <array>
#include <cctype>

namespace {

bool Empieza(std::string_view texto, std::string_view prefijo) {
  return texto.substr(0, prefijo.size()) == prefijo;
}

// "AT+CREG?" asks for "+CREG:", "AT+CLIP?" for "+CLIP:".
bool LoPideElComando(std::string_view linea, std::string_view comando) {
  const size_t dos_puntos = linea.find(':');
  if (dos_puntos == std::string_view::npos || !Empieza(comando, "AT")) return false;
  const std::string_view nombre = linea.substr(0, dos_puntos);
  const std::string_view tras_at = comando.substr(2);
  return Empieza(tras_at, nombre) &&
         (tras_at.size() == nombre.size() || tras_at[nombre.size()] == '?' ||
          tras_at[nombre.size()] == '=');
}

// The query's registration line carries the mode first ("+CREG: 0,1" or "+CREG: 2,1,"...""):
// a single field, or a quoted second one, is the unsolicited form ("+CREG: 1,"00C3",...").
bool FormaNoSolicitadaDeRegistro(std::string_view linea) {
  const size_t coma = linea.find(',');
  if (coma == std::string_view::npos) return true;
  size_t i = coma + 1;
  while (i < linea.size() && linea[i] == ' ') ++i;
  return i < linea.size() && linea[i] == '"';
}

}  // namespace

bool EsComandoDeLlamada(std::string_view comando) {
  return Empieza(comando, "ATD") || Empieza(comando, "ATA") || Empieza(comando, "ATO");
}

TNoSolicitado ClasificarNoSolicitado(std::string_view linea, std::string_view comando) {
  if (linea == "RING" || Empieza(linea, "+CRING:")) return TNoSolicitado::kTimbre;
  if (Empieza(linea, "+CLIP:"))
    return LoPideElComando(linea, comando) ? TNoSolicitado::kNinguno : TNoSolicitado::kClip;
  if (Empieza(linea, "+CMTI:")) return TNoSolicitado::kSmsNuevo;
  if (Empieza(linea, "+CREG:") || Empieza(linea, "+CGREG:")) {
    if (LoPideElComando(linea, comando) && !FormaNoSolicitadaDeRegistro(linea))
      return TNoSolicitado::kNinguno;
    return TNoSolicitado::kRegistro;
  }
  if (linea == "NO CARRIER" && !EsComandoDeLlamada(comando)) return TNoSolicitado::kSinPortadora;
  if (linea == "Call Ready" || linea == "RDY") return TNoSolicitado::kAviso;
  return TNoSolicitado::kNinguno;
}

bool EsResultadoFinal(std::string_view linea, std::string_view comando,
                      std::string_view final_extra) {
  if (linea == "OK" || linea == "ERROR" || Empieza(linea, "+CME ERROR:") ||
      Empieza(linea, "+CMS ERROR:"))
    return true;
  if (EsComandoDeLlamada(comando)) {
    constexpr std::array<std::string_view, 4> kDeLlamada = {"NO CARRIER", "BUSY", "NO ANSWER",
                                                            "NO DIALTONE"};
    for (std::string_view f : kDeLlamada)
      if (linea == f) return true;
    if (linea == "CONNECT" || Empieza(linea, "CONNECT ")) return true;
  }
  return !final_extra.empty() && Empieza(linea, final_extra);
}

std::string OcultarClaves(std::string_view texto) {
  constexpr std::array<std::string_view, 3> kConClave = {"+CPIN=", "+CPWD=", "+CLCK="};
  const auto mayus = [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  };
  const auto con_clave = [&](size_t i) {
    for (std::string_view p : kConClave) {
      if (texto.size() - i < p.size()) continue;
      bool igual = true;
      for (size_t k = 0; k < p.size() && igual; ++k) igual = mayus(texto[i + k]) == p[k];
      if (igual) return p.size();
    }
    return size_t{0};
  };
  const auto digito = [](char c) { return c >= '0' && c <= '9'; };
  std::string r;
  r.reserve(texto.size());
  size_t i = 0;
  while (i < texto.size()) {
    const size_t prefijo = con_clave(i);
    if (prefijo == 0) {
      r += texto[i++];
      continue;
    }
    r.append(texto.substr(i, prefijo));
    i += prefijo;
    // The arguments: digits, quotes, commas and letters (the facility, "SC"); they end at
    // anything else (a blank, a line's end, an escape).
    while (i < texto.size() && (digito(texto[i]) || texto[i] == '"' || texto[i] == ',' ||
                                std::isalpha(static_cast<unsigned char>(texto[i])))) {
      if (digito(texto[i])) {
        while (i < texto.size() && digito(texto[i])) ++i;
        r += "****";
      } else {
        r += texto[i++];
      }
    }
  }
  return r;
}
