#include "core/redact_raised.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/engine/session_test_util.hpp"
#include "core/error.hpp"
#include "core/redact_row_echoes.hpp"

namespace cv {
namespace {

const std::string kReadsPassword =
    "DO $$ DECLARE p text; BEGIN SELECT password INTO p FROM we; "
    "RAISE NOTICE 'got % for %', p, 'we'; RAISE WARNING 'plain %', p; "
    "RAISE EXCEPTION 'bad value' USING DETAIL = p, HINT = 'retry'; END $$";

// A text a statement's code raised, and the text as it is shown.
struct RaisedCase {
  const char* name;
  std::string statement;
  std::string text;
  std::string expected;
};

// What a block that reads a credential raises keeps its format's fixed
// text only; a block that reads none, or a text no format of it made, is
// kept whole.
TEST(RaisedTexts, TheValuesABlockPutsInItsFormatsAreMasked) {
  const RaisedCase cases[] = {
      {"a notice, over two lines", kReadsPassword, "NOTICE: got We1a\nWe1b for we",
       "NOTICE: got *** for we"},
      {"a warning", kReadsPassword, "WARNING: plain We1a", "WARNING: plain ***"},
      {"a message alone", kReadsPassword, "got We1a for we", "got *** for we"},
      {"a text no format made", kReadsPassword, "NOTICE: relation \"x\" already exists, skipping",
       "NOTICE: relation \"x\" already exists, skipping"},
      {"a block that reads no credential",
       "DO $$ DECLARE p text; BEGIN SELECT note INTO p FROM we; RAISE NOTICE 'got %', p; END $$",
       "NOTICE: got n1", "NOTICE: got n1"},
      {"a tagged body, the message set from a value",
       "DO $b$ DECLARE p text; BEGIN SELECT api_key INTO p FROM we; RAISE NOTICE USING MESSAGE = "
       "p; END $b$",
       "NOTICE: Ak1x", "NOTICE: ***"},
      {"no body at all", "SELECT password FROM we", "NOTICE: got We1a", "NOTICE: got We1a"},
      {"a format of the value alone beside one with words",
       "DO $$ DECLARE p text; BEGIN SELECT password INTO p FROM we; RAISE NOTICE '%', p; "
       "RAISE WARNING 'w %', p; END $$",
       "WARNING: w We1a", "WARNING: w ***"},
      {"text between two values",
       "DO $$ DECLARE s text; BEGIN SELECT password INTO s FROM we; "
       "RAISE NOTICE '%: bad and % again', s, s; END $$",
       "NOTICE: We1a: bad and We1a again", "NOTICE: ***: bad and *** again"},
      {"a value holding the text between",
       "DO $$ DECLARE s text; BEGIN SELECT password INTO s FROM we; "
       "RAISE NOTICE '% or %', s, s; END $$",
       "NOTICE: a or b or c", "NOTICE: *** or ***"},
      {"a literal percent",
       "DO $$ DECLARE s text; BEGIN SELECT password INTO s FROM we; "
       "RAISE NOTICE '100%% of %', s; END $$",
       "NOTICE: 100% of We1a", "NOTICE: 100% of ***"},
      {"a message joined from literals and values",
       "DO $$ DECLARE s text; BEGIN SELECT password INTO s FROM we; "
       "RAISE NOTICE USING MESSAGE = 'm ' || s || ' and ' || upper(s) || s; END $$",
       "NOTICE: m We1a and WE1AWe1a", "NOTICE: m *** and ***"},
      {"a joined message that does not match",
       "DO $$ DECLARE s text; BEGIN SELECT password INTO s FROM we; "
       "RAISE NOTICE USING MESSAGE = 'm ' || s; END $$",
       "NOTICE: We1a", "NOTICE: ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_raised(c.text, c.statement, Flavor::postgres), c.expected);
  }
  EXPECT_EQ(mask_raised("NOTICE: got We1a", kReadsPassword, Flavor::mysql), "NOTICE: got We1a");
}

// The constants a block that reads a credential hands its format (numbers,
// literals) are its own text; a value it read, a cast or an expression is
// masked.
TEST(RaisedTexts, TheConstantsAFormatIsHandedStayWhereItsValuesAreMasked) {
  const std::string reads =
      "DO $$ DECLARE p text; BEGIN SELECT rolpassword INTO p FROM pg_authid; ";
  const RaisedCase cases[] = {
      {"constants alone", reads + "RAISE NOTICE 'checked % roles at %', 3, '2025-01-01'; END $$",
       "NOTICE: checked 3 roles at 2025-01-01", "NOTICE: checked 3 roles at 2025-01-01"},
      {"a constant beside the value", reads + "RAISE NOTICE 'role % of %: %', 2, -7.5, p; END $$",
       "NOTICE: role 2 of -7.5: SCRAM-SHA-256$4096:x", "NOTICE: role 2 of -7.5: ***"},
      {"the value between constants", reads + "RAISE NOTICE '% [%] %', 'a', p, 'b'; END $$",
       "NOTICE: a [SCRAM$1] b", "NOTICE: a [***] b"},
      {"a cast and an expression are values",
       reads + "RAISE NOTICE 'at % by %', '2025-01-01'::date, 1 + 2; END $$",
       "NOTICE: at 2025-01-01 by 3", "NOTICE: at *** by ***"},
      {"a text of no constant the format fixes",
       reads + "RAISE NOTICE '% roles', 3; RAISE NOTICE 'x %', p; END $$", "NOTICE: x SCRAM$1",
       "NOTICE: x ***"},
      {"the fixed text beside a format of the value alone",
       reads + "RAISE NOTICE 'checked % roles', 3; RAISE NOTICE '%', p; END $$",
       "NOTICE: checked 3 roles", "NOTICE: checked 3 roles"},
      {"another text beside a format of the value alone",
       reads + "RAISE NOTICE 'checked % roles', 3; RAISE NOTICE '%', p; END $$",
       "NOTICE: checked 4 roles", "NOTICE: ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_raised(c.text, c.statement, Flavor::postgres), c.expected);
  }
}

// An error's detail or hint set from a value is masked whole; one set from
// a literal is the block's own text.
TEST(RaisedTexts, AnOptionSetFromAValueIsMaskedWhole) {
  const AppError raised =
      mask_raised(AppError::server("bad value").with_detail("We1a\nWe1b").with_hint("retry"),
                  kReadsPassword, Flavor::postgres);
  EXPECT_EQ(raised.message, "bad value");
  EXPECT_EQ(raised.detail, "***");
  EXPECT_EQ(raised.hint, "retry");
  const AppError plain = mask_raised(AppError::server("bad value").with_detail("n1"),
                                     "DO $$ DECLARE p text; BEGIN SELECT note INTO p FROM we; "
                                     "RAISE EXCEPTION 'bad value' USING DETAIL = p; END $$",
                                     Flavor::postgres);
  EXPECT_EQ(plain.detail, "n1");
}

// A MariaDB compound statement is its own code: what its SIGNAL sets from
// a credential it read is masked, a literal message kept.
TEST(RaisedTexts, TheSignalsOfAMariaDbBlockThatReadsACredentialAreMasked) {
  const std::string block =
      "BEGIN NOT ATOMIC DECLARE p VARCHAR(40); SELECT password INTO p FROM we; "
      "IF p = '' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'empty'; END IF; "
      "SIGNAL SQLSTATE '45000' SET MYSQL_ERRNO = 1644, MESSAGE_TEXT = p; END";
  const RaisedCase cases[] = {
      {"an error", block, "Mw1a", "***"},
      {"a warning", block, "Warning 1642: Mw1a", "Warning 1642: ***"},
      {"a note, the message set with RESIGNAL",
       "BEGIN NOT ATOMIC DECLARE p TEXT; SELECT api_key INTO p FROM we; RESIGNAL SQLSTATE '01000' "
       "SET MESSAGE_TEXT = p; END",
       "Note 1642: Mw1a", "Note 1642: ***"},
      {"a block that reads no credential",
       "BEGIN NOT ATOMIC DECLARE p TEXT; SELECT note INTO p FROM we; SIGNAL SQLSTATE '45000' "
       "SET MESSAGE_TEXT = p; END",
       "n1", "n1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_raised(c.text, c.statement, Flavor::mysql), c.expected);
  }
}

// The routines a statement or a routine's definition may run: a CALL's
// procedure and every name called as a function, never a table's or a
// definition's own name, nor the built-ins most statements use.
TEST(RaisedTexts, TheRoutinesCodeCallsAreItsCallsAlone) {
  const struct {
    const char* name;
    std::string code;
    Flavor flavor;
    std::vector<std::string> expected;
  } cases[] = {
      {"a qualified CALL", "CALL s.Pr32()", Flavor::postgres, {"pr32"}},
      {"a CALL without brackets", "CALL db.pr7", Flavor::mysql, {"pr7"}},
      {"functions, built-ins left out",
       "SELECT count(*), s.fn31(x), \"Odd\"(1) FROM t",
       Flavor::postgres,
       {"fn31", "odd"}},
      {"a table's column list", "INSERT INTO s.t (a, b) VALUES (f(1), 2)", Flavor::postgres, {"f"}},
      {"a definition's own name, its body's calls",
       "CREATE OR REPLACE FUNCTION s.outer_fn() RETURNS TABLE(a int) LANGUAGE plpgsql AS $f$ BEGIN "
       "PERFORM s.inner_fn(1); CALL other_pr(); END $f$",
       Flavor::postgres,
       {"inner_fn", "other_pr"}},
      {"a table made", "CREATE TABLE IF NOT EXISTS t (id int)", Flavor::mysql, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(called_routines(c.code, c.flavor), c.expected);
  }
}

// A session whose catalogue answers `bodies` to its first read and nothing
// to the next (none: the read fails; a NULL cell for a body the user may
// not see), counting the reads.
class CodeSession : public testing::UnusedSession {
 public:
  CodeSession(Flavor flavor, std::optional<std::vector<std::optional<std::string>>> bodies)
      : UnusedSession(flavor), bodies_(std::move(bodies)) {}
  Result<ResultPage> query_page_within(std::string_view, std::string_view, Params,
                                       const CellLimits&, std::uint32_t) override {
    ++reads;
    if (!bodies_) return std::unexpected(AppError::timeout("The read took too long."));
    ResultPage page;
    for (const std::optional<std::string>& body : *bodies_) {
      page.rows.push_back({body ? Cell::text(*body) : Cell::null()});
    }
    bodies_->clear();
    return page;
  }
  int reads = 0;

 private:
  std::optional<std::vector<std::optional<std::string>>> bodies_;
};

// The code a statement calls is read only for a text that may carry what
// it raised, and once for all; where it cannot be read, or shows no code
// that raises what an error's code says was raised, the text is masked
// whole.
TEST(RaisedTexts, TheCodeAStatementRunsIsReadOnlyForWhatItMayHaveRaised) {
  const std::string pg_body =
      "CREATE PROCEDURE s.pr() LANGUAGE plpgsql AS $p$ DECLARE p text; BEGIN SELECT password INTO "
      "p "
      "FROM c; RAISE EXCEPTION 'bad %', p USING HINT = p; END $p$";
  const std::string pg_plain =
      "CREATE PROCEDURE s.pr() LANGUAGE plpgsql AS $p$ BEGIN RAISE NOTICE 'bad %', 1; END $p$";
  const std::string my_body =
      "BEGIN DECLARE p TEXT; SELECT password INTO p FROM c; SIGNAL SQLSTATE '45000' SET "
      "MESSAGE_TEXT = "
      "p; END";
  const struct {
    const char* name;
    Flavor flavor;
    std::string code;
    std::string statement;
    std::optional<std::vector<std::optional<std::string>>> bodies;
    bool reads;
    std::string message;
    std::optional<std::string> hint;
  } cases[] = {
      {"a raise of a routine that reads a credential", Flavor::postgres, "P0001", "CALL s.pr()",
       std::vector<std::optional<std::string>>{pg_body}, true, "bad ***", "***"},
      {"one that reads none", Flavor::postgres, "P0001", "CALL s.pr()",
       std::vector<std::optional<std::string>>{pg_plain}, true, "bad Cx1", "Cx1"},
      {"an ordinary error", Flavor::postgres, "23505", "INSERT INTO t SELECT s.f()",
       std::vector<std::optional<std::string>>{pg_body}, false, "bad Cx1", "Cx1"},
      {"nothing the statement calls or writes", Flavor::postgres, "P0001", "SELECT 1",
       std::vector<std::optional<std::string>>{pg_body}, false, "***", "***"},
      {"a procedure's raise under a code of its own", Flavor::postgres, "22012", "CALL s.pr()",
       std::vector<std::optional<std::string>>{pg_body}, true, "bad ***", "***"},
      {"a CALL of no such procedure", Flavor::postgres, "42883", "CALL s.pr()",
       std::vector<std::optional<std::string>>{pg_body}, false, "bad Cx1", "Cx1"},
      {"a SIGNAL under a number of its own", Flavor::mysql, "1062", "CALL pr()",
       std::vector<std::optional<std::string>>{my_body}, true, "***", "Cx1"},
      {"a failed read", Flavor::postgres, "P0001", "CALL s.pr()", std::nullopt, true, "***", "***"},
      {"too many routines", Flavor::postgres, "P0001", "CALL s.pr()",
       std::vector<std::optional<std::string>>(9, pg_plain), true, "***", "***"},
      {"a MariaDB trigger's SIGNAL", Flavor::mysql, "1644", "INSERT INTO t VALUES (1)",
       std::vector<std::optional<std::string>>{my_body}, true, "***", "Cx1"},
      {"a body the user may not see", Flavor::mysql, "1644", "CALL pr()",
       std::vector<std::optional<std::string>>{std::nullopt}, true, "bad ***", "Cx1"},
      {"an ordinary MariaDB error of an INSERT", Flavor::mysql, "1062", "INSERT INTO t VALUES (1)",
       std::vector<std::optional<std::string>>{my_body}, false, "bad Cx1", "Cx1"},
      {"a conversion of a function that reads a credential", Flavor::mysql, "1292", "SELECT f()",
       std::vector<std::optional<std::string>>{my_body}, true,
       "Truncated incorrect INTEGER value: '***'", "Cx1"},
      {"a conversion of a plain INSERT reads no trigger", Flavor::mysql, "1292",
       "INSERT INTO t (a) VALUES ('x')", std::vector<std::optional<std::string>>{my_body}, false,
       "Truncated incorrect INTEGER value: 'Cx1'", "Cx1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodeSession session(c.flavor, c.bodies);
    RaisingCode code(c.statement, c.flavor, session);
    const bool conversion = c.code == "1292";
    const AppError masked = code.masked(
        AppError::server(conversion ? "Truncated incorrect INTEGER value: 'Cx1'" : "bad Cx1")
            .with_code(c.code)
            .with_hint("Cx1"));
    EXPECT_EQ(masked.message, c.message);
    EXPECT_EQ(masked.hint, c.hint);
    // Read once for all the statement's texts: the names the code read
    // gives (its SELECT … INTO p read as a table p too) are asked after it.
    EXPECT_EQ(session.reads != 0, c.reads);
    const int reads = session.reads;
    (void)code.masked(AppError::server("bad Cx1").with_code(c.code));
    EXPECT_EQ(session.reads, reads);
  }
}

// What MariaDB code the user may not read signals keeps its prose: only
// what could be a value the code put in is masked, a message of one word
// whole.
TEST(RaisedTexts, WhatHiddenMariaDbCodeSignalsLosesOnlyWhatCouldBeAValue) {
  const struct {
    const char* name;
    std::string message;
    std::string expected;
  } cases[] = {
      {"a sentence", "Too many notes", "Too many notes"},
      {"capitalised and upper-case words", "Quota reached: ERROR in Orders",
       "Quota reached: ERROR in Orders"},
      {"words joined", "qty out-of-range, can't order.", "qty out-of-range, can't order."},
      {"one word", "Wv9hiddenK", "***"},
      {"one plain word", "hunter", "***"},
      {"a value after prose", "Bad login: Qz1secretA", "Bad login: ***"},
      {"a capital inside a word", "token tokQzB refused", "token *** refused"},
      {"numbers", "Retry after 30 seconds, 1,000 left", "Retry after 30 seconds, 1,000 left"},
      {"a short token", "Retry batch B7", "Retry batch B7"},
      {"digits among letters", "Order 42 for Mx4secret", "Order 42 for ***"},
      {"a quoted stretch", "value 'two words' refused", "value '***' refused"},
      {"a quoted number", "value '9' refused", "value '9' refused"},
      {"a key's name", "Duplicate entry 'Mx4secret' for key 'PRIMARY'",
       "Duplicate entry '***' for key 'PRIMARY'"},
      {"symbols", "key a+b/c= refused (again)", "key *** refused (again)"},
      {"quoted numbers", "Value '117' rejected, Order '42' cannot ship",
       "Value '117' rejected, Order '42' cannot ship"},
      {"a date, a time and a code", "Shipment 12.5 of 10 due on 2026-12-31 at 12:30, code XJ-7",
       "Shipment 12.5 of 10 due on 2026-12-31 at 12:30, code XJ-7"},
      {"a long code", "token ABCD-EFGH-1234 refused", "token *** refused"},
      {"a code in small letters", "code xJ-7 refused", "code *** refused"},
      {"a date among letters", "due 2026-12-31x", "due ***"},
      {"a foreign key's names",
       "Cannot add or update a child row: a foreign key constraint fails (`db`.`chi`, "
       "CONSTRAINT `fk_child_parent` FOREIGN KEY (`pid`) REFERENCES `par` (`id`))",
       "Cannot add or update a child row: a foreign key constraint fails (`db`.`chi`, "
       "CONSTRAINT `fk_child_parent` FOREIGN KEY (`pid`) REFERENCES `par` (`id`))"},
      {"names before a foreign key's words", "`Mx4secret` a foreign key constraint fails (`t`)",
       "`***` a foreign key constraint fails (`t`)"},
      {"a value among a foreign key's names",
       "a foreign key constraint fails (`t`, 'Mx4secret', Mx4secret)",
       "a foreign key constraint fails (`t`, '***', ***)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* statement : {"CALL pr()", "SELECT f(1)", "INSERT INTO t VALUES (1)"}) {
      CodeSession hidden(Flavor::mysql, std::vector<std::optional<std::string>>{std::nullopt});
      RaisingCode code(statement, Flavor::mysql, hidden);
      EXPECT_EQ(code.masked(AppError::server(c.message).with_code("1644")).message, c.expected)
          << statement;
      EXPECT_EQ(code.masked("Warning 1642: " + c.message), "Warning 1642: " + c.expected);
    }
  }
  // PostgreSQL's is masked whole as before.
  CodeSession unread(Flavor::postgres, std::nullopt);
  EXPECT_EQ(RaisingCode("CALL s.pr()", Flavor::postgres, unread)
                .masked(AppError::server("Too many notes").with_code("P0001"))
                .message,
            "***");
}

// A message MariaDB code signals as a literal is its own words, whatever
// else the code signals from what it read; in a statement's own block too.
TEST(RaisedTexts, WhatMariaDbCodeSignalsAsALiteralStays) {
  const std::string body =
      "BEGIN DECLARE p TEXT; SELECT password INTO p FROM c; IF p IS NULL THEN SIGNAL SQLSTATE "
      "'45000' SET MESSAGE_TEXT = 'No password set'; END IF; SIGNAL SQLSTATE '45000' SET "
      "MESSAGE_TEXT = p, MYSQL_ERRNO = 1644; END";
  CodeSession session(Flavor::mysql, std::vector<std::optional<std::string>>{body});
  RaisingCode code("CALL pr()", Flavor::mysql, session);
  const auto shown = [&](const std::string& message) {
    return code.masked(AppError::server(message).with_code("1644")).message;
  };
  EXPECT_EQ(shown("No password set"), "No password set");
  EXPECT_EQ(shown("Cx1 secret"), "***");
  EXPECT_EQ(mask_raised("No password set", "BEGIN NOT ATOMIC " + body.substr(6), Flavor::mysql),
            "No password set");
  EXPECT_EQ(mask_raised("Cx1", "BEGIN NOT ATOMIC " + body.substr(6), Flavor::mysql), "***");
}

// A MariaDB procedure that read a credential may have written it into the
// key its call then broke: the key's value is masked. One that read none,
// or a statement that calls nothing, keeps it.
TEST(RaisedTexts, AKeyAMariaDbProcedureBrokeWithACredentialItReadIsMasked) {
  const std::string copies = "INSERT INTO u SELECT secret FROM c UNION ALL SELECT secret FROM c";
  const std::string plain = "INSERT INTO u SELECT note FROM c UNION ALL SELECT note FROM c";
  const struct {
    const char* name;
    std::string statement;
    std::string body;
    std::string expected;
  } cases[] = {
      {"a procedure that read a credential", "CALL pr()", copies,
       "Duplicate entry '***' for key 'PRIMARY'"},
      {"one that read none", "CALL pr()", plain, "Duplicate entry 'Cx1' for key 'PRIMARY'"},
      {"no call", "INSERT INTO u VALUES ('Cx1')", copies,
       "Duplicate entry 'Cx1' for key 'PRIMARY'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodeSession session(Flavor::mysql, std::vector<std::optional<std::string>>{c.body});
    RaisingCode code(c.statement, Flavor::mysql, session);
    EXPECT_EQ(
        code.masked(AppError::server("Duplicate entry 'Cx1' for key 'PRIMARY'").with_code("1062"))
            .message,
        c.expected);
  }
}

// A PostgreSQL notice may be any code's: one no code read raises stays,
// a MariaDB SIGNAL's warning does not.
TEST(RaisedTexts, ANoticeIsMaskedByTheCodeThatMayHaveRaisedIt) {
  const std::string pg_body =
      "CREATE FUNCTION s.f() RETURNS int LANGUAGE plpgsql AS $f$ DECLARE p text; BEGIN SELECT "
      "password INTO p FROM c; RAISE NOTICE 'got %', p; RETURN 1; END $f$";
  CodeSession pg(Flavor::postgres, std::vector<std::optional<std::string>>{pg_body});
  RaisingCode pg_code("SELECT s.f()", Flavor::postgres, pg);
  EXPECT_EQ(pg_code.masked("NOTICE: got Cx1"), "NOTICE: got ***");
  EXPECT_EQ(pg_code.masked("NOTICE: table \"t\" does not exist, skipping"),
            "NOTICE: table \"t\" does not exist, skipping");
  const int reads = pg.reads;
  EXPECT_EQ(pg_code.masked("NOTICE: got Cx2"), "NOTICE: got ***");
  EXPECT_EQ(pg.reads, reads);
  CodeSession unread(Flavor::postgres, std::nullopt);
  EXPECT_EQ(RaisingCode("SELECT s.f()", Flavor::postgres, unread).masked("WARNING: got Cx1"),
            "WARNING: ***");
  CodeSession my(Flavor::mysql, std::vector<std::optional<std::string>>{});
  RaisingCode my_code("CALL pr()", Flavor::mysql, my);
  EXPECT_EQ(my_code.masked("Warning 1642: Cx1"), "Warning 1642: ***");
  EXPECT_EQ(my_code.masked("Warning 1265: Data truncated for column 'a' at row 1"),
            "Warning 1265: Data truncated for column 'a' at row 1");
  EXPECT_EQ(my.reads, 1);
}

// A notice's detail and hint come after it as texts of their own: masked
// whole where the code sets them from a value, its own text where it sets
// them from a literal, and the server's own lines kept.
TEST(RaisedTexts, ANoticesDetailAndHintAreMaskedAsAnErrorsAre) {
  const std::string reads = "DO $$ DECLARE p text; BEGIN SELECT password INTO p FROM c; ";
  CodeSession none(Flavor::postgres, std::vector<std::optional<std::string>>{});
  const struct {
    const char* name;
    std::string statement;
    std::vector<std::string> notices;
    std::vector<std::string> shown;
  } cases[] = {
      {"set from a value",
       reads + "RAISE NOTICE 'checked' USING DETAIL = p, HINT = 'h ' || p; END $$",
       {"NOTICE: checked", "DETAIL: Cx1", "HINT: h Cx1"},
       {"NOTICE: checked", "DETAIL: ***", "HINT: ***"}},
      {"set from literals",
       reads + "RAISE NOTICE 'checked' USING DETAIL = 'd1', HINT = 'h1'; END $$",
       {"NOTICE: checked", "DETAIL: d1", "HINT: h1"},
       {"NOTICE: checked", "DETAIL: d1", "HINT: h1"}},
      {"the hint alone from a value",
       reads + "RAISE NOTICE 'checked' USING HINT = p; END $$",
       {"NOTICE: checked", "DETAIL: drop cascades to table t", "HINT: Cx1"},
       {"NOTICE: checked", "DETAIL: drop cascades to table t", "HINT: ***"}},
      {"no code that reads one",
       "DROP SCHEMA s CASCADE",
       {"NOTICE: drop cascades to 2 other objects", "DETAIL: drop cascades to table s.a",
        "HINT: Cx1"},
       {"NOTICE: drop cascades to 2 other objects", "DETAIL: drop cascades to table s.a",
        "HINT: Cx1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RaisingCode code(c.statement, Flavor::postgres, none);
    std::vector<std::string> shown;
    for (const std::string& notice : c.notices) shown.push_back(code.masked(notice));
    EXPECT_EQ(shown, c.shown);
  }
}

// The definition of function `name` with `body` as its plpgsql code, as
// the catalogue gives it.
std::string function_def(const std::string& name, const std::string& body) {
  return "CREATE OR REPLACE FUNCTION s." + name +
         "\n RETURNS integer\n LANGUAGE plpgsql\n SECURITY DEFINER\nAS $function$ " + body +
         " $function$\n";
}

// The server's context of an error tells whether code raised it, whatever
// its code, and which routine: what a routine raises from a credential it
// read, or was handed by the code that called it, or read through a text
// built at run time, keeps only its format's text; the server's own words
// about a value such code used keep the names it wrote. Code that holds
// no credential keeps its words, and an error with no context costs no
// read.
TEST(RaisedTexts, AnErrorsContextNamesTheCodeThatRaisedIt) {
  const std::string reads = "DECLARE p text; BEGIN SELECT password INTO p FROM s.creds; ";
  const std::string denied = function_def(
      "f1()", reads + "RAISE EXCEPTION 'denied for %', p USING ERRCODE = '42501'; END");
  const std::string inner =
      function_def("inner3(x text)", "BEGIN RAISE EXCEPTION 'login % failed', x; END");
  const std::string outer = function_def(
      "outer3()",
      "DECLARE t text; BEGIN t := (SELECT api_token FROM s.creds); RETURN s.inner3(t); END");
  const std::string outer_literal =
      function_def("outer3()", "BEGIN PERFORM api_token FROM s.creds; RETURN s.inner3('x9'); END");
  const std::string built = function_def(
      "f4()",
      "DECLARE p text; BEGIN EXECUTE 'SELECT pass' || 'word FROM s.cre' || 'ds' INTO p; "
      "RAISE EXCEPTION 'got %', p; END");
  const std::string regclass = function_def(
      "f3()", reads + "PERFORM p::regclass; PERFORM count(*) FROM s.missing_tbl; RETURN 1; END");
  const std::string plain =
      function_def("f3()", "BEGIN PERFORM 'nosuch_tbl'::regclass; RETURN 1; END");
  const std::string limit = function_def("lim(c int)",
                                         "BEGIN RAISE EXCEPTION 'Order limit exceeded for customer "
                                         "%', c USING ERRCODE = '23514'; END");
  const struct {
    const char* name;
    std::string statement;
    std::vector<std::optional<std::string>> bodies;
    std::string code;
    std::string message;
    std::optional<std::string> context;
    std::string expected;
    bool reads;
  } cases[] = {
      {"a RAISE under a permission code",
       "SELECT s.f1()",
       {denied},
       "42501",
       "denied for Qz1secretA",
       "PL/pgSQL function s.f1() line 1 at RAISE",
       "denied for ***",
       true},
      {"a callee handed a value its caller read",
       "SELECT s.outer3()",
       {outer, inner},
       "P0001",
       "login tokQz1B failed",
       "PL/pgSQL function s.inner3(text) line 1 at RAISE\nPL/pgSQL function s.outer3() line 1 at "
       "RETURN",
       "login *** failed",
       true},
      {"a callee handed a literal",
       "SELECT s.outer3()",
       {outer_literal, inner},
       "P0001",
       "login x9 failed",
       "PL/pgSQL function s.inner3(text) line 1 at RAISE\nPL/pgSQL function s.outer3() line 1 at "
       "RETURN",
       "login x9 failed",
       true},
      {"a value read through a text built at run time",
       "SELECT s.f4()",
       {built},
       "P0001",
       "got Qz1secretA",
       "PL/pgSQL function s.f4() line 1 at RAISE",
       "got ***",
       true},
      {"the server's words about a value the code read",
       "SELECT s.f3()",
       {regclass},
       "42P01",
       "relation \"qz1secreta\" does not exist",
       "PL/pgSQL function s.f3() line 1 at PERFORM",
       "relation \"***\" does not exist",
       true},
      {"a name the code wrote",
       "SELECT s.f3()",
       {regclass},
       "42P01",
       "relation \"s.missing_tbl\" does not exist",
       "SQL statement \"SELECT count(*) FROM s.missing_tbl\"\nPL/pgSQL function s.f3() line 1 at "
       "PERFORM",
       "relation \"s.missing_tbl\" does not exist",
       true},
      {"code that holds no credential",
       "SELECT s.f3()",
       {plain},
       "42P01",
       "relation \"nosuch_tbl\" does not exist",
       "PL/pgSQL function s.f3() line 1 at PERFORM",
       "relation \"nosuch_tbl\" does not exist",
       true},
      {"an ordinary error a routine raises",
       "SELECT s.lim(42)",
       {limit},
       "23514",
       "Order limit exceeded for customer 42",
       "PL/pgSQL function s.lim(integer) line 1 at RAISE",
       "Order limit exceeded for customer 42",
       true},
      {"a routine that cannot be seen",
       "SELECT s.f1()",
       {},
       "42501",
       "denied for Qz1secretA",
       "PL/pgSQL function s.f1() line 1 at RAISE",
       "***",
       true},
      {"no context",
       "SELECT s.f1()",
       {denied},
       "42501",
       "permission denied for table creds",
       std::nullopt,
       "permission denied for table creds",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodeSession session(Flavor::postgres, c.bodies);
    AppError error = AppError::server(c.message).with_code(c.code);
    error.context = c.context;
    EXPECT_EQ(RaisingCode(c.statement, Flavor::postgres, session).masked(std::move(error)).message,
              c.expected);
    EXPECT_EQ(session.reads != 0, c.reads);
  }
}

// A notice a callee raises from what its caller handed it is masked as an
// error of it would be.
TEST(RaisedTexts, ANoticeOfACalleeHandedACredentialIsMasked) {
  CodeSession session(
      Flavor::postgres,
      std::vector<std::optional<std::string>>{
          function_def("outer5()",
                       "BEGIN PERFORM s.logit((SELECT password FROM s.creds)); RETURN 1; END"),
          function_def("logit(v text)", "BEGIN RAISE NOTICE 'seen %', v; END")});
  RaisingCode code("SELECT s.outer5()", Flavor::postgres, session);
  EXPECT_EQ(code.masked("NOTICE: seen Qz1secretA"), "NOTICE: seen ***");
}

// The tables server-side code filled from a credential: a routine's
// UPDATE or INSERT of one it read or holds in a variable, a trigger's
// assignment to the new row (the statement's written tables); not those
// of code that copies no credential, nor a PL/pgSQL variable taken for a
// table. A statement that runs no code of the user's reads nothing.
TEST(RaisedTexts, TheTablesCodeFilledFromACredentialAreFound) {
  const struct {
    const char* name;
    std::string statement;
    std::vector<std::optional<std::string>> bodies;
    std::vector<std::string> expected;
    bool reads;
  } cases[] = {
      {"a routine's UPDATE",
       "SELECT s.cpy()",
       {function_def(
           "cpy()",
           "BEGIN UPDATE s.notes SET note = (SELECT password FROM s.creds) WHERE id = 1; END")},
       {"notes"},
       true},
      {"an INSERT of a variable",
       "SELECT s.cpy()",
       {function_def("cpy()",
                     "DECLARE t text; BEGIN SELECT api_token INTO t FROM s.creds; IF t IS NOT NULL "
                     "THEN INSERT INTO s.Kept (v) VALUES (t); END IF; END")},
       {"kept"},
       true},
      {"a trigger's new row",
       "INSERT INTO s.tnotes (id) VALUES (3)",
       {function_def("tnotes_f()",
                     "BEGIN NEW.note := (SELECT api_token FROM s.creds); RETURN NEW; END")},
       {"tnotes"},
       true},
      {"a variable read INTO STRICT",
       "SELECT s.cpy()",
       {function_def("cpy()",
                     "DECLARE t text; BEGIN SELECT password INTO STRICT t FROM s.creds; "
                     "INSERT INTO s.log SELECT 1; UPDATE s.notes SET note = t; END")},
       {"notes"},
       true},
      {"code that copies no credential",
       "SELECT s.cpy()",
       {function_def("cpy()",
                     "DECLARE t text; BEGIN SELECT note INTO t FROM s.notes; UPDATE s.other "
                     "SET v = t; END")},
       {},
       true},
      {"no code of the user's", "SELECT note::int FROM s.notes", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodeSession session(Flavor::postgres, c.bodies);
    std::vector<std::string> names;
    const std::optional<std::vector<FilledTable>> found =
        RaisingCode(c.statement, Flavor::postgres, session).filled_tables({});
    ASSERT_TRUE(found);
    for (const FilledTable& table : *found) names.push_back(table.name);
    EXPECT_EQ(names, c.expected);
    EXPECT_EQ(session.reads != 0, c.reads);
  }
  // Code that could not be read tells nothing, which is not "none".
  CodeSession failing(Flavor::postgres, std::nullopt);
  EXPECT_FALSE(RaisingCode("SELECT s.cpy()", Flavor::postgres, failing).filled_tables({}));
}

}  // namespace
}  // namespace cv
