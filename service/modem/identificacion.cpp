// TModem: who the terminal is, and the set-up commands it gets. What differs between
// makers is in the makers' table (common/fabricantes.h).
#include "service/modem/modem.h"
#include "service/modem/modem_helpers.h"

void TModem::IdentificarModem() {
  for (int intento = 0; intento < 3 && Fabricante.empty(); ++intento) {
    if (intento > 0) Esperar(100);
    if (Comando("AT+CGMI", "OK")) Fabricante = FabricanteDeCGMI(respuesta.lineas);
  }
  if (Fabricante.empty()) return;
  Modelo.clear();
  if (Comando("AT+CGMR", "OK")) {
    const TModeloFirmware mf = ModeloDeCGMR(respuesta.lineas);
    Modelo = mf.modelo;
    FirmWare = mf.firmware;
  }
  if (Modelo.empty() && Comando("AT+CGMM", "OK")) Modelo = cad_ant;
  Modelo = Fabricante + " " + Modelo;
  if (Comando("AT+CGSN", "OK")) imei = cad_ant;
}

void TModem::ComprobarVelocidad() {
  if (!Comando("AT+IPR?", "OK") || cad_ant == "+IPR: 0") return;
  Comando("AT+IPR=0", "OK");
  if (cad == "OK") Comando("AT&W", "*");
}

void TModem::ConfigurarLineas() {
  const orv::TFabricante* f = fabricante();
  Comando("AT+IFC=2,2", "OK");
  Comando("AT&C1", "OK");
  if (!(f && f->sin_and_d1)) Comando("AT&D1", "OK");
  if (!(f && f->sin_cbst)) Comando("AT+CBST=0,0,1", "OK");
}

void TModem::ConfigurarSMS() {
  Comando("AT+CMGF=1", "*");
  Comando("AT+CPMS=\"SM\"", "*");
  Comando("AT+CSCS=\"8859-1\"", "OK");
}

bool TModem::DesactivarEco() {
  return Comando("ATE0", "OK");
}
bool TModem::DesactivarAutoRespuesta() {
  return Comando("ATS0=0", "OK");
}
bool TModem::DesactivarLlamadaEspera() {
  return Comando("AT+CCWA=0", "OK");
}
bool TModem::ActivarCOLP() {
  return Comando("AT+COLP=1", "OK");
}
bool TModem::FijarATX(int n) {
  return Comando("ATX" + std::to_string(n), "OK");
}

bool TModem::FijarDialMode(int n) {
  const orv::TFabricante* f = fabricante();
  return f && f->dial_mode && Comando("AT#DIALMODE=" + std::to_string(n), "OK");
}

bool TModem::DesactivarURC() {
  const orv::TFabricante* f = fabricante();
  return f && f->urc_apagable && Comando("AT+CIURC=0", "*");
}

bool TModem::ActivarCLIP() {
  return Comando("AT+CLIP=1", "OK");
}
bool TModem::ActivarErroresExtendidos() {
  return Comando("AT+CMEE=1", "OK");
}

bool TModem::ActivarDeteccionSIM() {
  return Comando("AT+CSDT=1", "OK");
}
