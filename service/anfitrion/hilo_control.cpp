#include "service/anfitrion/hilo_control.h"

#include <pthread.h>

#include <fstream>
#include <tuple>

#include "common/text.h"
#include "common/time_text.h"
#include "platform/serial_port_watch.h"
#include "platform/serial_ports.h"
#include "service/almacen/contactos_bd.h"
#include "service/almacen/contactos_pendientes.h"
#include "service/envio/hilo_envios.h"
#include "service/modem/modem.h"
#include "service/nucleo/config.h"
#include "service/nucleo/diario.h"
#include "service/nucleo/funciones.h"
#include "service/nucleo/log.h"
#include "service/nucleo/puertos.h"

using namespace std::chrono_literals;

namespace {

std::string Unir(const std::vector<std::string>& lista) {
  std::string r;
  for (size_t i = 0; i < lista.size(); ++i) r += (i ? "," : "") + lista[i];
  return r;
}

// The contacts waiting in their file; read without its lock, so a line being written now (the
// last one, without its line break yet) is not counted.
int ContarContactosEnEspera() {
  std::ifstream f(RutaContactosPendientes(), std::ios::binary);
  int n = 0;
  std::string linea;
  while (std::getline(f, linea))
    if (!f.eof() && Interpretar(linea).estado == Estado::kPendiente) ++n;
  return n;
}

// A terminal in one of these states was connected: watched, or busy with a call, an SMS, a
// coverage check or a reset from which it comes back watched.
bool EnLinea(TEstadoModem estado) {
  switch (estado) {
    case TEstadoModem::kVigilando:
    case TEstadoModem::kLlamada:
    case TEstadoModem::kOcupado:
    case TEstadoModem::kCoberturaBaja:
    case TEstadoModem::kLeyendoSMS:
    case TEstadoModem::kReseteando:
      return true;
    default:
      return false;
  }
}

}  // namespace

void TDependenciasControl::CompletarConReales() {
  if (!despertador) despertador = std::make_shared<TDespertador>();
  if (!crear_modem)
    // One watcher of the status lines for every modem.
    crear_modem = [plazos = plazos, vigia = std::make_shared<TVigiaLineas>(orv::SystemClock()),
                   despertador = despertador](int16_t indice, const std::string& puerto,
                                              const TConfigModem& config) {
      TModem::Dependencias deps;
      deps.grabar = GrabarContactoCapturado;
      deps.plazos = plazos;
      deps.vigia_lineas = vigia;
      deps.al_cambiar_estado = [despertador] { despertador->Despertar(); };
      return std::make_unique<TModem>(indice, puerto, config, orv::SystemClock(), std::move(deps));
    };
  if (!existe_bd) existe_bd = [] { return ExisteBD(); };
  if (!fallo_bd) fallo_bd = [](std::string* mensaje) { return UltimoFalloExisteBD(mensaje); };
  if (!crear_bd) crear_bd = [](TFLog& log) { return CrearBD(log); };
  if (!comprueba_tablas) comprueba_tablas = [](TFLog& log) { CompruebaTablas(log); };
  if (!resolver_ip) resolver_ip = [](const std::string& host) { return ResolverIP(host); };
  if (!codigo_instalacion) codigo_instalacion = [] { return CodigoInstalacion(); };
  if (!reintentar_pendientes)
    reintentar_pendientes = [](TFLog& log) { return ReintentarPendientes(log); };
  if (!contactos_en_espera) contactos_en_espera = ContarContactosEnEspera;
  if (!notificador) notificador = NotificadorSistema();
  if (!diario) diario = &Diario();
  if (!cambio_puertos) {
    // What the first call reports is not acted on: it only takes the picture the later ones
    // compare with.
    auto vigia = std::make_shared<orv::SerialPortWatch>(
        std::vector<std::filesystem::path>{RutaIni(), orv::SerialByIdFolder(), "/dev"});
    cambio_puertos = [vigia] { return vigia->Changed(); };
    if (!esperar_puertos && vigia->CanWait())
      esperar_puertos = [vigia](std::stop_token stop) { return vigia->Wait(stop); };
  }
  if (!nombrar_puertos) nombrar_puertos = NombrarPuertosNuevos;
  if (!lista_puertos)
    lista_puertos = [](std::vector<std::string>& l, std::vector<std::string>* d) {
      ListaPuertosCOM(l, d);
    };
}

THiloControl::THiloControl(TFLog& flog, std::string version, orv::Clock& reloj,
                           TDependenciasControl deps)
    : flog_(flog), version_(std::move(version)), reloj_(reloj), deps_(std::move(deps)) {
  deps_.CompletarConReales();
  if (!deps_.crear_hilo_envio)
    deps_.crear_hilo_envio = [this]() -> std::unique_ptr<THiloEnvioControlado> {
      TDependenciasEnvio envio;
      envio.identidad = [this] { return Identidad(); };
      envio.log_principal = &flog_;
      envio.plazos = deps_.plazos;
      return std::make_unique<THiloEnvio>(reloj_, std::move(envio));
    };
  hora_control = reloj_.Monotonic();
  hora_puertos = hora_control;
  vigilancia_ = std::make_unique<TVigilancia>(*deps_.notificador, reloj_, deps_.plazos.progreso);
}

THiloControl::~THiloControl() {
  if (hilo_.joinable()) {
    hilo_.request_stop();
    hilo_.join();
  }
  // The service's last log line is its own farewell: the send thread ends here unannounced.
  if (HiloEnvio) {
    HiloEnvio->Terminate();
    HiloEnvio->WaitFor();
    HiloEnvio.reset();
  }
}

void THiloControl::Start() {
  hilo_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "control");  // told apart in top -H, ps -L
    Execute(stop);
  });
}

void THiloControl::Terminate() {
  hilo_.request_stop();
}

void THiloControl::WaitFor() {
  if (hilo_.joinable()) hilo_.join();
}

TIdentidad THiloControl::Identidad() const {
  std::lock_guard lock(identidad_mutex_);
  return identidad_;
}

orv::Clock::Mono THiloControl::ProximaTarea() {
  // The pass comes at the first whole second past its period since the last one ended (11 s,
  // not a few milliseconds past 10 s).
  auto hasta = hora_control + deps_.plazos.paso_control + 1s;
  if (const auto vigilancia = vigilancia_->ProximaMirada()) hasta = std::min(hasta, *vigilancia);
  if (sondear_puertos_ && !primera_conexion_ && !parando)
    hasta = std::min(hasta, hora_puertos + 1s);
  return hasta;
}

void THiloControl::Execute(std::stop_token stop) {
  try {
    TDespertador& despertador = *deps_.despertador;
    // A stop ends the sleep as any wake-up does.
    std::stop_callback al_parar(stop, [&despertador] { despertador.Despertar(); });
    // A terminal plugged in is driven as soon as the port watch hears of it.
    std::jthread avisos_puertos;
    if (deps_.esperar_puertos) {
      sondear_puertos_ = false;
      avisos_puertos = std::jthread([this, &despertador](std::stop_token fin) {
        pthread_setname_np(pthread_self(), "puertos");
        try {
          while (deps_.esperar_puertos(fin)) despertador.Despertar();
        } catch (...) {
        }
        if (fin.stop_requested()) return;
        // The source failed: the ports are looked at every second, as without one.
        sondear_puertos_ = true;
        despertador.Despertar();
      });
    }
    while (!stop.stop_requested()) {
      // Taken before looking at what is due, so a wake-up given meanwhile ends the sleep.
      const std::stop_token aviso = despertador.Token();
      const auto ahora = reloj_.Monotonic();
      if (const auto hasta = ProximaTarea(); hasta > ahora)
        reloj_.SleepFor(std::chrono::ceil<std::chrono::milliseconds>(hasta - ahora), aviso);
      if (std::chrono::duration_cast<std::chrono::seconds>(reloj_.Monotonic() - hora_control) >
          deps_.plazos.paso_control) {
        ProcesoControl();
        hora_control = reloj_.Monotonic();
        try {
          en_espera_ = deps_.contactos_en_espera();
        } catch (...) {
          // The last count stays.
        }
        if (!listo_) {
          listo_ = true;
          deps_.notificador->Listo();
        }
      }
      Seguimiento();
      // A terminal plugged in, or a port mapped, after the first connection is driven at
      // once rather than never.
      if (!primera_conexion_ && !parando) {
        hora_puertos = reloj_.Monotonic();
        try {
          if (deps_.cambio_puertos()) RevisarPuertos();
        } catch (const std::exception& e) {
          Error(std::string("Error en THiloControl.Execute -> RevisarPuertos: ") + e.what());
        }
      }
    }
    parando = true;
    DesconectarModems();
    if (HiloEnvio) HiloEnvio->Terminate();
    // Modems wind down on their own threads within a few ticks; wait for them, bounded.
    const auto desde = reloj_.Monotonic();
    while (!modems.empty() && reloj_.Monotonic() - desde < kEsperaModems) {
      reloj_.SleepFor(100ms);
      DesconectarModems();
    }
  } catch (...) {
    // Nothing may escape the thread; DoTerminate still winds the modems down.
  }
  DoTerminate();
  terminado_ = true;
}

void THiloControl::DoTerminate() {
  parando = true;
  try {
    DesconectarModems();
    if (HiloEnvio) HiloEnvio->Terminate();
  } catch (...) {
  }
}

bool THiloControl::IdentidadPendiente() {
  if (!refrescada_) return true;
  if (!ultimo_refresco_ok_) return reloj_.Monotonic() - hora_identidad >= kReintentoIdentidad;
  return orv::DiaLocal(orv::LocalTm(reloj_.Now())) != dia_identidad_;
}

void THiloControl::RefrescarIdentidad() {
  refrescada_ = true;
  ultimo_refresco_ok_ = false;
  hora_identidad = reloj_.Monotonic();
  dia_identidad_ = orv::DiaLocal(orv::LocalTm(reloj_.Now()));

  TIdentidad nueva;
  nueva.codinst = deps_.codigo_instalacion();
  nueva.nserie = orv::ToUpperAscii(LeerNSerie());
  nueva.servidor = "¿?";
  const TConfigWeb web = LeerConfigWeb();
  const std::string ip = deps_.resolver_ip(nueva.nserie + "." + web.dominio);
  const auto es = [&ip](const std::string& configurada) {
    return !configurada.empty() && ip == configurada;
  };
  if (es(web.ip_borel))
    nueva.servidor = "BOREL";
  else if (es(web.ip_ardena))
    nueva.servidor = "ARDENA";
  else if (es(web.ip_caldis))
    nueva.servidor = "CALDIS";
  {
    std::lock_guard lock(identidad_mutex_);
    identidad_ = nueva;
  }
  // The address is the name server's answer: escaped like everything from outside.
  flog_.Add("SERVIDOR WEB: " + orv::ForLog(ip) + " (" + nueva.servidor + ")");
  if (!nueva.codinst.empty() && !nueva.nserie.empty() && nueva.servidor != "¿?") {
    identidad_ok = true;
    ultimo_refresco_ok_ = true;
  }
}

void THiloControl::ProcesoControl() {
  // A failed refresh is an error of this pass only: the thread goes on, and the
  // refresh is tried again ten minutes later.
  try {
    if (IdentidadPendiente()) RefrescarIdentidad();
  } catch (const std::exception& e) {
    Error(std::string("Error en THiloControl.Execute -> ProcesoControl: ") + e.what());
  }

  try {
    bool presente = deps_.existe_bd();
    if (!presente) {
      // A file that is there but cannot be opened now (a wrong password, a server away) is
      // neither created nor reviewed: its reason is logged once and the next pass tries again.
      std::string mensaje;
      const TFalloBD fallo = deps_.fallo_bd(&mensaje);
      if (fallo == TFalloBD::kClave || fallo == TFalloBD::kInalcanzable ||
          fallo == TFalloBD::kVersion || fallo == TFalloBD::kOcupada) {
        if (fallo != fallo_bd_avisado_) {
          Error("Base de datos inaccesible: " + TextoFalloBD(fallo) + " (" +
                orv::ForLog(mensaje, 300) + ")");
          fallo_bd_avisado_ = fallo;
        }
        return;
      }
    } else if (fallo_bd_avisado_ != TFalloBD::kNinguno) {
      flog_.Add("Base de datos accesible de nuevo");
      deps_.diario->Info("Base de datos accesible de nuevo");
      fallo_bd_avisado_ = TFalloBD::kNinguno;
    }
    const bool revisar = LeerRevisarBBDD();
    const bool cambio_version = LeerVersionAnterior(version_) != version_;
    if (!presente || revisar || cambio_version) {
      if (!presente) {
        flog_.Add("No existe la base de datos -> Se intenta crear...");
        deps_.crear_bd(flog_);
        if (deps_.existe_bd()) {
          presente = true;
          flog_.Add("Base de datos creada.");
          deps_.diario->Info("Base de datos creada");
        }
      } else if (cambio_version) {
        flog_.Add("Cambio de versión -> Revisión de la base de datos...");
      } else {
        flog_.Add("Revisión de la base de datos...");
      }
      deps_.comprueba_tablas(flog_);
    }
    if (presente) {
      const bool debug_antes = config_modem.debug;
      // What decides how long a watched terminal sleeps: a change wakes the modems.
      const auto periodos = [this] {
        return std::tuple{config_modem.intervalo_aut.load(), config_modem.check_sim.load(),
                          config_modem.segundos_sim.load(),
                          config_modem.check_control_cobertura.load(),
                          config_modem.Check_rx_mensajes.load()};
      };
      const auto periodos_antes = periodos();
      LeerConfigModem(config_modem);
      if (periodos() != periodos_antes)
        for (const auto& m : modems)
          if (m) m->Despertar();
      if (config_modem.debug != debug_antes)
        flog_.Add(config_modem.debug ? "* MODO DEBUG ACTIVADO" : "* MODO DEBUG DESACTIVADO");
      // Contacts captured while the database was away are stored now, in their order.
      if (const int grabados = deps_.reintentar_pendientes(flog_); grabados > 0)
        deps_.diario->Info("Contactos en espera grabados en la base de datos: " +
                           std::to_string(grabados));
      GestionarModemsEnvio();
    } else if (!fallo_ddbb) {
      fallo_ddbb = true;
      Error("Error: No existe la base de datos -> Proceso abortado");
    }
  } catch (const std::exception& e) {
    Error(std::string("Error en THiloControl.Execute -> ProcesoControl: ") + e.what());
  }
}

void THiloControl::GestionarModemsEnvio() {
  if (modems.empty()) {
    if (!parando) {
      flog_.Add("Conectando modems...");
      RevisarPuertos();
    }
  } else if (parando) {
    flog_.Add("Desconectando modems...");
    DesconectarModems();
  }

  if (!HiloEnvio) {
    if (!parando && deps_.crear_hilo_envio) {
      flog_.Add("Creando hilo de envío...");
      HiloEnvio = deps_.crear_hilo_envio();
      flog_.Add("Iniciando hilo de envío...");
      HiloEnvio->Start();
    }
  } else if (parando) {
    TerminarHiloEnvio();
  } else if (!HiloEnvio->Iniciado()) {
    flog_.Add("Iniciando hilo de envío...");
    HiloEnvio->Start();
  }
}

void THiloControl::TerminarHiloEnvio() {
  flog_.Add("PARANDO -> Terminando hilo de envío...");
  HiloEnvio->Terminate();
  HiloEnvio->WaitFor();
  flog_.Add("Hilo de envío correctamente terminado");
  HiloEnvio.reset();
}

void THiloControl::RevisarPuertos() {
  // The picture the next looks compare with is taken before anything is looked at, so a
  // port that comes during this review is news to the next look (at worst a change of our
  // own, a name written, costs one more review that finds nothing).
  deps_.cambio_puertos();
  for (const auto& [nombre, enlace] : deps_.nombrar_puertos()) {
    const std::string texto = "Terminal nuevo nombrado " + orv::ForLog(nombre) +
                              " por su enlace estable (sección [puertos]): " + orv::ForLog(enlace);
    flog_.Add(texto);
    deps_.diario->Info(texto);
  }
  ConectarModems();
}

void THiloControl::ConectarModems() {
  // A review while modems run adds the ports that have none and says nothing else.
  const bool revision = !modems.empty();
  std::vector<std::string> excluir;
  LeerPuertosExcluir(excluir);
  if (!revision) flog_.Add("PUERTOS A EXCLUIR: " + orv::ForLog(Unir(excluir)));

  std::vector<std::string> puertos, descartados;
  deps_.lista_puertos(puertos, &descartados);
  // A name that cannot be a port would fail every pass: say so once and leave it out.
  for (const std::string& nombre : descartados)
    if (puertos_no_validos_avisados_.insert(nombre).second) {
      flog_.Add("Nombre de puerto no válido, se ignora: " + orv::ForLog(nombre));
      deps_.diario->Aviso("Nombre de puerto no válido, se ignora: " + orv::ForLog(nombre));
    }

  const auto atendido = [&](const std::string& puerto) {
    for (const std::string& e : excluir)
      if (orv::EqualsNoCase(e, puerto)) return true;
    for (const auto& m : modems)
      if (m && orv::EqualsNoCase(m->puerto(), puerto)) return true;
    return false;
  };
  for (const std::string& puerto : puertos) {
    if (atendido(puerto)) continue;
    try {
      const auto n = static_cast<int16_t>(modems.size());
      modems.push_back(nullptr);
      modems.back() = deps_.crear_modem(n, puerto, config_modem);
      flog_.Add("Creado modem " + std::to_string(n) + " - " + puerto);
      if (revision) deps_.diario->Info("Puerto nuevo: " + orv::ForLog(puerto));
      modems.back()->ArrancarModem();
    } catch (...) {
      reloj_.SleepFor(10ms);
      throw;
    }
    reloj_.SleepFor(10ms);
  }
  // Said once, at the first pass: later passes keep looking for ports without a word.
  if (primera_conexion_ && modems.empty())
    deps_.diario->Aviso(TextoSinPuertos(RutaIni(), kReadmeInstalado));
  primera_conexion_ = false;
}

void THiloControl::DesconectarModems() {
  try {
    if (modems.empty()) return;
    bool todos = true;
    for (int i = static_cast<int>(modems.size()) - 1; i >= 0; --i) {
      if (!modems[i]) continue;
      std::string p;
      try {
        p = modems[i]->puerto();
        const std::string id = std::to_string(i) + " - " + p;
        if (!modems[i]->parando()) {
          flog_.Add("Parando modem " + id);
          modems[i]->PararModem();
        }
        if (EnReposo(modems[i]->EstadoModem())) {
          try {
            flog_.Add("Modem parado " + id);
            modems[i].reset();
            flog_.Add("Modem destruido " + id);
          } catch (const std::exception& e) {
            Error("Error en DesconectarModems ->modems[i].Free para terminal " + id + ":\r" +
                  e.what());
          }
        } else {
          todos = false;
        }
      } catch (const std::exception& e) {
        todos = false;
        Error("Error en DesconectarModems para terminal " + std::to_string(i) + " - " + p + ":\r" +
              e.what());
      }
    }
    if (todos) {
      try {
        modems.clear();
        flog_.Add("Modems destruidos");
      } catch (const std::exception& e) {
        Error(std::string("Error en DesconectarModems.Destrucción:\r") + e.what());
      }
    }
  } catch (...) {
  }
}

void THiloControl::Error(const std::string& texto) {
  flog_.Add(texto);
  deps_.diario->Error(texto);
}

std::string THiloControl::TextoEstado() const {
  int vigilando = 0;
  for (const auto& m : modems)
    if (m && m->EstadoModem() == TEstadoModem::kVigilando) ++vigilando;
  return "Módems vigilando: " + std::to_string(vigilando) + " de " + std::to_string(modems.size()) +
         "; contactos en espera: " + std::to_string(en_espera_);
}

void THiloControl::Seguimiento() {
  try {
    std::vector<orv::Clock::Mono> latidos;
    std::set<std::string> vistos;
    for (const auto& m : modems) {
      if (!m) continue;
      const std::string puerto = m->puerto();
      vistos.insert(puerto);
      if (const auto latido = m->ProximoLatido()) latidos.push_back(*latido);
      const TEstadoModem estado = m->EstadoModem();
      bool& antes = en_linea_[puerto];
      // A reset from the search is no connection; a stopping modem is not lost.
      if (!antes && EnLinea(estado) && estado != TEstadoModem::kReseteando) {
        antes = true;
        deps_.diario->Info("Módem conectado en " + orv::ForLog(puerto));
      } else if (antes && !EnLinea(estado)) {
        antes = false;
        if (!m->parando()) deps_.diario->Aviso("Módem perdido en " + orv::ForLog(puerto));
      }
    }
    std::erase_if(en_linea_, [&](const auto& p) { return !vistos.count(p.first); });

    if (listo_) {
      const std::string estado = TextoEstado();
      if (estado != estado_enviado_) {
        deps_.notificador->Estado(estado);
        estado_enviado_ = estado;
      }
    }
    vigilancia_->Tick(hora_control, latidos);
  } catch (...) {
    // Nothing may end the control thread; the watchdog's look is tried again in a second.
    vigilancia_->Aplazar();
  }
}

std::string TextoSinPuertos(const std::filesystem::path& ini,
                            const std::filesystem::path& readme_instalado) {
  std::string texto =
      "No se ha encontrado ningún puerto serie que vigilar: indique los puertos en la sección "
      "[puertos] de " +
      orv::ForLog(ini.string());
  // The package ships its README, not the demonstration, which needs the sources.
  std::error_code ec;
  if (std::filesystem::is_regular_file(readme_instalado, ec))
    return texto + " (véase \"Go live\" en " + readme_instalado.string() + ")";
  return texto + " o conecte un terminal (scripts/demo muestra el servicio con terminales " +
         "simulados)";
}
