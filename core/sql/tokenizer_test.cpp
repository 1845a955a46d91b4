/*
 * Pins how scripts in each query language are cut into tokens, and that reading them whole, in
 * batches or one by one gives the same result. The table tests turn tokens into pairs of kind and
 * text through one helper, compare them with a written list, and print the actual cut when a row
 * fails. The coverage test works on raw byte offsets instead, over a fixed set of awkward texts in
 * every flavor. The batch tests take the list from the one-shot functions as their reference, so
 * they rely on the table tests for its correctness.
 */
#include "core/sql/tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace cv {
namespace {

using Piece = std::pair<TokenKind, std::string>;

constexpr TokenKind S = TokenKind::space;
// Also the kind of the opening and closing marks of a MySQL executable comment, though not of the
// text between them.
constexpr TokenKind C = TokenKind::comment;
// Operators and variables count as words where the language has them: "$match" in MongoDB,
// "@@ROWCOUNT" in SQL Server.
constexpr TokenKind W = TokenKind::word;
// What counts as an identifier quote depends on the flavor: text in double quotes is Q in
// ClickHouse but L in MySQL.
constexpr TokenKind Q = TokenKind::quoted_ident;
// Also covers dollar-quoted bodies and, in MongoDB, text in backquotes.
constexpr TokenKind L = TokenKind::string_lit;
// A sign stays outside the number: "-1" is Y then N, and "1e+5" is the three pieces "1e", "+",
// "5".
constexpr TokenKind N = TokenKind::number;
// The same byte can be a parameter in one flavor and a plain symbol in another: "?" is P in MySQL
// and Y in PostgreSQL.
constexpr TokenKind P = TokenKind::param;
// Under the client rules this is whatever separates statements: a custom delimiter such as "$$",
// or a whole DELIMITER line.
constexpr TokenKind SEMI = TokenKind::semicolon;
constexpr TokenKind OPEN = TokenKind::open_paren;
constexpr TokenKind CLOSE = TokenKind::close_paren;
// Holds one byte per token, so "--" in MongoDB, where it opens no comment, is two of these. A ";"
// also becomes one while another delimiter is in force.
constexpr TokenKind Y = TokenKind::symbol;

// Copies each token's text into a string of its own, so the result does not depend on `text`
// staying alive. ScriptRules::client goes through tokenize_script, and the default through
// tokenize_sql, which reads DELIMITER as an ordinary word.
std::vector<Piece> pieces(std::string_view text, Flavor flavor, ScriptRules rules = ScriptRules::language) {
  std::vector<Piece> out;
  const auto tokens = rules == ScriptRules::client ? tokenize_script(text, flavor) : tokenize_sql(text, flavor);
  for (const Token& t : tokens) out.emplace_back(t.kind, std::string(token_text(text, t)));
  return out;
}

// Writes each piece as the kind's number and its text in brackets, for failure messages: "f(" in
// PostgreSQL becomes "2[f] 8[(] ". The numbers are those of TokenKind, which has no text form of
// its own.
std::string describe(const std::vector<Piece>& ps) {
  std::string out;
  for (const auto& [kind, text] : ps) out += std::to_string(static_cast<int>(kind)) + "[" + text + "] ";
  return out;
}

// Rows fill this by position, so reordering the fields breaks the tables. The name only labels a
// failing row.
struct Case {
  const char* name;
  Flavor flavor;
  std::string text;
  std::vector<Piece> expected;
};

// Runs under the language rules alone; the commands of the mysql client have a test of their own
// below.
TEST(Tokenizer, CutsEachLanguageByItsRules) {
  const Case cases[] = {
      {"empty text", Flavor::postgres, "", {}},
      {"blanks only", Flavor::postgres, " \t\r\n\f", {{S, " \t\r\n\f"}}},
      {"punctuation", Flavor::postgres, "f(a);", {{W, "f"}, {OPEN, "("}, {W, "a"}, {CLOSE, ")"}, {SEMI, ";"}}},
      {"numbers", Flavor::postgres, "0x1Fg 1.5 1_000 1e5 1e+5",
       {{N, "0x1F"}, {W, "g"}, {S, " "}, {N, "1.5"}, {S, " "}, {N, "1_000"}, {S, " "}, {N, "1e5"},
        {S, " "}, {N, "1e"}, {Y, "+"}, {N, "5"}}},
      {"vertical tab is no blank", Flavor::postgres, "a\vb", {{W, "a"}, {Y, "\v"}, {W, "b"}}},
      {"unterminated string", Flavor::postgres, "'abc", {{L, "'abc"}}},
      {"doubled quote", Flavor::postgres, "'it''s' x", {{L, "'it''s'"}, {S, " "}, {W, "x"}}},
      {"no backslash escape by default", Flavor::postgres, "'a\\' b", {{L, "'a\\'"}, {S, " "}, {W, "b"}}},
      {"non-ASCII words", Flavor::postgres, "caf\xC3\xA9;", {{W, "caf\xC3\xA9"}, {SEMI, ";"}}},
      {"word continues over $", Flavor::postgres, "a$b", {{W, "a$b"}}},

      // PostgreSQL family: $n, dollar quotes, E strings, nesting comments.
      {"postgres dollar forms", Flavor::postgres, "SELECT $1, $tag$ a;b $tag$, $x",
       {{W, "SELECT"}, {S, " "}, {P, "$1"}, {Y, ","}, {S, " "}, {L, "$tag$ a;b $tag$"}, {Y, ","},
        {S, " "}, {Y, "$"}, {W, "x"}}},
      {"postgres empty tag", Flavor::postgres, "$$a$b$$;", {{L, "$$a$b$$"}, {SEMI, ";"}}},
      {"postgres unterminated dollar quote", Flavor::postgres, "$f$ body", {{L, "$f$ body"}}},
      {"postgres tag must match", Flavor::postgres, "$a$ x $b$ y $a$", {{L, "$a$ x $b$ y $a$"}}},
      {"postgres nested comment", Flavor::postgres, "/* a /* b */ c */ x",
       {{C, "/* a /* b */ c */"}, {S, " "}, {W, "x"}}},
      {"postgres E string", Flavor::postgres, "E'a\\'b' e'x'", {{L, "E'a\\'b'"}, {S, " "}, {L, "e'x'"}}},
      {"postgres line comment keeps the newline out", Flavor::postgres, "--c\nx",
       {{C, "--c"}, {S, "\n"}, {W, "x"}}},
      {"postgres has no ? parameters", Flavor::postgres, "?", {{Y, "?"}}},
      {"duckdb ? and $n", Flavor::duckdb, "? $2", {{P, "?"}, {S, " "}, {P, "$2"}}},
      {"vertica dollar quote", Flavor::vertica, "$x$;$x$", {{L, "$x$;$x$"}}},

      // MySQL: backslash escapes, "--" needs a blank, # comments, backticks.
      {"mysql plain block comment", Flavor::mysql, "/* a /* b */ c */ x",
       {{C, "/* a /* b */"}, {S, " "}, {W, "c"}, {S, " "}, {Y, "*"}, {Y, "/"}, {S, " "}, {W, "x"}}},
      {"mysql --x is arithmetic", Flavor::mysql, "--x", {{Y, "-"}, {Y, "-"}, {W, "x"}}},
      {"mysql -- comment", Flavor::mysql, "-- x\ny", {{C, "-- x"}, {S, "\n"}, {W, "y"}}},
      {"mysql final --", Flavor::mysql, "a --", {{W, "a"}, {S, " "}, {C, "--"}}},
      {"mysql escapes", Flavor::mysql, "'a\\'b' \"c\\\"d\"", {{L, "'a\\'b'"}, {S, " "}, {L, "\"c\\\"d\""}}},
      {"mysql backslash at the end", Flavor::mysql, "'a\\", {{L, "'a\\"}}},
      {"mysql backticks double", Flavor::mysql, "`a``b` #c\nx", {{Q, "`a``b`"}, {S, " "}, {C, "#c"}, {S, "\n"}, {W, "x"}}},
      {"mysql ?", Flavor::mysql, "?", {{P, "?"}}},

      // SQL Server: @names, #temp tables, brackets, nesting comments.
      {"sqlserver names", Flavor::sqlserver, "@p1 @P12 @name @@ROWCOUNT @ @p @p1x #tmp",
       {{P, "@p1"}, {S, " "}, {P, "@P12"}, {S, " "}, {W, "@name"}, {S, " "}, {W, "@@ROWCOUNT"}, {S, " "},
        {W, "@"}, {S, " "}, {W, "@p"}, {S, " "}, {W, "@p1x"}, {S, " "}, {W, "#tmp"}}},
      {"sqlserver brackets", Flavor::sqlserver, "[a]]b] [x", {{Q, "[a]]b]"}, {S, " "}, {Q, "[x"}}},
      {"sqlserver nesting comment", Flavor::sqlserver, "/*/**/*/x", {{C, "/*/**/*/"}, {W, "x"}}},

      // Oracle: alternative quotes, :n, # inside words.
      {"oracle alternative quote", Flavor::oracle, "q'{it's}' Q'[]' nq'<a>'",
       {{L, "q'{it's}'"}, {S, " "}, {L, "Q'[]'"}, {S, " "}, {L, "nq'<a>'"}}},
      {"oracle same-byte delimiter", Flavor::oracle, "q'!a'b!'x", {{L, "q'!a'b!'"}, {W, "x"}}},
      {"oracle unterminated alternative quote", Flavor::oracle, "q'(abc", {{L, "q'(abc"}}},
      {"oracle parameters", Flavor::oracle, ":1 :name", {{P, ":1"}, {S, " "}, {Y, ":"}, {W, "name"}}},
      {"oracle hash in words", Flavor::oracle, "X#1", {{W, "X#1"}}},
      {"oracle plain block comment", Flavor::oracle, "/*/ x */y", {{C, "/*/ x */"}, {W, "y"}}},

      // ClickHouse: {name:Type}, escaped identifiers, # comments.
      {"clickhouse braces", Flavor::clickhouse, "{id} {id:UInt32} {m:Map(String, UInt8)}",
       {{Y, "{"}, {W, "id"}, {Y, "}"}, {S, " "}, {P, "{id:UInt32}"}, {S, " "}, {P, "{m:Map(String, UInt8)}"}}},
      {"clickhouse unclosed parameter", Flavor::clickhouse, "{a:b", {{Y, "{"}, {W, "a"}, {Y, ":"}, {W, "b"}}},
      {"clickhouse quotes", Flavor::clickhouse, "\"a\\\"b\" `c\\`d` 'e\\'f' # n",
       {{Q, "\"a\\\"b\""}, {S, " "}, {Q, "`c\\`d`"}, {S, " "}, {L, "'e\\'f'"}, {S, " "}, {C, "# n"}}},

      // SQLite parameters and identifiers.
      {"sqlite parameters", Flavor::sqlite, "? ?12 :name @x $y $",
       {{P, "?"}, {S, " "}, {P, "?12"}, {S, " "}, {P, ":name"}, {S, " "}, {P, "@x"}, {S, " "}, {P, "$y"},
        {S, " "}, {Y, "$"}}},
      {"sqlite identifiers", Flavor::sqlite, "[a b] `c``d`", {{Q, "[a b]"}, {S, " "}, {Q, "`c``d`"}}},

      // Snowflake: // comments, $$ bodies, escapes.
      {"snowflake forms", Flavor::snowflake, "// c\n$$a;b$$ :1 'a\\'b' ?",
       {{C, "// c"}, {S, "\n"}, {L, "$$a;b$$"}, {S, " "}, {P, ":1"}, {S, " "}, {L, "'a\\'b'"}, {S, " "}, {P, "?"}}},

      // BigQuery strings, @params and system variables.
      {"bigquery triple quotes", Flavor::bigquery, "r'''a\\'''b'''", {{L, "r'''a\\'''b'''"}}},
      {"bigquery prefixes", Flavor::bigquery, "b\"x\" RB'y' bR\"z\" bb'w'",
       {{L, "b\"x\""}, {S, " "}, {L, "RB'y'"}, {S, " "}, {L, "bR\"z\""}, {S, " "}, {W, "bb"}, {L, "'w'"}}},
      {"bigquery empty string", Flavor::bigquery, "''x", {{L, "''"}, {W, "x"}}},
      {"bigquery variables", Flavor::bigquery, "@@version @id ? @",
       {{W, "@@version"}, {S, " "}, {P, "@id"}, {S, " "}, {P, "?"}, {S, " "}, {Y, "@"}}},
      {"bigquery comments and backticks", Flavor::bigquery, "#c\n`a\\`b`",
       {{C, "#c"}, {S, "\n"}, {Q, "`a\\`b`"}}},

      // Languages that are not SQL.
      {"mongodb operators and comments", Flavor::mongodb, "$match -- //c\n/*x*/`t`",
       {{W, "$match"}, {S, " "}, {Y, "-"}, {Y, "-"}, {S, " "}, {C, "//c"}, {S, "\n"}, {C, "/*x*/"}, {L, "`t`"}}},
      {"redis has no comments", Flavor::redis, "GET 'a b' # -1 /*",
       {{W, "GET"}, {S, " "}, {L, "'a b'"}, {S, " "}, {Y, "#"}, {S, " "}, {Y, "-"}, {N, "1"}, {S, " "},
        {Y, "/"}, {Y, "*"}}},
      {"cql forms", Flavor::cql, "$$a;$$ ? //c", {{L, "$$a;$$"}, {S, " "}, {P, "?"}, {S, " "}, {C, "//c"}}},
      {"query dsl # mid-line", Flavor::query_dsl, "GET /x # not a comment",
       {{W, "GET"}, {S, " "}, {Y, "/"}, {W, "x"}, {S, " "}, {Y, "#"}, {S, " "}, {W, "not"}, {S, " "},
        {W, "a"}, {S, " "}, {W, "comment"}}},
      {"query dsl # on its own line", Flavor::query_dsl, "GET /x\n  # note\n",
       {{W, "GET"}, {S, " "}, {Y, "/"}, {W, "x"}, {S, "\n  "}, {C, "# note"}, {S, "\n"}}},
      {"query dsl // at the start", Flavor::query_dsl, " // c\nGET a//b",
       {{S, " "}, {C, "// c"}, {S, "\n"}, {W, "GET"}, {S, " "}, {W, "a"}, {Y, "/"}, {Y, "/"}, {W, "b"}}},
      {"query dsl symbols", Flavor::query_dsl, "$'-:?@\"x\"",
       {{Y, "$"}, {Y, "'"}, {Y, "-"}, {Y, ":"}, {Y, "?"}, {Y, "@"}, {L, "\"x\""}}},
      {"cypher forms", Flavor::cypher, "(n)-->($id) `a``b` $",
       {{OPEN, "("}, {W, "n"}, {CLOSE, ")"}, {Y, "-"}, {Y, "-"}, {Y, ">"}, {OPEN, "("}, {P, "$id"},
        {CLOSE, ")"}, {S, " "}, {Q, "`a``b`"}, {S, " "}, {Y, "$"}}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure reported inside this pass of the loop, as all rows share
    // the same assertion.
    SCOPED_TRACE(c.name);
    const auto got = pieces(c.text, c.flavor);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows
    // every row that a change affects.
    EXPECT_EQ(got, c.expected) << describe(got);
  }
}

// Every flavour, on texts full of openers and closers: tokens must cover
// the text in order without gaps and end on character boundaries.
TEST(Tokenizer, CoversEveryByteInEveryLanguage) {
  // The short texts end right after an opener, where a scan has nothing left to read. Others put
  // multibyte characters next to quotes and delimiters. The last one asks for a delimiter of eight
  // two-byte characters, 16 bytes, while a delimiter keeps at most fifteen: a cut at byte 15 would
  // fall inside the eighth character, and the boundary check below would see a token ending there.
  const std::string texts[] = {
      "SELECT 'a''b', \"c\", `d`, [e], $1, ?, :1, @p1, {x:Int}, $t$ ; $t$ /* /* */ */ -- c\n x;",
      "q'[a]' nq'{b}' E'\\'' r'''x''' b\"y\" $$ z $$ #c\n//d\n@@v @n $n 0x1F 1e+5 \v",
      "'unterminated \\", "\"", "`", "[", "/*", "$a", "$a$", "{a:", "q'", "--", "\xF0\x9F\x98\x80'\xC3\xA9",
      "/*!50100 x */ */ /*M!", "DELIMITER \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\nx\xC3\xA9",
  };
  // Walks the flavors by number, so it needs them to run from 0 to kFlavorCount - 1 without holes.
  // A flavor added within that range is covered with no change here.
  for (int f = 0; f < kFlavorCount; ++f) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(testing::Message() << "flavor " << f << " text " << text);
      // Both rule sets are checked, since the client rules cut at places the language rules do
      // not. The braced list keeps the two vectors alive for the whole loop.
      for (const auto& tokens : {tokenize_sql(text, static_cast<Flavor>(f)), tokenize_script(text, static_cast<Flavor>(f))}) {
        // The offset at which the next token must start; it begins again at 0 for each list.
        std::uint64_t at = 0;
        for (const Token& t : tokens) {
          // A larger start would mean a gap and a smaller one an overlap. ASSERT leaves the test
          // at the first break, because every later offset would be compared with a wrong
          // position.
          ASSERT_EQ(t.start, at);
          // An empty token would let a caller that loops over tokens stand still, and would hide
          // from the start check above, as it moves no offset.
          ASSERT_GT(t.end, t.start);
          // A UTF-8 continuation byte has 10 as its top two bits, so masking with 0xC0 gives 0x80.
          // With the bytes C3 A9, a token that ended between them would be followed by A9, and A9
          // & C0 is 80, which fails; a lead byte such as C3 gives C0 and passes. The end of the
          // text is a boundary by itself and is tested first.
          ASSERT_TRUE(t.end == text.size() || (static_cast<unsigned char>(text[t.end]) & 0xC0) != 0x80);
          at = t.end;
        }
        // Catches a lexer that stops early: the checks inside the loop would all pass on a list
        // that lacks its last tokens.
        EXPECT_EQ(at, text.size());
      }
    }
  }
}

// MySQL executable comments are text the server runs: only their opening
// (with the version) and their closing are comments.
TEST(Tokenizer, ReadsInsideMySqlExecutableComments) {
  const Case cases[] = {
      {"versioned", Flavor::mysql, "/*!50100 PARTITION */",
       {{C, "/*!50100"}, {S, " "}, {W, "PARTITION"}, {S, " "}, {C, "*/"}}},
      {"no version, no blank", Flavor::mysql, "/*!x*/", {{C, "/*!"}, {W, "x"}, {C, "*/"}}},
      {"mariadb only", Flavor::mysql, "/*M!100100 +1*/", {{C, "/*M!100100"}, {S, " "}, {Y, "+"}, {N, "1"}, {C, "*/"}}},
      {"empty", Flavor::mysql, "/*!*/", {{C, "/*!"}, {C, "*/"}}},
      {"string holding */", Flavor::mysql, "/*!50001 '*/' */", {{C, "/*!50001"}, {S, " "}, {L, "'*/'"}, {S, " "}, {C, "*/"}}},
      {"plain comment inside", Flavor::mysql, "/*!50001 /* c */ */",
       {{C, "/*!50001"}, {S, " "}, {C, "/* c */"}, {S, " "}, {C, "*/"}}},
      {"outside one, */ is two symbols", Flavor::mysql, "2*/", {{N, "2"}, {Y, "*"}, {Y, "/"}}},
      {"fewer than five digits are no version", Flavor::mysql, "/*!2*3*/",
       {{C, "/*!"}, {N, "2"}, {Y, "*"}, {N, "3"}, {C, "*/"}}},
      {"six digits at most", Flavor::mysql, "/*!1234567*/", {{C, "/*!123456"}, {N, "7"}, {C, "*/"}}},
      {"optimizer hint stays a comment", Flavor::mysql, "/*+ BKA(t) */", {{C, "/*+ BKA(t) */"}}},
      {"other languages keep a comment", Flavor::postgres, "/*!1 x */", {{C, "/*!1 x */"}}},
      {"unterminated runs to the end", Flavor::mysql, "/*!50001 x", {{C, "/*!50001"}, {S, " "}, {W, "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = pieces(c.text, c.flavor);
    EXPECT_EQ(got, c.expected) << describe(got);
  }
}

// The mysql client's DELIMITER lines, as its own runs of such scripts cut
// them: the line is one separator, the delimiter then ends statements
// wherever it stands outside quotes and comments.
TEST(Tokenizer, ReadsTheMySqlClientsDelimiterLines) {
  // Has no flavor field, as each row is read as MySQL with the client rules.
  struct ScriptCase {
    const char* name;
    std::string text;
    std::vector<Piece> expected;
  };
  const ScriptCase cases[] = {
      {"delimiter line and its delimiter", "DELIMITER $$\nEND$$",
       {{SEMI, "DELIMITER $$"}, {S, "\n"}, {W, "END"}, {SEMI, "$$"}}},
      {"semicolon is a symbol meanwhile", "delimiter //\na;b//",
       {{SEMI, "delimiter //"}, {S, "\n"}, {W, "a"}, {Y, ";"}, {W, "b"}, {SEMI, "//"}}},
      {"back to the semicolon", "DELIMITER ;;\nx;;\nDELIMITER ;\ny;",
       {{SEMI, "DELIMITER ;;"}, {S, "\n"}, {W, "x"}, {SEMI, ";;"}, {S, "\n"}, {SEMI, "DELIMITER ;"},
        {S, "\n"}, {W, "y"}, {SEMI, ";"}}},
      {"rest of the line is dropped", "  Delimiter\t|  extra\na|",
       {{S, "  "}, {SEMI, "Delimiter\t|  extra"}, {S, "\n"}, {W, "a"}, {SEMI, "|"}}},
      {"quoted argument", "DELIMITER '$$'\na$$", {{SEMI, "DELIMITER '$$'"}, {S, "\n"}, {W, "a"}, {SEMI, "$$"}}},
      {"strings and comments hide it", "DELIMITER $$\n'$$' -- $$\n/* $$ */$$",
       {{SEMI, "DELIMITER $$"}, {S, "\n"}, {L, "'$$'"}, {S, " "}, {C, "-- $$"}, {S, "\n"}, {C, "/* $$ */"},
        {SEMI, "$$"}}},
      {"inside a word", "DELIMITER go\ncargo", {{SEMI, "DELIMITER go"}, {S, "\n"}, {W, "car"}, {SEMI, "go"}}},
      {"inside a number", "DELIMITER .\n1.5", {{SEMI, "DELIMITER ."}, {S, "\n"}, {N, "1"}, {SEMI, "."}, {N, "5"}}},
      {"words end where they do without it", "DELIMITER //\nt.a1//",
       {{SEMI, "DELIMITER //"}, {S, "\n"}, {W, "t"}, {Y, "."}, {W, "a1"}, {SEMI, "//"}}},
      {"not inside a string", "DELIMITER //\n'a//b'x//",
       {{SEMI, "DELIMITER //"}, {S, "\n"}, {L, "'a//b'"}, {W, "x"}, {SEMI, "//"}}},
      {"at most fifteen bytes", "DELIMITER abcdefghijklmnopq\nxabcdefghijklmno",
       {{SEMI, "DELIMITER abcdefghijklmnopq"}, {S, "\n"}, {W, "x"}, {SEMI, "abcdefghijklmno"}}},
      {"no argument changes nothing", "DELIMITER\na;", {{SEMI, "DELIMITER"}, {S, "\n"}, {W, "a"}, {SEMI, ";"}}},
      {"a backslash changes nothing", "DELIMITER a\\b\nx;",
       {{SEMI, "DELIMITER a\\b"}, {S, "\n"}, {W, "x"}, {SEMI, ";"}}},
      {"not first on its line", "/* c */ DELIMITER $$\n",
       {{C, "/* c */"}, {S, " "}, {W, "DELIMITER"}, {S, " "}, {Y, "$"}, {Y, "$"}, {S, "\n"}}},
      {"not while a statement is pending", "SELECT 1\nDELIMITER $$",
       {{W, "SELECT"}, {S, " "}, {N, "1"}, {S, "\n"}, {W, "DELIMITER"}, {S, " "}, {Y, "$"}, {Y, "$"}}},
      {"after a finished statement", "SELECT 1; -- x\ndelimiter //",
       {{W, "SELECT"}, {S, " "}, {N, "1"}, {SEMI, ";"}, {S, " "}, {C, "-- x"}, {S, "\n"}, {SEMI, "delimiter //"}}},
      {"a word that only begins so", "delimiters //", {{W, "delimiters"}, {S, " "}, {Y, "/"}, {Y, "/"}}},
      {"unclosed quote is no command", "DELIMITER '$$\n",
       {{W, "DELIMITER"}, {S, " "}, {L, "'$$\n"}}},
      {"binary log style delimiter", "DELIMITER /*!*/;\nSET @a=1/*!*/;",
       {{SEMI, "DELIMITER /*!*/;"}, {S, "\n"}, {W, "SET"}, {S, " "}, {Y, "@"}, {W, "a"}, {Y, "="}, {N, "1"},
        {SEMI, "/*!*/;"}}},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = pieces(c.text, Flavor::mysql, ScriptRules::client);
    EXPECT_EQ(got, c.expected) << describe(got);
  }
  // The language's own lexer knows no client commands.
  EXPECT_EQ(pieces("DELIMITER $$\n", Flavor::mysql),
            (std::vector<Piece>{{W, "DELIMITER"}, {S, " "}, {Y, "$"}, {Y, "$"}, {S, "\n"}}));
}

// Batches of any size, and the significant ones, agree with the whole list
// across changes of the delimiter.
TEST(Tokenizer, ClientRulesHoldAcrossBatches) {
  // Brings together what a lexer must remember between calls: an executable comment that is still
  // open, a delimiter other than ";" with a ";" inside the procedure body, and the return to ";".
  // The closing comment shows what the significant reading drops.
  const std::string text =
      "SELECT 1; /*!40101 SET x */;\nDELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 2; END$$\n"
      "DELIMITER ;\nSELECT 3; -- end\n";
  const std::vector<Token> all = tokenize_script(text, Flavor::mysql);
  // With size 1 every token is followed by a return to the caller, so all state has to survive in
  // the lexer. Larger sizes move the batch ends to other places, such as just before or after a
  // DELIMITER line.
  for (std::size_t size = 1; size <= 5; ++size) {
    SCOPED_TRACE(size);
    // A lexer only moves forward, so each size needs a fresh one.
    SqlLexer lexer(text, Flavor::mysql, ScriptRules::client);
    std::vector<Token> batched(size);
    std::vector<Token> got;
    std::size_t n;
    while ((n = lexer.next_batch(batched.data(), size)) > 0) got.insert(got.end(), batched.begin(), batched.begin() + n);
    // Compares offsets and kinds, not just texts, so a token found at the wrong place fails too.
    EXPECT_EQ(got, all);

    // Started anew because the first lexer has already reached the end of the text.
    SqlLexer significant(text, Flavor::mysql, ScriptRules::client);
    std::vector<Token> expected;
    for (const Token& t : all) {
      if (is_significant(t) || is_executable_comment_marker(text, t, Flavor::mysql)) expected.push_back(t);
    }
    got.clear();
    // With false, blanks go even when they hold a line feed, which matches the filter above. A
    // result of 0 means the end of the text, not a batch that held only blanks.
    while ((n = significant.next_significant_batch(batched.data(), size, false)) > 0) {
      got.insert(got.end(), batched.begin(), batched.begin() + n);
    }
    EXPECT_EQ(got, expected);
  }
}

// Uses the default rules of the constructor, which are those of tokenize_sql; with others the two
// lists could differ.
TEST(Tokenizer, LexerGivesTheSameTokensOneByOne) {
  const std::string text = "BEGIN; -- x\nSELECT $1 FROM t;";
  SqlLexer lexer(text, Flavor::postgres);
  std::vector<Token> one_by_one;
  Token t;
  while (lexer.next(t)) one_by_one.push_back(t);
  EXPECT_EQ(one_by_one, tokenize_sql(text, Flavor::postgres));
  // The loop has already seen one false, so this asks again after the end: the answer must stay
  // false.
  EXPECT_FALSE(lexer.next(t));
}

}  // namespace
}  // namespace cv
