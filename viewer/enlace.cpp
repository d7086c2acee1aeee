#include "viewer/enlace.h"

#include <QEvent>
#include <QMouseEvent>

namespace {
// The "hot light" colour of links on the desktop the viewer was designed for.
const QColor kColorEnlace{0, 102, 204};
}  // namespace

TEnlace::TEnlace(const QString& texto, QWidget* parent) : QLabel(texto, parent) {
  setCursor(Qt::PointingHandCursor);
  Colorear();
}

void TEnlace::Colorear() {
  QPalette p = palette();
  p.setColor(QPalette::Active, QPalette::WindowText, kColorEnlace);
  p.setColor(QPalette::Inactive, QPalette::WindowText, kColorEnlace);
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(128, 128, 128));
  setPalette(p);
}

void TEnlace::mousePressEvent(QMouseEvent* e) {
  pulsado_ = e->button() == Qt::LeftButton;
  QLabel::mousePressEvent(e);
}

// Like a button: the click counts when the mouse is released over the link.
void TEnlace::mouseReleaseEvent(QMouseEvent* e) {
  const bool click = pulsado_ && e->button() == Qt::LeftButton && rect().contains(e->pos());
  pulsado_ = false;
  QLabel::mouseReleaseEvent(e);
  if (click && isEnabled()) emit clicked();
}

void TEnlace::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange)
    setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  QLabel::changeEvent(e);
}
