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
  bool script_fails = false;
};

std::string with_schema(std::string text, const std::string& schema) {
  for (std::size_t at = text.find("{s}"); at != std::string::npos;
       at = text.find("{s}", at + schema.size())) {
    text.replace(at, 3, schema);
  }
  return text;
}

class SchemaDiffRefusals : public testing::PgSchemaTest {
 protected:
  SchemaDiffRefusals() : PgSchemaTest("cv_refusal") {}

  void SetUp() override {
    PgSchemaTest::SetUp();
    if (session_.empty()) return;
    target_ = schema_ + "_t";
    run(fmt::format("drop schema if exists {0} cascade; create schema {0}", target_));
  }
  void TearDown() override {
    if (!session_.empty() && !target_.empty())
      run(fmt::format("drop schema if exists {} cascade", target_));
    PgSchemaTest::TearDown();
  }

  void check(const RefusalCase& c) {
    SCOPED_TRACE(c.name);
    run(fmt::format(
        "drop schema if exists {0} cascade; create schema {0}; drop schema if exists {1} cascade; "
        "create schema {1}",
        schema_, target_));
    run(with_schema(c.source, schema_));
    run(with_schema(c.target, target_));
    const auto side = [&](const std::string& schema) {
      return fmt::format(R"({{"connection_id":"{}","database":"postgres","schema":"{}"}})",
                         connection_, schema);
    };
    const json::Value reply = db_.ok(
        "schema_diff", R"({"source":)" + side(schema_) + R"(,"target":)" + side(target_) + "}");
    ASSERT_NE(reply.find("sql"), nullptr) << json::to_json(reply);
    const std::string script = reply.find("sql")->as_string();
    std::vector<std::string> said;
    std::string texts;
    bool refusal_said = false;
    const auto& warnings = reply.find("warnings")->as_array();
    const auto& subjects = reply.find("warning_subjects")->as_array();
    ASSERT_EQ(warnings.size(), subjects.size());
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      const json::Value& s = subjects[i];
      said.push_back(fmt::format("{} {} {} {}", s.find("kind")->as_string(),
                                 s.find("table")->as_string(), s.find("name")->as_string(),
                                 s.find("property")->as_string()));
      texts += said.back() + ": " + warnings[i].as_string() + "\n";
      const std::string& text = warnings[i].as_string();
      refusal_said = refusal_said || s.find("property")->as_string() == "rows" ||
                     text.find(" fails") != std::string::npos;
    }
    const std::string pair = fmt::format("--- script\n{}\n--- warnings\n{}", script, texts);
    for (const std::string& wanted : c.names) {
      const bool absent = wanted.starts_with("!");
      const std::string subject = absent ? wanted.substr(1) : wanted;
      const bool found = std::find(said.begin(), said.end(), subject) != said.end();
      EXPECT_NE(found, absent) << (absent ? "a warning names " : "no warning names ") << subject
                               << "\n"
                               << pair;
    }
    const std::string errors = errors_of(script);
    (void)errors_of("ROLLBACK");
    EXPECT_EQ(!errors.empty(), c.script_fails) << errors << pair;
    EXPECT_EQ(refusal_said, c.script_fails) << "what the warnings say of the script is untrue\n"
                                            << errors << pair;
  }

  std::string target_;
};

// A retype reaches the tables inheriting from the retyped one, whose own
// checks and those they inherit are proved again over the converted rows;
// a check the server does not prove (NOT VALID) refuses nothing.
TEST_F(SchemaDiffRefusals, RetypesTheChecksBelowRefuse) {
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
       {"column c a rows"},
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
  for (const RefusalCase& c : cases) check(c);
}

}  // namespace
}  // namespace cv::app
