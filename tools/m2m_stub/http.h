// Just enough HTTP/1.1 for a SOAP endpoint: requests with a Content-Length body (or none),
// 100-continue, keep-alive, over a blocking socket.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace m2mstub {

struct HttpRequest {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any letter case); nullptr when there is none.
  const std::string* Header(std::string_view name) const;
  // Whether the client lets the connection stay open after the answer.
  bool KeepAlive() const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

class HttpConnection {
 public:
  enum class Read { kRequest, kClosed, kBad };
  static constexpr size_t kMaxHead = 64 * 1024;
  static constexpr size_t kMaxBody = 4 * 1024 * 1024;

  // Does not own `fd`.
  explicit HttpConnection(int fd) : fd_(fd) {}

  // The next request. kBad: it cannot be read (`error` says why, `req` holds what was read);
  // the connection must be closed after the answer.
  Read Next(HttpRequest& req, std::string& error);
  // False when the peer is gone.
  bool Send(const HttpResponse& r, bool close);
  // Sends a chunked answer whose body never ends: `start`, then blanks, until the peer goes
  // away or the socket is shut down.
  void SendEndless(const std::string& content_type, std::string_view start);
  // Discards whatever arrives until the peer closes or the socket is shut down.
  void WaitClosed();

 private:
  bool Fill();  // false at end of stream or on error
  bool SendAll(std::string_view bytes);

  int fd_;
  std::string buffer_;
};

}  // namespace m2mstub
