// TModem: network registration, coverage and operator.
#include "common/text.h"
#include "service/modem_helpers.h"
#include "service/serie.h"

void TModem::MedirCobertura() {
  // Registration and signal supervision come with the network supervision.
}

void TModem::LeerOperador() {
  operador.clear();
  if (Terminal("SIMCOM") && Comando("AT+CSPN?", "OK")) operador = OperadorDeCSPN(cad_ant);
  if (operador.empty()) {
    Comando("AT+COPS=3,0", "OK");
    // A bare "+COPS: 0", the answer with no operator in it, has 8 characters and fails the test.
    if (Comando("AT+COPS?", "OK") && cad_ant.size() > 9) {
      operador = OperadorDeCOPS(cad_ant);
      intentos_operador = 0;
    }
  }
  // Counts tries without a name: a name sets it back to 0 below, while a long answer that yields
  // none leaves it at 1.
  ++intentos_operador;
  if (!operador.empty()) {
    operador = orv::ToUpperAscii(orv::Trim(orv::Latin1ToUtf8(operador)));
    if (operador.find("AMENA") != std::string::npos ||
        operador.find("RETEVISION") != std::string::npos)
      operador = "ORANGE";
    intentos_operador = 0;
  }
}
