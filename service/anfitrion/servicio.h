// The service object: start, stop, pause/continue and end of the program's life.
#pragma once

#include <memory>
#include <string>

#include "common/clock.h"
#include "service/anfitrion/hilo_control.h"
#include "service/nucleo/funciones.h"
#include "service/nucleo/log.h"

class TOrvServContactoGSM {
 public:
  static constexpr const char* kNombre = "OrvServContactoGSM";
  static constexpr const char* kNombreVisible = "Orvalen Sonarel GSM";
  static constexpr const char* kDescripcion =
      "Servicio de escucha GSM y envío de contactos telefónicos a la web M2M.";

  // ServiceCreate: opens the main log and builds `version`.
  explicit TOrvServContactoGSM(orv::Clock& reloj = orv::SystemClock(),
                               TDependenciasControl deps = {});
  // ServiceDestroy: stop alert, releases the control thread and the main log.
  ~TOrvServContactoGSM();

  // False when the control thread could not be made to run (the program then exits non-zero).
  bool ServiceStart();
  void ServiceStop();
  void ServiceShutdown();
  void ServiceContinue();

  TFLog& flog() { return *flog_; }
  const std::string& version() const { return version_; }
  const TDatosRed& datos_red() const { return datos_red_; }
  THiloControl* HiloControl() { return HiloControl_.get(); }

 private:
  orv::Clock& reloj_;
  TDependenciasControl deps_;
  std::unique_ptr<TFLog> flog_;
  TDatosRed datos_red_;
  std::string version_;
  std::unique_ptr<THiloControl> HiloControl_;
};

// "yy.m.d.hhnnss" of the executable's modification time.
std::string VersionDeFecha(orv::Clock::Wall fecha);
