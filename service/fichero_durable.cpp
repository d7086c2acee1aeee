#include "service/fichero_durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "service/funciones.h"

void FalloSistema(const std::string& que) {
  throw std::system_error(errno, std::generic_category(), que);
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void Descriptor::Cerrar(const std::string& que) {
  // Gives the number up before closing, so the destructor cannot close it a second time when this
  // throws; by then another thread may have been given the same number.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) FalloSistema(que);
}

void SincronizarCarpeta() {
  Descriptor dir(::open(DirectorioPrograma().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) FalloSistema("fsync de la carpeta del programa");
}

std::optional<std::string> LeerFicheroEntero(const std::string& ruta) {
  Descriptor fd(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    FalloSistema("no se puede abrir " + ruta);
  }
  std::string texto;
  char bloque[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), bloque, sizeof bloque);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FalloSistema("no se puede leer " + ruta);
    if (n == 0) break;
    texto.append(bloque, static_cast<size_t>(n));
  }
  return texto;
}

void EscribirTodo(int fd, std::string_view texto, const std::string& ruta) {
  while (!texto.empty()) {
    const ssize_t n = ::write(fd, texto.data(), texto.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FalloSistema("no se puede escribir en " + ruta);
    if (n == 0) {
      // A write that returns 0 sets no errno, so one is supplied; throwing also keeps the loop
      // from spinning without progress.
      errno = ENOSPC;
      FalloSistema("no se puede escribir en " + ruta);
    }
    texto.remove_prefix(static_cast<size_t>(n));
  }
}
