#include "platform/smtp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "common/text.h"
#include "platform/checked_file.h"
#include "platform/curl_easy.h"

namespace orv {

namespace {

using Steady = std::chrono::steady_clock;

// libcurl's own connect limit also covers the TLS handshake, the greeting, EHLO and the
// login. The connection limit is for reaching the server only, so the TCP connection is
// made here, with its own deadline, and handed to libcurl already connected.
struct Connector {
  std::chrono::milliseconds limit{0};
  bool started = false;
  Steady::time_point deadline;
};

curl_socket_t OpenConnected(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* c = static_cast<Connector*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  // One budget for all the addresses of the host, as for a single connection.
  if (!c->started) {
    c->started = true;
    c->deadline = Steady::now() + c->limit;
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (::connect(fd, &address->addr, address->addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(c->deadline - Steady::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) break;
    return fd;
  }
  ::close(fd);
  return CURL_SOCKET_BAD;
}

int AlreadyConnected(void*, curl_socket_t, curlsocktype) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

struct Upload {
  const std::string* data;
  size_t offset = 0;
};

size_t ReadMessage(char* buffer, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, u->data->size() - u->offset);
  std::copy_n(u->data->data() + u->offset, n, buffer);
  u->offset += n;
  return n;
}

// Keeps the server's replies (never what the client sends: that holds the login) to learn
// which AUTH mechanisms the EHLO reply offered.
int KeepReplies(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* replies = static_cast<std::string*>(user);
  if (type == CURLINFO_HEADER_IN && replies->size() < 65536) replies->append(data, size);
  return 0;
}

struct AuthOffer {
  bool auth = false;
  bool login = false;
};

AuthOffer ReadAuthOffer(const std::string& replies) {
  AuthOffer offer;
  std::istringstream in(replies);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 9 || line.compare(0, 3, "250") != 0) continue;
    const std::string text = ToUpperAscii(line.substr(4));
    if (text.compare(0, 5, "AUTH ") != 0 && text.compare(0, 5, "AUTH=") != 0) continue;
    offer.auth = true;
    std::istringstream words(text.substr(5));
    for (std::string w; words >> w;)
      if (w == "LOGIN") offer.login = true;
  }
  return offer;
}

// A certificate bundle named by the administrator: a link to it is fine (/etc/ssl/certs is
// made of them) and so is any owner, but only a regular file is read, never waited on: a FIFO
// in its place would hold the sending thread in open() for good. A missing or unreadable file
// adds nothing; anything else throws RefusedFile, whose line names it.
std::string ReadFile(const std::string& path) {
  FileCheck bundle;
  bundle.any_owner = true;
  bundle.single_link = false;
  bundle.follow_links = true;
  return ReadCheckedFile(path, bundle).value_or("");
}

// libcurl takes one CA bundle, which replaces its default one: the system's bundle and the
// extra file go in together.
std::string TrustedRoots(const std::string& extra) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  const std::string system =
      (v && v->cainfo && *v->cainfo) ? v->cainfo : "/etc/ssl/certs/ca-certificates.crt";
  return ReadFile(system) + "\n" + ReadFile(extra) + "\n";
}

// Names that go into the URL as they are: nothing that would change its meaning.
bool ValidName(const std::string& name, bool colon) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [colon](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '.' || ch == '-' || ch == '_' || (colon && ch == ':');
  });
}

void Erase(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (size_t p = text.find(secret); p != std::string::npos; p = text.find(secret, p))
    text.replace(p, secret.size(), "***");
}

struct Attempt {
  CURLcode code = CURLE_OK;
  std::string error;
  AuthOffer offer;
};

Attempt Deliver(const SmtpSettings& s, bool login, const std::string& from,
                const std::vector<std::string>& to, const std::string& message,
                const std::string& roots) {
  Attempt result;
  CurlEasy curl;
  const std::string url =
      "smtps://" + (s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host) + ":" +
      std::to_string(s.port) + "/" + (ValidName(s.client_name, false) ? s.client_name : "");
  curl.Set(CURLOPT_URL, url.c_str());
  curl.Set(CURLOPT_PROTOCOLS_STR, "smtps");

  Connector connector;
  connector.limit = s.connect_limit;
  curl.Set(CURLOPT_OPENSOCKETFUNCTION, &OpenConnected);
  curl.Set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&connector));
  curl.Set(CURLOPT_SOCKOPTFUNCTION, &AlreadyConnected);
  const auto total = s.connect_limit + s.exchange_limit;
  curl.Limits(total, total);
  const long reply_seconds =
      std::max<long>(1, static_cast<long>((s.exchange_limit.count() + 999) / 1000));
  curl.Set(CURLOPT_SERVER_RESPONSE_TIMEOUT, reply_seconds);

  curl.Set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                   static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  curl.Set(CURLOPT_SSL_VERIFYPEER, 1L);
  curl.Set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!roots.empty()) {
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
    curl.Set(CURLOPT_CAINFO_BLOB, &blob);
  }

  if (login) {
    curl.Set(CURLOPT_USERNAME, s.user.c_str());
    curl.Set(CURLOPT_PASSWORD, s.password.c_str());
    curl.Set(CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
  }

  std::string replies;
  curl.Set(CURLOPT_DEBUGFUNCTION, &KeepReplies);
  curl.Set(CURLOPT_DEBUGDATA, static_cast<void*>(&replies));
  curl.Set(CURLOPT_VERBOSE, 1L);

  curl.Set(CURLOPT_MAIL_FROM, from.c_str());
  curl_slist* rcpt = nullptr;
  for (const std::string& a : to) {
    curl_slist* next = curl_slist_append(rcpt, a.c_str());
    if (!next) {
      curl_slist_free_all(rcpt);
      result.code = CURLE_OUT_OF_MEMORY;
      result.error = curl_easy_strerror(result.code);
      return result;
    }
    rcpt = next;
  }
  curl.Set(CURLOPT_MAIL_RCPT, rcpt);

  Upload upload{&message};
  curl.Set(CURLOPT_UPLOAD, 1L);
  curl.Set(CURLOPT_READFUNCTION, &ReadMessage);
  curl.Set(CURLOPT_READDATA, static_cast<void*>(&upload));
  curl.Set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));

  result.code = curl.TryPerform();
  if (result.code != CURLE_OK) result.error = curl.ErrorText(result.code);
  result.offer = ReadAuthOffer(replies);
  // The handle keeps a pointer to the list until it is released.
  curl.Set(CURLOPT_MAIL_RCPT, static_cast<curl_slist*>(nullptr));
  curl_slist_free_all(rcpt);
  return result;
}

}  // namespace

bool SmtpSend(const SmtpSettings& settings, const std::string& from,
              const std::vector<std::string>& to, const std::string& message, std::string* error) {
  std::string why;
  bool sent = false;
  try {
    if (!ValidName(settings.host, true)) {
      why = "invalid SMTP server name";
    } else if (to.empty()) {
      why = "no recipient";
    } else {
      const std::string roots = settings.ca_file.empty() ? "" : TrustedRoots(settings.ca_file);
      const bool login = !settings.user.empty();
      Attempt a = Deliver(settings, login, from, to, message, roots);
      // A server that offers AUTH without LOGIN takes the mail without a login; libcurl
      // refuses to go on without a common mechanism, so the mail goes again without one.
      if (login && a.code == CURLE_LOGIN_DENIED && a.offer.auth && !a.offer.login)
        a = Deliver(settings, false, from, to, message, roots);
      sent = a.code == CURLE_OK;
      why = a.error;
    }
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown failure";
  }
  if (error) {
    Erase(why, settings.password);
    if (!settings.password.empty()) Erase(why, Base64(settings.password));
    *error = sent ? std::string() : why;
  }
  return sent;
}

}  // namespace orv
