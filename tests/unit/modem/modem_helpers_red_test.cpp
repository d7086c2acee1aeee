#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/modem/modem_helpers.h"

namespace {

using Lineas = std::vector<std::string>;

std::string Mostrar(const Lineas& lineas) {
  std::string r;
  for (const std::string& l : lineas) r += "[" + l + "]";
  return r;
}

TEST(OperadorDeCOPS, TakesTheNameUpToItsClosingQuote) {
  const struct {
    Lineas lineas;
    const char* operador;
  } casos[] = {
      {{"+COPS: 0,0,\"MOVISTAR\""}, "MOVISTAR"},    // three fields: Quectel M95
      {{"+COPS: 0,0,\"MOVISTAR\",7"}, "MOVISTAR"},  // four: the access technology follows
      {{"+COPS: 0,0,\" Orange SP \",2"}, "Orange SP"},
      {{"+COPS: 0,0,\"vodafone ES"}, "vodafone ES"},  // closing quote lost
      {{"+COPS: 0"}, ""},                             // not registered
      {{"+COPS: 0,0,\"\",7"}, ""},
      {{}, ""},
      {{",\""}, ""},
      {{"+COPS: 0,0,\"vodafone ES\",2"}, "vodafone ES"},  // Huawei E173
      {{"+COPS: 0,2,\"21407\""}, "21407"},                // numeric format
      {{"+COPS: 0,0,\"Yoigo, ES\",0"}, "Yoigo, ES"},      // a comma inside the name
      {{"+CREG: 1", "+COPS: 0,0,\"Orange\""}, "Orange"},  // SIMCOM SIM800L, after a report
      {{"+COPS: 0,0,\"Orange\"x"}, ""},
      {{"+COPS: 0,0,Orange"}, ""},
  };
  for (const auto& c : casos) EXPECT_EQ(OperadorDeCOPS(c.lineas), c.operador) << Mostrar(c.lineas);
}

TEST(OperadorDeCSPN, TakesTheProviderNameOfTheSim) {
  const struct {
    Lineas lineas;
    const char* operador;
  } casos[] = {
      {{"+CSPN: \"Simyo\",0"}, "Simyo"},  // SIMCOM SIM800L
      {{"+CSPN: \"\",0"}, ""},            // empty name
      {{"+CSPN: \"Simyo\""}, ""},
      {{"+CSPN: Simyo,0"}, ""},
      {{"ERROR"}, ""},
      {{}, ""},
      {{"+CSPN: \"Lowi, Vodafone\",1"}, "Lowi, Vodafone"},
      {{"+CSPN: \"Simyo"}, ""},
  };
  for (const auto& c : casos) EXPECT_EQ(OperadorDeCSPN(c.lineas), c.operador) << Mostrar(c.lineas);
}

// The status is the answer's second field: mode 0 answers "+CREG: 0,<st>", mode 2 answers
// add the location and cell in quotes after it.
TEST(EstadoRegistroDeCREG, ReadsTheStatusOfTheAnswer) {
  const struct {
    Lineas lineas;
    TRegistroRed estado;
  } casos[] = {
      {{"+CREG: 0,0"}, TRegistroRed::kNoRegistrado},
      {{"+CREG: 0,1"}, TRegistroRed::kEnCasa},  // Telit GL865
      {{"+CREG: 0,2"}, TRegistroRed::kBuscando},
      {{"+CREG: 0,3"}, TRegistroRed::kDenegado},
      {{"+CREG: 0,5"}, TRegistroRed::kItinerancia},  // Quectel M95 roaming
      {{"+CREG: 1,4"}, TRegistroRed::kDesconocido},  // "unknown": a status all the same, the caller
                                                     // shows no text for it
      {{"+CREG: 2,1,\"1A2B\",\"00C3\""}, TRegistroRed::kEnCasa},
      {{"+CREG: 2,5,\"1A2B\",\"00C3\""}, TRegistroRed::kItinerancia},
      {{"+CREG: 2,1,\"1A2B\",\"00C3\",7"}, TRegistroRed::kEnCasa},
      {{"+CREG: 2,0"}, TRegistroRed::kNoRegistrado},
      {{"+CREG: 0, 1"}, TRegistroRed::kEnCasa},              // blanks around a field do not matter
      {{"+CREG: 0,10"}, TRegistroRed::kItineranciaSinCsfb},  // the last status 27.007 knows
      // No status there, or not one.
      {{"+CREG: 0,17"}, TRegistroRed::kSinEstado},
      {{"+CREG: 0,99999999999"}, TRegistroRed::kSinEstado},
      {{"+CREG: 0"}, TRegistroRed::kSinEstado},
      {{"+CREG: 0,"}, TRegistroRed::kSinEstado},
      {{"+CREG: 0,\"1\""}, TRegistroRed::kSinEstado},
      {{"+CREG: 0,x"}, TRegistroRed::kSinEstado},
      {{"+CREG: 0,-1"}, TRegistroRed::kSinEstado},
      {{"+CREG: 0,1x"}, TRegistroRed::kSinEstado},
      {{","}, TRegistroRed::kSinEstado},
      {{}, TRegistroRed::kSinEstado},
      {{"ERROR"}, TRegistroRed::kSinEstado},
      // An unsolicited report before the answer is not the answer.
      {{"+CREG: 1,\"00C3\",\"0F2A\"", "+CREG: 2,5,\"00C3\",\"0F2A\""}, TRegistroRed::kItinerancia},
      {{"+CREG: 1"}, TRegistroRed::kSinEstado},
  };
  for (const auto& c : casos)
    EXPECT_EQ(EstadoRegistroDeCREG(c.lineas), c.estado) << Mostrar(c.lineas);
}

TEST(EstadoRegistroDeCREGNoSolicitado, ReadsTheStatusOfAReport) {
  const struct {
    const char* nombre;
    const char* linea;
    std::optional<TRegistroRed> estado;
  } casos[] = {
      {"SIMCOM SIM800L CREG unsolicited", "+CREG: 1", TRegistroRed::kEnCasa},
      {"Quectel M95 CREG unsolicited roaming", "+CREG: 5", TRegistroRed::kItinerancia},
      {"Telit GL865 CREG unsolicited with lac", "+CREG: 1,\"00C3\",\"0F2A\"",
       TRegistroRed::kEnCasa},
      {"Quectel M95 CREG unsolicited searching with lac", "+CREG: 2,\"00C3\",\"0F2A\"",
       TRegistroRed::kBuscando},
      {"with access technology", "+CREG: 5,\"00C3\",\"0F2A\",0", TRegistroRed::kItinerancia},
      {"lost network", "+CREG: 0", TRegistroRed::kNoRegistrado},
      // The answer to AT+CREG?, not a report.
      {"solicited", "+CREG: 0,1", std::nullopt},
      {"solicited with lac", "+CREG: 2,1,\"00C3\",\"0F2A\"", std::nullopt},
      // Garbage.
      {"not a status", "+CREG: 11", std::nullopt},
      {"negative", "+CREG: -1", std::nullopt},
      {"overlong number", "+CREG: 99999999999", std::nullopt},
      {"letters", "+CREG: x", std::nullopt},
      {"no field", "+CREG:", std::nullopt},
      {"trailing comma", "+CREG: 1,", std::nullopt},
      {"unterminated lac", "+CREG: 1,\"00C3", std::nullopt},
      {"GPRS report", "+CGREG: 1", std::nullopt},
      {"other line", "RING", std::nullopt},
      {"empty line", "", std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(EstadoRegistroDeCREGNoSolicitado(c.linea), c.estado);
  }
}

TEST(HayInformeDeCSQ, TheFirstLineIsASignalReport) {
  const struct {
    const char* nombre;
    Lineas lineas;
    bool informe;
  } casos[] = {
      {"SIMCOM SIM800L CSQ", {"+CSQ: 17,0"}, true},
      {"Telit GL865 CSQ before registering", {"+CSQ: 99,99"}, true},
      {"unreadable, still a report", {"+CSQ: x"}, true},
      {"another answer first", {"+CREG: 0,1", "+CSQ: 17,0"}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : casos) EXPECT_EQ(HayInformeDeCSQ(c.lineas), c.informe) << c.nombre;
}

TEST(CopsMasQueElModo, TheAnswerNamesAFormatOrAnOperator) {
  const struct {
    const char* nombre;
    Lineas lineas;
    bool mas;
  } casos[] = {
      {"Quectel M95 COPS?", {"+COPS: 0,0,\"MOVISTAR\""}, true},
      {"Huawei E173 COPS?", {"+COPS: 0,0,\"vodafone ES\",2"}, true},
      {"format without a name", {"+COPS: 0,0"}, true},
      {"not registered", {"+COPS: 0"}, false},
      {"empty", {"+COPS:"}, false},
      {"another answer", {"+CSQ: 20,0"}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : casos) EXPECT_EQ(CopsMasQueElModo(c.lineas), c.mas) << c.nombre;
}

// The quality is the first field of the first "+CSQ:" line: 0..31, or 99 "not known". Anything
// else is "not known" too, never a wild value: the caller then leaves the coverage as it was.
TEST(CalidadDeCSQ, ReadsTheQualityOrNotKnown) {
  const struct {
    const char* nombre;
    Lineas lineas;
    int calidad;
  } casos[] = {
      {"no signal", {"+CSQ: 0,0"}, 0},
      {"low", {"+CSQ: 5,99"}, 5},
      {"middle", {"+CSQ: 20,0"}, 20},
      {"top", {"+CSQ: 31,99"}, 31},
      {"not known", {"+CSQ: 99,99"}, 99},
      {"blanks around", {"+CSQ:  20 ,0"}, 20},
      {"first answer's", {"+CSQ: 20,0", "+CSQ: 3,0"}, 20},
      {"Quectel M95 CSQ", {"+CSQ: 24,0"}, 24},
      {"SIMCOM SIM800L CSQ", {"+CSQ: 17,0"}, 17},
      {"Telit GL865 CSQ before registering", {"+CSQ: 99,99"}, 99},
      {"Wavecom Q2406B CSQ", {"+CSQ: 15,99"}, 15},
      {"report before the answer", {"+CREG: 1", "+CSQ: 12,0"}, 12},
      // Out of range.
      {"overlong", {"+CSQ: 99999999,0"}, 99},
      {"negative", {"+CSQ: -5,0"}, 99},
      {"just above the range", {"+CSQ: 32,0"}, 99},
      {"98", {"+CSQ: 98,0"}, 99},
      {"does not fit", {"+CSQ: 99999999999,0"}, 99},
      // Not a number, or not a +CSQ answer.
      {"empty field", {"+CSQ: ,99"}, 99},
      {"letter", {"+CSQ: 2a,0"}, 99},
      {"blank inside", {"+CSQ: 2 0,0"}, 99},
      {"plus sign", {"+CSQ: +20,0"}, 99},
      {"hexadecimal", {"+CSQ: 0x1F,0"}, 99},
      {"quoted", {"+CSQ: \"20\",0"}, 99},
      {"no bit error rate", {"+CSQ: 20"}, 99},
      {"other prefix", {"+C,Q: 20,0"}, 99},
      {"no field", {"+CSQ: "}, 99},
      {"OK only", {"OK"}, 99},
      {"no lines", {}, 99},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(CalidadDeCSQ(c.lineas), c.calidad) << Mostrar(c.lineas);
  }
}

}  // namespace
