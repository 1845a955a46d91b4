// The shared row-count check and the JSON forms of small result records.
#include "core/engine/records.hpp"

#include <memory>

#include <fmt/format.h>

#include "core/json/writer.hpp"

namespace cv {

// Without an expected count any number of matches passes, zero included. With expected 1 and
// matched 0 the result is a constraint error that names both numbers. The text says nothing was
// saved although this function only compares, so a caller has to drop the whole batch when it gets
// this error.
Result<void> check_rows_matched(std::optional<std::uint64_t> expected, std::uint64_t matched) {
  if (!expected || *expected == matched) return {};
  return std::unexpected(AppError::constraint(fmt::format(
      "Expected to change {} row(s) but {} matched. Nothing was saved; the row may have been "
      "changed or deleted by someone else.",
      *expected, matched)));
}

// The children are written as nested objects of this same form, so the JSON is as deep as the plan
// tree. Field order is part of the output, and the tests compare the exact text.
void write_json(json::Writer& w, const PlanNode& node) {
  w.begin_object();
  w.field("label", node.label);
  w.field("detail", node.detail);
  w.field("cost", node.cost);
  w.field("rows", node.rows);
  w.field("actual_ms", node.actual_ms);
  w.field("actual_rows", node.actual_rows);
  w.field("loops", node.loops);
  // Properties go out as an array of [name, value] pairs rather than as an object, which keeps
  // their order and lets a name repeat: two "Filter" entries both survive.
  w.key("props").begin_array();
  for (const auto& [name, value] : node.props) {
    w.begin_array().value(name).value(value).end_array();
  }
  w.end_array();
  w.field("children", node.children);
  w.end_object();
}

void write_json(json::Writer& w, const KeyRole& role) {
  w.begin_object();
  w.field("column", role.column);
  // Every kind but partition is written as "clustering", so a new KeyRoleKind value would need its
  // own case here.
  w.field("role", role.role == KeyRoleKind::partition ? "partition" : "clustering");
  w.field("descending", role.descending);
  w.end_object();
}

void write_json(json::Writer& w, const RowCount& count) {
  w.begin_object().field("count", count.count).field("exact", count.exact).end_object();
}

void write_json(json::Writer& w, const DependencyEntry& entry) {
  w.begin_object().field("object", entry.object).field("relation", entry.relation).end_object();
}

void write_json(json::Writer& w, const ForeignKeyInfo& fk) {
  w.begin_object();
  w.field("name", fk.name);
  w.field("source", fk.source);
  w.field("columns", fk.columns);
  w.field("target", fk.target);
  w.field("target_columns", fk.target_columns);
  w.field("on_update", fk.on_update);
  w.field("on_delete", fk.on_delete);
  w.end_object();
}

void write_json(json::Writer& w, const TableSize& size) {
  w.begin_object();
  w.field("total_bytes", size.total_bytes);
  w.field("table_bytes", size.table_bytes);
  w.field("index_bytes", size.index_bytes);
  w.end_object();
}

void write_json(json::Writer& w, const LockInfo& lock) {
  w.begin_object();
  w.field("pid", lock.pid);
  w.field("lock_type", lock.lock_type);
  w.field("mode", lock.mode);
  w.field("granted", lock.granted);
  w.field("object", lock.object);
  w.end_object();
}

// The list and the position live behind shared pointers because a std::function can be copied: all
// copies draw from one sequence, so after one copy takes item 0 another gets item 1. The position
// has no lock.
PlannedSource planned_source(std::vector<PlannedItem> items) {
  auto shared = std::make_shared<std::vector<PlannedItem>>(std::move(items));
  auto next = std::make_shared<std::size_t>(0);
  return [shared, next]() -> std::optional<PlannedItem> {
    // Once past the end, each further call gives nullopt again; an empty list does so from the
    // first call.
    if (*next >= shared->size()) return std::nullopt;
    // The item is copied out and the position moves on, for an error item as well; stopping at an
    // error is left to the consumer.
    return (*shared)[(*next)++];
  };
}

}  // namespace cv
