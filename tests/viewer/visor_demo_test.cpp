// The viewer over the program folder a demonstration leaves (orv_demo --keep): its calls are
// listed, newest first, in the colours of their upload state. Makes docs/visor_demo.png.
#include <QTest>
#include <algorithm>
#include <map>

#include "platform/program_path.h"
#include "support/child_process.h"
#include "support/machine_server.h"
#include "support/program_folder.h"
#include "support/temp_folder.h"
#include "viewer/contactos.h"
#include "viewer/form_main.h"
#include "visor_prueba.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Removes the test's folder however the test ends.
struct Borrar {
  fs::path dir;
  ~Borrar() {
    orv::OverrideExecutablePath({});
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

struct Contacto {
  std::string puerto, tel;
  bool enviado;
  int64_t intentos;
};

}  // namespace

class VisorDemoTest : public QObject {
  Q_OBJECT

 private slots:
  void TheDemonstrationsCallsShowInTheirColours() {
    // The machine's server as it was, whatever the demonstration leaves.
    const orv::test::MachineServerRestorer servidor;
    const fs::path dir = orv::test::UniqueTempFolder("vdemo");
    // The machine's Firebird server runs as its own user and must reach the demo's folder.
    fs::permissions(dir, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    const Borrar borrar{dir};
    const fs::path programa = dir / "programa";
    const fs::path salida = dir / "demo.txt";
    {
      // On the tests' build of the service, with its short periods.
      const orv::test::DemoPrograms programas(ORV_DEMO_BINARY);
      orv::test::ChildProcess demo(
          {ORV_DEMO_BINARY, "--no-viewer", "--keep", "--calls", "4", "--interval", "2", "--folder",
           programa.string(), "--bin", programas.Folder().string()},
          programas.Environment(), salida);
      const int rc = demo.Wait(240s);
      QVERIFY2(rc == 0, orv::test::ReadWholeFile(salida).c_str());
    }

    // What the service stored, read from its database directly.
    std::map<std::string, Contacto> filas;
    {
      auto con = visor_prueba::Conectar(programa / "data.fdb");
      for (const auto& f : con.Query("select puerto, tel, web, intentos from contactos"))
        filas[orv::AsString(f[1])] = {orv::AsString(f[0]), orv::AsString(f[1]), !orv::IsNull(f[2]),
                                      orv::AsInt64(f[3])};
    }
    QCOMPARE(filas.size(), size_t{4});
    const auto enviados =
        std::count_if(filas.begin(), filas.end(), [](const auto& f) { return f.second.enviado; });
    QCOMPARE(enviados, 3);

    orv::OverrideExecutablePath(programa / "VisorEventos");
    {
      TFormMain ventana;
      std::vector<std::string> avisos;
      ventana.preguntar = [&](const std::string&, const std::string& pregunta, std::string&, bool,
                              bool) {
        avisos.push_back(pregunta);
        return false;
      };
      ventana.mostrar_mensaje = [&](const std::string& texto, int, int) {
        avisos.push_back(texto);
        return 1;
      };
      ventana.show();
      QTRY_COMPARE_WITH_TIMEOUT(ventana.Modelo()->rowCount(), 4, 20000);
      QCOMPARE(ventana.Label_estado->text(), QString("Conectado en localhost"));

      // The refused call was the last one: it heads the list. Sent rows after one attempt are
      // light green; the refused one, not sent after its 3 attempts (not more than 5), white.
      for (int r = 0; r < 4; ++r) {
        const std::string tel = ventana.Modelo()->index(r, 3).data().toString().toStdString();
        QVERIFY2(filas.count(tel) == 1, tel.c_str());
        const Contacto& c = filas[tel];
        QCOMPARE(ventana.Modelo()->index(r, 1).data().toString().toStdString(), c.puerto);
        QCOMPARE(ventana.Modelo()->index(r, 5).data().toString(), QString::number(c.intentos));
        const QColor fondo = ventana.Modelo()->index(r, 0).data(Qt::BackgroundRole).value<QColor>();
        if (r == 0) {
          QVERIFY(!c.enviado);
          QCOMPARE(c.intentos, int64_t{3});
          QCOMPARE(fondo, QColor(255, 255, 255));
        } else {
          QVERIFY(c.enviado);
          QCOMPARE(c.intentos, int64_t{1});
          QCOMPARE(fondo, QColor(183, 242, 209));
          QVERIFY(!ventana.Modelo()->index(r, 4).data().toString().isEmpty());
        }
      }
      QVERIFY2(avisos.empty(), avisos.empty() ? "" : avisos.front().c_str());
      QTRY_COMPARE_WITH_TIMEOUT(ventana.label_estado_servicio->text(),
                                QString("Servicio: Detenido"), 20000);
      visor_prueba::Captura(&ventana, "visor_demo.png");
    }
  }
};

VISOR_PRUEBA_MAIN(VisorDemoTest)

#include "visor_demo_test.moc"
