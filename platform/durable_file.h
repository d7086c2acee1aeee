// Files that must survive a crash or a power cut and that others read at any moment: a new
// content goes to a temporary file beside the target, is synced, and is renamed over the
// target, so that a reader finds either the old file or the new one, never half of one; then
// the folder is synced, so that the new name survives too. Every file written is opened the
// checked way (platform/checked_file.h): no link followed, no FIFO waited on, only a regular
// file of this user with one name. Failures throw std::system_error naming the file and the
// step ("fsync de /x/.y.Ab12Cd: ..."), in Spanish like the refusals.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/checked_file.h"

namespace orv {

// An open descriptor, closed when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now; a failure (a delayed write error shows here) throws "<what>: <reason>".
  void Close(const std::string& what);

 private:
  int fd_;
};

// What a file of this program's own must be: a regular file of the effective user with no
// other name, whose bits beyond `mode` are taken away.
FileCheck OwnFile(mode_t mode);
// OpenCheckedFile(path, flags, mode, OwnFile(mode)).
int OpenOwnFile(const std::string& path, int flags, mode_t mode);

// Writes all of `text` to `fd` at its offset; "no se puede escribir en <path>" when it cannot.
void WriteAll(int fd, std::string_view text, const std::string& path);

// Syncs `folder`, so that a name made or removed in it survives a power cut.
void SyncFolder(const std::string& folder);

// How ReplaceFileContent replaces a file.
struct Replacement {
  // Of the new file, whatever the umask.
  mode_t mode = 0600;
  // The file now at the target, open and checked by the caller, who read it through this
  // descriptor (for writing, with rewrite_in_place): the new file gets its owner and group
  // where this user may give them. -1: whatever stands at the target is replaced, nothing of
  // it kept (a link is replaced, never followed).
  int current = -1;
  // A folder with the sticky bit lets no one replace another user's file: when the rename is
  // refused so, the new content is written over `current` in place instead. Readers may then
  // see it half done, unless the caller holds a lock they take.
  bool rewrite_in_place = false;
  // The temporary's name, beside the target: one left by a crash is reused when it is a file
  // of this user's, and anything else there refused (RefusedFile) and left as it is. Empty: a
  // new name ".<target's name>.XXXXXX" each time, for writers that do not exclude each other.
  std::string temporary;
  // Access and modification times of the new file (futimens), null: now.
  const struct timespec* times = nullptr;
  // A folder that cannot be synced fails the replacement (the new content is in place by
  // then); otherwise the folder's sync is best effort.
  bool folder_sync_required = false;
};

// A step of a replacement that failed. No temporary is left, and the target is as it was but
// after a rewrite in place that failed (in_place()) or a folder's sync that failed once the
// new file had its name (folder_sync_required).
class ReplaceError : public std::system_error {
 public:
  ReplaceError(int error, const std::string& step, bool in_place);
  bool in_place() const { return in_place_; }

 private:
  bool in_place_;
};

// Replaces the content of `target` with `text` as `how` says. Throws ReplaceError, or
// RefusedFile for what stands at a fixed temporary's name.
void ReplaceFileContent(const std::string& target, std::string_view text,
                        const Replacement& how = {});

}  // namespace orv
