#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace orv {

std::string Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string ToUpperAscii(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; });
  return r;
}

std::optional<int> ToInt(std::string_view s) {
  int valor = 0;
  const char* fin = s.data() + s.size();
  // from_chars takes no "+" and no blanks: exactly the whole-number form wanted here.
  const auto [resto, ec] = std::from_chars(s.data(), fin, valor);
  if (s.empty() || ec != std::errc() || resto != fin) return std::nullopt;
  return valor;
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (shortest form, no surrogates,
// at most U+10FFFF); 0 when there is none. This is the one decoding every function of this file
// uses: a byte that starts no well-formed sequence (an overlong form such as C0 8D, a surrogate,
// a code point beyond U+10FFFF, a cut sequence, a stray continuation byte, C0, C1 or F5-FF)
// stands for itself, one broken character per byte.
size_t Utf8SequenceLength(std::string_view s, uint32_t& cp) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  const size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || len > s.size()) return 0;
  cp = c & (0x7Fu >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3Fu);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendHex(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 15];
}

}  // namespace

size_t CharacterCount(std::string_view utf8) {
  size_t n = 0;
  for (size_t i = 0; i < utf8.size(); ++n) {
    uint32_t cp = 0;
    i += std::max<size_t>(1, Utf8SequenceLength(utf8.substr(i), cp));
  }
  return n;
}

std::string ForLog(std::string_view text, size_t max_chars) {
  std::string out;
  out.reserve(text.size());
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++chars) {
    if (max_chars != 0 && chars == max_chars) {
      out += "...";
      break;
    }
    uint32_t cp = 0;
    const size_t len = Utf8SequenceLength(text.substr(i), cp);
    if (len == 0) {
      AppendHex(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      for (size_t k = 0; k < len; ++k) AppendHex(out, static_cast<unsigned char>(text[i + k]));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string Base64(std::string_view data) {
  static const char* const t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string r;
  r.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t n = std::min<size_t>(3, data.size() - i);
    unsigned v = 0;
    for (size_t k = 0; k < 3; ++k)
      v = (v << 8) | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
    r += t[(v >> 18) & 63];
    r += t[(v >> 12) & 63];
    r += n > 1 ? t[(v >> 6) & 63] : '=';
    r += n > 2 ? t[v & 63] : '=';
  }
  return r;
}

std::string ToLowerAscii(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return r;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToUpperAscii(a) == ToUpperAscii(b);
}

std::string Utf8ToLatin1(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    uint32_t cp = 0;
    const size_t len = Utf8SequenceLength(in.substr(i), cp);
    if (len == 0) {
      // Never decoded leniently: an overlong C0 8D must not turn into a CR.
      out += '?';
      ++i;
      continue;
    }
    out += cp <= 0xFF ? char(cp) : '?';
    i += len;
  }
  return out;
}

std::string Latin1ToUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace orv

namespace orv {

std::string Formato(std::string_view plantilla, std::initializer_list<std::string> valores) {
  std::string r;
  auto valor = valores.begin();
  for (size_t i = 0; i < plantilla.size(); ++i) {
    if (plantilla[i] == '%' && i + 1 < plantilla.size() &&
        (plantilla[i + 1] == 's' || plantilla[i + 1] == 'd') && valor != valores.end()) {
      r += *valor++;
      ++i;
    } else {
      r += plantilla[i];
    }
  }
  return r;
}

}  // namespace orv
