// TCanalAT: the AT channel of one serial line. It owns the port, cuts what the terminal sends
// into lines, runs one command exchange at a time, ends an answer by the final-result table
// (resultados_at.h) and hands each unsolicited line, by its prefix, to the handler its owner
// registered, whichever read takes it in: during an exchange or between two. It knows nothing
// of the modem's states: whoever drives it says what each exchange waits for.
//
// Bytes on the line are Latin-1: a command is given in UTF-8 and sent converted; the answer's
// lines are kept as the terminal sent them.
//
// Not locked: one thread at a time uses it, under its owner's lock. Only Silencio() may be
// called from any thread.
//
//   TCanalAT canal(reloj, parar, depuracion, {.anotar = log});
//   canal.Registrar({.patron = "RING", .entera = true, .manejador = timbre});
//   canal.Abrir(std::move(puerto));
//   if (canal.Intercambiar("AT+CSQ", {.acepta = kEsperaOk, .plazo = 550ms}))
//     CalidadDeCSQ(canal.Respuesta().lineas);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "platform/serial_port.h"
#include "service/modem/resultados_at.h"

// What one exchange waits for.
struct TEsperaAT {
  // The endings taken as the answer sought (kEsperaOk, kEsperaRespuesta, ...).
  TFinales acepta = kEsperaOk;
  // Time allowed for the final result, counted from the command's writing.
  std::chrono::milliseconds plazo{0};
  // The SMS text prompt "> ", which comes without a line end, ends the answer.
  bool prompt = false;
  // An SMS listing: an "OK" among its lines may be a message's text, so it ends the listing
  // only when the line stays quiet kSilencioListado after it.
  bool listado = false;
  // A bare probe: neither the command written nor an answer missed is logged.
  bool sonda = false;
};

class TCanalAT {
 public:
  // Longest text kept of a line being received: a device that never ends its lines cannot
  // exhaust memory (the most recent bytes are kept).
  static constexpr size_t kMaxBuffer = 4096;
  // Most bytes one Leer takes in, so a chattering line cannot hold its caller for ever.
  static constexpr int kMaxLecturaRX = 4096;
  // Longest answer kept (an SMS listing of a full SIM fits with room to spare); lines past
  // it are dropped.
  static constexpr size_t kMaxLista = 64 * 1024;
  // See TEsperaAT::listado: the terminal sends a listing in one go.
  static constexpr std::chrono::milliseconds kSilencioListado{100};

  // What the channel tells its owner.
  struct Avisos {
    // A line for the port's log (the owner adds its prefix).
    std::function<void(const std::string&)> anotar;
    // The device has gone (unplugged, hung up). The owner may close the channel in it; it is
    // closed afterwards in any case.
    std::function<void()> perdido;
  };

  // An unsolicited result its owner handles.
  struct TNoSolicitadoAT {
    std::string patron;  // how the line begins ("+CLIP:"), or the whole line when `entera`
    bool entera = false;
    // For a line the command in flight asks for (LaPideElComando: "+CLIP: 1,1" during
    // AT+CLIP?), whether it is that query's answer after all; nullptr: it never is.
    bool (*de_la_consulta)(std::string_view linea) = nullptr;
    std::function<void(const std::string& linea)> manejador;
  };

  // The modem-status lines as LeerLineas found them.
  enum class TLecturaLineas {
    kLeidas,
    kErrorLinea,   // the device failed (UltimoError says how); the lines read as all off
    kErrorEstado,  // the status query failed; the lines read as all off
    kCerrado,      // no port open
  };

  // The answer of an exchange as text, as the log and the operator's tools show it: its
  // result (the final result, or else its last line) and the lines before it joined by CR LF.
  struct TTextoRespuesta {
    std::string ultima;
    std::string anteriores;
  };
  static TTextoRespuesta ComoTexto(const TRespuestaAT& respuesta);

  // `parar` ends any wait; `depuracion` on, every line written and read is logged.
  TCanalAT(orv::Clock& reloj, std::stop_token parar, const std::atomic<bool>& depuracion,
           Avisos avisos);
  TCanalAT(const TCanalAT&) = delete;
  TCanalAT& operator=(const TCanalAT&) = delete;

  // --- The port.
  void Abrir(std::unique_ptr<orv::SerialPort> puerto);
  // False when no port was open.
  bool Cerrar();
  bool Abierto() const { return puerto_ != nullptr; }
  // The open port has modem-status lines to watch (a pseudo-terminal has none).
  bool ConLineasEstado() const { return puerto_ != nullptr && puerto_->HasStatusLines(); }
  // Descriptor to wait on for input; -1 when none (see orv::SerialPort::Descriptor).
  int Descriptor() const;
  TLecturaLineas LeerLineas(orv::ModemLines& lineas);
  // The lines alone, the input queue not looked at (a look between its owner's steps: the
  // queue is the owner's to read); all off and false when the query fails or no port is open.
  bool ConsultarLineas(orv::ModemLines& lineas);
  bool FijarDTR(bool activo);
  std::string UltimoError() const;
  // The kind of the port's last failure (a port on the network tells it; kNone otherwise).
  orv::PortFault Fallo() const { return puerto_ ? puerto_->Fault() : orv::PortFault::kNone; }
  // What the port has to tell once (a network port that turned out to have no status
  // lines), "" when nothing.
  std::string TomarAviso() { return puerto_ ? puerto_->TakeNotice() : std::string(); }
  // When bytes last came (wall clock); the epoch before the first.
  orv::Clock::Wall UltimaRecepcion() const { return ultima_recepcion_; }

  // --- What the owner registers once; it stays while ports come and go.
  // Handlers are looked at in the order registered; the first whose pattern the line
  // matches decides.
  void Registrar(TNoSolicitadoAT no_solicitado);
  // A maker's own final result ("" none): a line beginning with it ends an answer, and is
  // kept among its lines too, as the information it is.
  void FijarFinalPropio(std::string prefijo) { final_propio_ = std::move(prefijo); }
  // While on, what comes is read and dropped (a terminal its owner turned away).
  void DescartarEntrada(bool descartar) { descartar_ = descartar; }

  // --- Reading.
  // Takes in what the terminal has sent: its lines go to the exchange in flight or to their
  // handler; lines nobody asked for are dropped.
  void Leer();
  // Bytes queued for reading; negative when the device failed or no port is open.
  int BytesEnCola();
  // The calling thread's wait found the line silent (true): until something is written, that
  // thread's reads take the queue as empty without asking the port, since a system call costs
  // more than the rest of an idle tick and bytes arriving meanwhile wake its next wait at
  // once. Other threads keep asking: their exchange may have begun after that wait. False
  // drops the mark. Any thread.
  void Silencio(bool visto);

  // --- Writing.
  bool EscribirByte(uint8_t byte);
  // Writes `texto` byte by byte, each through `traducir` (nullptr: as it is); stops at the
  // first failure and, unless `nombre` is empty, logs it by that name with the part written.
  bool Escribir(std::string_view texto, uint8_t (*traducir)(uint8_t), std::string_view nombre);

  // --- Exchanges.
  // Takes in what came before (a RING is not the answer), writes `comando` and CR, reads the
  // answer until its final result or espera.plazo. True when its ending is one of
  // espera.acepta; otherwise, when anything came, one log line says what.
  bool Intercambiar(const std::string& comando, const TEsperaAT& espera);
  // The exchange in steps, for one whose writing is its caller's (the text of an SMS):
  // Empezar before writing (`linea` as written, Latin-1), EsperarFinal as often as wanted,
  // Terminar at the end. A new exchange in between replaces this one.
  void Empezar(const std::string& linea, const TEsperaAT& espera);
  void EsperarFinal(orv::Clock::Mono hasta);
  const TRespuestaAT& Terminar();
  // The answer of the last exchange (or of the one in flight, so far).
  const TRespuestaAT& Respuesta() const { return respuesta_; }
  // What came after the last line end (bounded by kMaxBuffer).
  const std::string& LineaPendiente() const { return pendiente_; }

 private:
  void Anotar(const std::string& texto);
  bool EscribirComando(const std::string& texto, bool anotar);
  void ByteRecibido(char c, std::vector<std::string>& recibidas);
  void LineaRecibida(const std::string& linea);
  // True when `linea` is unsolicited (handed to its handler, or nobody's); false when it is
  // for the exchange.
  bool NoSolicitado(const std::string& linea);
  // Keeps an information line while the answer is within kMaxLista.
  void AnadirLinea(const std::string& linea);
  // Waits until the port has bytes to read or `hasta` comes; false when told to stop.
  bool EsperarBytes(orv::Clock::Mono hasta);
  void AnotarFallo(const std::string& comando, TFinales esperado);

  orv::Clock& reloj_;
  std::stop_token parar_;
  const std::atomic<bool>& depuracion_;
  Avisos avisos_;
  std::unique_ptr<orv::SerialPort> puerto_;
  std::vector<TNoSolicitadoAT> no_solicitados_;
  std::string final_propio_;
  std::atomic<bool> descartar_{false};
  std::atomic<std::thread::id> silencio_de_{};
  orv::Clock::Wall ultima_recepcion_{};

  // The line being received, and the exchange in flight: its command line ("" when none)
  // and what it waits for.
  std::string pendiente_;
  TRespuestaAT respuesta_;
  std::string en_curso_;
  bool espera_prompt_ = false;
  bool listado_ = false;
  bool ok_pendiente_ = false;  // a listing's "OK" waits for the quiet that makes it final
  orv::Clock::Mono hora_ok_{};
  size_t bytes_respuesta_ = 0;
};
