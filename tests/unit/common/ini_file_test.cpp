/*
 * Exercises the parsing, editing and saving of INI settings. The first tests hold the text in
 * memory in an IniDocument: tables of inputs are looked up or edited, and the result is compared
 * byte for byte. The later ones run IniFile and SecretIniFile on real files in a folder made for
 * each test, and check content, mode, owner, group and the exceptions of refused writes. Tests
 * with several writers use threads, a plain fork, or ChildAs, which runs a lambda as another user
 * and whose Wait() gives an empty string when the lambda went well. Those that need files of other
 * users are skipped unless run as root.
 */
#include "common/ini_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/checked_file.h"
#include "support/child_as.h"
#include "support/estado_fichero.h"

namespace fs = std::filesystem;
using orv::IniDocument;
using orv::IniFile;

using orv::test::ChildAs;
using orv::test::Nombres;

namespace {

// A string literal with its NUL bytes.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // N counts the terminator added to the literal, so N - 1 keeps exactly the bytes written:
  // Bytes("a\0b") has N = 4 and gives 3 bytes. Building the string from the pointer alone would
  // stop at the first NUL and give just "a".
  return std::string(s, N - 1);
}

// Binary mode keeps CR and NUL bytes as they are, which the byte comparisons rely on. A file that
// can't be opened gives an empty string, the same as an empty file.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates an existing file in place, so its mode, owner and inode stay. A new file gets its mode
// from the umask, which is why the tests that care about the mode set it afterwards. The stream
// closes on return, so the bytes are in the file before the caller goes on.
void Spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. It
// follows links. If stat fails, the failure is recorded and the zeroed struct makes the result 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// For the tests that tell a replaced file from a rewritten one: a rename over the name brings a
// new inode, a write in place keeps the old one.
struct stat StatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Gives each test an empty folder of its own and removes it afterwards, so no file or lock sidecar
// passes from one test to the next.
class IniFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep test programs that run at the same time, or a folder
    // left by an earlier run, from sharing a path.
    std::random_device rd;
    dir_ = fs::path(testing::TempDir()) /
           ("ini_file_test_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
    fs::create_directories(dir_);
    // Only the path is set; no file is made, so a test that writes nothing first starts from a
    // missing file.
    ini_ = dir_ / "prueba.ini";
  }
  void TearDown() override {
    // The error_code forms don't throw, so a failed cleanup can't turn into an exception from
    // TearDown.
    std::error_code ec;
    // A folder without its owner's write and search bits could not be emptied by remove_all, so
    // they are added back first.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  fs::path ini_;
};

// ---------------------------------------------------------------------------------------
// Reading

TEST(IniDocumentRead, LookupRules) {
  // One lookup in `text`. In `expected`, nullopt means that the key must count as absent, while ""
  // means that it is there with an empty value.
  struct Case {
    const char* what;
    std::string text;
    const char* section;
    const char* key;
    std::optional<std::string> expected;
  };
  // Names compare without case, and the first section or key of a name hides later ones. In "first
  // section wins" the header [S] names s again, so its b=2 is out of reach and the lookup gives
  // nullopt. An unclosed header opens nothing: after "[s]\n[t\n" the line k=v still belongs to s,
  // and t does not exist. Blanks around names and values are dropped, quotes are not.
  const Case cases[] = {
      {"plain", "[general]\nnserie=AB12\n", "general", "nserie", "AB12"},
      {"names without case", "[GeNeRaL]\nNSERIE=x\n", "general", "nSerie", "x"},
      {"blanks around", "  [ general ]  \n  nserie   =  a b  \n", "general", "nserie", "a b"},
      {"tabs around", "[general]\n\tnserie\t=\tv\t\n", "general", "nserie", "v"},
      {"empty value exists", "[general]\nnserie=\n", "general", "nserie", ""},
      {"value keeps '='", "[s]\nk=a=b\n", "s", "k", "a=b"},
      {"quotes kept", "[s]\nk=\"q\"\n", "s", "k", "\"q\""},
      {"CRLF", "[s]\r\nk=v\r\nz=w\r\n", "s", "k", "v"},
      {"CRLF last", "[s]\r\nk=v\r\nz=w\r\n", "s", "z", "w"},
      {"no final newline", "[s]\nk=v", "s", "k", "v"},
      {"stray CR at end", "[s]\nk=v\r", "s", "k", "v"},
      {"before first section", "k=top\n[s]\nk=in\n", "s", "k", "in"},
      {"only before sections", "k=top\n[s]\n", "s", "k", std::nullopt},
      {"line without '='", "[s]\nk\nk=v\n", "s", "k", "v"},
      {"comment ';'", "[s]\n;k=c\nk=v\n", "s", "k", "v"},
      {"comment '#'", "[s]\n#k=c\n", "s", "k", std::nullopt},
      {"first key wins", "[s]\nk=1\nK=2\n", "s", "k", "1"},
      {"first section wins", "[s]\na=1\n[t]\n[S]\nb=2\n", "s", "b", std::nullopt},
      {"first section value", "[s]\nk=1\n[S]\nk=2\n", "s", "k", "1"},
      {"other section", "[s]\nk=1\n[t]\n", "t", "k", std::nullopt},
      {"missing section", "[s]\nk=1\n", "x", "k", std::nullopt},
      {"empty file", "", "s", "k", std::nullopt},
      {"unclosed header is garbage", "[s]\n[t\nk=v\n", "s", "k", "v"},
      {"text after header", "[s] ; note\nk=v\n", "s", "k", "v"},
      {"empty key ignored", "[s]\n=v\n", "s", "", std::nullopt},
      {"UTF-8 BOM", "\xEF\xBB\xBF[s]\nk=v\n", "s", "k", "v"},
      {"UTF-8 value", "[s]\nk=Año ñ\n", "s", "k", "Año ñ"},
      {"NUL in other lines", Bytes("[s]\n\0\0x\0=\0\nk=v\n"), "s", "k", "v"},
      {"binary before", "\xff\xfe\x01\x02\n[s]\nk=v\n", "s", "k", "v"},
      // A line is read up to its own end: a "]" or "=" further on belongs to a later line.
      {"unclosed header takes no later ']'", "[s\nk=1\n[t]\nk=2\n", "s", "k", std::nullopt},
      {"unclosed header keeps the section before", "[s]\n[t\n]\nk=v\n", "s", "k", "v"},
      {"unclosed header is no section", "[s]\n[t\n]\nk=v\n", "t", "k", std::nullopt},
      {"unclosed header, then a key line", "[s]\nk=1\n[t\nx=]\n", "s", "x", "]"},
      {"header closes at its first ']'", "[a]b]\nk=v\n", "a", "k", "v"},
      {"key line takes no later '='", "[s]\nk\n=v\n", "s", "k", std::nullopt},
      {"key line without '=' before another key", "[s]\nk\nz=1\n", "s", "k", std::nullopt},
      {"later key unharmed by a line without '='", "[s]\nk\nz=1\n", "s", "z", "1"},
      {"last line without '='", "[s]\nz=1\nk", "s", "k", std::nullopt},
      {"unclosed header in CRLF", "[s\r\n]\r\nk=v\r\n", "s", "k", std::nullopt},
      {"line without '=' in CRLF", "[s]\r\nk\r\n=v\r\n", "s", "k", std::nullopt},
      {"empty value in CRLF", "[s]\r\nk=\r\nz=1\r\n", "s", "k", ""},
      {"first key wins in CRLF", "[s]\r\nk=1\r\nK = 2\r\n", "s", "k", "1"},
      {"first section wins in CRLF", "[s]\r\n[t]\r\n[S]\r\nk=2\r\n", "s", "k", std::nullopt},
      {"mixed line ends", "[s]\r\na=1\nk=v\r\n", "s", "k", "v"},
  };
  for (const auto& c : cases) {
    const IniDocument doc(c.text);
    EXPECT_EQ(doc.Get(c.section, c.key), c.expected) << c.what;
    EXPECT_EQ(doc.KeyExists(c.section, c.key), c.expected.has_value()) << c.what;
    // Only an absent key gives DEF. With "nserie=" the key exists, so ReadString returns "" and
    // KeyExists is true.
    EXPECT_EQ(doc.ReadString(c.section, c.key, "DEF"), c.expected.value_or("DEF")) << c.what;
  }
}

// Lines() must report all lines, also those that lookups pass over, each with its number, kind and
// trimmed parts.
TEST(IniDocumentRead, LinesWithTheirKinds) {
  using K = orv::IniLine::Kind;
  struct Line {
    K kind;
    std::string text, name, value;
  };
  struct Case {
    const char* what;
    std::string text;
    std::vector<Line> lines;
  };
  // `text` keeps the line's own blanks but loses its CR, LF and the BOM, while name and value are
  // trimmed: " k = v " gives "k" and "v". A line end closes a line and opens no further one, so
  // "\n" is one blank line and "" is none. A NUL is an ordinary byte in names and values.
  const Case cases[] = {
      {"every kind",
       "[s]\n k = v \n\n; c\n#d\nno equals\n[open\n=v\n",
       {{K::kSection, "[s]", "s", ""},
        {K::kKey, " k = v ", "k", "v"},
        {K::kBlank, "", "", ""},
        {K::kComment, "; c", "", ""},
        {K::kComment, "#d", "", ""},
        {K::kNoEquals, "no equals", "", ""},
        {K::kUnclosedSection, "[open", "", ""},
        {K::kEmptyKey, "=v", "", ""}}},
      {"CRLF, BOM, no final line end",
       "\xEF\xBB\xBF[ a ] x\r\nk=\r\n\t\r\nz=1",
       {{K::kSection, "[ a ] x", "a", ""},
        {K::kKey, "k=", "k", ""},
        {K::kBlank, "\t", "", ""},
        {K::kKey, "z=1", "z", "1"}}},
      {"key before any section, NUL bytes",
       Bytes("k=top\n\0=\0\n"),
       {{K::kKey, "k=top", "k", "top"}, {K::kKey, Bytes("\0=\0"), Bytes("\0"), Bytes("\0")}}},
      {"empty text", "", {}},
      {"one line end", "\n", {{K::kBlank, "", "", ""}}},
  };
  for (const auto& c : cases) {
    const IniDocument doc(c.text);
    const std::vector<orv::IniLine> lines = doc.Lines();
    // This has to stop the test when the counts differ, because the loop below indexes c.lines by
    // the size of the other list.
    ASSERT_EQ(lines.size(), c.lines.size()) << c.what;
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(std::string(c.what) + ", line " + std::to_string(i + 1));
      // Line numbers start at 1, so the element at index 0 carries number 1.
      EXPECT_EQ(lines[i].number, i + 1);
      EXPECT_EQ(lines[i].kind, c.lines[i].kind);
      EXPECT_EQ(lines[i].text, c.lines[i].text);
      EXPECT_EQ(lines[i].name, c.lines[i].name);
      EXPECT_EQ(lines[i].value, c.lines[i].value);
    }
  }
}

// Applies the first-one-wins rules by hand to the output of Lines() and compares with Get, so that
// the two ways into a document check each other.
TEST(IniDocumentRead, LinesAgreeWithTheLookups) {
  // Each key line of the first header of its section, first of its name, is what a lookup
  // finds; every other key line is found by none.
  const std::string text =
      "top=1\n[s]\na=1\nA=2\n[t\nb=3\n[u]\nc=4\n[S]\na=5\nd=6\n[u]x\nc=7\ne= 8 \n";
  const IniDocument doc(text);
  // Holds the upper-cased name of the current section. It is empty until the first header, which
  // keeps top=1 out, and "(repeated)" below a header whose name came before.
  std::string section;
  std::set<std::string> sections, keys;
  // Without this count the test would also pass if Lines() returned no key lines and nothing was
  // compared.
  size_t found = 0;
  for (const orv::IniLine& l : doc.Lines()) {
    if (l.kind == orv::IniLine::Kind::kSection) {
      // Upper case makes [S] collide with [s] in the set, as it does in a lookup.
      section = orv::ToUpperAscii(l.name);
      keys.clear();
      if (!sections.insert(section).second) section = "(repeated)";
      continue;
    }
    if (l.kind != orv::IniLine::Kind::kKey) continue;
    // insert() tells whether the name is new in this section: a=1 puts "A" in the set and counts,
    // then A=2 finds "A" there and does not.
    const bool counts = !section.empty() && section != "(repeated)" &&
                        keys.insert(orv::ToUpperAscii(l.name)).second;
    if (!counts) continue;
    EXPECT_EQ(doc.Get(section, l.name), std::string(l.value)) << l.number;
    ++found;
  }
  EXPECT_EQ(found, 3u);  // a=1, b=3 (still in [s]), c=4; d=6 and e= 8 sit in repeated sections
  EXPECT_EQ(doc.Get("s", "d"), std::nullopt);
  EXPECT_EQ(doc.Get("u", "e"), std::nullopt);
}

// A value is a number only if the whole trimmed text is one and fits in 32 bits; anything else
// gives the caller's default, as a missing key does.
TEST(IniDocumentRead, Integers) {
  struct Case {
    const char* value;  // null: key missing
    int32_t expected;
  };
  // Must differ from the proper results in the table, so that a fallback can't pass for a parsed
  // number.
  constexpr int32_t kDef = 77;
  // Hexadecimal may use all 32 bits and is then taken as signed: 0x80000000 gives INT32_MIN and
  // 0xFFFFFFFF gives -1, while 0x100000000 needs a 33rd bit and gives the default. Decimal must
  // fit the signed range, so 2147483648, one above INT32_MAX, gives the default. Leading zeros
  // don't mean octal: 00012 is 12, not 10.
  const Case cases[] = {
      {"12", 12},
      {"  -5  ", -5},
      {"+7", 7},
      {"00012", 12},
      {"0", 0},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0x0001C200", 115200},
      {"-0x10", -16},
      {"0x7FFFFFFF", INT32_MAX},
      {"0x80000000", INT32_MIN},
      {"0xFFFFFFFF", -1},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"0x100000000", kDef},
      {"2147483648", kDef},
      {"-2147483649", kDef},
      {"99999999999999999999999", kDef},
      {"abc", kDef},
      {"12abc", kDef},
      {"1 2", kDef},
      {"1e3", kDef},
      {"1.5", kDef},
      {"", kDef},
      {"0x", kDef},
      {"-", kDef},
      {"+-1", kDef},
      {"0x-1", kDef},
      {"0xG", kDef},
      {"$10", kDef},
      {nullptr, kDef},
  };
  for (const auto& c : cases) {
    // The null test must come first, since a std::string can't be built from a null pointer. It
    // leaves the key's line out altogether, which is a different case from the empty value "k=".
    const std::string text = c.value ? "[s]\nk=" + std::string(c.value) + "\n" : "[s]\n";
    EXPECT_EQ(IniDocument(text).ReadInteger("s", "k", kDef), c.expected)
        << (c.value ? c.value : "(missing)");
  }
}

TEST(IniDocumentRead, YesNo) {
  struct Case {
    const char* value;  // null: key missing
    bool def;
    bool expected;
  };
  // Zero is false in decimal or hexadecimal, and any other number is true, negative ones included.
  // Words are not understood: "true" gives whatever the default is, false in one row and true in
  // the next.
  const Case cases[] = {
      {"0", true, false},   {"1", false, true},     {"2", false, true},      {"-1", false, true},
      {"0x0", true, false}, {"true", false, false}, {"true", true, true},    {"yes", false, false},
      {"", true, true},     {nullptr, true, true},  {nullptr, false, false},
  };
  for (const auto& c : cases) {
    const std::string text = c.value ? "[s]\nk=" + std::string(c.value) + "\n" : "[s]\n";
    EXPECT_EQ(IniDocument(text).ReadBool("s", "k", c.def), c.expected)
        << (c.value ? c.value : "(missing)") << " default " << c.def;
  }
}

TEST(IniDocumentRead, CopiesAndEditsKeepTheirOwnLookups) {
  // Short texts live inside the string object itself: a copy or a move must look up in
  // its own text, and an edit of one document leaves the other as it was.
  IniDocument original("[s]\nk=1\n");
  IniDocument copia = original;
  // The edits lengthen one line and add another, so positions in the copy's text no longer match
  // those in the original's.
  copia.WriteString("s", "k", "22");
  copia.WriteString("s", "nueva", "x");
  EXPECT_EQ(original.Get("s", "k"), "1");
  EXPECT_FALSE(original.KeyExists("s", "nueva"));
  EXPECT_EQ(copia.Get("s", "k"), "22");
  EXPECT_EQ(copia.Get("s", "nueva"), "x");

  IniDocument movido = std::move(copia);
  EXPECT_EQ(movido.Get("s", "k"), "22");
  // Assigning over a document must also replace what it had for lookups: movido held k and nueva
  // before, and has only k afterwards.
  movido = original;
  EXPECT_EQ(movido.Get("s", "k"), "1");
  EXPECT_EQ(movido.ReadSection("s").size(), 1u);
}

TEST(IniDocumentRead, SectionListInFileOrder) {
  const IniDocument doc(
      "[puertos]\nCOM3=/dev/ttyUSB0\n; COM9=/dev/x\nbasura\ncom2 = /dev/pts/4\nCom3=/dev/other\n"
      "[otra]\nCOM5=/dev/y\n[PUERTOS]\nCOM6=/dev/z\n");
  // The names keep the case of the file. The comment and the line without '=' are passed over,
  // Com3 is dropped as a repeat of COM3, and COM6 is missing because the second [PUERTOS] is not
  // merged into the first.
  const std::vector<std::pair<std::string, std::string>> expected = {{"COM3", "/dev/ttyUSB0"},
                                                                     {"com2", "/dev/pts/4"}};
  EXPECT_EQ(doc.ReadSection("puertos"), expected);
  // A missing section gives an empty list, as a section without keys would; SectionExists tells
  // the two apart.
  EXPECT_TRUE(doc.ReadSection("nada").empty());
  EXPECT_TRUE(doc.SectionExists("OTRA"));
  EXPECT_FALSE(doc.SectionExists("nada"));
}

// ---------------------------------------------------------------------------------------
// Writing: only the value's bytes change, or lines are added where the rules say.

TEST(IniDocumentWrite, PlacesAndPreserves) {
  // One WriteString call on `before`, with the whole text expected afterwards.
  struct Case {
    const char* what;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  };
  // A replacement touches only the value: "  K = old  " keeps its blanks and its capital K. A new
  // key goes right after the section's last key, ahead of the blank and comment lines that lead to
  // the next header, or right after the header if the section has no keys. A new section goes to
  // the end, set off by a blank line unless there is one already. Added lines use the file's own
  // line end, and a last line without one gets it only when something follows.
  const Case cases[] = {
      {"empty file", "", "s", "k", "v", "[s]\nk=v\n"},
      {"replace keeps spacing and neighbours", ";c\n[s]\n  K = old  \nz=1\n", "s", "k", "new",
       ";c\n[s]\n  K = new  \nz=1\n"},
      {"replace empty value", "[s]\nk=\nz=1\n", "s", "k", "5", "[s]\nk=5\nz=1\n"},
      {"replace with empty", "[s]\nk=abc\n", "s", "k", "", "[s]\nk=\n"},
      {"replace in CRLF", "[s]\r\nk=1\r\nz=2\r\n", "s", "k", "22", "[s]\r\nk=22\r\nz=2\r\n"},
      {"replace last without newline", "[s]\nk=1", "s", "k", "2", "[s]\nk=2"},
      {"replace first of duplicates", "[s]\nk=1\nk=2\n", "s", "k", "3", "[s]\nk=3\nk=2\n"},
      {"replace keeps garbage", Bytes("\x01\0\n[s]\nk=1\n\xff\xfe\n"), "s", "k", "2",
       Bytes("\x01\0\n[s]\nk=2\n\xff\xfe\n")},
      {"append after last key", "[s]\na=1\n\n; about t\n[t]\nb=2\n", "s", "k", "v",
       "[s]\na=1\nk=v\n\n; about t\n[t]\nb=2\n"},
      {"append after header of empty section", "[s]\n\n[t]\n", "s", "k", "v", "[s]\nk=v\n\n[t]\n"},
      {"append in CRLF", "[s]\r\na=1\r\n\r\n", "s", "k", "v", "[s]\r\na=1\r\nk=v\r\n\r\n"},
      {"append after key without newline", "[s]\na=1", "s", "k", "v", "[s]\na=1\nk=v\n"},
      {"append after header without newline", "[s]", "s", "k", "v", "[s]\nk=v\n"},
      {"append to first of duplicate sections", "[s]\na=1\n[t]\n[s]\nb=2\n", "s", "k", "v",
       "[s]\na=1\nk=v\n[t]\n[s]\nb=2\n"},
      {"append keeps section name's case", "[GENERAL]\na=1\n", "general", "k", "v",
       "[GENERAL]\na=1\nk=v\n"},
      {"new section at end", "[s]\na=1\n", "t", "k", "v", "[s]\na=1\n\n[t]\nk=v\n"},
      {"new section after blank line", "[s]\na=1\n\n", "t", "k", "v", "[s]\na=1\n\n[t]\nk=v\n"},
      {"new section without final newline", "[s]\na=1", "t", "k", "v", "[s]\na=1\n\n[t]\nk=v\n"},
      {"new section in CRLF", "[s]\r\na=1\r\n", "t", "k", "v", "[s]\r\na=1\r\n\r\n[t]\r\nk=v\r\n"},
      {"new section after garbage", "junk", "t", "k", "v", "junk\n\n[t]\nk=v\n"},
      {"BOM kept", "\xEF\xBB\xBF[s]\na=1\n", "s", "a", "2", "\xEF\xBB\xBF[s]\na=2\n"},
  };
  for (const auto& c : cases) {
    IniDocument doc(c.before);
    doc.WriteString(c.section, c.key, c.value);
    EXPECT_EQ(doc.Text(), c.after) << c.what;
    // Looks up after the edit in the same object, so lookups left over from before the edit would
    // show.
    EXPECT_EQ(doc.Get(c.section, c.key), c.value) << c.what;
  }
}

TEST(IniDocumentWrite, TypedWritesReadBack) {
  IniDocument doc;
  doc.WriteInteger("s", "n", -42);
  // INT32_MIN has no positive counterpart in 32 bits, so formatting it by negating first would
  // overflow.
  doc.WriteInteger("s", "m", INT32_MIN);
  doc.WriteBool("s", "si", true);
  doc.WriteBool("s", "no", false);
  EXPECT_EQ(doc.Text(), "[s]\nn=-42\nm=-2147483648\nsi=1\nno=0\n");
  EXPECT_EQ(doc.ReadInteger("s", "m", 0), INT32_MIN);
}

TEST(IniDocumentWrite, RejectsTextThatWouldBreakLines) {
  struct Case {
    std::string section, key, value;
  };
  // Each of these would read back as something else. The value "a\nb=c" would leave k=a and add a
  // key b; "[k" would start a header and ";k" a comment; " k" would lose its blank; "k=x" would
  // split at the first '='; and "s]" would close the header early.
  const Case cases[] = {
      {"s", "k", "a\nb=c"}, {"s", "k", "a\rb"}, {"s", "k", Bytes("a\0b")}, {"s", "", "v"},
      {"s", "k=x", "v"},    {"s", "[k", "v"},   {"s", ";k", "v"},          {"s", " k", "v"},
      {"", "k", "v"},       {"s]", "k", "v"},   {"s\n[t", "k", "v"},
  };
  for (const auto& c : cases) {
    IniDocument doc("[s]\nk=1\n");
    EXPECT_THROW(doc.WriteString(c.section, c.key, c.value), std::invalid_argument)
        << c.section << "/" << c.key;
    // The names and the value must be checked before the text is touched, so that a refused write
    // leaves no partial edit.
    EXPECT_EQ(doc.Text(), "[s]\nk=1\n");
  }
}

// ---------------------------------------------------------------------------------------
// Files

TEST_F(IniFileTest, MissingFileReadsDefaultsAndFirstWriteCreatesIt) {
  // Opening a path where there is no file is no error; the reads below fall back to their
  // defaults.
  IniFile ini(ini_);
  EXPECT_EQ(ini.ReadString("s", "k", "d"), "d");
  EXPECT_EQ(ini.ReadInteger("s", "k", 9), 9);
  EXPECT_FALSE(ini.KeyExists("s", "k"));
  ini.Update([](IniDocument&) {});
  EXPECT_FALSE(fs::exists(ini_)) << "a write that adds nothing creates no file";

  ini.WriteString("s", "k", "v");
  EXPECT_EQ(Slurp(ini_), "[s]\nk=v\n");
  // 0644 is the mode of a new file when the constructor is given none; the second argument used
  // below replaces it.
  EXPECT_EQ(ModeOf(ini_), 0644u);

  const fs::path secreto = dir_ / "secreto.cred";
  IniFile(secreto, 0600).WriteString("s", "k", "v");
  EXPECT_EQ(ModeOf(secreto), 0600u);
}

TEST_F(IniFileTest, RewriteKeepsModeAndOtherBytes) {
  // Mixes CRLF lines, a comment, control bytes and blanks around a value, so a writer that rebuilt
  // the file from its parsed keys would lose something here.
  std::string text = "; hecho a mano\r\n[s]\r\nk=1\r\n";
  text += Bytes("\0\x01\x02\xff basura sin igual\r\n");
  text += "[t]\r\nx = y \r\n";
  Spit(ini_, text);
  ::chmod(ini_.c_str(), 0640);

  IniFile ini(ini_);
  ini.WriteInteger("s", "k", 12345);
  ini.WriteString("t", "nueva", "z");
  std::string expected = text;
  expected.replace(expected.find("k=1"), 3, "k=12345");
  // [t] is the last section and x its last key, so the new key lands at the very end, with the
  // file's CRLF.
  expected += "nueva=z\r\n";
  EXPECT_EQ(Slurp(ini_), expected);
  // The file keeps the 0640 it had, although a new one would get 0644 from this same IniFile.
  EXPECT_EQ(ModeOf(ini_), 0640u);
  EXPECT_EQ(ini.ReadInteger("S", "K", 0), 12345);
}

TEST_F(IniFileTest, UpdateWritesSeveralKeysOrNothing) {
  IniFile ini(ini_);
  ini.Update([](IniDocument& doc) {
    doc.WriteString("a", "uno", "1");
    doc.WriteBool("a", "dos", true);
    doc.WriteInteger("b", "tres", 3);
  });
  EXPECT_EQ(Slurp(ini_), "[a]\nuno=1\ndos=1\n\n[b]\ntres=3\n");

  // The edit is made on the document in memory. The exception passes out of Update before anything
  // is saved, so the file still has uno=1.
  EXPECT_THROW(ini.Update([](IniDocument& doc) {
    doc.WriteString("a", "uno", "cambiado");
    throw std::runtime_error("a medias");
  }),
               std::runtime_error);
  EXPECT_EQ(ini.ReadString("a", "uno", ""), "1");
}

TEST_F(IniFileTest, EveryReadSeesTheFileAsItIsNow) {
  IniFile ini(ini_);
  // Both texts have the same length and may be written within the same clock tick, so an IniFile
  // that kept its content and compared only size or time could miss the change.
  Spit(ini_, "[s]\nk=1\n");
  EXPECT_EQ(ini.ReadInteger("s", "k", 0), 1);
  Spit(ini_, "[s]\nk=2\n");
  EXPECT_EQ(ini.ReadInteger("s", "k", 0), 2);
}

TEST_F(IniFileTest, GarbageAndHugeFilesAreSurvived) {
  // As large as a file may be with room left for the key written below.
  constexpr size_t kCabe = orv::kIniFileMaxSize - 64;
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  std::string binary(kCabe, '\0');
  for (char& c : binary) c = static_cast<char>(rng());
  std::string brackets;
  // Two lines in three are "[[[=", a header that never closes, and the third is "]=[", a key line
  // before any section. The text therefore holds no section at all.
  for (int i = 0; i < 100000; ++i) brackets += (i % 3 ? "[[[=\n" : "]=[\r\n");
  std::string many_keys = "[s]\n";
  for (int i = 0; i < 100000; ++i) many_keys += "x" + std::to_string(i) + "=1\n";
  struct Case {
    std::string text;
    size_t keys_in_s;  // what ReadSection("s") finds
  };
  // In the third row the 6 bytes of "[s]\nk=", the kCabe - 8 digits and the line end add up to
  // kCabe - 1, so the later write still fits.
  const Case cases[] = {
      {binary, 0},
      {std::string(kCabe, 'x'), 0},                         // one endless line
      {"[s]\nk=" + std::string(kCabe - 8, '7') + "\n", 1},  // a number far too long
      {std::string(kCabe, '\0'), 0},                        // NUL bytes only
      {brackets, 0},                                        // endless broken headers
      {std::string(200000, '\n'), 0},                       // blank lines only
      {many_keys, 100000},                                  // a section of endless keys
  };
  for (const auto& [garbage, keys_in_s] : cases) {
    Spit(ini_, garbage);
    IniFile ini(ini_);
    // The key is either absent or, in the row of sevens, out of range, so all rows give the
    // default.
    EXPECT_EQ(ini.ReadInteger("s", "k", -1), -1);
    EXPECT_EQ(ini.ReadSection("s").size(), keys_in_s);
    // Adds at most an end for the last line, a blank line, the header and the key: 22 bytes with
    // LF and 26 with CRLF, within the 64 left free.
    ini.WriteString("nueva", "clave", "valor");
    EXPECT_EQ(ini.ReadString("nueva", "clave", ""), "valor");
    const std::string now = Slurp(ini_);
    // The missing section is added at the end, so the old content must still be there as an exact
    // prefix.
    ASSERT_GE(now.size(), garbage.size());
    EXPECT_EQ(now.compare(0, garbage.size(), garbage), 0) << "the garbage stays as it was";
  }
}

TEST_F(IniFileTest, FileOverTheSizeLimitIsNeitherReadNorWritten) {
  struct Case {
    const char* what;
    std::string text;
    int error;  // of Load
  };
  // A valid file padded with comment lines up to `size` bytes.
  const auto padded = [](size_t size, const std::string& eol) {
    std::string text = "[s]" + eol + "k=v" + eol;
    const std::string comment = ";" + std::string(99, 'c') + eol;
    while (text.size() + comment.size() <= size) text += comment;
    // What is left is shorter than one comment line, so at most 100 blanks with LF, and brings the
    // text to exactly `size`. `size` must be no smaller than the first two lines, or this
    // subtraction would wrap around.
    text += std::string(size - text.size(), ' ');
    return text;
  };
  const Case cases[] = {
      {"at the limit", padded(orv::kIniFileMaxSize, "\n"), 0},
      {"at the limit, CRLF", padded(orv::kIniFileMaxSize, "\r\n"), 0},
      {"one byte over", padded(orv::kIniFileMaxSize + 1, "\n"), EFBIG},
      {"one byte over, CRLF", padded(orv::kIniFileMaxSize + 1, "\r\n"), EFBIG},
      {"far over", padded(4 * orv::kIniFileMaxSize, "\n"), EFBIG},
  };
  for (const auto& c : cases) {
    // Checks the table itself: the rows that expect EFBIG must be exactly those over the limit.
    ASSERT_EQ(c.text.size() > orv::kIniFileMaxSize, c.error == EFBIG) << c.what;
    Spit(ini_, c.text);
    IniFile ini(ini_);
    // Starts at a value that is neither 0 nor an errno, so the comparison below also proves that
    // Load set it.
    int error = -1;
    const IniDocument doc = ini.Load(error);
    EXPECT_EQ(error, c.error) << c.what;
    const bool read = c.error == 0;
    EXPECT_EQ(doc.Get("s", "k"), read ? std::optional<std::string>("v") : std::nullopt) << c.what;
    // The plain reads have no way to report the error: a file over the limit looks to them like a
    // missing one and gives the default.
    EXPECT_EQ(ini.ReadString("s", "k", "def"), read ? "v" : "def") << c.what;
    EXPECT_EQ(ini.SectionExists("s"), read) << c.what;

    if (read) {
      ini.WriteString("s", "k", "w");  // same length: the file stays at the limit
      EXPECT_EQ(ini.ReadString("s", "k", ""), "w") << c.what;
      continue;
    }
    try {
      // Writing must throw where reading falls back quietly. Saving a document loaded as empty
      // would replace the whole file with the one new key.
      ini.WriteString("s", "k", "w");
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_too_large) << c.what;
      EXPECT_NE(std::string(e.what()).find(ini_.string()), std::string::npos) << e.what();
    }
    // Compared inside EXPECT_TRUE so that a failure does not print both texts, which run up to
    // four times the limit.
    EXPECT_TRUE(Slurp(ini_) == c.text) << c.what << ": the refused file stays as it was";
  }
}

// A link at the file's name is never written through: where it leads is not the settings
// file's folder to decide. It is refused with its line; the link and its target stay.
TEST_F(IniFileTest, NeverWritesThroughASymlink) {
  const fs::path real = dir_ / "real.ini";
  Spit(real, "[s]\nk=1\n");
  ::chmod(real.c_str(), 0600);
  fs::create_symlink(real, ini_);
  try {
    IniFile(ini_).WriteString("s", "k", "2");
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "se rechaza " + ini_.string() + ": es un enlace simbólico");
    // The same errno that open() gives for a link when told not to follow it.
    EXPECT_EQ(e.code().value(), ELOOP);
  }
  // A rename onto the name would have turned the link into a plain file, and a write through it
  // would have changed real.ini. The three checks rule out both.
  EXPECT_TRUE(fs::is_symlink(ini_));
  EXPECT_EQ(Slurp(real), "[s]\nk=1\n");
  EXPECT_EQ(ModeOf(real), 0600u);
  // Reading it still follows the link: only writes are refused.
  EXPECT_EQ(IniFile(ini_).ReadString("s", "k", ""), "1");
}

TEST_F(IniFileTest, WriteFailuresThrowWithPathAndReason) {
  // `reason` is the system's text for the expected errno; it must appear in the exception's
  // message next to the path.
  struct Case {
    const char* what;
    fs::path path;
    std::string reason;
  };
  const fs::path file = dir_ / "fichero";
  Spit(file, "x");
  std::vector<Case> cases = {
      {"missing folder", dir_ / "no_existe" / "a.ini", std::strerror(ENOENT)},
      {"folder is a file", file / "a.ini", std::strerror(ENOTDIR)},
  };
  // Root writes into any folder whatever its mode: take a folder no one may write then.
  const fs::path ro = dir_ / "solo_lectura";
  fs::create_directory(ro);
  ::chmod(ro.c_str(), 0555);
  // access() answers for the running user whatever the mode bits say: for root it succeeds even on
  // this 0555 folder, and the branch with /sys is taken.
  if (::access(ro.c_str(), W_OK) != 0) {
    cases.push_back({"read-only folder", ro / "a.ini", std::strerror(EACCES)});
    // This file lies in dir_, where the user may create and rename files, so it could be replaced
    // in spite of its 0444. The refusal has to come from the file's own mode.
    const fs::path ro_file = dir_ / "ro.ini";
    Spit(ro_file, "[s]\nk=1\n");
    ::chmod(ro_file.c_str(), 0444);
    cases.push_back({"read-only file", ro_file, std::strerror(EACCES)});
  } else {
    // Files can't be created in /sys, not even by root, which makes it a folder that refuses every
    // user.
    cases.push_back({"read-only folder",
                     fs::path("/sys") / ("orv_" + std::to_string(::getpid()) + ".ini"),
                     std::strerror(EACCES)});
  }
  for (const auto& c : cases) {
    // exists() is false without throwing also for a path below a plain file, so that row starts
    // with an empty `before` like the one with the missing folder.
    const std::string before = fs::exists(c.path) ? Slurp(c.path) : "";
    try {
      IniFile(c.path).WriteString("s", "k", "v");
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.path.string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    if (fs::exists(c.path)) {
      EXPECT_EQ(Slurp(c.path), before) << c.what;
    }
  }
}

TEST_F(IniFileTest, UnreadableFileIsNeverOverwritten) {
  // A folder standing where the file should be: reads give defaults, writes refuse.
  fs::create_directory(ini_);
  IniFile ini(ini_);
  EXPECT_EQ(ini.ReadString("s", "k", "d"), "d");
  // Reads treat the folder like a missing file, but a write must tell the two apart: with content
  // it could not read, it has nothing to carry over.
  EXPECT_THROW(ini.WriteString("s", "k", "v"), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(ini_));
}

TEST_F(IniFileTest, ConcurrentWritersLoseNoKey) {
  // Each write reads the whole file, changes one key and saves it again. Without a lock around all
  // three steps, a writer could save a text read before the other's last key and so drop that key.
  constexpr int kKeys = 40;
  const auto writer = [this](const std::string& prefix) {
    // Each writer has its own IniFile, so the exclusion must hold between objects and between
    // processes, not just within one object.
    IniFile ini(ini_);
    for (int i = 0; i < kKeys; ++i) ini.WriteInteger("s", prefix + std::to_string(i), i);
  };
  // The round with threads comes first and ends with a join, so its extra thread is gone by the
  // time of the fork.
  for (const bool processes : {false, true}) {
    fs::remove(ini_);
    if (processes) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The child has to leave through _exit on both paths. If it returned or let an exception
        // out, it would run the rest of the test program a second time, and a normal exit would
        // flush output buffers copied from the parent.
        try {
          writer("hijo");
        } catch (...) {
          ::_exit(1);
        }
        ::_exit(0);
      }
      writer("padre");
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // A child stopped by a signal or by an exception has not written all its keys, so there is
      // no point in counting them.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      std::thread other(writer, "hijo");
      writer("padre");
      other.join();
    }
    const IniDocument doc = IniFile(ini_).Load();
    for (int i = 0; i < kKeys; ++i) {
      for (const char* prefix : {"hijo", "padre"}) {
        // -1 is never written, since the values run from 0 to 39, so a lost key can't pass for a
        // stored one.
        EXPECT_EQ(doc.ReadInteger("s", prefix + std::to_string(i), -1), i)
            << prefix << i << (processes ? " (processes)" : " (threads)");
      }
    }
  }
}

TEST_F(IniFileTest, ReaderNeverSeesAHalfWrittenFile) {
  IniFile ini(ini_);
  // The key looked for comes last: a file caught half-written would lack it.
  ini.Update([](IniDocument& doc) {
    doc.WriteString("s", "relleno", "");
    doc.WriteString("s", "fijo", "siempre");
  });
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Writes through an object of its own, so the reader shares nothing with it but the file and
    // its sidecar.
    IniFile w(ini_);
    // Values of very different lengths: a file read mid-write would lose the last key.
    for (int i = 0; i < 300; ++i)
      w.WriteString("s", "relleno", std::string((i % 2) ? 1 : 20000, 'r'));
    done = true;
  });
  int reads = 0, bad = 0;
  while (!done) {
    ++reads;
    // Counted here and checked once after the loop, so that a fault gives one message rather than
    // one for each of many reads.
    if (ini.ReadString("s", "fijo", "") != "siempre") ++bad;
  }
  writer.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_EQ(ini.ReadString("s", "fijo", ""), "siempre");
  // After hundreds of saves only the file and its lock sidecar may remain; a temporary file that
  // was neither renamed nor removed would be listed here.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "prueba.ini" || name == "prueba.ini.lock") << "left behind: " << name;
  }
}

// A read of the file from inside its own Update does not wait for the lock the thread holds.
TEST_F(IniFileTest, ReadInsideItsOwnUpdateDoesNotWait) {
  IniFile ini(ini_);
  ini.WriteString("s", "k", "1");
  // The read inside the callback gets the saved file, still "1", and not the document being
  // edited. Adding "2" makes "12". If the read waited for the lock, this thread would wait for
  // itself and the test would hang.
  ini.Update(
      [&](IniDocument& doc) { doc.WriteString("s", "k", ini.ReadString("s", "k", "") + "2"); });
  EXPECT_EQ(ini.ReadString("s", "k", ""), "12");
}

TEST_F(IniFileTest, SecretFilesAreNarrowedToTheirReaders) {
  using orv::SecretReaders;
  struct Case {
    SecretReaders readers;
    mode_t before;  // 0: no file
    mode_t after;
  };
  // The result is the old mode with the bits beyond the readers' own removed: 0666 & 0640 is 0640,
  // and 0400 & 0600 stays 0400. Bits are never added, so a file already narrower than allowed
  // keeps its mode.
  const Case cases[] = {
      {SecretReaders::kOwner, 0, 0600},
      {SecretReaders::kOwner, 0644, 0600},
      {SecretReaders::kOwner, 0640, 0600},
      {SecretReaders::kOwner, 0400, 0400},  // narrower: kept
      {SecretReaders::kOwnerAndGroup, 0, 0640},
      {SecretReaders::kOwnerAndGroup, 0600, 0600},  // narrower: kept
      {SecretReaders::kOwnerAndGroup, 0640, 0640},
      {SecretReaders::kOwnerAndGroup, 0644, 0640},
      {SecretReaders::kOwnerAndGroup, 0660, 0640},  // the group never writes
      {SecretReaders::kOwnerAndGroup, 0666, 0640},
  };
  for (const Case& c : cases) {
    std::ostringstream what;
    what << "readers " << static_cast<int>(c.readers) << ", mode 0" << std::oct << c.before;
    fs::remove(ini_);
    // The sidecar goes too, so that the mode checked below comes from this row and not from an
    // earlier one.
    fs::remove(ini_.string() + ".lock");
    if (c.before != 0) {
      Spit(ini_, "[bbdd]\nclave=x\n");
      ::chmod(ini_.c_str(), c.before);
    }
    IniFile ini = orv::SecretIniFile(ini_, c.readers);
    if (c.before != 0) {
      // Checked with no read or write in between: SecretIniFile itself narrows an existing file.
      EXPECT_EQ(ModeOf(ini_), c.after) << what.str();
      continue;
    }
    // With no file there is nothing to narrow; the mode shows only once the first write has
    // created the file and its sidecar.
    ini.WriteString("bbdd", "clave", "y");
    EXPECT_EQ(ModeOf(ini_), c.after) << what.str();
    EXPECT_EQ(ModeOf(ini_.string() + ".lock"), c.after) << what.str() << ": the lock sidecar";
  }
}

// A file of secrets is this user's: another user's is refused, but for a reader of the group,
// who takes it as it is when it is open to no more than its readers. Nothing is changed in it.
TEST_F(IniFileTest, AnotherUsersSecretFileIsOnlyReadByTheGroup) {
  using orv::SecretReaders;
  // Giving a file to another uid with chown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
  const struct {
    SecretReaders readers;
    mode_t mode;
    bool read;  // else refused
  } cases[] = {
      {SecretReaders::kOwner, 0600, false},
      {SecretReaders::kOwnerAndGroup, 0640, true},
      {SecretReaders::kOwnerAndGroup, 0600, true},
      {SecretReaders::kOwnerAndGroup, 0644, false},
  };
  for (const auto& c : cases) {
    std::ostringstream what;
    what << "readers " << static_cast<int>(c.readers) << ", mode 0" << std::oct << c.mode;
    SCOPED_TRACE(what.str());
    Spit(ini_, "[bbdd]\nclave=x\n");
    ASSERT_EQ(::chmod(ini_.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(ini_.c_str(), 4242, 4242), 0);
    if (c.read) {
      IniFile ini = orv::SecretIniFile(ini_, c.readers);
      EXPECT_EQ(ini.ReadString("bbdd", "clave", ""), "x");
      // Only its owner writes it.
      try {
        // The test runs as root, whom the system would let write here. The refusal must come from
        // comparing the owner, not from a failed open.
        ini.WriteString("bbdd", "clave", "y");
        ADD_FAILURE() << "written";
      } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "se rechaza " + ini_.string() + ": pertenece a otro usuario (uid 4242)");
      }
    } else {
      // 0644 is refused here, while an own file with that mode would be narrowed to 0640. The
      // exception comes from SecretIniFile itself, before any read.
      EXPECT_THROW(orv::SecretIniFile(ini_, c.readers), orv::RefusedFile);
    }
    // Holds for the accepted and the refused rows alike: neither the read nor the failed write may
    // touch mode, owner or content.
    const struct stat st = StatOf(ini_);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(Slurp(ini_), "[bbdd]\nclave=x\n");
  }
}

// The lock sidecar gets the file's mode whatever the umask: the service's 0027 or an
// operator's 0077 would otherwise keep the other program from opening it.
TEST_F(IniFileTest, NewFileAndSidecarTakeTheirModeWhateverTheUmask) {
  // Under this umask a file simply opened with 0664 would get 0664 & ~0077 = 0600. The umask
  // belongs to the whole process, so it is put back at once for the tests that follow.
  const mode_t before = ::umask(0077);
  IniFile(ini_, orv::kGroupWritableIniMode).WriteString("s", "k", "v");
  ::umask(before);
  EXPECT_EQ(ModeOf(ini_), 0664u);
  EXPECT_EQ(ModeOf(ini_.string() + ".lock"), 0664u);
}

// The program folder as installed: root's, group-writable for the service's group, with the
// setgid and sticky bits; the file another member's. In such a folder no one may rename over
// another user's file, so a member rewrites it in place.
class StickyFolderTest : public IniFileTest {
 protected:
  static constexpr uid_t kMember = 65534;   // the one who writes
  static constexpr gid_t kGroup = 65534;    // the service's group
  static constexpr uid_t kOwnerUid = 4242;  // the file's owner, another member

  void SetUp() override {
    // The base part comes first because it creates dir_, in which the folder is made.
    IniFileTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    folder_ = dir_ / "programa";
    fs::create_directory(folder_);
    // The children run as other users and must be able to pass through dir_ to reach the folder,
    // whatever umask it was created under.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder_.c_str(), 0, kGroup), 0);
    // The setgid bit gives files created here the folder's group. The sticky bit lets only a
    // file's owner, the folder's owner or root rename over it or remove it.
    ASSERT_EQ(::chmod(folder_.c_str(), 03775), 0);
    file_ = folder_ / "VisorEventos.ini";
    lock_ = file_.string() + ".lock";
  }

  // A file of kOwnerUid's with `mode`, and its lock sidecar as its owner's umask 0027 made it.
  void Place(const std::string& text, mode_t mode) {
    Spit(file_, text);
    ASSERT_EQ(::chown(file_.c_str(), kOwnerUid, kGroup), 0);
    ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
    // With 0640 the group can open the sidecar only for reading, so a member must be able to take
    // the lock without write access to it.
    Spit(lock_, "");
    ASSERT_EQ(::chown(lock_.c_str(), kOwnerUid, kGroup), 0);
    ASSERT_EQ(::chmod(lock_.c_str(), 0640), 0);
  }

  fs::path folder_, file_, lock_;
};

TEST_F(StickyFolderTest, AMemberRewritesAnotherMembersFileInPlace) {
  Place("; del operador\n[general]\nservidor=localhost\nruta_datos=data.fdb\n", 0664);
  // Kept to show afterwards whether the file was rewritten or replaced.
  const ino_t inode = StatOf(file_).st_ino;
  const std::string long_value(5000, 'x');
  const std::string outcome = ChildAs(kMember, kGroup, [&] {
                                IniFile ini(file_);
                                // The file first grows by some 5000 bytes and then shrinks below
                                // that. If the second save did not cut the file, the end of the
                                // long text would be left behind the new one.
                                ini.WriteString("general", "servidor", long_value);  // longer
                                ini.Update([](IniDocument& doc) {  // shorter: the tail is cut
                                  doc.WriteString("general", "servidor", "otro");
                                  doc.WriteString("bbdd", "usuario", "ORV_VISOR");
                                });
                              }).Wait();
  // Wait() passes on what went wrong in the child, so a failure prints the reason itself.
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(Slurp(file_),
            "; del operador\n[general]\nservidor=otro\nruta_datos=data.fdb\n\n[bbdd]\n"
            "usuario=ORV_VISOR\n");
  const struct stat st = StatOf(file_);
  EXPECT_EQ(st.st_ino, inode) << "rewritten, not replaced";
  EXPECT_EQ(st.st_uid, kOwnerUid);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(Nombres(folder_),
            (std::vector<std::string>{"VisorEventos.ini", "VisorEventos.ini.lock"}))
      << "no temporary file is left";

  // Its owner still replaces it whole, by rename.
  ASSERT_EQ(
      ChildAs(kOwnerUid, kGroup, [&] { IniFile(file_).WriteString("general", "k", "1"); }).Wait(),
      "");
  // A replacement is made while the old file still exists, so the two can't have the same inode
  // number.
  EXPECT_NE(StatOf(file_).st_ino, inode);
  EXPECT_EQ(IniFile(file_).ReadString("general", "k", ""), "1");
  EXPECT_EQ(ModeOf(file_), 0664u);
}

// The service replaces its own file shared with the operators (their group, not its own):
// the new file keeps that group, which the service may give as a member of it. So does a
// member replacing another user's file.
TEST_F(StickyFolderTest, AReplacedFileKeepsItsGroup) {
  // Differs from kGroup, which the setgid folder gives to new files. The replacement therefore
  // keeps this group only if it is set on purpose.
  constexpr gid_t kOperators = 4243;
  const fs::path cred = folder_ / "VisorEventos.cred";
  Spit(cred, "[bbdd]\nclave=vieja\n");
  ASSERT_EQ(::chown(cred.c_str(), kOwnerUid, kOperators), 0);
  ASSERT_EQ(::chmod(cred.c_str(), 0640), 0);
  const ino_t inode = StatOf(cred).st_ino;
  // The child's main group is kGroup; kOperators is passed as an additional one, which is what
  // allows a user other than root to give a file of its own to that group.
  EXPECT_EQ(ChildAs(kOwnerUid, kGroup,
                    [&] {
                      orv::SecretIniFile(cred, orv::SecretReaders::kOwnerAndGroup)
                          .WriteString("bbdd", "clave", "nueva");
                    },
                    {kOperators})
                .Wait(),
            "");
  const struct stat st = StatOf(cred);
  EXPECT_NE(st.st_ino, inode) << "replaced, not rewritten";
  EXPECT_EQ(st.st_uid, kOwnerUid);
  EXPECT_EQ(st.st_gid, kOperators);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Slurp(cred), "[bbdd]\nclave=nueva\n");

  // Where the folder lets a member replace another user's file (no sticky bit), the new file
  // is the writer's, but stays in the group it was shared with.
  ASSERT_EQ(::chmod(folder_.c_str(), 02775), 0);
  Place("[general]\nk=1\n", 0664);
  // Place() left the file in kGroup, the group a new file would get here anyway, so it is moved to
  // kOperators to make the check on st_gid mean something.
  ASSERT_EQ(::chown(file_.c_str(), kOwnerUid, kOperators), 0);
  EXPECT_EQ(ChildAs(kMember, kGroup, [&] { IniFile(file_).WriteString("general", "k", "2"); },
                    {kOperators})
                .Wait(),
            "");
  const struct stat replaced = StatOf(file_);
  // The new owner shows that the file was replaced; rewritten in place it would still belong to
  // kOwnerUid.
  EXPECT_EQ(replaced.st_uid, kMember);
  EXPECT_EQ(replaced.st_gid, kOperators);
  EXPECT_EQ(replaced.st_mode & 07777, 0664u);
  EXPECT_EQ(Slurp(file_), "[general]\nk=2\n");
}

TEST_F(StickyFolderTest, AFileTheMemberMayNotWriteStaysAsItWas) {
  const std::string text = "[general]\nservidor=localhost\n";
  // Under 0644 the group may only read. The sticky bit rules out the rename and the mode rules out
  // a write in place, so neither way is open to the member.
  Place(text, 0644);
  const std::string outcome = ChildAs(kMember, kGroup, [&] {
                                IniFile(file_).WriteString("general", "servidor", "otro");
                              }).Wait();
  // The text that comes back from the child must name the file and the system's reason, as the
  // exception does within one process.
  EXPECT_NE(outcome.find(file_.string()), std::string::npos) << outcome;
  EXPECT_NE(outcome.find(std::strerror(EACCES)), std::string::npos) << outcome;
  EXPECT_EQ(Slurp(file_), text);
  // The group may create files in this folder, so a temporary file made before the refusal would
  // still be here if it had not been removed.
  EXPECT_EQ(Nombres(folder_),
            (std::vector<std::string>{"VisorEventos.ini", "VisorEventos.ini.lock"}));
}

// The umask is changed inside the child and ends with it, so there is nothing to restore in the
// test program.
TEST_F(StickyFolderTest, AMemberCreatesFilesTheOthersMayWrite) {
  // No file and no sidecar yet, and an operator's strict umask.
  const std::string outcome =
      ChildAs(kMember, kGroup, [&] {
        ::umask(0077);
        IniFile(file_, orv::kGroupWritableIniMode).WriteString("general", "servidor", "localhost");
      }).Wait();
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(ModeOf(file_), 0664u);
  // The sidecar needs the shared mode as much as the file: made under umask 0077 without
  // correction it would be 0600, and the next member could not open it to take the lock.
  EXPECT_EQ(ModeOf(lock_), 0664u);
  EXPECT_EQ(StatOf(file_).st_gid, kGroup) << "the folder's setgid bit";
  // Another member writes it in turn.
  EXPECT_EQ(
      ChildAs(kOwnerUid, kGroup, [&] { IniFile(file_).WriteString("general", "servidor", "otro"); })
          .Wait(),
      "");
  EXPECT_EQ(IniFile(file_).ReadString("general", "servidor", ""), "otro");
}

TEST_F(StickyFolderTest, ReaderNeverSeesAFileRewrittenInPlaceHalfDone) {
  // Builds the only texts the file may hold: n is 0 at the start, and 20000 or 1 after a save.
  const auto text = [](size_t n) {
    return "[s]\nrelleno=" + std::string(n, 'r') + "\nfijo=siempre\n";
  };
  Place(text(0), 0664);
  // Lengths far apart: a file read before it is cut, or mid-write, is none of these texts.
  ChildAs writer(kMember, kGroup, [&] {
    IniFile w(file_);
    for (int i = 0; i < 80; ++i)
      w.WriteString("s", "relleno", std::string((i % 2) ? 1 : 20000, 'r'));
  });
  // An in-place write passes through mixed states on disk, which a rename does not, so this reader
  // has to be kept out until the save is complete.
  const IniFile ini(file_);
  int reads = 0, bad = 0;
  bool running = true;
  while (running) {
    // Asked before the read and not after it, so the loop makes one more read once the writer has
    // ended, and at least one in any case.
    running = writer.Running();
    const std::string now = ini.Load().Text();
    ++reads;
    if (now != text(0) && now != text(1) && now != text(20000)) ++bad;
  }
  EXPECT_EQ(writer.Wait(), "");
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  // The last round is i = 79, which is odd and writes a single 'r'.
  EXPECT_EQ(Slurp(file_), text(1));
  EXPECT_EQ(StatOf(file_).st_uid, kOwnerUid) << "written in place";
}

}  // namespace
