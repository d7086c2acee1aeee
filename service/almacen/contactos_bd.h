// The contacts database "data.fdb" beside the program: existence, creation, schema, and the
// recording of captured contacts.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/firebird.h"

class TFLog;

// One captured contact: the row of CONTACTOS that records it.
struct TContacto {
  std::string puerto;
  std::string ter;        // the modem's own SIM number (the terminal that was called)
  std::string tel;        // the caller's number
  orv::DbTimestamp fh{};  // local time of the capture, to the millisecond
  int utc = 0;            // offset from UTC in whole hours at that moment, east positive
};

// What the Firebird engine is asked to open: the file beside the program, prefixed by
// "<servidor>:" when [bbdd] servidor names a Firebird server.
std::string RutaBD();
// What a connection to the contacts database is opened with: the path, the configured server
// and credentials.
orv::DbConnectParams ParametrosConexionBD();
// A connection to the contacts database with the configured server and credentials; throws
// orv::DbError when it cannot be opened.
orv::DbConnection ConectarBD();
// True when a connection can be opened now (5 s connection time-out). Logs nothing.
bool ExisteBD();

// Why the database could not be opened, by kind: each kind is worth one line in the log, not
// one per attempt, and only a file that is not there is worth creating.
enum class TFalloBD { kNinguno, kNoExiste, kClave, kInalcanzable, kVersion, kOcupada, kOtro };
TFalloBD ClasificarFalloBD(const std::exception& e);
// "usuario o clave rechazados por el servidor", "servidor de base de datos inalcanzable", ...
std::string TextoFalloBD(TFalloBD fallo);
// What the last ExisteBD of this process found (kNinguno after a success), with the engine's
// message.
TFalloBD UltimoFalloExisteBD(std::string* mensaje = nullptr);
// Creates the database file; false (and a line in `log`) on failure.
bool CrearBD(TFLog& log);
// Creates CONTACTOS with its generator, trigger and index, adds PUERTO to old tables, gives
// every table its change numbers (column CAMBIO, generator GEN_CONTACTOS_CAMBIO, trigger
// CONTACTOS_CAMBIO that also posts the event CONTACTOS, index IDX_CONTACTOS_CAMBIO) and
// repairs a half-made schema. Throws when the database cannot be reached.
void CompruebaTablas(TFLog& log);

// The contact captured now: FH from `reloj` and UTC at that same moment. Note the order of the
// arguments: the caller's number comes before the terminal's.
TContacto NuevoContacto(const std::string& puerto, const std::string& telefono,
                        const std::string& terminal, orv::Clock& reloj = orv::SystemClock());
// Stores a contact captured now as a new row of CONTACTOS. A failure is written to `log` (the
// calling modem's) and gives false.
bool GrabarLectura(const std::string& puerto, const std::string& telefono,
                   const std::string& terminal, TFLog& log, orv::Clock& reloj = orv::SystemClock());
// Why an insert failed: the engine's message, and whether the database refuses this contact
// for good (ErrorDeDatos) rather than for now.
struct TFalloGrabacion {
  std::string mensaje;
  bool rechazado = false;
};
// What the modem driver calls for a captured call: the contact captured now is stored, or kept
// waiting in the file of contactos_pendientes.h when the database cannot take it. True only
// when its row was inserted now; a contact kept waiting counts as not inserted.
bool GrabarContactoCapturado(const std::string& puerto, const std::string& telefono,
                             const std::string& terminal, TFLog& log);
// GrabarLectura of a contact with its own FH and UTC; `fallo`, when given, says why it failed.
bool GrabarContacto(const TContacto& c, TFLog& log, TFalloGrabacion* fallo = nullptr);
// Inserts `c` with its own FH and UTC; throws on failure (orv::DbError from the engine). The
// connection is kept between calls when it goes through a server, and replaced after an error
// (the insert is then tried once more on a fresh one, looking first for the row). With
// `si_no_existe`, a row with the same FH, PUERTO, TER and TEL is taken for this very contact,
// stored by an earlier try whose outcome was lost, and nothing is inserted: the result is false.
bool InsertarContacto(const TContacto& c, bool si_no_existe = false);
// Calls `aviso` (on the inserting thread, which must not wait for it) after every contact
// InsertarContacto stores or finds stored, until the returned handle goes: the send thread listens,
// so it sleeps while nothing waits to go out.
std::shared_ptr<void> AlInsertarContacto(std::function<void()> aviso);
// True when the database refuses the values themselves (too long for a column, not
// convertible): trying again can never store them. Unreachable databases, lock conflicts and
// anything else count as passing.
bool ErrorDeDatos(const std::exception& e);
// "PUERTO='COM3' FH=16.12.2026 10:00:00.042 TER='600111222' TEL='600333444' UTC=1", for logs.
std::string DescribirContacto(const TContacto& c);
