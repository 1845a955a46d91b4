/*
 * Turns SQL text into a statement ready to execute: prepares it, sizes the fetch array of a query,
 * then binds the numbered values. The size comes from the expected row count and, for larger
 * results, from a probe of the row width. A failed probe only leaves the fetch settings untouched,
 * while a failed prepare or bind is returned to the caller.
 */
#include "engines/oracle/prepare.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace cv::oracle {

std::uint32_t tuned_fetch_rows(std::uint32_t expected_rows, std::optional<std::uint64_t> width) {
  if (expected_rows <= kDefaultFetchRows) return std::max<std::uint32_t>(expected_rows, 1);
  if (!width) return kDefaultFetchRows;
  // Fits as many rows as the byte budget holds, within 100 to 1000. A width of 10000 gives 419
  // rows, 100 gives 41943 and is cut to 1000, and 50000 gives 83 and is raised to 100. The
  // expected count caps the result last. A width of 0 counts as 1 to avoid dividing by zero.
  const std::uint64_t w = std::max<std::uint64_t>(*width, 1);
  std::uint64_t size = w > kFetchBytes ? 0 : kFetchBytes / w;
  size = std::clamp<std::uint64_t>(size, kDefaultFetchRows, kMaxFetchRows);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, expected_rows));
}

std::optional<std::uint64_t> placeholder_number(std::string_view name) {
  return sql_text::unsigned_decimal<std::uint64_t>(name);
}

ClientResult<void> bind_numbered(Statement& statement, const BindValues& values) {
  if (values.empty()) return {};
  ClientResult<std::vector<std::string>> names = statement.bind_names();
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    const std::optional<std::uint64_t> n = placeholder_number(name);
    // The check for 0 matters, since the index n - 1 would wrap around.
    if (!n || *n < 1 || *n > values.size()) continue;
    ClientResult<void> bound = statement.bind_text(name, values[*n - 1]);
    if (!bound) return bound;
  }
  return {};
}

namespace {

// The probe's width, or none when it fails or a column is read whole.
std::optional<std::uint64_t> probe_row_width(Connection& connection, std::string_view sql) {
  ClientResult<std::unique_ptr<Statement>> probe = connection.prepare(kRowWidthProbeSql);
  if (!probe) return std::nullopt;
  Statement& s = **probe;
  std::size_t width_slot = 0;
  std::size_t whole_slot = 0;
  // The two zeros only reserve output slots, which hold the answers after execute.
  if (!s.bind_text("1", std::string(sql)) || !s.bind_int("2", 0, width_slot) || !s.bind_int("3", 0, whole_slot)) {
    return std::nullopt;
  }
  if (!s.execute()) return std::nullopt;
  if (s.int_value(whole_slot) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(s.int_value(width_slot), 0));
}

}  // namespace

ClientResult<std::unique_ptr<Statement>> prepare_oracle_statement(Connection& connection, std::string_view sql,
                                                                  const BindValues& values, bool tune_fetch,
                                                                  std::uint32_t expected_rows) {
  ClientResult<std::unique_ptr<Statement>> statement = connection.prepare(sql);
  if (!statement) return statement;
  if (tune_fetch && (*statement)->type() == oci::OCI_STMT_SELECT) {
    // Small results skip the probe and its extra round trip.
    if (expected_rows <= kDefaultFetchRows) {
      (*statement)->set_fetch(std::max<std::uint32_t>(expected_rows, 1), std::nullopt);
    } else if (std::optional<std::uint64_t> width = probe_row_width(connection, sql)) {
      const std::uint32_t size = tuned_fetch_rows(expected_rows, width);
      (*statement)->set_fetch(size, size);
    }
  }
  ClientResult<void> bound = bind_numbered(**statement, values);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return statement;
}

}  // namespace cv::oracle
