// The control thread: supervises identity, database, settings, modems and the send thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "service/almacen/contactos_bd.h"
#include "service/anfitrion/notificador.h"
#include "service/nucleo/config.h"
#include "service/nucleo/controlados.h"
#include "service/nucleo/despertador.h"
#include "service/nucleo/plazos.h"

class TDiario;
class TFLog;

// The collaborators of the control thread; the defaults are the real ones.
struct TDependenciasControl {
  std::function<std::unique_ptr<TModemControlado>(int16_t indice, const std::string& puerto,
                                                  const TConfigModem& config)>
      crear_modem;
  std::function<std::unique_ptr<THiloEnvioControlado>()> crear_hilo_envio;
  std::function<bool()> existe_bd;
  // Why the last existe_bd found no database (the engine's message in `mensaje`).
  std::function<TFalloBD(std::string* mensaje)> fallo_bd;
  std::function<bool(TFLog&)> crear_bd;
  std::function<void(TFLog&)> comprueba_tablas;
  std::function<std::string(const std::string&)> resolver_ip;
  std::function<std::string()> codigo_instalacion;
  std::function<void(std::vector<std::string>&, std::vector<std::string>*)> lista_puertos;
  // Stores the contacts that waited for the database; how many were stored.
  std::function<int(TFLog&)> reintentar_pendientes;
  // Whether serial devices may have come or gone since the last call (never blocks).
  std::function<bool()> cambio_puertos;
  // Blocks until serial devices may have come or gone (true) or until `stop` (false); run on a
  // thread of its own that wakes the control thread. Empty, or once it returns false before a
  // stop, cambio_puertos is looked at every second instead.
  std::function<bool(std::stop_token stop)> esperar_puertos;
  // Names terminals seen for the first time behind a stable link; the entries written.
  std::function<TEntradasPuertos()> nombrar_puertos;
  // How many contacts wait in the waiting contacts' file.
  std::function<int()> contactos_en_espera;
  // Readiness, status and watchdog for systemd.
  std::shared_ptr<TNotificador> notificador;
  // What wakes the control thread before its next work is due: the real modems give it when
  // their state changes (journal lines and status come at once), the port watch when a port
  // may have come.
  std::shared_ptr<TDespertador> despertador;
  // The key events' lines on standard output; Diario() when null.
  TDiario* diario = nullptr;
  // The periods of the control pass and the watchdog, and those the real send thread and
  // modems are made with.
  TPlazos plazos;

  // Fills every empty collaborator with the real one (the send thread's factory is filled by
  // the control thread, whose identity and log the send thread uses).
  void CompletarConReales();
};

class THiloControl {
 public:
  static constexpr std::chrono::seconds kIntervaloPaso = TPlazos{}.paso_control;
  static constexpr auto kReintentoIdentidad = std::chrono::minutes(10);
  // How long a stopping control thread waits for its modems to wind down.
  static constexpr auto kEsperaModems = std::chrono::milliseconds(2500);

  // Created not running.
  THiloControl(TFLog& flog, std::string version, orv::Clock& reloj, TDependenciasControl deps);
  // Waits for the thread, then for a send thread still held.
  ~THiloControl();

  void Start();
  void Terminate();
  void WaitFor();
  bool Arrancado() const { return hilo_.joinable(); }
  // True once Execute and DoTerminate have run to their end.
  bool Terminado() const { return terminado_; }

  std::atomic<bool> parando{false};
  TConfigModem config_modem;
  TIdentidad Identidad() const;

  // Control thread only (public for the tests that drive a pass on virtual time).
  void ProcesoControl();
  // Names new terminals, then connects a modem for every port that has none yet.
  void RevisarPuertos();
  void ConectarModems();
  void DesconectarModems();
  size_t NumeroModems() const { return modems.size(); }
  bool HayHiloEnvio() const { return HiloEnvio != nullptr; }
  // At every wake-up: the modems' connections and losses, the status line and the watchdog.
  void Seguimiento();

 private:
  void Execute(std::stop_token stop);
  // When the thread has next something to do, if nothing wakes it before.
  orv::Clock::Mono ProximaTarea();
  void DoTerminate();
  bool IdentidadPendiente();
  void RefrescarIdentidad();
  void GestionarModemsEnvio();
  void TerminarHiloEnvio();
  // A line for the log file and the same as an error on standard output.
  void Error(const std::string& texto);
  std::string TextoEstado() const;

  TFLog& flog_;
  const std::string version_;
  orv::Clock& reloj_;
  TDependenciasControl deps_;

  orv::Clock::Mono hora_control;
  std::vector<std::unique_ptr<TModemControlado>> modems;
  std::unique_ptr<THiloEnvioControlado> HiloEnvio;
  bool refrescada_ = false;          // a refresh has been made in this run
  bool ultimo_refresco_ok_ = false;  // the last refresh found a complete identity
  orv::Clock::Mono hora_identidad;
  long dia_identidad_ = 0;
  bool identidad_ok = false;
  bool fallo_ddbb = false;
  TFalloBD fallo_bd_avisado_ = TFalloBD::kNinguno;  // the kind of failure already logged
  std::set<std::string> puertos_no_validos_avisados_;
  bool primera_conexion_ = true;
  // Ports whose terminal was last seen connected.
  std::map<std::string, bool> en_linea_;
  int en_espera_ = 0;   // waiting contacts, counted at each control pass
  bool listo_ = false;  // READY=1 sent
  std::string estado_enviado_;
  std::unique_ptr<TVigilancia> vigilancia_;
  // Ports are looked at every second: no event source tells of them.
  std::atomic<bool> sondear_puertos_{true};
  orv::Clock::Mono hora_puertos;  // the last look at the ports

  mutable std::mutex identidad_mutex_;
  TIdentidad identidad_;

  std::jthread hilo_;
  std::atomic<bool> terminado_{false};
};

// Where the package puts its README.
inline constexpr const char* kReadmeInstalado = "/usr/share/doc/orvalen-sonarel-gsm/README.md";
// The journal's line when the first control pass finds no serial port to watch: where to name
// them (`ini`), and where to read how (`readme_instalado` when the package installed it, else
// the demonstration of the sources).
std::string TextoSinPuertos(const std::filesystem::path& ini,
                            const std::filesystem::path& readme_instalado);
