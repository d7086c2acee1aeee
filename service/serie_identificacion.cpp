// TModem: who the terminal is, and the set-up commands it gets. What differs between
// makers is in one table.
#include <string_view>

#include "service/modem_helpers.h"
#include "service/serie.h"

namespace {

// What each maker lacks or needs of the common set-up.
struct TFabricante {
  std::string_view nombre;
  bool dial_mode;     // "AT#DIALMODE=0"
  bool sin_and_d1;    // no "AT&D1"
  bool sin_cbst;      // no "AT+CBST=0,0,1"
  bool urc_apagable;  // "AT+CIURC=0" silences the "Call Ready" banner
};

constexpr TFabricante kFabricantes[] = {
    {"WAVECOM", false, false, false, false},
    {"SIMCOM", false, false, false, true},
    {"TELIT", true, true, false, false},
    {"QUECTEL", false, false, true, false},
};

// Matches the whole name, case included. The result points into the table and is nullptr for a
// maker not listed, or one not identified yet, so callers test it first.
const TFabricante* Buscar(const std::string& nombre) {
  for (const TFabricante& f : kFabricantes)
    if (f.nombre == nombre) return &f;
  return nullptr;
}

}  // namespace

// Asks for the maker up to three times and stops at the first name read. Without one it returns
// before touching Modelo, FirmWare and imei; a maker already known is not asked again.
void TModem::IdentificarModem() {
  for (int intento = 0; intento < 3 && Fabricante.empty(); ++intento) {
    if (intento > 0) Esperar(100);
    if (Comando("AT+CGMI", "OK")) Fabricante = FabricanteDeCGMI(cad_ant);
  }
  if (Fabricante.empty()) return;
  Modelo.clear();
  if (Comando("AT+CGMR", "OK")) {
    const TModeloFirmware mf = ModeloDeCGMR(cad_ant);
    Modelo = mf.modelo;
    FirmWare = mf.firmware;
  }
  if (Modelo.empty() && Comando("AT+CGMM", "OK")) Modelo = cad_ant;
  Modelo = Fabricante + " " + Modelo;
  if (Comando("AT+CGSN", "OK")) imei = cad_ant;
}

void TModem::ComprobarVelocidad() {
  // Nothing is written when the rate is already automatic (0) or cannot be read, which spares a
  // needless save with AT&W.
  if (!Comando("AT+IPR?", "OK") || cad_ant == "+IPR: 0") return;
  Comando("AT+IPR=0", "OK");
  if (cad == "OK") Comando("AT&W", "*");
}

// A maker outside the table gets the whole common set-up: a null row skips nothing. TELIT alone
// goes without AT&D1, QUECTEL alone without AT+CBST.
void TModem::ConfigurarLineas() {
  const TFabricante* f = Buscar(Fabricante);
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

// The opposite default to ConfigurarLineas: a null row sends nothing. False means either that the
// table gives the maker no such command or that the command failed.
bool TModem::FijarDialMode(int n) {
  const TFabricante* f = Buscar(Fabricante);
  return f && f->dial_mode && Comando("AT#DIALMODE=" + std::to_string(n), "OK");
}

bool TModem::DesactivarURC() {
  const TFabricante* f = Buscar(Fabricante);
  return f && f->urc_apagable && Comando("AT+CIURC=0", "*");
}

bool TModem::ActivarDeteccionSIM() {
  return Comando("AT+CSDT=1", "OK");
}
