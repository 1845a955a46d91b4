/*
 * Turns document view requests into PartiQL, and items, table descriptions and import rows into
 * the forms the view and the service use. Searches are validated piece by piece before they are
 * joined into one SELECT. Items and indexes are read straight from the service's JSON, and
 * imported rows become put requests once each has its key attributes. The functions share no state
 * and send nothing themselves.
 */
#include "engines/dynamodb/documents.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/dialect/sql_dialect.hpp"
#include "core/sql/grid_filter.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/text.hpp"
#include "engines/dynamodb/catalog.hpp"
#include "engines/dynamodb/item_codec.hpp"

namespace cv::dynamodb {
namespace {

// An empty piece would pass as well; select_list refuses those before asking.
bool plain_name(std::string_view piece) {
  return std::all_of(piece.begin(), piece.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The pieces of a projection between the commas outside brackets.
Result<std::string> select_list(std::string_view projection) {
  std::vector<std::string_view> pieces;
  int depth = 0;
  std::size_t from = 0;
  // Tokens rather than characters are examined, so a comma inside a quoted name or a string does
  // not split the list.
  for (const Token& token : tokenize_sql(projection, Flavor::partiql)) {
    const std::string_view text = token_text(projection, token);
    if (token.kind == TokenKind::open_paren || text == "[") ++depth;
    if (token.kind == TokenKind::close_paren || text == "]") --depth;
    // Only commas at depth 0 separate: a, f(b, c), d[0] gives three pieces.
    if (depth == 0 && token.kind == TokenKind::symbol && text == ",") {
      pieces.push_back(projection.substr(from, token.start - from));
      from = token.end;
    }
  }
  // The last piece has no comma after it. After a trailing comma it is empty, and so reported as
  // an error below.
  pieces.push_back(projection.substr(from));
  std::string out;
  for (std::string_view raw : pieces) {
    const std::string_view piece = sql_text::trim_spaces(raw);
    if (piece.empty()) {
      return std::unexpected(AppError::invalid_input("The projection has an empty name. Separate names with commas."));
    }
    if (!out.empty()) out += ", ";
    // Plain names are quoted so that a reserved word or a hyphen in one works as a name: pk,
    // order-id becomes "pk", "order-id". Anything else, such as a path, a star or an already
    // quoted name, goes through as typed.
    out += plain_name(piece) ? fmt::format("\"{}\"", piece) : std::string(piece);
  }
  return out;
}

}  // namespace

DocumentProfile dynamo_document_profile() {
  DocumentProfile p;
  p.language = "PartiQL";
  p.filter_example = R"("status" = 'paid' AND "total" >= 100)";
  p.projection_example = R"("pk", "email", "total")";
  p.text_format = "dynamodb_json";
  p.new_document = "{\n  \"pk\": { \"S\": \"\" }\n}";
  return p;
}

Result<std::string> find_statement_text(const FindRequest& request) {
  const SqlDialect& dialect = partiql_dialect();
  Result<std::optional<std::string>> projection = validate_filter(dialect, request.projection);
  if (!projection) return std::unexpected(std::move(projection.error()));
  std::string columns = "*";
  // With no projection, the star set above selects whole items.
  if (*projection) {
    Result<std::string> list = select_list(**projection);
    if (!list) return std::unexpected(std::move(list.error()));
    columns = std::move(*list);
  }
  std::string text = fmt::format("SELECT {} FROM {}", columns, quoted_table_name(request.object.name));
  Result<std::optional<std::string>> filter = validate_filter(dialect, request.filter);
  if (!filter) return std::unexpected(std::move(filter.error()));
  if (*filter) text += fmt::format(" WHERE {}", **filter);
  return text;
}

DocumentItem document_item(const json::Value& item, const std::vector<std::string>& key_names) {
  DocumentItem out;
  // An item without a usable key text gets an empty key instead of failing.
  out.key = item_key_text(item, key_names).value_or("");
  out.label = item_label(item, key_names);
  std::uint64_t size = 0;
  if (item.is_object()) {
    for (const json::Member& attribute : item.as_object()) size += attribute.key.size() + estimate_value_size(attribute.value);
  }
  out.size_bytes = size;
  out.text = item_text(item, key_names);
  // Text over the limit is dropped whole, since a cut document would no longer parse. The size and
  // the fields come from the item itself, so they are filled in either way.
  if (out.text.size() > kDocumentTextLimit) {
    out.text.clear();
    out.truncated = true;
  }
  out.fields = item_nodes(item, key_names, 262144, 32);
  return out;
}

std::vector<DocumentIndex> document_indexes(const json::Value& description) {
  std::vector<DocumentIndex> out;
  DocumentIndex primary;
  primary.name = "Primary key";
  primary.keys = key_schema_text(member(&description, "KeySchema"));
  // Only the primary entry is marked unique; secondary indexes may hold several items under the
  // same key.
  primary.unique = true;
  primary.size_bytes = json_integer(member(&description, "TableSizeBytes"));
  primary.props = {{"type", "table"}};
  out.push_back(std::move(primary));
  for (const auto& [label, entry_json] : secondary_index_list(description)) {
    const json::Value& index = *entry_json;
    DocumentIndex entry;
    const json::Value* name = member(&index, "IndexName");
    entry.name = name && name->is_string() ? name->as_string() : "";
    entry.keys = key_schema_text(member(&index, "KeySchema"));
    entry.size_bytes = json_integer(member(&index, "IndexSizeBytes"));
    entry.props = {{"type", std::string(label)}, {"projection", projection_text(index)}};
    // The status and the item count are added only when the description has them, so a missing one
    // leaves no empty entry.
    if (const json::Value* status = member(&index, "IndexStatus"); status && status->is_string()) {
      entry.props.emplace_back("status", status->as_string());
    }
    if (const auto items = json_integer(member(&index, "ItemCount"))) entry.props.emplace_back("items", std::to_string(*items));
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<json::Value>> import_requests(std::span<const ImportColumn> columns,
                                                 std::span<const ImportRow> rows,
                                                 const std::vector<std::string>& key_names) {
  std::vector<json::Value> out;
  out.reserve(rows.size());
  for (const ImportRow& row : rows) {
    json::Value item = json::Value::object();
    // The shorter length bounds the loop: surplus cells are ignored, and columns without a cell
    // are left out of the item.
    for (std::size_t i = 0; i < std::min(row.size(), columns.size()); ++i) {
      // An absent cell leaves the attribute out altogether, which differs from storing a null.
      if (!row[i]) continue;
      auto value = attribute_from_import_cell(columns[i].type_name, *row[i]);
      if (!value) return std::unexpected(AppError::invalid_input(fmt::format("{}: {}", columns[i].name, value.error())));
      item.add(columns[i].name, std::move(*value));
    }
    // Checked after the cells are added, so a key column whose cell was absent is caught too. One
    // failing row ends the whole conversion and no requests are returned.
    for (const std::string& key : key_names) {
      if (!item.find(key)) {
        return std::unexpected(AppError::invalid_input(fmt::format("Every item needs its key attribute `{}`.", key)));
      }
    }
    json::Value put = json::Value::object();
    put.add("Item", std::move(item));
    json::Value request = json::Value::object();
    request.add("PutRequest", std::move(put));
    out.push_back(std::move(request));
  }
  return out;
}

std::chrono::milliseconds unprocessed_wait(int attempt, std::int64_t wall_clock_nanos) {
  // The attempt must not be negative, as it is a shift count. Capping it at 6 keeps the shift
  // small, and the result stops at 2000 ms: attempt 1 gives 100, attempt 5 gives 1600, and attempt
  // 6 would give 3200 but is held to 2000.
  const std::int64_t base = std::min<std::int64_t>(std::int64_t{50} << std::min(attempt, 6), 2000);
  const std::int64_t half = base / 2;
  // Half the wait is fixed and the rest varies with the clock, so clients that were held back
  // together spread out. Attempt 2 has a base of 200; with 1234 nanoseconds the jitter is 1234 %
  // 101 = 22 and the wait 122 ms.
  const std::int64_t jitter = wall_clock_nanos < 0 ? 0 : wall_clock_nanos % (half + 1);
  return std::chrono::milliseconds(half + jitter);
}

}  // namespace cv::dynamodb
