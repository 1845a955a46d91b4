#include "engines/sqlite_http/hrana.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/dialect/white_space.hpp"
#include "core/json/read.hpp"
#include "core/json/writer.hpp"

namespace cv::sqlite_http::hrana {
namespace {

using json::Value;
using Fail = std::unexpected<std::string>;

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

// The members of a record, by name from an object (the last of repeated
// names) or by position from the array form.
class Fields {
 public:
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
    std::size_t index = 0;
    for (std::string_view n : names_) {
      if (n == name) break;
      ++index;
    }
    const auto& items = value_.as_array();
    return index < items.size() ? &items[index] : nullptr;
  }

 private:
  const Value& value_;
  std::vector<std::string_view> names_;
};

std::string missing(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string type_error(const Value& v, std::string_view expected) {
  return json::invalid_type(v, expected).message;
}

std::expected<std::optional<std::string>, std::string> optional_string(const Fields& f,
                                                                       std::string_view name) {
  const Value* v = f.get(name);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return Fail(type_error(*v, "a string"));
  return std::optional<std::string>(v->as_string());
}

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

// One value into the row; an integer or blob that does not decode is
// noted in `value_error` and read as NULL.
std::expected<SqliteValue, std::string> read_value(const Value& v, std::optional<std::string>& value_error) {
  auto tag = tag_of(v, "Value");
  if (!tag) return Fail(tag.error());
  Fields f(v, {"type", "value"});
  if (*tag == "null") return SqliteValue{};
  if (*tag == "integer") {
    auto text = required_string(f, "value");
    if (!text) return Fail(text.error());
    if (std::optional<std::int64_t> n = decode_integer(*text)) return SqliteValue{*n};
    if (!value_error) value_error = std::string(kInvalidInteger);
    return SqliteValue{};
  }
  if (*tag == "float") {
    auto number = required(f, "value");
    if (!number) return Fail(number.error());
    if (!(*number)->is_number()) return Fail(type_error(**number, "f64"));
    return SqliteValue{(*number)->as_double()};
  }
  if (*tag == "text") {
    auto text = required_string(f, "value");
    if (!text) return Fail(text.error());
    return SqliteValue{std::move(*text)};
  }
  if (*tag == "blob") {
    Fields b(v, {"type", "base64"});
    auto text = required_string(b, "base64");
    if (!text) return Fail(text.error());
    if (std::optional<std::string> bytes = decode_blob(*text)) return SqliteValue{Blob{std::move(*bytes)}};
    if (!value_error) value_error = std::string(kInvalidBlob);
    return SqliteValue{};
  }
  return Fail(unknown_variant(*tag, kValueTags));
}

std::expected<StmtResult, std::string> read_stmt_result(const Value& v) {
  if (!v.is_object() && !v.is_array()) return Fail(type_error(v, "struct StmtResult"));
  Fields f(v, {"cols", "rows", "affected_row_count"});
  StmtResult result;
  auto cols = required(f, "cols");
  if (!cols) return Fail(cols.error());
  if (!(*cols)->is_array()) return Fail(type_error(**cols, "a sequence"));
  for (const Value& col : (*cols)->as_array()) {
    if (!col.is_object() && !col.is_array()) return Fail(type_error(col, "struct Col"));
    Fields c(col, {"name", "decltype"});
    auto name = optional_string(c, "name");
    if (!name) return Fail(name.error());
    auto decltype_ = optional_string(c, "decltype");
    if (!decltype_) return Fail(decltype_.error());
    result.cols.push_back({name->value_or(""), decltype_->value_or("")});
  }
  auto rows = required(f, "rows");
  if (!rows) return Fail(rows.error());
  if (!(*rows)->is_array()) return Fail(type_error(**rows, "a sequence"));
  result.rows.reserve((*rows)->as_array().size());
  for (const Value& row : (*rows)->as_array()) {
    if (!row.is_array()) return Fail(type_error(row, "a sequence"));
    std::vector<SqliteValue> values;
    values.reserve(row.as_array().size());
    for (const Value& cell : row.as_array()) {
      auto value = read_value(cell, result.value_error);
      if (!value) return Fail(value.error());
      values.push_back(std::move(*value));
    }
    result.rows.push_back(std::move(values));
  }
  auto count = required(f, "affected_row_count");
  if (!count) return Fail(count.error());
  if ((*count)->type() == json::Type::integer && (*count)->as_int() >= 0) {
    result.affected_row_count = static_cast<std::uint64_t>((*count)->as_int());
  } else if ((*count)->type() == json::Type::unsigned_integer) {
    result.affected_row_count = (*count)->as_uint();
  } else {
    return Fail(type_error(**count, "u64"));
  }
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
    return StreamResult{std::move(*e)};
  }
  return Fail(unknown_variant(*tag, kResultTags));
}

}  // namespace

std::string pipeline_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/v3/pipeline", base);
}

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

RequestJson transaction_batch(const std::vector<std::pair<std::string, TextParams>>& statements) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("type").value("batch").key("batch").begin_object().key("steps").begin_array();
  w.begin_object().key("stmt").begin_object().key("sql").value("BEGIN IMMEDIATE").key("want_rows")
      .value(false).end_object().end_object();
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

RequestJson get_autocommit_request() { return R"({"type":"get_autocommit"})"; }
RequestJson close_request() { return R"({"type":"close"})"; }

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
    for (const json::Member& m : document->as_object()) {
      if (m.key == "error") error = &m.value;
      if (m.key == "message") message = &m.value;
      if (m.key == "code") code = &m.value;
    }
  }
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

std::optional<std::int64_t> decode_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // from_chars takes "-" but not "+".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> decode_blob(std::string_view text) {
  Base64Rules rules;
  rules.padding_optional = true;
  rules.refuse_spare_bits = true;
  std::optional<std::vector<std::uint8_t>> bytes = base64_decode(text, rules);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace cv::sqlite_http::hrana
