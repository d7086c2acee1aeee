/*
 * Builds the configuration dialog, keeps its service state current and carries out the operator's
 * clicks. FormShow fills the labels from `origen_` and asks for the state; the timer and a start
 * or stop ask again. The text of a new poll comes back later, through MostrarEstadoServicio. The
 * labels also serve as storage: the server is read back from label_servidor, and the text of
 * label_servicio decides which of the start and stop links work.
 */
#include "viewer/form_config.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QShowEvent>
#include <QUrl>
#include <algorithm>
#include <system_error>

#include "viewer/ajustes.h"
#include "viewer/enlace.h"
#include "viewer/estado_servicio.h"
#include "viewer/form_pregunta.h"
#include "viewer/servicio.h"

namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

// The default for `abrir`. fromLocalFile builds a file URL in which a # or % in the path stays
// part of the name.
void AbrirConEscritorio(const std::filesystem::path& destino) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(Q(destino.string())));
}

}  // namespace

TFormConfig::TFormConfig(TOrigenConfig& origen, QWidget* parent)
    : QDialog(parent), abrir(AbrirConEscritorio), origen_(origen) {
  setObjectName("TFormConfig");
  setWindowTitle("Configuración");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);

  auto etiqueta = [this](const char* nombre, const QString& texto, int x, int y) {
    auto* l = new QLabel(texto, this);
    l->setObjectName(nombre);
    l->move(x, y);
    l->adjustSize();
    return l;
  };
  auto enlace = [this](const char* nombre, const QString& texto, int x, int y) {
    auto* l = new TEnlace(texto, this);
    l->setObjectName(nombre);
    l->move(x, y);
    l->adjustSize();
    return l;
  };
  // The designed places, moved right where this desktop's font needs more room.
  const QFontMetrics fm = fontMetrics();
  auto ancho = [&fm](const char* texto) { return fm.horizontalAdvance(QString(texto)); };
  const int x_valor = std::max(104, 48 + std::max(ancho("Servidor:"), ancho("Ruta:")) + 8);
  // Each place in the state row starts from the one before. If the caption takes 130 pixels and
  // the waiting text 110, x_servicio is 48 + 130 + 8 = 186 and x_iniciar is 186 + 110 + 12 = 308;
  // with a narrow font the designed 152 and 240 stand.
  const int x_servicio = std::max(152, 48 + ancho("Estado del servicio:") + 8);
  const int x_iniciar = std::max(240, x_servicio + ancho("(interrogando) ...") + 12);
  const int x_detener = std::max(304, x_iniciar + ancho("iniciar") + 16);
  const int x_debug = std::max(128, 48 + ancho("Modo DEGUB:") + 8);
  const int x_cambiar = std::max(160, x_debug + ancho("Si") + 12);

  Label2 = etiqueta("Label2", "Servidor:", 48, 24);
  label_servidor = etiqueta("label_servidor", "", x_valor, 24);
  Label3 = etiqueta("Label3", "Ruta:", 48, 48);
  label_ruta = etiqueta("label_ruta", "", x_valor, 48);
  Label1 = etiqueta("Label1", "Estado del servicio:", 48, 72);
  label_servicio = etiqueta("label_servicio", "", x_servicio, 72);
  label_iniciar_serv = enlace("label_iniciar_serv", "iniciar", x_iniciar, 72);
  label_detener_serv = enlace("label_detener_serv", "detener", x_detener, 72);
  label_ini_serv =
      enlace("label_ini_serv", "Editar fichero de configuración del servicio sonarel", 48, 120);
  Label4 = etiqueta("Label4", "Modo DEGUB:", 48, 144);
  label_debug = etiqueta("label_debug", "No", x_debug, 144);
  label_cambiar_debug = enlace("label_cambiar_debug", "cambiar", x_cambiar, 144);
  label_ficheros_log = enlace("label_ficheros_log", "Ver ficheros log", 48, 168);
  label_ini_app =
      enlace("label_ini_app", "Editar fichero de configuración de esta aplicación", 48, 224);
  // Value labels reach the right edge: their texts change after they are placed.
  for (QLabel* l : {label_servidor, label_ruta}) l->resize(kAncho - l->x() - 8, l->height());
  // Ends 4 pixels short of the "iniciar" link, so a long state text is cut off there: 308 - 186 -
  // 4 = 118 in the example above.
  label_servicio->resize(x_iniciar - x_servicio - 4, label_servicio->height());
  BCerrar = new QPushButton("Cerrar", this);
  BCerrar->setObjectName("BCerrar");
  BCerrar->setFlat(true);
  BCerrar->setGeometry(225, 286, 97, 27);
  // resizeEvent hands BCerrar to CentrarBoton, so the button must exist before a resize event can
  // arrive.
  setFixedSize(kAncho, kAlto);

  connect(label_iniciar_serv, &TEnlace::clicked, this, &TFormConfig::label_iniciar_servClick);
  connect(label_detener_serv, &TEnlace::clicked, this, &TFormConfig::label_detener_servClick);
  connect(label_cambiar_debug, &TEnlace::clicked, this, &TFormConfig::label_cambiar_debugClick);
  connect(label_ini_serv, &TEnlace::clicked, this, &TFormConfig::label_ini_servClick);
  connect(label_ficheros_log, &TEnlace::clicked, this, &TFormConfig::label_ficheros_logClick);
  connect(label_ini_app, &TEnlace::clicked, this, &TFormConfig::label_ini_appClick);
  connect(BCerrar, &QPushButton::clicked, this, &TFormConfig::BCerrarClick);

  // Polls every 5 s from creation, shown or hidden; each poll also feeds the main window.
  Timer_serv = new QTimer(this);
  Timer_serv->setObjectName("Timer_serv");
  Timer_serv->setInterval(5000);
  connect(Timer_serv, &QTimer::timeout, this, &TFormConfig::Timer_servTimer);
  Timer_serv->start();
}

void TFormConfig::MostrarDatos(const std::string& servidor, const std::string& ruta) {
  label_servidor->setText(Q(servidor));
  label_ruta->setText(Q(ruta));
  // The service can be controlled only on this machine.
  const bool local = EsServidorLocal(servidor);
  // label_ini_app is left out: it opens the viewer's own file, wherever the service runs.
  for (QWidget* w : std::initializer_list<QWidget*>{label_iniciar_serv, label_detener_serv,
                                                    label_ini_serv, Label4, label_debug,
                                                    label_cambiar_debug, label_ficheros_log})
    w->setVisible(local);
}

void TFormConfig::MostrarEstadoServicio(const QString& texto) {
  label_servicio->setText(texto);
}

void TFormConfig::showEvent(QShowEvent* e) {
  // Spontaneous show events come from the window system, as when a minimised window is restored;
  // only a show by the program refills the data.
  if (!e->spontaneous()) FormShow();
  QDialog::showEvent(e);
}

void TFormConfig::changeEvent(QEvent* e) {
  QDialog::changeEvent(e);
  // The event comes both on gaining and on losing activation; the test keeps the gain.
  if (e->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
}

void TFormConfig::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  CentrarBoton(BCerrar, true, false);  // FormResize
}

void TFormConfig::FormShow() {
  MostrarDatos(origen_.Servidor(), origen_.Ruta());
  RefrescarEstado(origen_.Servidor());
}

void TFormConfig::FormActivate() {
  CentrarBoton(BCerrar, true, false);
  label_iniciar_serv->setEnabled(false);
  label_detener_serv->setEnabled(false);
  HabilitarEnlaces();
  label_debug->setText(LeerModoDebug(origen_.Ruta()) ? "Si" : "No");
}

// Only a settled state allows a start or a stop.
void TFormConfig::HabilitarEnlaces() {
  // The exact text decides: "Pausado" enables the start alone, while "(interrogando) ..." or an
  // empty label leaves both links off.
  const QString estado = label_servicio->text();
  label_iniciar_serv->setEnabled(estado == "Detenido" || estado == "Pausado");
  label_detener_serv->setEnabled(estado == "Iniciado");
}

// A poll under way already feeds the main window's last text; otherwise a new one starts.
void TFormConfig::RefrescarEstado(const std::string& servidor) {
  // The counter covers every poller in the program, whichever server it asks, so slow answers do
  // not pile up pollers here. The text copied may still be "(interrogando) ..."; the final one
  // follows through MostrarEstadoServicio.
  if (consultas_activas > 0)
    MostrarEstadoServicio(Q(origen_.EstadoServicio()));
  else
    origen_.ConsultarEstadoServicio(servidor);
}

void TFormConfig::Timer_servTimer() {
  // Stopped during the refresh and started again even after an exception, so the next 5 s count
  // from the end of this one. The exception is caught here because it must not pass into Qt's
  // event loop.
  Timer_serv->stop();
  try {
    RefrescarEstado(Servidor());
  } catch (...) {
    // The next poll tries again.
  }
  Timer_serv->start();
}

// Start or stop, then the state as it is now; the operation's failure (a bounded wait that
// ran out included) is told after the state shows.
void TFormConfig::Controlar(bool (*operacion)(const std::string&, const std::string&)) {
  label_iniciar_serv->setEnabled(false);
  label_detener_serv->setEnabled(false);
  // The operation below blocks this thread, so the greyed links get their chance to be painted
  // first. User input is held back, so that a second click cannot start another operation from in
  // here.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  const std::string servidor = Servidor();
  std::string error;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  try {
    operacion(servidor, kNombreServicio);
  } catch (const std::exception& e) {
    error = e.what();
  }
  try {
    // A poll started here reports by queued signals, which wait until events are processed again.
    // The direct query below gives HabilitarEnlaces a state to work from at once.
    RefrescarEstado(servidor);
  } catch (...) {
    // The state is read again just below.
  }
  QApplication::restoreOverrideCursor();
  std::string texto = label_servicio->text().toStdString();
  ConsultarServicio(servidor, kNombreServicio, texto);
  label_servicio->setText(Q(texto));
  HabilitarEnlaces();
  if (!error.empty()) origen_.Avisar(error, 3, 0);
}

void TFormConfig::label_iniciar_servClick() {
  Controlar(&IniciarServicio);
}

void TFormConfig::label_detener_servClick() {
  Controlar(&DetenerServicio);
}

void TFormConfig::label_cambiar_debugClick() {
  try {
    GrabarModoDebug(origen_.Ruta(), !LeerModoDebug(origen_.Ruta()));
  } catch (const std::exception& e) {
    // A service file the operator may not write (it belongs to another user, say).
    origen_.Avisar(e.what(), 3, 0);
  }
  // Read back rather than assumed, so after a failed write the label shows the stored mode, not
  // the one asked for.
  label_debug->setText(LeerModoDebug(origen_.Ruta()) ? "Si" : "No");
}

// Nothing happens for a target that is not there.
void TFormConfig::Abrir(const std::filesystem::path& destino, bool carpeta) {
  // With an error code these tests return false for a path that cannot be examined, instead of
  // throwing out of the slot.
  std::error_code ec;
  const bool existe = carpeta ? std::filesystem::is_directory(destino, ec)
                              : std::filesystem::is_regular_file(destino, ec);
  if (existe && abrir) abrir(destino);
}

void TFormConfig::label_ini_servClick() {
  Abrir(FicheroIniServicio(origen_.Ruta()), false);
}

void TFormConfig::label_ficheros_logClick() {
  Abrir(CarpetaLogsServicio(origen_.Ruta()), true);
}

// Takes no path from `origen_`, so the target does not depend on the database in use.
void TFormConfig::label_ini_appClick() {
  Abrir(FicheroIniVisor(), false);
}
