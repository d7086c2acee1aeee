// Building the alert mails: body clean-up, footer, recipients and the message bytes.
#include "service/alertas/mensaje_correo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "common/text.h"
#include "support/smtp_server.h"
#include "support/wall_time.h"

namespace {

using orv::test::DecodeQuotedPrintable;
using orv::test::MailHeader;
using orv::test::MailPart;
using orv::test::MailPartHeaders;
using orv::test::UtcWall;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Blanks and control characters up to 0x20 go from both ends; 0x7F is kept. CR LF counts as one
// break and a CR or LF on its own as another, so "a\r\r\nb" has two breaks and becomes
// "a\r\n\r\nb".
TEST(AjustarTexto, TrimsTheEndsAndGivesCrLfLines) {
  const struct {
    std::string entrada, esperado;
  } casos[] = {
      {"", ""},
      {" \t\r\n\x01\x1f ", ""},
      {"a\r\nb", "a\r\nb"},
      {"a\rb", "a\r\nb"},
      {"a\nb", "a\r\nb"},
      {"a\n\nb", "a\r\n\r\nb"},
      {"a\r\r\nb", "a\r\n\r\nb"},  // a lone CR, then CR LF
      {"a\n\rb", "a\r\n\r\nb"},    // LF, then a lone CR
      {"a\r\n\r\n\r\nb", "a\r\n\r\n\r\nb"},
      {"\x02  texto \x1f\r\n", "texto"},
      {"  x\r\n   y  \t", "x\r\n   y"},  // blanks inside stay, even at a line's start
      {"a\tb\x7f", "a\tb\x7f"},
      {"Envío ñ\n", "Envío ñ"},
  };
  // PrintToString escapes control characters, which would otherwise be invisible in the failure
  // message.
  for (const auto& c : casos)
    EXPECT_EQ(AjustarTexto(c.entrada), c.esperado) << ::testing::PrintToString(c.entrada);
}

// The footer shows UTC whatever the machine's zone.
TEST(PieCorreo, UtcTimeWithoutSecondsInAnyTimeZone) {
  // The value is copied at once because setenv may overwrite or free the text getenv points at.
  // Afterwards the pointer is used just to tell an unset TZ from an empty one.
  const char* antes = std::getenv("TZ");
  const std::string tz_previa = antes ? antes : "";
  // The two far zones move the date as well as the hour. 12:11 on 4 October is already 02:11 on
  // the 5th in Kiritimati, and 00:05 on 1 January 2024 is still 31 December 2023 in Los Angeles,
  // so local time in the footer would show at once.
  for (const char* zona : {"UTC0", "Pacific/Kiritimati", "America/Los_Angeles"}) {
    ::setenv("TZ", zona, 1);
    ::tzset();
    EXPECT_EQ(PieCorreo(UtcWall(2018, 10, 4, 12, 11, 40), "EQUIPO1"),
              "\r\n\r\nGenerado a las 04/10/18 12:11 GMT\r\ndesde EQUIPO1")
        << zona;
    // Seconds are cut, not rounded: 00:05:59 stays 00:05. An empty machine name leaves "desde "
    // with its trailing blank.
    EXPECT_EQ(PieCorreo(UtcWall(2024, 1, 1, 0, 5, 59), ""),
              "\r\n\r\nGenerado a las 01/01/24 00:05 GMT\r\ndesde ")
        << zona;
  }
  // TZ belongs to the whole process, so later tests would inherit the last zone. An unset variable
  // has to be unset again, since an empty TZ does not mean the same as none.
  if (antes)
    ::setenv("TZ", tz_previa.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// A quote at the start of an entry, leading blanks skipped, protects the separators up to the
// closing quote. The quotes themselves are dropped, a doubled one gives a single quote, and an
// unclosed one runs to the end of the text. Unquoted entries keep their blanks, and a trailing
// separator yields an empty entry.
TEST(EntradasDestinatarios, SplitAtCommasAndSemicolonsOnly) {
  const struct {
    std::string ajuste;
    std::vector<std::string> entradas;
  } casos[] = {
      {"a@x.test", {"a@x.test"}},
      {"a@x.test; b@x.test", {"a@x.test", " b@x.test"}},
      {"a@x.test,b@x.test,", {"a@x.test", "b@x.test", ""}},
      {"a b@x.test", {"a b@x.test"}},
      {"\"Pérez, Juan <j@x.test>\";b@x.test", {"Pérez, Juan <j@x.test>", "b@x.test"}},
      {" \"a\"\"b@x.test\"", {"a\"b@x.test"}},
      {"\"Ana\" <a@x.test>", {"Ana <a@x.test>"}},
      {"\"sin cerrar, a@x.test", {"sin cerrar, a@x.test"}},
  };
  for (const auto& c : casos)
    EXPECT_THAT(EntradasDestinatarios(c.ajuste), ElementsAreArray(c.entradas)) << c.ajuste;
}

// One entry can still hold several addresses, because it is split again at commas and semicolons.
// A piece gives nothing unless it has text on both sides of the @ and neither blanks nor non-ASCII
// letters in the address; the name before the angle brackets is optional.
TEST(DireccionesDestinatario, AddressesOfOneEntry) {
  const struct {
    std::string entrada;
    std::vector<std::pair<std::string, std::string>> direcciones;
  } casos[] = {
      {" b@x.test", {{"", "b@x.test"}}},
      {"Juan Pérez <j@x.test>", {{"Juan Pérez", "j@x.test"}}},
      {"\"Ana\" <a@x.test>", {{"Ana", "a@x.test"}}},
      {"a@x.test;b@x.test, c@x.test", {{"", "a@x.test"}, {"", "b@x.test"}, {"", "c@x.test"}}},
      {"", {}},
      {"   ", {}},
      {"a b@x.test", {}},  // a blank inside would break the SMTP command
      {"ñ@x.test", {}},
      {"<>", {}},
      {"nobody", {}},
      {"@x.test", {}},
      {"a@", {}},
      // What follows the address cannot become one, nor part of one.
      {"x <a@x.test>\r\nRCPT TO:<z@y>", {{"x", "a@x.test"}}},
  };
  // Names and addresses are gathered into pairs so that one matcher checks both, their order and
  // their number.
  for (const auto& c : casos) {
    std::vector<std::pair<std::string, std::string>> r;
    for (const auto& d : DireccionesDestinatario(c.entrada)) r.push_back({d.nombre, d.direccion});
    EXPECT_THAT(r, ElementsAreArray(c.direcciones)) << c.entrada;
  }
}

// A valid mail from which the tests change one or two fields. Date and boundary are fixed, so the
// resulting bytes can be written out in full. The blank before the recipient and the final line
// break of the text are there to be trimmed.
TDatosCorreo Datos() {
  TDatosCorreo d;
  d.cuenta = "alertas@orvalen.test";
  d.destinatario = " ops@x.test";
  d.asunto = "Alerta de mantenimiento";
  d.texto = "Alerta:\r\n  texto\r\n\r\nGenerado a las 04/10/18 12:11 GMT\r\ndesde EQ\r\n";
  d.fecha = UtcWall(2018, 10, 4, 12, 11, 40);
  d.frontera = "=_B1";
  return d;
}

// The Message-ID is put together from the date (20181004121140), the boundary without its leading
// "=_" and the domain of the sender's account. The line break before the closing boundary belongs
// to the boundary, as the text's own last one has been trimmed.
TEST(ConstruirCorreo, WholeMessageBytes) {
  EXPECT_EQ(ConstruirCorreo(Datos()),
            "From: \"Alertas M2M Orvalen\" <alertas@orvalen.test>\r\n"
            "To: ops@x.test\r\n"
            "Subject: Orvalen Sonarel GSM: Alerta de mantenimiento\r\n"
            "Date: Thu, 04 Oct 2018 12:11:40 +0000\r\n"
            "Message-ID: <20181004121140.B1@orvalen.test>\r\n"
            "MIME-Version: 1.0\r\n"
            "X-Mailer: ORVALEN SONAREL GSM\r\n"
            "Content-Type: multipart/mixed; charset=ISO-8859-1;\r\n"
            "\tboundary=\"=_B1\"\r\n"
            "\r\n"
            "This is a multi-part message in MIME format.\r\n"
            "\r\n"
            "--=_B1\r\n"
            "Content-Type: text/plain; charset=ISO-8859-1\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "Alerta:\r\n"
            "  texto\r\n"
            "\r\n"
            "Generado a las 04/10/18 12:11 GMT\r\n"
            "desde EQ\r\n"
            "--=_B1--\r\n");
}

// Quoted-printable keeps every line and byte, and no encoded line passes 76 characters.
TEST(ConstruirCorreo, BodyRoundTripsInLatin1) {
  // At 200 characters the line must be broken by the encoding, and the breaks must vanish again on
  // decoding. The run of 100 equals signs grows to 300 characters of "=3D", where a break may not
  // fall inside an escape.
  const std::string largo(200, 'x');
  const std::string casos[] = {
      "Envío ñ ó Ñ",
      "a = b =3D c",
      "fin con blancos   \r\nsigue\t",
      largo,
      "é" + largo + "é",
      std::string(100, '=') + "\r\n" + std::string(80, ' ') + "x",
      ".\r\n..\r\nFrom here",
  };
  for (const std::string& texto : casos) {
    TDatosCorreo d = Datos();
    d.texto = texto;
    const std::string m = ConstruirCorreo(d);
    // The expected text goes through AjustarTexto as well, because the builder trims the body: the
    // tab after "sigue" is not in the mail.
    EXPECT_EQ(MailPart(m), orv::Utf8ToLatin1(AjustarTexto(texto))) << texto;
    // The measured stretch starts at the end of the part's own headers and runs through the
    // closing boundary. Lengths leave out the CR LF but include the "=" of a soft break.
    const std::string cuerpo = m.substr(m.find("quoted-printable\r\n\r\n"));
    size_t inicio = 0;
    for (size_t fin; (fin = cuerpo.find("\r\n", inicio)) != std::string::npos; inicio = fin + 2)
      EXPECT_LE(fin - inicio, 76u) << texto;
  }
  TDatosCorreo d = Datos();
  d.texto = "Envío ñ";
  // In Latin-1 í is the single byte ED and ñ is F1; converted from UTF-8 too late, each would show
  // up as two escapes.
  EXPECT_THAT(ConstruirCorreo(d), HasSubstr("\r\n\r\nEnv=EDo =F1\r\n--=_B1--\r\n"));
}

// CR and LF in the subject turn into one blank each, which the Q encoding writes as "_". That is
// why "Envío\r\nBcc:" appears as "Env=EDo__Bcc=3A", still inside the Subject line.
TEST(ConstruirCorreo, HeadersCarryNoInjectedLinesAndEncodeLatin1) {
  TDatosCorreo d = Datos();
  d.asunto = "Envío\r\nBcc: otro@y.test";
  d.destinatario = "Juan Pérez <j@x.test>; \"Ana, B\" <a@x.test>";
  const std::string m = ConstruirCorreo(d);
  const std::string cabecera = m.substr(0, m.find("\r\n\r\n"));
  EXPECT_THAT(cabecera, Not(HasSubstr("\r\nBcc:")));
  EXPECT_EQ(MailHeader(m, "Subject"),
            "=?ISO-8859-1?Q?Orvalen_Sonarel_GSM=3A_Env=EDo__Bcc=3A_otro=40y=2Etest?=");
  // The quotes go before the split, so "Ana, B" leaves a bare "B <a@x.test>".
  EXPECT_EQ(MailHeader(m, "To"), "=?ISO-8859-1?Q?Juan_P=E9rez?= <j@x.test>, B <a@x.test>");

  // Long subjects are cut into encoded words of at most 75 characters.
  d.asunto = std::string(120, 'n') + "ñ";
  // The single ñ at the end forces the whole subject into encoded form, and 120 letters do not fit
  // in one encoded word.
  const std::string asunto = MailHeader(ConstruirCorreo(d), "Subject");
  std::string decodificado;
  size_t p = 0;
  // The prefix "=?ISO-8859-1?Q?" is 15 characters long. The end mark is searched for after it,
  // since the prefix's last "?" followed by an escape's "=" would look like "?=".
  while ((p = asunto.find("=?ISO-8859-1?Q?", p)) != std::string::npos) {
    const size_t fin = asunto.find("?=", p + 15);
    ASSERT_NE(fin, std::string::npos);
    EXPECT_LE(fin + 2 - p, 75u);
    std::string palabra = asunto.substr(p + 15, fin - p - 15);
    // Underscores become blanks before the escapes are decoded; the other way round, a real
    // underscore written as "=5F" would be turned into a blank too.
    std::replace(palabra.begin(), palabra.end(), '_', ' ');
    decodificado += DecodeQuotedPrintable(palabra);
    p = fin + 2;
  }
  // The words are joined with nothing between them, as a mail reader does with adjacent encoded
  // words, so a character lost or doubled at a cut shows here.
  EXPECT_EQ(decodificado, orv::Utf8ToLatin1("Orvalen Sonarel GSM: " + d.asunto));
}

// Overlong UTF-8 spells CR and LF without a control byte in it. Every header built from the
// caller's or the settings' text is converted first and cleaned after, so neither a header line
// nor a body line of the sender's own comes out of it.
TEST(ConstruirCorreo, OverlongLineBreaksAddNoHeaderOfTheirOwn) {
  const std::string inyeccion =
      "\xC0\x8D\xC0\x8A"
      "X-Injected: 1";
  struct Caso {
    const char* nombre;
    // Puts the hostile text into one field. Cases that bring a text of their own ignore the second
    // argument.
    void (*preparar)(TDatosCorreo&, const std::string&);
    const char* cabecera;  // the header it lands in ("" for the body)
    std::string esperado;
  };
  const Caso casos[] = {
      {"subject", [](TDatosCorreo& d, const std::string& t) { d.asunto = t; }, "Subject",
       "Orvalen Sonarel GSM: ????X-Injected: 1"},
      {"subject, three-byte overlong forms",
       [](TDatosCorreo& d, const std::string&) {
         // The three-byte spelling of the same two characters: six rejected bytes, so six question
         // marks.
         d.asunto =
             "\xE0\x80\x8D\xE0\x80\x8A"
             "X-Injected: 1";
       },
       "Subject", "Orvalen Sonarel GSM: ??????X-Injected: 1"},
      {"subject, real line break",
       [](TDatosCorreo& d, const std::string&) { d.asunto = "a\r\nX-Injected: 1"; }, "Subject",
       "Orvalen Sonarel GSM: a  X-Injected: 1"},
      {"display name",
       [](TDatosCorreo& d, const std::string& t) { d.destinatario = "Juan" + t + " <j@x.test>"; },
       "To", "\"Juan????X-Injected: 1\" <j@x.test>"},
      {"display name with Latin-1 letters",
       [](TDatosCorreo& d, const std::string& t) { d.destinatario = "Pérez" + t + " <j@x.test>"; },
       "To", "=?ISO-8859-1?Q?P=E9rez=3F=3F=3F=3FX-Injected=3A_1?= <j@x.test>"},
      {"sender's account",
       [](TDatosCorreo& d, const std::string& t) { d.cuenta = "alertas@orvalen.test" + t; }, "From",
       "\"Alertas M2M Orvalen\" <alertas@orvalen.test????X-Injected: 1>"},
      {"body",
       [](TDatosCorreo& d, const std::string&) {
         // The literal is split because "b" is a hex digit and would be read as part of the \x8A
         // escape. Had the bytes become line breaks, the dot would stand alone on a line, which
         // ends the message in SMTP.
         d.texto =
             "a\xC0\x8D\xC0\x8A.\xC0\x8D\xC0\x8A"
             "b";
       },
       "", "a????.????b"},
  };
  const std::string kPropias[] = {"From",       "To",           "Subject",  "Date",
                                  "Message-ID", "MIME-Version", "X-Mailer", "Content-Type"};
  for (const Caso& c : casos) {
    TDatosCorreo d = Datos();
    c.preparar(d, inyeccion);
    const std::string m = ConstruirCorreo(d);
    const std::string cabecera = m.substr(0, m.find("\r\n\r\n"));
    EXPECT_THAT(m, Not(HasSubstr("\nX-Injected"))) << c.nombre;
    EXPECT_THAT(m, Not(HasSubstr("\r\n.\r\n"))) << c.nombre;
    // Each line of the header block is a header of the sender's own or its folded part.
    size_t inicio = 0;
    for (;;) {
      // On the last line find gives npos, and min turns that into the end of the block, so this
      // line is checked too before the loop stops.
      const size_t fin = std::min(cabecera.find("\r\n", inicio), cabecera.size());
      const std::string linea = cabecera.substr(inicio, fin - inicio);
      const std::string nombre = linea.substr(0, linea.find(':'));
      EXPECT_TRUE(linea.starts_with(" ") || linea.starts_with("\t") ||
                  std::find(std::begin(kPropias), std::end(kPropias), nombre) != std::end(kPropias))
          << c.nombre << ": " << linea;
      // Lines are cut at CR LF pairs, so a CR or LF on its own would still be inside one of them.
      EXPECT_EQ(linea.find_first_of("\r\n"), std::string::npos) << c.nombre;
      if (fin >= cabecera.size()) break;
      inicio = fin + 2;
    }
    if (*c.cabecera)
      EXPECT_EQ(MailHeader(m, c.cabecera), c.esperado) << c.nombre;
    else
      EXPECT_EQ(MailPart(m), c.esperado) << c.nombre;
  }

  // The attachment's name goes into the part's headers the same way.
  TDatosCorreo d = Datos();
  // The name is written in three places of the part's headers, and the one in content-id has no
  // quotes around it.
  d.adjunto = TAdjuntoCorreo{"informe" + inyeccion + ".bin", "x"};
  EXPECT_EQ(MailPartHeaders(ConstruirCorreo(d), 1),
            "Content-Type: application/octet-stream; name=\"informe????X-Injected: 1.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: inline; filename=\"informe????X-Injected: 1.bin\"\r\n"
            "content-id: informe????X-Injected: 1.bin");
}

TEST(ConstruirCorreo, AttachmentIsASecondInlinePart) {
  TDatosCorreo d = Datos();
  std::string bytes;
  // All 256 byte values, zero included, show that the content is handled by length and as raw
  // bytes. The doubled 512 bytes are no multiple of three, so the base64 text needs padding.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  d.adjunto = TAdjuntoCorreo{"informe.bin", bytes + bytes};
  const std::string m = ConstruirCorreo(d);
  EXPECT_EQ(MailPart(m, 1), bytes + bytes);
  EXPECT_EQ(MailPartHeaders(m, 1),
            "Content-Type: application/octet-stream; name=\"informe.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: inline; filename=\"informe.bin\"\r\n"
            "content-id: informe.bin");
  // Adding the attachment leaves the text as the first part, with the same content as without it.
  EXPECT_EQ(MailPart(m, 0), orv::Utf8ToLatin1(AjustarTexto(d.texto)));
  EXPECT_THAT(m, testing::EndsWith("\r\n--=_B1--\r\n"));
}

}  // namespace
