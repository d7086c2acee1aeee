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
