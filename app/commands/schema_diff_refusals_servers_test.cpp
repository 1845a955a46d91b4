// What the target's rows make of a PostgreSQL schema diff's script, said
// before it runs: each pair of schemas (source, then the target with its
// rows) is compared, the warnings must name what the rows refuse or what the
// script changes in them, and the script then runs on the target, where it
// must fail exactly when a warning said so.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/pg_schema_test_util.hpp"

namespace cv::app {
namespace {

// {s} is the side's schema.
struct RefusalCase {
  std::string name;
  std::string source;
  std::string target;
  // "kind table name property" of a warning the compare must give; one
  // written "!..." it must not give.
  std::vector<std::string> names;
  // Stands for two expectations in check_in: whether the server gives errors when the script runs,
  // and whether a warning foretells a failure. A case left false therefore also fails when a
  // refusal is said of something its names do not list.
  bool script_fails = false;
};

std::string with_schema(std::string text, const std::string& schema) {
  // The search resumes past the text just put in, so a schema name is never searched itself and
  // the loop ends. With "{s}.t" and the schema "ab" the text becomes "ab.t" and the next search
  // starts at 2.
  for (std::size_t at = text.find("{s}"); at != std::string::npos;
       at = text.find("{s}", at + schema.size())) {
    text.replace(at, 3, schema);
  }
  return text;
}

// Where a pair's two schemas are: two of one database, or one name in two
// databases.
struct Placement {
  std::string name;
  // The connection is the saved id the diff request names; the session is the one the test itself
  // runs its setup SQL in and, on the target's side, the script.
  std::string source_database, source_schema, source_connection, source_session;
  std::string target_database, target_schema, target_connection, target_session;
};

// Runs each case once in every placement SetUp made. The schemas are dropped and made again for
// each run, so cases share names but no objects, while sessions and databases last for the whole
// test.
class SchemaDiffRefusals : public testing::PgSchemaTest {
 protected:
  SchemaDiffRefusals() : PgSchemaTest("cv_refusal") {}

  void SetUp() override {
    PgSchemaTest::SetUp();
    // Returning or skipping in the base's SetUp leaves only that function, so the lack of a
    // session is looked at here again. places_ then stays empty and check has nothing to loop
    // over.
    if (session_.empty()) return;
    // Both sides share one connection and one session here and differ by schema alone: the
    // target's is the source's name with "_t" added.
    places_.push_back({"schemas", "postgres", schema_, connection_, session_, "postgres",
                       schema_ + "_t", connection_, session_});
    Placement across;
    across.name = "databases";
    // The letter chooses the side: "a" fills the source's fields of the placement and "b" the
    // target's.
    for (const char* end : {"a", "b"}) {
      const std::string database = fmt::format("{}_{}", schema_, end);
      // Clears what a run that was cut short left under this name; force ends sessions still open
      // on it, which would otherwise block the drop. The drop and the create are sent apart
      // because PostgreSQL runs neither inside a transaction block, and several statements sent as
      // one string count as one.
      run(fmt::format("drop database if exists {0} with (force)", database));
      run(fmt::format("create database {0}", database));
      // Noted before the assertions below, each of which leaves SetUp when it fails. TearDown runs
      // even then, and drops what is listed by that time.
      databases_.push_back(database);
      std::optional<ConnectionDraft> draft = testing::test_postgres_draft(database);
      ASSERT_TRUE(draft);
      // Each side gets a connection of its own, since a PostgreSQL session cannot leave the
      // database it was opened on.
      draft->config.database = database;
      // The connection is stored and not merely opened, because the diff request refers to it by
      // the id given here.
      auto saved = db_.commands.fixture.state->store()->insert_connection(*draft, false, {});
      ASSERT_TRUE(saved) << saved.error().message;
      const std::string session = db_.open(saved->id);
      ASSERT_FALSE(session.empty());
      sessions_.push_back(session);
      (*end == 'a' ? across.source_database : across.target_database) = database;
      (*end == 'a' ? across.source_connection : across.target_connection) = saved->id;
      (*end == 'a' ? across.source_session : across.target_session) = session;
    }
    // One schema name on both sides, so that here the databases tell them apart, where the first
    // placement has the schemas do so.
    across.source_schema = across.target_schema = schema_;
    places_.push_back(std::move(across));
  }
  void TearDown() override {
    // The sessions on the two databases are closed before the databases are dropped. The base's
    // own session is not in this list, and the drops below still need the fixture, so the base's
    // TearDown comes last.
    for (const std::string& session : sessions_)
      db_.ok("disconnect", R"({"sessionId":")" + session + R"("})");
    if (!session_.empty()) {
      run(fmt::format("drop schema if exists {}_t cascade", schema_));
      for (const std::string& database : databases_) {
        run(fmt::format("drop database if exists {} with (force)", database));
      }
    }
    PgSchemaTest::TearDown();
  }

  void check(const RefusalCase& c) {
    SCOPED_TRACE(c.name);
    // A fatal assertion in check_in leaves that call only, so the other placement is still tried.
    for (const Placement& place : places_) check_in(c, place);
  }

  // Makes both schemas anew, fills them, asks for the diff, holds the warnings against the case's
  // names, then runs the script on the target and holds the server's answer against the same case.
  // The diff must come before the script, which changes the very rows the warnings speak of.
  void check_in(const RefusalCase& c, const Placement& place) {
    SCOPED_TRACE(place.name);
    // Cascade takes along whatever the last case left. Both schemas exist before either side's SQL
    // runs.
    for (const auto& [schema, session] : {std::pair{place.source_schema, place.source_session},
                                          std::pair{place.target_schema, place.target_session}}) {
      run(fmt::format("drop schema if exists {0} cascade; create schema {0}", schema), session);
    }
    run(with_schema(c.source, place.source_schema), place.source_session);
    run(with_schema(c.target, place.target_schema), place.target_session);
    // The doubled braces come out of fmt as single ones, giving a JSON object. The values go in
    // unescaped, so they must hold no quote or backslash.
    const auto side = [&](const std::string& connection, const std::string& database,
                          const std::string& schema) {
      return fmt::format(R"({{"connection_id":"{}","database":"{}","schema":"{}"}})", connection,
                         database, schema);
    };
    const json::Value reply =
        db_.ok("schema_diff",
               R"({"source":)" +
                   side(place.source_connection, place.source_database, place.source_schema) +
                   R"(,"target":)" +
                   side(place.target_connection, place.target_database, place.target_schema) + "}");
    ASSERT_NE(reply.find("sql"), nullptr) << json::to_json(reply);
    const std::string script = reply.find("sql")->as_string();
    std::vector<std::string> said;
    std::string texts;
    bool refusal_said = false;
    const auto& warnings = reply.find("warnings")->as_array();
    const auto& subjects = reply.find("warning_subjects")->as_array();
    // The two arrays run in parallel, subject i belonging to warning i; the loop reads both by one
    // index, so unequal lengths must stop the check here.
    ASSERT_EQ(warnings.size(), subjects.size());
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      const json::Value& s = subjects[i];
      // Joined with single spaces in the order the cases write them, as in "column c a rows",
      // since the comparison below is of whole strings.
      said.push_back(fmt::format("{} {} {} {}", s.find("kind")->as_string(),
                                 s.find("table")->as_string(), s.find("name")->as_string(),
                                 s.find("property")->as_string()));
      texts += said.back() + ": " + warnings[i].as_string() + "\n";
      const std::string& text = warnings[i].as_string();
      // A warning foretells a failure when its property is "rows" or its text holds " fails". One
      // of property "value" whose text lacks that word leaves this false: the script changes the
      // value and still runs.
      refusal_said = refusal_said || s.find("property")->as_string() == "rows" ||
                     text.find(" fails") != std::string::npos;
    }
    const std::string pair = fmt::format("--- script\n{}\n--- warnings\n{}", script, texts);
    for (const std::string& wanted : c.names) {
      const bool absent = wanted.starts_with("!");
      const std::string subject = absent ? wanted.substr(1) : wanted;
      // For "!column c a rows", absent is true and the mark is cut off before the search. The
      // expectation holds when found and absent differ, so a marked subject passes by not being
      // found and a plain one by being found.
      const bool found = std::find(said.begin(), said.end(), subject) != said.end();
      EXPECT_NE(found, absent) << (absent ? "a warning names " : "no warning names ") << subject
                               << "\n"
                               << pair;
    }
    // The errors are kept before the rollback. A script that fails inside its transaction can
    // leave the session in an aborted one, where PostgreSQL refuses every statement until a
    // rollback, and the next case uses this session again. After a finished script the rollback
    // changes nothing, so its own result is dropped.
    const std::string errors = errors_of(script, place.target_session);
    (void)errors_of("ROLLBACK", place.target_session);
    // The first expectation ties the server's verdict to the case, the second ties the warnings to
    // it. Together they catch a refusal nobody foretold as well as one foretold that does not
    // come.
    EXPECT_EQ(!errors.empty(), c.script_fails) << errors << pair;
    EXPECT_EQ(refusal_said, c.script_fails) << "what the warnings say of the script is untrue\n"
                                            << errors << pair;
  }

  // Empty when the base has no session; otherwise the two schemas of one database first, then the
  // two databases.
  std::vector<Placement> places_;
  std::vector<std::string> databases_;
  // Holds just the sessions opened on the databases made here, for TearDown to close.
  std::vector<std::string> sessions_;
};

// A retype reaches the tables inheriting from the retyped one, whose own
// checks and those they inherit are proved again over the converted rows;
// a check the server does not prove (NOT VALID) refuses nothing.
TEST_F(SchemaDiffRefusals, RetypesTheChecksBelowRefuse) {
  // Rounding decides these cases. 4.6 becomes 5 as numeric(6,0) and fails a <> 5, while 4.4 and
  // 6.4 become 4 and 6 and meet both checks. As an integer 0.4 becomes 0 and fails a <> 0, but 0.6
  // becomes 1. The refusal is named on the table that holds the row, the changed value on the
  // parent that is retyped. The rows go in before a NOT VALID check is added, since such a check
  // still holds for new rows and would refuse the 5.
  const std::vector<RefusalCase> cases = {
      {"child_check_in_the_schema",
       "create table {s}.p (id int primary key, a numeric(6,0)); create table {s}.c (check (a <> "
       "5)) inherits "
       "({s}.p);",
       "create table {s}.p (id int primary key, a numeric(6,2)); create table {s}.c (check (a <> "
       "5)) inherits "
       "({s}.p); insert into {s}.c values (1, 4.6);",
       {"column c a rows"},
       true},
      {"parent_check_held_by_the_child",
       "create table {s}.p (id int, a numeric(6,0), check (a <> 5)); create table {s}.c () "
       "inherits ({s}.p);",
       "create table {s}.p (id int, a numeric(6,2), check (a <> 5)); create table {s}.c () "
       "inherits ({s}.p);"
       "insert into {s}.c values (1, 4.6);",
       {"column c a rows"},
       true},
      {"grandchild_check",
       "create table {s}.p (id int, a numeric(6,0)); create table {s}.c () inherits ({s}.p);"
       "create table {s}.g (check (a <> 5)) inherits ({s}.c);",
       "create table {s}.p (id int, a numeric(6,2)); create table {s}.c () inherits ({s}.p);"
       "create table {s}.g (check (a <> 5)) inherits ({s}.c); insert into {s}.g values (1, 4.6);",
       {"column g a rows"},
       true},
      {"check_made_again_over_integers",
       "create table {s}.p (id int, a integer); create table {s}.c (check (a <> 0)) inherits "
       "({s}.p);",
       "create table {s}.p (id int, a numeric); create table {s}.c (check (a <> 0)) inherits "
       "({s}.p);"
       "insert into {s}.c values (1, 0.4);",
       {"constraint c c_a_check rows"},
       true},
      {"child_check_calling_a_function",
       "create function {s}.okv(numeric) returns boolean language sql immutable as 'select $1 <> "
       "5';"
       "create table {s}.p (id int, a numeric(6,0)); create table {s}.c (check ({s}.okv(a))) "
       "inherits ({s}.p);",
       "create function {s}.okv(numeric) returns boolean language sql immutable as 'select $1 <> "
       "5';"
       "create table {s}.p (id int, a numeric(6,2)); create table {s}.c (check ({s}.okv(a))) "
       "inherits ({s}.p);"
       "insert into {s}.c values (1, 4.6);",
       {"column c a rows"},
       true},
      // A check the script adds reads the values the retype gives.
      {"check_added_over_a_retyped_column",
       "create table {s}.t (id int, a integer, check (a <> 0));",
       "create table {s}.t (id int, a numeric); insert into {s}.t values (1, 0.4);",
       {"constraint t t_a_check rows"},
       true},
      {"check_added_over_a_retyped_column_the_rows_meet",
       "create table {s}.t (id int, a integer, check (a <> 0));",
       "create table {s}.t (id int, a numeric); insert into {s}.t values (1, 0.6);",
       {"!constraint t t_a_check rows"},
       false},
      {"rows_meeting_the_checks_below",
       "create table {s}.p (id int, a numeric(6,0), check (a <> 7)); create table {s}.c (check (a "
       "<> 5)) inherits "
       "({s}.p);",
       "create table {s}.p (id int, a numeric(6,2), check (a <> 7)); create table {s}.c (check (a "
       "<> 5)) inherits "
       "({s}.p); insert into {s}.c values (1, 4.4), (2, 6.4);",
       {"!column c a rows"},
       false},
      {"partition_check_not_valid",
       "create table {s}.p (id int, a numeric(6,0)) partition by range (id);"
       "create table {s}.p1 partition of {s}.p for values from (0) to (100);"
       "alter table {s}.p1 add constraint ck check (a <> 5) not valid;",
       "create table {s}.p (id int, a numeric(6,2)) partition by range (id);"
       "create table {s}.p1 partition of {s}.p for values from (0) to (100);"
       "insert into {s}.p values (1, 4.6), (2, 5); alter table {s}.p1 add constraint ck check (a "
       "<> 5) not valid;",
       {"!column p1 a rows", "column p a value"},
       false},
      {"child_check_not_valid",
       "create table {s}.p (id int, a numeric(6,0)); create table {s}.c () inherits ({s}.p);"
       "alter table {s}.c add constraint ck check (a <> 5) not valid;",
       "create table {s}.p (id int, a numeric(6,2)); create table {s}.c () inherits ({s}.p);"
       "insert into {s}.c values (1, 4.6); alter table {s}.c add constraint ck check (a <> 5) not "
       "valid;",
       {"!column c a rows", "column p a value"},
       false},
  };
  for (const RefusalCase& c : cases) check(c);
}

// A partition key's column keeps its type (the server retypes none), and
// bounds written otherwise for another key type mean the same.
TEST_F(SchemaDiffRefusals, PartitionKeyColumnsKeepTheirType) {
  // PostgreSQL prints the bounds of a bigint key quoted, as ('0') to ('100'), and those of an int
  // key bare, so comparing them as text would report a difference that is none. An upper bound of
  // 100 against 50 is a real one and must be named. The scripts run in all these cases, so the
  // kept key type is said without foretelling a failure.
  const std::vector<RefusalCase> cases = {
      {"range_key_widened",
       "create table {s}.t (k bigint, v int) partition by range (k);"
       "create table {s}.t1 partition of {s}.t for values from (0) to (100);",
       "create table {s}.t (k int, v int) partition by range (k);"
       "create table {s}.t1 partition of {s}.t for values from (0) to (100); insert into {s}.t "
       "values (1, 1);",
       {"column t k type", "!partition t t1 bound"},
       false},
      {"list_key_widened",
       "create table {s}.t (k bigint, v int) partition by list (k);"
       "create table {s}.t1 partition of {s}.t for values in (1, 2);",
       "create table {s}.t (k int, v int) partition by list (k);"
       "create table {s}.t1 partition of {s}.t for values in (1, 2);",
       {"column t k type", "!partition t t1 bound"},
       false},
      {"bounds_that_differ",
       "create table {s}.t (k bigint, v int) partition by range (k);"
       "create table {s}.t1 partition of {s}.t for values from (0) to (100);",
       "create table {s}.t (k bigint, v int) partition by range (k);"
       "create table {s}.t1 partition of {s}.t for values from (0) to (50);",
       {"partition t t1 bound"},
       false},
  };
  for (const RefusalCase& c : cases) check(c);
}

// Keys the script adds are proved over the target's rows: a unique index
// on an expression, and a foreign key MATCH FULL, which a row with some of
// its columns NULL fails.
TEST_F(SchemaDiffRefusals, KeysTheRowsRefuse) {
  // lower() makes 'A' and 'a' repeats, while two nulls are not, as a unique index takes nulls for
  // distinct. With "where b > 0" the row ('A', 0) stays out of the index and ('a', 1) is alone in
  // it; with b at 2 and 1 both are in and clash. A unique constraint is named as a constraint and
  // not a second time as the index of the same name behind it. MATCH FULL refuses (1, null) and
  // takes (null, null); the default match would take both.
  const std::vector<RefusalCase> cases = {
      {"unique_expression_index_over_repeats",
       "create table {s}.t (a text); create unique index ul on {s}.t (lower(a));",
       "create table {s}.t (a text); insert into {s}.t values ('A'), ('a');",
       {"index t ul rows"},
       true},
      {"unique_expression_index_over_distinct_rows",
       "create table {s}.t (a text); create unique index ul on {s}.t (lower(a));",
       "create table {s}.t (a text); insert into {s}.t values ('A'), ('b'), (null), (null);",
       {"!index t ul rows"},
       false},
      {"partial_unique_index_over_repeats_it_leaves_out",
       "create table {s}.t (a text, b int); create unique index ul on {s}.t (lower(a)) where b > "
       "0;",
       "create table {s}.t (a text, b int); insert into {s}.t values ('A', 0), ('a', 1);",
       {"!index t ul rows"},
       false},
      {"partial_unique_index_over_repeats",
       "create table {s}.t (a text, b int); create unique index ul on {s}.t (lower(a)) where b > "
       "0;",
       "create table {s}.t (a text, b int); insert into {s}.t values ('A', 2), ('a', 1);",
       {"index t ul rows"},
       true},
      {"unique_constraint_over_repeats",
       "create table {s}.t (a text unique);",
       "create table {s}.t (a text); insert into {s}.t values ('a'), ('a');",
       {"constraint t t_a_key rows", "!index t t_a_key rows"},
       true},
      {"unique_index_on_a_column_in_a_collation",
       "create table {s}.t (a text); create unique index ul on {s}.t (a collate \"C\" desc);",
       "create table {s}.t (a text); insert into {s}.t values ('a'), ('a');",
       {"index t ul rows"},
       true},
      {"match_full_over_a_part_null",
       "create table {s}.p (x int, y int, unique (x, y));"
       "create table {s}.c (x int, y int, foreign key (x, y) references {s}.p (x, y) match full);",
       "create table {s}.p (x int, y int, unique (x, y)); create table {s}.c (x int, y int);"
       "insert into {s}.c values (1, null);",
       {"constraint c c_x_y_fkey rows"},
       true},
      {"match_full_over_all_null",
       "create table {s}.p (x int, y int, unique (x, y));"
       "create table {s}.c (x int, y int, foreign key (x, y) references {s}.p (x, y) match full);",
       "create table {s}.p (x int, y int, unique (x, y)); create table {s}.c (x int, y int);"
       "insert into {s}.c values (null, null);",
       {"!constraint c c_x_y_fkey rows"},
       false},
  };
  for (const RefusalCase& c : cases) check(c);
}

// Text retyped through the script's explicit cast: a cast to a bit string
// cuts or pads it, to a numeric or a timestamp of less precision rounds
// it, as the rounding between numerics is said.
TEST_F(SchemaDiffRefusals, CastsFromTextThatChangeValues) {
  // '111' is cut to 11 by varbit(2), '10' is padded on the right to 100 by bit(3), and '101' fits
  // as it is. '1.25' becomes 1.3 and 10:00:00.7 becomes 10:00:01, while '1.2' and 10:00:00 stay.
  // Each changed column has an unchanged one of like type beside it, so a warning given for the
  // type alone, without reading the rows, fails the case.
  const std::vector<RefusalCase> cases = {
      {"bit_strings_cut_and_padded",
       "create table {s}.t (id int, c varbit(2), d bit(3), e bit(3));",
       "create table {s}.t (id int, c text, d text, e text); insert into {s}.t values (1, '111', "
       "'10', '101');",
       {"column t c value", "column t d value", "!column t e value"},
       false},
      {"numbers_and_times_rounded",
       "create table {s}.t (id int, n numeric(3,1), m numeric(3,1), ts timestamp(0), tt "
       "timestamp(0));",
       "create table {s}.t (id int, n text, m text, ts text, tt text);"
       "insert into {s}.t values (1, '1.25', '1.2', '2020-01-01 10:00:00.7', '2020-01-01 "
       "10:00:00');",
       {"column t n value", "!column t m value", "column t ts value", "!column t tt value"},
       false},
  };
  // No case here expects a refusal: an explicit cast cuts, pads or rounds where a plain assignment
  // of a bit string of the wrong length would be an error.
  for (const RefusalCase& c : cases) check(c);
}

}  // namespace
}  // namespace cv::app
