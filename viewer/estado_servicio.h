// The service-state poller: a short-lived thread that asks once for the service's state
// and hands the texts to the user-interface thread by queued signals; it never touches a
// window itself.
#pragma once

#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <string>

// Pollers alive in the program: created on the user-interface thread, ended on their own.
extern std::atomic<int> consultas_activas;

class TEstadoServicio : public QThread {
  Q_OBJECT
 public:
  // `servidor` empty means "localhost".
  TEstadoServicio(const std::string& servidor, const std::string& nombre);
  ~TEstadoServicio() override;

  const std::string servidor;
  const std::string nombre;

  // Creates a poller whose texts reach `destino` on `receptor`'s thread, starts it and lets
  // it delete itself when done. A receptor that is gone by then gets nothing.
  using Destino = std::function<void(const QString& texto, bool final)>;
  static void Lanzar(const std::string& servidor, const std::string& nombre, QObject* receptor,
                     Destino destino);

 signals:
  // "(interrogando) ..." first (final = false), then the state text (final = true).
  void Texto(const QString& texto, bool final);

 protected:
  void run() override;
};
