// TModem: the driver of one GSM terminal on one serial port. It talks to the terminal through
// its AT channel (TCanalAT: the port, the line splitter, the exchange, the final results and
// the unsolicited handlers, in canal_at.h), and keeps the automaton and its steps. Its methods
// are spread over one file per concern, each owning the fields it fills:
//   canal_serie.cpp          the port: opening, the probe, closing, the status lines
//   comandos_modem.cpp       the exchange as the driver makes it, the operator's exchange
//   automata.cpp             lifecycle, thread, control step, automaton, DTR reset, watchdog
//   identificacion.cpp       identification and set-up per manufacturer
//   sim.cpp                  SIM, PIN and PUK
//   llamadas.cpp             incoming calls, and what the unsolicited results do
//   red.cpp                  registration, coverage, operator
//   sms.cpp                  SMS and call forwarding
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/fabricantes.h"
#include "platform/serial_port.h"
#include "service/modem/canal_at.h"
#include "service/modem/no_solicitados.h"
#include "service/modem/resultados_at.h"
#include "service/nucleo/config.h"
#include "service/nucleo/controlados.h"
#include "service/nucleo/log.h"

// The automaton's states; the numbers are those the logs and the viewer show ("[2]").
enum class TEstadoModem : int16_t {
  kIncompatible = -1,  // not a terminal this gateway serves: stopped for good
  kBuscando = 0,       // looking for a terminal
  kListo = 1,          // terminal ready: configure it
  kVigilando = 2,      // connected and watched: waiting for calls
  kLlamada = 3,        // handling an incoming call
  kOcupado = 5,        // an operator's operation (SMS, PIN) holds the terminal
  kCoberturaBaja = 6,  // very low coverage or no signal report
  kLeyendoSMS = 7,     // listing the received messages
  kReseteando = 99,    // DTR reset under way
  kEsperando = 100,    // waiting for the SIM, the PIN or the network
};

// The status icons of a modem, as the viewer draws them.
enum class TIconoModem : uint8_t {
  kSinTerminal = 0,  // no terminal, stopped or resetting
  kConectando = 1,   // connecting or configuring
  kConectado = 2,
  kError = 3,       // port missing or busy, no communication, not compatible
  kDescolgado = 4,  // off hook, or sending an SMS
  kAviso = 5,       // waiting for SIM or network, low coverage, not registered
  kLlamada = 6,     // incoming call
};

class TModem : public TModemControlado {
 public:
  // The modem's ties to the rest of the program; the defaults are the real ones.
  struct Dependencias {
    std::function<std::unique_ptr<orv::SerialPort>(const std::string& dispositivo, int baudios,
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
  int EstadoModem() const override { return EstadoModem_; }
  TEstadoModem Estado() const { return static_cast<TEstadoModem>(EstadoModem_.load()); }
  void ArrancarModem() override;
  void PararModem() override;
  std::optional<orv::Clock::Mono> ProximoLatido() const override;

  int IconoModem() const { return IconoModem_; }
  // Wakes the modem's thread from its wait (a stop, a ring taken in by another thread).
  void Despertar();
  std::string MensajeEstado() const;
  void SetMensajeEstado(const std::string& texto);
  void AnotarLog(const std::string& texto);
  TFLog& flog() { return flog_; }

  // --- The port.
  bool ExistePuerto();
  bool AbrirPuerto(const std::string& nombre, const std::string& baudios);
  int16_t AbrirPuertoModem();
  void CerrarPuerto();
  bool PuertoAbierto() const { return canal_.Abierto(); }
  bool ConsultarModem();
  bool EstadoCTS() const { return CTS; }
  orv::Clock::Wall UltimaHoraSerie() const { return canal_.UltimaRecepcion(); }
  static uint8_t TraducirCaracterSMS(uint8_t byte);

  // --- AT exchange, from any thread: what came before is taken in first, the setting
  // retardo_at is the time allowed. True when the answer ended as `esperado` says.
  bool EnviaComandoAT(const std::string& comando, TFinales esperado = kEsperaOk);
  // The same waiting for any answer; `resultado` gets its lines before the last joined by
  // CR LF and its last one (or "Sin respuesta").
  void EnviaComandoAT_Public(const std::string& comando, std::vector<std::string>* resultado);
  // A copy of the last exchange's answer.
  TRespuestaAT UltimaRespuesta() const;

  // --- Thread, control step and automaton.
  void TimerAutoTimer();
  void FuncionControl();
  void AutomataModem();
  void ResetearDTR(bool ordenado_usuario);
  bool EsperandoReset() const { return reset_armado_; }
  bool ModemDisponible();
  void ArmarTimerReset(int ms);
  void DesarmarTimerReset();
  void TimerResetTimer();
  // Fires the watchdog when it is armed and its time has come; true when it fired.
  bool VigilarTimerReset();
  int Intervalo() const { return intervalo_; }

  // --- Identification and set-up.
  void IdentificarModem();
  void ComprobarVelocidad();
  void ConfigurarLineas();
  void ConfigurarSMS();
  bool DesactivarEco();
  bool DesactivarAutoRespuesta();
  bool DesactivarLlamadaEspera();
  bool ActivarCOLP();
  bool FijarATX(int n);
  bool FijarDialMode(int n);
  bool DesactivarURC();
  bool ActivarDeteccionSIM();
  bool ActivarCLIP();
  bool ActivarErroresExtendidos();

  // --- SIM, PIN and PUK.
  bool HaySIM();
  bool LeerEstadoPin();
  void AveriguaUsaPin();
  void LeerCCID();
  void LeerNumeroSIM();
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

  // --- Calls.
  void AtenderLlamada();
  // Reads the caller's number into `telefono`; true when the list shows an incoming call.
  bool LeerLlamada();
  bool Descolgar();
  bool Colgar();
  // A ring (or a caller id line) was taken in by some read and not handled yet.
  bool LlamadaPendiente() const { return timbre_pendiente_; }
  // The terminal accepted AT+CLIP=1: its rings carry the caller's number.
  bool ConIdentificacionLlamada() const { return clip_activo_; }

  // --- Network and SMS.
  void MedirCobertura();
  void LeerOperador();
  void LeerCentroSMS();
  void LeerSMS();
  void LeerDesvios();
  // Operator tools, from any thread.
  bool EnviarSMS(const std::string& destino, const std::string& texto);
  bool GrabarCentroSMS(const std::string& numero);
  bool GrabarDesvios(const std::string& numero);
  bool QuitarDesvios();

  // The maker found by the identification ("" none).
  const std::string& Fabricante() const { return Fabricante_; }

  // Fields read by the automaton and its tests (filled by the concern that owns them).
  const int16_t indice;
  std::string imei, iccid, numeroSIM, operador, telefono;
  int32_t cuenta_llamadas = 0, cuenta_sms = 0, errores_sms = 0;
  std::string baudios;
  uint16_t frec_cobertura = 0, frec_sim = 0, frec_rxsms = 0;
  std::string NumeroDesvios, CentroSMS, Modelo, FirmWare;
  bool CTS = false, RTS = false, DSR = false, RING = false, RLSD = false;
  int16_t intentos_CTS = 0, intentos_conexion = 0, intentos_numeroSIM = 0, intentos_operador = 0;
  bool avisado_baja_cobertura = false, avisado_no_conexion = false;
  orv::Clock::Mono hora_ini_baja_cobertura{};
  int16_t pin = 0;
  bool usa_pin = false, roaming = false;
  int16_t cobertura = 0;

 private:
  void SetEstado(TEstadoModem estado) {
    EstadoModem_ = static_cast<int16_t>(estado);
    // A terminal turned away is not listened to.
    canal_.DescartarEntrada(EstadoModem_ < 0);
  }
  void SetIcono(TIconoModem icono) { IconoModem_ = static_cast<uint8_t>(icono); }
  bool EnEstado(TEstadoModem estado) const { return Estado() == estado; }
  // Waits on the modem's clock; false when the modem object is being destroyed.
  bool Esperar(int ms);

  // What an unsolicited result, taken in by any read, does.
  void NoSolicitado(TNoSolicitado tipo, const std::string& linea);
  void OlvidarTimbres();
  // The thread's wait between ticks: woken by bytes, by Despertar, or by the tick's time.
  // False when nothing but time passed.
  bool EsperarEvento(orv::Clock::Mono hasta);
  // What woke the thread: read it, and take a call that rang at once.
  void AtenderEntrada();
  // The exchange as every step of the driver makes it (EnviaComandoAT), and its answer.
  bool Comando(const std::string& comando, TFinales esperado = kEsperaOk) {
    return EnviaComandoAT(comando, esperado);
  }
  const TRespuestaAT& Respuesta() const { return canal_.Respuesta(); }
  // The SMS text, its bytes translated (TraducirCaracterSMS).
  bool tx_cad_sms(const std::string& texto);
  // Holds the port for one exchange or one whole operation: the modem's thread takes it for
  // each step, the operator tools for their whole run, so no two commands interleave.
  std::unique_lock<std::recursive_mutex> BloquearPuerto() const {
    return std::unique_lock(puerto_mutex_);
  }
  bool EnviaSMS(const std::string& destino, const std::string& texto);
  void Estado0();
  void Estado1();
  void Estado2();
  void Estado6();
  void Estado100();
  bool ComprobarSIM();
  // A rise of the ring indicator line since the last query counts as a ring.
  bool TimbreEnLineaRI();
  // The table entry of the maker found by the identification; nullptr when none.
  const orv::TFabricante* fabricante() const { return orv::BuscarFabricante(Fabricante_); }
  // Names the maker ("" forgets it), and with it the final result of its own the channel
  // ends answers on.
  void FijarFabricante(std::string nombre);
  void OlvidarSIM();
  int IntentosQuedanDe(bool puk);
  bool Comando(const std::string& comando, const std::string& esperado);
  void Ejecutar();
  std::string TextoConectado() const;
  int IntervaloDeEstado();

  const TConfigModem& config_;
  orv::Clock& reloj_;
  Dependencias deps_;
  TFLog flog_;

  const std::string puerto_;
  std::string Fabricante_;
  mutable std::recursive_mutex puerto_mutex_;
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
  // was last logged.
  bool ri_anterior_ = false;
  orv::Clock::Mono ri_aviso_{};
  // Written to wake the thread's poll.
  int despertar_fd_ = -1;
  bool sin_lineas_avisado_ = false;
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
