// TModem: the driver of one GSM terminal on one serial port. It talks to the terminal through
// its AT channel and keeps the automaton and its steps. Its methods are spread over one file
// per concern, each owning the fields it fills:
//   canal_serie.cpp          the port: opening, the probe, closing, the status lines, and a
//                            port on the network's connection and its tries (reintentos_red.h)
//   comandos_modem.cpp       the exchange as the driver makes it, steps and their retries
//   automata.cpp             lifecycle, thread, control step, the automaton's dispatch
//   pasos_automata.cpp       the automaton's steps, one a state
//   reset_modem.cpp          the DTR reset, the watchdog of an operation
//   identificacion.cpp       identification and set-up per manufacturer, as tables of steps
//   sim.cpp                  SIM, PIN and PUK
//   llamadas.cpp             incoming calls, and what the unsolicited results do
//   red.cpp                  registration, coverage, operator
//   sms.cpp                  SMS and call forwarding
// The rest of the folder knows no modem state:
//   canal_at.h, canal_at.cpp the AT channel (TCanalAT): port, line splitter, unsolicited
//                            handlers by prefix; intercambio_at.cpp its exchange
//   resultados_at.*          the final results, the endings an exchange waits for
//   no_solicitados.*         the unsolicited results the modem registers on its channel
//   campos_at.*              the field iterator every answer is read with
//   vigia_lineas.*           the one watcher of every port's status lines (TVigiaLineas)
//   modem_helpers*.cpp       the answers' readings, pure functions (modem_helpers.h)
//   estados_modem.h          the numbers by name: states, icons, PIN, registration
//   frases.h                 the status texts
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/fabricantes.h"
#include "platform/serial_port.h"
#include "service/modem/canal_at.h"
#include "service/modem/estados_modem.h"
#include "service/modem/no_solicitados.h"
#include "service/modem/reintentos_red.h"
#include "service/modem/resultados_at.h"
#include "service/modem/vigia_lineas.h"
#include "service/nucleo/config.h"
#include "service/nucleo/controlados.h"
#include "service/nucleo/log.h"
#include "service/nucleo/plazos.h"

class TModem : public TModemControlado, public TPuertoConLineas {
 public:
  // The modem's ties to the rest of the program; the defaults are the real ones.
  struct Dependencias {
    // Opens a port (a device, or a terminal on the network with the options' limits); nullptr
    // with `error` when it cannot.
    std::function<std::unique_ptr<orv::SerialPort>(const std::string& dispositivo, int baudios,
                                                   const orv::SerialOpenOptions& opciones,
                                                   std::string& error)>
        abrir_puerto;
    // Device of a port name, "" when the port is not on this machine now.
    std::function<std::string(const std::string& nombre)> dispositivo;
    std::function<bool()> modo_desarrollo;
    std::function<void(const std::string&)> alerta;
    // Stores a captured contact (port, caller, terminal, the modem's log); true when the row
    // was inserted now (a contact kept for later counts as not inserted). Required: the host
    // wires the contacts' store here.
    std::function<bool(const std::string& puerto, const std::string& telefono,
                       const std::string& terminal, TFLog& log)>
        grabar;
    // Called by the thread before each tick while its terminal is watched; the program
    // leaves it empty. The tests' build may hold the thread in it until `stop`, as an
    // exchange that never ends would.
    // It gets the port's name and a way to write a line in the modem's log.
    std::function<void(const std::string& puerto,
                       const std::function<void(const std::string&)>& anotar, std::stop_token stop)>
        antes_del_paso;
    // The periods of the SMS readings and of the reset of a terminal not ready.
    TPlazos plazos;
    // Reads the status lines of the port while the thread sleeps through its ticks. Without
    // it, a watched terminal on a port whose lines must be asked ticks to read them.
    std::shared_ptr<TVigiaLineas> vigia_lineas;
    // The thread's wait between ticks: until one of `esperas` is ready or `hasta` comes on the
    // modem's clock (or `stop`); poll()'s count. Empty, the program's: poll() with the time
    // left as its limit. The tests' clock is virtual, so their wait sleeps on it.
    std::function<int(std::span<pollfd> esperas, orv::Clock::Mono hasta, std::stop_token stop)>
        esperar;
    // Called (from whichever thread sets it) when the state really changes, so the host hears
    // of a connection or a loss at once rather than at its next look. May be empty; must not
    // block.
    std::function<void()> al_cambiar_estado;
    // Fills the empty ties the modem can fill itself (the port, the marker, alerts).
    void CompletarConReales();
  };

  TModem(int16_t indice, const std::string& puerto, const TConfigModem& config,
         orv::Clock& reloj = orv::SystemClock(), Dependencias deps = {},
         std::filesystem::path carpeta = {});
  ~TModem() override;

  // --- Seen by the control thread.
  std::string puerto() const override { return puerto_; }
  bool parando() const override { return parando_; }
  TEstadoModem EstadoModem() const override { return Estado(); }
  TEstadoModem Estado() const { return static_cast<TEstadoModem>(EstadoModem_.load()); }
  void ArrancarModem() override;
  void PararModem() override;
  std::optional<orv::Clock::Mono> ProximoLatido() const override;

  int16_t indice() const { return indice_; }
  int IconoModem() const { return IconoModem_; }
  TIconoModem Icono() const { return static_cast<TIconoModem>(IconoModem_.load()); }
  // The thread's interval now, in milliseconds.
  int Intervalo() const { return intervalo_; }
  std::string MensajeEstado() const;
  void SetMensajeEstado(const std::string& texto);

  // --- What the terminal is and what it reported, from any thread. Read under the port:
  // while a step or an operator's tool holds it, they wait for it to end.
  std::string Fabricante() const { return Leido(Fabricante_); }  // "" when none was found
  std::string Modelo() const { return Leido(Modelo_); }
  std::string FirmWare() const { return Leido(FirmWare_); }
  std::string imei() const { return Leido(imei_); }
  std::string iccid() const { return Leido(iccid_); }
  std::string numeroSIM() const { return Leido(numeroSIM_); }
  std::string operador() const { return Leido(operador_); }
  std::string CentroSMS() const { return Leido(CentroSMS_); }
  std::string NumeroDesvios() const { return Leido(NumeroDesvios_); }  // "*": only on busy
  std::string telefono() const { return Leido(telefono_); }            // the last caller's number
  int16_t cobertura() const { return Leido(cobertura_); }              // percent, 0 when not known
  bool roaming() const { return Leido(roaming_); }
  int32_t cuenta_llamadas() const { return Leido(cuenta_llamadas_); }
  int32_t cuenta_sms() const { return Leido(cuenta_sms_); }
  int32_t errores_sms() const { return Leido(errores_sms_); }
  // Set-ups tried since the last one that ended watched.
  int16_t intentos_conexion() const { return Leido(intentos_conexion_); }
  // Readings of the operator that found none, in a row.
  int16_t intentos_operador() const { return Leido(intentos_operador_); }
  // Ticks counted towards the next SIM check while watched.
  uint16_t frec_sim() const { return Leido(frec_sim_); }
  // What frec_sim becomes when the signal report is lost: as many ticks as if the check were
  // long due, so the next watched step makes it (for any period under 1000 ticks).
  static constexpr uint16_t kFrecSimVencida = 999;
  // Milliseconds between two tries of a set-up step or a reading.
  static constexpr int kPausaReintento = 100;
  bool PuertoAbierto() const {
    const auto bloqueo = BloquearPuerto();
    return canal_.Abierto();
  }
  bool EstadoCTS() const { return Leido(CTS_); }
  orv::Clock::Wall UltimaHoraSerie() const {
    const auto bloqueo = BloquearPuerto();
    return canal_.UltimaRecepcion();
  }
  // A ring (or a caller id line) was taken in by some read and not handled yet.
  bool LlamadaPendiente() const { return timbre_pendiente_; }
  // The terminal accepted AT+CLIP=1: its rings carry the caller's number.
  bool ConIdentificacionLlamada() const { return Leido(clip_activo_); }
  // The watchdog of an operation is armed.
  bool EsperandoReset() const { return reset_armado_; }

  // --- AT exchange, from any thread: what came before is taken in first, the setting
  // retardo_at is the time allowed. True when the answer ended as `esperado` says.
  bool EnviaComandoAT(const std::string& comando, TFinales esperado = kEsperaOk);
  // The same waiting for any answer; `resultado` gets its lines before the last joined by
  // CR LF and its last one (or "Sin respuesta").
  void EnviaComandoAT_Public(const std::string& comando, std::vector<std::string>* resultado);
  // A copy of the last exchange's answer.
  TRespuestaAT UltimaRespuesta() const;

  // --- The thread's steps, also run by the tests on virtual time.
  // One tick: the control step, the automaton, the next interval.
  void TimerAutoTimer();
  // Fires the watchdog when it is armed and its time has come; true when it fired.
  bool VigilarTimerReset();
  // Opens the port and probes for a terminal.
  TAperturaPuerto AbrirPuertoModem();
  bool HaySIM();
  bool LeerEstadoPin();
  void AtenderLlamada();
  void MedirCobertura();
  void LeerOperador();
  void LeerCentroSMS();
  void LeerSMS();
  void LeerDesvios();

  // --- Operator tools, from any thread: each holds the port for its whole run.
  void ResetearDTR(bool ordenado_usuario);
  bool ModemDisponible();
  void LeerNumeroSIM_Public() {
    const auto bloqueo = BloquearPuerto();
    LeerNumeroSIM();
  }
  bool IntroPin(const std::string& pin_texto);
  bool IntroPuk(const std::string& puk, const std::string& pin_nuevo);
  int DameIntentosPinQuedan();
  int DameIntentosPukQuedan();
  bool DesactivarPin(const std::string& pin_texto);
  bool CambiarNumPropio(const std::string& numero);
  bool EnviarSMS(const std::string& destino, const std::string& texto);
  bool GrabarCentroSMS(const std::string& numero);
  bool GrabarDesvios(const std::string& numero);
  bool QuitarDesvios();

  static uint8_t TraducirCaracterSMS(uint8_t byte);

 private:
  // A copy of `campo` taken under the port.
  template <typename T>
  T Leido(const T& campo) const {
    const auto bloqueo = BloquearPuerto();
    return campo;
  }
  void SetEstado(TEstadoModem estado) {
    const auto nuevo = static_cast<int16_t>(estado);
    const int16_t antes = EstadoModem_.exchange(nuevo);
    // A terminal turned away is not listened to.
    canal_.DescartarEntrada(nuevo < 0);
    if (antes != nuevo && deps_.al_cambiar_estado) deps_.al_cambiar_estado();
  }
  void SetIcono(TIconoModem icono) { IconoModem_ = static_cast<uint8_t>(icono); }
  bool EnEstado(TEstadoModem estado) const { return Estado() == estado; }
  // Waits on the modem's clock; false when the modem object is being destroyed.
  bool Esperar(int ms);
  // A line of the port's log: "[<state>] " and the text in capitals.
  void AnotarLog(const std::string& texto);
  // Wakes the modem's thread from its wait (a stop, a ring taken in by another thread).
  void Despertar() override;

  // The port.
  bool ExistePuerto();
  bool AbrirPuerto(const std::string& nombre, const std::string& baudios);
  // A port on the network: starts a try when one is due, moves its connection on without
  // waiting, and puts the port in the channel once it is up (true). Shows meanwhile how far it is.
  bool ConectarPuertoRed(const std::string& dispositivo);
  // A connection on the network failed with `fallo` (`error` in words): the next try waits; the
  // first fault of its kind since the terminal last answered is logged.
  void AnotarFalloRed(orv::PortFault fallo, const std::string& error);
  orv::SerialOpenOptions OpcionesPuerto();
  void CerrarPuerto();
  bool ConsultarModem();

  // The thread, the control step, the automaton, the watchdog.
  void Ejecutar();
  // The thread's wait between ticks: woken by bytes, by Despertar, or by the tick's time.
  // False when nothing but time passed.
  bool EsperarEvento(orv::Clock::Mono hasta);
  // What woke the thread: read it, and take a call that rang at once.
  void AtenderEntrada();
  // How many ticks from `desde` the thread may sleep through now (pasos_vigilancia.h): more
  // than one only for a watched terminal on a port that wakes the thread and whose status
  // lines, if it has them, tell their changes as bytes or are read by the watcher.
  int PasosDormibles(orv::Clock::Mono desde);
  // The watcher reads this port's lines while the thread sleeps (a port that cannot tell their
  // changes itself).
  bool LineasParaVigia() const;
  // After a wake in a sleep through ticks: the lines are read as the tick reads them; true when
  // they are no longer the ones the last tick read, and then the tick that comes at once takes
  // this reading as its own (a network port's ring is told once).
  bool LineasCambiadas();
  // The tick's reading of the lines (ConsultarModem), or the one its early wake made.
  bool LineasDelPaso();
  // Counts `n` ticks slept through as the watched state's step would have counted them.
  void ContarPasosDormidos(int n);
  void FuncionControl();
  void AutomataModem();
  // Without reconnection (Check_reconex off) the modem stops after this many searches that
  // found no terminal.
  static constexpr int kBusquedasSinReconexion = 5;
  // The own number and the operator are read again while watched until this many readings
  // in a row found none.
  static constexpr int kLecturasSinDato = 5;
  // The automaton's steps, one a state.
  void EstadoBuscando();
  void EstadoListo();
  void EstadoVigilando();
  void EstadoCoberturaBaja();
  void EstadoEsperando();
  bool ComprobarSIM();
  std::string TextoConectado() const;
  int IntervaloDeEstado();
  // The tick of the watched state, calls and operations (milliseconds).
  int IntervaloVigilado() const { return std::max<int>(config_.intervalo_aut, 600); }
  // What the line watcher asks (TPuertoConLineas), from its thread.
  TLectura LeerLineasVigiladas(orv::ModemLines& ahora, orv::ModemLines& vistas) override;
  std::chrono::milliseconds IntervaloLineas() const override {
    return std::chrono::milliseconds(IntervaloVigilado());
  }
  void AvisarLineas() override { Despertar(); }
  void ArmarTimerReset(int ms);
  void DesarmarTimerReset();
  void TimerResetTimer();

  // The exchange as every step of the driver makes it (EnviaComandoAT), and its answer.
  bool Comando(const std::string& comando, TFinales esperado = kEsperaOk) {
    return EnviaComandoAT(comando, esperado);
  }
  const TRespuestaAT& Respuesta() const { return canal_.Respuesta(); }
  // Holds the port for one exchange or one whole operation: the modem's thread takes it for
  // each step, the operator tools for their whole run, so no two commands interleave.
  std::unique_lock<std::recursive_mutex> BloquearPuerto() const {
    return std::unique_lock(puerto_mutex_);
  }

  // One command of the set-up or of a reading, and its retries: sent until its answer ends
  // as `espera` says (and the caller's look into it takes it), at most `intentos` times,
  // kPausaReintento apart.
  struct TPaso {
    std::string_view comando;
    TFinales espera = kEsperaOk;
    int intentos = 1;
    // Sent only to a maker that has this flag on; not sent to one that has this one on.
    bool orv::TFabricante::*solo_si = nullptr;
    bool orv::TFabricante::*salvo_si = nullptr;
    // A stopping modem tries no more.
    bool cede_al_paro = false;
    // Where the step keeps whether it was done (nullptr: nowhere).
    bool TModem::*resultado = nullptr;
  };
  // True when the step was done: its answer came as expected and `toma` (when given) took it.
  bool Paso(const TPaso& paso, const std::function<bool(const TRespuestaAT&)>& toma = {});
  // A sequence of steps, each whatever the ones before it gave.
  void Pasos(std::span<const TPaso> pasos);

  // Identification and set-up.
  // The table entry of the maker found by the identification; nullptr when none.
  const orv::TFabricante* fabricante() const { return orv::BuscarFabricante(Fabricante_); }
  // Names the maker ("" forgets it), and with it the final result of its own the channel
  // ends answers on.
  void FijarFabricante(std::string nombre);
  void DesactivarEco();
  void IdentificarModem();
  void DesactivarURC();
  void ComprobarVelocidad();
  // The set-up of a terminal ready: calls, errors, lines, text messages.
  void Configurar();

  // SIM, PIN and PUK.
  void OlvidarSIM();
  void AveriguaUsaPin();
  void LeerCCID();
  void LeerNumeroSIM();
  int IntentosQuedanDe(bool puk);

  // Calls, and what the unsolicited results do, whichever read takes them in.
  void NoSolicitado(TNoSolicitado tipo, const std::string& linea);
  void OlvidarTimbres();
  // A rise of the ring indicator line since the last query counts as a ring.
  bool TimbreEnLineaRI();
  // Reads the caller's number into `telefono_`; true when the list shows an incoming call.
  bool LeerLlamada();
  bool Descolgar();
  bool Colgar();

  // SMS.
  bool EnviaSMS(const std::string& destino, const std::string& texto);
  // The SMS text, its bytes translated (TraducirCaracterSMS).
  bool tx_cad_sms(const std::string& texto);

  const TConfigModem& config_;
  orv::Clock& reloj_;
  Dependencias deps_;
  TFLog flog_;

  const int16_t indice_;
  const std::string puerto_;
  mutable std::recursive_mutex puerto_mutex_;

  // What the terminal is and reports, and the automaton's counts: written by whoever holds
  // the port (filled by the concern that owns them).
  std::string Fabricante_, Modelo_, FirmWare_, imei_, iccid_, numeroSIM_, operador_, telefono_;
  std::string NumeroDesvios_, CentroSMS_;
  std::string baudios_;
  int32_t cuenta_llamadas_ = 0, cuenta_sms_ = 0, errores_sms_ = 0;
  uint16_t frec_cobertura_ = 0, frec_sim_ = 0, frec_rxsms_ = 0;
  bool CTS_ = false, DSR_ = false, RING_ = false, RLSD_ = false;
  int16_t intentos_CTS_ = 0, intentos_conexion_ = 0, intentos_numeroSIM_ = 0;
  int16_t intentos_operador_ = 0;
  bool avisado_baja_cobertura_ = false, avisado_no_conexion_ = false;
  orv::Clock::Mono hora_ini_baja_cobertura_{};
  TEstadoPin pin_ = TEstadoPin::kSinSim;
  bool usa_pin_ = false, roaming_ = false;
  int16_t cobertura_ = 0;

  // Stops every wait of the thread and of the channel (the modem is being destroyed).
  std::stop_source detener_;
  TCanalAT canal_;
  // Rings are remembered whichever read takes them in, so an exchange that clears the answer
  // fields cannot hide a call; a caller id line counts as a ring and gives the number (""
  // for a withheld caller, which still proves a call).
  std::atomic<bool> timbre_pendiente_{false};
  bool clip_visto_ = false;
  std::string numero_clip_;
  bool clip_activo_ = false;
  // A message arrived (+CMTI): the listing runs at the next step instead of waiting.
  bool sms_pendiente_ = false;
  // The ring indicator line: its level at the last query, and when its being stuck high
  // was last logged (again kAvisoRI later while it stays so).
  bool ri_anterior_ = false;
  orv::Clock::Mono ri_aviso_{};
  static constexpr std::chrono::minutes kAvisoRI{1};
  // The port tells its line changes as bytes that wake the thread (a network port), so the
  // watcher need not ask it.
  bool lineas_en_bytes_ = false;
  // CTS_, DSR_, RING_ and RLSD_ were read by an early wake for the tick that follows it.
  bool lineas_leidas_ = false;
  // Written to wake the thread's poll.
  int despertar_fd_ = -1;
  bool sin_lineas_avisado_ = false;
  // The port's last notice logged: a network port learns it anew at each connection.
  std::string aviso_puerto_;
  // A terminal on the network: the port whose connection is coming up, and the tries while the
  // connection fails.
  std::unique_ptr<orv::SerialPort> en_conexion_;
  TReintentosRed reintentos_red_;
  orv::Clock::Mono HoraInicio{};

  std::atomic<bool> parando_{false};
  std::atomic<int16_t> EstadoModem_{0};
  std::atomic<uint8_t> IconoModem_{0};
  mutable std::mutex mensaje_mutex_;
  std::string FMensajeEstado;

  // TimerAuto: the modem's thread and its interval.
  std::atomic<int> intervalo_{500};
  // The heartbeat: when the thread's next tick is due (set at every tick).
  std::atomic<orv::Clock::Mono::rep> latido_{0};
  // TimerReset: the one-shot watchdog, checked by the modem's thread.
  std::atomic<bool> reset_armado_{false};
  std::atomic<orv::Clock::Mono::rep> reset_plazo_{0};
  // Last member: the thread stops before anything it uses is destroyed.
  std::jthread TimerAuto;
};
