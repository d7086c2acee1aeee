// A modem's automaton state: the driver's, and what the control thread reads of it.
#pragma once

#include <cstdint>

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

// A modem at rest: still looking for a terminal, or stopped for good. A stopping modem that
// has come to rest may be released.
constexpr bool EnReposo(TEstadoModem estado) {
  return estado == TEstadoModem::kBuscando || estado == TEstadoModem::kIncompatible;
}
