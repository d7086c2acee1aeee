#include "viewer/estado_servicio.h"

#include "viewer/servicio.h"

std::atomic<int> consultas_activas{0};

namespace {
const char* const kInterrogando = "(interrogando) ...";
}

TEstadoServicio::TEstadoServicio(const std::string& servidor, const std::string& nombre)
    : servidor(servidor.empty() ? "localhost" : servidor), nombre(nombre) {
  ++consultas_activas;
}

TEstadoServicio::~TEstadoServicio() {
  --consultas_activas;
}

void TEstadoServicio::Lanzar(const std::string& servidor, const std::string& nombre,
                             QObject* receptor, Destino destino) {
  auto* p = new TEstadoServicio(servidor, nombre);
  connect(p, &TEstadoServicio::Texto, receptor, std::move(destino), Qt::QueuedConnection);
  // The thread object lives on the user-interface thread: it is deleted there once its
  // work is over (after its texts, posted before). Unparented, so that no owner can delete
  // it while it still runs.
  connect(p, &QThread::finished, p, &QObject::deleteLater);
  p->start();
}

void TEstadoServicio::run() {
  std::string texto = kInterrogando;
  emit Texto(QString::fromStdString(texto), false);
  ConsultarServicio(servidor, nombre, texto);
  emit Texto(QString::fromStdString(texto), true);
}
