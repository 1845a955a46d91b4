// The document store of a Neo4j session: pages of a label's nodes or a
// relationship type's relationships, their counts and indexes. The graph
// is changed with Cypher in the editor, never from here.
#include <chrono>

#include <fmt/format.h>

#include "core/dialect/white_space.hpp"
#include "engines/neo4j/catalog.hpp"
#include "engines/neo4j/documents.hpp"
#include "engines/neo4j/session.hpp"
#include "engines/neo4j/values.hpp"

namespace cv::neo4j {

namespace {

AppError graph_is_read_only() { return AppError::unsupported(std::string(kGraphIsReadOnly)); }

// Wraps the number as decimal text under the "Integer" tag, so 51 goes out as "51" and a large
// 64-bit value keeps all its digits.
json::Value integer_value(std::uint64_t n) { return make_tagged_value("Integer", json::Value(fmt::format("{}", n))); }

}  // namespace

DocumentProfile Neo4jSession::profile() const { return cypher_document_profile(); }

// Fetches one page by asking for one row more than it shows. Unsorted pages continue by offset.
// Sorted pages continue from the key and sort values of the last row shown, which the cursor
// carries to the next call.
Result<DocumentPage> Neo4jSession::find(const FindRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  Result<PageCursor> cursor = decode_page_cursor(request.cursor);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  const std::uint32_t page_size = document_page_size(request.limit);
  // A sort made only of white space counts as no sort, which also selects the plain offset cursor
  // below.
  const bool has_sort = !trim_unicode_white_space(request.sort).empty();
  const std::vector<SortItem> keys = parse_sort_items(request.sort);
  std::optional<SeekCondition> seek;
  // Seeking needs both a sort and a cursor that holds a last row. The first page of a sorted view
  // has no such row and goes by offset.
  if (has_sort && cursor->after) seek = seek_predicate(keys, cursor->after->first, cursor->after->second);
  Result<std::string> statement = build_find_query(request, "$skip", "$limit",
                                                   seek ? std::optional<std::string>(seek->text) : std::nullopt, has_sort);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // The seek text was copied into the statement above, so its parameters can be moved out here.
  // The optional still holds a value after the move, which the skip below relies on.
  json::Value parameters = seek ? std::move(seek->parameters) : json::Value::object();
  // The seek predicate already starts past the last row shown. Skipping the offset as well would
  // drop rows that were never displayed.
  parameters.add("skip", integer_value(seek ? 0 : cursor->offset));
  // The extra row only tells whether another page exists. With a page size of 50 the query asks
  // for 51: if 51 come back, 50 are kept and a next cursor is set; with 50 or fewer the cursor
  // stays unset.
  parameters.add("limit", integer_value(std::uint64_t{page_size} + 1));
  Result<QueryApiReply> reply = client_->run_statement(request.object.database, *statement, std::move(parameters));
  if (!reply) return std::unexpected(std::move(reply.error()));
  DocumentPage page;
  const std::size_t kept = std::min<std::size_t>(page_size, reply->rows.size());
  for (std::size_t i = 0; i < kept; ++i) page.documents.push_back(document_item(request.object, reply->rows[i]));
  if (reply->rows.size() > page_size) {
    // The offset advances for sorted pages too, from 100 to 150 at 50 a page, because
    // find_statement builds its text from the offset alone.
    const std::uint64_t next = cursor->offset + page_size;
    if (!has_sort) {
      page.next = fmt::format("{}", next);
    } else {
      // The last row kept, not the extra one: continuing after the extra row would leave it out of
      // both pages.
      const json::Value& last = reply->rows[kept - 1];
      json::Value sort_key = json::Value::array();
      // Sort values are read from the third column, a tagged list whose items sit under "_value".
      // If the column is absent or shaped otherwise, the cursor carries an empty array.
      if (last.as_array().size() >= 3) {
        const json::Value* list = last.as_array()[2].is_object() ? last.as_array()[2].find("_value") : nullptr;
        if (list != nullptr && list->is_array()) sort_key = *list;
      }
      page.next = encode_seek_cursor(next, page.documents.back().key, sort_key);
    }
  }
  page.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return page;
}

// A blank filter takes the label or type count from the catalog helper; any other filter is
// counted by a query of its own.
Result<RowCount> Neo4jSession::count(const ObjectRef& object, std::string_view filter) {
  const std::string_view text = trim_unicode_white_space(filter);
  std::optional<std::uint64_t> counted;
  if (text.empty()) {
    Result<std::optional<std::uint64_t>> total = count_label_or_type(*client_, object);
    if (!total) return std::unexpected(std::move(total.error()));
    counted = *total;
  } else {
    Result<std::string> head = match_clause(object);
    if (!head) return std::unexpected(std::move(head.error()));
    // The filter is pasted into the statement as text, so it has to be one expression before it
    // may follow WHERE.
    CV_TRY(check_single_expression(text, "filter"));
    Result<std::vector<json::Value>> rows =
        run_catalog_query(*client_, object.database, fmt::format("{} WHERE {} RETURN count(n)", *head, text));
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!rows->empty() && !rows->front().as_array().empty()) {
      // A negative or non-integer result leaves the count unset, which ends as the unknown count
      // below.
      if (const std::optional<std::int64_t> n = value_as_integer(rows->front().as_array()[0]); n && *n >= 0) {
        counted = static_cast<std::uint64_t>(*n);
      }
    }
  }
  // Without a count from the server the view shows none rather than a guess.
  if (!counted) return RowCount{0, false};
  return RowCount{static_cast<std::int64_t>(*counted), true};
}

Result<std::vector<DocumentIndex>> Neo4jSession::indexes(const ObjectRef& object) {
  Result<std::vector<IndexOrConstraint>> entries = indexes_for_object(*client_, object);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<DocumentIndex> out;
  for (const IndexOrConstraint& entry : *entries) {
    DocumentIndex index;
    index.name = entry.name;
    index.keys = fmt::format("({})", fmt::join(entry.properties, ", "));
    // An index that backs a constraint need not say so in its type, so having an owning constraint
    // also marks it unique.
    index.unique = entry.type.find("UNIQUENESS") != std::string::npos || entry.owning_constraint.has_value();
    index.props.emplace_back("type", entry.type);
    if (entry.state) index.props.emplace_back("state", *entry.state);
    if (entry.is_constraint) index.props.emplace_back("constraint", "yes");
    out.push_back(std::move(index));
  }
  return out;
}

Result<std::string> Neo4jSession::insert(const ObjectRef&, std::string_view) {
  return std::unexpected(graph_is_read_only());
}
Result<void> Neo4jSession::replace(const ObjectRef&, std::string_view, std::string_view) {
  return std::unexpected(graph_is_read_only());
}
Result<void> Neo4jSession::remove(const ObjectRef&, std::string_view) { return std::unexpected(graph_is_read_only()); }

// Gives the page's query as text that can be read and run alone: skip and limit are written as
// literals, the limit is the page size without the extra row, and the position comes from the
// offset even where find would seek.
Result<std::string> Neo4jSession::find_statement(const FindRequest& request) {
  Result<PageCursor> cursor = decode_page_cursor(request.cursor);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  Result<std::string> statement = build_find_query(request, fmt::format("{}", cursor->offset),
                                                   fmt::format("{}", document_page_size(request.limit)),
                                                   std::nullopt, false);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return *statement + ";";
}

// Creates one node per row, batch by batch. Each batch is a separate request, so a failure leaves
// the nodes of earlier batches in the graph.
Result<std::uint64_t> Neo4jSession::import_rows(const ObjectRef& object, std::span<const ImportColumn> columns,
                                                std::span<const ImportRow> rows) {
  if (object.kind != ObjectKind::table) {
    return std::unexpected(AppError::unsupported("Rows can be imported as nodes of a label only."));
  }
  if (read_only_) return std::unexpected(AppError::permission("This connection is read-only."));
  // Only the label is part of the text, quoted by cypher_name; the values travel in $rows. One
  // statement therefore serves all batches, and each map becomes the full property set of its
  // node.
  const std::string statement = fmt::format("UNWIND $rows AS row CREATE (n:{}) SET n = row", cypher_name(object.name));
  std::uint64_t created = 0;
  // Earlier batches are committed by the server; the error says how many.
  const auto failed = [&](AppError error) {
    return std::unexpected(std::move(error).with_detail(fmt::format("{} nodes were created before this error.", created)));
  };
  // If the batch size were 100, 250 rows would go as 0 to 99, 100 to 199 and 200 to 249. No rows
  // means no request and a result of 0.
  for (std::size_t start = 0; start < rows.size(); start += kImportBatchRows) {
    const std::size_t end = std::min(rows.size(), start + kImportBatchRows);
    json::Value batch = json::Value::array();
    for (std::size_t r = start; r < end; ++r) {
      json::Value properties = json::Value::object();
      // A row shorter than the column list leaves the remaining properties off its node, and cells
      // beyond the last column are ignored.
      const std::size_t cells = std::min(rows[r].size(), columns.size());
      for (std::size_t c = 0; c < cells; ++c) {
        std::variant<json::Value, std::string> value = typed_import_value(columns[c].type_name, rows[r][c]);
        // The string alternative is a conversion error. Returning here drops the whole current
        // batch, which has not been sent yet, so the number reported covers earlier batches only.
        if (auto* message = std::get_if<std::string>(&value)) {
          return failed(AppError::invalid_input(fmt::format("{} {}", columns[c].name, *message)));
        }
        properties.add(columns[c].name, std::move(std::get<json::Value>(value)));
      }
      batch.push(make_tagged_value("Map", std::move(properties)));
    }
    QueryRequest query;
    query.database = object.database;
    query.statement = statement;
    query.parameters.add("rows", make_tagged_value("List", std::move(batch)));
    query.write = true;
    Result<QueryApiReply> reply = client_->send_query(query, false);
    if (!reply) return failed(std::move(reply.error()));
    std::optional<std::int64_t> counted;
    if (reply->counters) {
      if (const json::Value* n = reply->counters->find("nodesCreated"); n != nullptr && n->type() == json::Type::integer) {
        counted = n->as_int();
      }
    }
    // Without a usable nodesCreated counter, a batch that succeeded counts as its number of rows,
    // since the statement creates one node for each.
    created += counted && *counted >= 0 ? static_cast<std::uint64_t>(*counted) : end - start;
  }
  return created;
}

}  // namespace cv::neo4j
