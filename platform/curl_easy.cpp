#include "platform/curl_easy.h"

#include <mutex>

namespace orv {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("libcurl could not be initialised");
  });
}

size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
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
  stop_ = std::move(stop);
  Set(CURLOPT_XFERINFOFUNCTION, &Progress);
  Set(CURLOPT_XFERINFODATA, static_cast<void*>(&stop_));
  Set(CURLOPT_NOPROGRESS, 0L);
}

void CurlEasy::CollectBody(std::string* body) {
  Set(CURLOPT_WRITEFUNCTION, &Append);
  Set(CURLOPT_WRITEDATA, static_cast<void*>(body));
}

CURLcode CurlEasy::TryPerform() {
  error_[0] = '\0';
  return curl_easy_perform(handle_);
}

void CurlEasy::Perform() {
  const CURLcode code = TryPerform();
  if (code != CURLE_OK) throw NetError(code, ErrorText(code));
}

std::string CurlEasy::ErrorText(CURLcode code) const {
  if (code == CURLE_ABORTED_BY_CALLBACK) return "Transferencia cancelada: el servicio se detiene";
  return error_[0] ? std::string(error_) : std::string(curl_easy_strerror(code));
}

long CurlEasy::ResponseCode() const {
  long code = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

}  // namespace orv
