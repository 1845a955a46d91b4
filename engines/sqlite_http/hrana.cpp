/*
 * Builds the JSON requests of the Hrana pipeline and reads the replies. A reply first goes through
 * a one-pass reader that moves a cursor over the text; if that refuses it, the text is parsed into
 * a tree and the tree readers decide. The two must therefore follow the same rules, and a change
 * to one usually needs its twin in the other. Both take a record as an object or as an array by
 * position. The first broken rule ends a read with a message, except that a cell which does not
 * decode becomes NULL and is noted beside the rows.
 */
#include "engines/sqlite_http/hrana.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/dialect/white_space.hpp"
#include "core/json/cursor.hpp"
#include "core/json/read.hpp"
#include "core/json/writer.hpp"

namespace cv::sqlite_http::hrana {
namespace {

using json::Value;
using Fail = std::unexpected<std::string>;

// Arguments go out as text or null and as no other type: "7" followed by an empty optional gives
// [{"type":"text","value":"7"},{"type":"null"}]. The writer must stand where a value is due, which
// is why callers write the key "stmt" first.
void write_statement(json::Writer& w, std::string_view sql, const TextParams& args) {
  w.begin_object().key("sql").value(sql).key("args").begin_array();
  for (const std::optional<std::string>& arg : args) {
    w.begin_object().key("type");
    if (arg) {
      w.value("text").key("value").value(*arg);
    } else {
      w.value("null");
    }
    w.end_object();
  }
  w.end_array().key("want_rows").value(true).end_object();
}

// Evaluates the expression once and returns a failed status unchanged, so the enclosing function
// or lambda must return that status type. The do-while makes it a single statement, which lets it
// be the body of a loop without braces.
#define CV_STREAM_TRY(expr)                        \
  do {                                              \
    auto cv_stream_status_ = (expr);                \
    if (!cv_stream_status_) return cv_stream_status_; \
  } while (0)

// The members of a record, by name from an object (the last of repeated
// names) or by position from the array form.
class Fields {
 public:
  // The value is held by reference and must outlive this object. The order of the names is the
  // order of the elements in the array form, so it is part of the format.
  Fields(const Value& v, std::initializer_list<std::string_view> names) : value_(v), names_(names) {}

  bool readable() const { return value_.is_object() || value_.is_array(); }

  // Null when absent (a JSON null counts as absent for optional members).
  const Value* get(std::string_view name) const {
    if (value_.is_object()) {
      const Value* found = nullptr;
      for (const json::Member& m : value_.as_object()) {
        if (m.key == name) found = &m.value;
      }
      return found;
    }
    // An unlisted name would end at index names_.size() and could pick up a surplus element, so
    // callers ask only for names they have listed.
    std::size_t index = 0;
    for (std::string_view n : names_) {
      if (n == name) break;
      ++index;
    }
    // Callers have already refused scalars, so what is not an object here is an array.
    const auto& items = value_.as_array();
    return index < items.size() ? &items[index] : nullptr;
  }

 private:
  const Value& value_;
  std::vector<std::string_view> names_;
};

std::string missing(std::string_view name) { return fmt::format("missing field `{}`", name); }

// Takes the wording from the JSON reader, so type errors found here read the same as its own.
std::string type_error(const Value& v, std::string_view expected) {
  return json::invalid_type(v, expected).message;
}

std::expected<std::optional<std::string>, std::string> optional_string(const Fields& f,
                                                                       std::string_view name) {
  const Value* v = f.get(name);
  // Absent and null both give an empty optional, but a value of another type is still an error.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return Fail(type_error(*v, "a string"));
  return std::optional<std::string>(v->as_string());
}

// A JSON null counts as present here, so it is later refused for its type and not reported as a
// missing field.
std::expected<const Value*, std::string> required(const Fields& f, std::string_view name) {
  const Value* v = f.get(name);
  if (!v) return Fail(missing(name));
  return v;
}

std::expected<std::string, std::string> required_string(const Fields& f, std::string_view name) {
  auto v = required(f, name);
  if (!v) return Fail(v.error());
  if (!(*v)->is_string()) return Fail(type_error(**v, "a string"));
  return (*v)->as_string();
}

// The returned view points into the given value and lasts only as long as that tree. In the array
// form the tag is the first element: ["ok", {...}] gives "ok".
std::expected<std::string_view, std::string> tag_of(const Value& v, std::string_view record) {
  if (!v.is_object() && !v.is_array()) return Fail(type_error(v, fmt::format("internally tagged enum {}", record)));
  Fields f(v, {"type"});
  const Value* tag = f.get("type");
  if (!tag) return Fail(missing("type"));
  if (!tag->is_string()) return Fail(type_error(*tag, "a string"));
  return std::string_view(tag->as_string());
}

std::string unknown_variant(std::string_view tag, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", tag, json::expected_names(names));
}

// These lists only word the error for an unknown tag. What is accepted is decided by the
// comparisons in the readers, so a new tag has to be added in both places.
constexpr std::string_view kValueTags[] = {"null", "integer", "float", "text", "blob"};
constexpr std::string_view kResultTags[] = {"ok", "error"};

std::expected<HranaError, std::string> read_error(const Value& v) {
  if (!v.is_object() && !v.is_array()) return Fail(type_error(v, "struct Error"));
  Fields f(v, {"message", "code"});
  HranaError error;
  auto message = required_string(f, "message");
  if (!message) return Fail(message.error());
  error.message = std::move(*message);
  auto code = optional_string(f, "code");
  if (!code) return Fail(code.error());
  error.code = std::move(*code);
  return error;
}

// A value of a row from its members (none when absent). An integer or
// blob that does not decode is noted in `value_error` and read as NULL.
std::expected<SqliteValue, std::string> resolve_value(std::string_view tag, const Value* value,
                                                      const Value* base64,
                                                      std::optional<std::string>& value_error) {
  // The view points into the tree; the branches below copy or decode it before they return.
  auto text_of = [](const Value* v, std::string_view name) -> std::expected<std::string_view, std::string> {
    if (!v) return Fail(missing(name));
    if (!v->is_string()) return Fail(type_error(*v, "a string"));
    return std::string_view(v->as_string());
  };
  if (tag == "null") return SqliteValue{};
  if (tag == "integer") {
    auto text = text_of(value, "value");
    if (!text) return Fail(text.error());
    // Integers travel as text, so 9007199254740993, which a double cannot hold, arrives exactly.
    if (std::optional<std::int64_t> n = decode_integer(*text)) return SqliteValue{*n};
    // Only the first note is kept, and reading goes on. A missing member or one of the wrong JSON
    // type is different: it refuses the whole reply.
    if (!value_error) value_error = std::string(kInvalidInteger);
    return SqliteValue{};
  }
  if (tag == "float") {
    if (!value) return Fail(missing("value"));
    if (!value->is_number()) return Fail(type_error(*value, "f64"));
    return SqliteValue{value->as_double()};
  }
  if (tag == "text") {
    auto text = text_of(value, "value");
    if (!text) return Fail(text.error());
    return SqliteValue{std::string(*text)};
  }
  if (tag == "blob") {
    auto text = text_of(base64, "base64");
    if (!text) return Fail(text.error());
    if (std::optional<std::string> bytes = decode_blob(*text)) return SqliteValue{Blob{std::move(*bytes)}};
    if (!value_error) value_error = std::string(kInvalidBlob);
    return SqliteValue{};
  }
  return Fail(unknown_variant(tag, kValueTags));
}

std::expected<SqliteValue, std::string> read_value(const Value& v, std::optional<std::string>& value_error) {
  auto tag = tag_of(v, "Value");
  if (!tag) return Fail(tag.error());
  // In the array form the second element is the value or the base64 depending on the tag, so it is
  // offered under both names. For ["blob", "AQI"] both pointers lead to "AQI", and the blob branch
  // looks only at the second.
  return resolve_value(*tag, Fields(v, {"type", "value"}).get("value"),
                       Fields(v, {"type", "base64"}).get("base64"), value_error);
}

std::expected<std::vector<ColumnInfo>, std::string> read_cols(const Value& cols) {
  if (!cols.is_array()) return Fail(type_error(cols, "a sequence"));
  std::vector<ColumnInfo> out;
  for (const Value& col : cols.as_array()) {
    if (!col.is_object() && !col.is_array()) return Fail(type_error(col, "struct Col"));
    Fields c(col, {"name", "decltype"});
    auto name = optional_string(c, "name");
    if (!name) return Fail(name.error());
    auto decltype_ = optional_string(c, "decltype");
    if (!decltype_) return Fail(decltype_.error());
    // A column without a name or declared type gets an empty string and is not dropped, so columns
    // keep their positions relative to the cells.
    out.push_back({name->value_or(""), decltype_->value_or("")});
  }
  return out;
}

std::expected<std::uint64_t, std::string> read_count(const Value& count) {
  // The parser has a signed and an unsigned integer type, and a count may come as either. A count
  // of -1 fails both tests and ends in the type error, as a fraction does.
  if (count.type() == json::Type::integer && count.as_int() >= 0) {
    return static_cast<std::uint64_t>(count.as_int());
  }
  if (count.type() == json::Type::unsigned_integer) return count.as_uint();
  return Fail(type_error(count, "u64"));
}

std::expected<StmtResult, std::string> read_stmt_result(const Value& v) {
  if (!v.is_object() && !v.is_array()) return Fail(type_error(v, "struct StmtResult"));
  Fields f(v, {"cols", "rows", "affected_row_count"});
  StmtResult result;
  auto cols = required(f, "cols");
  if (!cols) return Fail(cols.error());
  auto read = read_cols(**cols);
  if (!read) return Fail(read.error());
  result.cols = std::move(*read);
  auto rows = required(f, "rows");
  if (!rows) return Fail(rows.error());
  if (!(*rows)->is_array()) return Fail(type_error(**rows, "a sequence"));
  result.rows.reserve((*rows)->as_array().size());
  // The length of a row is not compared with the number of columns, so users of the result cannot
  // take it for granted that they match.
  for (const Value& row : (*rows)->as_array()) {
    if (!row.is_array()) return Fail(type_error(row, "a sequence"));
    std::vector<SqliteValue> values;
    values.reserve(row.as_array().size());
    for (const Value& cell : row.as_array()) {
      // All cells of the statement share one note, so it tells of the first bad cell in reading
      // order.
      auto value = read_value(cell, result.value_error);
      if (!value) return Fail(value.error());
      values.push_back(std::move(*value));
    }
    result.rows.push_back(std::move(values));
  }
  auto count = required(f, "affected_row_count");
  if (!count) return Fail(count.error());
  auto n = read_count(**count);
  if (!n) return Fail(n.error());
  result.affected_row_count = *n;
  return result;
}

std::expected<BatchResult, std::string> read_batch_result(const Value& v) {
  if (!v.is_object() && !v.is_array()) return Fail(type_error(v, "struct BatchResult"));
  Fields f(v, {"step_results", "step_errors"});
  BatchResult batch;
  auto results = required(f, "step_results");
  if (!results) return Fail(results.error());
  if (!(*results)->is_array()) return Fail(type_error(**results, "a sequence"));
  for (const Value& item : (*results)->as_array()) {
    // A null holds the place of a step without a result. Dropping it would shift the later steps,
    // and an index would no longer mean the same step in the results and in the errors.
    if (item.is_null()) {
      batch.step_results.emplace_back();
      continue;
    }
    auto r = read_stmt_result(item);
    if (!r) return Fail(r.error());
    batch.step_results.emplace_back(std::move(*r));
  }
  auto errors = required(f, "step_errors");
  if (!errors) return Fail(errors.error());
  if (!(*errors)->is_array()) return Fail(type_error(**errors, "a sequence"));
  for (const Value& item : (*errors)->as_array()) {
    if (item.is_null()) {
      batch.step_errors.emplace_back();
      continue;
    }
    auto e = read_error(item);
    if (!e) return Fail(e.error());
    batch.step_errors.emplace_back(std::move(*e));
  }
  return batch;
}

std::expected<StreamResponse, std::string> read_response(const Value& v) {
  auto tag = tag_of(v, "StreamResponse");
  if (!tag) return Fail(tag.error());
  if (*tag == "execute" || *tag == "batch") {
    Fields f(v, {"type", "result"});
    auto result = required(f, "result");
    if (!result) return Fail(result.error());
    if (*tag == "execute") {
      auto r = read_stmt_result(**result);
      if (!r) return Fail(r.error());
      return StreamResponse{ExecuteResponse{std::move(*r)}};
    }
    auto r = read_batch_result(**result);
    if (!r) return Fail(r.error());
    return StreamResponse{BatchResponse{std::move(*r)}};
  }
  if (*tag == "get_autocommit") {
    Fields f(v, {"type", "is_autocommit"});
    auto flag = required(f, "is_autocommit");
    if (!flag) return Fail(flag.error());
    if (!(*flag)->is_bool()) return Fail(type_error(**flag, "a boolean"));
    return StreamResponse{AutocommitResponse{(*flag)->as_bool()}};
  }
  // A response type that is not needed here is accepted without its content, so the answer to a
  // close request does not make the reply unreadable.
  return StreamResponse{OtherResponse{}};
}

std::expected<StreamResult, std::string> read_result(const Value& v) {
  auto tag = tag_of(v, "StreamResult");
  if (!tag) return Fail(tag.error());
  if (*tag == "ok") {
    Fields f(v, {"type", "response"});
    auto response = required(f, "response");
    if (!response) return Fail(response.error());
    auto r = read_response(**response);
    if (!r) return Fail(r.error());
    return StreamResult{StreamOk{std::move(*r)}};
  }
  if (*tag == "error") {
    Fields f(v, {"type", "error"});
    auto error = required(f, "error");
    if (!error) return Fail(error.error());
    auto e = read_error(**error);
    if (!e) return Fail(e.error());
    // An error sent by the service is a successful read that carries data. Fail is kept for
    // replies that break the format.
    return StreamResult{std::move(*e)};
  }
  return Fail(unknown_variant(*tag, kResultTags));
}

// The reply read in one pass: rows go straight into SqliteValue lists.
// Where a tag comes after the members it decides (rare), those members are
// kept as a tree and read by the tree readers above, so both orders follow
// the same rules.
class StreamReader {
 public:
  explicit StreamReader(std::string_view text) : c_(text) {}

  std::expected<PipelineReply, std::string> reply() {
    PipelineReply out;
    bool have_results = false;
    auto st = record("PipelineReply", {"baton", "base_url", "results"}, [&](std::string_view name) -> Status {
      if (name == "baton" || name == "base_url") {
        auto text = optional_text();
        if (!text) return Fail(text.error());
        (name == "baton" ? out.baton : out.base_url) = std::move(*text);
        return {};
      }
      if (name != "results") return skip();
      // The flag tells an absent list from an empty one, which is valid. Clearing makes a repeated
      // member replace the earlier list where it would otherwise append to it.
      have_results = true;
      out.results.clear();
      return list([&]() -> Status {
        auto r = result();
        if (!r) return Fail(r.error());
        out.results.push_back(std::move(*r));
        return {};
      });
    });
    if (!st) return Fail(st.error());
    if (!have_results) return Fail(missing("results"));
    // A complete record is not enough; the cursor must also accept what follows it as the end of
    // the text.
    if (!c_.finish()) return Fail(c_.error());
    return out;
  }

 private:
  using Status = std::expected<void, std::string>;

  // Meant for the moment after the cursor has failed, since it passes on the cursor's own message.
  Status lexical() { return Fail(c_.error()); }

  // A whole value as a tree (also to describe it in a type error).
  std::expected<Value, std::string> tree() {
    Value v;
    if (!c_.read_value(v)) return Fail(c_.error());
    return v;
  }
  Status skip() {
    if (!c_.skip_value()) return lexical();
    return {};
  }

  // The members of a record: by name from an object (each occurrence, so
  // the last one stays), by position from the array form (extra elements
  // skipped).
  template <class Field>
  Status record(std::string_view name, std::initializer_list<std::string_view> names, Field field) {
    // Peeking consumes nothing, so the value can still be read as a tree below if it turns out to
    // be a scalar. The callback must consume exactly one value per call, or the cursor loses its
    // place.
    const json::Cursor::Kind kind = c_.peek_kind();
    if (kind == json::Cursor::Kind::object) {
      if (!c_.begin_object()) return lexical();
      while (c_.next_member(key_)) {
        // The copy is needed because key_ is shared by all levels: the callback may read a nested
        // record, which overwrites key_ while the outer callback still holds a view of its name.
        const std::string member = key_;
        CV_STREAM_TRY(field(member));
      }
      // The loop ends at the closing brace and also on broken text. Without this check a reply
      // that was cut off would pass as a shorter record.
      if (c_.failed()) return lexical();
      return {};
    }
    if (kind == json::Cursor::Kind::array) {
      if (!c_.begin_array()) return lexical();
      auto it = names.begin();
      while (c_.next_item()) {
        // Elements take the listed names in turn: for {"type", "response"} the array ["ok", r, 5]
        // gives type, then response, and the 5 is skipped.
        if (it == names.end()) {
          CV_STREAM_TRY(skip());
        } else {
          CV_STREAM_TRY(field(*it++));
        }
      }
      if (c_.failed()) return lexical();
      return {};
    }
    // The value is read whole so that the type error can describe it. If it does not even parse,
    // that error is returned instead.
    auto v = tree();
    if (!v) return Fail(v.error());
    return Fail(type_error(*v, fmt::format("struct {}", name)));
  }

  template <class Item>
  Status list(Item item) {
    // As with records, the callback must consume exactly one element per call. A null is not taken
    // for an empty list.
    if (c_.peek_kind() != json::Cursor::Kind::array) {
      auto v = tree();
      if (!v) return Fail(v.error());
      return Fail(type_error(*v, "a sequence"));
    }
    if (!c_.begin_array()) return lexical();
    while (c_.next_item()) CV_STREAM_TRY(item());
    if (c_.failed()) return lexical();
    return {};
  }

  // A null gives an empty optional, so for a repeated member a later null erases an earlier text,
  // which is also what the tree reader finds.
  std::expected<std::optional<std::string>, std::string> optional_text() {
    auto v = tree();
    if (!v) return Fail(v.error());
    if (v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return Fail(type_error(*v, "a string"));
    return std::optional<std::string>(std::move(v->as_string()));
  }

  std::expected<std::string, std::string> tag() {
    auto v = tree();
    if (!v) return Fail(v.error());
    if (!v->is_string()) return Fail(type_error(*v, "a string"));
    return std::move(v->as_string());
  }

  std::expected<StreamResult, std::string> result() {
    if (c_.peek_kind() != json::Cursor::Kind::object && c_.peek_kind() != json::Cursor::Kind::array) {
      auto v = tree();
      if (!v) return Fail(v.error());
      return Fail(type_error(*v, "internally tagged enum StreamResult"));
    }
    std::optional<std::string> kind;
    std::optional<StreamResponse> response;
    std::optional<Value> kept_response;
    std::optional<Value> kept_error;
    // This has to be asked before record() consumes the opening bracket. It lets ["error",
    // {"message": "x"}] be read although the second position is listed as "response".
    const bool array_form = c_.peek_kind() == json::Cursor::Kind::array;
    auto st = record("StreamResult", {"type", "response"}, [&](std::string_view given) -> Status {
      // In the array form the second element is the payload of the variant.
      const std::string_view name = array_form && given == "response" && kind == "error" ? "error" : given;
      if (name == "type") {
        auto t = tag();
        if (!t) return Fail(t.error());
        kind = std::move(*t);
        return {};
      }
      // The direct path needs the tag first; only then is it known that the payload is a response
      // whose rows can be read without building a tree.
      if (name == "response" && kind == "ok") {
        auto r = this->response();
        if (!r) return Fail(r.error());
        response = std::move(*r);
        return {};
      }
      // Without a tag yet, it is unknown which of the two members will count, so either is kept.
      // This happens only with objects, as the array form puts the tag first.
      if ((name == "response" || name == "error") && !kind) {
        auto v = tree();
        if (!v) return Fail(v.error());
        (name == "response" ? kept_response : kept_error) = std::move(*v);
        return {};
      }
      if (name == "error" && kind == "error") {
        auto v = tree();
        if (!v) return Fail(v.error());
        kept_error = std::move(*v);
        return {};
      }
      // What does not belong to the tag, such as an "error" beside "ok", is passed over unchecked.
      return skip();
    });
    if (!st) return Fail(st.error());
    if (!kind) return Fail(missing("type"));
    if (*kind == "ok") {
      // A response read directly came after the tag, and a kept one came before it. The direct one
      // is therefore the later of the two and wins.
      if (response) return StreamResult{StreamOk{std::move(*response)}};
      if (!kept_response) return Fail(missing("response"));
      auto r = read_response(*kept_response);
      if (!r) return Fail(r.error());
      return StreamResult{StreamOk{std::move(*r)}};
    }
    if (*kind == "error") {
      if (!kept_error) return Fail(missing("error"));
      auto e = read_error(*kept_error);
      if (!e) return Fail(e.error());
      return StreamResult{std::move(*e)};
    }
    return Fail(unknown_variant(*kind, kResultTags));
  }

  std::expected<StreamResponse, std::string> response() {
    if (c_.peek_kind() != json::Cursor::Kind::object && c_.peek_kind() != json::Cursor::Kind::array) {
      auto v = tree();
      if (!v) return Fail(v.error());
      return Fail(type_error(*v, "internally tagged enum StreamResponse"));
    }
    std::optional<std::string> kind;
    std::optional<StreamResponse> read;
    std::optional<Value> kept_result;
    std::optional<Value> flag;
    // Plays the same part as in result(): in ["get_autocommit", true] the second element is
    // renamed from "result" to "is_autocommit".
    const bool array_form = c_.peek_kind() == json::Cursor::Kind::array;
    auto st = record("StreamResponse", {"type", "result"}, [&](std::string_view given) -> Status {
      const std::string_view name =
          array_form && given == "result" && kind == "get_autocommit" ? "is_autocommit" : given;
      if (name == "type") {
        auto t = tag();
        if (!t) return Fail(t.error());
        kind = std::move(*t);
        return {};
      }
      if (name == "result" && kind == "execute") {
        auto r = stmt_result();
        if (!r) return Fail(r.error());
        read = StreamResponse{ExecuteResponse{std::move(*r)}};
        return {};
      }
      if (name == "result" && kind == "batch") {
        auto r = batch_result();
        if (!r) return Fail(r.error());
        read = StreamResponse{BatchResponse{std::move(*r)}};
        return {};
      }
      // The flag is kept whatever the tag, and its type is checked only at the end, when the tag
      // turns out to need it. A result is kept only while the tag is unknown.
      if ((name == "result" && !kind) || name == "is_autocommit") {
        auto v = tree();
        if (!v) return Fail(v.error());
        (name == "result" ? kept_result : flag) = std::move(*v);
        return {};
      }
      return skip();
    });
    if (!st) return Fail(st.error());
    if (!kind) return Fail(missing("type"));
    if (*kind == "execute" || *kind == "batch") {
      if (read) return std::move(*read);
      // Reaching this point means that no result followed the tag; a kept one came before it and
      // now goes through the tree readers.
      if (!kept_result) return Fail(missing("result"));
      if (*kind == "execute") {
        auto r = read_stmt_result(*kept_result);
        if (!r) return Fail(r.error());
        return StreamResponse{ExecuteResponse{std::move(*r)}};
      }
      auto r = read_batch_result(*kept_result);
      if (!r) return Fail(r.error());
      return StreamResponse{BatchResponse{std::move(*r)}};
    }
    if (*kind == "get_autocommit") {
      if (!flag) return Fail(missing("is_autocommit"));
      if (!flag->is_bool()) return Fail(type_error(*flag, "a boolean"));
      return StreamResponse{AutocommitResponse{flag->as_bool()}};
    }
    return StreamResponse{OtherResponse{}};
  }

  std::expected<StmtResult, std::string> stmt_result() {
    StmtResult out;
    // The flags separate absent from empty: "rows": [] is a valid result, while a record without
    // "rows" is refused.
    bool have_cols = false, have_rows = false, have_count = false;
    auto st = record("StmtResult", {"cols", "rows", "affected_row_count"}, [&](std::string_view name) -> Status {
      if (name == "cols" || name == "affected_row_count") {
        auto v = tree();
        if (!v) return Fail(v.error());
        if (name == "cols") {
          auto cols = read_cols(*v);
          if (!cols) return Fail(cols.error());
          out.cols = std::move(*cols);
          have_cols = true;
        } else {
          auto n = read_count(*v);
          if (!n) return Fail(n.error());
          out.affected_row_count = *n;
          have_count = true;
        }
        return {};
      }
      if (name != "rows") return skip();
      // The note about undecodable cells belongs to the rows, so a repeated "rows" has to discard
      // both.
      have_rows = true;
      out.rows.clear();
      out.value_error.reset();
      return list([&]() -> Status {
        std::vector<SqliteValue> row;
        // If the columns come after the rows the count is still 0 and the row grows as it is
        // filled. With 1,000 columns and 5,000 empty rows the reserved room would come to
        // 5,000,000 values, hence the shrinking below.
        row.reserve(out.cols.size());
        CV_STREAM_TRY(list([&]() -> Status {
          auto value = this->value(out.value_error);
          if (!value) return Fail(value.error());
          row.push_back(std::move(*value));
          return {};
        }));
        // A row shorter than its columns keeps no room for the rest, or
        // many empty rows under a long column list would hold rows x columns.
        if (row.size() < row.capacity()) row.shrink_to_fit();
        out.rows.push_back(std::move(row));
        return {};
      });
    });
    if (!st) return Fail(st.error());
    // The members are checked in the same order as in the tree reader, so a record that lacks
    // several gets the same message from both.
    if (!have_cols) return Fail(missing("cols"));
    if (!have_rows) return Fail(missing("rows"));
    if (!have_count) return Fail(missing("affected_row_count"));
    return out;
  }

  std::expected<BatchResult, std::string> batch_result() {
    BatchResult out;
    bool have_results = false, have_errors = false;
    auto st = record("BatchResult", {"step_results", "step_errors"}, [&](std::string_view name) -> Status {
      if (name == "step_results") {
        have_results = true;
        out.step_results.clear();
        return list([&]() -> Status {
          // Peeking leaves the null in the text, so it must be skipped before the empty entry is
          // added. The entry keeps the step's index in line with the list of errors.
          if (c_.peek_kind() == json::Cursor::Kind::null) {
            CV_STREAM_TRY(skip());
            out.step_results.emplace_back();
            return {};
          }
          auto r = stmt_result();
          if (!r) return Fail(r.error());
          out.step_results.emplace_back(std::move(*r));
          return {};
        });
      }
      if (name == "step_errors") {
        have_errors = true;
        // Errors are read through a tree, so that read_error sets the rules for both readers.
        auto v = tree();
        if (!v) return Fail(v.error());
        if (!v->is_array()) return Fail(type_error(*v, "a sequence"));
        out.step_errors.clear();
        for (const Value& item : v->as_array()) {
          if (item.is_null()) {
            out.step_errors.emplace_back();
            continue;
          }
          auto e = read_error(item);
          if (!e) return Fail(e.error());
          out.step_errors.emplace_back(std::move(*e));
        }
        return {};
      }
      return skip();
    });
    if (!st) return Fail(st.error());
    if (!have_results) return Fail(missing("step_results"));
    if (!have_errors) return Fail(missing("step_errors"));
    return out;
  }

  // One value of a row; its members are scalars, read as they come.
  std::expected<SqliteValue, std::string> value(std::optional<std::string>& value_error) {
    if (c_.peek_kind() != json::Cursor::Kind::object && c_.peek_kind() != json::Cursor::Kind::array) {
      auto v = tree();
      if (!v) return Fail(v.error());
      return Fail(type_error(*v, "internally tagged enum Value"));
    }
    std::optional<std::string> kind;
    // Both payloads stay undecoded until the record ends, because the tag may come last: {"value":
    // "5", "type": "integer"} still gives the integer 5.
    std::optional<Value> text;
    std::optional<Value> base64;
    const bool array_form = c_.peek_kind() == json::Cursor::Kind::array;
    auto st = record("Value", {"type", "value"}, [&](std::string_view name) -> Status {
      if (name == "type") {
        auto t = tag();
        if (!t) return Fail(t.error());
        kind = std::move(*t);
        return {};
      }
      if (name == "value" || name == "base64") {
        auto v = tree();
        if (!v) return Fail(v.error());
        // In the array form the second element is a blob's base64.
        (name == "base64" || (array_form && kind == "blob") ? base64 : text) = std::move(*v);
        return {};
      }
      return skip();
    });
    if (!st) return Fail(st.error());
    if (!kind) return Fail(missing("type"));
    // A null pointer stands for an absent member. A JSON null that was present is passed on as a
    // value and fails the type check where the tag needs text or a number.
    return resolve_value(*kind, text ? &*text : nullptr, base64 ? &*base64 : nullptr, value_error);
  }

  // The one position in the text that all the methods move forward. Each of them starts at a value
  // and, on success, leaves the cursor just after it, so the order of calls is the order of the
  // text.
  json::Cursor c_;
  // A buffer for the latest member name, overwritten by each nested record.
  std::string key_;
};

}  // namespace

// All trailing slashes go, so that "base//" gives "base/v3/pipeline" and not a path with empty
// segments.
std::string pipeline_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/v3/pipeline", base);
}

// A baton from an earlier reply continues that stream; null asks for a new one.
std::string pipeline_body(const std::optional<std::string>& baton,
                          const std::vector<RequestJson>& requests) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("baton");
  if (baton) {
    w.value(*baton);
  } else {
    w.null();
  }
  w.key("requests").begin_array();
  // The requests are inserted as they are, so each must be one complete JSON value, as the
  // builders below return. A broken one would spoil the whole body.
  for (const RequestJson& request : requests) w.raw(request);
  w.end_array().end_object();
  return out;
}

RequestJson execute_request(std::string_view sql, const TextParams& args) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("type").value("execute").key("stmt");
  write_statement(w, sql, args);
  w.end_object();
  return out;
}

// Puts BEGIN IMMEDIATE at step 0 and makes each statement depend on the step before it. With two
// statements, step 1 runs if step 0 was ok and step 2 if step 1 was, so the first failure stops
// all that follow. No COMMIT is added; ending the transaction is up to the caller.
RequestJson transaction_batch(const std::vector<std::pair<std::string, TextParams>>& statements) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("type").value("batch").key("batch").begin_object().key("steps").begin_array();
  w.begin_object().key("stmt").begin_object().key("sql").value("BEGIN IMMEDIATE").key("want_rows")
      .value(false).end_object().end_object();
  // Statement k becomes step k + 1, so its condition names step k, and its result is found at
  // index k + 1 of the reply's lists.
  for (std::size_t k = 0; k < statements.size(); ++k) {
    w.begin_object().key("stmt");
    write_statement(w, statements[k].first, statements[k].second);
    w.key("condition").begin_object().key("type").value("ok").key("step").value(
        static_cast<unsigned long long>(k)).end_object();
    w.end_object();
  }
  w.end_array().end_object().end_object();
  return out;
}

// Neither request has a variable part, so the text is fixed and needs no escaping.
RequestJson get_autocommit_request() { return R"({"type":"get_autocommit"})"; }
RequestJson close_request() { return R"({"type":"close"})"; }

std::expected<PipelineReply, std::string> read_pipeline_reply(std::string_view body) {
  auto streamed = StreamReader(body).reply();
  if (streamed) return streamed;
  // A member named twice keeps its last value, so an earlier one that breaks
  // a rule is no error; one pass cannot know that a later one follows, so a
  // reply it refuses is read again from its tree, which decides.
  Result<Value> document = json::parse(body);
  // If the body is not JSON at all, the message of the first reader stands.
  if (!document) return streamed;
  // For example, {"results": 5, "results": []} is refused in one pass at the 5, while the tree
  // yields the later empty list and the reply is accepted.
  return read_pipeline_reply(*document);
}

// Also serves as the final judge for the overload that takes text, so a rule that is loosened here
// loosens it for both. Members are checked in a fixed order, whatever their order in the document.
std::expected<PipelineReply, std::string> read_pipeline_reply(const Value& document) {
  if (!document.is_object() && !document.is_array()) {
    return Fail(type_error(document, "struct PipelineReply"));
  }
  Fields f(document, {"baton", "base_url", "results"});
  PipelineReply reply;
  auto baton = optional_string(f, "baton");
  if (!baton) return Fail(baton.error());
  reply.baton = std::move(*baton);
  auto base_url = optional_string(f, "base_url");
  if (!base_url) return Fail(base_url.error());
  reply.base_url = std::move(*base_url);
  auto results = required(f, "results");
  if (!results) return Fail(results.error());
  if (!(*results)->is_array()) return Fail(type_error(**results, "a sequence"));
  reply.results.reserve((*results)->as_array().size());
  for (const Value& item : (*results)->as_array()) {
    auto result = read_result(item);
    if (!result) return Fail(result.error());
    reply.results.push_back(std::move(*result));
  }
  return reply;
}

ErrorBody read_error_body(std::string_view text, const std::optional<json::Value>& document) {
  ErrorBody body;
  const Value* error = nullptr;
  const Value* message = nullptr;
  const Value* code = nullptr;
  if (document && document->is_object()) {
    // The last of several members with the same name counts, even if it is not a string and an
    // earlier one was.
    for (const json::Member& m : document->as_object()) {
      if (m.key == "error") error = &m.value;
      if (m.key == "message") message = &m.value;
      if (m.key == "code") code = &m.value;
    }
  }
  // An "error" that is not a string does not block the next choice: {"error": {"x": 1}, "message":
  // " busy "} gives "busy". With no usable member, or a body that is not a JSON object, the whole
  // trimmed text is the message.
  if (error && error->is_string()) {
    body.message = std::string(trim_unicode_white_space(error->as_string()));
  } else if (message && message->is_string()) {
    body.message = std::string(trim_unicode_white_space(message->as_string()));
  } else {
    body.message = std::string(trim_unicode_white_space(text));
  }
  if (code && code->is_string()) body.code = std::string(trim_unicode_white_space(code->as_string()));
  return body;
}

// Accepts one optional sign followed by ASCII digits within the signed 64-bit range, and nothing
// else, blanks included.
std::optional<std::int64_t> decode_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // from_chars takes "-" but not "+".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Refuses an empty text as well as a lone sign.
  if (digits.empty()) return std::nullopt;
  // The check covers what follows the first sign. It is what stops "+-5", which from_chars would
  // otherwise accept as -5 once the plus is gone.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number out of range is refused, not clamped: 9223372036854775807 is read,
  // 9223372036854775808 is not.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Padding may be left out, so "AQI" and "AQI=" both give the bytes 1 and 2. "AQJ" is refused,
// because its last character sets bits that belong to no byte.
std::optional<std::string> decode_blob(std::string_view text) {
  Base64Rules rules;
  rules.padding_optional = true;
  rules.refuse_spare_bits = true;
  std::optional<std::vector<std::uint8_t>> bytes = base64_decode(text, rules);
  if (!bytes) return std::nullopt;
  // The string is only a container for bytes and may hold zeros, so its length has to be used and
  // not a terminator.
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace cv::sqlite_http::hrana
