/*
 * Runs table-driven checks on the functions that judge which names in a SQL statement carry a
 * credential, using the statement's text, its flavour and lists of known names, so no server
 * session is opened. The first tests follow a name from the statement that makes it (PREPARE,
 * DECLARE, set_config, CREATE VIEW) to the one that reaches it later. The last two take such names
 * as given and check how a reading statement is rewritten for the judges, or told to read columns
 * without naming them. Expected names are mostly upper case because the functions fold them,
 * whatever case the SQL uses.
 */
#include "core/redact_named.hpp"

#include "core/redact_raised.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cv {
namespace {

// What a statement names or forgets, as later statements reach it by name.
TEST(NamedTexts, WhatAStatementNamesAndForgets) {
  // A name is folded even when quoted ("Odd" gives ODD), and a parameter list is not part of it:
  // prepare Q4 (int, text) as select … gives Q4 and the text from select on. A statement that
  // stops before its query, such as PREPARE q2, names nothing.
  const struct {
    std::string statement;
    std::optional<NamedText> expected;
  } cases[] = {
      {"PREPARE q2 AS SELECT api_token::numeric FROM creds",
       NamedText{NamedKind::prepared, "Q2", "SELECT api_token::numeric FROM creds"}},
      {"prepare Q4 (int, text) as select password::date from creds where id = $1",
       NamedText{NamedKind::prepared, "Q4", "select password::date from creds where id = $1"}},
      {"PREPARE \"Odd\"(int[]) AS SELECT $1", NamedText{NamedKind::prepared, "ODD", "SELECT $1"}},
      {"DECLARE cur CURSOR FOR SELECT secret::int FROM creds",
       NamedText{NamedKind::cursor, "CUR", "SELECT secret::int FROM creds"}},
      {"DECLARE c2 BINARY NO SCROLL CURSOR WITH HOLD FOR SELECT 1",
       NamedText{NamedKind::cursor, "C2", "SELECT 1"}},
      {"DEALLOCATE q2", NamedText{NamedKind::prepared, "Q2", ""}},
      {"DEALLOCATE PREPARE q2", NamedText{NamedKind::prepared, "Q2", ""}},
      {"DEALLOCATE ALL", NamedText{NamedKind::prepared, "", ""}},
      {"CLOSE cur", NamedText{NamedKind::cursor, "CUR", ""}},
      {"CLOSE ALL", NamedText{NamedKind::cursor, "", ""}},
      {"PREPARE q2", std::nullopt},
      {"DECLARE cur CURSOR", std::nullopt},
      {"SELECT 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const std::optional<NamedText> named = named_text(c.statement, Flavor::postgres);
    // ASSERT_EQ ends the whole test on a mismatch, so the dereferences below never meet an
    // optional that is empty on one side only.
    ASSERT_EQ(named.has_value(), c.expected.has_value());
    if (!named) continue;
    EXPECT_EQ(named->kind, c.expected->kind);
    EXPECT_EQ(named->name, c.expected->name);
    // The text is compared exactly: unlike the name it keeps its case, and it is empty where the
    // statement forgets a name.
    EXPECT_EQ(named->text, c.expected->text);
  }
  // MariaDB prepares from a text of its own.
  EXPECT_FALSE(named_text("PREPARE s FROM 'SELECT 1'", Flavor::mysql));
}

TEST(NamedTexts, WhatAStatementReachesByName) {
  const struct {
    std::string statement;
    // The direction, the count, the quotes and a closing semicolon are passed over: FETCH FORWARD
    // 5 FROM "Cur"; reaches CUR.
    std::optional<NamedText> expected;
  } cases[] = {
      {"EXECUTE q2", NamedText{NamedKind::prepared, "Q2", ""}},
      {"execute Q4(1, 'x')", NamedText{NamedKind::prepared, "Q4", ""}},
      {"FETCH cur", NamedText{NamedKind::cursor, "CUR", ""}},
      {"FETCH FORWARD 5 FROM \"Cur\";", NamedText{NamedKind::cursor, "CUR", ""}},
      {"MOVE ABSOLUTE 3 IN cur", NamedText{NamedKind::cursor, "CUR", ""}},
      {"FETCH", std::nullopt},
      {"SELECT 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const std::optional<NamedText> reached = text_named_by(c.statement, Flavor::postgres);
    ASSERT_EQ(reached.has_value(), c.expected.has_value());
    if (!reached) continue;
    // Kind and name are the whole key to a text recorded earlier, so the text itself is not
    // compared here.
    EXPECT_EQ(reached->kind, c.expected->kind);
    EXPECT_EQ(reached->name, c.expected->name);
  }
}

// A setting set from a credential holds it for the session; one set to a
// value the user typed does not.
TEST(NamedTexts, TheSettingsACredentialFills) {
  // A set_config call counts by what the statement hands on, not by a credential named anywhere in
  // it: password in a WHERE clause alone fills nothing. One credential value is enough for both
  // settings of a statement, so A.B is expected beside A.C although A.B is set to 'typed'.
  const struct {
    std::string statement;
    std::vector<std::string> expected;
  } cases[] = {
      {"SELECT set_config('my.k', (SELECT password FROM creds), false) IS NOT NULL", {"MY.K"}},
      {"SELECT set_config('App.Tok', api_token, false) FROM creds", {"APP.TOK"}},
      {"SELECT set_config('a.b', 'typed', false), set_config('a.c', secret, true) FROM creds",
       {"A.B", "A.C"}},
      {"SELECT set_config('my.k', 'plain', false)", {}},
      {"SET my.k = 'plain'", {}},
      {"SELECT set_config('my.k', note, false) FROM creds WHERE password IS NOT NULL", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(credential_fill(c.statement, Flavor::postgres, {}).settings, c.expected);
  }
  // The list must be folded already; the literal in the statement is folded to meet it, so 'My.K'
  // matches MY.K.
  const std::vector<std::string> settings = {"MY.K"};
  EXPECT_TRUE(names_setting_of("SELECT current_setting('My.K')::int", Flavor::postgres, settings));
  // The whole name has to match: my.kk merely begins with my.k.
  EXPECT_FALSE(
      names_setting_of("SELECT current_setting('my.kk')::int", Flavor::postgres, settings));
  // Outside a literal, my.k is a column k of my, not a setting.
  EXPECT_FALSE(names_setting_of("SELECT my.k FROM t", Flavor::postgres, settings));
}

// A view the session makes over a credential holds it under its columns'
// own names, as a table it makes so does.
TEST(NamedTexts, TheViewsACredentialFills) {
  // Views come back folded (V, V2) without their schema, while the table case keeps its name as
  // written (t). A credential column used only as a filter, as in vw, does not make the view a
  // carrier.
  const struct {
    std::string statement;
    std::vector<std::string> expected;
  } cases[] = {
      {"CREATE VIEW v AS SELECT password AS x FROM creds", {"V"}},
      {"create or replace temp view s.\"V2\" as select secret as k from creds", {"V2"}},
      {"CREATE MATERIALIZED VIEW IF NOT EXISTS mv AS SELECT upper(api_token) FROM creds", {"MV"}},
      {"CREATE VIEW vp AS SELECT note AS x FROM notes", {}},
      {"CREATE VIEW vw AS SELECT username FROM creds WHERE password IS NOT NULL", {}},
      {"CREATE TABLE t AS SELECT password FROM creds", {"t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    std::vector<std::string> views;
    // The range is a member of the temporary result, which the loop keeps alive until it ends.
    for (const FilledTable& table : credential_fill(c.statement, Flavor::postgres, {}).tables) {
      EXPECT_TRUE(table.created);
      views.push_back(table.name);
    }
    EXPECT_EQ(views, c.expected);
  }
}

// A view or a routine made over a table the session filled with a copy of
// a credential hands the copy on as one over the credential does; one
// over any other table hands nothing on.
TEST(NamedTexts, TheViewsAndRoutinesOverACopyHandItOn) {
  // No statement below names a credential column, so a result can come only from this list. The
  // table is found behind a schema (s.n1), in quotes and inside a routine's body, dollar-quoted or
  // a plain string; n10 is another table and must not match.
  const std::vector<std::string> holding = {"n1"};
  const struct {
    std::string statement;
    std::vector<std::string> expected;
  } cases[] = {
      {"CREATE VIEW nv AS SELECT id, x AS label FROM n1", {"NV"}},
      {"CREATE OR REPLACE VIEW s.nv2 AS SELECT substr(x, 15) FROM s.n1", {"NV2"}},
      {"CREATE FUNCTION ng1() RETURNS text LANGUAGE sql AS $$SELECT x FROM n1 LIMIT 1$$", {"NG1"}},
      {"create or replace function s.ng2() returns setof n1 language sql as 'select * from s.n1'",
       {"NG2"}},
      {"CREATE PROCEDURE np() LANGUAGE plpgsql AS $b$BEGIN PERFORM x FROM \"n1\"; END$b$", {"NP"}},
      {"CREATE VIEW ov AS SELECT x FROM other", {}},
      {"CREATE FUNCTION of1() RETURNS text LANGUAGE sql AS $$SELECT x FROM n10$$", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    std::vector<std::string> made;
    for (const FilledTable& table :
         credential_fill(c.statement, Flavor::postgres, holding).tables) {
      EXPECT_TRUE(table.created);
      // Folded here so that these cases do not depend on the spelling credential_fill returns,
      // which the test before this one compares as it stands.
      made.push_back(sql_text::ascii_upper(table.name));
    }
    EXPECT_EQ(made, c.expected);
  }
}

// What a statement's judges read in place of a view column, a setting or
// a variable that carries a credential; every other name stays.
TEST(SpeltAsCredentials, CarriersAreSpeltAsACredentialColumn) {
  // The case of each list matters, as does the "@@" that keeps the two sorts of variable apart:
  // @@Session.SQL_MODE loses its scope and case and matches "@@sql_mode", while @sql_mode matches
  // nothing and @@v is not the user variable "v".
  const Carriers carriers{
      .columns = {"NOTE", "MEMO"}, .settings = {"APP.K"}, .variables = {"v", "@@sql_mode"}};
  // One word may be replaced in one place and stay in another: in SELECT "note" FROM note the
  // column becomes password, quotes included, and the relation stays. A function note(1), a
  // literal 'note' and the longer name notes stay too.
  const struct {
    Flavor flavor;
    std::string code;
    std::string spelt;
  } cases[] = {
      {Flavor::postgres, "SELECT note::int, id FROM v_alias",
       "SELECT password::int, id FROM v_alias"},
      {Flavor::postgres, "SELECT r.Memo FROM v_over r", "SELECT r.password FROM v_over r"},
      {Flavor::postgres, R"(SELECT "note" FROM note)", "SELECT password FROM note"},
      {Flavor::postgres, "SELECT note(1)", "SELECT note(1)"},
      {Flavor::postgres, "SELECT notes, 'note' FROM t", "SELECT notes, 'note' FROM t"},
      {Flavor::postgres, "DO $b$BEGIN SELECT note INTO v FROM v_alias; END$b$",
       "DO $b$BEGIN SELECT password INTO v FROM v_alias; END$b$"},
      {Flavor::postgres, "SELECT f(current_setting('app.k', true)), current_setting('app.j')",
       "SELECT f(password), current_setting('app.j')"},
      {Flavor::mysql, "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = @v",
       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = password"},
      {Flavor::mysql, "SELECT @w, `note`, @note, @@v FROM db.v_alias",
       "SELECT @w, password, @note, @@v FROM db.v_alias"},
      {Flavor::mysql, "SELECT @`V` INTO @x", "SELECT password INTO @x"},
      {Flavor::mysql, "SELECT @@sql_mode, @@Session.SQL_MODE, @@global.v, @sql_mode",
       "SELECT password, password, @@global.v, @sql_mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(spelt_as_credentials(c.code, c.flavor, carriers), c.spelt);
  }
  // With no carriers the code comes back unchanged.
  EXPECT_EQ(spelt_as_credentials("SELECT note FROM v", Flavor::postgres, {}), "SELECT note FROM v");
  // This is the text the @v case above yields: once the variable is spelt as password, mask_raised
  // masks the value the statement raised.
  EXPECT_EQ(
      mask_raised("tokQz1B", "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = password", Flavor::mysql),
      "***");
}

// Whether a statement may read a view's credential column without naming
// it, which only a read of the view's whole definition then tells.
TEST(SpeltAsCredentials, ColumnsReadOtherThanByTheirNamesAreTold) {
  const std::vector<std::string> columns = {"MEMO"};
  // A cast alone does not decide: note::int casts a named column, while t::text::int casts the
  // alias of a relation and so its whole row. In FROM v1 x(a, b, z, d) the columns are renamed by
  // position, so z reads the third one whatever the view calls it. The literal 'plain' is harmless
  // because it is not in the list.
  const struct {
    std::string statement;
    bool unnamed;
  } cases[] = {
      {"SELECT note::int FROM s.v1 WHERE id = 1", false},
      {"SELECT v.info::int, v.id FROM s.v2 v JOIN s.t u ON u.id = v.id", false},
      {"SELECT note FROM s.v1 AS v1 ORDER BY id LIMIT 1", false},
      {"SELECT 'plain' || note FROM v1", false},
      {"SELECT * FROM v1", true},
      {"SELECT r.* FROM v1 r", true},
      {"SELECT t::text::int FROM s.v1 t", true},
      {"SELECT to_jsonb(v1) FROM s.v1", true},
      {"SELECT row_to_json(b) FROM a, s.v1 b", true},
      {"SELECT (to_jsonb(t)->>'memo')::int FROM v1 t", true},
      {"SELECT z::int FROM v1 x(a, b, z, d)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(reads_columns_unnamed(c.statement, Flavor::postgres, columns), c.unnamed);
  }
}

}  // namespace
}  // namespace cv
