#include "service/modem/resultados_at.h"

#include <array>
#include <cctype>
#include <utility>

namespace {

bool Empieza(std::string_view texto, std::string_view prefijo) {
  return texto.substr(0, prefijo.size()) == prefijo;
}

}  // namespace

bool EsComandoDeLlamada(std::string_view comando) {
  return Empieza(comando, "ATD") || Empieza(comando, "ATA") || Empieza(comando, "ATO");
}

bool LaPideElComando(std::string_view linea, std::string_view comando) {
  const size_t dos_puntos = linea.find(':');
  if (dos_puntos == std::string_view::npos || !Empieza(comando, "AT")) return false;
  const std::string_view nombre = linea.substr(0, dos_puntos);
  const std::string_view tras_at = comando.substr(2);
  return Empieza(tras_at, nombre) &&
         (tras_at.size() == nombre.size() || tras_at[nombre.size()] == '?' ||
          tras_at[nombre.size()] == '=');
}

bool EsAvisoSinDestino(std::string_view linea, std::string_view comando) {
  if (linea == "NO CARRIER" && !EsComandoDeLlamada(comando)) return true;
  return linea == "Call Ready" || linea == "RDY";
}

TFinal ClaseDeRespuesta(const TRespuestaAT& r) {
  if (!r.Terminada()) return r.lineas.empty() ? TFinal::kSilencio : TFinal::kSinFinal;
  const std::string_view f = r.final;
  if (f == "OK") return TFinal::kOk;
  if (f == "ERROR") return TFinal::kError;
  if (Empieza(f, "+CME ERROR:")) return TFinal::kCmeError;
  if (Empieza(f, "+CMS ERROR:")) return TFinal::kCmsError;
  if (f == "CONNECT" || Empieza(f, "CONNECT ")) return TFinal::kConnect;
  if (f == "NO CARRIER") return TFinal::kNoCarrier;
  if (f == "BUSY") return TFinal::kBusy;
  if (f == "NO ANSWER") return TFinal::kNoAnswer;
  if (f == "NO DIALTONE") return TFinal::kNoDialtone;
  if (f == ">") return TFinal::kPrompt;
  return TFinal::kFinalPropio;
}

std::string TextoEsperado(TFinales esperado) {
  if (esperado == kEsperaOk) return "OK";
  if (esperado == kEsperaPrompt) return ">";
  if (esperado == kEsperaRespuesta) return "*";
  if (esperado == kEsperaNoRechazo) return "";
  constexpr std::array<std::pair<TFinal, std::string_view>, 13> kNombres = {{
      {TFinal::kSilencio, "(nada)"},
      {TFinal::kSinFinal, "(sin final)"},
      {TFinal::kOk, "OK"},
      {TFinal::kError, "ERROR"},
      {TFinal::kCmeError, "+CME ERROR"},
      {TFinal::kCmsError, "+CMS ERROR"},
      {TFinal::kConnect, "CONNECT"},
      {TFinal::kNoCarrier, "NO CARRIER"},
      {TFinal::kBusy, "BUSY"},
      {TFinal::kNoAnswer, "NO ANSWER"},
      {TFinal::kNoDialtone, "NO DIALTONE"},
      {TFinal::kPrompt, ">"},
      {TFinal::kFinalPropio, "(propio)"},
  }};
  std::string texto;
  for (const auto& [f, nombre] : kNombres) {
    if (!esperado.Tiene(f)) continue;
    if (!texto.empty()) texto += "|";
    texto += nombre;
  }
  return texto;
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
