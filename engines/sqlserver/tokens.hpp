// The server tokens of a TDS 7.4 reply: result metadata, rows, completion,
// messages, environment changes and the login acknowledgement, each value
// decoded. No I/O: the reader walks a reply reassembled from its packets.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engines/sqlserver/values.hpp"

namespace cv::sqlserver {

struct ColMetadata {
  std::vector<ResultColumn> columns;
};
struct Row {
  std::vector<Value> values;
};
inline constexpr std::uint16_t kDoneMore = 0x0001;
inline constexpr std::uint16_t kDoneError = 0x0002;
inline constexpr std::uint16_t kDoneCount = 0x0010;
inline constexpr std::uint16_t kDoneAttention = 0x0020;
struct Done {
  std::uint8_t token = 0;  // DONE, DONEPROC or DONEINPROC
  std::uint16_t status = 0;
  std::uint16_t command = 0;
  std::uint64_t row_count = 0;
  bool operator==(const Done&) const = default;
};
struct ServerMessage {
  bool error = false;  // ERROR, else INFO
  std::int32_t number = 0;
  std::uint8_t state = 0;
  std::uint8_t severity = 0;
  std::string text;
  std::string server;
  std::string procedure;
  std::uint32_t line = 0;
  bool operator==(const ServerMessage&) const = default;
};
enum class EnvType : std::uint8_t {
  database = 1,
  language = 2,
  charset = 3,
  packet_size = 4,
  collation = 7,
  begin_transaction = 8,
  commit_transaction = 9,
  rollback_transaction = 10,
  defect_transaction = 12,
  routing = 20,
};
struct EnvChange {
  std::uint8_t type = 0;
  // Texts as UTF-8; transaction descriptors and collations as their bytes.
  std::string new_value;
  std::string old_value;
  std::uint16_t routing_port = 0;  // routing: the server is new_value
  bool operator==(const EnvChange&) const = default;
};
struct LoginAck {
  std::uint8_t interface = 0;
  std::uint32_t tds_version = 0;
  std::string program;
  std::uint32_t program_version = 0;
  bool operator==(const LoginAck&) const = default;
};

using Token = std::variant<ColMetadata, Row, Done, ServerMessage, EnvChange, LoginAck>;

// How far a long (PLP) value has been read: its kept head, the bytes seen,
// and where it stands in its chunks.
struct PlpProgress {
  bool started = false;  // the announced length was read
  std::uint64_t total = 0;
  std::string head;
  std::uint64_t length = 0;
  std::uint32_t chunk_left = 0;  // data bytes still to come of the current chunk
};

class TokenReader {
 public:
  explicit TokenReader(std::string_view reply) : data_(reply) {}
  // The next token the engine reads, none at the end of the reply; tokens it
  // has no use for are skipped by their length. After an error other than
  // a cut-short one the reply cannot be read on.
  std::expected<std::optional<Token>, std::string> next();
  // Long values (the max types, xml) keep at most this many bytes of text
  // and of binary data, the rest skipped as read.
  void set_value_limits(std::uint64_t text_bytes, std::uint64_t binary_bytes) {
    text_limit_ = text_bytes;
    binary_limit_ = binary_bytes;
  }
  const std::vector<ResultColumn>* columns() const { return columns_ ? &*columns_ : nullptr; }
  // For a reply read as its packets arrive: the bytes taken so far, and the
  // unread rest handed back longer once more bytes came (columns and limits
  // are kept). A token cut by the end of the bytes fails with is_cut_short;
  // a row keeps the values it read (and the head of a long value), so the
  // bytes taken need not come again and a long value is never held whole.
  std::size_t offset() const { return at_; }
  void rebind(std::string_view rest) {
    data_ = rest;
    at_ = 0;
  }
  // Forgets the column list: a new reply begins.
  void reset_columns() {
    columns_.reset();
    in_row_ = false;
    partial_.plp = {};
  }

 private:
  struct PartialRow {
    std::uint8_t token = 0;
    std::string bitmap;  // of an NBCROW
    Row row;             // the values read so far
    PlpProgress plp;     // of the value being read
  };
  std::expected<std::optional<Token>, std::string> continue_row();

  std::string_view data_;
  std::size_t at_ = 0;
  std::optional<std::vector<ResultColumn>> columns_;
  PartialRow partial_;  // kept from row to row
  bool in_row_ = false;
  std::uint64_t text_limit_ = kNoLimit;
  std::uint64_t binary_limit_ = kNoLimit;
};

// Whether a reader's error only says that the bytes ended inside a token.
bool is_cut_short(std::string_view error);

// The Windows code page of a collation: UTF-8 by its flag, a SQL collation's
// by its sort id, else by the language of its locale id.
unsigned collation_code_page(const std::array<std::uint8_t, 5>& collation);

}  // namespace cv::sqlserver
