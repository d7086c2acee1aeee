// Alert mails through a real SMTP server with implicit TLS on loopback.
#include "service/alertas/envio_correo.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/text.h"
#include "common/time_text.h"
#include "platform/smtp_client.h"
#include "support/manual_clock.h"
#include "support/program_folder.h"
#include "support/smtp_server.h"
#include "support/wall_time.h"

namespace {

using namespace std::chrono_literals;
using orv::test::MailHeader;
using orv::test::MailPart;
using orv::test::MailPartHeaders;
using orv::test::ManualClock;
using orv::test::ProgramFolder;
using orv::test::SmtpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The footer as a reader sees it, for a given instant.
std::string Pie(orv::Clock::Wall t, const std::string& equipo) {
  // tm_mon counts from 0 and tm_year from 1900: 4 October 2018 is stored as 9 and 118 and comes
  // out as 04/10/18.
  const std::tm u = orv::UtcTm(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d", u.tm_mday, u.tm_mon + 1,
                u.tm_year % 100, u.tm_hour, u.tm_min);
  return std::string("\r\n\r\nGenerado a las ") + buf + " GMT\r\ndesde " + equipo;
}

// Holds a program folder with the settings files and a server that each test starts itself.
// Arrancar comes before Configurar, which takes the port and user from servidor. Tests call
// Configurar again between sends and count on the next send using the new files.
class CorreoTest : public ::testing::Test {
 protected:
  // A fixed name makes the footer and the EHLO name the same on every machine. It is kept outside
  // the fixture, so TearDown clears it for the tests that follow.
  void SetUp() override { FijarNombreEquipo("EQUIPO-PRUEBA"); }
  void TearDown() override { FijarNombreEquipo(""); }

  void Arrancar(SmtpServer::Options opciones = {}) {
    // A second call in the same test replaces the server, and with it the port, the authority and
    // the mails recorded so far.
    servidor = std::make_unique<SmtpServer>(opciones);
    Configurar("destino@x.test", servidor->CaFile().string(), servidor->options().password);
  }
  void Configurar(const std::string& email, const std::string& ca, const std::string& clave,
                  int plazo = 20) {
    // Recipients and the time limit go in the .ini file, server access in the credentials file.
    // The authority and the password are parameters so that a test can give wrong ones while the
    // rest stays valid.
    carpeta.WriteFile(
        "_OrvServContactoGSM.ini",
        "[general]\nemail=" + email + "\n[smtp]\nplazo_envio=" + std::to_string(plazo) + "\n");
    carpeta.WriteCred("[smtp]\nservidor=127.0.0.1\npuerto=" + std::to_string(servidor->port()) +
                      "\nusuario=" + servidor->options().user + "\nca_fichero=" + ca +
                      "\nclave=" + clave + "\n");
  }
  bool Enviar(const std::string& destinatario = "destino@x.test") {
    // The recipient is passed in directly instead of being read from the email setting, and the
    // result tells whether this one mail was sent.
    return EnviarEmailDestinatarioReloj(reloj, destinatario, "Prueba", "Cuerpo", "");
  }

  ProgramFolder carpeta;
  ManualClock reloj;
  std::unique_ptr<SmtpServer> servidor;
};

TEST_F(CorreoTest, EachRecipientGetsItsOwnMailOverItsOwnConnection) {
  Arrancar();
  Configurar("a@x.test; b@x.test", servidor->CaFile().string(), servidor->options().password);
  EnviarEmailReloj(reloj, "Prueba", "Cuerpo", "");

  const auto correos = servidor->Messages();
  ASSERT_EQ(correos.size(), 2u);
  EXPECT_THAT(correos[0].rcpt_tos, ElementsAre("a@x.test"));
  EXPECT_THAT(correos[1].rcpt_tos, ElementsAre("b@x.test"));
  EXPECT_EQ(MailHeader(correos[0].raw, "To"), "a@x.test");
  EXPECT_EQ(MailHeader(correos[1].raw, "To"), "b@x.test");
  // The client's port identifies its connection, so two different ports show that the second mail
  // did not reuse the first connection.
  EXPECT_NE(correos[0].peer_port, correos[1].peer_port);
  for (const auto& c : correos) {
    // The envelope sender is the login user; the settings written here name no other sender.
    EXPECT_EQ(c.mail_from, servidor->options().user);
    EXPECT_TRUE(c.authenticated);
    EXPECT_EQ(c.ehlo, "EQUIPO-PRUEBA");
  }
  // The login went as AUTH LOGIN, once per connection.
  const auto accesos = servidor->Auths();
  ASSERT_EQ(accesos.size(), 2u);
  for (const auto& a : accesos) {
    EXPECT_EQ(a.mechanism, "LOGIN");
    EXPECT_EQ(a.login, servidor->options().user);
    EXPECT_TRUE(a.success);
  }
}

TEST_F(CorreoTest, SettingsThatNameNobodySendNothing) {
  Arrancar();
  for (const std::string email : {"", "nobody", "@x", "@x.test, a@x.test", ",,;", "  ;  ,"}) {
    Configurar(email, servidor->CaFile().string(), servidor->options().password);
    EnviarEmailReloj(reloj, "Prueba", "Cuerpo", "");
    EXPECT_TRUE(servidor->Messages().empty()) << email;
  }
  // Empty entries between real ones cost nothing and stop nothing.
  Configurar("a@x.test,, ;b@x.test,", servidor->CaFile().string(), servidor->options().password);
  EnviarEmailReloj(reloj, "Prueba", "Cuerpo", "");
  const auto correos = servidor->Messages();
  ASSERT_EQ(correos.size(), 2u);
  EXPECT_THAT(correos[1].rcpt_tos, ElementsAre("b@x.test"));
  // Two logins in the server's whole life: neither the rejected settings above nor the empty
  // entries got as far as logging in.
  EXPECT_EQ(servidor->Auths().size(), 2u);
}

TEST_F(CorreoTest, AlertMailAsTheReaderSeesIt) {
  Arrancar();
  // An alert of nothing but white space is dropped without a mail.
  EnviarAlerta(" \t\r\n  ");
  EXPECT_TRUE(servidor->Messages().empty());

  // EnviarAlerta takes no clock, so its footer shows real time. The minute may change during the
  // call: started at 10:59:59 and ended at 11:00:00, it may print 10:59 or 11:00. Both instants
  // are kept and either footer is accepted.
  const auto antes = orv::SystemClock().Now();
  EnviarAlerta("   Agotados intentos de envío para lectura con ID 7");
  const auto despues = orv::SystemClock().Now();
  const auto correos = servidor->Messages();
  ASSERT_EQ(correos.size(), 1u);
  const std::string& raw = correos[0].raw;
  EXPECT_EQ(MailHeader(raw, "Subject"), "Orvalen Sonarel GSM: Alerta de mantenimiento");
  EXPECT_EQ(MailHeader(raw, "From"), "\"Alertas M2M Orvalen\" <alertas@orvalen.test>");
  EXPECT_EQ(MailHeader(raw, "X-Mailer"), "ORVALEN SONAREL GSM");
  EXPECT_EQ(MailHeader(raw, "MIME-Version"), "1.0");
  EXPECT_THAT(MailHeader(raw, "Content-Type"), HasSubstr("multipart/mixed"));
  EXPECT_THAT(MailHeader(raw, "Content-Type"), HasSubstr("charset=ISO-8859-1"));
  EXPECT_THAT(MailPartHeaders(raw), HasSubstr("Content-Type: text/plain; charset=ISO-8859-1"));

  // The leading blanks of the alert text stay; the text travels in ISO-8859-1.
  const std::string cuerpo = "Alerta:\r\n   Agotados intentos de envío para lectura con ID 7";
  const std::string texto = MailPart(raw);
  // MailPart undoes the transfer encoding but not the character set, so the expected text is
  // converted as well: "í" is two bytes in UTF-8 and one in ISO-8859-1.
  EXPECT_TRUE(texto == orv::Utf8ToLatin1(cuerpo + Pie(antes, "EQUIPO-PRUEBA")) ||
              texto == orv::Utf8ToLatin1(cuerpo + Pie(despues, "EQUIPO-PRUEBA")))
      << texto;
}

TEST_F(CorreoTest, FooterTimeComesFromTheClockAndAnEmptyHostLeavesDesdeAlone) {
  Arrancar();
  FijarNombreEquipo("");
  // The last second of a day: the footer drops the seconds and must still say 23:59 of the 4th,
  // not round up to the next day.
  reloj.SetWall(orv::test::UtcWall(2018, 10, 4, 23, 59, 59));
  EnviarEmailReloj(reloj, "SERVICIO DETENIDO", "EQUIPO:  / IP: ", "");
  const auto correos = servidor->Messages();
  ASSERT_EQ(correos.size(), 1u);
  // Written out instead of calling Pie, which would leave a blank after "desde" when the name is
  // empty. The blank at the end of the "IP: " line has to survive the transfer encoding.
  EXPECT_EQ(MailPart(correos[0].raw),
            "EQUIPO:  / IP: \r\n\r\nGenerado a las 04/10/18 23:59 GMT\r\ndesde");
  EXPECT_EQ(MailHeader(correos[0].raw, "Subject"), "Orvalen Sonarel GSM: SERVICIO DETENIDO");
  EXPECT_EQ(MailHeader(correos[0].raw, "Date"), "Thu, 04 Oct 2018 23:59:59 +0000");
}

TEST_F(CorreoTest, DisplayNameAndAttachment) {
  Arrancar();
  // The length is given because the first byte is NUL, where a plain C string would end. The line
  // with a single dot is SMTP's end-of-data mark, so the content also shows that such a line
  // arrives whole and does not cut the mail short.
  carpeta.WriteFile("informe.bin", std::string("\x00\x01\xff\r\n.\r\nfin", 11));
  ASSERT_TRUE(EnviarEmailDestinatarioReloj(reloj, "Juan Pérez <juan@x.test>", "Envío", "Línea ñ",
                                           (carpeta.path() / "informe.bin").string()));
  // A missing attachment leaves the mail without it.
  ASSERT_TRUE(EnviarEmailDestinatarioReloj(reloj, "juan@x.test", "Otro", "Texto",
                                           (carpeta.path() / "no-existe.bin").string()));
  const auto correos = servidor->Messages();
  ASSERT_EQ(correos.size(), 2u);
  EXPECT_THAT(correos[0].rcpt_tos, ElementsAre("juan@x.test"));
  // Text outside ASCII travels as an encoded word: "é" is byte E9 in ISO-8859-1, hence P=E9rez,
  // and a blank becomes an underscore. In the subject the fixed prefix is encoded together with
  // the rest, so its colon turns into =3A.
  EXPECT_EQ(MailHeader(correos[0].raw, "To"), "=?ISO-8859-1?Q?Juan_P=E9rez?= <juan@x.test>");
  EXPECT_EQ(MailHeader(correos[0].raw, "Subject"),
            "=?ISO-8859-1?Q?Orvalen_Sonarel_GSM=3A_Env=EDo?=");
  EXPECT_EQ(MailPart(correos[0].raw, 1), std::string("\x00\x01\xff\r\n.\r\nfin", 11));
  EXPECT_THAT(MailPartHeaders(correos[0].raw, 1),
              HasSubstr("Content-Disposition: inline; filename=\"informe.bin\""));
  EXPECT_THAT(MailPartHeaders(correos[0].raw, 1), HasSubstr("content-id: informe.bin"));
  // Part 1 would be the attachment; no headers means that the mail has no such part.
  EXPECT_EQ(MailPartHeaders(correos[1].raw, 1), "");
  // The body is exactly the text given: a mail sent to an explicit recipient gets no footer,
  // unlike one from EnviarEmailReloj.
  EXPECT_EQ(MailPart(correos[1].raw), "Texto");
}

// Overlong UTF-8 for CR LF in the subject and in a display name of the recipients setting:
// the server gets one mail with the sender's headers only.
TEST_F(CorreoTest, OverlongLineBreaksAddNoHeaderOfTheirOwn) {
  Arrancar();
  // C0 8D decodes loosely as 0 * 64 + 13, a CR, and C0 8A as 0 * 64 + 10, an LF. Strict UTF-8
  // forbids these two-byte forms of ASCII characters.
  const std::string inyeccion =
      "\xC0\x8D\xC0\x8A"
      "X-Injected: 1";
  ASSERT_TRUE(EnviarEmailDestinatarioReloj(reloj, "Juan" + inyeccion + " <juan@x.test>",
                                           "Aviso" + inyeccion, "Texto", ""));
  const auto correos = servidor->Messages();
  ASSERT_EQ(correos.size(), 1u);
  const std::string& raw = correos[0].raw;
  EXPECT_THAT(correos[0].rcpt_tos, ElementsAre("juan@x.test"));
  EXPECT_EQ(MailHeader(raw, "X-Injected"), "");
  EXPECT_THAT(raw, Not(HasSubstr("\nX-Injected")));
  // Each of the four bytes becomes its own question mark, so no line break is left and the rest
  // stays as text within the same header. The result is plain ASCII and needs no encoded word.
  EXPECT_EQ(MailHeader(raw, "Subject"), "Orvalen Sonarel GSM: Aviso????X-Injected: 1");
  EXPECT_EQ(MailHeader(raw, "To"), "\"Juan????X-Injected: 1\" <juan@x.test>");
}

TEST_F(CorreoTest, WrongPasswordSendsNothingAndTheSecretStaysHidden) {
  Arrancar();
  const std::string mala = "Mala-Clave-31x";
  Configurar("destino@x.test", servidor->CaFile().string(), mala);
  EXPECT_FALSE(Enviar());
  EXPECT_TRUE(servidor->Messages().empty());
  // Exactly one attempt is recorded: a refused password is not tried a second time.
  ASSERT_EQ(servidor->Auths().size(), 1u);
  EXPECT_FALSE(servidor->Auths()[0].success);

  // The same login through SmtpSend directly, because the mail functions return only true or false
  // and the error text can be checked only here.
  orv::SmtpSettings s;
  s.host = "127.0.0.1";
  s.port = servidor->port();
  s.user = servidor->options().user;
  s.password = mala;
  s.ca_file = servidor->CaFile().string();
  std::string error;
  EXPECT_FALSE(orv::SmtpSend(s, s.user, {"destino@x.test"}, "Subject: x\r\n\r\nx\r\n", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_THAT(error, Not(HasSubstr(mala)));

  // Nothing written beside the program holds it, but the credentials file.
  for (const auto& e : std::filesystem::recursive_directory_iterator(carpeta.path())) {
    if (!e.is_regular_file() || e.path().extension() == ".cred") continue;
    EXPECT_THAT(orv::test::ReadWholeFile(e.path()), Not(HasSubstr(mala))) << e.path();
  }
}

TEST_F(CorreoTest, CertificateOfAnUntrustedAuthorityIsRefused) {
  Arrancar();
  const auto otra = orv::test::MakeTestCa(carpeta.path(), "otra");
  // Three ways to lack the right authority: none configured, an unrelated one, and a file that
  // does not exist. None of them may fall back to accepting the server.
  for (const std::string& ca :
       {std::string(), otra.cert.string(), (carpeta.path() / "no-existe.pem").string()}) {
    Configurar("destino@x.test", ca, servidor->options().password);
    EXPECT_FALSE(Enviar()) << ca;
  }
  EXPECT_TRUE(servidor->Messages().empty());
  // No login was recorded either, so the refusal comes before the user and password are offered.
  EXPECT_TRUE(servidor->Auths().empty());
  // The right authority makes the same server acceptable; a relative path is taken from
  // the program's folder.
  Configurar("destino@x.test", servidor->CaFile().string(), servidor->options().password);
  EXPECT_TRUE(Enviar());
  std::filesystem::copy_file(servidor->CaFile(), carpeta.path() / "ca-propia.pem");
  Configurar("destino@x.test", "ca-propia.pem", servidor->options().password);
  EXPECT_TRUE(Enviar());
  EXPECT_EQ(servidor->Messages().size(), 2u);
}

TEST_F(CorreoTest, ServersWithoutAuthLoginTakeTheMailWithoutALogin) {
  for (const auto modo : {SmtpServer::Mode::kNoAuth, SmtpServer::Mode::kPlainOnly}) {
    SmtpServer::Options o;
    // With PLAIN as the only mechanism the client behaves as if there were no login at all: a
    // password is configured, yet the server records no attempt and the mail goes out
    // unauthenticated.
    o.mode = modo;
    Arrancar(o);
    EXPECT_TRUE(Enviar());
    const auto correos = servidor->Messages();
    ASSERT_EQ(correos.size(), 1u);
    EXPECT_FALSE(correos[0].authenticated);
    EXPECT_TRUE(servidor->Auths().empty());
  }
}

TEST_F(CorreoTest, AServerThatNeverGreetsGivesUpAfterTheLimit) {
  SmtpServer::Options o;
  o.mode = SmtpServer::Mode::kSilent;
  Arrancar(o);
  // Lowers the limit from the default 20 that Arrancar wrote to 1. The TLS handshake completes in
  // this mode, so what runs out is the wait for the greeting.
  Configurar("destino@x.test", servidor->CaFile().string(), servidor->options().password, 1);
  EXPECT_FALSE(Enviar());
}

// A listener whose backlog is full never completes a connection: only the connect limit
// ends the attempt.
TEST(SmtpSend, ConnectionThatNeverCompletesEndsAtTheConnectLimit) {
  const int escucha = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(escucha, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t largo = sizeof a;
  ASSERT_EQ(::bind(escucha, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(escucha, 0), 0);
  // bind was given port 0; this stores the port the kernel chose in a, which the connects below
  // and s.port both use.
  ASSERT_EQ(::getsockname(escucha, reinterpret_cast<sockaddr*>(&a), &largo), 0);
  // These connections are never accepted and fill the queue. They stay open until the send is
  // over.
  std::vector<int> relleno;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so that connect returns at once even for a connection that cannot complete.
    relleno.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(relleno.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  orv::SmtpSettings s;
  s.host = "127.0.0.1";
  s.port = ntohs(a.sin_port);
  // Shorter than the exchange limit, which has no part here because no exchange ever begins.
  s.connect_limit = 200ms;
  s.exchange_limit = 1s;
  std::string error;
  EXPECT_FALSE(orv::SmtpSend(s, "a@x.test", {"b@x.test"}, "Subject: x\r\n\r\nx\r\n", &error));
  EXPECT_FALSE(error.empty());
  for (int fd : relleno) ::close(fd);
  ::close(escucha);
}

TEST_F(CorreoTest, UnreachableServerOrNoServerSendsNothing) {
  Arrancar();
  // Read before the reset, which leaves servidor null. For the same reason the files below are
  // written by hand: Configurar would ask the server for its port and user.
  const int puerto = servidor->port();
  servidor.reset();  // nobody listens there now
  carpeta.WriteFile("_OrvServContactoGSM.ini", "[general]\nemail=a@x.test\n");
  carpeta.WriteCred("[smtp]\nservidor=127.0.0.1\npuerto=" + std::to_string(puerto) + "\n");
  EXPECT_FALSE(EnviarEmailDestinatario("a@x.test", "Prueba", "Cuerpo", ""));
  // The second case: the recipient is still set, but no server is configured any more.
  carpeta.WriteCred("");
  EXPECT_FALSE(EnviarEmailDestinatario("a@x.test", "Prueba", "Cuerpo", ""));
  // This form gives no result to check; the test only asks that it comes back without throwing.
  EnviarEmail("Prueba", "Cuerpo", "");  // returns, reports nothing
}

}  // namespace
