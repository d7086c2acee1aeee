#include "service/funciones_datos.h"

#include <array>
#include <exception>
#include <string_view>

#include "common/firebird.h"
#include "common/text.h"
#include "service/config.h"
#include "service/funciones.h"
#include "service/log.h"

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

constexpr int kTimeoutExisteBD = 5;

orv::DbConnectParams ParametrosBD(int timeout_s) {
  const TConfigBD cfg = LeerConfigBD();
  orv::DbConnectParams p;
  p.database = RutaBD();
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

}  // namespace

std::string RutaBD() {
  const std::string ruta = DirectorioPrograma() + "data.fdb";
  const TConfigBD cfg = LeerConfigBD();
  return cfg.servidor.empty() ? ruta : cfg.servidor + ":" + ruta;
}

bool ExisteBD() {
  try {
    orv::DbConnection con = orv::DbConnection::Connect(ParametrosBD(kTimeoutExisteBD));
    con.Close();
    return true;
  } catch (...) {
    return false;
  }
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
  orv::DbConnection con = orv::DbConnection::Connect(ParametrosBD(0));
  if (!ExisteTabla(con, "CONTACTOS")) {
    for (std::string_view sentencia : {kCrearTabla, kCrearGenerador, kCrearTrigger, kCrearIndice}) {
      if (!Ejecuta(con, log, sentencia)) break;
    }
    return;
  }
  if (!ExisteCampo(con, "CONTACTOS", "PUERTO")) {
    if (Ejecuta(con, log, kAnadirPuerto)) log.Add("Añadido campo: \"CONTACTOS\".\"PUERTO\"");
  }
  if (ExisteTablaExacta(con, "CONTACTOS")) RepararEsquema(con, log);
}
