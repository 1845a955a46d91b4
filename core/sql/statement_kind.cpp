// Wire names of the statement enumerations.
#include "core/sql/statement_kind.hpp"

#include <array>

namespace cv {
namespace {

// A name's position is its enumerator's number: "delete" at index 3 is StatementKind::delete_.
// Both lookups below rest on this, so a new kind needs the same place here and in the enum; a
// missing name would still compile and leave an empty last entry.
constexpr std::array<std::string_view, kStatementKindCount> kKindNames = {
    "select", "insert", "update", "delete",      "merge", "create", "alter", "drop",  "truncate",
    "grant",  "transaction", "set", "show", "explain", "call",   "use",   "other",
};

// Ordered by the numbers of DestructiveReason in the same way: "flush_data" at index 7 is
// DestructiveReason::flush_data.
constexpr std::array<std::string_view, kDestructiveReasonCount> kReasonNames = {
    "drop",
    "truncate",
    "alter_drop",
    "delete_without_where",
    "update_without_where",
    "delete_all_documents",
    "update_all_documents",
    "flush_data",
    "server_command",
    "blocking_keys",
    "dynamic_statement",
    "unseen_script",
    "replace_table",
    "discard_tablespace",
    "alter_rewrite",
    "unread_script",
    "drop_duplicates",
    "computed_keys",
    "rows_moved_out",
    "unlink_objects",
    "alter_narrows",
    "key_emptied",
    "key_replaced",
    "delete_by_id",
    "script_deletes",
    "unread_actions",
    "replaces_documents",
    "unread_filter",
    "bounded_documents",
};

}  // namespace

std::string_view statement_kind_name(StatementKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // A number past the table, such as 17, gives "other" instead of a read beyond the array.
  return index < kKindNames.size() ? kKindNames[index] : std::string_view("other");
}

std::optional<StatementKind> statement_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    // The match is exact and minds case: "SELECT" gives none.
    if (kKindNames[i] == name) return static_cast<StatementKind>(i);
  }
  return std::nullopt;
}

std::string_view destructive_reason_name(DestructiveReason reason) {
  const auto index = static_cast<std::size_t>(reason);
  // No enumerator stands for an unknown reason, so a number from 29 up gives an empty name.
  return index < kReasonNames.size() ? kReasonNames[index] : std::string_view();
}

std::optional<DestructiveReason> destructive_reason_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kReasonNames.size(); ++i) {
    if (kReasonNames[i] == name) return static_cast<DestructiveReason>(i);
  }
  return std::nullopt;
}

}  // namespace cv
