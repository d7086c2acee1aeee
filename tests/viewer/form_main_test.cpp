// The main window on a real database: the rows of the hours window and their colours, the
// state texts, the interval rule, the hours selector, the configuration check's questions,
// failures of the query and a change of the database path while running.
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <deque>
#include <iostream>
#include <optional>
#include <sstream>

#include "viewer/arriba_abajo.h"
#include "viewer/contactos.h"
#include "viewer/enlace.h"
#include "viewer/form_config.h"
#include "viewer/form_main.h"
#include "visor_prueba.h"

namespace {

using visor_prueba::Carpeta;
using visor_prueba::Conectar;
using visor_prueba::InsertarFila;

constexpr int kEspera = 30000;  // bound of every wait for the database
const QString kNoConectado = "No conectado. Revise configuración";

std::string IniVisor(const std::string& servidor, const std::string& ruta = "data.fdb") {
  return "[general]\nservidor=" + servidor + "\nruta_datos=" + ruta + "\nhoras_refresco=8\n";
}

QColor ColorTexto(const QLabel* l) {
  return l->palette().color(QPalette::WindowText);
}

// The window with its boxes and questions answered by the test.
struct Ventana {
  Ventana() {
    w.mostrar_mensaje = [this](const std::string& texto, int icono, int botones) {
      mensajes.push_back(texto);
      estado_al_avisar.push_back(w.Label_estado->text());
      iconos.push_back(icono * 10 + botones);
      return 1;
    };
    w.preguntar = [this](const std::string&, const std::string& pregunta, std::string& respuesta,
                         bool, bool) {
      preguntas.push_back(pregunta);
      if (respuestas.empty() || !respuestas.front()) {
        if (!respuestas.empty()) respuestas.pop_front();
        respuesta.clear();
        return false;
      }
      respuesta = *respuestas.front();
      respuestas.pop_front();
      return true;
    };
    w.show();
  }
  int Filas() const { return w.contactos->model()->rowCount(); }
  // The column "Teléfono" of every row, top to bottom.
  QStringList Telefonos() const {
    QStringList t;
    for (int r = 0; r < Filas(); ++r) t << w.contactos->model()->index(r, 3).data().toString();
    return t;
  }
  QColor Fondo(int fila) const {
    return w.contactos->model()->index(fila, 0).data(Qt::BackgroundRole).value<QColor>();
  }
  // Waits until no request is on its way and stops the ticks, so the test alone drives it.
  bool Quieta() {
    if (!QTest::qWaitFor([this] { return !w.Ocupada() && w.TimerRefresco->isActive(); }, kEspera))
      return false;
    w.TimerRefresco->stop();
    return true;
  }

  TFormMain w;
  std::vector<std::string> mensajes;
  QStringList estado_al_avisar;
  std::vector<int> iconos;
  std::vector<std::string> preguntas;
  std::deque<std::optional<std::string>> respuestas;
};

// What is written to std::cerr while it lives.
class CapturaError {
 public:
  CapturaError() : antes_(std::cerr.rdbuf(texto_.rdbuf())) {}
  ~CapturaError() { std::cerr.rdbuf(antes_); }
  QString Texto() const { return QString::fromStdString(texto_.str()); }

 private:
  std::ostringstream texto_;
  std::streambuf* antes_;
};

}  // namespace

class FormMainTest : public QObject {
  Q_OBJECT
 private slots:
  // The database tells the window of every commit that changed a contact: the grid shows a
  // new contact with no tick of the timer due, and again once a cut connection was opened anew.
  void ANewContactShowsWithoutWaitingForTheTimer() {
    Carpeta c(IniVisor("localhost"));
    c.Escribir("_OrvServContactoGSM.ini", "[general]\nnserie=s123\nemail=a@b.es\n");
    QVERIFY(c.CrearBaseDatos());
    {
      auto con = Conectar(c.Datos());
      InsertarFila(con, 5, "primera", false, 0);
    }
    Ventana v;
    QTRY_COMPARE_WITH_TIMEOUT(v.Filas(), 1, kEspera);
    // From here only the database can bring a refresh.
    const auto solo_avisos = [&] {
      QVERIFY(v.Quieta());
      v.w.TimerRefresco->setInterval(3600 * 1000);
      v.w.TimerRefresco->start();
    };
    solo_avisos();
    {
      auto con = Conectar(c.Datos());
      InsertarFila(con, 0, "nueva", false, 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(v.Filas(), 2, kEspera);
    QCOMPARE(v.Telefonos().front(), QString("nueva"));
    {  // an upload changes a row: told too
      auto con = Conectar(c.Datos());
      con.Execute("update contactos set web = current_timestamp, idweb = 1 where tel = 'nueva'");
    }
    QTRY_COMPARE_WITH_TIMEOUT(v.Fondo(0), QColor(183, 242, 209), kEspera);

    // The connection cut: a tick finds it broken, the next opens it and watches again.
    {
      auto con = Conectar(c.Datos());
      con.Execute("delete from mon$attachments where mon$attachment_id <> current_connection");
    }
    QVERIFY(v.Quieta());
    v.w.TimerRefrescoTimer();
    QVERIFY(v.Quieta());
    QCOMPARE(v.w.Label_estado->text(), kNoConectado);
    v.w.TimerRefrescoTimer();
    QVERIFY(v.Quieta());
    QCOMPARE(v.w.Label_estado->text(), QString("Conectado en localhost"));
    solo_avisos();
    {
      auto con = Conectar(c.Datos());
      InsertarFila(con, 0, "otra", false, 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(v.Filas(), 3, kEspera);
    QCOMPARE(v.Telefonos().front(), QString("otra"));
  }

  void RowsOfTheHoursWindowWithTheirColours() {
    Carpeta c(IniVisor("localhost"));
    c.Escribir("_OrvServContactoGSM.ini", "[general]\nnserie=s123\nemail=a@b.es\n");
    QVERIFY(c.CrearBaseDatos());
    {
      auto con = Conectar(c.Datos());
      InsertarFila(con, 5, "blanco5", false, 5);
      InsertarFila(con, 10, "salmon", false, 6);
      InsertarFila(con, 20, "verde", true, 2);
      InsertarFila(con, 30, "amarillo", true, 3);
      InsertarFila(con, 40, "blanco0", false, 0);
      InsertarFila(con, 9 * 60 + 30, "fuera", true, 1);  // outside the 8 hours
    }
    Ventana v;
    QVERIFY(
        QRegularExpression(R"(^Sonarel GSM - Visor de eventos v\.\d\d\.\d{1,2}\.\d{1,2}\.\d{6}$)")
            .match(v.w.windowTitle())
            .hasMatch());
    QTRY_COMPARE_WITH_TIMEOUT(v.Filas(), 5, kEspera);
    QCOMPARE(v.Telefonos(), QStringList({"blanco5", "salmon", "verde", "amarillo", "blanco0"}));
    const QColor esperados[] = {QColor(255, 255, 255), QColor(255, 182, 147), QColor(183, 242, 209),
                                QColor(255, 255, 117), QColor(255, 255, 255)};
    for (int r = 0; r < 5; ++r) QCOMPARE(v.Fondo(r), esperados[r]);
    QCOMPARE(v.w.Label_estado->text(), QString("Conectado en localhost"));
    QCOMPARE(ColorTexto(v.w.Label_estado), kColorBien);
    QCOMPARE(v.w.contactos->palette().color(QPalette::Base), QColor(255, 255, 117));
    QVERIFY(v.mensajes.empty());
    QVERIFY(v.preguntas.empty());
    // The service is not running in this folder: the poller started at start-up says so.
    QTRY_COMPARE_WITH_TIMEOUT(v.w.label_estado_servicio->text(), QString("Servicio: Detenido"),
                              kEspera);
    QCOMPARE(ColorTexto(v.w.label_estado_servicio), kColorError);
    visor_prueba::Captura(&v.w, "visor_principal.png");
  }

  // Arrows step within 1 to 72; a typed positive number is taken as it is, anything else
  // changes nothing; the next tick goes back to the arrows' position.
  void HoursSelector() {
    Carpeta c(IniVisor(""));
    QVERIFY(c.CrearBaseDatos());
    {
      auto con = Conectar(c.Datos());
      InsertarFila(con, 60, "una", false, 0);
      InsertarFila(con, 8 * 60 + 30, "ocho y media", false, 0);
      InsertarFila(con, 90 * 60, "noventa", false, 0);
    }
    Ventana v;
    QTRY_COMPARE_WITH_TIMEOUT(v.Filas(), 1, kEspera);
    QCOMPARE(v.w.h(), -8);
    QVERIFY(v.Quieta());

    QTest::mouseClick(v.w.horas->arriba, Qt::LeftButton);
    QCOMPARE(v.w.h(), -9);
    QCOMPARE(v.w.ehoras->text(), QString("9"));
    QTRY_COMPARE_WITH_TIMEOUT(v.Filas(), 2, kEspera);
    QTRY_VERIFY_WITH_TIMEOUT(!v.w.Ocupada(), kEspera);

    v.w.ehoras->clear();
    QTest::keyClicks(v.w.ehoras, "100");
    QCOMPARE(v.w.h(), -100);
    QTRY_COMPARE_WITH_TIMEOUT(v.Filas(), 3, kEspera);
    QCOMPARE(v.w.horas->Position(), 9);
    QTRY_VERIFY_WITH_TIMEOUT(!v.w.Ocupada(), kEspera);

    for (const char* nada : {"0", "-3", "abc"}) {
      v.w.ehoras->clear();
      QTest::keyClicks(v.w.ehoras, nada);
      QCOMPARE(v.w.h(), -100);
      QVERIFY2(!v.w.Ocupada(), nada);
    }
    QCOMPARE(v.Filas(), 3);

    // The next tick takes the arrows' position again.
    v.w.TimerRefresco->start();
    QTRY_COMPARE_WITH_TIMEOUT(v.Filas(), 2, kEspera);
    QCOMPARE(v.w.h(), -9);

    // The arrows keep within 1 to 72.
    QVERIFY(v.Quieta());
    v.w.horas->SetPosition(72);
    QTest::mouseClick(v.w.horas->arriba, Qt::LeftButton);
    QCOMPARE(v.w.horas->Position(), 72);
    v.w.horas->SetPosition(1);
    QTest::mouseClick(v.w.horas->abajo, Qt::LeftButton);
    QCOMPARE(v.w.horas->Position(), 1);
    QCOMPARE(v.w.h(), -1);
  }

  // The first opening sets the interval: 2000 ms when it brought rows, 5000 ms when none.
  void IntervalRule() {
    for (const bool con_filas : {true, false}) {
      Carpeta c(IniVisor(""));
      QVERIFY(c.CrearBaseDatos());
      if (con_filas) {
        auto con = Conectar(c.Datos());
        InsertarFila(con, 1, "x", false, 0);
      }
      Ventana v;
      QCOMPARE(v.w.TimerRefresco->interval(), 1000);
      QTRY_COMPARE_WITH_TIMEOUT(v.w.Label_estado->text(), QString("Conectado en este equipo"),
                                kEspera);
      QCOMPARE(v.w.TimerRefresco->interval(), con_filas ? 2000 : 5000);
      QCOMPARE(v.Filas(), con_filas ? 1 : 0);
      QCOMPARE(v.w.label_estado_servicio->text(), QString());  // no server: no poll
    }
  }

  void LocalServerWithoutServiceIni() {
    Carpeta c(IniVisor("localhost"));
    QVERIFY(c.CrearBaseDatos());
    Ventana v;
    QTRY_COMPARE_WITH_TIMEOUT(v.w.Label_estado->text(),
                              QString("No configurado: No existe fichero de configuración"),
                              kEspera);
    QCOMPARE(ColorTexto(v.w.Label_estado), kColorError);
    QCOMPARE(v.Filas(), 0);
    QVERIFY(v.preguntas.empty());
    QCOMPARE(v.w.TimerRefresco->interval(), 1000);
    // The poller started at start-up shows the service's state.
    QTRY_VERIFY_WITH_TIMEOUT(v.w.label_estado_servicio->text().startsWith("Servicio: "), kEspera);
  }

  // Missing installation number and alert address are asked for until given; a cancelled
  // question leaves the window unconfigured.
  void QuestionsOfTheConfigurationCheck() {
    struct Caso {
      const char* nombre;
      std::vector<std::optional<std::string>> respuestas;
      size_t preguntas;
      QString estado;
      std::string nserie, email;
    };
    const Caso casos[] = {
        {"accepted",
         {"S123", "Alertas@Ejemplo.ES"},
         2,
         "Conectado en localhost",
         "s123",
         "alertas@ejemplo.es"},
        {"refused then accepted",
         {"x123", "s12", "s1234", "", "s123", "sin-arroba", "a@b", "a@b.es"},
         8,
         "Conectado en localhost",
         "s123",
         "a@b.es"},
        {"cancelled",
         {std::nullopt},
         1,
         "No configurado: No se ha definido el número de serie",
         "",
         ""},
        {"email cancelled",
         {"s999", std::nullopt},
         2,
         "No configurado: No se ha definido el email de alertas",
         "s999",
         ""},
    };
    for (const Caso& caso : casos) {
      Carpeta c(IniVisor("localhost"));
      QVERIFY(c.CrearBaseDatos());
      c.Escribir("_OrvServContactoGSM.ini", "[general]\nnserie=\nemail=\n");
      Ventana v;
      v.respuestas.assign(caso.respuestas.begin(), caso.respuestas.end());
      v.respuestas.push_back(std::nullopt);  // and no more answers after the script
      QTRY_COMPARE_WITH_TIMEOUT(v.w.Label_estado->text(), caso.estado, kEspera);
      QVERIFY2(v.preguntas.size() >= caso.preguntas, caso.nombre);
      QCOMPARE(v.preguntas[0], std::string("Número de serie:"));
      if (caso.preguntas > 1) QCOMPARE(v.preguntas.back(), std::string("Email de alertas:"));
      QCOMPARE(ColorTexto(v.w.Label_estado),
               caso.estado.startsWith("Conectado") ? kColorBien : kColorError);
      const std::string ini = c.Leer("_OrvServContactoGSM.ini");
      QVERIFY2(ini.find("nserie=" + caso.nserie + "\n") != std::string::npos, caso.nombre);
      QVERIFY2(ini.find("email=" + caso.email + "\n") != std::string::npos, caso.nombre);
    }
  }

  void FailedOpeningShowsTheErrorBox() {
    Carpeta c("");
    c.Escribir("VisorEventos.ini", IniVisor("", (c.path() / "no" / "existe.fdb").string()));
    Ventana v;
    QTRY_VERIFY_WITH_TIMEOUT(!v.mensajes.empty(), kEspera);
    QVERIFY2(v.mensajes[0].rfind("Error en TimerRefrescoTimer: ", 0) == 0, v.mensajes[0].c_str());
    QVERIFY(v.mensajes[0].size() > std::string("Error en TimerRefrescoTimer: ").size());
    QCOMPARE(v.iconos[0], 30);  // error icon, OK button
    QTRY_COMPARE_WITH_TIMEOUT(v.w.Label_estado->text(), kNoConectado, kEspera);
    QCOMPARE(ColorTexto(v.w.Label_estado), kColorError);
    // Each tick tries again, each time with its box.
    QTRY_VERIFY_WITH_TIMEOUT(v.mensajes.size() >= 2, kEspera);
    QCOMPARE(v.w.TimerRefresco->interval(), 1000);
  }

  // A re-run that fails closes the query and says so without a box; the next ticks open it
  // afresh and recover once the database is whole again.
  void FailedRerunClosesTheQuery() {
    Carpeta c(IniVisor(""));
    QVERIFY(c.CrearBaseDatos());
    {
      auto con = Conectar(c.Datos());
      InsertarFila(con, 3, "antes", false, 0);
    }
    Ventana v;
    QTRY_COMPARE_WITH_TIMEOUT(v.Filas(), 1, kEspera);
    QTRY_COMPARE_WITH_TIMEOUT(v.w.TimerRefresco->interval(), 2000, kEspera);
    {
      auto con = Conectar(c.Datos());
      con.Execute("drop table contactos");
    }
    QTRY_COMPARE_WITH_TIMEOUT(v.w.Label_estado->text(), kNoConectado, kEspera);
    QCOMPARE(ColorTexto(v.w.Label_estado), kColorError);
    // Whatever box came, it came after the state already said "No conectado": the failed
    // re-run itself showed none, and only the openings after it do.
    for (const QString& estado : v.estado_al_avisar) QCOMPARE(estado, kNoConectado);

    {  // the service makes the table again; the generator outlived the table, so the review
       // after that one completes the schema and gives the viewer's user its grant back
      TFLog log("MAIN");
      CompruebaTablas(log);
      CompruebaTablas(log);
      auto con = Conectar(c.Datos());
      InsertarFila(con, 2, "despues", true, 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(v.w.Label_estado->text(), QString("Conectado en este equipo"),
                              kEspera);
    QTRY_COMPARE_WITH_TIMEOUT(v.Telefonos(), QStringList({"despues"}), kEspera);
  }

  // The operator's place survives a refresh: the selected row stays selected and current, and
  // the first visible row stays first, whether the refresh read the changes, read the whole
  // window (the periodic read) or replaced every row; scrolled to the top, the grid stays there
  // and shows the new rows.
  void ScrollAndSelectionSurviveRefreshes_data() {
    QTest::addColumn<QString>("lectura");
    QTest::addColumn<bool>("arriba");
    for (const char* lectura : {"changes", "whole window", "every row replaced"}) {
      QTest::addRow("%s, scrolled down", lectura) << QString(lectura) << false;
      QTest::addRow("%s, at the top", lectura) << QString(lectura) << true;
    }
  }
  void ScrollAndSelectionSurviveRefreshes() {
    QFETCH(QString, lectura);
    QFETCH(bool, arriba);
    Carpeta c(IniVisor(""));
    QVERIFY(c.CrearBaseDatos());
    {
      auto con = Conectar(c.Datos());
      // Newest first: "r0" one minute old, ..., "r299"; every tenth unsent.
      for (int i = 0; i < 300; ++i) InsertarFila(con, i + 1, "r" + std::to_string(i), i % 10, 0);
    }
    Ventana v;
    QTRY_COMPARE_WITH_TIMEOUT(v.Filas(), 300, kEspera);
    QVERIFY(v.Quieta());
    QTableView* g = v.w.contactos;
    const int seleccionada = arriba ? 3 : 150;
    g->selectRow(seleccionada);
    g->setCurrentIndex(g->model()->index(seleccionada, 2));
    if (!arriba) g->scrollTo(g->model()->index(120, 0), QAbstractItemView::PositionAtTop);
    QCOMPARE(g->verticalScrollBar()->value() == 0, arriba);
    const QString primera = g->model()->index(g->rowAt(0), 3).data().toString();
    QCOMPARE(primera, arriba ? QString("r0") : QString("r120"));

    {  // new calls, an upload and a refusal below the selection, and one row gone from the
       // window (the oldest, as if time had passed)
      auto con = Conectar(c.Datos());
      for (int i = 0; i < 5; ++i) InsertarFila(con, 0, "nueva" + std::to_string(i), false, 0);
      con.Execute("update contactos set web = current_timestamp, idweb = 7 where tel = 'r200'");
      con.Execute("update contactos set intentos = 6 where tel = 'r210'");
      con.Execute("update contactos set fh = dateadd(-9 hour to fh) where tel = 'r299'");
    }
    if (lectura == "whole window")
      v.w.Consulta()->LecturaCompletaTras(std::chrono::milliseconds(0));
    if (lectura == "every row replaced") v.w.Consulta()->Olvidar();
    v.w.TimerRefrescoTimer();
    QVERIFY(v.Quieta());
    if (lectura != "changes") QCOMPARE(v.Filas(), 304);
    QCOMPARE(v.w.UltimaLectura().ventana, lectura != "changes");
    QCOMPARE(v.w.UltimaLectura().completa, lectura == "every row replaced");
    if (lectura == "changes") {
      // Only what changed was fetched, by change number: the new rows, the upload and the
      // refusal (not the 30 unsent rows).
      QCOMPARE(v.w.UltimaLectura().leidas, size_t(5 + 2));
      // A row moved out of the window by an update is not seen before the next whole read.
      QCOMPARE(v.Filas(), 305);
    }
    QCOMPARE(v.Telefonos().mid(0, 5),
             QStringList({"nueva4", "nueva3", "nueva2", "nueva1", "nueva0"}));
    const int fila200 = v.Telefonos().indexOf("r200");
    QCOMPARE(v.Fondo(fila200), QColor(183, 242, 209));
    QCOMPARE(v.Fondo(v.Telefonos().indexOf("r210")), QColor(255, 182, 147));

    const QModelIndexList sel = g->selectionModel()->selectedRows();
    QCOMPARE(sel.size(), 1);
    const QString tel_sel = "r" + QString::number(seleccionada);
    QCOMPARE(sel[0].siblingAtColumn(3).data().toString(), tel_sel);
    QCOMPARE(g->currentIndex().siblingAtColumn(3).data().toString(), tel_sel);
    QCOMPARE(g->currentIndex().column(), 2);
    const QString ahora_primera = g->model()->index(g->rowAt(0), 3).data().toString();
    QCOMPARE(ahora_primera, arriba ? QString("nueva4") : primera);
  }

  // A new ruta_datos in the viewer's ini reopens the query there at the next tick; the
  // configuration window's labels follow.
  void NewDatabasePathReopens() {
    Carpeta otra("");
    QVERIFY(otra.CrearBaseDatos());
    {
      auto con = Conectar(otra.Datos());
      InsertarFila(con, 1, "otra1", false, 0);
      InsertarFila(con, 2, "otra2", false, 0);
    }
    Carpeta c(IniVisor(""));
    QVERIFY(c.CrearBaseDatos());
    {
      auto con = Conectar(c.Datos());
      InsertarFila(con, 1, "primera", false, 0);
    }
    Ventana v;
    QTRY_COMPARE_WITH_TIMEOUT(v.Telefonos(), QStringList({"primera"}), kEspera);
    v.w.label_configClick();
    TFormConfig* config = v.w.FormConfig();
    QVERIFY(config);
    QCOMPARE(config->label_ruta->text(), QString("data.fdb"));

    const std::string nueva = otra.Datos().string();
    c.Escribir("VisorEventos.ini", IniVisor("", nueva));
    QTRY_COMPARE_WITH_TIMEOUT(v.Telefonos(), QStringList({"otra1", "otra2"}), kEspera);
    QCOMPARE(v.w.Ruta(), nueva);
    QCOMPARE(config->label_ruta->text(), QString::fromStdString(nueva));
    QCOMPARE(config->label_servidor->text(), QString());
    QCOMPARE(v.w.Label_estado->text(), QString("Conectado en este equipo"));
  }

  // What the viewer's file holds and it cannot take shows below the grid, which the status
  // line's refreshes leave alone, until the file is mended; standard error gets it once.
  void SettingsFileFindingsShowUntilMended() {
    Carpeta c(IniVisor("") + "[generla]\nservidor=x\n");
    QVERIFY(c.CrearBaseDatos());
    const CapturaError error;
    Ventana v;
    const QString aviso =
        "VisorEventos.ini, línea 5: \"[generla]\": sección desconocida [generla]: se ignora "
        "con sus claves (¿[general]?)";
    QTRY_COMPARE_WITH_TIMEOUT(v.w.label_ajustes->text(), aviso, kEspera);
    QVERIFY(v.w.label_ajustes->isVisible());
    QCOMPARE(ColorTexto(v.w.label_ajustes), kColorError);
    QVERIFY(v.w.contactos->geometry().bottom() < v.w.label_ajustes->geometry().top());
    QVERIFY(v.w.label_ajustes->geometry().bottom() < v.w.label_config->geometry().top());
    QTRY_COMPARE_WITH_TIMEOUT(v.w.Label_estado->text(), QString("Conectado en este equipo"),
                              kEspera);
    // More refreshes: the same text stays, and is not told again.
    for (int i = 0; i < 2; ++i) {
      QVERIFY(v.Quieta());
      v.w.TimerRefrescoTimer();
    }
    QVERIFY(v.Quieta());
    QCOMPARE(v.w.label_ajustes->text(), aviso);
    QCOMPARE(error.Texto().count("línea 5: \"[generla]\""), 1);

    // Two findings: the first shows, all of them in its tip.
    c.Escribir("VisorEventos.ini", IniVisor("") + "horas_refresco=cien\n[generla]\n");
    v.w.TimerRefrescoTimer();
    QVERIFY(v.Quieta());
    QCOMPARE(v.w.label_ajustes->text(),
             "VisorEventos.ini, línea 5: \"horas_refresco=cien\": clave repetida en [general]: se "
             "ignora (vale la de la línea 4) (y 1 avisos más)");
    QCOMPARE(v.w.label_ajustes->toolTip().split('\n').size(), 2);

    // Mended: the line goes and the grid takes its room back.
    const int alto = v.w.contactos->height();
    c.Escribir("VisorEventos.ini", IniVisor(""));
    v.w.TimerRefrescoTimer();
    QVERIFY(v.Quieta());
    QVERIFY(!v.w.label_ajustes->isVisible());
    QCOMPARE(v.w.label_ajustes->text(), QString());
    QVERIFY(v.w.contactos->height() > alto);
    QCOMPARE(v.w.contactos->geometry().bottom(), v.w.height() - 479 + 48 + 388 - 1);
    QCOMPARE(v.w.Label_estado->text(), QString("Conectado en este equipo"));
  }
};

VISOR_PRUEBA_MAIN(FormMainTest)
#include "form_main_test.moc"
