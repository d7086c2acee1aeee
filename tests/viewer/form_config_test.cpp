// The configuration window: what shows for which server, the debug switch, the files it
// opens, the links' state, and a real start and stop of the service through its pid file.
#include <signal.h>

#include <QTest>
#include <filesystem>

#include "platform/pid_file.h"
#include "viewer/ajustes.h"
#include "viewer/enlace.h"
#include "viewer/estado_servicio.h"
#include "viewer/form_config.h"
#include "viewer/form_main.h"
#include "visor_prueba.h"

namespace fs = std::filesystem;
using visor_prueba::Carpeta;

namespace {

constexpr int kEspera = 30000;

std::string IniVisor(const std::string& servidor) {
  return "[general]\nservidor=" + servidor + "\nruta_datos=data.fdb\nhoras_refresco=8\n";
}

// The main window (its ticks find no database and say so quietly) and its configuration
// window, opened the way the operator opens it.
struct Ventanas {
  Ventanas() {
    principal.mostrar_mensaje = [this](const std::string& texto, int, int) {
      mensajes.push_back(texto);
      return 1;
    };
    principal.preguntar = [](const std::string&, const std::string&, std::string&, bool, bool) {
      return false;
    };
    principal.show();
  }
  TFormConfig* Abrir() {
    principal.label_configClick();
    return principal.FormConfig();
  }
  TFormMain principal;
  std::vector<std::string> mensajes;
};

// Kills a service left running by a failed test.
struct ServicioVigilado {
  explicit ServicioVigilado(fs::path pid) : pid_(std::move(pid)) {}
  ~ServicioVigilado() {
    if (const long pid = orv::RunningPid(pid_); pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  fs::path pid_;
};

}  // namespace

class FormConfigTest : public QObject {
  Q_OBJECT
 private slots:
  // The service can be controlled only when the server is this machine by name.
  void LocalLinksOnlyForLocalhost() {
    const std::pair<const char*, bool> casos[] = {{"localhost", true},
                                                  {"LocalHost", true},
                                                  {"127.0.0.1", false},
                                                  {"", false},
                                                  {"servidor.remoto", false}};
    for (const auto& [servidor, local] : casos) {
      Carpeta c(IniVisor(servidor));
      Ventanas v;
      TFormConfig* f = v.Abrir();
      QVERIFY(f->isVisible());
      QCOMPARE(f->windowTitle(), QString("Configuración"));
      QCOMPARE(f->label_servidor->text(), QString(servidor));
      QCOMPARE(f->label_ruta->text(), QString("data.fdb"));
      for (QWidget* w : std::initializer_list<QWidget*>{
               f->label_iniciar_serv, f->label_detener_serv, f->label_ini_serv, f->Label4,
               f->label_debug, f->label_cambiar_debug, f->label_ficheros_log})
        QVERIFY2(w->isVisible() == local, qPrintable(QString(servidor) + " " + w->objectName()));
      for (QWidget* w : std::initializer_list<QWidget*>{
               f->label_servidor, f->label_ruta, f->label_servicio, f->label_ini_app, f->BCerrar})
        QVERIFY(w->isVisible());
      // The state of the service arrives from a poll.
      QTRY_VERIFY_WITH_TIMEOUT(
          !f->label_servicio->text().isEmpty() && f->label_servicio->text() != "(interrogando) ...",
          kEspera);
      QTRY_COMPARE_WITH_TIMEOUT(consultas_activas.load(), 0, kEspera);
      if (std::string(servidor) == "localhost") {
        c.Escribir("_OrvServContactoGSM.ini", "[modem]\ndebug=1\n");
        f->FormActivate();
        QCOMPARE(f->BCerrar->x(), (f->width() - f->BCerrar->width()) / 2);
        visor_prueba::Captura(f, "visor_configuracion.png");
      }
      f->BCerrarClick();
      QVERIFY(!f->isVisible());
    }
  }

  void DebugSwitchedTwiceReturnsToTheFirstValue() {
    for (const char* primero : {"0", "1"}) {
      Carpeta c(IniVisor("localhost"));
      c.Escribir("_OrvServContactoGSM.ini", std::string("[modem]\ndebug=") + primero + "\n");
      const std::string inicial = c.Leer("_OrvServContactoGSM.ini");
      Ventanas v;
      TFormConfig* f = v.Abrir();
      f->FormActivate();
      const QString si_no[] = {"No", "Si"};
      const bool activo = std::string(primero) == "1";
      QCOMPARE(f->label_debug->text(), si_no[activo]);
      QTest::mouseClick(f->label_cambiar_debug, Qt::LeftButton);
      QCOMPARE(f->label_debug->text(), si_no[!activo]);
      QCOMPARE(LeerModoDebug("data.fdb"), !activo);
      QTest::mouseClick(f->label_cambiar_debug, Qt::LeftButton);
      QCOMPARE(f->label_debug->text(), si_no[activo]);
      QCOMPARE(c.Leer("_OrvServContactoGSM.ini"), inicial);
    }
    {
      // A file that cannot be written (its lock cannot be taken) is said, not a crash.
      Carpeta c(IniVisor("localhost"));
      c.Escribir("_OrvServContactoGSM.ini", "[modem]\ndebug=1\n");
      fs::create_directory(c.path() / "_OrvServContactoGSM.ini.lock");
      Ventanas v;
      TFormConfig* f = v.Abrir();
      QTest::mouseClick(f->label_cambiar_debug, Qt::LeftButton);
      QCOMPARE(v.mensajes.size(), size_t{1});
      QCOMPARE(f->label_debug->text(), QString("Si"));
      QCOMPARE(c.Leer("_OrvServContactoGSM.ini"), std::string("[modem]\ndebug=1\n"));
    }
    // Without the service's ini file nothing is written and the label says "No".
    Carpeta c(IniVisor("localhost"));
    Ventanas v;
    TFormConfig* f = v.Abrir();
    QTest::mouseClick(f->label_cambiar_debug, Qt::LeftButton);
    QCOMPARE(f->label_debug->text(), QString("No"));
    QVERIFY(!fs::exists(c.path() / "_OrvServContactoGSM.ini"));
  }

  void OpensTheThreeTargetsOnlyWhenThere() {
    Carpeta c(IniVisor("localhost"));
    Ventanas v;
    TFormConfig* f = v.Abrir();
    std::vector<fs::path> abiertos;
    f->abrir = [&abiertos](const fs::path& p) { abiertos.push_back(p); };
    auto pulsar_todos = [f] {
      for (TEnlace* e : {f->label_ini_serv, f->label_ficheros_log, f->label_ini_app})
        QTest::mouseClick(e, Qt::LeftButton);
    };
    fs::remove(c.path() / "VisorEventos.ini");
    pulsar_todos();
    QVERIFY(abiertos.empty());

    c.Escribir("_OrvServContactoGSM.ini", "[general]\n");
    c.Escribir("VisorEventos.ini", IniVisor("localhost"));
    fs::create_directories(c.path() / "logs");
    pulsar_todos();
    const std::vector<fs::path> esperados = {c.path() / "_OrvServContactoGSM.ini",
                                             c.path() / "logs", c.path() / "VisorEventos.ini"};
    QCOMPARE(abiertos.size(), esperados.size());
    for (size_t i = 0; i < esperados.size(); ++i)
      QCOMPARE(fs::weakly_canonical(abiertos[i]), fs::weakly_canonical(esperados[i]));
  }

  // "iniciar" for a settled stop or pause, "detener" for a running service, neither while
  // the state is unknown or moving.
  void LinksFollowTheStateWhenActivated() {
    Carpeta c(IniVisor("localhost"));
    Ventanas v;
    TFormConfig* f = v.Abrir();
    QTRY_COMPARE_WITH_TIMEOUT(consultas_activas.load(), 0, kEspera);
    struct Caso {
      const char* estado;
      bool iniciar, detener;
    };
    const Caso casos[] = {{"Detenido", true, false},
                          {"Pausado", true, false},
                          {"Iniciado", false, true},
                          {"Iniciando", false, false},
                          {"(interrogando) ...", false, false},
                          {"Error: 2 - x", false, false}};
    for (const Caso& caso : casos) {
      f->label_servicio->setText(caso.estado);
      f->FormActivate();
      QVERIFY2(f->label_iniciar_serv->isEnabled() == caso.iniciar, caso.estado);
      QVERIFY2(f->label_detener_serv->isEnabled() == caso.detener, caso.estado);
    }
  }

  // While a poll is under way the window shows the main window's last state instead of
  // starting a second one.
  void ShowingDuringAPollCopiesTheLastState() {
    Carpeta c(IniVisor(""));
    Ventanas v;
    v.principal.TextoServicio("Pausado", false);  // the last text of a poller
    ++consultas_activas;                          // a poll in progress
    TFormConfig* f = v.Abrir();
    QCOMPARE(f->label_servicio->text(), QString("Pausado"));
    QCOMPARE(consultas_activas.load(), 1);
    f->Timer_servTimer();  // the timer follows the same rule
    QCOMPARE(consultas_activas.load(), 1);
    --consultas_activas;
    f->hide();
    f->show();  // now a poll starts and answers
    QTRY_VERIFY_WITH_TIMEOUT(
        f->label_servicio->text() != "Pausado" && f->label_servicio->text() != "(interrogando) ...",
        kEspera);
    QTRY_COMPARE_WITH_TIMEOUT(consultas_activas.load(), 0, kEspera);
  }

  // The real service program beside the database, started and stopped through its pid file.
  void StartsAndStopsTheService() {
    Carpeta c(IniVisor("localhost"));
    const fs::path programa = c.InstallService();
    fs::permissions(programa, fs::perms::owner_all, fs::perm_options::add);
    c.Escribir("_OrvServContactoGSM.ini", "[general]\nnserie=s123\nemail=a@b.es\n");
    ServicioVigilado vigilado(c.path() / "_OrvServContactoGSM.pid");
    Ventanas v;
    TFormConfig* f = v.Abrir();
    QTRY_COMPARE_WITH_TIMEOUT(f->label_servicio->text(), QString("Detenido"), kEspera);
    f->FormActivate();
    QVERIFY(f->label_iniciar_serv->isEnabled());
    QVERIFY(!f->label_detener_serv->isEnabled());

    QTest::mouseClick(f->label_iniciar_serv, Qt::LeftButton);
    QVERIFY2(v.mensajes.empty(), v.mensajes.empty() ? "" : v.mensajes[0].c_str());
    QCOMPARE(f->label_servicio->text(), QString("Iniciado"));
    QVERIFY(f->label_detener_serv->isEnabled());
    QVERIFY(!f->label_iniciar_serv->isEnabled());
    QVERIFY(orv::RunningPid(c.path() / "_OrvServContactoGSM.pid") > 0);
    QTRY_COMPARE_WITH_TIMEOUT(v.principal.label_estado_servicio->text(),
                              QString("Servicio: Iniciado"), kEspera);
    QCOMPARE(v.principal.label_estado_servicio->palette().color(QPalette::WindowText), kColorBien);

    QTest::mouseClick(f->label_detener_serv, Qt::LeftButton);
    QVERIFY(v.mensajes.empty());
    QCOMPARE(f->label_servicio->text(), QString("Detenido"));
    QVERIFY(f->label_iniciar_serv->isEnabled());
    QVERIFY(!f->label_detener_serv->isEnabled());
    QCOMPARE(orv::RunningPid(c.path() / "_OrvServContactoGSM.pid"), 0L);
    QTRY_COMPARE_WITH_TIMEOUT(v.principal.label_estado_servicio->text(),
                              QString("Servicio: Detenido"), kEspera);
    QCOMPARE(v.principal.label_estado_servicio->palette().color(QPalette::WindowText), kColorError);
  }
};

VISOR_PRUEBA_MAIN(FormConfigTest)
#include "form_config_test.moc"
