#include "viewer/contactos.h"

#include <QLocale>
#include <QMetaObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "common/firebird_root.h"

namespace {

std::string TextoOVacio(const orv::DbValue& v) {
  return orv::IsNull(v) ? std::string() : orv::AsString(v);
}

// The separator a locale puts after the first field of `formato` ("d/M/yy" gives '/',
// "dd.MM.yy" '.', "H:mm" ':'); `defecto` when the fields are joined by spaces, quoted text
// or nothing at all.
QChar SeparadorDeFormato(const QString& formato, QChar defecto) {
  qsizetype i = 0;
  while (i < formato.size() && formato[i].isLetter()) ++i;
  while (i < formato.size() && !formato[i].isLetter()) {
    const QChar c = formato[i];
    if (!c.isSpace()) return c == QLatin1Char('\'') ? defecto : c;
    ++i;
  }
  return defecto;
}

void DosCifras(QString& s, int v) {
  s += QChar(u'0' + v / 10);
  s += QChar(u'0' + v % 10);
}

enum Columna { kFh, kPuerto, kTer, kTel, kWeb, kIntentos, kColumnas };

// The window's bound by the database server's clock.
constexpr const char* kConsultaCorte =
    "select dateadd(? hour to current_timestamp) from rdb$database";
// Whether CONTACTOS has its change numbers (a database of an earlier version has none).
constexpr const char* kConsultaNumera =
    "select 1 from rdb$relation_fields where rdb$relation_name = 'CONTACTOS' and "
    "rdb$field_name = 'CAMBIO'";

constexpr const char* kSelectSinCambio = "select id, fh, puerto, ter, tel, web, intentos";
constexpr const char* kSelectConCambio = "select id, fh, puerto, ter, tel, web, intentos, cambio";
// "+ 0" keeps the engine on the primary key's index: the index on FH would walk the whole
// window to find the few new rows.
constexpr const char* kDondeNuevas = " from contactos where id > ? and fh + 0 > ?";
// Nothing known yet: the window's rows, by the index on FH.
constexpr const char* kDondeVentana = " from contactos where fh > ?";
// The changed rows by the index on CAMBIO, whatever the number of unsent rows.
constexpr const char* kDondeCambiadas = " from contactos where cambio > ? and fh + 0 > ?";

std::string ConsultaPorIds(const char* columnas) {
  std::string sql = std::string(columnas) + " from contactos where id in (";
  for (size_t i = 0; i < TFuenteFirebird::kIdsPorConsulta; ++i) sql += i == 0 ? "?" : ", ?";
  return sql + ")";
}

TFilaContacto FilaDe(const orv::DbRow& r) {
  TFilaContacto f;
  f.id = orv::AsInt64(r.at(0));
  f.fh = orv::AsTimestamp(r.at(1));
  f.puerto = TextoOVacio(r.at(2));
  f.ter = TextoOVacio(r.at(3));
  f.tel = TextoOVacio(r.at(4));
  if (!orv::IsNull(r.at(5))) f.web = orv::AsTimestamp(r.at(5));
  f.intentos = orv::AsInt64(r.at(6));
  if (r.size() > 7 && !orv::IsNull(r[7])) f.cambio = orv::AsInt64(r[7]);
  return f;
}

void LeerFilas(orv::DbTransaction& tra, std::string_view sql, const orv::DbParams& parametros,
               std::vector<TFilaContacto>& filas) {
  orv::DbCursor cursor = tra.Open(sql, parametros);
  while (cursor.Next()) filas.push_back(FilaDe(cursor.Row()));
  cursor.Close();
}

orv::DbTimestamp Corte(orv::DbTransaction& tra, int horas) {
  // 64 bits: the negation of any int fits. The engine infers the parameter's type inside
  // DATEADD and converts the value, so the text needs no cast.
  return orv::AsTimestamp(tra.Query(kConsultaCorte, {-static_cast<int64_t>(horas)}).at(0).at(0));
}

}  // namespace

bool TFuenteFirebird::NumeraCambios() {
  if (!numera_) numera_ = !conexion_.Query(kConsultaNumera).empty();
  return *numera_;
}

TLecturaContactos TFuenteFirebird::LeerVentana(int horas) {
  static const std::string con_cambio =
      std::string(kSelectConCambio) + kDondeVentana + " order by fh desc, id desc";
  const bool numera = NumeraCambios();
  // Read-only: the list never writes to the database.
  orv::DbTransaction tra = conexion_.Begin(true);
  TLecturaContactos r;
  r.corte = Corte(tra, horas);
  // Growing a vector of tens of thousands of rows step by step costs as much as a third of
  // the read (copies and fresh pages at each step); the previous read's size is a good guess
  // of this one's, as the list changes little between refreshes.
  static std::atomic<size_t> previstas{0};
  const size_t prevision = previstas.load(std::memory_order_relaxed);
  r.filas.reserve(prevision + prevision / 16 + 16);
  LeerFilas(tra, numera ? std::string_view(con_cambio) : kConsultaContactos, {r.corte}, r.filas);
  tra.Commit();
  previstas.store(r.filas.size(), std::memory_order_relaxed);
  // Far fewer rows than guessed (fewer hours asked): the list does not keep the room.
  if (r.filas.capacity() > 2 * r.filas.size() + 1024) r.filas.shrink_to_fit();
  return r;
}

TLecturaContactos TFuenteFirebird::LeerCambios(int horas, int64_t desde,
                                               const std::vector<int64_t>& ids) {
  // The way of a table without change numbers (with them, LeerPorCambio is asked instead).
  static const std::string nuevas = std::string(kSelectSinCambio) + kDondeNuevas;
  static const std::string ventana = std::string(kSelectSinCambio) + kDondeVentana;
  static const std::string por_ids = ConsultaPorIds(kSelectSinCambio);
  orv::DbTransaction tra = conexion_.Begin(true);
  TLecturaContactos r;
  r.corte = Corte(tra, horas);
  if (desde > 0)
    LeerFilas(tra, nuevas, {desde, r.corte}, r.filas);
  else
    LeerFilas(tra, ventana, {r.corte}, r.filas);
  // Lists of one size, the last ID repeated to fill one: one statement text.
  for (size_t i = 0; i < ids.size(); i += kIdsPorConsulta) {
    orv::DbParams parametros;
    parametros.reserve(kIdsPorConsulta);
    for (size_t k = 0; k < kIdsPorConsulta; ++k)
      parametros.emplace_back(ids[std::min(i + k, ids.size() - 1)]);
    LeerFilas(tra, por_ids, parametros, r.filas);
  }
  tra.Commit();
  return r;
}

TLecturaContactos TFuenteFirebird::LeerPorCambio(int horas, int64_t desde) {
  // One statement, run every time the database says a contact changed: the window's bound
  // comes with the rows, and alone (the contact's columns null) when none changed.
  static const std::string sql =
      "select r.corte, c.id, c.fh, c.puerto, c.ter, c.tel, c.web, c.intentos, c.cambio from "
      "(select dateadd(? hour to current_timestamp) as corte from rdb$database) r left join "
      "contactos c on c.cambio > ? and c.fh + 0 > r.corte";
  orv::DbTransaction tra = conexion_.Begin(true);
  TLecturaContactos r;
  orv::DbCursor cursor = tra.Open(sql, {-static_cast<int64_t>(horas), desde});
  bool primera = true;
  while (cursor.Next()) {
    const orv::DbRow& fila = cursor.Row();
    if (primera) r.corte = orv::AsTimestamp(fila.at(0));
    primera = false;
    if (!orv::IsNull(fila.at(1)))
      r.filas.push_back(FilaDe(orv::DbRow(fila.begin() + 1, fila.end())));
  }
  cursor.Close();
  tra.Commit();
  if (primera) throw orv::DbError("the window's bound was not read");
  return r;
}

std::vector<TFilaContacto> LeerContactos(orv::DbConnection& conexion, int horas) {
  return TFuenteFirebird(conexion).LeerVentana(horas).filas;
}

QColor ColorFila(bool enviado, int64_t intentos) {
  if (enviado) return intentos > 2 ? QColor(255, 255, 117) : QColor(183, 242, 209);
  return intentos > 5 ? QColor(255, 182, 147) : QColor(255, 255, 255);
}

// Qt gives no separator of its own: they are read from the locale's short date and time
// formats (the default locale, which is the system's unless the program sets another), with
// "/" and ":" when a format has none.
QString TextoFechaHora(const orv::DbTimestamp& t) {
  using namespace std::chrono;
  const QLocale locale;
  const QChar sep_fecha = SeparadorDeFormato(locale.dateFormat(QLocale::ShortFormat), u'/');
  const QChar sep_hora = SeparadorDeFormato(locale.timeFormat(QLocale::ShortFormat), u':');
  const local_days dia = floor<days>(t);
  const year_month_day ymd{dia};
  const hh_mm_ss hms{floor<seconds>(t - dia)};
  QString s;
  s.reserve(17);
  DosCifras(s, static_cast<int>(static_cast<unsigned>(ymd.day())));
  s += sep_fecha;
  DosCifras(s, static_cast<int>(static_cast<unsigned>(ymd.month())));
  s += sep_fecha;
  DosCifras(s, (static_cast<int>(ymd.year()) % 100 + 100) % 100);
  s += u' ';
  DosCifras(s, static_cast<int>(hms.hours().count()));
  s += sep_hora;
  DosCifras(s, static_cast<int>(hms.minutes().count()));
  s += sep_hora;
  DosCifras(s, static_cast<int>(hms.seconds().count()));
  return s;
}

// ---------------------------------------------------------------------------------------
// ModeloContactos

int ModeloContactos::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(filas_.size());
}

int ModeloContactos::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnas;
}

QVariant ModeloContactos::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(filas_.size())) return {};
  const TFilaContacto& f = filas_[static_cast<size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      switch (index.column()) {
        case kFh:
          return TextoFechaHora(f.fh);
        case kPuerto:
          return QString::fromStdString(f.puerto);
        case kTer:
          return QString::fromStdString(f.ter);
        case kTel:
          return QString::fromStdString(f.tel);
        case kWeb:
          return f.web ? TextoFechaHora(*f.web) : QString();
        case kIntentos:
          return QString::number(f.intentos);
      }
      return {};
    case Qt::BackgroundRole:
      return ColorFila(f.web.has_value(), f.intentos);
    case Qt::ForegroundRole:
      return QColor(Qt::black);
    case Qt::TextAlignmentRole:
      // A number lines up on the right, as a grid shows integer fields.
      if (index.column() == kIntentos)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
      return {};
  }
  return {};
}

QVariant ModeloContactos::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return QString();  // the row indicator, without numbers
  switch (section) {
    case kFh:
      return QStringLiteral("H. recibido");
    case kPuerto:
      return QStringLiteral("Puerto");
    case kTer:
      return QStringLiteral("Terminal");
    case kTel:
      return QStringLiteral("Teléfono");
    case kWeb:
      return QStringLiteral("H. enviado");
    case kIntentos:
      return QStringLiteral("Intentos");
  }
  return {};
}

Qt::ItemFlags ModeloContactos::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

void ModeloContactos::Cambiar(std::vector<TFilaContacto> filas) {
  Cambiar(
      TFilasContacto(std::make_move_iterator(filas.begin()), std::make_move_iterator(filas.end())));
}

void ModeloContactos::Cambiar(TFilasContacto filas) {
  // A reset tells the view to forget everything at once: far cheaper for thousands of rows
  // than row-by-row removals and insertions, and the current row goes back to the first.
  beginResetModel();
  filas_.swap(filas);
  endResetModel();
  // The old rows die here, after the view has been told.
}

bool ModeloContactos::Aplicar(TCambiosContactos&& cambios) {
  if (cambios.completa) {
    Cambiar(std::move(cambios.filas));
    return true;
  }
  const int ultima = kColumnas - 1;
  auto i = [](size_t n) { return static_cast<int>(n); };
  TAvisosCambios avisos;
  avisos.cambiadas = [&](size_t a, size_t b) {
    emit dataChanged(index(i(a), 0), index(i(b), ultima));
  };
  avisos.antes_de_quitar = [&](size_t a, size_t b) { beginRemoveRows({}, i(a), i(b)); };
  avisos.quitadas = [&] { endRemoveRows(); };
  avisos.antes_de_insertar = [&](size_t a, size_t b) { beginInsertRows({}, i(a), i(b)); };
  avisos.insertadas = [&] { endInsertRows(); };
  return AplicarCambios(filas_, std::move(cambios), avisos);
}

int ModeloContactos::Posicion(orv::DbTimestamp fh, int64_t id) const {
  return static_cast<int>(PosicionEnLista(filas_, fh, id));
}

// ---------------------------------------------------------------------------------------
// ConsultaContactos

struct ConsultaContactos::Impl {
  Impl(ConsultaContactos* q, orv::Clock& reloj) : q(q), lista(reloj), hilo([this] { Bucle(); }) {}

  struct Peticion {
    std::function<void()> trabajo;  // runs on the worker thread
    bool cierra = false;            // closes the connection first (Abrir, Cerrar)
  };

  // Queues a request. Abierta() turns false at once for a request that closes, so the
  // caller never re-reads a connection it has just asked to close.
  void Pedir(std::function<void()> trabajo, bool cierra) {
    {
      std::lock_guard l(m);
      if (fin) return;
      cola.push_back({std::move(trabajo), cierra});
      if (cierra) {
        ++cierres_pendientes;
        abierta = false;
      }
    }
    cv.notify_one();
  }

  void Bucle() {
    for (;;) {
      Peticion p;
      {
        std::unique_lock l(m);
        cv.wait(l, [this] { return fin || !cola.empty(); });
        if (fin) break;
        p = std::move(cola.front());
        cola.pop_front();
        if (p.cierra) --cierres_pendientes;
      }
      p.trabajo();
    }
    // The connection was made on this thread and ends on it.
    CerrarConexion();
  }

  // Worker thread only.
  void CerrarConexion() {
    abierta = false;
    aviso.reset();  // before its connection
    fuente.reset();
    if (!conexion) return;
    try {
      conexion->Close();
    } catch (...) {
      // A broken connection cannot be closed cleanly; it is released all the same.
    }
    conexion.reset();
  }

  // After a successful read: open, unless a request that closes is already waiting.
  void MarcarAbierta() {
    std::lock_guard l(m);
    abierta = conexion.has_value() && cierres_pendientes == 0;
  }

  void Abrir(const orv::DbConnectParams& params, int horas) {
    CerrarConexion();
    TCambiosContactos cambios;
    try {
      conexion.emplace(orv::DbConnection::Connect(params));
      fuente.emplace(*conexion);
      cambios = lista.Leer(*fuente, horas, TListaContactos::Modo::kVentana);
    } catch (const std::exception& e) {
      CerrarConexion();
      AvisarFallo(QString::fromStdString(e.what()), true);
      return;
    }
    MarcarAbierta();
    AvisarLeidas(std::move(cambios), true);
    VigilarCambios();
  }

  // A table that numbers its changes posts the event CONTACTOS at each commit that changed a
  // contact: the window is told at once and refreshes, and the watch is armed again here, on
  // the connection's thread. A watch that cannot be made (the server's auxiliary port not
  // reachable, say) leaves the refresh to the timer alone.
  void VigilarCambios() {
    if (!fuente || !fuente->NumeraCambios()) return;
    try {
      aviso = conexion->WatchEvent(kEventoContactos, [this] {
        Pedir([this] { Rearmar(); }, false);
        QMetaObject::invokeMethod(
            q, [q = q] { emit q->Cambiaron(); }, Qt::QueuedConnection);
      });
    } catch (const std::exception& e) {
      std::cerr << "VisorEventos: sin avisos de la base de datos (se refresca cada pocos "
                   "segundos): "
                << e.what() << std::endl;
    }
  }
  void Rearmar() {
    if (!aviso) return;
    try {
      aviso->Arm();
    } catch (const std::exception&) {
      // The connection is failing: the next refresh finds it, and the next opening watches anew.
      aviso.reset();
    }
  }

  void Releer(int horas, TListaContactos::Modo modo) {
    if (!conexion) {
      lista.ForzarVentana();
      AvisarFallo(QStringLiteral("conexión cerrada"), false);
      return;
    }
    TCambiosContactos cambios;
    try {
      cambios = lista.Leer(*fuente, horas, modo);
    } catch (const std::exception& e) {
      // Closed, so that the window says it is not connected and the next refresh opens the
      // query afresh instead of showing stale rows for ever.
      CerrarConexion();
      AvisarFallo(QString::fromStdString(e.what()), false);
      return;
    }
    MarcarAbierta();
    AvisarLeidas(std::move(cambios), false);
  }

  // The signals are emitted on the thread of the ConsultaContactos object (the window's), so
  // its receivers there are called directly; pending ones die with the object.
  void AvisarLeidas(TCambiosContactos&& cambios, bool apertura) {
    auto compartidos = std::make_shared<TCambiosContactos>(std::move(cambios));
    QMetaObject::invokeMethod(
        q, [q = q, compartidos, apertura] { emit q->Leidas(compartidos, apertura); },
        Qt::QueuedConnection);
  }
  void AvisarFallo(const QString& texto, bool apertura) {
    QMetaObject::invokeMethod(
        q, [q = q, texto, apertura] { emit q->Fallo(texto, apertura); }, Qt::QueuedConnection);
  }

  ConsultaContactos* const q;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Peticion> cola;
  int cierres_pendientes = 0;  // requests that close, still in the queue
  bool fin = false;
  std::atomic<bool> abierta{false};
  std::optional<orv::DbConnection> conexion;  // worker thread only
  std::optional<TFuenteFirebird> fuente;      // worker thread only, on `conexion`
  std::unique_ptr<orv::DbEventWatch> aviso;   // worker thread only, on `conexion`
  TListaContactos lista;                      // worker thread only
  std::thread hilo;                           // last: starts once the rest exists
};

ConsultaContactos::ConsultaContactos(QObject* parent, orv::Clock& reloj) : QObject(parent) {
  orv::PrepareFirebird();
  // For queued connections to and from other threads.
  qRegisterMetaType<orv::DbConnectParams>("orv::DbConnectParams");
  qRegisterMetaType<std::shared_ptr<TCambiosContactos>>("std::shared_ptr<TCambiosContactos>");
  impl_ = std::make_unique<Impl>(this, reloj);
}

ConsultaContactos::~ConsultaContactos() {
  {
    std::lock_guard l(impl_->m);
    impl_->fin = true;
    impl_->cola.clear();  // what was not started yet is dropped
  }
  impl_->cv.notify_one();
  impl_->hilo.join();
}

bool ConsultaContactos::Abierta() const {
  return impl_->abierta;
}

void ConsultaContactos::Abrir(const orv::DbConnectParams& params, int horas) {
  impl_->Pedir([impl = impl_.get(), params, horas] { impl->Abrir(params, horas); }, true);
}

void ConsultaContactos::Releer(int horas, TListaContactos::Modo modo) {
  impl_->Pedir([impl = impl_.get(), horas, modo] { impl->Releer(horas, modo); }, false);
}

void ConsultaContactos::LecturaCompletaTras(std::chrono::milliseconds plazo) {
  impl_->Pedir([impl = impl_.get(), plazo] { impl->lista.LecturaCompletaTras(plazo); }, false);
}

void ConsultaContactos::Olvidar() {
  impl_->Pedir([impl = impl_.get()] { impl->lista.Olvidar(); }, false);
}

void ConsultaContactos::Cerrar() {
  impl_->Pedir([impl = impl_.get()] { impl->CerrarConexion(); }, true);
}
