// The service's files that must survive a crash or a power cut (waiting contacts, accepted
// uploads): their reading and the forms of their fields. Every change to them is synced, and
// so is the folder when a name appears or goes, through platform/durable_file.h. Failures
// throw std::system_error with the file named.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include "common/firebird.h"

[[noreturn]] void FalloSistema(const std::string& que);

// The whole content of `ruta`, a file of the service's own (platform/durable_file.h's
// OwnFile(modo)); nothing when the file does not exist.
std::optional<std::string> LeerFicheroEntero(const std::string& ruta, mode_t modo);

// The local date and time in the records of these files: "yyyy-mm-dd hh:nn:ss.zzz".
std::string TextoFechaHoraRegistro(orv::DbTimestamp t);
// Reads that form back; false for anything else or a date that does not exist.
bool LeerFechaHoraRegistro(std::string_view s, orv::DbTimestamp& t);
// Decimal digits only, all of them used, that fit in an int.
bool DigitosEnteros(std::string_view s, int& valor);
