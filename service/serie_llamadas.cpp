// TModem: incoming calls. A ring in the watched state is read (AT+CLCC), optionally
// answered, hung up and stored as a contact.
#include "common/text.h"
#include "service/frases.h"
#include "service/modem_helpers.h"
#include "service/serie.h"

void TModem::LineaRecibida(const std::string& linea) {
  if (linea == "RING") {
    timbre_pendiente_ = true;
  } else if (linea.rfind("+CLIP:", 0) == 0) {
    timbre_pendiente_ = true;
    const std::string numero = NumeroDeCLIP(linea);
    if (!numero.empty()) numero_clip_ = numero;
  }
}

void TModem::OlvidarTimbres() {
  timbre_pendiente_ = false;
  numero_clip_.clear();
}

void TModem::LeerLlamada() {
  for (int intento = 0; intento < 3 && telefono.empty(); ++intento) {
    if (intento > 0) Esperar(100);
    if (Comando("AT+CLCC", "OK") && cad_ant.find("+CLCC: ") != std::string::npos) {
      telefono = orv::Latin1ToUtf8(ExtraerTelefono(cad_ant));
      return;
    }
  }
}

bool TModem::Descolgar() {
  return Comando("ATA", "");
}

bool TModem::Colgar() {
  ConsultarModem();
  return Comando("ATH", "*");
}

void TModem::AtenderLlamada() {
  const int16_t vigilando = EstadoModem_;  // 2, or 6 with low coverage
  SetMensajeEstado("Llamada entrante ...");
  ++cuenta_llamadas;
  frec_cobertura = 0;
  SetIcono(6);
  SetEstado(3);
  telefono.clear();
  try {
    LeerLlamada();
    // The caller may have given up before AT+CLCC: the caller id line still named them.
    if (telefono.empty()) telefono = orv::Latin1ToUtf8(numero_clip_);
    if (config_.Check_descolgar) {
      Descolgar();
      SetIcono(4);
      SetMensajeEstado("Descolgando ...");
      Esperar(2000);
    }
    Colgar();
    // Rings heard while this call was handled were this call's.
    OlvidarTimbres();
    // Back to watching, unless the line was lost meanwhile (then the search starts over).
    if (EstadoModem_ == 3) SetEstado(vigilando);
    AnotarLog("Contacto desde teléfono " + telefono + " en terminal " + numeroSIM);
    if (!deps_.grabar(puerto_, telefono, numeroSIM, flog_))
      AnotarLog("Error al insertar registro en BBDD");
  } catch (const std::exception& e) {
    AnotarLog(std::string("Error en AtenderLlamada: ") + e.what());
  }
  // A handling that failed half-way goes back to watching instead of idling in state 3.
  if (EstadoModem_ == 3) {
    OlvidarTimbres();
    SetEstado(vigilando);
  }
}
