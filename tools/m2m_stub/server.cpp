/*
 * Runs the stub: a main thread that polls the listening socket and the control channel, and one
 * thread per HTTP connection. A request goes from Serve to Handle, which picks the service
 * description, an upload or a 404; Upload validates the body and takes the next step of the plan.
 * The Reply then tells Serve whether to send, hang or stream without end. The main thread owns the
 * connection list and closes the sockets, while the plan and the recorder are shared between
 * threads and lock themselves.
 */
#include "m2m_stub/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "common/text.h"
#include "gsm_simulator/control.h"
#include "m2m_stub/soap.h"

namespace m2mstub {
namespace {

constexpr std::string_view kServicePath = "/asp/webservicem2m.asmx";
constexpr const char* kSoapType = "application/soap+xml; charset=utf-8";

void Complain(const std::string& what) {
  std::cerr << "m2m_stub: " << what << ": " << std::strerror(errno) << "\n";
}

HttpResponse PlainText(int status, const std::string& text) {
  return {status, "text/plain; charset=utf-8", text + "\n"};
}

}  // namespace

Server::Server(const Options& options) : options_(options), plan_(options.plan, options.first_id) {}

// The connection threads use the plan and the recorder, so they are joined before any member is
// destroyed.
Server::~Server() {
  Reap(true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool Server::Listen() {
  // Non-blocking, because Accept calls accept4 until nothing is waiting; on a blocking socket the
  // last call would stop the main loop.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    Complain("socket");
    return false;
  }
  // A stub started again on the same fixed port must not wait for old connections to expire.
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  ::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    Complain("cannot listen on " + options_.address + ":" + std::to_string(options_.port));
    return false;
  }
  // With port 0 the system picks the port, so the real one is read back for the ready file and the
  // service description.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  listen_text_ = options_.address + ":" + std::to_string(ntohs(addr.sin_port));
  return true;
}

bool Server::WriteReadyFile() {
  if (options_.ready_file.empty()) return true;
  // Written aside and renamed: whoever sees the file sees all of it.
  const std::string tmp = options_.ready_file + ".tmp";
  {
    // The inner block closes the stream before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    out << listen_text_ << "\n";
    if (!out.flush()) {
      Complain("cannot write " + tmp);
      return false;
    }
  }
  if (std::rename(tmp.c_str(), options_.ready_file.c_str()) != 0) {
    Complain("cannot rename " + tmp);
    return false;
  }
  return true;
}

int Server::Run(const sigset_t& wait_mask, const volatile sig_atomic_t& stop) {
  std::unique_ptr<gsmsim::ControlServer> control;
  try {
    // The recorder must exist before the first connection is accepted, since Serve and Handle use
    // it without a check.
    recorder_ = std::make_unique<Recorder>(options_.record);
    if (!options_.control.empty())
      control = std::make_unique<gsmsim::ControlServer>(
          options_.control, [this](std::string_view line) { return Control(line); });
  } catch (const std::exception& e) {
    std::cerr << "m2m_stub: " << e.what() << "\n";
    return 1;
  }
  // The ready file comes after listen(), so a client that waits for the file can connect at once.
  if (!Listen() || !WriteReadyFile()) return 1;

  while (!stop && !quit_) {
    // The listening socket has to stay at index 0, where its result is read below; the control
    // channel adds its own entries behind it.
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}};
    if (control) control->AddPollFds(fds);
    const timespec tick{0, 200 * 1000 * 1000};  // finished connections are reaped this often
    // ppoll installs wait_mask just for the wait, so a stop signal that arrives after the loop
    // test stays pending and interrupts the wait at once. After EINTR fds[0].revents is still 0,
    // so nothing is accepted and the loop test sees the flag.
    if (::ppoll(fds.data(), fds.size(), &tick, &wait_mask) < 0 && errno != EINTR) {
      Complain("poll");
      break;
    }
    if (fds[0].revents & POLLIN) Accept();
    if (control) control->Process(fds);
    Reap(false);
  }
  if (control) control->Flush(500);
  ::close(listen_fd_);
  // Marks the socket as closed, so that the destructor does not close the same number again.
  listen_fd_ = -1;
  Reap(true);
  return 0;
}

void Server::Accept() {
  for (;;) {
    // The accepted socket does not take over the listener's non-blocking mode on Linux, so the
    // connection threads work with blocking calls. An interrupted call returns as well: a
    // connection still waiting makes the next poll report it.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Complain("accept");
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    try {
      // The thread keeps a bare pointer to the Connection. Moving the unique_ptr into the list
      // does not move the object, and Reap frees it only after the join.
      c->thread = std::thread(&Server::Serve, this, c.get());
    } catch (const std::exception& e) {
      std::cerr << "m2m_stub: cannot start a connection thread: " << e.what() << "\n";
      ::close(fd);
      continue;
    }
    connections_.push_back(std::move(c));
  }
}

// With `all` false, takes away the connections whose thread has reported done; with `all` true,
// ends the others too and waits for them. The descriptor is closed after the join, because its
// number could otherwise be reused for a new socket while the old thread still works with it.
void Server::Reap(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& c = **it;
    if (!all && !c.done) {
      ++it;
      continue;
    }
    // Wakes a thread blocked on the socket (a hanging answer, an idle keep-alive connection).
    if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
    if (c.thread.joinable()) c.thread.join();
    ::close(c.fd);
    it = connections_.erase(it);
  }
}

void Server::Serve(Connection* c) {
  HttpConnection http(c->fd);
  for (;;) {
    HttpRequest req;
    std::string error;
    const HttpConnection::Read r = http.Next(req, error);
    if (r == HttpConnection::Read::kClosed) break;
    if (r == HttpConnection::Read::kBad) {
      // Unreadable requests are recorded too, before the answer, with whatever method and target
      // were parsed. The connection then ends, as the start of a next request can no longer be
      // found reliably.
      RecordEntry entry{req.method, req.target, "invalid", {}, "", error};
      recorder_->Add(entry);
      http.Send(PlainText(error == "body too large" ? 413 : 400, error), true);
      break;
    }
    const Reply reply = Handle(req);
    if (reply.hang) {
      http.WaitClosed();
      break;
    }
    if (reply.endless) {
      http.SendEndless(reply.response.content_type, reply.response.body);
      break;
    }
    const bool keep = req.KeepAlive();
    if (!http.Send(reply.response, !keep) || !keep) break;
  }
  // Set last, on every way out of the loop: from here on the main thread may join this thread and
  // free `c`.
  c->done = true;
}

Server::Reply Server::Handle(const HttpRequest& req) {
  RecordEntry entry{req.method, req.target, "", {}, "", ""};
  const size_t q = req.target.find('?');
  const std::string path = req.target.substr(0, q);
  // The path is compared without regard to case, and so is the query "wsdl" below. A POST that
  // carries a query is not an upload and gets the 404.
  const bool service = orv::EqualsNoCase(path, kServicePath);
  const std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
  Reply reply;
  if (service && req.method == "GET" && q != std::string::npos &&
      orv::EqualsNoCase(query, "wsdl")) {
    const std::string* host = req.Header("Host");
    entry.verdict = "wsdl";
    reply.response = {
        200, "text/xml; charset=utf-8",
        WsdlDocument(options_.namespaces.front(), host && !host->empty() ? *host : listen_text_)};
    if (options_.endless_wsdl) {
      // Keeps the start of the description up to the types, and Serve sends that as the beginning
      // of the endless body. WsdlDocument must go on writing exactly this tag: if find() returned
      // npos, resize() would throw.
      reply.response.body.resize(reply.response.body.find("<wsdl:types>"));
      reply.endless = true;
    }
  } else if (service && req.method == "POST" && q == std::string::npos) {
    reply = Upload(req, entry);
  } else {
    entry.verdict = "unknown";
    reply.response = PlainText(404, "Not Found");
  }
  // Recorded before the answer goes out: a client that has its answer finds the line.
  recorder_->Add(entry);
  return reply;
}

Server::Reply Server::Upload(const HttpRequest& req, RecordEntry& entry) {
  const std::string* type = req.Header("Content-Type");
  const Validation v = ValidateUpload(type ? *type : "", req.body, options_.namespaces);
  entry.fields = v.fields;
  Reply reply;
  // A refused upload returns before the plan is asked, so it uses up no step and no identifier.
  if (!v.ok) {
    entry.verdict = "invalid";
    entry.detail = v.detail;
    reply.response = {400, kSoapType, FaultEnvelope(true, v.detail)};
    return reply;
  }
  entry.verdict = "ok";
  const Plan::Decision d = plan_.Next();
  entry.answer = DecisionText(d);
  switch (d.answer) {
    case Answer::kAccept:
    case Answer::kId:
    // A rejection is an ordinary 200 answer as well; the zero or negative number in it is what
    // tells the client.
    case Answer::kReject:
      reply.response = {200, kSoapType, ResponseEnvelope(v.fields.ns, d.value)};
      break;
    case Answer::kHttp500:
      reply.response = PlainText(500, "Internal Server Error");
      break;
    case Answer::kFault:
      reply.response = {
          500, kSoapType,
          FaultEnvelope(false, d.reason.empty() ? "Error interno del servidor" : d.reason)};
      break;
    case Answer::kMalformed:
      reply.response = {200, kSoapType, MalformedResponse(v.fields.ns)};
      break;
    case Answer::kHang:
      reply.hang = true;
      break;
    case Answer::kEndless:
      // The unclosed envelope serves as the start of the endless body, so the client receives the
      // beginning of a plausible answer.
      reply.response = {200, kSoapType, MalformedResponse(v.fields.ns)};
      reply.endless = true;
      break;
  }
  return reply;
}

std::string Server::Control(std::string_view line) {
  const std::string text = orv::Trim(line);
  const size_t sp = text.find(' ');
  const std::string cmd = text.substr(0, sp);
  const std::string arg = sp == std::string::npos ? "" : orv::Trim(text.substr(sp + 1));
  if (cmd == "plan") {
    std::string error;
    // "plan hang,accept*" arrives here with the argument "hang,accept*". A plan that does not
    // parse leaves the one in force untouched.
    auto steps = ParsePlan(arg, error);
    if (!steps) return "ERR " + error;
    plan_.Replace(std::move(*steps));
    return "OK";
  }
  if (cmd == "quit" && arg.empty()) {
    // Run sees this at its next loop test and then closes all connections.
    quit_ = true;
    return "OK";
  }
  return "ERR unknown command";
}

}  // namespace m2mstub
