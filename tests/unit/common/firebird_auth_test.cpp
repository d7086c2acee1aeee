// How the programs log in to a Firebird server: only the SRP plugins are offered and the wire
// must be encrypted, whatever firebird.conf the client library finds. A listener on loopback
// stands in for a server: it reads the first packet the client sends (op_connect, which lists
// the client's plugins and its wire encryption level) and hangs up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "common/firebird.h"
#include "support/firebird_server.h"
#include "support/program_folder.h"

namespace {

namespace fs = std::filesystem;

// Items of the user identification block of op_connect (the remote protocol's CNCT_* tags).
constexpr int kPluginList = 10;   // the client's authentication plugins, as text
constexpr int kClientCrypt = 11;  // its wire encryption level: 0 disabled, 1 enabled, 2 required

// op_connect as XDR: operation, attach operation, version, architecture, file name (counted
// and padded to 4 bytes), protocol count, then the user identification block (counted) whose
// items are a tag byte, a length byte and the data. nullopt while the packet is incomplete.
std::optional<std::multimap<int, std::string>> UserIdentification(const std::string& packet) {
  size_t pos = 0;
  const auto word = [&]() -> std::optional<uint32_t> {
    if (packet.size() < pos + 4) return std::nullopt;
    uint32_t v = 0;
    std::memcpy(&v, packet.data() + pos, 4);
    pos += 4;
    return ntohl(v);
  };
  const auto counted = [&]() -> std::optional<std::string> {
    const std::optional<uint32_t> n = word();
    if (!n || packet.size() < pos + *n) return std::nullopt;
    std::string text = packet.substr(pos, *n);
    pos += (*n + 3) / 4 * 4;
    return text;
  };
  const std::optional<uint32_t> op = word();
  if (!op) return std::nullopt;
  if (*op != 1) {  // op_connect
    ADD_FAILURE() << "the first packet is operation " << *op << ", not op_connect";
    return std::multimap<int, std::string>{};
  }
  for (int i = 0; i < 3; ++i) {
    if (!word()) return std::nullopt;
  }
  if (!counted() || !word()) return std::nullopt;
  const std::optional<std::string> block = counted();
  if (!block) return std::nullopt;
  std::multimap<int, std::string> items;
  for (size_t i = 0; i + 2 <= block->size();) {
    const int tag = static_cast<unsigned char>((*block)[i]);
    const size_t length = static_cast<unsigned char>((*block)[i + 1]);
    items.emplace(tag, block->substr(i + 2, length));
    i += 2 + length;
  }
  return items;
}

// Accepts one connection on a free loopback port, keeps what the client sends until its
// op_connect is whole (or the client gives up) and then hangs up.
class FakeServer {
 public:
  FakeServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("no listening socket on loopback");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  int port() const { return port_; }
  // What the client sent; call after its attempt has failed.
  const std::string& Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // A wait without end would hang the test run if the client never came: a minute is
  // a limit, not something measured.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 60'000) == 1;
  }

  void Serve() {
    if (!Readable(fd_)) return;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    char buffer[4096];
    while (!UserIdentification(received_) && Readable(client)) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
    }
    ::close(client);
  }

  int fd_ = -1;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

TEST(FirebirdAuthentication, OnlySrpIsOfferedAndTheWireMustBeEncrypted) {
  orv::test::ProgramFolder folder;  // keeps the machine's own server and settings away
  struct Case {
    const char* name;
    std::function<void(const orv::DbConnectParams&)> attach;
  };
  const Case cases[] = {
      {"connect", [](const orv::DbConnectParams& p) { orv::DbConnection::Connect(p); }},
      {"create", [](const orv::DbConnectParams& p) { orv::DbConnection::Create(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    orv::DbConnectParams p;
    p.database =
        "127.0.0.1/" + std::to_string(server.port()) + ":" + (folder.path() / "data.fdb").string();
    p.password = "no-es-la-clave";
    p.connect_timeout_s = 30;
    EXPECT_THROW(c.attach(p), orv::DbError) << "the server hung up";

    const std::string& packet = server.Received();
    const std::optional<std::multimap<int, std::string>> items = UserIdentification(packet);
    ASSERT_TRUE(items.has_value()) << "no whole op_connect came (" << packet.size() << " bytes)";
    ASSERT_EQ(items->count(kPluginList), 1u);
    const std::string plugins = items->find(kPluginList)->second;
    EXPECT_NE(plugins.find("Srp"), std::string::npos) << plugins;
    EXPECT_EQ(plugins.find("Legacy_Auth"), std::string::npos) << plugins;
    EXPECT_EQ(packet.find("Legacy_Auth"), std::string::npos);
    EXPECT_EQ(packet.find(p.password), std::string::npos) << "the password went out as it is";
    ASSERT_EQ(items->count(kClientCrypt), 1u);
    EXPECT_EQ(items->find(kClientCrypt)->second, std::string("\x02\x00\x00\x00", 4))
        << "wire encryption is not required";
  }
}

// A real server (the tests' own: SRP users, encryption enabled) takes such a client, and
// reports the attachment as made with SRP over an encrypted wire.
TEST(FirebirdAuthentication, ServerTakesTheClient) {
  orv::test::FirebirdServer server;
  orv::test::ProgramFolder folder;
  orv::DbConnection con = orv::DbConnection::Create(server.Params(folder.path() / "data.fdb"));
  const auto rows = con.Query(
      "SELECT TRIM(MON$AUTH_METHOD), MON$REMOTE_PROTOCOL, "
      "RDB$GET_CONTEXT('SYSTEM', 'WIRE_ENCRYPTED') FROM MON$ATTACHMENTS "
      "WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
  ASSERT_EQ(rows.size(), 1u);
  const std::string method = orv::AsString(rows[0][0]);
  EXPECT_TRUE(method == "Srp" || method == "Srp256") << method;
  EXPECT_EQ(orv::AsString(rows[0][1]), "TCPv4");
  EXPECT_EQ(orv::AsString(rows[0][2]), "TRUE");
}

}  // namespace
