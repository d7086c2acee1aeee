#include "viewer/form_main.h"

#include <QApplication>
#include <QHeaderView>
#include <QResizeEvent>
#include <QScrollBar>
#include <algorithm>
#include <cstdint>

#include "platform/program_path.h"
#include "viewer/arriba_abajo.h"
#include "viewer/contactos.h"
#include "viewer/enlace.h"
#include "viewer/estado_servicio.h"
#include "viewer/form_config.h"
#include "viewer/form_pregunta.h"
#include "viewer/servicio.h"

namespace {

// Client area at design; controls anchored right or bottom keep their distance to that edge.
constexpr int kAncho = 792, kAlto = 479;
constexpr int kHorasMin = 1, kHorasMax = 72;
constexpr int kPrimerRefresco = 1000, kRefrescoCambios = 2000, kRefrescoQuieto = 5000;
// Between refreshes that read only the changes, one reads the whole window about this often.
constexpr std::chrono::minutes kLecturaCompleta{5};
// Under a burst of changes the refreshes the database asks for come at most this often.
constexpr int kEntreAvisos = 250;
const char* const kNoConectado = "No conectado. Revise configuración";

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

// "Y.m.d.HHnnss": 15 May 2018 08:13:50 gives 18.5.15.081350.
QString TextoVersion(const QDateTime& t) {
  if (!t.isValid()) return "?";
  const QDate d = t.date();
  return QString("%1.%2.%3.").arg(d.year() % 100, 2, 10, QChar('0')).arg(d.month()).arg(d.day()) +
         t.time().toString("HHmmss");
}

void Colorear(QLabel* l, const QColor& color) {
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, color);
  l->setPalette(p);
}

}  // namespace

TFormMain::TFormMain(QWidget* parent) : QWidget(parent) {
  setObjectName("TFormMain");
  preguntar = &TFormPregunta::Preguntar;
  mostrar_mensaje = MostrarMensaje;

  auto etiqueta = [this](const char* nombre, const QString& texto) {
    auto* l = new QLabel(texto, this);
    l->setObjectName(nombre);
    return l;
  };
  Label_estado = etiqueta("Label_estado", "");
  Label_estado->move(15, 17);
  label_estado_servicio = etiqueta("label_estado_servicio", "");
  label_estado_servicio->move(255, 17);
  label_ajustes = etiqueta("label_ajustes", "");
  Colorear(label_ajustes, kColorError);
  label_ajustes->setTextFormat(Qt::PlainText);
  label_ajustes->hide();
  Label25 = etiqueta("Label25", "Mostrar las últimas");
  Label25->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  ehoras = new QLineEdit("8", this);
  ehoras->setObjectName("ehoras");
  ehoras->setFocusPolicy(Qt::ClickFocus);  // not a tab stop
  horas = new TArribaAbajo(ehoras, kHorasMin, kHorasMax, this);
  horas->setObjectName("horas");
  Label1 = etiqueta("Label1", "horas");

  modelo_ = new ModeloContactos(this);
  contactos = new QTableView(this);
  contactos->setObjectName("contactos");
  contactos->setModel(modelo_);
  contactos->setEditTriggers(QAbstractItemView::NoEditTriggers);
  contactos->setSelectionBehavior(QAbstractItemView::SelectRows);
  contactos->setSelectionMode(QAbstractItemView::SingleSelection);
  contactos->setShowGrid(true);
  contactos->setSortingEnabled(false);
  contactos->setWordWrap(false);
  QHeaderView* titulos = contactos->horizontalHeader();
  titulos->setSectionsClickable(false);  // a click on a title does nothing
  titulos->setHighlightSections(false);
  titulos->setSectionResizeMode(QHeaderView::Interactive);
  titulos->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  for (int c = 0; c < modelo_->columnCount(); ++c)
    if (ModeloContactos::kAnchos[c] > 0) contactos->setColumnWidth(c, ModeloContactos::kAnchos[c]);
  QHeaderView* indicador = contactos->verticalHeader();  // the row indicator
  indicador->setVisible(true);
  indicador->setSectionResizeMode(QHeaderView::Fixed);
  indicador->setMinimumWidth(12);
  indicador->setDefaultSectionSize(fontMetrics().height() + 6);
  QPalette fondo = contactos->palette();  // the area below the last row
  fondo.setColor(QPalette::Base, kColorFondoRejilla);
  contactos->setPalette(fondo);

  label_config = new TEnlace("Configuración", this);
  label_config->setObjectName("label_config");
  BSalir = new QPushButton("Salir", this);
  BSalir->setObjectName("BSalir");
  BSalir->setFlat(true);
  BSalir->resize(97, 27);

  consulta_ = new ConsultaContactos(this);
  consulta_->LecturaCompletaTras(kLecturaCompleta);
  connect(consulta_, &ConsultaContactos::Leidas, this, &TFormMain::Aplicar);
  connect(consulta_, &ConsultaContactos::Fallo, this, &TFormMain::Fallo);
  connect(consulta_, &ConsultaContactos::Cambiaron, this, &TFormMain::Cambiaron);
  connect(horas, &TArribaAbajo::cambiando, this, &TFormMain::horasChangingEx);
  connect(ehoras, &QLineEdit::textChanged, this, &TFormMain::ehorasChange);
  connect(label_config, &TEnlace::clicked, this, &TFormMain::label_configClick);
  connect(BSalir, &QPushButton::clicked, this, &TFormMain::BSalirClick);

  // Start-up, in the designed order.
  setWindowTitle("Sonarel GSM - Visor de eventos v." +
                 TextoVersion(FechaFichero(Q(orv::ExecutablePath().string()))));
  setMinimumSize(560, 240);
  resize(kAncho, kAlto);
  CentrarBoton(BSalir, true, false);
  servidor_ = LeerServidor();
  if (!servidor_.empty()) ConsultarEstadoServicio(servidor_);
  ruta_ = LeerRutaDatos();
  horas->SetPosition(std::clamp(LeerHorasRefresco(), kHorasMin, kHorasMax));
  TimerRefresco = new QTimer(this);
  TimerRefresco->setObjectName("TimerRefresco");
  TimerRefresco->setInterval(kPrimerRefresco);
  connect(TimerRefresco, &QTimer::timeout, this, &TFormMain::TimerRefrescoTimer);
  TimerRefresco->start();
  TimerAviso = new QTimer(this);
  TimerAviso->setObjectName("TimerAviso");
  TimerAviso->setSingleShot(true);
  connect(TimerAviso, &QTimer::timeout, this, &TFormMain::TimerRefrescoTimer);
  inicio_tick_.start();
}

TFormMain::~TFormMain() {
  TimerRefresco->stop();
  TimerAviso->stop();
}

void TFormMain::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  Disponer();
}

void TFormMain::Disponer() {
  const int dx = width() - kAncho, dy = height() - kAlto;
  for (QLabel* l : {Label_estado, label_estado_servicio, Label25, Label1}) l->adjustSize();
  const int ancho25 = std::max(89, Label25->width());
  Label25->setGeometry(598 + 89 - ancho25 + dx, 17, ancho25, Label25->height());
  ehoras->setGeometry(694 + dx, 13, 41, 21);
  horas->setGeometry(735 + dx, 13, 16, 21);
  Label1->move(757 + dx, 17);
  // The settings' findings take a line off the grid's bottom while they show.
  const int aviso = label_ajustes->isHidden() ? 0 : label_ajustes->sizeHint().height() + 4;
  contactos->setGeometry(8, 48, 775 + dx, 388 + dy - aviso);
  if (aviso > 0) label_ajustes->setGeometry(8, 48 + 388 + dy - aviso + 2, 775 + dx, aviso - 4);
  label_config->adjustSize();
  label_config->move(8, 451 + dy);
  BSalir->move(BSalir->x(), 444 + dy);
  CentrarBoton(BSalir, true, false);  // FormResize
}

void TFormMain::Estado(const QString& texto, const QColor& color) {
  Label_estado->setText(texto);
  Colorear(Label_estado, color);
  Label_estado->adjustSize();
}

// Shown once for each text of the viewer's ini file: the label stays as it is until the file
// changes, and goes when the file is mended. The first finding shows; all of them in its tip.
void TFormMain::RevisarAjustes() {
  const TRevisionAjustes revision = RevisarIniVisor();
  if (!revision.cambiado) return;
  const bool habia = !label_ajustes->isHidden();
  if (revision.avisos.empty()) {
    label_ajustes->clear();
    label_ajustes->setToolTip({});
    label_ajustes->hide();
  } else {
    QString texto = Q(revision.avisos.front());
    if (revision.avisos.size() > 1)
      texto += QString(" (y %1 avisos más)").arg(revision.avisos.size() - 1);
    QStringList todos;
    for (const std::string& a : revision.avisos) todos << Q(a);
    label_ajustes->setText(texto);
    label_ajustes->setToolTip(todos.join("\n"));
    label_ajustes->show();
  }
  if (habia == label_ajustes->isHidden()) Disponer();
}

// One tick: the check, the settings, then one request to the query; the tick ends (and the
// timer starts again) when the query answers, so ticks never overlap.
void TFormMain::TimerRefrescoTimer() {
  TimerRefresco->stop();
  TimerAviso->stop();
  en_tick_ = true;
  aviso_pendiente_ = false;
  inicio_tick_.restart();
  bool pedida = false;
  try {
    RevisarAjustes();
    std::string razon;
    if (!ComprobarConfiguracion(servidor_, ruta_, preguntar, razon)) {
      Estado("No configurado: " + Q(razon), kColorError);
    } else {
      const std::string nuevo_servidor = LeerServidor();
      const std::string nueva_ruta = LeerRutaDatos();
      if (nuevo_servidor != servidor_ || nueva_ruta != ruta_ || !abierta_) {
        // Opening closes whatever the query held before.
        abierta_ = false;
        servidor_ = nuevo_servidor;
        ruta_ = nueva_ruta;
        if (form_config_) form_config_->MostrarDatos(servidor_, ruta_);
      }
      h_ = -horas->Position();
      pendientes_.push_back(Origen::kRefresco);
      pedida = true;
      if (abierta_)
        consulta_->Releer(-h_);
      else
        consulta_->Abrir(CadenaConexionVisor(servidor_, ruta_), -h_);
    }
  } catch (const std::exception& e) {
    mostrar_mensaje(e.what(), 3, 0);
  }
  if (!pedida) FinTick();
}

// The tick is over: the timer starts again with its interval, and a change the database told
// of meanwhile brings the next refresh sooner.
void TFormMain::FinTick() {
  en_tick_ = false;
  TimerRefresco->start();
  if (aviso_pendiente_) {
    aviso_pendiente_ = false;
    ProgramarAviso();
  }
}

// The database says contacts changed: a refresh now, or kEntreAvisos after the last one
// began; during a refresh (its question to the operator included), once it ends.
void TFormMain::Cambiaron() {
  if (!abierta_) return;  // the timer's next tick opens the query
  if (en_tick_) {
    aviso_pendiente_ = true;
    return;
  }
  ProgramarAviso();
}

void TFormMain::ProgramarAviso() {
  if (TimerAviso->isActive()) return;
  TimerAviso->start(static_cast<int>(std::max<qint64>(0, kEntreAvisos - inicio_tick_.elapsed())));
}

TFormMain::Vista TFormMain::GuardarVista() const {
  Vista v;
  const auto& filas = modelo_->Filas();
  const auto clave = [&](int fila) {
    const TFilaContacto& f = filas[static_cast<size_t>(fila)];
    return std::make_pair(f.fh, f.id);
  };
  const QScrollBar* barra = contactos->verticalScrollBar();
  v.arriba = barra->value() <= barra->minimum();
  const int primera = contactos->rowAt(0);
  if (primera >= 0 && primera < modelo_->rowCount()) {
    v.primera = clave(primera);
    v.desfase = -contactos->rowViewportPosition(primera);
  }
  const QModelIndex actual = contactos->currentIndex();
  if (actual.isValid() && actual.row() < modelo_->rowCount()) {
    v.actual = clave(actual.row());
    v.columna = actual.column();
    v.seleccionada = contactos->selectionModel()->isRowSelected(actual.row(), {});
  }
  return v;
}

// Rows inserted and removed one by one keep the current and selected row by themselves (the
// view's persistent indexes follow them); a replaced list needs them found again. The scroll
// position is kept by the first visible row in both cases.
void TFormMain::RestaurarVista(const Vista& v, bool reemplazadas) {
  const int n = modelo_->rowCount();
  const auto buscar = [&](const std::pair<orv::DbTimestamp, int64_t>& clave, bool exacta) {
    const int fila = modelo_->Posicion(clave.first, clave.second);
    if (fila < n && modelo_->Filas()[static_cast<size_t>(fila)].id == clave.second) return fila;
    return exacta ? -1 : std::min(fila, n - 1);
  };
  if (reemplazadas && v.actual) {
    const int fila = buscar(*v.actual, true);
    if (fila >= 0) {
      const QModelIndex i = modelo_->index(fila, v.columna);
      QItemSelectionModel* seleccion = contactos->selectionModel();
      seleccion->setCurrentIndex(i, QItemSelectionModel::NoUpdate);
      if (v.seleccionada)
        seleccion->select(i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
  }
  QScrollBar* barra = contactos->verticalScrollBar();
  if (v.arriba || !v.primera || n == 0) {
    barra->setValue(barra->minimum());
    return;
  }
  const int fila = buscar(*v.primera, false);
  const int valor = contactos->verticalScrollMode() == QAbstractItemView::ScrollPerItem
                        ? fila
                        : contactos->verticalHeader()->sectionPosition(fila) + v.desfase;
  // Past the range the view has not yet updated for the new rows: it is updated first (a
  // walk over the row headers, so only then).
  if (valor > barra->maximum()) contactos->doItemsLayout();
  barra->setValue(valor);
}

void TFormMain::Aplicar(std::shared_ptr<TCambiosContactos> cambios, bool apertura) {
  if (cambios) {
    ultima_lectura_ = {cambios->ventana, cambios->leidas, cambios->completa};
    const Vista v = GuardarVista();
    const bool reemplazadas = cambios->completa;
    // Changes made for another list than the grid's: the next answer brings the whole list.
    if (!modelo_->Aplicar(std::move(*cambios))) consulta_->Olvidar();
    RestaurarVista(v, reemplazadas);
  }
  Leidas(static_cast<size_t>(modelo_->rowCount()), apertura);
}

void TFormMain::Leidas(size_t filas, bool apertura) {
  // The answer is taken before anything that could run a nested event loop.
  const bool era_refresco = !pendientes_.empty() && pendientes_.front() == Origen::kRefresco;
  if (!pendientes_.empty()) pendientes_.pop_front();
  if (!contactos->currentIndex().isValid() && modelo_->rowCount() > 0)
    contactos->selectionModel()->setCurrentIndex(modelo_->index(0, 0),
                                                 QItemSelectionModel::NoUpdate);
  if (apertura) {
    abierta_ = true;
    // The interval rule: faster while the window's rows keep changing from one opening to
    // the next.
    if (filas != filas_apertura_) {
      filas_apertura_ = filas;
      TimerRefresco->setInterval(kRefrescoCambios);
    } else {
      TimerRefresco->setInterval(kRefrescoQuieto);
    }
  }
  // Without a server the database is this machine's file: say so rather than leave "en"
  // hanging.
  Estado("Conectado en " + (servidor_.empty() ? QString("este equipo") : Q(servidor_)), kColorBien);
  if (era_refresco) FinTick();
}

// The query is closed after any failure; the next tick opens it afresh. A failed re-run
// is no reason for a box every few seconds: the state text says it.
void TFormMain::Fallo(const QString& texto, bool apertura) {
  const bool era_refresco = !pendientes_.empty() && pendientes_.front() == Origen::kRefresco;
  if (!pendientes_.empty()) pendientes_.pop_front();
  abierta_ = false;
  if (apertura) mostrar_mensaje("Error en TimerRefrescoTimer: " + texto.toStdString(), 3, 0);
  Estado(kNoConectado, kColorError);
  if (era_refresco) FinTick();
}

void TFormMain::Releer() {
  if (!abierta_) return;
  pendientes_.push_back(Origen::kSelector);
  consulta_->Releer(-h_);
}

void TFormMain::horasChangingEx(int nuevo) {
  h_ = -nuevo;
  Releer();
}

// Typed hours are not bounded by the arrows' limits; what is not a positive number is
// ignored.
void TFormMain::ehorasChange(const QString& texto) {
  bool ok = false;
  const int valor = texto.trimmed().toInt(&ok);
  const auto horas16 = static_cast<int16_t>(ok ? valor : 0);
  if (horas16 > 0) horasChangingEx(horas16);
}

void TFormMain::label_configClick() {
  if (!form_config_) form_config_ = new TFormConfig(*this, this);
  form_config_->show();
  form_config_->raise();
  form_config_->activateWindow();
}

void TFormMain::BSalirClick() {
  close();
  QApplication::quit();
}

void TFormMain::ConsultarEstadoServicio(const std::string& servidor_poll) {
  TEstadoServicio::Lanzar(
      servidor_poll, kNombreServicio, this,
      [this](const QString& texto, bool final) { TextoServicio(texto, final); });
}

void TFormMain::TextoServicio(const QString& texto, bool final) {
  estado_servicio_ = texto.toStdString();
  if (final) {
    label_estado_servicio->setText("Servicio: " + texto);
    const bool parado = texto == "Detenido" || texto == "Pausado";
    Colorear(label_estado_servicio, parado ? kColorError : kColorBien);
    label_estado_servicio->adjustSize();
  }
  if (form_config_) form_config_->MostrarEstadoServicio(texto);
}

int TFormMain::Avisar(const std::string& texto, int icono, int botones) {
  return mostrar_mensaje(texto, icono, botones);
}
