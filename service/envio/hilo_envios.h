// The send thread: forwards the stored contacts to the M2M platform, oldest first, ten at a
// time, with a bounded number of attempts per contact.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/clock.h"
#include "service/almacen/conexion_mantenida.h"
#include "service/envio/WebServiceM2M.h"
#include "service/nucleo/controlados.h"
#include "service/nucleo/despertador.h"
#include "service/nucleo/log.h"
#include "service/nucleo/plazos.h"

// The collaborators of the send thread; empty ones are filled with the real ones.
struct TDependenciasEnvio {
  std::function<TIdentidad()> identidad;
  // The service's main log: uploads log their failures there.
  TFLog* log_principal = nullptr;
  std::function<int64_t(const TContextoM2M&, int32_t utc, const std::string& telefono,
                        const std::string& terminal, const orv::DbTimestamp& fh)>
      enviar_lectura;
  std::function<void(const std::string&)> alerta;
  // Its period between batches (`lotes`).
  TPlazos plazos;
};

class THiloEnvio : public THiloEnvioControlado {
 public:
  static constexpr int kFilasPorLote = 10;
  static constexpr std::chrono::milliseconds kIntervaloLotes = TPlazos{}.lotes;
  // With nothing waiting the thread sleeps until a contact is stored, and looks anyway after
  // this long (a row another program put back, say).
  static constexpr std::chrono::minutes kSinNovedades{5};

  // Created not running: reads max_intentos and opens the log "ENVÍOS".
  THiloEnvio(orv::Clock& reloj, TDependenciasEnvio deps);
  // Waits for the thread if it still runs.
  ~THiloEnvio() override;

  bool Iniciado() const override { return hilo_.joinable(); }
  void Start() override;
  // Only requests the end; an upload in progress is aborted at once.
  void Terminate() override;
  void WaitFor() override;

  // One batch (public for the tests that drive it on virtual time). False when it found
  // nothing left to upload: the thread then sleeps until a contact is stored.
  bool ProcesoEnvio();
  int32_t max_intentos() const { return max_intentos_; }

 private:
  void Execute();
  void DoTerminate();
  bool Lote(orv::DbConnection& con, bool mantenida, const TContextoM2M& contexto);
  void EnviarFila(orv::DbConnection& con, const orv::DbRow& fila, const TContextoM2M& contexto);

  orv::Clock& reloj_;
  TDependenciasEnvio deps_;
  TFLog flog;
  std::optional<orv::Clock::Mono> hora_envio;  // end of the last batch; none before the first
  int32_t max_intentos_;
  // A batch comes every few seconds: through a server its connection stays between batches.
  TConexionMantenida conexion_;
  std::stop_source parar_;
  // Wakes the thread's sleep: a stop, or a contact stored (aviso_, for the thread's life).
  TDespertador despertar_;
  std::shared_ptr<void> aviso_;
  std::jthread hilo_;
};
