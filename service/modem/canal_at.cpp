// TCanalAT: the port, the reader that cuts bytes into lines and routes them, the writer.
#include "service/modem/canal_at.h"

#include <algorithm>

#include "common/text.h"

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';

void Acotar(std::string& buffer, size_t maximo) {
  if (buffer.size() > maximo) buffer.erase(0, buffer.size() - maximo);
}

}  // namespace

TCanalAT::TCanalAT(orv::Clock& reloj, std::stop_token parar, const std::atomic<bool>& depuracion,
                   Avisos avisos)
    : reloj_(reloj),
      parar_(std::move(parar)),
      depuracion_(depuracion),
      avisos_(std::move(avisos)) {}

void TCanalAT::Anotar(const std::string& texto) {
  if (avisos_.anotar) avisos_.anotar(texto);
}

void TCanalAT::Abrir(std::unique_ptr<orv::SerialPort> puerto) {
  puerto_ = std::move(puerto);
  silencio_de_ = std::thread::id{};
}

bool TCanalAT::Cerrar() {
  if (!puerto_) return false;
  puerto_.reset();
  silencio_de_ = std::thread::id{};
  return true;
}

int TCanalAT::Descriptor() const {
  return puerto_ ? puerto_->Descriptor() : -1;
}

std::string TCanalAT::UltimoError() const {
  return puerto_ ? puerto_->LastError() : std::string();
}

bool TCanalAT::FijarDTR(bool activo) {
  return puerto_ && puerto_->SetDTR(activo);
}

TCanalAT::TLecturaLineas TCanalAT::LeerLineas(orv::ModemLines& lineas) {
  lineas = {};
  if (!puerto_) return TLecturaLineas::kCerrado;
  if (BytesEnCola() < 0) return TLecturaLineas::kErrorLinea;
  if (!puerto_->ReadModemLines(lineas)) {
    lineas = {};
    return TLecturaLineas::kErrorEstado;
  }
  return TLecturaLineas::kLeidas;
}

bool TCanalAT::ConsultarLineas(orv::ModemLines& lineas) {
  lineas = {};
  if (puerto_ && puerto_->ReadModemLines(lineas)) return true;
  lineas = {};
  return false;
}

void TCanalAT::Registrar(TNoSolicitadoAT no_solicitado) {
  no_solicitados_.push_back(std::move(no_solicitado));
}

void TCanalAT::Silencio(bool visto) {
  silencio_de_ = visto ? std::this_thread::get_id() : std::thread::id{};
}

int TCanalAT::BytesEnCola() {
  if (!puerto_) return -1;
  if (silencio_de_.load() == std::this_thread::get_id()) return 0;
  return puerto_->BytesWaiting();
}

bool TCanalAT::EscribirByte(uint8_t byte) {
  if (!puerto_) return false;
  silencio_de_ = std::thread::id{};  // an answer may come now
  try {
    if (puerto_->WriteByte(static_cast<char>(byte))) return true;
    Anotar("Error en tx_byte:" + puerto_->LastError());
  } catch (const std::exception& e) {
    Anotar(std::string("Error en tx_byte:") + e.what());
  }
  return false;
}

bool TCanalAT::Escribir(std::string_view texto, uint8_t (*traducir)(uint8_t),
                        std::string_view nombre) {
  if (!puerto_) return false;
  try {
    std::string enviado;
    for (char c : texto) {
      const auto b = static_cast<uint8_t>(c);
      if (!EscribirByte(traducir ? traducir(b) : b)) {
        if (!nombre.empty())
          Anotar(std::string(nombre) +
                 ". Enviado: " + orv::ForLog(orv::Trim(orv::Latin1ToUtf8(enviado))));
        return false;
      }
      enviado += c;
    }
    return true;
  } catch (const std::exception& e) {
    if (!nombre.empty()) Anotar(std::string(nombre) + ": " + e.what());
    return false;
  }
}

bool TCanalAT::EscribirComando(const std::string& texto, bool anotar) {
  const bool escrito = Escribir(texto, nullptr, anotar ? "ERROR en TXCad" : "");
  if (escrito && anotar && depuracion_)
    Anotar("TX: " + OcultarClaves(orv::ForLog(orv::Trim(orv::Latin1ToUtf8(texto)))));
  return escrito;
}

void TCanalAT::Leer() {
  if (!puerto_) {
    Anotar("Error en RXSerie: hcommfile <= 0");
    return;
  }
  int en_cola = BytesEnCola();
  if (en_cola < 0) {
    // The device has gone: its owner starts over, the port is opened again when it is back.
    Anotar("Error en RXSerie -> ClearCommError");
    if (avisos_.perdido) avisos_.perdido();
    Cerrar();
    return;
  }
  std::vector<std::string> recibidas;
  int leidos_total = 0;
  while (puerto_ && en_cola > 0 && leidos_total < kMaxLecturaRX) {
    try {
      char buffer[256];
      const int n = puerto_->Read(buffer, std::min(en_cola, 255));
      if (n <= 0) break;  // counted but not readable: left for the next wake-up
      leidos_total += n;
      ultima_recepcion_ = reloj_.Now();
      if (!descartar_)
        for (int i = 0; i < n; ++i) ByteRecibido(buffer[i], recibidas);
    } catch (const std::exception& e) {
      Anotar(std::string("Error en RXSerie: ") + e.what());
    }
    en_cola = puerto_ ? puerto_->BytesWaiting() : 0;
    if (en_cola < 0) {
      Anotar("Error en RXSerie -> ClearCommError");
      en_cola = 0;
    }
  }
  if (depuracion_ && !recibidas.empty()) {
    std::string texto;
    for (const std::string& l : recibidas) texto += (texto.empty() ? "" : " / ") + l;
    Anotar("RX: " + OcultarClaves(orv::ForLog(orv::Latin1ToUtf8(texto))));
  }
}

void TCanalAT::ByteRecibido(char c, std::vector<std::string>& recibidas) {
  if (c == CR || c == LF) {
    // A line ends at CR or LF; the empty lines between the two are nothing.
    const std::string linea = orv::Trim(pendiente_);
    pendiente_.clear();
    if (!linea.empty()) {
      recibidas.push_back(linea);
      LineaRecibida(linea);
    }
    return;
  }
  if (c == '>' && espera_prompt_ && !en_curso_.empty() && orv::Trim(pendiente_).empty()) {
    // The SMS text prompt comes without a line end.
    respuesta_.final = ">";
    pendiente_.clear();
    return;
  }
  if (static_cast<unsigned char>(c) < 0x20) return;  // other control bytes mean nothing
  pendiente_ += c;
  Acotar(pendiente_, kMaxBuffer);
}

bool TCanalAT::NoSolicitado(const std::string& linea) {
  for (const TNoSolicitadoAT& n : no_solicitados_) {
    if (n.entera ? linea != n.patron : !linea.starts_with(n.patron)) continue;
    if (n.de_la_consulta && LaPideElComando(linea, en_curso_) && n.de_la_consulta(linea))
      return false;
    if (n.manejador) n.manejador(linea);
    return true;
  }
  return EsAvisoSinDestino(linea, en_curso_);
}

void TCanalAT::LineaRecibida(const std::string& linea) {
  if (NoSolicitado(linea)) return;
  // A line nobody asked for (a late answer, an orphan "OK") is dropped; so is what follows
  // the final result of the answer in flight.
  if (en_curso_.empty() || respuesta_.Terminada()) return;
  if (linea == en_curso_ && respuesta_.lineas.empty() && !ok_pendiente_) {
    respuesta_.eco = linea;  // the command's echo
    Acotar(respuesta_.eco, kMaxBuffer);
    return;
  }
  if (ok_pendiente_) {
    // The "OK" was a message's text: more of the listing followed it.
    ok_pendiente_ = false;
    AnadirLinea("OK");
  }
  if (listado_ && linea == "OK") {
    ok_pendiente_ = true;
    hora_ok_ = reloj_.Monotonic();
    return;
  }
  if (EsResultadoFinal(linea, en_curso_, final_propio_)) {
    // A maker's own final result is also the answer's information.
    if (!EsResultadoFinal(linea, en_curso_)) respuesta_.lineas.push_back(linea);
    respuesta_.final = linea;
    return;
  }
  AnadirLinea(linea);
}

void TCanalAT::AnadirLinea(const std::string& linea) {
  bytes_respuesta_ += linea.size();
  if (bytes_respuesta_ <= kMaxLista) respuesta_.lineas.push_back(linea);
}
