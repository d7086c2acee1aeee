// The record of the HTTP requests received: one line per request, fields separated by tabs.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "m2m_stub/soap.h"

namespace m2mstub {

struct RecordEntry {
  std::string method, target;
  std::string verdict;  // wsdl, ok, invalid, unknown
  UploadFields fields;
  std::string answer;  // the plan step applied to a valid upload
  std::string detail;
};

// Backslash, tab, line feed and carriage return inside a field as \\, \t, \n and \r.
std::string EscapeField(std::string_view s);

class Recorder {
 public:
  // `path` empty: nothing is written, requests are still numbered. Throws std::runtime_error
  // when the file cannot be opened.
  explicit Recorder(const std::string& path);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Numbers the request (from 1) and appends its line at once, in one write, so that a reader
  // never sees half a line.
  void Add(const RecordEntry& e);

 private:
  std::mutex mutex_;
  int fd_ = -1;
  int seq_ = 0;
};

}  // namespace m2mstub
