/*
 * Runs the stub binary as a child process in a temporary folder and exchanges files with it there:
 * a ready file names the address it listens on, and a record file holds one tab-separated line per
 * request. The constructor blocks until the ready file exists, and the URLs are built from the
 * address read in it. Requests() reads the record afresh at each call, Uploads() filters that
 * result, and Plan() goes through the control socket. The child works in the folder, so it is
 * ended before the folder is removed.
 */
#include "support/m2m_stub.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "control_request.h"
#include "support/temp_folder.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

// A backslash at the very end is kept as it is, and an unknown escape gives the character after
// the backslash, so \q becomes q.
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

// The line is split before the fields are unescaped, so an escaped tab inside a field does not
// count as a separator. Empty fields are kept.
M2MRequest ParseLine(const std::string& line) {
  std::vector<std::string> f;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    // For the last field tab is npos, and npos - at still exceeds what is left, so substr takes
    // the rest of the line.
    f.push_back(Unescape(line.substr(at, tab - at)));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  // The fixed indices below rely on this check: 13 tabs make 14 fields, f[0] to f[13].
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
  if (o.endless_wsdl) argv.push_back("--endless-wsdl");
  for (const std::string& ns : o.namespaces) {
    argv.push_back("--namespace");
    argv.push_back(ns);
  }
  try {
    // The destructor does not run when a constructor throws, so the failure paths here remove the
    // folder themselves.
    child_ = std::make_unique<ChildProcess>(argv);
  } catch (...) {
    std::filesystem::remove_all(dir_);
    throw;
  }
  // The wait also ends when the child dies, so a failed start is reported at once and not after 10
  // s.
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
  // Requests() returns a temporary that lives as long as the loop, so its elements can be moved
  // from.
  for (M2MRequest& r : Requests())
    if (r.method == "POST") out.push_back(std::move(r));
  return out;
}

void M2MStub::Plan(const std::string& plan) {
  // A failed exchange and a refusal both end up in reply, so the caller sees one kind of exception
  // with the reason in it.
  std::string reply;
  try {
    reply = tools::ControlRequest(dir_ / "ctl", "plan " + plan);
  } catch (const std::runtime_error& e) {
    reply = e.what();
  }
  if (reply != "OK")
    throw std::runtime_error("the M2M stub refused plan \"" + plan + "\": " + reply);
}

}  // namespace orv::test
