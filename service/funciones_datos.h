// The contacts database "data.fdb" beside the program: existence, creation, schema.
#pragma once

#include <string>

class TFLog;

// What the Firebird engine is asked to open: the file beside the program, prefixed by
// "<servidor>:" when [bbdd] servidor names a Firebird server.
std::string RutaBD();
// True when a connection can be opened now (5 s connection time-out). Logs nothing.
bool ExisteBD();
// Creates the database file; false (and a line in `log`) on failure.
bool CrearBD(TFLog& log);
// Creates CONTACTOS with its generator, trigger and index, adds PUERTO to old tables and
// repairs a half-made schema. Throws when the database cannot be reached.
void CompruebaTablas(TFLog& log);
