/*
 * Reads the fields of AT answer lines through TCamposAT and checks both what is read and where the
 * position stays afterwards. Siguiente moves to the next line with a given prefix; the typed reads
 * then take one field each, or fail and leave the position alone, so a caller can try one kind
 * after another. Campos does just that and turns a whole line into a short text, which the first
 * table compares. The second table and the single tests cover skipping, lists and the end of the
 * lines.
 */
#include "service/modem/campos_at.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The iterator keeps a pointer to the lines: a temporary vector would leave it dangling.
static_assert(!std::is_constructible_v<TCamposAT, std::vector<std::string>&&>);

// Every field of the line after "+X:" as the iterator reads it, tried in this order: n:<number>,
// q:<quoted text>, "(" ... ")" for a list, u:<unquoted text>; "!" and the rest of the line
// where nothing could be read.
std::string Campos(const std::string& linea) {
  const std::vector<std::string> lineas = {linea};
  TCamposAT campos(lineas);
  if (!campos.Siguiente("+X:")) return "no line";
  std::string r;
  const auto anota = [&r](const std::string& t) { r += (r.empty() ? "" : " ") + t; };
  // Lists opened and not yet closed.
  int nivel = 0;
  for (;;) {
    int n;
    std::string s;
    // HayMas is false at the end of the line and also at the end of the current list, and nivel
    // tells the two apart. At 0 the line is done; above 0 the list has to close. "(1,2" cannot, so
    // it gives "( n:1 n:2 !" with nothing after the mark, and "(1)x,2" stops at ")x,2" because
    // text follows the parenthesis.
    if (!campos.HayMas()) {
      if (nivel == 0) break;
      if (!campos.CerrarLista()) {
        anota("!" + std::string(campos.Resto()));
        break;
      }
      --nivel;
      anota(")");
    } else if (campos.Numero(n)) {
      anota("n:" + std::to_string(n));
    } else if (campos.Texto(s)) {
      anota("q:" + s);
    } else if (campos.AbrirLista()) {
      ++nivel;
      anota("(");
    } else if (campos.TextoSinComillas(s)) {
      // Tried last because it takes digits too: 2147483648 does not fit an int, fails as a number
      // and arrives here as u:2147483648. Tried earlier, it would hide every number.
      anota("u:" + s);
    } else {
      anota("!" + std::string(campos.Resto()));
      break;
    }
  }
  return r;
}

struct CasoCampos {
  const char* nombre;
  std::string linea;
  std::string campos;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const CasoCampos& c, std::ostream* os) {
  *os << c.nombre;
}

class CamposDeUnaLinea : public testing::TestWithParam<CasoCampos> {};

TEST_P(CamposDeUnaLinea, ReadsEachFieldAsItIs) {
  EXPECT_EQ(Campos(GetParam().linea), GetParam().campos) << GetParam().linea;
}

// A number must fill its whole field and fit an int, so "2a", "+5" and "1 2" come out as u:. A
// quoted text must be closed and followed by a comma or an end; otherwise the read stops and the
// rest shows after "!". NulInside gives its length, 8, on both sides, since a string built from a
// plain literal would end at the NUL. The lambda's names become part of the test names, so they
// must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    TCamposAT, CamposDeUnaLinea,
    testing::Values(
        CasoCampos{"Numbers", "+X: 1,22,333", "n:1 n:22 n:333"}, CasoCampos{"NoFields", "+X:", ""},
        CasoCampos{"OnlyBlanks", "+X:   ", ""},
        CasoCampos{"NoBlankAfterPrefix", "+X:7,8", "n:7 n:8"},
        CasoCampos{"BlanksAroundFieldsIgnored", "+X:  1 ,\t\"a\" ,  b c  ", "n:1 q:a u:b c"},
        CasoCampos{"QuotedCommasStayInside", "+X: 1,\"a,b\",\"\",c", "n:1 q:a,b q: u:c"},
        CasoCampos{"EmptyFieldsInTheMiddle", "+X: 1,,3", "n:1 u: n:3"},
        CasoCampos{"EmptyFirstField", "+X: ,128", "u: n:128"},
        CasoCampos{"TrailingCommaLeavesAnEmptyField", "+X: 1,", "n:1 u:"},
        CasoCampos{"NegativeNumber", "+X: -5,0", "n:-5 n:0"},
        CasoCampos{"LeadingZeros", "+X: 007", "n:7"},
        CasoCampos{"NotQuiteANumber", "+X: 2a,+5,-,0x1F,1 2", "u:2a u:+5 u:- u:0x1F u:1 2"},
        CasoCampos{"TwelveDigitsAreNoNumber", "+X: 999999999999,1", "u:999999999999 n:1"},
        CasoCampos{"IntLimits", "+X: 2147483647,-2147483648", "n:2147483647 n:-2147483648"},
        CasoCampos{"PastIntLimits", "+X: 2147483648,-2147483649", "u:2147483648 u:-2147483649"},
        CasoCampos{"QuotedNumberIsText", "+X: \"20\",0", "q:20 n:0"},
        CasoCampos{"UnterminatedQuote", "+X: 1,\"600111222", "n:1 !\"600111222"},
        CasoCampos{"GarbageAfterClosingQuote", "+X: \"a\"b,1", "!\"a\"b,1"},
        CasoCampos{"ClosingParenthesisOutsideAListIsText", "+X: 1),2", "u:1) n:2"},
        CasoCampos{"Lists", "+X: (\"SC\",0),(\"PN\",1)", "( q:SC n:0 ) ( q:PN n:1 )"},
        CasoCampos{"ListWithBlanks", "+X: ( \"SC\" , 0 ) , 5", "( q:SC n:0 ) n:5"},
        CasoCampos{"NestedLists", "+X: ((1,2),3),4", "( ( n:1 n:2 ) n:3 ) n:4"},
        CasoCampos{"EmptyList", "+X: ()", "( )"},
        CasoCampos{"ListEndingInAnEmptyField", "+X: (1,)", "( n:1 u: )"},
        CasoCampos{"ListNeverClosed", "+X: (1,2", "( n:1 n:2 !"},
        CasoCampos{"GarbageAfterAList", "+X: (1)x,2", "( n:1 !)x,2"},
        CasoCampos{"ControlCharactersAndHighBytes", "+X: \x01\xff,2", "u:\x01\xff n:2"},
        CasoCampos{"NulInside", std::string("+X: 1\0,2", 8), std::string("u:1\0 n:2", 8)}),
    [](const testing::TestParamInfo<CasoCampos>& i) { return std::string(i.param.nombre); });

TEST(TCamposAT, SiguienteFindsOnlyLinesThatBeginWithThePrefix) {
  const std::vector<std::string> lineas = {
      "+CMTI: \"SM\",3", " +CLCC: 9,1,4,0,0", "+CLC: 8", "+CLCC: 1,1,4,0,0", "RING",
      "+CLCC:2,0,2,0,0",
  };
  TCamposAT campos(lineas);
  int id = 0;
  // Passes over three near misses: another prefix, the right one after a leading blank, and the
  // shorter "+CLC:". An id of 9 or 8 below would mean that one of them was taken.
  ASSERT_TRUE(campos.Siguiente("+CLCC:"));
  EXPECT_EQ(campos.Linea(), "+CLCC: 1,1,4,0,0");
  EXPECT_EQ(campos.Resto(), "1,1,4,0,0");  // past the prefix and the blank
  EXPECT_TRUE(campos.Numero(id));
  EXPECT_EQ(id, 1);
  // The fields 1,4,0,0 of the current line are still unread; they are dropped and the search goes
  // on from the line after it, past RING.
  ASSERT_TRUE(campos.Siguiente("+CLCC:"));
  EXPECT_TRUE(campos.Numero(id));
  EXPECT_EQ(id, 2);
  EXPECT_FALSE(campos.Siguiente("+CLCC:"));
  // Past the last line nothing is read.
  std::string s;
  EXPECT_FALSE(campos.HayMas());
  EXPECT_FALSE(campos.Numero(id));
  EXPECT_FALSE(campos.TextoSinComillas(s));
  EXPECT_FALSE(campos.Saltar());
  EXPECT_EQ(campos.Resto(), "");
  EXPECT_EQ(campos.Linea(), "");
  // An empty prefix fits any line, so this fails only because no lines are left.
  EXPECT_FALSE(campos.Siguiente(""));
}

TEST(TCamposAT, EmptyPrefixTakesEveryLineInTurn) {
  const std::vector<std::string> lineas = {"Hola", "", "OK"};
  TCamposAT campos(lineas);
  std::vector<std::string> vistas;
  while (campos.Siguiente("")) vistas.emplace_back(campos.Linea());
  // The empty line in the middle is handed out like the others, so it does not end the loop early.
  EXPECT_EQ(vistas, lineas);
}

TEST(TCamposAT, NoLinesAtAll) {
  const std::vector<std::string> lineas;
  TCamposAT campos(lineas);
  int n;
  // With no current line the reads fail instead of touching memory that is not there.
  EXPECT_FALSE(campos.Numero(n));
  EXPECT_FALSE(campos.AbrirLista());
  EXPECT_FALSE(campos.CerrarLista());
  EXPECT_FALSE(campos.Siguiente(""));
}

TEST(TCamposAT, AFailedReadKeepsThePosition) {
  const std::vector<std::string> lineas = {"+X: \"20\",abc,(1,2),7"};
  TCamposAT campos(lineas);
  ASSERT_TRUE(campos.Siguiente("+X:"));
  int n = -1;
  std::string s;
  EXPECT_FALSE(campos.Numero(n));
  EXPECT_EQ(n, -1);  // untouched
  EXPECT_FALSE(campos.TextoSinComillas(s));
  EXPECT_FALSE(campos.AbrirLista());
  EXPECT_FALSE(campos.CerrarLista());
  EXPECT_EQ(campos.Resto(), "\"20\",abc,(1,2),7");
  ASSERT_TRUE(campos.Texto(s));
  EXPECT_EQ(s, "20");
  // Reading "20" also passed the comma, so the position is at abc, which is neither quoted nor a
  // number.
  EXPECT_FALSE(campos.Texto(s));
  EXPECT_FALSE(campos.Numero(n));
  EXPECT_EQ(campos.Resto(), "abc,(1,2),7");
  ASSERT_TRUE(campos.Saltar());
  ASSERT_TRUE(campos.Saltar());  // the whole list
  ASSERT_TRUE(campos.Numero(n));
  // Had the second skip stopped inside the list, this would be 1 or 2.
  EXPECT_EQ(n, 7);
  EXPECT_FALSE(campos.HayMas());
  EXPECT_FALSE(campos.Saltar());
}

struct CasoSaltar {
  const char* nombre;
  const char* linea;
  int saltos;         // Saltar() calls that succeed in a row
  const char* resto;  // what is left after them
};

void PrintTo(const CasoSaltar& c, std::ostream* os) {
  *os << c.nombre;
}

class SaltarCampos : public testing::TestWithParam<CasoSaltar> {};

TEST_P(SaltarCampos, PassesOverWholeFields) {
  const CasoSaltar& c = GetParam();
  const std::vector<std::string> lineas = {c.linea};
  TCamposAT campos(lineas);
  ASSERT_TRUE(campos.Siguiente("+X:"));
  // The loop ends at the end of the line or at a field that cannot be passed, and resto tells
  // which: "1,\"abc" allows one skip and leaves "\"abc" in place.
  int saltos = 0;
  while (campos.Saltar()) ++saltos;
  EXPECT_EQ(saltos, c.saltos);
  EXPECT_EQ(campos.Resto(), c.resto);
}

// In "(1,(2,\")\")),9" the quoted parenthesis must not count as a closing one: the nested list is
// one field and 9 the second, so two skips succeed.
INSTANTIATE_TEST_SUITE_P(
    TCamposAT, SaltarCampos,
    testing::Values(CasoSaltar{"Plain", "+X: 1,a b,2", 3, ""},
                    CasoSaltar{"QuotedWithCommas", "+X: \"a,b\",1", 2, ""},
                    CasoSaltar{"EmptyFields", "+X: ,,1", 3, ""},
                    CasoSaltar{"ListWithQuotedParenthesis", "+X: (1,(2,\")\")),9", 2, ""},
                    CasoSaltar{"UnterminatedQuote", "+X: 1,\"abc", 1, "\"abc"},
                    CasoSaltar{"ListNeverClosed", "+X: 1,(2,3", 1, "(2,3"},
                    CasoSaltar{"GarbageAfterQuote", "+X: \"a\"b,1", 0, "\"a\"b,1"},
                    CasoSaltar{"Nothing", "+X:", 0, ""}),
    [](const testing::TestParamInfo<CasoSaltar>& i) { return std::string(i.param.nombre); });

TEST(TCamposAT, ListsAreReadFieldByField) {
  // WAVECOM's AT+CLCK? answer.
  const std::vector<std::string> lineas = {
      "+CLCK:(\"PS\",0),(\"SC\",1),(\"FD\",0),(\"PN\",0),(\"PU\",0),(\"PP\",0),(\"PC\",0)"};
  TCamposAT campos(lineas);
  ASSERT_TRUE(campos.Siguiente("+CLCK:"));
  std::vector<std::string> leidas;
  // CerrarLista also passes the comma after the list, so the next turn finds "(" again; after the
  // seventh list the open fails and ends the loop.
  while (campos.AbrirLista()) {
    std::string fac;
    int estado;
    ASSERT_TRUE(campos.Texto(fac));
    ASSERT_TRUE(campos.Numero(estado));
    // False although more lists follow on the line: inside a list, HayMas looks no further than
    // its end.
    EXPECT_FALSE(campos.HayMas());  // the list ends here
    ASSERT_TRUE(campos.CerrarLista());
    leidas.push_back(fac + "=" + std::to_string(estado));
  }
  EXPECT_EQ(leidas,
            (std::vector<std::string>{"PS=0", "SC=1", "FD=0", "PN=0", "PU=0", "PP=0", "PC=0"}));
  EXPECT_FALSE(campos.HayMas());
  EXPECT_FALSE(campos.CerrarLista());  // none open
}

}  // namespace
