#include "service/almacen/contactos_bd.h"

#include <ibase.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/firebird.h"
#include "common/text.h"
#include "service/almacen/conexion_mantenida.h"
#include "service/almacen/usuario_visor.h"
#include "service/nucleo/config.h"
#include "service/nucleo/funciones.h"
#include "service/nucleo/log.h"

namespace {

// The schema of CONTACTOS. These texts are run exactly as written, in this order.
constexpr std::string_view kCrearTabla =
    "CREATE TABLE CONTACTOS (ID BIGINT NOT NULL, FH TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL, "
    "PUERTO VARCHAR(5) DEFAULT NULL, TER VARCHAR(20) NOT NULL, TEL VARCHAR(20) NOT NULL, UTC "
    "INTEGER DEFAULT 0 NOT NULL, WEB TIMESTAMP DEFAULT NULL, IDWEB BIGINT DEFAULT NULL, INTENTOS "
    "INTEGER DEFAULT 0 NOT NULL, CONSTRAINT PK_CONTACTOS PRIMARY KEY (ID))";
constexpr std::string_view kCrearGenerador = "CREATE GENERATOR GEN_CONTACTOS_ID";
constexpr std::string_view kCrearTrigger =
    "CREATE TRIGGER CONTACTOS_BI FOR CONTACTOS ACTIVE BEFORE INSERT POSITION 0 AS BEGIN IF "
    "(NEW.ID IS NULL) THEN NEW.ID = GEN_ID(GEN_CONTACTOS_ID, 1); END";
constexpr std::string_view kCrearIndice = "CREATE INDEX IDX_CONTACTOS ON CONTACTOS (FH,TER,TEL);";
constexpr std::string_view kAnadirPuerto =
    "ALTER TABLE CONTACTOS ADD PUERTO VARCHAR(5) DEFAULT NULL";

// Change numbers, for readers that follow the table (the viewer): every insert, and every
// update of what the send thread changes (WEB, IDWEB, INTENTOS), takes the next number and
// posts the event CONTACTOS, which the server delivers to its listeners at the commit. Rows of
// the last 72 hours (the most a viewer shows) get a number when the step is made; older ones
// keep none until they change. Readers that name their columns are unaffected.
constexpr std::string_view kAnadirCambio = "ALTER TABLE CONTACTOS ADD CAMBIO BIGINT";
constexpr std::string_view kCrearGeneradorCambio = "CREATE GENERATOR GEN_CONTACTOS_CAMBIO";
constexpr std::string_view kNumerarVentana =
    "UPDATE CONTACTOS SET CAMBIO = GEN_ID(GEN_CONTACTOS_CAMBIO, 1) WHERE CAMBIO IS NULL AND FH > "
    "DATEADD(-72 HOUR TO CURRENT_TIMESTAMP)";
constexpr std::string_view kCrearTriggerCambio =
    "CREATE TRIGGER CONTACTOS_CAMBIO FOR CONTACTOS ACTIVE BEFORE INSERT OR UPDATE POSITION 1 AS "
    "BEGIN IF (INSERTING OR NEW.WEB IS DISTINCT FROM OLD.WEB OR NEW.IDWEB IS DISTINCT FROM "
    "OLD.IDWEB OR NEW.INTENTOS IS DISTINCT FROM OLD.INTENTOS) THEN BEGIN NEW.CAMBIO = "
    "GEN_ID(GEN_CONTACTOS_CAMBIO, 1); POST_EVENT 'CONTACTOS'; END END";
constexpr std::string_view kCrearIndiceCambio =
    "CREATE INDEX IDX_CONTACTOS_CAMBIO ON CONTACTOS (CAMBIO)";

constexpr int kTimeoutExisteBD = 5;
// The embedded engine opens the file anew for every check (an attachment kept would hold it
// away from other programs), for one row: a page cache of 64 pages rather than 2048, and no
// garbage collector thread of its own (the readers collect), halve what that opening costs.
// Only the opening attachment's settings count: a check while an insert holds the file open
// takes the engine as it is.
constexpr const char* kMotorExisteBD = "DefaultDbCachePages = 64\nGCPolicy = cooperative\n";

// Values travel as parameters, in the order of the column list: TER before TEL.
constexpr std::string_view kInsertarContacto =
    "insert into contactos (puerto, fh, ter, tel, utc) values (?, ?, ?, ?, ?)";
constexpr std::string_view kExisteContacto =
    "select count(*) from contactos where fh = ? and puerto = ? and ter = ? and tel = ?";

// The database file beside the program, on the configured server if there is one.
std::string RutaBD(const TConfigBD& cfg) {
  const std::string ruta = DirectorioPrograma() + "data.fdb";
  return cfg.servidor.empty() ? ruta : cfg.servidor + ":" + ruta;
}

orv::DbConnectParams ParametrosBD(int timeout_s) {
  const TConfigBD cfg = LeerConfigBD();  // read once for the path and the credentials
  orv::DbConnectParams p;
  p.database = RutaBD(cfg);
  p.user = cfg.usuario;
  p.password = cfg.clave;
  p.connect_timeout_s = timeout_s;
  return p;
}

// Names are compared upper-cased, as the engine folds unquoted names.
bool ExisteNombre(orv::DbConnection& con, std::string_view consulta, const orv::DbParams& nombres) {
  return !con.Query(consulta, nombres).empty();
}

bool ExisteTabla(orv::DbConnection& con, const std::string& tabla) {
  // User tables and views; system relations have RDB$SYSTEM_FLAG 1.
  return ExisteNombre(con,
                      "SELECT 1 FROM RDB$RELATIONS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND "
                      "UPPER(TRIM(RDB$RELATION_NAME)) = ?",
                      {orv::ToUpperAscii(tabla)});
}

// The repair statements name the table unquoted, that is CONTACTOS exactly.
bool ExisteTablaExacta(orv::DbConnection& con, const std::string& tabla) {
  return ExisteNombre(con, "SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = ?", {tabla});
}

bool ExisteCampo(orv::DbConnection& con, const std::string& tabla, const std::string& campo) {
  return ExisteNombre(con,
                      "SELECT 1 FROM RDB$RELATION_FIELDS WHERE UPPER(TRIM(RDB$RELATION_NAME)) = ? "
                      "AND UPPER(TRIM(RDB$FIELD_NAME)) = ?",
                      {orv::ToUpperAscii(tabla), orv::ToUpperAscii(campo)});
}

bool ExisteGenerador(orv::DbConnection& con, const std::string& nombre) {
  return ExisteNombre(con, "SELECT 1 FROM RDB$GENERATORS WHERE UPPER(TRIM(RDB$GENERATOR_NAME)) = ?",
                      {orv::ToUpperAscii(nombre)});
}

bool ExisteTrigger(orv::DbConnection& con, const std::string& nombre) {
  return ExisteNombre(con, "SELECT 1 FROM RDB$TRIGGERS WHERE UPPER(TRIM(RDB$TRIGGER_NAME)) = ?",
                      {orv::ToUpperAscii(nombre)});
}

bool ExisteIndice(orv::DbConnection& con, const std::string& nombre) {
  return ExisteNombre(con, "SELECT 1 FROM RDB$INDICES WHERE UPPER(TRIM(RDB$INDEX_NAME)) = ?",
                      {orv::ToUpperAscii(nombre)});
}

// Runs one schema statement in a transaction of its own; a failure is logged, not thrown.
bool Ejecuta(orv::DbConnection& con, TFLog& log, std::string_view sentencia) {
  try {
    con.Execute(sentencia);
    return true;
  } catch (const std::exception& e) {
    log.Add("Error en CompruebaTablas: " + std::string(e.what()) + "SQL: \"" +
            std::string(sentencia) + "\"");
    return false;
  }
}

// A creation sequence that stopped half-way leaves the table without its generator,
// trigger or index; later reviews make up what is missing.
void RepararEsquema(orv::DbConnection& con, TFLog& log) {
  auto repara = [&](std::string_view sentencia) {
    if (!Ejecuta(con, log, sentencia)) return false;
    log.Add("Reparado esquema: " + std::string(sentencia));
    return true;
  };
  bool generador = ExisteGenerador(con, "GEN_CONTACTOS_ID");
  if (!generador) generador = repara(kCrearGenerador);
  // The trigger draws from the generator: without it, its creation can only fail.
  if (generador && !ExisteTrigger(con, "CONTACTOS_BI")) repara(kCrearTrigger);
  if (!ExisteIndice(con, "IDX_CONTACTOS")) repara(kCrearIndice);
}

// The change numbers' column, generator, trigger and index, each made when missing. On a table
// just created, or with the column added in this call, nothing is logged but failures; parts
// of an earlier step that stopped half-way are logged as mended.
void NumerarCambios(orv::DbConnection& con, TFLog& log, bool tabla_nueva) {
  bool callado = tabla_nueva;
  if (!ExisteCampo(con, "CONTACTOS", "CAMBIO")) {
    if (!Ejecuta(con, log, kAnadirCambio)) return;
    if (!tabla_nueva) log.Add("Añadido campo: \"CONTACTOS\".\"CAMBIO\"");
    callado = true;
  }
  auto haz = [&](std::string_view sentencia) {
    if (!Ejecuta(con, log, sentencia)) return false;
    if (!callado) log.Add("Reparado esquema: " + std::string(sentencia));
    return true;
  };
  if (!ExisteGenerador(con, "GEN_CONTACTOS_CAMBIO") && !haz(kCrearGeneradorCambio)) return;
  // Numbered before the trigger exists, so that the step posts no event for old rows; again
  // at a later try, for rows inserted meanwhile without a number.
  if (!ExisteTrigger(con, "CONTACTOS_CAMBIO") && Ejecuta(con, log, kNumerarVentana))
    haz(kCrearTriggerCambio);
  if (!ExisteIndice(con, "IDX_CONTACTOS_CAMBIO")) haz(kCrearIndiceCambio);
}

// A text value as an SQL literal, quotes doubled; control characters shown as \xHH so that a
// strange number cannot break the log line.
std::string Literal(const std::string& v) {
  std::string r = "'";
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\'') {
      r += "''";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      r += hex;
    } else {
      r += ch;
    }
  }
  return r + "'";
}

// "d.m.yyyy HH:nn:ss.zzz": day and month without leading zeros, milliseconds always three.
std::string FechaHoraContacto(orv::DbTimestamp t) {
  using namespace std::chrono;
  const local_days dia = floor<days>(t);
  const year_month_day ymd{dia};
  const hh_mm_ss hms{t - dia};
  char texto[40];
  std::snprintf(texto, sizeof texto, "%u.%u.%04d %02d:%02d:%02d.%03d",
                static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return texto;
}

orv::DbParams ParametrosContacto(const TContacto& c) {
  return {c.puerto, c.fh, c.ter, c.tel, int32_t{c.utc}};
}

}  // namespace

std::string RutaBD() {
  return RutaBD(LeerConfigBD());
}

orv::DbConnectParams ParametrosConexionBD() {
  return ParametrosBD(0);
}

orv::DbConnection ConectarBD() {
  return orv::DbConnection::Connect(ParametrosBD(0));
}

namespace {

std::mutex g_fallo_mutex;
TFalloBD g_ultimo_fallo = TFalloBD::kNinguno;
std::string g_ultimo_mensaje;

void AnotarFallo(TFalloBD fallo, std::string mensaje) {
  std::lock_guard lock(g_fallo_mutex);
  g_ultimo_fallo = fallo;
  g_ultimo_mensaje = std::move(mensaje);
}

}  // namespace

bool ExisteBD() {
  // Asked every control pass: through a server the connection is kept, and a round trip on it
  // tells the server and the database are still there.
  // Never destroyed, as the insert's (below).
  static TConexionMantenida* comprobacion = new TConexionMantenida;
  try {
    orv::DbConnectParams params = ParametrosBD(kTimeoutExisteBD);
    params.embedded_config = kMotorExisteBD;
    // A connection opened now is the check; one kept from an earlier pass proves nothing
    // until it answers a round trip.
    comprobacion->Usar(params, [](orv::DbConnection& con, TConexionMantenida::Origen origen) {
      if (origen == TConexionMantenida::Origen::kMantenida) con.Query("select 1 from rdb$database");
      return true;
    });
    AnotarFallo(TFalloBD::kNinguno, "");
    return true;
  } catch (const std::exception& e) {
    AnotarFallo(ClasificarFalloBD(e), e.what());
    return false;
  } catch (...) {
    AnotarFallo(TFalloBD::kOtro, "error desconocido");
    return false;
  }
}

TFalloBD UltimoFalloExisteBD(std::string* mensaje) {
  std::lock_guard lock(g_fallo_mutex);
  if (mensaje != nullptr) *mensaje = g_ultimo_mensaje;
  return g_ultimo_fallo;
}

TFalloBD ClasificarFalloBD(const std::exception& e) {
  const auto* db = dynamic_cast<const orv::DbError*>(&e);
  if (db == nullptr) return TFalloBD::kOtro;
  if (db->HasCode(isc_login)) return TFalloBD::kClave;
  if (db->HasCode(isc_network_error) || db->HasCode(isc_net_connect_err))
    return TFalloBD::kInalcanzable;
  if (db->HasCode(isc_bad_protocol) || db->HasCode(isc_wirecrypt_incompatible) ||
      db->HasCode(isc_connect_reject))
    return TFalloBD::kVersion;
  if (db->HasCode(isc_already_opened)) return TFalloBD::kOcupada;
  // The engine reports a missing file as an I/O error of the "open" with the system's text.
  if (db->HasCode(isc_io_error) &&
      std::string_view(db->what()).find("No such file or directory") != std::string_view::npos)
    return TFalloBD::kNoExiste;
  return TFalloBD::kOtro;
}

std::string TextoFalloBD(TFalloBD fallo) {
  switch (fallo) {
    case TFalloBD::kNinguno:
      return "sin fallo";
    case TFalloBD::kNoExiste:
      return "no existe el fichero de la base de datos";
    case TFalloBD::kClave:
      return "usuario o clave rechazados por el servidor de base de datos";
    case TFalloBD::kInalcanzable:
      return "servidor de base de datos inalcanzable";
    case TFalloBD::kVersion:
      return "servidor de base de datos de otra versión o que no admite la conexión";
    case TFalloBD::kOcupada:
      return "la base de datos está abierta por otro proceso";
    case TFalloBD::kOtro:
      return "error al abrir la base de datos";
  }
  return "";
}

bool CrearBD(TFLog& log) {
  std::string ruta;
  try {
    const orv::DbConnectParams p = ParametrosBD(0);
    ruta = p.database;
    orv::DbConnection con = orv::DbConnection::Create(p);
    con.Close();
    return true;
  } catch (const std::exception& e) {
    if (ruta.empty()) ruta = DirectorioPrograma() + "data.fdb";
    log.Add("Error en CrearBD en \"" + ruta + "\": " + e.what());
    return false;
  }
}

void CompruebaTablas(TFLog& log) {
  const orv::DbConnectParams p = ParametrosBD(0);
  orv::DbConnection con = orv::DbConnection::Connect(p);
  if (!ExisteTabla(con, "CONTACTOS")) {
    bool hecho = true;
    for (std::string_view sentencia : {kCrearTabla, kCrearGenerador, kCrearTrigger, kCrearIndice}) {
      if (!(hecho = Ejecuta(con, log, sentencia))) break;
    }
    if (hecho) {
      NumerarCambios(con, log, true);
      CompruebaUsuarioVisor(con, p, log);
    }
    return;
  }
  if (!ExisteCampo(con, "CONTACTOS", "PUERTO")) {
    if (Ejecuta(con, log, kAnadirPuerto)) log.Add("Añadido campo: \"CONTACTOS\".\"PUERTO\"");
  }
  if (ExisteTablaExacta(con, "CONTACTOS")) {
    RepararEsquema(con, log);
    NumerarCambios(con, log, false);
    CompruebaUsuarioVisor(con, p, log);
  }
}

TContacto NuevoContacto(const std::string& puerto, const std::string& telefono,
                        const std::string& terminal, orv::Clock& reloj) {
  const orv::Clock::Wall ahora = reloj.Now();
  TContacto c;
  c.puerto = puerto;
  c.ter = terminal;
  c.tel = telefono;
  c.fh = orv::LocalTimestamp(ahora);
  c.utc = DiferenciaUTC(ahora);
  return c;
}

bool GrabarLectura(const std::string& puerto, const std::string& telefono,
                   const std::string& terminal, TFLog& log, orv::Clock& reloj) {
  return GrabarContacto(NuevoContacto(puerto, telefono, terminal, reloj), log);
}

bool GrabarContacto(const TContacto& c, TFLog& log, TFalloGrabacion* fallo) {
  try {
    InsertarContacto(c);
    return true;
  } catch (const std::exception& e) {
    // The statement, then the values it was given, as they would read written into it.
    const std::string valores = "[" + Literal(c.puerto) + ", " + Literal(FechaHoraContacto(c.fh)) +
                                ", " + Literal(c.ter) + ", " + Literal(c.tel) + ", " +
                                std::to_string(c.utc) + "]";
    log.Add("Error en GrabarLectura: " + std::string(e.what()) + "(SQL: \"" +
            std::string(kInsertarContacto) + " " + valores + "\r\n\")");
    if (fallo != nullptr) {
      fallo->mensaje = e.what();
      fallo->rechazado = ErrorDeDatos(e);
    }
    return false;
  }
}

namespace {

// Contacts are inserted through a kept connection: attaching anew for every call cost a login
// and, on a busy server, up to a second between the ring and the stored row.
TConexionMantenida& Insercion() {
  // Never destroyed: detaching from a static destructor could run after the client library
  // has shut down; at exit the system closes the socket and the server ends the attachment.
  static TConexionMantenida* c = new TConexionMantenida;
  return *c;
}

bool Insertar(orv::DbConnection& con, const TContacto& c, bool si_no_existe) {
  orv::DbTransaction tra = con.Begin();
  if (si_no_existe) {
    const auto filas = tra.Query(kExisteContacto, {c.fh, c.puerto, c.ter, c.tel});
    if (!filas.empty() && orv::AsInt64(filas[0][0]) > 0) return false;
  }
  tra.Execute(kInsertarContacto, ParametrosContacto(c));
  tra.Commit();
  return true;
}

}  // namespace

namespace {

std::mutex g_avisos_mutex;
std::list<std::function<void()>> g_avisos;

void AvisarInsercion() {
  std::lock_guard lock(g_avisos_mutex);
  for (const auto& aviso : g_avisos) aviso();
}

}  // namespace

std::shared_ptr<void> AlInsertarContacto(std::function<void()> aviso) {
  std::lock_guard lock(g_avisos_mutex);
  const auto it = g_avisos.insert(g_avisos.end(), std::move(aviso));
  return std::shared_ptr<void>(nullptr, [it](void*) {
    std::lock_guard lock(g_avisos_mutex);
    g_avisos.erase(it);
  });
}

bool InsertarContacto(const TContacto& c, bool si_no_existe) {
  const bool insertado = Insercion().Usar(
      ParametrosBD(0), [&](orv::DbConnection& con, TConexionMantenida::Origen origen) {
        // An insert whose commit failed on a stale connection is not known to be absent: the
        // fresh connection looks for it first.
        return Insertar(con, c, si_no_existe || origen == TConexionMantenida::Origen::kTrasFallo);
      });
  // Found already stored by a try whose outcome was lost, the row is as new to the send thread.
  AvisarInsercion();
  return insertado;
}

bool ErrorDeDatos(const std::exception& e) {
  const auto* db = dynamic_cast<const orv::DbError*>(&e);
  if (db == nullptr) return false;
  // Class 22 is "data exception": truncation, numeric overflow, bad conversion.
  if (db->sqlstate().rfind("22", 0) == 0) return true;
  for (const int64_t code : {int64_t{isc_arith_except}, int64_t{isc_string_truncation},
                             int64_t{isc_numeric_out_of_range}, int64_t{isc_convert_error}}) {
    if (db->HasCode(code)) return true;
  }
  return false;
}

std::string DescribirContacto(const TContacto& c) {
  return "PUERTO=" + Literal(c.puerto) + " FH=" + FechaHoraContacto(c.fh) +
         " TER=" + Literal(c.ter) + " TEL=" + Literal(c.tel) + " UTC=" + std::to_string(c.utc);
}
