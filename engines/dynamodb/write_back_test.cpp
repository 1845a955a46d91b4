// Each item the document view shows, written back as its editor sends it
// (the shown text replacing the item named by the shown key), leaves the
// item in the stand-in's store as it was: judged by a Scan made to the
// store itself, every attribute's type and text alike.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/cell.hpp"
#include "core/json/writer.hpp"
#include "core/sql/grid_read.hpp"
#include "core/sql/row_change_sql.hpp"
#include "engines/dynamodb/front_env.hpp"
#include "engines/dynamodb/session.hpp"

namespace cv::dynamodb {
namespace {

using DynamoWriteBack = DynamoFront;

// A call made to the stand-in's store itself, past the client under test.
std::string store_call(int port, std::string_view op, const std::string& body) {
  http::Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/__front/dynalite";
  r.body = R"({"op":")" + std::string(op) + R"(","body":)" + body + "}";
  auto reply = http::perform(r);
  EXPECT_TRUE(reply);
  return reply ? reply->body : std::string();
}

// Numbers at the service's ends and its 38 digits, past 2^53, -0 and the
// forms the service rewrites; look-alike strings, empty, unicode and control
// characters; bytes; sets; NULL beside 'NULL'; nested maps and lists.
constexpr const char* kItems[] = {
    R"({"pk":{"S":"n"},"sk":{"N":"9007199254740993"},"a":{"N":"99999999999999999999999999999999999999"},"b":{"N":"-9.9999999999999999999999999999999999999E+125"},"c":{"N":"1E-130"},"d":{"N":"-0"},"e":{"N":"0.10"},"f":{"N":"1.5e3"},"g":{"N":"-9223372036854775808"},"h":{"N":"18446744073709551616"}})",
    R"({"pk":{"S":"s"},"sk":{"N":"1"},"a":{"S":"12345678901234567890"},"b":{"S":"NULL"},"c":{"S":""},"d":{"S":"h\u00e9llo \u2603 \ud834\udd1e"},"e":{"S":"\u0000\t\r\n\u007f"},"f":{"S":"{\"N\":\"1\"}"},"g":{"S":"\\x00ff"},"h":{"S":"true"},"i":{"S":" 5 "}})",
    R"({"pk":{"S":"t"},"sk":{"N":"2"},"a":{"NULL":true},"b":{"BOOL":true},"c":{"BOOL":false},"d":{"B":"AP8="},"e":{"B":""},"f":{"SS":["b","a","NULL",""]},"g":{"NS":["9007199254740993","-0.5","1E+125"]},"h":{"BS":["AA==","/w=="]}})",
    R"({"pk":{"S":"m"},"sk":{"N":"3"},"a":{"M":{}},"b":{"L":[]},"c":{"M":{"x":{"L":[{"N":"1"},{"S":"1"},{"NULL":true},{"M":{"y":{"B":"AQ=="}}}]}}},"d":{"L":[{"L":[]},{"SS":["z"]}]},"é":{"S":"key é"},"a b":{"N":"0"}})",
    R"({"pk":{"S":"x"},"sk":{"N":"4"},"a":{"M":{"s":{"NS":["1","-0.5"]},"b":{"BS":["AA=="]},"e":{"B":""}}},"b":{"M":{"M":{"M":{"x":{"M":{"S":{"S":"y"}}}}}}},"c":{"L":[{"SS":["a"]},{"M":{"n":{"NS":["1E+125"]}}}]},"d":{"L":[{"B":"AP8="}]}})",
    R"({"pk":{"S":" "},"sk":{"N":"-1E-130"},"v":{"S":"blank key"}})",
    R"({"pk":{"S":"12345678901234567890"},"sk":{"N":"99999999999999999999999999999999999999"},"v":{"S":"look-alike key"}})",
    R"({"pk":{"S":"h\u00e9 \u2603"},"sk":{"N":"0.5"},"v":{"S":"unicode key"}})",
};

TEST_F(DynamoWriteBack, EachShownItemWrittenBackByItsKeyLeavesItAsItWas) {
  auto session = open_session();
  ASSERT_TRUE(session);
  create_table(*session, "edge", true);
  auto store = [&](std::string_view op, const std::string& body) { return store_call(port(), op, body); };
  for (const char* item : kItems) {
    const std::string put = store("PutItem", std::string(R"({"TableName":"edge","Item":)") + item + "}");
    ASSERT_EQ(put, "{}") << item;
  }
  const std::string scan = R"({"TableName":"edge","ConsistentRead":true})";
  const std::string before = store("Scan", scan);
  ASSERT_NE(before.find(R"("Count":)" + std::to_string(std::size(kItems))), std::string::npos) << before;

  const ObjectRef edge{ObjectKind::table, "eu-west-1", std::nullopt, "edge", std::nullopt};
  FindRequest request;
  request.object = edge;
  request.limit = 100;
  auto page = session->find(request);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->documents.size(), std::size(kItems));
  for (const DocumentItem& shown : page->documents) {
    SCOPED_TRACE(shown.text);
    ASSERT_FALSE(shown.truncated);
    auto saved = session->replace(edge, shown.key, shown.text);
    EXPECT_TRUE(saved) << saved.error().message;
  }
  EXPECT_EQ(store("Scan", scan), before);
}

// Each cell the table grid shows, written as the grid's edit into the same
// item of a copy (the key the interface builds with its kinds, the shown
// text of every other cell it can edit), leaves the copy's attributes as the
// table's: judged by a Scan made to the store itself.
TEST_F(DynamoWriteBack, EachShownCellWrittenIntoACopyEqualsTheTable) {
  auto session = open_session();
  ASSERT_TRUE(session);
  auto store = [&](std::string_view op, const std::string& body) { return store_call(port(), op, body); };
  // Attribute name to its typed value, per item key, from a Scan of the store.
  auto items_of = [&](const std::string& table) {
    std::map<std::string, std::map<std::string, std::string>> out;
    Result<json::Value> scan = json::parse(store("Scan", R"({"TableName":")" + table + R"(","ConsistentRead":true})"));
    EXPECT_TRUE(scan);
    if (!scan) return out;
    for (const json::Value& item : scan->find("Items")->as_array()) {
      std::map<std::string, std::string> attributes;
      for (const json::Member& m : item.as_object()) attributes[m.key] = json::to_json(m.value);
      out[attributes["pk"] + attributes["sk"]] = std::move(attributes);
    }
    return out;
  };
  for (const char* table : {"edge_table", "edge_copy", "edge_preview"}) {
    const std::string created = store("CreateTable", std::string(R"({"TableName":")") + table +
        R"(","BillingMode":"PAY_PER_REQUEST","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}],)"
        R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"sk","AttributeType":"N"}]})");
    ASSERT_NE(created.find("TableDescription"), std::string::npos) << created;
  }
  for (std::size_t i = 0; i < std::size(kItems); ++i) {
    Result<json::Value> parsed = json::parse(kItems[i]);
    ASSERT_TRUE(parsed);
    // Each attribute of one type in every item, as a column of the grid.
    json::Value item = json::Value::object();
    for (const json::Member& m : parsed->as_object()) {
      item.add(m.key == "pk" || m.key == "sk" ? m.key : "i" + std::to_string(i) + "_" + m.key, m.value);
    }
    ASSERT_EQ(store("PutItem", std::string(R"({"TableName":"edge_table","Item":)") + json::to_json(item) + "}"), "{}")
        << kItems[i];
    const std::string key = json::to_json(*parsed->find("pk")) + json::to_json(*parsed->find("sk"));
    for (const char* copy : {"edge_copy", "edge_preview"}) {
      ASSERT_EQ(store("PutItem", R"({"TableName":")" + std::string(copy) + R"(","Item":{"pk":)" +
                                     json::to_json(*parsed->find("pk")) + R"(,"sk":)" + json::to_json(*parsed->find("sk")) + "}}"),
                "{}")
          << key;
    }
  }

  const ObjectRef e{ObjectKind::table, "eu-west-1", std::nullopt, "edge_table", std::nullopt};
  const ObjectRef c{ObjectKind::table, "eu-west-1", std::nullopt, "edge_copy", std::nullopt};
  Result<TableStructure> structure = session->describe_object(e);
  ASSERT_TRUE(structure) << structure.error().message;
  Result<GridQuery> query = build_page_query(session->dialect(), e, *structure, RowFilter{}, std::nullopt, 0, 100);
  ASSERT_TRUE(query) << query.error().message;
  std::vector<ParamValue> params;
  for (const auto& p : query->params) params.push_back(p ? json::Value(*p) : json::Value());
  Result<ResultPage> page = session->query_page("", query->sql, params, CellLimits{262144, 32});
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->rows.size(), std::size(kItems));

  std::vector<RowChange> changes;
  std::map<std::string, std::set<std::string>> written;  // by item key
  for (const CellRow& row : page->rows) {
    RowChange::Update update;
    std::string key;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string& name = page->columns[i].name;
      if (name == "pk" || name == "sk") {
        update.key.push_back({name, cell_display_text(row[i]), row[i].is_null() ? std::nullopt : std::optional(row[i].kind())});
        continue;
      }
      // Bytes and values not shown whole are not edited in the grid; a cell
      // the item lacks is not sent.
      if (row[i].kind() == CellKind::binary || row[i].is_null()) continue;
      const auto* text = row[i].get_if<Cell::Text>();
      if (text && text->truncated.value_or(false)) continue;
      update.values.push_back({name, cell_display_text(row[i]), std::nullopt});
    }
    for (const ColumnValue& k : update.key) key += k.value.value_or("") + "/";
    for (const ColumnValue& v : update.values) written[key].insert(v.column);
    if (!update.values.empty()) changes.push_back({std::move(update)});
  }
  Result<TableStructure> copy = session->describe_object(c);
  ASSERT_TRUE(copy) << copy.error().message;
  // The copy's items hold only their keys, so it is given the table's columns.
  copy->columns = structure->columns;
  Result<std::vector<PlannedStatement>> statements = build_row_change_statements(session->dialect(), c, *copy, changes);
  ASSERT_TRUE(statements) << statements.error().message;
  auto list = std::make_shared<std::vector<PlannedStatement>>(std::move(*statements));
  auto next = std::make_shared<std::size_t>(0);
  Result<void> saved = session->apply_changes("", [list, next]() -> std::optional<PlannedItem> {
    if (*next >= list->size()) return std::nullopt;
    return PlannedItem((*list)[(*next)++]);
  });
  ASSERT_TRUE(saved) << saved.error().message;

  // Preview SQL, each statement run in the editor.
  const ObjectRef p{ObjectKind::table, "eu-west-1", std::nullopt, "edge_preview", std::nullopt};
  Result<std::string> preview = preview_row_changes(session->dialect(), p, *copy, changes);
  ASSERT_TRUE(preview) << preview.error().message;
  std::vector<std::string> run_one_by_one;
  std::string current;
  bool quoted = false;
  for (std::size_t i = 0; i < preview->size(); ++i) {
    const char ch = (*preview)[i];
    if (ch == '\'') quoted = !quoted;
    if (!quoted && ch == ';') {
      run_one_by_one.push_back(current);
      current.clear();
      continue;
    }
    current += ch;
  }
  // PartiQL text writes no bytes: such a value stays a "?", and the lines
  // before its statement list what Save binds to it, which is bound here.
  std::size_t listed = 0;
  for (std::string statement : run_one_by_one) {
    std::vector<ParamValue> bound;
    const std::string_view lead = "-- parameter ";
    for (std::size_t at; (at = statement.find_first_not_of(" \n")) != std::string::npos &&
                         statement.compare(at, lead.size(), lead) == 0;) {
      const std::size_t end = statement.find('\n', at);
      ASSERT_NE(end, std::string::npos) << statement;
      const std::string line = statement.substr(at, end - at);
      EXPECT_EQ(line.substr(0, line.find(':')), fmt::format("-- parameter {}", bound.size() + 1)) << statement;
      bound.push_back(json::Value(line.substr(line.find(": ") + 2)));
      statement.erase(0, end + 1);
    }
    listed += bound.size();
    EXPECT_EQ(static_cast<std::size_t>(std::count(statement.begin(), statement.end(), '?')), bound.size())
        << statement;
    Result<StatementResult> ran = session->execute(statement, bound, 10, 0);
    ASSERT_TRUE(ran) << ran.error().message << "\n" << statement;
  }
  EXPECT_GT(listed, 0u) << "no value with bytes went through the preview";

  const auto table = items_of("edge_table");
  for (const char* target : {"edge_copy", "edge_preview"}) {
    SCOPED_TRACE(target);
    const auto copied = items_of(target);
    ASSERT_EQ(copied.size(), table.size());
    for (const auto& [key, attributes] : table) {
      const auto& other = copied.at(key);
      for (const auto& [name, value] : attributes) {
        if (name == "pk" || name == "sk") continue;
        const auto at = other.find(name);
        if (at == other.end()) {
          // Only what the grid cannot edit stays out of the copy.
          EXPECT_TRUE(value.starts_with(R"({"B")") || value.starts_with(R"({"BS")") || value == R"({"NULL":true})")
              << key << " " << name << " " << value;
          continue;
        }
        EXPECT_EQ(at->second, value) << key << " " << name;
      }
    }
  }
}

}  // namespace
}  // namespace cv::dynamodb
