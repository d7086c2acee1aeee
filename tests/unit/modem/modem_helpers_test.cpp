#include "service/modem/modem_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/fabricantes.h"
#include "common/text.h"
#include "service/modem/estados_modem.h"

namespace {

// Answers as the line parser leaves them: the information lines before the final result, in
// order, each trimmed. Rows named after a terminal are answers that terminal gave.
using Lineas = std::vector<std::string>;

std::string Mostrar(const Lineas& lineas) {
  std::string r;
  for (const std::string& l : lineas) r += "[" + l + "]";
  return r;
}

TEST(ModemHelpers, FabricanteDeCGMI) {
  const struct {
    Lineas lineas;
    const char* fabricante;
  } cases[] = {
      {{"SIMCOM_Ltd"}, "SIMCOM"},  // SIMCOM SIM800L
      {{"SimCom_Ltd"}, "SIMCOM"},
      {{"WAVECOM MODEM"}, "WAVECOM"},  // Wavecom Q2406B
      {{"Wavecom Wireless CPU"}, "WAVECOM"},
      {{"Telit"}, "TELIT"},  // Telit GL865
      {{"Quectel_Ltd"}, "QUECTEL"},
      {{"Quectel"}, "QUECTEL"},  // Quectel M95
      {{"Manufacturer:", "quectel"}, "QUECTEL"},
      {{"Quectel for WAVECOM"}, "WAVECOM"},  // makers are tried in the table's order
      {{"Telit / Quectel"}, "TELIT"},
      {{"huawei"}, ""},  // Huawei E173: not a maker this gateway drives
      {{"SIM COM"}, ""},
      {{"TELI"}, ""},
      {{"TEL", "IT"}, ""},  // a name is not read across lines
      {{}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FabricanteDeCGMI(c.lineas), c.fabricante) << Mostrar(c.lineas);
}

TEST(ModemHelpers, FabricanteDeCGMIKnowsEveryMakerOfTheTable) {
  for (const orv::TFabricante& f : orv::Fabricantes()) {
    EXPECT_EQ(FabricanteDeCGMI({std::string(f.cgmi)}), f.nombre) << f.cgmi;
    EXPECT_EQ(FabricanteDeCGMI({"Manufacturer: " + orv::ToLowerAscii(f.nombre)}), f.nombre);
  }
}

TEST(ModemHelpers, ModeloDeCGMR) {
  const struct {
    Lineas lineas;
    const char* modelo;
    const char* firmware;
  } cases[] = {
      // The firmware is the text before the code less one character, "Revision:" removed.
      {{"Revision:1418B04SIM300D"}, "300D", "1418B0"},
      {{"Revision:1418B04sim300d"}, "300D", "1418B0"},
      {{"Revision:1008B13SIM300C"}, "300C", "1008B1"},
      {{"Revision:1418B04SIM300D", "extra"}, "300D", "1418B0"},
      {{"R7.43.0.201003231607.FSU001 2131984 032310 16:07"}, "SUPREME", "R7.43.0.201003231607"},
      {{"R6.60.0.201006011127.Q2406B 1234567 060110 11:27"}, "WISMO", "R6.60.0.201006011127"},
      {{"ABCSIM300D/SIM300C"}, "300C", "ABCSIM300D"},            // codes tried in table order
      {{"REVISION:1418B04SIM300D"}, "300D", "REVISION:1418B0"},  // only this exact case goes
      {{"Revision:Revision:12SIM300D"}, "300D", "Revision:1"},   // only the first goes
      {{"Revision: M66SIM300D"}, "300D", " M6"},                 // a code beats "Revision: M66"
      {{"SIM300D"}, "300D", ""},                                 // code first: nothing before
      {{"xSIM300D"}, "300D", ""},
      {{"xySIM300D"}, "300D", "x"},
      // "Revision: M66": the rest of the answer in capitals, lines joined by CR LF.
      {{"Revision: M66FAR01A12"}, "M66", "FAR01A12"},
      {{"revision: m66far01a12"}, "M66", "FAR01A12"},
      {{"Revision: M66"}, "M66", ""},
      {{"Build x", "Revision: M66FAR02A08"}, "M66", "BUILD X\r\nFAR02A08"},
      // No code: model unknown, firmware as answered.
      {{"Revision:1418B04SIM800L24"}, "", "Revision:1418B04SIM800L24"},  // SIMCOM SIM800L
      {{"Revision: M95FAR02A08"}, "", "Revision: M95FAR02A08"},          // Quectel M95
      {{"Revision: EC25EFAR06A03M4G"}, "", "Revision: EC25EFAR06A03M4G"},
      {{"Revision:M66FAR01A12"}, "", "Revision:M66FAR01A12"},
      {{"Revision: M6"}, "", "Revision: M6"},
      {{"SIM300"}, "", "SIM300"},
      {{"Revision:"}, "", "Revision:"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    const TModeloFirmware r = ModeloDeCGMR(c.lineas);
    EXPECT_EQ(r.modelo, c.modelo) << Mostrar(c.lineas);
    EXPECT_EQ(r.firmware, c.firmware) << Mostrar(c.lineas);
  }
}

// Queries answered by one text: the first line is it, whole.
TEST(ModemHelpers, TextoDeConsulta) {
  const struct {
    const char* nombre;
    Lineas lineas;
    const char* texto;
  } casos[] = {
      {"SIMCOM SIM800L CGSN", {"356938035643809"}, "356938035643809"},
      {"Wavecom Q2406B CGMM", {"MULTIBAND  900E  1800"}, "MULTIBAND  900E  1800"},
      {"Quectel M95 CGMM", {"M95"}, "M95"},
      {"with its own prefix", {"+CGSN: 356938035643809"}, "+CGSN: 356938035643809"},
      {"two lines", {"M95", "Quectel"}, "M95"},
      {"nothing", {}, ""},
  };
  for (const auto& c : casos) EXPECT_EQ(TextoDeConsulta(c.lineas), c.texto) << c.nombre;
}

TEST(ModemHelpers, VelocidadAutomaticaDeIPR) {
  const struct {
    const char* nombre;
    Lineas lineas;
    bool automatica;
  } casos[] = {
      {"SIMCOM SIM800L IPR? automatic", {"+IPR: 0"}, true},
      {"Wavecom Q2406B IPR? fixed", {"+IPR: 115200"}, false},
      {"Quectel M95 IPR? fixed", {"+IPR: 9600"}, false},
      {"no blank", {"+IPR:0"}, true},
      {"more fields", {"+IPR: 0,1"}, false},
      {"not a number", {"+IPR: auto"}, false},
      {"another line too", {"+IPR: 0", "+IPR: 0"}, false},
      {"another answer", {"+ICF: 0"}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : casos)
    EXPECT_EQ(VelocidadAutomaticaDeIPR(c.lineas), c.automatica) << c.nombre;
}

TEST(ModemHelpers, IccidDeCCID) {
  const struct {
    Lineas lineas;
    bool telit;
    const char* iccid;
  } cases[] = {
      {{"+CCID: \"89340123456789012345\""}, false, "89340123456789012345"},  // Wavecom Q2406B
      {{"+CCID: \"8934012345678901234\""}, false, "8934012345678901234"},
      {{"+CCID: \"893401234567890123\""}, false, ""},     // 18 digits
      {{"+CCID: \"893401234567890123456\""}, false, ""},  // 21 digits
      {{"+CCID: \"89340123456789012345\",1"}, false, "89340123456789012345"},
      {{"89340123456789012345"}, false, "89340123456789012345"},  // SIMCOM SIM800L: bare
      {{"8934012345678901234F"}, false, "8934012345678901234F"},
      {{"+CCID: 89340123456789012345"}, false, ""},  // no quotes: the whole line counts
      {{"+CCID: \"89340123456789012345"}, false, "89340123456789012345"},  // no closing quote
      {{"+CCID: \"\""}, false, ""},
      {{"\""}, false, ""},
      {{}, false, ""},
      // SIMCOM SIM800L with its "SMS Ready" banner arriving first.
      {{"SMS Ready", "89340123456789012345"}, false, "89340123456789012345"},
      {{"+CCID: \"123\"", "+CCID: \"89340123456789012345\""}, false, "89340123456789012345"},
      {{"#CCID: 89390100001234567890"}, true, "89390100001234567890"},  // Telit GL865
      {{"#CCID:  8934012345678901234  "}, true, "8934012345678901234"},
      {{"#CCID: 123"}, true, "123"},  // taken as answered
      {{"#CCID: "}, true, ""},
      {{"#CCID"}, true, ""},
      {{"+CCID: \"89340123456789012345\""}, true, ""},
      {{}, true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IccidDeCCID(c.lineas, c.telit), c.iccid) << Mostrar(c.lineas) << " telit=" << c.telit;
}

TEST(ModemHelpers, NumeroDeCPBR) {
  const struct {
    Lineas lineas;
    const char* numero;
  } cases[] = {
      {{"+CPBR: 1,\"+34600111222\",145,\"NUM. PROPIO\""}, "+34600111222"},
      {{"+CPBR: 1,\"600111222\",129,\"\""}, "600111222"},
      {{"+CPBR: 1,\" 600111222 \",129"}, "600111222"},
      {{"+CPBR: 1,\"600111222\",129", "+CPBR: 2,\"600333444\",129"}, "600111222"},
      {{"+CPBR: 1,\"\",129,\"\""}, ""},  // empty entry
      {{"+CPBR: 1,\"600111222\""}, ""},  // no type after the number
      {{"+CPBR: 1,\"600111222"}, ""},    // cut short
      {{"+CPBR: 1,\""}, ""},
      {{"+CPBR: 1,600111222,129"}, ""},
      {{"+CPBR: 2,\"600111222\",129"}, ""},
      {{"+CPBR:1,\"600111222\",129"}, ""},
      {{"+cpbr: 1,\"600111222\",129"}, ""},
      {{"+CPBR: 01x,\"600111222\",129"}, ""},
      {{}, ""},
      // SIMCOM SIM800L, entry 1 named like the old phone books did.
      {{"+CPBR: 1,\"+34600111222\",145,\"Propio\""}, "+34600111222"},
  };
  for (const auto& c : cases) EXPECT_EQ(NumeroDeCPBR(c.lineas), c.numero) << Mostrar(c.lineas);
}

TEST(ModemHelpers, NumeroDeCNUM) {
  const struct {
    Lineas lineas;
    const char* numero;
  } cases[] = {
      {{"+CNUM: \"\",\"+34600111222\",145"}, "+34600111222"},
      {{"+CNUM: \"Voice\",\"600111222\",129,7,4"}, "600111222"},
      {{"+CNUM: ,\"600111222\",129"}, "600111222"},
      {{"+CNUM: \"\",\" 600111222\",129"}, "600111222"},
      {{"+CNUM: \"\",\"600111222\",129", "+CNUM: \"\",\"600333444\",129"}, "600111222"},
      {{",\"600111222\",129"}, ""},  // nothing before the number's field
      {{"+CNUM: \"Voice\",\"\",129"}, ""},
      {{"+CNUM: \"\",\"600111222"}, ""},
      {{"+CNUM: \"\",\"600111222\""}, ""},
      {{"+CNUM: \"Voice\""}, ""},
      {{"+CNUM: "}, ""},
      {{}, ""},
      {{"+CNUM: \"\",\"+34600111222\",145,7,4"}, "+34600111222"},  // SIMCOM SIM800L
      // Quectel M95: the voice line without a number, the data line with one.
      {{"+CNUM: \"Voice\",\"\",129", "+CNUM: \"Data\",\"600111222\",129"}, "600111222"},
      {{"+CNUM: \"Ana, casa\",\"600111222\",129"}, "600111222"},  // a comma in the name
  };
  for (const auto& c : cases) EXPECT_EQ(NumeroDeCNUM(c.lineas), c.numero) << Mostrar(c.lineas);
}

TEST(ModemHelpers, EstadoPinDeCPIN) {
  const struct {
    const char* final;
    Lineas lineas;
    std::optional<TEstadoPin> pin;
  } cases[] = {
      {"OK", {"+CPIN: READY"}, TEstadoPin::kListo},  // SIMCOM SIM800L
      {"+CPIN: READY", {}, TEstadoPin::kListo},  // Wavecom Q2406B: the state is the final result
      {"OK", {"+CPIN: SIM PIN"}, TEstadoPin::kFaltaPin},
      {"OK", {"+CPIN: SIM PIN2"}, TEstadoPin::kFaltaPin},
      {"OK", {"+CPIN: SIM PUK"}, TEstadoPin::kFaltaPuk},
      {"OK", {"+CPIN: SIM PUK2"}, TEstadoPin::kFaltaPuk},
      {"+CPIN: SIM BLOCK", {}, TEstadoPin::kBloqueada},
      {"ERROR", {"+CPIN: READY"}, TEstadoPin::kSinSim},  // an error wins
      {"ERROR", {"+CPIN: SIM PUK"}, TEstadoPin::kSinSim},
      {"+CME ERROR: 10", {}, TEstadoPin::kSinSim},  // Telit GL865 with no card
      {"ERROR", {}, TEstadoPin::kSinSim},
      {"OK", {"+CME ERROR: 13", "+CPIN: READY"}, TEstadoPin::kSinSim},
      {"OK", {}, std::nullopt},
      {"OK", {"+CPIN: READ"}, std::nullopt},
      {"OK", {"+cpin: ready"}, std::nullopt},
      {"OK", {"+CPIN: PH-SIM PIN"}, std::nullopt},
      {"", {}, std::nullopt},
      // States in priority order, whatever line they are on.
      {"OK", {"+CPIN: SIM PIN", "+CPIN: READY"}, TEstadoPin::kListo},
      {"OK", {"+CPIN: SIM PIN", "+CPIN: SIM PUK"}, TEstadoPin::kFaltaPuk},
      {"OK", {"+CPIN: READY,1"}, TEstadoPin::kListo},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EstadoPinDeCPIN(c.final, c.lineas), c.pin) << c.final << " / " << Mostrar(c.lineas);
}

TEST(ModemHelpers, PinDesactivadoDeCLCK) {
  const struct {
    Lineas lineas;
    bool en_lista;
    bool desactivado;
  } cases[] = {
      {{"+CLCK: 0"}, false, true},  // SIMCOM SIM800L
      {{"+CLCK: 1"}, false, false},
      {{"+CLCK: 0", "+CLCK: 0"}, false, false},
      {{"+CLCK: 0,7"}, false, false},
      {{"+CLCK:(\"SC\",0)"}, false, false},
      {{}, false, false},
      {{"+CLCK: x"}, false, false},
      {{"+CMTI: \"SM\",2", "+CLCK: 0"}, false, true},  // an unsolicited line among them
      {{"+CLCK:(\"PS\",0),(\"SC\",0),(\"FD\",0),(\"PN\",0)"}, true, true},
      {{"+CLCK:(\"PS\",0),(\"SC\",1),(\"FD\",0),(\"PN\",0)"}, true, false},
      {{"+CLCK: (\"SC\",0)"}, true, true},
      {{"(\"SC\",0)"}, true, false},  // not a +CLCK answer
      {{"+CLCK: 0"}, true, false},
      {{"+CLCK:(\"SC\",0"}, true, false},
      {{}, true, false},
      // Wavecom Q2406B, every lock of its list.
      {{"+CLCK:(\"PS\",0),(\"SC\",0),(\"FD\",0),(\"PN\",0),(\"PU\",0),(\"PP\",0),(\"PC\",0)"},
       true,
       true},
      {{"+CLCK:(\"PS\",0),(\"SC\",1),(\"FD\",0),(\"PN\",0),(\"PU\",0),(\"PP\",0),(\"PC\",0)"},
       true,
       false},
      {{"+CLCK: (\"PS\",0)", "+CLCK: (\"SC\",0)"}, true, true},  // one lock a line
      {{"+CLCK:(\"SCX\",0),(\"SC\",1)"}, true, false},
      {{"+CLCK:(\"PS\",0),(\"SC\",x),(\"SC\",0)"}, true, false},  // unreadable: not off
  };
  for (const auto& c : cases)
    EXPECT_EQ(PinDesactivadoDeCLCK(c.lineas, c.en_lista), c.desactivado)
        << Mostrar(c.lineas) << " en_lista=" << c.en_lista;
}

// The caller asks only makers with a SIM query, with the table's reading of its answer.
bool PresenteSegunTabla(const std::string& fabricante, const std::string& final,
                        const Lineas& lineas) {
  const orv::TFabricante* f = orv::BuscarFabricante(fabricante);
  return f && !f->comando_sim.empty() && SimPresente(f->sim_por_coma_uno, final, lineas);
}

TEST(ModemHelpers, SimPresente) {
  const struct {
    const char* fabricante;
    const char* final;
    Lineas lineas;
    bool presente;
  } cases[] = {
      {"SIMCOM", "OK", {"+CSMINS: 0,1"}, true},  // SIMCOM SIM800L
      {"SIMCOM", "OK", {"+CSMINS: 0,0"}, false},
      {"SIMCOM", "OK", {"+CSMINS: 1,0"}, false},
      {"SIMCOM", "OK", {}, false},
      {"QUECTEL", "OK", {"+QSIMSTAT: 0,1"}, true},  // Quectel M95
      {"QUECTEL", "OK", {"+QSIMSTAT: 0,0"}, false},
      {"WAVECOM", "OK", {"+CPIN: READY"}, true},
      {"WAVECOM", "+CPIN: SIM PIN", {}, true},
      {"WAVECOM", "+CME ERROR: 10", {}, false},
      {"TELIT", "OK", {"+CPIN: SIM PUK"}, true},
      {"TELIT", "ERROR", {}, false},
      {"TELIT", "OK", {"+CSMINS: 0,1 ERROR"}, true},  // only the final result is looked at
      {"simcom", "OK", {"+CSMINS: 0,1"}, false},
      {"", "OK", {"+CSMINS: 0,1"}, false},
      {"HUAWEI", "OK", {"+CPIN: READY"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PresenteSegunTabla(c.fabricante, c.final, c.lineas), c.presente)
        << c.fabricante << " " << c.final << " / " << Mostrar(c.lineas);
}

TEST(ModemHelpers, SimPresenteByItsFlag) {
  EXPECT_TRUE(SimPresente(true, "ERROR", {"+CSMINS: 0,1"}));
  EXPECT_FALSE(SimPresente(true, "OK", {"+CSMINS: 0,0", "1"}));
  EXPECT_TRUE(SimPresente(true, "OK", {"+CSMINS: 0,0", "+CSMINS: 0,1"}));
  EXPECT_TRUE(SimPresente(false, "OK", {}));
  EXPECT_FALSE(SimPresente(false, "+CME ERROR: 10", {"+CPIN: READY"}));
}

TEST(ModemHelpers, IntentosQuedan) {
  // Command and fields as the maker table gives them; a maker not in it has none.
  const auto intentos = [](const Lineas& lineas, const std::string& fabricante, bool puk) {
    const orv::TFabricante* f = orv::BuscarFabricante(fabricante);
    if (!f) return IntentosQuedan(lineas, "", 0);
    return IntentosQuedan(lineas, f->comando_intentos,
                          puk ? f->campo_intentos_puk : f->campo_intentos_pin);
  };
  const struct {
    Lineas lineas;
    const char* fabricante;
    int pin;
    int puk;
  } cases[] = {
      {{"+CPINC: 3,3,10,10"}, "WAVECOM", 3, 10},  // Wavecom Q2406B
      {{"+CPINC: 2,3,9,10"}, "WAVECOM", 2, 9},
      {{"+CPINC: 0,3,0,10"}, "WAVECOM", 0, 0},
      {{"+CPINC: 3,3,1"}, "WAVECOM", 3, 1},
      {{"+CPINC: 3,3"}, "WAVECOM", 3, -1},
      {{"+CPINC: "}, "WAVECOM", -1, -1},
      {{"+CPINC: x,3,yz,10"}, "WAVECOM", -1, -1},
      {{"+SPIC: 3,3,10,10"}, "SIMCOM", 3, 10},  // SIMCOM SIM300D
      {{"+SPIC: 1,3,7,10"}, "SIMCOM", 1, 7},
      {{"+SPIC: 3"}, "SIMCOM", 3, -1},
      {{"+SPIC:"}, "SIMCOM", -1, -1},
      {{}, "SIMCOM", -1, -1},
      {{"+CPINC: 3,3,10,10"}, "SIMCOM", -1, -1},  // another maker's answer
      {{"+SPIC: 3, 3, 9, 10"}, "SIMCOM", 3, 9},   // blanks after the commas
      {{"OK", "+SPIC: 2,3,8,10"}, "SIMCOM", 2, 8},
      {{"+SPIC: 3,3,10,10"}, "TELIT", -1, -1},
      {{"+CPINC: 3,3,10,10"}, "QUECTEL", -1, -1},
      {{"+CPINC: 3,3,10,10"}, "", -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intentos(c.lineas, c.fabricante, false), c.pin) << Mostrar(c.lineas);
    EXPECT_EQ(intentos(c.lineas, c.fabricante, true), c.puk) << Mostrar(c.lineas);
  }
}

TEST(ModemHelpers, IntentosQuedanOutsideTheLine) {
  const Lineas cpinc = {"+CPINC: 3,3,10,10"};
  EXPECT_EQ(IntentosQuedan(cpinc, "AT+CPINC", 0), -1);
  EXPECT_EQ(IntentosQuedan(cpinc, "AT+CPINC", -4), -1);
  EXPECT_EQ(IntentosQuedan(cpinc, "AT+CPINC", 4), 10);  // the line's last field
  EXPECT_EQ(IntentosQuedan(cpinc, "AT+CPINC", 5), -1);
  EXPECT_EQ(IntentosQuedan(cpinc, "", 1), -1);
  EXPECT_EQ(IntentosQuedan(cpinc, "CPINC", 1), -1);
}

TEST(ModemHelpers, TerminalListo) {
  const struct {
    Lineas lineas;
    bool o_sonando;
    bool listo;
  } cases[] = {
      {{"+CPAS: 0"}, false, true},
      {{"+CPAS: 0"}, true, true},
      {{"+CPAS: 3"}, false, false},
      {{"+CPAS: 3"}, true, true},
      {{"+CPAS: 4"}, true, false},
      {{"+CPAS: 2"}, true, false},
      {{"+CPAS:0"}, false, false},
      {{"+CPAS: 0", "+CPAS: 0"}, false, false},
      {{"+CPAS: 00"}, false, false},
      {{}, true, false},
      {{"+CPAS: 0,1"}, false, false},
      {{"+CPAS: 0", "+CPAS: 4"}, true, false},
      // Quectel M95 with a message arriving during the query.
      {{"+CMTI: \"SM\",1", "+CPAS: 0"}, false, true},
      {{"RING", "+CPAS: 3"}, true, true},  // SIMCOM SIM800L ringing
  };
  for (const auto& c : cases)
    EXPECT_EQ(TerminalListo(c.lineas, c.o_sonando), c.listo)
        << Mostrar(c.lineas) << " " << c.o_sonando;
}

}  // namespace
