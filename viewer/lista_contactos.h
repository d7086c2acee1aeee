// The contacts list as the query's worker keeps it between refreshes, and what changed from one
// read to the next. Only two kinds of row change: new rows and rows not yet sent (WEB, IDWEB
// and INTENTOS move until WEB is set; a sent row never changes again). Rows also leave the
// window as time passes. Where the table numbers its changes (column CAMBIO, from one
// generator at every insert and every change of those columns), a refresh reads the rows whose
// number is above what earlier reads have seen, so that it costs what changed; where it does
// not (a database of an earlier version), the new rows (a higher ID) and the rows that were
// unsent at the previous read. The window applies only what changed; every few minutes, and
// after any failure, the whole window is read again so that nothing drifts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/firebird.h"

// One row of the list. Named apart from the service's TContacto (service/almacen/contactos_bd.h):
// the viewer's tests link both, and two classes of one name would break the program.
struct TFilaContacto {
  int64_t id = 0;
  orv::DbTimestamp fh;
  std::string puerto, ter, tel;
  std::optional<orv::DbTimestamp> web;  // empty while not sent
  int64_t intentos = 0;
  int64_t cambio = 0;  // its change number; 0 for none (an old row, or an old database)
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
  // The table numbers its changes: LeerPorCambio may be used.
  virtual bool NumeraCambios() = 0;
  // Every row received in the last `horas` hours.
  virtual TLecturaContactos LeerVentana(int horas) = 0;
  // The rows of the window with an ID above `desde`, and the rows whose ID is in `ids`
  // (wherever their time lies).
  virtual TLecturaContactos LeerCambios(int horas, int64_t desde,
                                        const std::vector<int64_t>& ids) = 0;
  // The rows of the window whose change number is above `desde`.
  virtual TLecturaContactos LeerPorCambio(int horas, int64_t desde) = 0;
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
  // `reloj` times the whole reads and how long a change number may wait for its commit.
  explicit TListaContactos(orv::Clock& reloj = orv::SystemClock()) : reloj_(reloj) {}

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

  // A read of the changes is followed by a whole one once this long has passed since the last
  // whole read (0: every read is whole).
  void LecturaCompletaTras(std::chrono::milliseconds plazo);
  // The next read takes the whole window.
  void ForzarVentana() { ventana_pendiente_ = true; }
  // The receiver lost the list: the next read answers with a whole list.
  void Olvidar();

  const TFilasContacto& Filas() const { return filas_; }

  // IDs just below the highest seen that the list lacks are asked for again at every read: an
  // insert that took its ID early may commit after a later one was read. Older late commits
  // wait for the next whole read.
  static constexpr int64_t kHuecosVigilados = 64;
  // With change numbers, a read asks for the numbers above the highest seen by a read at least
  // this long ago: a change that took its number before a later one committed is still
  // fetched when its own transaction commits within this time (the service's take
  // milliseconds). One that commits later, or one in flight at the first read of the window,
  // waits for the next whole read.
  static constexpr std::chrono::seconds kEsperaCommit{10};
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

  // The change number to ask above: that of the latest read at least kEsperaCommit old.
  int64_t DesdeCambio();

  orv::Clock& reloj_;
  TFilasContacto filas_;
  bool conocida_ = false;  // the receiver holds filas_
  bool ventana_pendiente_ = true;
  int horas_ = 0;
  std::chrono::milliseconds plazo_ventana_{std::chrono::minutes(5)};
  orv::Clock::Mono ultima_ventana_{};
  int64_t max_id_ = 0;
  // Reads with change numbers: when each ended and the highest number seen by then, oldest
  // first; the first is the one to ask above.
  std::deque<std::pair<orv::Clock::Mono, int64_t>> vistos_;
  orv::DbTimestamp corte_{};  // the window's bound at the last read
  std::vector<std::pair<int64_t, orv::DbTimestamp>> sin_enviar_;  // ID and time of unsent rows
  std::vector<int64_t> huecos_;  // IDs below max_id_ that the list lacks
};
