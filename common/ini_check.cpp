/*
 * Checks a parsed INI document against a table of known keys and tells, line by line, what is
 * ignored or replaced by another value. CheckIni walks the lines in file order, and each section
 * header decides how the keys below it are judged. The functions that read a number and the
 * messages about a bad one share DefaultNumber and InRange, so a change to either rule reaches
 * both. The same table also yields a template of the file with its default values.
 */
#include "common/ini_check.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "common/text.h"

namespace orv {
namespace {

constexpr size_t kNameChars = 40;  // of a section or key name repeated in a message

std::string Name(std::string_view name) {
  return ForLog(name, kNameChars);
}

bool Contains(const std::vector<std::string_view>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return EqualsNoCase(n, name); });
}

// Edits (insert, delete, replace) that turn one name into the other, letter case aside.
size_t Distance(std::string_view a, std::string_view b) {
  const std::string x = ToLowerAscii(a), y = ToLowerAscii(b);
  // One row of the edit table is kept instead of the whole: after round i, row[j] is the cost of
  // turning the first i letters of x into the first j of y. Two swapped letters count as two
  // edits, so "port" and "prot" are 2 apart.
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    // Turning i letters into an empty name takes i deletions.
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      // The old row[j] is saved before it is overwritten, because the next column needs it as its
      // diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// The known name closest to a mistyped one: at most two edits away, and fewer than half of it.
std::optional<std::string_view> Closest(std::string_view name,
                                        const std::vector<std::string_view>& known) {
  std::optional<std::string_view> best;
  // One more than the largest distance accepted. On a tie the earlier name stays, as only a
  // smaller distance replaces it.
  size_t best_distance = 3;
  for (std::string_view k : known) {
    const size_t d = Distance(name, k);
    // The second condition keeps short names from matching almost anything: for "prt" and "port",
    // 2 * 1 < 4 gives a hint; for "prot" and "port", 2 * 2 < 4 fails and there is none.
    if (d < best_distance && 2 * d < std::max(name.size(), k.size())) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

// Needs at least one real bound. CheckValue asks for the text only after InRange has changed a
// number, which cannot happen when both bounds are the limits of int32_t; so the last return may
// take the maximum as set.
std::string Range(const IniKeySpec& fila) {
  constexpr int32_t kLowest = std::numeric_limits<int32_t>::min();
  constexpr int32_t kHighest = std::numeric_limits<int32_t>::max();
  if (fila.min != kLowest && fila.max != kHighest)
    return "de " + std::to_string(fila.min) + " a " + std::to_string(fila.max);
  if (fila.min != kLowest) return "mínimo " + std::to_string(fila.min);
  return "máximo " + std::to_string(fila.max);
}

// What is wrong with the value of a known key, or nothing.
std::optional<std::string> CheckValue(const IniKeySpec& fila, std::string_view value) {
  if (fila.type != IniType::kInteger && fila.type != IniType::kYesNo) return std::nullopt;
  const std::optional<int32_t> number = ParseIniInteger(value);
  if (!number) {
    const std::string used = "se usa " + std::to_string(fila.DefaultNumber());
    if (value.empty()) return "valor vacío: " + used;
    if (fila.type == IniType::kYesNo) return "no es un número (0 no, 1 sí): " + used;
    return "no es un número entero: " + used;
  }
  // A yes/no key accepts any integer, without a look at its bounds. For the others, comparing with
  // what InRange returns means that only a number that would really be replaced is reported.
  if (fila.type == IniType::kYesNo || fila.InRange(*number) == *number) return std::nullopt;
  return "fuera de rango (" + Range(fila) + "): se usa " + std::to_string(fila.InRange(*number));
}

}  // namespace

// A row without a default counts as 0. A default that is not a number is a mistake in the table,
// not in the user's file, hence logic_error.
int32_t IniKeySpec::DefaultNumber() const {
  if (default_value == nullptr) return 0;
  const std::optional<int32_t> n = ParseIniInteger(default_value);
  if (!n) throw std::logic_error(std::string("default of ") + key + " is no number");
  return *n;
}

// With bounds 1 to 10 and default 5, a raw 12 becomes 10 when the row clamps and 5 when it does
// not.
int32_t IniKeySpec::InRange(int32_t raw) const {
  if (raw >= min && raw <= max) return raw;
  return clamp ? std::clamp(raw, min, max) : DefaultNumber();
}

// The result points into the caller's table and is valid only as long as that table; null when no
// row matches.
const IniKeySpec* FindIniKey(std::span<const IniKeySpec> keys, std::string_view section,
                             std::string_view key) {
  for (const IniKeySpec& k : keys) {
    if (EqualsNoCase(k.section, section) && EqualsNoCase(k.key, key)) return &k;
  }
  return nullptr;
}

// A missing key goes through InRange too, since the default is put in its place before the bounds
// are applied.
int32_t ReadIniNumber(const IniDocument& doc, const IniKeySpec& fila) {
  return fila.InRange(doc.ReadInteger(fila.section, fila.key, fila.DefaultNumber()));
}

bool ReadIniYesNo(const IniDocument& doc, const IniKeySpec& fila) {
  return doc.ReadBool(fila.section, fila.key, fila.DefaultNumber() != 0);
}

std::string ReadIniText(const IniDocument& doc, const IniKeySpec& fila) {
  return doc.ReadString(fila.section, fila.key,
                        fila.default_value != nullptr ? fila.default_value : "");
}

std::vector<IniFinding> CheckIni(const IniDocument& doc, const IniSchema& schema) {
  // The sections of the schema, for their state and for hints.
  std::vector<std::string_view> own_sections, all_sections;
  for (const IniKeySpec& k : schema.keys) {
    if (!Contains(own_sections, k.section)) own_sections.push_back(k.section);
  }
  // A section known only through keys left alone is still checked, so that its other keys are
  // reported as unknown.
  for (const auto& [section, key] : schema.keys_left_alone) {
    if (!Contains(own_sections, section)) own_sections.push_back(section);
  }
  // Sections left alone join only the list for hints: a mistyped header may be matched to them,
  // but their keys are not checked.
  all_sections = own_sections;
  for (std::string_view s : schema.sections_left_alone) {
    if (!Contains(all_sections, s)) all_sections.push_back(s);
  }

  // kIgnored covers repeated, unknown and left-alone sections alike; the first two were reported
  // at their header, the last needs no message.
  enum class State { kBeforeAny, kOwn, kIgnored };
  State state = State::kBeforeAny;
  std::string_view section;
  bool secret = false;
  std::map<std::string, size_t> sections_seen, keys_seen;  // upper-case name -> first line
  // When set, the current section has a row of type kPortMap: its key names are not looked up in
  // the schema, and only repeated ones are reported.
  const IniKeySpec* port_map = nullptr;

  std::vector<IniFinding> findings;
  for (const IniLine& l : doc.Lines()) {
    // A value of a key of ours is no secret, wherever it stands.
    const auto tell = [&](std::string what, bool ours = false) {
      IniFinding f;
      f.line = l.number;
      // In a secret section a key line shows its name but not its value, and a line that is no key
      // is hidden whole, since its text could be part of a secret. Headers are shown.
      if (!secret || ours || l.kind == IniLine::Kind::kSection) {
        f.text = ForLog(l.text, kIniFindingTextChars);
      } else if (l.kind == IniLine::Kind::kKey) {
        f.text = ForLog(l.name, kIniFindingTextChars) + "=(no se muestra)";
      } else {
        f.text = "(no se muestra)";
      }
      f.what = std::move(what);
      findings.push_back(std::move(f));
    };
    switch (l.kind) {
      case IniLine::Kind::kBlank:
      case IniLine::Kind::kComment:
        continue;
      case IniLine::Kind::kNoEquals:
        tell("línea sin '=' (se escribe clave=valor): se ignora");
        continue;
      // Section, state and keys seen stay as they were, so a key below the broken header may be
      // reported as a repeat of one above it.
      case IniLine::Kind::kUnclosedSection:
        tell("falta ']' en la cabecera: se ignora, y sus claves cuentan en la sección anterior");
        continue;
      case IniLine::Kind::kEmptyKey:
        tell("falta el nombre de la clave: se ignora");
        continue;
      case IniLine::Kind::kSection: {
        section = l.name;
        secret = Contains(schema.secret_sections, section);
        keys_seen.clear();
        port_map = nullptr;
        const auto [first, is_new] = sections_seen.emplace(ToUpperAscii(section), l.number);
        state = State::kIgnored;
        if (!is_new) {
          tell("sección [" + Name(section) + "] repetida: se ignora con sus claves (vale la de " +
               "la línea " + std::to_string(first->second) + ")");
        } else if (Contains(own_sections, section)) {
          state = State::kOwn;
          for (const IniKeySpec& k : schema.keys) {
            if (k.type == IniType::kPortMap && EqualsNoCase(k.section, section)) port_map = &k;
          }
        } else if (!Contains(schema.sections_left_alone, section)) {
          std::string what =
              "sección desconocida [" + Name(section) + "]: se ignora con sus claves";
          if (const auto hint = Closest(section, all_sections))
            what += " (¿[" + std::string(*hint) + "]?)";
          tell(what);
        }
        continue;
      }
      case IniLine::Kind::kKey:
        break;
    }

    if (state == State::kBeforeAny) {
      tell("clave fuera de toda sección: se ignora");
      continue;
    }
    if (state != State::kOwn) continue;  // told of at its header, or not ours to check
    // Repeats are looked for before the exceptions below, so they are also reported for keys left
    // alone and in port map sections.
    const auto [first, is_new] = keys_seen.emplace(ToUpperAscii(l.name), l.number);
    if (!is_new) {
      tell("clave repetida en [" + Name(section) + "]: se ignora (vale la de la línea " +
           std::to_string(first->second) + ")");
      continue;
    }
    const bool left_alone = std::any_of(
        schema.keys_left_alone.begin(), schema.keys_left_alone.end(), [&](const auto& k) {
          return EqualsNoCase(k.first, section) && EqualsNoCase(k.second, l.name);
        });
    if (left_alone || port_map != nullptr) continue;
    const IniKeySpec* fila = FindIniKey(schema.keys, section, l.name);
    if (fila == nullptr) {
      std::string what = "clave desconocida en [" + Name(section) + "]: se ignora";
      std::vector<std::string_view> here;
      std::optional<std::string_view> elsewhere;
      for (const IniKeySpec& k : schema.keys) {
        if (EqualsNoCase(k.section, section))
          here.push_back(k.key);
        else if (EqualsNoCase(k.key, l.name) && k.type != IniType::kPortMap)
          elsewhere = k.section;
      }
      // An exact name that belongs to another section is a surer hint than a similar one in this
      // section, so it goes first.
      if (elsewhere) {
        what += " (va en [" + std::string(*elsewhere) + "])";
      } else if (const auto hint = Closest(l.name, here)) {
        what += " (¿" + std::string(*hint) + "?)";
      }
      tell(what);
      continue;
    }
    // The flag shows the line in full even in a secret section, because the key is one of the
    // schema's own.
    if (auto what = CheckValue(*fila, l.value)) tell(std::move(*what), true);
  }
  return findings;
}

std::string IniFindingLine(const std::filesystem::path& file, const IniFinding& finding) {
  return ForLog(file.string()) + ", línea " + std::to_string(finding.line) + ": \"" + finding.text +
         "\": " + finding.what;
}

// Sections come in the order of their first row, and rows of one section are gathered even when
// they lie apart in the table. A key without a default leaves only its comment. A comment must be
// a single line, as only its start gets the "; ".
std::string IniTemplate(std::span<const IniKeySpec> keys) {
  std::string text;
  std::vector<std::string_view> sections;
  for (const IniKeySpec& k : keys) {
    if (!Contains(sections, k.section)) sections.push_back(k.section);
  }
  for (std::string_view section : sections) {
    if (!text.empty()) text += "\n";
    text += "[" + std::string(section) + "]\n";
    for (const IniKeySpec& k : keys) {
      if (!EqualsNoCase(k.section, section)) continue;
      if (k.comment != nullptr) text += "; " + std::string(k.comment) + "\n";
      if (k.default_value != nullptr) text += std::string(k.key) + "=" + k.default_value + "\n";
    }
  }
  return text;
}

// Only builds the command as text; nothing is run. A secret file goes to the user's primary group
// with mode 0600; another goes to the operators' group, when the machine has it, with 0664 so that
// its members can write. If the user or the primary group cannot be looked up, the user's name
// serves as the group name.
std::string SettingsFileFix(const std::filesystem::path& file, const std::string& user,
                            bool secret) {
  std::string group = user;
  if (!secret && ::getgrnam(kOperatorsGroup) != nullptr) {
    group = kOperatorsGroup;
  } else if (const struct passwd* pw = ::getpwnam(user.c_str())) {
    if (const struct group* gr = ::getgrgid(pw->pw_gid)) group = gr->gr_name;
  }
  return "chown " + user + ":" + group + " " + file.string() + " && chmod " +
         (secret ? "0600 " : "0664 ") + file.string();
}

}  // namespace orv
