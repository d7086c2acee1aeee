/*
 * Reads HTTP requests from a blocking socket and writes the answers. Next parses out of buffer_
 * and calls Fill when it needs more; bytes beyond the current request stay there for the following
 * call, so requests sent back to back are not lost. The caller alternates Next and Send, and
 * closes the descriptor itself, since nothing here does.
 */
#include "m2m_stub/http.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "common/text.h"

namespace m2mstub {
namespace {

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 413:
      return "Request Entity Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      return "Unknown";
  }
}

// Whether the comma-separated header value holds `token` (any letter case).
bool HasToken(const std::string* value, std::string_view token) {
  if (!value) return false;
  std::string_view v = *value;
  for (;;) {
    const size_t comma = v.find(',');
    // With "keep-alive, Close" and the token "close", the first pass compares "keep-alive" and the
    // second the trimmed "Close", which matches.
    if (orv::EqualsNoCase(orv::Trim(v.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace

// The pointer leads into `headers` and is valid only while that vector is unchanged.
const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (orv::EqualsNoCase(k, name)) return &v;
  return nullptr;
}

bool HttpRequest::KeepAlive() const {
  const std::string* connection = Header("Connection");
  // "close" wins over "keep-alive" when both are present. Without either, HTTP/1.1 stays open and
  // other versions do not.
  if (HasToken(connection, "close")) return false;
  return version == "HTTP/1.1" || HasToken(connection, "keep-alive");
}

bool HttpConnection::Fill() {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

bool HttpConnection::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could end
    // the process. A send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

HttpConnection::Read HttpConnection::Next(HttpRequest& req, std::string& error) {
  req = HttpRequest();
  size_t head_end = std::string::npos, body_start = 0;
  for (;;) {
    // Blank lines before a request are skipped (some clients end a body with an extra CR LF).
    const size_t first = buffer_.find_first_not_of("\r\n");
    buffer_.erase(0, first == std::string::npos ? buffer_.size() : first);
    // The head ends at the first empty line (CR LF, or a bare LF from lax clients).
    for (size_t nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n', nl + 1)) {
      // For "GET / HTTP/1.1\r\n\r\n" the first newline is at 15, so head_end is 15 and body_start
      // 18. If the empty line has only partly arrived, nothing matches and the search runs again
      // after the next Fill.
      if (buffer_.compare(nl + 1, 2, "\r\n") == 0) {
        head_end = nl;
        body_start = nl + 3;
        break;
      }
      if (buffer_.compare(nl + 1, 1, "\n") == 0) {
        head_end = nl;
        body_start = nl + 2;
        break;
      }
    }
    if (head_end != std::string::npos) break;
    // Tested before each further read, so an unfinished head outgrows the limit by at most one
    // Fill.
    if (buffer_.size() > kMaxHead) {
      error = "request head too long";
      return Read::kBad;
    }
    if (!Fill()) {
      // A close between requests is the normal end of a connection; with part of a head in the
      // buffer it is an error.
      if (buffer_.empty()) return Read::kClosed;
      error = "connection closed inside a request";
      return Read::kBad;
    }
  }
  std::vector<std::string> lines;
  // head_end is itself a newline, so each find succeeds and the empty line is left out.
  for (size_t at = 0; at <= head_end;) {
    const size_t nl = buffer_.find('\n', at);
    std::string line = buffer_.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = nl + 1;
  }
  const std::string request_line = lines.empty() ? "" : lines[0];
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) {
    error = "bad request line";
    buffer_.clear();
    return Read::kBad;
  }
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = request_line.substr(sp2 + 1);
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    // A leading blank would mark a folded continuation of the previous header, which is refused.
    if (colon == std::string::npos || colon == 0 || lines[i][0] == ' ' || lines[i][0] == '\t') {
      error = "bad header line";
      buffer_.clear();
      return Read::kBad;
    }
    req.headers.emplace_back(orv::Trim(lines[i].substr(0, colon)),
                             orv::Trim(lines[i].substr(colon + 1)));
  }
  // From here on buffer_ starts with the body.
  buffer_.erase(0, body_start);
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
    error = "unsupported version " + req.version;
    return Read::kBad;
  }
  if (req.Header("Transfer-Encoding")) {
    error = "request bodies without Content-Length are not supported";
    return Read::kBad;
  }
  size_t length = 0;
  if (const std::string* cl = req.Header("Content-Length")) {
    const auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
    // Requiring the parse to reach the end refuses "12abc" and "12, 12"; a minus sign or an
    // overflowing number fails through `ec`.
    if (cl->empty() || ec != std::errc() || p != cl->data() + cl->size()) {
      error = "bad Content-Length";
      return Read::kBad;
    }
    if (length > kMaxBody) {
      error = "body too large";
      return Read::kBad;
    }
  }
  // The client may be holding the body back until it gets this interim answer, so the reads below
  // could otherwise wait on each other. It is skipped when the body is already here.
  if (buffer_.size() < length && HasToken(req.Header("Expect"), "100-continue") &&
      req.version == "HTTP/1.1") {
    if (!SendAll("HTTP/1.1 100 Continue\r\n\r\n")) return Read::kClosed;
  }
  while (buffer_.size() < length) {
    if (!Fill()) {
      error = "connection closed inside the body";
      return Read::kBad;
    }
  }
  req.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return Read::kRequest;
}

bool HttpConnection::Send(const HttpResponse& r, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  // Only announces the choice; closing the socket is left to the caller.
  out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
  out += "\r\n";
  out += r.body;
  return SendAll(out);
}

void HttpConnection::SendEndless(const std::string& content_type, std::string_view start) {
  // One chunk is its size in hex, the data and CR LF: the 65536 blanks below start with "10000".
  // `start` must not be empty, because a chunk of size zero ends the body.
  const auto chunk = [](std::string_view data) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
  };
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
                     "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  if (!SendAll(head + chunk(start))) return;
  const std::string filler = chunk(std::string(64 * 1024, ' '));
  while (SendAll(filler)) {
  }
}

void HttpConnection::WaitClosed() {
  // Clearing after each read keeps memory bounded however much the peer sends.
  buffer_.clear();
  while (Fill()) buffer_.clear();
}

}  // namespace m2mstub
