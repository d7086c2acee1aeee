// The viewer beside the real service: a call to a simulated terminal shows in the viewer's
// list within one refresh, and turns light green once the service has uploaded it to the
// platform stub. Both programs reach the database through one Firebird server (a private one
// of the test), as every program sharing the file must.
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <csignal>

#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/m2m_stub.h"
#include "support/private_hosts.h"
#include "support/simulator_client.h"
#include "viewer/contactos.h"
#include "viewer/form_main.h"
#include "visor_prueba.h"

namespace {

using namespace std::chrono_literals;
using orv::test::ChildProcess;
using orv::test::M2MStub;
using orv::test::OwnLoopbackAddress;
using orv::test::SimulatorClient;
using visor_prueba::Carpeta;

constexpr char kNs[] = "http://borel.m2m.test/";

// Everything the service's log files of `prefijo` ("MAIN", "COM3") hold, every day's.
std::string TextoLog(const std::filesystem::path& carpeta, const std::string& prefijo) {
  std::string texto;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(carpeta / "logs", ec)) {
    if (e.path().filename().string().find("_" + prefijo + "_log") == std::string::npos) continue;
    std::ifstream in(e.path(), std::ios::binary);
    texto.append(std::istreambuf_iterator<char>(in), {});
  }
  return texto;
}

}  // namespace

class VisorServicioTest : public QObject {
  Q_OBJECT

 private slots:
  void NewCallsShowWithinOneRefreshAndTurnGreenOnceUploaded() {
    // Declared first: it outlives the service and the folder.
    orv::test::FirebirdServer servidor_bd;
    Carpeta carpeta("");
    carpeta.Escribir("VisorEventos.ini", "[general]\nservidor=" + servidor_bd.Servidor() +
                                             "\nruta_datos=" + carpeta.Datos().string() +
                                             "\nhoras_refresco=8\n");
    servidor_bd.WritePassword(carpeta.path() / "VisorEventos.cred");
    const std::filesystem::path exe = carpeta.InstallService();

    M2MStub::Options o;
    o.address = OwnLoopbackAddress(2);
    o.port = 80;
    o.namespaces = {kNs};
    o.plan = "accept*";
    o.first_id = 500;
    M2MStub plataforma(o);
    SimulatorClient terminal(ORV_SIMULATOR_BINARY,
                             {"--maker", "simcom", "--own-number", "600111222"});

    carpeta.Escribir("hosts", "127.0.0.1 localhost\n" + OwnLoopbackAddress(2) + " sabc.m2m.test\n");
    carpeta.Escribir("_OrvServContactoGSM.ini",
                     "[general]\nnserie=sabc\nemail=operador@example.com\n[puertos]\nCOM3=" +
                         terminal.LinkPath() + "\n[web]\ndominio=m2m.test\nip_borel=" +
                         OwnLoopbackAddress(2) + "\nns_borel=" + kNs + "\n");
    servidor_bd.ServeProgramFolder(carpeta.path());
    ChildProcess servicio(orv::test::WithPrivateHosts(carpeta.path() / "hosts", {exe.string()}),
                          carpeta.SeamsEnvironment());

    const auto conectado = [&] {
      return TextoLog(carpeta.path(), "COM3").find("[2] TERMINAL CONECTADO. 600111222") !=
             std::string::npos;
    };
    QTRY_VERIFY_WITH_TIMEOUT(conectado(), 90000);
    // Started beside a running service: the database is there.
    TFormMain ventana;
    ventana.preguntar = [](const std::string&, const std::string& pregunta, std::string&, bool,
                           bool) {
      qWarning("unexpected question: %s", pregunta.c_str());
      return false;
    };
    std::vector<std::string> mensajes;
    ventana.mostrar_mensaje = [&](const std::string& texto, int, int) {
      mensajes.push_back(texto);
      return 1;
    };
    ventana.show();

    // The viewer has the service's database open and shows it empty.
    QTRY_COMPARE_WITH_TIMEOUT(ventana.Label_estado->text(),
                              QString::fromStdString("Conectado en " + servidor_bd.Servidor()),
                              20000);
    QCOMPARE(ventana.Modelo()->rowCount(), 0);

    terminal.Ring("600999888");
    // Ring to row is about a second; the refresh interval is 5 s while the list was empty.
    QTRY_COMPARE_WITH_TIMEOUT(ventana.Modelo()->rowCount(), 1, 15000);
    const QModelIndex tel = ventana.Modelo()->index(0, 3);
    QCOMPARE(tel.data().toString(), QString("600999888"));
    QCOMPARE(ventana.Modelo()->index(0, 2).data().toString(), QString("600111222"));

    // The send thread uploads it within its next cycle; the row turns light green.
    QTRY_COMPARE_WITH_TIMEOUT(
        ventana.Modelo()->index(0, 0).data(Qt::BackgroundRole).value<QColor>(),
        QColor(183, 242, 209), 30000);
    QVERIFY(!ventana.Modelo()->index(0, 4).data().toString().isEmpty());
    QCOMPARE(plataforma.Uploads().size(), size_t{1});
    QVERIFY2(mensajes.empty(), mensajes.empty() ? "" : mensajes.front().c_str());

    servicio.Signal(SIGTERM);
    QCOMPARE(servicio.Wait(30s), 0);
  }
};

VISOR_PRUEBA_MAIN(VisorServicioTest)

#include "visor_servicio_test.moc"
