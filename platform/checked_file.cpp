/*
 * Opens a file by name once and decides from the descriptor whether it may be used, so a name
 * swapped after the open cannot change the verdict. OpenCheckedFile opens, hands the descriptor to
 * CheckOpenFile, and only then truncates and restores blocking mode; ReadCheckedFile builds on it
 * and reads to the end. Refusals leave as RefusedFile exceptions, while other open failures come
 * back as -1 with errno, so callers must handle both.
 */
#include "platform/checked_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace orv {
namespace {

std::string KindText(mode_t mode) {
  if (S_ISDIR(mode)) return "carpeta";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "dispositivo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISLNK(mode)) return "enlace simbólico";
  return "tipo desconocido";
}

[[noreturn]] void RefuseKind(const std::string& path, mode_t mode) {
  // Reached only through lstat after a failed open; fstat on a descriptor reports what the link
  // led to.
  if (S_ISLNK(mode)) throw RefusedFile(ELOOP, path, "es un enlace simbólico");
  throw RefusedFile(S_ISDIR(mode) ? EISDIR : EINVAL, path,
                    "no es un fichero regular (" + KindText(mode) + ")");
}

// Why open(2) failed, when the reason is what stands at the name: a link (ELOOP under
// O_NOFOLLOW), a folder (EISDIR), a FIFO without reader or a device without driver (ENXIO).
// Looked at only to word the refusal; nothing is opened or changed through the name.
void RefuseFailedOpen(const std::string& path, int error, bool follow_links) {
  if (error != ELOOP && error != EISDIR && error != ENXIO) return;
  struct stat st {};
  const int r = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) {
    // The name has gone or changed since, but open's own EISDIR already proves it was a folder.
    if (error == EISDIR) throw RefusedFile(EISDIR, path, "no es un fichero regular (carpeta)");
    return;
  }
  if (!S_ISREG(st.st_mode)) RefuseKind(path, st.st_mode);
}

}  // namespace

RefusedFile::RefusedFile(int error, const std::string& path, const std::string& reason)
    : std::system_error(error, std::generic_category(), "se rechaza " + path + ": " + reason),
      line_("se rechaza " + path + ": " + reason) {}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

void CheckOpenFile(int fd, const std::string& path, const FileCheck& check) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), path);
  if (!S_ISREG(st.st_mode)) RefuseKind(path, st.st_mode);
  // A count of 0 is refused too: the file was unlinked after it was opened.
  if (check.single_link && st.st_nlink != 1) {
    throw RefusedFile(EMLINK, path, "tiene " + std::to_string(st.st_nlink) + " enlaces");
  }
  if (!check.any_owner) {
    const uid_t owner = check.owner.value_or(::geteuid());
    if (st.st_uid != owner) {
      throw RefusedFile(EPERM, path,
                        "pertenece a otro usuario (uid " + std::to_string(st.st_uid) + ")");
    }
  }
  const mode_t mode = st.st_mode & 07777;
  const mode_t max = check.max_mode & 07777;
  // Only extra bits matter: 0600 passes under a maximum of 0640, but 0664 leaves 0024 over.
  // Narrowing then sets 0664 & 0640 = 0640, and never adds a bit the file lacked.
  if ((mode & ~max) == 0) return;
  const std::string wider = "permisos " + ModeText(mode) + " más amplios que " + ModeText(max);
  if (!check.narrow_mode) throw RefusedFile(EPERM, path, wider);
  if (::fchmod(fd, mode & max) != 0) {
    const int error = errno;
    throw RefusedFile(
        error, path,
        wider + " que no se pueden restringir (" + std::generic_category().message(error) + ")");
  }
}

int OpenCheckedFile(const std::string& path, int flags, mode_t mode, const FileCheck& check) {
  // O_TRUNC waits for the check: a file refused must lose nothing.
  const bool truncate = (flags & O_TRUNC) != 0;
  // O_NONBLOCK makes opening a FIFO to read return at once, so the check can refuse it instead of
  // hanging for a writer.
  const int all = (flags & ~O_TRUNC) | O_CLOEXEC | O_NONBLOCK |
                  (check.follow_links ? 0 : static_cast<int>(O_NOFOLLOW));
  int fd;
  do {
    fd = ::open(path.c_str(), all, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    RefuseFailedOpen(path, error, check.follow_links);
    // The stat calls made to word a refusal may have overwritten errno, which the caller reads.
    errno = error;
    return -1;
  }
  try {
    CheckOpenFile(fd, path, check);
  } catch (...) {
    ::close(fd);
    // The caller never receives the descriptor when this throws, so it is closed first.
    throw;
  }
  if (truncate && ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  // A regular file never blocks; the descriptor is left as the caller asked for it.
  if (!check.keep_nonblock && (flags & O_NONBLOCK) == 0) {
    // Failure here is ignored: the file has passed its check and stays usable with the flag set.
    const int state = ::fcntl(fd, F_GETFL);
    if (state >= 0) ::fcntl(fd, F_SETFL, state & ~O_NONBLOCK);
  }
  return fd;
}

std::optional<std::string> ReadCheckedFile(const std::string& path, const FileCheck& check,
                                           int* error) {
  const int fd = OpenCheckedFile(path, O_RDONLY, 0, check);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  std::string text;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may change errno.
      if (error != nullptr) *error = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  if (error != nullptr) *error = 0;
  // An empty file gives an empty string, distinct from nullopt.
  return text;
}

}  // namespace orv
