// What differs between the makers of the terminals this gateway drives: how each names
// itself, the commands and answer layouts that are its own, and the final results it adds
// to the standard ones. The modem driver reads this table. The terminal simulator keeps its
// own facts about each maker (tools/gsm_simulator/makers.h), and tests/makers holds this
// table against them, so a wrong row here fails a test instead of being agreed by both.
#pragma once

#include <span>
#include <string_view>

namespace orv {

struct TFabricante {
  // Name the driver gives the maker: the text searched in capitals in the answer to AT+CGMI.
  std::string_view nombre;
  // Usual identification answers: AT+CGMI, AT+CGMM, AT+CGMR, AT+CGSN.
  std::string_view cgmi, cgmm, cgmr, imei;
  // Served in production; the others only with the development marker.
  bool sin_marca_desarrollo;

  // SIM presence query, and how its answer says "present": a ",1" in its lines (SIMCOM's
  // +CSMINS, QUECTEL's +QSIMSTAT) or no ERROR (AT+CPIN?). Empty: never present.
  std::string_view comando_sim;
  bool sim_por_coma_uno;
  // Card serial.
  std::string_view comando_ccid;
  // PIN protection query: AT+CLCK="SC",2 (answer "+CLCK: 0") or WAVECOM's AT+CLCK?, whose
  // answer lists ("SC",0) among the other locks.
  std::string_view comando_bloqueo_pin;
  bool bloqueo_pin_en_lista;
  // PIN entry: the code quoted or bare; no entry when both are false.
  bool pin_entre_comillas, pin_sin_comillas;
  // Attempts left ("" when the maker has no such query) and which fields of its answer
  // (1-based) count the PIN's and the PUK's ("+CPINC: 3,3,10,10", "+SPIC: 3,3,10,10": the
  // first and the third).
  std::string_view comando_intentos;
  int campo_intentos_pin, campo_intentos_puk;
  // AT+CSPN? names the operator (tried before AT+COPS?).
  bool operador_por_cspn;

  // Set-up.
  bool dial_mode;     // "AT#DIALMODE=0"
  bool sin_and_d1;    // no "AT&D1"
  bool sin_cbst;      // no "AT+CBST=0,0,1"
  bool urc_apagable;  // "AT+CIURC=0" silences the "Call Ready" banner

  // A further final result of this maker: an answer line beginning with it ends the
  // exchange (WAVECOM answers AT+CPIN? with "+CPIN: READY" and no "OK"). Empty: none.
  std::string_view final_extra;

  // Commands (names after "AT") that only this maker's firmware knows.
  std::span<const std::string_view> comandos_propios;
};

// The makers known, in the order AT+CGMI answers are searched.
std::span<const TFabricante> Fabricantes();

// The maker named `nombre` (as the driver names it), or nullptr.
const TFabricante* BuscarFabricante(std::string_view nombre);

}  // namespace orv
