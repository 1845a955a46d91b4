// Each libSQL and D1 cell the grid shows, written back through the grid's
// edit record (key and value with the kind each was read as),
// leaves the row in the server's file as it was: storage class and value.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/cell.hpp"
#include "core/sql/grid_read.hpp"
#include "core/sql/row_change_sql.hpp"
#include "engines/sqlite_http/factory.hpp"
#include "engines/sqlite_http/session.hpp"
#include "engines/sqlite_http/test_util.hpp"

namespace cv::sqlite_http {
namespace {

// Look-alike texts, integers past 2^53 and at the 64-bit ends, NULL beside
// 'NULL', empty, unicode and bytes, in typed and untyped columns.
constexpr std::string_view kSchema =
    "CREATE TABLE e(id INTEGER PRIMARY KEY, t TEXT, i INTEGER, r REAL, n NUMERIC, u, b BLOB);"
    "INSERT INTO e VALUES"
    " (1, '12345678901234567890', 9223372036854775807, 0.1, 12.5, '12345678901234567890', x'00ff'),"
    " (2, 'NULL', -9223372036854775808, 1e300, 'abc', 'inf', x''),"
    " (3, '', NULL, -2.5, 9007199254740993, '\\x00', NULL),"
    " (4, 'h\xc3\xa9llo \xe2\x98\x83 \xf0\x9d\x84\x9e', 0, NULL, NULL, 'NULL', x'41'),"
    " (5, '\\x00ff', 1, 3.0, '2024-02-29', '', NULL),"
    " (6, '  5 ', 9007199254740993, 1.5e-300, ' 12', 5, NULL),"
    " (7, '0x10', -1, 100.0, '1e5', 2.5, NULL),"
    " (8, '2024-02-29 12:00:00', 2, 0.5, NULL, x'00', NULL),"
    " (9, 'big', 9007199254740992, -0.5, 9007199254740993, 9007199254740993, NULL);"
    // Keys of an untyped column: text that looks like a number or bytes.
    "CREATE TABLE k(k PRIMARY KEY, v);"
    "INSERT INTO k VALUES ('5', 'text five'), (5, 'number five'), ('\\x00', 'hex'), ('inf', 'inf'),"
    " ('12345678901234567890', 'long'), (2.5, 'real');";

struct Engine {
  EngineKind kind;
  const char* service;
};

// Named so in test names, not by its bytes.
void PrintTo(const Engine& value, std::ostream* out) { *out << value.service; }

class WriteBack : public testing::FakeTest, public ::testing::WithParamInterface<Engine> {
 protected:
  void SetUp() override {
    FakeTest::SetUp();
    std::vector<std::string> extra;
    std::optional<std::string> token;
    if (GetParam().kind == EngineKind::d1) {
      extra = {"--token", "cf-token", "--database", "main=" + std::string(testing::kDatabaseId)};
      token = "cf-token";
    }
    start(GetParam().service, std::string(kSchema), extra);
    Result<std::shared_ptr<EngineSession>> s = GetParam().kind == EngineKind::d1
                                                   ? D1Factory().connect(request(EngineKind::d1, token))
                                                   : LibsqlFactory().connect(request(EngineKind::libsql));
    ASSERT_TRUE(s) << s.error().message;
    session_ = *s;
  }

  // Every cell of `table` as the file holds it: its class and its quoted value.
  std::string file_rows(const std::string& table, const std::vector<std::string>& columns) {
    std::string parts;
    for (const std::string& c : columns) {
      parts += fmt::format("{0}typeof({1}) || ':' || quote({1})", parts.empty() ? "" : " || ' | ' || ", c);
    }
    return file_value(fmt::format("SELECT group_concat({}, char(10)) FROM (SELECT * FROM {} ORDER BY rowid)",
                                  parts, table));
  }

  struct Page {
    ObjectRef object;
    TableStructure structure;
    ResultPage page;
  };
  // The grid's first page of `table`, read as the table view reads it.
  std::optional<Page> page_of(const std::string& table) {
    Page out;
    out.object.database = "main";
    out.object.name = table;
    Result<TableStructure> structure = session_->describe_object(out.object);
    EXPECT_TRUE(structure) << structure.error().message;
    if (!structure) return std::nullopt;
    out.structure = *structure;
    Result<GridQuery> query =
        build_page_query(session_->dialect(), out.object, out.structure, RowFilter{}, std::nullopt, 0, 100);
    EXPECT_TRUE(query) << query.error().message;
    if (!query) return std::nullopt;
    std::vector<ParamValue> params;
    for (const auto& p : query->params) params.push_back(p ? json::Value(*p) : json::Value());
    Result<ResultPage> page = session_->query_page("main", query->sql, params, CellLimits{});
    EXPECT_TRUE(page) << page.error().message;
    if (!page) return std::nullopt;
    out.page = std::move(*page);
    return out;
  }

  static bool whole(const Cell& cell) {
    const auto* text = cell.get_if<Cell::Text>();
    return !(text && text->truncated.value_or(false));
  }

  // The row's key as the grid sends it; none when a key cell is not whole,
  // as the grid then cannot name the row.
  static std::optional<std::vector<ColumnValue>> key_of(const Page& p, const CellRow& row) {
    std::vector<ColumnValue> key;
    for (const std::string& name : p.structure.row_identity) {
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (p.page.columns[c].name != name) continue;
        if (!whole(row[c])) return std::nullopt;
        key.push_back({name, cell_display_text(row[c]),
                       row[c].is_null() ? std::nullopt : std::optional(row[c].kind())});
      }
    }
    return key;
  }

  Result<void> save(const Page& p, const std::vector<RowChange>& changes) {
    Result<std::vector<PlannedStatement>> statements =
        build_row_change_statements(session_->dialect(), p.object, p.structure, changes);
    if (!statements) return std::unexpected(std::move(statements.error()));
    std::size_t next = 0;
    return session_->apply_changes("main", [&]() -> std::optional<PlannedItem> {
      if (next >= statements->size()) return std::nullopt;
      return PlannedItem((*statements)[next++]);
    });
  }

  // Writes each cell's shown text back as the grid's edit does and saves.
  void write_back(const std::string& table) {
    std::optional<Page> p = page_of(table);
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->page.rows.empty());
    std::vector<RowChange> changes;
    for (const CellRow& row : p->page.rows) {
      std::optional<std::vector<ColumnValue>> key = key_of(*p, row);
      if (!key) continue;
      RowChange::Update update;
      update.key = std::move(*key);
      for (std::size_t c = 0; c < row.size(); ++c) {
        const std::string& name = p->page.columns[c].name;
        const Cell& cell = row[c];
        if (std::find(p->structure.row_identity.begin(), p->structure.row_identity.end(), name) !=
            p->structure.row_identity.end()) {
          continue;
        }
        // The grid edits no bytes, and a value it does not hold whole only
        // when the user types a new one.
        if (cell.kind() == CellKind::binary || cell.kind() == CellKind::unsupported || !whole(cell)) continue;
        // A value written back as shown goes with the kind it was read as.
        update.values.push_back({name, cell_display_text(cell),
                                 cell.is_null() ? std::nullopt : std::optional(cell.kind())});
      }
      if (!update.values.empty()) changes.push_back(RowChange{std::move(update)});
    }
    Result<void> applied = save(*p, changes);
    ASSERT_TRUE(applied) << applied.error().message;
  }

  std::shared_ptr<EngineSession> session_;
};

TEST_P(WriteBack, EachShownValueWrittenBackLeavesTheRowAsItWas) {
  const std::vector<std::string> columns = {"id", "t", "i", "r", "n", "u", "b"};
  const std::string before = file_rows("e", columns);
  ASSERT_NE(before, "<none>");
  write_back("e");
  EXPECT_EQ(file_rows("e", columns), before);
}

TEST_P(WriteBack, RowsKeyedByLookAlikeTextAreEditedAsTheRowTheyAre) {
  const std::vector<std::string> columns = {"k", "v"};
  const std::string before = file_rows("k", columns);
  write_back("k");
  EXPECT_EQ(file_rows("k", columns), before);
}

// D1 sends integers as JavaScript numbers, so an untyped key past 2^53
// comes rounded, maybe as the key of another row: the grid cannot name that
// row by it. A key the page holds whole changes its own row only.
TEST_P(WriteBack, AnEditByARoundedKeyChangesNoOtherRow) {
  exec_file(db_, "CREATE TABLE kb(k PRIMARY KEY, v); "
                 "INSERT INTO kb VALUES (9007199254740993, 'exact'), (9007199254740992, 'other'), "
                 "(-9007199254740993, 'negative');"
                 "CREATE TABLE ki(k INTEGER PRIMARY KEY, v); "
                 "INSERT INTO ki VALUES (9007199254740993, 'exact'), (9007199254740992, 'other')");
  for (const char* table : {"kb", "ki"}) {
    SCOPED_TRACE(table);
    std::optional<Page> p = page_of(table);
    ASSERT_TRUE(p);
    const bool d1_rounds = GetParam().kind == EngineKind::d1 && std::string_view(table) == "kb";
    EXPECT_EQ(p->page.notices.empty(), !d1_rounds);
    for (const CellRow& row : p->page.rows) {
      const std::optional<std::string> v = cell_display_text(row[1]);
      std::optional<std::vector<ColumnValue>> key = key_of(*p, row);
      if (d1_rounds) {
        EXPECT_FALSE(key) << *v;
        continue;
      }
      ASSERT_TRUE(key) << *v;
      RowChange::Update update;
      update.key = std::move(*key);
      update.values.push_back({"v", *v + " changed", std::nullopt});
      Result<void> applied = save(*p, {RowChange{std::move(update)}});
      ASSERT_TRUE(applied) << applied.error().message;
    }
    const std::string suffix = d1_rounds ? "" : " changed";
    EXPECT_EQ(file_value(fmt::format("SELECT v FROM {} WHERE k = 9007199254740993", table)), "exact" + suffix);
    EXPECT_EQ(file_value(fmt::format("SELECT v FROM {} WHERE k = 9007199254740992", table)), "other" + suffix);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, WriteBack,
                         ::testing::Values(Engine{EngineKind::libsql, "libsql"}, Engine{EngineKind::d1, "d1"}),
                         [](const auto& info) { return std::string(info.param.service); });

}  // namespace
}  // namespace cv::sqlite_http
