// Which of the truncate, empty and duplicate table actions a connection
// offers, and which truncate options exist; written under "table_actions"
// of the session information reply.
#pragma once

#include <optional>
#include <string>

namespace cv {

namespace json {
class Writer;
}

struct TableActionInfo {
  bool available = false;
  std::optional<std::string> note;  // shown beside the action

  bool operator==(const TableActionInfo&) const = default;
};

// The three truncate flags name the options "restart_identity", "cascade"
// and "disable_foreign_keys" of the truncate change.
struct TableActions {
  TableActionInfo truncate;
  bool truncate_restart_identity = false;
  bool truncate_cascade = false;
  bool truncate_disable_foreign_keys = false;
  TableActionInfo empty;  // delete every row
  TableActionInfo duplicate;

  bool operator==(const TableActions&) const = default;
};

// {"available","note"}, note null when there is none.
void write_json(json::Writer& w, const TableActionInfo& v);
// {"truncate","truncate_restart_identity","truncate_cascade",
// "truncate_disable_foreign_keys","empty","duplicate"}.
void write_json(json::Writer& w, const TableActions& v);

}  // namespace cv
