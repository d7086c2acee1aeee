// TModem: SMS and call forwarding.
#include "service/serie.h"

void TModem::LeerCentroSMS() {
  // The SMS centre is read with the SMS support.
}

void TModem::LeerSMS() {
  // Waiting messages are read with the SMS support.
}

void TModem::LeerDesvios() {
  // Call forwarding is read with the SMS support.
}
