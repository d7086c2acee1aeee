// The contacts list as the query's worker keeps it between refreshes, and what changed from one
// read to the next. Only two kinds of row change: new rows (a higher ID) and rows not yet sent
// (WEB, IDWEB and INTENTOS move until WEB is set; a sent row never changes again). Rows also
// leave the window as time passes. So a refresh reads the new rows and the rows that were unsent
// at the previous read, and the window applies only what changed; every so often, and after any
// failure, the whole window is read again so that nothing drifts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/firebird.h"

// One row of the list. Named apart from the service's TContacto (service/funciones_datos.h):
// the viewer's tests link both, and two classes of one name would break the program.
struct TFilaContacto {
  int64_t id = 0;
  orv::DbTimestamp fh;
  std::string puerto, ter, tel;
  std::optional<orv::DbTimestamp> web;  // empty while not sent
  int64_t intentos = 0;
  bool operator==(const TFilaContacto&) const = default;
};

// The list in the window's order. A deque: new rows go in at the top and old ones leave at the
// bottom without moving the tens of thousands in between.
using TFilasContacto = std::deque<TFilaContacto>;

// The list's order: newest first, the ID settling equal times so that every read gives one order.
bool AntesEnLista(const TFilaContacto& a, const TFilaContacto& b);

// Where in `filas` (in list order) the row with `fh` and `id` is, or would be.
size_t PosicionEnLista(const TFilasContacto& filas, orv::DbTimestamp fh, int64_t id);

// What one read brought: the window's bound (rows received after it are in the window, taken
// from the database server's clock at the read) and the rows, in any order.
struct TLecturaContactos {
  orv::DbTimestamp corte;
  std::vector<TFilaContacto> filas;
};

// Where the rows come from: the database, or a test's stand-in.
class TFuenteContactos {
 public:
  virtual ~TFuenteContactos() = default;
  // Every row received in the last `horas` hours.
  virtual TLecturaContactos LeerVentana(int horas) = 0;
  // The rows of the window with an ID above `desde`, and the rows whose ID is in `ids`
  // (wherever their time lies).
  virtual TLecturaContactos LeerCambios(int horas, int64_t desde,
                                        const std::vector<int64_t>& ids) = 0;
};

// From one list to the next. Either `completa` (the whole list is `filas`), or, applied in this
// order: rows changed in place (their index in the old list), rows removed (old indexes,
// ascending), rows inserted (new indexes, ascending).
struct TCambiosContactos {
  bool completa = false;
  TFilasContacto filas;
  std::vector<std::pair<size_t, TFilaContacto>> cambiadas;
  std::vector<size_t> quitadas;
  std::vector<std::pair<size_t, TFilaContacto>> nuevas;
  size_t previas = 0;  // rows of the list they apply to
  size_t total = 0;    // rows afterwards
  // About the read: whether it read the whole window, and how many rows it fetched.
  bool ventana = false;
  size_t leidas = 0;
};

// Told around each step of AplicarCambios, so that a model can tell its views: rows first..last
// changed; about to remove / removed; about to insert / inserted (new indexes).
struct TAvisosCambios {
  std::function<void(size_t, size_t)> cambiadas;
  std::function<void(size_t, size_t)> antes_de_quitar;
  std::function<void()> quitadas;
  std::function<void(size_t, size_t)> antes_de_insertar;
  std::function<void()> insertadas;
};

// Applies changes that are not `completa` to the list they were made from; runs of neighbouring
// rows go in one step. False, with `filas` untouched, when `filas` is not that list's size.
bool AplicarCambios(TFilasContacto& filas, TCambiosContactos&& c,
                    const TAvisosCambios& avisos = {});

// The list and what the next read must ask. Not thread-safe: one worker uses it.
class TListaContactos {
 public:
  // How the next read goes.
  enum class Modo {
    kCambios,     // the changes, unless a whole read is due
    kVentana,     // the whole window, answered by its changes
    kReemplazar,  // the whole window, answered as a whole list
  };

  // Reads through `fuente` and returns what changed from the list the receiver holds (the
  // previous answers applied in order). Whatever `fuente` throws goes through; the list is
  // then as it was and the next read takes the whole window.
  TCambiosContactos Leer(TFuenteContactos& fuente, int horas, Modo modo = Modo::kCambios);

  // A read of the changes is followed by a whole one after this many reads in all (1: every
  // read is whole).
  void LecturaCompletaCada(int lecturas);
  // The next read takes the whole window.
  void ForzarVentana() { ventana_pendiente_ = true; }
  // The receiver lost the list: the next read answers with a whole list.
  void Olvidar();

  const TFilasContacto& Filas() const { return filas_; }

  // IDs just below the highest seen that the list lacks are asked for again at every read: an
  // insert that took its ID early may commit after a later one was read. Older late commits
  // wait for the next whole read.
  static constexpr int64_t kHuecosVigilados = 64;
  // Answers with more steps than these replace the list instead: the window then does one
  // reset rather than many moves of its rows.
  static constexpr size_t kMaxTramos = 64;
  static constexpr size_t kMaxCambiadas = 4096;

 private:
  // From filas_ to `ventana` (a whole read, in list order); `completa` when too many.
  TCambiosContactos Diferencia(const std::vector<TFilaContacto>& ventana) const;
  // From filas_ to what a read of the changes gives.
  TCambiosContactos Incremento(TLecturaContactos&& lectura) const;
  void Recordar();  // the unsent rows and the gaps to ask for next time

  TFilasContacto filas_;
  bool conocida_ = false;  // the receiver holds filas_
  bool ventana_pendiente_ = true;
  int horas_ = 0;
  int cada_ = 150;
  int desde_ventana_ = 0;  // reads since the last whole one
  int64_t max_id_ = 0;
  orv::DbTimestamp corte_{};  // the window's bound at the last read
  std::vector<std::pair<int64_t, orv::DbTimestamp>> sin_enviar_;  // ID and time of unsent rows
  std::vector<int64_t> huecos_;  // IDs below max_id_ that the list lacks
};
