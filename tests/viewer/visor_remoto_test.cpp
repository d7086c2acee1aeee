// A viewer on another desktop: it reads the gateway's database through the gateway machine's
// Firebird server with the viewer's read-only user. A private Firebird server on a loopback
// address other than 127.0.0.1 stands for the gateway machine; the database, the user and its
// password are made by the service's own code in the gateway's folder, and the operator copies
// the password into the viewer's credentials file. On that engine, refreshes that read only the
// changes give, one after another, what a whole re-read gives.
#include <QTest>
#include <random>

#include "common/ini_file.h"
#include "support/firebird_server.h"
#include "support/private_hosts.h"
#include "support/program_folder.h"
#include "viewer/contactos.h"
#include "viewer/form_main.h"
#include "visor_prueba.h"

namespace {

using visor_prueba::Carpeta;
namespace fs = std::filesystem;

constexpr int kEspera = 30000;  // bound of every wait for the database

orv::test::FirebirdServer::Options EnOtraMaquina() {
  orv::test::FirebirdServer::Options o;
  o.address = orv::test::OwnLoopbackAddress(3);
  return o;
}

// The rows of the window above `corte`, read whole by the administrator: the reference.
TFilasContacto Referencia(orv::DbConnection& con, orv::DbTimestamp corte) {
  TFilasContacto r;
  for (const orv::DbRow& f :
       con.Query("select id, fh, puerto, ter, tel, web, intentos, cambio from contactos where fh "
                 "> ? order by fh desc, id desc",
                 {corte})) {
    TFilaContacto c;
    c.id = orv::AsInt64(f.at(0));
    c.fh = orv::AsTimestamp(f.at(1));
    c.puerto = orv::IsNull(f.at(2)) ? "" : orv::AsString(f.at(2));
    c.ter = orv::AsString(f.at(3));
    c.tel = orv::AsString(f.at(4));
    if (!orv::IsNull(f.at(5))) c.web = orv::AsTimestamp(f.at(5));
    c.intentos = orv::AsInt64(f.at(6));
    if (!orv::IsNull(f.at(7))) c.cambio = orv::AsInt64(f.at(7));
    r.push_back(c);
  }
  return r;
}

// Keeps the bound of each read, so that the reference is read with the same one.
struct FuenteAnotada : TFuenteContactos {
  explicit FuenteAnotada(orv::DbConnection& con) : fuente(con) {}
  bool NumeraCambios() override { return fuente.NumeraCambios(); }
  TLecturaContactos LeerPorCambio(int horas, int64_t desde) override {
    TLecturaContactos l = fuente.LeerPorCambio(horas, desde);
    corte = l.corte;
    return l;
  }
  TLecturaContactos LeerVentana(int horas) override {
    TLecturaContactos l = fuente.LeerVentana(horas);
    corte = l.corte;
    return l;
  }
  TLecturaContactos LeerCambios(int horas, int64_t desde,
                                const std::vector<int64_t>& ids) override {
    TLecturaContactos l = fuente.LeerCambios(horas, desde, ids);
    corte = l.corte;
    return l;
  }
  TFuenteFirebird fuente;
  orv::DbTimestamp corte{};
};

}  // namespace

class VisorRemotoTest : public QObject {
  Q_OBJECT

 private:
  // Declared first: it outlives the folders.
  std::unique_ptr<orv::test::FirebirdServer> servidor_;
  std::unique_ptr<orv::test::ProgramFolder> pasarela_;
  std::unique_ptr<Carpeta> visor_;
  std::string clave_visor_;

  fs::path Datos() const { return pasarela_->path() / "data.fdb"; }
  orv::DbConnection Administrador() const {
    return orv::DbConnection::Connect(servidor_->Params(Datos()));
  }
  orv::DbConnectParams ComoVisor() const {
    orv::DbConnectParams p = servidor_->Params(Datos());
    p.user = orv::kViewerUser;
    p.password = clave_visor_;
    return p;
  }
  // A contact `segundos` before the server's time, as the service stores it.
  static int64_t Insertar(orv::DbConnection& con, int segundos, const std::string& tel) {
    const int64_t id =
        orv::AsInt64(con.Query("select gen_id(gen_contactos_id, 1) from rdb$database").at(0).at(0));
    con.Execute(
        "insert into contactos (id, puerto, fh, ter, tel, utc) values (?, 'COM3', "
        "dateadd(cast(? as integer) second to current_timestamp), '600111222', ?, 1)",
        {id, -segundos, tel});
    return id;
  }
  // The send thread's updates.
  static void Enviar(orv::DbConnection& con, int64_t id) {
    con.Execute("update contactos set web = current_timestamp, idweb = ? where id = ?",
                {id + 1000, id});
  }
  static void Rechazar(orv::DbConnection& con, int64_t id) {
    con.Execute("update contactos set intentos = intentos + 1 where id = ?", {id});
  }

 private slots:
  void init() {
    servidor_ = std::make_unique<orv::test::FirebirdServer>(EnOtraMaquina());
    QVERIFY(servidor_->address() != "127.0.0.1");
    // The gateway: its service makes the database through its machine's server, and with it
    // the viewer's user, whose password it writes beside itself.
    pasarela_ = std::make_unique<orv::test::ProgramFolder>();
    servidor_->ServeProgramFolder(pasarela_->path());
    {
      TFLog log("MAIN");
      QVERIFY(CrearBD(log));
      CompruebaTablas(log);
    }
    const auto clave =
        orv::IniFile(pasarela_->path() / "VisorEventos.cred").Load().Get("bbdd", "clave");
    QVERIFY(clave && !clave->empty());
    clave_visor_ = *clave;
    // The desktop: `servidor` names the gateway's server, `ruta_datos` the file there; the
    // operator copies the password.
    visor_ = std::make_unique<Carpeta>("[general]\nservidor=" + servidor_->Servidor() +
                                       "\nruta_datos=" + Datos().string() + "\nhoras_refresco=8\n");
    orv::SecretIniFile(visor_->path() / "VisorEventos.cred").WriteString("bbdd", "clave", *clave);
  }
  void cleanup() {
    visor_.reset();
    pasarela_.reset();
    servidor_.reset();
  }

  void ViewerOnAnotherMachineReadsWithItsOwnUser() {
    {
      auto con = Administrador();
      for (int i = 0; i < 30; ++i) Insertar(con, 60 * i + 5, "antes" + std::to_string(i));
    }
    TFormMain w;
    std::vector<std::string> mensajes;
    w.mostrar_mensaje = [&](const std::string& texto, int, int) {
      mensajes.push_back(texto);
      return 1;
    };
    w.preguntar = [](const std::string&, const std::string&, std::string&, bool, bool) {
      return false;
    };
    w.show();
    QTRY_COMPARE_WITH_TIMEOUT(w.Label_estado->text(),
                              QString::fromStdString("Conectado en " + servidor_->Servidor()),
                              kEspera);
    QTRY_COMPARE_WITH_TIMEOUT(w.Modelo()->rowCount(), 30, kEspera);
    QVERIFY2(mensajes.empty(), mensajes.empty() ? "" : mensajes[0].c_str());
    QVERIFY(fs::exists(visor_->path() / "VisorEventos.ini"));
    // The user is fixed: the operators' settings never get it.
    QVERIFY(visor_->Leer("VisorEventos.ini").find("usuario") == std::string::npos);

    // The server sees the viewer as its read-only user, from the network.
    {
      auto con = Administrador();
      const auto quien =
          con.Query("select mon$user, mon$remote_protocol from mon$attachments where mon$user = ?",
                    {std::string(orv::kViewerUser)});
      QCOMPARE(quien.size(), size_t(1));
      QCOMPARE(orv::AsString(quien[0][1]).substr(0, 4), std::string("TCPv"));
    }

    // A new call and an upload reach the viewer by a read of the changes, brought by the
    // gateway's server's event: the timer is set beyond the test's waits.
    QVERIFY(QTest::qWaitFor([&] { return !w.Ocupada() && w.TimerRefresco->isActive(); }, kEspera));
    w.TimerRefresco->setInterval(3600 * 1000);
    w.TimerRefresco->start();
    int64_t nueva = 0;
    {
      auto con = Administrador();
      nueva = Insertar(con, 0, "nueva");
    }
    QTRY_COMPARE_WITH_TIMEOUT(w.Modelo()->rowCount(), 31, kEspera);
    QCOMPARE(w.Modelo()->index(0, 3).data().toString(), QString("nueva"));
    {
      auto con = Administrador();
      Enviar(con, nueva);
    }
    QTRY_COMPARE_WITH_TIMEOUT(w.Modelo()->index(0, 0).data(Qt::BackgroundRole).value<QColor>(),
                              QColor(183, 242, 209), kEspera);
    QVERIFY(!w.UltimaLectura().ventana);
    QVERIFY(w.UltimaLectura().leidas <= 31);
  }

  // Refreshes on the real engine through the viewer's user, with inserts, uploads, refusals, rows
  // leaving the one-hour window as the server's clock moves, and a connection cut: after each
  // one the list equals the window read whole with the same bound.
  void RefreshesEqualAWholeReRead() {
    auto admin = Administrador();
    // Rows about to leave the window while the test runs, and older ones in it.
    for (int i = 0; i < 40; ++i) Insertar(admin, 3600 - 1 - i / 10, "borde");
    for (int i = 0; i < 60; ++i) Insertar(admin, 60 * i, "dentro");
    std::mt19937 azar(1812);
    auto uno_de = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(azar); };

    auto visor = orv::DbConnection::Connect(ComoVisor());
    auto fuente = std::make_unique<FuenteAnotada>(visor);
    TListaContactos lista;
    lista.LecturaCompletaTras(std::chrono::hours(1));
    ModeloContactos modelo;
    int cambios = 0, ventanas = 0;
    size_t salidas = 0;
    for (int paso = 0; paso < 60; ++paso) {
      for (int k = uno_de(3); k > 0; --k) Insertar(admin, uno_de(3), "nueva");
      // The send thread touches unsent rows only: a sent row never changes again.
      std::vector<int64_t> sin_enviar;
      for (const orv::DbRow& f : admin.Query("select id from contactos where web is null"))
        sin_enviar.push_back(orv::AsInt64(f.at(0)));
      for (int k = uno_de(4); k > 0 && !sin_enviar.empty(); --k) {
        const int64_t id =
            sin_enviar[static_cast<size_t>(uno_de(static_cast<int>(sin_enviar.size())))];
        if (uno_de(2) == 0)
          Enviar(admin, id);
        else
          Rechazar(admin, id);
      }
      if (paso == 30) {
        // The connection cut by the server: the read fails, the next opening reads whole.
        admin.Execute("delete from mon$attachments where mon$user = ?",
                      {std::string(orv::kViewerUser)});
        bool fallo = false;
        try {
          lista.Leer(*fuente, 1);
        } catch (const orv::DbError&) {
          fallo = true;
        }
        QVERIFY(fallo);
        fuente.reset();
        visor = orv::DbConnection::Connect(ComoVisor());
        fuente = std::make_unique<FuenteAnotada>(visor);
      }
      const size_t antes = modelo.Filas().size();
      TCambiosContactos c = lista.Leer(*fuente, 1);
      (c.ventana ? ventanas : cambios) += 1;
      if (paso == 30) QVERIFY(c.ventana);
      salidas += c.quitadas.size();
      QVERIFY(modelo.Aplicar(std::move(c)));
      const TFilasContacto todo = Referencia(admin, fuente->corte);
      QVERIFY2(modelo.Filas() == todo,
               qPrintable(QString("step %1: %2 rows, whole re-read %3 (before %4)")
                              .arg(paso)
                              .arg(modelo.Filas().size())
                              .arg(todo.size())
                              .arg(antes)));
      QTest::qWait(80);
    }
    QCOMPARE(ventanas, 2);
    QCOMPARE(cambios, 58);
    QVERIFY2(salidas >= 30, qPrintable(QString::number(salidas)));  // rows left the window
  }
};

VISOR_PRUEBA_MAIN(VisorRemotoTest)

#include "visor_remoto_test.moc"
