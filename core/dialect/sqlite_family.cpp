// The dialects of flavor sqlite: SQLite (also libSQL) and Cloudflare D1,
// which differ in how many parameters one statement may carry and in how a
// column read through text is selected. Names
// follow the PostgreSQL identifier rules and are qualified by the attached
// database.
#include <string>

#include <fmt/format.h>

#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/records/object_ref.hpp"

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
  // SQLite's type affinity decides: a declared type holding INT is an
  // integer, one holding CHAR, CLOB or TEXT text, and one holding BLOB keeps
  // values as they come, which the grid shows only as a hex head and so
  // cannot match in a key. A column without a type stays a key column.
  bool is_key_type(std::string_view declared_type) const override {
    std::string upper(declared_type);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    auto holds = [&](std::string_view part) { return upper.find(part) != std::string::npos; };
    if (holds("INT") || holds("CHAR") || holds("CLOB") || holds("TEXT")) return true;
    return !holds("BLOB");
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
  // D1 answers with JavaScript numbers, so an integer goes as its digits;
  // every other value keeps its type.
  std::string select_expression(std::string_view expression,
                                std::string_view /*declared_type*/) const override {
    return fmt::format("CASE typeof({0}) WHEN 'integer' THEN CAST({0} AS TEXT) ELSE {0} END",
                       expression);
  }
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
