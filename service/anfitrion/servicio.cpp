#include "service/anfitrion/servicio.h"

#include <cstdio>

#include "common/text.h"
#include "common/time_text.h"
#include "platform/program_path.h"
#include "service/alertas/envio_correo.h"
#include "service/nucleo/alerta.h"
#include "service/nucleo/config.h"
#include "service/nucleo/diario.h"

namespace {

std::string LineaEquipo(const TDatosRed& d) {
  return "EQUIPO: " + d.nombre + " / IP: " + d.IP;
}

std::string LineaLocal(orv::Clock& reloj) {
  const auto ahora = reloj.Now();
  return "H. LOCAL: " + orv::FechaHoraTexto(orv::LocalTm(ahora)) +
         " / UTC: " + std::to_string(DiferenciaUTC(ahora));
}

std::string LineaGMT(orv::Clock& reloj) {
  return "H. GMT: " + orv::FechaHoraTexto(orv::UtcTm(AhoraGMT(reloj)));
}

}  // namespace

std::string VersionDeFecha(orv::Clock::Wall fecha) {
  const std::tm t = orv::LocalTm(fecha);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d.%d.%d.%02d%02d%02d", t.tm_year % 100, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

TOrvServContactoGSM::TOrvServContactoGSM(orv::Clock& reloj, TDependenciasControl deps)
    : reloj_(reloj), deps_(std::move(deps)) {
  // Before the first line: every subsystem's alerts go by mail, and the daily logs are kept
  // as the settings say (the first line of a day removes the old ones).
  FijarSalidaAlertas([](const std::string& texto) { EnviarAlerta(texto); });
  TFLog::FijarDiasGuardados(LeerDiasLogs);
  try {
    flog_ = std::make_unique<TFLog>("MAIN", reloj_);
    flog_->Add("");
    flog_->Add("SERVICIO CREADO");
    version_ = VersionDeFecha(FechaFichero(orv::ExecutablePath()));
  } catch (...) {
    // Without a modification time the version stays empty.
  }
  if (!flog_) flog_ = std::make_unique<TFLog>("MAIN", reloj_);
}

TOrvServContactoGSM::~TOrvServContactoGSM() {
  if (!ModoDesarrollo()) EnviarEmail("SERVICIO DETENIDO", LineaEquipo(datos_red_), "");
  flog_->Add("ServiceDestroy -> ADIOS");
  HiloControl_.reset();
}

bool TOrvServContactoGSM::ServiceStart() {
  flog_->Add("INICIANDO SERVICIO ...");
  // A settings file that cannot be written back stops nothing: the readers say so once.
  const std::string nserie = LeerNSerie();
  try {
    datos_red_ = {};
    for (int intento = 0; datos_red_.IP.empty() && intento < 5; ++intento) {
      TDatosRed d;
      ObtenerDatosRed(d);
      datos_red_ = d;
    }
    FijarNombreEquipo(datos_red_.nombre);
    flog_->Add(orv::ForLog(LineaEquipo(datos_red_)));  // a host name is outside text too
    flog_->Add("VERSION: " + version_);
    flog_->Add(LineaGMT(reloj_));
    flog_->Add(LineaLocal(reloj_));
    flog_->Add("N. SERIE: " + orv::ForLog(nserie));
    Diario().Info("Configuración leída de " + orv::ForLog(RutaIni().string()) +
                  " (puertos en [puertos]: " + std::to_string(LeerPuertos().size()) + ")");

    if (!HiloControl_)
      HiloControl_ = std::make_unique<THiloControl>(*flog_, version_, reloj_, deps_);
    const std::string cuerpo = LineaEquipo(datos_red_) + "\r\n" + "VERSION: " + VersionPrograma() +
                               "\r\n" + LineaGMT(reloj_) + "\r\n" + LineaLocal(reloj_) + "\r\n" +
                               "N. SERIE: " + nserie;
    HiloControl_->Start();
    flog_->Add("SERVICIO INICIADO");
    Diario().Info("Servicio iniciado, versión " + version_ + ", equipo " +
                  orv::ForLog(datos_red_.nombre));
    if (!ModoDesarrollo()) EnviarEmail("SERVICIO INICIADO", cuerpo, "");
  } catch (const std::exception& e) {
    flog_->Add(std::string("Error en ServiceStart: ") + e.what());
    Diario().Error(std::string("Error en ServiceStart: ") + e.what());
  }
  return HiloControl_ != nullptr && HiloControl_->Arrancado() && !HiloControl_->Terminado();
}

void TOrvServContactoGSM::ServiceStop() {
  flog_->Add("ServiceStop -> DETENIENDO SERVICIO CONTROL");
  Diario().Info("Deteniendo el servicio");
  if (HiloControl_) {
    HiloControl_->parando = true;
    HiloControl_->Terminate();
    HiloControl_->WaitFor();
  }
}

void TOrvServContactoGSM::ServiceShutdown() {
  flog_->Add("ServiceShutdown -> DETENIENDO SERVICIO");
  ServiceStop();
}

void TOrvServContactoGSM::ServiceContinue() {
  flog_->Add("SERVICIO REANUDADO");
}
