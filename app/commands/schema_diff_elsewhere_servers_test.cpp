// The PostgreSQL schema diff and what of other schemas the compared one
// uses or holds (children, parents, partitions, sequences behind defaults,
// types under composites, functions of policies, what stands on a table
// the script drops or retypes), on the test services' server: each is
// compared, made, or named by a warning about it, so a compare that names
// nothing means the sides agree there too; a script that would meet such
// an object is said so before it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/commands/query_test_util.hpp"
#include "app/commands/schema_diff_servers_support.hpp"

namespace cv::app {
namespace {

class SchemaDiffElsewhere : public SchemaDiffServers {};

// {k}: the source's and the target's own names in one database, where
// both sides share the schema beside; their shared name across two.
std::string with_own(std::string text, const std::string& own) {
  for (std::size_t at = text.find("{k}"); at != std::string::npos; at = text.find("{k}", at + own.size())) {
    text.replace(at, 3, own);
  }
  return text;
}

TEST_F(SchemaDiffElsewhere, PostgresObjectsOfOtherSchemasAreComparedOrNamed) {
  const std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) CV_SKIP_OR_FAIL("no PostgreSQL test server (CV_PG_PORT unset)");
  enum class Script : std::uint8_t { runs, fails };
  struct Case {
    std::string name;
    // {s} the side's compared schema, {o} the schema beside it, {k} the
    // side's own names there.
    std::string source;
    std::string target;
    // What the first compare's warnings name, each "kind table name
    // property" ({o} and {k} as the target's).
    std::vector<std::string> named;
    // A script that runs leaves each named part as it was, so the second
    // compare names it again; one the server refuses is rolled back.
    Script script = Script::runs;
    bool one_database = false;  // one database, the schema beside shared; two otherwise
  };
  const std::vector<Case> cases = {
      // Children and partitions beside the compared schema.
      {"a child beside only in the target",
       "create table {s}.par (a int);",
       "create table {s}.par (a int); create table {o}.{k}kid () inherits ({s}.par); insert into {o}.{k}kid values (1);",
       {"table {o}.{k}kid {o}.{k}kid presence"}},
      {"a child beside inheriting only in the target",
       "create table {s}.par (a int); create table {o}.{k}kid (a int, c int);",
       "create table {s}.par (a int); create table {o}.{k}kid (a int, c int) inherits ({s}.par);",
       {"table {o}.{k}kid {o}.{k}kid presence"}},
      {"a child beside only in the target, one database",
       "create table {s}.par (a int);",
       "create table {s}.par (a int); create table {o}.{k}kid () inherits ({s}.par);",
       {"table {o}.{k}kid {o}.{k}kid presence"}, Script::runs, true},
      {"a new child of a parent beside that the target lacks",
       "create table {o}.par (a int); create table {s}.kid (c int) inherits ({o}.par);",
       "",
       {"table kid kid inherits"}},
      {"a new partition beside where the target holds a table of its name",
       "create table {s}.p (id int, a int) partition by range (id); "
       "create table {o}.p1 partition of {s}.p for values from (0) to (10);",
       "create table {s}.p (id int, a int) partition by range (id); create table {o}.p1 (id int, a int);",
       {"partition p {o}.p1 presence"}},
      // What the compared tables use from the schema beside.
      {"a sequence beside behind a default, defined otherwise",
       "create sequence {o}.sq increment 10; create table {s}.t (id int default nextval('{o}.sq'));",
       "create sequence {o}.sq increment 1; create table {s}.t (id int default nextval('{o}.sq'));",
       {"sequence  {o}.sq definition"}},
      {"a sequence beside behind a new default, missing in the target",
       "create sequence {o}.sq; create table {s}.t (id int default nextval('{o}.sq'));",
       "create table {s}.t (id int);",
       {"sequence  {o}.sq presence"}, Script::fails},
      {"an enum beside under a composite type's attribute",
       "create type {o}.e as enum ('a', 'b'); create type {s}.c as (x {o}.e); create table {s}.t (id int, c {s}.c);",
       "create type {o}.e as enum ('a'); create type {s}.c as (x {o}.e); create table {s}.t (id int, c {s}.c);",
       {"type  {o}.e definition"}},
      {"a function beside that a policy calls",
       "create function {o}.ok(int) returns bool language sql stable as 'select $1 > 0'; create table {s}.t (id int); "
       "alter table {s}.t enable row level security; create policy p on {s}.t using ({o}.ok(id));",
       "create function {o}.ok(int) returns bool language sql stable as 'select true'; create table {s}.t (id int); "
       "alter table {s}.t enable row level security; create policy p on {s}.t using ({o}.ok(id));",
       {"function  {o}.ok(integer) definition"}},
      // What of the schema beside stands on a table the script drops: the
      // table stays, named.
      {"a function beside takes the row type of a table only the target has",
       "create table {s}.keep (id int);",
       "create table {s}.keep (id int); create table {s}.gone (id int); "
       "create function {o}.f(g {s}.gone) returns int language sql as 'select 1';",
       {"table gone gone presence"}},
      {"a function beside reads a table only the target has in its body",
       "create table {s}.keep (id int);",
       "create table {s}.keep (id int); create table {s}.gone (id int); "
       "create function {o}.f() returns bigint language sql begin atomic select count(*) from {s}.gone; end;",
       {"table gone gone presence"}},
      {"a policy beside reads a table only the target has",
       "create table {s}.keep (id int);",
       "create table {s}.keep (id int); create table {s}.gone (id int); create table {o}.x (id int); "
       "create policy p on {o}.x using (exists (select 1 from {s}.gone));",
       {"table gone gone presence"}},
      {"a column beside of the row type of a table only the target has",
       "create table {s}.keep (id int);",
       "create table {s}.keep (id int); create table {s}.gone (id int); create table {o}.y (c {s}.gone);",
       {"table gone gone presence"}},
      {"a trigger beside made from a table only the target has",
       "create table {s}.keep (id int);",
       "create table {s}.keep (id int); create table {s}.gone (id int); create table {o}.x (id int); "
       "create function {o}.tf() returns trigger language plpgsql as 'begin return null; end'; "
       "create constraint trigger tr after insert on {o}.x from {s}.gone for each row execute function {o}.tf();",
       {"table gone gone presence"}},
      // What of the schema beside stands on a column the script retypes.
      {"a foreign key beside refers to a retyped column",
       "create table {s}.t (id text primary key);",
       "create table {s}.t (id int primary key); create table {o}.c (x int references {s}.t (id));",
       {"column t id type"}, Script::fails},
      {"a column beside of the row type of a retyped table",
       "create table {s}.t (id int, a bigint);",
       "create table {s}.t (id int, a int); create table {o}.y (c {s}.t);",
       {"column t a type"}, Script::fails},
  };
  const std::string tag = fmt::format("cvel_{}", ::getpid());
  const Engine one = local_postgres(*draft);
  const Engine first = pg_database(*draft, tag + "_a");
  const Engine second = pg_database(*draft, tag + "_b");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (!picked(c.name)) continue;
    SCOPED_TRACE(c.name);
    const Engine& source = c.one_database ? one : first;
    const Engine& target = c.one_database ? one : second;
    const std::string source_db = c.one_database ? "postgres" : tag + "_a";
    const std::string target_db = c.one_database ? "postgres" : tag + "_b";
    const std::string src = fmt::format("{}_{}_{}", tag, i, c.one_database ? "src" : "s");
    const std::string dst = fmt::format("{}_{}_{}", tag, i, c.one_database ? "dst" : "s");
    const std::string beside = fmt::format("{}_{}_o", tag, i);
    const std::string source_own = c.one_database ? "ks" : "k";
    const std::string target_own = c.one_database ? "kt" : "k";
    std::vector<std::pair<const Engine*, std::string>> schemas = {{&source, src}, {&source, beside}, {&target, dst}};
    if (!c.one_database) schemas.emplace_back(&target, beside);
    for (const auto& [side, schema] : schemas) {
      setup(side->client, fmt::format("drop schema if exists {0} cascade; create schema {0};", schema));
      cleanup_.push_back({side->client, fmt::format("drop schema if exists {} cascade;", schema)});
    }
    const auto text = [&](const std::string& sql, const std::string& side, const std::string& own) {
      return with_side(with_other(with_own(sql, own), beside), side);
    };
    setup(source.client, text(c.source, src, source_own));
    if (!c.target.empty()) setup(target.client, text(c.target, dst, target_own));
    const json::Value first_compare = diff(source, source_db, src, target, target_db, dst);
    ASSERT_TRUE(first_compare.find("sql") != nullptr) << json::to_json(first_compare);
    const std::string script = first_compare.find("sql")->as_string();
    const std::vector<std::string> named = warned_subjects(first_compare);
    const std::string all_named = fmt::format("{}", fmt::join(named, "\n"));
    for (const std::string& w : c.named) {
      const std::string subject = text(w, dst, target_own);
      EXPECT_NE(std::find(named.begin(), named.end(), subject), named.end())
          << subject << " is not named\n" << all_named << "\n" << script;
    }
    const std::string errors = script.empty() ? "" : run_script(target, script);
    if (!errors.empty()) run_script(target, "ROLLBACK");
    if (c.script == Script::fails) {
      EXPECT_NE(errors, "") << script;
      continue;
    }
    EXPECT_EQ(errors, "") << script;
    if (!errors.empty()) continue;
    const json::Value second_compare = diff(source, source_db, src, target, target_db, dst);
    ASSERT_TRUE(second_compare.find("sql") != nullptr) << json::to_json(second_compare);
    const std::vector<std::string> again = warned_subjects(second_compare);
    for (const std::string& w : c.named) {
      const std::string subject = text(w, dst, target_own);
      EXPECT_NE(std::find(again.begin(), again.end(), subject), again.end())
          << subject << " is not named again\n" << fmt::format("{}", fmt::join(again, "\n"));
    }
  }
}

}  // namespace
}  // namespace cv::app
