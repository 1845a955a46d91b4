/*
 * Turns the data of a query reply into rows of cells and loads the remaining chunks on demand.
 * read_query_data checks the JSON and fills a QueryData; ResultCursor::open decodes the rows sent
 * along and queues the chunks. From then on next_rows drives everything: a chunk moves from
 * pending_ through downloaded_ to buffer_, in result order, and rows are handed out from the
 * front. Arrow or JSON is settled once in open. JSON chunks go through a fast reader first and
 * through an exact one when that gives up. A failed download or decoding ends the result.
 */
#include "engines/snowflake/results.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base64.hpp"
#include "core/json/cursor.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/url/percent.hpp"
#include "core/utf8.hpp"

namespace cv::snowflake {

namespace {

struct ShapeError {
  std::string text;
};

// The reason can quote text of the reply, such as a member's name, so it is redacted before it
// enters the error.
AppError unreadable(std::string_view why) {
  return AppError::internal(redact_secrets(fmt::format("unreadable result: {}", why)));
}

AppError unreadable_chunk(std::string_view why) {
  return AppError::internal(redact_secrets(fmt::format("unreadable result chunk: {}", why)));
}

// Returns the wording of the first repeated key, or nullopt when the keys are distinct. `object`
// must be a JSON object.
std::optional<std::string> check_unique(const json::Value& object, std::string_view record) {
  std::set<std::string_view> seen;
  for (const json::Member& m : object.as_object()) {
    if (!seen.insert(m.key).second) return fmt::format("duplicate field `{}` in struct {}", m.key, record);
  }
  return std::nullopt;
}

// Members that may be null stand for absent; `null_ok` false makes null a
// shape error, as for the lists of columns and chunks.
template <class Read>
std::optional<std::string> member(const json::Value& object, std::string_view name, bool null_ok,
                                  Read read) {
  // A missing member is no error even when `null_ok` is false; that flag concerns an explicit
  // null. The target then keeps its default.
  const json::Value* v = object.find(name);
  if (v == nullptr) return std::nullopt;
  if (v->is_null()) {
    if (null_ok) return std::nullopt;
    return fmt::format("invalid type: null for `{}`", name);
  }
  if (!read(*v)) return fmt::format("invalid type for `{}`", name);
  return std::nullopt;
}

// Takes the signed integer type and nothing else: a float or an unsigned_integer value is refused.
bool read_int(const json::Value& v, std::optional<std::int64_t>& out) {
  if (v.type() != json::Type::integer) return false;
  out = v.as_int();
  return true;
}

bool read_string(const json::Value& v, std::optional<std::string>& out) {
  if (!v.is_string()) return false;
  out = v.as_string();
  return true;
}

std::optional<std::string> read_row_type(const json::Value& v, RowType& out) {
  if (!v.is_object()) return "invalid type: expected struct RowType";
  if (auto dup = check_unique(v, "RowType")) return dup;
  const json::Value* name = v.find("name");
  const json::Value* type = v.find("type");
  // A name or type that is not a string is reported as missing too.
  if (name == nullptr || !name->is_string()) return "missing field `name` in struct RowType";
  if (type == nullptr || !type->is_string()) return "missing field `type` in struct RowType";
  out.name = name->as_string();
  out.type = type->as_string();
  // Pointers to the optional fields let one loop fill all three. Each may be absent or null, and
  // the first one of a wrong type ends the reading.
  for (auto [key, target] : {std::pair{"length", &out.length}, std::pair{"precision", &out.precision},
                             std::pair{"scale", &out.scale}}) {
    if (auto e = member(v, key, true, [&](const json::Value& x) { return read_int(x, *target); })) return e;
  }
  return std::nullopt;
}

std::optional<std::string> read_chunk(const json::Value& v, Chunk& out) {
  if (!v.is_object()) return "invalid type: expected struct Chunk";
  if (auto dup = check_unique(v, "Chunk")) return dup;
  const json::Value* url = v.find("url");
  if (url == nullptr || !url->is_string()) return "missing field `url` in struct Chunk";
  out.url = url->as_string();
  return member(v, "rowCount", true, [&](const json::Value& x) {
    // The JSON values keep signed and unsigned integers as separate types, so both are accepted
    // here. A negative count is a shape error.
    if (x.type() == json::Type::integer && x.as_int() >= 0) {
      out.row_count = static_cast<std::uint64_t>(x.as_int());
      return true;
    }
    if (x.type() == json::Type::unsigned_integer) {
      out.row_count = x.as_uint();
      return true;
    }
    return false;
  });
}

// On false, `out` may hold the rows before the bad one, so the caller must drop it.
bool read_rows(const json::Value& v, std::vector<std::vector<json::Value>>& out) {
  if (!v.is_array()) return false;
  out.reserve(v.as_array().size());
  for (const json::Value& row : v.as_array()) {
    if (!row.is_array()) return false;
    out.push_back(row.as_array());
  }
  return true;
}

// The first '"', '\\' or byte below U+0020 from `p` on, or `end`.
const char* string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // The unsigned minimum of a byte and 0x1F equals the byte just for 0 to 0x1F. Bytes from 0x80
  // up, which are parts of UTF-8 sequences, therefore do not stop the scan, as a signed comparison
  // would make them do.
  const __m128i control = _mm_set1_epi8(0x1F);
  // Loads 16 bytes only while that many are left, so nothing past `end` is read. The plain loop
  // below finishes the tail.
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(bytes, control), bytes));
    // Bit n of the mask stands for byte n, so the lowest set bit is the first stop: mask 0b101000
    // gives p + 3. The test against zero is needed because __builtin_ctz is undefined for 0.
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

// Reads a chunk body of the shape Snowflake writes, rows of strings and
// nulls, straight into cells. It gives up (false) at anything else: other
// values, and every error, which the exact reading then words. The text is
// well-formed UTF-8.
class PlainRowsReader {
 public:
  // Keeps pointers into `text` and a reference to `columns`; both must outlive the reader.
  PlainRowsReader(std::string_view text, const std::vector<JsonColumn>& columns, std::uint64_t text_limit,
                  std::size_t binary_head)
      : p_(text.data()), end_(text.data() + text.size()), columns_(columns), text_limit_(text_limit),
        binary_head_(binary_head) {}

  // The body is a list of rows without an enclosing array, such as ["1"],["2"]. Blank text is a
  // result of no rows. On false, `rows` holds a partial reading that the caller must throw away.
  bool read(std::vector<CellRow>& rows) {
    skip_ws();
    if (p_ == end_) return true;
    while (true) {
      // Reading *p_ is in bounds here: the test before the loop and the one at its end both rule
      // out p_ == end_.
      if (*p_ != '[' || !row(rows.emplace_back())) return false;
      skip_ws();
      if (p_ == end_) return true;
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
      // A comma with nothing after it is refused.
      if (p_ == end_) return false;
    }
  }

 private:
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  // At the row's "[".
  bool row(CellRow& cells) {
    ++p_;
    cells.reserve(columns_.size());
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (std::size_t i = 0;; ++i) {
      if (p_ == end_) return false;
      if (*p_ == '"') {
        std::string_view text;
        if (!string(text)) return false;
        // Values beyond the known columns are still parsed, so their syntax counts, but they make
        // no cell. `text` may view scratch_, which the next string with an escape overwrites.
        if (i < columns_.size()) cells.push_back(json_text_cell(text, columns_[i], text_limit_, binary_head_));
      } else if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
        p_ += 4;
        // A default-constructed cell stands for null.
        if (i < columns_.size()) cells.emplace_back();
      } else {
        return false;
      }
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
    }
  }

  // At the opening quote; `out` views the text, or the scratch buffer once
  // an escape is met.
  bool string(std::string_view& out) {
    const char* start = ++p_;
    p_ = string_stop(p_, end_);
    if (p_ == end_) return false;
    if (*p_ == '"') {
      // Without an escape the cell text is a view into the body, so the usual string is not
      // copied.
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    // The stop was a backslash or a control byte. What was read so far moves to the scratch
    // buffer, to which the decoded pieces are then added: for a\nb that is "a", the line break and
    // "b".
    scratch_.assign(start, p_);
    while (true) {
      // The scan also stops at raw control bytes, which JSON does not allow inside strings. They
      // are no backslash, so the reader gives up on them.
      if (*p_ != '\\' || !escape()) return false;
      const char* from = p_;
      p_ = string_stop(p_, end_);
      scratch_.append(from, p_);
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        out = scratch_;
        return true;
      }
    }
  }

  // At a backslash: appends what the escape stands for.
  bool escape() {
    ++p_;
    if (p_ == end_) return false;
    const char e = *p_++;
    switch (e) {
      case '"': scratch_.push_back('"'); return true;
      case '\\': scratch_.push_back('\\'); return true;
      case '/': scratch_.push_back('/'); return true;
      case 'b': scratch_.push_back('\b'); return true;
      case 'f': scratch_.push_back('\f'); return true;
      case 'n': scratch_.push_back('\n'); return true;
      case 'r': scratch_.push_back('\r'); return true;
      case 't': scratch_.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t cp = 0;
    // A low surrogate in first place has no partner and is refused.
    if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch_, static_cast<char32_t>(cp));
    return true;
  }

  // Shifts four hex digits into `out`, which must be 0 at the start: 00e9 gives 0xE9. On false,
  // some digits may already be consumed.
  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const int digit = url::hex_digit_value(*p_++);
      if (digit < 0) return false;
      out = out << 4 | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  const char* p_;
  const char* end_;
  const std::vector<JsonColumn>& columns_;
  std::uint64_t text_limit_;
  std::size_t binary_head_;
  std::string scratch_;
};

// A chunk body read as the JSON array it is the inside of, value by value,
// with the reader's messages and places.
Result<std::vector<CellRow>> exact_json_rows(std::string_view body, const std::vector<RowType>& columns,
                                             std::uint64_t text_limit, std::size_t binary_head) {
  // The added brackets make the list of rows one JSON document. An empty body becomes "[]" and
  // gives no rows.
  std::string text = "[";
  text += url::utf8_with_replacement(body);
  text += "]";
  json::Cursor cursor(text);
  std::vector<CellRow> rows;
  // A row that is no array is told only once the text is known to be JSON.
  bool all_arrays = true;
  cursor.begin_array();
  while (cursor.next_item()) {
    // After the first row that is no array the rest is merely skipped over, which still checks its
    // syntax.
    if (!all_arrays || cursor.peek_kind() != json::Cursor::Kind::array) {
      all_arrays = false;
      if (!cursor.skip_value()) break;
      continue;
    }
    cursor.begin_array();
    CellRow cells;
    for (std::size_t i = 0; cursor.next_item(); ++i) {
      // As in the fast reader, values beyond the known columns are checked but make no cell.
      if (i >= columns.size()) {
        if (!cursor.skip_value()) break;
        continue;
      }
      json::Value value;
      if (!cursor.read_value(value)) break;
      cells.push_back(json_value_cell(value, columns[i], text_limit, binary_head));
    }
    // The inner loop ends both at the row's "]" and on an error. This test keeps a half-read row
    // out of the result.
    if (cursor.failed()) break;
    rows.push_back(std::move(cells));
  }
  // A syntax error goes before the complaint about a row's shape, whichever came first in the
  // text.
  if (!cursor.finish()) return std::unexpected(unreadable_chunk(cursor.error()));
  if (!all_arrays) return std::unexpected(unreadable_chunk("a row is not a JSON array"));
  return rows;
}

bool is_arrow_format(const QueryData& data) {
  // Rows sent as JSON mean JSON chunks, whatever the format member says. Without such rows, a
  // missing format counts as Arrow, and the name is compared without regard to case.
  if (data.rowset) return false;
  return !data.query_result_format || sql_text::ascii_upper(*data.query_result_format) == "ARROW";
}

// A decimal count with an optional "+", or a non-negative integer.
std::uint64_t count_value(const json::Value& v) {
  if (v.type() == json::Type::integer) return v.as_int() >= 0 ? static_cast<std::uint64_t>(v.as_int()) : 0;
  if (v.type() == json::Type::unsigned_integer) return v.as_uint();
  if (!v.is_string()) return 0;
  std::string_view text = v.as_string();
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. At n = 1844674407370955161 a final 5 still fits
    // and gives UINT64_MAX, while a final 6 returns 0.
    if (n > (UINT64_MAX - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

// Null members count as absent. Columns alone are not enough: rows in one of the two forms or a
// chunk list must be there too.
bool holds_query_result(const json::Value& data) {
  if (!data.is_object()) return false;
  const auto present = [&](std::string_view key) {
    const json::Value* v = data.find(key);
    return v != nullptr && !v->is_null();
  };
  return present("rowtype") && (present("rowset") || present("rowsetBase64") || present("chunks"));
}

Result<QueryData> read_query_data(const json::Value& data) {
  if (!data.is_object()) return std::unexpected(unreadable("invalid type: expected struct QueryData"));
  if (auto dup = check_unique(data, "QueryData")) return std::unexpected(unreadable(*dup));
  QueryData out;
  std::optional<std::string> error;
  // Keeps the first problem and ignores later ones, so the message names the earliest member at
  // fault in the order of the checks below.
  const auto check = [&](std::optional<std::string> e) {
    if (e && !error) error = std::move(e);
  };
  check(member(data, "rowtype", false, [&](const json::Value& v) {
    if (!v.is_array()) return false;
    for (const json::Value& item : v.as_array()) {
      RowType column;
      if (auto e = read_row_type(item, column)) {
        // The column's own message is recorded here, and returning true keeps `member` from
        // wording a general one for the whole list.
        check(std::move(e));
        return true;
      }
      out.rowtype.push_back(std::move(column));
    }
    return true;
  }));
  check(member(data, "rowsetBase64", true, [&](const json::Value& v) { return read_string(v, out.rowset_base64); }));
  check(member(data, "rowset", true, [&](const json::Value& v) {
    std::vector<std::vector<json::Value>> rows;
    if (!read_rows(v, rows)) return false;
    out.rowset = std::move(rows);
    return true;
  }));
  check(member(data, "queryResultFormat", true,
               [&](const json::Value& v) { return read_string(v, out.query_result_format); }));
  // An absent list means no chunks, but an explicit null is an error, as with "rowtype" and
  // "chunkHeaders".
  check(member(data, "chunks", false, [&](const json::Value& v) {
    if (!v.is_array()) return false;
    for (const json::Value& item : v.as_array()) {
      Chunk chunk;
      if (auto e = read_chunk(item, chunk)) {
        check(std::move(e));
        return true;
      }
      out.chunks.push_back(std::move(chunk));
    }
    return true;
  }));
  check(member(data, "chunkHeaders", false, [&](const json::Value& v) {
    if (!v.is_object()) return false;
    for (const json::Member& m : v.as_object()) {
      if (!m.value.is_string()) return false;
      out.chunk_headers.push_back({m.key, m.value.as_string()});
    }
    return true;
  }));
  check(member(data, "qrmk", true, [&](const json::Value& v) { return read_string(v, out.qrmk); }));
  check(member(data, "statementTypeId", true,
               [&](const json::Value& v) { return read_int(v, out.statement_type_id); }));
  // Looked at only after the last member. Until then `out` may be half filled, and it is dropped
  // on an error.
  if (error) return std::unexpected(unreadable(*error));
  return out;
}

std::optional<std::uint64_t> dml_affected_rows(const QueryData& data) {
  // Outside this range of statement types there is no count to report, which nullopt tells apart
  // from a count of 0.
  if (!data.statement_type_id || *data.statement_type_id < 0x3000 || *data.statement_type_id > 0x3FFF) {
    return std::nullopt;
  }
  if (!data.rowset || data.rowset->empty()) return std::nullopt;
  std::uint64_t sum = 0;
  // Adds up the columns of the first row: ["2","3"] gives 5. A value that is no count adds 0.
  for (const json::Value& v : data.rowset->front()) sum += count_value(v);
  return sum;
}

std::vector<http::Header> chunk_request_headers(const QueryData& data) {
  // Headers sent by the service take precedence. Only without them is the key from "qrmk" put into
  // S3's pair of headers for customer-provided encryption keys, and without either the request
  // gets none.
  if (!data.chunk_headers.empty()) return data.chunk_headers;
  if (!data.qrmk) return {};
  return {{"x-amz-server-side-encryption-customer-key", *data.qrmk},
          {"x-amz-server-side-encryption-customer-algorithm", "AES256"}};
}

Result<std::vector<CellRow>> decode_arrow_stream(std::string_view bytes, const std::vector<RowType>& columns,
                                                 std::uint64_t text_limit, std::size_t binary_head) {
  std::vector<CellRow> rows;
  // No bytes at all means no rows; the reader is not asked to find a stream in them.
  if (bytes.empty()) return rows;
  ArrowStreamReader reader(bytes);
  while (true) {
    auto batch = reader.next();
    if (!batch) return std::unexpected(unreadable(batch.error()));
    // A successful read without a batch marks the end of the stream.
    if (!*batch) return rows;
    std::vector<CellRow> more = arrow_batch_cells(**batch, columns, text_limit, binary_head);
    if (rows.empty()) {
      rows = std::move(more);
    } else {
      rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
}

// Says how many chunks to fetch at once, at most four. With row counts of 100 each and 150 wanted,
// the second chunk brings the sum to 200 and the answer is 2.
std::size_t chunk_batch_size(const std::deque<Chunk>& pending, std::uint64_t wanted, bool read_all) {
  const std::size_t n = pending.size();
  if (n == 0) return 0;
  if (read_all) return std::min<std::size_t>(4, n);
  std::uint64_t covered = 0;
  // Three steps are enough: if three chunks do not cover the need, the answer is four, or as many
  // as are left.
  for (std::size_t k = 1; k <= std::min<std::size_t>(3, n); ++k) {
    const std::optional<std::uint64_t> count = pending[k - 1].row_count;
    // A chunk without a count is taken to cover whatever is still wanted.
    if (!count) return k;
    covered += *count;
    if (covered >= wanted) return k;
  }
  return std::min<std::size_t>(4, n);
}

Result<ResultCursor> ResultCursor::open(QueryData data, ChunkFetcher fetcher, std::uint64_t text_limit,
                                        std::size_t binary_head) {
  ResultCursor cursor;
  cursor.arrow_chunks_ = is_arrow_format(data);
  cursor.text_limit_ = text_limit;
  cursor.binary_head_ = binary_head;
  cursor.fetcher_ = std::move(fetcher);
  if (data.rowset) {
    for (CellRow& row : json_rows_cells(*data.rowset, data.rowtype, text_limit, binary_head)) {
      cursor.buffer_.push_back(std::move(row));
    }
  } else if (data.rowset_base64 && !data.rowset_base64->empty()) {
    const auto bytes = base64_decode(*data.rowset_base64);
    if (!bytes) return std::unexpected(unreadable("the first rows are not valid base64"));
    // The encoded text is no longer needed and is freed before the rows are built, so the two do
    // not take up memory together.
    data.rowset_base64.reset();
    Result<std::vector<CellRow>> rows =
        decode_arrow_stream(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), data.rowtype,
                            text_limit, binary_head);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (CellRow& row : *rows) cursor.buffer_.push_back(std::move(row));
  }
  // Moved only now, because decoding the first rows above still reads data.rowtype.
  cursor.columns_ = std::move(data.rowtype);
  // Worked out once per result and kept in step with columns_ by index, for the fast reader of
  // JSON chunks.
  for (const RowType& column : cursor.columns_) cursor.json_columns_.push_back(json_column(column));
  cursor.pending_.assign(std::make_move_iterator(data.chunks.begin()),
                         std::make_move_iterator(data.chunks.end()));
  return cursor;
}

Result<std::vector<CellRow>> ResultCursor::decode_chunk(std::string_view body,
                                                        std::optional<std::uint64_t> announced) const {
  if (arrow_chunks_) {
    Result<std::vector<CellRow>> rows = decode_arrow_stream(body, columns_, text_limit_, binary_head_);
    // A count that differs from the announced one is an error, as missing or surplus rows would
    // otherwise go unnoticed. A chunk announced without a count is taken as it comes.
    if (rows && announced && *announced != rows->size()) {
      return std::unexpected(
          unreadable_chunk(fmt::format("{} rows where {} were announced", rows->size(), *announced)));
    }
    return rows;
  }
  Result<std::vector<CellRow>> rows = json_chunk_rows(body);
  if (rows && announced && *announced != rows->size()) {
    return std::unexpected(
        unreadable_chunk(fmt::format("{} rows where {} were announced", rows->size(), *announced)));
  }
  return rows;
}

Result<std::vector<CellRow>> ResultCursor::json_chunk_rows(std::string_view body) const {
  // The fast reader relies on well-formed UTF-8. Any other body goes straight to the exact
  // reading, which replaces the bad bytes.
  if (valid_utf8(body)) {
    std::vector<CellRow> rows;
    // When the fast reader gives up, its partial rows are dropped and the exact reading starts
    // again from the first byte. That one accepts other JSON values or words the error.
    if (PlainRowsReader(body, json_columns_, text_limit_, binary_head_).read(rows)) return rows;
  }
  return exact_json_rows(body, columns_, text_limit_, binary_head_);
}

Result<void> ResultCursor::fetch_chunks(std::uint64_t wanted) {
  const std::size_t k = chunk_batch_size(pending_, wanted, read_all_);
  if (k == 0) return {};
  std::vector<Chunk> batch(std::make_move_iterator(pending_.begin()),
                           std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(k)));
  // The batch leaves the queue before the download, so no chunk is asked for twice.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
  Result<std::vector<std::string>> bodies = fetcher_(batch);
  if (!bodies) {
    // The failed batch is gone from the queue, so going on with later chunks would leave a gap in
    // the rows.
    pending_.clear();
    return std::unexpected(std::move(bodies.error()));
  }
  for (std::size_t i = 0; i < batch.size() && i < bodies->size(); ++i) {
    // Bodies and row counts are paired by position, so the fetcher has to return the bodies in the
    // order of the batch.
    downloaded_.push_back({std::move((*bodies)[i]), batch[i].row_count});
  }
  return {};
}

Result<void> ResultCursor::decode_next_body() {
  Downloaded body = std::move(downloaded_.front());
  // Removed before decoding, so a body that fails is not tried again.
  downloaded_.pop_front();
  Result<std::vector<CellRow>> rows = decode_chunk(body.bytes, body.row_count);
  if (!rows) {
    // The result ends here: later chunks would leave a gap in its rows.
    downloaded_.clear();
    pending_.clear();
    return std::unexpected(std::move(rows.error()));
  }
  for (CellRow& row : *rows) buffer_.push_back(std::move(row));
  return {};
}

Result<std::vector<CellRow>> ResultCursor::next_rows(std::uint64_t limit, bool& more) {
  // A limit of 0 counts as 1, so a call on a result with rows left makes progress.
  limit = std::max<std::uint64_t>(limit, 1);
  std::vector<CellRow> out;
  // Capped, so a huge limit does not reserve memory for rows that may never come.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 4096)));
  while (true) {
    // Works from the cheapest source to the dearest: ready rows, then bodies already downloaded,
    // then a new download. A body is decoded only when the buffer is empty, which keeps few
    // decoded rows in memory.
    while (out.size() < limit && !buffer_.empty()) {
      out.push_back(std::move(buffer_.front()));
      buffer_.pop_front();
    }
    if (out.size() >= limit) break;
    if (!downloaded_.empty()) {
      CV_TRY(decode_next_body());
      continue;
    }
    if (pending_.empty()) break;
    // Asks just for the rows still missing, so with 100 wanted and 40 at hand the batch is sized
    // for 60.
    CV_TRY(fetch_chunks(limit - out.size()));
  }
  // Reads ahead so that "more" is exact at a chunk boundary or before empty chunks.
  while (buffer_.empty() && (!downloaded_.empty() || !pending_.empty())) {
    if (!downloaded_.empty()) {
      CV_TRY(decode_next_body());
    } else {
      // One row is enough to answer "more". With announced counts of 0, 0 and 50 the batch takes
      // three chunks, since the first two cover nothing.
      CV_TRY(fetch_chunks(1));
    }
  }
  // The loop above ends with a row in the buffer or with both queues empty, so an empty buffer
  // here means the end of the result.
  more = !buffer_.empty();
  return out;
}

}  // namespace cv::snowflake
