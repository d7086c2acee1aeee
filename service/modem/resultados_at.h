// How the lines a terminal sends are told apart: the final results that end a command's answer
// (one table, which a maker may extend by a prefix of its own), the kinds of ending an answer
// can have, and the lines that belong to no command. Pure functions of the line and of the
// command in flight, so the channel and its tests share one table.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// One AT exchange's answer: its information lines in order and the final result that
// ended it.
struct TRespuestaAT {
  std::vector<std::string> lineas;  // trimmed, in order, final result not included
  std::string final;                // "OK", "ERROR", "+CME ERROR: 10", ">", ...; "" none came
  std::string eco;                  // the command's echo, when the terminal still echoes
  bool Terminada() const { return !final.empty(); }
  bool Ok() const { return final == "OK"; }
};

// How an answer ended.
enum class TFinal : uint8_t {
  kSilencio,     // nothing came in the time allowed
  kSinFinal,     // lines came, but no final result
  kOk,           // OK
  kError,        // ERROR
  kCmeError,     // +CME ERROR: <n>
  kCmsError,     // +CMS ERROR: <n>
  kConnect,      // CONNECT, CONNECT <rate>: a call command's
  kNoCarrier,    // NO CARRIER: a call command's
  kBusy,         // BUSY: a call command's
  kNoAnswer,     // NO ANSWER: a call command's
  kNoDialtone,   // NO DIALTONE: a call command's
  kPrompt,       // the SMS text prompt "> "
  kFinalPropio,  // a maker's own final result (WAVECOM's "+CPIN: READY")
};

// A set of endings: those an exchange takes as the answer it waits for.
class TFinales {
 public:
  constexpr TFinales() = default;
  constexpr TFinales(std::initializer_list<TFinal> finales) {
    for (TFinal f : finales) bits_ |= Bit(f);
  }
  static constexpr TFinales Todos() {
    TFinales t;
    t.bits_ = static_cast<uint16_t>(Bit(TFinal::kFinalPropio) * 2 - 1);
    return t;
  }
  constexpr TFinales Sin(TFinal f) const {
    TFinales t = *this;
    t.bits_ = static_cast<uint16_t>(t.bits_ & ~Bit(f));
    return t;
  }
  constexpr bool Tiene(TFinal f) const { return (bits_ & Bit(f)) != 0; }
  constexpr bool operator==(const TFinales&) const = default;

 private:
  static constexpr uint16_t Bit(TFinal f) {
    return static_cast<uint16_t>(1u << static_cast<unsigned>(f));
  }
  uint16_t bits_ = 0;
};

// The answers the driver waits for.
inline constexpr TFinales kEsperaOk{TFinal::kOk};
// The SMS text prompt (the exchange must await it: TEsperaAT::prompt).
inline constexpr TFinales kEsperaPrompt{TFinal::kPrompt};
// Any answer at all: a final result of any kind, or lines without one.
inline constexpr TFinales kEsperaRespuesta =
    TFinales::Todos().Sin(TFinal::kSilencio).Sin(TFinal::kPrompt);
// Answering a call: taken unless the terminal refused it.
inline constexpr TFinales kEsperaNoRechazo{TFinal::kSilencio, TFinal::kSinFinal, TFinal::kOk,
                                           TFinal::kConnect};

// How `respuesta` ended.
TFinal ClaseDeRespuesta(const TRespuestaAT& respuesta);

// The set as the exchange's failure line names it: "OK", ">", "*" for any answer, "" for a
// call answered unless refused; any other set as its endings joined by "|".
std::string TextoEsperado(TFinales esperado);

// True when `linea` ends the answer to `comando`: OK, ERROR, +CME ERROR: n, +CMS ERROR: n;
// NO CARRIER, BUSY, NO ANSWER, NO DIALTONE and CONNECT only for a call command (ATD, ATA,
// ATO): elsewhere they belong to a call, not to the command. `final_extra` is a maker's
// own final result prefix ("+CPIN:" for WAVECOM), empty when none.
bool EsResultadoFinal(std::string_view linea, std::string_view comando,
                      std::string_view final_extra = {});

// A command that dials, answers or resumes a call.
bool EsComandoDeLlamada(std::string_view comando);

// A line "+X: ..." that `comando` asks for: "AT+X", "AT+X?" or "AT+X=..." ("+CREG: 0,1" for
// AT+CREG?). Lines without a colon are asked for by no command.
bool LaPideElComando(std::string_view linea, std::string_view comando);

// A line that belongs to no command and that no one handles: the end of a call (NO CARRIER)
// while no call command runs, and the start-up banners ("Call Ready", "RDY").
bool EsAvisoSinDestino(std::string_view linea, std::string_view comando);

// `texto` (a command, an echo, a log line of the dialogue) with the SIM's codes hidden: every
// run of digits in the arguments of +CPIN=, +CPWD= and +CLCK= becomes "****", so a PIN or PUK
// never reaches a log.
std::string OcultarClaves(std::string_view texto);
