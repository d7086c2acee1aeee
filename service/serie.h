// TModem: the driver of one GSM terminal on one serial port. Its methods are spread over
// one file per concern, each owning the fields it fills:
//   serie_canal.cpp          serial channel, receive parsers, status lines
//   serie_at.cpp             the AT command exchange
//   serie_automata.cpp       lifecycle, thread, control step, automaton, DTR reset, watchdog
//   serie_identificacion.cpp identification and set-up per manufacturer
//   serie_sim.cpp            SIM, PIN and PUK
//   serie_llamadas.cpp       incoming calls
//   serie_red.cpp            registration, coverage, operator
//   serie_sms.cpp            SMS and call forwarding
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "platform/serial_port.h"
#include "service/config.h"
#include "service/hilo_control.h"
#include "service/log.h"

// The receive parser's state.
struct TBuffer {
  int16_t estado = 0;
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
    // was inserted now (a contact kept for later counts as not inserted).
    std::function<bool(const std::string& puerto, const std::string& telefono,
                       const std::string& terminal, TFLog& log)>
        grabar;
    void CompletarConReales();
  };

  // Longest text kept in a receive buffer: a device that never ends its lines cannot
  // exhaust memory (the most recent bytes are kept).
  static constexpr size_t kMaxBuffer = 4096;
  // Most bytes one RXSerie takes in, so a chattering line cannot hold the thread for ever.
  static constexpr int kMaxLecturaRX = 4096;
  // Longest SMS listing kept: a SIM full of messages fits, with room to spare.
  static constexpr size_t kMaxLista = 64 * 1024;

  TModem(int16_t indice, const std::string& puerto, const TConfigModem& config,
         orv::Clock& reloj = orv::SystemClock(), Dependencias deps = {},
         std::filesystem::path carpeta = {});
  ~TModem() override;

  // --- Seen by the control thread.
  std::string puerto() const override { return puerto_; }
  bool parando() const override { return parando_; }
  int EstadoModem() const override { return EstadoModem_; }
  void ArrancarModem() override;
  void PararModem() override;

  int IconoModem() const { return IconoModem_; }
  std::string MensajeEstado() const;
  void SetMensajeEstado(const std::string& texto);
  void AnotarLog(const std::string& texto);
  TFLog& flog() { return flog_; }

  // --- Serial channel.
  bool ExistePuerto();
  bool AbrirPuerto(const std::string& nombre, const std::string& baudios);
  int16_t AbrirPuertoModem();
  void CerrarPuerto();
  bool PuertoAbierto() const { return canal_ != nullptr; }
  bool TXCad(const std::string& texto);
  bool tx_cad_sms(const std::string& texto);
  bool tx_byte(uint8_t byte);
  void RXSerie();
  bool ConsultarModem();
  bool EstadoCTS() const { return CTS; }
  orv::Clock::Wall UltimaHoraSerie() const { return hora_serie; }
  static uint8_t TraducirCaracterSMS(uint8_t byte);

  // --- AT exchange.
  bool EnviaComandoAT(const std::string& comando, const std::string& esperado, bool purgar,
                      int timeout_ms);
  void EnviaComandoAT_Public(const std::string& comando, std::vector<std::string>* resultado,
                             int timeout_s);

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
  void LeerLlamada();
  bool Descolgar();
  bool Colgar();
  // A ring (or a caller id line) was taken in by some read and not handled yet.
  bool LlamadaPendiente() const { return timbre_pendiente_; }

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

  // Fields read by the automaton and its tests (filled by the concern that owns them).
  const int16_t indice;
  std::string imei, iccid, numeroSIM, operador, telefono;
  std::string cad, cad_ant, aux_cad, roña;
  TBuffer serie_in;
  int32_t cuenta_llamadas = 0, cuenta_sms = 0, errores_sms = 0;
  std::string baudios;
  uint16_t frec_cobertura = 0, frec_sim = 0, frec_rxsms = 0;
  std::string NumeroDesvios, CentroSMS, Fabricante, Modelo, FirmWare;
  bool CTS = false, RTS = false, DSR = false, RING = false, RLSD = false;
  int16_t intentos_CTS = 0, intentos_conexion = 0, intentos_numeroSIM = 0, intentos_operador = 0;
  bool avisado_baja_cobertura = false, avisado_no_conexion = false;
  orv::Clock::Mono hora_ini_baja_cobertura{};
  int16_t pin = 0;
  bool usa_pin = false, roaming = false;
  int16_t cobertura = 0;

 private:
  void SetEstado(int estado) { EstadoModem_ = static_cast<int16_t>(estado); }
  void LineaRecibida(const std::string& linea);
  void OlvidarTimbres();
  void SetIcono(int icono) { IconoModem_ = static_cast<uint8_t>(icono); }
  // Waits on the modem's clock; false when the modem object is being destroyed.
  bool Esperar(int ms);
  bool EscribirBytes(const std::string& texto, uint8_t (*traducir)(uint8_t),
                     const std::string& nombre);
  void ParserLinea(char c);
  void ParserLista(char c);
  void Acotar(std::string& buffer, size_t maximo = kMaxBuffer);
  // Holds the port for one exchange or one whole operation: the modem's thread takes it for
  // each step, the operator tools for their whole run, so no two commands interleave.
  std::unique_lock<std::recursive_mutex> BloquearPuerto() {
    return std::unique_lock(puerto_mutex_);
  }
  bool EnviaSMS(const std::string& destino, const std::string& texto);
  void Estado0();
  void Estado1();
  void Estado2();
  void Estado6();
  void Estado100();
  bool ComprobarSIM();
  bool Terminal(const char* fabricante) const { return Fabricante == fabricante; }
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
  std::recursive_mutex puerto_mutex_;
  std::unique_ptr<orv::SerialPort> canal_;
  // Rings are remembered whichever read takes them in, so an exchange that clears the answer
  // fields cannot hide a call; a caller id line counts as a ring and gives the number.
  bool timbre_pendiente_ = false;
  std::string numero_clip_;
  bool sin_lineas_avisado_ = false;
  orv::Clock::Wall hora_serie{};
  orv::Clock::Mono HoraInicio{};

  std::atomic<bool> parando_{false};
  std::atomic<int16_t> EstadoModem_{0};
  std::atomic<uint8_t> IconoModem_{0};
  mutable std::mutex mensaje_mutex_;
  std::string FMensajeEstado;

  // TimerAuto: the modem's thread and its interval.
  std::stop_source detener_;
  std::atomic<int> intervalo_{500};
  // TimerReset: the one-shot watchdog, checked by the modem's thread.
  std::atomic<bool> reset_armado_{false};
  std::atomic<orv::Clock::Mono::rep> reset_plazo_{0};
  // Last member: the thread stops before anything it uses is destroyed.
  std::jthread TimerAuto;
};
