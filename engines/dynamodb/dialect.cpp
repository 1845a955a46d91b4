// The DynamoDB dialect: PartiQL's forms with a paging clause of its own.
#include "engines/dynamodb/dialect.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/records/object_ref.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/text.hpp"

namespace cv::dynamodb {
namespace {

// Every form is PartiQL's; only the paging clause is this engine's.
class DynamoDialect final : public SqlDialect {
 public:
  // Forwarded like nearly all the methods here, so a change to the PartiQL dialect shows up in
  // this one without further work. Only limit_offset and can_sort answer for themselves.
  Flavor flavor() const override { return base().flavor(); }
  std::string quote_identifier(std::string_view name) const override { return base().quote_identifier(name); }
  std::string quote_if_needed(std::string_view name) const override { return base().quote_if_needed(name); }
  bool needs_quoting(std::string_view name) const override { return base().needs_quoting(name); }
  std::string string_literal(std::string_view text) const override { return base().string_literal(text); }
  std::string typed_placeholder(std::size_t position, std::string_view declared_type) const override {
    return base().typed_placeholder(position, declared_type);
  }
  std::optional<std::string> typed_parameter(std::string_view declared_type, std::string_view value,
                                             std::optional<CellKind> read_as) const override {
    return base().typed_parameter(declared_type, value, read_as);
  }
  std::optional<std::string> value_literal(std::string_view declared_type, std::string_view value,
                                           std::optional<CellKind> read_as) const override {
    return base().value_literal(declared_type, value, read_as);
  }
  bool has_no_literal(std::string_view declared_type, std::string_view value,
                      std::optional<CellKind> read_as) const override {
    return base().has_no_literal(declared_type, value, read_as);
  }
  std::string cast_to_text(std::string_view expression) const override { return base().cast_to_text(expression); }
  bool is_key_type(std::string_view declared_type) const override { return base().is_key_type(declared_type); }
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    return base().contains_filter(column, value);
  }
  std::string select_expression(std::string_view expression, std::string_view declared_type) const override {
    return base().select_expression(expression, declared_type);
  }
  std::optional<std::string> object_namespace(const ObjectRef& ref) const override {
    return base().object_namespace(ref);
  }
  bool uses_three_part_names() const override { return base().uses_three_part_names(); }
  // Writes the clause that split_grid_paging later takes off again, so the two must agree on the
  // words and their order. Whether the statement is ordered makes no difference to the text.
  std::string limit_offset(std::string_view statement, bool /*ordered*/, std::uint64_t offset,
                           std::uint64_t limit) const override {
    // A first page leaves the offset out: limit 50 at offset 0 gives "LIMIT 50", and at offset 100
    // "LIMIT 50 OFFSET 100". The reader has a branch for each form.
    if (offset == 0) return fmt::format("{} LIMIT {}", statement, limit);
    return fmt::format("{} LIMIT {} OFFSET {}", statement, limit, offset);
  }
  std::string placeholder(std::size_t position) const override { return base().placeholder(position); }
  std::string_view commit_statement() const override { return base().commit_statement(); }
  std::string_view rollback_statement() const override { return base().rollback_statement(); }
  std::string_view begin_statement() const override { return base().begin_statement(); }
  std::optional<std::string_view> identity_clause() const override { return base().identity_clause(); }
  std::string_view copy_structure_clause() const override { return base().copy_structure_clause(); }
  bool copies_identity_values() const override { return base().copies_identity_values(); }
  bool identity_excludes_default() const override { return base().identity_excludes_default(); }
  bool emulates_offset() const override { return base().emulates_offset(); }
  // DynamoDB orders only the items of one partition key (ORDER BY needs a
  // WHERE on it), so a grid page is not ordered by the row key: the pages
  // follow the service's own order, which its NextToken continues.
  bool can_sort() const override { return false; }
  bool error_aborts_transaction() const override { return base().error_aborts_transaction(); }
  std::string binary_literal(std::string_view hex) const override { return base().binary_literal(hex); }
  std::optional<std::string> hex_parameter(std::size_t position) const override {
    return base().hex_parameter(position);
  }
  std::string_view boolean_literal(bool value) const override { return base().boolean_literal(value); }
  std::size_t max_parameters() const override { return base().max_parameters(); }
  std::size_t max_insert_rows() const override { return base().max_insert_rows(); }
  std::string multi_row_insert(std::string_view table, std::string_view columns,
                               std::span<const std::string> rows) const override {
    return base().multi_row_insert(table, columns, rows);
  }
  std::string default_values_insert(std::string_view table,
                                    std::optional<std::string_view> first_column) const override {
    return base().default_values_insert(table, first_column);
  }
  std::string binary_order(std::string_view expression, std::string_view declared_type) const override {
    return base().binary_order(expression, declared_type);
  }
  bool normalizes_zoned_time() const override { return base().normalizes_zoned_time(); }
  std::string table_reference(const ObjectRef& ref) const override { return base().table_reference(ref); }
  std::string qualified_name(const ObjectRef& ref) const override { return base().qualified_name(ref); }

 private:
  // Fetched on each use rather than stored, so the class holds no state and does not depend on the
  // order in which statics are built.
  static const SqlDialect& base() { return partiql_dialect(); }
};

// Accepts text only when all of it is an unsigned decimal number that fits 64 bits.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing the end pointer refuses a number with something after it: "1.5" stops at the point
  // and "1e3" at the letter. A value too large for 64 bits comes back as an error code, so it
  // yields none instead of wrapping round.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

const SqlDialect& dynamo_dialect() {
  // Built on first use, which the language makes thread-safe, and kept until the program ends, so
  // callers may hold on to the reference.
  static const DynamoDialect dialect;
  return dialect;
}

// Works from the end of the statement backwards, so a LIMIT inside a string or earlier in the text
// is not mistaken for the paging clause.
std::optional<GridPaging> split_grid_paging(std::string_view statement) {
  std::vector<Token> tail;
  for (const Token& token : tokenize_sql(statement, Flavor::partiql)) {
    // Blanks and comments are skipped so that counting from the end meets only meaningful tokens.
    // Any other token after the clause, such as a closing semicolon, shifts the count and the
    // statement is left alone.
    if (token.kind == TokenKind::space || token.kind == TokenKind::comment) continue;
    tail.push_back(token);
  }
  // Counts from 1 for the last token. The subtraction is unsigned and would wrap on a short list,
  // so the size has to be tested before either lambda is called.
  const auto text = [&](std::size_t from_end) { return token_text(statement, tail[tail.size() - from_end]); };
  const auto number = [&](std::size_t from_end) {
    // The kind is tested first, so a quoted '10' is not taken for a number.
    return tail[tail.size() - from_end].kind == TokenKind::number ? whole_number(text(from_end)) : std::nullopt;
  };
  GridPaging paging;
  std::size_t clause = 0;
  // Five tokens are four for the clause and at least one for a statement before it. In SELECT *
  // FROM "t" LIMIT 50 OFFSET 100 the tokens from the end are 100, OFFSET, 50 and LIMIT, giving
  // limit 50 and offset 100.
  if (tail.size() >= 5 && sql_text::iequals(text(4), "LIMIT") && sql_text::iequals(text(2), "OFFSET") &&
      number(3) && number(1)) {
    paging.limit = *number(3);
    paging.offset = *number(1);
    clause = 4;
  } else if (tail.size() >= 3 && sql_text::iequals(text(2), "LIMIT") && number(1)) {
    // The offset keeps its default of 0 here, matching what limit_offset leaves out for a first
    // page.
    paging.limit = *number(1);
    // Remembers how many tokens from the end LIMIT stands, which is where the cut below is made.
    clause = 2;
  } else {
    return std::nullopt;
  }
  const std::uint64_t start = tail[tail.size() - clause].start;
  // Everything from LIMIT on is dropped, including a comment after the clause; a comment before it
  // stays in the statement.
  paging.statement = std::string(sql_text::trim_spaces(statement.substr(0, start)));
  return paging;
}

}  // namespace cv::dynamodb
