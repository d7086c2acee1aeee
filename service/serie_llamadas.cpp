// TModem: incoming calls.
#include "service/serie.h"

void TModem::AtenderLlamada() {
  // Reading the caller and storing the contact come with the call capture.
}

bool TModem::Colgar() {
  ConsultarModem();
  return Comando("ATH", "*");
}
