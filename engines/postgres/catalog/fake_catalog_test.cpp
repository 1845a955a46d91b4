// The scripted catalog client and source of the catalog tests.
#include "engines/postgres/catalog/fake_catalog.hpp"

#include <fmt/format.h>

#include "engines/postgres/errors.hpp"

namespace cv::postgres::catalog::testing {

// Plays back a fixed list of answers in place of a server. The client's three query methods all
// end in one function, which records the call, takes the next scripted entry and checks that the
// entry's text occurs in the statement. Entries are matched by position, so a test must list them
// in the order the code under test sends its statements. The source gives out one shared client
// whatever database is asked for, so answers and recorded calls run on across databases.
AppError server_error(std::string_view sqlstate, std::string_view message) {
  PgServerError error;
  error.sqlstate = sqlstate;
  error.message = message;
  return pg_error(error, std::nullopt);
}

Result<TextResult> FakeClient::answer(std::string_view sql, std::span<const TextValue> params,
                                      bool simple) {
  // Recorded before the checks below, so a statement that turns out unscripted or mismatched still
  // shows in calls().
  calls_.push_back(
      FakeCall{std::string(sql), std::vector<TextValue>(params.begin(), params.end()), simple});
  if (next_ >= answers_.size()) {
    return std::unexpected(AppError::internal(fmt::format("unscripted statement: {}", sql)));
  }
  // The position moves on before the texts are compared, so a mismatched statement uses up its
  // answer too.
  const FakeAnswer& scripted = answers_[next_++];
  if (sql.find(scripted.expect) == std::string_view::npos) {
    return std::unexpected(AppError::internal(
        fmt::format("statement `{}` does not contain `{}`", sql, scripted.expect)));
  }
  if (scripted.error) return std::unexpected(*scripted.error);
  TextResult out;
  out.rows = scripted.rows;
  out.command_tag = fmt::format("SELECT {}", out.rows.size());
  return out;
}

Result<TextResult> FakeClient::query(std::string_view sql, std::span<const TextValue> params) {
  return answer(sql, params, false);
}

Result<std::vector<TextResult>> FakeClient::query_batch(std::span<const TextStatement> statements) {
  std::vector<TextResult> out;
  for (const TextStatement& statement : statements) {
    Result<TextResult> one = answer(statement.sql, statement.params, false);
    // The statements after a failure are not run and take no answer.
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

Result<std::vector<TextResult>> FakeClient::simple_query(std::string_view sql) {
  Result<TextResult> one = answer(sql, {}, true);
  if (!one) return std::unexpected(std::move(one.error()));
  return std::vector<TextResult>{std::move(*one)};
}

FakeSource::FakeSource(ServerFamily family, bool legacy_server, std::vector<FakeAnswer> answers)
    : family_(family),
      legacy_(legacy_server),
      client_(std::make_shared<FakeClient>(std::move(answers))) {
  info_.database = "dev";
  info_.user = "admin";
  info_.version = "Test server 1.0";
}

Result<std::shared_ptr<CatalogClient>> FakeSource::client(std::string_view database) {
  // Noted even when connect_error then refuses the connection.
  databases.emplace_back(database);
  if (connect_error) return std::unexpected(*connect_error);
  return std::shared_ptr<CatalogClient>(client_);
}

Result<void> FakeSource::apply_changes(std::string_view database, const PlannedSource& statements) {
  applied_database = std::string(database);
  // An empty optional ends the stream. An item holding an error stops the loop, and the statements
  // taken before it stay in `applied`.
  while (std::optional<PlannedItem> item = statements()) {
    if (!*item) return std::unexpected(item->error());
    applied.push_back((*item)->sql);
  }
  return {};
}

TextRow row(std::initializer_list<TextValue> cells) { return TextRow(cells); }

}  // namespace cv::postgres::catalog::testing
