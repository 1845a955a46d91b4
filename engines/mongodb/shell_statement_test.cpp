// Parsing one shell statement.
#include "engines/mongodb/shell_statement.hpp"

#include <gtest/gtest.h>

#include "engines/mongodb/shell_format.hpp"

namespace cv::mongodb {
namespace {

// The statement in a compact form the cases can state.
std::string describe(const ShellStatement& st) {
  if (auto* call = std::get_if<CallStatement>(&st)) {
    std::string out = "call";
    if (call->database) out += " db=" + *call->database;
    if (call->collection) out += " coll=" + *call->collection;
    auto add = [&](const ShellCall& c) {
      out += " " + c.name + "(";
      for (std::size_t i = 0; i < c.args.size(); ++i) out += (i ? ", " : "") + shell_text(c.args[i]);
      out += ")";
    };
    add(call->method);
    for (const ShellCall& c : call->chain) add(c);
    return out;
  }
  if (auto* show = std::get_if<ShowStatement>(&st)) return "show " + show->what;
  if (auto* use = std::get_if<UseStatement>(&st)) return "use " + use->database;
  if (std::holds_alternative<BeginStatement>(st)) return "begin";
  if (std::holds_alternative<CommitStatement>(st)) return "commit";
  return "rollback";
}

TEST(ShellStatement, Cases) {
  struct Case {
    std::string text;
    std::string parsed;  // describe() of the statement, or empty for an error
    std::string error;
    std::optional<std::uint32_t> position;
  };
  const Case cases[] = {
      {"db.orders.find({ status: 'paid' }).sort({ created: -1 }).limit(10);",
       "call coll=orders find({ status: 'paid' }) sort({ created: -1 }) limit(10)", "", {}},
      {"  db.orders.find() ;; ", "call coll=orders find()", "", {}},
      {"db.orders.find(); db.items.find()", "", "Unexpected text. Run one statement at a time.", 17},
      {"db.a.find(); ;", "", "Unexpected text. Run one statement at a time.", 12},
      {"db.getSiblingDB('app').users.countDocuments()", "call db=app coll=users countDocuments()", "", {}},
      {"db.getSiblingDB(app)", "", "`app` is not a value. Quote strings, e.g. 'app'.", 17},
      {"db.getSiblingDB(1)", "", "getSiblingDB() takes one name in quotes.", 19},
      {"db['order items'].find()", "call coll=order items find()", "", {}},
      {"db.getCollection('order items').find()", "call coll=order items find()", "", {}},
      {"db.system.profile.find()", "call coll=system.profile find()", "", {}},
      {"db.getCollection('a').b.find()", "call coll=a.b find()", "", {}},
      {"db.runCommand({ ping: 1 })", "call runCommand({ ping: 1 })", "", {}},
      {"db.orders", "", "Expected a collection and a method, e.g. db.orders.find().", 10},
      {"db.orders.find().count", "", "`.count` must be called, e.g. .count().", 23},
      {"db.orders.find(1,)", "call coll=orders find(1)", "", {}},
      {"db.orders.find(1 2)", "", "Expected `)` here.", 18},
      {"db.['x']", "", "Expected a name after `.`.", 4},
      {"db['x'.find()", "", "Expected `]` here.", 7},
      {"show dbs", "show dbs", "", {}},
      {"show databases", "show dbs", "", {}},
      {"show collections", "show collections", "", {}},
      {"show tables", "show collections", "", {}},
      {"show users", "", "Use `show dbs` or `show collections`.", 1},
      {"show", "", "Use `show dbs` or `show collections`.", 5},
      {"show dbs now", "", "Unexpected text. Run one statement at a time.", 10},
      {"use 'my-app'", "use my-app", "", {}},
      {"use \"app\";", "use app", "", {}},
      {"use my app", "", "Name one database: `use app`.", 5},
      {"use", "", "Name one database: `use app`.", 4},
      {"BEGIN", "begin", "", {}},
      {"Commit;", "commit", "", {}},
      {"rollback", "rollback", "", {}},
      {"begin transaction", "", "Unexpected text. Run one statement at a time.", 7},
      {"DB.orders.find()", "", "`DB` is not supported here. Start with `db.`, `show` or `use`.", 1},
      {"{ a: 1 }", "",
       "Statements start with `db.`, `show` or `use`, e.g. db.orders.find({ status: 'paid' }).", 1},
      {"", "",
       "Statements start with `db.`, `show` or `use`, e.g. db.orders.find({ status: 'paid' }).", 1},
      {"// note\ndb.orders.find()", "call coll=orders find()", "", {}},
      {"db.orders.find() // note", "call coll=orders find()", "", {}},
      {"db . orders /* c */ . find ( { a : 1 } , )", "call coll=orders find({ a: 1 })", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = parse_shell_statement(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message;
      EXPECT_EQ(describe(*st), c.parsed);
    } else {
      ASSERT_FALSE(st.has_value()) << describe(*st);
      EXPECT_EQ(st.error().kind, ErrorKind::syntax);
      EXPECT_EQ(st.error().message, c.error);
      EXPECT_EQ(st.error().position, c.position);
    }
  }
}

TEST(ShellStatement, TrimQuotes) {
  EXPECT_EQ(trim_quotes("'\"app'\""), "app");
  EXPECT_EQ(trim_quotes("''"), "");
  EXPECT_EQ(trim_quotes("a'b"), "a'b");
}

}  // namespace
}  // namespace cv::mongodb
