// Writers of the table actions record.
#include "core/records/table_actions.hpp"

#include "core/json/writer.hpp"

namespace cv {

void write_json(json::Writer& w, const TableActionInfo& v) {
  w.begin_object().field("available", v.available).field("note", v.note).end_object();
}

void write_json(json::Writer& w, const TableActions& v) {
  w.begin_object();
  w.field("truncate", v.truncate);
  w.field("truncate_restart_identity", v.truncate_restart_identity);
  w.field("truncate_cascade", v.truncate_cascade);
  w.field("truncate_disable_foreign_keys", v.truncate_disable_foreign_keys);
  w.field("empty", v.empty);
  w.field("duplicate", v.duplicate);
  w.end_object();
}

}  // namespace cv
