// A real SMTP server for the tests (tools/smtp_server.py): TLS from the first byte
// with a certificate of a throw-away CA, AUTH LOGIN checked, every accepted mail kept.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "local_tls.h"

namespace orv::test {

class ChildProcess;

struct SmtpMessage {
  std::string raw;  // the DATA bytes as the server received them
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  int peer_port = 0;  // the client's port: one per connection
  bool authenticated = false;
  std::string ehlo;  // the name the client gave in EHLO/HELO
};

struct SmtpAuth {
  std::string mechanism;
  std::string login;
  bool success = false;
  int peer_port = 0;
};

// A throw-away certificate authority made with the openssl program in `folder`.
using TestCa = tools::CertificateFiles;
TestCa MakeTestCa(const std::filesystem::path& folder, const std::string& name);

class SmtpServer {
 public:
  enum class Mode {
    kLogin,      // AUTH LOGIN and PLAIN offered, a login required before MAIL
    kNoAuth,     // no AUTH in the EHLO reply, mail taken from anyone
    kPlainOnly,  // AUTH PLAIN only, mail taken without a login too
    kSilent,     // completes the TLS handshake, then never greets
  };
  struct Options {
    Mode mode = Mode::kLogin;
    std::string user = "alertas@orvalen.test";
    std::string password = "Clave-Smtp-7Qz!";
  };

  // Throws std::runtime_error when the certificates cannot be made or the server does not
  // come up within a few seconds.
  explicit SmtpServer(Options options);
  SmtpServer() : SmtpServer(Options{}) {}
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& CaFile() const { return ca_.cert; }
  const std::filesystem::path& folder() const { return folder_; }
  const Options& options() const { return options_; }

  // Accepted mails in the order of arrival.
  std::vector<SmtpMessage> Messages() const;
  std::vector<SmtpAuth> Auths() const;
  // Waits (real time, bounded) until at least `n` mails have arrived.
  bool WaitForMessages(size_t n, std::chrono::milliseconds limit) const;

  // The server goes away (SIGTERM, reaped) and comes back on the same port with the same
  // certificate and mails kept, for a mail server that is down for a while.
  void Stop();
  // Throws std::runtime_error when it does not come back within a few seconds.
  void Start();

 private:
  // Starts the script on `port` (0: any free one) and waits for its ready file.
  void Launch(int port);

  Options options_;
  std::filesystem::path folder_;
  TestCa ca_;
  tools::CertificateFiles server_;
  int port_ = 0;
  int stops_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Reading a received mail. The header `name` (first of its kind, folded lines joined),
// empty when missing.
std::string MailHeader(const std::string& raw, const std::string& name);
// The first part of a multipart mail, its transfer encoding undone (quoted-printable or
// base64); empty when the mail has no such part. `index` picks a later part.
std::string MailPart(const std::string& raw, size_t index = 0);
// The headers of that part, as written.
std::string MailPartHeaders(const std::string& raw, size_t index = 0);
std::string DecodeQuotedPrintable(std::string_view text);
std::string DecodeBase64(std::string_view text);

}  // namespace orv::test
