// libpq results to failures, rows and columns.
#include "engines/postgres/internal/pq.hpp"

#include <charconv>
#include <cstdlib>

namespace cv::postgres::pq {
namespace {

// Copies the text, because libpq's pointer dies with the result. An absent field stays distinct
// from an empty one.
std::optional<std::string> field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::uint32_t> position_field(const PGresult* r) {
  const char* v = PQresultErrorField(r, PG_DIAG_STATEMENT_POSITION);
  if (v == nullptr) return std::nullopt;
  std::uint32_t out = 0;
  const std::string_view text(v);
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), out);
  // Text with no leading number, or one beyond 32 bits, counts as no position.
  if (parsed.ec != std::errc()) return std::nullopt;
  return out;
}

}  // namespace

PgFailure failure_of(const PGresult* result, PGconn* conn) {
  if (result != nullptr) {
    // The SQLSTATE decides which kind of failure is returned. Without one, the result's own
    // message is tried, and if that is empty too, or there is no result, the connection's message
    // is used.
    if (std::optional<std::string> code = field(result, PG_DIAG_SQLSTATE)) {
      PgServerError e;
      e.sqlstate = std::move(*code);
      e.message = field(result, PG_DIAG_MESSAGE_PRIMARY).value_or(std::string());
      e.detail = field(result, PG_DIAG_MESSAGE_DETAIL);
      e.hint = field(result, PG_DIAG_MESSAGE_HINT);
      e.position = position_field(result);
      e.context = field(result, PG_DIAG_CONTEXT);
      e.in_routine = e.context && e.context->find("function ") != std::string::npos;
      return e;
    }
    const char* text = PQresultErrorMessage(result);
    if (text != nullptr && *text != '\0') return PgClientError{text};
  }
  return connection_failure(conn);
}

PgFailure connection_failure(PGconn* conn) {
  const char* text = conn ? PQerrorMessage(conn) : nullptr;
  // The message is never left empty: a null connection or a blank text gets this fixed wording.
  if (text == nullptr || *text == '\0') return PgClientError{"connection closed"};
  return PgClientError{text};
}

// The pointers borrow from the strings, so texts must stay alive and unchanged while they are
// used. An empty string gives a valid pointer and is thus sent as an empty value, not as NULL.
std::vector<const char*> param_pointers(std::span<const std::optional<std::string>> texts) {
  std::vector<const char*> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(t ? t->c_str() : nullptr);
  return out;
}

std::uint64_t affected_rows(const PGresult* r) {
  // PQcmdStatus takes a non-const result, hence the cast.
  const char* tag = PQcmdStatus(const_cast<PGresult*>(r));
  if (tag == nullptr) return 0;
  std::string_view text(tag);
  const std::size_t space = text.rfind(' ');
  const std::string_view last = space == std::string_view::npos ? text : text.substr(space + 1);
  std::uint64_t out = 0;
  const auto parsed = std::from_chars(last.data(), last.data() + last.size(), out);
  // The last word must be a number to its end: "INSERT 0 3" parses "3", while "CREATE TABLE" tries
  // "TABLE" and gives 0.
  if (parsed.ec != std::errc() || parsed.ptr != last.data() + last.size()) return 0;
  return out;
}

std::vector<std::uint32_t> column_oids(const PGresult* r) {
  const int n = PQnfields(r);
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(PQftype(r, i));
  return out;
}

std::vector<ColumnMeta> column_metas(const PGresult* r, std::span<const PgTypeRef> types) {
  std::vector<ColumnMeta> out;
  out.reserve(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    // Types are matched to columns by index, so they must be in column order. Each entry is
    // dereferenced and must be set.
    out.push_back(column_meta(PQfname(r, static_cast<int>(i)), *types[i]));
  }
  return out;
}

void decode_row_into(const PGresult* r, int row, std::span<const PgTypeRef> types,
                     const CellLimits& limits, CellRow& out) {
  out.resize(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    const int col = static_cast<int>(i);
    // NULL has to be asked for separately, since libpq returns an empty value for it, just as for
    // a zero-length one.
    if (PQgetisnull(r, row, col)) {
      out[i].data.emplace<Cell::Null>();
      continue;
    }
    // Binary values may contain zero bytes, so the length comes from libpq and not from a
    // terminator. The view points into the result, which must outlive the decoding.
    const std::string_view bytes(PQgetvalue(r, row, col),
                                 static_cast<std::size_t>(PQgetlength(r, row, col)));
    out[i] = decode_field(*types[i], bytes, limits);
  }
}

CellRow decode_row(const PGresult* r, int row, std::span<const PgTypeRef> types,
                   const CellLimits& limits) {
  CellRow out;
  decode_row_into(r, row, types, limits, out);
  return out;
}

// Unlike the decoding functions, this takes its column count from the result and needs no types.
std::vector<std::optional<std::string>> text_row(const PGresult* r, int row) {
  const int n = PQnfields(r);
  std::vector<std::optional<std::string>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int col = 0; col < n; ++col) {
    if (PQgetisnull(r, row, col)) {
      out.emplace_back();
    } else {
      out.emplace_back(
          std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col))));
    }
  }
  return out;
}

}  // namespace cv::postgres::pq
