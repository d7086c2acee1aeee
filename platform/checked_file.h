// Opening a file that a program writes, or reads for what it decides, without being led
// elsewhere: the name is opened without following a symbolic link and without waiting on a
// FIFO or a device, and what was opened is then checked on its descriptor (kind, links, owner,
// mode), never again through the name. A file that fails is refused with one line that names
// it and says why; nothing is written to it and nothing is changed in it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <system_error>

namespace orv {

// What a file must be for its caller to use it. The defaults suit a file the program writes:
// a regular file of the effective user with no other name.
struct FileCheck {
  // Any owner will do (a file only read, whose owner decides nothing, or one that several
  // users write in place).
  bool any_owner = false;
  // The owner it must have; nullopt: the effective user.
  std::optional<uid_t> owner;
  // No other name for it (st_nlink == 1): a hard link would let a write reach another file.
  bool single_link = true;
  // Permission bits it may have at most.
  mode_t max_mode = 07777;
  // Bits beyond max_mode are taken away with fchmod on the descriptor instead of refusing it.
  bool narrow_mode = false;
  // A symbolic link at the name is followed (a file named by the administrator, such as a
  // certificate bundle in /etc/ssl/certs); the file reached must still pass.
  bool follow_links = false;
  // O_NONBLOCK stays on the descriptor; otherwise it is cleared once the file is known regular.
  bool keep_nonblock = false;
};

// A file refused for its kind, links, owner or mode. what() is the whole line, in Spanish,
// naming the file and the reason ("se rechaza /x/y: es un enlace simbólico"); code() is ELOOP
// for a link, EISDIR for a folder, EINVAL for another kind that is not a regular file, EMLINK
// for more than one link, EPERM for another owner or a mode too wide.
class RefusedFile : public std::system_error {
 public:
  RefusedFile(int error, const std::string& path, const std::string& reason);
  const char* what() const noexcept override { return line_.c_str(); }

 private:
  std::string line_;
};

// Opens `path` with open(2)'s `flags` plus O_CLOEXEC, O_NONBLOCK and (unless check.follow_links)
// O_NOFOLLOW, and `mode` for a file it makes; then checks the descriptor as `check` says.
// O_TRUNC cuts the file only once it has passed. Returns the descriptor; -1 with errno when open(2)
// fails for another reason than what stands at the name (ENOENT, EACCES, EEXIST...). Throws
// RefusedFile, the descriptor closed, for a link, a folder, a FIFO, a device or a socket at the
// name, or a file that fails the check.
int OpenCheckedFile(const std::string& path, int flags, mode_t mode, const FileCheck& check);

// The same checks on a descriptor already open for `path` (narrowing included). Throws
// RefusedFile; the descriptor stays open, it is the caller's.
void CheckOpenFile(int fd, const std::string& path, const FileCheck& check);

// The whole content of `path`, opened read-only as OpenCheckedFile does. nullopt, with the
// errno in `error` when given, when it cannot be opened or read; throws RefusedFile.
std::optional<std::string> ReadCheckedFile(const std::string& path, const FileCheck& check,
                                           int* error = nullptr);

// Permission bits as chmod takes them: "0640".
std::string ModeText(mode_t mode);

}  // namespace orv
