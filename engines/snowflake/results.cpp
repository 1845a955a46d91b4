#include "engines/snowflake/results.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/base64.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/url/percent.hpp"

namespace cv::snowflake {

namespace {

struct ShapeError {
  std::string text;
};

AppError unreadable(std::string_view why) {
  return AppError::internal(redact_secrets(fmt::format("unreadable result: {}", why)));
}

AppError unreadable_chunk(std::string_view why) {
  return AppError::internal(redact_secrets(fmt::format("unreadable result chunk: {}", why)));
}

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
  const json::Value* v = object.find(name);
  if (v == nullptr) return std::nullopt;
  if (v->is_null()) {
    if (null_ok) return std::nullopt;
    return fmt::format("invalid type: null for `{}`", name);
  }
  if (!read(*v)) return fmt::format("invalid type for `{}`", name);
  return std::nullopt;
}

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
  if (name == nullptr || !name->is_string()) return "missing field `name` in struct RowType";
  if (type == nullptr || !type->is_string()) return "missing field `type` in struct RowType";
  out.name = name->as_string();
  out.type = type->as_string();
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

bool read_rows(const json::Value& v, std::vector<std::vector<json::Value>>& out) {
  if (!v.is_array()) return false;
  out.reserve(v.as_array().size());
  for (const json::Value& row : v.as_array()) {
    if (!row.is_array()) return false;
    out.push_back(row.as_array());
  }
  return true;
}

// The rows of a parsed chunk, moved out of it.
bool take_rows(json::Value& v, std::vector<std::vector<json::Value>>& out) {
  if (!v.is_array()) return false;
  out.reserve(v.as_array().size());
  for (json::Value& row : v.as_array()) {
    if (!row.is_array()) return false;
    out.push_back(std::move(row.as_array()));
  }
  return true;
}

bool is_arrow_format(const QueryData& data) {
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
    if (n > (UINT64_MAX - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

Result<QueryData> read_query_data(const json::Value& data) {
  if (!data.is_object()) return std::unexpected(unreadable("invalid type: expected struct QueryData"));
  if (auto dup = check_unique(data, "QueryData")) return std::unexpected(unreadable(*dup));
  QueryData out;
  std::optional<std::string> error;
  const auto check = [&](std::optional<std::string> e) {
    if (e && !error) error = std::move(e);
  };
  check(member(data, "rowtype", false, [&](const json::Value& v) {
    if (!v.is_array()) return false;
    for (const json::Value& item : v.as_array()) {
      RowType column;
      if (auto e = read_row_type(item, column)) {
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
  if (error) return std::unexpected(unreadable(*error));
  return out;
}

std::optional<std::uint64_t> dml_affected_rows(const QueryData& data) {
  if (!data.statement_type_id || *data.statement_type_id < 0x3000 || *data.statement_type_id > 0x3FFF) {
    return std::nullopt;
  }
  if (!data.rowset || data.rowset->empty()) return std::nullopt;
  std::uint64_t sum = 0;
  for (const json::Value& v : data.rowset->front()) sum += count_value(v);
  return sum;
}

std::vector<http::Header> chunk_request_headers(const QueryData& data) {
  if (!data.chunk_headers.empty()) return data.chunk_headers;
  if (!data.qrmk) return {};
  return {{"x-amz-server-side-encryption-customer-key", *data.qrmk},
          {"x-amz-server-side-encryption-customer-algorithm", "AES256"}};
}

Result<std::vector<CellRow>> decode_arrow_stream(std::string_view bytes, const std::vector<RowType>& columns,
                                                 std::uint64_t text_limit, std::size_t binary_head) {
  std::vector<CellRow> rows;
  if (bytes.empty()) return rows;
  ArrowStreamReader reader(bytes);
  while (true) {
    auto batch = reader.next();
    if (!batch) return std::unexpected(unreadable(batch.error()));
    if (!*batch) return rows;
    std::vector<CellRow> more = arrow_batch_cells(**batch, columns, text_limit, binary_head);
    if (rows.empty()) {
      rows = std::move(more);
    } else {
      rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
}

std::size_t chunk_batch_size(const std::deque<Chunk>& pending, std::uint64_t wanted, bool read_all) {
  const std::size_t n = pending.size();
  if (n == 0) return 0;
  if (read_all) return std::min<std::size_t>(4, n);
  std::uint64_t covered = 0;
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
    data.rowset_base64.reset();
    Result<std::vector<CellRow>> rows =
        decode_arrow_stream(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), data.rowtype,
                            text_limit, binary_head);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (CellRow& row : *rows) cursor.buffer_.push_back(std::move(row));
  }
  cursor.columns_ = std::move(data.rowtype);
  cursor.pending_.assign(std::make_move_iterator(data.chunks.begin()),
                         std::make_move_iterator(data.chunks.end()));
  return cursor;
}

Result<std::vector<CellRow>> ResultCursor::decode_chunk(std::string_view body,
                                                        std::optional<std::uint64_t> announced) const {
  if (arrow_chunks_) {
    Result<std::vector<CellRow>> rows = decode_arrow_stream(body, columns_, text_limit_, binary_head_);
    if (rows && announced && *announced != rows->size()) {
      return std::unexpected(
          unreadable_chunk(fmt::format("{} rows where {} were announced", rows->size(), *announced)));
    }
    return rows;
  }
  std::string text = "[";
  text += url::utf8_with_replacement(body);
  text += "]";
  Result<json::Value> parsed = json::parse(text);
  if (!parsed) return std::unexpected(unreadable_chunk(parsed.error().message));
  text = std::string();
  std::vector<std::vector<json::Value>> rows;
  if (!take_rows(*parsed, rows)) return std::unexpected(unreadable_chunk("a row is not a JSON array"));
  *parsed = json::Value();
  if (announced && *announced != rows.size()) {
    return std::unexpected(
        unreadable_chunk(fmt::format("{} rows where {} were announced", rows.size(), *announced)));
  }
  return json_rows_cells(rows, columns_, text_limit_, binary_head_);
}

Result<void> ResultCursor::fetch_chunks(std::uint64_t wanted) {
  const std::size_t k = chunk_batch_size(pending_, wanted, read_all_);
  if (k == 0) return {};
  std::vector<Chunk> batch(std::make_move_iterator(pending_.begin()),
                           std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(k)));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
  Result<std::vector<std::string>> bodies = fetcher_(batch);
  if (!bodies) {
    pending_.clear();
    return std::unexpected(std::move(bodies.error()));
  }
  for (std::size_t i = 0; i < batch.size() && i < bodies->size(); ++i) {
    downloaded_.push_back({std::move((*bodies)[i]), batch[i].row_count});
  }
  return {};
}

Result<void> ResultCursor::decode_next_body() {
  Downloaded body = std::move(downloaded_.front());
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
  limit = std::max<std::uint64_t>(limit, 1);
  std::vector<CellRow> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 4096)));
  while (true) {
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
    CV_TRY(fetch_chunks(limit - out.size()));
  }
  // Reads ahead so that "more" is exact at a chunk boundary or before empty chunks.
  while (buffer_.empty() && (!downloaded_.empty() || !pending_.empty())) {
    if (!downloaded_.empty()) {
      CV_TRY(decode_next_body());
    } else {
      CV_TRY(fetch_chunks(1));
    }
  }
  more = !buffer_.empty();
  return out;
}

}  // namespace cv::snowflake
