#include "service/alertas/mensaje_correo.h"

#include <algorithm>
#include <cstdio>

#include "common/text.h"
#include "common/time_text.h"

namespace {

constexpr const char* kRemitente = "Alertas M2M Orvalen";
constexpr const char* kPrefijoAsunto = "Orvalen Sonarel GSM: ";
constexpr const char* kMailer = "ORVALEN SONAREL GSM";
constexpr const char* kJuego = "ISO-8859-1";

bool Blanco(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

std::string_view Recortar(std::string_view s) {
  while (!s.empty() && Blanco(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blanco(s.back())) s.remove_suffix(1);
  return s;
}

// A header never carries a line break or another control character of its own. Applied to
// the Latin-1 text, after the conversion: what is cleaned is what goes out.
std::string SinControles(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = ' ';
  return r;
}

bool EsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char Hex(unsigned v) {
  return "0123456789ABCDEF"[v & 15];
}

std::string Escape(unsigned char c) {
  return {'=', Hex(c >> 4), Hex(c)};
}

// RFC 2047 "Q" encoded words of Latin-1 text, each at most 75 characters long.
std::vector<std::string> PalabrasCodificadas(std::string_view latin1) {
  const std::string inicio = std::string("=?") + kJuego + "?Q?";
  const size_t cabe = 75 - inicio.size() - 2;
  std::vector<std::string> palabras;
  std::string actual;
  for (char ch : latin1) {
    const auto c = static_cast<unsigned char>(ch);
    std::string pieza;
    if (c == ' ')
      pieza = "_";
    else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '!' || c == '*' || c == '+' || c == '-' || c == '/')
      pieza = std::string(1, ch);
    else
      pieza = Escape(c);
    if (actual.size() + pieza.size() > cabe) {
      palabras.push_back(inicio + actual + "?=");
      actual.clear();
    }
    actual += pieza;
  }
  if (!actual.empty() || palabras.empty()) palabras.push_back(inicio + actual + "?=");
  return palabras;
}

std::string Unir(const std::vector<std::string>& partes, std::string_view separador) {
  std::string r;
  for (size_t i = 0; i < partes.size(); ++i) {
    if (i) r += separador;
    r += partes[i];
  }
  return r;
}

std::string Comillas(std::string_view s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r + "\"";
}

// A display name as a header phrase: as it is when it only holds plain words, quoted when
// it holds specials, encoded when it holds letters beyond ASCII.
std::string Frase(const std::string& nombre_utf8) {
  const std::string latin1 = SinControles(orv::Utf8ToLatin1(nombre_utf8));
  if (!EsAscii(latin1)) return Unir(PalabrasCodificadas(latin1), "\r\n ");
  for (char c : latin1) {
    const bool atomo = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == ' ' ||
                       std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
    if (!atomo) return Comillas(latin1);
  }
  return latin1;
}

std::string NombreFichero(const std::string& nombre_utf8) {
  const std::string latin1 = SinControles(orv::Utf8ToLatin1(nombre_utf8));
  if (EsAscii(latin1)) return latin1;
  return Unir(PalabrasCodificadas(latin1), " ");
}

// Quoted-printable body: each input line (CR LF separated) stays a line; encoded lines
// are broken with soft line breaks so that none is longer than 76 characters.
std::string QuotedPrintable(std::string_view latin1) {
  std::string r;
  size_t inicio = 0;
  for (;;) {
    const size_t fin = std::min(latin1.find("\r\n", inicio), latin1.size());
    const std::string_view linea = latin1.substr(inicio, fin - inicio);
    size_t largo = 0;
    for (size_t i = 0; i < linea.size(); ++i) {
      const auto c = static_cast<unsigned char>(linea[i]);
      const bool ultimo = i + 1 == linea.size();
      std::string pieza;
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !ultimo))
        pieza = std::string(1, static_cast<char>(c));
      else
        pieza = Escape(c);
      if (largo + pieza.size() > 75) {
        r += "=\r\n";
        largo = 0;
      }
      r += pieza;
      largo += pieza.size();
    }
    if (fin >= latin1.size()) break;
    r += "\r\n";
    inicio = fin + 2;
  }
  return r;
}

// Base64 in lines of 76 characters, as MIME wants them.
std::string Base64EnLineas(std::string_view datos) {
  const std::string una = orv::Base64(datos);
  std::string r;
  for (size_t i = 0; i < una.size(); i += 76) {
    if (i) r += "\r\n";
    r += una.substr(i, 76);
  }
  return r;
}

std::string FechaCabecera(orv::Clock::Wall fecha) {
  static const char* const dias[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const meses[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm t = orv::UtcTm(fecha);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", dias[t.tm_wday % 7],
                t.tm_mday, meses[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

std::string IdMensaje(const TDatosCorreo& d) {
  const std::tm t = orv::UtcTm(d.fecha);
  char sello[32];
  std::snprintf(sello, sizeof sello, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string unico;
  for (char c : d.frontera)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) unico += c;
  std::string dominio;
  const size_t arroba = d.cuenta.rfind('@');
  if (arroba != std::string::npos) dominio = d.cuenta.substr(arroba + 1);
  const bool valido = !dominio.empty() && dominio.find_first_not_of(
                                              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789.-") == std::string::npos;
  return "<" + std::string(sello) + "." + unico + "@" + (valido ? dominio : "localhost") + ">";
}

// Something that can go into RCPT TO and reach a mailbox: local part "@" domain, printable
// ASCII without blanks or the list's separators.
bool DireccionValida(std::string_view a) {
  const size_t arroba = a.rfind('@');
  if (arroba == std::string_view::npos || arroba == 0 || arroba + 1 == a.size()) return false;
  for (char c : a) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"')
      return false;
  }
  return true;
}

}  // namespace

std::string AjustarTexto(std::string_view texto) {
  texto = Recortar(texto);
  std::string r;
  r.reserve(texto.size() + 16);
  for (size_t i = 0; i < texto.size(); ++i) {
    const char c = texto[i];
    if (c == '\r') {
      if (i + 1 < texto.size() && texto[i + 1] == '\n') ++i;
      r += "\r\n";
    } else if (c == '\n') {
      r += "\r\n";
    } else {
      r += c;
    }
  }
  return r;
}

std::string PieCorreo(orv::Clock::Wall ahora, const std::string& equipo) {
  const std::tm t = orv::UtcTm(ahora);
  char hora[32];
  std::snprintf(hora, sizeof hora, "%02d/%02d/%02d %02d:%02d", t.tm_mday, t.tm_mon + 1,
                t.tm_year % 100, t.tm_hour, t.tm_min);
  return std::string("\r\n\r\nGenerado a las ") + hora + " GMT\r\ndesde " + equipo;
}

std::vector<std::string> EntradasDestinatarios(const std::string& ajuste) {
  std::string lista = ajuste;
  for (char& c : lista)
    if (c == ';') c = ',';
  std::vector<std::string> entradas;
  size_t i = 0;
  for (;;) {
    std::string entrada;
    size_t k = i;
    while (k < lista.size() && (lista[k] == ' ' || lista[k] == '\t')) ++k;
    if (k < lista.size() && lista[k] == '"') {
      // A quoted entry: commas inside it do not separate.
      for (++k; k < lista.size(); ++k) {
        if (lista[k] == '"') {
          if (k + 1 < lista.size() && lista[k + 1] == '"') {
            entrada += '"';
            ++k;
            continue;
          }
          ++k;
          break;
        }
        entrada += lista[k];
      }
    } else {
      k = i;
    }
    while (k < lista.size() && lista[k] != ',') entrada += lista[k++];
    entradas.push_back(std::move(entrada));
    if (k >= lista.size()) break;
    i = k + 1;
  }
  return entradas;
}

std::vector<TDireccionCorreo> DireccionesDestinatario(const std::string& entrada) {
  std::string limpia;
  for (char c : entrada) {
    if (c == '"') continue;
    limpia += c == ';' ? ',' : c;
  }
  std::vector<TDireccionCorreo> r;
  size_t inicio = 0;
  while (inicio <= limpia.size()) {
    const size_t fin = std::min(limpia.find(',', inicio), limpia.size());
    const std::string_view pieza = Recortar(std::string_view(limpia).substr(inicio, fin - inicio));
    inicio = fin + 1;
    if (pieza.empty()) continue;
    TDireccionCorreo d;
    const size_t abre = pieza.find('<');
    if (abre != std::string_view::npos) {
      const size_t cierra = pieza.find('>', abre);
      d.nombre = SinControles(Recortar(pieza.substr(0, abre)));
      d.direccion = std::string(Recortar(pieza.substr(
          abre + 1, (cierra == std::string_view::npos ? pieza.size() : cierra) - abre - 1)));
    } else {
      d.direccion = std::string(pieza);
    }
    if (DireccionValida(d.direccion)) r.push_back(std::move(d));
  }
  return r;
}

std::string ConstruirCorreo(const TDatosCorreo& d) {
  std::vector<std::string> para;
  for (const TDireccionCorreo& a : DireccionesDestinatario(d.destinatario))
    para.push_back(a.nombre.empty() ? a.direccion : Frase(a.nombre) + " <" + a.direccion + ">");

  const std::string asunto = SinControles(orv::Utf8ToLatin1(kPrefijoAsunto + d.asunto));
  const std::string j = kJuego;
  std::string m;
  m += "From: " + Comillas(kRemitente) + " <" + SinControles(orv::Utf8ToLatin1(d.cuenta)) + ">\r\n";
  m += "To: " + Unir(para, ",\r\n ") + "\r\n";
  m += "Subject: " + (EsAscii(asunto) ? asunto : Unir(PalabrasCodificadas(asunto), "\r\n ")) +
       "\r\n";
  m += "Date: " + FechaCabecera(d.fecha) + "\r\n";
  m += "Message-ID: " + IdMensaje(d) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += std::string("X-Mailer: ") + kMailer + "\r\n";
  m += "Content-Type: multipart/mixed; charset=" + j + ";\r\n\tboundary=\"" + d.frontera + "\"\r\n";
  m += "\r\n";
  m += "This is a multi-part message in MIME format.\r\n";

  m += "\r\n--" + d.frontera + "\r\n";
  m += "Content-Type: text/plain; charset=" + j + "\r\n";
  m += "Content-Transfer-Encoding: quoted-printable\r\n";
  m += "\r\n";
  m += QuotedPrintable(AjustarTexto(orv::Utf8ToLatin1(d.texto)));

  if (d.adjunto) {
    const std::string nombre = NombreFichero(d.adjunto->nombre);
    m += "\r\n--" + d.frontera + "\r\n";
    m += "Content-Type: application/octet-stream; name=" + Comillas(nombre) + "\r\n";
    m += "Content-Transfer-Encoding: base64\r\n";
    m += "Content-Disposition: inline; filename=" + Comillas(nombre) + "\r\n";
    m += "content-id: " + nombre + "\r\n";
    m += "\r\n";
    m += Base64EnLineas(d.adjunto->contenido);
  }
  m += "\r\n--" + d.frontera + "--\r\n";
  return m;
}
