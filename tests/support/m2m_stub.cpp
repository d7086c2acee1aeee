#include "support/m2m_stub.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/temp_folder.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        out += s[i];  // "\\"
    }
  }
  return out;
}

M2MRequest ParseLine(const std::string& line) {
  std::vector<std::string> f;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    f.push_back(Unescape(line.substr(at, tab - at)));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  if (f.size() != 14) throw std::runtime_error("bad line in the stub's record: " + line);
  M2MRequest r;
  r.seq = std::stoi(f[0]);
  r.method = f[1];
  r.target = f[2];
  r.verdict = f[3];
  r.ns = f[4];
  r.action = f[5];
  r.nserie = f[6];
  r.codinst = f[7];
  r.fecha = f[8];
  r.utc = f[9];
  r.llamante = f[10];
  r.recibe = f[11];
  r.answer = f[12];
  r.detail = f[13];
  return r;
}

}  // namespace

M2MStub::M2MStub(const Options& o) : dir_(UniqueTempFolder("m2m")) {
  const std::filesystem::path ready = dir_ / "ready";
  std::vector<std::string> argv = {ORV_M2M_STUB_BINARY,
                                   "--listen",
                                   o.address + ":" + std::to_string(o.port),
                                   "--plan",
                                   o.plan,
                                   "--first-id",
                                   std::to_string(o.first_id),
                                   "--record",
                                   (dir_ / "record.txt").string(),
                                   "--ready-file",
                                   ready.string(),
                                   "--control",
                                   (dir_ / "ctl").string(),
                                   "--die-with-parent"};
  for (const std::string& ns : o.namespaces) {
    argv.push_back("--namespace");
    argv.push_back(ns);
  }
  try {
    child_ = std::make_unique<ChildProcess>(argv);
  } catch (...) {
    std::filesystem::remove_all(dir_);
    throw;
  }
  const bool up =
      WaitUntil([&] { return std::filesystem::exists(ready) || !child_->Running(); }, 10s);
  std::string text;
  if (up && std::filesystem::exists(ready)) std::getline(std::ifstream(ready), text);
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    child_.reset();  // killed and reaped
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("the M2M stub did not come up on " + o.address + ":" +
                             std::to_string(o.port));
  }
  address_ = text.substr(0, colon);
  port_ = std::stoi(text.substr(colon + 1));
}

M2MStub::~M2MStub() {
  Stop();
  child_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int M2MStub::Stop() {
  if (!stopped_) {
    stopped_ = true;
    child_->Signal(SIGTERM);
    status_ = child_->Wait(5s);
  }
  return status_;
}

std::string M2MStub::BaseUrl() const {
  return "http://" + address_ + ":" + std::to_string(port_);
}

std::string M2MStub::WsdlUrl() const {
  return BaseUrl() + "/asp/webservicem2m.asmx?wsdl";
}

std::vector<M2MRequest> M2MStub::Requests() const {
  std::ifstream in(dir_ / "record.txt", std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::vector<M2MRequest> out;
  // Lines are written whole; only complete ones are taken all the same.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(ParseLine(text.substr(at, nl - at)));
  return out;
}

std::vector<M2MRequest> M2MStub::Uploads() const {
  std::vector<M2MRequest> out;
  for (M2MRequest& r : Requests())
    if (r.method == "POST") out.push_back(std::move(r));
  return out;
}

void M2MStub::Plan(const std::string& plan) {
  const std::string path = (dir_ / "ctl").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("control path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  std::string reply;
  bool got = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = "plan " + plan + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (!got && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
        if (const size_t nl = reply.find('\n'); nl != std::string::npos) {
          reply.resize(nl);
          got = true;
        }
      }
    }
  }
  ::close(fd);
  if (!got || reply != "OK")
    throw std::runtime_error("the M2M stub refused plan \"" + plan + "\": " + reply);
}

}  // namespace orv::test
