#include <gtest/gtest.h>

#include "service/modem_helpers.h"

namespace {

TEST(OperadorDeCOPS, TakesTheNameUpToItsClosingQuote) {
  const struct {
    const char* respuesta;
    const char* operador;
  } casos[] = {
      {"+COPS: 0,0,\"MOVISTAR\"", "MOVISTAR"},    // three fields
      {"+COPS: 0,0,\"MOVISTAR\",7", "MOVISTAR"},  // four: the access technology follows
      {"+COPS: 0,0,\" Orange SP \",2", "Orange SP"},
      {"+COPS: 0,0,\"vodafone ES", "vodafone ES"},  // closing quote lost
      {"+COPS: 0", ""},
      {"+COPS: 0,0,\"\",7", ""},
      {"", ""},
      {",\"", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(OperadorDeCOPS(c.respuesta), c.operador) << c.respuesta;
}

TEST(OperadorDeCSPN, TakesTheProviderNameOfTheSim) {
  const struct {
    const char* respuesta;
    const char* operador;
  } casos[] = {
      {"+CSPN: \"Simyo\",0", "Simyo"}, {"+CSPN: \"\",0", ""},  // empty name
      {"+CSPN: \"Simyo\"", ""},        {"+CSPN: Simyo,0", ""}, {"ERROR", ""}, {"", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(OperadorDeCSPN(c.respuesta), c.operador) << c.respuesta;
}

}  // namespace

namespace {

// The status is the single character after the first comma: mode 0 answers "+CREG: 0,<st>",
// mode 2 answers add the location and cell in quotes after it.
TEST(EstadoRegistroDeCREG, ReadsTheDigitAfterTheFirstComma) {
  const struct {
    const char* respuesta;
    int estado;
  } casos[] = {
      {"+CREG: 0,0", 0},
      {"+CREG: 0,1", 1},
      {"+CREG: 0,2", 2},
      {"+CREG: 0,3", 3},
      {"+CREG: 0,5", 5},
      {"+CREG: 1,4", 4},  // "unknown": a digit all the same, the caller shows no text for it
      {"+CREG: 2,1,\"1A2B\",\"00C3\"", 1},
      {"+CREG: 2,5,\"1A2B\",\"00C3\"", 5},
      {"+CREG: 2,1,\"1A2B\",\"00C3\",7", 1},
      {"+CREG: 2,0", 0},
      {"+CREG: 0,17", 1},  // one character only
      // No comma, nothing after it, or no digit right after it.
      {"+CREG: 0", -1},
      {"+CREG: 0,", -1},
      {"+CREG: 0, 1", -1},
      {"+CREG: 0,\"1\"", -1},
      {"+CREG: 0,x", -1},
      {"+CREG: 0,-1", -1},
      {",", -1},
      {"", -1},
      {"ERROR", -1},
  };
  for (const auto& c : casos) EXPECT_EQ(EstadoRegistroDeCREG(c.respuesta), c.estado) << c.respuesta;
}

// The quality is the text between "+CSQ: " and the first comma, trimmed; anything that is not
// a whole number there counts as 0 (no signal), never as a wild value.
TEST(CalidadDeCSQ, ReadsTheQualityBeforeTheFirstComma) {
  const struct {
    const char* respuesta;
    int calidad;
  } casos[] = {
      {"+CSQ: 0,0", 0},
      {"+CSQ: 5,99", 5},
      {"+CSQ: 20,0", 20},
      {"+CSQ: 31,99", 31},
      {"+CSQ: 99,99", 99},  // "not known": the caller leaves the coverage as it was
      {"+CSQ:  20 ,0", 20},
      {"+CSQ: 20,0\r\n+CSQ: 3,0", 20},  // the first answer's
      // Not a number between the seventh character and the first comma.
      {"+CSQ: ,99", 0},
      {"+CSQ: 2a,0", 0},
      {"+CSQ: 2 0,0", 0},
      {"+CSQ: +20,0", 0},
      {"+CSQ: 0x1F,0", 0},
      {"+CSQ: 99999999999,0", 0},  // does not fit
      {"+CSQ: \"20\",0", 0},
      {"+CSQ: 20", 0},  // no comma
      {"+C,Q: 20,0", 0},
      {"+CSQ: ", 0},
      {"", 0},
  };
  for (const auto& c : casos) EXPECT_EQ(CalidadDeCSQ(c.respuesta), c.calidad) << c.respuesta;
}

}  // namespace
