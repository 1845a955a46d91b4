/*
 * Sends each statement as one HTTP POST and turns the reply into rows. A template request filled
 * once by create is copied by send, which adds the query string and the body; ResultStream then
 * pulls chunks on demand through a LineBuffer. The first two lines of a result become names and
 * types, the later ones rows of JSON values. A server exception can come with an error status or
 * as a line inside a 2xx body, and both ways end in map_server_exception. Client and stream each
 * hold the password so that error texts can be masked.
 */
#include "engines/clickhouse/client.hpp"

#include <fmt/format.h>

#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/http/connection.hpp"
#include "core/url/percent.hpp"
#include "engines/clickhouse/errors.hpp"
#include "engines/clickhouse/values.hpp"

namespace cv::clickhouse {

namespace {

// ResultStream::open depends on the first entry: it expects an array of names, an array of types,
// then one array per line. With the quoting settings, 64-bit integers and decimals arrive as JSON
// strings and keep their digits, and nan or inf arrive as text instead of null.
constexpr std::string_view kFixedSettings[][2] = {
    {"default_format", "JSONCompactEachRowWithNamesAndTypes"},
    {"output_format_json_quote_64bit_integers", "1"},
    {"output_format_json_quote_decimals", "1"},
    {"output_format_json_quote_denormals", "1"},
    {"cancel_http_readonly_queries_on_client_close", "1"},
    {"date_time_output_format", "simple"},
};

// Error bodies are read this far; the rest is dropped unread.
constexpr std::size_t kErrorBodyCap = 1u << 20;
// A request with no wait limit of its own gives a stalled server its connect
// time-out and this long before the wait fails.
constexpr std::chrono::seconds kDefaultWaitGrace{3};

// An empty text counts as blank, so an empty line in the body is skipped by next_row and an empty
// rest is dropped by finish.
bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

// Accepts the space (0x20), unlike the check of the same name in errors.cpp, which starts at 0x21:
// JSON may hold spaces, an exception code may not.
bool is_visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e) return false;
  }
  return true;
}

// Name and value are both encoded, so an "&" or "=" inside a parameter cannot split the pair. The
// separator depends on what is already in `out`, so callers may leave out any pair without a stray
// "&".
void add_pair(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out.push_back('&');
  out += url::percent_encode(name);
  out.push_back('=');
  out += url::percent_encode(value);
}

// For a line that is not the JSON expected at its place. There is no header code for it, so the
// mapper looks for a "Code: N" prefix in the line; the fixed status 500 keeps it out of the rule
// that reads 401 and 403 as a failed login.
AppError exception_in_body(std::string_view line, const std::optional<std::string>& password) {
  return map_server_exception(std::nullopt, url::utf8_with_replacement(line), 500, password);
}

// Reads both the names line and the types line. One entry that is not a string refuses the whole
// line: ["id",1] gives an error, not a list of one.
Result<std::vector<std::string>> parse_name_line(std::string_view line,
                                                 const std::optional<std::string>& password) {
  Result<json::Value> parsed = json::parse(line);
  if (!parsed || !parsed->is_array()) return std::unexpected(exception_in_body(line, password));
  std::vector<std::string> out;
  out.reserve(parsed->as_array().size());
  for (const json::Value& item : parsed->as_array()) {
    if (!item.is_string()) return std::unexpected(exception_in_body(line, password));
    out.push_back(item.as_string());
  }
  return out;
}

AppError stream_broke(const http::Failure& failure, const std::optional<std::string>& password) {
  const ErrorKind kind = failure.kind == http::FailureKind::timeout     ? ErrorKind::timeout
                         : failure.kind == http::FailureKind::cancelled ? ErrorKind::cancelled
                                                                        : ErrorKind::network;
  return AppError::with_kind_hint(
      kind, fmt::format("The result stream broke: {}", mask_password(failure.text, password)));
}

}  // namespace

// Bytes already pending hold no line feed, since each push cuts up to the last one, so the search
// starts at the old size. With "ab" pending, the chunk "c\nd" is searched from 2, the feed is
// found at 3, "abc" is queued and "d" stays pending.
void LineBuffer::push_chunk(std::string_view chunk) {
  std::size_t search_from = pending_.size();
  pending_.append(chunk);
  std::size_t start = 0;
  while (true) {
    const std::size_t at = pending_.find('\n', search_from);
    if (at == std::string::npos) break;
    lines_.push_back(pending_.substr(start, at - start));
    start = at + 1;
    search_from = start;
  }
  // One erase after the loop moves the tail once, however many lines the chunk held.
  if (start > 0) pending_.erase(0, start);
}

// An empty line comes back as an empty string; only an empty queue gives none.
std::optional<std::string> LineBuffer::pop_line() {
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

// Serves a body whose last line has no line feed. The clear is needed because a moved-from string
// has no specified value; after it a second call gives none.
std::optional<std::string> LineBuffer::finish() {
  std::string rest = std::move(pending_);
  pending_.clear();
  if (is_blank(rest)) return std::nullopt;
  return rest;
}

// Whatever cannot be read gives none, so an unknown count is not mistaken for zero. The count may
// be a JSON number or a string: {"written_rows":"3"} gives 3 through the last line.
std::optional<std::uint64_t> summary_written_rows(std::string_view header) {
  if (!is_visible_ascii(header)) return std::nullopt;
  Result<json::Value> summary = json::parse(header);
  if (!summary || !summary->is_object()) return std::nullopt;
  const json::Value* written = summary->find("written_rows");
  if (written == nullptr) return std::nullopt;
  if (written->type() == json::Type::integer) {
    // Checked before the cast, which would turn -1 into 18446744073709551615.
    if (written->as_int() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(written->as_int());
  }
  if (written->type() == json::Type::unsigned_integer) return written->as_uint();
  if (!written->is_string()) return std::nullopt;
  return unsigned_decimal<std::uint64_t>(written->as_string());
}

// Leaves out what is unset. A bare request drops only the fixed settings: with query_id "q1" and
// readonly it still yields "query_id=q1&readonly=2".
std::string request_query(const RequestOptions& options) {
  std::string out;
  if (!options.bare) {
    for (const auto& setting : kFixedSettings) add_pair(out, setting[0], setting[1]);
  }
  if (options.database && !options.database->empty()) add_pair(out, "database", *options.database);
  if (options.session_id) {
    // ClickHouse counts the session time-out in seconds, so an idle session is kept for an hour.
    add_pair(out, "session_id", *options.session_id);
    add_pair(out, "session_timeout", "3600");
  }
  if (options.query_id) add_pair(out, "query_id", *options.query_id);
  // Level 2 refuses writes but still lets the request change settings, which level 1 forbids; the
  // other settings in this URL need that.
  if (options.readonly) add_pair(out, "readonly", "2");
  if (options.max_execution_time != 0) {
    add_pair(out, "max_execution_time", fmt::format("{}", options.max_execution_time));
  }
  for (const ParamBinding& param : options.params) {
    // A null is sent as the two characters \N, ClickHouse's escaped NULL, so it stays apart from a
    // value that is present but empty.
    add_pair(out, "param_" + param.name, param.value ? std::string_view(*param.value) : "\\N");
  }
  return out;
}

// ---- the reader ------------------------------------------------------------

Result<ResultStream> ResultStream::open(std::unique_ptr<http::Stream> body,
                                        std::optional<std::string> password) {
  // The header has to be read here, before the body is moved into the shared pointer.
  std::optional<std::uint64_t> written;
  if (std::optional<std::string_view> summary = body->header("x-clickhouse-summary")) {
    written = summary_written_rows(*summary);
  }
  // std::function needs a callable that can be copied, which a lambda owning a unique_ptr is not.
  // The shared pointer inside the closure keeps the reply open as long as the reader holds its
  // source.
  std::shared_ptr<http::Stream> shared(std::move(body));
  return open([shared] { return shared->read(); }, written, std::move(password));
}

// Reads the two header lines at once, so an exception sent in their place fails the open and not
// the first next_row.
Result<ResultStream> ResultStream::open(ChunkSource body, std::optional<std::uint64_t> written_rows,
                                        std::optional<std::string> password,
                                        std::size_t max_line_bytes) {
  ResultStream stream;
  // Limit, source and password must be set before the first next_line, which uses all three.
  stream.max_line_bytes_ = max_line_bytes;
  stream.written_rows_ = written_rows;
  stream.body_ = std::move(body);
  stream.password_ = std::move(password);
  Result<std::optional<std::string>> first = stream.next_line();
  if (!first) return std::unexpected(std::move(first.error()));
  // A body without any line, as after a statement that returns no result, is a success: names and
  // types stay empty and next_row reports the end.
  if (!*first) return stream;
  Result<std::vector<std::string>> names = parse_name_line(**first, stream.password_);
  if (!names) return std::unexpected(std::move(names.error()));
  Result<std::optional<std::string>> second = stream.next_line();
  if (!second) return std::unexpected(std::move(second.error()));
  if (!*second) return std::unexpected(AppError::internal("the server sent no column types"));
  Result<std::vector<std::string>> types = parse_name_line(**second, stream.password_);
  if (!types) return std::unexpected(std::move(types.error()));
  // Paired by position, a shorter list would drop or shift columns.
  if (names->size() != types->size()) {
    return std::unexpected(AppError::internal(
        fmt::format("the server sent names of {} columns but types of {}", names->size(), types->size())));
  }
  stream.names_ = std::move(*names);
  stream.types_ = std::move(*types);
  return stream;
}

// Queued lines go out before another chunk is asked for, so the body is read only as fast as its
// lines are taken. Once ended_ is set, the source is not called again.
Result<std::optional<std::string>> ResultStream::next_line() {
  while (true) {
    if (std::optional<std::string> line = lines_.pop_line()) return line;
    if (ended_) return std::optional<std::string>();
    auto chunk = body_();
    if (!chunk) return std::unexpected(stream_broke(chunk.error(), password_));
    if (!*chunk) {
      ended_ = true;
      return lines_.finish();
    }
    lines_.push_chunk(**chunk);
    // Only the unfinished line counts, so a result of many lines may be larger in total than the
    // limit. For the default limit the message shows 268435456 >> 20 = 256 MB.
    if (lines_.pending_bytes() > max_line_bytes_) {
      ended_ = true;
      return std::unexpected(AppError::invalid_input(
          fmt::format("A row of the result is larger than {} MB. Select fewer or shorter columns.",
                      max_line_bytes_ >> 20)));
    }
  }
}

Result<std::optional<json::Value::Array>> ResultStream::next_row() {
  while (true) {
    Result<std::optional<std::string>> line = next_line();
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return std::optional<json::Value::Array>();
    if (is_blank(**line)) continue;
    Result<json::Value> row = json::parse(**line);
    // The server may fail after rows were already sent. A line such as "Code: 241. DB::Exception:
    // ..." then ends the read with error 241, although the caller already has the earlier rows.
    if (!row || !row->is_array()) return std::unexpected(exception_in_body(**line, password_));
    // Cells are paired with columns by position: a short or long row would
    // show values under the wrong names or leave columns empty.
    if (!names_.empty() && row->as_array().size() != names_.size()) {
      return std::unexpected(AppError::internal(fmt::format("the server sent a row of {} value(s) for {} column(s)",
                                                            row->as_array().size(), names_.size())));
    }
    // Must come before the move below, which takes the array out of `row`.
    keep_negative_zeros(**line, *row);
    return std::optional<json::Value::Array>(std::move(row->as_array()));
  }
}

// ---- the client ------------------------------------------------------------

Result<ClickHouseClient> ClickHouseClient::create(const ConnectRequest& request) {
  const ConnConfig& config = request.config;
  Result<http::ConnectionTemplate> base = http::connection_template(request);
  if (!base) return std::unexpected(std::move(base.error()));
  ClickHouseClient client;
  http::Request& t = client.template_;
  // Replaces the whole request, so method, headers and URL are set after it. The base URL is a
  // separate member and can still be read below.
  t = std::move(base->request);
  t.method = "POST";
  t.headers.push_back({"X-ClickHouse-User", config.username});
  if (request.password) t.headers.push_back({"X-ClickHouse-Key", *request.password});
  client.password_ = request.password;
  t.url = base->base_url + "/";
  return client;
}

// Works on a copy of the template, so the query and body of one statement do not reach the next.
// With a status outside 2xx the reply is read here and becomes the error; otherwise the caller
// gets it with its body still unread.
Result<std::unique_ptr<http::Stream>> ClickHouseClient::send(std::string_view statement,
                                                             const RequestOptions& options,
                                                             http::Cancel* cancel) const {
  http::Request request = template_;
  request.url += "?" + request_query(options);
  request.body = std::string(statement);
  // A connect time-out of 10 s with no limit set gives 13000 ms. An explicit 0 is a value that is
  // present, so value_or keeps it and the wait has no limit.
  request.wait_limit = options.wait_limit.value_or(
      std::chrono::duration_cast<std::chrono::milliseconds>(request.connect_timeout) + kDefaultWaitGrace);
  auto opened = http::Stream::open(request, cancel);
  if (!opened) return std::unexpected(map_transport_error(opened.error(), password_));
  std::unique_ptr<http::Stream> stream = std::move(*opened);
  const long status = stream->status();
  if (status >= 200 && status <= 299) return stream;
  std::optional<std::uint32_t> code;
  if (std::optional<std::string_view> header = stream->header("x-clickhouse-exception-code")) {
    code = header_exception_code(*header);
  }
  std::string body;
  while (body.size() < kErrorBodyCap) {
    auto chunk = stream->read();
    if (!chunk) {
      // If the error reply itself breaks off, its partial text is dropped and the error rests on
      // the status and the header code.
      body.clear();
      break;
    }
    if (!*chunk) break;
    body.append(**chunk);
  }
  // The last chunk can run past the cap: 1048000 bytes and a chunk of 16384 make 1064384, cut here
  // to 1048576.
  if (body.size() > kErrorBodyCap) body.resize(kErrorBodyCap);
  return std::unexpected(
      map_server_exception(code, url::utf8_with_replacement(body), status, password_));
}

// Hands the reply over to the reader together with the password, which it needs to mask errors
// found later in the body. No cancel handle is passed to send.
Result<ResultStream> ClickHouseClient::open(std::string_view statement,
                                            const RequestOptions& options) const {
  Result<std::unique_ptr<http::Stream>> body = send(statement, options);
  if (!body) return std::unexpected(std::move(body.error()));
  return ResultStream::open(std::move(*body), password_);
}

// Holds the full result in memory, so it suits small answers. A failure partway returns the error
// alone and drops the rows read so far.
Result<std::vector<TextRow>> ClickHouseClient::query_text_rows(std::string_view statement,
                                                               const RequestOptions& options) const {
  Result<ResultStream> stream = open(statement, options);
  if (!stream) return std::unexpected(std::move(stream.error()));
  std::vector<TextRow> rows;
  while (true) {
    Result<std::optional<json::Value::Array>> row = stream->next_row();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return rows;
    TextRow texts;
    texts.reserve((*row)->size());
    for (const json::Value& value : **row) {
      if (value.is_null()) {
        // Adds an empty optional, which keeps null apart from an empty string.
        texts.emplace_back();
      } else if (value.is_string()) {
        texts.emplace_back(value.as_string());
      } else if (value.is_number()) {
        texts.emplace_back(number_text(value));
      } else {
        // Left for this branch are booleans, arrays and objects, written as JSON text.
        texts.emplace_back(compact_json(value));
      }
    }
    rows.push_back(std::move(texts));
  }
}

}  // namespace cv::clickhouse
