#include "common/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "common/text.h"

namespace orv {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// One line of the text, as offsets into it.
struct Line {
  enum class Kind { kOther, kSection, kKey };
  size_t begin = 0;  // first byte of the line
  size_t end = 0;    // end of the content, before "\n" or "\r\n"
  size_t next = 0;   // first byte of the following line
  Kind kind = Kind::kOther;
  bool blank = false;
  std::string_view name;  // section name or key, without blanks
  size_t value_begin = 0, value_end = 0;
};

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<Line> Scan(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    Line l;
    l.begin = pos;
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      l.end = l.next = text.size();
    } else {
      l.end = (nl > pos && text[nl - 1] == '\r') ? nl - 1 : nl;
      l.next = nl + 1;
    }
    pos = l.next;

    size_t p = l.begin;
    // A UTF-8 byte order mark, as Windows editors leave it, is not part of the first line.
    if (p == 0 && text.substr(0, 3) == "\xEF\xBB\xBF") p = 3;
    while (p < l.end && IsBlank(text[p])) ++p;
    if (p >= l.end) {
      l.blank = true;
    } else if (text[p] == '[') {
      const size_t close = text.find(']', p + 1);
      if (close != std::string_view::npos && close < l.end) {
        l.kind = Line::Kind::kSection;
        l.name = TrimView(text.substr(p + 1, close - p - 1));
      }
    } else if (text[p] != ';' && text[p] != '#') {
      const size_t eq = text.find('=', p);
      if (eq != std::string_view::npos && eq < l.end) {
        l.name = TrimView(text.substr(p, eq - p));
        if (!l.name.empty()) {
          l.kind = Line::Kind::kKey;
          size_t vb = eq + 1, ve = l.end;
          while (vb < ve && IsBlank(text[vb])) ++vb;
          while (ve > vb && IsBlank(text[ve - 1])) --ve;
          l.value_begin = vb;
          l.value_end = ve;
        }
      }
    }
    lines.push_back(l);
  }
  return lines;
}

// Index of the first header of `section` and the end (exclusive) of its lines.
std::optional<std::pair<size_t, size_t>> FindSection(const std::vector<Line>& lines,
                                                     std::string_view section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind != Line::Kind::kSection || !EqualsNoCase(lines[i].name, section)) continue;
    size_t end = i + 1;
    while (end < lines.size() && lines[end].kind != Line::Kind::kSection) ++end;
    return std::make_pair(i, end);
  }
  return std::nullopt;
}

const Line* FindKey(const std::vector<Line>& lines, std::string_view section,
                    std::string_view key) {
  const auto range = FindSection(lines, section);
  if (!range) return nullptr;
  for (size_t i = range->first + 1; i < range->second; ++i) {
    if (lines[i].kind == Line::Kind::kKey && EqualsNoCase(lines[i].name, key)) return &lines[i];
  }
  return nullptr;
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

std::string Reason(int err) {
  return std::system_category().message(err);
}

[[noreturn]] void ThrowWrite(const std::filesystem::path& path, int err,
                             const std::string& detail = {}) {
  std::string msg = "Cannot write ini file \"" + path.string() + "\"";
  if (!detail.empty()) msg += " (" + detail + ")";
  throw std::runtime_error(msg + ": " + Reason(err));
}

// Reads a whole regular file. Returns 0 or the errno of the failure.
int ReadWhole(const std::filesystem::path& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Only regular files: a FIFO or device in its place must not block or flood us.
    int err = EINVAL;
    if (st.st_mode == 0) err = errno;
    if (S_ISDIR(st.st_mode)) err = EISDIR;
    ::close(fd);
    return err;
  }
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      out.clear();
      return err;
    }
  }
  ::close(fd);
  return 0;
}

// The file a write must replace: the target of a symbolic link rather than the link.
std::filesystem::path WriteTarget(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto target = std::filesystem::weakly_canonical(path, ec);
    if (!ec) return target;
  }
  return path;
}

// Exclusive advisory lock on the sidecar file, held for the lifetime of the object.
// A sidecar (rather than the ini file itself) is needed because the ini file is replaced
// by rename at every write. flock works on a read-only descriptor, so a program that
// may not write the sidecar can still take the lock.
class SidecarLock {
 public:
  SidecarLock(const std::filesystem::path& ini, mode_t mode) {
    const std::filesystem::path lock_path = ini.string() + ".lock";
    fd_ = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, mode);
    if (fd_ < 0) ThrowWrite(ini, errno, "lock file \"" + lock_path.string() + "\"");
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      ThrowWrite(ini, err, "lock file \"" + lock_path.string() + "\"");
    }
  }
  ~SidecarLock() { ::close(fd_); }
  SidecarLock(const SidecarLock&) = delete;
  SidecarLock& operator=(const SidecarLock&) = delete;

 private:
  int fd_ = -1;
};

// Writes `text` to a temporary file beside `target` and renames it over `target`.
// `old` is the replaced file's status (mode and owner are kept), null for a new file.
void ReplaceFile(const std::filesystem::path& target, const std::string& text, mode_t mode,
                 const struct stat* old) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) ThrowWrite(target, errno);

  const auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    ThrowWrite(target, err);
  };
  if (::fchmod(fd, mode) != 0) fail(errno);
  if (old != nullptr && (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
    // Best effort: only root may give the file back to its owner; anyone else makes it theirs.
    [[maybe_unused]] const int ignored = ::fchown(fd, old->st_uid, old->st_gid);
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    ThrowWrite(target, err);
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    ThrowWrite(target, err);
  }
  // Make the rename itself durable; the new content is already on disk.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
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

bool IniDocument::SectionExists(std::string_view section) const {
  return FindSection(Scan(text_), section).has_value();
}

bool IniDocument::KeyExists(std::string_view section, std::string_view key) const {
  return FindKey(Scan(text_), section, key) != nullptr;
}

std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
  const auto lines = Scan(text_);
  const Line* l = FindKey(lines, section, key);
  if (l == nullptr) return std::nullopt;
  return text_.substr(l->value_begin, l->value_end - l->value_begin);
}

std::vector<std::pair<std::string, std::string>> IniDocument::ReadSection(
    std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> out;
  const auto lines = Scan(text_);
  const auto range = FindSection(lines, section);
  if (!range) return out;
  std::unordered_set<std::string> seen;
  for (size_t i = range->first + 1; i < range->second; ++i) {
    const Line& l = lines[i];
    if (l.kind != Line::Kind::kKey) continue;
    if (!seen.insert(ToUpperAscii(l.name)).second) continue;  // first of duplicates counts
    out.emplace_back(std::string(l.name), text_.substr(l.value_begin, l.value_end - l.value_begin));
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
  const auto lines = Scan(text_);
  const std::string eol = LineEnd(text_);
  const std::string entry = std::string(key) + "=" + std::string(value) + eol;

  const auto range = FindSection(lines, section);
  if (!range) {
    std::string add;
    if (!text_.empty()) {
      if (text_.back() != '\n') add += eol;
      if (!lines.back().blank) add += eol;  // a blank line between sections
    }
    add += "[" + std::string(section) + "]" + eol + entry;
    text_ += add;
    return;
  }

  size_t last = range->first;  // the header, until a key line is found
  for (size_t i = range->first + 1; i < range->second; ++i) {
    const Line& l = lines[i];
    if (l.kind != Line::Kind::kKey) continue;
    if (EqualsNoCase(l.name, key)) {
      text_.replace(l.value_begin, l.value_end - l.value_begin, value);
      return;
    }
    last = i;
  }
  // After the section's last key: before its trailing blank lines and comments.
  const Line& after = lines[last];
  const bool has_eol = after.next > after.begin && text_[after.next - 1] == '\n';
  text_.insert(after.next, has_eol ? entry : eol + entry);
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
  std::string text;
  if (ReadWhole(path_, text) != 0) return IniDocument();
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
  const std::filesystem::path target = WriteTarget(path_);
  SidecarLock lock(target, new_file_mode_ & 0666);

  std::string old_text;
  const int err = ReadWhole(target, old_text);
  // Only a missing file may be taken as empty: rewriting an unreadable one would lose it.
  if (err != 0 && err != ENOENT) ThrowWrite(target, err);
  const bool exists = err == 0;

  struct stat st {};
  if (exists) {
    if (::stat(target.c_str(), &st) != 0) ThrowWrite(target, errno);
    // The rename would succeed on a read-only file; its mode says it must not change.
    if (::access(target.c_str(), W_OK) != 0) ThrowWrite(target, errno);
  }

  IniDocument doc(std::move(old_text));
  const std::string before = exists ? doc.Text() : std::string();
  change(doc);
  if (doc.Text() == before) return;
  ReplaceFile(target, doc.Text(), exists ? (st.st_mode & 07777) : new_file_mode_,
              exists ? &st : nullptr);
}

IniFile SecretIniFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 &&
      ::chmod(path.c_str(), 0600) != 0) {
    const int err = errno;
    throw std::runtime_error("Cannot restrict the mode of \"" + path.string() +
                             "\": " + std::system_category().message(err));
  }
  return IniFile(path, 0600);
}

}  // namespace orv
