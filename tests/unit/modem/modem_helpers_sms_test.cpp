#include "service/modem/modem_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A read message as a plain value, so whole listings compare at once and print readably.
struct Sms {
  std::optional<int> indice;
  std::string remitente;
  std::string texto;
  bool operator==(const Sms&) const = default;
};

void PrintTo(const Sms& m, std::ostream* os) {
  *os << "{" << (m.indice ? std::to_string(*m.indice) : std::string("no index")) << ", \""
      << m.remitente << "\", \"" << m.texto << "\"}";
}

using Lineas = std::vector<std::string>;

std::string Mostrar(const Lineas& lineas) {
  std::string r;
  for (const std::string& l : lineas) r += "[" + l + "]";
  return r;
}

std::vector<Sms> Leidos(const Lineas& listado) {
  std::vector<Sms> r;
  for (const TSmsRecibido& m : MensajesDeCMGL(listado))
    r.push_back({m.indice, m.remitente, m.texto});
  return r;
}

// Headers as the terminals write them in text mode, each on a line of its own.
const std::string kCab1 = "+CMGL: 1,\"REC UNREAD\",\"+34600111222\",,\"26/12/16,10:00:00+04\"";
const std::string kCab2 = "+CMGL: 2,\"REC UNREAD\",\"600333444\",,\"26/12/16,10:05:00+04\"";
const std::string kCab3 = "+CMGL: 3,\"REC UNREAD\",\"+34600555666\",,\"26/12/16,10:09:59+04\"";

TEST(MensajesDeCMGL, ReadsEveryMessageOfTheListingInOrder) {
  const struct {
    const char* nombre;
    Lineas listado;
    std::vector<Sms> mensajes;
  } casos[] = {
      {"one message", {kCab1, "Hola"}, {{1, "+34600111222", "Hola"}}},
      {"read already",
       {"+CMGL: 4,\"REC READ\",\"+34600111222\",,\"26/12/16,10:00:00+04\"", "Vista"},
       {{4, "+34600111222", "Vista"}}},
      // The text lines are text, whatever marks they hold.
      {"quotes in the text", {kCab1, "Hola, \"amigo\""}, {{1, "+34600111222", "Hola, \"amigo\""}}},
      {"header-like marks in the text",
       {kCab1, "a\",,\"b READ\",\"c\""},
       {{1, "+34600111222", "a\",,\"b READ\",\"c\""}}},
      {"text line OK", {kCab1, "OK"}, {{1, "+34600111222", "OK"}}},
      {"empty text", {kCab1}, {{1, "+34600111222", ""}}},
      // Several messages, an empty text among them.
      {"two messages",
       {kCab1, "Hola, \"amigo\"", kCab2, "Adios"},
       {{1, "+34600111222", "Hola, \"amigo\""}, {2, "600333444", "Adios"}}},
      {"three messages, one empty",
       {kCab1, "Uno", kCab2, kCab3, "Tres, \"fin\""},
       {{1, "+34600111222", "Uno"}, {2, "600333444", ""}, {3, "+34600555666", "Tres, \"fin\""}}},
      {"listed out of order",
       {kCab3, "Tres", kCab1, "Uno"},
       {{3, "+34600555666", "Tres"}, {1, "+34600111222", "Uno"}}},
      // Texts of several lines, joined for the log; empty lines left out.
      {"multi-line text",
       {kCab1, "Linea uno", "Linea dos", kCab2, "Adios"},
       {{1, "+34600111222", "Linea uno / Linea dos"}, {2, "600333444", "Adios"}}},
      {"empty lines inside and after a text",
       {kCab1, "Uno", "", "Dos", ""},
       {{1, "+34600111222", "Uno / Dos"}}},
      {"multi-line text ending in OK",
       {kCab1, "Vale", "OK", kCab2, "OK"},
       {{1, "+34600111222", "Vale / OK"}, {2, "600333444", "OK"}}},
      // The alpha name filled.
      {"alpha name",
       {"+CMGL: 5,\"REC UNREAD\",\"+34600111222\",\"Juan\",\"26/12/16,10:00:00+04\"", "Hola"},
       {{5, "+34600111222", "Hola"}}},
      {"alpha name, then another message",
       {"+CMGL: 5,\"REC UNREAD\",\"+34600111222\",\"Juan\",\"26/12/16,10:00:00+04\"", "Hola", kCab2,
        "Adios"},
       {{5, "+34600111222", "Hola"}, {2, "600333444", "Adios"}}},
      // Real listings.
      {"SIMCOM SIM800L CMGL",
       {"+CMGL: 1,\"REC UNREAD\",\"+34600111222\",\"\",\"16/12/26,10:00:00+04\"", "Prueba 1"},
       {{1, "+34600111222", "Prueba 1"}}},
      {"Quectel M95 CMGL two messages",
       {"+CMGL: 3,\"REC UNREAD\",\"+34600111222\",\"\",\"16/12/26,10:00:00+04\"", "Uno",
        "+CMGL: 4,\"REC UNREAD\",\"+34600555666\",\"\",\"16/12/26,10:01:30+04\"", "Dos"},
       {{3, "+34600111222", "Uno"}, {4, "+34600555666", "Dos"}}},
      {"Wavecom Q2406B CMGL with type and length",
       {"+CMGL: 1,\"REC UNREAD\",\"+34600111222\",,\"16/12/26,10:00:00+04\",145,4", "Hola"},
       {{1, "+34600111222", "Hola"}}},
      {"Telit GL865 CMGL with type and length",
       {"+CMGL: 2,\"REC UNREAD\",\"600111222\",\"\",\"16/12/26,10:00:00+04\",129,5", "Adios"},
       {{2, "600111222", "Adios"}}},
      // The index is not a number: the message is still read, with no index to delete it by.
      {"index letters",
       {"+CMGL: x,\"REC UNREAD\",\"+34600111222\",,\"26/12/16,10:00:00+04\"", "Hola"},
       {{std::nullopt, "+34600111222", "Hola"}}},
      {"index half a number",
       {"+CMGL: 1a,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"", "Hola"},
       {{std::nullopt, "600", "Hola"}}},
      {"index overlong",
       {"+CMGL: 99999999999,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"", "Hola"},
       {{std::nullopt, "600", "Hola"}}},
      {"index negative",
       {"+CMGL: -1,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"", "Hola"},
       {{std::nullopt, "600", "Hola"}}},
      {"index with blanks",
       {"+CMGL:  12 ,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"", "Hola"},
       {{12, "600", "Hola"}}},
      {"index letters, then another message",
       {"+CMGL: x,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"", "Uno", kCab2, "Dos"},
       {{std::nullopt, "600", "Uno"}, {2, "600333444", "Dos"}}},
      // The same index twice: two messages; the caller deletes it once.
      {"index repeated",
       {kCab1, "Uno", kCab1, "Otra"},
       {{1, "+34600111222", "Uno"}, {1, "+34600111222", "Otra"}}},
      // Lines that are no whole header: before the first header nobody's, after it text.
      {"no quotes at all", {"+CMGL: 1,REC UNREAD,+34600111222,,26/12/16,10:00:00+04", "Hola"}, {}},
      {"alpha field missing",
       {"+CMGL: 1,\"REC UNREAD\",\"+34600111222\",\"26/12/16,10:00:00+04\"", "Hola"},
       {}},
      {"sender unquoted",
       {"+CMGL: 1,\"REC UNREAD\",+34600111222,,\"26/12/16,10:00:00+04\"", "Hola"},
       {}},
      {"time stamp never closed",
       {"+CMGL: 1,\"REC UNREAD\",\"+34600111222\",,\"26/12/16,10:00:00+04", "Hola"},
       {}},
      {"alpha name unquoted",
       {"+CMGL: 1,\"REC UNREAD\",\"+34600111222\",Juan,\"26/12/16,10:00:00+04\"", "Hola"},
       {}},
      {"garbage after the time stamp",
       {"+CMGL: 1,\"REC UNREAD\",\"+34600111222\",,\"26/12/16,10:00:00+04\"Hola"},
       {}},
      {"cut in the time stamp", {"+CMGL: 1,\"REC UNREAD\",\"+34600111222\",,\""}, {}},
      {"cut in the sender", {"+CMGL: 1,\"REC UNREAD\",\""}, {}},
      {"cut in the status", {"+CMGL: 1,\""}, {}},
      {"index only", {"+CMGL: 1"}, {}},
      {"prefix only", {"+CMGL: "}, {}},
      {"cut header after a message",
       {kCab1, "Hola", "+CMGL: 2,\"REC UNREAD\",\"6"},
       {{1, "+34600111222", "Hola / +CMGL: 2,\"REC UNREAD\",\"6"}}},
      // Forged headers in a text: inside a line, or at its start but not whole.
      {"forged header at the end of a text",
       {kCab1, "Hola+CMGL: "},
       {{1, "+34600111222", "Hola+CMGL: "}}},
      {"forged header in the middle of a text",
       {kCab1, "di +CMGL: me, \"x\""},
       {{1, "+34600111222", "di +CMGL: me, \"x\""}}},
      {"whole forged header inside a text line",
       {kCab1, "Uno+CMGL: 9,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"Dos"},
       {{1, "+34600111222", "Uno+CMGL: 9,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"Dos"}}},
      {"forged header after words",
       {kCab1, "Mira: +CMGL: 9,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\""},
       {{1, "+34600111222", "Mira: +CMGL: 9,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\""}}},
      {"text line beginning with a broken header",
       {kCab1, "+CMGL: 9 no es nada", kCab2, "Dos"},
       {{1, "+34600111222", "+CMGL: 9 no es nada"}, {2, "600333444", "Dos"}}},
      // Lines before the first header: an echo, a report, a blank, garbage.
      {"no lines", {}, {}},
      {"OK only", {"OK"}, {}},
      {"no blank after the prefix",
       {"+CMGL:1,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"", "Hola"},
       {{1, "600", "Hola"}}},
      {"small letters", {"+cmgl: 1,\"REC UNREAD\",\"600\",,\"26/12/16,10:00:00+04\"", "Hola"}, {}},
      {"empty line first", {"", kCab1, "Hola"}, {{1, "+34600111222", "Hola"}}},
      {"echo first", {"AT+CMGL=\"REC UNREAD\"", kCab1, "Hola"}, {{1, "+34600111222", "Hola"}}},
      {"report first", {"+CMTI: \"SM\",3", kCab1, "Hola"}, {{1, "+34600111222", "Hola"}}},
      {"garbage first",
       {"\x01\xff\xfe", "+CMGL: garbage", kCab1, "Hola"},
       {{1, "+34600111222", "Hola"}}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(Leidos(c.listado), c.mensajes) << Mostrar(c.listado);
  }
}

TEST(MensajesDeCMGL, KeepsTheLinesOfEachText) {
  const std::vector<TSmsRecibido> leidos =
      MensajesDeCMGL({"+CMTI: \"SM\",4", kCab1, "Uno", "", "OK", kCab2});
  ASSERT_EQ(leidos.size(), 2u);
  EXPECT_EQ(leidos[0].lineas, (Lineas{"Uno", "OK"}));
  EXPECT_EQ(leidos[0].texto, "Uno / OK");
  EXPECT_TRUE(leidos[1].lineas.empty());
  EXPECT_EQ(leidos[1].texto, "");
}

TEST(MensajesDeCMGL, KeepsALongTextWhole) {
  std::string largo;
  for (int i = 0; largo.size() < 6 * 1024; ++i)
    largo += "Linea " + std::to_string(i) + ", \"dato\"; ";
  const std::vector<Sms> leidos = Leidos({kCab1, largo, kCab2, "Corto"});
  ASSERT_EQ(leidos.size(), 2u);
  EXPECT_EQ(leidos[0].indice, 1);
  EXPECT_EQ(leidos[0].remitente, "+34600111222");
  EXPECT_EQ(leidos[0].texto.size(), largo.size());
  EXPECT_TRUE(leidos[0].texto == largo);  // not printed: several KiB
  EXPECT_EQ(leidos[1], (Sms{2, "600333444", "Corto"}));
}

TEST(CentroDeCSCA, TakesTheQuotedNumberOfAnAcceptedAnswer) {
  const struct {
    const char* final;
    Lineas lineas;
    const char* centro;
  } casos[] = {
      {"OK", {"+CSCA: \"+34609090999\",145"}, "+34609090999"},  // SIMCOM SIM800L
      {"OK", {"+CSCA: \"609090999\",129"}, "609090999"},
      {"OK", {"+CSCA:\"1\","}, "1"},
      {"OK", {"+CSCA: \"+34609090999\",145", "+CSCA: \"+34600000000\",145"}, "+34609090999"},
      {"OK", {"+CSCA: \"+34609090999\" ,145"}, "+34609090999"},  // blanks around a field
      {"OK", {"+CSCA: \"+34607003110\",145"}, "+34607003110"},   // Quectel M95
      // Not closed by "OK".
      {"ERROR", {"+CSCA: \"+34609090999\",145"}, ""},
      {"+CME ERROR: 10", {"+CSCA: \"+34609090999\",145"}, ""},
      {"", {"+CSCA: \"+34609090999\",145"}, ""},
      // Not a "+CSCA:" answer.
      {"OK", {}, ""},
      {"OK", {"+CSCA:"}, ""},
      {"OK", {"+CSCA: \""}, ""},
      {"OK", {"AT+CSCA?", "+CSCA: \"+34609090999\",145"}, ""},  // an echo first
      {"OK", {" +CSCA: \"+34609090999\",145"}, ""},
      {"OK", {"+CSCB: \"+34609090999\",145"}, ""},
      // Missing quotation marks or comma, or an empty number.
      {"OK", {"+CSCA: +34609090999,145"}, ""},
      {"OK", {"+CSCA: \"+34609090999,145"}, ""},
      {"OK", {"+CSCA: \"+34609090999\""}, ""},
      {"OK", {"+CSCA: \"+34609090999\"x,145"}, ""},
      {"OK", {"+CSCA: \"\",145"}, ""},  // Telit GL865 with no centre on the card
      {"OK", {"+CSCA: \"\",\"x\",145"}, ""},
  };
  for (const auto& c : casos)
    EXPECT_EQ(CentroDeCSCA(c.final, c.lineas), c.centro) << c.final << " / " << Mostrar(c.lineas);
}

TEST(NumeroDeCCFC, TakesTheNumberOfAnActiveVoiceForwarding) {
  const struct {
    Lineas lineas;
    std::optional<std::string> numero;
  } casos[] = {
      {{"+CCFC: 1,1,\"+34600111222\",145"}, "+34600111222"},
      {{"+CCFC: 1,1,\"600111222\",129"}, "600111222"},
      {{"+CCFC: 1,1,\"+34600111222\",145,,,20"}, "+34600111222"},  // SIMCOM SIM800L
      {{"+CCFC: 1,1,\"+34600111222\",145", "+CCFC: 0,2"}, "+34600111222"},
      {{"+CCFC: 1,1,\"6\",129"}, "6"},
      // Quectel M95: one line a class, voice not first.
      {{"+CCFC: 0,2", "+CCFC: 1,1,\"+34600111222\",145", "+CCFC: 0,4"}, "+34600111222"},
      // Not active, or not for voice.
      {{"+CCFC: 0,1"}, std::nullopt},
      {{"+CCFC: 0,7"}, std::nullopt},  // Telit GL865: none at all
      {{"+CCFC: 0,1,\"+34600111222\",145"}, std::nullopt},
      {{"+CCFC: 1,2,\"+34600111222\",145"}, std::nullopt},
      {{"+CCFC: 1,16,\"+34600111222\",145"}, std::nullopt},
      {{"+CCFC: 1,999999999999,\"+34600111222\",145"}, std::nullopt},
      {{"ERROR"}, std::nullopt},
      {{}, std::nullopt},
      {{" +CCFC: 1,1,\"+34600111222\",145"}, std::nullopt},
      // Active but no number to read.
      {{"+CCFC: 1,1"}, std::nullopt},
      {{"+CCFC: 1,1,"}, std::nullopt},
      {{"+CCFC: 1,1,\""}, std::nullopt},
      {{"+CCFC: 1,1,\"\",145"}, std::nullopt},
      {{"+CCFC: 1,1,+34600111222,145"}, std::nullopt},
      {{"+CCFC: 1,1,\"+34600111222"}, std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(NumeroDeCCFC(c.lineas), c.numero) << Mostrar(c.lineas);
}

TEST(DesvioDeVozActivo, ReadsTheVoiceLineWhereverItIs) {
  const struct {
    const char* nombre;
    Lineas lineas;
    std::optional<bool> activo;
  } casos[] = {
      {"SIMCOM SIM800L active", {"+CCFC: 1,1,\"+34600111222\",145,,,20"}, true},
      {"active without a number", {"+CCFC: 1,1"}, true},
      {"not active", {"+CCFC: 0,1"}, false},
      {"Quectel M95 one line a class",
       {"+CCFC: 0,2", "+CCFC: 1,1,\"600\",129", "+CCFC: 0,4"},
       true},
      {"Quectel M95 voice off", {"+CCFC: 1,2,\"600\",129", "+CCFC: 0,1"}, false},
      {"Telit GL865 none at all", {"+CCFC: 0,7"}, std::nullopt},
      {"another class only", {"+CCFC: 1,16,\"600\",129"}, std::nullopt},
      {"status neither", {"+CCFC: 2,1"}, std::nullopt},
      {"not a number", {"+CCFC: x,1"}, std::nullopt},
      {"error", {"ERROR"}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(DesvioDeVozActivo(c.lineas), c.activo) << c.nombre;
}

// Numbers and codes are written into AT command lines: nothing may end the line or add a
// command to it.
TEST(NumeroValido, OnlyDigitsWithAnOptionalPlusForNumbers) {
  const struct {
    std::string texto;
    bool codigo;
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
  for (const auto& c : casos) {
    EXPECT_EQ(CodigoValido(c.texto), c.codigo) << c.texto;
    EXPECT_EQ(NumeroValido(c.texto), c.numero) << c.texto;
  }
}

}  // namespace
