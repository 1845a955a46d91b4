// Each cell the grid shows, written as the grid's edit into the same row of
// a copy (the key the interface builds, the shown text of every column it
// can edit), and the same edits as Preview SQL writes them run in the
// editor into a second copy: both equal the table in the node's store,
// every value's bytes alike. User-defined types, tuples and nested frozen
// collections are among the columns; the stand-in reads their constants and
// fromJson() as a node does, but a real node's JSON reading of every type
// is not judged here (no such node in Debian).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/cell.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/sql/grid_read.hpp"
#include "core/sql/row_change_sql.hpp"
#include "engines/cassandra/session.hpp"
#include "engines/cassandra/test_util.hpp"

namespace cv::cassandra {
namespace {

using testing::Fake;

constexpr const char* kColumns =
    R"([["id", "int"], ["bi", "bigint"], ["i", "int"], ["si", "smallint"], ["ti", "tinyint"], ["vi", "varint"],
        ["f", "float"], ["d", "double"], ["de", "decimal"], ["b", "boolean"], ["t", "text"], ["a", "ascii"],
        ["ts", "timestamp"], ["dt", "date"], ["tm", "time"], ["u", "uuid"], ["tu", "timeuuid"], ["ip", "inet"],
        ["li", "list<int>"], ["st", "set<text>"], ["mp", "map<text, int>"], ["ad", "frozen<addr>"], ["ua", "addr"],
        ["tp", "tuple<int, text, blob>"], ["lb", "list<blob>"], ["md", "map<timestamp, decimal>"], ["sv", "set<varint>"],
        ["ld", "list<double>"], ["nl", "frozen<list<frozen<map<text, frozen<set<int>>>>>>"], ["la", "list<frozen<addr>>"],
        ["mu", "map<uuid, frozen<tuple<date, time, inet>>>"], ["mi", "map<int, text>"], ["pu", "frozen<pt>"],
        ["lu", "list<duration>"], ["mt", "map<frozen<tuple<int, text>>, duration>"]])";

// The 64-bit ends and past 2^53, a float's and a double's smallest steps and
// ends, decimals of many digits and scales, look-alike texts, 'NULL' beside
// NULL, empty, unicode, timestamps and dates at their ends; maps keyed by
// other types than text, and durations, alone and inside a user-defined
// type, whose JSON a node reads by the field's type.
constexpr const char* kRows = R"([
  {"id": 1, "bi": 9223372036854775807, "i": 2147483647, "si": 32767, "ti": 127,
   "vi": 123456789012345678901234567890, "f": 0.1, "d": 0.1, "de": "12345678901234567890.123456789",
   "b": true, "t": "NULL", "a": "abc", "ts": 253402300799999, "dt": "9999-12-31", "tm": "23:59:59.999999999",
   "u": "00000000-0000-0000-0000-000000000000", "tu": "d2177dd0-eaa2-11de-a572-001b779c76e3", "ip": "127.0.0.1",
   "li": [1, -2147483648], "st": ["NULL", ""], "mp": {"k": 1, "": -1},
   "ad": {"street": "NULL", "zip": 2147483647, "tags": ["", "a"], "raw": "0x00ff"}, "ua": {"street": "", "zip": null},
   "tp": [-2147483648, "NULL", "0x"], "lb": ["0x00", "0x", "0xff10"],
   "md": {"1970-01-01T00:00:00.000Z": "-0.00", "9999-12-31T23:59:59.999Z": "12345678901234567890.123456789"},
   "sv": ["-1", "18446744073709551616", "0"], "ld": [5e-324, -0.0, 1.7976931348623157e308, 0.1],
   "nl": [{"a": [1, -1]}, {}], "la": [{"street": "x", "zip": 0}, {"street": null}],
   "mu": {"00000000-0000-0000-0000-000000000000": ["0001-01-01", "23:59:59.999999999", "::1"]},
   "mi": [[1, "a"], [-2147483648, ""]],
   "pu": {"m": [[2147483647, "NULL"], [0, "0"]], "d": [14, 3, 3723000000001],
          "u": [["00000000-0000-0000-0000-000000000001", -1]], "k": [[[1, "a"], [0, 0, 0]]]},
   "lu": [[0, 0, 0], [-14, -3, -1], [2147483647, 2147483647, 9223372036854775807], [0, 0, 1]],
   "mt": [[[1, "x"], [1, 2, 3]], [[-1, ""], [-1, 0, 0]]]},
  {"id": 2, "bi": -9223372036854775808, "i": -2147483648, "si": -32768, "ti": -128, "vi": -1,
   "f": 3.4028234663852886e38, "d": 1.7976931348623157e308, "de": "-0.00", "b": false, "t": "",
   "a": "", "ts": -62135596800000, "dt": "0001-01-01", "tm": "00:00:00",
   "u": "ffffffff-ffff-ffff-ffff-ffffffffffff", "tu": "00000000-0000-1000-8000-000000000000", "ip": "::1",
   "li": [], "st": ["a"], "mp": {"NULL": 0},
   "ad": {"street": "h\u00e9 \u2603"}, "tp": [null, "", null], "lb": [], "md": {}, "ld": [1e-7, 123456789.123],
   "nl": [], "la": [{}], "mi": [], "pu": {"m": [], "d": [0, 0, 0]}, "lu": []},
  {"id": 3, "bi": 9007199254740993, "i": 0, "si": 0, "ti": 0, "vi": 18446744073709551616,
   "f": 1.401298464324817e-45, "d": 5e-324, "de": "1E-30", "b": null, "t": "h\u00e9llo \u2603 \ud834\udd1e",
   "a": "'quoted'", "ts": -1, "dt": "1970-01-01", "tm": "12:00:00.5", "ip": "2001:db8::ff00:42:8329",
   "pu": {"d": [-1, 0, 0]}},
  {"id": 4, "bi": 0, "d": -0.0, "f": -0.0, "de": "1E+10", "t": "it's \\x00 0x00 null\nline",
   "ts": 0, "dt": "2024-02-29", "tm": "00:00:00.000000001"},
  {"id": 5, "d": 9007199254740993.0, "f": 16777217.0, "de": "0.1000000000000000055511151231257827",
   "t": "[1, 2]", "a": "{'a': 1}", "ts": 1709208000123, "ip": "0.0.0.0"}
])";

std::string model() {
  return fmt::format(R"({{"keyspaces": {{"shop": {{"types": {{"addr": [["street", "text"], ["zip", "int"], ["tags", "frozen<list<text>>"], ["raw", "blob"]],
      "pt": [["m", "frozen<map<int, text>>"], ["d", "duration"], ["u", "frozen<map<uuid, int>>"],
             ["k", "frozen<map<frozen<tuple<int, text>>, duration>>"]]}},
      "tables": {{
      "e": {{"columns": {0}, "partition_key": ["id"], "rows": {1}}},
      "c": {{"columns": {0}, "partition_key": ["id"], "rows": [{{"id": 1}}, {{"id": 2}}, {{"id": 3}}, {{"id": 4}}, {{"id": 5}}]}},
      "p": {{"columns": {0}, "partition_key": ["id"], "rows": [{{"id": 1}}, {{"id": 2}}, {{"id": 3}}, {{"id": 4}}, {{"id": 5}}]}}}}}}}}}})",
                     kColumns, kRows);
}

class CassandraWriteBack : public ::testing::Test {
 protected:
  CassandraWriteBack() : fake_({"--password", "pw"}, model()) {
    auto opened = CassandraSession::open(fake_.request());
    if (!opened) ADD_FAILURE() << opened.error().message;
    else session_ = *opened;
  }

  // The table as the node holds it, by id: each column's bytes in hex.
  std::map<std::int64_t, json::Value> store(const std::string& table) {
    auto page = session_->query_page("", "FAKE STORE shop." + table, {}, CellLimits{});
    EXPECT_TRUE(page) << page.error().message;
    std::map<std::int64_t, json::Value> rows;
    if (!page || page->rows.empty()) return rows;
    Result<json::Value> parsed = json::parse(cell_display_text(page->rows[0][0]).value_or(""));
    EXPECT_TRUE(parsed);
    if (!parsed) return rows;
    for (const json::Value& row : parsed->as_array()) {
      rows[std::stoll(row.find("id")->as_string(), nullptr, 16)] = row;
    }
    return rows;
  }

  Fake fake_;
  std::shared_ptr<CassandraSession> session_;
};

TEST_F(CassandraWriteBack, EachShownCellWrittenIntoACopyAndThroughThePreviewEqualsTheTable) {
  ASSERT_TRUE(session_);
  const auto ref = [](const char* name) { return ObjectRef{ObjectKind::table, "shop", std::nullopt, name, std::nullopt}; };
  auto structure = session_->describe_object(ref("e"));
  ASSERT_TRUE(structure) << structure.error().message;
  auto query = build_page_query(session_->dialect(), ref("e"), *structure, RowFilter{}, std::nullopt, 0, 100);
  ASSERT_TRUE(query) << query.error().message;
  std::vector<ParamValue> params;
  for (const auto& p : query->params) params.push_back(p ? json::Value(*p) : json::Value());
  auto page = session_->query_page("shop", query->sql, params, CellLimits{});
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->rows.size(), 5u);

  std::vector<RowChange> changes;
  std::set<std::string> written;
  for (const CellRow& row : page->rows) {
    RowChange::Update update;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string& name = page->columns[c].name;
      const bool is_key = name == "id";
      // As the grid sends them: the key with the kind it was read as; every
      // other cell it can edit (no bytes) as the shown text of a value typed new.
      if (is_key) {
        update.key.push_back({name, cell_display_text(row[c]),
                              row[c].is_null() ? std::nullopt : std::optional(row[c].kind())});
        continue;
      }
      if (row[c].kind() == CellKind::binary) continue;
      const auto* text = row[c].get_if<Cell::Text>();
      ASSERT_FALSE(text && text->truncated.value_or(false)) << name;
      update.values.push_back({name, cell_display_text(row[c]), std::nullopt});
      written.insert(name);
    }
    changes.push_back({std::move(update)});
  }
  auto structure_of = [&](const char* table) {
    auto s = session_->describe_object(ref(table));
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : TableStructure{};
  };

  // Save.
  const TableStructure copy = structure_of("c");
  auto statements = build_row_change_statements(session_->dialect(), ref("c"), copy, changes);
  ASSERT_TRUE(statements) << statements.error().message;
  std::vector<PlannedItem> items(statements->begin(), statements->end());
  auto saved = session_->apply_changes("", planned_source(std::move(items)));
  ASSERT_TRUE(saved) << saved.error().message;

  // Preview SQL, run in the editor.
  const TableStructure preview_copy = structure_of("p");
  auto preview = preview_row_changes(session_->dialect(), ref("p"), preview_copy, changes,
                                     [&](std::span<const std::string> sent) { return session_->edits_as_sent(sent); });
  ASSERT_TRUE(preview) << preview.error().message;
  auto ran = session_->execute(*preview, {}, 100, 0);
  EXPECT_TRUE(ran) << ran.error().message << "\n" << *preview;

  const auto table = store("e");
  ASSERT_EQ(table.size(), 5u);
  for (const char* target : {"c", "p"}) {
    const auto copied = store(target);
    ASSERT_EQ(copied.size(), 5u) << target;
    for (const auto& [id, row] : table) {
      for (const std::string& column : written) {
        const json::Value* want = row.find(column);
        const json::Value* got = copied.at(id).find(column);
        ASSERT_TRUE(want && got);
        EXPECT_EQ(json::to_json(*got), json::to_json(*want)) << target << " row " << id << " column " << column;
      }
    }
  }
}

}  // namespace
}  // namespace cv::cassandra
