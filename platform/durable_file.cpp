#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace orv {
namespace {

// Writes all of `text` at `at`, or at the descriptor's offset when `at` is negative. 0 or the
// errno of the failure; a write that takes nothing is a full disk.
int WriteLoop(int fd, std::string_view text, off_t at) {
  while (!text.empty()) {
    const ssize_t n =
        at < 0 ? ::write(fd, text.data(), text.size()) : ::pwrite(fd, text.data(), text.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    text.remove_prefix(static_cast<size_t>(n));
    if (at >= 0) at += n;
  }
  return 0;
}

// 0 or the errno of the folder's sync.
int SyncFolderError(const std::string& folder) {
  const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  return ::fsync(dir.get()) == 0 ? 0 : errno;
}

// Writes `text` over the file open on `fd` from its first byte and cuts it to that length;
// owner and mode stay.
void RewriteInPlace(int fd, const std::string& target, std::string_view text) {
  const auto fail = [&](int error) {
    throw ReplaceError(error, "no se puede reescribir en su sitio " + target, true);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno);
  const off_t size = static_cast<off_t>(text.size());
  // Room first: a full disk then fails before a byte of the old text is lost.
  if (size > st.st_size) {
    int r;
    while ((r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size)) != 0 && errno == EINTR) {
    }
    if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS) fail(errno);
  }
  if (const int error = WriteLoop(fd, text, 0); error != 0) fail(error);
  if (::ftruncate(fd, size) != 0) fail(errno);
  if (::fsync(fd) != 0) fail(errno);
}

// The temporary beside `target`, open for writing and empty; its name in `name`.
int OpenTemporary(const std::string& target, const Replacement& how, std::string& name) {
  if (!how.temporary.empty()) {
    name = how.temporary;
    // O_TRUNC waits for the check: what is refused keeps what it holds.
    const int fd = OpenOwnFile(name, O_WRONLY | O_CREAT | O_TRUNC, how.mode);
    if (fd < 0) throw ReplaceError(errno, "no se puede crear " + name, false);
    return fd;
  }
  std::filesystem::path dir = std::filesystem::path(target).parent_path();
  if (dir.empty()) dir = ".";
  name = (dir / ("." + std::filesystem::path(target).filename().string() + ".XXXXXX")).string();
  // A name made anew (O_EXCL): nothing that stood there is opened.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw ReplaceError(errno, "no se puede crear un temporal para " + target, false);
  try {
    CheckOpenFile(fd, name, OwnFile(how.mode));
  } catch (...) {
    ::close(fd);
    ::unlink(name.c_str());
    throw;
  }
  return fd;
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void FileDescriptor::Close(const std::string& what) {
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), what);
}

FileCheck OwnFile(mode_t mode) {
  FileCheck own;
  own.max_mode = mode;
  own.narrow_mode = true;
  return own;
}

int OpenOwnFile(const std::string& path, int flags, mode_t mode) {
  return OpenCheckedFile(path, flags, mode, OwnFile(mode));
}

void WriteAll(int fd, std::string_view text, const std::string& path) {
  if (const int error = WriteLoop(fd, text, -1); error != 0) {
    throw std::system_error(error, std::generic_category(), "no se puede escribir en " + path);
  }
}

void SyncFolder(const std::string& folder) {
  if (const int error = SyncFolderError(folder); error != 0) {
    throw std::system_error(error, std::generic_category(), "fsync de la carpeta " + folder);
  }
}

ReplaceError::ReplaceError(int error, const std::string& step, bool in_place)
    : std::system_error(error, std::generic_category(), step), in_place_(in_place) {}

void ReplaceFileContent(const std::string& target, std::string_view text, const Replacement& how) {
  std::string temporary;
  FileDescriptor fd(OpenTemporary(target, how, temporary));
  // From here on the temporary is ours: whatever fails, it goes.
  const auto fail = [&](int error, const std::string& step) {
    ::unlink(temporary.c_str());
    throw ReplaceError(error, step + " " + temporary, false);
  };
  if (how.current >= 0) {
    // Best effort: only root may give the file back to its owner; anyone else keeps its group
    // when a member of it (the operators' group on files they share with the service).
    struct stat old {};
    if (::fstat(how.current, &old) == 0 && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      [[maybe_unused]] const int ignored = ::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid);
    }
  }
  // After fchown, which may clear set-id bits.
  if (::fchmod(fd.get(), how.mode) != 0) fail(errno, "no se puede dar permisos a");
  if (const int error = WriteLoop(fd.get(), text, -1); error != 0) {
    fail(error, "no se puede escribir en");
  }
  if (how.times != nullptr && ::futimens(fd.get(), how.times) != 0) {
    fail(errno, "no se puede fechar");
  }
  if (::fsync(fd.get()) != 0) fail(errno, "fsync de");
  try {
    fd.Close("no se puede cerrar " + temporary);
  } catch (const std::system_error& e) {
    ::unlink(temporary.c_str());
    throw ReplaceError(e.code().value(), "no se puede cerrar " + temporary, false);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    if (how.rewrite_in_place && how.current >= 0 && (error == EPERM || error == EACCES)) {
      RewriteInPlace(how.current, target, text);
      return;
    }
    throw ReplaceError(error, "no se puede renombrar " + temporary, false);
  }
  // The new content is on disk already; this makes the rename itself durable.
  std::filesystem::path folder = std::filesystem::path(target).parent_path();
  if (folder.empty()) folder = ".";
  const int error = SyncFolderError(folder.string());
  if (error != 0 && how.folder_sync_required) {
    throw ReplaceError(error, "fsync de la carpeta " + folder.string(), false);
  }
}

}  // namespace orv
