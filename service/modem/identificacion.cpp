// TModem: who the terminal is, and the set-up commands it gets, as tables of steps. What
// differs between makers is in the makers' table (common/fabricantes.h).
#include "service/modem/modem.h"
#include "service/modem/modem_helpers.h"

void TModem::FijarFabricante(std::string nombre) {
  Fabricante_ = std::move(nombre);
  const orv::TFabricante* f = fabricante();
  canal_.FijarFinalPropio(f ? std::string(f->final_extra) : std::string());
}

void TModem::DesactivarEco() {
  static constexpr TPaso kEco{.comando = "ATE0"};
  Paso(kEco);
}

void TModem::IdentificarModem() {
  // The maker first: asked until one of the table is named.
  static constexpr TPaso kFabricante{.comando = "AT+CGMI", .intentos = 3};
  Paso(kFabricante, [this](const TRespuestaAT& r) {
    FijarFabricante(FabricanteDeCGMI(r.lineas));
    return !Fabricante_.empty();
  });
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

void TModem::DesactivarURC() {
  // Only makers whose start-up banner can be silenced get it.
  static constexpr TPaso kSinAvisos{.comando = "AT+CIURC=0",
                                    .espera = kEsperaRespuesta,
                                    .solo_si = &orv::TFabricante::urc_apagable};
  Paso(kSinAvisos);
}

void TModem::ComprobarVelocidad() {
  if (!Comando("AT+IPR?") || VelocidadAutomaticaDeIPR(Respuesta().lineas)) return;
  if (Comando("AT+IPR=0")) Comando("AT&W", kEsperaRespuesta);
}

void TModem::Configurar() {
  static constexpr TPaso kAjustes[] = {
      {.comando = "AT+COLP=1"},
      // The caller's number comes with the ring (a caller who hangs up after one ring keeps
      // it), and errors come with their codes; a terminal that refuses either still serves.
      {.comando = "AT+CLIP=1", .resultado = &TModem::clip_activo_},
      {.comando = "AT+CMEE=1"},
      {.comando = "ATX1"},
      {.comando = "AT#DIALMODE=0", .solo_si = &orv::TFabricante::dial_mode},
      {.comando = "ATS0=0"},     // no automatic answer
      {.comando = "AT+CCWA=0"},  // no call waiting
      // The lines.
      {.comando = "AT+IFC=2,2"},
      {.comando = "AT&C1"},
      {.comando = "AT&D1", .salvo_si = &orv::TFabricante::sin_and_d1},
      {.comando = "AT+CBST=0,0,1", .salvo_si = &orv::TFabricante::sin_cbst},
      // Text messages in Latin-1, on the SIM.
      {.comando = "AT+CMGF=1", .espera = kEsperaRespuesta},
      {.comando = "AT+CPMS=\"SM\"", .espera = kEsperaRespuesta},
      {.comando = "AT+CSCS=\"8859-1\""},
  };
  Pasos(kAjustes);
}
