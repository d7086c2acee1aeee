// The contacts list against a real embedded database made by the service's own code: the
// hours window, the row colours, the grid's texts, and the worker that opens and re-reads the
// query away from the window's thread.
#include "viewer/contactos.h"

#include <QCoreApplication>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/firebird.h"
#include "service/almacen/contactos_bd.h"
#include "service/nucleo/log.h"
#include "support/firebird_isolation.h"
#include "support/manual_clock.h"
#include "support/program_folder.h"

namespace {

using namespace std::chrono;
using Cambios = std::shared_ptr<TCambiosContactos>;

constexpr int kEspera = 20000;  // ms: a bound on waits, not a timing
// Hours that reach back past any fixed date the tests store.
constexpr int kSiempre = 24 * 365 * 100;

const orv::DbTimestamp kFhConocida = local_days{2024y / 2 / 7} + 7h + 8min + 9s + 250ms;
const orv::DbTimestamp kWebConocida = local_days{2024y / 2 / 7} + 17h + 18min + 19s;

QColor ColorDe(const ModeloContactos& m, int fila, int columna, int rol) {
  return m.data(m.index(fila, columna), rol).value<QColor>();
}

}  // namespace

class ContactosTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<orv::test::ProgramFolder> carpeta_;

  std::string Ruta() const { return (carpeta_->path() / "data.fdb").string(); }
  orv::DbConnectParams Parametros() const {
    orv::DbConnectParams p;
    p.database = Ruta();
    return p;
  }
  orv::DbConnection Conectar() const { return orv::DbConnection::Connect(Parametros()); }

  // A contact received `minutos` before the server's current time.
  void Insertar(int minutos, const std::string& ter, const std::string& tel, bool enviado = false,
                int intentos = 0) {
    Conectar().Execute(
        "insert into contactos (fh, puerto, ter, tel, web, intentos) values "
        "(dateadd(? minute to current_timestamp), ?, ?, ?, ?, ?)",
        {int32_t(-minutos), std::string("COM3"), ter, tel,
         enviado ? orv::DbValue(kWebConocida) : orv::DbValue(), int32_t(intentos)});
  }

  // Every row and the generator: what a write would change.
  std::vector<orv::DbRow> Tabla() {
    auto con = Conectar();
    auto filas = con.Query(
        "select id, fh, puerto, ter, tel, utc, web, idweb, intentos from contactos order by id");
    filas.push_back(con.Query("select gen_id(gen_contactos_id, 0) from rdb$database").at(0));
    return filas;
  }

  template <class Filas>
  static std::vector<std::string> Telefonos(const Filas& filas) {
    std::vector<std::string> r;
    for (const auto& f : filas) r.push_back(f.tel);
    return r;
  }

  std::vector<std::string> Leer(int horas) {
    auto con = Conectar();
    return Telefonos(LeerContactos(con, horas));
  }

 private slots:
  void initTestCase() {
    // Separators of a known locale: the texts below are exact.
    QLocale::setDefault(QLocale(QLocale::Spanish, QLocale::Spain));
  }

  void init() {
    carpeta_ = std::make_unique<orv::test::ProgramFolder>();
    TFLog log("MAIN");
    QVERIFY(CrearBD(log));
    CompruebaTablas(log);
  }

  void cleanup() { carpeta_.reset(); }

  void VentanaDeHorasMasRecientePrimero() {
    Insertar(60, "t", "1h");
    Insertar(474, "t", "7.9h");
    Insertar(486, "t", "8.1h");
    Insertar(1800, "t", "30h");
    Insertar(10, "t", "10min");
    using V = std::vector<std::string>;
    QCOMPARE(Leer(8), (V{"10min", "1h", "7.9h"}));
    QCOMPARE(Leer(72), (V{"10min", "1h", "7.9h", "8.1h", "30h"}));
    QCOMPARE(Leer(1), (V{"10min"}));
    // What the window never asks but a typed value could: nothing lies in the future.
    QCOMPARE(Leer(0), V{});
    QCOMPARE(Leer(-5), V{});
  }

  void ColoresPorEnvioEIntentos() {
    struct Caso {
      bool enviado;
      int intentos;
      QColor color;
    };
    const QColor blanco(255, 255, 255), salmon(255, 182, 147), verde(183, 242, 209),
        amarillo(255, 255, 117);
    const Caso casos[] = {
        {false, 0, blanco}, {false, 5, blanco}, {false, 6, salmon},  {false, 40, salmon},
        {true, 0, verde},   {true, 2, verde},   {true, 3, amarillo}, {true, 9, amarillo},
    };
    for (size_t i = 0; i < std::size(casos); ++i)
      Insertar(static_cast<int>(i) + 1, "t", std::to_string(i), casos[i].enviado,
               casos[i].intentos);
    auto con = Conectar();
    ModeloContactos modelo;
    modelo.Cambiar(LeerContactos(con, 8));
    QCOMPARE(modelo.rowCount(), static_cast<int>(std::size(casos)));
    for (int fila = 0; fila < modelo.rowCount(); ++fila) {
      const Caso& c = casos[std::stoul(modelo.Filas()[static_cast<size_t>(fila)].tel)];
      for (int col = 0; col < modelo.columnCount(); ++col) {
        const QString donde = QStringLiteral("enviado %1, intentos %2, columna %3")
                                  .arg(c.enviado)
                                  .arg(c.intentos)
                                  .arg(col);
        QVERIFY2(ColorDe(modelo, fila, col, Qt::BackgroundRole) == c.color, qPrintable(donde));
        QVERIFY2(ColorDe(modelo, fila, col, Qt::ForegroundRole) == QColor(Qt::black),
                 qPrintable(donde));
      }
    }
  }

  void TitulosTextosYSoloLectura() {
    Conectar().Execute(
        "insert into contactos (fh, puerto, ter, tel, web, intentos) values (?, ?, ?, ?, ?, ?)",
        {kFhConocida, std::string("COM12"), std::string("600111222"), std::string("600333444"),
         kWebConocida, int32_t(4)});
    Insertar(5, "600111222", "sin enviar", false, 1);
    const auto antes = Tabla();

    auto con = Conectar();
    ModeloContactos modelo;
    modelo.Cambiar(LeerContactos(con, kSiempre));
    QCOMPARE(modelo.columnCount(), 6);
    QCOMPARE(modelo.rowCount(), 2);
    const QStringList titulos{"H. recibido", "Puerto",     "Terminal",
                              "Teléfono",    "H. enviado", "Intentos"};
    for (int col = 0; col < 6; ++col)
      QCOMPARE(modelo.headerData(col, Qt::Horizontal, Qt::DisplayRole).toString(), titulos[col]);

    auto texto = [&](int fila, int col) {
      return modelo.data(modelo.index(fila, col), Qt::DisplayRole).toString();
    };
    // Newest first: the unsent contact of a few minutes ago, then the known one.
    QCOMPARE(texto(0, 3), QString("sin enviar"));
    QCOMPARE(texto(0, 4), QString());
    QCOMPARE(texto(1, 0), QString("07/02/24 07:08:09"));
    QCOMPARE(texto(1, 1), QString("COM12"));
    QCOMPARE(texto(1, 2), QString("600111222"));
    QCOMPARE(texto(1, 3), QString("600333444"));
    QCOMPARE(texto(1, 4), QString("07/02/24 17:18:19"));
    QCOMPARE(texto(1, 5), QString("4"));

    for (int fila = 0; fila < 2; ++fila) {
      for (int col = 0; col < 6; ++col) {
        const QModelIndex i = modelo.index(fila, col);
        QVERIFY(!(modelo.flags(i) & Qt::ItemIsEditable));
        QVERIFY(modelo.flags(i) & Qt::ItemIsSelectable);
        const QString previo = texto(fila, col);
        QVERIFY(!modelo.setData(i, QStringLiteral("x"), Qt::EditRole));
        QCOMPARE(texto(fila, col), previo);
      }
    }

    // The worker's reads leave the table as they found it too.
    ConsultaContactos consulta;
    QSignalSpy leidas(&consulta, &ConsultaContactos::Leidas);
    consulta.Abrir(Parametros(), kSiempre);
    consulta.Releer(8);
    QTRY_COMPARE_WITH_TIMEOUT(leidas.count(), 2, kEspera);
    QVERIFY(Tabla() == antes);
  }

  void FechaYHoraConLosSeparadoresDelLocale() {
    struct Caso {
      const char* locale;
      const char* texto;
    };
    // The order stays day, month, year; only the separators follow the locale, with "/"
    // and ":" where its formats have none ("d MMM yyyy", "HH 'h' mm").
    const Caso casos[] = {
        {"es_ES", "07/02/24 07:08:09"}, {"en_US", "07/02/24 07:08:09"},
        {"de_DE", "07.02.24 07:08:09"}, {"fi_FI", "07.02.24 07.08.09"},
        {"sv_SE", "07-02-24 07:08:09"}, {"fr_CA", "07-02-24 07:08:09"},
        {"C", "07/02/24 07:08:09"},
    };
    for (const Caso& c : casos) {
      QLocale::setDefault(QLocale(QString::fromLatin1(c.locale)));
      QCOMPARE(TextoFechaHora(kFhConocida), QString::fromLatin1(c.texto));
    }
    QLocale::setDefault(QLocale(QLocale::Spanish, QLocale::Spain));
    // Two digits everywhere, 24-hour clock, a year of another century.
    QCOMPARE(TextoFechaHora(local_days{1999y / 12 / 31} + 23h + 59min + 59s + 999ms),
             QString("31/12/99 23:59:59"));
    QCOMPARE(TextoFechaHora(local_days{2100y / 1 / 1}), QString("01/01/00 00:00:00"));
  }

  void ComillasYLatin1VuelvenEnUtf8() {
    const std::string ter = "O'Hara \"ñ\" Ü'", tel = "Año'; --ÿ";
    Insertar(3, ter, tel);
    auto con = Conectar();
    ModeloContactos modelo;
    modelo.Cambiar(LeerContactos(con, 8));
    QCOMPARE(modelo.rowCount(), 1);
    QCOMPARE(modelo.data(modelo.index(0, 2), Qt::DisplayRole).toString(),
             QString::fromUtf8(ter.c_str()));
    QCOMPARE(modelo.data(modelo.index(0, 3), Qt::DisplayRole).toString(),
             QString::fromUtf8(tel.c_str()));
  }

  void TextosNulosSonVacios() {
    // PUERTO may be null by the schema; the list shows nothing rather than failing.
    Conectar().Execute("insert into contactos (fh, ter, tel) values (current_timestamp, ?, ?)",
                       {std::string("t"), std::string("1")});
    auto con = Conectar();
    const auto filas = LeerContactos(con, 8);
    QCOMPARE(filas.size(), size_t(1));
    QCOMPARE(filas[0].puerto, std::string());
    QVERIFY(!filas[0].web.has_value());
  }

  void AbrirYReleerEnOrden() {
    Insertar(10, "t", "a");
    Insertar(120, "t", "b");
    ConsultaContactos consulta;
    QVERIFY(!consulta.Abierta());
    // One log of both signals, to see their order.
    struct Respuesta {
      bool leidas, apertura;
      std::vector<std::string> telefonos;
      QThread* hilo;
    };
    std::vector<Respuesta> log;
    TFilasContacto lista;  // what the answers, applied in order, make
    connect(&consulta, &ConsultaContactos::Leidas, this, [&](Cambios c, bool apertura) {
      if (c->completa)
        lista = c->filas;
      else
        QVERIFY(AplicarCambios(lista, std::move(*c)));
      log.push_back({true, apertura, Telefonos(lista), QThread::currentThread()});
    });
    connect(&consulta, &ConsultaContactos::Fallo, this, [&](QString texto, bool apertura) {
      log.push_back({false, apertura, {texto.toStdString()}, QThread::currentThread()});
    });

    consulta.Abrir(Parametros(), 8);
    consulta.Releer(1);
    consulta.Releer(8);
    consulta.Cerrar();
    QVERIFY(!consulta.Abierta());  // at once: a closing request is waiting
    consulta.Releer(8);
    QTRY_COMPARE_WITH_TIMEOUT(log.size(), size_t(4), kEspera);
    using V = std::vector<std::string>;
    QVERIFY(log[0].leidas && log[0].apertura);
    QCOMPARE(log[0].telefonos, (V{"a", "b"}));
    QVERIFY(log[1].leidas && !log[1].apertura);
    QCOMPARE(log[1].telefonos, V{"a"});
    QVERIFY(log[2].leidas && !log[2].apertura);
    QCOMPARE(log[2].telefonos, (V{"a", "b"}));
    // Re-reading a closed query fails like a broken one.
    QVERIFY(!log[3].leidas && !log[3].apertura);
    QVERIFY(!log[3].telefonos.at(0).empty());
    for (const auto& r : log) QCOMPARE(r.hilo, QThread::currentThread());
    QVERIFY(!consulta.Abierta());

    // Open again: the receiver sees the rows on its own thread; the query is then open.
    QSignalSpy leidas(&consulta, &ConsultaContactos::Leidas);
    consulta.Abrir(Parametros(), 72);
    QVERIFY(leidas.wait(kEspera));
    QVERIFY(consulta.Abierta());
    QCOMPARE(leidas.at(0).at(0).value<Cambios>()->total, size_t(2));
    QCOMPARE(leidas.at(0).at(1).toBool(), true);
  }

  // Through the worker: reads of changes, a whole read every Nth, and a whole read at the
  // opening after a failure; the answers applied in order always give the whole window.
  void LecturasCompletasPeriodicasYTrasUnFallo() {
    Insertar(10, "t", "a", false);
    Insertar(20, "t", "b", true);
    // Reads a virtual second apart, every third one whole.
    orv::test::ManualClock reloj;
    ConsultaContactos consulta(nullptr, reloj);
    consulta.LecturaCompletaTras(std::chrono::milliseconds(2500));
    TFilasContacto lista;
    QString lecturas;  // V whole window, c changes, x failed
    connect(&consulta, &ConsultaContactos::Leidas, this, [&](Cambios c, bool) {
      lecturas += c->ventana ? 'V' : 'c';
      if (c->completa)
        lista = c->filas;
      else
        QVERIFY(AplicarCambios(lista, std::move(*c)));
    });
    connect(&consulta, &ConsultaContactos::Fallo, this, [&] { lecturas += 'x'; });
    const auto esperar = [&](qsizetype n) {
      QTRY_COMPARE_WITH_TIMEOUT(lecturas.size(), n, kEspera);
      auto con = Conectar();
      QCOMPARE(Telefonos(lista), Telefonos(LeerContactos(con, 8)));
    };
    consulta.Abrir(Parametros(), 8);
    esperar(1);
    for (int i = 0; i < 4; ++i) {
      Insertar(0, "t", "n" + std::to_string(i));
      Conectar().Execute("update contactos set web = current_timestamp where tel = ?",
                         {std::string(i == 0 ? "a" : "n" + std::to_string(i - 1))});
      reloj.Advance(std::chrono::seconds(1));
      consulta.Releer(8);
      esperar(2 + i);
    }
    QCOMPARE(lecturas, QString("VccVc"));
    Conectar().Execute("delete from mon$attachments where mon$attachment_id <> current_connection");
    Insertar(0, "t", "tras el corte");
    consulta.Releer(8);
    QTRY_COMPARE_WITH_TIMEOUT(lecturas.size(), 6, kEspera);
    consulta.Abrir(Parametros(), 8);
    esperar(7);
    QCOMPARE(lecturas, QString("VccVcxV"));
    QCOMPARE(lista.front().tel, std::string("tras el corte"));
  }

  void AbrirFallaSinBaseDeDatos() {
    ConsultaContactos consulta;
    QSignalSpy fallo(&consulta, &ConsultaContactos::Fallo);
    QSignalSpy leidas(&consulta, &ConsultaContactos::Leidas);
    orv::DbConnectParams p = Parametros();
    p.database = (carpeta_->path() / "no_existe" / "data.fdb").string();
    consulta.Abrir(p, 8);
    QVERIFY(fallo.wait(kEspera));
    QCOMPARE(fallo.at(0).at(1).toBool(), true);
    QVERIFY(!fallo.at(0).at(0).toString().isEmpty());
    QVERIFY(!consulta.Abierta());
    QCOMPARE(leidas.count(), 0);

    // A database without the table opens but cannot be read: the opening fails as a whole.
    std::filesystem::rename(Ruta(), carpeta_->path() / "otra.fdb");
    orv::DbConnection::Create(Parametros()).Close();
    consulta.Abrir(Parametros(), 8);
    QVERIFY(fallo.wait(kEspera));
    QCOMPARE(fallo.at(1).at(1).toBool(), true);
    QVERIFY(!consulta.Abierta());
    QCOMPARE(leidas.count(), 0);
  }

  void ReleerFallidoCierraLaConsulta_data() {
    QTest::addColumn<QString>("rotura");
    // The attachment cut by the server (what a lost server or a shut-down database does),
    // and the table gone under an open connection.
    QTest::newRow("conexión cortada") << QStringLiteral(
        "delete from mon$attachments where mon$attachment_id <> "
        "current_connection");
    QTest::newRow("tabla borrada") << QStringLiteral("drop table contactos");
  }

  void ReleerFallidoCierraLaConsulta() {
    QFETCH(QString, rotura);
    Insertar(10, "t", "a");
    ConsultaContactos consulta;
    QSignalSpy leidas(&consulta, &ConsultaContactos::Leidas);
    QSignalSpy fallo(&consulta, &ConsultaContactos::Fallo);
    consulta.Abrir(Parametros(), 8);
    QVERIFY(leidas.wait(kEspera));
    QVERIFY(consulta.Abierta());

    Conectar().Execute(rotura.toStdString());
    consulta.Releer(8);
    QVERIFY(fallo.wait(kEspera));
    QCOMPARE(fallo.at(0).at(1).toBool(), false);
    QVERIFY(!fallo.at(0).at(0).toString().isEmpty());
    QVERIFY(!consulta.Abierta());
    QCOMPARE(leidas.count(), 1);

    // The next refresh opens afresh: once the connection was cut, the rows come back.
    consulta.Abrir(Parametros(), 8);
    if (rotura.startsWith(QStringLiteral("delete"))) {
      QVERIFY(leidas.wait(kEspera));
      QCOMPARE(leidas.at(1).at(0).value<Cambios>()->total, size_t(1));
      QVERIFY(consulta.Abierta());
    } else {
      QVERIFY(fallo.wait(kEspera));
      QCOMPARE(fallo.at(1).at(1).toBool(), true);
      QVERIFY(!consulta.Abierta());
    }
  }

  void DestruirConPeticionesPendientes() {
    Insertar(10, "t", "a");
    bool recibida = false;
    {
      ConsultaContactos consulta;
      connect(&consulta, &ConsultaContactos::Leidas, this, [&] { recibida = true; });
      consulta.Abrir(Parametros(), 8);
      for (int i = 0; i < 20; ++i) consulta.Releer(8);
    }
    // Answers still on their way die with the object, and its connection was closed.
    QCoreApplication::processEvents();
    QVERIFY(!recibida);
    QCOMPARE(Conectar()
                 .Query("select count(*) from mon$attachments where mon$system_flag = 0 and "
                        "mon$attachment_id <> current_connection")
                 .at(0)
                 .at(0),
             orv::DbValue(int64_t(0)));
  }
};

int main(int argc, char** argv) {
  // Before any thread: it sets the embedded engine's environment, out of reach of the
  // machine's own server.
  orv::test::IsolateFromMachineServer();
  orv::PrepareFirebird();
  QCoreApplication app(argc, argv);
  ContactosTest prueba;
  return QTest::qExec(&prueba, argc, argv);
}

#include "contactos_test.moc"
