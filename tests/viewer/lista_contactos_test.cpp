// The list kept between refreshes, against a stand-in table on virtual time: after any mix of
// inserts (some committed late, some with an old time), uploads, refusals, deletions, clock
// moves, failed reads and changes of the hours, the window's model holds exactly what a whole
// re-read gives, row by row; a refresh fetches only the new and the previously unsent rows; the
// whole window is read every so often and after any failure.
#include "viewer/lista_contactos.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "support/manual_clock.h"
#include "viewer/contactos.h"

namespace {

using namespace std::chrono;
using Modo = TListaContactos::Modo;

// CONTACTOS as the viewer's queries see it, with the server's clock a virtual one. Rows come
// back in an order of their own (the queries of changes promise none).
class TablaFalsa : public TFuenteContactos {
 public:
  // `numera`: the table numbers its changes (a database of this version), else it is one of
  // an earlier version.
  explicit TablaFalsa(orv::test::ManualClock& reloj, bool numera = false)
      : reloj_(reloj), numera_(numera) {}

  orv::DbTimestamp Ahora() const { return orv::LocalTimestamp(reloj_.Now()); }
  // An insert that took its ID (and its change number) and has not committed yet.
  int64_t Reservar() {
    reservados_[generador_ + 1] = Numero();
    return ++generador_;
  }
  int64_t Generados() const { return generador_; }
  int64_t Numeros() const { return numeros_; }  // change numbers taken so far
  void Confirmar(int64_t id, orv::DbTimestamp fh) {
    TFilaContacto f;
    f.id = id;
    f.fh = fh;
    f.puerto = "COM" + std::to_string(3 + id % 4);
    f.ter = "600111222";
    f.tel = "6" + std::to_string(100000 + id);
    if (auto r = reservados_.find(id); r != reservados_.end()) {
      f.cambio = r->second;
      reservados_.erase(r);
    } else {
      f.cambio = Numero();
    }
    filas_[{fh, id}] = f;
    fh_[id] = fh;
  }
  int64_t Insertar(orv::DbTimestamp fh) {
    const int64_t id = Reservar();
    Confirmar(id, fh);
    return id;
  }
  // The send thread's two updates: an attempt more; the upload (only while unsent).
  void Rechazar(int64_t id) {
    TFilaContacto& f = Fila(id);
    ++f.intentos;
    f.cambio = Numero();
  }
  void Enviar(int64_t id) {
    TFilaContacto& f = Fila(id);
    if (!f.web) {
      f.web = Ahora();
      f.cambio = Numero();
    }
  }
  void Borrar(int64_t id) {
    filas_.erase({fh_.at(id), id});
    fh_.erase(id);
  }
  std::vector<int64_t> SinEnviar() const {
    std::vector<int64_t> r;
    for (const auto& [clave, f] : filas_)
      if (!f.web) r.push_back(f.id);
    return r;
  }

  // The whole window in list order: what a re-read shows.
  TFilasContacto Ventana(int horas) const {
    TFilasContacto r;
    const orv::DbTimestamp corte = Ahora() - hours(horas);
    for (auto i = filas_.begin(); i != filas_.end() && i->second.fh > corte; ++i)
      r.push_back(i->second);
    return r;
  }

  bool NumeraCambios() override { return numera_; }
  TLecturaContactos LeerVentana(int horas) override {
    Fallar();
    ++ventanas;
    const TFilasContacto ventana = Ventana(horas);
    TLecturaContactos l{Ahora() - hours(horas), {ventana.begin(), ventana.end()}};
    std::shuffle(l.filas.begin(), l.filas.end(), azar_);
    return l;
  }
  TLecturaContactos LeerCambios(int horas, int64_t desde,
                                const std::vector<int64_t>& ids) override {
    Fallar();
    ++cambios;
    pedidas = ids;
    TLecturaContactos l{Ahora() - hours(horas), {}};
    for (const auto& [clave, f] : filas_)
      if (f.id > desde && f.fh > l.corte) l.filas.push_back(f);
    // A separate statement: a row may come twice.
    for (int64_t id : ids)
      if (auto i = fh_.find(id); i != fh_.end()) l.filas.push_back(filas_.at({i->second, id}));
    std::shuffle(l.filas.begin(), l.filas.end(), azar_);
    return l;
  }

  TLecturaContactos LeerPorCambio(int horas, int64_t desde) override {
    Fallar();
    ++cambios;
    desde_cambio = desde;
    TLecturaContactos l{Ahora() - hours(horas), {}};
    for (const auto& [clave, f] : filas_)
      if (f.cambio > desde && f.fh > l.corte) l.filas.push_back(f);
    std::shuffle(l.filas.begin(), l.filas.end(), azar_);
    return l;
  }

  int ventanas = 0, cambios = 0;
  int64_t desde_cambio = -1;  // what the last LeerPorCambio asked above
  int fallos_pendientes = 0;  // reads that fail from now on
  std::vector<int64_t> pedidas;

 private:
  void Fallar() {
    if (fallos_pendientes > 0) {
      --fallos_pendientes;
      throw orv::DbError("Error reading data from the connection.");
    }
  }
  TFilaContacto& Fila(int64_t id) { return filas_.at({fh_.at(id), id}); }
  // Without numbering every row keeps 0, as a table of an earlier version reads.
  int64_t Numero() { return numera_ ? ++numeros_ : 0; }
  // In list order (newest first, then the higher ID), and the time of each ID.
  using Clave = std::pair<orv::DbTimestamp, int64_t>;
  orv::test::ManualClock& reloj_;
  std::map<Clave, TFilaContacto, std::greater<Clave>> filas_;
  std::map<int64_t, orv::DbTimestamp> fh_;
  int64_t generador_ = 0;
  bool numera_;
  int64_t numeros_ = 0;
  std::map<int64_t, int64_t> reservados_;  // change number of each insert not committed yet
  std::mt19937 azar_{7};
};

// The window's model as the receiver of every answer.
struct Receptor {
  Receptor() : probador(&modelo, QAbstractItemModelTester::FailureReportingMode::QtTest) {}
  void Recibir(TCambiosContactos&& c) { QVERIFY(modelo.Aplicar(std::move(c))); }
  ModeloContactos modelo;
  QAbstractItemModelTester probador;
};

QByteArray Describir(const TFilasContacto& a, const TFilasContacto& b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return QByteArray("rows ") + QByteArray::number(qulonglong(a.size())) + " and " +
         QByteArray::number(qulonglong(b.size())) + ", first difference at " +
         QByteArray::number(qulonglong(i)) +
         (i < n ? " (ids " + QByteArray::number(qlonglong(a[i].id)) + " and " +
                      QByteArray::number(qlonglong(b[i].id)) + ")"
                : QByteArray());
}

// The message is made only when the lists differ.
#define IGUALES(a, b)                                          \
  do {                                                         \
    if (!((a) == (b))) QFAIL(Describir((a), (b)).constData()); \
  } while (false)

}  // namespace

class ListaContactosTest : public QObject {
  Q_OBJECT

 private slots:
  // 1,000 refreshes of random traffic; after each, the model equals a whole re-read. Twice:
  // with a table of an earlier version and with one that numbers its changes. With numbers,
  // a late commit comes within the time the list waits for one (deletions, which only a
  // whole read sees, are left to their own test).
  void MilRefrescosIgualesAReleerTodo_data() {
    QTest::addColumn<bool>("numera");
    QTest::newRow("new rows and unsent rows by ID") << false;
    QTest::newRow("by change number") << true;
  }
  void MilRefrescosIgualesAReleerTodo() {
    QFETCH(bool, numera);
    orv::test::ManualClock reloj;
    TablaFalsa tabla(reloj, numera);
    TListaContactos lista(reloj);
    lista.LecturaCompletaTras(minutes(12));
    Receptor r;
    std::mt19937 azar(20261218);
    auto uno_de = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(azar); };
    int horas = 1;
    for (int i = 0; i < 200; ++i) tabla.Insertar(tabla.Ahora() - seconds(20 * i));
    int64_t generados = tabla.Generados();
    std::vector<std::pair<int64_t, int>> reservadas;  // ID and refreshes until its commit
    // With numbers: when each read was made and how many numbers had been taken by then.
    std::vector<std::pair<orv::Clock::Mono, int64_t>> lecturas;
    int fallidas = 0, incrementales = 0;
    size_t leidas_cambios = 0, filas_ventana = 0;
    for (int paso = 0; paso < 1000; ++paso) {
      for (int k = uno_de(4); k > 0; --k)
        tabla.Insertar(tabla.Ahora() - milliseconds(uno_de(3000)));
      if (uno_de(10) == 0)  // a contact that waited for the database: an old time
        tabla.Insertar(tabla.Ahora() - minutes(uno_de(90)));
      if (uno_de(8) == 0) reservadas.emplace_back(tabla.Reservar(), 1 + uno_de(numera ? 2 : 3));
      for (auto& [id, espera] : reservadas)
        if (--espera == 0) tabla.Confirmar(id, tabla.Ahora() - seconds(2));
      std::erase_if(reservadas, [](const auto& p) { return p.second == 0; });
      const std::vector<int64_t> sin_enviar = tabla.SinEnviar();
      for (int64_t id : sin_enviar) {
        const int d = uno_de(10);
        if (d < 3)
          tabla.Enviar(id);
        else if (d < 5)
          tabla.Rechazar(id);
        else if (d == 5 && uno_de(20) == 0 && !numera)
          tabla.Borrar(id);
      }
      // With numbers, a commit comes within 8 s: two short steps.
      const bool saltos = !numera || reservadas.empty();
      const int reloj_paso = uno_de(100);
      if (reloj_paso == 0 && saltos)
        reloj.SetWall(reloj.Now() - minutes(30));  // the clock set back
      else if (reloj_paso < 3 && saltos)
        reloj.Advance(minutes(10));
      else
        reloj.Advance(milliseconds(500 + uno_de(numera ? 3500 : 9500)));
      if (uno_de(150) == 0) horas = horas == 1 ? 2 : 1;
      if (uno_de(60) == 0) tabla.fallos_pendientes = 1;

      const int ventanas = tabla.ventanas;
      const auto previas = static_cast<size_t>(std::count_if(
          lista.Filas().begin(), lista.Filas().end(), [](const auto& f) { return !f.web; }));
      // What a read by number may fetch at most: the changes since a read 14 s ago (it asks
      // above one at least 10 s old, and a step is at most 4 s), and the commits still due.
      int64_t desde_hace = 0;
      for (const auto& [cuando, numeros] : lecturas)
        if (cuando <= reloj.Monotonic() - seconds(14)) desde_hace = numeros;
      try {
        TCambiosContactos c = lista.Leer(tabla, horas);
        if (!c.ventana) {
          ++incrementales;
          leidas_cambios += c.leidas;
          if (numera) {
            QVERIFY(c.leidas <= static_cast<size_t>(tabla.Numeros() - desde_hace) + 16);
          } else {
            // The rows unsent at the previous read, the new ones and the watched gaps.
            QVERIFY(c.leidas <= previas + static_cast<size_t>(tabla.Generados() - generados) +
                                    TListaContactos::kHuecosVigilados);
          }
        }
        r.Recibir(std::move(c));
      } catch (const orv::DbError&) {
        ++fallidas;
        // After a failure the next read takes the whole window.
        TCambiosContactos c = lista.Leer(tabla, horas);
        QVERIFY(c.ventana);
        QVERIFY(tabla.ventanas > ventanas);
        r.Recibir(std::move(c));
      }
      lecturas.emplace_back(reloj.Monotonic(), tabla.Numeros());
      const TFilasContacto todo = tabla.Ventana(horas);
      IGUALES(r.modelo.Filas(), todo);
      IGUALES(lista.Filas(), todo);
      filas_ventana += todo.size();
      generados = tabla.Generados();
    }
    QVERIFY(fallidas > 5);
    QVERIFY(incrementales > 800);
    // A read of changes fetched a small part of the window.
    qInfo("rows fetched by a read of changes: %.1f on average, window of %.0f rows",
          double(leidas_cambios) / incrementales, double(filas_ventana) / 1000);
    QVERIFY(leidas_cambios * 5 < filas_ventana);
  }

  // By change number, a refresh fetches what changed, whatever the number of unsent rows:
  // the changes since the read kEsperaCommit before it.
  void PorNumeroSoloLoCambiado() {
    orv::test::ManualClock reloj;
    TablaFalsa tabla(reloj, true);
    std::vector<int64_t> ids;
    for (int i = 0; i < 5000; ++i) ids.push_back(tabla.Insertar(tabla.Ahora() - seconds(i + 1)));
    TListaContactos lista(reloj);
    Receptor r;
    r.Recibir(lista.Leer(tabla, 8));
    size_t k = 0;
    const auto cambiar_tres = [&] {
      tabla.Rechazar(ids[k++]);
      tabla.Enviar(ids[k++]);
      tabla.Insertar(tabla.Ahora());
    };
    // Reads 11 s apart: each asks above the one before it.
    for (int i = 0; i < 5; ++i) {
      reloj.Advance(seconds(11));
      cambiar_tres();
      TCambiosContactos c = lista.Leer(tabla, 8);
      QVERIFY(!c.ventana);
      QCOMPARE(c.leidas, size_t(3));
      r.Recibir(std::move(c));
    }
    // Reads 2 s apart: each asks above the latest read at least 10 s old, so fetches the
    // changes since then: first those since the last 11-s read, then five steps' worth.
    for (int i = 0; i < 10; ++i) {
      reloj.Advance(seconds(2));
      cambiar_tres();
      TCambiosContactos c = lista.Leer(tabla, 8);
      QVERIFY(!c.ventana);
      QCOMPARE(c.leidas, size_t(3 * std::min(i + 2, 5)));
      r.Recibir(std::move(c));
    }
    IGUALES(r.modelo.Filas(), tabla.Ventana(8));
    QCOMPARE(tabla.pedidas.size(), size_t(0));  // no unsent row was asked for by ID
  }

  // A change that took its number before a later one but committed after that one was read:
  // fetched when it commits within kEsperaCommit; later than that, at the next whole read.
  void PorNumeroCommitTardio() {
    orv::test::ManualClock reloj;
    TablaFalsa tabla(reloj, true);
    tabla.Insertar(tabla.Ahora());
    TListaContactos lista(reloj);
    lista.LecturaCompletaTras(minutes(5));
    Receptor r;
    r.Recibir(lista.Leer(tabla, 8));
    for (const auto espera : {seconds(3), seconds(9)}) {
      const int64_t tardio = tabla.Reservar();
      tabla.Insertar(tabla.Ahora());
      reloj.Advance(seconds(1));
      r.Recibir(lista.Leer(tabla, 8));
      reloj.Advance(espera - seconds(1));
      tabla.Confirmar(tardio, tabla.Ahora());
      TCambiosContactos c = lista.Leer(tabla, 8);
      QVERIFY(!c.ventana);
      r.Recibir(std::move(c));
      IGUALES(r.modelo.Filas(), tabla.Ventana(8));
    }
    // Past the wait: the reads by number no longer ask so far back.
    const int64_t tardio = tabla.Reservar();
    tabla.Insertar(tabla.Ahora());
    for (int i = 0; i < 8; ++i) {
      reloj.Advance(seconds(2));
      r.Recibir(lista.Leer(tabla, 8));
    }
    tabla.Confirmar(tardio, tabla.Ahora());
    reloj.Advance(seconds(2));
    r.Recibir(lista.Leer(tabla, 8));
    QCOMPARE(r.modelo.rowCount() + 1, int(tabla.Ventana(8).size()));
    reloj.Advance(minutes(5));
    TCambiosContactos c = lista.Leer(tabla, 8);
    QVERIFY(c.ventana);
    r.Recibir(std::move(c));
    IGUALES(r.modelo.Filas(), tabla.Ventana(8));
  }

  // A row deleted by hand is seen gone at the next whole read when changes go by number.
  void PorNumeroUnaFilaBorradaSeVaConLaLecturaCompleta() {
    orv::test::ManualClock reloj;
    TablaFalsa tabla(reloj, true);
    const int64_t borrada = tabla.Insertar(tabla.Ahora() - seconds(5));
    tabla.Insertar(tabla.Ahora());
    TListaContactos lista(reloj);
    lista.LecturaCompletaTras(minutes(5));
    Receptor r;
    r.Recibir(lista.Leer(tabla, 8));
    tabla.Borrar(borrada);
    reloj.Advance(seconds(2));
    r.Recibir(lista.Leer(tabla, 8));
    QCOMPARE(r.modelo.rowCount(), 2);
    reloj.Advance(minutes(5));
    r.Recibir(lista.Leer(tabla, 8));
    IGUALES(r.modelo.Filas(), tabla.Ventana(8));
  }

  // A read of changes asks for the unsent rows by ID and takes the new ones; the sent rows
  // are not fetched again.
  void SoloLoNuevoYLoQueNoSeEnvio() {
    orv::test::ManualClock reloj;
    TablaFalsa tabla(reloj);
    for (int i = 0; i < 100; ++i) tabla.Enviar(tabla.Insertar(tabla.Ahora() - minutes(i + 1)));
    std::vector<int64_t> sin_enviar;
    for (int i = 0; i < 5; ++i) sin_enviar.push_back(tabla.Insertar(tabla.Ahora() - seconds(i)));
    TListaContactos lista(reloj);
    Receptor r;
    TCambiosContactos primera = lista.Leer(tabla, 8);
    QVERIFY(primera.ventana && primera.completa);
    QCOMPARE(primera.leidas, size_t(105));
    r.Recibir(std::move(primera));

    reloj.Advance(seconds(2));
    tabla.Enviar(sin_enviar[1]);
    tabla.Rechazar(sin_enviar[3]);
    std::vector<int64_t> nuevas;
    for (int i = 0; i < 3; ++i) nuevas.push_back(tabla.Insertar(tabla.Ahora()));
    TCambiosContactos c = lista.Leer(tabla, 8);
    QVERIFY(!c.ventana && !c.completa);
    QCOMPARE(tabla.pedidas, sin_enviar);
    QCOMPARE(c.leidas, size_t(3 + 5));
    QCOMPARE(c.nuevas.size(), size_t(3));
    for (size_t k = 0; k < 3; ++k) QCOMPARE(c.nuevas[k].first, k);  // newest first
    QCOMPARE(c.cambiadas.size(), size_t(2));
    QVERIFY(c.quitadas.empty());
    r.Recibir(std::move(c));
    IGUALES(r.modelo.Filas(), tabla.Ventana(8));
    // The row sent is no longer asked for; the new ones, unsent, are.
    lista.Leer(tabla, 8);
    QCOMPARE(tabla.pedidas, (std::vector<int64_t>{sin_enviar[0], sin_enviar[2], sin_enviar[3],
                                                  sin_enviar[4], nuevas[0], nuevas[1], nuevas[2]}));
  }

  // An insert that took its ID before a later one but committed after it was read.
  void CommitTardioAparece() {
    orv::test::ManualClock reloj;
    TablaFalsa tabla(reloj);
    tabla.Insertar(tabla.Ahora());
    TListaContactos lista(reloj);
    Receptor r;
    r.Recibir(lista.Leer(tabla, 8));
    const int64_t tardio = tabla.Reservar();
    tabla.Insertar(tabla.Ahora());
    r.Recibir(lista.Leer(tabla, 8));
    QCOMPARE(r.modelo.rowCount(), 2);
    tabla.Confirmar(tardio, tabla.Ahora() - seconds(1));
    TCambiosContactos c = lista.Leer(tabla, 8);
    QVERIFY(!c.ventana);
    QVERIFY(std::find(tabla.pedidas.begin(), tabla.pedidas.end(), tardio) != tabla.pedidas.end());
    r.Recibir(std::move(c));
    IGUALES(r.modelo.Filas(), tabla.Ventana(8));
  }

  // Which reads take the whole window: the first, every Nth, a change of hours, one after a
  // failure, and those asked for.
  void CuandoSeLeeTodo_data() {
    QTest::addColumn<int>("cada");
    // One letter a read: c as due, f failing, h other hours, v whole asked for, r replacement.
    QTest::addColumn<QString>("pasos");
    QTest::addColumn<QString>("esperado");  // V whole, c changes, x failed
    QTest::newRow("every 3rd") << 3 << "cccccccc"
                               << "VccVccVc";
    QTest::newRow("every read") << 1 << "cccc"
                                << "VVVV";
    QTest::newRow("after a failure") << 150 << "cccfcccfc"
                                     << "VccxVccxV";
    QTest::newRow("failure, then count anew") << 3 << "cfcccc"
                                              << "VxVccV";
    QTest::newRow("hours changed") << 150 << "cchcc"
                                   << "VcVcc";
    QTest::newRow("asked for") << 150 << "ccvcrc"
                               << "VcVcVc";
  }
  void CuandoSeLeeTodo() {
    QFETCH(int, cada);
    QFETCH(QString, pasos);
    QFETCH(QString, esperado);
    orv::test::ManualClock reloj;
    TablaFalsa tabla(reloj);
    TListaContactos lista(reloj);
    lista.LecturaCompletaTras(seconds(2 * cada));  // a read every 2 s
    Receptor r;
    QString visto;
    int horas = 8;
    for (const QChar p : pasos) {
      tabla.Insertar(tabla.Ahora());
      reloj.Advance(seconds(2));
      if (p == 'f') tabla.fallos_pendientes = 1;
      if (p == 'h') horas = 9;
      const Modo modo = p == 'v' ? Modo::kVentana : p == 'r' ? Modo::kReemplazar : Modo::kCambios;
      try {
        TCambiosContactos c = lista.Leer(tabla, horas, modo);
        visto += c.ventana ? 'V' : 'c';
        QCOMPARE(c.completa, visto.size() == 1 || p == 'r');
        r.Recibir(std::move(c));
        IGUALES(r.modelo.Filas(), tabla.Ventana(horas));
      } catch (const orv::DbError&) {
        visto += 'x';
      }
    }
    QCOMPARE(visto, esperado);
  }

  // Too many scattered changes go as one whole list: one reset rather than many moves.
  void DemasiadosCambiosVanComoListaEntera() {
    orv::test::ManualClock reloj;
    TablaFalsa tabla(reloj);
    std::vector<int64_t> ids;
    for (int i = 0; i < 1000; ++i) ids.push_back(tabla.Insertar(tabla.Ahora() - seconds(i)));
    TListaContactos lista(reloj);
    Receptor r;
    r.Recibir(lista.Leer(tabla, 8));
    for (size_t i = 0; i < ids.size(); i += 3) tabla.Borrar(ids[i]);
    TCambiosContactos c = lista.Leer(tabla, 8, Modo::kVentana);
    QVERIFY(c.completa);
    QCOMPARE(c.filas.size(), c.total);
    r.Recibir(std::move(c));
    IGUALES(r.modelo.Filas(), tabla.Ventana(8));
  }

  // Changes made for another list are refused whole: nothing is half applied.
  void CambiosDeOtraListaSeRechazan() {
    orv::test::ManualClock reloj;
    TablaFalsa tabla(reloj);
    for (int i = 0; i < 10; ++i) tabla.Insertar(tabla.Ahora() - seconds(i));
    TListaContactos lista(reloj);
    lista.Leer(tabla, 8);
    tabla.Insertar(tabla.Ahora());
    TCambiosContactos c = lista.Leer(tabla, 8);
    QVERIFY(!c.completa);
    // The list after the changes, not before them.
    TFilasContacto otra = tabla.Ventana(8);
    const TFilasContacto antes = otra;
    QVERIFY(!AplicarCambios(otra, TCambiosContactos(c)));
    IGUALES(otra, antes);
    ModeloContactos modelo;
    modelo.Cambiar(otra);
    QVERIFY(!modelo.Aplicar(std::move(c)));
    IGUALES(modelo.Filas(), antes);
    // The receiver says so, and the next answer is the whole list.
    lista.Olvidar();
    TCambiosContactos entera = lista.Leer(tabla, 8);
    QVERIFY(entera.completa);
    QVERIFY(modelo.Aplicar(std::move(entera)));
    IGUALES(modelo.Filas(), tabla.Ventana(8));
  }
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ListaContactosTest prueba;
  return QTest::qExec(&prueba, argc, argv);
}

#include "lista_contactos_test.moc"
