/*
 * Wraps one libcurl easy handle for a transfer at a time. Options, limits, stop token and body
 * sink are set first; then TryPerform runs the transfer, and libcurl calls back into Progress and
 * Append meanwhile. Both callbacks work through pointers to members, so the object must outlive
 * the run at the same address. What they leave behind decides the message ErrorText builds.
 */
#include "platform/curl_easy.h"

#include <mutex>

namespace orv {

namespace {

void GlobalInit() {
  static std::once_flag once;
  // A throw leaves the flag unset, so the next CurlEasy tries the initialisation again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("libcurl could not be initialised");
  });
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Non-zero aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

CurlEasy::CurlEasy() {
  GlobalInit();
  handle_ = curl_easy_init();
  if (!handle_) throw std::runtime_error("libcurl could not create a transfer");
  Set(CURLOPT_ERRORBUFFER, error_);
  // Signals must not be used for time-outs in a threaded program.
  Set(CURLOPT_NOSIGNAL, 1L);
}

CurlEasy::~CurlEasy() {
  curl_easy_cleanup(handle_);
}

void CurlEasy::Limits(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  Set(CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
}

void CurlEasy::AbortOn(std::stop_token stop) {
  // libcurl keeps only the pointer given below, so the token has to live in the object.
  stop_ = std::move(stop);
  Set(CURLOPT_XFERINFOFUNCTION, &Progress);
  Set(CURLOPT_XFERINFODATA, static_cast<void*>(&stop_));
  // Progress callbacks are off by default; without this Progress would not be called.
  Set(CURLOPT_NOPROGRESS, 0L);
}

size_t CurlEasy::Append(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // Compared by subtraction so that no sum can wrap; the first test keeps the subtraction from
  // going below zero. With a limit of 10 and 8 bytes held, 2 more fit and 3 set overflow.
  if (sink->body->size() > sink->max_bytes || n > sink->max_bytes - sink->body->size()) {
    sink->overflow = true;
    return 0;  // anything short of n aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

void CurlEasy::CollectBody(std::string* body, size_t max_bytes) {
  sink_ = {body, max_bytes, false};
  Set(CURLOPT_WRITEFUNCTION, &CurlEasy::Append);
  Set(CURLOPT_WRITEDATA, static_cast<void*>(&sink_));
  // A declared length past the limit fails before the first byte.
  Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
}

CURLcode CurlEasy::TryPerform() {
  // Error text and overflow flag belong to one run; left over, they would explain a later failure
  // wrongly.
  error_[0] = '\0';
  sink_.overflow = false;
  return curl_easy_perform(handle_);
}

void CurlEasy::Perform() {
  const CURLcode code = TryPerform();
  if (code != CURLE_OK) throw NetError(code, ErrorText(code));
}

std::string CurlEasy::ErrorText(CURLcode code) const {
  if (code == CURLE_ABORTED_BY_CALLBACK) return "Transferencia cancelada: el servicio se detiene";
  if ((code == CURLE_WRITE_ERROR && sink_.overflow) || code == CURLE_FILESIZE_EXCEEDED)
    return "Respuesta demasiado grande: más de " + std::to_string(sink_.max_bytes) + " bytes";
  return error_[0] ? std::string(error_) : std::string(curl_easy_strerror(code));
}

long CurlEasy::ResponseCode() const {
  // Stays 0 when no response code was received.
  long code = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

}  // namespace orv
