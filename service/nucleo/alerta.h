// Maintenance alerts. The subsystems that find a fault worth an alert (a terminal that will not
// connect, a contact refused for good, an upload given up) raise it here; only the host knows
// that alerts go by mail, and names the way out once at start. Before that (and in programs
// that name none) an alert goes nowhere, as a mail with no [general] email configured does.
#pragma once

#include <functional>
#include <string>

using TAlerta = std::function<void(const std::string& texto)>;

// Where alerts go from now on, for the whole process; empty: nowhere.
void FijarSalidaAlertas(TAlerta salida);
// Hands `texto` to the way out named last. Never throws.
void Alertar(const std::string& texto);
