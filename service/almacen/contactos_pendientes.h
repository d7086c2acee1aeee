// Contacts waiting for the database. A captured call has already been hung up, so a contact
// the database cannot take now must not be lost: it waits in "contactos_pendientes.txt"
// beside the program, with the FH and UTC of its capture, and is stored at the next occasion
// in the order it was captured.
//
// The file holds one line per contact, printable ASCII only, fields separated by tabs:
//   C <tab> P|R <tab> yyyy-mm-dd hh:nn:ss.zzz <tab> UTC <tab> PUERTO <tab> TER <tab> TEL
// "P" waits to be stored; "R" was refused by the database for its data and is kept only for
// the operator (it never blocks the others). In the three texts every byte outside 0x20..0x7E,
// and the backslash, is written as \xHH ("\x5C" for the backslash itself), so that any number,
// with tabs, line breaks or UTF-8 in it, comes back unchanged. Each contact is added with a
// single write and synced; a last line without its line break is a write cut short by a
// crash and is dropped. The file is rewritten only through a synced temporary file and a
// rename, and removed when nothing is left in it.
//
// Modem threads and the control thread use it at once: a process-wide mutex and an flock on
// "contactos_pendientes.lock" serialise every use.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "service/almacen/contactos_bd.h"

class TFLog;

// One line of the file, as read or about to be written.
enum class Estado { kPendiente, kRechazado, kIlegible };

struct Registro {
  Estado estado = Estado::kPendiente;
  TContacto contacto;
  std::string linea;  // as read, for a line that cannot be understood (kept as it is)
  bool grabado = false;
};

// The line of a record, with its line break; an unreadable one is written back as it was read.
std::string Formatear(const Registro& r);
// A line of the file, without its line break: kIlegible when it is not a record.
Registro Interpretar(std::string_view linea);

// Mails one alert text; empty means EnviarAlerta.
using TAlertaContacto = std::function<void(const std::string&)>;

// The waiting contacts' file, beside the program.
std::filesystem::path RutaContactosPendientes();

// Stores a captured contact, or keeps it waiting: true when the contact is safe (stored, or
// written to the waiting file), false only when neither was possible. While contacts wait, a
// new one queues behind them (the order of capture is kept) and the queue is tried at once.
// A contact the database refuses for its data is kept in the file as refused, logged and
// alerted once. Lines go to `log`, the calling modem's. `grabado`, when given, tells whether
// this contact's row was inserted now.
bool GuardarContacto(const TContacto& c, TFLog& log, const TAlertaContacto& alerta = {},
                     bool* grabado = nullptr);

// GrabarContactoCapturado (declared in contactos_bd.h, beside GrabarLectura) is the modem
// driver's way in: GuardarContacto of the contact captured now.

// Stores the waiting contacts oldest first, removing each one stored; stops at the first the
// database cannot take for now (unreachable, locked) and marks as refused, with one log line
// and one alert, those it refuses for good. Returns how many left the file stored.
int ReintentarPendientes(TFLog& log, const TAlertaContacto& alerta = {});
