// The question dialog: answers accepted, cancelled and escaped, the required answer, masked
// and capital answers, the size rule; and the small window services beside it.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <functional>

#include "viewer/form_pregunta.h"
#include "visor_prueba.h"

namespace {

// Looks through the application's top-level windows and skips hidden ones, so a dialog that has
// closed but is not yet destroyed does not count. Returns nullptr when none is showing, which both
// the polling below and the "none left behind" check rely on.
TFormPregunta* DialogoVisible() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<TFormPregunta*>(w); d && d->isVisible()) return d;
  return nullptr;
}

// Acts on the question's dialog once it shows (the question itself blocks in its own loop).
void AlMostrarse(std::function<void(TFormPregunta*)> accion) {
  auto* reloj = new QTimer(qApp);
  QObject::connect(reloj, &QTimer::timeout, reloj, [reloj, accion] {
    if (TFormPregunta* d = DialogoVisible()) {
      // The timer is stopped before the action runs, since the action may process events and a
      // further tick would run it twice. Deletion is deferred because this lambda belongs to the
      // timer that is still firing.
      reloj->deleteLater();
      reloj->stop();
      accion(d);
    }
  });
  reloj->start(10);
}

}  // namespace

class FormPreguntaTest : public QObject {
  Q_OBJECT
 private slots:
  // Qt Test runs init before and cleanup after each test function, so every test gets its own
  // folder.
  void init() { carpeta_ = std::make_unique<visor_prueba::Carpeta>(""); }
  void cleanup() { carpeta_.reset(); }

  void AcceptedCancelledOrEscapedAnswers() {
    struct Caso {
      const char* nombre;
      std::function<void(TFormPregunta*)> accion;
      bool aceptada;
      std::string respuesta;
    };
    const Caso casos[] = {
        {"Aceptar",
         [](TFormPregunta* d) {
           // Typed after the existing "previa", hence the expected "previas123".
           QTest::keyClicks(d->respuesta, "s123");
           d->BOk->click();
         },
         true, "previas123"},
        {"Enter",
         [](TFormPregunta* d) {
           QTest::keyClicks(d->respuesta, "x");
           QTest::keyClick(d->respuesta, Qt::Key_Return);
         },
         true, "previax"},
        {"Cancelar",
         [](TFormPregunta* d) {
           // The typed text must be lost on cancelling, and the caller's "previa" is not kept
           // either: the answer comes back empty.
           QTest::keyClicks(d->respuesta, "s123");
           d->BCancel->click();
         },
         false, ""},
        {"Escape",
         [](TFormPregunta* d) {
           QTest::keyClicks(d->respuesta, "s123");
           QTest::keyClick(d->respuesta, Qt::Key_Escape);
         },
         false, ""},
        {"close box", [](TFormPregunta* d) { d->close(); }, false, ""},
    };
    for (const Caso& c : casos) {
      // Checks inside the dialog's loop only record: the dialog must close in every case.
      std::string titulo, pregunta;
      QString dada;
      bool foco = false;
      // Capturing locals by reference works because Preguntar blocks in this same scope until the
      // action has closed the dialog.
      AlMostrarse([&](TFormPregunta* d) {
        titulo = d->windowTitle().toStdString();
        pregunta = d->mensaje->text().toStdString();
        dada = d->respuesta->text();
        foco = d->focusWidget() == d->respuesta;
        // Puts the cursor at the end with nothing selected, so the typed keys append to "previa"
        // instead of replacing it.
        d->respuesta->end(false);
        c.accion(d);
      });
      std::string respuesta = "previa";
      const bool aceptada =
          TFormPregunta::Preguntar("Visoreventos", "Número de serie:", respuesta, false, false);
      QVERIFY2(aceptada == c.aceptada, c.nombre);
      QVERIFY2(respuesta == c.respuesta, c.nombre);
      QCOMPARE(titulo, std::string("Visoreventos"));
      QCOMPARE(pregunta, std::string("Número de serie:"));
      QCOMPARE(dada, QString("previa"));  // the given answer is shown
      QVERIFY(foco);
      // A fresh dialog per question: none is left behind.
      QTRY_VERIFY_WITH_TIMEOUT(DialogoVisible() == nullptr, 5000);
    }
  }

  void RequiredAnswerKeepsTheDialogOpenWhileEmpty() {
    // Shown with show(), which does not block, so the test can click and check directly without
    // the polling timer.
    TFormPregunta d;
    d.exigir = true;
    d.show();
    QSignalSpy aceptado(&d, &QDialog::accepted);
    d.BOk->click();
    QVERIFY(d.isVisible());
    QCOMPARE(aceptado.count(), 0);
    QTest::keyClicks(d.respuesta, "s123");
    d.BOk->click();
    QCOMPARE(aceptado.count(), 1);
    QVERIFY(!d.isVisible());

    // Without the flag an empty answer is accepted.
    TFormPregunta libre;
    libre.show();
    libre.BOk->click();
    QCOMPARE(libre.result(), int(QDialog::Accepted));
  }

  void MaskedAndCapitalAnswers() {
    // Runs all four combinations, to prove that masking and capitals do not affect each other. The
    // digit in "ab1c" stays the same when the letters are raised.
    for (const bool oculta : {false, true}) {
      for (const bool mayusculas : {false, true}) {
        bool mascara = false;
        AlMostrarse([&](TFormPregunta* d) {
          // Masking is read while the dialog is still open, because Preguntar hands back just the
          // text and whether it was accepted.
          mascara = d->respuesta->echoMode() == QLineEdit::Password;
          QTest::keyClicks(d->respuesta, "ab1c");
          d->BOk->click();
        });
        std::string respuesta;
        QVERIFY(TFormPregunta::Preguntar("T", "Clave:", respuesta, mayusculas, oculta));
        QCOMPARE(mascara, oculta);
        QCOMPARE(respuesta, std::string(mayusculas ? "AB1C" : "ab1c"));
      }
    }
  }

  // Wide questions widen the dialog to 1.2 times the question, never under 400; high ones
  // heighten it by what passes 40 pixels; the answer box stays 10 pixels below the question.
  void SizeFollowsTheQuestion() {
    const QString largo =
        QString("¿Dirección de correo para las alertas de mantenimiento? ").repeated(2);
    const QString alto = "Primera línea\nSegunda línea\nTercera línea\nCuarta línea\nQuinta";
    for (const QString& texto : {QString("Email de alertas:"), largo, alto}) {
      TFormPregunta d;
      d.mensaje->setText(texto);
      d.show();
      // The text is set before show() and the label measured after it, so the expected sizes
      // follow the real font instead of fixed pixel numbers.
      const QSize m = d.mensaje->size();
      // The product is cut to a whole number: a label 501 wide gives 601, while one 300 wide gives
      // 360 and the minimum applies.
      QCOMPARE(d.width(), std::max(TFormPregunta::kAnchoMinimo, int(m.width() * 1.2)));
      // A label 90 high adds 50 pixels; one of 40 or less adds none.
      QCOMPARE(d.height(), TFormPregunta::kAlto + std::max(0, m.height() - 40));
      QCOMPARE(d.respuesta->y(), d.mensaje->y() + m.height() + 10);
      // The buttons keep their distance to the bottom and right edges: at the base size OK ends at
      // y 154 and Cancel at x 338, and both move by whatever the dialog grows.
      QCOMPARE(d.BOk->y() + d.BOk->height(), d.height() - (TFormPregunta::kAlto - 154));
      QCOMPARE(d.BCancel->x() + d.BCancel->width(), d.width() - (TFormPregunta::kAncho - 338));
      if (texto == alto) QVERIFY(d.height() > TFormPregunta::kAlto);
      if (texto == largo) QVERIFY(d.width() > TFormPregunta::kAnchoMinimo);
      if (texto == "Email de alertas:") {
        QCOMPARE(d.size(), QSize(TFormPregunta::kAnchoMinimo, TFormPregunta::kAlto));
        d.respuesta->setText("s123");
        visor_prueba::Captura(&d, "visor_pregunta.png");
      }
    }
  }

  void MessageBoxAnswersWithTheSystemsButtonCodes() {
    struct Caso {
      int botones;
      QMessageBox::StandardButton pulsado;
      int codigo;
    };
    // The first number picks the button set: 0 has OK, 1 has Yes and No, 2 has Cancel.
    const Caso casos[] = {{0, QMessageBox::Ok, kIdOk},
                          {1, QMessageBox::Yes, kIdSi},
                          {1, QMessageBox::No, kIdNo},
                          {2, QMessageBox::Cancel, kIdCancelar}};
    for (const Caso& c : casos) {
      QString titulo, texto;
      QMessageBox::Icon icono{};
      auto* reloj = new QTimer(qApp);
      QObject::connect(reloj, &QTimer::timeout, reloj, [&, reloj] {
        auto* caja = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Until the box is the active modal window, the tick does nothing and the next one tries
        // again.
        if (!caja) return;
        reloj->stop();
        reloj->deleteLater();
        titulo = caja->windowTitle();
        texto = caja->text();
        icono = caja->icon();
        caja->button(c.pulsado)->click();
      });
      reloj->start(10);
      // Icon code 3 must show as the critical icon, checked below.
      QCOMPARE(MostrarMensaje("Error en TimerRefrescoTimer: x", 3, c.botones), c.codigo);
      QCOMPARE(texto, QString("Error en TimerRefrescoTimer: x"));
      QCOMPARE(titulo, QString("Visoreventos"));
      QCOMPARE(icono, QMessageBox::Critical);
    }
  }

  void CentringAndFileDate() {
    QWidget padre;
    padre.resize(301, 200);
    auto* b = new QPushButton(&padre);
    b->setGeometry(5, 7, 100, 30);
    CentrarBoton(b, true, false);
    QCOMPARE(b->pos(), QPoint(100, 7));  // (301 - 100) / 2, cut toward zero
    // Only the vertical place changes: (200 - 30) / 2 = 85, with x left at 100.
    CentrarBoton(b, false, true);
    QCOMPARE(b->pos(), QPoint(100, 85));
    QPushButton suelto;  // no parent: left alone
    suelto.move(3, 4);
    CentrarBoton(&suelto, true, true);
    QCOMPARE(suelto.pos(), QPoint(3, 4));

    const QString fichero =
        QString::fromStdString((carpeta_->path() / "VisorEventos.ini").string());
    // Five seconds of slack on either side absorb file times that are coarser than the clock.
    const QDateTime antes = QDateTime::currentDateTime().addSecs(-5);
    carpeta_->Escribir("VisorEventos.ini", "[general]\n");
    const QDateTime fecha = FechaFichero(fichero);
    QVERIFY(fecha.isValid());
    QCOMPARE(fecha.timeSpec(), Qt::LocalTime);
    QVERIFY(fecha >= antes && fecha <= QDateTime::currentDateTime().addSecs(5));
    // A file that does not exist gives an invalid date.
    QVERIFY(!FechaFichero(fichero + ".no").isValid());
  }

 private:
  std::unique_ptr<visor_prueba::Carpeta> carpeta_;
};

VISOR_PRUEBA_MAIN(FormPreguntaTest)
#include "form_pregunta_test.moc"
