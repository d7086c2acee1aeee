#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/modem/modem_helpers.h"

namespace {

using Lineas = std::vector<std::string>;

TEST(LlamadaEntranteDeCLCC, ReadsTheCallerOfAnIncomingCall) {
  const struct {
    const char* nombre;
    Lineas lineas;
    std::optional<std::string> numero;
  } casos[] = {
      // Answers of terminals while a call rings.
      {"SIMCOM SIM800L CLCC incoming",
       {"+CLCC: 1,1,4,0,0,\"+34600111222\",145,\"\""},
       "+34600111222"},
      {"Quectel M95 CLCC incoming", {"+CLCC: 1,1,4,0,0,\"600111222\",129,\"\""}, "600111222"},
      {"Telit GL865 CLCC incoming", {"+CLCC: 1,1,4,0,0,\"600111222\",129"}, "600111222"},
      {"Wavecom Q2406B CLCC incoming", {"+CLCC: 1,1,4,0,0,\"0600111222\",129"}, "0600111222"},
      {"Huawei E173 CLCC withheld", {"+CLCC: 1,1,4,0,0,\"\",128"}, ""},
      {"SIMCOM SIM800L CLCC withheld, no number field", {"+CLCC: 1,1,4,0,0"}, ""},
      // States: ringing, waiting behind a call, already answered.
      {"waiting behind an outgoing call",
       {"+CLCC: 1,0,0,0,0,\"600999888\",129", "+CLCC: 2,1,5,0,0,\"600111222\",129"},
       "600111222"},
      {"answered already", {"+CLCC: 1,1,0,0,0,\"600111222\",129"}, "600111222"},
      {"first incoming one of two",
       {"+CLCC: 1,1,4,0,0,\"600111222\",129", "+CLCC: 2,1,5,0,0,\"600999888\",129"},
       "600111222"},
      {"held incoming call is not ringing", {"+CLCC: 1,1,1,0,0,\"600111222\",129"}, std::nullopt},
      {"multiparty", {"+CLCC: 1,1,4,0,1,\"600111222\",129"}, "600111222"},
      {"data call", {"+CLCC: 1,1,4,1,0,\"600111222\",129"}, "600111222"},
      // Only outgoing calls: dialling, alerting, active.
      {"outgoing dialling", {"+CLCC: 1,0,2,0,0,\"600999888\",129"}, std::nullopt},
      {"outgoing alerting", {"+CLCC: 1,0,3,0,0,\"600999888\",129"}, std::nullopt},
      {"outgoing active", {"+CLCC: 1,0,0,0,0,\"600999888\",129"}, std::nullopt},
      // The number as the lines bring it.
      {"blanks and control characters dropped",
       {"+CLCC: 1,1,4,0,0,\" 600 111\t222\x7f \",129"},
       "600111222"},
      {"closing quote lost", {"+CLCC: 1,1,4,0,0,\"600111222"}, "600111222"},
      {"unquoted number", {"+CLCC: 1,1,4,0,0,600111222,129"}, "600111222"},
      {"garbage after the quoted number", {"+CLCC: 1,1,4,0,0,\"600\"111,129"}, ""},
      {"unsolicited line first",
       {"+CMTI: \"SM\",3", "+CLCC: 1,1,4,0,0,\"600111222\",129"},
       "600111222"},
      {"blanks around fields", {"+CLCC: 1, 1, 4, 0, 0, \"600111222\", 129"}, "600111222"},
      // No call to read.
      {"empty answer", {}, std::nullopt},
      {"ERROR", {"ERROR"}, std::nullopt},
      {"garbage line", {"+CLCC: garbage"}, std::nullopt},
      {"direction not a number", {"+CLCC: 1,x,4,0,0,\"600111222\",129"}, std::nullopt},
      {"overlong call id", {"+CLCC: 999999999999,1,4,0,0,\"600111222\",129"}, std::nullopt},
      {"overlong state", {"+CLCC: 1,1,4000000000004,0,0,\"600111222\",129"}, std::nullopt},
      {"prefix not at the start", {"x+CLCC: 1,1,4,0,0,\"600111222\",129"}, std::nullopt},
      {"cut after the state's comma", {"+CLCC: 1,1,"}, std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(LlamadaEntranteDeCLCC(c.lineas), c.numero);
  }
}

// The number forms of the call list, read from an incoming call's line.
TEST(LlamadaEntranteDeCLCC, NumberForms) {
  const struct {
    Lineas lineas;
    std::optional<std::string> telefono;
  } casos[] = {
      {{"+CLCC: 1,1,4,0,0,\"+34600111222\",145"}, "+34600111222"},
      {{"+CLCC: 1,1,4,0,0,\" 600 111 222 \",129"}, "600111222"},  // blanks dropped
      {{"+CLCC: 1,1,4,0,0,\"\",128"}, ""},                        // hidden caller
      {{"+CLCC: 1,1,4,0,0,600111222,129"}, "600111222"},          // unquoted
      {{"+CLCC: 1,1,4,0,0,\"o'neil\",129"}, "o'neil"},
      // A line before the call list does not give the caller.
      {{"+CMTI: \"SM\",3", "+CLCC: 1,1,4,0,0,\"600111222\",129"}, "600111222"},
      // Several calls: the first one's.
      {{"+CLCC: 1,1,4,0,0,\"600111222\",129", "+CLCC: 2,1,5,0,0,\"600999888\",129"}, "600111222"},
      {{"+CLCC: 1,1,4,0,0,\"600111222"}, "600111222"},  // closing quote lost
      {{"+CLCC: 1,1,4"}, ""},                           // listed, number missing
      {{"OK"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.lineas.empty() ? "" : c.lineas.back());
    EXPECT_EQ(LlamadaEntranteDeCLCC(c.lineas), c.telefono);
  }
}

TEST(NumeroDeCLIP, ReadsTheCallerIdLine) {
  const struct {
    const char* nombre;
    std::string linea;
    std::optional<std::string> numero;
  } casos[] = {
      {"SIMCOM SIM800L CLIP", "+CLIP: \"+34600111222\",145,\"\",0,\"\",0", "+34600111222"},
      {"Quectel M95 CLIP", "+CLIP: \"600111222\",129,\"\",,\"\",0", "600111222"},
      {"Wavecom Q2406B CLIP", "+CLIP: \"0600111222\",129", "0600111222"},
      {"Huawei E173 CLIP withheld", "+CLIP: \"\",128,,,,1", ""},
      {"withheld, short form", "+CLIP: \"\",128", ""},
      {"withheld, no quotes", "+CLIP: ,128", ""},
      {"no fields", "+CLIP:", ""},
      {"blanks and control characters dropped", "+CLIP: \"600 111\r222\",129", "600111222"},
      {"closing quote lost", "+CLIP: \"600111222", "600111222"},
      {"not a caller id line", "RING", std::nullopt},
      {"empty line", "", std::nullopt},
      {"prefix not at the start", " +CLIP: \"600111222\",129", std::nullopt},
      {"another command", "+CLIPX: \"600111222\",129", std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(NumeroDeCLIP(c.linea), c.numero);
  }
}

}  // namespace
