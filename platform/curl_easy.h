// One libcurl transfer: the handle, its error text, time limits and an abort on request.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace orv {

// A failed transfer, with libcurl's text for it (and the server's answer, when it gave one).
class NetError : public std::runtime_error {
 public:
  NetError(CURLcode code, const std::string& message) : std::runtime_error(message), code_(code) {}
  CURLcode code() const { return code_; }

 private:
  CURLcode code_;
};

class CurlEasy {
 public:
  // Initialises libcurl for the process on first use (thread-safe).
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return handle_; }
  template <typename T>
  void Set(CURLoption option, T value) {
    curl_easy_setopt(handle_, option, value);
  }

  // Time to connect (TLS handshake included) and for the whole transfer.
  void Limits(std::chrono::milliseconds connect, std::chrono::milliseconds total);
  // A stop requested on `stop` aborts the transfer at once (within libcurl's progress tick).
  void AbortOn(std::stop_token stop);
  // Collects the response body into `*body`; past `max_bytes` the transfer is aborted and
  // fails with a text that says so, whether the server declared the length or not (chunked
  // or close-delimited answers).
  void CollectBody(std::string* body, size_t max_bytes);

  // Runs the transfer; throws NetError when it fails.
  void Perform();
  // As Perform, but returns the code instead of throwing.
  CURLcode TryPerform();
  // libcurl's text for the last failure.
  std::string ErrorText(CURLcode code) const;
  long ResponseCode() const;

 private:
  CURL* handle_ = nullptr;
  struct BodySink {
    std::string* body = nullptr;
    size_t max_bytes = 0;
    bool overflow = false;
  };
  static size_t Append(char* data, size_t size, size_t count, void* user);

  char error_[CURL_ERROR_SIZE] = {};
  std::stop_token stop_;
  BodySink sink_;
};

}  // namespace orv
