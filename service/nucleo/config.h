// Readers of the service's ini file "_OrvServContactoGSM.ini" beside the program, and of
// its credentials file "_OrvServContactoGSM.cred" (mode 0600, the service's user only), which
// holds the passwords and every setting that decides where one is sent: [smtp] servidor,
// puerto, usuario, ca_fichero, clave and [bbdd] servidor, usuario, clave. Those keys are never
// taken from the ini, which the operators may edit: a value found there is ignored, and told
// of once in the main log and the journal (without the value).
//
// Every reader opens the file anew (nothing is cached) and writes back what it must. A write
// that fails (a file of root's after an administrator's edit, a read-only or full disk,
// something else at its name) throws nothing: the reader gives what it read and the defaults,
// the main log and the journal get one line naming the file, the reason and the command that
// mends it, and the next read tries again (the line comes again only after a write went
// through). The first write into a missing or blank ini
// lays out every key of the service's sections with its default and a comment. Each time the
// ini's text differs from the one last read, what in it the readers cannot take as written
// (lines that are no setting, unknown sections and keys, bad values and what is used instead)
// is told once, line by line, in the main log and the journal. A file larger than
// orv::kIniFileMaxSize is neither read nor written: readers that fill what they are given leave it
// as it is, the others give their defaults, and the main log gets one line about it (again only
// after a good read).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orv {
struct IniKeySpec;
}

// The service's settings, one row per key (common/ini_check.h), which its readers, the fresh
// ini and README.md's tables follow: the ini's own sections in the order a fresh file lists
// them, and the credentials file's keys.
std::span<const orv::IniKeySpec> ClavesIni();
std::span<const orv::IniKeySpec> ClavesCredenciales();
// The default of a whole-number key of either table; std::logic_error for a key of neither.
int32_t DefectoNumerico(const char* seccion, const char* clave);

// The modem settings of section [modem]. Modem threads read the fields one by one
// while the control thread reloads them, hence atomics.
struct TConfigModem {
  std::atomic<int32_t> max_intentos_conexion{0};
  std::atomic<int32_t> comm_baudios{0};
  std::atomic<int32_t> intervalo_aut{0};
  std::atomic<int32_t> retardo_at{0};
  std::atomic<int32_t> plazo_sms{0};
  std::atomic<bool> check_no_creg{false};
  std::atomic<bool> check_control_cobertura{false};
  std::atomic<int32_t> mincobertura{0};
  std::atomic<int32_t> minutos_cobertura{0};
  std::atomic<bool> Check_reconex{false};
  std::atomic<bool> check_nodesvios{false};
  std::atomic<bool> Check_descolgar{false};
  std::atomic<bool> check_sim{false};
  std::atomic<int32_t> segundos_sim{0};
  std::atomic<bool> Check_rx_mensajes{false};
  std::atomic<bool> debug{false};
  // Seconds a connection to a terminal on the network may take (read with the others, never
  // written back).
  std::atomic<int32_t> plazo_conexion{DefectoNumerico("modem", "plazo_conexion")};
};

struct TConfigWeb {
  std::string dominio;
  std::string ip_ardena, ip_borel, ip_caldis;
  std::string ns_ardena, ns_borel, ns_caldis;
  // Limits of one upload, in seconds: to connect, and for a whole HTTP exchange.
  int32_t plazo_conexion = DefectoNumerico("web", "plazo_conexion");
  int32_t plazo_peticion = DefectoNumerico("web", "plazo_peticion");
};

// All but plazo_envio (ini) from the credentials file.
struct TConfigSmtp {
  std::string servidor;
  int32_t puerto = DefectoNumerico("smtp", "puerto");
  std::string usuario;
  std::string ca_fichero;
  // Seconds for one whole SMTP exchange (connection apart).
  int32_t plazo_envio = DefectoNumerico("smtp", "plazo_envio");
  std::string clave;  // never log it
};

// All from the credentials file.
struct TConfigBD {
  std::string servidor;  // empty: the machine's server, else the embedded engine
  std::string usuario;   // default "sysdba"
  std::string clave;     // never log it
};

std::filesystem::path RutaIni();           // executable path with extension ".ini"
std::filesystem::path RutaCredenciales();  // executable path with extension ".cred"

std::string LeerNSerie();  // four characters in lower case, or empty
std::string LeerEmail();
bool LeerRevisarBBDD();
std::string LeerVersionAnterior(const std::string& version_actual);
// [general] dias_logs: days of daily logs kept (0 keeps them all); its default when missing.
int32_t LeerDiasLogs();
void LeerConfigModem(TConfigModem& config);
void LeerPuertosExcluir(std::vector<std::string>& lista);
int32_t LeerMaxIntentosEnvio();

TConfigWeb LeerConfigWeb();
// Both write the missing keys of their section back: into the credentials file, and
// [smtp] plazo_envio into the ini.
TConfigSmtp LeerConfigSmtp();
TConfigBD LeerConfigBD();
// Section [puertos]: (port name, device path) pairs in file order, names as written.
std::vector<std::pair<std::string, std::string>> LeerPuertos();
// Adds to [puertos], in one locked read-modify-write, the (name, device) entries `nuevas`
// chooses from the section as it is then; returns the entries written (none when the file
// is refused for its size).
using TEntradasPuertos = std::vector<std::pair<std::string, std::string>>;
TEntradasPuertos AnadirPuertos(
    const std::function<TEntradasPuertos(const TEntradasPuertos&)>& nuevas);
