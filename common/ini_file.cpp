#include "common/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "common/text.h"
#include "platform/checked_file.h"
#include "platform/durable_file.h"

namespace orv {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Whether the text's last line holds nothing but blanks (an empty text has none).
bool LastLineBlank(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const size_t nl = text.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
  if (nl == std::string_view::npos && last.substr(0, 3) == kByteOrderMark) last.remove_prefix(3);
  return TrimView(last).empty();
}

// The file's own line end (that of its first line); "\n" for a file without any.
std::string LineEnd(std::string_view text) {
  const size_t nl = text.find('\n');
  return (nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') ? "\r\n" : "\n";
}

bool HasBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void CheckNames(std::string_view section, std::string_view key, std::string_view value) {
  const auto bad_name = [](std::string_view n) {
    return n.empty() || HasBreakOrNul(n) || IsBlank(n.front()) || IsBlank(n.back());
  };
  if (bad_name(section) || section.find(']') != std::string_view::npos) {
    throw std::invalid_argument("invalid ini section name \"" + std::string(section) + "\"");
  }
  if (bad_name(key) || key.find('=') != std::string_view::npos || key.front() == '[' ||
      key.front() == ';' || key.front() == '#') {
    throw std::invalid_argument("invalid ini key name \"" + std::string(key) + "\"");
  }
  // The value itself is never shown: it may be a password.
  if (HasBreakOrNul(value)) {
    throw std::invalid_argument("ini value of key \"" + std::string(key) +
                                "\" holds a line break or a NUL byte");
  }
}

// The message reads "<what>: <the system's reason>"; the code lets a caller tell the reasons apart.
[[noreturn]] void ThrowWrite(const std::filesystem::path& path, int err,
                             const std::string& detail = {}) {
  std::string msg = "Cannot write ini file \"" + path.string() + "\"";
  if (!detail.empty()) msg += " (" + detail + ")";
  throw std::system_error(err, std::system_category(), msg);
}

// Reads a whole open regular file of at most kIniFileMaxSize bytes from its start. Returns 0
// or the errno of the failure (EFBIG for a larger file, which is not read). It reads straight
// into the string: a block on the stack would stay resident in every thread that ever read the
// settings, each terminal's among them.
int ReadOpen(int fd, std::string& out) {
  out.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (static_cast<std::uintmax_t>(st.st_size) > kIniFileMaxSize) return EFBIG;
  // Room for the whole file and a byte more; a file that grew meanwhile is read on in larger
  // rounds, up to the limit.
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(std::min<size_t>(out.size() * 2, kIniFileMaxSize + 1));
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (got > kIniFileMaxSize) {  // it grew while read
        out.clear();
        return EFBIG;
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      out.clear();
      return err;
    }
  }
  out.resize(got);
  return 0;
}

// What a read of the file takes: only a regular file (a FIFO or device in its place must not
// block or flood us). A file of secrets is read only as it stands at its name, with no other.
FileCheck ReadCheck(bool secret) {
  FileCheck check;
  check.any_owner = true;
  check.single_link = secret;
  check.follow_links = !secret;
  return check;
}

// Reads a whole regular file of at most kIniFileMaxSize bytes. Returns 0 or the errno of
// the failure (EFBIG for a larger file, which is not read; EISDIR for a folder, EINVAL for
// another kind of file).
int ReadWhole(const std::filesystem::path& path, bool secret, std::string& out) {
  out.clear();
  int fd;
  try {
    fd = OpenCheckedFile(path.string(), O_RDONLY, 0, ReadCheck(secret));
  } catch (const RefusedFile& e) {
    return e.code().value();
  }
  if (fd < 0) return errno;
  const FileDescriptor guard(fd);
  return ReadOpen(fd, out);
}

std::string LockPath(const std::filesystem::path& ini) {
  return ini.string() + ".lock";
}

// Sidecars this thread holds exclusively: a read of such a file from inside its own Update
// must not wait for the lock the thread itself holds.
thread_local std::vector<std::string> held_sidecars;

bool HeldByThisThread(const std::string& lock_path) {
  return std::find(held_sidecars.begin(), held_sidecars.end(), lock_path) != held_sidecars.end();
}

// Exclusive advisory lock on the sidecar file, held for the lifetime of the object.
// A sidecar (rather than the ini file itself) is needed because the ini file is replaced
// by rename at almost every write. flock works on a read-only descriptor, so a program that
// may not write the sidecar can still take the lock.
class SidecarLock {
 public:
  SidecarLock(const std::filesystem::path& ini, mode_t mode) : lock_path_(LockPath(ini)) {
    // An existing sidecar is opened without O_CREAT, which a folder with the sticky bit may
    // refuse for another user's file (fs.protected_regular); whoever made it, it must be a
    // regular file with one name, not reached through a link: a folder or a device in its
    // place is no agreement with the other program, and nothing is written without one. A new
    // one gets its mode explicitly: the umask (the unit's 0027, an operator's 0077) would leave
    // the other program unable to open it.
    FileCheck existing;
    existing.any_owner = true;
    for (;;) {
      fd_ = OpenCheckedFile(lock_path_, O_RDONLY, 0, existing);
      if (fd_ >= 0 || errno != ENOENT) break;
      fd_ = OpenCheckedFile(lock_path_, O_RDONLY | O_CREAT | O_EXCL, mode, FileCheck{});
      if (fd_ >= 0) {
        [[maybe_unused]] const int ignored = ::fchmod(fd_, mode);
        break;
      }
      if (errno != EEXIST) break;  // else made meanwhile by another writer: open that one
    }
    if (fd_ < 0) ThrowWrite(ini, errno, "lock file \"" + lock_path_ + "\"");
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      ThrowWrite(ini, err, "lock file \"" + lock_path_ + "\"");
    }
    held_sidecars.push_back(lock_path_);
  }
  ~SidecarLock() {
    held_sidecars.erase(std::find(held_sidecars.begin(), held_sidecars.end(), lock_path_));
    ::close(fd_);
  }
  SidecarLock(const SidecarLock&) = delete;
  SidecarLock& operator=(const SidecarLock&) = delete;

 private:
  std::string lock_path_;
  int fd_ = -1;
};

// Shared lock on an existing sidecar for the time of one read, so that a file rewritten in
// place is never read half done. Without a sidecar, or with one we may not open, the read
// goes on unlocked: a file replaced by rename is whole at every moment.
class SharedSidecarLock {
 public:
  explicit SharedSidecarLock(const std::filesystem::path& ini) {
    const std::string lock_path = LockPath(ini);
    if (HeldByThisThread(lock_path)) return;
    FileCheck any_owner;
    any_owner.any_owner = true;
    try {
      fd_ = OpenCheckedFile(lock_path, O_RDONLY, 0, any_owner);
    } catch (const RefusedFile&) {
      fd_ = -1;  // not a lock: the writers refuse it too
    }
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~SharedSidecarLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SharedSidecarLock(const SharedSidecarLock&) = delete;
  SharedSidecarLock& operator=(const SharedSidecarLock&) = delete;

 private:
  int fd_ = -1;
};

// Writes `text` to a temporary file beside `target` and renames it over `target`. `old_fd` is
// the replaced file, open for writing, whose owner, group and mode are kept; -1 for a new file.
// A folder with the sticky bit refuses the rename when `target` is another user's (EPERM); the
// file is then rewritten in place through `old_fd`: the caller holds the sidecar exclusively,
// so readers that take it never see the file half written.
void ReplaceFile(const std::filesystem::path& target, const std::string& text, mode_t mode,
                 int old_fd) {
  Replacement how;
  how.mode = mode;
  how.current = old_fd;
  how.rewrite_in_place = true;
  try {
    ReplaceFileContent(target.string(), text, how);
  } catch (const ReplaceError& e) {
    if (e.in_place())
      ThrowWrite(target, e.code().value(), "rewritten in place, as it may not be replaced");
    ThrowWrite(target, e.code().value());
  }
}

}  // namespace

std::optional<int32_t> ParseIniInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) s.remove_prefix(2);
  if (s.empty()) return std::nullopt;

  const uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  uint64_t magnitude = 0;
  for (const char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    magnitude = magnitude * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    if (magnitude > limit) return std::nullopt;
  }
  // Unsigned arithmetic: 0xFFFFFFFF is -1 and "-2147483648" fits without overflow.
  uint32_t bits = static_cast<uint32_t>(magnitude);
  if (negative) bits = 0u - bits;
  return static_cast<int32_t>(bits);
}

IniDocument::IniDocument(std::string text) : text_(std::move(text)) {
  Index();
}

namespace {

// One line of `text` starting at `pos`, classified; `next` is where the following one begins.
struct ParsedLine {
  IniLine line;
  size_t next = 0;
};

ParsedLine ParseLine(std::string_view text, size_t pos) {
  ParsedLine r;
  const size_t nl = text.find('\n', pos);
  size_t end;  // end of the content, before "\n" or "\r\n"
  if (nl == std::string_view::npos) {
    end = r.next = text.size();
  } else {
    end = (nl > pos && text[nl - 1] == '\r') ? nl - 1 : nl;
    r.next = nl + 1;
  }
  // A UTF-8 byte order mark, as Windows editors leave it, is not part of the first line.
  if (pos == 0 && text.substr(0, 3) == kByteOrderMark) pos = std::min<size_t>(3, end);
  // Every search below stops at the end of this line.
  const std::string_view line = text.substr(0, end);
  IniLine& l = r.line;
  l.text = line.substr(pos);
  size_t p = pos;
  while (p < end && IsBlank(text[p])) ++p;
  if (p >= end) {
    l.kind = IniLine::Kind::kBlank;
  } else if (text[p] == ';' || text[p] == '#') {
    l.kind = IniLine::Kind::kComment;
  } else if (text[p] == '[') {
    const size_t close = line.find(']', p + 1);
    if (close == std::string_view::npos) {
      l.kind = IniLine::Kind::kUnclosedSection;
    } else {
      l.kind = IniLine::Kind::kSection;
      l.name = TrimView(line.substr(p + 1, close - p - 1));
    }
  } else {
    const size_t eq = line.find('=', p);
    if (eq == std::string_view::npos) {
      l.kind = IniLine::Kind::kNoEquals;
    } else {
      l.name = TrimView(line.substr(p, eq - p));
      l.kind = l.name.empty() ? IniLine::Kind::kEmptyKey : IniLine::Kind::kKey;
      if (!l.name.empty()) l.value = TrimView(line.substr(eq + 1));
    }
  }
  return r;
}

}  // namespace

void IniDocument::Index() {
  entries_.clear();
  const std::string_view text = text_;
  const auto offset = [&](std::string_view part) {
    return static_cast<size_t>(part.data() - text.data());
  };
  for (size_t pos = 0; pos < text.size();) {
    const ParsedLine p = ParseLine(text, pos);
    pos = p.next;
    const IniLine& l = p.line;
    if (l.kind != IniLine::Kind::kSection && l.kind != IniLine::Kind::kKey) continue;
    Entry e;
    e.next = p.next;
    e.section = l.kind == IniLine::Kind::kSection;
    e.name_begin = offset(l.name);
    e.name_end = e.name_begin + l.name.size();
    if (!e.section) {
      e.value_begin = offset(l.value);
      e.value_end = e.value_begin + l.value.size();
    }
    entries_.push_back(e);
  }
}

std::vector<IniLine> IniDocument::Lines() const {
  std::vector<IniLine> lines;
  const std::string_view text = text_;
  for (size_t pos = 0; pos < text.size();) {
    ParsedLine p = ParseLine(text, pos);
    pos = p.next;
    p.line.number = lines.size() + 1;
    lines.push_back(p.line);
  }
  return lines;
}

std::string_view IniDocument::Name(const Entry& e) const {
  return std::string_view(text_).substr(e.name_begin, e.name_end - e.name_begin);
}

std::string IniDocument::Value(const Entry& e) const {
  return text_.substr(e.value_begin, e.value_end - e.value_begin);
}

std::optional<std::pair<size_t, size_t>> IniDocument::FindSection(std::string_view section) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].section || !EqualsNoCase(Name(entries_[i]), section)) continue;
    size_t end = i + 1;
    while (end < entries_.size() && !entries_[end].section) ++end;
    return std::make_pair(i, end);
  }
  return std::nullopt;
}

const IniDocument::Entry* IniDocument::FindKey(std::string_view section,
                                               std::string_view key) const {
  const auto range = FindSection(section);
  if (!range) return nullptr;
  for (size_t i = range->first + 1; i < range->second; ++i) {
    if (EqualsNoCase(Name(entries_[i]), key)) return &entries_[i];
  }
  return nullptr;
}

bool IniDocument::SectionExists(std::string_view section) const {
  return FindSection(section).has_value();
}

bool IniDocument::KeyExists(std::string_view section, std::string_view key) const {
  return FindKey(section, key) != nullptr;
}

std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
  const Entry* e = FindKey(section, key);
  if (e == nullptr) return std::nullopt;
  return Value(*e);
}

std::vector<std::pair<std::string, std::string>> IniDocument::ReadSection(
    std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> out;
  const auto range = FindSection(section);
  if (!range) return out;
  std::unordered_set<std::string> seen;
  for (size_t i = range->first + 1; i < range->second; ++i) {
    const Entry& e = entries_[i];
    if (!seen.insert(ToUpperAscii(Name(e))).second) continue;  // first of duplicates counts
    out.emplace_back(std::string(Name(e)), Value(e));
  }
  return out;
}

std::string IniDocument::ReadString(std::string_view section, std::string_view key,
                                    const std::string& def) const {
  return Get(section, key).value_or(def);
}

int32_t IniDocument::ReadInteger(std::string_view section, std::string_view key,
                                 int32_t def) const {
  const auto v = Get(section, key);
  if (!v) return def;
  return ParseIniInteger(*v).value_or(def);
}

bool IniDocument::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void IniDocument::WriteString(std::string_view section, std::string_view key,
                              std::string_view value) {
  CheckNames(section, key, value);
  const std::string eol = LineEnd(text_);
  const std::string entry = std::string(key) + "=" + std::string(value) + eol;

  const auto range = FindSection(section);
  if (!range) {
    std::string add;
    if (!text_.empty()) {
      if (text_.back() != '\n') add += eol;
      if (!LastLineBlank(text_)) add += eol;  // a blank line between sections
    }
    add += "[" + std::string(section) + "]" + eol + entry;
    text_ += add;
    Index();
    return;
  }

  size_t last = range->first;  // the header, until a key line is found
  for (size_t i = range->first + 1; i < range->second; ++i) {
    const Entry& e = entries_[i];
    if (EqualsNoCase(Name(e), key)) {
      text_.replace(e.value_begin, e.value_end - e.value_begin, value);
      Index();
      return;
    }
    last = i;
  }
  // After the section's last key: before its trailing blank lines and comments.
  const size_t at = entries_[last].next;
  const bool has_eol = text_[at - 1] == '\n';
  text_.insert(at, has_eol ? entry : eol + entry);
  Index();
}

void IniDocument::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniDocument::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

IniFile::IniFile(std::filesystem::path path, mode_t new_file_mode)
    : path_(std::move(path)), new_file_mode_(new_file_mode & 07777) {}

IniDocument IniFile::Load() const {
  int error = 0;
  return Load(error);
}

IniDocument IniFile::Load(int& error) const {
  std::string text;
  {
    const SharedSidecarLock lock(path_);
    error = ReadWhole(path_, secret_, text);
  }
  if (error != 0) return IniDocument();
  return IniDocument(std::move(text));
}

bool IniFile::SectionExists(std::string_view section) const {
  return Load().SectionExists(section);
}

bool IniFile::KeyExists(std::string_view section, std::string_view key) const {
  return Load().KeyExists(section, key);
}

std::vector<std::pair<std::string, std::string>> IniFile::ReadSection(
    std::string_view section) const {
  return Load().ReadSection(section);
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                const std::string& def) const {
  return Load().ReadString(section, key, def);
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  return Load().ReadInteger(section, key, def);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return Load().ReadBool(section, key, def);
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  Update([&](IniDocument& doc) { doc.WriteString(section, key, value); });
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  Update([&](IniDocument& doc) { doc.WriteInteger(section, key, value); });
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  Update([&](IniDocument& doc) { doc.WriteBool(section, key, value); });
}

void IniFile::Update(const std::function<void(IniDocument&)>& change) {
  SidecarLock lock(path_, new_file_mode_ & 0666);

  // The file is opened once: checked, read and, where it may not be replaced, rewritten
  // through the same descriptor, never through a link or a second name. Anyone's settings
  // file may be written (the operators and the service share them); a file of secrets only
  // by its owner, narrowed to its readers first.
  FileCheck check;
  if (secret_) {
    check = OwnFile(new_file_mode_);
  } else {
    check.any_owner = true;
  }
  int fd = OpenCheckedFile(path_.string(), O_RDWR, 0, check);
  // The rename would succeed on a read-only file; its mode says it must not change. It is
  // read all the same: a write that changes nothing is no failure.
  int write_error = 0;
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
    write_error = errno;
    fd = OpenCheckedFile(path_.string(), O_RDONLY, 0, check);
  }
  // Only a missing file may be taken as empty: rewriting an unreadable one would lose it.
  if (fd < 0 && errno != ENOENT) ThrowWrite(path_, errno);
  const FileDescriptor guard(fd);
  const bool exists = fd >= 0;

  std::string old_text;
  struct stat st {};
  if (exists) {
    const int err = ReadOpen(fd, old_text);
    if (err == EFBIG) {
      ThrowWrite(path_, err, "larger than " + std::to_string(kIniFileMaxSize) + " bytes");
    }
    if (err != 0) ThrowWrite(path_, err);
    if (::fstat(fd, &st) != 0) ThrowWrite(path_, errno);
  }

  IniDocument doc(std::move(old_text));
  const std::string before = exists ? doc.Text() : std::string();
  change(doc);
  if (doc.Text() == before) return;
  if (write_error != 0) ThrowWrite(path_, write_error);
  ReplaceFile(path_, doc.Text(), exists ? (st.st_mode & 07777) : new_file_mode_, fd);
}

IniFile SecretIniFile(const std::filesystem::path& path, SecretReaders readers) {
  const mode_t mode = readers == SecretReaders::kOwnerAndGroup ? 0640 : 0600;
  // Looked at on a descriptor, never through the name: a link or a second name in place of
  // the file is refused now; a folder or a FIFO is refused by the reads and writes, which say
  // why, and nothing is read in its stead.
  int fd = -1;
  try {
    fd = OpenCheckedFile(path.string(), O_RDONLY, 0, ReadCheck(true));
  } catch (const RefusedFile& e) {
    if (e.code().value() != EISDIR && e.code().value() != EINVAL) throw;
  }
  if (fd >= 0) {
    const FileDescriptor guard(fd);
    FileCheck own = OwnFile(mode);
    struct stat st {};
    if (readers == SecretReaders::kOwnerAndGroup && ::fstat(fd, &st) == 0 &&
        st.st_uid != ::geteuid()) {
      // A reader of the group (an operator's viewer) takes its owner's file as it is, never
      // open to more than its readers.
      own.any_owner = true;
      own.narrow_mode = false;
    }
    CheckOpenFile(fd, path.string(), own);
  }
  IniFile ini(path, mode);
  ini.secret_ = true;
  return ini;
}

}  // namespace orv
