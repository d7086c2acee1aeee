// Small text helpers shared by both programs. Text inside the programs is UTF-8.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

std::string Trim(std::string_view s);
std::string ToUpperAscii(std::string_view s);
std::string ToLowerAscii(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);

// Latin-1 is the character set of the serial line and of the database.
// Characters outside Latin-1 become '?', and so does each byte of broken UTF-8: only the
// shortest form of a code point up to U+10FFFF, surrogates excluded, is read as a character,
// so an overlong form (C0 8D) never becomes the control character it spells.
std::string Utf8ToLatin1(std::string_view utf8);
std::string Latin1ToUtf8(std::string_view latin1);

// Characters, not bytes, of a UTF-8 text, read as Utf8ToLatin1 reads it: each byte of
// broken UTF-8 counts as one character.
size_t CharacterCount(std::string_view utf8);

// A whole decimal integer ("-" allowed in front), as the terminals write their numbers;
// nothing when the text holds anything else or the value does not fit in an int.
std::optional<int> ToInt(std::string_view s);

// Text from outside (a terminal, a platform, a message, a setting) as a log line may carry it:
// control characters (C0, DEL, C1) and bytes of broken UTF-8 written as \xHH, so that nothing
// from outside can end a line or start one of its own. With `max_chars`, only that many
// characters of the text are kept and "..." marks the cut.
std::string ForLog(std::string_view text, size_t max_chars = 0);

// Standard Base64 with "=" padding, on one line.
std::string Base64(std::string_view data);

}  // namespace orv

namespace orv {

// `plantilla` with each "%s" or "%d" replaced, in order, by the next of `valores`.
std::string Formato(std::string_view plantilla, std::initializer_list<std::string> valores);

}  // namespace orv
