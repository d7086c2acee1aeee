// The client side of the tools' control channel: one command line to a Unix socket, one reply
// line back.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace tools {

// Sends `line` to the control socket and returns the reply without its line break. Throws
// std::runtime_error when the socket cannot be reached or no whole reply comes within `limit`.
std::string ControlRequest(const std::filesystem::path& socket_path, const std::string& line,
                           std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tools
