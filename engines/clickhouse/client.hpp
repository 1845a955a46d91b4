// Requests to a ClickHouse server's HTTP interface and the reader of their
// JSONCompactEachRowWithNamesAndTypes answers: every statement is one POST
// whose body is the statement and whose URL carries the settings and the
// named parameters; the answer is read line by line as it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/sql/params.hpp"

namespace cv::clickhouse {

struct RequestOptions {
  std::vector<ParamBinding> params;
  std::optional<std::string> database;  // sent when present and not empty
  std::optional<std::string> session_id;
  std::optional<std::string> query_id;
  std::uint32_t max_execution_time = 0;  // seconds; 0 is not sent
  // Waits on the server that see no byte for this long fail as timed out;
  // 0 for none. Unset: the connect time-out and a few seconds of grace, so
  // that no call (probe, USE, catalogue, monitor, page, export, edit) waits
  // on a stalled server without end.
  std::optional<std::chrono::milliseconds> wait_limit;
  bool readonly = false;
  // Without the result format and the settings every other request carries,
  // so that a server too old for them can still say its version.
  bool bare = false;
};

// A catalog or control row: each value as text, none for null.
using TextRow = std::vector<std::optional<std::string>>;

// Splits a body into lines as its chunks arrive; only new bytes are
// searched for line feeds.
class LineBuffer {
 public:
  void push_chunk(std::string_view chunk);
  std::optional<std::string> pop_line();
  // The bytes of the line still without its line feed.
  std::size_t pending_bytes() const { return pending_.size(); }
  // At the end of the body: what is left, when it holds more than white space.
  std::optional<std::string> finish();

 private:
  std::string pending_;
  std::deque<std::string> lines_;
};

// Most bytes of one line of a result: the cap of a whole reply of the
// engines that do not stream, so that a body without line feeds cannot
// fill memory.
inline constexpr std::size_t kMaxResultLineBytes = std::size_t{256} << 20;

// The body of an answer, chunk by chunk; none at its end.
using ChunkSource = std::function<std::expected<std::optional<std::string>, http::Failure>()>;

// One successful answer, positioned after its header lines: a names line
// and a types line of as many entries (else an internal error). A row of
// another number of values than the names is refused (internal).
class ResultStream {
 public:
  static Result<ResultStream> open(std::unique_ptr<http::Stream> body,
                                   std::optional<std::string> password);
  // A body from elsewhere, with the written_rows of its summary header;
  // `max_line_bytes` other than kMaxResultLineBytes is for tests.
  static Result<ResultStream> open(ChunkSource body, std::optional<std::uint64_t> written_rows,
                                   std::optional<std::string> password,
                                   std::size_t max_line_bytes = kMaxResultLineBytes);

  const std::vector<std::string>& names() const { return names_; }
  const std::vector<std::string>& types() const { return types_; }
  std::optional<std::uint64_t> written_rows() const { return written_rows_; }
  // The next data row, none at the end.
  Result<std::optional<json::Value::Array>> next_row();

 private:
  Result<std::optional<std::string>> next_line();

  ChunkSource body_;
  std::optional<std::string> password_;
  LineBuffer lines_;
  std::size_t max_line_bytes_ = kMaxResultLineBytes;
  bool ended_ = false;
  std::vector<std::string> names_;
  std::vector<std::string> types_;
  std::optional<std::uint64_t> written_rows_;
};

// written_rows of an X-ClickHouse-Summary header value.
std::optional<std::uint64_t> summary_written_rows(std::string_view header);

// The settings and parameters of a request as its URL query.
std::string request_query(const RequestOptions& options);

class ClickHouseClient {
 public:
  // The client of a connection's settings: scheme by SSL mode, TLS checks,
  // extra roots and client identity, the tunnel's address in place of the
  // host's.
  static Result<ClickHouseClient> create(const ConnectRequest& request);

  // Sends one statement; answers the open reply when its status is 2xx.
  // A wait that sees no byte for the options' wait limit fails as timeout.
  // `cancel`, when given, must outlive the reply.
  Result<std::unique_ptr<http::Stream>> send(std::string_view statement,
                                             const RequestOptions& options,
                                             http::Cancel* cancel = nullptr) const;
  // Sends, then reads every row as texts.
  Result<std::vector<TextRow>> query_text_rows(std::string_view statement,
                                               const RequestOptions& options) const;
  // Sends, then opens the answer's reader.
  Result<ResultStream> open(std::string_view statement, const RequestOptions& options) const;

  const std::string& base_url() const { return template_.url; }
  const std::optional<std::string>& password() const { return password_; }
  const http::Request& request_template() const { return template_; }

 private:
  http::Request template_;
  std::optional<std::string> password_;
};

}  // namespace cv::clickhouse
