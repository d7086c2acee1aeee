// The viewer's settings and its configuration check, each test inside its own throw-away
// program folder with the viewer's program path "VisorEventos".
#include "viewer/ajustes.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QObject>
#include <QStringList>
#include <QTest>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/ini_file.h"
#include "platform/program_path.h"
#include "support/program_folder.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Marks a file that is absent, which a table could not tell from an empty file if it used empty
// text for both.
const QString kSinFichero = QStringLiteral("<sin fichero>");
const QString kCancelar = QStringLiteral("<cancelar>");
const QString kPreguntaNumero = QStringLiteral("Número de serie:");
const QString kPreguntaEmail = QStringLiteral("Email de alertas:");

std::string S(const QString& q) {
  return q.toStdString();
}

QString Q(const fs::path& p) {
  return QString::fromStdString(p.string());
}

// Creates the folders on the way, so a row with a subfolder needs no preparation. A file that is
// already there is emptied and refilled but keeps its mode, which matters to the tests that look
// at permissions afterwards.
void Escribir(const fs::path& ruta, const std::string& texto) {
  fs::create_directories(ruta.parent_path());
  std::ofstream(ruta, std::ios::binary | std::ios::trunc) << texto;
}

QString Leer(const fs::path& ruta) {
  return QString::fromStdString(orv::test::ReadWholeFile(ruta));
}

// Includes the setuid, setgid and sticky bits. A file that cannot be looked at gives 0, so a
// comparison with a real mode fails instead of passing by chance.
mode_t Modo(const fs::path& ruta) {
  struct stat st {};
  if (::stat(ruta.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// What is written to std::cerr while it lives, as lines.
class CapturaError {
 public:
  // From here on std::cerr writes into texto_, so an object of this class has to be created before
  // the calls whose warnings it should see.
  CapturaError() : antes_(std::cerr.rdbuf(texto_.rdbuf())) {}
  // The old buffer goes back before texto_ is destroyed; otherwise std::cerr would keep pointing
  // at a dead buffer.
  ~CapturaError() { std::cerr.rdbuf(antes_); }
  // Gives what was captured since construction and clears nothing, so later checks in a test
  // compare running totals.
  QStringList Lineas() const {
    return QString::fromStdString(texto_.str()).split('\n', Qt::SkipEmptyParts);
  }

 private:
  // Must stay declared before antes_: members are initialised in this order, and the initialiser
  // of antes_ already uses the buffer of texto_.
  std::ostringstream texto_;
  std::streambuf* antes_;
};

// Every entry under `carpeta`, relative and sorted: shows files a reader must not create.
QStringList Contenido(const fs::path& carpeta) {
  QStringList nombres;
  for (const auto& e : fs::recursive_directory_iterator(carpeta)) {
    nombres << QString::fromStdString(fs::relative(e.path(), carpeta).string());
  }
  // Directory iteration has no fixed order; without sorting, the comparisons would depend on the
  // file system.
  nombres.sort();
  return nombres;
}

// A `Preguntar` that plays a script of answers (kCancelar: the operator cancels) and records
// the questions. A script that runs out cancels too, so a check that asks once too often
// fails on the recorded questions instead of hanging.
struct Guion {
  explicit Guion(QStringList r) : respuestas(std::move(r)) {}

  QStringList respuestas;
  QStringList preguntas;
  int siguiente = 0;
  bool llamada_correcta = true;  // title, empty answer box, both options off

  // The returned function points back to this object, so the script must stay alive and in place
  // while the check runs; its record is read afterwards.
  Preguntar Funcion() {
    return [this](const std::string& titulo, const std::string& pregunta, std::string& respuesta,
                  bool mayusculas, bool oculta) {
      preguntas << QString::fromStdString(pregunta);
      // The title is the one TituloAplicacion makes from the program path set in init:
      // "VisorEventos" becomes "Visoreventos". A wrong call is only noted here, and the test looks
      // at the flag once the check has returned.
      if (titulo != "Visoreventos" || !respuesta.empty() || mayusculas || oculta) {
        llamada_correcta = false;
      }
      if (siguiente >= respuestas.size() || respuestas[siguiente] == kCancelar) {
        ++siguiente;
        // The answer is filled in even on a cancel, so a caller that looks at the text and not at
        // the returned false is caught.
        respuesta = "no se usa";
        return false;
      }
      respuesta = S(respuestas[siguiente++]);
      return true;
    };
  }
};

}  // namespace

// QtTest runs the private slots one by one, and a slot ending in _data supplies the rows of the
// slot with the same name. init and cleanup run around each row as well, so a row never sees files
// left by another. Helpers belong above the slots section, where QtTest does not take them for
// tests.
class AjustesTest : public QObject {
  Q_OBJECT

 private:
  fs::path dir_;

  fs::path IniVisor() const { return dir_ / "VisorEventos.ini"; }
  fs::path CredVisor() const { return dir_ / "VisorEventos.cred"; }
  // An empty `sub` puts the file directly in the program folder, where a database path without a
  // folder leads.
  fs::path IniServicio(const QString& sub = {}) const {
    return dir_ / S(sub) / "_OrvServContactoGSM.ini";
  }
  // A path of the table: "~" stands for the program folder.
  fs::path Ruta(const QString& texto) const {
    // Only a leading "~" is replaced, and the result is not normalised: "~/../otra" keeps its
    // "..". Since paths are compared as text, the code under test has to keep it too.
    std::string t = S(texto);
    if (t.rfind('~', 0) == 0) t = dir_.string() + t.substr(1);
    return fs::path(t);
  }

 private slots:
  void init() {
    // The folder comes first because the program path is built from it. No program file is
    // created: the settings are found from the path alone, and the tests that list the folder rely
    // on it starting empty.
    dir_ = orv::test::UniqueTempFolder("ajustes");
    orv::OverrideExecutablePath(dir_ / "VisorEventos");
  }
  void cleanup() {
    // The override outlives a test unless it is cleared, and would then point into a deleted
    // folder. The error_code form keeps a failed removal from throwing out of cleanup.
    orv::OverrideExecutablePath({});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void primerArranqueCreaSoloRutaYHoras() {
    QCOMPARE(QString::fromStdString(LeerServidor()), QString());
    QVERIFY(!fs::exists(IniVisor()));  // servidor is never written back
    QCOMPARE(QString::fromStdString(LeerRutaDatos()), QStringLiteral("data.fdb"));
    QCOMPARE(LeerHorasRefresco(), 8);
    // The order of the keys follows the order of the reads: ruta_datos was asked for first, and a
    // reader writes its default back when it finds no value.
    QCOMPARE(Leer(IniVisor()),
             QStringLiteral("[general]\nruta_datos=data.fdb\nhoras_refresco=8\n"));
    // A second start finds them and writes nothing more.
    QCOMPARE(QString::fromStdString(LeerRutaDatos()), QStringLiteral("data.fdb"));
    QCOMPARE(LeerHorasRefresco(), 8);
    // The lock file comes with the first write-back and stays behind, so it is part of the
    // expected contents.
    QCOMPARE(Contenido(dir_), QStringList({"VisorEventos.ini", "VisorEventos.ini.lock"}));
  }

  void iniVisor_data() {
    QTest::addColumn<QString>("antes");
    QTest::addColumn<QString>("servidor");
    QTest::addColumn<QString>("ruta");
    QTest::addColumn<int>("horas");
    QTest::addColumn<QString>("despues");

    // An empty value counts as a missing one and is filled in on its own line, except servidor,
    // which stays empty.
    QTest::newRow("claves vacías")
        << "[general]\nservidor=\nruta_datos=\nhoras_refresco=\n"
        << ""
        << "data.fdb" << 8 << "[general]\nservidor=\nruta_datos=data.fdb\nhoras_refresco=8\n";
    // A value that is present but unusable is not corrected: 8 is used for this run and "doce"
    // stays in the file for the operator to see.
    QTest::newRow("horas no numéricas se quedan")
        << "[general]\nruta_datos=/srv/Datos/DATA.fdb\nhoras_refresco=doce\n"
        << ""
        << "/srv/Datos/DATA.fdb" << 8
        << "[general]\nruta_datos=/srv/Datos/DATA.fdb\nhoras_refresco=doce\n";
    // Sections and keys match in any case and blanks around a value are dropped, but the value
    // keeps its own capitals. With nothing missing, the file must stay the same byte for byte.
    QTest::newRow("valores tal como se escribieron")
        << "[General]\nServidor = DbHost \nRUTA_DATOS=Datos/Data.FDB\nhoras_refresco=24\n"
        << "DbHost"
        << "Datos/Data.FDB" << 24
        << "[General]\nServidor = DbHost \nRUTA_DATOS=Datos/Data.FDB\nhoras_refresco=24\n";
    // Added lines take the line ending the file already uses; a plain "\n" here would leave it
    // mixed.
    QTest::newRow("CRLF se mantiene")
        << "[general]\r\nservidor=LocalHost\r\n"
        << "LocalHost"
        << "data.fdb" << 8
        << "[general]\r\nservidor=LocalHost\r\nruta_datos=data.fdb\r\n"
           "horas_refresco=8\r\n";
    // A missing section is added at the end after a blank line, and the comment and the other
    // section stay untouched.
    QTest::newRow("otras secciones intactas")
        << "; visor\n[bbdd]\nusuario=lector\n"
        << ""
        << "data.fdb" << 8
        << "; visor\n[bbdd]\nusuario=lector\n\n[general]\nruta_datos=data.fdb\nhoras_refresco=8\n";
  }
  void iniVisor() {
    QFETCH(QString, antes);
    QFETCH(QString, servidor);
    QFETCH(QString, ruta);
    QFETCH(int, horas);
    QFETCH(QString, despues);
    Escribir(IniVisor(), S(antes));

    QCOMPARE(QString::fromStdString(LeerServidor()), servidor);
    QCOMPARE(QString::fromStdString(LeerRutaDatos()), ruta);
    QCOMPARE(LeerHorasRefresco(), horas);
    QCOMPARE(Leer(IniVisor()), despues);
  }

  // A viewer ini that cannot be read gives the defaults, and the failed write-back is no error
  // (a directory in its place: root reads any file whatever its mode).
  void iniVisorIlegibleDaLosValoresPorDefecto() {
    fs::create_directories(IniVisor());
    QCOMPARE(QString::fromStdString(LeerServidor()), QString());
    QCOMPARE(QString::fromStdString(LeerRutaDatos()), QStringLiteral("data.fdb"));
    QCOMPARE(LeerHorasRefresco(), 8);
    const orv::DbConnectParams p = CadenaConexionVisor("", "data.fdb");
    QCOMPARE(QString::fromStdString(p.user), QStringLiteral("ORV_VISOR"));
    // The directory must still be there: a write-back that cleared the way for its own file would
    // fail this.
    QVERIFY(fs::is_directory(IniVisor()));
  }

  // What the viewer's file holds and it cannot take as written: told once for each text of
  // the file, in the window (file name) and on standard error (whole path).
  void revisionIniVisor_data() {
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QStringList>("avisos");
    const QString f = QStringLiteral("VisorEventos.ini, línea ");
    // An empty ruta_datos is no finding, since its default simply applies, and 72 is the last
    // value inside the range.
    QTest::newRow("todo entendido")
        << "; visor\n[general]\nservidor = LocalHost\nruta_datos=\nhoras_refresco=72\n"
           "[bbdd]\nusuario=lector\n"
        << QStringList();
    QTest::newRow("horas no numéricas")
        << "[general]\nhoras_refresco=doce\n"
        << QStringList{f + "2: \"horas_refresco=doce\": no es un número entero: se usa 8"};
    // A number out of range is brought to the nearest limit, so 500 gives 72, while text that is
    // no number falls back to the default 8. The CR of the line ending must not show up in the
    // quoted text.
    QTest::newRow("horas fuera de rango")
        << "[general]\r\nhoras_refresco=500\r\n"
        << QStringList{f + "2: \"horas_refresco=500\": fuera de rango (de 1 a 72): se usa 72"};
    QTest::newRow("sección mal escrita, línea sin '='")
        << "[genral]\nservidor=localhost\n[general]\nruta_datos /srv/data.fdb\n"
        << QStringList{f + "1: \"[genral]\": sección desconocida [genral]: se ignora con sus "
                           "claves (¿[general]?)",
                       f + "4: \"ruta_datos /srv/data.fdb\": línea sin '=' (se escribe "
                           "clave=valor): se ignora"};
    QTest::newRow("clave mal escrita")
        << "[general]\nservdor=localhost\n"
        << QStringList{f +
                       "2: \"servdor=localhost\": clave desconocida en [general]: se ignora "
                       "(¿servidor?)"};
    // In this section the value of an unknown key is left out of the message, since a password
    // typed into the wrong file would otherwise reach the window and standard error.
    QTest::newRow("nada de [bbdd] se muestra")
        << "[bbdd]\nclave=s3creta\n"
        << QStringList{f + "2: \"clave=(no se muestra)\": clave desconocida en [bbdd]: se ignora"};
  }
  void revisionIniVisor() {
    QFETCH(QString, ini);
    QFETCH(QStringList, avisos);
    Escribir(IniVisor(), S(ini));
    // The findings of one call, after "1 " when the file changed since the previous one.
    const auto revisar = [] {
      const TRevisionAjustes r = RevisarIniVisor();
      QStringList l{r.cambiado ? "1" : "0"};
      for (const std::string& a : r.avisos) l << QString::fromStdString(a);
      return l;
    };
    const CapturaError captura;
    // The first look at a file counts as a change even when there is nothing to tell; the second,
    // with the same text, gives neither the flag nor the findings.
    QCOMPARE(revisar(), QStringList{"1"} + avisos);
    QCOMPARE(revisar(), QStringList{"0"});
    QStringList en_error;
    // Swaps the file name at the start of the finding for the whole path and puts the program's
    // title in front: "VisorEventos.ini, línea 2: ..." becomes "Visoreventos:
    // <folder>/VisorEventos.ini, línea 2: ...".
    for (const QString& a : avisos)
      en_error << "Visoreventos: " + Q(IniVisor()) + a.mid(QString("VisorEventos.ini").size());
    QCOMPARE(captura.Lineas(), en_error);
    QVERIFY(!captura.Lineas().join("").contains("s3creta"));

    // Changed: told again, once.
    Escribir(IniVisor(), S(ini) + "; otra línea\n");
    // The new comment goes at the end, so the line numbers in the findings stay the same and the
    // whole list can be compared again.
    QCOMPARE(revisar(), QStringList{"1"} + avisos);
    QCOMPARE(revisar(), QStringList{"0"});
    QCOMPARE(captura.Lineas(), en_error + en_error);
  }

  // A settings file the viewer cannot write back stops nothing: the defaults are used, the
  // window and standard error say once which file, why and the command that mends it, and the
  // write is tried again at every read; once one goes through, a later failure is told again.
  void iniQueNoSePuedeEscribir() {
    fs::create_directory(IniVisor());  // something that is no file: no write goes through
    const CapturaError captura;
    const QString aviso = "No se puede escribir el fichero de configuración " + Q(IniVisor()) + ":";
    // Three rounds of two reads make six failed write-backs, for which a single line is expected
    // on standard error below.
    for (int lectura = 0; lectura < 3; ++lectura) {
      QCOMPARE(LeerRutaDatos(), std::string("data.fdb"));
      QCOMPARE(LeerHorasRefresco(), 8);
    }
    // The failure met by the readers reaches the window through this call; the next one is quiet
    // again although the directory is still in the way.
    TRevisionAjustes r = RevisarIniVisor();
    QVERIFY(r.cambiado);
    QCOMPARE(r.avisos.size(), size_t{1});
    const QString texto = QString::fromStdString(r.avisos[0]);
    QVERIFY2(texto.startsWith(aviso), qPrintable(texto));
    QVERIFY2(texto.contains("El visor sigue con lo leído y los valores por defecto. Para "
                            "arreglarlo: chown "),
             qPrintable(texto));
    QVERIFY2(texto.contains("chmod 0664 " + Q(IniVisor())), qPrintable(texto));
    QCOMPARE(captura.Lineas().filter(aviso).size(), 1);
    r = RevisarIniVisor();
    QVERIFY(!r.cambiado);
    QVERIFY(r.avisos.empty());

    // With the way free, one read is enough to create the file, and that success arms the warning
    // again. The second directory therefore brings the count to 2, not to one line per failed
    // read.
    fs::remove(IniVisor());
    QCOMPARE(LeerRutaDatos(), std::string("data.fdb"));
    QVERIFY(fs::is_regular_file(IniVisor()));
    fs::remove(IniVisor());
    fs::create_directory(IniVisor());
    QCOMPARE(LeerRutaDatos(), std::string("data.fdb"));
    QCOMPARE(captura.Lineas().filter(aviso).size(), 2);
  }

  void servidorLocal_data() {
    QTest::addColumn<QString>("servidor");
    QTest::addColumn<bool>("local");
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("mayúsculas") << "LocalHost" << true;
    QTest::newRow("vacío") << "" << false;
    QTest::newRow("dirección") << "127.0.0.1" << false;
    QTest::newRow("prefijo") << "localhost2" << false;
    QTest::newRow("remoto") << "dbhost" << false;
  }
  void servidorLocal() {
    QFETCH(QString, servidor);
    QFETCH(bool, local);
    QCOMPARE(EsServidorLocal(S(servidor)), local);
  }

  // A path without a folder leads to the program folder, whatever the file is called; a relative
  // folder is taken from the program folder and not from the current directory.
  void carpetas_data() {
    QTest::addColumn<QString>("ruta");
    QTest::addColumn<QString>("carpeta");
    QTest::newRow("data.fdb") << "data.fdb"
                              << "~";
    QTest::newRow("DATA.FDB") << "DATA.FDB"
                              << "~";
    QTest::newRow("otro nombre suelto") << "Otra.fdb"
                                        << "~";
    QTest::newRow("absoluta") << "/var/x/data.fdb"
                              << "/var/x";
    QTest::newRow("absoluta con mayúsculas") << "/srv/Datos/DATA.FDB"
                                             << "/srv/Datos";
    QTest::newRow("relativa") << "Datos/data.fdb"
                              << "~/Datos";
    QTest::newRow("relativa hacia arriba") << "../otra/data.fdb"
                                           << "~/../otra";
  }
  void carpetas() {
    QFETCH(QString, ruta);
    QFETCH(QString, carpeta);
    const fs::path esperada = Ruta(carpeta);
    QCOMPARE(Q(CarpetaDatos(S(ruta))), Q(esperada));
    QCOMPARE(Q(FicheroIniServicio(S(ruta))), Q(esperada / "_OrvServContactoGSM.ini"));
    QCOMPARE(Q(CarpetaLogsServicio(S(ruta))), Q(esperada / "logs"));
    QCOMPARE(Q(ProgramaServicio(S(ruta))), Q(esperada / "_OrvServContactoGSM"));
  }

  // Without the service's ini file the readers give their defaults and the writers create
  // nothing, not even a lock file; a missing folder is no error either.
  void sinIniServicioNadaSeEscribe() {
    // The first path has its folder but no ini file, the second not even the folder; both must
    // pass through readers and writers without an exception.
    for (const std::string ruta : {"data.fdb", "nohay/data.fdb"}) {
      QCOMPARE(QString::fromStdString(LeerNumeroSerie(ruta)), QString());
      QCOMPARE(QString::fromStdString(LeerEmailAlertas(ruta)), QString());
      QCOMPARE(LeerModoDebug(ruta), false);
      GrabarNumeroSerie(ruta, "s123");
      GrabarEmailAlertas(ruta, "a@b.es");
      GrabarModoDebug(ruta, true);
    }
    QCOMPARE(Contenido(dir_), QStringList());
  }

  // A stored number is taken when it has exactly four characters and is given back in lower case;
  // any other length reads as empty, as if it were not defined. The first letter is not checked
  // here, only when the operator types a new number.
  void numeroSerie_data() {
    QTest::addColumn<QString>("fichero");
    QTest::addColumn<QString>("leido");
    QTest::newRow("sin clave") << "[general]\nemail=a@b.es\n"
                               << "";
    QTest::newRow("vacío") << "[general]\nnserie=\n"
                           << "";
    QTest::newRow("4 caracteres") << "[general]\nnserie=s123\n"
                                  << "s123";
    QTest::newRow("mayúsculas") << "[general]\nnserie=S1A2\n"
                                << "s1a2";
    QTest::newRow("otra letra no se mira") << "[general]\nnserie=x999\n"
                                           << "x999";
    QTest::newRow("3 caracteres") << "[general]\nnserie=s12\n"
                                  << "";
    QTest::newRow("5 caracteres") << "[general]\nnserie=s1234\n"
                                  << "";
    // Characters count, not bytes: "ñ" takes two.
    QTest::newRow("4 caracteres, 5 bytes") << "[general]\nnserie=sñ12\n"
                                           << "sñ12";
    QTest::newRow("3 caracteres, 4 bytes") << "[general]\nnserie=sñ1\n"
                                           << "";
    QTest::newRow("en otra sección") << "[modem]\nnserie=s123\n"
                                     << "";
  }
  void numeroSerie() {
    QFETCH(QString, fichero);
    QFETCH(QString, leido);
    Escribir(IniServicio(), S(fichero));
    QCOMPARE(QString::fromStdString(LeerNumeroSerie("data.fdb")), leido);
    QCOMPARE(Leer(IniServicio()), fichero);  // the viewer never writes back
  }

  void email_data() {
    QTest::addColumn<QString>("fichero");
    QTest::addColumn<QString>("leido");
    QTest::newRow("sin clave") << "[general]\nnserie=s123\n"
                               << "";
    QTest::newRow("vacío") << "[general]\nemail=\n"
                           << "";
    QTest::newRow("minúsculas") << "[general]\nemail=Alertas@Empresa.ES\n"
                                << "alertas@empresa.es";
    QTest::newRow("sin arroba no se mira") << "[general]\nemail=nadie\n"
                                           << "nadie";
    // Several addresses stay one text: the ";" is kept, the outer blanks go and capitals become
    // lower case.
    QTest::newRow("varios") << "[general]\nemail= a@b.es;C@D.ES \n"
                            << "a@b.es;c@d.es";
  }
  void email() {
    QFETCH(QString, fichero);
    QFETCH(QString, leido);
    Escribir(IniServicio(), S(fichero));
    QCOMPARE(QString::fromStdString(LeerEmailAlertas("data.fdb")), leido);
    QCOMPARE(Leer(IniServicio()), fichero);
  }

  // Any whole number other than 0 turns debug on, negative and hexadecimal ones included (0x10 is
  // 16). Text that is no whole number, such as "1.5", reads as off, and the key counts only inside
  // [modem].
  void modoDebug_data() {
    QTest::addColumn<QString>("fichero");
    QTest::addColumn<bool>("activo");
    QTest::newRow("sin clave") << "[modem]\ncomm_baudios=115200\n" << false;
    QTest::newRow("0") << "[modem]\ndebug=0\n" << false;
    QTest::newRow("1") << "[modem]\ndebug=1\n" << true;
    QTest::newRow("7") << "[modem]\ndebug=7\n" << true;
    QTest::newRow("-1") << "[modem]\ndebug=-1\n" << true;
    QTest::newRow("hexadecimal") << "[modem]\ndebug=0x10\n" << true;
    QTest::newRow("texto") << "[modem]\ndebug=si\n" << false;
    QTest::newRow("decimal") << "[modem]\ndebug=1.5\n" << false;
    QTest::newRow("vacío") << "[modem]\ndebug=\n" << false;
    QTest::newRow("en general") << "[general]\ndebug=1\n" << false;
  }
  void modoDebug() {
    QFETCH(QString, fichero);
    QFETCH(bool, activo);
    Escribir(IniServicio(), S(fichero));
    QCOMPARE(LeerModoDebug("data.fdb"), activo);
  }

  // Switched twice, debug mode comes back to where it was; only the value's bytes change.
  void modoDebugDosVeces_data() {
    QTest::addColumn<QString>("fichero");
    QTest::addColumn<QString>("primero");
    QTest::addColumn<QString>("segundo");
    // [modem] is the last section and ends with a line break, so a key added to it lands at the
    // very end of the file.
    const char* resto = "[general]\nnserie=s123\n\n[modem]\ncomm_baudios=115200\n";
    QTest::newRow("apagado") << QString(resto) + "debug=0\n"
                             << QString(resto) + "debug=1\n"
                             << QString(resto) + "debug=0\n";
    // The writer knows only 0 and 1: a 7 read as on is switched off to 0 and comes back as 1. The
    // mode returns to where it was, not the digit.
    QTest::newRow("7 es encendido") << QString(resto) + "debug=7\n"
                                    << QString(resto) + "debug=0\n"
                                    << QString(resto) + "debug=1\n";
    QTest::newRow("sin clave") << QString(resto) << QString(resto) + "debug=1\n"
                               << QString(resto) + "debug=0\n";
  }
  void modoDebugDosVeces() {
    QFETCH(QString, fichero);
    QFETCH(QString, primero);
    QFETCH(QString, segundo);
    // The ini goes into "Datos" because the service's file is looked for beside the database, and
    // the path used below has that folder.
    Escribir(IniServicio("Datos"), S(fichero));
    const std::string ruta = "Datos/data.fdb";

    const bool inicial = LeerModoDebug(ruta);
    GrabarModoDebug(ruta, !inicial);
    QCOMPARE(LeerModoDebug(ruta), !inicial);
    QCOMPARE(Leer(IniServicio("Datos")), primero);
    GrabarModoDebug(ruta, inicial);
    QCOMPARE(LeerModoDebug(ruta), inicial);
    QCOMPARE(Leer(IniServicio("Datos")), segundo);
  }

  void grabarNumeroYEmail() {
    // The stored number has five characters and would read as empty, yet the writer must replace
    // it on its line instead of adding a second key. The email is missing and goes to the end of
    // the section, with the file's CRLF.
    Escribir(IniServicio(), "[general]\r\nnserie=s1234\r\nversion=1.0.0.1\r\n");
    GrabarNumeroSerie("DATA.FDB", "s777");
    GrabarEmailAlertas("DATA.FDB", "ops@empresa.com");
    QCOMPARE(
        Leer(IniServicio()),
        QStringLiteral("[general]\r\nnserie=s777\r\nversion=1.0.0.1\r\nemail=ops@empresa.com\r\n"));
    QCOMPARE(QString::fromStdString(LeerNumeroSerie("data.fdb")), QStringLiteral("s777"));
    QCOMPARE(QString::fromStdString(LeerEmailAlertas("data.fdb")),
             QStringLiteral("ops@empresa.com"));
  }

  // A service ini file that exists but cannot be written: the writers say so.
  void grabarFallidoLanza() {
    // A directory at the ini's path exists but cannot be written as a file. This differs from a
    // missing ini, where the writers return quietly, so a caller has to be ready for the
    // exception.
    fs::create_directories(IniServicio());
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, GrabarNumeroSerie("data.fdb", "s123"));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, GrabarModoDebug("data.fdb", true));
  }

  // data.fdb without a folder, in any case, is the database in the program folder and is opened
  // directly even when a server is named. Other paths get the server in front, and a relative one
  // is then passed on as written, since it is the server that resolves it. Without a server, a
  // relative path starts at the program folder.
  void cadenaConexion_data() {
    QTest::addColumn<QString>("servidor");
    QTest::addColumn<QString>("ruta");
    QTest::addColumn<QString>("base");
    QTest::newRow("data.fdb sin servidor") << ""
                                           << "data.fdb"
                                           << "~/data.fdb";
    QTest::newRow("data.fdb con servidor") << "dbhost"
                                           << "data.fdb"
                                           << "~/data.fdb";
    QTest::newRow("data.fdb en localhost") << "localhost"
                                           << "data.fdb"
                                           << "~/data.fdb";
    QTest::newRow("DATA.FDB tal cual") << "dbhost"
                                       << "DATA.FDB"
                                       << "~/DATA.FDB";
    QTest::newRow("absoluta con servidor") << "dbhost"
                                           << "/var/x/data.fdb"
                                           << "dbhost:/var/x/data.fdb";
    QTest::newRow("absoluta sin servidor") << ""
                                           << "/var/x/data.fdb"
                                           << "/var/x/data.fdb";
    QTest::newRow("mayúsculas tal cual") << "DbHost"
                                         << "/Var/X/Data.FDB"
                                         << "DbHost:/Var/X/Data.FDB";
    QTest::newRow("relativa sin servidor") << ""
                                           << "Datos/data.fdb"
                                           << "~/Datos/data.fdb";
    QTest::newRow("relativa con servidor") << "dbhost"
                                           << "Datos/data.fdb"
                                           << "dbhost:Datos/data.fdb";
  }
  void cadenaConexion() {
    QFETCH(QString, servidor);
    QFETCH(QString, ruta);
    QFETCH(QString, base);
    const orv::DbConnectParams p = CadenaConexionVisor(S(servidor), S(ruta));
    // Ruta changes only texts that start with "~", so a database with a server in front is
    // compared as it stands.
    QCOMPARE(QString::fromStdString(p.database), Q(Ruta(base)));
    QCOMPARE(QString::fromStdString(p.user), QStringLiteral("ORV_VISOR"));
    QCOMPARE(QString::fromStdString(p.password), QStringLiteral("masterkey"));
    // Only a connection through another machine's server gets a bound on connecting.
    const bool remota = base.startsWith(servidor + ":") && !servidor.isEmpty();
    QCOMPARE(p.connect_timeout_s, remota ? 10 : 0);
  }

  // The password is written back with its default into a file the operators may only read;
  // the user is fixed and goes nowhere.
  void credencialesPorDefecto() {
    CadenaConexionVisor("", "data.fdb");
    QVERIFY(!fs::exists(IniVisor()));
    QCOMPARE(Leer(CredVisor()), QStringLiteral("[bbdd]\nclave=masterkey\n"));
    QCOMPARE(Modo(CredVisor()), static_cast<mode_t>(0640));
  }

  // The database user is ORV_VISOR whatever the viewer's ini (the operators write it) says; the
  // file is left as it is, and standard error tells of another user once while it stays.
  void usuarioFijo_data() {
    QTest::addColumn<QString>("ini");
    QTest::addColumn<int>("avisos");
    QTest::newRow("sin fichero") << kSinFichero << 0;
    QTest::newRow("sin clave") << "[general]\nruta_datos=data.fdb\n" << 0;
    QTest::newRow("vacía") << "[bbdd]\nusuario=\n" << 0;
    // The name is compared in any case, so the viewer's own user in lower case brings no warning,
    // and neither does an empty value.
    QTest::newRow("el del visor") << "[bbdd]\nusuario=orv_visor\n" << 0;
    QTest::newRow("el administrador") << "[bbdd]\nusuario=sysdba\n" << 1;
    QTest::newRow("otro, con blancos") << "[BBDD]\r\nUsuario = LECTOR \r\n" << 1;
  }
  void usuarioFijo() {
    QFETCH(QString, ini);
    QFETCH(int, avisos);
    CadenaConexionVisor("", "data.fdb");  // no file yet: whatever an earlier row told is over
    if (ini != kSinFichero) Escribir(IniVisor(), S(ini));
    // Starts after the file is in place and the earlier state is over, so only the calls below are
    // counted.
    const CapturaError captura;
    // Four connections, local and remote, must give the same user and together at most one
    // warning, so the count in the table is not per call.
    for (const auto& [servidor, ruta] : {std::pair<std::string, std::string>{"", "data.fdb"},
                                         {"dbhost", "/var/x/data.fdb"},
                                         {"", "/var/x/data.fdb"},
                                         {"dbhost", "data.fdb"}}) {
      QCOMPARE(QString::fromStdString(CadenaConexionVisor(servidor, ruta).user),
               QStringLiteral("ORV_VISOR"));
    }
    if (ini == kSinFichero) {
      QVERIFY(!fs::exists(IniVisor()));
    } else {
      QCOMPARE(Leer(IniVisor()), ini);
    }
    const QStringList lineas = captura.Lineas();
    QCOMPARE(lineas.size(), avisos);
    if (avisos > 0) {
      QCOMPARE(lineas[0], "Visoreventos: ajuste ignorado en " + Q(IniVisor()) +
                              ": [bbdd] usuario (el visor usa siempre ORV_VISOR)");
    }
    // Removed and put back: told again.
    if (avisos > 0) {
      // A file without the key ends the earlier warning. Once the key is back, two more calls add
      // one line, which makes 2 * 1 in total.
      Escribir(IniVisor(), "[general]\nruta_datos=data.fdb\n");
      CadenaConexionVisor("", "data.fdb");
      Escribir(IniVisor(), S(ini));
      CadenaConexionVisor("", "data.fdb");
      CadenaConexionVisor("", "data.fdb");
      QCOMPARE(captura.Lineas().size(), 2 * avisos);
    }
  }

  // Beside the service the credentials are its file, which its group (the operators) may
  // read: the viewer takes it as it is, never opens it wider, and narrows one found wider.
  void credencialesDelGrupo_data() {
    // The result is the old mode with only the bits of 0640 kept: 0644 and 0660 become 0640, while
    // 0600 stays 0600 because nothing is ever added.
    QTest::addColumn<int>("antes");
    QTest::addColumn<int>("despues");
    QTest::newRow("del servicio") << 0640 << 0640;
    QTest::newRow("solo el dueño") << 0600 << 0600;
    QTest::newRow("todos leen") << 0644 << 0640;
    QTest::newRow("el grupo escribe") << 0660 << 0640;
  }
  void credencialesDelGrupo() {
    QFETCH(int, antes);
    QFETCH(int, despues);
    const std::string cred = "[bbdd]\nclave=del servicio\n";
    Escribir(CredVisor(), cred);
    // Set by hand because the mode of a new file depends on the umask of whoever runs the tests.
    QCOMPARE(::chmod(CredVisor().c_str(), static_cast<mode_t>(antes)), 0);
    QCOMPARE(QString::fromStdString(CadenaConexionVisor("", "data.fdb").password),
             QStringLiteral("del servicio"));
    QCOMPARE(Modo(CredVisor()), static_cast<mode_t>(despues));
    QCOMPARE(Leer(CredVisor()), QString::fromStdString(cred));
  }

  // An operator's viewer, another user in the service's group, reads the password the service
  // wrote for it in the shared program folder (root's, group-writable, setgid and sticky).
  void credencialesDelServicioComoOperador() {
    if (::geteuid() != 0) QSKIP("needs root to act as other users");
    // Plain numbers are enough: changing owner or identity does not need an account with that id.
    constexpr uid_t kServicio = 4242, kOperador = 65534;
    constexpr gid_t kGrupo = 65534;
    QCOMPARE(::chown(dir_.c_str(), 0, kGrupo), 0);
    // 03775 is setgid (02000), sticky (01000) and 0775: new files take the folder's group, and
    // members may add files but not remove or rename those of others.
    QCOMPARE(::chmod(dir_.c_str(), 03775), 0);
    const std::string cred = "[bbdd]\nclave=del servicio\n";
    // The lock file gets the same owner and mode, so the operator can read it but not write it;
    // reading the password has to work with a lock it cannot open for writing.
    for (const fs::path& f : {CredVisor(), fs::path(CredVisor().string() + ".lock")}) {
      Escribir(f, f == CredVisor() ? cred : "");
      QCOMPARE(::chown(f.c_str(), kServicio, kGrupo), 0);
      QCOMPARE(::chmod(f.c_str(), 0640), 0);
    }
    int fds[2];
    QCOMPARE(::pipe(fds), 0);
    // Giving up root in all three ids cannot be undone, so a child does it; this process stays
    // root and can still check and remove the folder.
    const pid_t hijo = ::fork();
    QVERIFY(hijo >= 0);
    if (hijo == 0) {
      ::close(fds[0]);
      std::string clave = "no se hizo operador";
      // The order matters: once the user id is changed the process may no longer set its groups.
      // Should one of the calls fail, the text above goes back to the parent instead of a password
      // and shows in the comparison.
      if (::setgroups(1, &kGrupo) == 0 && ::setresgid(kGrupo, kGrupo, kGrupo) == 0 &&
          ::setresuid(kOperador, kOperador, kOperador) == 0) {
        clave = CadenaConexionVisor("", "data.fdb").password;
        LeerRutaDatos();  // writes its default back into the viewer's settings
      }
      // The result travels through the pipe because a failed check in the child would be recorded
      // only in its own copy of the test. The child then ends with _exit, so it neither goes on
      // with the remaining tests nor removes the folder the parent still needs.
      [[maybe_unused]] const ssize_t n = ::write(fds[1], clave.data(), clave.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    // This process has closed its own writing end, so the loop below ends when the child exits;
    // with that end still open, the read would wait forever.
    std::string clave;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) clave.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int estado = 0;
    QCOMPARE(::waitpid(hijo, &estado, 0), hijo);
    // Looked at before the text, since a child ended by a signal may have sent nothing or only a
    // part.
    QVERIFY(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);
    QCOMPARE(QString::fromStdString(clave), QStringLiteral("del servicio"));
    QCOMPARE(Modo(CredVisor()), static_cast<mode_t>(0640));
    QCOMPARE(Leer(CredVisor()), QString::fromStdString(cred));
    // The viewer's own settings, written back by the operator's viewer, are for the whole group.
    QCOMPARE(Modo(IniVisor()), static_cast<mode_t>(0664));
  }

  // A credentials file that cannot be read is left as it is, and standard error says why,
  // once for as long as it stays so, while the default password is tried (a directory in
  // its place: root reads any file whatever its mode).
  void credencialesIlegiblesSeAvisan() {
    const CapturaError captura;
    Escribir(CredVisor(), "[bbdd]\nclave=buena\n");
    QCOMPARE(QString::fromStdString(CadenaConexionVisor("", "data.fdb").password),
             QStringLiteral("buena"));
    QCOMPARE(captura.Lineas(), QStringList());

    // The second round breaks the file again after it was mended, which shows that a good read
    // arms the warning anew.
    for (int vez = 1; vez <= 2; ++vez) {
      fs::remove(CredVisor());
      fs::create_directory(CredVisor());
      for (int i = 0; i < 3; ++i) {
        QCOMPARE(QString::fromStdString(CadenaConexionVisor("", "data.fdb").password),
                 QStringLiteral("masterkey"));
      }
      QVERIFY(fs::is_directory(CredVisor()));
      const QStringList lineas = captura.Lineas();
      // Three failed reads in a round add one line, so the running total equals the number of the
      // round.
      QCOMPARE(lineas.size(), vez);
      // The line has to name the file, give the system's reason for a directory (EISDIR) and say
      // that the default password is in use; the rest of its wording is free.
      QVERIFY2(lineas.last().startsWith("Visoreventos: ") &&
                   lineas.last().contains(Q(CredVisor())) &&
                   lineas.last().contains(QString::fromUtf8(std::strerror(EISDIR))) &&
                   lineas.last().contains("clave por defecto"),
               qPrintable(lineas.last()));
      // Mended: read again, and said again when it breaks anew.
      fs::remove(CredVisor());
      Escribir(CredVisor(), "[bbdd]\nclave=buena\n");
      QCOMPARE(QString::fromStdString(CadenaConexionVisor("", "data.fdb").password),
               QStringLiteral("buena"));
      QCOMPARE(captura.Lineas().size(), vez);
    }
  }

  void credencialesDeLosFicheros() {
    const std::string ini = "[general]\nruta_datos=data.fdb\n";
    // The key of the same name in [smtp] comes first and must not be taken. The value itself holds
    // a "=", so the line is split at the first one only, and the blanks around the value are
    // dropped.
    const std::string cred = "[smtp]\nclave=otra\n\n[BBDD]\nclave = Cl@ve=1 \n";
    Escribir(IniVisor(), ini);
    Escribir(CredVisor(), cred);
    const orv::DbConnectParams p = CadenaConexionVisor("dbhost", "/var/x/data.fdb");
    QCOMPARE(QString::fromStdString(p.user), QStringLiteral("ORV_VISOR"));
    QCOMPARE(QString::fromStdString(p.password), QStringLiteral("Cl@ve=1"));
    QCOMPARE(Leer(IniVisor()), QString::fromStdString(ini));
    QCOMPARE(Leer(CredVisor()), QString::fromStdString(cred));

    // A password key missing from a file that has other keys is added beside them.
    Escribir(CredVisor(), "[smtp]\nclave=otra\n");
    QCOMPARE(QString::fromStdString(CadenaConexionVisor("", "data.fdb").password),
             QStringLiteral("masterkey"));
    // The key in [smtp] does not count as the password: a section of its own is added after a
    // blank line and the other one is left alone.
    QCOMPARE(Leer(CredVisor()), QStringLiteral("[smtp]\nclave=otra\n\n[bbdd]\nclave=masterkey\n"));
  }

  void comprobarConfiguracion_data() {
    QTest::addColumn<QString>("servidor");
    QTest::addColumn<QString>("ruta");
    QTest::addColumn<QString>("sub");    // folder of the service's ini under the program's
    QTest::addColumn<QString>("antes");  // the service's ini file, or kSinFichero
    QTest::addColumn<QStringList>("respuestas");
    QTest::addColumn<QStringList>("preguntas");
    QTest::addColumn<bool>("resultado");
    QTest::addColumn<QString>("razon");
    QTest::addColumn<QString>("despues");

    const QString vacio = "[general]\nnserie=\nemail=\n";
    const QString completo = "[general]\nnserie=s123\nemail=a@b.es\n";
    const QStringList ninguna;
    const QString kN = kPreguntaNumero, kE = kPreguntaEmail;

    // Without a local server the check succeeds at once, even though both values are empty. Good
    // answers are scripted all the same, so a check that did ask would fill in the file and fail
    // the comparison.
    for (const char* servidor : {"", "dbhost", "127.0.0.1"}) {
      QTest::addRow("no local \"%s\"", servidor)
          << servidor << "data.fdb"
          << "" << vacio << QStringList{"s123", "a@b.es"} << ninguna << true << "" << vacio;
    }
    QTest::newRow("no local sin fichero")
        << "dbhost"
        << "data.fdb"
        << "" << kSinFichero << ninguna << ninguna << true << "" << kSinFichero;
    QTest::newRow("sin fichero") << "localhost"
                                 << "data.fdb"
                                 << "" << kSinFichero << ninguna << ninguna << false
                                 << "No existe fichero de configuración" << kSinFichero;
    // The complete file in the program folder must not help: only the folder of the database path
    // is looked in.
    QTest::newRow("fichero en otra carpeta") << "localhost"
                                             << "/var/nohay/data.fdb"
                                             << "" << completo << ninguna << ninguna << false
                                             << "No existe fichero de configuración" << completo;
    QTest::newRow("todo definido")
        << "LocalHost"
        << "data.fdb"
        << "" << completo << ninguna << ninguna << true << "" << completo;
    // Stored values are judged more loosely than typed ones: "X999" has four characters and
    // "nadie" is not empty, so nothing is asked, although both would be refused as answers.
    QTest::newRow("guardados sin mirar su forma") << "localhost"
                                                  << "data.fdb"
                                                  << ""
                                                  << "[general]\nnserie=X999\nemail=nadie\n"
                                                  << ninguna << ninguna << true << ""
                                                  << "[general]\nnserie=X999\nemail=nadie\n";
    QTest::newRow("aceptados") << "localhost"
                               << "data.fdb"
                               << "" << vacio << QStringList{"s123", "a@b.es"}
                               << QStringList{kN, kE} << true << "" << completo;
    // Five numbers fail: empty, three characters, five characters, and two that do not start with
    // "s"; the sixth is taken. Then one address has no "@" and one has no dot after it, and the
    // third is stored in lower case. That makes six questions for the number and three for the
    // email.
    QTest::newRow("rechazados y aceptados")
        << "localhost"
        << "Datos/data.fdb"
        << "Datos" << vacio << QStringList{"",     "s12",           "s1234", "x123",  "ñ123",
                                           "s123", "sin-arroba.es", "a@bes", "A@B.ES"}
        << QStringList{kN, kN, kN, kN, kN, kN, kE, kE, kE} << true << "" << completo;
    QTest::newRow("mayúsculas en minúsculas")
        << "localhost"
        << "data.fdb"
        << "" << vacio << QStringList{"S9AB", "Ops@Empresa.COM"} << QStringList{kN, kE} << true
        << ""
        << "[general]\nnserie=s9ab\nemail=ops@empresa.com\n";
    // "sñ1" has three characters but four bytes, so a check that counted bytes would accept it and
    // never ask a second time.
    QTest::newRow("caracteres, no bytes")
        << "localhost"
        << "data.fdb"
        << ""
        << "[general]\nemail=a@b.es\n"
        << QStringList{"sñ1", "sñ12"} << QStringList{kN, kN} << true << ""
        << "[general]\nemail=a@b.es\nnserie=sñ12\n";
    // A refused answer is asked again and only a cancel ends the check; the file then stays as it
    // was and the email is never asked for.
    QTest::newRow("número cancelado")
        << "localhost"
        << "data.fdb"
        << "" << vacio << QStringList{"s12", kCancelar} << QStringList{kN, kN} << false
        << "No se ha definido el número de serie" << vacio;
    // The number is already there, so the questions start with the email; "x@y" is refused for its
    // missing dot.
    QTest::newRow("email cancelado") << "localhost"
                                     << "data.fdb"
                                     << ""
                                     << "[general]\nnserie=s123\n"
                                     << QStringList{"x@y", kCancelar} << QStringList{kE, kE}
                                     << false << "No se ha definido el email de alertas"
                                     << "[general]\nnserie=s123\n";
    // Five characters read as no number at all, so it is asked for again and replaced on its line,
    // while the stored email is kept without a question.
    QTest::newRow("número guardado de 5 caracteres")
        << "localhost"
        << "data.fdb"
        << ""
        << "[general]\nnserie=s1234\nemail=a@b.es\n"
        << QStringList{"s777"} << QStringList{kN} << true << ""
        << "[general]\nnserie=s777\nemail=a@b.es\n";
  }
  void comprobarConfiguracion() {
    QFETCH(QString, servidor);
    QFETCH(QString, ruta);
    QFETCH(QString, sub);
    QFETCH(QString, antes);
    QFETCH(QStringList, respuestas);
    QFETCH(QStringList, preguntas);
    QFETCH(bool, resultado);
    QFETCH(QString, razon);
    QFETCH(QString, despues);
    if (antes != kSinFichero) Escribir(IniServicio(sub), S(antes));
    // Taken after the ini is written, so that later differences come from the check alone.
    const QStringList contenido = Contenido(dir_);

    Guion guion(respuestas);
    // Starts with an old text because the check has to clear it on success; a caller may reuse the
    // same string.
    std::string razon_dada = "de antes";
    QCOMPARE(ComprobarConfiguracion(S(servidor), S(ruta), guion.Funcion(), razon_dada), resultado);
    QCOMPARE(QString::fromStdString(razon_dada), razon);
    QCOMPARE(guion.preguntas, preguntas);
    QVERIFY(guion.llamada_correcta);
    if (despues == kSinFichero) {
      QVERIFY(!fs::exists(IniServicio(sub)));
    } else {
      QCOMPARE(Leer(IniServicio(sub)), despues);
    }
    // Nothing asked, nothing written: not even a lock file beside the service's ini.
    if (preguntas.isEmpty()) QCOMPARE(Contenido(dir_), contenido);
  }

  // An accepted answer that cannot be written ends the check as not configured, and says why.
  void comprobarConfiguracionSinPoderGrabar() {
    fs::create_directories(IniServicio());
    // Holds a single answer on purpose: if the check asked again or went on to the email, the
    // script would cancel and a second question would be on record.
    Guion guion(QStringList{"s123"});
    std::string razon;
    QVERIFY(!ComprobarConfiguracion("localhost", "data.fdb", guion.Funcion(), razon));
    QCOMPARE(guion.preguntas, QStringList{kPreguntaNumero});
    const QString texto = QString::fromStdString(razon);
    // The opening parenthesis introduces the cause of the failed write; after a plain cancel the
    // reason ends before it.
    QVERIFY2(texto.startsWith("No se ha definido el número de serie ("), qPrintable(texto));
    QVERIFY2(texto.contains("_OrvServContactoGSM.ini"), qPrintable(texto));
  }

  void tituloAplicacion_data() {
    // The name is cut at its first dot and what follows the first character goes to lower case.
    // The first character stays as it is, so "visorEventos" is not given a capital, and after a
    // leading "_" the "O" becomes small.
    QTest::addColumn<QString>("programa");
    QTest::addColumn<QString>("titulo");
    QTest::newRow("visor") << "VisorEventos"
                           << "Visoreventos";
    QTest::newRow("con extensión") << "VisorEventos.bin"
                                   << "Visoreventos";
    QTest::newRow("hasta el primer punto") << "Visor.Eventos.x"
                                           << "Visor";
    QTest::newRow("primera minúscula") << "visorEventos"
                                       << "visoreventos";
    QTest::newRow("servicio") << "_OrvServContactoGSM"
                              << "_orvservcontactogsm";
    QTest::newRow("una letra") << "V"
                               << "V";
  }
  void tituloAplicacion() {
    QFETCH(QString, programa);
    QFETCH(QString, titulo);
    // Replaces the path set in init for this row only; cleanup clears it again.
    orv::OverrideExecutablePath(dir_ / S(programa));
    QCOMPARE(QString::fromStdString(TituloAplicacion()), titulo);
  }
};

// Runs the slots with a QCoreApplication and no window system, so the tests also work on a machine
// without a display.
QTEST_GUILESS_MAIN(AjustesTest)
#include "ajustes_test.moc"
