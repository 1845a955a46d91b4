// Compare journal lines: writing one, reading one back.
#include "core/compare_journal_line.hpp"

#include <fmt/format.h>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv {
namespace {

// Gives parse, member and shape failures the same kind and heading, so a caller of
// read_sync_change_line need not know which stage refused the line.
AppError unreadable(std::string_view reason) {
  return AppError::internal(fmt::format("unreadable compare journal: {}", reason));
}

// The first way `change` breaks the shape, or "" when it fits.
std::string shape_fault(const SyncChange& change, const JournalShape& shape) {
  // The two lambdas return a reason or an empty string, so the Update and Delete branches apply
  // the same key and held rules. With key_count 1, a key of two cells gives "a key of 2 cells for
  // 1 key columns".
  auto key_fault = [&shape](const std::vector<Cell>& key) -> std::string {
    if (key.size() == shape.key_count) return {};
    return fmt::format("a key of {} cells for {} key columns", key.size(), shape.key_count);
  };
  if (const auto* insert = std::get_if<SyncChange::Insert>(&change.change)) {
    if (insert->row.size() == shape.column_count) return {};
    return fmt::format("a row of {} cells for {} columns", insert->row.size(), shape.column_count);
  }
  auto held_fault = [&shape](const std::vector<Cell>& held) -> std::string {
    if (held.empty() || held.size() == shape.column_count) return {};
    return fmt::format("a held row of {} cells for {} columns", held.size(), shape.column_count);
  };
  if (const auto* remove = std::get_if<SyncChange::Delete>(&change.change)) {
    if (auto fault = key_fault(remove->key); !fault.empty()) return fault;
    return held_fault(remove->held);
  }
  // Insert and Delete have returned by now, so std::get finds the Update it needs; a new
  // alternative in the variant would have to be handled before this line.
  const auto& update = std::get<SyncChange::Update>(change.change);
  if (auto fault = key_fault(update.key); !fault.empty()) return fault;
  if (auto fault = held_fault(update.held); !fault.empty()) return fault;
  // Values are matched to positions by index, so the two lists must be equally long; both may be
  // empty.
  if (update.columns.size() != update.values.size()) {
    return fmt::format("{} column positions with {} values", update.columns.size(),
                       update.values.size());
  }
  for (std::uint32_t position : update.columns) {
    // Positions are 0-based: with 3 columns, 2 is the last that fits and 3 is refused.
    if (position >= shape.column_count) {
      return fmt::format("column position {} of {} columns", position, shape.column_count);
    }
  }
  return {};
}

}  // namespace

void write_json(json::Writer& w, const SyncChange& v) {
  w.begin_object();
  // The variant's index picks the name, so index 1 writes "update". Reordering the alternatives
  // without kSyncChangeOps would label changes wrongly.
  w.field("op", kSyncChangeOps[v.change.index()]);
  if (const auto* insert = std::get_if<SyncChange::Insert>(&v.change)) {
    write_cells_field(w, "row", insert->row);
  } else if (const auto* update = std::get_if<SyncChange::Update>(&v.change)) {
    write_cells_field(w, "key", update->key);
    w.field("columns", update->columns);
    write_cells_field(w, "values", update->values);
    // An empty held row is left out, and read_json defaults the absent member to empty, so the
    // change still reads back equal.
    if (!update->held.empty()) write_cells_field(w, "held", update->held);
  } else if (const auto* remove = std::get_if<SyncChange::Delete>(&v.change)) {
    write_cells_field(w, "key", remove->key);
    if (!remove->held.empty()) write_cells_field(w, "held", remove->held);
  }
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, SyncChange& out) {
  json::TaggedReader tagged(v, "SyncChange", "op", kSyncChangeOps);
  auto variant = tagged.variant();
  if (!variant) return std::unexpected(std::move(variant.error()));
  SyncChange change;
  json::ReadStatus st;
  // The case numbers are positions in kSyncChangeOps. The default branch takes "delete", so a
  // fourth name added there would end up in it too.
  switch (*variant) {
    case 0: {
      SyncChange::Insert insert;
      json::RecordReader r = tagged.fields("Insert", 1);
      r.required("row", insert.row);
      st = r.finish();
      change.change = std::move(insert);
      break;
    }
    case 1: {
      SyncChange::Update update;
      json::RecordReader r = tagged.fields("Update", 4);
      r.required("key", update.key)
          .required("columns", update.columns)
          .required("values", update.values)
          .defaulted("held", update.held);
      st = r.finish();
      change.change = std::move(update);
      break;
    }
    default: {
      SyncChange::Delete remove;
      json::RecordReader r = tagged.fields("Delete", 2);
      r.required("key", remove.key).defaulted("held", remove.held);
      st = r.finish();
      change.change = std::move(remove);
      break;
    }
  }
  // `out` is assigned only after the members have been read without error, so a failed read leaves
  // the caller's value as it was.
  if (!st) return st;
  out = std::move(change);
  return {};
}

Result<void> write_sync_change_line(const SyncChange& change, BufferedWriter& out) {
  // The object is built whole first; its size is that of one change.
  const std::string object = json::to_json(change);
  // The object goes out before its line feed, and JSON escapes line feeds inside values, so a raw
  // line feed in the journal marks the end of a complete object.
  if (auto st = out.write(object); !st)
    return std::unexpected(AppError::internal(st.error().message));
  if (auto st = out.write("\n"); !st) return std::unexpected(file_error(st.error()));
  return {};
}

Result<SyncChange> read_sync_change_line(std::string_view line, const JournalShape& shape) {
  auto doc = json::parse(line);
  if (!doc) return std::unexpected(unreadable(doc.error().message));
  SyncChange change;
  // The reason gets its place here, while the parsed document is at hand. Shape faults below carry
  // none, because they are found on the finished change.
  if (auto st = read_json(*doc, change); !st) {
    return std::unexpected(unreadable(json::with_place(st.error())));
  }
  if (auto fault = shape_fault(change, shape); !fault.empty()) {
    return std::unexpected(unreadable(fault));
  }
  return change;
}

}  // namespace cv
