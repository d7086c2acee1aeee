#include "service/alertas/envio_correo.h"

#include <filesystem>
#include <mutex>
#include <random>
#include <utility>

#include "platform/checked_file.h"
#include "platform/smtp_client.h"
#include "service/alertas/mensaje_correo.h"
#include "service/nucleo/config.h"
#include "service/nucleo/funciones.h"

namespace {

std::mutex mutex_equipo;
std::string& NombreEquipo() {
  static std::string nombre;
  return nombre;
}

std::string Equipo() {
  std::lock_guard<std::mutex> l(mutex_equipo);
  return NombreEquipo();
}

// Random hex after "=_": "=" is always escaped in quoted-printable and never followed by
// "_" in base64, so the boundary cannot occur inside a part.
std::string NuevaFrontera() {
  thread_local std::mt19937_64 azar{std::random_device{}()};
  std::string r = "=_OrvSonarel_";
  for (int i = 0; i < 24; ++i) r += "0123456789abcdef"[azar() & 15];
  return r;
}

std::optional<TAdjuntoCorreo> LeerAdjunto(const std::string& ruta) {
  try {
    if (ruta.empty()) return std::nullopt;
    // Only a regular file, checked on what was opened: a FIFO must not hold the mail.
    orv::FileCheck lectura;
    lectura.any_owner = true;
    lectura.single_link = false;
    lectura.follow_links = true;
    std::optional<std::string> texto = orv::ReadCheckedFile(ruta, lectura);
    if (!texto) return std::nullopt;
    return TAdjuntoCorreo{std::filesystem::path(ruta).filename().string(), std::move(*texto)};
  } catch (...) {
    // The mail goes without it.
    return std::nullopt;
  }
}

}  // namespace

void FijarNombreEquipo(const std::string& nombre) {
  std::lock_guard<std::mutex> l(mutex_equipo);
  NombreEquipo() = nombre;
}

void EnviarAlerta(const std::string& texto) {
  if (AjustarTexto(texto).empty()) return;
  EnviarEmail("Alerta de mantenimiento", "Alerta:\r\n" + texto, "");
}

void EnviarEmail(const std::string& asunto, const std::string& cuerpo, const std::string& adjunto) {
  EnviarEmailReloj(orv::SystemClock(), asunto, cuerpo, adjunto);
}

void EnviarEmailReloj(orv::Clock& reloj, const std::string& asunto, const std::string& cuerpo,
                      const std::string& adjunto) {
  try {
    const std::string texto = cuerpo + PieCorreo(reloj.Now(), Equipo());
    const std::string lista = LeerEmail();
    const size_t arroba = lista.find('@');
    if (arroba == std::string::npos || arroba == 0) return;
    for (const std::string& entrada : EntradasDestinatarios(lista)) {
      try {
        EnviarEmailDestinatarioReloj(reloj, entrada, asunto, texto, adjunto);
      } catch (...) {
        // Best effort: the next recipient is still tried.
      }
    }
  } catch (...) {
    // An unreadable or unwritable ini file must not stop the caller.
  }
}

bool EnviarEmailDestinatario(const std::string& destinatario, const std::string& asunto,
                             const std::string& texto, const std::string& adjunto) {
  return EnviarEmailDestinatarioReloj(orv::SystemClock(), destinatario, asunto, texto, adjunto);
}

bool EnviarEmailDestinatarioReloj(orv::Clock& reloj, const std::string& destinatario,
                                  const std::string& asunto, const std::string& texto,
                                  const std::string& adjunto) {
  try {
    std::vector<std::string> para;
    for (const TDireccionCorreo& d : DireccionesDestinatario(destinatario))
      para.push_back(d.direccion);
    // An empty entry (a trailing ",") has nobody to send to: no connection for it.
    if (para.empty()) return false;

    const TConfigSmtp smtp = LeerConfigSmtp();
    TDatosCorreo datos;
    datos.cuenta = smtp.usuario;
    datos.destinatario = destinatario;
    datos.asunto = asunto;
    datos.texto = texto;
    datos.fecha = reloj.Now();
    datos.frontera = NuevaFrontera();
    datos.adjunto = LeerAdjunto(adjunto);

    orv::SmtpSettings ajustes;
    ajustes.host = smtp.servidor;
    ajustes.port = smtp.puerto;
    ajustes.user = smtp.usuario;
    ajustes.password = smtp.clave;
    ajustes.client_name = Equipo();
    // A relative path is taken from the program's folder, where the ini file lives.
    if (!smtp.ca_fichero.empty()) {
      const std::filesystem::path ca(smtp.ca_fichero);
      ajustes.ca_file = ca.is_absolute() ? ca.string() : (DirectorioPrograma() + ca.string());
    }
    ajustes.connect_limit = std::chrono::milliseconds(5000);
    ajustes.exchange_limit = std::chrono::seconds(smtp.plazo_envio);
    return orv::SmtpSend(ajustes, smtp.usuario, para, ConstruirCorreo(datos));
  } catch (...) {
    return false;
  }
}
