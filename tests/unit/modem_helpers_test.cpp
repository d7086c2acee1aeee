/*
 * Checks, table by table, the free functions that turn a terminal's answers to AT commands into
 * plain values: maker, model, serial, own number, PIN state, attempts left. Each test walks an
 * array of answers and expected results, with no port, clock or fixture, so the tests share no
 * state and can run in any order. The tables hold cut, repeated and foreign answers beside the
 * good ones, and these pin down what comes back when nothing can be read: an empty string, false,
 * -1 or no value, depending on the function.
 */
#include "service/modem_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Answers as the line parser leaves them: the lines before "OK", trimmed, joined by CR LF.

TEST(ModemHelpers, FabricanteDeCGMI) {
  // The maker is found anywhere in the answer, whatever its case, and comes back in capitals. That
  // spelling matters: SimPresente compares it exactly, and its table expects "simcom" to find no
  // card. An unknown maker gives an empty string.
  const struct {
    const char* cad_ant;
    const char* fabricante;
  } cases[] = {
      {"SIMCOM_Ltd", "SIMCOM"},
      {"SimCom_Ltd", "SIMCOM"},
      {"WAVECOM MODEM", "WAVECOM"},
      {"Wavecom Wireless CPU", "WAVECOM"},
      {"Telit", "TELIT"},
      {"Quectel_Ltd", "QUECTEL"},
      {"Manufacturer:\r\nquectel", "QUECTEL"},
      {"Quectel for WAVECOM", "WAVECOM"},  // makers are tried in a fixed order
      {"Telit / Quectel", "TELIT"},
      {"huawei", ""},
      {"SIM COM", ""},
      {"TELI", ""},
      {"", ""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
  // answer tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(FabricanteDeCGMI(c.cad_ant), c.fabricante) << c.cad_ant;
}

// Two rules apply. With a model code in the text, "Revision:1418B04SIM300D" loses its prefix,
// leaves "1418B04" before the code and then drops one character, giving "1418B0"; in the dotted
// answers that character is the dot before the code. With "Revision: M66" and no such code, the
// mark is cut out and what remains is put in capitals.
TEST(ModemHelpers, ModeloDeCGMR) {
  const struct {
    const char* cad_ant;
    const char* modelo;
    // Still filled when the model is unknown: the answer then comes back unchanged, prefix
    // included.
    const char* firmware;
  } cases[] = {
      // The firmware is the text before the code less one character, "Revision:" removed.
      {"Revision:1418B04SIM300D", "300D", "1418B0"},
      {"Revision:1418B04sim300d", "300D", "1418B0"},
      {"Revision:1008B13SIM300C", "300C", "1008B1"},
      {"Revision:1418B04SIM300D\r\nextra", "300D", "1418B0"},
      {"R7.43.0.201003231607.FSU001 2131984 032310 16:07", "SUPREME", "R7.43.0.201003231607"},
      {"R6.60.0.201006011127.Q2406B 1234567 060110 11:27", "WISMO", "R6.60.0.201006011127"},
      {"ABCSIM300D/SIM300C", "300C", "ABCSIM300D"},            // codes tried in table order
      {"REVISION:1418B04SIM300D", "300D", "REVISION:1418B0"},  // only this exact case goes
      {"Revision:Revision:12SIM300D", "300D", "Revision:1"},   // only the first goes
      {"Revision: M66SIM300D", "300D", " M6"},                 // a code beats "Revision: M66"
      {"SIM300D", "300D", ""},                                 // code first: nothing before
      {"xSIM300D", "300D", ""},
      {"xySIM300D", "300D", "x"},
      // "Revision: M66": the rest of the answer in capitals.
      {"Revision: M66FAR01A12", "M66", "FAR01A12"},
      {"revision: m66far01a12", "M66", "FAR01A12"},
      {"Revision: M66", "M66", ""},
      {"Build x\r\nRevision: M66FAR02A08", "M66", "BUILD X\r\nFAR02A08"},
      // No code: model unknown, firmware as answered.
      {"Revision: EC25EFAR06A03M4G", "", "Revision: EC25EFAR06A03M4G"},
      {"Revision:M66FAR01A12", "", "Revision:M66FAR01A12"},
      {"Revision: M6", "", "Revision: M6"},
      {"SIM300", "", "SIM300"},
      {"Revision:", "", "Revision:"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const TModeloFirmware r = ModeloDeCGMR(c.cad_ant);
    EXPECT_EQ(r.modelo, c.modelo) << c.cad_ant;
    EXPECT_EQ(r.firmware, c.firmware) << c.cad_ant;
  }
}

// Without the Telit flag the serial is the text after the first quote, or the whole line if there
// is none, and it counts only at 19 or 20 characters. Only the length decides, so one ending in
// "F" passes, while an unquoted "+CCID: " line is 27 characters long and gives nothing.
TEST(ModemHelpers, IccidDeCCID) {
  const struct {
    const char* cad_ant;
    // Selects the "#CCID: " layout, where the text after the prefix is trimmed and its length is
    // not checked.
    bool telit;
    const char* iccid;
  } cases[] = {
      {"+CCID: \"89340123456789012345\"", false, "89340123456789012345"},
      {"+CCID: \"8934012345678901234\"", false, "8934012345678901234"},
      {"+CCID: \"893401234567890123\"", false, ""},     // 18 digits
      {"+CCID: \"893401234567890123456\"", false, ""},  // 21 digits
      {"+CCID: \"89340123456789012345\",1", false, "89340123456789012345"},
      {"89340123456789012345", false, "89340123456789012345"},  // bare serial
      {"8934012345678901234F", false, "8934012345678901234F"},
      {"+CCID: 89340123456789012345", false, ""},  // no quotes: the whole line counts
      {"+CCID: \"89340123456789012345", false, "89340123456789012345"},  // no closing quote
      {"+CCID: \"\"", false, ""},
      {"\"", false, ""},
      {"", false, ""},
      {"#CCID: 89340123456789012345", true, "89340123456789012345"},
      {"#CCID:  8934012345678901234  ", true, "8934012345678901234"},
      {"#CCID: 123", true, "123"},  // taken as answered
      {"#CCID: ", true, ""},
      {"#CCID", true, ""},
      {"", true, ""},
  };
  // The flag is printed too, because the empty answer appears under both settings.
  for (const auto& c : cases)
    EXPECT_EQ(IccidDeCCID(c.cad_ant, c.telit), c.iccid) << c.cad_ant << " telit=" << c.telit;
}

// The answer must begin exactly with entry 1 and an opening quote, and the number ends at a quote
// followed by a comma. A number cut short therefore gives an empty string, not a partial number.
TEST(ModemHelpers, NumeroDeCPBR) {
  const struct {
    const char* cad_ant;
    const char* numero;
  } cases[] = {
      {"+CPBR: 1,\"+34600111222\",145,\"NUM. PROPIO\"", "+34600111222"},
      {"+CPBR: 1,\"600111222\",129,\"\"", "600111222"},
      {"+CPBR: 1,\" 600111222 \",129", "600111222"},
      {"+CPBR: 1,\"600111222\",129\r\n+CPBR: 2,\"600333444\",129", "600111222"},
      {"+CPBR: 1,\"\",129,\"\"", ""},  // empty entry
      {"+CPBR: 1,\"600111222\"", ""},  // no type after the number
      {"+CPBR: 1,\"600111222", ""},    // cut short
      {"+CPBR: 1,\"", ""},
      {"+CPBR: 1,600111222,129", ""},
      {"+CPBR: 2,\"600111222\",129", ""},
      {"+CPBR:1,\"600111222\",129", ""},
      {"+cpbr: 1,\"600111222\",129", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NumeroDeCPBR(c.cad_ant), c.numero) << c.cad_ant;
}

// The number lies between the first comma-and-quote pair and the next quote-and-comma pair, so the
// name field before it may be filled, empty or missing. A first pair at the very start of the
// answer does not count.
TEST(ModemHelpers, NumeroDeCNUM) {
  const struct {
    const char* cad_ant;
    const char* numero;
  } cases[] = {
      {"+CNUM: \"\",\"+34600111222\",145", "+34600111222"},
      {"+CNUM: \"Voice\",\"600111222\",129,7,4", "600111222"},
      {"+CNUM: ,\"600111222\",129", "600111222"},
      {"+CNUM: \"\",\" 600111222\",129", "600111222"},
      {"+CNUM: \"\",\"600111222\",129\r\n+CNUM: \"\",\"600333444\",129", "600111222"},
      {",\"600111222\",129", ""},  // nothing before the number's field
      {"+CNUM: \"Voice\",\"\",129", ""},
      {"+CNUM: \"\",\"600111222", ""},
      {"+CNUM: \"\",\"600111222\"", ""},
      {"+CNUM: \"Voice\"", ""},
      {"+CNUM: ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NumeroDeCNUM(c.cad_ant), c.numero) << c.cad_ant;
}

TEST(ModemHelpers, EstadoPinDeCPIN) {
  const struct {
    const char* texto;  // cad + cad_ant
    // No value means that neither a known state nor an error was recognised, which differs from 0,
    // the result for an error. PIN2 and PUK2 give the same values as PIN and PUK.
    std::optional<int> pin;
  } cases[] = {
      {"OK+CPIN: READY", 1},
      {"+CPIN: READY", 1},
      {"OK+CPIN: SIM PIN", -1},
      {"OK+CPIN: SIM PIN2", -1},
      {"OK+CPIN: SIM PUK", -2},
      {"OK+CPIN: SIM PUK2", -2},
      {"+CPIN: SIM BLOCK", -4},
      {"ERROR+CPIN: READY", 0},  // an error line wins
      {"ERROR+CPIN: SIM PUK", 0},
      {"+CME ERROR: 10", 0},
      {"ERROR", 0},
      {"OK", std::nullopt},
      {"OK+CPIN: READ", std::nullopt},
      {"OK+cpin: ready", std::nullopt},
      {"OK+CPIN: PH-SIM PIN", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EstadoPinDeCPIN(c.texto), c.pin) << c.texto;
}

// The general layout needs the whole answer to equal "+CLCK: 0", so a repeated line or an extra
// field gives false. The Wavecom layout looks for the "SC" entry with 0 among several facilities.
TEST(ModemHelpers, PinDesactivadoDeCLCK) {
  const struct {
    const char* cad_ant;
    bool wavecom;
    // False covers unreadable answers as well, so it does not prove that the PIN is enabled.
    bool desactivado;
  } cases[] = {
      {"+CLCK: 0", false, true},
      {"+CLCK: 1", false, false},
      {"+CLCK: 0\r\n+CLCK: 0", false, false},
      {"+CLCK: 0,7", false, false},
      {"+CLCK:(\"SC\",0)", false, false},
      {"", false, false},
      {"+CLCK:(\"PS\",0),(\"SC\",0),(\"FD\",0),(\"PN\",0)", true, true},
      {"+CLCK:(\"PS\",0),(\"SC\",1),(\"FD\",0),(\"PN\",0)", true, false},
      {"+CLCK: (\"SC\",0)", true, true},
      {"(\"SC\",0)", true, false},  // at the very start it does not count
      {"+CLCK: 0", true, false},
      {"+CLCK:(\"SC\",0", true, false},
      {"", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PinDesactivadoDeCLCK(c.cad_ant, c.wavecom), c.desactivado)
        << c.cad_ant << " wavecom=" << c.wavecom;
}

// SIMCOM and QUECTEL are judged by their status line in `cad_ant`. WAVECOM and TELIT are judged by
// whether `cad` reports an error, so a card waiting for its PIN or PUK still counts as present.
TEST(ModemHelpers, SimPresente) {
  const struct {
    const char* fabricante;
    const char* cad;
    const char* cad_ant;
    bool presente;
  } cases[] = {
      {"SIMCOM", "OK", "+CSMINS: 0,1", true},
      {"SIMCOM", "OK", "+CSMINS: 0,0", false},
      {"SIMCOM", "OK", "+CSMINS: 1,0", false},
      {"SIMCOM", "OK", "", false},
      {"QUECTEL", "OK", "+QSIMSTAT: 0,1", true},
      {"QUECTEL", "OK", "+QSIMSTAT: 0,0", false},
      {"WAVECOM", "OK", "+CPIN: READY", true},
      {"WAVECOM", "+CPIN: SIM PIN", "", true},
      {"WAVECOM", "+CME ERROR: 10", "", false},
      {"TELIT", "OK", "+CPIN: SIM PUK", true},
      {"TELIT", "ERROR", "", false},
      {"TELIT", "OK", "+CSMINS: 0,1 ERROR", true},  // only the last line is looked at
      {"simcom", "OK", "+CSMINS: 0,1", false},
      {"", "OK", "+CSMINS: 0,1", false},
      {"HUAWEI", "OK", "+CPIN: READY", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SimPresente(c.fabricante, c.cad, c.cad_ant), c.presente)
        << c.fabricante << " " << c.cad << " / " << c.cad_ant;
}

TEST(ModemHelpers, IntentosQuedan) {
  const struct {
    const char* cad_ant;
    const char* fabricante;
    // 0 is a real count, no attempts left; -1 means the count could not be read. Callers must keep
    // the two apart.
    int pin;
    int puk;
  } cases[] = {
      {"+CPINC: 3,3,10,10", "WAVECOM", 3, 10},
      {"+CPINC: 2,3,9,10", "WAVECOM", 2, 9},
      {"+CPINC: 0,3,0,10", "WAVECOM", 0, 0},
      {"+CPINC: 3,3,1", "WAVECOM", 3, 1},
      {"+CPINC: 3,3", "WAVECOM", 3, -1},
      {"+CPINC: ", "WAVECOM", -1, -1},
      {"+CPINC: x,3,yz,10", "WAVECOM", -1, -1},
      {"+SPIC: 3,3,10,10", "SIMCOM", 3, 10},
      {"+SPIC: 1,3,7,10", "SIMCOM", 1, 7},
      {"+SPIC: 3", "SIMCOM", 3, -1},
      {"+SPIC:", "SIMCOM", -1, -1},
      {"", "SIMCOM", -1, -1},
      {"+CPINC: 3,3,10,10", "SIMCOM", -1, 1},  // another layout read at the wrong places
      {"+SPIC: 3,3,10,10", "TELIT", -1, -1},
      {"+CPINC: 3,3,10,10", "QUECTEL", -1, -1},
      {"+CPINC: 3,3,10,10", "", -1, -1},
  };
  // Each answer is read twice, the last argument choosing the PUK: "+CPINC: 2,3,9,10" gives 2 for
  // the PIN, the first number, and 9 for the PUK, the third.
  for (const auto& c : cases) {
    EXPECT_EQ(IntentosQuedan(c.cad_ant, c.fabricante, false), c.pin) << c.cad_ant;
    EXPECT_EQ(IntentosQuedan(c.cad_ant, c.fabricante, true), c.puk) << c.cad_ant;
  }
}

TEST(ModemHelpers, TerminalListo) {
  const struct {
    const char* cad_ant;
    // Widens the accepted state from 0 alone to 0 or 3. The whole answer must match, so "+CPAS:
    // 00" and a repeated line fail.
    bool o_sonando;
    bool listo;
  } cases[] = {
      {"+CPAS: 0", false, true},   {"+CPAS: 0", true, true},
      {"+CPAS: 3", false, false},  {"+CPAS: 3", true, true},
      {"+CPAS: 4", true, false},   {"+CPAS: 2", true, false},
      {"+CPAS:0", false, false},   {"+CPAS: 0\r\n+CPAS: 0", false, false},
      {"+CPAS: 00", false, false}, {"", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TerminalListo(c.cad_ant, c.o_sonando), c.listo) << c.cad_ant << " " << c.o_sonando;
}

}  // namespace
