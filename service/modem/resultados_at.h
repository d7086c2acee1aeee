// How the lines a terminal sends are told apart: the final results that end a command's
// answer, and the unsolicited results that come whenever the terminal likes (a ring, the
// caller's number, a new SMS) and belong to no command. Pure functions of the line and of
// the command in flight, so the reader and its tests share one table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One AT exchange's answer: its information lines in order and the final result that
// ended it.
struct TRespuestaAT {
  std::vector<std::string> lineas;  // trimmed, in order, final result not included
  std::string final;                // "OK", "ERROR", "+CME ERROR: 10", ">", ...; "" none came
  bool Terminada() const { return !final.empty(); }
  bool Ok() const { return final == "OK"; }
};

enum class TNoSolicitado {
  kNinguno,       // part of an answer (or a stray line nobody asked for)
  kTimbre,        // RING, +CRING: an incoming call rings
  kClip,          // +CLIP: the caller's number (or a withheld one)
  kSmsNuevo,      // +CMTI: a message was stored on the SIM
  kRegistro,      // +CREG:, +CGREG: the registration changed
  kSinPortadora,  // NO CARRIER while no call command runs: the call ended
  kAviso,         // the start-up banner ("Call Ready", "RDY"): ignored
};

// `comando` is the command line in flight ("" when none). A line that a query asks for
// (the "+CLIP: 1,1" of AT+CLIP?, the "+CREG: 0,1" of AT+CREG?) is the query's, not
// unsolicited.
TNoSolicitado ClasificarNoSolicitado(std::string_view linea, std::string_view comando);

// True when `linea` ends the answer to `comando`: OK, ERROR, +CME ERROR: n, +CMS ERROR: n;
// NO CARRIER, BUSY, NO ANSWER, NO DIALTONE and CONNECT only for a call command (ATD, ATA,
// ATO): elsewhere they belong to a call, not to the command. `final_extra` is a maker's
// own final result prefix ("+CPIN:" for WAVECOM), empty when none.
bool EsResultadoFinal(std::string_view linea, std::string_view comando,
                      std::string_view final_extra = {});

// A command that dials, answers or resumes a call.
bool EsComandoDeLlamada(std::string_view comando);

// `texto` (a command, an echo, a log line of the dialogue) with the SIM's codes hidden: every
// run of digits in the arguments of +CPIN=, +CPWD= and +CLCK= becomes "****", so a PIN or PUK
// never reaches a log.
std::string OcultarClaves(std::string_view texto);
