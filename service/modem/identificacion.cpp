// TModem: who the terminal is, and the set-up commands it gets. What differs between
// makers is in the makers' table (common/fabricantes.h).
#include "service/modem/modem.h"
#include "service/modem/modem_helpers.h"

void TModem::FijarFabricante(std::string nombre) {
  Fabricante_ = std::move(nombre);
  const orv::TFabricante* f = fabricante();
  canal_.FijarFinalPropio(f ? std::string(f->final_extra) : std::string());
}

void TModem::IdentificarModem() {
  for (int intento = 0; intento < 3 && Fabricante_.empty(); ++intento) {
    if (intento > 0) Esperar(100);
    if (Comando("AT+CGMI")) FijarFabricante(FabricanteDeCGMI(Respuesta().lineas));
  }
  if (Fabricante_.empty()) return;
  Modelo_.clear();
  if (Comando("AT+CGMR")) {
    const TModeloFirmware mf = ModeloDeCGMR(Respuesta().lineas);
    Modelo_ = mf.modelo;
    FirmWare_ = mf.firmware;
  }
  if (Modelo_.empty() && Comando("AT+CGMM")) Modelo_ = TextoDeConsulta(Respuesta().lineas);
  Modelo_ = Fabricante_ + " " + Modelo_;
  if (Comando("AT+CGSN")) imei_ = TextoDeConsulta(Respuesta().lineas);
}

void TModem::ComprobarVelocidad() {
  if (!Comando("AT+IPR?") || VelocidadAutomaticaDeIPR(Respuesta().lineas)) return;
  if (Comando("AT+IPR=0")) Comando("AT&W", kEsperaRespuesta);
}

void TModem::ConfigurarLineas() {
  const orv::TFabricante* f = fabricante();
  Comando("AT+IFC=2,2");
  Comando("AT&C1");
  if (!(f && f->sin_and_d1)) Comando("AT&D1");
  if (!(f && f->sin_cbst)) Comando("AT+CBST=0,0,1");
}

void TModem::ConfigurarSMS() {
  Comando("AT+CMGF=1", kEsperaRespuesta);
  Comando("AT+CPMS=\"SM\"", kEsperaRespuesta);
  Comando("AT+CSCS=\"8859-1\"");
}

bool TModem::DesactivarEco() {
  return Comando("ATE0");
}
bool TModem::DesactivarAutoRespuesta() {
  return Comando("ATS0=0");
}
bool TModem::DesactivarLlamadaEspera() {
  return Comando("AT+CCWA=0");
}
bool TModem::ActivarCOLP() {
  return Comando("AT+COLP=1");
}
bool TModem::FijarATX(int n) {
  return Comando("ATX" + std::to_string(n));
}

bool TModem::FijarDialMode(int n) {
  const orv::TFabricante* f = fabricante();
  return f && f->dial_mode && Comando("AT#DIALMODE=" + std::to_string(n));
}

bool TModem::DesactivarURC() {
  const orv::TFabricante* f = fabricante();
  return f && f->urc_apagable && Comando("AT+CIURC=0", kEsperaRespuesta);
}

bool TModem::ActivarCLIP() {
  return Comando("AT+CLIP=1");
}
bool TModem::ActivarErroresExtendidos() {
  return Comando("AT+CMEE=1");
}

bool TModem::ActivarDeteccionSIM() {
  return Comando("AT+CSDT=1");
}
