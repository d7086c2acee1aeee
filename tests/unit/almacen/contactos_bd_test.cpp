/*
 * Checks how the contacts database is created, reviewed and mended, by running the service's
 * functions on Firebird files and reading the outcome from the system tables and the log. CrearBD
 * makes a file without tables and CompruebaTablas then builds or completes the schema, so they run
 * in that order. Older or damaged schemas are made by running the SQL statements below on a new
 * file, or by dropping objects from a complete one, before the next review. The same statements
 * are the expected text of the repair lines in the log. Several tests review twice to show that a
 * finished schema is left alone.
 */
#include "service/almacen/contactos_bd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/firebird.h"
#include "service/nucleo/funciones.h"
#include "service/nucleo/log.h"
#include "support/program_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using orv::DbConnection;
using orv::DbTimestamp;
using orv::DbValue;

namespace {

// The table without its CAMBIO column. A database built from this statement therefore counts as an
// old one, and the review adds that column.
const std::string kTabla =
    "CREATE TABLE CONTACTOS (ID BIGINT NOT NULL, FH TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL, "
    "PUERTO VARCHAR(5) DEFAULT NULL, TER VARCHAR(20) NOT NULL, TEL VARCHAR(20) NOT NULL, UTC "
    "INTEGER DEFAULT 0 NOT NULL, WEB TIMESTAMP DEFAULT NULL, IDWEB BIGINT DEFAULT NULL, INTENTOS "
    "INTEGER DEFAULT 0 NOT NULL, CONSTRAINT PK_CONTACTOS PRIMARY KEY (ID))";
const std::string kGenerador = "CREATE GENERATOR GEN_CONTACTOS_ID";
// An ID given by the caller is kept; the generator is used just for inserts that leave it null.
const std::string kTrigger =
    "CREATE TRIGGER CONTACTOS_BI FOR CONTACTOS ACTIVE BEFORE INSERT POSITION 0 AS BEGIN IF "
    "(NEW.ID IS NULL) THEN NEW.ID = GEN_ID(GEN_CONTACTOS_ID, 1); END";
// The closing semicolon matters here, because the repair line in the log is compared with this
// text character by character.
const std::string kIndice = "CREATE INDEX IDX_CONTACTOS ON CONTACTOS (FH,TER,TEL);";
// Position 1 runs after CONTACTOS_BI at position 0. IS DISTINCT FROM treats null as a value, so
// WEB going from null to a time counts as a change, where a plain <> would give null and miss it.
const std::string kTriggerCambio =
    "CREATE TRIGGER CONTACTOS_CAMBIO FOR CONTACTOS ACTIVE BEFORE INSERT OR UPDATE POSITION 1 AS "
    "BEGIN IF (INSERTING OR NEW.WEB IS DISTINCT FROM OLD.WEB OR NEW.IDWEB IS DISTINCT FROM "
    "OLD.IDWEB OR NEW.INTENTOS IS DISTINCT FROM OLD.INTENTOS) THEN BEGIN NEW.CAMBIO = "
    "GEN_ID(GEN_CONTACTOS_CAMBIO, 1); POST_EVENT 'CONTACTOS'; END END";
const std::string kIndiceCambio = "CREATE INDEX IDX_CONTACTOS_CAMBIO ON CONTACTOS (CAMBIO)";
// The password in the credentials file. The tests of failed creation also search the log line for
// it, since an error message must not carry it.
const std::string kSecreto = "Zq9-secreto";

// Each test gets its own program folder, hence its own data.fdb.
class FuncionesDatosTest : public testing::Test {
 protected:
  void SetUp() override { folder_.WriteCred("[bbdd]\nclave=" + kSecreto + "\n"); }

  // Built from the test folder and not from RutaBD, so that the two can be compared.
  std::string Ruta() const { return (folder_.path() / "data.fdb").string(); }
  // Opens a new connection at each call, apart from those of the service, so a check made through
  // it sees what was really committed.
  DbConnection Conectar() const {
    orv::DbConnectParams p;
    p.database = Ruta();
    p.password = kSecreto;
    return DbConnection::Connect(p);
  }
  std::vector<std::string> Log() const { return folder_.LogLines("MAIN"); }
  // A database made by the service, with `sentencias` run on it.
  void Preparar(const std::vector<std::string>& sentencias) {
    // ASSERT_TRUE returns from the function it stands in, which is why this helper returns void
    // and does its work in this order.
    ASSERT_TRUE(CrearBD(log_));
    DbConnection con = Conectar();
    for (const auto& s : sentencias) con.Execute(s);
  }
  // The system tables pad names with blanks, which the SQL comparison ignores, so the plain name
  // matches. It must be in upper case, as Firebird stores unquoted names that way.
  bool Existe(const char* consulta, const std::string& nombre) {
    return !Conectar().Query(consulta, {nombre}).empty();
  }
  bool ExisteTrigger() {
    return Existe("SELECT 1 FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME = ?", "CONTACTOS_BI");
  }
  bool ExisteIndice() {
    return Existe("SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME = ?", "IDX_CONTACTOS");
  }

  // The folder is declared before the log: members are built in this order and destroyed in
  // reverse, so the folder is there for as long as the log is.
  orv::test::ProgramFolder folder_;
  TFLog log_{"MAIN"};
};

TEST_F(FuncionesDatosTest, RutaBDIsTheFileBesideTheProgramOrOnTheServer) {
  EXPECT_EQ(RutaBD(), DirectorioPrograma() + "data.fdb");
  EXPECT_EQ(RutaBD(), Ruta());
  // The new credentials take effect at the next call. With a server set, the path gets the
  // "host/port:" prefix of a Firebird connection string.
  folder_.WriteCred("[bbdd]\nservidor=127.0.0.1/1\nclave=" + kSecreto + "\n");
  EXPECT_EQ(RutaBD(), "127.0.0.1/1:" + Ruta());
  // Nobody listens on port 1: no database, and nothing said about it.
  EXPECT_FALSE(ExisteBD());
  EXPECT_TRUE(Log().empty());
}

TEST_F(FuncionesDatosTest, NewDatabaseGetsItsFormatAndTheWholeSchema) {
  EXPECT_FALSE(ExisteBD());
  // Asking whether the database exists must not create it.
  EXPECT_FALSE(fs::exists(Ruta()));
  // Without a database to connect to, the review throws. A schema statement that fails is logged
  // instead, as the test with the leftover generator shows.
  EXPECT_THROW(CompruebaTablas(log_), std::exception);
  ASSERT_TRUE(CrearBD(log_));
  EXPECT_TRUE(fs::exists(Ruta()));
  EXPECT_TRUE(ExisteBD());
  CompruebaTablas(log_);
  // Building the whole schema on a new file is not a repair and leaves no line in the log.
  EXPECT_TRUE(Log().empty());

  DbConnection con = Conectar();
  // Both system tables hold a single row, so the cross join gives exactly one.
  const auto db = con.Query(
      "SELECT M.MON$PAGE_SIZE, M.MON$SQL_DIALECT, TRIM(D.RDB$CHARACTER_SET_NAME) FROM "
      "MON$DATABASE M CROSS JOIN RDB$DATABASE D")[0];
  EXPECT_EQ(orv::AsInt64(db[0]), 8192);
  // In dialect 3 double quotes mark names, which the quoted lower-case table of a later test
  // relies on.
  EXPECT_EQ(orv::AsInt64(db[1]), 3);
  EXPECT_EQ(db[2], DbValue{std::string("ISO8859_1")});

  // Columns: name, type code (RDB$FIELD_TYPE), length in characters, NOT NULL, default.
  struct Columna {
    const char* nombre;
    int tipo;
    int longitud;
    bool not_null;
    const char* por_defecto;
  };
  // The codes go with the types of the CREATE TABLE above: 16 is BIGINT, 35 TIMESTAMP, 37 VARCHAR
  // and 8 INTEGER. "DEFAULT NULL" and "" are different here, because Firebird keeps the text of a
  // default as it was written and nothing when there was none.
  const Columna esperadas[] = {
      {"ID", 16, 0, true, ""},
      {"FH", 35, 0, true, "DEFAULT CURRENT_TIMESTAMP"},
      {"PUERTO", 37, 5, false, "DEFAULT NULL"},
      {"TER", 37, 20, true, ""},
      {"TEL", 37, 20, true, ""},
      {"UTC", 8, 0, true, "DEFAULT 0"},
      {"WEB", 35, 0, false, "DEFAULT NULL"},
      {"IDWEB", 16, 0, false, "DEFAULT NULL"},
      {"INTENTOS", 8, 0, true, "DEFAULT 0"},
      {"CAMBIO", 16, 0, false, ""},
  };
  // The table's own facts are in RDB$RELATION_FIELDS and the type in RDB$FIELDS, joined through
  // the field source. COALESCE stands in for the nulls of columns without a length, flag or
  // default, and the default's text is a blob, so it is cast to compare as a string. The order by
  // position lines the rows up with the expected list.
  const auto columnas = con.Query(
      "SELECT TRIM(RF.RDB$FIELD_NAME), F.RDB$FIELD_TYPE, COALESCE(F.RDB$CHARACTER_LENGTH, 0), "
      "COALESCE(RF.RDB$NULL_FLAG, 0), COALESCE(CAST(RF.RDB$DEFAULT_SOURCE AS VARCHAR(100)), ''), "
      "TRIM(F.RDB$CHARACTER_SET_ID) FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON "
      "F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE WHERE RF.RDB$RELATION_NAME = 'CONTACTOS' ORDER BY "
      "RF.RDB$FIELD_POSITION");
  // The loop indexes the expected list by the number of rows read, so a different count has to
  // stop the test here.
  ASSERT_EQ(columnas.size(), std::size(esperadas));
  for (size_t i = 0; i < columnas.size(); ++i) {
    const Columna& c = esperadas[i];
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(columnas[i][0], DbValue{std::string(c.nombre)});
    EXPECT_EQ(orv::AsInt64(columnas[i][1]), c.tipo);
    EXPECT_EQ(orv::AsInt64(columnas[i][2]), c.longitud);
    EXPECT_EQ(orv::AsInt64(columnas[i][3]) == 1, c.not_null);
    EXPECT_EQ(columnas[i][4], DbValue{std::string(c.por_defecto)});
    // Text columns take the database's default character set, ISO8859_1 (21).
    if (c.tipo == 37) {
      // TRIM turns the numeric identifier into text, hence the comparison with a string.
      EXPECT_EQ(columnas[i][5], DbValue{std::string("21")});
    }
  }

  const auto pk = con.Query(
      "SELECT TRIM(C.RDB$CONSTRAINT_NAME), TRIM(S.RDB$FIELD_NAME) FROM RDB$RELATION_CONSTRAINTS C "
      "JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = C.RDB$INDEX_NAME WHERE "
      "C.RDB$RELATION_NAME = 'CONTACTOS' AND C.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY'");
  // The join gives one row for each column of the key, so a single row also means a key of one
  // column.
  ASSERT_EQ(pk.size(), 1u);
  EXPECT_EQ(pk[0], (orv::DbRow{std::string("PK_CONTACTOS"), std::string("ID")}));

  const auto gen = con.Query(
      "SELECT RDB$GENERATOR_INCREMENT FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME = "
      "'GEN_CONTACTOS_ID'");
  ASSERT_EQ(gen.size(), 1u);
  EXPECT_EQ(orv::AsInt64(gen[0][0]), 1);

  // Type 1 is BEFORE INSERT.
  const auto trg = con.Query(
      "SELECT TRIM(RDB$RELATION_NAME), RDB$TRIGGER_TYPE, RDB$TRIGGER_SEQUENCE, "
      "COALESCE(RDB$TRIGGER_INACTIVE, 0) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME = "
      "'CONTACTOS_BI'");
  ASSERT_EQ(trg.size(), 1u);
  EXPECT_EQ(trg[0][0], DbValue{std::string("CONTACTOS")});
  EXPECT_EQ(orv::AsInt64(trg[0][1]), 1);
  // Sequence 0 puts the ID trigger ahead of the one that gives change numbers.
  EXPECT_EQ(orv::AsInt64(trg[0][2]), 0);
  EXPECT_EQ(orv::AsInt64(trg[0][3]), 0);

  const auto idx = con.Query(
      "SELECT TRIM(I.RDB$RELATION_NAME), COALESCE(I.RDB$UNIQUE_FLAG, 0), "
      "COALESCE(I.RDB$INDEX_TYPE, 0), TRIM(S.RDB$FIELD_NAME) FROM RDB$INDICES I JOIN "
      "RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = I.RDB$INDEX_NAME WHERE I.RDB$INDEX_NAME = "
      "'IDX_CONTACTOS' ORDER BY S.RDB$FIELD_POSITION");
  // Segments are collected in index order, since an index on the same columns in another order
  // would be a different one.
  std::vector<std::string> segmentos;
  for (const auto& r : idx) {
    EXPECT_EQ(r[0], DbValue{std::string("CONTACTOS")});
    EXPECT_EQ(orv::AsInt64(r[1]), 0);  // not unique
    EXPECT_EQ(orv::AsInt64(r[2]), 0);  // ascending
    segmentos.push_back(orv::AsString(r[3]));
  }
  EXPECT_EQ(segmentos, (std::vector<std::string>{"FH", "TER", "TEL"}));

  // Nothing else was made.
  EXPECT_EQ(orv::AsInt64(con.Query("SELECT COUNT(*) FROM RDB$RELATIONS WHERE "
                                   "COALESCE(RDB$SYSTEM_FLAG, 0) = 0")[0][0]),
            1);
  con.Close();

  // Reviewing a complete schema again changes and logs nothing.
  CompruebaTablas(log_);
  EXPECT_TRUE(Log().empty());
}

TEST_F(FuncionesDatosTest, CrearBDOnAnExistingFileFailsAndNamesIt) {
  ASSERT_TRUE(CrearBD(log_));
  EXPECT_FALSE(CrearBD(log_));
  const auto lineas = Log();
  ASSERT_EQ(lineas.size(), 1u);
  // The line must open with the full path of the file and go on with a reason, which is why its
  // length is compared with that of the prefix below.
  const std::string prefijo = "Error en CrearBD en \"" + Ruta() + "\": ";
  EXPECT_EQ(lineas[0].rfind(prefijo, 0), 0u) << lineas[0];
  EXPECT_GT(lineas[0].size(), prefijo.size());
  EXPECT_EQ(lineas[0].find(kSecreto), std::string::npos);
  // The first database is intact.
  EXPECT_TRUE(ExisteBD());
}

TEST_F(FuncionesDatosTest, CrearBDInAMissingFolderFails) {
  folder_.WriteCred("[bbdd]\nusuario=sysdba\nclave=" + kSecreto + "\n");
  fs::create_directories(folder_.path() / "data.fdb");  // a folder where the file should be
  // A folder in the file's place gives the same kind of failure as an existing database: false as
  // the result and one log line naming the path.
  EXPECT_FALSE(CrearBD(log_));
  const auto lineas = Log();
  ASSERT_EQ(lineas.size(), 1u) << testing::PrintToString(lineas);
  EXPECT_EQ(lineas[0].rfind("Error en CrearBD en \"" + Ruta() + "\": ", 0), 0u) << lineas[0];
  EXPECT_EQ(lineas[0].find(kSecreto), std::string::npos);
}

TEST_F(FuncionesDatosTest, OldTableGainsPuertoOnce) {
  std::string antigua = kTabla;
  // 32 is the length of the erased text, comma and final blank included, so the statement stays
  // valid without the column.
  antigua.erase(antigua.find("PUERTO VARCHAR(5) DEFAULT NULL, "), 32);
  // The row is stored before the review, to show that adding columns keeps it and leaves its
  // PUERTO null.
  Preparar({antigua, kGenerador, kTrigger, kIndice,
            "INSERT INTO CONTACTOS (TER, TEL) VALUES ('600000001', '600000002')"});
  CompruebaTablas(log_);
  EXPECT_EQ(Log(), (std::vector<std::string>{"Añadido campo: \"CONTACTOS\".\"PUERTO\"",
                                             "Añadido campo: \"CONTACTOS\".\"CAMBIO\""}));
  const auto filas = Conectar().Query("SELECT PUERTO, TER FROM CONTACTOS");
  ASSERT_EQ(filas.size(), 1u);
  EXPECT_TRUE(orv::IsNull(filas[0][0]));
  CompruebaTablas(log_);
  // Still the two lines of the first review: a column that is there is not added again.
  EXPECT_EQ(Log().size(), 2u);
}

TEST_F(FuncionesDatosTest, TableNamedInLowerCaseIsRecognised) {
  std::string minusculas = kTabla;
  // The quotes make Firebird keep the name in lower case. The review must find the table whatever
  // its case, or it would create a second CONTACTOS beside it.
  minusculas.replace(minusculas.find("CONTACTOS"), 9, "\"contactos\"");
  minusculas.replace(minusculas.find("PK_CONTACTOS"), 12, "PK_MINUSCULAS");
  Preparar({minusculas});
  CompruebaTablas(log_);
  EXPECT_TRUE(Log().empty());
  // Objects with system flag 0 are the user's own, so a count of one means no other table was
  // made.
  EXPECT_EQ(orv::AsInt64(Conectar().Query("SELECT COUNT(*) FROM RDB$RELATIONS WHERE "
                                          "COALESCE(RDB$SYSTEM_FLAG, 0) = 0")[0][0]),
            1);
  // A table found under this name is left as it is, even without trigger, generator or index.
  EXPECT_FALSE(ExisteTrigger());
}

TEST_F(FuncionesDatosTest, GeneratorWithoutTableStopsCreationThenNextReviewMends) {
  // With no table the review starts a full creation. It makes the table, then fails on the
  // generator that already exists and stops there, before the trigger and the index.
  Preparar({kGenerador});
  CompruebaTablas(log_);
  auto lineas = Log();
  ASSERT_EQ(lineas.size(), 1u);
  const std::string inicio = "Error en CompruebaTablas: ";
  const std::string fin = "SQL: \"" + kGenerador + "\"";
  EXPECT_EQ(lineas[0].rfind(inicio, 0), 0u) << lineas[0];
  // Something must stand between the fixed start and the quoted statement, namely the reason.
  // Stopping here also keeps the subtraction in the next line from wrapping below zero on a short
  // line.
  ASSERT_GT(lineas[0].size(), inicio.size() + fin.size());
  EXPECT_EQ(lineas[0].substr(lineas[0].size() - fin.size()), fin);
  // The table stays although the statement after it failed, and this is what lets the next review
  // take the path of mending instead of creating.
  EXPECT_TRUE(Existe("SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = ?", "CONTACTOS"));
  EXPECT_FALSE(ExisteTrigger());
  EXPECT_FALSE(ExisteIndice());

  CompruebaTablas(log_);
  lineas = Log();
  // The first line is the error of the earlier review. The repairs follow in the order trigger,
  // index, new column, and the generator is not among them because it was already there.
  EXPECT_EQ(
      std::vector<std::string>(lineas.begin() + 1, lineas.end()),
      (std::vector<std::string>{"Reparado esquema: " + kTrigger, "Reparado esquema: " + kIndice,
                                "Añadido campo: \"CONTACTOS\".\"CAMBIO\""}));
  EXPECT_TRUE(ExisteTrigger());
  EXPECT_TRUE(ExisteIndice());
  CompruebaTablas(log_);
  EXPECT_EQ(Log().size(), 4u);
}

TEST_F(FuncionesDatosTest, HalfMadeSchemasAreMended) {
  // The trigger is dropped before the generator it uses, as Firebird refuses to drop an object
  // others depend on. The repairs run the other way, generator first.
  const struct {
    const char* caso;
    std::vector<std::string> quitar;
    std::vector<std::string> reparado;
  } casos[] = {
      {"no trigger", {"DROP TRIGGER CONTACTOS_BI"}, {kTrigger}},
      {"no index", {"DROP INDEX IDX_CONTACTOS"}, {kIndice}},
      {"no generator",
       {"DROP TRIGGER CONTACTOS_BI", "DROP GENERATOR GEN_CONTACTOS_ID"},
       {kGenerador, kTrigger}},
      {"table alone",
       {"DROP TRIGGER CONTACTOS_BI", "DROP GENERATOR GEN_CONTACTOS_ID", "DROP INDEX IDX_CONTACTOS"},
       {kGenerador, kTrigger, kIndice}},
      {"no change trigger", {"DROP TRIGGER CONTACTOS_CAMBIO"}, {kTriggerCambio}},
      {"no change index", {"DROP INDEX IDX_CONTACTOS_CAMBIO"}, {kIndiceCambio}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    orv::test::ProgramFolder carpeta;  // a database of its own
    TFLog log("MAIN");
    ASSERT_TRUE(CrearBD(log));
    // The schema is completed first, so what the next review logs comes just from the objects
    // dropped below.
    CompruebaTablas(log);
    {
      orv::DbConnectParams p;
      p.database = RutaBD();
      DbConnection con = DbConnection::Connect(p);
      for (const auto& s : c.quitar) con.Execute(s);
    }
    CompruebaTablas(log);
    std::vector<std::string> esperado;
    for (const auto& s : c.reparado) esperado.push_back("Reparado esquema: " + s);
    // The whole log is compared, so a repair too many, a missing one or another order fails the
    // case.
    EXPECT_EQ(carpeta.LogLines("MAIN"), esperado);
    // The mended schema numbers rows again.
    orv::DbConnectParams p;
    p.database = RutaBD();
    DbConnection con = DbConnection::Connect(p);
    // No ID is given, so the insert succeeds only if trigger and generator work together again;
    // the column is NOT NULL.
    con.Execute("INSERT INTO CONTACTOS (TER, TEL) VALUES ('1', '2')");
    EXPECT_FALSE(orv::IsNull(con.Query("SELECT ID FROM CONTACTOS")[0][0]));
  }
}

// The change number follows what the send thread changes: every insert takes the next one, and
// so does an update of WEB, IDWEB or INTENTOS; an update of anything else keeps it.
TEST_F(FuncionesDatosTest, RowsTakeAChangeNumberAtInsertAndAtEveryChangeOfTheirUpload) {
  // No statements are needed: this just creates the file, and the review then builds the current
  // schema.
  Preparar({});
  CompruebaTablas(log_);
  DbConnection con = Conectar();
  // Reads the stored number anew at each call. A missing row makes at() throw instead of reading
  // past the end.
  const auto cambio = [&](int64_t id) {
    return orv::AsInt64(con.Query("SELECT CAMBIO FROM CONTACTOS WHERE ID = ?", {id}).at(0).at(0));
  };
  con.Execute("INSERT INTO CONTACTOS (PUERTO, TER, TEL) VALUES ('COM3', '600000001', '1')");
  con.Execute("INSERT INTO CONTACTOS (PUERTO, TER, TEL) VALUES ('COM3', '600000001', '2')");
  const int64_t primero = cambio(1);
  EXPECT_GT(cambio(2), primero);
  const struct {
    const char* sentencia;
    bool cambia;
  } casos[] = {
      {"UPDATE CONTACTOS SET INTENTOS = INTENTOS + 1 WHERE ID = 1", true},
      {"UPDATE CONTACTOS SET WEB = CURRENT_TIMESTAMP, IDWEB = 7 WHERE ID = 1", true},
      {"UPDATE CONTACTOS SET IDWEB = 8 WHERE ID = 1", true},
      {"UPDATE CONTACTOS SET TEL = '3' WHERE ID = 1", false},
      {"UPDATE CONTACTOS SET INTENTOS = INTENTOS WHERE ID = 1", false},
      {"UPDATE CONTACTOS SET CAMBIO = 1 WHERE ID = 1", false},  // set by hand: kept as given
  };
  // Holds the highest number given so far, which is that of the second row, the last one inserted.
  int64_t antes = cambio(2);
  for (const auto& c : casos) {
    SCOPED_TRACE(c.sentencia);
    const int64_t previo = cambio(1);
    con.Execute(c.sentencia);
    if (c.cambia) {
      // The new number must pass those of all rows, not just the row's own old one. If the inserts
      // took 1 and 2, the first update of row 1 gives it 3. A reader that remembers the highest
      // number seen can then find the change.
      EXPECT_GT(cambio(1), antes);
      antes = cambio(1);
    } else if (std::string_view(c.sentencia).find("CAMBIO =") == std::string_view::npos) {
      // The trigger compares values and not the columns named in the statement, so setting
      // INTENTOS to itself is no change.
      EXPECT_EQ(cambio(1), previo);
    } else {
      // None of the watched columns differs here, so the trigger leaves the given number alone.
      EXPECT_EQ(cambio(1), 1);
    }
  }
  EXPECT_TRUE(Log().empty());
}

// A database made before change numbers existed gets them once: rows and IDs kept, the rows
// of the last 72 hours numbered, older ones left without; then the service's own statements,
// those of earlier versions too, go on working, while a reader holds the table open.
TEST_F(FuncionesDatosTest, OldDatabaseGainsChangeNumbersOnce) {
  Preparar({kTabla, kGenerador, kTrigger, kIndice});
  {
    DbConnection con = Conectar();
    const DbTimestamp ahora = orv::LocalTimestamp(system_clock::now());
    const auto insertar = [&](DbTimestamp fh) {
      con.Execute(
          "insert into contactos (puerto, fh, ter, tel, utc) values (?, ?, ?, ?, ?)",
          {std::string("COM3"), fh, std::string("600000001"), std::string("699"), int32_t{1}});
    };
    // The three rows get the IDs 1 to 3. With a window of 72 hours, the one from 100 hours ago
    // falls outside and the other two inside.
    insertar(ahora - hours(100));
    insertar(ahora - hours(2));
    insertar(ahora - minutes(1));
  }
  DbConnection lector = Conectar();
  orv::DbTransaction lectura = lector.Begin(true);
  // The count makes the transaction really use the table. It stays open until the commit after the
  // review, so the new column has to be added while another connection is reading.
  EXPECT_EQ(lectura.Query("SELECT COUNT(*) FROM CONTACTOS").at(0).at(0), DbValue{int64_t{3}});

  CompruebaTablas(log_);
  EXPECT_EQ(Log(), (std::vector<std::string>{"Añadido campo: \"CONTACTOS\".\"CAMBIO\""}));
  lectura.Commit();
  DbConnection con = Conectar();
  auto filas = con.Query("SELECT ID, CAMBIO FROM CONTACTOS ORDER BY ID");
  ASSERT_EQ(filas.size(), 3u);
  EXPECT_EQ(orv::AsInt64(filas[0][0]), 1);
  EXPECT_TRUE(orv::IsNull(filas[0][1]));  // older than any window
  EXPECT_FALSE(orv::IsNull(filas[1][1]));
  EXPECT_FALSE(orv::IsNull(filas[2][1]));
  // Each row gets a number of its own; one shared value would not let a reader tell the rows apart
  // by it.
  EXPECT_NE(filas[1][1], filas[2][1]);
  EXPECT_TRUE(Existe("SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME = ?", "IDX_CONTACTOS_CAMBIO"));

  CompruebaTablas(log_);
  EXPECT_EQ(Log().size(), 1u);
  // The statements earlier versions run: the insert, the send thread's two updates.
  con.Execute("insert into contactos (puerto, fh, ter, tel, utc) values (?, ?, ?, ?, ?)",
              {std::string("COM4"), orv::LocalTimestamp(system_clock::now()),
               std::string("600000001"), std::string("698"), int32_t{1}});
  // Row 1 was left without a number by the review, and this change gives it its first.
  con.Execute("update contactos set intentos = intentos + 1 where id = ?", {int64_t{1}});
  con.Execute("update contactos set web = current_timestamp, idweb = ? where id = ?",
              {int64_t{55}, int64_t{2}});
  filas = con.Query("SELECT ID, CAMBIO FROM CONTACTOS ORDER BY CAMBIO DESC");
  ASSERT_EQ(filas.size(), 4u);
  // Highest number first means latest change first: row 2 was updated last, row 1 before it, and
  // row 4 was inserted before both. Row 3 still has the number from the review and comes at the
  // end.
  EXPECT_EQ(orv::AsInt64(filas[0][0]), 2);
  EXPECT_EQ(orv::AsInt64(filas[1][0]), 1);
  EXPECT_EQ(orv::AsInt64(filas[2][0]), 4);
}

TEST_F(FuncionesDatosTest, RowsGetIdsDefaultsAndLatin1Text) {
  Preparar({});
  CompruebaTablas(log_);
  DbConnection con = Conectar();
  // The half second shows that fractions survive storing and reading.
  const DbTimestamp fh = local_days{2024y / 3 / 1} + 10h + 500ms;
  // Quotes and SQL inside a value must come back unchanged, as the text is passed as a parameter
  // and never becomes part of the statement.
  const std::string comillas = "x';DROP TABLE T;--\"";
  // The lower bound is rounded down to the second and the upper one raised by one. A default time
  // stored without its fraction, such as 10:00:00 for 10:00:00.9, still falls between them.
  const DbTimestamp antes = floor<seconds>(orv::LocalTimestamp(system_clock::now()));
  con.Execute("INSERT INTO CONTACTOS (PUERTO, FH, TER, TEL, UTC) VALUES (?, ?, ?, ?, ?)",
              {std::string("COM3"), fh, std::string("Ñandú"), comillas, int32_t{-3}});
  // In Firebird an empty string is not null, so the NOT NULL columns accept it and it is read back
  // as empty.
  con.Execute("INSERT INTO CONTACTOS (TER, TEL) VALUES (?, ?)", {std::string(""), std::string("")});
  const DbTimestamp despues = orv::LocalTimestamp(system_clock::now()) + 1s;
  const auto filas = con.Query(
      "SELECT ID, FH, PUERTO, TER, TEL, UTC, WEB, IDWEB, INTENTOS, OCTET_LENGTH(TER) FROM "
      "CONTACTOS ORDER BY ID");
  ASSERT_EQ(filas.size(), 2u);
  // A step of 0 reads the generator without moving it. The value 2 shows that the two rows used
  // one number each.
  const auto gen = con.Query("SELECT GEN_ID(GEN_CONTACTOS_ID, 0) FROM RDB$DATABASE")[0][0];
  EXPECT_EQ(filas[0][0], DbValue{int64_t{1}});
  EXPECT_EQ(filas[1][0], DbValue{int64_t{2}});
  EXPECT_EQ(gen, DbValue{int64_t{2}});
  EXPECT_EQ(filas[0][1], DbValue{fh});
  const DbTimestamp servidor = orv::AsTimestamp(filas[1][1]);
  EXPECT_LE(antes, servidor);
  EXPECT_LE(servidor, despues);
  EXPECT_EQ(filas[0][2], DbValue{std::string("COM3")});
  EXPECT_TRUE(orv::IsNull(filas[1][2]));
  EXPECT_EQ(filas[0][3], DbValue{std::string("Ñandú")});
  // In UTF-8 the same word would take 7 bytes, as Ñ and ú need two each. The comparison above
  // shows that the client still gets it back as UTF-8.
  EXPECT_EQ(orv::AsInt64(filas[0][9]), 5);  // one byte a character: Latin-1
  EXPECT_EQ(filas[0][4], DbValue{comillas});
  EXPECT_EQ(filas[1][3], DbValue{std::string("")});
  EXPECT_EQ(filas[0][5], DbValue{int32_t{-3}});
  EXPECT_EQ(filas[1][5], DbValue{int32_t{0}});
  for (const auto& f : filas) {
    EXPECT_TRUE(orv::IsNull(f[6]));
    EXPECT_TRUE(orv::IsNull(f[7]));
    EXPECT_EQ(f[8], DbValue{int32_t{0}});
  }
  // Longer than the column: refused, nothing stored.
  EXPECT_THROW(con.Execute("INSERT INTO CONTACTOS (PUERTO, TER, TEL) VALUES (?, '1', '2')",
                           {std::string("COM100")}),
               orv::DbError);
  // "COM100" has 6 characters and PUERTO holds 5. The value is not shortened to fit, and the count
  // stays at the two earlier rows.
  EXPECT_EQ(orv::AsInt64(con.Query("SELECT COUNT(*) FROM CONTACTOS")[0][0]), 2);
}

}  // namespace
