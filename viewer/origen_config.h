// What the configuration window needs from the window that opens it: the database in use,
// the service's last state and a way to ask for it again, and how to tell the operator.
// The opener tells the configuration window back through its own methods, so neither
// depends on the other's fields.
#pragma once

#include <string>

class TOrigenConfig {
 public:
  // The database server and path in use, as written in the viewer's ini file.
  virtual const std::string& Servidor() const = 0;
  virtual const std::string& Ruta() const = 0;
  // The last text of a service poller.
  virtual const std::string& EstadoServicio() const = 0;
  // Starts a service poller for `servidor_poll`; its texts reach the configuration window.
  virtual void ConsultarEstadoServicio(const std::string& servidor_poll) = 0;
  // Tells the operator, the way the opener tells its own messages.
  virtual int Avisar(const std::string& texto, int icono, int botones) = 0;

 protected:
  ~TOrigenConfig() = default;
};
