// The contacts list of the main window: the query, the rows, their colours, and the worker
// that runs the query away from the user-interface thread.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QObject>
#include <QString>
#include <QThread>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/firebird.h"
#include "viewer/lista_contactos.h"

// Posted by the database at each commit that inserted or changed a contact.
inline constexpr const char* kEventoContactos = "CONTACTOS";

// The window's query: the rows received after a bound, newest first. The bound is the database
// server's time minus the hours shown, read first, so that a read of the changes and a read of
// the whole window draw the window's edge alike.
inline constexpr const char* kConsultaContactos =
    "select id, fh, puerto, ter, tel, web, intentos\n"
    "from contactos\n"
    "where fh > ?\n"
    "order by fh desc, id desc";

// Reads through an open connection, each read in a read-only transaction of its own. Whether
// the table numbers its changes is asked once, at the first read. Throws orv::DbError.
class TFuenteFirebird : public TFuenteContactos {
 public:
  explicit TFuenteFirebird(orv::DbConnection& conexion) : conexion_(conexion) {}
  bool NumeraCambios() override;
  TLecturaContactos LeerVentana(int horas) override;
  TLecturaContactos LeerCambios(int horas, int64_t desde, const std::vector<int64_t>& ids) override;
  TLecturaContactos LeerPorCambio(int horas, int64_t desde) override;
  // IDs asked for by one statement.
  static constexpr size_t kIdsPorConsulta = 128;

 private:
  orv::DbConnection& conexion_;
  std::optional<bool> numera_;
};

// The contacts of the last `horas` hours before the database server's current time, newest
// first. Throws orv::DbError.
std::vector<TFilaContacto> LeerContactos(orv::DbConnection& conexion, int horas);

// Background of a row: white, salmon (not sent, more than 5 attempts), light green (sent),
// light yellow (sent after more than 2 attempts).
QColor ColorFila(bool enviado, int64_t intentos);
// Background of the grid below the last row.
inline const QColor kColorFondoRejilla{255, 255, 117};
// "dd/MM/yy hh:mm:ss" with the locale's separators.
QString TextoFechaHora(const orv::DbTimestamp& t);

// Columns H. recibido, Puerto, Terminal, Teléfono, H. enviado, Intentos; read-only; each
// cell's background role gives its row's colour.
class ModeloContactos : public QAbstractTableModel {
  Q_OBJECT
 public:
  using QAbstractTableModel::QAbstractTableModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  void Cambiar(TFilasContacto filas);  // replaces every row
  void Cambiar(std::vector<TFilaContacto> filas);
  // Applies a read's answer: row by row, or by replacing every row when `completa`. False
  // (nothing changed) when the changes were made for another list.
  bool Aplicar(TCambiosContactos&& cambios);
  const TFilasContacto& Filas() const { return filas_; }
  // The row with `fh` and `id`, or where it would be.
  int Posicion(orv::DbTimestamp fh, int64_t id) const;

  // Column widths in pixels (the last one: the view's default).
  static constexpr int kAnchos[] = {120, 60, 180, 180, 120, -1};

 private:
  TFilasContacto filas_;
};

// The open query: owns its database connection on a thread of its own, so the window never
// waits for the database. Requests are handled in order; each Abrir and Releer is answered by
// one signal. The worker keeps the list between reads and answers with what changed: the
// receiver applies every answer, in order (ModeloContactos::Aplicar), or calls Olvidar.
class ConsultaContactos : public QObject {
  Q_OBJECT
 public:
  // `reloj` times the list's whole reads (see TListaContactos).
  explicit ConsultaContactos(QObject* parent = nullptr, orv::Clock& reloj = orv::SystemClock());
  ~ConsultaContactos() override;  // ends the thread, closing the connection

  bool Abierta() const;  // the last request left the connection open

 public slots:
  // Opens the connection with `params` (closing one that was open) and reads the whole window.
  void Abrir(const orv::DbConnectParams& params, int horas);
  // Reads again on the open connection: the changes, or the whole window when it is due (see
  // TListaContactos) or `modo` asks for it.
  void Releer(int horas, TListaContactos::Modo modo = TListaContactos::Modo::kCambios);
  void Cerrar();
  // How long between two whole reads: see TListaContactos::LecturaCompletaTras.
  void LecturaCompletaTras(std::chrono::milliseconds plazo);
  // The receiver lost the list: the next answer is a whole list.
  void Olvidar();

 signals:
  // `apertura`: the answer of an Abrir (the window's interval rule runs after openings only).
  void Leidas(std::shared_ptr<TCambiosContactos> cambios, bool apertura);
  // The request failed; after a failed Abrir or Releer the connection is closed.
  void Fallo(QString texto, bool apertura);
  // The database says contacts changed (a commit since the last time it said so).
  void Cambiaron();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
