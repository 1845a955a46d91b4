// The grid's write-back of a page in tests: each row's shown cells as the
// edit the grid sends, against a table structure named by hand.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "core/records/grid.hpp"

namespace cv::testing {

// A table of these columns (name, declared type) identified by `key`.
inline TableStructure keyed_structure(const ObjectRef& object,
                                      std::span<const std::pair<std::string, std::string>> columns,
                                      const std::string& key) {
  TableStructure structure;
  structure.object = object;
  for (const auto& [name, type] : columns) {
    StructureColumn column;
    column.name = name;
    column.data_type = type;
    column.primary_key = name == key;
    column.nullable = !column.primary_key;
    structure.columns.push_back(std::move(column));
  }
  structure.row_identity = {key};
  return structure;
}

// As the grid sends them: the key with the kind it was read as, every
// other cell as its shown text (NULL as none), one update per row.
inline std::vector<RowChange> shown_rows_written_back(const ResultPage& page, const std::string& key) {
  std::vector<RowChange> changes;
  for (const CellRow& row : page.rows) {
    RowChange::Update update;
    for (std::size_t c = 0; c < row.size() && c < page.columns.size(); ++c) {
      const std::string& name = page.columns[c].name;
      const std::optional<CellKind> kind = row[c].is_null() ? std::nullopt : std::optional(row[c].kind());
      if (name == key) update.key.push_back({name, cell_display_text(row[c]), kind});
      else update.values.push_back({name, cell_display_text(row[c]), std::nullopt});
    }
    changes.push_back({std::move(update)});
  }
  return changes;
}

// The statements of a preview's text, each of which ends with ";" and a
// line feed.
inline std::vector<std::string> preview_statements(std::string_view preview) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t end; (end = preview.find(";\n", from)) != std::string_view::npos; from = end + 2) {
    out.emplace_back(preview.substr(from, end - from));
  }
  return out;
}

// The cells of `after` unlike those of `before`, each named by its row, its
// column and the text it showed; empty when the pages hold the same cells.
inline std::vector<std::string> changed_cells(const ResultPage& before, const ResultPage& after) {
  std::vector<std::string> out;
  if (after.rows.size() != before.rows.size()) out.push_back("another number of rows");
  for (std::size_t r = 0; r < before.rows.size() && r < after.rows.size(); ++r) {
    for (std::size_t c = 0; c < before.rows[r].size(); ++c) {
      if (c < after.rows[r].size() && after.rows[r][c] == before.rows[r][c]) continue;
      const std::string name = c < before.columns.size() ? before.columns[c].name : std::to_string(c);
      out.push_back("row " + std::to_string(r + 1) + " column " + name + " shown as " +
                    cell_display_text(before.rows[r][c]).value_or("NULL") + ", now " +
                    (c < after.rows[r].size() ? cell_display_text(after.rows[r][c]).value_or("NULL") : "missing"));
    }
  }
  return out;
}

// The page's cells as shown, a line per row, for a failure's message.
inline std::string shown_rows(const ResultPage& page) {
  std::string shown;
  for (const CellRow& row : page.rows) {
    for (const Cell& cell : row) shown += cell_display_text(cell).value_or("NULL") + " | ";
    shown += "\n";
  }
  return shown;
}

}  // namespace cv::testing
