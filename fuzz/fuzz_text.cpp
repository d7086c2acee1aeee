// The UTF-8 and Latin-1 conversions on any bytes: numbers, operator names and message texts
// come from the terminals and the platform and reach the database, the serial line and the
// logs through them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fuzz/check.h"

namespace {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF. Each character's
// code point goes to `cada`; false at the first byte that starts no valid sequence.
template <typename F>
bool RecorrerUtf8(std::string_view s, F&& cada) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      len = 1, cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07u;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    cada(cp);
    i += len;
  }
  return true;
}

bool Utf8Valido(std::string_view s) {
  return RecorrerUtf8(s, [](uint32_t) {});
}

bool EsControl(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
}

bool HayByteControl(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A C1 control written in its own (two-byte) form: C2 80 .. C2 9F.
bool HayC1Codificado(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const auto cc = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xC2 && cc >= 0x80 && cc <= 0x9F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view entrada(reinterpret_cast<const char*>(data), size);

  // The input as Latin-1: always valid UTF-8, one character per byte, and back unchanged.
  const std::string utf8 = orv::Latin1ToUtf8(entrada);
  ORV_FUZZ_CHECK(Utf8Valido(utf8));
  ORV_FUZZ_CHECK(orv::CharacterCount(utf8) == entrada.size());
  ORV_FUZZ_CHECK(orv::Utf8ToLatin1(utf8) == entrada);

  // The input as UTF-8. No control character comes out that was not written as one: a
  // broken or overlong form ("\xC0\x8D" for CR) must not become a line break on the serial
  // line or in the database.
  const std::string latin1 = orv::Utf8ToLatin1(entrada);
  ORV_FUZZ_CHECK(latin1.size() <= entrada.size());
  if (!HayByteControl(entrada) && !HayC1Codificado(entrada)) {
    for (const char ch : latin1) ORV_FUZZ_CHECK(!EsControl(static_cast<unsigned char>(ch)));
  }
  // Valid UTF-8 within Latin-1 goes there and back unchanged, character for character.
  bool en_latin1 = true;
  if (RecorrerUtf8(entrada, [&](uint32_t cp) { en_latin1 = en_latin1 && cp <= 0xFF; })) {
    ORV_FUZZ_CHECK(orv::CharacterCount(entrada) == latin1.size());
    if (en_latin1) ORV_FUZZ_CHECK(orv::Latin1ToUtf8(latin1) == entrada);
  }

  // For a log line: valid UTF-8 with no control character at all, whatever came in.
  for (const size_t max : {size_t{0}, size_t{1}, size_t{size % 16}}) {
    const std::string log = orv::ForLog(entrada, max);
    ORV_FUZZ_CHECK(!HayByteControl(log));
    ORV_FUZZ_CHECK(Utf8Valido(log));
    RecorrerUtf8(log, [](uint32_t cp) { ORV_FUZZ_CHECK(!EsControl(cp)); });
    // At most `max` characters kept, each written as itself or as up to two \xHH.
    if (max != 0) ORV_FUZZ_CHECK(orv::CharacterCount(log) <= 8 * max + 3);
  }
  return 0;
}
