#include "engines/bigquery/result_page.hpp"

namespace cv::bigquery {
namespace {

struct Unreadable {};

// A key that is absent or null reads as none; any type but string makes the
// whole reply unreadable.
std::optional<std::string> optional_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw Unreadable{};
  return v->as_string();
}

std::string required_text(const json::Value& object, std::string_view key) {
  auto text = optional_text(object, key);
  if (!text) throw Unreadable{};
  return std::move(*text);
}

// Arrays that may be absent but not null.
const json::Value::Array* optional_array(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v) return nullptr;
  if (!v->is_array()) throw Unreadable{};
  return &v->as_array();
}

std::vector<Field> fields_of(const json::Value& holder);

Field field_of(const json::Value& v) {
  if (!v.is_object()) throw Unreadable{};
  Field f;
  f.name = required_text(v, "name");
  f.type = optional_text(v, "type");
  f.mode = optional_text(v, "mode");
  f.fields = fields_of(v);
  f.description = optional_text(v, "description");
  f.default_value_expression = optional_text(v, "defaultValueExpression");
  f.max_length = optional_text(v, "maxLength");
  f.precision = optional_text(v, "precision");
  f.scale = optional_text(v, "scale");
  if (const json::Value* range = v.find("rangeElementType"); range && !range->is_null()) {
    if (!range->is_object()) throw Unreadable{};
    f.range_element_type = required_text(*range, "type");
  }
  return f;
}

std::vector<Field> fields_of(const json::Value& holder) {
  std::vector<Field> out;
  if (const auto* items = optional_array(holder, "fields")) {
    out.reserve(items->size());
    for (const auto& item : *items) out.push_back(field_of(item));
  }
  return out;
}

}  // namespace

AppError unreadable_result() {
  return AppError::make(ErrorKind::server, "BigQuery sent an unreadable result.");
}

Result<std::vector<Field>> read_schema(const json::Value& schema) {
  if (!schema.is_object()) return std::unexpected(unreadable_result());
  try {
    return fields_of(schema);
  } catch (const Unreadable&) {
    return std::unexpected(unreadable_result());
  }
}

Result<QueryPage> read_query_page(const json::Value& reply) {
  if (!reply.is_object()) return std::unexpected(unreadable_result());
  try {
    QueryPage page;
    if (const json::Value* done = reply.find("jobComplete")) {
      if (!done->is_bool()) throw Unreadable{};
      page.job_complete = done->as_bool();
    }
    if (const json::Value* schema = reply.find("schema"); schema && !schema->is_null()) {
      if (!schema->is_object()) throw Unreadable{};
      page.schema = fields_of(*schema);
    }
    if (const auto* rows = optional_array(reply, "rows")) page.rows = *rows;
    page.page_token = optional_text(reply, "pageToken");
    page.num_dml_affected_rows = optional_text(reply, "numDmlAffectedRows");
    return page;
  } catch (const Unreadable&) {
    return std::unexpected(unreadable_result());
  }
}

Result<QueryPage> read_query_page_text(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(unreadable_result());
  return read_query_page(*parsed);
}

std::optional<JobRef> read_job_ref(const json::Value& reference) {
  if (!reference.is_object()) return std::nullopt;
  try {
    return JobRef{required_text(reference, "projectId"), required_text(reference, "jobId"),
                  optional_text(reference, "location")};
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

}  // namespace cv::bigquery
