#include <gtest/gtest.h>

#include "service/modem_helpers.h"

namespace {

TEST(ExtraerTelefono, ReadsTheCallerFromTheCallList) {
  const struct {
    const char* respuesta;
    const char* telefono;
  } casos[] = {
      {"+CLCC: 1,1,4,0,0,\"600111222\",129", "600111222"},
      {"+CLCC: 1,1,4,0,0,\"+34600111222\",145", "+34600111222"},
      {"+CLCC: 1,1,4,0,0,\" 600 111 222 \",129", "600111222"},  // blanks dropped
      {"+CLCC: 1,1,4,0,0,\"\",128", ""},                        // hidden caller
      {"+CLCC: 1,1,4,0,0,600111222,129", "600111222"},          // unquoted: sixth field
      {"+CLCC: 1,1,4,0,0,\"o'neil\",129", "o'neil"},
      // A line before the call list does not give the caller.
      {"+CMTI: \"SM\",3\r\n+CLCC: 1,1,4,0,0,\"600111222\",129", "600111222"},
      // Several calls: the first one's.
      {"+CLCC: 1,1,4,0,0,\"600111222\",129\r\n+CLCC: 2,1,5,0,0,\"600999888\",129", "600111222"},
      {"+CLCC: 1,1,4,0,0,\"600111222", "600111222"},  // closing quote lost
      {"+CLCC: 1,1,4", ""},
      {"OK", ""},
      {"", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(ExtraerTelefono(c.respuesta), c.telefono) << c.respuesta;
}

TEST(NumeroDeCLIP, ReadsTheCallerIdLine) {
  EXPECT_EQ(NumeroDeCLIP("+CLIP: \"600111222\",129,\"\",,\"\",0"), "600111222");
  EXPECT_EQ(NumeroDeCLIP("+CLIP: \"\",128"), "");
  EXPECT_EQ(NumeroDeCLIP("RING"), "");
  EXPECT_EQ(NumeroDeCLIP("+CLIP:"), "");
}

}  // namespace
