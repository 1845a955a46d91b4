// Frames of the CQL native protocol, version 4: request builders and
// response readers, no I/O. A response's body is kept only as its bytes
// arrive, so a forged length cannot make us allocate it up front.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "engines/cassandra/values.hpp"

namespace cv::cassandra {

inline constexpr std::size_t kFrameHeaderSize = 9;
inline constexpr std::uint32_t kMaxFrameBody = 256u * 1024 * 1024;

// What reading a result may build besides its body (column types, columns,
// rows, cells and the values on their way to cells): a small multiple of
// the body's size. A few bytes can stand for large structures, a tuple
// component being two bytes sent and a whole type held, so a result that
// would take more is refused as a broken frame rather than held.
inline constexpr std::uint64_t kDecodedPerBodyByte = 16;
inline constexpr std::uint64_t kDecodedSlack = 4u << 20;
std::uint64_t decoded_allowance(std::size_t body_size);
// The metadata (column specifications, their types, the result's column
// list) takes a share of its own, a few times the body: a real table's
// columns are far within the slack, while a frame of little else cannot
// stand for many times its size before it is refused.
inline constexpr std::uint64_t kMetadataPerBodyByte = 2;
std::uint64_t metadata_allowance(std::size_t body_size);

enum class Opcode : std::uint8_t {
  error = 0x00, startup = 0x01, ready = 0x02, authenticate = 0x03, options = 0x05, supported = 0x06,
  query = 0x07, result = 0x08, prepare = 0x09, execute = 0x0A, register_ = 0x0B, event = 0x0C,
  batch = 0x0D, auth_challenge = 0x0E, auth_response = 0x0F, auth_success = 0x10,
};

namespace frame_flag {
inline constexpr std::uint8_t compression = 0x01;
inline constexpr std::uint8_t tracing = 0x02;
inline constexpr std::uint8_t custom_payload = 0x04;
inline constexpr std::uint8_t warning = 0x08;
}  // namespace frame_flag

struct FrameHeader {
  std::uint8_t flags = 0;
  std::int16_t stream = 0;
  Opcode opcode = Opcode::error;
  std::uint32_t length = 0;
};

// A response header: version 4 in the response direction, a known opcode,
// no compression and a body of at most 256 MiB.
Result<FrameHeader> read_frame_header(std::span<const std::uint8_t> bytes);

struct Frame {
  FrameHeader header;
  std::string body;  // after the tracing id, warnings and custom payload
  std::optional<std::string> tracing_id;  // 16 bytes
  std::vector<std::string> warnings;
};

// Cuts whole response frames out of the bytes read from a connection.
class FrameReader {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole frame, nothing while one is still arriving, or the
  // error of a broken one (the connection is then of no further use).
  Result<std::optional<Frame>> next();
  // Whether a frame has begun and not arrived whole.
  bool holds_partial() const { return pending_.size() > used_; }

 private:
  std::string pending_;
  std::size_t used_ = 0;
};

struct QueryParameters {
  Consistency consistency = Consistency::local_one;
  std::vector<std::optional<std::string>> values;  // serialised, absent for null
  std::optional<std::int32_t> page_size;
  std::optional<std::string> paging_state;
  std::optional<Consistency> serial_consistency;
  bool skip_metadata = false;
};

std::string encode_startup(std::int16_t stream, std::string_view driver_name, std::string_view driver_version,
                           std::string_view application_name);
// OPTIONS, which a node answers with SUPPORTED at once: a heartbeat.
std::string encode_options(std::int16_t stream);
// SASL PLAIN of the password authenticator.
std::string encode_auth_response(std::int16_t stream, std::string_view user, std::string_view password);
std::string encode_query(std::int16_t stream, std::string_view cql, const QueryParameters& p, bool tracing);
std::string encode_prepare(std::int16_t stream, std::string_view cql);
std::string encode_execute(std::int16_t stream, std::string_view prepared_id, const QueryParameters& p,
                           bool tracing);

struct BatchStatement {
  std::optional<std::string> prepared_id;  // else `cql` is sent as text
  std::string cql;
  std::vector<std::optional<std::string>> values;
};
// A logged batch.
Result<std::string> encode_batch(std::int16_t stream, const std::vector<BatchStatement>& statements,
                                 Consistency consistency, std::optional<Consistency> serial, bool tracing);

struct ServerError {
  std::int32_t code = 0;
  std::string message;
};
Result<ServerError> read_error(std::string_view body);

struct ColumnSpec {
  std::string keyspace, table, name;
  CqlType type;
};

struct RowsResult {
  std::vector<ColumnSpec> columns;
  std::optional<std::string> paging_state;  // present when more pages follow
  std::vector<std::vector<std::optional<std::string>>> rows;  // raw values
};

struct PreparedResult {
  std::string id;
  std::vector<ColumnSpec> markers;
  std::vector<std::uint16_t> partition_key_indexes;
  std::vector<ColumnSpec> columns;
};

struct ResultMessage {
  enum class Kind : std::int32_t { void_ = 1, rows = 2, set_keyspace = 3, prepared = 4, schema_change = 5 };
  Kind kind = Kind::void_;
  RowsResult rows;
  std::string keyspace;  // set_keyspace
  PreparedResult prepared;
  std::string change_type, target, change_keyspace, change_name;  // schema_change
};
Result<ResultMessage> read_result(std::string_view body);

using ValueRow = std::vector<std::optional<CqlValue>>;
// Every row of a result as values, none for a null; a result without rows
// gives no rows. A row that cannot be decoded fails the whole result.
Result<std::vector<ValueRow>> collect_result_rows(const ResultMessage& result);

struct DecodedPage {
  std::vector<ColumnMeta> columns;
  std::vector<CellRow> rows;
  std::vector<std::string> warnings;
  bool rows_result = false;  // a Rows result, not a write's or a schema change's
  std::optional<std::string> paging_state;  // present when more pages follow
};
// A RESULT frame as columns, cells and the server's warnings. A row that
// cannot be decoded fails the whole page.
Result<DecodedPage> decode_result_page(const Frame& frame, std::uint64_t text_limit, std::uint64_t binary_limit);

}  // namespace cv::cassandra
