#include "service/modem_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A read message as a plain value, so whole listings compare at once and print readably.
struct Sms {
  // Empty when the header's index is not a whole, non-negative number that fits: x, 1a, -1 and
  // 99999999999 all end up here, while "  12 " is read as 12.
  std::optional<int> indice;
  // The table rows and Leidos fill these members by position. This one and the next are both
  // strings, so exchanging them would still compile.
  std::string remitente;
  std::string texto;
  // Needed by EXPECT_EQ on whole vectors. It compares all three members, so a message with the
  // right text but a wrong or missing index is a mismatch.
  bool operator==(const Sms&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Sms; elsewhere a failure would fall back to a dump of bytes. A message without an index prints
// as {no index, "600", "Hola"}.
void PrintTo(const Sms& m, std::ostream* os) {
  *os << "{" << (m.indice ? std::to_string(*m.indice) : std::string("no index")) << ", \""
      << m.remitente << "\", \"" << m.texto << "\"}";
}

std::vector<Sms> Leidos(const std::string& listado) {
  std::vector<Sms> r;
  for (const TSmsRecibido& m : MensajesDeCMGL(listado))
    r.push_back({m.indice, m.remitente, m.texto});
  return r;
}

// Headers as the terminals write them in text mode; the receiver runs the lines together.
const std::string kCab1 = "+CMGL: 1,\"REC UNREAD\",\"+34600111222\",,\"26/12/16,10:00:00+04\"";
// The sender has no plus sign, so listings that mix this header with kCab1 show that either form
// comes back as it was sent.
const std::string kCab2 = "+CMGL: 2,\"REC UNREAD\",\"600333444\",,\"26/12/16,10:05:00+04\"";
const std::string kCab3 = "+CMGL: 3,\"REC UNREAD\",\"+34600555666\",,\"26/12/16,10:09:59+04\"";

TEST(MensajesDeCMGL, ReadsEveryMessageOfTheListingInOrder) {
  const struct {
    std::string listado;
    std::vector<Sms> mensajes;
  } casos[] = {
      {kCab1 + "Hola", {{1, "+34600111222", "Hola"}}},
      {"+CMGL: 4,\"REC READ\",\"+34600111222\",,\"26/12/16,10:00:00+04\"Vista",
       {{4, "+34600111222", "Vista"}}},
      // Everything after the time stamp's closing quote is the text, whatever marks it holds.
      {kCab1 + "Hola, \"amigo\"", {{1, "+34600111222", "Hola, \"amigo\""}}},
      {kCab1 + "a\",,\"b READ\",\"c\"", {{1, "+34600111222", "a\",,\"b READ\",\"c\""}}},
      {kCab1, {{1, "+34600111222", ""}}},
      // Several messages run together, an empty text among them.
      {kCab1 + "Hola, \"amigo\"" + kCab2 + "Adios",
       {{1, "+34600111222", "Hola, \"amigo\""}, {2, "600333444", "Adios"}}},
      {kCab1 + "Uno" + kCab2 + kCab3 + "Tres, \"fin\"",
       {{1, "+34600111222", "Uno"}, {2, "600333444", ""}, {3, "+34600555666", "Tres, \"fin\""}}},
      {kCab3 + "Tres" + kCab1 + "Uno", {{3, "+34600555666", "Tres"}, {1, "+34600111222", "Uno"}}},
      // A header with the alpha field filled: sender and text are not read, the index is, and
      // the next message is read on its own.
      {"+CMGL: 5,\"REC UNREAD\",\"+34600111222\",\"Juan\",\"26/12/16,10:00:00+04\"Hola",
       {{5, "", ""}}},
      {"+CMGL: 5,\"REC UNREAD\",\"+34600111222\",\"Juan\",\"26/12/16,10:00:00+04\"Hola" + kCab2 +
           "Adios",
       {{5, "", ""}, {2, "600333444", "Adios"}}},
      // The index is not a number: the message is still read, with no index to delete it by.
      {"+CMGL: x,\"REC UNREAD\",\"+34600111222\",,\"26/12/16,10:00:00+04\"Hola",
       {{std::nullopt, "+34600111222", "Hola"}}},
      {"+CMGL: 1a,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"Hola",
       {{std::nullopt, "600", "Hola"}}},
      {"+CMGL: 99999999999,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"Hola",
       {{std::nullopt, "600", "Hola"}}},
      {"+CMGL:  12 ,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"Hola", {{12, "600", "Hola"}}},
      {"+CMGL: x,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"Uno" + kCab2 + "Dos",
       {{std::nullopt, "600", "Uno"}, {2, "600333444", "Dos"}}},
      // Missing commas or quotation marks.
      {"+CMGL: 1,REC UNREAD,+34600111222,,26/12/16,10:00:00+04,Hola", {{std::nullopt, "", ""}}},
      {"+CMGL: 1,\"REC UNREAD\",\"+34600111222\",\"26/12/16,10:00:00+04\"Hola", {{1, "", ""}}},
      {"+CMGL: 1,\"REC UNREAD\",+34600111222,,\"26/12/16,10:00:00+04\"Hola", {{1, "", ""}}},
      {"+CMGL: 1,\"REC UNREAD\",\"+34600111222\",,\"26/12/16,10:00:00+04Hola",
       {{1, "+34600111222", "26/12/16,10:00:00+04Hola"}}},  // time stamp never closed
      // Cut short anywhere.
      {"+CMGL: 1,\"REC UNREAD\",\"+34600111222\",,\"", {{1, "+34600111222", ""}}},
      {"+CMGL: 1,\"REC UNREAD\",\"", {{1, "", ""}}},
      {"+CMGL: 1,\"", {{1, "", ""}}},
      {"+CMGL: 1", {{std::nullopt, "", ""}}},
      {"+CMGL: ", {{std::nullopt, "", ""}}},
      // "+CMGL: " inside a text starts no message unless an index and `,"` follow it.
      {kCab1 + "Hola+CMGL: ", {{1, "+34600111222", "Hola+CMGL: "}}},
      {kCab1 + "di +CMGL: me, \"x\"", {{1, "+34600111222", "di +CMGL: me, \"x\""}}},
      {kCab1 + "Uno" + "+CMGL: x,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"Dos",
       {{1, "+34600111222", "Uno+CMGL: x,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"Dos"}}},
      // Not a listing.
      {"", {}},
      {"OK", {}},
      {"+CMGL:1,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"Hola", {}},
      {"+cmgl: 1,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"Hola", {}},
      {"\r\n" + kCab1 + "Hola", {}},
      {"AT+CMGL=\"REC UNREAD\"" + kCab1 + "Hola", {}},
      {"+CMTI: \"SM\",3" + kCab1 + "Hola", {}},
  };
  for (const auto& c : casos) EXPECT_EQ(Leidos(c.listado), c.mensajes) << c.listado;
}

TEST(MensajesDeCMGL, KeepsALongTextWhole) {
  std::string largo;
  for (int i = 0; largo.size() < 6 * 1024; ++i)
    largo += "Linea " + std::to_string(i) + ", \"dato\"; ";
  const std::vector<Sms> leidos = Leidos(kCab1 + largo + kCab2 + "Corto");
  ASSERT_EQ(leidos.size(), 2u);
  EXPECT_EQ(leidos[0].indice, 1);
  EXPECT_EQ(leidos[0].remitente, "+34600111222");
  EXPECT_EQ(leidos[0].texto.size(), largo.size());
  EXPECT_TRUE(leidos[0].texto == largo);  // not printed: several KiB
  EXPECT_EQ(leidos[1], (Sms{2, "600333444", "Corto"}));
}

TEST(CentroDeCSCA, TakesTheQuotedNumberOfAnAcceptedAnswer) {
  const struct {
    const char* cad;
    const char* cad_ant;
    const char* centro;
  } casos[] = {
      {"OK", "+CSCA: \"+34609090999\",145", "+34609090999"},
      {"OK", "+CSCA: \"609090999\",129", "609090999"},
      {"OK", "+CSCA:\"1\",", "1"},
      {"OK", "+CSCA: \"+34609090999\",145\r\n+CSCA: \"+34600000000\",145", "+34609090999"},
      // Not closed by "OK".
      {"ERROR", "+CSCA: \"+34609090999\",145", ""},
      {"+CME ERROR: 10", "+CSCA: \"+34609090999\",145", ""},
      {"", "+CSCA: \"+34609090999\",145", ""},
      // Not a "+CSCA:" answer, or too short to be one.
      {"OK", "", ""},
      {"OK", "+CSCA:", ""},
      {"OK", "+CSCA: \"", ""},
      {"OK", "AT+CSCA?\r\n+CSCA: \"+34609090999\",145", ""},
      {"OK", " +CSCA: \"+34609090999\",145", ""},
      {"OK", "+CSCB: \"+34609090999\",145", ""},
      // Missing quotation marks or comma, or an empty number.
      {"OK", "+CSCA: +34609090999,145", ""},
      {"OK", "+CSCA: \"+34609090999,145", ""},
      {"OK", "+CSCA: \"+34609090999\"", ""},
      {"OK", "+CSCA: \"+34609090999\" ,145", ""},
      {"OK", "+CSCA: \"\",145", ""},
      {"OK", "+CSCA: \"\",\"x\",145", ""},
  };
  for (const auto& c : casos)
    EXPECT_EQ(CentroDeCSCA(c.cad, c.cad_ant), c.centro) << c.cad << " / " << c.cad_ant;
}

TEST(NumeroDeCCFC, TakesTheNumberOfAnActiveVoiceForwarding) {
  const struct {
    const char* respuesta;
    std::optional<std::string> numero;
  } casos[] = {
      {"+CCFC: 1,1,\"+34600111222\",145", "+34600111222"},
      {"+CCFC: 1,1,\"600111222\",129", "600111222"},
      {"+CCFC: 1,1,\"+34600111222\",145,,,20", "+34600111222"},
      {"+CCFC: 1,1,\"+34600111222\",145\r\n+CCFC: 0,2", "+34600111222"},
      {"+CCFC: 1,1,\"6\",129", "6"},
      // Not active, or not for voice.
      {"+CCFC: 0,1", std::nullopt},
      {"+CCFC: 0,1,\"+34600111222\",145", std::nullopt},
      {"+CCFC: 1,2,\"+34600111222\",145", std::nullopt},
      {"+CCFC: 1,16,\"+34600111222\",145", std::nullopt},
      {"ERROR", std::nullopt},
      {"", std::nullopt},
      {" +CCFC: 1,1,\"+34600111222\",145", std::nullopt},
      // Active but no number to read.
      {"+CCFC: 1,1", std::nullopt},
      {"+CCFC: 1,1,", std::nullopt},
      {"+CCFC: 1,1,\"", std::nullopt},
      {"+CCFC: 1,1,\"\",145", std::nullopt},
      {"+CCFC: 1,1,+34600111222,145", std::nullopt},
      {"+CCFC: 1,1,\"+34600111222", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(NumeroDeCCFC(c.respuesta), c.numero) << c.respuesta;
}

// Numbers and codes are written into AT command lines: nothing may end the line or add a
// command to it.
TEST(NumeroValido, OnlyDigitsWithAnOptionalPlusForNumbers) {
  const struct {
    // A std::string and not a const char*, because one row holds a NUL as its fourth character. A
    // C string would end at 600 there and look like a valid number.
    std::string texto;
    // Expected from CodigoValido: 1 to 16 digits and nothing else, so even a leading plus is
    // refused.
    bool codigo;
    // Expected from NumeroValido, which differs from the code check only in accepting one plus at
    // the front. The plus does not count towards the 16 digits: +1234567890123456 passes with 17
    // characters, while 17 digits fail with or without it, and a plus alone fails for want of a
    // digit.
    bool numero;
  } casos[] = {
      {"0", true, true},
      {"1234", true, true},
      {"600111222", true, true},
      {"1234567890123456", true, true},  // 16 digits
      {"+34600111222", false, true},
      {"+1234567890123456", false, true},
      {"12345678901234567", false, false},  // 17 digits
      {"+12345678901234567", false, false},
      {"", false, false},
      {"+", false, false},
      {"++34600111222", false, false},
      {"34+600111222", false, false},
      {"-600", false, false},
      {"600\";ATD123;", false, false},
      {"+34600\";ATD123;", false, false},
      {"600\r", false, false},
      {"600\rATD123;", false, false},
      {"600\n", false, false},
      {"600;", false, false},
      {" 600", false, false},
      {"600 ", false, false},
      {"*21*600#", false, false},
      {"60O", false, false},
      {std::string("600\0", 4), false, false},
      {"6\xB2", false, false},  // Latin-1 superscript two
  };
  // Both checks see each text, so a row fixes where they agree as well as where they part.
  for (const auto& c : casos) {
    EXPECT_EQ(CodigoValido(c.texto), c.codigo) << c.texto;
    EXPECT_EQ(NumeroValido(c.texto), c.numero) << c.texto;
  }
}

}  // namespace
