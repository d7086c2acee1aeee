#include "common/firebird.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "support/firebird_server.h"
#include "support/program_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using orv::DbConnection;
using orv::DbError;
using orv::DbParams;
using orv::DbTimestamp;
using orv::DbValue;

namespace {

// A fresh embedded database in a throw-away folder.
class FirebirdTest : public testing::Test {
 protected:
  void SetUp() override {
    params_.database = (folder_.path() / "prueba.fdb").string();
    params_.password = "Zq9-secreto";
    con_.emplace(DbConnection::Create(params_));
  }

  orv::test::ProgramFolder folder_;
  orv::DbConnectParams params_;
  std::optional<DbConnection> con_;
};

TEST_F(FirebirdTest, ValuesRoundTripThroughParameters) {
  con_->Execute(
      "CREATE TABLE T (N INTEGER, B BIGINT, S VARCHAR(40), TS TIMESTAMP, "
      "K INTEGER NOT NULL PRIMARY KEY)");
  const DbTimestamp ts = local_days{2024y / 2 / 7} + 9h + 5min + 3s + 42ms;
  struct Case {
    DbValue n, b, s, ts;
    DbValue expected_s;  // what comes back for `s`
  };
  const Case cases[] = {
      {int32_t{-7}, int64_t{9'007'199'254'740'993}, std::string("plain"), ts, std::string("plain")},
      {DbValue{}, DbValue{}, DbValue{}, DbValue{}, DbValue{}},
      {int32_t{2'147'483'647}, int64_t{-1}, std::string(""), ts, std::string("")},
      {int32_t{0}, int64_t{0}, std::string("Ñandú ¿qué? «ü»"), ts, std::string("Ñandú ¿qué? «ü»")},
      {int32_t{1}, int64_t{1}, std::string("a'b\";--c; DROP TABLE T;"), ts,
       std::string("a'b\";--c; DROP TABLE T;")},
      // Outside Latin-1: the database cannot hold it.
      {int32_t{2}, int64_t{2}, std::string("5 €"), ts, std::string("5 ?")},
  };
  int32_t k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(k);
    con_->Execute("INSERT INTO T (N, B, S, TS, K) VALUES (?, ?, ?, ?, ?)",
                  {c.n, c.b, c.s, c.ts, k});
    const auto rows = con_->Query("SELECT N, B, S, TS FROM T WHERE K = ?", {k});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], c.n);
    EXPECT_EQ(rows[0][1], c.b);
    EXPECT_EQ(rows[0][2], c.expected_s);
    EXPECT_EQ(rows[0][3], c.ts);
    ++k;
  }
  // COUNT is a BIGINT in dialect 3.
  EXPECT_EQ(con_->Query("SELECT COUNT(*) FROM T")[0][0], DbValue{int64_t{k}});
}

TEST_F(FirebirdTest, TextIsStoredAsLatin1) {
  con_->Execute("CREATE TABLE T (S VARCHAR(10))");
  con_->Execute("INSERT INTO T VALUES (?)", {std::string("Ñandú")});
  const auto row = con_->Query("SELECT CHAR_LENGTH(S), OCTET_LENGTH(S), S = 'Ñandú' FROM T")[0];
  EXPECT_EQ(orv::AsInt64(row[0]), 5);
  EXPECT_EQ(orv::AsInt64(row[1]), 5);
  // The statement text itself goes to the engine in Latin-1 too.
  EXPECT_EQ(row[2], DbValue{std::string("TRUE")});
}

// The engine, not this layer, must read the timestamps as meant: compare with its own text.
TEST_F(FirebirdTest, TimestampsMeanTheSameToTheEngine) {
  const struct {
    DbTimestamp ts;
    const char* text;
  } cases[] = {
      {local_days{2024y / 2 / 7} + 9h + 5min + 3s + 42ms, "2024-02-07 09:05:03.0420"},
      {local_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms, "2024-02-29 23:59:59.9990"},
      {local_days{1858y / 11 / 17}, "1858-11-17 00:00:00.0000"},
      {local_days{1969y / 12 / 31} + 12h, "1969-12-31 12:00:00.0000"},
      {local_days{1900y / 3 / 1} + 1ms, "1900-03-01 00:00:00.0010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto row = con_->Query(
        "SELECT CAST(CAST(? AS TIMESTAMP) AS VARCHAR(30)), CAST(? AS TIMESTAMP) FROM RDB$DATABASE",
        {c.ts, std::string(c.text)})[0];
    EXPECT_EQ(row[0], DbValue{std::string(c.text)});
    EXPECT_EQ(row[1], DbValue{c.ts});
  }
}

TEST(FirebirdTime, LocalTimestampFollowsTheTimeZone) {
  const auto now = floor<milliseconds>(system_clock::now());
  const DbTimestamp local = orv::LocalTimestamp(now);
  EXPECT_EQ(orv::WallFromTimestamp(local), now);
  const std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const year_month_day ymd{floor<days>(local)};
  EXPECT_EQ(static_cast<int>(ymd.year()), tm.tm_year + 1900);
  EXPECT_EQ(static_cast<unsigned>(ymd.day()), static_cast<unsigned>(tm.tm_mday));
  EXPECT_EQ(hh_mm_ss(local - floor<days>(local)).hours().count(), tm.tm_hour);
}

TEST_F(FirebirdTest, OtherColumnTypesReadAsText) {
  const auto row = con_->Query(
      "SELECT CAST(12.34 AS NUMERIC(10,2)), CAST(1 AS SMALLINT), CAST('2024-05-06' AS DATE), "
      "CAST('ab' AS CHAR(4)), NULL FROM RDB$DATABASE")[0];
  EXPECT_EQ(row[0], DbValue{std::string("12.34")});
  EXPECT_EQ(row[1], DbValue{int32_t{1}});
  EXPECT_EQ(row[2], DbValue{DbTimestamp{local_days{2024y / 5 / 6}}});
  EXPECT_EQ(row[3], DbValue{std::string("ab  ")});
  EXPECT_TRUE(orv::IsNull(row[4]));
}

TEST_F(FirebirdTest, TransactionsCommitOrRollBack) {
  con_->Execute("CREATE TABLE T (X INTEGER)");
  {
    orv::DbTransaction tra = con_->Begin();
    tra.Execute("INSERT INTO T VALUES (1)");
    tra.Rollback();
    EXPECT_FALSE(tra.Active());
  }
  {
    orv::DbTransaction tra = con_->Begin();
    tra.Execute("INSERT INTO T VALUES (2)");
    // Left without commit: rolled back when it goes.
  }
  {
    orv::DbTransaction tra = con_->Begin();
    EXPECT_EQ(tra.Execute("INSERT INTO T SELECT 3 FROM RDB$DATABASE UNION ALL SELECT 4 FROM "
                          "RDB$DATABASE"),
              2u);
    tra.Commit();
  }
  EXPECT_EQ(con_->Execute("UPDATE T SET X = X + 10"), 2u);
  orv::DbTransaction tra = con_->Begin(true);
  orv::DbCursor cur = tra.Open("SELECT X AS VALOR FROM T ORDER BY X");
  EXPECT_EQ(cur.Columns(), 1u);
  EXPECT_EQ(cur.ColumnName(0), "VALOR");
  std::vector<int64_t> seen;
  while (cur.Next()) seen.push_back(orv::AsInt64(cur[0]));
  EXPECT_EQ(seen, (std::vector<int64_t>{13, 14}));
  EXPECT_THROW(cur.Row(), DbError);
}

TEST_F(FirebirdTest, ErrorsCarryTheEngineMessage) {
  con_->Execute("CREATE TABLE T (X INTEGER NOT NULL PRIMARY KEY, S VARCHAR(3))");
  con_->Execute("INSERT INTO T VALUES (1, 'a')");
  const struct {
    const char* sql;
    DbParams params;
    const char* fragment;
  } cases[] = {
      {"SELEC 1 FROM RDB$DATABASE", {}, "Token unknown"},
      {"INSERT INTO T VALUES (?, 'b')", {int32_t{1}}, "PRIMARY or UNIQUE KEY"},
      {"INSERT INTO T VALUES (?, ?)", {int32_t{2}, std::string("abcd")}, "string truncation"},
      {"INSERT INTO NADA VALUES (1)", {}, "NADA"},
      {"INSERT INTO T VALUES (?, ?)", {int32_t{3}}, "parámetros"},
      {"INSERT INTO T VALUES (?, ?)", {std::string("x"), std::string("a")}, "conversion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      con_->Execute(c.sql, c.params);
      ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
  // The connection is still usable and nothing half-done was kept.
  EXPECT_EQ(orv::AsInt64(con_->Query("SELECT COUNT(*) FROM T")[0][0]), 1);
}

TEST_F(FirebirdTest, FailedAttachAndCreateNameTheFileButNotThePassword) {
  con_->Close();
  orv::DbConnectParams missing = params_;
  missing.database = (folder_.path() / "no_existe.fdb").string();
  const struct {
    const char* what;
    std::function<void()> call;
    std::string path;
  } cases[] = {
      {"attach", [&] { DbConnection::Connect(missing); }, missing.database},
      {"create over an existing file", [&] { DbConnection::Create(params_); }, params_.database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(c.path), std::string::npos) << msg;
      EXPECT_EQ(msg.find(params_.password), std::string::npos) << msg;
    }
  }
  EXPECT_FALSE(fs::exists(missing.database));
}

TEST(FirebirdValues, AccessorsRejectOtherKinds) {
  EXPECT_EQ(orv::AsInt64(DbValue{int32_t{-5}}), -5);
  EXPECT_EQ(orv::AsInt64(DbValue{int64_t{1} << 40}), int64_t{1} << 40);
  EXPECT_THROW(orv::AsInt64(DbValue{std::string("5")}), DbError);
  EXPECT_THROW(orv::AsString(DbValue{}), DbError);
  EXPECT_THROW(orv::AsTimestamp(DbValue{int32_t{1}}), DbError);
}

std::string Slurp(const fs::path& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// A root left by an older program, or tampered with, is put right; one that others could
// write to is refused (it decides which engine code this process loads).
TEST(FirebirdRoot, IsMadeRepairedAndGuarded) {
  orv::test::ProgramFolder folder;
  const fs::path root = folder.path() / "firebird";
  ASSERT_TRUE(orv::BuildFirebirdRoot(root));
  const std::string conf = Slurp(root / "firebird.conf");
  EXPECT_NE(conf.find("ServerMode = Super\n"), std::string::npos);
  // The character set module must be a real file: the engine refuses it through a link.
  ASSERT_TRUE(fs::exists(root / "intl" / "libfbintl.so"));
  EXPECT_FALSE(fs::is_symlink(root / "intl" / "libfbintl.so"));
  EXPECT_TRUE(fs::is_symlink(root / "plugins"));

  std::ofstream(root / "firebird.conf", std::ios::trunc) << "ServerMode = SuperClassic\n";
  std::ofstream(root / "intl" / "libfbintl.so", std::ios::trunc) << "broken";
  fs::remove(root / "plugins");
  ASSERT_TRUE(orv::BuildFirebirdRoot(root));
  EXPECT_EQ(Slurp(root / "firebird.conf"), conf);
  EXPECT_GT(fs::file_size(root / "intl" / "libfbintl.so"), 1000u);
  EXPECT_TRUE(fs::is_symlink(root / "plugins"));
  // Nothing but the expected entries: no temporary files left behind.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }

  fs::permissions(root, fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(orv::BuildFirebirdRoot(root));
  const fs::path link = folder.path() / "enlace";
  fs::create_directory_symlink(folder.path(), link);
  EXPECT_FALSE(orv::BuildFirebirdRoot(link));
}

// A FIFO or a link where the root's settings file belongs neither holds the program (reading
// a FIFO would wait for a writer) nor leads a write elsewhere: the name gets the file anew.
TEST(FirebirdRoot, WhatStandsAtTheSettingsNameIsReplacedWithoutWaiting) {
  orv::test::ProgramFolder folder;
  const fs::path root = folder.path() / "firebird";
  ASSERT_TRUE(orv::BuildFirebirdRoot(root));
  const std::string conf = Slurp(root / "firebird.conf");
  const fs::path elsewhere = folder.path() / "ajeno.conf";
  std::ofstream(elsewhere) << "# de otro\n";
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }},
  };
  for (const auto& [what, place] : cases) {
    SCOPED_TRACE(what);
    fs::remove(root / "firebird.conf");
    place(root / "firebird.conf");
    auto built = std::async(std::launch::async, [&] { return orv::BuildFirebirdRoot(root); });
    if (built.wait_for(10s) != std::future_status::ready) {
      // Let the blocked open go, so that the test ends.
      const int writer = ::open((root / "firebird.conf").c_str(), O_WRONLY | O_NONBLOCK);
      ADD_FAILURE() << "blocked on what stands at firebird.conf";
      built.wait();
      if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(built.get());
    EXPECT_FALSE(fs::is_symlink(root / "firebird.conf"));
    EXPECT_EQ(Slurp(root / "firebird.conf"), conf);
    EXPECT_EQ(Slurp(elsewhere), "# de otro\n");
  }
}

// What is at `p`, links not followed: kind, mode, owner and content, folders with their
// entries. Tells whether a run left something as it found it.
std::string Describe(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "nothing";
  std::ostringstream d;
  d << std::oct << (st.st_mode & 07777) << std::dec << " uid " << st.st_uid;
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(p).string();
  if (S_ISREG(st.st_mode)) return "file " + d.str() + ": " + Slurp(p);
  if (!S_ISDIR(st.st_mode)) return "other " + d.str();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(p)) names.insert(e.path().filename().string());
  std::string out = "folder " + d.str() + " {";
  for (const auto& n : names) out += n + ": " + Describe(p / n) + "; ";
  return out + "}";
}

// The root of a program installed read-only lies in a folder every user shares. What already
// holds its name there is taken only when it is, as it stands, a folder of this user alone;
// anything else, a link above all, is left untouched (nothing written where it leads) and a
// new private folder is made instead.
struct PrivateRootCase {
  const char* what;
  // Puts something under the root's name; `elsewhere` is a folder with a file of its own.
  std::function<void(const fs::path& name, const fs::path& elsewhere)> place;
  bool taken;           // the name itself becomes the root
  const char* refused;  // part of the reason given when it is passed over
  bool needs_root = false;
};

void PrintTo(const PrivateRootCase& c, std::ostream* os) {
  *os << c.what;
}

class FirebirdPrivateRoot : public testing::TestWithParam<PrivateRootCase> {};

TEST_P(FirebirdPrivateRoot, TakesOnlyAPrivateFolderOfItsOwn) {
  const PrivateRootCase& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root";
  orv::test::ProgramFolder base;
  const fs::path name = base.path() / ("orv-firebird-" + std::to_string(::geteuid()));
  const fs::path elsewhere = base.path() / "ajena";
  // Private to this user, as ~/.ssh is: only the name's own check keeps it out.
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(elsewhere / "plugins.conf") << "# de otro\n";
  c.place(name, elsewhere);
  if (HasFatalFailure()) return;
  const std::string name_before = Describe(name);
  const std::string elsewhere_before = Describe(elsewhere);

  std::string refused;
  const fs::path root = orv::BuildPrivateFirebirdRoot(base.path(), &refused);
  ASSERT_FALSE(root.empty()) << refused;
  EXPECT_EQ(Describe(elsewhere), elsewhere_before);
  if (c.taken) {
    EXPECT_EQ(root, name);
    EXPECT_EQ(refused, "");
  } else {
    EXPECT_EQ(Describe(name), name_before);
    EXPECT_EQ(root.parent_path(), base.path());
    EXPECT_EQ(root.filename().string().rfind(name.filename().string() + "-", 0), 0u) << root;
    EXPECT_NE(refused.find(name.string()), std::string::npos) << refused;
    EXPECT_NE(refused.find(c.refused), std::string::npos) << refused;
    EXPECT_NE(refused.find(root.string()), std::string::npos) << refused;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(Slurp(root / "firebird.conf").find("ServerMode = Super\n"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(root / "plugins.conf"));

  // The next program finds the same root again.
  if (c.taken) {
    std::string again;
    EXPECT_EQ(orv::BuildPrivateFirebirdRoot(base.path(), &again), root) << again;
    EXPECT_EQ(again, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirebirdPrivateRoot,
    testing::Values(
        PrivateRootCase{"nothing", [](const fs::path&, const fs::path&) {}, true, ""},
        PrivateRootCase{"own folder 0700",
                        [](const fs::path& name, const fs::path&) {
                          fs::create_directory(name);
                          fs::permissions(name, fs::perms::owner_all, fs::perm_options::replace);
                          std::ofstream(name / "firebird.conf") << "ServerMode = SuperClassic\n";
                        },
                        true, ""},
        PrivateRootCase{"link to another folder",
                        [](const fs::path& name, const fs::path& elsewhere) {
                          fs::create_directory_symlink(elsewhere, name);
                        },
                        false, "es un enlace simbólico"},
        PrivateRootCase{"dangling link",
                        [](const fs::path& name, const fs::path& elsewhere) {
                          fs::create_directory_symlink(elsewhere / "nueva", name);
                        },
                        false, "es un enlace simbólico"},
        PrivateRootCase{"own folder 0755",
                        [](const fs::path& name, const fs::path&) {
                          fs::create_directory(name);
                          fs::permissions(name,
                                          fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec,
                                          fs::perm_options::replace);
                        },
                        false, "tiene permisos 0755"},
        PrivateRootCase{"regular file",
                        [](const fs::path& name, const fs::path&) {
                          std::ofstream(name) << "no es una carpeta\n";
                        },
                        false, "no es una carpeta"},
        PrivateRootCase{"another user's folder 0700",
                        [](const fs::path& name, const fs::path&) {
                          fs::create_directory(name);
                          fs::permissions(name, fs::perms::owner_all, fs::perm_options::replace);
                          ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
                        },
                        false, "es de otro usuario (uid 65534)", true}),
    [](const testing::TestParamInfo<PrivateRootCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

// Runs `argv` with `input` on its standard input; gives its output and exit status.
std::pair<std::string, int> RunProgram(const std::vector<std::string>& argv,
                                       const std::string& input) {
  const fs::path in = fs::path(testing::TempDir()) / ("fb_in_" + std::to_string(::getpid()));
  const fs::path out = fs::path(testing::TempDir()) / ("fb_out_" + std::to_string(::getpid()));
  std::ofstream(in, std::ios::binary) << input;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd_in = ::open(in.c_str(), O_RDONLY);
    const int fd_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd_in, 0);
    ::dup2(fd_out, 1);
    ::dup2(fd_out, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ostringstream text;
  text << std::ifstream(out, std::ios::binary).rdbuf();
  fs::remove(in);
  fs::remove(out);
  return {text.str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Run in a process of its own by the tests below: attaches to $ORV_FB_CHILD_DB (password
// $ORV_FB_CHILD_PASSWORD) and says on its standard output how that went and by which way
// ("ATTACHED TCPv4" through a server, "ATTACHED embedded").
TEST(FirebirdChild, DISABLED_Attach) {
  const char* database = std::getenv("ORV_FB_CHILD_DB");
  if (database == nullptr) GTEST_SKIP();
  orv::DbConnectParams p;
  p.database = database;
  if (const char* password = std::getenv("ORV_FB_CHILD_PASSWORD")) p.password = password;
  try {
    DbConnection con = DbConnection::Connect(p);
    const auto way = con.Query(
        "select trim(mon$remote_protocol) from mon$attachments "
        "where mon$attachment_id = current_connection");
    std::cout << "ATTACHED "
              << (way.empty() || orv::IsNull(way[0][0]) ? "embedded" : orv::AsString(way[0][0]))
              << "\n";
  } catch (const DbError& e) {
    std::cout << "REFUSED: " << e.what() << "\n";
  }
}

// FirebirdChild.DISABLED_Attach in a process of its own, with `env` added to this process's
// environment for it: its output and exit status.
std::pair<std::string, int> AttachInChild(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::optional<std::string>> before;
  for (const auto& [name, value] : env) {
    const char* old = std::getenv(name.c_str());
    before[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  auto result =
      RunProgram({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                  "--gtest_filter=FirebirdChild.DISABLED_Attach"},
                 "");
  for (const auto& [name, old] : before) {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  return result;
}

// The embedded engine holds its file alone: another program, ours or the engine's own tools,
// is refused with a clear reason instead of sharing a lock table that can lose rows.
TEST_F(FirebirdTest, SecondProcessIsRefusedTheEmbeddedFile) {
  const std::string root = orv::FirebirdRoot();
  ASSERT_FALSE(root.empty());
  ASSERT_STREQ(std::getenv("FIREBIRD"), root.c_str());
  EXPECT_NE(Slurp(fs::path(root) / "firebird.conf").find("ServerMode = Super\n"),
            std::string::npos);

  con_->Execute("CREATE TABLE T (X INTEGER)");
  con_->Execute("INSERT INTO T VALUES (?)", {int32_t{1}});
  // This process keeps its attachment while the others try.
  const auto [ours, ours_status] = AttachInChild({{"ORV_FB_CHILD_DB", params_.database}});
  EXPECT_EQ(ours_status, 0) << ours;
  EXPECT_NE(ours.find("REFUSED: la base de datos está abierta por otro proceso"), std::string::npos)
      << ours;

  const char* isql = "/usr/bin/isql-fb";
  if (!fs::exists(isql)) GTEST_SKIP() << "isql-fb (firebird3.0-utils) is not installed";
  const auto [output, status] = RunProgram({isql, "-q", "-user", "sysdba", params_.database},
                                           "INSERT INTO T VALUES (2); COMMIT; EXIT;\n");
  EXPECT_NE(output.find("Database already opened"), std::string::npos) << output;
  EXPECT_EQ(orv::AsInt64(con_->Query("SELECT SUM(X) FROM T")[0][0]), 1);

  // Once this process lets go, the other one gets the file.
  con_.reset();
  const std::string later = AttachInChild({{"ORV_FB_CHILD_DB", params_.database}}).first;
  EXPECT_NE(later.find("ATTACHED embedded"), std::string::npos) << later;
}

// The settings an attachment asks the embedded engine for are the database's while that
// attachment opened it, and only then; through a server they are never sent.
TEST_F(FirebirdTest, EmbeddedSettingsHoldWhileTheAttachmentThatOpenedTheFileLasts) {
  const auto paginas = [](DbConnection& con) {
    return orv::AsInt64(con.Query("SELECT MON$PAGE_BUFFERS FROM MON$DATABASE").at(0).at(0));
  };
  const int64_t por_defecto = paginas(*con_);
  ASSERT_NE(por_defecto, 64);
  con_.reset();

  orv::DbConnectParams pequena = params_;
  pequena.embedded_config = "DefaultDbCachePages = 64\nGCPolicy = cooperative\n";
  {
    DbConnection abre = DbConnection::Connect(pequena);
    EXPECT_FALSE(abre.ThroughServer());
    EXPECT_EQ(paginas(abre), 64);
    // A later attachment takes the database as it is open, whatever it asks for.
    orv::DbConnectParams otra = params_;
    otra.embedded_config = "DefaultDbCachePages = 300\n";
    DbConnection luego = DbConnection::Connect(otra);
    EXPECT_EQ(paginas(luego), 64);
  }
  // Closed, the file opens with the defaults again.
  DbConnection despues = DbConnection::Connect(params_);
  EXPECT_EQ(paginas(despues), por_defecto);
  despues.Close();

  orv::test::FirebirdServer server;
  orv::DbConnectParams remota = server.Params(folder_.path() / "servida.fdb");
  DbConnection::Create(remota).Close();
  remota.embedded_config = pequena.embedded_config;
  DbConnection servida = DbConnection::Connect(remota);
  EXPECT_TRUE(servida.ThroughServer());
  EXPECT_NE(paginas(servida), 64);
}

// The kernel tells whether the machine's server may be listening, before a key is made for a
// login that has nowhere to go: a listener on the port counts, on either family; a connection
// that merely uses the port, or a listener closed, does not.
TEST(FirebirdLocalServer, AListeningPortIsToldFromOneThatIsNot) {
  const auto escucha = [](int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      len = sizeof *v6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return std::pair{-1, 0};
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return std::pair{fd, port};
  };

  const auto [v4, puerto4] = escucha(AF_INET);
  ASSERT_GE(v4, 0);
  EXPECT_EQ(orv::TcpPortListens(puerto4), true);
  // A client connected to it: the client's own port is no listener.
  const int cliente = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in destino{};
  destino.sin_family = AF_INET;
  destino.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  destino.sin_port = htons(static_cast<uint16_t>(puerto4));
  ASSERT_EQ(::connect(cliente, reinterpret_cast<sockaddr*>(&destino), sizeof destino), 0);
  sockaddr_in propio{};
  socklen_t largo = sizeof propio;
  ::getsockname(cliente, reinterpret_cast<sockaddr*>(&propio), &largo);
  EXPECT_EQ(orv::TcpPortListens(ntohs(propio.sin_port)), false);
  ::close(cliente);
  ::close(v4);
  EXPECT_EQ(orv::TcpPortListens(puerto4), false);

  const auto [v6, puerto6] = escucha(AF_INET6);
  if (v6 < 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(orv::TcpPortListens(puerto6), true);
  ::close(v6);
  EXPECT_EQ(orv::TcpPortListens(puerto6), false);
}

// A path without a host part goes to the machine's server while one listens, so that every
// program sharing the file meets in it; with none, the embedded engine opens the file.
TEST(FirebirdLocalServer, PathWithoutHostReachesTheLocalServerWhileOneRuns) {
  orv::test::ProgramFolder folder;
  orv::test::FirebirdServer server;
  const fs::path file = folder.path() / "datos.fdb";
  DbConnection::Create(server.Params(file)).Close();
  // A root like the programs' own, whose "machine's server" is this private one.
  const fs::path root = folder.path() / "firebird";
  ASSERT_TRUE(
      orv::BuildFirebirdRoot(root, "RemoteServicePort = " + std::to_string(server.port()) + "\n"));
  const auto attach = [&] {
    return AttachInChild({{"FIREBIRD", root.string()},
                          {"ORV_FB_CHILD_DB", file.string()},
                          {"ORV_FB_CHILD_PASSWORD", server.password()}})
        .first;
  };
  const std::string through_server = attach();
  EXPECT_NE(through_server.find("ATTACHED TCPv4"), std::string::npos) << through_server;
  server.Stop();
  const std::string alone = attach();
  EXPECT_NE(alone.find("ATTACHED embedded"), std::string::npos) << alone;
}

}  // namespace
