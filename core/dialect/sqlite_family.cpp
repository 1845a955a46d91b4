// The dialects of flavor sqlite: SQLite (also libSQL) and Cloudflare D1,
// which differ only in how many parameters one statement may carry. Names
// follow the PostgreSQL identifier rules and are qualified by the attached
// database.
#include <string>

#include <fmt/format.h>

#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/records/object_ref.hpp"
#include "core/sql/type_names.hpp"

namespace cv {

namespace {

class SqliteDialect : public SqlDialect {
 public:
  Flavor flavor() const override { return Flavor::sqlite; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_double(name);
  }
  bool needs_quoting(std::string_view name) const override { return needs_quoting_postgres(name); }
  std::string string_literal(std::string_view text) const override {
    return string_literal_single(text);
  }
  // Numbered markers bind by number, not by order of appearance.
  std::string typed_placeholder(std::size_t position,
                                std::string_view /*declared_type*/) const override {
    return placeholder(position);
  }
  std::string cast_to_text(std::string_view expression) const override {
    return fmt::format("CAST({} AS TEXT)", expression);
  }
  bool is_key_type(std::string_view declared_type) const override {
    return lower_base_type_name(declared_type).find("blob") == std::string::npos;
  }
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    return fmt::format("CAST({} AS TEXT) LIKE {} ESCAPE '\\'", column, value);
  }
  std::optional<std::string> object_namespace(const ObjectRef& ref) const override {
    if (ref.database.empty()) return std::nullopt;
    return ref.database;
  }
  std::string placeholder(std::size_t position) const override {
    return fmt::format("?{}", position);
  }
  // An INTEGER PRIMARY KEY is the identity already: nothing to add.
  std::optional<std::string_view> identity_clause() const override { return ""; }
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("X'{}'", hex);
  }
  std::string_view boolean_literal(bool value) const override { return value ? "1" : "0"; }
  std::size_t max_parameters() const override { return 32766; }
  std::string binary_order(std::string_view expression,
                           std::string_view /*declared_type*/) const override {
    return fmt::format("{} COLLATE BINARY", expression);
  }
};

class D1Dialect final : public SqliteDialect {
 public:
  std::size_t max_parameters() const override { return 100; }
};

}  // namespace

const SqlDialect& sqlite_dialect() {
  static const SqliteDialect dialect;
  return dialect;
}

const SqlDialect& d1_dialect() {
  static const D1Dialect dialect;
  return dialect;
}

}  // namespace cv
