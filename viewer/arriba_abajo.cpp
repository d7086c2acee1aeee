#include "viewer/arriba_abajo.h"

#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

TArribaAbajo::TArribaAbajo(QLineEdit* companero, int minimo, int maximo, QWidget* parent)
    : QWidget(parent), companero_(companero), minimo_(minimo), maximo_(maximo), posicion_(minimo) {
  auto* capa = new QVBoxLayout(this);
  capa->setContentsMargins(0, 0, 0, 0);
  capa->setSpacing(0);
  arriba = new QToolButton(this);
  arriba->setObjectName("arriba");
  arriba->setArrowType(Qt::UpArrow);
  abajo = new QToolButton(this);
  abajo->setObjectName("abajo");
  abajo->setArrowType(Qt::DownArrow);
  for (QToolButton* b : {arriba, abajo}) {
    b->setAutoRepeat(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    b->setIconSize(QSize(7, 7));
    capa->addWidget(b);
  }
  connect(arriba, &QToolButton::clicked, this, [this] { Paso(+1); });
  connect(abajo, &QToolButton::clicked, this, [this] { Paso(-1); });
}

void TArribaAbajo::SetPosition(int valor) {
  valor = std::clamp(valor, minimo_, maximo_);
  emit cambiando(valor);
  posicion_ = valor;
  // The handler of `cambiando` has already acted on the value: the buddy only shows it.
  const QSignalBlocker sin_avisos(companero_);
  companero_->setText(QString::number(valor));
}

// The step starts from what the buddy shows when it holds a number (typed by hand), as
// the operator sees it there.
void TArribaAbajo::Paso(int delta) {
  bool ok = false;
  const int escrito = companero_->text().trimmed().toInt(&ok);
  const int base = std::clamp(ok && escrito > 0 ? escrito : posicion_, minimo_, maximo_);
  const int nuevo = std::clamp(base + delta, minimo_, maximo_);
  if (nuevo == base && nuevo == posicion_) return;
  SetPosition(nuevo);
}
