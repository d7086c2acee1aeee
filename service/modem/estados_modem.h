// The numbers the modem driver works with, by name: its icons (the numbers the viewer shows),
// the automaton's states (service/nucleo/estado_modem.h, which the control thread reads too), what
// the port's opening found, the SIM's PIN state and the network registration. Each enumeration
// keeps the number it stands for.
#pragma once

#include <cstdint>

#include "service/nucleo/estado_modem.h"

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

// What opening the port found.
enum class TAperturaPuerto : int16_t {
  kNoExiste = -2,     // the port is not on this machine now
  kContesta = 0,      // opened, and a terminal answers "AT"
  kSinRespuesta = 1,  // opened, and nothing answers
  kOcupado = 2,       // not opened: busy with another process, already open, or stopping
  kSinConexion = 3,   // a port on the network not connected yet: coming up, or failed and
                      // waiting for its next try
};

// The SIM's PIN state as AT+CPIN? gives it.
enum class TEstadoPin : int16_t {
  kBloqueada = -4,    // SIM BLOCK
  kFaltaPuk = -2,     // SIM PUK (or PUK2)
  kFaltaPin = -1,     // SIM PIN (or PIN2)
  kSinSim = 0,        // an ERROR: no SIM, or one that does not answer
  kListo = 1,         // READY
  kDesconocido = 99,  // not asked since the SIM was last forgotten
};

// Network registration status of 27.007 (AT+CREG?, +CREG:).
enum class TRegistroRed : int16_t {
  kSinEstado = -1,  // the answer holds none
  kNoRegistrado = 0,
  kEnCasa = 1,
  kBuscando = 2,  // not registered, searching
  kDenegado = 3,
  kDesconocido = 4,
  kItinerancia = 5,
  kSoloSmsEnCasa = 6,
  kSoloSmsItinerancia = 7,
  kSoloEmergencias = 8,
  kEnCasaSinCsfb = 9,
  kItineranciaSinCsfb = 10,
};
