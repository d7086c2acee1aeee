// What the viewer's tests share: a throw-away program folder (the tests' fixture) holding the
// viewer's ini file and a contacts database made by the service's own code, rows put in it,
// screenshots, and a main() that prepares the database engine before anything else.
#pragma once

#include <QApplication>
#include <QPixmap>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/firebird.h"
#include "common/firebird_root.h"
#include "service/almacen/contactos_bd.h"
#include "service/nucleo/log.h"
#include "support/firebird_isolation.h"
#include "support/program_folder.h"

namespace visor_prueba {

namespace fs = std::filesystem;

// The viewer's program folder for one test: VisorEventos, its ini file and, beside them,
// the database and the service's files (the default path "data.fdb" points there), the
// service's program too when a test puts it there (InstallService).
class Carpeta : public orv::test::ProgramFolder {
 public:
  explicit Carpeta(const std::string& ini_visor) : ProgramFolder("VisorEventos") {
    Escribir("VisorEventos", "");  // the program file: its date goes into the caption
    Escribir("VisorEventos.ini", ini_visor);
  }

  fs::path Datos() const { return Data(); }
  // Written whole at once: the viewer's threads read these files while the test runs, and a
  // half-written ini file would read as missing keys (and get them written back).
  void Escribir(const fs::path& nombre, const std::string& texto) const {
    const fs::path destino = path() / nombre;
    fs::create_directories(destino.parent_path());
    const fs::path temporal = destino.string() + ".nuevo";
    std::ofstream(temporal, std::ios::binary | std::ios::trunc) << texto;
    fs::rename(temporal, destino);
  }
  std::string Leer(const fs::path& nombre) const { return ReadFile(nombre); }
  // The database with the service's schema, made the way the service makes it.
  bool CrearBaseDatos() const {
    TFLog log("MAIN");
    if (!CrearBD(log)) return false;
    CompruebaTablas(log);
    return true;
  }
};

inline orv::DbConnection Conectar(const fs::path& datos) {
  orv::DbConnectParams p;
  p.database = datos.string();
  return orv::DbConnection::Connect(p);
}

// A contact received `minutos` minutes before the database's current time; sent (WEB set)
// or not, after `intentos` attempts.
inline void InsertarFila(orv::DbConnection& con, int minutos, const std::string& tel, bool enviado,
                         int intentos) {
  con.Execute(
      "insert into contactos (id, fh, puerto, ter, tel, utc, web, intentos) values "
      "(gen_id(gen_contactos_id, 1), dateadd(cast(? as integer) minute to current_timestamp), "
      "'COM3', '600111222', ?, 1, "
      "case when cast(? as integer) = 1 then current_timestamp end, ?)",
      {-minutos, tel, enviado ? 1 : 0, intentos});
}

// Screenshots for the documentation, only when asked for: tracked files stay as they are.
inline void Captura(QWidget* w, const char* nombre) {
  const char* pedir = std::getenv("ORV_UPDATE_SCREENSHOTS");
  if (!pedir || std::string(pedir) != "1") return;
  QVERIFY(w->grab().save(QString(ORV_DOCS_DIR) + "/" + nombre));
}

}  // namespace visor_prueba

// The database engine's environment must be set before any thread starts.
#define VISOR_PRUEBA_MAIN(Clase)              \
  int main(int argc, char** argv) {           \
    orv::test::IsolateFromMachineServer();    \
    orv::PrepareFirebird();                   \
    QApplication app(argc, argv);             \
    Clase prueba;                             \
    return QTest::qExec(&prueba, argc, argv); \
  }
