// What a program knows of its own ini file, and what it finds there that it does not understand.
//
// A program describes its keys once (section, name, type, range, default, a one-line comment),
// and that table serves its readers, the defaults it writes back, a fresh file's text and
// CheckIni, which lists every line the readers would ignore or read otherwise than written:
// lines that are neither a header, a key, a comment nor blank; unknown sections and keys;
// sections and keys written twice (only the first counts); values that are not of their
// key's type or lie outside its range, with what is used instead. Texts are Spanish: they
// reach the operator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini_file.h"

namespace orv {

enum class IniType {
  kText,     // taken as it stands
  kInteger,  // ParseIniInteger
  kYesNo,    // a whole number: 0 no, any other yes
  kPortMap,  // any key of the section, a port name, maps to a device path
};

struct IniKeySpec {
  const char* section;
  const char* key;  // for kPortMap, the form of the names ("COMn")
  IniType type;
  const char* default_value;  // as written back; null: none
  // Range of a whole number. Outside it the nearest bound is used when `clamp`, the default
  // otherwise.
  int32_t min = std::numeric_limits<int32_t>::min();
  int32_t max = std::numeric_limits<int32_t>::max();
  bool clamp = true;
  const char* comment = nullptr;  // one line for the file, without the ";"

  bool HasRange() const {
    return min != std::numeric_limits<int32_t>::min() || max != std::numeric_limits<int32_t>::max();
  }
  // The default as a number (0 for a key without one).
  int32_t DefaultNumber() const;
  // What the readers use for `raw`, the number as read (the default when the value was no
  // number): the range applied.
  int32_t InRange(int32_t raw) const;
};

// The key of `section` named `key` (no letter case), or null.
const IniKeySpec* FindIniKey(std::span<const IniKeySpec> keys, std::string_view section,
                             std::string_view key);

// A whole-number key's value as its readers take it: the default when missing or not a
// number, then the range.
int32_t ReadIniNumber(const IniDocument& doc, const IniKeySpec& fila);
// A yes/no key's value: the default when missing or not a number.
bool ReadIniYesNo(const IniDocument& doc, const IniKeySpec& fila);
// A text key's value as it stands: the default (empty for a key without one) when missing.
std::string ReadIniText(const IniDocument& doc, const IniKeySpec& fila);

struct IniSchema {
  std::span<const IniKeySpec> keys;
  // Sections known but not checked (another reader's, a test's).
  std::vector<std::string_view> sections_left_alone;
  // Keys known but read elsewhere, which tells of them itself: "section" and "key" pairs.
  std::vector<std::pair<std::string_view, std::string_view>> keys_left_alone;
  // Sections whose lines may hold a secret: only the key names are shown, never a value or
  // a line that is not a key.
  std::vector<std::string_view> secret_sections;
};

struct IniFinding {
  size_t line = 0;
  std::string text;  // the line as it may be shown: escaped, cut, secrets left out
  std::string what;  // what is wrong and what is used instead
};

// Longest part of a line shown in a finding, in characters.
inline constexpr size_t kIniFindingTextChars = 80;

std::vector<IniFinding> CheckIni(const IniDocument& doc, const IniSchema& schema);

// "<file>, línea <n>: \"<text>\": <what>", escaped for a log line.
std::string IniFindingLine(const std::filesystem::path& file, const IniFinding& finding);

// A fresh file holding every key of `keys` with its default (keys without one are left out;
// a section without keys gets only its header and comment), in table order, each key after
// its comment line, a blank line between sections.
std::string IniTemplate(std::span<const IniKeySpec> keys);

// The group of the installation's operators, who edit the settings files in place.
inline constexpr const char* kOperatorsGroup = "orvalen-operador";

// The command that gives a settings file back to `user`: the operators' group for a settings
// file when that group exists (they edit it in place), else the user's own group; mode 0664,
// or 0600 for a `secret` one (the credentials), as the package lays them out.
std::string SettingsFileFix(const std::filesystem::path& file, const std::string& user,
                            bool secret);

}  // namespace orv
