// The contacts list of the main window: the query, the rows, their colours, and the worker
// that runs the query away from the user-interface thread.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QObject>
#include <QString>
#include <QThread>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/firebird.h"

// One row of the list. Named apart from the service's TContacto (service/funciones_datos.h):
// the viewer's tests link both, and two classes of one name would break the program.
struct TFilaContacto {
  orv::DbTimestamp fh;
  std::string puerto, ter, tel;
  std::optional<orv::DbTimestamp> web;  // empty while not sent
  int64_t intentos = 0;
};

// The contacts query as the window knows it; its one parameter `h` is the number of hours
// shown, negated.
inline constexpr const char* kConsultaContactos =
    "select fh, puerto, ter, tel, web, intentos\n"
    "from contactos\n"
    "where fh > dateadd(:h hour to current_timestamp)\n"
    "order by fh desc";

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

  void Cambiar(std::vector<TFilaContacto> filas);  // replaces every row
  const std::vector<TFilaContacto>& Filas() const { return filas_; }

  // Column widths in pixels (the last one: the view's default).
  static constexpr int kAnchos[] = {120, 60, 180, 180, 120, -1};

 private:
  std::vector<TFilaContacto> filas_;
};

// The open query: owns its database connection on a thread of its own, so the window never
// waits for the database. Requests are handled in order; each Abrir and Releer is answered by
// one signal.
class ConsultaContactos : public QObject {
  Q_OBJECT
 public:
  explicit ConsultaContactos(QObject* parent = nullptr);
  ~ConsultaContactos() override;  // ends the thread, closing the connection

  bool Abierta() const;  // the last request left the connection open

 public slots:
  // Opens the connection with `params` (closing one that was open) and reads.
  void Abrir(const orv::DbConnectParams& params, int horas);
  // Reads again on the open connection.
  void Releer(int horas);
  void Cerrar();

 signals:
  // `apertura`: the answer of an Abrir (the window's interval rule runs after openings only).
  void Leidas(std::shared_ptr<std::vector<TFilaContacto>> filas, bool apertura);
  // The request failed; after a failed Abrir or Releer the connection is closed.
  void Fallo(QString texto, bool apertura);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
