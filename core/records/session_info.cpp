// Writers of the session information reply.
#include "core/records/session_info.hpp"

#include "core/json/writer.hpp"

namespace cv {

void write_json(json::Writer& w, const DocumentProfile& v) {
  w.begin_object();
  w.field("language", v.language);
  w.field("filter_example", v.filter_example);
  w.field("projection_example", v.projection_example);
  w.field("sort", v.sort);
  w.field("aggregation", v.aggregation);
  w.field("validation", v.validation);
  w.field("text_format", v.text_format);
  w.field("new_document", v.new_document);
  w.field("filtered_count", v.filtered_count);
  w.field("read_only", v.read_only);
  w.end_object();
}

void write_json(json::Writer& w, const SessionInfo& v) {
  w.begin_object();
  w.field("session_id", v.session_id);
  w.field("connection", v.connection);
  w.field("server", v.server);
  w.field("capabilities", v.capabilities);
  w.field("flavor", v.flavor);
  w.field("documents", v.documents);
  write_key_browser_field(w, v.keys);
  write_account_model_field(w, v.users);
  w.field("tunneled", v.tunneled);
  w.field("insecure", v.insecure);
  w.field("table_actions", v.table_actions);
  w.end_object();
}

std::string write_session_info_json(const SessionInfo& v) { return json::to_json(v); }

}  // namespace cv
