#include "service/envio/hilo_envios.h"

#include <pthread.h>

#include "common/text.h"
#include "service/almacen/contactos_bd.h"
#include "service/almacen/envios_aceptados.h"
#include "service/nucleo/alerta.h"
#include "service/nucleo/config.h"
#include "service/nucleo/diario.h"

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPendientes =
    "select first 10 id, fh, utc, ter, tel, intentos from contactos where (web is null) and "
    "(intentos < ?) order by fh asc";
constexpr std::string_view kContarIntento =
    "update contactos set intentos = intentos + 1 where id = ?";
constexpr std::string_view kMarcarEnviado =
    "update contactos set web = current_timestamp, idweb = ? where id = ?";

// The selection as the log shows it, with the limit in place of its parameter.
std::string TextoPendientes(int32_t max_intentos) {
  std::string texto(kPendientes);
  texto.replace(texto.find('?'), 1, std::to_string(max_intentos));
  return texto;
}

// A terminal number of blanks and control characters only is sent as "0"; any other is sent
// as stored.
std::string TerminalParaEnvio(const std::string& ter) {
  for (unsigned char c : ter)
    if (c > ' ') return ter;
  return "0";
}

}  // namespace

THiloEnvio::THiloEnvio(orv::Clock& reloj, TDependenciasEnvio deps)
    : reloj_(reloj),
      deps_(std::move(deps)),
      flog("ENVÍOS", reloj),
      max_intentos_(LeerMaxIntentosEnvio()) {
  if (!deps_.identidad) deps_.identidad = [] { return TIdentidad{}; };
  if (!deps_.enviar_lectura) deps_.enviar_lectura = EnviarLectura;
  if (!deps_.alerta) deps_.alerta = Alertar;
  aviso_ = AlInsertarContacto([this] { despertar_.Despertar(); });
  flog.Add("Creado hilo envíos");
}

THiloEnvio::~THiloEnvio() {
  if (hilo_.joinable()) {
    parar_.request_stop();
    hilo_.join();
  }
  flog.Add("THiloEnvio.Destroy");
}

void THiloEnvio::Start() {
  if (!hilo_.joinable())
    hilo_ = std::jthread([this] {
      pthread_setname_np(pthread_self(), "envios");  // told apart in top -H, ps -L
      Execute();
    });
}

void THiloEnvio::Terminate() {
  parar_.request_stop();
  despertar_.Despertar();
}

void THiloEnvio::WaitFor() {
  if (hilo_.joinable()) hilo_.join();
}

void THiloEnvio::Execute() {
  const std::stop_token parar = parar_.get_token();
  // The batches come as a one-second timer brings them: the first at its first tick, each next
  // one at the first tick more than `lotes` after the end of the last. The thread sleeps until
  // that time only while the last batch left work; with nothing waiting it sleeps until a
  // contact is stored (or kSinNovedades passes), and that contact goes with the batch the
  // timer would have run next.
  const auto periodo = std::chrono::duration_cast<std::chrono::seconds>(deps_.plazos.lotes) +
                       std::chrono::seconds(1);
  orv::Clock::Mono siguiente = reloj_.Monotonic() + 1s;
  bool pendiente = true;
  while (!parar.stop_requested()) {
    const std::stop_token aviso = despertar_.Token();
    if (parar.stop_requested()) break;
    const orv::Clock::Mono ahora = reloj_.Monotonic();
    if (pendiente && ahora >= siguiente) {
      pendiente = ProcesoEnvio();
      hora_envio = reloj_.Monotonic();
      siguiente = *hora_envio + periodo;
      continue;
    }
    const orv::Clock::Mono hasta = pendiente ? siguiente : ahora + kSinNovedades;
    reloj_.SleepFor(std::chrono::ceil<std::chrono::milliseconds>(hasta - ahora), aviso);
    if (pendiente || parar.stop_requested()) continue;
    // News, or the long wait over: the timer's next batch after the last one.
    pendiente = true;
    const orv::Clock::Mono despues = reloj_.Monotonic();
    if (hora_envio && despues > siguiente) {
      const auto vueltas =
          (despues - *hora_envio + periodo - std::chrono::nanoseconds(1)) / periodo;
      siguiente = *hora_envio + vueltas * periodo;
    }
  }
  DoTerminate();
}

void THiloEnvio::DoTerminate() {
  flog.Add("THiloEnvio.DoTerminate");
}

bool THiloEnvio::ProcesoEnvio() {
  const TContextoM2M contexto{deps_.identidad, deps_.log_principal, parar_.get_token()};
  try {
    // Only the reading of the batch can throw here (each upload handles its own errors), so
    // a kept connection found stale is tried again on a fresh one before anything was sent.
    return conexion_.Usar(
        ParametrosConexionBD(), [&](orv::DbConnection& con, TConexionMantenida::Origen origen) {
          return Lote(con, origen == TConexionMantenida::Origen::kMantenida, contexto);
        });
  } catch (const std::exception& e) {
    flog.Add(std::string("Error en ProcesoEnvio: ") + e.what() + "(SQL: \"" +
             TextoPendientes(max_intentos_) + "\r\n\")");
    return true;  // what waits is not known: the next batch looks again
  }
}

bool THiloEnvio::Lote(orv::DbConnection& con, bool mantenida, const TContextoM2M& contexto) {
  const std::stop_token parar = parar_.get_token();
  // Contacts the platform already accepted are marked first; one that cannot be marked now
  // is never uploaded again.
  std::map<int64_t, TEnvioAceptado> aceptados;
  try {
    aceptados = AplicarEnviosAceptados(con, flog);
  } catch (const std::exception& e) {
    if (mantenida) throw;  // most likely gone stale: a fresh connection tries again
    flog.Add(std::string("Error en ProcesoEnvio -> EnviosAceptados: ") + e.what());
    aceptados = LeerEnviosAceptados();
  }
  std::vector<orv::DbRow> filas = con.Query(kPendientes, {max_intentos_});
  std::erase_if(filas,
                [&](const orv::DbRow& f) { return aceptados.count(orv::AsInt64(f.at(0))) > 0; });
  // Accepted uploads not marked yet are tried again at the next batch, as are rows left.
  if (filas.empty()) return !aceptados.empty();

  // Without a known profile nothing can be sent: the contacts keep their attempts and wait.
  if (const std::string servidor = deps_.identidad().servidor; !ServidorContemplado(servidor)) {
    if (deps_.log_principal) deps_.log_principal->Add("Servidor no contemplado: " + servidor);
    return true;
  }

  for (const orv::DbRow& fila : filas) {
    // A stop cuts the current upload short; the rows after it keep their attempts.
    if (parar.stop_requested()) break;
    EnviarFila(con, fila, contexto);
  }
  return true;
}

void THiloEnvio::EnviarFila(orv::DbConnection& con, const orv::DbRow& fila,
                            const TContextoM2M& contexto) {
  const int64_t id = orv::AsInt64(fila.at(0));
  const std::string ids = std::to_string(id);
  try {
    // The attempt counts before the upload, so one cut short still counts.
    con.Execute(kContarIntento, {id});
  } catch (...) {
    // Not counted this time; the upload goes ahead.
  }
  const std::string terminal = TerminalParaEnvio(orv::AsString(fila.at(3)));

  try {
    const orv::DbTimestamp fh = orv::AsTimestamp(fila.at(1));
    const std::string telefono = orv::AsString(fila.at(4));
    const auto utc = static_cast<int32_t>(orv::AsInt64(fila.at(2)));
    const int64_t intentos = orv::AsInt64(fila.at(5));

    const int64_t resultado = deps_.enviar_lectura(contexto, utc, telefono, terminal, fh);
    if (resultado > 0) {
      flog.Add("Enviado registro con ID: " + ids + " -> IDWEB: " + std::to_string(resultado));
      Diario().Info("Envío aceptado: contacto con ID " + ids + " -> IDWEB " +
                    std::to_string(resultado));
      try {
        // On disk before the row is marked: should the mark fail, the next batch applies it
        // instead of uploading the contact again.
        AnotarEnvioAceptado(id, {resultado, orv::LocalTimestamp(reloj_.Now())});
      } catch (const std::exception& e) {
        flog.Add(std::string("Error en ProcesoEnvio -> EnviosAceptados: ") + e.what());
      }
      try {
        con.Execute(kMarcarEnviado, {resultado, id});
      } catch (const std::exception& e) {
        flog.Add(std::string("Error en ProcesoEnvio -> datos.Execute: ") + e.what());
      }
    } else {
      flog.Add("Error en envío de lectura con ID: " + ids +
               " -> Respuesta: " + std::to_string(resultado));
      if (intentos + 1 >= max_intentos_) {
        Diario().Error("Envío abandonado: agotados los intentos para el contacto con ID " + ids);
        deps_.alerta("Agotados intentos de envío para lectura con ID " + ids);
      }
    }
  } catch (const std::exception& e) {
    flog.Add(std::string("Error en ProcesoEnvio -> EnviarLectura: ") + e.what());
  }
}
