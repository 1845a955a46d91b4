// The JSON export writer.
#include "core/json_export.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv {

std::vector<std::string> json_export_member_names(std::span<const ColumnMeta> columns) {
  // Every name a column has is taken, so a numbered form never collides with
  // a later column's own name either.
  std::unordered_set<std::string> taken;
  for (const auto& column : columns) taken.insert(column.name);
  std::unordered_set<std::string> used;
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& column : columns) {
    if (used.insert(column.name).second) {
      names.push_back(column.name);
      continue;
    }
    for (std::uint64_t suffix = 2;; ++suffix) {
      std::string candidate = fmt::format("{}_{}", column.name, suffix);
      if (taken.contains(candidate) || used.contains(candidate)) continue;
      used.insert(candidate);
      names.push_back(std::move(candidate));
      break;
    }
  }
  return names;
}

Result<std::unique_ptr<JsonExportWriter>> JsonExportWriter::create(const std::string& path) {
  auto output = create_buffered_file(path);
  if (!output) return std::unexpected(std::move(output.error()));
  return std::make_unique<JsonExportWriter>(std::move(*output));
}

IoResult<void> JsonExportWriter::put(std::string_view bytes) {
  auto st = output_.write(bytes);
  if (st) bytes_ += bytes.size();
  return st;
}

Result<void> JsonExportWriter::begin(std::span<const ColumnMeta> columns) {
  names_ = json_export_member_names(columns);
  if (auto st = put("["); !st) return std::unexpected(file_error(st.error()));
  return {};
}

Result<void> JsonExportWriter::write_rows(std::span<const CellRow> rows) {
  for (const auto& row : rows) {
    row_text_.clear();
    json::Writer w(row_text_);
    w.begin_object();
    const std::size_t count = std::min(names_.size(), row.size());
    for (std::size_t i = 0; i < count; ++i) {
      w.key(names_[i]);
      write_json(w, cell_to_json_value(row[i]));
    }
    w.end_object();

    if (auto st = put(first_row_ ? "\n  " : ",\n  "); !st) {
      return std::unexpected(file_error(st.error()));
    }
    if (auto st = put(row_text_); !st) {
      return std::unexpected(AppError::internal(st.error().message));
    }
    first_row_ = false;
  }
  return {};
}

Result<std::uint64_t> JsonExportWriter::finish() {
  if (auto st = put("\n]\n"); !st) return std::unexpected(file_error(st.error()));
  if (auto st = output_.flush(); !st) return std::unexpected(file_error(st.error()));
  return bytes_;
}

}  // namespace cv
