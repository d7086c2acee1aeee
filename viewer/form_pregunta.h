// The question dialog and the small window services both windows use: message boxes,
// button centring and the date of a file.
#pragma once

#include <QDateTime>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <string>

class TFormPregunta : public QDialog {
  Q_OBJECT
 public:
  explicit TFormPregunta(QWidget* parent = nullptr);

  // When set, "Aceptar" closes the dialog only with an answer; the system's own questions
  // leave it off.
  bool exigir = false;

  QLabel* mensaje;
  QLineEdit* respuesta;
  QPushButton* BOk;
  QPushButton* BCancel;

  void BOkClick();
  // Sizes the dialog to its question and gives the answer box the focus (done each time
  // the dialog is shown).
  void FormActivate();

  // Asks in a dialog of its own, modal, destroyed afterwards; matches the type Preguntar
  // of ajustes.h. True when the operator pressed "Aceptar" (`respuesta` then holds the
  // answer); otherwise `respuesta` is emptied.
  static bool Preguntar(const std::string& titulo, const std::string& pregunta,
                        std::string& respuesta, bool mayusculas, bool oculta);

  // Client area at design and its least width.
  static constexpr int kAncho = 394, kAlto = 168, kAnchoMinimo = 400;

 protected:
  void showEvent(QShowEvent* e) override;
};

// A message box with the application's title over the active window (else the main
// window). Icon kinds: 0 information, 1 warning, 2 question, 3 and 4 error, 5 and above
// none. Button kinds: 1 Yes/No, 2 Yes/No/Cancel, any other OK. The result is the button
// pressed as the designed system numbers it (kIdOk, kIdCancelar, kIdSi, kIdNo), -99 when the
// box could not be shown.
int MostrarMensaje(const std::string& texto, int icono, int botones);
inline constexpr int kIdOk = 1, kIdCancelar = 2, kIdSi = 6, kIdNo = 7;

// Centres `boton` in its parent's client area; nothing when it has no parent.
void CentrarBoton(QWidget* boton, bool horizontal, bool vertical);

// Last change of the file, local time; invalid when the file cannot be read. (Takes a
// QString: the service's FechaFichero of a path is another function, linked beside it.)
QDateTime FechaFichero(const QString& fichero);
