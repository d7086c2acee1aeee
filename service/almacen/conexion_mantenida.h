#pragma once
// A database connection kept between uses when it goes through a server. Attaching costs a
// login (a few milliseconds of big-number arithmetic on both sides, up to a second on a busy
// server); the service's threads that use the database every few seconds keep theirs instead.
// An embedded attachment would hold the file away from other programs, so it is closed after
// each use.

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <utility>

#include "common/firebird.h"

class TConexionMantenida {
 public:
  // Which connection a use was given.
  enum class Origen {
    kMantenida,  // kept from an earlier use: it may have gone stale meanwhile
    kNueva,      // attached for this use
    kTrasFallo,  // attached after the kept one failed in this same use
  };

  // Runs `uso(con, origen)` on the kept connection when it still fits `params` and the
  // database file; should that throw (a server restarted meanwhile), the connection is
  // dropped and `uso` runs once more on a fresh one. A failure on a fresh connection is the
  // caller's. Only one use at a time.
  template <class Uso>
  auto Usar(const orv::DbConnectParams& params, Uso&& uso) {
    std::lock_guard lock(mutex_);
    const Fichero fichero = FicheroActual();
    Origen origen = Origen::kNueva;
    if (Vigente(params, fichero)) {
      try {
        return uso(*con_, Origen::kMantenida);
      } catch (const std::exception&) {
        con_.reset();
        origen = Origen::kTrasFallo;
      }
    }
    con_.reset();
    RehusarSinFichero(fichero);
    orv::DbConnection con = orv::DbConnection::Connect(params);
    auto resultado = uso(con, origen);
    Guardar(std::move(con), params, fichero);
    return resultado;
  }

  // Drops the kept connection: the next use attaches anew.
  void Soltar();

 private:
  // The database file beside the program, as this machine sees it: the server holds it open,
  // so a file moved away, deleted or replaced would go on serving a database nobody else sees.
  struct Fichero {
    bool presente = false;
    dev_t dispositivo = 0;
    ino_t nodo = 0;
  };
  static Fichero FicheroActual();
  // A server matches databases by path: while any attachment (this process's kept ones, a
  // viewer's) holds a file that was moved away, a fresh attachment to the old path reaches
  // that file. Once a connection was kept to the file beside the program, a use finding no
  // file there is refused instead (orv::DbError) rather than risk it.
  static void RehusarSinFichero(const Fichero& fichero);
  bool Vigente(const orv::DbConnectParams& params, const Fichero& fichero) const;
  void Guardar(orv::DbConnection con, const orv::DbConnectParams& params, const Fichero& fichero);

  std::mutex mutex_;
  std::optional<orv::DbConnection> con_;
  orv::DbConnectParams params_;
  Fichero fichero_;
};
