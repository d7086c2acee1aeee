// Alert and notice mails.
#pragma once

#include <string>

// Mails "Alerta de mantenimiento" with `texto`; nothing when the text is blank.
void EnviarAlerta(const std::string& texto);
// Mails `asunto` and `cuerpo` to every address of [general] email, one connection each.
// Best effort: reports nothing and never throws.
void EnviarEmail(const std::string& asunto, const std::string& cuerpo, const std::string& adjunto);
// One SMTP delivery to one recipient; true when the server took the mail.
bool EnviarEmailDestinatario(const std::string& destinatario, const std::string& asunto,
                             const std::string& texto, const std::string& adjunto);
