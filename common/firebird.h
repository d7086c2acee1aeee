// A small RAII layer over the Firebird 3 client library (OO API), shared by both programs.
//
// - Values travel only as statement parameters (DbValue); no value is ever written into SQL text.
// - Text is UTF-8 inside the programs and ISO8859_1 in the database: strings are converted
//   to Latin-1 when bound and back to UTF-8 when read (characters outside Latin-1 become '?').
// - TIMESTAMP columns hold a zoneless local date and time: they map to DbTimestamp, a
//   std::chrono::local_time with milliseconds (the column keeps tenths of milliseconds; reads
//   cut them off).
// - Every failure of the engine surfaces as a DbError carrying the engine's message text, its
//   parts joined on one line ("I/O error during ... -Error while trying to create file ..."),
//   with the engine's error codes and SQLSTATE.
//
// Objects must die in reverse order of creation: cursor, then transaction, then connection.
// None of them may be shared between threads; each operation opens its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/firebird_root.h"

namespace Firebird {
class IAttachment;
class ITransaction;
class IEvents;
}  // namespace Firebird

namespace orv {

class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  DbError(const std::string& message, std::vector<int64_t> codes, std::string sqlstate)
      : std::runtime_error(message), codes_(std::move(codes)), sqlstate_(std::move(sqlstate)) {}

  // The engine's error codes (isc_... values), outermost first; empty for the errors this
  // layer raises itself. Callers tell a refused value from an unreachable database by them.
  const std::vector<int64_t>& codes() const { return codes_; }
  bool HasCode(int64_t code) const;
  // The five-character SQLSTATE ("22001": a string too long for its column); empty when
  // unknown.
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::vector<int64_t> codes_;
  std::string sqlstate_;
};

using DbTimestamp = std::chrono::local_time<std::chrono::milliseconds>;

// Local date and time of `t` (through the machine's time zone), to the millisecond.
DbTimestamp LocalTimestamp(Clock::Wall t);
// The instant of a local date and time; in the hour repeated when clocks go back, the
// system's choice (mktime with DST unknown) decides.
Clock::Wall WallFromTimestamp(DbTimestamp t);

// A parameter or column value. Reading gives int32_t for SMALLINT and INTEGER, int64_t for
// BIGINT, std::string for CHAR/VARCHAR (and the text form of any other scalar type),
// DbTimestamp for TIMESTAMP and DATE. A plain int literal binds as int32_t, an int64_t as
// BIGINT; the engine converts a parameter to the type the statement expects.
using DbValue = std::variant<std::monostate, int64_t, int32_t, std::string, DbTimestamp>;
using DbRow = std::vector<DbValue>;
using DbParams = std::vector<DbValue>;

bool IsNull(const DbValue& v);
// int32_t or int64_t as 64 bits; DbError for any other kind.
int64_t AsInt64(const DbValue& v);
// The text; DbError when the value is not text.
const std::string& AsString(const DbValue& v);
DbTimestamp AsTimestamp(const DbValue& v);

// The viewer's own database user: it may read CONTACTOS and nothing else. The service
// creates it on the server and hands its password to the viewer.
inline constexpr char kViewerUser[] = "ORV_VISOR";

// The machine's own server, as a path without a host part reaches it.
inline constexpr std::string_view kLocalServer = "localhost";

// Whether `database` is a path without a host part ("/folder/data.fdb"): such a path goes to
// the machine's Firebird server when one listens on its usual port, else to the embedded
// engine, which then holds the file alone.
bool IsServerless(std::string_view database);
// Whether a TCP socket of this machine (IPv4 or IPv6) listens on `port`, as the kernel says;
// none when it cannot be asked. When none listens on the machine's server's port, a path
// without a host part goes straight to the embedded engine.
std::optional<bool> TcpPortListens(int port);

struct DbConnectParams {
  // An absolute file path (the machine's server, else the embedded engine) or "server:path"
  // (that Firebird server; "host/port:path" for another port).
  std::string database;
  std::string user = "sysdba";
  std::string password;  // never written to any message
  // Seconds to wait for a server; 0 leaves the library's default. The embedded engine
  // ignores it.
  int connect_timeout_s = 0;
  // firebird.conf lines ("Key = value\n") the embedded engine opens the database with when
  // this attachment is the one that opens it (its page cache, its garbage collection); an
  // attachment through a server never sends them.
  std::string embedded_config;
};

class DbTransaction;

// Rows of an open query. Next() fetches the following row into Row().
class DbCursor {
 public:
  DbCursor(DbCursor&&) noexcept;
  DbCursor& operator=(DbCursor&&) noexcept;
  ~DbCursor();

  bool Next();
  const DbRow& Row() const;
  const DbValue& operator[](size_t column) const { return Row().at(column); }
  size_t Columns() const;
  // Alias (or name) of a column, as the engine describes it.
  std::string ColumnName(size_t column) const;
  void Close();

  struct Impl;

 private:
  friend class DbTransaction;
  explicit DbCursor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Read committed, waiting at most 10 s for a lock. Rolled back on destruction unless
// committed.
class DbTransaction {
 public:
  DbTransaction(DbTransaction&&) noexcept;
  DbTransaction& operator=(DbTransaction&&) noexcept;
  ~DbTransaction();

  // Runs a statement that returns no rows; the result is the number of rows it changed.
  uint64_t Execute(std::string_view sql, const DbParams& params = {});
  DbCursor Open(std::string_view sql, const DbParams& params = {});
  std::vector<DbRow> Query(std::string_view sql, const DbParams& params = {});
  void Commit();
  void Rollback();
  bool Active() const { return tra_ != nullptr; }

 private:
  friend class DbConnection;
  DbTransaction(Firebird::IAttachment* att, Firebird::ITransaction* tra) : att_(att), tra_(tra) {}
  Firebird::IAttachment* att_ = nullptr;
  Firebird::ITransaction* tra_ = nullptr;
};

// A wait for one event that the database posts (POST_EVENT in a trigger or procedure); the
// server delivers it when the transaction that posted it commits, and postings that come
// close together are delivered together. Made by DbConnection::WatchEvent, and ended before
// its connection.
class DbEventWatch {
 public:
  ~DbEventWatch();  // no delivery runs after it
  DbEventWatch(const DbEventWatch&) = delete;
  DbEventWatch& operator=(const DbEventWatch&) = delete;

  // Asks for the next delivery: once when the watch is made, then after each delivery, from
  // the connection's own thread. The first ask may be answered at once (with the postings the
  // server counted before). Throws DbError.
  void Arm();

  struct Impl;

 private:
  friend class DbConnection;
  explicit DbEventWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class DbConnection {
 public:
  // Attaches with character set ISO8859_1.
  static DbConnection Connect(const DbConnectParams& params);
  // Creates the database (SQL dialect 3, `page_size`, default character set ISO8859_1) and
  // stays attached to it. Fails when the file exists.
  static DbConnection Create(const DbConnectParams& params, int page_size = 8192);

  DbConnection(DbConnection&&) noexcept;
  DbConnection& operator=(DbConnection&&) noexcept;
  ~DbConnection();

  DbTransaction Begin(bool read_only = false);
  // One statement in a transaction of its own, committed when it succeeds.
  uint64_t Execute(std::string_view sql, const DbParams& params = {});
  // All rows of a query read in a read-only transaction of its own.
  std::vector<DbRow> Query(std::string_view sql, const DbParams& params = {});
  // Waits for the event `name`: `posted` runs on a thread of the client library at each
  // delivery of its armed watch (see DbEventWatch), and must neither block nor use this
  // connection; it usually has the connection's thread call Arm again. Through a server, the
  // deliveries come on a connection of their own to the server's auxiliary port
  // (RemoteAuxPort). The watch is armed once before it is returned. Throws DbError.
  std::unique_ptr<DbEventWatch> WatchEvent(const std::string& name, std::function<void()> posted);
  // Detaches; errors are thrown (the destructor swallows them).
  void Close();
  bool Open() const { return att_ != nullptr; }
  // Attached through a Firebird server, not the embedded engine: such a connection may be
  // kept between uses without holding the file away from other programs.
  bool ThroughServer() const { return through_server_; }

 private:
  DbConnection(Firebird::IAttachment* att, bool through_server)
      : att_(att), through_server_(through_server) {}
  Firebird::IAttachment* att_ = nullptr;
  bool through_server_ = false;
};

}  // namespace orv
