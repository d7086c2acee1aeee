// A label that reads and acts like a link: hand cursor, the desktop's link colour, a click
// signal; greyed out and deaf while disabled.
#pragma once

#include <QLabel>

class TEnlace : public QLabel {
  Q_OBJECT
 public:
  explicit TEnlace(const QString& texto, QWidget* parent = nullptr);

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void Colorear();
  bool pulsado_ = false;
};
