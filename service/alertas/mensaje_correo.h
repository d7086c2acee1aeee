// The alert mails as bytes: recipients, body clean-up, footer and the whole MIME message.
// Pure functions: the same inputs always give the same bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

// One address of a recipient entry, with the display name that came with it (may be empty).
struct TDireccionCorreo {
  std::string nombre;
  std::string direccion;
};

struct TAdjuntoCorreo {
  std::string nombre;     // file name without its folder (UTF-8)
  std::string contenido;  // the file's bytes
};

struct TDatosCorreo {
  std::string cuenta;        // SMTP account: also the sender's address
  std::string destinatario;  // one entry of the recipients setting
  std::string asunto;        // the caller's subject (UTF-8), without the fixed prefix
  std::string texto;         // the body (UTF-8), footer included, before clean-up
  orv::Clock::Wall fecha;    // time of the Date header
  std::string frontera;      // MIME boundary: must not occur in the encoded parts
  std::optional<TAdjuntoCorreo> adjunto;
};

// Leading and trailing blanks and control characters removed; each CR LF, lone CR or lone
// LF ends a line, and the lines are joined with CR LF.
std::string AjustarTexto(std::string_view texto);

// "\r\n\r\nGenerado a las dd/mm/yy HH:nn GMT\r\ndesde " + equipo, with `ahora` in UTC.
std::string PieCorreo(orv::Clock::Wall ahora, const std::string& equipo);

// The entries of the recipients setting: ";" counts as ","; the text is split at "," only
// (blanks stay in the entries); an entry that begins with a double quote runs to its closing
// quote, commas included, and loses the quotes ("" inside stands for one quote).
std::vector<std::string> EntradasDestinatarios(const std::string& ajuste);

// The addresses of one entry: double quotes dropped, ";" and "," separate addresses,
// "Name <address>" gives a display name. Blanks around them are not part of them;
// addresses that cannot go into an SMTP command (no "@" between a local part and a domain,
// blanks, controls, non-ASCII) are left out.
std::vector<TDireccionCorreo> DireccionesDestinatario(const std::string& entrada);

// The whole message, ISO-8859-1, CR LF line ends, ready for DATA.
std::string ConstruirCorreo(const TDatosCorreo& datos);
