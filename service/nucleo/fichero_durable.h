// Files that must survive a crash or a power cut: every change is synced, and so is the
// folder when a name appears or goes. Failures throw std::system_error with the file named.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include "common/firebird.h"

[[noreturn]] void FalloSistema(const std::string& que);

// An open file descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error (a delayed write error shows here).
  void Cerrar(const std::string& que);

 private:
  int fd_;
};

// Opens `ruta` with open(2)'s `flags` (and `modo` for a file it makes) as a file of the
// service's own: a regular file with no other name, of the service's user, whose bits beyond
// `modo` are taken away. A link at that name, a FIFO, a device or a folder in its place, a
// hard link or another user's file is refused, never waited on nor written (opening a FIFO
// would block until someone opened its other end). Returns the descriptor, or -1 with errno
// when open fails for another reason (ENOENT: not there and not made); throws
// orv::RefusedFile (a std::system_error) naming the file and the reason for a refused one.
int AbrirRegular(const std::string& ruta, int flags, mode_t modo);

// Syncs the program folder, so that a name made or removed in it survives a power cut.
void SincronizarCarpeta();

// The whole content of `ruta`, opened as AbrirRegular does; nothing when the file does not
// exist.
std::optional<std::string> LeerFicheroEntero(const std::string& ruta, mode_t modo);

// Writes all of `texto` to `fd`.
void EscribirTodo(int fd, std::string_view texto, const std::string& ruta);

// The local date and time in the records of these files: "yyyy-mm-dd hh:nn:ss.zzz".
std::string TextoFechaHoraRegistro(orv::DbTimestamp t);
// Reads that form back; false for anything else or a date that does not exist.
bool LeerFechaHoraRegistro(std::string_view s, orv::DbTimestamp& t);
// Decimal digits only, all of them used, that fit in an int.
bool DigitosEnteros(std::string_view s, int& valor);
