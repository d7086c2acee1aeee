/*
 * Runs a Python SMTP server as a child process and reads back what it received. The script and
 * this class talk through files in one temporary folder: a ready file that carries the port, an
 * .eml and .env pair for a mail, and a log of logins. Certificates come before the launch because
 * their paths go on the command line. A null process_ means stopped, which is what lets Start
 * launch again on the remembered port. The functions at the end work on the raw mail text alone
 * and need no server.
 */
#include "support/smtp_server.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/child_process.h"
#include "support/program_folder.h"
#include "support/temp_folder.h"

namespace orv::test {

namespace {

using namespace std::chrono_literals;

// The result is the script's --mode argument. kLogin leaves the switch by break, so the last
// return serves it and every path gives a value.
const char* ModeName(SmtpServer::Mode m) {
  switch (m) {
    case SmtpServer::Mode::kNoAuth:
      return "no-auth";
    case SmtpServer::Mode::kPlainOnly:
      return "plain-only";
    case SmtpServer::Mode::kSilent:
      return "silent";
    case SmtpServer::Mode::kLogin:
      break;
  }
  return "login";
}

}  // namespace

TestCa MakeTestCa(const std::filesystem::path& folder, const std::string& name) {
  return tools::MakeAuthority(folder, name, "Orvalen test CA " + name, 2);
}

SmtpServer::SmtpServer(Options options)
    : options_(std::move(options)), folder_(UniqueTempFolder("smtp")) {
  // A constructor that throws gets no destructor call, so the process and the folder are given up
  // here before the exception goes on.
  try {
    ca_ = MakeTestCa(folder_, "ca");
    server_ = tools::MakeServerCertificate(folder_, ca_, 2);
    std::filesystem::create_directories(folder_ / "mails");
    Launch(0);
  } catch (...) {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    throw;
  }
}

void SmtpServer::Launch(int port) {
  const auto ready = folder_ / "ready";
  // A ready file left by an earlier launch would end the wait below at once, before the new
  // process listens.
  std::filesystem::remove(ready);
  // tools/smtp_server.py of the same source tree. __FILE__ is relative to the build folder
  // when ccache rewrites paths (CCACHE_BASEDIR): the build names the script by its full path.
  const std::filesystem::path script = ORV_SMTP_SERVER_SCRIPT;
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", script.string(), "--port", std::to_string(port), "--ready",
      ready.string(), "--out", (folder_ / "mails").string(), "--cert", server_.cert.string(),
      "--key", server_.key.string(), "--user", options_.user, "--password", options_.password,
      "--mode", ModeName(options_.mode)});
  // The wait also ends when the process dies, so a failed start does not take the full 20 seconds.
  // The second check tells the two endings apart.
  if (!WaitUntil([&] { return std::filesystem::exists(ready) || !process_->Running(); }, 20s) ||
      !std::filesystem::exists(ready))
    throw std::runtime_error("the test SMTP server did not start");
  // With port 0 the script chooses, and the number it wrote is kept so that Start can ask for the
  // same one.
  port_ = std::stoi(ReadWholeFile(ready));
}

void SmtpServer::Stop() {
  // A second Stop in a row does nothing, so stops_ counts only real stops.
  if (!process_) return;
  if (process_->Running()) {
    process_->Signal(SIGTERM);
    process_->Wait(5s);
  }
  // Start launches only when this pointer is null.
  process_.reset();
  // The script numbers its mails from 1 again when it comes back: the ones kept so far take a
  // prefix that sorts before those numbers, and after the ones of earlier stops.
  ++stops_;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder_ / "mails", ec)) {
    const std::string name = e.path().filename().string();
    const std::string ext = e.path().extension().string();
    // Files already prefixed keep the number of their own stop. The login log has neither
    // extension and stays in place, since Auths looks it up by its fixed name.
    if (name.rfind("0-", 0) == 0 || (ext != ".eml" && ext != ".env")) continue;
    char prefix[16];
    // On the first stop X.eml and X.env become 0-001-X.eml and 0-001-X.env, on the second the
    // prefix is 0-002-. Both halves take the same prefix because Messages finds the .env by the
    // name of its .eml. Three digits keep text order equal to stop order up to 999.
    std::snprintf(prefix, sizeof prefix, "0-%03d-", stops_);
    std::filesystem::rename(e.path(), e.path().parent_path() / (prefix + name), ec);
  }
}

void SmtpServer::Start() {
  if (!process_) Launch(port_);
}

SmtpServer::~SmtpServer() {
  // After Stop there is no process left, and only the folder remains to be removed. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  if (process_ && process_->Running()) {
    process_->Signal(SIGTERM);
    process_->Wait(5s);
  }
  process_.reset();
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::vector<SmtpMessage> SmtpServer::Messages() const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder_ / "mails", ec))
    if (e.path().extension() == ".eml") files.push_back(e.path());
  // A directory is listed in no particular order; the order of arrival comes from the file names,
  // compared as text.
  std::sort(files.begin(), files.end());
  std::vector<SmtpMessage> r;
  for (const auto& f : files) {
    SmtpMessage m;
    m.raw = ReadWholeFile(f);
    std::istringstream env(ReadWholeFile(std::filesystem::path(f).replace_extension(".env")));
    for (std::string line; std::getline(env, line);) {
      // Each line is a name, a space and a value. The split is at the first space only, so a value
      // may hold more of them, and a line without a space gives an empty value.
      const auto sp = line.find(' ');
      const std::string name = line.substr(0, sp);
      const std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (name == "mail_from") m.mail_from = value;
      // One line per recipient, so this name may repeat; for the others the last line wins.
      if (name == "rcpt_to") m.rcpt_tos.push_back(value);
      if (name == "peer_port") m.peer_port = std::stoi(value);
      if (name == "authenticated") m.authenticated = value == "1";
      if (name == "ehlo") m.ehlo = value;
    }
    r.push_back(std::move(m));
  }
  return r;
}

std::vector<SmtpAuth> SmtpServer::Auths() const {
  std::vector<SmtpAuth> r;
  std::istringstream in(ReadWholeFile(folder_ / "mails" / "auth.log"));
  for (std::string line; std::getline(in, line);) {
    // Four fields separated by tabs: mechanism, login, "1" for success, and the client's port. A
    // missing port reads as 0.
    std::istringstream f(line);
    SmtpAuth a;
    std::string ok, port;
    std::getline(f, a.mechanism, '\t');
    std::getline(f, a.login, '\t');
    std::getline(f, ok, '\t');
    std::getline(f, port, '\t');
    a.success = ok == "1";
    a.peer_port = port.empty() ? 0 : std::stoi(port);
    r.push_back(std::move(a));
  }
  return r;
}

bool SmtpServer::WaitForMessages(size_t n, std::chrono::milliseconds limit) const {
  // Each check reads the folder again. The count covers all mails kept, those from before a Stop
  // included, so n is a total and not a number of new mails.
  return WaitUntil([&] { return Messages().size() >= n; }, limit);
}

}  // namespace orv::test

namespace orv::test {

namespace {

std::string HeaderBlock(const std::string& raw) {
  // Without a blank line find gives npos, and the whole text counts as headers.
  return raw.substr(0, raw.find("\r\n\r\n"));
}

std::string HeaderIn(const std::string& block, const std::string& name) {
  std::istringstream in(block);
  std::string value;
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Once the header is found, lines that begin with a space or tab continue it and are added
    // with that whitespace kept. The first other line ends the search, so a later header of the
    // same name is not seen.
    if (found) {
      if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
        value += line;
        continue;
      }
      break;
    }
    // The colon must stand right after the name, so asking for "To" does not match "Topic:".
    // Letter case is ignored.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      found = true;
      value = line.substr(name.size() + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    }
  }
  return value;
}

// The raw text (headers and body) of part `index`, or nothing.
bool FindPart(const std::string& raw, size_t index, std::string* headers, std::string* body) {
  const std::string type = MailHeader(raw, "Content-Type");
  const auto b = type.find("boundary=\"");
  if (b == std::string::npos) return false;
  // The 10 is the length of boundary=" itself. From boundary="abc" this gives --abc, the form that
  // separates parts in the body. An unquoted boundary is not recognised.
  const std::string boundary = "--" + type.substr(b + 10, type.find('"', b + 10) - b - 10);
  size_t start = raw.find("\r\n" + boundary + "\r\n");
  for (size_t i = 0; i < index && start != std::string::npos; ++i)
    start = raw.find("\r\n" + boundary + "\r\n", start + 1);
  if (start == std::string::npos) return false;
  // Steps over the delimiter line: the boundary and the two line breaks around it, 4 bytes.
  start += boundary.size() + 4;
  // The closing delimiter begins with the same text, so it ends the last part too. A part with no
  // delimiter after it counts as missing.
  const size_t end = raw.find("\r\n" + boundary, start);
  if (end == std::string::npos) return false;
  const std::string part = raw.substr(start, end - start);
  const size_t blank = part.find("\r\n\r\n");
  *headers = part.substr(0, blank);
  *body = blank == std::string::npos ? "" : part.substr(blank + 4);
  return true;
}

// Takes both letter cases; -1 marks a character that is no hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string MailHeader(const std::string& raw, const std::string& name) {
  return HeaderIn(HeaderBlock(raw), name);
}

std::string MailPartHeaders(const std::string& raw, size_t index) {
  std::string headers, body;
  return FindPart(raw, index, &headers, &body) ? headers : std::string();
}

std::string MailPart(const std::string& raw, size_t index) {
  std::string headers, body;
  if (!FindPart(raw, index, &headers, &body)) return {};
  // The encoding name is compared exactly, in lower case. With any other value, or none, the body
  // comes back as it stands.
  const std::string encoding = HeaderIn(headers, "Content-Transfer-Encoding");
  if (encoding == "quoted-printable") return DecodeQuotedPrintable(body);
  if (encoding == "base64") return DecodeBase64(body);
  return body;
}

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string r;
  for (size_t i = 0; i < text.size(); ++i) {
    // For example "=41" gives 4 * 16 + 1 = 65, the letter A. An equals sign that starts neither a
    // line break nor two hex digits is kept as text.
    if (text[i] != '=') {
      r += text[i];
    } else if (text.substr(i + 1, 2) == "\r\n") {
      i += 2;  // soft line break
    } else if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      r += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      r += '=';
    }
  }
  return r;
}

std::string DecodeBase64(std::string_view text) {
  static const std::string t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string r;
  unsigned v = 0;
  int bits = 0;
  for (char c : text) {
    const auto p = t.find(c);
    // Line breaks and the "=" padding are not in the table and are skipped.
    if (p == std::string::npos) continue;
    v = (v << 6) | static_cast<unsigned>(p);
    bits += 6;
    // Each character adds 6 bits, and a byte goes out as soon as 8 are there. "QUI=" has the
    // values 16, 20 and 8: after the second, 12 bits give 65 (A) and leave 4; after the third, 10
    // bits give 66 (B), and the 2 left over are dropped. Older bits stay in v, which is why the
    // mask is needed.
    if (bits >= 8) {
      bits -= 8;
      r += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return r;
}

}  // namespace orv::test
