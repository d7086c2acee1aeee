#include "common/firebird.h"

#include <firebird/Interface.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "common/text.h"
#include "common/time_text.h"

#if defined(__SANITIZE_ADDRESS__)
// The client library keeps its engine, ICU and iconv state for the life of the process and
// never frees it: not leaks of this program. (Stacks through iconv are cut short inside libc.)
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this hook up by its exact name, hence the C linkage. Each line of the text
  // is one suppression matched against the stack of a leak.
  return "leak:libfbclient.so\n"
         "leak:libEngine12.so\n"
         "leak:libfbintl.so\n"
         "leak:libtommath.so\n"
         "leak:libicuuc.so\n"
         "leak:libicui18n.so\n"
         "leak:__gconv_open\n"
         "leak:__gconv_lookup_cache\n";
}
#endif

namespace orv {
namespace {

namespace fs = std::filesystem;
using Firebird::IStatus;

constexpr unsigned kDialect = 3;
constexpr const char* kCharset = "ISO8859_1";
// firebird.conf lines every attachment of ours is made with.
constexpr const char* kClientConfig = "AuthClient = Srp256, Srp\nWireCrypt = Required\n";
// The embedded engine's own attempt names only that engine: the remote provider, offered a
// path it cannot take, would first compute an SRP key for nothing (about a millisecond).
constexpr const char* kEmbeddedOnly = "Providers = Engine12\n";
constexpr unsigned kCharsetId = 21;  // ISO8859_1 in RDB$CHARACTER_SETS
// Seconds a transaction waits for a conflicting lock before the statement fails; Begin puts it in
// the transaction parameters.
constexpr int kLockTimeoutS = 10;
// Non-integer scalars are read in their text form; this holds any of them.
constexpr unsigned kTextFormLength = 64;
// Days from the engine's date origin (17 November 1858) to 1 January 1970.
constexpr int kEpochDays = 40587;

// PrepareFirebird runs ahead of the first request for the master interface; keep that order. The
// pointer is then kept in a static, which C++ initialises once even if several threads arrive
// together.
Firebird::IMaster* Master() {
  PrepareFirebird();
  static Firebird::IMaster* const master = Firebird::fb_get_master_interface();
  return master;
}

// ---------------------------------------------------------------------------------------
// Status and errors

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Number of continuation bytes the lead byte announces; SIZE_MAX marks a byte that cannot
    // begin a character.
    const size_t n = c < 0x80             ? 0
                     : (c & 0xE0) == 0xC0 ? 1
                     : (c & 0xF0) == 0xE0 ? 2
                     : (c & 0xF8) == 0xF0 ? 3
                                          : SIZE_MAX;
    // SIZE_MAX is tested first. The comparison is <= because the lead byte itself counts: with n =
    // 2, at least three bytes must remain.
    if (n == SIZE_MAX || s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

// Text the engine produced: file names come as the system gives them (UTF-8), anything else
// in the connection's Latin-1.
std::string EngineText(std::string_view s) {
  return ValidUtf8(s) ? std::string(s) : Latin1ToUtf8(s);
}

// Owns one engine status vector for a run of calls. The next call through the same wrapper resets
// the state, so a result has to be checked before another call is made. It cannot be copied, since
// two owners would dispose of the same status.
class Status {
 public:
  Status() : status_(Master()->getStatus()), wrapper_(status_) {}
  ~Status() { status_->dispose(); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  Firebird::CheckStatusWrapper* get() { return &wrapper_; }
  bool Failed() const { return (wrapper_.getState() & IStatus::STATE_ERRORS) != 0; }
  // Throws the engine's message when the last call failed.
  void Check() {
    if (Failed()) throw DbError(Text(), Codes(), SqlState());
  }
  // Walks the engine's vector of kind and argument pairs and keeps the arguments of the
  // isc_arg_gds items. A vector of gds A, string p, gds B, end gives A and B, in that order.
  std::vector<int64_t> Codes() {
    std::vector<int64_t> codes;
    const intptr_t* v = wrapper_.getErrors();
    // Each item is a kind and its argument; a counted string takes two words.
    for (const intptr_t* p = v; p != nullptr && *p != isc_arg_end;) {
      const intptr_t kind = *p++;
      if (kind == isc_arg_gds) {
        codes.push_back(static_cast<int64_t>(*p));
      }
      // A wrong step here would read an argument as a kind and lose the end mark, so the counted
      // string has to skip both its length and its pointer.
      p += (kind == isc_arg_cstring) ? 2 : 1;
    }
    return codes;
  }
  std::string SqlState() {
    // Five characters and the closing zero, the size fb_sqlstate writes.
    char state[6] = {};
    fb_sqlstate(state, wrapper_.getErrors());
    return state;
  }
  std::string Text() {
    char buffer[4096];
    const unsigned n = Master()->getUtilInterface()->formatStatus(buffer, sizeof buffer, &wrapper_);
    // The length is capped at the buffer, so a message longer than 4096 bytes is cut rather than
    // read past its end.
    std::string text(buffer, std::min<size_t>(n, sizeof buffer));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    // One line, so that it fits in one log line; the engine starts each further part with "-".
    std::replace(text.begin(), text.end(), '\n', ' ');
    return EngineText(text);
  }

 private:
  IStatus* status_;
  Firebird::CheckStatusWrapper wrapper_;
};

// Owners of the reference-counted interfaces met on the way.
template <typename T>
struct Released {
  void operator()(T* p) const {
    if (p != nullptr) p->release();
  }
};
using MetaPtr = std::unique_ptr<Firebird::IMessageMetadata, Released<Firebird::IMessageMetadata>>;
using BuilderPtr =
    std::unique_ptr<Firebird::IMetadataBuilder, Released<Firebird::IMetadataBuilder>>;
// Parameter-block builders are disposed of, not released: they are not reference counted, so they
// need a deleter of their own.
struct Disposed {
  void operator()(Firebird::IXpbBuilder* p) const {
    if (p != nullptr) p->dispose();
  }
};
using XpbPtr = std::unique_ptr<Firebird::IXpbBuilder, Disposed>;

// A successful free() also gives up the interface, so release() is called only when it fails;
// calling both after a success would drop the reference twice. Errors are not thrown, as this runs
// from a unique_ptr deleter.
void FreeStatement(Firebird::IStatement* stmt) {
  if (stmt == nullptr) return;
  Status st;
  stmt->free(st.get());
  if (st.Failed()) stmt->release();
}

struct StatementFree {
  void operator()(Firebird::IStatement* p) const { FreeStatement(p); }
};
using StatementPtr = std::unique_ptr<Firebird::IStatement, StatementFree>;

// Starts an empty parameter block of the given kind: DPB for attaching or creating, TPB for
// starting a transaction.
XpbPtr NewXpb(unsigned kind) {
  Status st;
  XpbPtr xpb(Master()->getUtilInterface()->getXpbBuilder(st.get(), kind, nullptr, 0));
  st.Check();
  return xpb;
}

// `embedded`: for the embedded engine's attempt, with the settings the caller opens it with.
XpbPtr AttachParams(const DbConnectParams& p, bool embedded) {
  Status st;
  XpbPtr dpb = NewXpb(Firebird::IXpbBuilder::DPB);
  // Whatever firebird.conf the client library finds: only SRP, which proves the password
  // without sending it, and an encrypted wire. The legacy plugin (offered by default) would
  // send a hash of the password that anyone on the way could replay. The embedded engine
  // ignores both.
  std::string config = kClientConfig;
  if (embedded) config += kEmbeddedOnly + p.embedded_config;
  dpb->insertString(st.get(), isc_dpb_config, config.c_str());
  st.Check();
  dpb->insertString(st.get(), isc_dpb_user_name, p.user.c_str());
  st.Check();
  dpb->insertString(st.get(), isc_dpb_password, p.password.c_str());
  st.Check();
  dpb->insertString(st.get(), isc_dpb_lc_ctype, kCharset);
  st.Check();
  if (p.connect_timeout_s > 0) {
    dpb->insertInt(st.get(), isc_dpb_connect_timeout, p.connect_timeout_s);
    st.Check();
  }
  return dpb;
}

// ---------------------------------------------------------------------------------------
// Values

ISC_TIMESTAMP EncodeTimestamp(DbTimestamp t) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day positive before 1970: 31 December 1969
  // at 23:00 is day -1 plus 23 hours, stored as date 40586.
  const local_days day = floor<days>(t);
  ISC_TIMESTAMP ts{};
  ts.timestamp_date = static_cast<ISC_DATE>(day.time_since_epoch().count() + kEpochDays);
  // The engine counts tenths of a millisecond: one second and 234 ms past midnight is 1234 ms,
  // stored as 12340.
  ts.timestamp_time = static_cast<ISC_TIME>(duration_cast<milliseconds>(t - day).count() * 10);
  return ts;
}

DbTimestamp DecodeTimestamp(const ISC_TIMESTAMP& ts) {
  using namespace std::chrono;
  const local_days day{days{static_cast<int64_t>(ts.timestamp_date) - kEpochDays}};
  // The integer division drops the last digit: 12345 tenths become 1234 ms.
  return day + milliseconds{ts.timestamp_time / 10};
}

const char* KindName(const DbValue& v) {
  // Indexed by the variant's alternative, so the order must follow that of DbValue: adding or
  // moving a type there means changing this list too.
  static constexpr const char* kNames[] = {"NULL", "BIGINT", "INTEGER", "texto", "TIMESTAMP"};
  return kNames[v.index()];
}

// A message buffer laid out by its metadata.
struct Message {
  MetaPtr meta;
  std::vector<unsigned char> data;

  // The pointer leads into data and is valid until the vector is reallocated. Values are copied
  // through it with memcpy, which makes no demand on alignment.
  unsigned char* Field(unsigned i) {
    Status st;
    const unsigned offset = meta->getOffset(st.get(), i);
    st.Check();
    return data.data() + offset;
  }
  // Indicator of field i, a 16-bit value kept apart from the field's data: -1 is written for NULL
  // and 0 for a value, and a reader takes anything but 0 as NULL.
  ISC_SHORT* NullFlag(unsigned i) {
    Status st;
    const unsigned offset = meta->getNullOffset(st.get(), i);
    st.Check();
    return reinterpret_cast<ISC_SHORT*>(data.data() + offset);
  }
};

// Needs the final metadata in place, as the length comes from it. The zero fill also leaves the
// data of NULL parameters in a known state.
void Allocate(Message& m) {
  Status st;
  const unsigned length = m.meta->getMessageLength(st.get());
  st.Check();
  m.data.assign(length, 0);
}

// The parameters as the statement will receive them: each one described by its own value
// (the engine converts it to the type it expects), a NULL keeping the described type.
Message BindParams(Firebird::IStatement* stmt, const DbParams& params) {
  Status st;
  MetaPtr described(stmt->getInputMetadata(st.get()));
  st.Check();
  const unsigned count = described->getCount(st.get());
  st.Check();
  // Refused before anything is built, because the loops below index params by the statement's own
  // count.
  if (count != params.size()) {
    throw DbError("número de parámetros incorrecto: la sentencia espera " + std::to_string(count) +
                  " y se dan " + std::to_string(params.size()));
  }
  Message m;
  // A statement without parameters gets an empty message; its callers then pass null for both
  // metadata and buffer.
  if (count == 0) return m;
  BuilderPtr b(described->getBuilder(st.get()));
  st.Check();
  // The converted texts are kept from the first loop, which declares their lengths, to the second,
  // which copies their bytes, so both see the same size.
  std::vector<std::string> latin(count);
  for (unsigned i = 0; i < count; ++i) {
    const DbValue& v = params[i];
    auto set = [&](unsigned type, unsigned length) {
      // The low bit of an SQL type code marks it as nullable: SQL_LONG is 496, and 497 is the same
      // type with NULL allowed.
      b->setType(st.get(), i, type | 1);
      st.Check();
      b->setLength(st.get(), i, length);
      st.Check();
      b->setScale(st.get(), i, 0);
      st.Check();
      // Scale and subtype are cleared because the builder starts from the column's description: a
      // plain 5 bound to a NUMERIC(9,2) would otherwise keep scale -2 and be read as 0.05.
      b->setSubType(st.get(), i, 0);
      st.Check();
    };
    if (std::holds_alternative<std::monostate>(v)) {
      const unsigned type = described->getType(st.get(), i);
      st.Check();
      b->setType(st.get(), i, type | 1);
      st.Check();
    } else if (std::holds_alternative<int32_t>(v)) {
      set(SQL_LONG, sizeof(ISC_LONG));
    } else if (std::holds_alternative<int64_t>(v)) {
      set(SQL_INT64, sizeof(ISC_INT64));
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // Measured after conversion, since Latin-1 bytes are what travels: "año" takes four bytes in
      // UTF-8 and three here.
      latin[i] = Utf8ToLatin1(*s);
      if (latin[i].size() > 32765) {
        // Refused for its data, like a value longer than its column.
        throw DbError("texto demasiado largo para un parámetro", {isc_string_truncation}, "22001");
      }
      set(SQL_VARYING, static_cast<unsigned>(std::max<size_t>(latin[i].size(), 1)));
      b->setCharSet(st.get(), i, kCharsetId);
      st.Check();
    } else {
      set(SQL_TIMESTAMP, sizeof(ISC_TIMESTAMP));
    }
  }
  // From here the layout is fixed: offsets are known and the buffer can be allocated, which is why
  // values are written in a second loop.
  m.meta.reset(b->getMetadata(st.get()));
  st.Check();
  Allocate(m);
  for (unsigned i = 0; i < count; ++i) {
    const DbValue& v = params[i];
    *m.NullFlag(i) = std::holds_alternative<std::monostate>(v) ? -1 : 0;
    unsigned char* field = m.Field(i);
    if (const auto* i32 = std::get_if<int32_t>(&v)) {
      const ISC_LONG x = *i32;
      std::memcpy(field, &x, sizeof x);
    } else if (const auto* i64 = std::get_if<int64_t>(&v)) {
      const ISC_INT64 x = *i64;
      std::memcpy(field, &x, sizeof x);
    } else if (std::holds_alternative<std::string>(v)) {
      // A VARYING field is a 16-bit byte count followed by the bytes. The limit of 32765 checked
      // above keeps the count and the text together within 32767 bytes.
      const ISC_USHORT len = static_cast<ISC_USHORT>(latin[i].size());
      std::memcpy(field, &len, sizeof len);
      std::memcpy(field + sizeof len, latin[i].data(), latin[i].size());
    } else if (const auto* t = std::get_if<DbTimestamp>(&v)) {
      const ISC_TIMESTAMP ts = EncodeTimestamp(*t);
      std::memcpy(field, &ts, sizeof ts);
    }
  }
  return m;
}

// How ReadRow must decode a field. DescribeOutput picks it together with the type it asks the
// engine for, so the two have to change together.
enum class ColKind { kInt32, kInt64, kText, kTimestamp };

// The row buffer with the decoding kind and the name of each column, all indexed by column
// position. Every fetch overwrites the same buffer.
struct Output {
  Message msg;
  std::vector<ColKind> kinds;
  std::vector<std::string> names;
};

// Columns as this layer hands them out (see DbValue).
Output DescribeOutput(Firebird::IStatement* stmt) {
  Status st;
  MetaPtr described(stmt->getOutputMetadata(st.get()));
  st.Check();
  const unsigned count = described->getCount(st.get());
  st.Check();
  Output out;
  // A statement that returns nothing leaves metadata, buffer and lists empty, and Execute passes
  // null for them.
  if (count == 0) return out;
  BuilderPtr b(described->getBuilder(st.get()));
  st.Check();
  for (unsigned i = 0; i < count; ++i) {
    // Drops the nullable bit so that the comparisons below see the bare type code.
    const unsigned type = described->getType(st.get(), i) & ~1u;
    st.Check();
    const int scale = described->getScale(st.get(), i);
    st.Check();
    const char* alias = described->getAlias(st.get(), i);
    st.Check();
    out.names.push_back(alias != nullptr ? EngineText(alias) : std::string());
    // Text is the fallback: a type not matched below is asked for as VARYING, and the engine does
    // the conversion.
    ColKind kind = ColKind::kText;
    unsigned new_type = SQL_VARYING;
    unsigned length = kTextFormLength;
    // Only whole numbers are read as integers. A NUMERIC(9,2) may also arrive as SQL_LONG but with
    // scale -2, so it falls through to text and 12.50 keeps its decimals.
    if ((type == SQL_SHORT || type == SQL_LONG) && scale == 0) {
      kind = ColKind::kInt32, new_type = SQL_LONG, length = sizeof(ISC_LONG);
    } else if (type == SQL_INT64 && scale == 0) {
      // A DATE is widened by the engine to a timestamp at midnight, so one decoder serves both
      // types.
      kind = ColKind::kInt64, new_type = SQL_INT64, length = sizeof(ISC_INT64);
    } else if (type == SQL_TIMESTAMP || type == SQL_TYPE_DATE) {
      kind = ColKind::kTimestamp, new_type = SQL_TIMESTAMP, length = sizeof(ISC_TIMESTAMP);
    } else if (type == SQL_TEXT || type == SQL_VARYING) {
      // Character columns keep their described length in bytes instead of the short text-form
      // limit. A CHAR is also read as VARYING, so ReadRow finds a length in front of the bytes.
      length = described->getLength(st.get(), i);
      st.Check();
    } else if (type == SQL_BLOB || type == SQL_ARRAY) {
      throw DbError("columna de tipo no admitido: " + out.names.back());
    }
    // Every column is declared nullable whatever its description says, so ReadRow can rely on the
    // indicator.
    b->setType(st.get(), i, new_type | 1);
    st.Check();
    b->setLength(st.get(), i, length);
    st.Check();
    b->setScale(st.get(), i, 0);
    st.Check();
    b->setSubType(st.get(), i, 0);
    st.Check();
    if (kind == ColKind::kText) {
      const unsigned charset = described->getCharSet(st.get(), i);
      st.Check();
      // Binary text stays as it is; any other is read in the connection's Latin-1.
      b->setCharSet(st.get(), i, charset == 1 ? 1 : kCharsetId);
      st.Check();
    }
    out.kinds.push_back(kind);
  }
  out.msg.meta.reset(b->getMetadata(st.get()));
  st.Check();
  Allocate(out.msg);
  return out;
}

// Copies the buffer's current contents into values of its own, so the row survives the next fetch.
// It relies on the types DescribeOutput asked for.
DbRow ReadRow(Output& out) {
  DbRow row(out.kinds.size());
  for (unsigned i = 0; i < out.kinds.size(); ++i) {
    // A NULL column keeps the default DbValue, std::monostate, which is what IsNull looks for.
    if (*out.msg.NullFlag(i) != 0) continue;
    const unsigned char* field = out.msg.Field(i);
    switch (out.kinds[i]) {
      case ColKind::kInt32: {
        ISC_LONG x;
        std::memcpy(&x, field, sizeof x);
        row[i] = static_cast<int32_t>(x);
        break;
      }
      case ColKind::kInt64: {
        ISC_INT64 x;
        std::memcpy(&x, field, sizeof x);
        row[i] = static_cast<int64_t>(x);
        break;
      }
      case ColKind::kText: {
        ISC_USHORT len;
        std::memcpy(&len, field, sizeof len);
        row[i] =
            Latin1ToUtf8(std::string_view(reinterpret_cast<const char*>(field + sizeof len), len));
        break;
      }
      case ColKind::kTimestamp: {
        ISC_TIMESTAMP ts;
        std::memcpy(&ts, field, sizeof ts);
        row[i] = DecodeTimestamp(ts);
        break;
      }
    }
  }
  return row;
}

StatementPtr Prepare(Firebird::IAttachment* att, Firebird::ITransaction* tra,
                     std::string_view sql) {
  // Catches use after Commit, Rollback or a move, which leave the transaction pointer null, before
  // the engine is called.
  if (att == nullptr || tra == nullptr) throw DbError("transacción no activa");
  // Statement texts are the program's own; the connection speaks Latin-1.
  const std::string text = Utf8ToLatin1(sql);
  Status st;
  StatementPtr stmt(att->prepare(st.get(), tra, static_cast<unsigned>(text.size()), text.c_str(),
                                 kDialect, Firebird::IStatement::PREPARE_PREFETCH_METADATA));
  st.Check();
  return stmt;
}

}  // namespace

DbTimestamp LocalTimestamp(Clock::Wall t) {
  using namespace std::chrono;
  // Rounded down so that the fraction added at the end is between 0 and 999 ms, before 1970 too;
  // std::tm itself stops at whole seconds.
  const auto secs = floor<seconds>(t);
  const std::tm tm = LocalTm(t);
  // std::tm counts years from 1900 and months from 0: 5 March 2024 comes as 124, 2, 5.
  const local_days day{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
  return day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec} +
         duration_cast<milliseconds>(t - secs);
}

Clock::Wall WallFromTimestamp(DbTimestamp t) {
  using namespace std::chrono;
  const local_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  // A negative value tells mktime to work out itself whether summer time applies; 0 would declare
  // standard time and shift summer dates by an hour.
  tm.tm_isdst = -1;
  const std::time_t secs = std::mktime(&tm);
  // mktime works in whole seconds, so the milliseconds set aside in hms are added back here.
  return system_clock::from_time_t(secs) + hms.subseconds();
}

bool DbError::HasCode(int64_t code) const {
  return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
}

bool IsNull(const DbValue& v) {
  return std::holds_alternative<std::monostate>(v);
}

// Widens an int32_t, so callers need not know whether a column is INTEGER or BIGINT. A NULL is
// refused too: test with IsNull first where one may come.
int64_t AsInt64(const DbValue& v) {
  if (const auto* x = std::get_if<int64_t>(&v)) return *x;
  if (const auto* x = std::get_if<int32_t>(&v)) return *x;
  throw DbError(std::string("se esperaba un entero y hay ") + KindName(v));
}

// Returns a reference into v, so v has to outlive its use; a temporary would leave it dangling.
const std::string& AsString(const DbValue& v) {
  if (const auto* x = std::get_if<std::string>(&v)) return *x;
  throw DbError(std::string("se esperaba un texto y hay ") + KindName(v));
}

DbTimestamp AsTimestamp(const DbValue& v) {
  if (const auto* x = std::get_if<DbTimestamp>(&v)) return *x;
  throw DbError(std::string("se esperaba una fecha y hora y hay ") + KindName(v));
}

// ---------------------------------------------------------------------------------------
// Cursor

struct DbCursor::Impl {
  StatementPtr stmt;
  Firebird::IResultSet* rs = nullptr;
  Output out;
  DbRow row;
  bool has_row = false;

  // The result set is closed before its statement is freed. As with statements, a successful
  // close() gives up the interface and release() is for the failure. Nothing is thrown, so the
  // destructor can call it, and a second call finds nothing to do.
  void Close() {
    if (rs != nullptr) {
      Status st;
      rs->close(st.get());
      if (st.Failed()) rs->release();
      rs = nullptr;
    }
    stmt.reset();
  }
  ~Impl() { Close(); }
};

DbCursor::DbCursor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DbCursor::DbCursor(DbCursor&&) noexcept = default;
DbCursor& DbCursor::operator=(DbCursor&&) noexcept = default;
DbCursor::~DbCursor() = default;

// Fetches into the shared buffer and decodes it at once. A closed or moved-from cursor gives
// false, as the end of the rows does. The row is replaced in place, so a reference obtained from
// Row() shows the new contents after this call.
bool DbCursor::Next() {
  if (!impl_ || impl_->rs == nullptr) return false;
  Status st;
  const int r = impl_->rs->fetchNext(st.get(), impl_->out.msg.data.data());
  st.Check();
  impl_->has_row = (r == IStatus::RESULT_OK);
  if (impl_->has_row) {
    impl_->row = ReadRow(impl_->out);
  } else {
    impl_->row.clear();
  }
  return impl_->has_row;
}

const DbRow& DbCursor::Row() const {
  if (!impl_ || !impl_->has_row) throw DbError("no hay fila actual");
  return impl_->row;
}

size_t DbCursor::Columns() const {
  return impl_ ? impl_->out.kinds.size() : 0;
}

std::string DbCursor::ColumnName(size_t column) const {
  if (!impl_ || column >= impl_->out.names.size()) throw DbError("columna inexistente");
  return impl_->out.names[column];
}

void DbCursor::Close() {
  if (impl_) impl_->Close();
}

// ---------------------------------------------------------------------------------------
// Transaction

DbTransaction::DbTransaction(DbTransaction&& o) noexcept
    : att_(std::exchange(o.att_, nullptr)), tra_(std::exchange(o.tra_, nullptr)) {}

// The transaction held until now is rolled back before the other is taken over. A failure there is
// swallowed, because the operator is noexcept and an escaping exception would end the program.
DbTransaction& DbTransaction::operator=(DbTransaction&& o) noexcept {
  if (this != &o) {
    try {
      Rollback();
    } catch (...) {
    }
    att_ = std::exchange(o.att_, nullptr);
    tra_ = std::exchange(o.tra_, nullptr);
  }
  return *this;
}

DbTransaction::~DbTransaction() {
  try {
    Rollback();
  } catch (...) {
  }
}

uint64_t DbTransaction::Execute(std::string_view sql, const DbParams& params) {
  StatementPtr stmt = Prepare(att_, tra_, sql);
  // Binding follows preparation, since the parameter count and the type kept for a NULL come from
  // the prepared statement.
  Message in = BindParams(stmt.get(), params);
  // A statement that returns one row (RETURNING, EXECUTE PROCEDURE) needs somewhere to put it.
  Output out = DescribeOutput(stmt.get());
  Status st;
  stmt->execute(st.get(), tra_, in.meta.get(), in.data.empty() ? nullptr : in.data.data(),
                out.msg.meta.get(), out.msg.data.empty() ? nullptr : out.msg.data.data());
  st.Check();
  // Asked of the same statement after it has run, while it is still alive; stmt is freed when the
  // method returns.
  const uint64_t n = stmt->getAffectedRecords(st.get());
  st.Check();
  return n;
}

DbCursor DbTransaction::Open(std::string_view sql, const DbParams& params) {
  auto impl = std::make_unique<DbCursor::Impl>();
  // Stored in impl from the start, so an exception in any later step frees the statement through
  // Impl's destructor.
  impl->stmt = Prepare(att_, tra_, sql);
  Message in = BindParams(impl->stmt.get(), params);
  impl->out = DescribeOutput(impl->stmt.get());
  Status st;
  // The adjusted output metadata goes along so that rows arrive in the layout ReadRow expects. The
  // final 0 asks for a forward-only cursor.
  impl->rs = impl->stmt->openCursor(st.get(), tra_, in.meta.get(),
                                    in.data.empty() ? nullptr : in.data.data(),
                                    impl->out.msg.meta.get(), 0);
  st.Check();
  return DbCursor(std::move(impl));
}

// Holds the whole result in memory; Open suits large results better, one row at a time. The cursor
// is closed before returning, so the caller can commit straight away.
std::vector<DbRow> DbTransaction::Query(std::string_view sql, const DbParams& params) {
  DbCursor c = Open(sql, params);
  std::vector<DbRow> rows;
  while (c.Next()) rows.push_back(c.Row());
  c.Close();
  return rows;
}

void DbTransaction::Commit() {
  if (tra_ == nullptr) throw DbError("transacción no activa");
  Status st;
  tra_->commit(st.get());
  st.Check();  // still active: the destructor rolls it back
  // Cleared after a successful commit, which also gives up the interface; otherwise the destructor
  // would roll back a transaction that no longer exists.
  tra_ = nullptr;
}

// Does nothing when no transaction is active, so it may follow a Commit or another Rollback. The
// pointer is given up first: even if the engine fails, the interface is released, the error is
// thrown and no later call tries again.
void DbTransaction::Rollback() {
  if (tra_ == nullptr) return;
  Firebird::ITransaction* tra = std::exchange(tra_, nullptr);
  Status st;
  tra->rollback(st.get());
  if (st.Failed()) {
    tra->release();
    st.Check();
  }
}

// ---------------------------------------------------------------------------------------
// Connection

namespace {

// No server listens there: the only failure after which another way may be tried.
bool NoServer(const DbError& e) {
  // A refusal by a server that did answer, such as a wrong password, carries neither code, so
  // OpenLocal passes it on instead of opening the file itself.
  return e.HasCode(isc_network_error) || e.HasCode(isc_net_connect_err);
}

// The port a path without a host part would reach the machine's server on, as the client
// library takes it from its firebird.conf: RemoteServicePort, else the port of the service
// RemoteServiceName names, else (for the usual name only) 3050. None when it cannot be known.
std::optional<int> LocalServerPort() {
  Firebird::IFirebirdConf* conf = Master()->getConfigManager()->getFirebirdConf();
  if (conf == nullptr) return std::nullopt;
  std::optional<int> port;
  const int64_t configured = conf->asInteger(conf->getKey("RemoteServicePort"));
  const char* name = conf->asString(conf->getKey("RemoteServiceName"));
  const std::string service = name != nullptr ? name : "";
  conf->release();
  if (configured > 0 && configured < 65536) return static_cast<int>(configured);
  if (service.empty()) return std::nullopt;
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  if (::getservbyname_r(service.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 &&
      found != nullptr)
    port = ntohs(static_cast<uint16_t>(found->s_port));
  else if (service == "gds_db")
    port = 3050;
  return port;
}

// Whether the machine's server may be listening: false only when the kernel said that no
// socket listens on its port. Asking the library instead costs an SRP key made before it finds
// the port closed (about a millisecond), on every attachment that ends in the embedded engine.
bool LocalServerMayListen() {
  // Taken once: the library reads its firebird.conf once too.
  static const std::optional<int> port = LocalServerPort();
  if (!port) return true;
  return TcpPortListens(*port).value_or(true);
}

// The embedded engine runs in exclusive mode: a file another process holds is refused
// ("Database already opened with engine instance, incompatible with current").
[[noreturn]] void Rethrow(const DbError& e) {
  // Puts the likely cause in front of the engine's message and keeps its codes and SQLSTATE, so
  // callers can still tell errors apart by code. Other errors go on unchanged.
  if (e.HasCode(isc_already_opened))
    throw DbError("la base de datos está abierta por otro proceso (" + std::string(e.what()) + ")",
                  e.codes(), e.sqlstate());
  throw e;
}

// Attaches to or creates `database` through the dispatcher, whose providers pick the engine.
Firebird::IAttachment* Open(const std::string& database, Firebird::IXpbBuilder& dpb, bool create) {
  Status st;
  Firebird::IProvider* prov = Master()->getDispatcher();
  const unsigned char* buffer = dpb.getBuffer(st.get());
  const unsigned length = dpb.getBufferLength(st.get());
  Firebird::IAttachment* att =
      create ? prov->createDatabase(st.get(), database.c_str(), length, buffer)
             : prov->attachDatabase(st.get(), database.c_str(), length, buffer);
  // Released before the status is checked, so the provider reference is given back on the failing
  // path too.
  prov->release();
  st.Check();
  return att;
}

// A path without a host part reaches the machine's own Firebird server when one runs, so
// that every program sharing the file goes through it; only when none listens does the
// embedded engine open the file itself (and then holds it alone). A creation adds its own
// parameters (`crear`) to each attempt's.
Firebird::IAttachment* OpenLocal(const DbConnectParams& params,
                                 const std::function<void(Firebird::IXpbBuilder&)>& crear,
                                 bool& through_server) {
  const auto open = [&](const std::string& database, bool embedded) {
    XpbPtr dpb = AttachParams(params, embedded);
    if (crear) crear(*dpb);
    return Open(database, *dpb, static_cast<bool>(crear));
  };
  through_server = true;
  if (!IsServerless(params.database)) return open(params.database, false);
  if (LocalServerMayListen()) {
    try {
      return open(std::string(kLocalServer) + ":" + params.database, false);
    } catch (const DbError& e) {
      if (!NoServer(e)) throw;
    }
  }
  through_server = false;
  try {
    return open(params.database, true);
  } catch (const DbError& e) {
    Rethrow(e);
  }
}

// Whether a TCP socket of `family` listens on `port`, as the kernel's socket diagnostics
// answer (only its table of listeners is walked); none when it cannot be asked.
std::optional<bool> ListensOn(int family, int port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<bool> answer;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    bool listens = false;
    alignas(nlmsghdr) char buffer[8192];
    for (bool done = false; !done;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
           h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
          done = true;  // no answer
          break;
        }
        if (h->nlmsg_type == NLMSG_DONE) {
          answer = listens;
          done = true;
          break;
        }
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(socket->id.idiag_sport) == port) listens = true;
      }
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace

std::optional<bool> TcpPortListens(int port) {
  const std::optional<bool> v4 = ListensOn(AF_INET, port);
  if (!v4 || *v4) return v4;
  return ListensOn(AF_INET6, port);
}

// Judged by the first character alone: "/datos/a.fdb" is serverless, while "server:/datos/a.fdb"
// and an empty name are not.
bool IsServerless(std::string_view database) {
  return !database.empty() && database.front() == '/';
}

DbConnection DbConnection::Connect(const DbConnectParams& params) {
  bool through_server = false;
  Firebird::IAttachment* att = OpenLocal(params, {}, through_server);
  return DbConnection(att, through_server);
}

DbConnection DbConnection::Create(const DbConnectParams& params, int page_size) {
  const auto crear = [page_size](Firebird::IXpbBuilder& dpb) {
    Status st;
    dpb.insertInt(st.get(), isc_dpb_page_size, page_size);
    st.Check();
    dpb.insertInt(st.get(), isc_dpb_sql_dialect, static_cast<int>(kDialect));
    st.Check();
    dpb.insertString(st.get(), isc_dpb_set_db_charset, kCharset);
    st.Check();
  };
  bool through_server = false;
  Firebird::IAttachment* att = OpenLocal(params, crear, through_server);
  return DbConnection(att, through_server);
}

DbConnection::DbConnection(DbConnection&& o) noexcept
    : att_(std::exchange(o.att_, nullptr)), through_server_(o.through_server_) {}

DbConnection& DbConnection::operator=(DbConnection&& o) noexcept {
  if (this != &o) {
    try {
      Close();
    } catch (...) {
    }
    att_ = std::exchange(o.att_, nullptr);
    through_server_ = o.through_server_;
  }
  return *this;
}

DbConnection::~DbConnection() {
  try {
    Close();
  } catch (...) {
  }
}

// The transaction keeps the raw attachment pointer, so this connection must stay open, and not be
// assigned over, until the transaction ends.
DbTransaction DbConnection::Begin(bool read_only) {
  if (att_ == nullptr) throw DbError("conexión cerrada");
  XpbPtr tpb = NewXpb(Firebird::IXpbBuilder::TPB);
  Status st;
  tpb->insertTag(st.get(), read_only ? isc_tpb_read : isc_tpb_write);
  st.Check();
  tpb->insertTag(st.get(), isc_tpb_read_committed);
  st.Check();
  // With record versions, a reader gets the last committed version of a row that another
  // transaction is changing, instead of stopping at the pending change.
  tpb->insertTag(st.get(), isc_tpb_rec_version);
  st.Check();
  // Waiting and the timeout go together: a conflict is waited for, but for no longer than
  // kLockTimeoutS seconds.
  tpb->insertTag(st.get(), isc_tpb_wait);
  st.Check();
  tpb->insertInt(st.get(), isc_tpb_lock_timeout, kLockTimeoutS);
  st.Check();
  const unsigned char* buffer = tpb->getBuffer(st.get());
  const unsigned length = tpb->getBufferLength(st.get());
  Firebird::ITransaction* tra = att_->startTransaction(st.get(), length, buffer);
  st.Check();
  return DbTransaction(att_, tra);
}

// If the statement or the commit throws, tra's destructor rolls the work back, so a failure leaves
// no partial change.
uint64_t DbConnection::Execute(std::string_view sql, const DbParams& params) {
  DbTransaction tra = Begin();
  const uint64_t n = tra.Execute(sql, params);
  tra.Commit();
  return n;
}

std::vector<DbRow> DbConnection::Query(std::string_view sql, const DbParams& params) {
  // Begun read-only, so a statement that modifies data is refused by the engine here; those belong
  // in Execute.
  DbTransaction tra = Begin(true);
  std::vector<DbRow> rows = tra.Query(sql, params);
  tra.Commit();
  return rows;
}

// Gives up the pointer before detaching, so a second call does nothing even after a failure. When
// the engine cannot detach, the interface is released and the error then thrown. Transactions and
// cursors have to be finished by now.
void DbConnection::Close() {
  if (att_ == nullptr) return;
  Firebird::IAttachment* att = std::exchange(att_, nullptr);
  Status st;
  att->detach(st.get());
  if (st.Failed()) {
    att->release();
    st.Check();
  }
}

// ---------------------------------------------------------------------------------------
// Events

// The server's answers to a wait arrive through this callback, on the client library's own
// thread. It outlives the watch while the library may still call it (reference counted); the
// watch cuts it off from itself under its lock, so no delivery runs after the watch ends.
class EventCallback final
    : public Firebird::IEventCallbackImpl<EventCallback, Firebird::CheckStatusWrapper> {
 public:
  explicit EventCallback(DbEventWatch::Impl* watch) : watch_(watch) {}
  void addRef() override { refs_.fetch_add(1); }
  int release() override {
    if (refs_.fetch_sub(1) == 1) {
      delete this;
      return 0;
    }
    return 1;
  }
  void eventCallbackFunction(unsigned length, const unsigned char* events) override;
  void Detach() {
    std::lock_guard l(m_);
    watch_ = nullptr;
  }

 private:
  std::mutex m_;
  DbEventWatch::Impl* watch_;
  std::atomic<int> refs_{1};
};

struct DbEventWatch::Impl {
  Firebird::IAttachment* att = nullptr;
  std::function<void()> posted;
  // The event parameter buffer: version 1, then the name with its length and the count seen
  // (4 bytes, little-endian); the server answers with the same layout and its own count.
  std::vector<unsigned char> request;
  std::vector<unsigned char> answer;  // the last delivery's, under the callback's lock
  std::mutex m;                       // guards answer
  EventCallback* callback = nullptr;
  Firebird::IEvents* pending = nullptr;  // the last wait armed
};

void EventCallback::eventCallbackFunction(unsigned length, const unsigned char* events) {
  std::lock_guard l(m_);
  if (watch_ == nullptr) return;
  // A wait cancelled or lost with its connection is answered with nothing: no posting.
  if (events == nullptr || length != watch_->request.size()) return;
  {
    std::lock_guard a(watch_->m);
    watch_->answer.assign(events, events + length);
  }
  if (watch_->posted) watch_->posted();
}

DbEventWatch::DbEventWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DbEventWatch::~DbEventWatch() {
  impl_->callback->Detach();
  if (impl_->pending != nullptr) {
    Status st;
    impl_->pending->cancel(st.get());  // fails harmlessly for a wait already answered
    impl_->pending->release();
  }
  impl_->callback->release();
}

void DbEventWatch::Arm() {
  {
    // What was delivered counts as seen: the next delivery is for later postings.
    std::lock_guard a(impl_->m);
    if (impl_->answer.size() == impl_->request.size()) impl_->request = impl_->answer;
  }
  if (impl_->pending != nullptr) {
    impl_->pending->release();
    impl_->pending = nullptr;
  }
  Status st;
  Firebird::IEvents* events =
      impl_->att->queEvents(st.get(), impl_->callback, static_cast<unsigned>(impl_->request.size()),
                            impl_->request.data());
  st.Check();
  impl_->pending = events;
}

std::unique_ptr<DbEventWatch> DbConnection::WatchEvent(const std::string& name,
                                                       std::function<void()> posted) {
  if (att_ == nullptr) throw DbError("the connection is closed");
  if (name.empty() || name.size() > 255) throw DbError("an event name of 1 to 255 bytes");
  auto impl = std::make_unique<DbEventWatch::Impl>();
  impl->att = att_;
  impl->posted = std::move(posted);
  impl->request.assign(2 + name.size() + 4, 0);  // the count starts at 0
  impl->request[0] = 1;                          // EPB_version1
  impl->request[1] = static_cast<unsigned char>(name.size());
  std::copy(name.begin(), name.end(), impl->request.begin() + 2);
  impl->callback = new EventCallback(impl.get());
  std::unique_ptr<DbEventWatch> watch(new DbEventWatch(std::move(impl)));
  watch->Arm();
  return watch;
}

}  // namespace orv
