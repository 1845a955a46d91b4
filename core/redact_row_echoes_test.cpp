/*
 * Feeds refusal texts in PostgreSQL's and MariaDB's wording to mask_row_echoes and compares the
 * outcome with a whole expected string, so a lost or altered word fails just as a credential left
 * readable does. Some tests pass plain text with hand-built tables; others put the text into the
 * message or detail of an AppError and add an EchoReading, derived from the refused statement or
 * set by hand. The remaining checks cover the helpers that tell a caller which tables matter:
 * written_tables, row_echo_relation, key_named_alone, quotes_key_columns and
 * credential_filled_tables. Nothing connects to a server, so the texts here are the record of the
 * wording the masking must recognise.
 */
#include "core/redact_row_echoes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"

namespace cv {
namespace {

// The order of columns matters here. A row (7, null, hunter2) has three values for three columns,
// so position three is `password` and it alone is masked. The key uniq_login lists name before
// password, so 'bob-hunter2' reads as bob, then the credential. Reordering either list, or adding
// a column, changes what the cases below expect.
const std::vector<EchoedTable> kUsers = {
    {"users",
     {"id", "name", "password"},
     {{"users_pkey", {"id"}}, {"uniq_login", {"name", "password"}}}},
};

// One text and its masked form. With `tables` left empty, the words of the echo are all there is
// to go by: a column or a key named for a credential is still masked, and a whole row becomes a
// single mask because its positions cannot be matched to columns.
struct EchoCase {
  const char* name;
  std::string text;
  std::string expected;
  std::vector<EchoedTable> tables = {};
};

// A refusal of a statement, and how it should read masked.
struct StatementEcho {
  const char* name;
  std::string statement;
  // Becomes the message of an AppError; the tests using this struct compare that message alone and
  // leave the detail out.
  std::string message;
  std::string expected;
  // How the statement is to be read, which settles its quoting: backquotes name things in the
  // MySQL family, while $$…$$ holds a body or a literal in PostgreSQL. Rows quoting MariaDB have
  // to set it, since the default is PostgreSQL.
  Flavor flavor = Flavor::postgres;
};

// The words each server refuses a row in, with the value of a credential
// column in them; the other values and every other word stay.
TEST(RowEchoes, CredentialColumnValuesAreMaskedInEveryRefusal) {
  // Values are matched to columns by count. (bob, sk-9f) gives two parts for (name, api_key), so
  // the second is masked; (bob, x, y) gives three parts for two columns, so no part can be
  // assigned and all of it becomes one mask. MariaDB's dash follows the same rule: 'bob-hunter2'
  // fits uniq_login, 'bob-hun-ter2' does not. The end of a value is the last place the server's
  // closing words fit: in "(a) already exists b) already exists." the first ") already exists"
  // belongs to the value, and stopping there would leave "b" readable.
  const std::vector<EchoCase> cases = {
      {"a unique key of one column", "Key (password)=(hunter2) already exists.",
       "Key (password)=(***) already exists."},
      {"a unique key of two columns, the other's value kept",
       "Key (name, api_key)=(bob, sk-9f) already exists.",
       "Key (name, api_key)=(bob, ***) already exists."},
      {"a value that holds the separator: the key's values masked whole",
       "Key (name, password)=(bob, x, y) already exists.",
       "Key (name, password)=(***) already exists."},
      {"a foreign key", "Key (api_key)=(sk-77) is not present in table \"keys\".",
       "Key (api_key)=(***) is not present in table \"keys\"."},
      {"a key still referenced", "Key (token)=(t-1) is still referenced from table \"s\".",
       "Key (token)=(***) is still referenced from table \"s\"."},
      {"an exclusion constraint, both keys",
       "Key (secret)=(a1) conflicts with existing key (secret)=(b2).",
       "Key (secret)=(***) conflicts with existing key (secret)=(***)."},
      {"an index over an expression", "Key (lower(password::text))=(hunter2) already exists.",
       "Key (lower(password::text))=(***) already exists."},
      {"a quoted column name", "Key (\"User Password\")=(x y) already exists.",
       "Key (\"User Password\")=(***) already exists."},
      {"a value that holds the words after it",
       "Key (password)=(a) already exists b) already exists.",
       "Key (password)=(***) already exists."},
      {"a partition key", "Partition key of the failing row contains (pwd)=(p1).",
       "Partition key of the failing row contains (pwd)=(***)."},
      {"a row of a known table", "Failing row contains (7, null, hunter2).",
       "Failing row contains (7, null, ***).", kUsers},
      {"a row of an unknown table", "Failing row contains (7, null, hunter2).",
       "Failing row contains (***)."},
      {"a row whose count differs from the table's", "Failing row contains (7, a, b, hunter2).",
       "Failing row contains (***).", kUsers},
      {"a row the user may read only partly", "Failing row contains (id, password) = (7, hunter2).",
       "Failing row contains (id, password) = (7, ***)."},
      {"a duplicate entry of a key named for a credential",
       "Duplicate entry 'hunter2' for key 'password'", "Duplicate entry '***' for key 'password'"},
      {"a duplicate entry of MySQL's table.key",
       "Duplicate entry 'hunter2' for key 'users.api_key'",
       "Duplicate entry '***' for key 'users.api_key'"},
      {"a duplicate entry of two columns, the key's columns known",
       "Duplicate entry 'bob-hunter2' for key 'uniq_login'",
       "Duplicate entry 'bob-***' for key 'uniq_login'", kUsers},
      {"a duplicate entry whose value holds the separator",
       "Duplicate entry 'bob-hun-ter2' for key 'uniq_login'",
       "Duplicate entry '***' for key 'uniq_login'", kUsers},
      {"a value refused for a credential column's type",
       "Incorrect integer value: 'hunter2' for column `db`.`users`.`api_token` at row 1",
       "Incorrect integer value: '***' for column `db`.`users`.`api_token` at row 1"},
      // A stored value may hold line feeds: the value is masked whole, to
      // the words the server puts after it.
      {"a key's value over two lines", "Key (password)=(Mm1\nsecretQQ) already exists.",
       "Key (password)=(***) already exists."},
      {"a key's value over CRLF", "Key (password)=(Mm1\r\nsecretQQ) already exists.",
       "Key (password)=(***) already exists."},
      {"a key of two columns over two lines",
       "Key (name, api_key)=(bob, Mm1\nsk-9f) already exists.",
       "Key (name, api_key)=(bob, ***) already exists."},
      {"a row over two lines of a known table", "Failing row contains (7, null, Mm1\nsecretQQ).",
       "Failing row contains (7, null, ***).", kUsers},
      {"a row over two lines of an unknown table", "Failing row contains (null, Mm1\nsecretQQ).",
       "Failing row contains (***)."},
      {"a partly readable row over two lines",
       "Failing row contains (id, password) = (7, Mm1\nsecretQQ).",
       "Failing row contains (id, password) = (7, ***)."},
      {"a duplicate entry over two lines", "Duplicate entry 'Nn5\nsecretQQ' for key 'password'",
       "Duplicate entry '***' for key 'password'"},
      {"a duplicate entry of two columns over two lines",
       "Duplicate entry 'bob-Nn5\nsecretQQ' for key 'uniq_login'",
       "Duplicate entry 'bob-***' for key 'uniq_login'", kUsers},
      {"a refused value over two lines",
       "Incorrect integer value: 'Nn5\nsecretQQ' for column `db`.`users`.`api_token` at row 1",
       "Incorrect integer value: '***' for column `db`.`users`.`api_token` at row 1"},
      // MariaDB names the key alone; its columns, from the table, say it
      // holds a credential.
      {"the primary key of a credential column",
       "Duplicate entry 'Nn2secretQQ' for key 'PRIMARY'",
       "Duplicate entry '***' for key 'PRIMARY'",
       {{"m3", {"token", "note"}, {{"PRIMARY", {"token"}}}}}},
      {"a key of another name on a credential column",
       "Duplicate entry 'Nn2secretQQ' for key 'k1'",
       "Duplicate entry '***' for key 'k1'",
       {{"m2", {"id", "api_key"}, {{"k1", {"api_key"}}}}}},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Relation and reading keep their defaults, so no statement plays a part: the masking rests on
    // the names in the echo and on the tables passed. Without a relation, any given table with as
    // many columns as the row has values may decide its positions.
    EXPECT_EQ(mask_row_echoes(c.text, c.tables), c.expected);
  }
}

// Has no expected text because the input is its own expectation: these cases guard against masking
// too much, which would make an ordinary refusal useless to its reader.
struct KeptCase {
  const char* name;
  std::string text;
  // Given where a known table must not lead to masking, either because it has no credential column
  // or because the key in question covers other columns.
  std::vector<EchoedTable> tables = {};
};

// Refusals that quote no credential keep every word.
TEST(RowEchoes, OtherValuesStayWhole) {
  // What counts is the key's own columns, not the table's: k1 covers `name`, so 'bob' stays
  // although m2 also has an api_key. 'PRIMARY' with no table given stays too, since the name says
  // nothing of a credential and the caller has not claimed that its tables are complete. The value
  // "abc" of a refused conversion stays because the default reading has `casts` off.
  const std::vector<KeptCase> cases = {
      {"a key of other columns", "Key (id, email)=(1, a@b.c) already exists."},
      {"a column that only tells of a credential",
       "Key (password_hint)=(pet's name) already exists."},
      {"a row of a table without credential columns",
       "Failing row contains (7, null, x).",
       {{"t", {"id", "name", "note"}, {}}}},
      {"a duplicate entry of another key", "Duplicate entry 'bob' for key 'PRIMARY'"},
      {"a duplicate entry of a key whose table tells other columns",
       "Duplicate entry 'bob' for key 'k1'",
       {{"m2", {"id", "name", "api_key"}, {{"k1", {"name"}}}}}},
      {"a value refused for another type, no statement named",
       "invalid input syntax for type integer: \"abc\""},
      {"a value refused for another column",
       "Incorrect integer value: 'abc' for column `db`.`t`.`n` at row 1"},
      {"MariaDB's check constraint", "CONSTRAINT `pw_len` failed for `db`.`users`"},
      {"no echo", "syntax error at or near \"password\""},
  };
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_row_echoes(c.text, c.tables), c.text);
  }
}

// The whole row's table is the one the message names: a table of another
// name with as many columns decides nothing.
TEST(RowEchoes, AWholeRowIsReadByTheTableTheMessageNames) {
  // Both tables have three columns, so the count alone cannot choose between them. `notes` comes
  // first on purpose: taking the first table that fits would read the third value as `body` and
  // leave the password of a `users` row readable.
  const std::vector<EchoedTable> tables = {{"notes", {"id", "name", "body"}, {}}, kUsers[0]};
  // The table's name stands in the message and the row in the detail, so this needs a whole
  // AppError; the overload for plain text sees no message to take the relation from.
  AppError users =
      AppError::constraint("new row for relation \"users\" violates check constraint \"c\"")
          .with_detail("Failing row contains (7, bob, hunter2).");
  EXPECT_EQ(mask_row_echoes(users, tables).detail, "Failing row contains (7, bob, ***).");
  EXPECT_EQ(row_echo_relation(users), "users");
  // This message quotes two names, the column first. The relation is the name after the word
  // "relation", so taking the first quoted name would look for a table called `name` and find
  // none.
  AppError notes = AppError::constraint(
                       "null value in column \"name\" of relation \"notes\" violates not-null "
                       "constraint")
                       .with_detail("Failing row contains (7, null, hunter2).");
  // The value is the same as the one masked above but now sits in `body`. The column decides, not
  // how the value looks, so it stays.
  EXPECT_EQ(mask_row_echoes(notes, tables).detail, "Failing row contains (7, null, hunter2).");
  // `other` is in neither table. Both known tables would fit a row of three values, yet neither
  // may stand in for it: the positions count as unknown and the row becomes one mask.
  AppError other =
      AppError::constraint("new row for relation \"other\" violates check constraint \"c\"")
          .with_detail("Failing row contains (7, bob, hunter2).");
  EXPECT_EQ(mask_row_echoes(other, tables).detail, "Failing row contains (***).");
  // The message names a relation but the detail echoes a key, not a whole row. The answer is
  // empty, which spares the caller from reading the columns of a table that would decide nothing.
  EXPECT_EQ(row_echo_relation(
                AppError::constraint("relation \"t\"").with_detail("Key (id)=(1) already exists.")),
            "");
}

// A value the server could not convert is quoted whatever column it came
// from: masked where the statement reads a credential, kept where it names
// none, since an ordinary column's value is no secret.
TEST(RowEchoes, ARefusedConversionIsMaskedWhereTheStatementReadsACredential) {
  // A quoted value may itself hold a quote: in "Qq3\nsecret"ZZ" the value ends at the last quote,
  // and ending at the inner one would leave ZZ readable. Text taken from JSON keeps its own
  // quotes, so ""Pf1x"" is masked to "***" with the inner pair gone. A credential word inside a
  // literal ('set password ') is no column, whereas a string that is a JSON path
  // ('$.creds.password', 'strict $."api_key"') names the key it ends in, and a DO body is read for
  // the names in it.
  const StatementEcho cases[] = {
      {"a credential column cast", "select password::int from d3",
       "invalid input syntax for type integer: \"Qq3secretZZ\"",
       "invalid input syntax for type integer: \"***\""},
      {"a JSON key of a credential", "select (cfg->>'password')::int from d4",
       "invalid input syntax for type integer: \"Qq4secretZZ\"",
       "invalid input syntax for type integer: \"***\""},
      {"a JSON path ending in a credential", "select (cfg#>>'{auth,api_key}')::int from d4",
       "invalid input syntax for type integer: \"Qq4secretZZ\"",
       "invalid input syntax for type integer: \"***\""},
      {"a quoted credential column, a value over two lines", "select \"Api_Token\"::uuid from d3",
       "invalid input syntax for type uuid: \"Qq3\nsecret\"ZZ\"",
       "invalid input syntax for type uuid: \"***\""},
      {"an enum", "select password::mood from d3",
       "invalid input value for enum mood: \"Qq3secretZZ\"",
       "invalid input value for enum mood: \"***\""},
      {"a number out of range", "select token::int from d3",
       "value \"99999999999\" is out of range for type integer",
       "value \"***\" is out of range for type integer"},
      {"MariaDB's truncated value", "update d3 set id = 1 where password = 0",
       "Truncated incorrect DOUBLE value: 'Qq3secretZZ'", "Truncated incorrect DOUBLE value: '***'",
       Flavor::mysql},
      {"MariaDB's value for another column", "insert into t (n) select secret from d3",
       "Incorrect integer value: 'Qq3secretZZ' for column `db`.`t`.`n` at row 1",
       "Incorrect integer value: '***' for column `db`.`t`.`n` at row 1", Flavor::mysql},
      {"a statement that names no credential", "select note::int from d3",
       "invalid input syntax for type integer: \"abc\"",
       "invalid input syntax for type integer: \"abc\""},
      {"a column that only tells of a credential", "select password_hint::int from d3",
       "invalid input syntax for type integer: \"abc\"",
       "invalid input syntax for type integer: \"abc\""},
      {"a credential word inside a longer text", "select ('set password ' || note)::int from d3",
       "invalid input syntax for type integer: \"abc\"",
       "invalid input syntax for type integer: \"abc\""},
      // A JSON path read by a function names its key in a string.
      {"a JSON path's last step, the value in its JSON quotes",
       "SELECT jsonb_path_query_first(doc,'$.password')::text::int FROM p7",
       "invalid input syntax for type integer: \"\"Pf1x\"\"",
       "invalid input syntax for type integer: \"***\""},
      {"a JSON path of two steps",
       "SELECT jsonb_path_query(doc::jsonb,'$.creds.password')::text::int FROM wl",
       "invalid input syntax for type integer: \"\"Wl1x\"\"",
       "invalid input syntax for type integer: \"***\""},
      {"a strict path with a quoted step",
       "SELECT jsonb_path_query(doc,'strict $.\"api_key\"')::text::int FROM wl",
       "invalid input syntax for type integer: \"\"Wl1x\"\"",
       "invalid input syntax for type integer: \"***\""},
      {"MariaDB's JSON path",
       "INSERT INTO jn SELECT JSON_UNQUOTE(JSON_EXTRACT(doc, '$.password')) FROM jd",
       "Incorrect integer value: 'QjnLambda' for column `t1`.`jn`.`n` at row 1",
       "Incorrect integer value: '***' for column `t1`.`jn`.`n` at row 1", Flavor::mysql},
      {"MariaDB's JSON path under an index",
       "SELECT 1 FROM wd WHERE JSON_VALUE(doc, '$[0].token') = 0",
       "Truncated incorrect DOUBLE value: 'Wd1x'", "Truncated incorrect DOUBLE value: '***'",
       Flavor::mysql},
      {"a DO block's body", "DO $$DECLARE n int; BEGIN SELECT api_key::int INTO n FROM wf; END$$",
       "invalid input syntax for type integer: \"Wf1x\"",
       "invalid input syntax for type integer: \"***\""},
      {"a JSON path of ordinary keys",
       "SELECT jsonb_path_query_first(doc,'$.info.count')::text::int FROM p7",
       "invalid input syntax for type integer: \"\"abc\"\"",
       "invalid input syntax for type integer: \"\"abc\"\""},
      {"a dollar-quoted literal of ordinary words", "SELECT $$abc$$::int",
       "invalid input syntax for type integer: \"abc\"",
       "invalid input syntax for type integer: \"abc\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets `casts` alone. The statement's text is left out, so these rows test the wording of
    // refused conversions and not the wider masking of other quoted values, which compares them
    // with what the statement wrote.
    const EchoReading reading{.casts = reads_credential(c.statement, c.flavor)};
    // No tables are passed: the column the value came from is not known here, and what the
    // statement reads has to be enough.
    EXPECT_EQ(mask_row_echoes(AppError::invalid_input(c.message), {}, reading).message, c.expected);
  }
}

// A value a statement read from a credential may be written into any column
// (INSERT … SELECT passwd, SET v = (SELECT passwd …), lower(password)): every
// value its refusal quotes of a key or a row is masked, whatever the key's
// columns are named. A statement that only writes a credential column keeps
// the other columns' values.
TEST(RowEchoes, AStatementThatReadsACredentialHasEveryKeyValueMasked) {
  const struct {
    const char* name;
    std::string statement;
    std::string message;
    std::string expected;
    // The default is the opposite of StatementEcho's: a row here is read as the MySQL family reads
    // it unless it says otherwise, so a new PostgreSQL row, above all one with $$ or $1, has to
    // name its flavour.
    Flavor flavor = Flavor::mysql;
  } cases[] = {
      {"INSERT … SELECT of a credential", "INSERT INTO z9(v) SELECT passwd FROM z9s",
       "Duplicate entry 'Zb3x' for key 'k1'", "Duplicate entry '***' for key 'k1'"},
      {"UPDATE from a subquery", "UPDATE z9 SET v=(SELECT passwd FROM z9s) WHERE id=2",
       "Duplicate entry 'Zb3x' for key 'k1'", "Duplicate entry '***' for key 'k1'"},
      {"a subquery among VALUES", "INSERT INTO z9(id,v) VALUES (3,(SELECT passwd FROM z9s))",
       "Duplicate entry 'Zb3x' for key 'k1'", "Duplicate entry '***' for key 'k1'"},
      {"a function of a credential", "INSERT INTO m8 SELECT LOWER(password) FROM m8s",
       "Duplicate entry 'mm8x' for key 'k1'", "Duplicate entry '***' for key 'k1'"},
      {"a JSON path naming a credential",
       "INSERT INTO m7(v) SELECT JSON_UNQUOTE(JSON_EXTRACT(doc,'$.password')) FROM m7s",
       "Duplicate entry 'Mm7x' for key 'k1'", "Duplicate entry '***' for key 'k1'"},
      {"a composite key, the credential written into the other column",
       "INSERT INTO m4 (username, password) SELECT secret, 'x' FROM s",
       "Duplicate entry 'Ss1x-x' for key 'up'", "Duplicate entry '***' for key 'up'"},
      {"PostgreSQL's key", "INSERT INTO z8(v) SELECT passwd FROM z8s",
       "Key (v)=(Zp3x) already exists.", "Key (v)=(***) already exists.", Flavor::postgres},
      {"PostgreSQL's key of two columns", "INSERT INTO p16 SELECT 2, upper(password) FROM p16s",
       "Key (id, k)=(2, PH6X) already exists.", "Key (id, k)=(***) already exists.",
       Flavor::postgres},
      {"PostgreSQL's whole row", "INSERT INTO t(id, note) SELECT NULL, password FROM s",
       "Failing row contains (null, Pw1x).", "Failing row contains (***).", Flavor::postgres},
      {"a DO block's body", "DO $$BEGIN INSERT INTO z8(v) SELECT passwd FROM z8s; END$$",
       "Key (v)=(Zp3x) already exists.", "Key (v)=(***) already exists.", Flavor::postgres},
      // Only written into: which column took it is known.
      {"a credential column in the column list",
       "INSERT INTO m4 (username, password) VALUES ('bob', ?)",
       "Duplicate entry 'bob-Ss1x' for key 'up'", "Duplicate entry 'bob-***' for key 'up'"},
      {"a credential column assigned", "UPDATE m4 SET password = ?, username = 'bob' WHERE id = 1",
       "Duplicate entry 'bob-Ss1x' for key 'up'", "Duplicate entry 'bob-***' for key 'up'"},
      {"an assignment on a duplicate key",
       "INSERT INTO m4 (username, password) VALUES ('bob', ?) ON DUPLICATE KEY UPDATE password = "
       "'y'",
       "Duplicate entry 'bob-Ss1x' for key 'up'", "Duplicate entry 'bob-***' for key 'up'"},
      {"PostgreSQL's column list", "INSERT INTO m4 AS m (username, password) VALUES ('bob', $1)",
       "Key (username, password)=(bob, Ss1x) already exists.",
       "Key (username, password)=(bob, ***) already exists.", Flavor::postgres},
      {"no credential at all", "INSERT INTO plain VALUES (2, 'keptNote8')",
       "Duplicate entry 'keptNote8' for key 'k1'", "Duplicate entry 'keptNote8' for key 'k1'"},
  };
  // Neither name of the keys gives a credential away, and k1 covers `username` alone. A masked
  // 'Zb3x' for k1 is therefore the work of `copies`, while 'keptNote8' for the same key stays when
  // nothing is read. The key `up` shows the split: 'bob-Ss1x' becomes 'bob-***' when the
  // credential is only written into its own column, but 'Ss1x-x' is masked whole when it may have
  // landed in `username`.
  const std::vector<EchoedTable> tables = {
      {"m4", {"username", "password"}, {{"up", {"username", "password"}}, {"k1", {"username"}}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two flags differ for the rows that only write into a credential column. INSERT INTO m4
    // (username, password) VALUES ('bob', ?) names a credential, so `casts` is set, but takes no
    // value from one, so `copies` is not and bob stays. The statement itself is not passed on, so
    // values it wrote are not spared: the row (null, Pw1x) ends as (***), its null included.
    const EchoReading reading{.casts = reads_credential(c.statement, c.flavor),
                              .copies = reads_credential_value(c.statement, c.flavor)};
    EXPECT_EQ(mask_row_echoes(AppError::constraint(c.message), tables, reading).message,
              c.expected);
  }
}

// A whole row of a statement that may have copied a credential anywhere:
// the values it wrote itself (a role's name it compares with, a constant,
// quoted where the row quotes it) stay; any other, and one of a verifier's
// shape however written, is masked; none written keeps the row one mask.
TEST(RowEchoes, AWholeRowOfACopyKeepsTheValuesTheStatementWrote) {
  // Kept in one place so that the constant typed in a statement and the value quoted in a row are
  // the same bytes. The row that types it as a constant then proves that the shape outweighs the
  // match: a literal found in the statement would otherwise be kept.
  const std::string verifier =
      "SCRAM-SHA-256$4096:mwDhQk3vTq9Zb1Lp0sXyAA==$vDok2Wy1Eo2EdXgXbvTh7vloKPVqDKMzF+7ETu6EGVE=:"
      "lJUyg2wJyMuwtAWq3Rk7PqtcykCU5S/QnT0aBcDeFgY=";
  // Values are judged one by one against the literals the statement wrote. For (advscram,
  // verifier) the filter n = 'advscram' accounts for the first value, so it stays and the second
  // is masked. With the filter gone neither value is accounted for, and the row becomes one mask
  // instead of two, which no longer tells how many values it had. The row quotes "md5 checksum"
  // where the statement writes 'md5 checksum', so the comparison has to look past the row's
  // quotes, yet the kept text still carries them.
  struct {
    const char* name;
    std::string statement;
    std::string text;
    std::string expected;
    // Put into the message, where it picks the table. Rows of three values name nn, rows of two
    // use the default chk; a mismatch would make the count wrong for the table.
    std::string relation = "chk";
  } cases[] = {
      {"a name compared with and a constant",
       "INSERT INTO nn SELECT n, 'x', NULL FROM v WHERE n = 'advmd5'",
       "Failing row contains (advmd5, x, null).", "Failing row contains (advmd5, x, null).", "nn"},
      {"the name beside the copy", "INSERT INTO chk SELECT n, k FROM v WHERE n = 'advscram'",
       "Failing row contains (advscram, " + verifier + ").",
       "Failing row contains (advscram, ***)."},
      {"a constant the row quotes",
       "INSERT INTO nn SELECT n, 'md5 checksum', 'q' FROM v WHERE n = 'r1'",
       "Failing row contains (r1, \"md5 checksum\", q).",
       "Failing row contains (r1, \"md5 checksum\", q).", "nn"},
      {"a verifier typed as a constant",
       "INSERT INTO chk SELECT n, '" + verifier + "' FROM v WHERE n = 'r1'",
       "Failing row contains (r1, " + verifier + ").", "Failing row contains (r1, ***)."},
      {"a name the statement did not write", "INSERT INTO chk SELECT n, k FROM v",
       "Failing row contains (advscram, " + verifier + ").", "Failing row contains (***)."},
      {"the named form", "INSERT INTO chk SELECT n, k FROM v WHERE n = 'advscram'",
       "Failing row contains (n, p) = (advscram, Pw1x).",
       "Failing row contains (n, p) = (advscram, ***)."},
  };
  // None of these columns is named for a credential and none is listed as derived, so by name
  // alone both tables would keep every value. Whatever is masked below is masked because the
  // reading says the credential may be anywhere.
  const std::vector<EchoedTable> tables = {{"nn", {"n", "p", "q"}, {}}, {"chk", {"n", "p"}, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags are set by hand because the statements select plain names such as `n` and `k`,
    // which name no credential. The reading holds a view of c.statement, not a copy, so the case
    // has to outlive the call; it does, being an element of the array.
    const EchoReading reading{
        .casts = true, .copies = true, .statement = c.statement, .flavor = Flavor::postgres};
    // As the server refuses the row: the relation named in the message.
    const AppError refused = AppError::constraint("new row for relation \"" + c.relation +
                                                  "\" violates check constraint \"k\"")
                                 .with_detail(c.text);
    // Only the detail is compared. The message is there to name the relation, and its check
    // constraint is of no account.
    EXPECT_EQ(mask_row_echoes(refused, tables, reading).detail, c.expected);
  }
}

// A generated column over a credential holds it: a key over that column is
// masked as the credential's own, whatever the statement names.
TEST(RowEchoes, AKeyOverAColumnGeneratedFromACredentialIsMasked) {
  // Goes through echoed_table instead of an EchoedTable written by hand, so the step that finds
  // credentials in generation expressions is tested along with the masking that relies on it.
  TableStructure structure;
  structure.object.name = "a7";
  // The expressions are in MariaDB's spelling, with backquoted names and a character set before
  // the string (_utf8mb4'$.password'), and the path has to be found behind that prefix. `k` reads
  // the password column, `j` a JSON key of that name in an ordinary column, and `label` reads
  // `id`, which makes it the counterexample.
  structure.columns = {
      {.name = "id"},
      {.name = "password"},
      {.name = "k", .generation_expression = "concat('p-',`password`)"},
      {.name = "j",
       .generation_expression = "json_unquote(json_extract(`doc`,_utf8mb4'$.password'))"},
      {.name = "label", .generation_expression = "concat('l-',`id`)"}};
  // One key for each generated column, with names that tell nothing. The way from 'k1' to a
  // credential runs through the key's column `k` and then through the derived list; a break in
  // either step leaves the value readable.
  structure.indexes = {{.name = "k1", .columns = {"k"}},
                       {.name = "k2", .columns = {"j"}},
                       {.name = "k3", .columns = {"label"}}};
  const std::vector<EchoedTable> tables = {echoed_table(structure)};
  // Derived columns come in the table's order. `password` is not among them, since its own name
  // already marks it, and `label` is left out because `id` is no credential.
  EXPECT_EQ(tables[0].derived, (std::vector<std::string>{"k", "j"}));
  // The dash in 'p-Qx7Eta' is part of the value. The key has a single column, so there is nothing
  // to split and the prefix is masked along with the rest.
  EXPECT_EQ(mask_row_echoes("Duplicate entry 'p-Qx7Eta' for key 'k1'", tables),
            "Duplicate entry '***' for key 'k1'");
  EXPECT_EQ(mask_row_echoes("Duplicate entry 'Mm7x' for key 'k2'", tables),
            "Duplicate entry '***' for key 'k2'");
  // The same shape of value, with a dash, under a key whose column is generated from `id`: being
  // generated is not enough to be masked.
  EXPECT_EQ(mask_row_echoes("Duplicate entry 'l-7' for key 'k3'", tables),
            "Duplicate entry 'l-7' for key 'k3'");
  // PostgreSQL names the column instead of the key, so the derived list is consulted directly,
  // without a look at the keys.
  EXPECT_EQ(mask_row_echoes("Key (k)=(p-Qx7Eta) already exists.", tables),
            "Key (k)=(***) already exists.");
  EXPECT_EQ(mask_row_echoes("Key (label)=(l-7) already exists.", tables),
            "Key (label)=(l-7) already exists.");
  // The echo is in the detail and the message says nothing useful, so both parts of the error have
  // to be searched.
  EXPECT_TRUE(
      quotes_key_columns(AppError::constraint("dup").with_detail("Key (k)=(x) already exists.")));
  // MariaDB's form gives the key's name and no columns. A caller learns that name from
  // key_named_alone, and needs the key's table to tell what it covers.
  EXPECT_FALSE(quotes_key_columns(AppError::constraint("Duplicate entry 'x' for key 'k1'")));
}

// A key named alone that none of the tables its statement writes has (one
// that could not be read, one the statement failed to add): which columns
// it holds cannot be told.
TEST(RowEchoes, AKeyNamedAloneThatNoTableReadHasIsMaskedWhole) {
  // The table has a PRIMARY key over `id` and no k9. That gives both outcomes from one table: a
  // key that is found and harmless, and a key that is not found.
  const std::vector<EchoedTable> tables = {{"m2", {"id", "note"}, {{"PRIMARY", {"id"}}}}};
  // mask_row_echoes takes the error by value, so `added` stays as it is and serves each of the
  // checks below, the last of which compares with its untouched message.
  const AppError added = AppError::constraint("Duplicate entry 'Nn2secretQQ' for key 'k9'");
  EXPECT_EQ(mask_row_echoes(added, tables, {.all_keys = true}).message,
            "Duplicate entry '***' for key 'k9'");
  // An empty list together with all_keys means that nothing is known of the key, not that there is
  // nothing to mask.
  EXPECT_EQ(mask_row_echoes(added, {}, {.all_keys = true}).message,
            "Duplicate entry '***' for key 'k9'");
  EXPECT_EQ(key_named_alone(added), "k9");
  // The key found on an ordinary column keeps its value.
  const AppError primary = AppError::constraint("Duplicate entry '7' for key 'PRIMARY'");
  // all_keys does not mask by itself: PRIMARY is found in m2 over `id`, an ordinary column, so 7
  // stays.
  EXPECT_EQ(mask_row_echoes(primary, tables, {.all_keys = true}).message, primary.message);
  // Not knowing the tables are all: the key's name decides.
  EXPECT_EQ(mask_row_echoes(added, tables).message, added.message);
  // The PostgreSQL form names the columns and no key, so there is no key to look up and the result
  // is empty.
  EXPECT_EQ(key_named_alone(AppError::constraint("Key (id)=(1) already exists.")), "");
  // The message holds no echo here, so the name has to come from the detail.
  EXPECT_EQ(key_named_alone(
                AppError::constraint("refused").with_detail("Duplicate entry 'a' for key 'k2'")),
            "k2");
}

// The tables whose keys a refusal may quote, as MariaDB names the key alone.
TEST(RowEchoes, TheTablesAStatementWrites) {
  // Names come back as the server holds them: `db`.`m2` gives m2, and the doubled backquote in
  // `my``t` gives my`t. Words between the verb and the table (IGNORE, low_priority) are passed
  // over. In "insert into a select * from b; update c …" the table b is read and not written, so
  // the result is a, c in the order of the statements. REPLACE db.t writes a table, while
  // replace(password, 'a', 'b') is a function call and writes none.
  const struct {
    std::string statement;
    std::vector<std::string> expected;
  } cases[] = {
      {"insert into m2 values (2, ?)", {"m2"}},
      {"INSERT IGNORE INTO `db`.`m2` (`id`, `api_key`) VALUES (?, ?)", {"m2"}},
      {"insert into n7 select 2, concat('Pp7', 'secretZZ')", {"n7"}},
      {"REPLACE db.t SET a = 1", {"t"}},
      {"update low_priority users set name = 'x' where id = 7", {"users"}},
      {"alter table `my``t` add unique key k (password)", {"my`t"}},
      {"insert into a select * from b; update c set x = 1", {"a", "c"}},
      {"select replace(password, 'a', 'b') from t", {}},
      {"select 1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    // Read as the MySQL family throughout, since backquotes, INSERT IGNORE and REPLACE belong to
    // it. The vectors are compared whole, so order and repeats count as well.
    EXPECT_EQ(written_tables(c.statement, Flavor::mysql), c.expected);
  }
}

// A statement that reads a credential may hand its value to anything that
// quotes what it could not find or read (a cast to regclass, a setting's
// name, a file's path): every value its refusal quotes is masked but the
// names, literals and stretches the statement wrote itself, so an ordinary
// slip stays readable.
TEST(RowEchoes, EveryValueARefusalQuotesIsMaskedButWhatTheStatementWrote) {
  // A quoted text stays when the statement accounts for it as written. public."NoSuch" accounts
  // for public.NoSuch, and nosuch for db1.nosuch, where the server put the session's database in
  // front. In creds.name the statement wrote creds but not name, so all of it is masked. The typed
  // 'Vsec9q' does not excuse the folded vsec9q. A syntax error's near '…' is kept as a stretch of
  // the statement, inner quotes included, or of a text it prepares; 'Msec2q' is in neither. After
  // "operator does not exist:" nothing is quoted, so a bare word is masked and a signature such as
  // text + integer stays.
  const StatementEcho cases[] = {
      {"a cast to regclass, the value folded", "SELECT password::regclass FROM creds2 WHERE id=51",
       "relation \"vsec51q\" does not exist", "relation \"***\" does not exist"},
      {"a setting's name", "SELECT set_config(password, '1', false) FROM creds2",
       "unrecognized configuration parameter \"Vsec53q\"",
       "unrecognized configuration parameter \"***\""},
      {"a file's path", "SELECT pg_read_file(password) FROM creds2",
       "could not open file \"Vsec61q\" for reading: No such file or directory",
       "could not open file \"***\" for reading: No such file or directory"},
      {"a value left unquoted", "SELECT password::regoper FROM creds2",
       "operator does not exist: Vsec50q", "operator does not exist: ***"},
      {"a signature of types", "SELECT password + 1 FROM creds2",
       "operator does not exist: text + integer", "operator does not exist: text + integer"},
      {"a range literal", "SELECT password::int4range FROM creds2",
       "malformed range literal: \"Vsec63q\"", "malformed range literal: \"***\""},
      {"a value holding the quote", "SELECT password::regrole FROM creds2",
       "role \"Vs\"ec\" does not exist", "role \"***\" does not exist"},
      {"a value over two lines", "SELECT password::regtype FROM creds2",
       "type \"vs\nec\" does not exist", "type \"***\" does not exist"},
      {"a secret the statement typed, folded",
       "SELECT password::regclass FROM creds2 WHERE password = 'Vsec9q'",
       "relation \"vsec9q\" does not exist", "relation \"***\" does not exist"},
      {"a table the statement names", "SELECT password FROM nosuch",
       "relation \"nosuch\" does not exist", "relation \"nosuch\" does not exist"},
      {"a qualified table", "SELECT password FROM public.\"NoSuch\"",
       "relation \"public.NoSuch\" does not exist", "relation \"public.NoSuch\" does not exist"},
      {"a column and the hint naming another", "SELECT password, nme FROM creds",
       "column \"nme\" does not exist. Perhaps you meant to reference the column \"creds.name\".",
       "column \"nme\" does not exist. Perhaps you meant to reference the column \"***\"."},
      {"a literal the statement wrote", "SELECT password, current_setting('work_memo') FROM creds",
       "unrecognized configuration parameter \"work_memo\"",
       "unrecognized configuration parameter \"work_memo\""},
      {"a name in the text dynamic SQL runs",
       "DO $$ DECLARE p text; BEGIN SELECT password INTO p FROM creds2; EXECUTE 'ALTER ROLE cv_nobody "
       "PASSWORD ' || quote_literal(p); END $$",
       "role \"cv_nobody\" does not exist", "role \"cv_nobody\" does not exist"},
      {"a value the code read, in the text dynamic SQL runs",
       "DO $$ DECLARE p text; BEGIN SELECT password INTO p FROM creds2; EXECUTE 'ALTER ROLE cv_nobody "
       "PASSWORD ' || quote_literal(p); END $$",
       "role \"Wsec5q\" does not exist", "role \"***\" does not exist"},
      {"a syntax error's token", "SELECT password FROM creds WHER id = 1",
       "syntax error at or near \"id\"", "syntax error at or near \"id\""},
      {"MariaDB's value", "SET lc_time_names = (SELECT password FROM creds)",
       "Unknown locale: 'Msec1q'", "Unknown locale: '***'", Flavor::mysql},
      {"MariaDB's table in the session's database", "SELECT password FROM nosuch",
       "Table 'db1.nosuch' doesn't exist", "Table 'db1.nosuch' doesn't exist", Flavor::mysql},
      {"MariaDB's column and clause", "SELECT password, nme FROM creds",
       "Unknown column 'nme' in 'field list'", "Unknown column 'nme' in 'field list'",
       Flavor::mysql},
      {"MariaDB's syntax error quoting the statement",
       "SELECT password FORM creds WHERE name = 'a'",
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
       "server version for the right syntax to use near 'FORM creds WHERE name = 'a'' at line 1",
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
       "server version for the right syntax to use near 'FORM creds WHERE name = 'a'' at line 1",
       Flavor::mysql},
      {"MariaDB's syntax error quoting text built at run time",
       "PREPARE s FROM (SELECT password FROM creds)",
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
       "server version for the right syntax to use near 'Msec2q' at line 1",
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
       "server version for the right syntax to use near '***' at line 1",
       Flavor::mysql},
      {"a constraint's name", "INSERT INTO users SELECT 8, 'carl', password FROM users",
       "duplicate key value violates unique constraint \"users_password_key\"",
       "duplicate key value violates unique constraint \"users_password_key\""},
      {"MariaDB's key", "UPDATE users SET api_secret = CONCAT(password, '') WHERE id = 7",
       "Duplicate entry 'bob-x' for key 'uniq_login'", "Duplicate entry '***' for key 'uniq_login'",
       Flavor::mysql},
      {"MariaDB's syntax error inside a prepared text",
       "PREPARE s2 FROM 'SELECT password FORM creds'",
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
       "server version for the right syntax to use near 'creds' at line 1",
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
       "server version for the right syntax to use near 'creds' at line 1",
       Flavor::mysql},
      // What reads no credential keeps every value.
      {"no credential read", "SELECT note::regclass FROM t2", "relation \"vsec51q\" does not exist",
       "relation \"vsec51q\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All four fields are filled, as a caller that still has the statement can do. `statement` has
    // an effect only together with `casts`: in the row that reads no credential the flag is off,
    // and vsec51q stays although the statement never wrote it.
    const EchoReading reading{.casts = reads_credential(c.statement, c.flavor),
                              .copies = reads_credential_value(c.statement, c.flavor),
                              .statement = c.statement,
                              .flavor = c.flavor};
    // No tables are given, so 'bob-x' for key 'uniq_login' is masked on account of `copies`, not
    // because the key's columns are known.
    EXPECT_EQ(mask_row_echoes(AppError::not_found(c.message), {}, reading).message, c.expected);
  }
}

// A statement that reads a credential keeps readable what its refusal names
// of the catalogue (the column and table a row was bound for, the table a
// key is missing from) and the values the user typed; a credential the
// statement only returns as it is, or only tests, reaches no conversion, key
// or row of it. Every value the credential may have reached stays masked.
TEST(RowEchoes, NamesOfTheCatalogueAndTheStatementsOwnValuesStay) {
  // What decides is where the credential goes. In SELECT username::int, c.password AS p it is
  // returned unchanged, so "u1" stays although the statement never wrote it. Beside password::text
  // the credential does go on, and 'abc_lit' stays because the statement typed it. A test against
  // a plain literal passes nothing on, but password = 'a' || password builds a new text from it
  // and does. A bare SELECT password inside a $$ body or a subquery counts as handed on, since
  // what surrounds it may convert the rows; so does one that ends in INTO @v.
  const StatementEcho cases[] = {
      {"the column and table of a refused null", "INSERT INTO ck SELECT password, NULL FROM creds",
       "null value in column \"b\" of relation \"ck\" violates not-null constraint",
       "null value in column \"b\" of relation \"ck\" violates not-null constraint"},
      {"the row of a refused null", "INSERT INTO ck SELECT password, NULL FROM creds",
       "Failing row contains (Qz1secretA, null).", "Failing row contains (***, null)."},
      {"the table a key is missing from", "INSERT INTO fkc SELECT password FROM creds",
       "Key (k)=(Qz1secretA) is not present in table \"fkp\".",
       "Key (k)=(***) is not present in table \"fkp\"."},
      {"the table still referencing a key", "UPDATE fkp SET k = (SELECT password FROM creds)",
       "update or delete on table \"fkp\" violates foreign key constraint \"c1\" on table "
       "\"fkc\"",
       "update or delete on table \"fkp\" violates foreign key constraint \"c1\" on table "
       "\"fkc\""},
      {"a literal beside a credential returned as it is",
       "SELECT password, 'abc_lit'::int FROM creds",
       "invalid input syntax for type integer: \"abc_lit\"",
       "invalid input syntax for type integer: \"abc_lit\""},
      {"a literal beside a converted credential",
       "SELECT password::text, 'abc_lit'::int FROM creds",
       "invalid input syntax for type integer: \"abc_lit\"",
       "invalid input syntax for type integer: \"abc_lit\""},
      {"a literal of the filter", "SELECT id, password FROM creds WHERE id = 'seven_x'::int",
       "invalid input syntax for type integer: \"seven_x\"",
       "invalid input syntax for type integer: \"seven_x\""},
      {"another column converted", "SELECT username::int, c.password AS p FROM creds c",
       "invalid input syntax for type integer: \"u1\"",
       "invalid input syntax for type integer: \"u1\""},
      {"a credential only compared", "SELECT note::int FROM creds WHERE 'x' <> password",
       "invalid input syntax for type integer: \"n1\"",
       "invalid input syntax for type integer: \"n1\""},
      {"MariaDB's literal, the credential tested for NULL",
       "INSERT INTO n SELECT 'seven_x' FROM creds2 WHERE password IS NOT NULL",
       "Incorrect integer value: 'seven_x' for column `db`.`n`.`v` at row 1",
       "Incorrect integer value: 'seven_x' for column `db`.`n`.`v` at row 1", Flavor::mysql},
      {"MariaDB's column a value was cut for", "INSERT INTO en SELECT password FROM creds2",
       "Data truncated for column 'e' at row 1", "Data truncated for column 'e' at row 1",
       Flavor::mysql},
      {"MariaDB's column refusing NULL", "INSERT INTO ck SELECT password, NULL FROM creds2",
       "Column 'b' cannot be null", "Column 'b' cannot be null", Flavor::mysql},
      {"MariaDB's key of another column, the credential only tested",
       "INSERT INTO uq SELECT username FROM creds2 WHERE password IS NOT NULL",
       "Duplicate entry 'u1' for key 'PRIMARY'", "Duplicate entry 'u1' for key 'PRIMARY'",
       Flavor::mysql},
      // Where the credential may have reached the value.
      {"the credential converted", "SELECT password::int, username FROM creds",
       "invalid input syntax for type integer: \"Qz1secretA\"",
       "invalid input syntax for type integer: \"***\""},
      {"the credential converted in the filter",
       "SELECT id, password FROM creds WHERE password::int = 1",
       "invalid input syntax for type integer: \"Qz1secretA\"",
       "invalid input syntax for type integer: \"***\""},
      {"a subquery's credential converted", "SELECT (SELECT password FROM creds)::int",
       "invalid input syntax for type integer: \"Qz1secretA\"",
       "invalid input syntax for type integer: \"***\""},
      {"the credential compared with a built text",
       "SELECT note::int FROM creds WHERE password = 'a' || password",
       "invalid input syntax for type integer: \"Qz1secretA\"",
       "invalid input syntax for type integer: \"***\""},
      {"a column named by the credential",
       "SELECT has_column_privilege('creds', password, 'SELECT') FROM creds",
       "column \"Qz1secretA\" of relation \"creds\" does not exist",
       "column \"***\" of relation \"creds\" does not exist"},
      {"a returned credential, then a statement converting it",
       "SELECT password FROM creds; SELECT password::int FROM creds",
       "invalid input syntax for type integer: \"Qz1secretA\"",
       "invalid input syntax for type integer: \"***\""},
      {"a body's rows, which go to its caller",
       "DO $$BEGIN PERFORM n FROM (SELECT password FROM creds) s(n) WHERE n::int = 1; END$$",
       "invalid input syntax for type integer: \"Qz1secretA\"",
       "invalid input syntax for type integer: \"***\""},
      {"a function's rows",
       "CREATE FUNCTION f() RETURNS SETOF text AS $$SELECT password FROM creds$$ LANGUAGE sql; "
       "SELECT f()::int",
       "invalid input syntax for type integer: \"Qz1secretA\"",
       "invalid input syntax for type integer: \"***\""},
      {"a credential put into a variable", "SELECT password FROM creds INTO @v; SELECT @v + 0",
       "Truncated incorrect DOUBLE value: 'Qz1secretA'", "Truncated incorrect DOUBLE value: '***'",
       Flavor::mysql},
      {"MariaDB's key, the credential copied", "INSERT INTO uq SELECT password FROM creds2",
       "Duplicate entry 'Qz1secretA' for key 'PRIMARY'", "Duplicate entry '***' for key 'PRIMARY'",
       Flavor::mysql},
  };
  // The PRIMARY key covers `v`, an ordinary name, so the table never calls for masking. The two
  // rows for uq thus differ by the statement alone: 'u1' stays where password is only tested for
  // NULL, and 'Qz1secretA' is masked where password is what gets inserted.
  const std::vector<EchoedTable> tables = {{"uq", {"v"}, {{"PRIMARY", {"v"}}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same question asked twice: with into_values false it takes the place of
    // reads_credential, with true that of reads_credential_value. This is the narrower pair of
    // flags, which lets a statement that merely returns or tests a credential keep its refusals
    // readable. As the statement is passed too, the NULL it wrote survives in (***, null).
    const EchoReading reading{.casts = hands_credential_on(c.statement, c.flavor, false),
                              .copies = hands_credential_on(c.statement, c.flavor, true),
                              .statement = c.statement,
                              .flavor = c.flavor};
    EXPECT_EQ(mask_row_echoes(AppError::constraint(c.message), tables, reading).message,
              c.expected);
  }
}

// A detail that echoes a value the statement read: the XML parser's
// account quotes the input in its words and its lines, a partition key's
// row its values. Masked as the message is; untouched where the statement
// reads no credential.
TEST(RowEchoes, DetailsThatEchoAValueAreMaskedAsTheMessageIs) {
  const struct {
    const char* name;
    std::string statement;
    // A whole error instead of two strings, because the detail is what gets checked while the
    // message says what kind of refusal it belongs to.
    AppError error;
    std::string expected;
  } cases[] = {
      {"the XML parser's lines", "SELECT xmlparse(content '<a>'||password) FROM creds",
       AppError::invalid_input("invalid XML content")
           .with_detail("line 1: Premature end of data in tag a line 1\n<a>Qz1secretA\n   ^"),
       "line 1: Premature end of data in tag a line 1\n***\n   ^"},
      {"the XML parser's words", "SELECT xmlparse(content '<'||password) FROM creds",
       AppError::invalid_input("invalid XML content")
           .with_detail("line 1: Couldn't find end of Start Tag Qz1secretA line 1"),
       "line 1: Couldn't find end of Start Tag *** line 1"},
      {"a tag's name in small letters", "SELECT xmlparse(content '<'||password) FROM creds",
       AppError::invalid_input("invalid XML content")
           .with_detail("line 1: Couldn't find end of Start Tag hunter line 1"),
       "line 1: Couldn't find end of Start Tag *** line 1"},
      {"words the input holds", "SELECT xmlparse(content password) FROM creds",
       AppError::invalid_input("invalid XML content")
           .with_detail("line 1: Opening and ending tag mismatch: a line 1 and secret\n"
                        "<a>x</secret>\n            ^"),
       "line 1: Opening and ending tag mismatch: a line 1 and ***\n***\n            ^"},
      {"a partition key's row", "INSERT INTO pt SELECT api_token FROM creds",
       AppError::constraint("no partition of relation \"pt\" found for row")
           .with_detail("Partition key of the failing row contains (k) = (tokQz1B)."),
       "Partition key of the failing row contains (k) = (***)."},
      {"a partition key named for a credential", "INSERT INTO pt VALUES ($1)",
       AppError::constraint("no partition of relation \"pt\" found for row")
           .with_detail("Partition key of the failing row contains (password) = (tokQz1B)."),
       "Partition key of the failing row contains (password) = (***)."},
      {"no credential read", "SELECT xmlparse(content '<a>'||note) FROM notes",
       AppError::invalid_input("invalid XML content")
           .with_detail("line 1: Premature end of data in tag a line 1\n<a>plain\n   ^"),
       "line 1: Premature end of data in tag a line 1\n<a>plain\n   ^"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flavour is fixed, and reading.flavor is left at its default, which is PostgreSQL as
    // well. The two have to agree, or the statement would be read one way for the flags and
    // another way for the values it wrote.
    const EchoReading reading{.casts = hands_credential_on(c.statement, Flavor::postgres, false),
                              .copies = hands_credential_on(c.statement, Flavor::postgres, true),
                              .statement = c.statement};
    // A detail that got lost turns into an empty string here and fails the comparison, as no case
    // expects an empty one.
    EXPECT_EQ(mask_row_echoes(c.error, {}, reading).detail.value_or(""), c.expected);
  }
}

// A table filled from a credential holds one for the session: what fills
// it, and what fills another from it in turn; one the statement makes may
// hold it in any column.
TEST(RowEchoes, TheTablesAStatementFillsFromACredential) {
  // Stands for what earlier statements of the session filled. It is what makes INSERT INTO ki
  // SELECT note FROM t2 count, since that statement names no credential itself; the same statement
  // reading t3 fills nothing, because t3 is not listed.
  const std::vector<std::string> holding = {"t2"};
  const struct {
    std::string statement;
    std::vector<std::string> expected;
    // Whether the table was made by the statement. It is checked for each table returned, so it
    // has no effect in the rows that expect none.
    bool created;
    Flavor flavor = Flavor::postgres;
  } cases[] = {
      {"CREATE TEMP TABLE tmp1 AS SELECT password AS note FROM creds WHERE id=35", {"tmp1"}, true},
      {"SELECT api_token INTO TEMP tmp3 FROM creds", {"tmp3"}, true},
      {"CREATE TABLE t2 SELECT api_token AS note FROM creds", {"t2"}, true, Flavor::mysql},
      {"INSERT INTO ki SELECT note FROM t2", {"ki"}, false, Flavor::mysql},
      {"UPDATE ki SET note = (SELECT note FROM `T2`)", {"ki"}, false, Flavor::mysql},
      {"CREATE TABLE t4 AS SELECT note FROM plain", {}, false},
      {"INSERT INTO ki SELECT note FROM t3", {}, false, Flavor::mysql},
      // Written into only: the table already holds its credential by name.
      {"INSERT INTO users (id, password) VALUES (1, 'x')", {}, false},
      {"CREATE TABLE users (id int, password text UNIQUE)", {}, false},
      {"INSERT INTO notes VALUES (1, 'secret' || 'x')", {}, false},
      {"ALTER TABLE users ADD COLUMN api_token text", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    std::vector<std::string> names;
    // Calls the overload that works out by itself whether the credential is handed on. The
    // spelling `T2` in one statement has to match the listed t2, so names are compared without
    // regard to case.
    for (const FilledTable& table : credential_filled_tables(c.statement, c.flavor, holding)) {
      names.push_back(table.name);
      EXPECT_EQ(table.created, c.created);
    }
    // Catches what the loop cannot: with no table returned the loop's check never runs, so a
    // missing table shows up here alone.
    EXPECT_EQ(names, c.expected);
  }
  // The name is qualified, backquoted and in capitals at once, and matches on its last part.
  EXPECT_TRUE(names_table_of("SELECT note::int FROM db.`T2`", Flavor::mysql, holding));
  // Two near misses in one statement: 't2' is a string and not a name, and t22 merely begins with
  // the listed name. A plain search of the text would report both.
  EXPECT_FALSE(names_table_of("SELECT 't2'::int FROM t22", Flavor::postgres, holding));
}

}  // namespace
}  // namespace cv
