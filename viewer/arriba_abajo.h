// The hours selector's arrows: a pair of small arrow buttons beside their edit box (the
// "buddy"), keeping a position between a minimum and a maximum. An arrow click announces the
// new position (cambiando) before taking it and writing it into the buddy.
#pragma once

#include <QLineEdit>
#include <QToolButton>
#include <QWidget>

class TArribaAbajo : public QWidget {
  Q_OBJECT
 public:
  TArribaAbajo(QLineEdit* companero, int minimo, int maximo, QWidget* parent = nullptr);

  int Position() const { return posicion_; }
  // Sets the position (kept within the limits), announcing it like an arrow click.
  void SetPosition(int valor);

  QToolButton* arriba;
  QToolButton* abajo;

 signals:
  void cambiando(int nuevo);

 private:
  void Paso(int delta);
  QLineEdit* companero_;
  int minimo_, maximo_, posicion_;
};
