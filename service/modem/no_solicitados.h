// The unsolicited results the modem listens to (a ring, the caller's number, a new SMS, a
// change of registration), as one table the modem registers on its channel, and how each is
// told from the answer of a query that asks for lines like it.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "service/modem/canal_at.h"

enum class TNoSolicitado {
  kTimbre,    // RING, +CRING: an incoming call rings
  kClip,      // +CLIP: the caller's number (or a withheld one)
  kSmsNuevo,  // +CMTI: a message was stored on the SIM
  kRegistro,  // +CREG:, +CGREG: the registration changed
};

struct TPatronNoSolicitado {
  std::string_view patron;  // how the line begins, or the whole line when `entera`
  bool entera;
  // See TCanalAT::TNoSolicitadoAT::de_la_consulta.
  bool (*de_la_consulta)(std::string_view linea);
  TNoSolicitado tipo;
};

// The table, in the order the lines are matched.
std::span<const TPatronNoSolicitado> NoSolicitadosDelModem();

// Registers the table on `canal`: each unsolicited line goes to `manejador` with its kind.
void RegistrarNoSolicitados(TCanalAT& canal,
                            std::function<void(TNoSolicitado, const std::string&)> manejador);
