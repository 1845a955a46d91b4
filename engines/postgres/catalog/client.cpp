// The session's catalog connections and context behind the catalog
// readers' interfaces.
#include "engines/postgres/catalog/client.hpp"

#include "engines/postgres/errors.hpp"

namespace cv::postgres::catalog {
namespace {

// Forwards each call unchanged to one catalog connection, so results and errors reach the caller
// exactly as the connection returned them. query_opt and query_one, inherited from the base, also
// end up here through the virtual query.
class ConnectionClient final : public CatalogClient {
 public:
  explicit ConnectionClient(std::shared_ptr<CatalogConnection> connection)
      : connection_(std::move(connection)) {}

  Result<TextResult> query(std::string_view sql, std::span<const TextValue> params) override {
    return connection_->query(sql, params);
  }
  Result<std::vector<TextResult>> query_batch(std::span<const TextStatement> statements) override {
    return connection_->query_batch(statements);
  }
  Result<std::vector<TextResult>> simple_query(std::string_view sql) override {
    return connection_->simple_query(sql);
  }

 private:
  // Shared ownership keeps the connection alive for as long as a reader holds this client.
  std::shared_ptr<CatalogConnection> connection_;
};

class ContextSource final : public CatalogSource {
 public:
  explicit ContextSource(CatalogContext& context) : context_(context) {}

  // Each call asks the context again and wraps the answer in a new client; nothing is cached here.
  // A failed lookup returns its error before the connection is dereferenced.
  Result<std::shared_ptr<CatalogClient>> client(std::string_view database) override {
    Result<std::shared_ptr<CatalogConnection>> connection = context_.catalog_client(database);
    if (!connection) return std::unexpected(std::move(connection.error()));
    return connection_client(std::move(*connection));
  }
  const ServerInfo& server_info() const override { return context_.server_info(); }
  ServerFamily family() const override { return context_.family(); }
  bool legacy_server() const override { return context_.legacy_server(); }
  Result<void> apply_changes(std::string_view database, const PlannedSource& statements) override {
    return context_.apply_changes(database, statements);
  }

 private:
  CatalogContext& context_;
};

}  // namespace

Result<std::optional<TextRow>> CatalogClient::query_opt(std::string_view sql,
                                                        std::span<const TextValue> params) {
  Result<TextResult> result = query(sql, params);
  if (!result) return std::unexpected(std::move(result.error()));
  // This check must precede front(), which is undefined on an empty vector. An empty answer is a
  // success holding no row, distinct from a failed query.
  if (result->rows.empty()) return std::optional<TextRow>{};
  return std::optional<TextRow>(std::move(result->rows.front()));
}

// Turns the empty success of query_opt into an error. Only zero rows fail: an answer of two rows
// yields the first and drops the second.
Result<TextRow> CatalogClient::query_one(std::string_view sql, std::span<const TextValue> params) {
  Result<std::optional<TextRow>> row = query_opt(sql, params);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(missing_row_error());
  // The first dereference opens the Result, the second the optional; both were checked above.
  return std::move(**row);
}

std::shared_ptr<CatalogClient> connection_client(std::shared_ptr<CatalogConnection> connection) {
  return std::make_shared<ConnectionClient>(std::move(connection));
}

std::unique_ptr<CatalogSource> context_source(CatalogContext& context) {
  return std::make_unique<ContextSource>(context);
}

AppError missing_row_error() {
  return pg_error(PgClientError{"query returned an unexpected number of rows"}, std::nullopt);
}

}  // namespace cv::postgres::catalog
