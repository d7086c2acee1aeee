#include "viewer/contactos.h"

#include <QLocale>
#include <QMetaObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "common/firebird_root.h"

namespace {

// The query text names its parameter (":h"), as the window's query always did; the database
// layer binds positional "?" parameters only. This turns every ":name" outside quoted text
// into "?" and lists the names in order, so each value is still bound as a parameter.
struct TextoPosicional {
  std::string sql;
  std::vector<std::string> nombres;
};

bool EsLetraNombre(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

TextoPosicional APosicional(std::string_view texto) {
  TextoPosicional r;
  char comilla = 0;  // inside '...' or "..." when set
  for (size_t i = 0; i < texto.size(); ++i) {
    const char c = texto[i];
    if (comilla != 0) {
      if (c == comilla) comilla = 0;  // a doubled quote closes and reopens: same result
      r.sql += c;
    } else if (c == '\'' || c == '"') {
      comilla = c;
      r.sql += c;
    } else if (c == ':' && i + 1 < texto.size() && EsLetraNombre(texto[i + 1])) {
      size_t fin = i + 1;
      while (fin < texto.size() && EsLetraNombre(texto[fin])) ++fin;
      r.nombres.emplace_back(texto.substr(i + 1, fin - i - 1));
      r.sql += '?';
      i = fin - 1;
    } else {
      r.sql += c;
    }
  }
  return r;
}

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

}  // namespace

std::vector<TFilaContacto> LeerContactos(orv::DbConnection& conexion, int horas) {
  static const TextoPosicional consulta = APosicional(kConsultaContactos);
  orv::DbParams parametros;
  for (const std::string& nombre : consulta.nombres) {
    if (nombre != "h") throw orv::DbError("parámetro desconocido: " + nombre);
    // 64 bits: the negation of any int fits. The engine infers the parameter's type inside
    // DATEADD and converts the value, so the text needs no cast.
    parametros.emplace_back(-static_cast<int64_t>(horas));
  }
  // Read-only: the list never writes to the database.
  orv::DbTransaction tra = conexion.Begin(true);
  orv::DbCursor cursor = tra.Open(consulta.sql, parametros);
  // Growing a vector of tens of thousands of rows step by step costs as much as a third of
  // the read (copies and fresh pages at each step); the previous read's size is a good guess
  // of this one's, as the list changes little between refreshes.
  static std::atomic<size_t> previstas{0};
  const size_t prevision = previstas.load(std::memory_order_relaxed);
  std::vector<TFilaContacto> filas;
  filas.reserve(prevision + prevision / 16 + 16);
  while (cursor.Next()) {
    const orv::DbRow& r = cursor.Row();
    TFilaContacto f;
    f.fh = orv::AsTimestamp(r.at(0));
    f.puerto = TextoOVacio(r.at(1));
    f.ter = TextoOVacio(r.at(2));
    f.tel = TextoOVacio(r.at(3));
    if (!orv::IsNull(r.at(4))) f.web = orv::AsTimestamp(r.at(4));
    f.intentos = orv::AsInt64(r.at(5));
    filas.push_back(std::move(f));
  }
  cursor.Close();
  tra.Commit();
  previstas.store(filas.size(), std::memory_order_relaxed);
  // Far fewer rows than guessed (fewer hours asked): the list does not keep the room.
  if (filas.capacity() > 2 * filas.size() + 1024) filas.shrink_to_fit();
  return filas;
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
  // A reset tells the view to forget everything at once: far cheaper for thousands of rows
  // than row-by-row removals and insertions, and the current row goes back to the first.
  beginResetModel();
  filas_.swap(filas);
  endResetModel();
  // The old rows die here, after the view has been told.
}

// ---------------------------------------------------------------------------------------
// ConsultaContactos

struct ConsultaContactos::Impl {
  explicit Impl(ConsultaContactos* q) : q(q), hilo([this] { Bucle(); }) {}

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
    std::vector<TFilaContacto> filas;
    try {
      conexion.emplace(orv::DbConnection::Connect(params));
      filas = LeerContactos(*conexion, horas);
    } catch (const std::exception& e) {
      CerrarConexion();
      AvisarFallo(QString::fromStdString(e.what()), true);
      return;
    }
    MarcarAbierta();
    AvisarLeidas(std::move(filas), true);
  }

  void Releer(int horas) {
    if (!conexion) {
      AvisarFallo(QStringLiteral("conexión cerrada"), false);
      return;
    }
    std::vector<TFilaContacto> filas;
    try {
      filas = LeerContactos(*conexion, horas);
    } catch (const std::exception& e) {
      // Closed, so that the window says it is not connected and the next refresh opens the
      // query afresh instead of showing stale rows for ever.
      CerrarConexion();
      AvisarFallo(QString::fromStdString(e.what()), false);
      return;
    }
    MarcarAbierta();
    AvisarLeidas(std::move(filas), false);
  }

  // The signals are emitted on the thread of the ConsultaContactos object (the window's), so
  // its receivers there are called directly; pending ones die with the object.
  void AvisarLeidas(std::vector<TFilaContacto>&& filas, bool apertura) {
    auto compartidas = std::make_shared<std::vector<TFilaContacto>>(std::move(filas));
    QMetaObject::invokeMethod(
        q, [q = q, compartidas, apertura] { emit q->Leidas(compartidas, apertura); },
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
  std::thread hilo;                           // last: starts once the rest exists
};

ConsultaContactos::ConsultaContactos(QObject* parent) : QObject(parent) {
  orv::PrepareFirebird();
  // For queued connections to and from other threads.
  qRegisterMetaType<orv::DbConnectParams>("orv::DbConnectParams");
  qRegisterMetaType<std::shared_ptr<std::vector<TFilaContacto>>>(
      "std::shared_ptr<std::vector<TFilaContacto>>");
  impl_ = std::make_unique<Impl>(this);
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

void ConsultaContactos::Releer(int horas) {
  impl_->Pedir([impl = impl_.get(), horas] { impl->Releer(horas); }, false);
}

void ConsultaContactos::Cerrar() {
  impl_->Pedir([impl = impl_.get()] { impl->CerrarConexion(); }, true);
}
