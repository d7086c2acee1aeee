#include "service/nucleo/alerta.h"

#include <memory>
#include <mutex>

namespace {

std::mutex& Cerrojo() {
  static std::mutex m;
  return m;
}

// Shared, so an alert in flight keeps its way out while another thread names a new one.
std::shared_ptr<const TAlerta>& Salida() {
  static std::shared_ptr<const TAlerta> salida;
  return salida;
}

}  // namespace

void FijarSalidaAlertas(TAlerta salida) {
  auto nueva = salida ? std::make_shared<const TAlerta>(std::move(salida)) : nullptr;
  std::lock_guard lock(Cerrojo());
  Salida() = std::move(nueva);
}

void Alertar(const std::string& texto) {
  std::shared_ptr<const TAlerta> salida;
  {
    std::lock_guard lock(Cerrojo());
    salida = Salida();
  }
  if (!salida) return;
  try {
    (*salida)(texto);
  } catch (...) {
    // An alert that cannot go out must not take its raiser down.
  }
}
