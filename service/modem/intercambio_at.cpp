// TCanalAT: the AT command exchange. A command line is written, then its answer is read until
// the final result arrives or the time allowed has passed.
#include <poll.h>

#include <algorithm>

#include "common/text.h"
#include "service/modem/canal_at.h"

TCanalAT::TTextoRespuesta TCanalAT::ComoTexto(const TRespuestaAT& respuesta) {
  TTextoRespuesta texto;
  std::vector<std::string> lineas = respuesta.lineas;
  if (respuesta.Terminada()) {
    texto.ultima = respuesta.final;
    // A maker's own final result is among the lines too.
    if (!lineas.empty() && lineas.back() == respuesta.final) lineas.pop_back();
  } else if (!lineas.empty()) {
    texto.ultima = lineas.back();
    lineas.pop_back();
  }
  for (const std::string& l : lineas) {
    if (!texto.anteriores.empty()) texto.anteriores += "\r\n";
    texto.anteriores += l;
  }
  if (texto.anteriores.size() > kMaxLista)
    texto.anteriores.erase(0, texto.anteriores.size() - kMaxLista);
  return texto;
}

void TCanalAT::Empezar(const std::string& linea, const TEsperaAT& espera) {
  respuesta_ = {};
  pendiente_.clear();
  en_curso_ = linea;
  espera_prompt_ = espera.prompt;
  listado_ = espera.listado;
  ok_pendiente_ = false;
  bytes_respuesta_ = 0;
}

bool TCanalAT::EsperarBytes(orv::Clock::Mono hasta) {
  if (parar_.stop_requested()) return false;
  const auto resta = std::chrono::ceil<std::chrono::milliseconds>(hasta - reloj_.Monotonic());
  if (resta.count() <= 0 || !puerto_) return !parar_.stop_requested();
  const int fd = puerto_->Descriptor();
  if (fd >= 0) {
    // Only the port: a wake-up meant for the owner's idle wait must not spin this one.
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(resta.count()));
    (void)r;  // an error or input: the caller reads or checks its time again
  } else {
    // A port without a descriptor is asked in short steps of the (maybe virtual) clock.
    reloj_.SleepFor(std::min(resta, std::chrono::milliseconds(10)), parar_);
  }
  return !parar_.stop_requested();
}

void TCanalAT::EsperarFinal(orv::Clock::Mono hasta) {
  while (puerto_) {
    Leer();
    if (!puerto_ || respuesta_.Terminada()) return;
    const auto ahora = reloj_.Monotonic();
    if (ok_pendiente_ && ahora >= hora_ok_ + kSilencioListado) return;
    if (ahora >= hasta) return;
    const auto limite = ok_pendiente_ ? std::min(hasta, hora_ok_ + kSilencioListado) : hasta;
    if (!EsperarBytes(limite)) return;
  }
}

const TRespuestaAT& TCanalAT::Terminar() {
  if (ok_pendiente_ && !respuesta_.Terminada()) respuesta_.final = "OK";  // the listing's end
  ok_pendiente_ = false;
  en_curso_.clear();
  espera_prompt_ = false;
  listado_ = false;
  return respuesta_;
}

bool TCanalAT::Intercambiar(const std::string& comando, const TEsperaAT& espera) {
  if (!puerto_) return false;
  Leer();
  if (!puerto_) return false;
  const std::string linea = orv::Utf8ToLatin1(comando);
  Empezar(linea, espera);
  if (EscribirComando(linea + "\r", !espera.sonda)) EsperarFinal(reloj_.Monotonic() + espera.plazo);
  Terminar();
  const bool visto = espera.acepta.Tiene(ClaseDeRespuesta(respuesta_));
  if (!visto && !espera.sonda) AnotarFallo(comando, espera.acepta);
  return visto;
}

void TCanalAT::AnotarFallo(const std::string& comando, TFinales esperado) {
  const TTextoRespuesta texto = ComoTexto(respuesta_);
  if (texto.ultima.empty() && texto.anteriores.empty() && pendiente_.empty() &&
      respuesta_.eco.empty())
    return;  // nothing came at all
  // What the terminal sent (its lines joined by CR LF, its echo) is escaped: only the CRs of
  // this line itself separate its parts.
  const auto recibido = [](const std::string& latin1) {
    return orv::ForLog(orv::Latin1ToUtf8(latin1));
  };
  Anotar(OcultarClaves(
      "Sin respuesta para " + orv::ForLog(comando) + "\resperado: " + TextoEsperado(esperado) +
      "\rrecibido: " + recibido(texto.ultima) + " / " + recibido(texto.anteriores) +
      "\raux: " + recibido(pendiente_) + "\rroña: " + recibido(respuesta_.eco)));
}
