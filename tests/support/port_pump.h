// Driving a serial port from a test: a network port moves on only when it is called, so the
// test calls it, waiting on its descriptor, until what it expects holds. The real-time limit
// only guards against a hang; nothing is timed.
#pragma once

#include <poll.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/serial_port.h"

namespace orv::test {

template <typename Done>
bool PumpUntil(SerialPort& port, Done done,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    pollfd p{port.Descriptor(), POLLIN, 0};
    if (p.fd >= 0) {
      poll(&p, 1, 5);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    port.BytesWaiting();
  }
  return true;
}

// Reads until `n` bytes came, the port fails or the limit passes; what came.
inline std::string ReadBytes(SerialPort& port, size_t n,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string got;
  PumpUntil(
      port,
      [&] {
        char buffer[512];
        int r;
        while (got.size() < n && (r = port.Read(buffer, sizeof buffer)) > 0)
          got.append(buffer, static_cast<size_t>(r));
        return got.size() >= n || port.BytesWaiting() < 0;
      },
      limit);
  return got;
}

}  // namespace orv::test
