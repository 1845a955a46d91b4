/*
 * Turns the JSON of query replies, schemas and job references into records, by two routes that
 * must agree. The tree route works on a parsed value and moves its rows into the page;
 * read_page_cells walks the body once with a cursor and makes cells while reading. Both share
 * Reader, whose flag gathers wrong types so that callers test it once, after the last key is read.
 * Rows that arrive before any columns are known are kept as a tree and converted at the end.
 */
#include "engines/bigquery/result_page.hpp"

#include "core/json/cursor.hpp"
#include "core/text.hpp"
#include "engines/bigquery/values.hpp"

namespace cv::bigquery {
namespace {

// Reads the records of one reply; the first key of a wrong type marks the
// whole reply unreadable and the rest is read only to be dropped.
struct Reader {
  // Set by the methods below and not cleared by them, so each reply needs a Reader of its own.
  bool unreadable = false;

  // A key that is absent or null reads as none.
  std::optional<std::string> optional_text(const json::Value& object, std::string_view key) {
    return text_of(object.find(key));
  }

  // Null and a wrong type both return none; only the flag tells them apart.
  std::optional<std::string> text_of(const json::Value* v) {
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      unreadable = true;
      return std::nullopt;
    }
    return v->as_string();
  }

  // Absent, null and wrongly typed all mark the reply here. The empty string is a filler that lets
  // the caller finish its record before it tests the flag.
  std::string required_text(const json::Value& object, std::string_view key) {
    auto text = optional_text(object, key);
    if (!text) unreadable = true;
    return text.value_or(std::string());
  }

  // Arrays may be absent but not null.
  const json::Value::Array* optional_array(const json::Value& object, std::string_view key) {
    // The returned pointer leads into `object`, so it holds only while that value is left
    // unchanged.
    const json::Value* v = object.find(key);
    if (!v) return nullptr;
    if (!v->is_array()) {
      unreadable = true;
      return nullptr;
    }
    return &v->as_array();
  }

  Field field(const json::Value& v) {
    Field f;
    if (!v.is_object()) {
      unreadable = true;
      return f;
    }
    f.name = required_text(v, "name");
    f.type = optional_text(v, "type");
    f.mode = optional_text(v, "mode");
    // Recurses through `fields`, so a STRUCT inside a STRUCT is read to its full depth, and a
    // wrong type at the bottom marks the whole reply.
    f.fields = fields(v);
    f.description = optional_text(v, "description");
    f.default_value_expression = optional_text(v, "defaultValueExpression");
    f.max_length = optional_text(v, "maxLength");
    f.precision = optional_text(v, "precision");
    f.scale = optional_text(v, "scale");
    // Absent or null leaves the element type unset, but an object must name its type: `{}` makes
    // the reply unreadable.
    if (const json::Value* range = v.find("rangeElementType"); range && !range->is_null()) {
      if (range->is_object()) {
        f.range_element_type = required_text(*range, "type");
      } else {
        unreadable = true;
      }
    }
    return f;
  }

  std::vector<Field> fields(const json::Value& holder) {
    std::vector<Field> out;
    if (const auto* items = optional_array(holder, "fields")) {
      out.reserve(items->size());
      for (const auto& item : *items) {
        out.push_back(field(item));
        if (unreadable) break;
      }
    }
    return out;
  }
};

}  // namespace

// With no keys this is `root` itself. A member holding null is still returned, so callers must
// tell a null value from a null pointer.
const json::Value* json_at(const json::Value& root, std::initializer_list<std::string_view> keys) {
  const json::Value* v = &root;
  for (std::string_view key : keys) {
    v = v->find(key);
    if (!v) return nullptr;
  }
  return v;
}

AppError unreadable_result() {
  return AppError::make(ErrorKind::server, "BigQuery sent an unreadable result.");
}

Result<std::vector<Field>> read_schema(const json::Value& schema) {
  Reader reader;
  if (!schema.is_object()) return std::unexpected(unreadable_result());
  auto fields = reader.fields(schema);
  if (reader.unreadable) return std::unexpected(unreadable_result());
  return fields;
}

Result<QueryPage> read_query_page(const json::Value& reply) {
  // The other overload empties the rows out of its argument, so a const reply is copied first.
  json::Value copy = reply;
  return read_query_page(std::move(copy));
}

Result<QueryPage> read_query_page(json::Value&& reply) {
  if (!reply.is_object()) return std::unexpected(unreadable_result());
  Reader reader;
  QueryPage page;
  // Absent means not complete, while null is refused, unlike the null that `schema` and
  // `pageToken` accept.
  if (const json::Value* done = reply.find("jobComplete")) {
    if (!done->is_bool()) return std::unexpected(unreadable_result());
    page.job_complete = done->as_bool();
  }
  if (const json::Value* schema = reply.find("schema"); schema && !schema->is_null()) {
    if (!schema->is_object()) return std::unexpected(unreadable_result());
    page.schema = reader.fields(*schema);
  }
  if (reader.optional_array(reply, "rows")) {
    // The rows are most of a page: moved, not copied.
    for (json::Member& member : reply.as_object()) {
      if (member.key == "rows") {
        page.rows = std::move(member.value.as_array());
        break;
      }
    }
  }
  page.page_token = reader.optional_text(reply, "pageToken");
  page.num_dml_affected_rows = reader.optional_text(reply, "numDmlAffectedRows");
  if (reader.unreadable) return std::unexpected(unreadable_result());
  return page;
}

Result<QueryPage> read_query_page_text(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(unreadable_result());
  return read_query_page(std::move(*parsed));
}

AppError unreadable_answer() { return AppError::server("BigQuery sent an unreadable answer."); }

AppError same_page_again() { return AppError::server("BigQuery answered with the page it was asked for again."); }

Result<QueryPage> read_page_cells(std::string_view body, const std::vector<Field>* fields,
                                  std::size_t text_limit, std::size_t binary_head) {
  // A blank body reads as null, which is no page.
  if (sql_text::trim_spaces(body).empty()) return std::unexpected(unreadable_result());
  json::Cursor in(body);
  Reader reader;
  QueryPage page;
  // A body that is no object is still read to its end, so that broken JSON gets the parse error
  // and sound JSON of the wrong kind, such as `[]`, the shape error.
  bool object = in.peek_kind() == json::Cursor::Kind::object;
  if (!object) {
    in.skip_value();
  } else {
    in.begin_object();
    // The first of repeated keys counts, as in a tree.
    bool seen_done = false, seen_schema = false, seen_rows = false, seen_token = false,
         seen_affected = false;
    // True the first time a key is met. A repeat fails the test and falls through to the last
    // branch, which skips its value unread: in `"pageToken":"a","pageToken":5` the 5 does no harm.
    const auto first = [](bool& seen) { return !std::exchange(seen, true); };
    std::string key;
    json::Value value;
    while (in.next_member(key)) {
      if (key == "jobComplete" && first(seen_done)) {
        if (!in.read_value(value)) break;
        if (value.is_bool()) page.job_complete = value.as_bool();
        else reader.unreadable = true;
      } else if (key == "schema" && first(seen_schema)) {
        if (!in.read_value(value)) break;
        if (value.is_object()) page.schema = reader.fields(value);
        else if (!value.is_null()) reader.unreadable = true;
      } else if (key == "rows" && first(seen_rows)) {
        // Columns handed in win over the reply's own schema, which helps here only if it came
        // before the rows.
        const std::vector<Field>* with = fields ? fields : page.schema ? &*page.schema : nullptr;
        if (in.peek_kind() != json::Cursor::Kind::array) {
          reader.unreadable = true;
          if (!in.skip_value()) break;
        } else if (with) {
          // Engaged before the first row is read, so an empty array counts as rows already
          // converted.
          page.cells.emplace();
          if (!read_rows_into_cells(in, CellShape{*with, text_limit, binary_head}, *page.cells))
            break;
        } else {
          // Rows ahead of the schema wait for it as a tree.
          if (!in.read_value(value)) break;
          page.rows = std::move(value.as_array());
        }
      } else if (key == "pageToken" && first(seen_token)) {
        if (!in.read_value(value)) break;
        page.page_token = reader.text_of(&value);
      } else if (key == "numDmlAffectedRows" && first(seen_affected)) {
        if (!in.read_value(value)) break;
        page.num_dml_affected_rows = reader.text_of(&value);
      } else if (!in.skip_value()) {
        break;
      }
    }
  }
  // Fails on text after the value, as in `{} x`. The order of the checks matters: syntax errors
  // are reported ahead of wrong shapes, as when a body is parsed first and read afterwards.
  if (!in.failed()) in.finish();
  if (in.failed()) return std::unexpected(unreadable_answer());
  if (!object || reader.unreadable) return std::unexpected(unreadable_result());
  // Reached when the reply had no rows or they came before the schema. With no columns from either
  // source an empty list stands in.
  if (!page.cells) {
    const std::vector<Field> none;
    const std::vector<Field>& with = fields ? *fields : page.schema ? *page.schema : none;
    page.cells = page_rows_to_cells(with, page.rows, text_limit, binary_head);
    page.rows.clear();
  }
  return page;
}

std::optional<JobRef> read_job_ref(const json::Value& reference) {
  if (!reference.is_object()) return std::nullopt;
  Reader reader;
  JobRef ref{reader.required_text(reference, "projectId"), reader.required_text(reference, "jobId"),
             reader.optional_text(reference, "location")};
  // A missing `location` is fine, but one of a wrong type drops the whole reference.
  if (reader.unreadable) return std::nullopt;
  return ref;
}

}  // namespace cv::bigquery
