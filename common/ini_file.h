// Ini files of the Windows profile kind, shared by the service and the viewer.
//
// Format: "[section]" lines and "key=value" lines inside a section. Section and key
// names match without regard to ASCII letter case; blanks around names and values are
// ignored; lines before the first section, lines without "=" and lines starting with
// ";" or "#" are ignored; when a section or a key appears twice, the first one counts.
// LF and CRLF files are both read, and a write keeps the file's own line ends.
//
// IniFile never caches: every read opens and parses the file anew, so an edit by the
// operator or by the other program shows at the next read. Every write is a
// read-modify-write under an exclusive flock on "<path>.lock" and replaces the file
// atomically (temporary file in the same folder, fsync, rename), so a reader never sees
// a half-written file and two writers never lose each other's keys. Where the rename is
// refused (a sticky folder, shared by the service's user and the operators, lets no one
// replace another user's file) a file we may write is rewritten in place instead, under
// the same lock; readers take that lock shared while they read, when the sidecar exists
// and they may open it. A file larger than kIniFileMaxSize is no settings file of ours (a
// log or a dump saved over it, say): it is neither parsed nor rewritten.
//
// A write never goes through what stands at a name in place of a file: a symbolic link at
// the file's or the sidecar's name, a second name of another file (a hard link), a FIFO, a
// device or a folder is refused with orv::RefusedFile, whose line names it and says why, and
// nothing is changed. The sidecar is never made anew where one exists. A replaced file keeps
// its owner where the writer may give it (root), and its group where the writer is a member.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

// Largest file IniFile reads, in bytes.
inline constexpr std::uintmax_t kIniFileMaxSize = 1 << 20;

// Mode of a new settings file that the service's group (the operators) may change too.
inline constexpr mode_t kGroupWritableIniMode = 0664;

// Whole number as the profile readers take it: optional sign, then decimal digits or
// "0x"/"0X" and hexadecimal digits. Decimal values must fit in 32 signed bits;
// hexadecimal ones up to 0xFFFFFFFF are taken as 32-bit two's complement. Anything
// else (empty, blanks, trailing text, overflow) gives nullopt.
std::optional<int32_t> ParseIniInteger(std::string_view text);

// One line of an ini text as the parser takes it.
struct IniLine {
  enum class Kind {
    kBlank,
    kComment,          // first non-blank character ";" or "#"
    kSection,          // "[name]"; text after the "]" is ignored
    kKey,              // "key=value" (also before the first section, where no lookup finds it)
    kNoEquals,         // neither a header, a comment nor a key: ignored
    kUnclosedSection,  // "[" without "]": ignored
    kEmptyKey,         // "=value": ignored
  };
  Kind kind = Kind::kBlank;
  size_t number = 0;       // from 1
  std::string_view text;   // the line without its end (nor a first line's byte order mark)
  std::string_view name;   // section name or key, without blanks
  std::string_view value;  // keys only, without blanks
};

// The text of one ini file with lookups and in-place edits. Edits touch only the bytes
// of the value (or the inserted lines); everything else stays as it was. The text is
// indexed once when the document is made and again after each edit, so a lookup walks
// the index and never the text.
class IniDocument {
 public:
  IniDocument() = default;
  explicit IniDocument(std::string text);

  const std::string& Text() const { return text_; }

  bool SectionExists(std::string_view section) const;
  bool KeyExists(std::string_view section, std::string_view key) const;
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // key=value pairs of the section in file order, names as written (first of duplicates).
  std::vector<std::pair<std::string, std::string>> ReadSection(std::string_view section) const;

  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& def) const;
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  // Throws std::invalid_argument for names or values that would break the line format
  // (line breaks, NUL, "=" in a key, "]" in a section, empty names).
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  // Every line of the text, classified as the lookups read it. The views point into Text()
  // and last until the next edit.
  std::vector<IniLine> Lines() const;

 private:
  // A section header or a key line of the text, as offsets into it. Blank lines, comments
  // and garbage have no entry: nothing is looked up in them.
  struct Entry {
    size_t name_begin = 0, name_end = 0;    // section name or key, without blanks
    size_t value_begin = 0, value_end = 0;  // keys only: the value, without blanks
    size_t next = 0;                        // first byte of the following line
    bool section = false;
  };

  void Index();
  std::string_view Name(const Entry& e) const;
  std::string Value(const Entry& e) const;
  // Index in entries_ of the first header of `section` and the end (exclusive) of its keys.
  std::optional<std::pair<size_t, size_t>> FindSection(std::string_view section) const;
  const Entry* FindKey(std::string_view section, std::string_view key) const;

  std::string text_;
  std::vector<Entry> entries_;
};

// Who may read a file of secrets.
enum class SecretReaders {
  kOwner,          // mode 0600
  kOwnerAndGroup,  // mode 0640: the group reads, only the owner writes
};

class IniFile {
 public:
  // `new_file_mode` is the mode of the file when a write creates it, whatever the umask (and
  // of its lock sidecar, without execute bits); an existing file keeps its own mode and owner.
  explicit IniFile(std::filesystem::path path, mode_t new_file_mode = 0644);

  const std::filesystem::path& path() const { return path_; }

  // The file as it is now; a missing or unreadable file reads as empty, and so does one
  // larger than kIniFileMaxSize.
  IniDocument Load() const;
  // The same; `error` gets 0, or the errno of why nothing was read: ENOENT for a missing
  // file, EFBIG for one larger than kIniFileMaxSize, EISDIR, EACCES...
  IniDocument Load(int& error) const;

  bool SectionExists(std::string_view section) const;
  bool KeyExists(std::string_view section, std::string_view key) const;
  std::vector<std::pair<std::string, std::string>> ReadSection(std::string_view section) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& def) const;
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  // Each write is one locked read-modify-write of the whole file. Failures throw
  // std::system_error (a std::runtime_error) naming the path and the system's reason; its
  // code is EFBIG for a file larger than kIniFileMaxSize, which is left as it is.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  // Several reads and writes as one locked read-modify-write: `change` gets the current
  // file and edits it; the result is written back when it differs (or the file is new
  // and got content). Exceptions of `change` leave the file untouched.
  void Update(const std::function<void(IniDocument&)>& change);

 private:
  friend IniFile SecretIniFile(const std::filesystem::path& path, SecretReaders readers);

  std::filesystem::path path_;
  mode_t new_file_mode_;
  // A file of secrets: read only where it stands (no link followed, no second name) and
  // written only by its owner.
  bool secret_ = false;
};

// An ini file that holds secrets: created with the mode `readers` gives, and narrowed to
// it before use when it is found open to more (copied in by hand, say). A mode already
// narrower stays. Everything is done on a descriptor, never through the name: a symbolic
// link or a hard link in place of the file, or another user's file, is refused with
// RefusedFile (a std::runtime_error), and so is a file whose mode cannot be narrowed. Only a
// reader of the group (kOwnerAndGroup) takes another user's file, as it is, when it is open
// to no more than 0640. A folder or a FIFO in its place reads as an error (EISDIR, EINVAL) and
// refuses writes. Writes through the result take only a file of this user.
IniFile SecretIniFile(const std::filesystem::path& path,
                      SecretReaders readers = SecretReaders::kOwner);

}  // namespace orv
