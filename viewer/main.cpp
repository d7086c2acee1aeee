// VisorEventos: the operator's window on the contacts the service records.
#include <pthread.h>
#include <signal.h>

#include <QApplication>
#include <thread>

#include "common/firebird_root.h"
#include "viewer/form_main.h"

namespace {

// SIGTERM, SIGINT and SIGHUP end the program like "Salir", also while a message box is
// open. They are blocked in every thread (the database engine would otherwise take them
// and swallow them) and taken by one thread of their own.
sigset_t BloquearSenales() {
  sigset_t senales;
  sigemptyset(&senales);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&senales, s);
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);
  return senales;
}

void AtenderSenales(const sigset_t& senales, QApplication& app) {
  std::thread([senales, &app] {
    int senal = 0;
    while (sigwait(&senales, &senal) != 0) {
    }
    // exit() leaves every running event loop, a modal box's included.
    QMetaObject::invokeMethod(
        &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }).detach();
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before any thread and any call into the database client: it sets the environment.
  orv::PrepareFirebird();
  const sigset_t senales = BloquearSenales();  // before any thread, Qt's included
  QApplication app(argc, argv);
  AtenderSenales(senales, app);
  TFormMain ventana;
  ventana.show();
  return app.exec();
}
