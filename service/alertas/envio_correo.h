// Alert and notice mails.
#pragma once

#include <string>

#include "common/clock.h"

// Host name written at the foot of every mail; the service sets it once at start.
void FijarNombreEquipo(const std::string& nombre);

// Mails "Alerta de mantenimiento" with `texto`; nothing when the text is blank.
void EnviarAlerta(const std::string& texto);
// Mails `asunto` and `cuerpo` to every address of [general] email, one connection each.
// Best effort: reports nothing and never throws.
void EnviarEmail(const std::string& asunto, const std::string& cuerpo, const std::string& adjunto);
// One SMTP delivery to one recipient; true when the server took the mail.
bool EnviarEmailDestinatario(const std::string& destinatario, const std::string& asunto,
                             const std::string& texto, const std::string& adjunto);
// The body clean-up, AjustarTexto, is in service/correo.h with the rest of the message.

// As above, with the time of the footer and of the Date header read from `reloj`.
void EnviarEmailReloj(orv::Clock& reloj, const std::string& asunto, const std::string& cuerpo,
                      const std::string& adjunto);
bool EnviarEmailDestinatarioReloj(orv::Clock& reloj, const std::string& destinatario,
                                  const std::string& asunto, const std::string& texto,
                                  const std::string& adjunto);
