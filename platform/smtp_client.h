// One mail handed to an SMTP server that speaks TLS from the first byte (port 465).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orv {

struct SmtpSettings {
  std::string host;
  int port = 465;
  // Name the client gives in EHLO/HELO (the machine's host name); empty or unusable: libcurl's.
  std::string client_name;
  std::string user;      // login name; empty: no authentication
  std::string password;  // never logged, never part of an error text
  // Extra PEM bundle trusted beside the system's roots; empty: the system's roots only. It is
  // read only when it is a regular file (links followed): a FIFO, a device or a folder at
  // that name fails the mail with a line naming it; a missing file adds nothing.
  std::string ca_file;
  // Limit of the TCP connection alone.
  std::chrono::milliseconds connect_limit{5000};
  // Limit of everything after it (TLS handshake, greeting, each reply, the whole exchange).
  std::chrono::milliseconds exchange_limit{60000};
};

// Delivers `message` (complete RFC 5322 bytes, CR LF line ends) from `from` to every
// address of `to`, over one connection. The server's certificate must chain to a trusted
// root and match `host`; TLS 1.2 at least. Logs in with AUTH LOGIN when the server offers
// LOGIN; a server that offers AUTH without LOGIN, or no AUTH at all, gets the mail without
// a login. True when the server accepted the mail. Never throws; `error`, when given,
// receives why the mail did not go (it never holds the password).
bool SmtpSend(const SmtpSettings& settings, const std::string& from,
              const std::vector<std::string>& to, const std::string& message,
              std::string* error = nullptr);

}  // namespace orv
