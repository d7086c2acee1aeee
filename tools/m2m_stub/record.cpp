/*
 * Writes the record of received requests as tab-separated lines. Recorder::Add is called from
 * several connection threads; its mutex covers both numbering and writing, so the lines stand in
 * the order of their numbers.
 */
#include "m2m_stub/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace m2mstub {

std::string EscapeField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Recorder::Recorder(const std::string& path) {
  if (path.empty()) return;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
}

Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

void Recorder::Add(const RecordEntry& e) {
  std::lock_guard lock(mutex_);
  // Counted before the check for a file, so numbering goes on without one.
  ++seq_;
  if (fd_ < 0) return;
  const UploadFields& f = e.fields;
  std::string line = std::to_string(seq_);
  // The order of this list is the column order of the file.
  for (const std::string* field :
       {&e.method, &e.target, &e.verdict, &f.ns, &f.action, &f.nserie, &f.codinst, &f.fecha, &f.utc,
        &f.llamante, &f.recibe, &e.answer, &e.detail}) {
    line += '\t';
    line += EscapeField(*field);
  }
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    // A short write continues with the remaining bytes. After a real error the rest of the line is
    // given up, its number stays used, and the server carries on.
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::cerr << "m2m_stub: record: " << std::strerror(errno) << "\n";
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace m2mstub
