// Running something that might block on a FIFO, without letting it hang the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace orv::test {

// Runs `f` on a thread of its own. Should it still be blocked on `fifo` after 10 s, the test
// fails and the FIFO's ends are opened so that the thread can finish.
template <typename F>
auto SinColgarse(const std::filesystem::path& fifo, F f) {
  auto futuro = std::async(std::launch::async, std::move(f));
  if (futuro.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "bloqueado en " << fifo;
    const int lector = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (futuro.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      const int escritor = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (escritor >= 0) ::close(escritor);
      char basura[4096];
      while (lector >= 0 && ::read(lector, basura, sizeof basura) > 0) {
      }
    }
    if (lector >= 0) ::close(lector);
  }
  return futuro.get();
}

}  // namespace orv::test
