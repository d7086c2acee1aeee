/*
 * Runs the settings readers against real files in a temporary program folder and checks both what
 * they return and the exact text they leave behind. Most tests write an ini or credentials text,
 * call one or more readers, then compare the returned values, the file and sometimes its mode.
 * Others follow the complaints the readers make, which land in the log folder beside the program
 * and on standard output. The program path override is shared by the whole process, so it has to
 * be set before a reader is called. The last two tests leave the files alone and compare the key
 * tables with README.md and with their own types and ranges.
 */
#include "service/nucleo/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>

#include "common/ini_check.h"
#include "common/ini_file.h"
#include "common/text.h"
#include "platform/program_path.h"

namespace fs = std::filesystem;

namespace {

using ::testing::HasSubstr;

// The [modem] keys with their defaults as text, in the order the file gets them.
const std::pair<const char*, const char*> kModemPorDefecto[] = {
    {"max_intentos_conexion", "5"},
    {"comm_baudios", "115200"},
    {"intervalo_aut", "750"},
    {"retardo_at", "550"},
    {"plazo_sms", "16"},
    {"check_control_cobertura", "0"},
    {"mincobertura", "5"},
    {"minutos_cobertura", "4"},
    {"check_no_creg", "0"},
    {"Check_reconex", "1"},
    {"Check_rx_mensajes", "0"},
    {"check_nodesvios", "1"},
    {"Check_descolgar", "0"},
    {"check_sim", "1"},
    {"segundos_sim", "180"},
    {"debug", "0"},
};

// Runs each test inside its own throw-away program folder.
class ServiceConfigTest : public testing::Test {
 protected:
  // The process id and a random number go into the folder name, so test processes running at the
  // same time do not share files. The readers find their files through the overridden program
  // path, so it must be set before the first reader runs.
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::path(testing::TempDir()) /
           ("config_test_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
    fs::create_directories(dir_);
    orv::OverrideExecutablePath(dir_ / "_OrvServContactoGSM");
  }
  // The override is dropped first, so that no later code resolves its paths into a folder that is
  // about to go. The error_code form of remove_all reports a failure without throwing out of the
  // teardown.
  void TearDown() override {
    orv::OverrideExecutablePath({});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path Ini() const { return dir_ / "_OrvServContactoGSM.ini"; }
  fs::path Cred() const { return dir_ / "_OrvServContactoGSM.cred"; }

  // An empty `ruta` stands for the ini file. The old content is replaced whole, and binary mode
  // keeps each \r\n as given, which the CRLF tests need.
  void Escribir(const std::string& texto, const fs::path& ruta = {}) const {
    std::ofstream out(ruta.empty() ? Ini() : ruta, std::ios::binary | std::ios::trunc);
    out << texto;
  }
  // A file that cannot be opened reads as an empty string, just like an empty file. Tests that
  // must tell the two apart ask fs::exists.
  std::string Leer(const fs::path& ruta = {}) const {
    std::ifstream in(ruta.empty() ? Ini() : ruta, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A file that is already gone is no error for fs::remove, so this may come before the first
  // write.
  void Borrar() const { fs::remove(Ini()); }
  orv::IniDocument Documento(const fs::path& ruta = {}) const {
    return orv::IniDocument(Leer(ruta));
  }

  fs::path dir_;
};

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits, so 0100664 comes back as 0664. If stat fails the expectation is recorded and the zeroed
// struct gives 0.
mode_t Modo(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names come out spelled and ordered as ReadSection gives them, so a comparison covers the order
// of the keys as well as their presence.
std::vector<std::string> Claves(const orv::IniDocument& doc, const char* seccion) {
  std::vector<std::string> out;
  for (const auto& [k, v] : doc.ReadSection(seccion)) out.push_back(k);
  return out;
}

// The program's extension is replaced, not added to: prog.bin gives prog.ini. A name without an
// extension simply gains one.
TEST_F(ServiceConfigTest, PathsComeFromTheExecutable) {
  EXPECT_EQ(RutaIni(), dir_ / "_OrvServContactoGSM.ini");
  EXPECT_EQ(RutaCredenciales(), dir_ / "_OrvServContactoGSM.cred");
  orv::OverrideExecutablePath(dir_ / "prog.bin");
  EXPECT_EQ(RutaIni(), dir_ / "prog.ini");
  EXPECT_EQ(RutaCredenciales(), dir_ / "prog.cred");
}

// A serial counts when it has exactly four characters once the blanks around it are gone, and it
// is returned in lower case; other lengths read as empty. Length is counted in characters, not
// bytes, and the Ñ row shows that a non-ASCII letter passes through unchanged.
TEST_F(ServiceConfigTest, NSerie) {
  struct Caso {
    const char* fichero;  // null: no file
    const char* esperado;
  };
  const Caso casos[] = {
      {"[general]\nnserie=ABCD\n", "abcd"},     {"[general]\nnserie=AbC9\n", "abc9"},
      {"[general]\nnserie=  WXYZ  \n", "wxyz"}, {"[general]\nnserie=ABC\n", ""},
      {"[general]\nnserie=ABCDE\n", ""},        {"[general]\nnserie=\n", ""},
      {"[general]\nnserie=ÑABC\n", "Ñabc"},  // four characters, five bytes
      {"[GENERAL]\nNSERIE=QRST\n", "qrst"},     {nullptr, ""},
  };
  for (const auto& c : casos) {
    // Removing the file for each row is what lets the null row meet a missing one.
    Borrar();
    if (c.fichero) Escribir(c.fichero);
    EXPECT_EQ(LeerNSerie(), c.esperado) << (c.fichero ? c.fichero : "(no file)");
    if (c.fichero) {
      // The serial is lowered and trimmed in the result only; the text in the file keeps the
      // operator's spelling, even when the value is refused.
      EXPECT_EQ(Leer(), c.fichero) << "an existing key is not written";
    }
  }
  // Missing file: it gets every key, nserie empty among them.
  EXPECT_EQ(Documento().Get("general", "nserie"), "");
  // This looks at what the last row of the table left behind. That row has no file, so it must
  // stay last for these two checks to hold.
  EXPECT_EQ(Leer(), orv::IniTemplate(ClavesIni()));
  // Missing key: written empty, and only once.
  Escribir("[general]\nemail=a@b.c\n");
  // The result does not matter here. The first call adds the missing key, the second finds it
  // empty but present and so writes nothing.
  LeerNSerie();
  EXPECT_EQ(Leer(), "[general]\nemail=a@b.c\nnserie=\n");
  LeerNSerie();
  EXPECT_EQ(Leer(), "[general]\nemail=a@b.c\nnserie=\n");
}

// Blanks are trimmed at both ends only: the one after the semicolon stays, so the list of
// addresses comes back as one string.
TEST_F(ServiceConfigTest, Email) {
  Escribir("[general]\nemail= uno@a.es; dos@b.es \n");
  EXPECT_EQ(LeerEmail(), "uno@a.es; dos@b.es");
  Escribir("[general]\nnserie=ABCD\n");
  EXPECT_EQ(LeerEmail(), "");
  EXPECT_EQ(Leer(), "[general]\nnserie=ABCD\nemail=\n");
}

TEST_F(ServiceConfigTest, RevisarBBDDIsHonouredOnce) {
  struct Caso {
    const char* valor;  // null: key missing
    bool esperado;
  };
  // A value that is not a number, or is empty, counts as no request, and so does a missing key.
  // Numbers other than 0 count as yes, as "2" shows.
  const Caso casos[] = {{"1", true},    {"2", true}, {"0", false},
                        {"abc", false}, {"", false}, {nullptr, false}};
  for (const auto& c : casos) {
    Escribir("[general]\n" + (c.valor ? "revisar_bbdd=" + std::string(c.valor) + "\n" : ""));
    EXPECT_EQ(LeerRevisarBBDD(), c.esperado) << (c.valor ? c.valor : "(missing)");
    // One expected text serves all the rows: an existing value is overwritten with 0, and a
    // missing key is added with 0.
    EXPECT_EQ(Leer(), "[general]\nrevisar_bbdd=0\n");
    EXPECT_FALSE(LeerRevisarBBDD()) << "a second reading finds the request reset";
  }
}

TEST_F(ServiceConfigTest, VersionAnteriorIsReplacedByTheRunningOne) {
  EXPECT_EQ(LeerVersionAnterior("1.0.0.0"), "");
  EXPECT_EQ(Documento().Get("general", "version"), "1.0.0.0");
  EXPECT_EQ(LeerVersionAnterior("1.0.0.0"), "1.0.0.0");
  EXPECT_EQ(LeerVersionAnterior("1.2.0.0"), "1.0.0.0");
  EXPECT_EQ(LeerVersionAnterior("1.2.0.0"), "1.2.0.0");
}

// One object is read into from three different files, so a value left over from an earlier read
// would show up in the later expectations.
TEST_F(ServiceConfigTest, ConfigModemValues) {
  TConfigModem c;
  LeerConfigModem(c);  // empty folder: every default
  EXPECT_EQ(c.max_intentos_conexion, 5);
  EXPECT_EQ(c.comm_baudios, 115200);
  EXPECT_EQ(c.intervalo_aut, 750);
  EXPECT_EQ(c.retardo_at, 550);
  EXPECT_EQ(c.plazo_sms, 16);
  EXPECT_FALSE(c.check_control_cobertura);
  EXPECT_EQ(c.mincobertura, 5);
  EXPECT_EQ(c.minutos_cobertura, 4);
  EXPECT_FALSE(c.check_no_creg);
  EXPECT_TRUE(c.Check_reconex);
  EXPECT_FALSE(c.Check_rx_mensajes);
  EXPECT_TRUE(c.check_nodesvios);
  EXPECT_FALSE(c.Check_descolgar);
  EXPECT_TRUE(c.check_sim);
  EXPECT_EQ(c.segundos_sim, 180);
  EXPECT_FALSE(c.debug);
  EXPECT_EQ(c.plazo_conexion, 15);

  // Section and key names are matched without regard to case. Numbers may be hexadecimal: 0x2580
  // is 8192 + 1280 + 128 = 9600. In yes/no keys a number other than 0, such as 7, means yes.
  Escribir(
      "[MODEM]\ndebug=true\nCOMM_BAUDIOS=0x2580\nintervalo_aut=abc\ncheck_sim=0\n"
      "check_reconex=0\ncheck_no_creg=7\nsegundos_sim=-1\n");
  LeerConfigModem(c);
  EXPECT_FALSE(c.debug) << "\"true\" is not a number: default";
  EXPECT_EQ(c.comm_baudios, 9600);
  EXPECT_EQ(c.intervalo_aut, 750);
  EXPECT_FALSE(c.check_sim);
  EXPECT_FALSE(c.Check_reconex);
  EXPECT_TRUE(c.check_no_creg);
  EXPECT_EQ(c.segundos_sim, 0) << "a negative duration is none";

  // The object still holds 9600 from the read before. The missing key must bring back 115200 and
  // not keep that.
  Escribir("[modem]\ndebug=2\n");
  LeerConfigModem(c);
  EXPECT_TRUE(c.debug);
  EXPECT_EQ(c.comm_baudios, 115200) << "a missing key falls back to its default";
}

// Most settings are pulled to the nearest bound when out of range, so -5 becomes 0 and 500 becomes
// 100. The connect limit goes to its default of 15 instead, and so does text that is no number.
TEST_F(ServiceConfigTest, DurationsAreClampedBeforeAnyArithmetic) {
  // A few digits too many must neither overflow the conversion to milliseconds nor make a
  // wait last for years.
  struct Caso {
    const char* clave;
    const char* valor;
    // A pointer to member lets one loop check different fields. The fields are atomic, which is
    // why the comparison below goes through load().
    std::atomic<int32_t> TConfigModem::*campo;
    int32_t leido;
  };
  // 99999999 seconds times 1000 is far beyond the 2147483647 that an int32_t can hold, so the
  // limit has to be applied to the value as read, before a conversion.
  for (const Caso& c : {
           Caso{"plazo_sms", "99999999", &TConfigModem::plazo_sms, 3600},
           Caso{"plazo_sms", "-5", &TConfigModem::plazo_sms, 0},
           Caso{"minutos_cobertura", "2147483647", &TConfigModem::minutos_cobertura, 10080},
           Caso{"segundos_sim", "99999999", &TConfigModem::segundos_sim, 86400},
           Caso{"retardo_at", "2147483647", &TConfigModem::retardo_at, 60000},
           Caso{"intervalo_aut", "-750", &TConfigModem::intervalo_aut, 0},
           Caso{"mincobertura", "500", &TConfigModem::mincobertura, 100},
           Caso{"plazo_sms", "16", &TConfigModem::plazo_sms, 16},
           // A connect limit of none would fail every connection: out of range is the default.
           Caso{"plazo_conexion", "0", &TConfigModem::plazo_conexion, 15},
           Caso{"plazo_conexion", "99999999", &TConfigModem::plazo_conexion, 15},
           Caso{"plazo_conexion", "abc", &TConfigModem::plazo_conexion, 15},
           Caso{"plazo_conexion", "60", &TConfigModem::plazo_conexion, 60},
       }) {
    TConfigModem config;
    // With `debug` in the file the modem reader does not write its keys back, so each row tests
    // reading alone.
    Escribir(std::string("[modem]\ndebug=0\n") + c.clave + "=" + c.valor + "\n");
    LeerConfigModem(config);
    EXPECT_EQ((config.*c.campo).load(), c.leido) << c.clave << "=" << c.valor;
  }
}

TEST_F(ServiceConfigTest, ConfigModemWritesBackOnlyWhenDebugIsMissing) {
  TConfigModem c;
  // With `debug` present, nothing is written, not even the missing keys.
  const std::string con_debug = "[general]\nnserie=ABCD\n[modem]\ncomm_baudios=9600\ndebug=0\n";
  // Only two of the modem keys are here. The others take their defaults in memory, yet the file
  // must stay byte for byte the same, because the presence of `debug` alone decides whether the
  // reader writes.
  Escribir(con_debug);
  LeerConfigModem(c);
  EXPECT_EQ(Leer(), con_debug);

  // Without it, all sixteen keys in their order with the values just read: existing keys
  // are rewritten in place, the others appended after them.
  Escribir(
      "[general]\nnserie=ABCD\n[modem]\ncomm_baudios=9600\ncheck_sim=5\nplazo_sms=x\n"
      "\n[envio]\nmax_intentos=3\n");
  LeerConfigModem(c);
  // What is written is the value as understood, not as typed: check_sim=5 comes back as 1 and
  // plazo_sms=x as 16.
  std::string esperado =
      "[general]\nnserie=ABCD\n[modem]\ncomm_baudios=9600\ncheck_sim=1\n"
      "plazo_sms=16\n";
  for (const auto& [clave, valor] : kModemPorDefecto) {
    const std::string k = clave;
    // These three are already in the file and keep their places, so only the other thirteen are
    // appended, in table order.
    if (k == "comm_baudios" || k == "check_sim" || k == "plazo_sms") continue;
    esperado += k + "=" + valor + "\n";
  }
  // The added keys go before the blank line that ends [modem], so the gap between the two sections
  // survives.
  esperado += "\n[envio]\nmax_intentos=3\n";
  EXPECT_EQ(Leer(), esperado) << "the sixteen keys, and not the service's own plazo_conexion";

  // Deleting `debug` again rewrites the current values.
  std::string sin_debug = Leer();
  // The counts are the lengths of the texts replaced: "debug=0\n" is 8 characters and
  // "segundos_sim=180" is 16. They must follow if a default here changes length.
  sin_debug.erase(sin_debug.find("debug=0\n"), 8);
  sin_debug.replace(sin_debug.find("segundos_sim=180"), 16, "segundos_sim=99");
  Escribir(sin_debug);
  LeerConfigModem(c);
  // Writing back must not restore defaults: 99 is read first and is then what the file gets.
  EXPECT_EQ(c.segundos_sim, 99);
  const orv::IniDocument doc = Documento();
  EXPECT_EQ(doc.Get("modem", "segundos_sim"), "99");
  EXPECT_EQ(doc.Get("modem", "debug"), "0");
  // `debug` was deleted, so it is added again at the end of its section.
  EXPECT_EQ(Claves(doc, "modem").back(), "debug");
}

// The list is split at both commas and semicolons, each piece is trimmed and put in upper case,
// and blanks inside a piece stay. Empty pieces are kept, so ";" gives two of them, but an empty
// value gives an empty list rather than one empty piece.
TEST_F(ServiceConfigTest, PuertosExcluir) {
  struct Caso {
    const char* valor;
    std::vector<std::string> esperado;
  };
  const Caso casos[] = {
      {"com3; COM4 ,com5", {"COM3", "COM4", "COM5"}},
      {"COM2", {"COM2"}},
      {"", {}},
      {"com2,,com3", {"COM2", "", "COM3"}},
      {"com7;", {"COM7", ""}},
      {"com 7", {"COM 7"}},
      {";", {"", ""}},
  };
  for (const auto& c : casos) {
    Escribir("[modem]\npuertos_excluir=" + std::string(c.valor) + "\n");
    // The old entry proves that the reader replaces the list instead of adding to it.
    std::vector<std::string> lista = {"viejo"};
    LeerPuertosExcluir(lista);
    EXPECT_EQ(lista, c.esperado) << c.valor;
  }

  // Missing: this reading excludes nothing, the file gets COM1 for the next one.
  Escribir("[modem]\ndebug=0\n");
  std::vector<std::string> lista = {"viejo"};
  // The default is written for the next read but not used by this one, so the first call returns
  // nothing and the second returns COM1.
  LeerPuertosExcluir(lista);
  EXPECT_TRUE(lista.empty());
  EXPECT_EQ(Leer(), "[modem]\ndebug=0\npuertos_excluir=COM1\n");
  LeerPuertosExcluir(lista);
  EXPECT_EQ(lista, std::vector<std::string>{"COM1"});
}

TEST_F(ServiceConfigTest, MaxIntentosEnvio) {
  struct Caso {
    const char* valor;  // null: key missing
    int32_t esperado;
  };
  // Values below 1 take the default of 10; they are not raised to 1. Hexadecimal is read here too:
  // 0x14 is 20.
  const Caso casos[] = {{"7", 7},    {"1", 1}, {"0", 10},    {"-3", 10},
                        {"abc", 10}, {"", 10}, {"0x14", 20}, {nullptr, 10}};
  for (const auto& c : casos) {
    const std::string fichero =
        c.valor ? "[envio]\nmax_intentos=" + std::string(c.valor) + "\n" : "[envio]\n";
    Escribir(fichero);
    EXPECT_EQ(LeerMaxIntentosEnvio(), c.esperado) << (c.valor ? c.valor : "(missing)");
    // A value that cannot be used stays in the file as it was typed. Only the missing key is
    // written.
    EXPECT_EQ(Leer(), c.valor ? fichero : "[envio]\nmax_intentos=10\n");
  }
}

// The readers run together on one file, so this shows how their writes combine: the file must end
// as the template with a single line changed.
TEST_F(ServiceConfigTest, FileAfterAFirstRun) {
  TConfigModem c;
  std::vector<std::string> excluir;
  // The order of the service's first start and first control pass.
  LeerNSerie();
  LeerEmail();
  LeerRevisarBBDD();
  LeerVersionAnterior("1.0.0.0");
  // The template already holds `debug` and `puertos_excluir`, so neither this reader nor the next
  // has a key to write back.
  LeerConfigModem(c);
  LeerPuertosExcluir(excluir);
  LeerMaxIntentosEnvio();

  // The first write laid out every key; the pass then wrote only the version.
  std::string esperado = orv::IniTemplate(ClavesIni());
  // The search starts at the line break so that it can only match a whole line. The 10 is the
  // length of "\nversion=\n".
  esperado.replace(esperado.find("\nversion=\n"), 10, "\nversion=1.0.0.0\n");
  EXPECT_EQ(Leer(), esperado);
  EXPECT_EQ(Modo(Ini()), 0664u);  // the operators, the service's group, may change it

  // A second pass changes nothing but what it always writes.
  LeerNSerie();
  LeerEmail();
  LeerRevisarBBDD();
  LeerVersionAnterior("1.0.0.0");
  LeerConfigModem(c);
  LeerPuertosExcluir(excluir);
  LeerMaxIntentosEnvio();
  // The version and the revisar_bbdd reset are the same as before, so the text must come out
  // identical.
  EXPECT_EQ(Leer(), esperado);
}

// Appended lines take over the line ends the file already uses. A bare \n among them would leave
// the file mixed.
TEST_F(ServiceConfigTest, CrlfFileKeepsItsLineEnds) {
  Escribir("[general]\r\nnserie=ABCD\r\n");
  EXPECT_EQ(LeerNSerie(), "abcd");
  LeerEmail();
  LeerRevisarBBDD();
  EXPECT_EQ(Leer(), "[general]\r\nnserie=ABCD\r\nemail=\r\nrevisar_bbdd=0\r\n");
}

// Keys are looked up without regard to case, while those already in the file keep their spelling,
// as IP_BOREL does.
TEST_F(ServiceConfigTest, ConfigWeb) {
  Escribir("[web]\ndominio=m2m.example\nIP_BOREL=10.0.0.2\nplazo_peticion=0\n");
  const TConfigWeb web = LeerConfigWeb();
  EXPECT_EQ(web.dominio, "m2m.example");
  EXPECT_EQ(web.ip_borel, "10.0.0.2");
  EXPECT_EQ(web.ip_ardena, "");
  EXPECT_EQ(web.ns_caldis, "");
  EXPECT_EQ(web.plazo_conexion, 15);
  EXPECT_EQ(web.plazo_peticion, 30) << "a limit below one second stands for the default";
  // The three keys from the file come first in their own order, followed by the six missing ones
  // that the reader added.
  const std::vector<std::string> claves = {"dominio",   "IP_BOREL",  "plazo_peticion",
                                           "ip_ardena", "ip_caldis", "ns_ardena",
                                           "ns_borel",  "ns_caldis", "plazo_conexion"};
  EXPECT_EQ(Claves(Documento(), "web"), claves);
  // The text after the first read is the reference: all the keys are there by then, so a second
  // read has nothing to add.
  const std::string tras = Leer();
  LeerConfigWeb();
  EXPECT_EQ(Leer(), tras) << "nothing missing, nothing written";
}

TEST_F(ServiceConfigTest, ConfigSmtpAndCredentials) {
  // Neither file exists yet. This single call creates both, the ini from its template and the
  // credentials file with only the [smtp] keys.
  TConfigSmtp smtp = LeerConfigSmtp();
  EXPECT_EQ(smtp.servidor, "");
  EXPECT_EQ(smtp.puerto, 465);
  EXPECT_EQ(smtp.usuario, "");
  EXPECT_EQ(smtp.ca_fichero, "");
  EXPECT_EQ(smtp.clave, "");
  EXPECT_EQ(smtp.plazo_envio, 30);
  // Where the mail and its password go is written back beside the password; the time limit
  // stays with the operators' settings.
  EXPECT_EQ(Leer(), orv::IniTemplate(ClavesIni()));
  EXPECT_EQ(Claves(Documento(), "smtp"), std::vector<std::string>{"plazo_envio"});
  EXPECT_EQ(Leer(Cred()), "[smtp]\nservidor=\npuerto=465\nusuario=\nca_fichero=\nclave=\n");
  EXPECT_EQ(Modo(Cred()), 0600u);

  Escribir("[smtp]\nplazo_envio=7\n");
  // The password contains an '=' of its own, so only the first one on a line may separate key from
  // value.
  Escribir(
      "[smtp]\nclave=s3cr=t\nservidor=mail.x\npuerto=abc\nusuario=yo@x\nca_fichero=/etc/ca.pem\n",
      Cred());
  ::chmod(Cred().c_str(), 0644);
  // Here the reader finds all its keys, so no write is due for their sake; the mode must be
  // narrowed from 0644 to 0600 all the same.
  smtp = LeerConfigSmtp();
  EXPECT_EQ(smtp.servidor, "mail.x");
  EXPECT_EQ(smtp.puerto, 465);
  EXPECT_EQ(smtp.usuario, "yo@x");
  EXPECT_EQ(smtp.ca_fichero, "/etc/ca.pem");
  EXPECT_EQ(smtp.plazo_envio, 7);
  EXPECT_EQ(smtp.clave, "s3cr=t");
  EXPECT_EQ(Modo(Cred()), 0600u) << "a credentials file readable by others is narrowed";
  EXPECT_EQ(Leer(), "[smtp]\nplazo_envio=7\n");
  EXPECT_EQ(Documento(Cred()).Get("smtp", "puerto"), "abc") << "a bad value is not rewritten";

  // Shows that a valid port is taken from the file, since 465 above is also what a bad value falls
  // back to.
  Escribir("[smtp]\nservidor=mail.x\npuerto=587\nusuario=yo@x\nca_fichero=\nclave=c\n", Cred());
  EXPECT_EQ(LeerConfigSmtp().puerto, 587);
}

// The database settings live in the credentials file alone. With neither file present, the reader
// creates that one and leaves the ini uncreated.
TEST_F(ServiceConfigTest, ConfigBD) {
  TConfigBD bd = LeerConfigBD();
  EXPECT_EQ(bd.servidor, "");
  EXPECT_EQ(bd.usuario, "sysdba");
  EXPECT_EQ(bd.clave, "masterkey");
  EXPECT_FALSE(fs::exists(Ini())) << "nothing of [bbdd] goes into the ini";
  EXPECT_EQ(Leer(Cred()), "[bbdd]\nservidor=\nusuario=sysdba\nclave=masterkey\n");
  EXPECT_EQ(Modo(Cred()), 0600u);

  // The section is neither the first in the file nor in the order the reader writes it, so finding
  // the values cannot depend on position.
  Escribir("[smtp]\nclave=x\n\n[bbdd]\nclave=otra\nservidor=db.local\nusuario=ORV\n", Cred());
  bd = LeerConfigBD();
  EXPECT_EQ(bd.servidor, "db.local");
  EXPECT_EQ(bd.usuario, "ORV");
  EXPECT_EQ(bd.clave, "otra");
}

TEST_F(ServiceConfigTest, CredentialsFileHoldsWhatDecidesWhereASecretGoes) {
  // Every reader, in any order, twice: the credentials file ends with the two sections and
  // nothing else, and the ini file never gets one of their keys but the mail's time limit.
  for (int vuelta = 0; vuelta < 2; ++vuelta) {
    LeerConfigBD();
    LeerConfigSmtp();
    LeerConfigWeb();
    TConfigModem c;
    LeerConfigModem(c);
  }
  // [bbdd] comes first because its reader ran first on a missing file; [smtp] was then appended
  // after a blank line. The second round must not add or move anything.
  EXPECT_EQ(Leer(Cred()),
            "[bbdd]\nservidor=\nusuario=sysdba\nclave=masterkey\n\n"
            "[smtp]\nservidor=\npuerto=465\nusuario=\nca_fichero=\nclave=\n");
  EXPECT_EQ(Modo(Cred()), 0600u);
  const orv::IniDocument ini = Documento();
  EXPECT_FALSE(ini.SectionExists("bbdd"));
  // Only the time limit of the mail belongs in the ini, though the section has the same name in
  // both files.
  EXPECT_EQ(Claves(ini, "smtp"), std::vector<std::string>{"plazo_envio"});
}

// The lines of the main log of the program folder `dir` that hold `texto`.
std::vector<std::string> LineasLog(const fs::path& dir, const std::string& texto) {
  // A logs folder that does not exist gives an empty iterator through the error_code, so the
  // answer is an empty list and not an exception. An empty `texto` matches each line, which is how
  // a caller gets the whole log.
  std::vector<std::string> lineas;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir / "logs", ec)) {
    if (f.path().filename().string().find("_MAIN_log.txt") == std::string::npos) continue;
    // In binary mode the \r before the line end stays on the string, so expected log lines must
    // end in "\r".
    std::ifstream in(f.path(), std::ios::binary);
    for (std::string l; std::getline(in, l);) {
      if (l.find(texto) != std::string::npos) lineas.push_back(l);
    }
  }
  return lineas;
}

// Lines of `salida` (the journal, on standard output) that hold `texto`.
std::vector<std::string> LineasCon(const std::string& salida, const std::string& texto) {
  // Lines from standard output are compared without a trailing \r, unlike those from the log file.
  std::vector<std::string> lineas;
  std::istringstream in(salida);
  for (std::string l; std::getline(in, l);) {
    if (l.find(texto) != std::string::npos) lineas.push_back(l);
  }
  return lineas;
}

TEST_F(ServiceConfigTest, KeysOfTheCredentialsFileFoundInTheIniAreIgnoredAndToldOnce) {
  struct Caso {
    const char* seccion;
    const char* clave;
    const char* en_ini;  // planted by an operator
    const char* cred;    // the credentials file, or null for none
    // The settings have different types, so each row wraps its reader in a function that returns
    // text. A port is turned into a string for this.
    std::function<std::string()> leer;
    const char* esperado;
  };
  const auto servidor_smtp = [] { return LeerConfigSmtp().servidor; };
  const auto servidor_bd = [] { return LeerConfigBD().servidor; };
  const Caso casos[] = {
      {"smtp", "servidor", "mail.ajeno", "[smtp]\nservidor=mail.propio\n", servidor_smtp,
       "mail.propio"},
      {"smtp", "servidor", "mail.ajeno", nullptr, servidor_smtp, ""},
      {"smtp", "puerto", "25", nullptr, [] { return std::to_string(LeerConfigSmtp().puerto); },
       "465"},
      {"smtp", "usuario", "yo@ajeno", "[smtp]\nusuario=alertas@propio\n",
       [] { return LeerConfigSmtp().usuario; }, "alertas@propio"},
      {"smtp", "ca_fichero", "/tmp/ca-ajena.pem", nullptr,
       [] { return LeerConfigSmtp().ca_fichero; }, ""},
      {"smtp", "clave", "en-claro", "[smtp]\nclave=buena\n", [] { return LeerConfigSmtp().clave; },
       "buena"},
      {"bbdd", "servidor", "ajeno/3050", nullptr, servidor_bd, ""},
      {"bbdd", "servidor", "ajeno/3050", "[bbdd]\nservidor=127.0.0.1/3051\n", servidor_bd,
       "127.0.0.1/3051"},
      {"bbdd", "usuario", "ORV", nullptr, [] { return LeerConfigBD().usuario; }, "sysdba"},
      {"bbdd", "clave", "en-claro", "[bbdd]\nclave=buena\n", [] { return LeerConfigBD().clave; },
       "buena"},
  };
  int n = 0;
  for (const Caso& c : casos) {
    const std::string fila = std::string(c.seccion) + " " + c.clave + " " +
                             (c.cred ? "in the credentials file" : "missing there");
    SCOPED_TRACE(fila);
    // A program folder of its own for each row: what was told before is no matter here.
    const fs::path dir = dir_ / std::to_string(n++);
    fs::create_directories(dir);
    orv::OverrideExecutablePath(dir / "_OrvServContactoGSM");
    const fs::path ini = dir / "_OrvServContactoGSM.ini";
    const fs::path cred = dir / "_OrvServContactoGSM.cred";
    // For the [smtp] rows, plazo_envio=30 leaves the mail reader no missing ini key to add.
    // Without it the reader would write the file and the comparison with texto_ini below would
    // fail.
    const std::string texto_ini = "; del operador\n[" + std::string(c.seccion) + "]\n" + c.clave +
                                  "=" + c.en_ini + "\nplazo_envio=30\n";
    Escribir(texto_ini, ini);
    if (c.cred) Escribir(c.cred, cred);

    // GoogleTest allows one capture of standard output at a time, so it must be ended with
    // GetCapturedStdout before the next row begins.
    testing::internal::CaptureStdout();
    // Three reads make the repeat visible: the value has to be right in each, while the notice may
    // appear once.
    for (int pasada = 0; pasada < 3; ++pasada) EXPECT_EQ(c.leer(), c.esperado);
    const std::string diario = testing::internal::GetCapturedStdout();

    // One line in each place, and nothing more in it: never the value, which may be a
    // password.
    const std::string aviso = "Ajuste ignorado en " + ini.string() + ": [" + c.seccion + "] " +
                              c.clave + " (va en " + cred.string() + ")";
    const std::vector<std::string> en_log = LineasLog(dir, "Ajuste ignorado");
    ASSERT_EQ(en_log.size(), 1u);
    // "[hh:nn:ss] " is 11 characters long, so substr(11) leaves the message without the time,
    // which the test cannot know. The size check above has to stop the test first, or en_log[0]
    // could be out of bounds.
    EXPECT_EQ(en_log[0].substr(11), aviso + "\r") << "after \"[hh:nn:ss] \"";
    const std::vector<std::string> en_diario = LineasCon(diario, "Ajuste ignorado");
    ASSERT_EQ(en_diario.size(), 1u) << diario;
    // The "<4>" at the start of the line is the syslog priority for a warning, which the journal
    // reads and strips.
    EXPECT_EQ(en_diario[0], "<4>" + aviso);

    EXPECT_EQ(Leer(ini), texto_ini) << "the ini is left as the operator wrote it";
    const std::optional<std::string> guardado = Documento(cred).Get(c.seccion, c.clave);
    // Rows without a credentials file, or with one that lacks the key, get the default written
    // there. That default must differ from the planted value for the next check to mean something.
    ASSERT_TRUE(guardado.has_value()) << "written back there";
    EXPECT_NE(*guardado, c.en_ini) << "the ini's value never goes there";
  }
}

TEST_F(ServiceConfigTest, AKeyToldOfIsToldAgainOnlyAfterItWasGone) {
  // Counts the notices in the log so far. The count is cumulative over the test, so each
  // expectation below includes the earlier ones.
  const auto avisos = [this] { return LineasLog(dir_, "Ajuste ignorado").size(); };
  testing::internal::CaptureStdout();
  Escribir("[smtp]\nservidor=\npuerto=\nplazo_envio=30\n");
  LeerConfigSmtp();
  EXPECT_EQ(avisos(), 0u) << "an empty key holds no value to ignore";

  Escribir("[smtp]\nservidor=mail.ajeno\nplazo_envio=30\n\n[bbdd]\nusuario=ORV\n");
  for (int pasada = 0; pasada < 3; ++pasada) {
    LeerConfigSmtp();
    LeerConfigBD();
  }
  EXPECT_EQ(avisos(), 2u) << "one for each key";

  // Another value of a key already told of is still the same mistake.
  Escribir("[smtp]\nservidor=otro.ajeno\nplazo_envio=30\n\n[bbdd]\nusuario=ORV\n");
  // The notice is tied to the key and not to its value, so the changed server name must leave the
  // count at 2.
  LeerConfigSmtp();
  EXPECT_EQ(avisos(), 2u);

  // Mended, then planted again: told again.
  Escribir("[smtp]\nplazo_envio=30\n\n[bbdd]\nusuario=ORV\n");
  // This read happens while the [smtp] key is absent, and that is what makes the key news again
  // later. The [bbdd] key stays planted throughout and so must not be told a second time.
  LeerConfigSmtp();
  LeerConfigBD();
  Escribir("[smtp]\nservidor=mail.ajeno\nplazo_envio=30\n\n[bbdd]\nusuario=ORV\n");
  LeerConfigSmtp();
  LeerConfigSmtp();
  LeerConfigBD();
  testing::internal::GetCapturedStdout();
  // Two from the first round plus one for the [smtp] key that came back.
  EXPECT_EQ(avisos(), 3u);
  EXPECT_EQ(LineasLog(dir_, "[smtp] servidor").size(), 2u);
  EXPECT_EQ(LineasLog(dir_, "[bbdd] usuario").size(), 1u);
}

// Ports are returned in file order with the name as typed, so "com2" stays in lower case. Blanks
// around '=' are dropped, a commented line is skipped, the first of two COM4 lines wins, and COM9
// is left out because it stands in [modem].
TEST_F(ServiceConfigTest, Puertos) {
  EXPECT_TRUE(LeerPuertos().empty());
  EXPECT_FALSE(fs::exists(Ini())) << "[puertos] has no defaults to write";

  Escribir(
      "[modem]\nCOM9=/dev/no\n[puertos]\nCOM4=/dev/serial/by-id/usb-A\n; COM8=/dev/comentado\n"
      "com2 = /dev/pts/7\nCOM4=/dev/duplicado\nCOM10=/dev/ttyS3\n");
  const std::vector<std::pair<std::string, std::string>> esperado = {
      {"COM4", "/dev/serial/by-id/usb-A"}, {"com2", "/dev/pts/7"}, {"COM10", "/dev/ttyS3"}};
  EXPECT_EQ(LeerPuertos(), esperado);
}

// Settings that cannot be written back stop nothing: every reader gives what it read and the
// defaults, one line per file says which file, why and the command that mends it, and the
// line comes again only after a write of that file went through.
TEST_F(ServiceConfigTest, SettingsThatCannotBeWrittenStopNothingAndAreToldOnce) {
  // Something that is no file at both names: no write can go through.
  fs::create_directory(Ini());
  fs::create_directory(dir_ / "_OrvServContactoGSM.cred");
  TConfigModem c;
  std::vector<std::string> lista;
  testing::internal::CaptureStdout();
  // The second pass fails in just the same way as the first, so it shows that the failure is told
  // once and not once per read or per reader.
  for (int pasada = 0; pasada < 2; ++pasada) {
    EXPECT_EQ(LeerNSerie(), "");
    EXPECT_EQ(LeerEmail(), "");
    EXPECT_FALSE(LeerRevisarBBDD());
    EXPECT_NO_THROW(LeerVersionAnterior("1.0.0.0"));
    EXPECT_NO_THROW(LeerConfigModem(c));
    EXPECT_EQ(c.comm_baudios, 115200);
    EXPECT_NO_THROW(LeerPuertosExcluir(lista));
    EXPECT_EQ(LeerMaxIntentosEnvio(), 10);
    EXPECT_EQ(LeerConfigWeb().plazo_conexion, 15);
    EXPECT_EQ(LeerConfigSmtp().puerto, 465);
    EXPECT_EQ(LeerConfigBD().usuario, "sysdba");
  }
  const std::string diario = testing::internal::GetCapturedStdout();
  const std::string ini = "No se puede escribir el fichero de configuración " + Ini().string();
  const std::string cred = "No se puede escribir el fichero de configuración " +
                           (dir_ / "_OrvServContactoGSM.cred").string();
  // The mode in the suggested command differs by file: the ini may be written by its group, the
  // credentials file by its owner alone.
  for (const auto& [linea, modo] :
       {std::pair{ini, "chmod 0664 "}, std::pair{cred, "chmod 0600 "}}) {
    // The colon after the path makes the search match the whole path of one file.
    const std::vector<std::string> en_log = LineasLog(dir_, linea + ":");
    ASSERT_EQ(en_log.size(), 1u) << linea;
    EXPECT_THAT(en_log[0], HasSubstr("Para arreglarlo: chown ")) << en_log[0];
    EXPECT_THAT(en_log[0], HasSubstr(modo)) << en_log[0];
    EXPECT_EQ(LineasCon(diario, linea + ":").size(), 1u) << diario;
  }

  // Mended: the next read writes the file back, and a later failure is told again.
  fs::remove(Ini());
  // The successful write is what clears the memory of the failure. Without it the directory put
  // back below would fail silently.
  EXPECT_EQ(LeerNSerie(), "");
  EXPECT_TRUE(fs::is_regular_file(Ini()));
  fs::remove(Ini());
  fs::create_directory(Ini());
  EXPECT_EQ(LeerNSerie(), "");
  // One line from the two passes at the start and one from the failure just now.
  EXPECT_EQ(LineasLog(dir_, ini + ":").size(), 2u);
}

// As the service runs under its unit: an ordinary user facing the ini an administrator saved
// as root (0644, in a folder whose sticky bit refuses the rename). A read that rewrites what
// the file already holds (revisar_bbdd back to 0 at every pass) writes nothing, and does not
// make the failure of another reader news again.
TEST_F(ServiceConfigTest, ARootOwnedSettingsFileIsToldOnceToTheServicesUser) {
  if (geteuid() != 0) GTEST_SKIP() << "an ordinary user's reads are tried from a root test";
  // [general] email missing: its reader writes it back.
  const std::string texto = "[general]\nnserie=s123\nrevisar_bbdd=0\n";
  Escribir(texto);
  ASSERT_EQ(chmod(Ini().c_str(), 0644), 0);
  // The folder must be open to the other user so that the log can be written there. The sticky bit
  // then lets that user create files but not replace one that root owns.
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // The group has to go first: once the user id is dropped the process may no longer change its
    // group. The program path override is inherited through fork, so the child reads the same
    // files.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    for (int pasada = 0; pasada < 3; ++pasada) {
      // Each step has its own exit code, so the status seen by the parent tells which one failed.
      if (!LeerEmail().empty()) _exit(4);  // the write fails: the default is used
      if (LeerRevisarBBDD()) _exit(5);     // 0 already: nothing to write
    }
    // _exit ends the child at once. A normal return would run the teardown there and delete the
    // folder the parent still has to examine.
    _exit(0);
  }
  int estado = -1;
  ASSERT_EQ(waitpid(pid, &estado, 0), pid);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal must be
  // ruled out first.
  ASSERT_TRUE(WIFEXITED(estado));
  ASSERT_EQ(WEXITSTATUS(estado), 0);
  const auto lineas =
      LineasLog(dir_, "No se puede escribir el fichero de configuración " + Ini().string() + ":");
  // The child read six times and each of its three email reads failed to write. A second line
  // would mean that a revisar_bbdd read in between had reset the memory of the failure.
  ASSERT_EQ(lineas.size(), 1u) << testing::PrintToString(lineas);
  EXPECT_THAT(lineas[0], HasSubstr("Permission denied")) << lineas[0];
  EXPECT_EQ(Leer(), texto);
}

TEST_F(ServiceConfigTest, ReadersThatFindTheirKeysDoNotWrite) {
  // With every key present, the conditional readers only read: not even the lock is
  // taken, so a folder that cannot be written does not trouble them.
  std::string texto = "[general]\nnserie=ABCD\nemail=a@b\n[modem]\npuertos_excluir=COM1\n";
  // These keys continue the [modem] section opened above, so they have to be added before [envio]
  // is.
  for (const auto& [clave, valor] : kModemPorDefecto) {
    texto += std::string(clave) + "=" + valor + "\n";
  }
  texto += "[envio]\nmax_intentos=4\n";
  Escribir(texto);
  TConfigModem c;
  std::vector<std::string> lista;
  EXPECT_EQ(LeerNSerie(), "abcd");
  EXPECT_EQ(LeerEmail(), "a@b");
  LeerConfigModem(c);
  LeerPuertosExcluir(lista);
  EXPECT_EQ(LeerMaxIntentosEnvio(), 4);
  EXPECT_EQ(Leer(), texto);
  // The lock file stands for an attempt to write, so its absence says more than the unchanged text
  // does: a write of the same content would also leave the text equal.
  EXPECT_FALSE(fs::exists(dir_ / "_OrvServContactoGSM.ini.lock")) << "a write was attempted";
}

TEST_F(ServiceConfigTest, OversizedFileKeepsTheSettingsInUse) {
  // The lines of the main log that tell of a refused settings file.
  const auto avisos = [this] {
    std::vector<std::string> lineas;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir_ / "logs", ec)) {
      if (f.path().filename().string().find("_MAIN_log.txt") == std::string::npos) continue;
      std::istringstream texto(Leer(f.path()));
      for (std::string l; std::getline(texto, l);) {
        if (l.find("demasiado grande") != std::string::npos) lineas.push_back(l);
      }
    }
    return lineas;
  };
  // These are the settings in use before the file grows too large. They differ from the defaults,
  // so keeping them cannot be confused with falling back.
  Escribir("[general]\nnserie=ABCD\n[modem]\ncomm_baudios=9600\ndebug=1\n");
  TConfigModem c;
  LeerConfigModem(c);
  ASSERT_EQ(c.comm_baudios, 9600);

  // Other values, no `debug` (a file read would get all the modem keys written back), and
  // one byte over the limit.
  std::string grande = "[general]\nnserie=WXYZ\n[modem]\ncomm_baudios=4800\nplazo_sms=3\n";
  // The filler is one long comment line, sized so that with its line break the file has exactly
  // kIniFileMaxSize + 1 bytes.
  grande += std::string(orv::kIniFileMaxSize + 1 - grande.size() - 1, ';') + "\n";
  ASSERT_EQ(grande.size(), orv::kIniFileMaxSize + 1);
  Escribir(grande);
  for (int pasada = 0; pasada < 3; ++pasada) {
    // The reader must leave the object alone: 9600 is neither the 4800 in the refused file nor the
    // default.
    LeerConfigModem(c);
    EXPECT_EQ(c.comm_baudios, 9600) << "the settings in use stay";
    EXPECT_TRUE(c.debug);
    EXPECT_EQ(c.plazo_sms, 16);
    // The same rule for the list: a refused file keeps COM4, whereas a missing key would have
    // emptied it.
    std::vector<std::string> lista = {"COM4"};
    LeerPuertosExcluir(lista);
    EXPECT_EQ(lista, std::vector<std::string>{"COM4"});
    EXPECT_FALSE(LeerRevisarBBDD());
    // The running version is handed back as the previous one, so a caller that compares the two
    // finds no difference.
    EXPECT_EQ(LeerVersionAnterior("2.0.0.0"), "2.0.0.0") << "no change of version seen";
    // Readers that return their value have no earlier one to keep, so from here on the defaults
    // are expected.
    EXPECT_EQ(LeerNSerie(), "");
    EXPECT_EQ(LeerEmail(), "");
    EXPECT_EQ(LeerMaxIntentosEnvio(), 10);
    EXPECT_EQ(LeerConfigWeb().plazo_peticion, 30);
    EXPECT_EQ(LeerConfigSmtp().puerto, 465);
    EXPECT_EQ(LeerConfigBD().usuario, "sysdba");
    EXPECT_TRUE(LeerPuertos().empty());
  }
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two texts of a megabyte
  // each.
  EXPECT_TRUE(Leer() == grande) << "a refused file is never written";
  std::vector<std::string> lineas = avisos();
  ASSERT_EQ(lineas.size(), 1u) << "one line however many reads";
  EXPECT_NE(lineas[0].find("Fichero de configuración demasiado grande (1048577 bytes, máximo "
                           "1048576): se mantienen los ajustes anteriores: " +
                           Ini().string()),
            std::string::npos)
      << lineas[0];

  // Mended: read again at once; refused again: told again.
  Escribir("[modem]\ncomm_baudios=4800\ndebug=0\n");
  LeerConfigModem(c);
  EXPECT_EQ(c.comm_baudios, 4800);
  EXPECT_FALSE(c.debug);
  // The good read in between ended the first refusal, so this one is news. The two reads that
  // follow add one line between them.
  Escribir(grande);
  LeerConfigModem(c);
  LeerConfigModem(c);
  EXPECT_EQ(c.comm_baudios, 4800);
  EXPECT_EQ(avisos().size(), 2u);
}

TEST_F(ServiceConfigTest, AFreshFileListsEveryKey) {
  // A missing file, and a blank one as the package installs it: the first write lays out
  // every key, whichever reader writes first.
  for (const bool en_blanco : {false, true}) {
    // A file with nothing but blanks and line breaks is treated like a missing one. Different
    // readers start the two rounds, so the full layout cannot hang on a particular one.
    SCOPED_TRACE(en_blanco ? "blank file" : "missing file");
    Borrar();
    if (en_blanco) Escribir("\n \n");
    if (en_blanco)
      LeerRevisarBBDD();
    else
      LeerNSerie();
    const orv::IniDocument doc = Documento();
    std::map<std::string, std::vector<std::string>> por_seccion;
    for (const orv::IniKeySpec& c : ClavesIni()) {
      SCOPED_TRACE(std::string(c.section) + " " + c.key);
      EXPECT_TRUE(doc.SectionExists(c.section));
      // A port map has no fixed keys, so its section must exist but stay empty.
      if (c.type == orv::IniType::kPortMap) {
        EXPECT_TRUE(doc.ReadSection(c.section).empty());
        continue;
      }
      ASSERT_NE(c.default_value, nullptr);
      EXPECT_EQ(doc.Get(c.section, c.key), std::string(c.default_value));
      // Collected in table order, so that the comparison below checks the order of the keys in
      // each section too.
      por_seccion[c.section].push_back(c.key);
    }
    for (const auto& [seccion, claves] : por_seccion)
      EXPECT_EQ(Claves(doc, seccion.c_str()), claves) << seccion << ": table order";
    EXPECT_EQ(doc.Get("general", "dias_logs"), "90");
    // Each key under its comment, and the port map's form shown in [puertos].
    const std::vector<orv::IniLine> lineas = doc.Lines();
    // Follows the current section while walking the lines, since a key line carries only its own
    // name and the table is searched by section and key.
    std::string seccion;
    for (size_t i = 0; i < lineas.size(); ++i) {
      const orv::IniLine& l = lineas[i];
      EXPECT_NE(l.kind, orv::IniLine::Kind::kNoEquals) << l.text;
      if (l.kind == orv::IniLine::Kind::kSection) seccion = l.name;
      if (l.kind != orv::IniLine::Kind::kKey) continue;
      const orv::IniKeySpec* c = orv::FindIniKey(ClavesIni(), seccion, l.name);
      ASSERT_NE(c, nullptr) << l.text;
      if (c->comment == nullptr) continue;
      ASSERT_GT(i, 0u);
      // The comment must be on the line directly above its key, with no blank line between.
      EXPECT_EQ(lineas[i - 1].text, "; " + std::string(c->comment)) << l.text;
    }
    const std::string texto = Leer();
    EXPECT_NE(texto.find("[puertos]\n; COM3=/dev/serial/by-id/"), std::string::npos) << texto;
    // The mode is checked only where the reader created the file. The blank one was created by the
    // test, with whatever mode that gave it.
    if (!en_blanco) {
      EXPECT_EQ(Modo(Ini()), 0664u);
    }
  }
  EXPECT_TRUE(LineasLog(dir_, "Fichero de configuración").empty()) << "a fresh file is understood";

  // The viewer's three keys are read and written in place among the comments.
  orv::IniFile(Ini()).Update([](orv::IniDocument& doc) {
    // The keys exist already, so writing them may change the values and nothing else. The
    // comparison with the edited template below checks this.
    doc.WriteString("general", "nserie", "S123");
    doc.WriteString("general", "email", "a@b.es");
    doc.WriteString("modem", "debug", "1");
  });
  EXPECT_EQ(LeerNSerie(), "s123");
  EXPECT_EQ(LeerEmail(), "a@b.es");
  TConfigModem c;
  LeerConfigModem(c);
  EXPECT_TRUE(c.debug);
  std::string esperado = orv::IniTemplate(ClavesIni());
  for (const auto& [de, a] :
       {std::pair{"nserie=\n", "nserie=S123\n"}, std::pair{"email=\n", "email=a@b.es\n"},
        std::pair{"debug=0\n", "debug=1\n"}}) {
    // Each search takes the first match in the template, which must therefore be the line of the
    // key itself.
    esperado.replace(esperado.find(de), std::string(de).size(), a);
  }
  EXPECT_EQ(Leer(), esperado);

  // An existing file gets no more keys than its readers write back.
  Escribir("[general]\nnserie=ABCD\n");
  LeerRevisarBBDD();
  // The full layout is kept for missing and blank files; this one had a key, so it gains only what
  // its reader needs.
  EXPECT_EQ(Leer(), "[general]\nnserie=ABCD\nrevisar_bbdd=0\n");
}

// Readers of a control pass. Those that write keys back add them at the end of the file or of
// a section that comes after what the rows below tell of, so its line numbers stay.
void LeerComoUnaPasada() {
  // The values read are thrown away; the callers look only at what the readers tell in the log and
  // on standard output.
  TConfigModem c;
  LeerNSerie();
  LeerConfigModem(c);
  LeerConfigWeb();
  LeerMaxIntentosEnvio();
  LeerPuertos();
}

TEST_F(ServiceConfigTest, WhatTheFileHoldsAndTheReadersCannotTakeIsToldOncePerText) {
  struct Caso {
    const char* nombre;
    std::string fichero;
    // Counted from 1, as an editor shows it, and it must still hold after the readers have added
    // their keys.
    size_t linea;
    std::string texto;  // as shown
    std::string hallazgo;
  };
  // The notice shows the first 80 characters of the line: 12 of "retardo_at=5", the escape byte, 3
  // of "[2J" and 64 nines. The escape byte is then spelled out as \x1B and "..." marks the cut.
  const std::string largo = "retardo_at=5\x1b[2J" + std::string(200, '9');
  // Each file holds one thing to tell of and must yield one line. An unknown or repeated section
  // is told by its heading alone, without a line for its keys. The rows that give `debug` in
  // [modem] also keep the modem reader from writing its keys back.
  const Caso casos[] = {
      {"line without '='", "[puertos]\nCOM3 /dev/ttyUSB0\n", 2, "COM3 /dev/ttyUSB0",
       "línea sin '=' (se escribe clave=valor): se ignora"},
      {"garbage", "[modem]\ndebug=0\n\n%%% ??? %%%\n", 4, "%%% ??? %%%",
       "línea sin '=' (se escribe clave=valor): se ignora"},
      {"unclosed header", "[modem]\ndebug=0\n[puertos\n", 3, "[puertos",
       "falta ']' en la cabecera: se ignora, y sus claves cuentan en la sección anterior"},
      {"unknown section", "[general]\nnserie=ABCD\n\n[correo]\nhost=x\n", 4, "[correo]",
       "sección desconocida [correo]: se ignora con sus claves"},
      {"mistyped [puertos]", "[puerto]\nCOM3=/dev/ttyUSB0\n", 1, "[puerto]",
       "sección desconocida [puerto]: se ignora con sus claves (¿[puertos]?)"},
      {"unknown key in [modem]", "[modem]\ndebug=0\ndebgu=1\n", 3, "debgu=1",
       "clave desconocida en [modem]: se ignora (¿debug?)"},
      {"key of another section", "[general]\ndebug=1\n", 2, "debug=1",
       "clave desconocida en [general]: se ignora (va en [modem])"},
      {"not a whole number", "[modem]\ndebug=0\nmax_intentos_conexion=cinco\n", 3,
       "max_intentos_conexion=cinco", "no es un número entero: se usa 5"},
      {"out of range, clamped", "[modem]\ndebug=0\nintervalo_aut=99999999\n", 3,
       "intervalo_aut=99999999", "fuera de rango (de 0 a 60000): se usa 60000"},
      {"out of range, default", "[web]\nplazo_conexion=0\n", 2, "plazo_conexion=0",
       "fuera de rango (mínimo 1): se usa 15"},
      {"yes/no not a number", "[modem]\ndebug=si\n", 2, "debug=si",
       "no es un número (0 no, 1 sí): se usa 0"},
      {"empty number", "[general]\ndias_logs=\n", 2, "dias_logs=", "valor vacío: se usa 90"},
      {"control characters, very long", "[modem]\ndebug=0\n" + largo + "\n", 3,
       "retardo_at=5\\x1B[2J" + std::string(64, '9') + "...", "no es un número entero: se usa 550"},
      {"key written twice", "[modem]\ndebug=0\nDEBUG=1\n", 3, "DEBUG=1",
       "clave repetida en [modem]: se ignora (vale la de la línea 2)"},
      {"section written twice", "[modem]\ndebug=0\n[MODEM]\ndebug=1\n", 3, "[MODEM]",
       "sección [MODEM] repetida: se ignora con sus claves (vale la de la línea 1)"},
      {"key before any section", "debug=1\n[modem]\ndebug=0\n", 1, "debug=1",
       "clave fuera de toda sección: se ignora"},
      {"no value of [bbdd] shown", "[bbdd]\ncontrasena=s3creta\n", 2, "contrasena=(no se muestra)",
       "clave desconocida en [bbdd]: se ignora"},
      {"no line of [smtp] shown", "[smtp]\nplazo_envio=30\ns3creta\n", 3, "(no se muestra)",
       "línea sin '=' (se escribe clave=valor): se ignora"},
      {"own value of [smtp] shown", "[smtp]\nplazo_envio=treinta\n", 2, "plazo_envio=treinta",
       "no es un número entero: se usa 30"},
  };
  int n = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    // A program folder of its own for each row: what was told before is no matter here.
    const fs::path dir = dir_ / std::to_string(n++);
    fs::create_directories(dir);
    orv::OverrideExecutablePath(dir / "_OrvServContactoGSM");
    const fs::path ini = dir / "_OrvServContactoGSM.ini";
    Escribir(c.fichero, ini);

    const std::string aviso = "Fichero de configuración " + ini.string() + ", línea " +
                              std::to_string(c.linea) + ": \"" + c.texto + "\": " + c.hallazgo;
    testing::internal::CaptureStdout();
    LeerComoUnaPasada();  // may write keys back: the same text for what is told
    // The first pass may have changed the file by adding keys, yet this one must not repeat the
    // notice.
    LeerComoUnaPasada();
    std::string diario = testing::internal::GetCapturedStdout();
    std::vector<std::string> en_log = LineasLog(dir, "Fichero de configuración");
    ASSERT_EQ(en_log.size(), 1u) << testing::PrintToString(en_log);
    EXPECT_EQ(en_log[0].substr(11), aviso + "\r") << "after \"[hh:nn:ss] \"";
    std::vector<std::string> en_diario = LineasCon(diario, "Fichero de configuración");
    ASSERT_EQ(en_diario.size(), 1u) << diario;
    EXPECT_EQ(en_diario[0], "<4>" + aviso);
    // The text of a [bbdd] line, or of an [smtp] line whose key does not belong in the ini, may be
    // a password, so it must not reach the journal.
    EXPECT_EQ(diario.find("s3creta"), std::string::npos);

    // Changed by the operator: told again, once.
    Escribir(Leer(ini) + "; otra línea\n", ini);
    testing::internal::CaptureStdout();
    LeerComoUnaPasada();
    LeerComoUnaPasada();
    diario = testing::internal::GetCapturedStdout();
    en_log = LineasLog(dir, "Fichero de configuración");
    // One line for each of the two texts. The comment was added at the end of the file, so the
    // second notice names the same line number.
    ASSERT_EQ(en_log.size(), 2u) << testing::PrintToString(en_log);
    EXPECT_EQ(en_log[1].substr(11), aviso + "\r");
    EXPECT_EQ(LineasCon(diario, "Fichero de configuración").size(), 1u) << diario;
    // An empty search text gives the whole log, so the secret is looked for in all its lines and
    // not just in the notices.
    for (const std::string& l : LineasLog(dir, ""))
      EXPECT_EQ(l.find("s3creta"), std::string::npos) << l;
  }
}

// Some values sit right at a limit, where an off-by-one would cause a notice: intervalo_aut=60000
// is the highest allowed and plazo_peticion=1 the lowest. Empty keys of the credentials file hold
// nothing to ignore and must stay quiet too.
TEST_F(ServiceConfigTest, WhatTheReadersTakeIsNotTold) {
  // Every kind of setting as the service and the viewer write them, the credentials file's
  // keys (told of by their readers), ports, comments, CRLF and blanks.
  Escribir(
      "; del operador\r\n# otro\r\n[general]\r\nnserie = ABCD\r\nemail=\r\nrevisar_bbdd=1\r\n"
      "\r\n[MODEM]\r\nDebug=2\r\ncomm_baudios=0x2580\r\npuertos_excluir=COM1;COM4\r\n"
      "intervalo_aut=60000\r\n[puertos]\r\nCOM3=/dev/ttyUSB0\r\nMODEM1=/dev/pts/3\r\n"
      "[smtp]\r\nplazo_envio=30\r\nservidor=\r\n"
      "[bbdd]\r\nusuario=\r\n[web]\r\nplazo_peticion=1\r\n");
  testing::internal::CaptureStdout();
  LeerComoUnaPasada();
  LeerConfigSmtp();
  LeerConfigBD();
  LeerRevisarBBDD();
  LeerVersionAnterior("1.0.0.0");
  LeerMaxIntentosEnvio();
  const std::string diario = testing::internal::GetCapturedStdout();
  EXPECT_EQ(diario.find("Fichero de configuración"), std::string::npos) << diario;
  EXPECT_TRUE(LineasLog(dir_, "Fichero de configuración").empty());
}

// The cells of the rows of README.md's settings tables, from its section "## Settings".
std::vector<std::vector<std::vector<std::string>>> TablasReadme() {
  // ORV_SOURCE_DIR comes from the build. If the file cannot be opened the result is empty, and the
  // caller's check on the number of tables then fails.
  std::ifstream in(std::string(ORV_SOURCE_DIR) + "/README.md");
  std::vector<std::vector<std::vector<std::string>>> tablas;
  bool en_ajustes = false, en_tabla = false;
  for (std::string l; std::getline(in, l);) {
    // Each second-level heading switches the flag, so reading stops at the next one. A "### "
    // heading does not match, since its third character is not a blank.
    if (l.rfind("## ", 0) == 0) en_ajustes = l == "## Settings";
    if (!en_ajustes) continue;
    // Only the first five columns are matched, which leaves the heading of the last one free.
    if (l.rfind("| section | key | type | range | default |", 0) == 0) {
      tablas.emplace_back();
      en_tabla = true;
      continue;
    }
    if (!en_tabla || l.rfind("|---", 0) == 0) continue;
    // The first line that is not a row ends the table, and the search for the next heading row
    // goes on.
    if (l.empty() || l[0] != '|') {
      en_tabla = false;
      continue;
    }
    std::vector<std::string> celdas;
    // The leading bar is skipped so that no empty cell comes first, and after the closing bar
    // getline finds nothing more. "| a | b |" therefore gives two cells. A bar inside a cell would
    // split it.
    std::istringstream fila(l.substr(1));
    for (std::string celda; std::getline(fila, celda, '|');) {
      celda = orv::Trim(celda);
      std::erase(celda, '`');
      celdas.push_back(celda);
    }
    tablas.back().push_back(celdas);
  }
  return tablas;
}

// A key's row as README.md shows it: section, key, type, range, default.
std::vector<std::string> FilaReadme(const orv::IniKeySpec& c) {
  // Indexed by the numeric value of the key's type, so the order must follow the IniType
  // enumerators.
  static const char* const tipos[] = {"text", "whole number", "yes/no", "port map"};
  std::string rango;
  if (c.HasRange()) {
    // The extremes of int32_t stand for "no bound", so a key with a minimum of 1 and no maximum
    // reads "at least 1".
    const bool minimo = c.min != std::numeric_limits<int32_t>::min();
    const bool maximo = c.max != std::numeric_limits<int32_t>::max();
    if (minimo && maximo)
      rango = std::to_string(c.min) + " to " + std::to_string(c.max);
    else if (minimo)
      rango = "at least " + std::to_string(c.min);
    else
      rango = "at most " + std::to_string(c.max);
    // A key that is not clamped takes its default when out of range, and the README has to say so.
    // A clamped one shows the bare range.
    if (!c.clamp) rango += ", else the default";
  }
  // A null default and an empty one are different things: the first is shown as "none", the second
  // as "empty".
  const std::string defecto = c.default_value == nullptr ? "none"
                              : *c.default_value == '\0' ? "empty"
                                                         : c.default_value;
  return {"[" + std::string(c.section) + "]", c.key, tipos[static_cast<int>(c.type)], rango,
          defecto};
}

TEST(ServiceConfigReadme, SettingsTablesFollowTheKeyTable) {
  const auto tablas = TablasReadme();
  ASSERT_EQ(tablas.size(), 2u) << "the ini's table, then the credentials file's";
  // The order must match that of the tables in the README, because they are paired by index.
  const std::span<const orv::IniKeySpec> claves[] = {ClavesIni(), ClavesCredenciales()};
  for (size_t t = 0; t < 2; ++t) {
    SCOPED_TRACE(t == 0 ? "ini" : "credentials");
    std::vector<std::vector<std::string>> esperadas, leidas;
    for (const orv::IniKeySpec& c : claves[t]) esperadas.push_back(FilaReadme(c));
    for (const auto& celdas : tablas[t]) {
      // Also guards the copy below, which takes the first five cells. The sixth holds the meaning,
      // which the key table does not supply, so it is only required to be there.
      ASSERT_GE(celdas.size(), 6u) << testing::PrintToString(celdas);
      EXPECT_FALSE(celdas[5].empty()) << "every key says what it means: " << celdas[1];
      leidas.emplace_back(celdas.begin(), celdas.begin() + 5);
    }
    // Whole lists are compared, so a missing, extra or misplaced row fails as well as a wrong
    // cell.
    EXPECT_EQ(leidas, esperadas);
  }
}

TEST(ServiceConfigTable, DefaultsAreOfTheirTypeAndInRange) {
  for (const auto& tabla : {ClavesIni(), ClavesCredenciales()}) {
    for (const orv::IniKeySpec& c : tabla) {
      SCOPED_TRACE(std::string(c.section) + " " + c.key);
      if (c.type == orv::IniType::kInteger || c.type == orv::IniType::kYesNo) {
        ASSERT_NE(c.default_value, nullptr);
        const std::optional<int32_t> n = orv::ParseIniInteger(c.default_value);
        ASSERT_TRUE(n.has_value());
        // InRange gives back a value that is within the limits unchanged, so equality means that
        // the default needs no correction.
        EXPECT_EQ(c.InRange(*n), *n);
      }
      // Compares addresses: two entries with the same section and key would both be answered with
      // a single one, so the other would fail. `c` has to be a reference for this, since a copy
      // would have an address of its own.
      EXPECT_EQ(orv::FindIniKey(tabla, c.section, c.key), &c) << "each key once";
    }
  }
}

}  // namespace
