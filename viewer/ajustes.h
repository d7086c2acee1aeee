// The viewer's settings: its own ini file beside the program, and the three keys of the
// service's ini file that it reads and writes. Nothing is cached: every call opens the file.
//
// Server names and database paths are kept as written (Linux paths are case-sensitive); they
// are compared in lower case where the check is by name ("localhost", "data.fdb").
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/firebird.h"

// The viewer's ini file: the program's path with the extension ".ini".
std::filesystem::path FicheroIniVisor();

// [general] servidor: the database server's machine; "" when missing or empty.
std::string LeerServidor();
// [general] ruta_datos: the database path on that machine; "data.fdb" when missing or empty
// (written back then).
std::string LeerRutaDatos();
// [general] horas_refresco: hours shown at start; 8 when missing, empty (written back then)
// or not a number (left in the file).
int LeerHorasRefresco();

// What the viewer's ini file holds that it cannot take as written: lines that are no setting,
// unknown sections and keys, bad values with what is used instead; one text each, naming the
// file and the line. `cambiado` says the file's text differs from the one the previous call
// found (true at the first call), so a window shows the findings once for each text of the
// file; standard error (the desktop session's journal) gets them then too. A settings file of
// the viewer's that could not be written back since the previous call comes first, once, with
// the command that mends it (true `cambiado` then too); the viewer goes on with what it read.
struct TRevisionAjustes {
  bool cambiado = false;
  std::vector<std::string> avisos;
};
TRevisionAjustes RevisarIniVisor();

// "localhost" in any letter case: the service runs on this machine and can be controlled.
bool EsServidorLocal(const std::string& servidor);

// The folder of the database path `ruta`, where the service lives: a bare file name such as
// "data.fdb" lies in the viewer's own folder.
std::filesystem::path CarpetaDatos(const std::string& ruta);
// In that folder: the service's ini file, its log folder and its program.
std::filesystem::path FicheroIniServicio(const std::string& ruta);
std::filesystem::path CarpetaLogsServicio(const std::string& ruta);
std::filesystem::path ProgramaServicio(const std::string& ruta);

// [general] nserie of the service's ini file: "" when the file does not exist or the value is
// not 4 characters long; else the value in lower case. The writer writes only into an
// existing file. The three writers throw std::runtime_error when an existing file cannot be
// written, std::invalid_argument for a value holding a line break.
std::string LeerNumeroSerie(const std::string& ruta);
void GrabarNumeroSerie(const std::string& ruta, const std::string& valor);
// [general] email: "" when the file does not exist; else the value in lower case.
std::string LeerEmailAlertas(const std::string& ruta);
void GrabarEmailAlertas(const std::string& ruta, const std::string& valor);
// [modem] debug: false when the file does not exist; true for a non-zero whole number. The
// writer writes "1" or "0", only into an existing file.
bool LeerModoDebug(const std::string& ruta);
void GrabarModoDebug(const std::string& ruta, bool activo);

// How the viewer opens the database: a bare file name (the default "data.fdb") is the
// file in the viewer's folder through the embedded engine; otherwise "servidor:ruta" when
// `servidor` is not empty, `ruta` alone when it is (a relative one taken from the viewer's
// folder, as CarpetaDatos does). The user is always the read-only ORV_VISOR: a [bbdd] usuario
// in the viewer's ini, which the operators write, is ignored (standard error says so once) and
// never written. The password is [bbdd] clave of the viewer's credentials file (masterkey),
// written back when missing (0640 when new). The
// credentials file may be read by the group (the service writes it so for the operators) and
// is narrowed to 0640 when found wider; one that cannot be read or narrowed is left as it
// is, and standard error says why once, while the default password is tried.
orv::DbConnectParams CadenaConexionVisor(const std::string& servidor, const std::string& ruta);

// Every installation number begins with this letter.
inline constexpr char kLetraNumeroSerie = 's';

// Asks the operator (title, question, answer in and out, capitals only, masked); true when
// the answer was accepted ("Aceptar").
using Preguntar = std::function<bool(const std::string& titulo, const std::string& pregunta,
                                     std::string& respuesta, bool mayusculas, bool oculta)>;

// The check before every refresh. True at once unless `servidor` is "localhost"; then the
// service's ini file must exist, and a missing installation number or alert address is asked
// for until given (or the question is cancelled: false, with `razon` saying what is missing;
// an answer that cannot be written also gives false, the write's failure added to `razon`).
bool ComprobarConfiguracion(const std::string& servidor, const std::string& ruta,
                            const Preguntar& preguntar, std::string& razon);

// Caption of messages and questions: the program file's name up to its first dot, every
// letter after the first in lower case ("Visoreventos").
std::string TituloAplicacion();
