/*
 * Holds a fixed table of modem profiles, one per maker: identification strings, the AT commands to
 * use and flags for how dialects differ. Callers either walk the whole table or look up one entry
 * by name; both ways give read-only access to the same entries, not copies. The table is built at
 * compile time and never changes, so threads can read it without locking and pointers into it stay
 * valid while the program runs.
 */
#include "common/fabricantes.h"

#include <array>

namespace orv {
namespace {

// Written without the "AT" prefix or the query mark: "AT+CSMINS?" in the table is "+CSMINS" here.
// These lists must stay above the table, whose initializers refer to them.
constexpr std::string_view kPropiosSimcom[] = {"+CSMINS", "+SPIC", "+CIURC", "+CSDT", "+CCID"};
constexpr std::string_view kPropiosWavecom[] = {"+CPINC", "+CCID"};
constexpr std::string_view kPropiosTelit[] = {"#CCID", "#DIALMODE"};
constexpr std::string_view kPropiosQuectel[] = {"+QSIMSTAT", "+CCID"};

// A fifth entry needs the count raised too, or the build fails; a count above the entries written
// would leave a default-filled one that callers also see. Designated initializers must follow the
// field order of TFabricante. Where comando_intentos is empty, both campo_intentos values are 0.
constexpr std::array<TFabricante, 4> kFabricantes = {{
    {.nombre = "WAVECOM",
     .cgmi = "WAVECOM MODEM",
     .cgmm = "MULTIBAND  900E  1800",
     .cgmr = "651b09gg.Q2406B 1266500 070503 17:06",
     .imei = "353358011234569",
     .sin_marca_desarrollo = true,
     .comando_sim = "AT+CPIN?",
     .sim_por_coma_uno = false,
     .comando_ccid = "AT+CCID",
     .comando_bloqueo_pin = "AT+CLCK?",
     .bloqueo_pin_en_lista = true,
     .pin_entre_comillas = true,
     .pin_sin_comillas = false,
     .comando_intentos = "AT+CPINC",
     .campo_intentos_pin = 1,
     .campo_intentos_puk = 3,
     .operador_por_cspn = false,
     .dial_mode = false,
     .sin_and_d1 = false,
     .sin_cbst = false,
     .urc_apagable = false,
     .final_extra = "+CPIN:",
     .comandos_propios = kPropiosWavecom},
    {.nombre = "SIMCOM",
     .cgmi = "SIMCOM_Ltd",
     .cgmm = "SIMCOM_SIM300D",
     .cgmr = "Revision:1418B04SIM300D",
     .imei = "356938035643809",
     .sin_marca_desarrollo = true,
     .comando_sim = "AT+CSMINS?",
     .sim_por_coma_uno = true,
     .comando_ccid = "AT+CCID",
     .comando_bloqueo_pin = "AT+CLCK=\"SC\",2",
     .bloqueo_pin_en_lista = false,
     .pin_entre_comillas = false,
     .pin_sin_comillas = true,
     .comando_intentos = "AT+SPIC",
     .campo_intentos_pin = 1,
     .campo_intentos_puk = 3,
     .operador_por_cspn = true,
     .dial_mode = false,
     .sin_and_d1 = false,
     .sin_cbst = false,
     .urc_apagable = true,
     .final_extra = "",
     .comandos_propios = kPropiosSimcom},
    {.nombre = "TELIT",
     .cgmi = "Telit",
     .cgmm = "GL865-QUAD",
     .cgmr = "10.00.146",
     .imei = "356156040000010",
     .sin_marca_desarrollo = false,
     .comando_sim = "AT+CPIN?",
     .sim_por_coma_uno = false,
     .comando_ccid = "AT#CCID",
     .comando_bloqueo_pin = "AT+CLCK=\"SC\",2",
     .bloqueo_pin_en_lista = false,
     .pin_entre_comillas = false,
     .pin_sin_comillas = false,
     .comando_intentos = "",
     .campo_intentos_pin = 0,
     .campo_intentos_puk = 0,
     .operador_por_cspn = false,
     .dial_mode = true,
     .sin_and_d1 = true,
     .sin_cbst = false,
     .urc_apagable = false,
     .final_extra = "",
     .comandos_propios = kPropiosTelit},
    {.nombre = "QUECTEL",
     .cgmi = "Quectel",
     .cgmm = "M66",
     .cgmr = "Revision: M66FAR01A12",
     .imei = "862057030000019",
     .sin_marca_desarrollo = false,
     .comando_sim = "AT+QSIMSTAT?",
     .sim_por_coma_uno = true,
     .comando_ccid = "AT+CCID",
     .comando_bloqueo_pin = "AT+CLCK=\"SC\",2",
     .bloqueo_pin_en_lista = false,
     .pin_entre_comillas = false,
     .pin_sin_comillas = false,
     .comando_intentos = "",
     .campo_intentos_pin = 0,
     .campo_intentos_puk = 0,
     .operador_por_cspn = false,
     .dial_mode = false,
     .sin_and_d1 = false,
     .sin_cbst = true,
     .urc_apagable = false,
     .final_extra = "",
     .comandos_propios = kPropiosQuectel},
}};

}  // namespace

std::span<const TFabricante> Fabricantes() {
  return kFabricantes;
}

// Exact, case-sensitive match: "TELIT" finds its entry, "Telit" gives null, so callers must check
// the result.
const TFabricante* BuscarFabricante(std::string_view nombre) {
  // The reference matters: the address returned is that of the table's entry, whereas a copy would
  // die with the loop.
  for (const TFabricante& f : kFabricantes)
    if (f.nombre == nombre) return &f;
  return nullptr;
}

}  // namespace orv
