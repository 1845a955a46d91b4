// For tests: an engine session that answers internal "not used" to every
// operation a session must implement, so a test double overrides only what
// its test reaches. The interface's own defaults stay as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dialect/sql_dialect.hpp"
#include "core/engine/engine.hpp"

namespace cv::testing {

// Overrides answer at once and look at no argument, which is why the parameters have no names.
class UnusedSession : public EngineSession {
 public:
  // dialect_ keeps only a reference to what dialect_for_flavor returns, so that object must
  // outlive the session.
  explicit UnusedSession(Flavor flavor) : dialect_(dialect_for_flavor(flavor)) {}

  // Hands out the default-built info_ unless a derived double has filled it in.
  const ServerInfo& server_info() const override { return info_; }
  const SqlDialect& dialect() const override { return dialect_; }
  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>&) override {
    return unused<std::vector<ObjectNode>>();
  }
  Result<std::vector<ObjectNode>> search_objects(std::string_view, std::uint32_t) override {
    return unused<std::vector<ObjectNode>>();
  }
  Result<StatementResult> execute(std::string_view, Params, std::uint32_t, std::uint32_t) override {
    return unused<StatementResult>();
  }
  Result<RowsPage> fetch_more(std::uint32_t) override { return unused<RowsPage>(); }
  // Succeeds without doing anything, unlike the operations that report "not used": a test that
  // needs to see a cancel arrive must override it.
  Result<void> cancel() override { return {}; }
  Result<TableStructure> describe_object(const ObjectRef&) override {
    return unused<TableStructure>();
  }
  Result<std::string> object_definition(const ObjectRef&) override { return unused<std::string>(); }
  Result<ObjectDependencies> object_dependencies(const ObjectRef&) override {
    return unused<ObjectDependencies>();
  }
  Result<SchemaModel> schema_model(const std::optional<std::string>&,
                                   const std::optional<std::string>&) override {
    return unused<SchemaModel>();
  }
  Result<ResultPage> query_page(std::string_view, std::string_view, Params,
                                const CellLimits&) override {
    return unused<ResultPage>();
  }
  // Fails before touching the sink, so no row is ever delivered.
  Result<void> stream_rows(std::string_view, std::string_view, Params, const RowSink&) override {
    return unused<void>();
  }
  Result<ObjectSummary> object_summary(const ObjectRef&) override {
    return unused<ObjectSummary>();
  }
  Result<void> apply_changes(std::string_view, const PlannedSource&) override {
    return unused<void>();
  }
  // Succeeds however often it is called, and ends nothing: the other members answer the same
  // afterwards.
  Result<void> close() override { return {}; }

 protected:
  // T appears only in the return type, so each caller has to name it. The unexpected value
  // converts to a Result of whichever T was named, void included.
  template <class T>
  static Result<T> unused() {
    return std::unexpected(AppError::internal("not used"));
  }

  ServerInfo info_;
  const SqlDialect& dialect_;
};

}  // namespace cv::testing
