/*
 * Decides whether a kept connection may be reused, comparing the file's device and inode, the
 * database path and the login with those stored beside it. Usar takes the file's identity first,
 * then reuses the connection, or refuses, attaches and stores.
 */
#include "service/almacen/conexion_mantenida.h"

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <string>

#include "service/nucleo/funciones.h"

namespace {

// The database files any connection of this process was kept to.
std::mutex g_vistos_mutex;
// Paths are never removed, so dropping a connection does not lift the refusal.
std::set<std::string> g_vistos;

std::string RutaFichero() {
  return DirectorioPrograma() + "data.fdb";
}

}  // namespace

TConexionMantenida::Fichero TConexionMantenida::FicheroActual() {
  struct stat st {};
  Fichero f;
  // A failed stat or a non-regular file leaves presente false, which rules out both reuse and
  // keeping.
  if (::stat(RutaFichero().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    f.presente = true;
    f.dispositivo = st.st_dev;
    f.nodo = st.st_ino;
  }
  return f;
}

// The connect timeout is not compared: it matters only while attaching.
bool TConexionMantenida::Vigente(const orv::DbConnectParams& params, const Fichero& fichero) const {
  return con_ && fichero.presente && fichero.dispositivo == fichero_.dispositivo &&
         fichero.nodo == fichero_.nodo && params.database == params_.database &&
         params.user == params_.user && params.password == params_.password;
}

void TConexionMantenida::RehusarSinFichero(const Fichero& fichero) {
  if (fichero.presente) return;
  const std::string ruta = RutaFichero();
  std::lock_guard lock(g_vistos_mutex);
  if (g_vistos.count(ruta) > 0)
    throw orv::DbError("el fichero " + ruta + " ya no está (movido o sustituido)");
}

void TConexionMantenida::Guardar(orv::DbConnection con, const orv::DbConnectParams& params,
                                 const Fichero& fichero) {
  // A file not beside the program (another machine's server) cannot be watched: not kept.
  if (!con.ThroughServer() || !fichero.presente) return;
  con_.emplace(std::move(con));
  {
    std::lock_guard lock(g_vistos_mutex);
    g_vistos.insert(RutaFichero());
  }
  params_ = params;
  fichero_ = fichero;
}

// Waits for a use in progress; called from inside `uso` it would deadlock.
void TConexionMantenida::Soltar() {
  std::lock_guard lock(mutex_);
  con_.reset();
}
