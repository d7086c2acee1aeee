/*
 * Asks the operator for one line of text, shows message boxes, centres buttons and reads file
 * dates. A question builds a dialog, fills in its title, text and initial answer, then runs it
 * modally; the show event measures the text and lays out the dialog, so the text must be in place
 * before it runs. Both the dialog and the message boxes run a nested event loop, so timers and
 * other events still reach the caller's objects meanwhile.
 */
#include "viewer/form_pregunta.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QScreen>
#include <QValidator>
#include <memory>

#include "viewer/ajustes.h"

namespace {

// Typed letters become capitals as they are typed.
class TMayusculas : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& texto, int&) const override {
    // The line edit takes back the changed text, and since every input is acceptable, nothing
    // typed is refused.
    texto = texto.toUpper();
    return Acceptable;
  }
};

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

TFormPregunta::TFormPregunta(QWidget* parent) : QDialog(parent) {
  setObjectName("TFormPregunta");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  mensaje = new QLabel(this);
  mensaje->setObjectName("mensaje");
  mensaje->move(40, 27);
  respuesta = new QLineEdit(this);
  respuesta->setObjectName("respuesta");
  respuesta->setGeometry(40, 72, 316, 21);
  BOk = new QPushButton("Aceptar", this);
  BOk->setObjectName("BOk");
  BOk->setGeometry(62, 126, 100, 28);
  BOk->setDefault(true);
  BCancel = new QPushButton("Cancelar", this);
  BCancel->setObjectName("BCancel");
  BCancel->setGeometry(238, 126, 100, 28);
  // Keeps "Cancelar" from becoming the default button when it gets the focus, so "Aceptar" stays
  // the default.
  BCancel->setAutoDefault(false);
  connect(BOk, &QPushButton::clicked, this, &TFormPregunta::BOkClick);
  connect(BCancel, &QPushButton::clicked, this, &QDialog::reject);  // Esc does the same
  setFixedSize(kAncho, kAlto);
}

void TFormPregunta::BOkClick() {
  // The text is not trimmed, so a single space counts as an answer.
  if (exigir && respuesta->text().isEmpty()) return;
  accept();
}

// Wide questions widen the dialog, high ones heighten it; the answer box follows the
// question, the buttons keep to the bottom (and "Cancelar" to the right).
void TFormPregunta::FormActivate() {
  mensaje->adjustSize();
  // A label 400 wide gives 480, which leaves 40 on each side; one 200 wide would give 240, so the
  // minimum of 400 applies.
  const int ancho = std::max(kAnchoMinimo, static_cast<int>(mensaje->width() * 1.2));
  // The first 40 pixels of label height fit the design; a label 100 high adds 60, giving 228, and
  // the buttons drop from 126 to 186.
  const int alto = kAlto + std::max(0, mensaje->height() - 40);
  setFixedSize(ancho, alto);
  const int abajo = alto - kAlto;
  respuesta->move(40, mensaje->geometry().bottom() + 1 + 10);
  BOk->move(62, 126 + abajo);
  BCancel->move(238 + ancho - kAncho, 126 + abajo);
  if (const QScreen* pantalla = screen()) {
    QRect r = frameGeometry();
    r.moveCenter(pantalla->availableGeometry().center());
    move(r.topLeft());
  }
  respuesta->setFocus();
}

void TFormPregunta::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  FormActivate();
}

bool TFormPregunta::Preguntar(const std::string& titulo, const std::string& pregunta,
                              std::string& respuesta, bool mayusculas, bool oculta) {
  // A fresh dialog per question, gone when it is answered.
  auto d = std::make_unique<TFormPregunta>(QApplication::activeWindow());
  d->setWindowTitle(Q(titulo));
  d->mensaje->setText(Q(pregunta));
  if (oculta) {
    d->respuesta->setEchoMode(QLineEdit::Password);
    d->respuesta->setStyleSheet("lineedit-password-character: 42");  // '*'
  }
  // The line edit does not own its validator; as its child, the validator is destroyed with it.
  if (mayusculas) d->respuesta->setValidator(new TMayusculas(d->respuesta));
  d->respuesta->setText(Q(respuesta));
  const bool aceptada = d->exec() == QDialog::Accepted;
  // A cancelled question loses the caller's initial text, and only the return value tells it from
  // an accepted empty answer.
  respuesta = aceptada ? d->respuesta->text().toStdString() : std::string();
  return aceptada;
}

int MostrarMensaje(const std::string& texto, int icono, int botones) {
  QWidget* dueno = QApplication::activeWindow();
  if (!dueno) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "TFormMain") dueno = w;
  }
  QMessageBox::Icon i = QMessageBox::NoIcon;
  switch (icono) {
    case 0:
      i = QMessageBox::Information;
      break;
    case 1:
      i = QMessageBox::Warning;
      break;
    case 2:
      i = QMessageBox::Question;
      break;
    case 3:
    case 4:
      i = QMessageBox::Critical;
      break;
    default:
      break;
  }
  QMessageBox::StandardButtons b = QMessageBox::Ok;
  if (botones == 1) b = QMessageBox::Yes | QMessageBox::No;
  if (botones == 2) b = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
  try {
    QMessageBox caja(i, Q(TituloAplicacion()), Q(texto), b, dueno);
    // Esc returns OK in a box with only that button and No in a Yes/No box, as the message box
    // picks those as its escape button.
    switch (caja.exec()) {
      case QMessageBox::Ok:
        return kIdOk;
      case QMessageBox::Yes:
        return kIdSi;
      case QMessageBox::No:
        return kIdNo;
      case QMessageBox::Cancel:
        return kIdCancelar;
      default:
        return kIdCancelar;  // closed without a button: Esc
    }
  } catch (...) {
    return -99;
  }
}

void CentrarBoton(QWidget* boton, bool horizontal, bool vertical) {
  if (!boton || !boton->parentWidget()) return;
  const QWidget* padre = boton->parentWidget();
  int x = boton->x(), y = boton->y();
  // Integer division rounds down: a button 97 wide in a parent 792 wide goes to 347. The position
  // is not kept on resizing, so the caller must centre again.
  if (horizontal) x = (padre->width() - boton->width()) / 2;
  if (vertical) y = (padre->height() - boton->height()) / 2;
  boton->move(x, y);
}

QDateTime FechaFichero(const QString& fichero) {
  const QFileInfo info(fichero);
  return info.exists() ? info.lastModified().toLocalTime() : QDateTime();
}
