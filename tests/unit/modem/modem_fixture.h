// The modem driver's test fixture: a modem on virtual time against a scripted terminal.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.h"
#include "service/almacen/contactos_bd.h"
#include "service/modem/modem.h"
#include "support/manual_clock.h"
#include "support/program_folder.h"
#include "support/scripted_port.h"
#include "support/sequence.h"

// The states and icons as the logs show them: "[2]".
inline void PrintTo(TEstadoModem e, std::ostream* os) {
  *os << "[" << static_cast<int>(e) << "]";
}
inline void PrintTo(TIconoModem i, std::ostream* os) {
  *os << "icon " << static_cast<int>(i);
}

namespace serie_test {

using orv::test::ManualClock;
using orv::test::ProgramFolder;
constexpr auto EnOrden = orv::test::InOrder;
using orv::test::ScriptedPort;
using orv::test::ScriptedPortState;
using ::testing::Contains;
using ::testing::Not;

inline std::string Respuesta(const std::string& lineas) {
  return "\r\n" + lineas + "\r\n\r\nOK\r\n";
}
inline const std::string OK = "\r\nOK\r\n";

class TModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // A fixed morning: tests that let minutes of virtual time pass must not cross midnight
    // into the next day's log file.
    reloj.SetWall(std::chrono::sys_days{std::chrono::year{2024} / 2 / 7} + std::chrono::hours{9});
    config.max_intentos_conexion = 5;
    config.comm_baudios = 115200;
    config.intervalo_aut = 750;
    config.retardo_at = 550;
    config.plazo_sms = 16;
    config.mincobertura = 5;
    config.minutos_cobertura = 4;
    config.Check_reconex = true;
    config.check_nodesvios = true;
    config.check_sim = true;
    config.segundos_sim = 180;
  }

  // A terminal of `fabricante` with its SIM ready and its own number in the phone book.
  void Terminal(const std::string& fabricante) {
    const struct {
      const char* nombre;
      const char* cgmi;
      const char* cgmr;
      const char* sim_cmd;
      const char* sim_resp;
    } kTerminales[] = {
        {"SIMCOM", "SIMCOM_Ltd", "Revision:1418B04SIM300D", "AT+CSMINS?", "+CSMINS: 0,1"},
        {"WAVECOM", "WAVECOM MODEM", "R7.46.0.201108091142.FSU001 2 Aug 2011", "AT+CPIN?",
         "+CPIN: READY"},
        {"TELIT", "Telit", "10.00.146", "AT+CPIN?", "+CPIN: READY"},
        {"QUECTEL", "Quectel", "Revision: M66FAR01A12", "AT+QSIMSTAT?", "+QSIMSTAT: 0,1"},
    };
    for (const auto& t : kTerminales) {
      if (fabricante != t.nombre) continue;
      linea->On("AT+CGMI", Respuesta(t.cgmi));
      linea->On("AT+CGMR", Respuesta(t.cgmr));
      linea->On(t.sim_cmd, Respuesta(t.sim_resp));
    }
    linea->On("AT+CGMM", Respuesta("MODELO"));
    linea->On("AT+CGSN", Respuesta("356000000000001"));
    linea->On("AT+CLCK=\"SC\",2", Respuesta("+CLCK: 0"));
    linea->On("AT+CLCK?", Respuesta("+CLCK: (\"SC\",0),(\"P2\",1)"));
    linea->On("AT+CPAS", Respuesta("+CPAS: 0"));
    linea->On("AT+IPR?", Respuesta("+IPR: 0"));
    linea->On("AT+CCID", Respuesta("\"89340000000000000001\""));
    linea->On("AT#CCID", Respuesta("#CCID: 89340000000000000001"));
    linea->On("AT+CPBR=1", Respuesta("+CPBR: 1,\"600111222\",129,\"\""));
    linea->On("AT+CSPN?", "\r\nERROR\r\n");
    linea->On("AT+COPS?", Respuesta("+COPS: 0,0,\"MOVISTAR\",7"));
    linea->On("AT+CPIN?", Respuesta("+CPIN: READY"));
    // Every other command of the set-up is accepted.
    linea->OnCommand([](const std::string& c) -> std::optional<std::string> {
      if (c.rfind("AT", 0) == 0) return std::string(OK);
      return std::nullopt;
    });
  }

  // The modem's ties, steered by the fixture's fields.
  virtual TModem::Dependencias Dependencias() {
    TModem::Dependencias d;
    d.abrir_puerto = [this](const std::string&, int, const orv::SerialOpenOptions& o,
                            std::string& error) -> std::unique_ptr<orv::SerialPort> {
      opciones = o;
      if (ocupado) {
        error = "Device or resource busy";
        return nullptr;
      }
      return std::make_unique<ScriptedPort>(linea);
    };
    d.dispositivo = [this](const std::string&) { return existe ? dispositivo : ""; };
    d.modo_desarrollo = [this] { return desarrollo; };
    d.alerta = [this](const std::string& t) { alertas.push_back(t); };
    d.grabar = GrabarContactoCapturado;
    return d;
  }

  std::unique_ptr<TModem> Crear(orv::Clock& r) {
    return std::make_unique<TModem>(0, "COM3", config, r, Dependencias(), carpeta.path());
  }
  std::unique_ptr<TModem> Crear() { return Crear(reloj); }

  // Runs ticks until the modem reaches `estado` (at most `max` ticks); the ticks run.
  int Hasta(TModem& m, TEstadoModem estado, int max = 60) {
    for (int i = 1; i <= max; ++i) {
      m.TimerAutoTimer();
      if (m.Estado() == estado) return i;
    }
    return -1;
  }

  // One turn of the modem's thread: its interval passes, the watchdog is looked at, one step.
  void Paso(TModem& m) {
    reloj.SleepFor(std::chrono::milliseconds(m.Intervalo()));
    m.VigilarTimerReset();
    m.TimerAutoTimer();
  }

  std::vector<std::string> Log() const { return carpeta.LogLines("COM3"); }
  long Cuenta(const std::string& comando) const {
    const auto c = linea->Commands();
    return std::count(c.begin(), c.end(), comando);
  }

  ProgramFolder carpeta;
  ManualClock reloj{ManualClock::Mode::kAuto};
  TConfigModem config;
  std::shared_ptr<ScriptedPortState> linea = std::make_shared<ScriptedPortState>();
  bool existe = true;
  std::string dispositivo = "/dev/null";  // what the port's name leads to while it exists
  bool ocupado = false;
  orv::SerialOpenOptions opciones;  // as the last opening was given them
  bool desarrollo = false;
  std::vector<std::string> alertas;
};

// A modem whose port is open on a terminal that answers only "AT": for the channel and the
// exchange on their own.
class TModemCanalTest : public TModemTest {
 protected:
  void SetUp() override {
    TModemTest::SetUp();
    linea->OnCommand([](const std::string& c) -> std::optional<std::string> {
      if (c == "AT") return std::string(OK);
      return std::nullopt;
    });
    m = Crear();
    ASSERT_EQ(m->AbrirPuertoModem(), TAperturaPuerto::kContesta);
  }
  std::unique_ptr<TModem> m;
};

}  // namespace serie_test
