#include "common/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

TEST(Latin1, RoundTripAndWhatCannotBeCarried) {
  const struct {
    std::string utf8, latin1, back;
  } casos[] = {
      {"Ñandú",
       "\xD1"
       "and\xFA",
       "Ñandú"},
      {"a\"b;c'", "a\"b;c'", "a\"b;c'"},
      {"€", "?", "?"},           // outside Latin-1
      {"\xC3", "?", "?"},        // cut sequence
      {"\xFF\x41", "?A", "?A"},  // not UTF-8 at all
      {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(orv::Utf8ToLatin1(c.utf8), c.latin1) << c.utf8;
    EXPECT_EQ(orv::Latin1ToUtf8(orv::Utf8ToLatin1(c.utf8)), c.back) << c.utf8;
  }
}

// The one UTF-8 reading of this file, as Utf8ToLatin1, CharacterCount and ForLog see it:
// only well-formed shortest forms are characters; each byte of anything else is one broken
// character ('?' in Latin-1, \xHH in a log line).
TEST(Utf8, OnlyWellFormedSequencesAreCharacters) {
  struct Caso {
    const char* nombre;
    std::string utf8;
    std::string latin1;
    size_t caracteres;
    std::string log;
  };
  const Caso casos[] = {
      // Well-formed, one to four bytes, at the edges of each length.
      {"ASCII", "A~", "A~", 2, "A~"},
      {"two bytes, first", "\xC2\x80", "\x80", 1, "\\xC2\\x80"},  // U+0080, a C1 control
      {"two bytes, Latin-1", "\xC3\xBF", "\xFF", 1, "\xC3\xBF"},
      {"two bytes, last", "\xDF\xBF", "?", 1, "\xDF\xBF"},
      {"three bytes, first", "\xE0\xA0\x80", "?", 1, "\xE0\xA0\x80"},
      {"three bytes, euro", "\xE2\x82\xAC", "?", 1, "\xE2\x82\xAC"},
      {"three bytes, before the surrogates", "\xED\x9F\xBF", "?", 1, "\xED\x9F\xBF"},
      {"three bytes, after the surrogates", "\xEE\x80\x80", "?", 1, "\xEE\x80\x80"},
      {"four bytes, first", "\xF0\x90\x80\x80", "?", 1, "\xF0\x90\x80\x80"},
      {"four bytes, U+10FFFF", "\xF4\x8F\xBF\xBF", "?", 1, "\xF4\x8F\xBF\xBF"},
      // Overlong forms: each byte is broken, none becomes the character it spells.
      {"overlong NUL", "\xC0\x80", "??", 2, "\\xC0\\x80"},
      {"overlong DEL", "\xC1\xBF", "??", 2, "\\xC1\\xBF"},
      {"overlong CR", "\xC0\x8D", "??", 2, "\\xC0\\x8D"},
      {"overlong, three bytes", "\xE0\x80\x80", "???", 3, "\\xE0\\x80\\x80"},
      {"overlong LF, three bytes", "\xE0\x80\x8A", "???", 3, "\\xE0\\x80\\x8A"},
      {"overlong, four bytes", "\xF0\x80\x80\x80", "????", 4, "\\xF0\\x80\\x80\\x80"},
      {"overlong U+FFFF", "\xF0\x8F\xBF\xBF", "????", 4, "\\xF0\\x8F\\xBF\\xBF"},
      // Surrogates and code points beyond U+10FFFF.
      {"first surrogate", "\xED\xA0\x80", "???", 3, "\\xED\\xA0\\x80"},
      {"last surrogate", "\xED\xBF\xBF", "???", 3, "\\xED\\xBF\\xBF"},
      {"U+110000", "\xF4\x90\x80\x80", "????", 4, "\\xF4\\x90\\x80\\x80"},
      {"F5 lead", "\xF5\x80\x80\x80", "????", 4, "\\xF5\\x80\\x80\\x80"},
      {"F8 to FF leads", "\xF8\xFB\xFC\xFF", "????", 4, "\\xF8\\xFB\\xFC\\xFF"},
      // Cut sequences and stray continuation bytes.
      {"cut two-byte at the end", "a\xC3", "a?", 2, "a\\xC3"},
      {"cut three-byte before a letter",
       "\xE2\x82"
       "b",
       "??b", 3, "\\xE2\\x82b"},
      {"cut four-byte at the end", "\xF0\x9F\x98", "???", 3, "\\xF0\\x9F\\x98"},
      {"lead byte then a lead byte", "\xC3\xC3\xB1", "?\xF1", 2, "\\xC3\xC3\xB1"},
      {"stray continuation",
       "a\x80"
       "b",
       "a?b", 3, "a\\x80b"},
      {"stray continuations after a character", "\xC3\xB1\xBF\xBF", "\xF1??", 3,
       "\xC3\xB1\\xBF\\xBF"},
      // What the mail headers met: overlong CR LF in front of a header of its own.
      {"header injection",
       "\xC0\x8D\xC0\x8A"
       "X-Injected: 1",
       "????X-Injected: 1", 17, "\\xC0\\x8D\\xC0\\x8AX-Injected: 1"},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(orv::Utf8ToLatin1(c.utf8), c.latin1) << c.nombre;
    EXPECT_EQ(orv::CharacterCount(c.utf8), c.caracteres) << c.nombre;
    EXPECT_EQ(orv::ForLog(c.utf8), c.log) << c.nombre;
  }
}

TEST(Formato, FillsThePlaceholdersInOrder) {
  EXPECT_EQ(orv::Formato("Terminal conectado. %s %s", {"600", "MOVISTAR"}),
            "Terminal conectado. 600 MOVISTAR");
  EXPECT_EQ(orv::Formato("Quedan %d intentos", {"3"}), "Quedan 3 intentos");
  EXPECT_EQ(orv::Formato("%s y %s", {"a"}), "a y %s");    // a missing value leaves the mark
  EXPECT_EQ(orv::Formato("100% %s", {"%s"}), "100% %s");  // values are not read again
  EXPECT_EQ(orv::Formato("fin %", {"x"}), "fin %");
}

TEST(Texto, TrimAndCase) {
  EXPECT_EQ(orv::Trim(" \t\r\nCOM3 \r\n"), "COM3");
  EXPECT_EQ(orv::ToUpperAscii("sin conexión"), "SIN CONEXIóN");
  EXPECT_TRUE(orv::EqualsNoCase("com3", "COM3"));
  EXPECT_FALSE(orv::EqualsNoCase("COM3", "COM30"));
}

TEST(ToInt, WholeDecimalNumbersOnly) {
  const struct {
    std::string_view texto;
    std::optional<int> valor;
  } casos[] = {
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"-0", 0},
      {"-15", -15},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      // Too big for an int: nothing, not a wrapped or clamped value.
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      // Anything around or inside the digits.
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\r", std::nullopt},
      {"--5", std::nullopt},
      {"5-", std::nullopt},
      {"1,5", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x1A", std::nullopt},
      {"\"5\"", std::nullopt},
      {std::string_view("5\0"
                        "1",
                        3),
       std::nullopt},
      {std::string_view(), std::nullopt},
      // Only the characters of the view count, not what follows it in memory.
      {std::string_view("123456", 3), 123},
  };
  for (const auto& c : casos) EXPECT_EQ(orv::ToInt(c.texto), c.valor) << '"' << c.texto << '"';
}

}  // namespace

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> casos[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [entrada, salida] : casos) EXPECT_EQ(orv::Base64(entrada), salida) << entrada;
}

TEST(ForLog, NothingFromOutsideEndsOrStartsALine) {
  struct Caso {
    const char* nombre;
    std::string entrada;
    size_t max;
    std::string salida;
  };
  const Caso casos[] = {
      {"plain text and Spanish letters stay", "Descripción: año", 0, "Descripción: año"},
      {"a forged log line", "roña\n[22:30:00] [2] CONTACTO DESDE TELEFONO 911222333", 0,
       "roña\\x0A[22:30:00] [2] CONTACTO DESDE TELEFONO 911222333"},
      {"carriage return, tab, escape, DEL", std::string("a\rb\tc\x1B[2Jd\x7F", 11), 0,
       "a\\x0Db\\x09c\\x1B[2Jd\\x7F"},
      {"a NUL byte", std::string("a\0b", 3), 0, "a\\x00b"},
      {"C1 next line (U+0085)",
       "a\xC2\x85"
       "b",
       0, "a\\xC2\\x85b"},
      {"overlong CR",
       "a\xC0\x8D"
       "b",
       0, "a\\xC0\\x8Db"},
      {"Latin-1 byte, not UTF-8", "ni\xF1o", 0, "ni\\xF1o"},
      {"cut after the characters kept", "ñañaña", 4, "ñaña..."},
      {"nothing cut at the limit", "ñaña", 4, "ñaña"},
      {"backslashes as they are", "C:\\x41", 0, "C:\\x41"},
  };
  for (const Caso& c : casos) EXPECT_EQ(orv::ForLog(c.entrada, c.max), c.salida) << c.nombre;
}
