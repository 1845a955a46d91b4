// The messages of libSQL's HTTP pipeline (Hrana 3): the request bodies the
// engine sends, the reply it reads, value decoding and the body of a refused
// pipeline. Pure functions; nothing here does input or output.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "engines/sqlite_http/transport.hpp"

namespace cv::sqlite_http::hrana {

// A request object as compact JSON text.
using RequestJson = std::string;

// The base without its trailing "/" run, then "/v3/pipeline".
std::string pipeline_url(std::string_view base);
// {"baton": <text or null>, "requests": [...]}.
std::string pipeline_body(const std::optional<std::string>& baton,
                          const std::vector<RequestJson>& requests);
// {"type":"execute","stmt":{"sql":..,"args":[..],"want_rows":true}}; every
// argument null or text.
RequestJson execute_request(std::string_view sql, const TextParams& args);
// BEGIN IMMEDIATE, then each statement on condition that the step before it
// succeeded.
RequestJson transaction_batch(const std::vector<std::pair<std::string, TextParams>>& statements);
RequestJson get_autocommit_request();
RequestJson close_request();

struct HranaError {
  std::string message;
  std::optional<std::string> code;
};

struct StmtResult {
  std::vector<ColumnInfo> cols;
  std::vector<std::vector<SqliteValue>> rows;
  std::uint64_t affected_row_count = 0;
  // The first integer or blob that did not decode: the whole result fails
  // with it when it is turned into rows.
  std::optional<std::string> value_error;
};

struct BatchResult {
  std::vector<std::optional<StmtResult>> step_results;
  std::vector<std::optional<HranaError>> step_errors;
};

struct ExecuteResponse {
  StmtResult result;
};
struct BatchResponse {
  BatchResult result;
};
struct AutocommitResponse {
  bool is_autocommit = true;
};
struct OtherResponse {};
using StreamResponse = std::variant<ExecuteResponse, BatchResponse, AutocommitResponse, OtherResponse>;

struct StreamOk {
  StreamResponse response;
};
using StreamResult = std::variant<StreamOk, HranaError>;

struct PipelineReply {
  std::optional<std::string> baton;
  std::optional<std::string> base_url;
  std::vector<StreamResult> results;
};

// Reads a 2xx reply. A repeated member keeps its last value, unknown
// members are ignored, a null optional member is absent; the first broken
// rule is the error text ("missing field `results`", "unknown variant
// `Ok`, expected `ok` or `error`", "invalid type: ...").
std::expected<PipelineReply, std::string> read_pipeline_reply(const json::Value& document);
// The same rules over the body's text in one pass, rows read straight into
// values; a reply that pass refuses is read again from its tree (the value it
// refused may be one a later repeat replaces); a body that is no JSON fails
// with the parser's words.
std::expected<PipelineReply, std::string> read_pipeline_reply(std::string_view body);

// Message and code of a refused pipeline: "error", else "message", else
// the whole text, trimmed; "code" when it is a string.
struct ErrorBody {
  std::string message;
  std::optional<std::string> code;
};
ErrorBody read_error_body(std::string_view text, const std::optional<json::Value>& document);

// An optional sign, then decimal digits within 64 bits.
std::optional<std::int64_t> decode_integer(std::string_view text);
// Standard base64, padding optional, spare bits zero.
std::optional<std::string> decode_blob(std::string_view text);

inline constexpr std::string_view kInvalidInteger = "the server sent an invalid integer";
inline constexpr std::string_view kInvalidBlob = "the server sent an invalid blob";

}  // namespace cv::sqlite_http::hrana
