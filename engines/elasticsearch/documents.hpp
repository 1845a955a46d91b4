// Indices as document collections: the user's filter, sort and projection
// as a search body, offset pages inside the first 10,000 documents and
// search_after pages beyond them (in a point in time with the _shard_doc
// tiebreaker where the cluster has one, else with a sort whose values tell
// the documents at each seek apart), hits as document items, and
// imported rows as a bulk body. Nothing here sends a request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/document_store.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/records/grid.hpp"
#include "core/records/pages.hpp"
#include "core/records/session_info.hpp"
#include "engines/elasticsearch/catalog.hpp"
#include "engines/elasticsearch/replies.hpp"

namespace cv::elasticsearch {

inline constexpr std::uint64_t kMaxWindow = 10000;
inline constexpr std::uint32_t kMaxDocumentPage = 1000;
inline constexpr std::size_t kMaxDocumentText = 4194304;
// A point in time's id grows with the shards it covers; one beyond this is
// not carried in a cursor (the pages go on without a point in time).
inline constexpr std::size_t kMaxPitId = 65536;
inline constexpr std::size_t kMaxCursorText = 262144;
inline constexpr std::string_view kPitKeepAlive = "1m";

DocumentProfile es_document_profile();

// The value of a JSON text, or "The {noun} is not valid JSON: ..." (syntax).
Result<json::Value> parse_json_text(std::string_view text, std::string_view noun);
// {"match_all": {}}, the JSON clause, or a query_string query.
Result<json::Value> filter_query(std::string_view filter);

struct PageFrom {
  std::uint64_t offset = 0;
};
struct PageAfter {
  json::Value sort_values;
  // The document after the last one shown has the same sort values, so a
  // search after them would skip it (and every other document tied with it).
  bool tied = false;
  // The point in time the pages are read in; sort_values then end with the
  // last document's _shard_doc, so no two documents share them.
  std::optional<std::string> pit = std::nullopt;
};
using PagePosition = std::variant<PageFrom, PageAfter>;

// How a cluster opens, searches in and closes a point in time.
enum class PitDialect { none, elasticsearch, opensearch };
// Elasticsearch 7.10 and later, OpenSearch 2.4 and later; none for others.
PitDialect pit_dialect(bool opensearch, std::string_view version_number);

struct PitSearch {
  PitDialect dialect = PitDialect::none;
  std::string id;
};
// POST of this path opens a point in time on the index.
std::string open_pit_path(PitDialect dialect, std::string_view index);
// The id in the reply to the open ("id", or OpenSearch's "pit_id"); none
// when missing, empty or longer than kMaxPitId.
std::optional<std::string> opened_pit_id(const json::Value& reply);
// DELETE of the path with the body closes the point in time.
std::pair<std::string, json::Value> close_pit_request(const PitSearch& pit);
// A search in a point in time names no index in its path.
inline constexpr std::string_view kPitSearchPath = "/_search";

Result<PagePosition> read_page_cursor(const std::optional<std::string>& cursor);
// A limit of 0 counts as 1, above 1000 as 1000.
std::uint32_t page_size(std::uint32_t limit);
// Whether the page at `position` is the last inside the window whose next
// page seeks after its sort values: the pages from it on are read in a
// point in time where the cluster has one.
bool next_page_seeks(const FindRequest& request, const PagePosition& position);
// With `pit`, the body searches in it and the sort ends with _shard_doc.
Result<json::Value> build_search_body(const FindRequest& request, const PagePosition& position,
                                      const std::optional<PitSearch>& pit = std::nullopt);
// The refusal of a search in a point in time: one the cluster no longer
// has says so with the next step; any other error as it came.
AppError pit_search_error(AppError error);

// The page of a search reply: the first L hits as items and the cursor of
// the next page, if any. `pit`: the id the next page searches in (the
// reply's "pit_id" when it gives one).
DocumentPage documents_page(const json::Value& reply, const FindRequest& request, const PagePosition& position,
                            const FieldTypes& types, const std::optional<std::string>& pit = std::nullopt);
// The id a search in a point in time answered with, else `sent`.
std::string answered_pit_id(const json::Value& reply, const std::string& sent);
DocumentItem document_item(const json::Value& hit, std::string_view index, const FieldTypes& types);

Result<std::string> find_statement_text(const FindRequest& request);
std::vector<DocumentIndex> index_rows(const std::vector<CatIndexRow>& rows, const std::vector<AliasRow>& aliases);

// The document as compact JSON; it must be an object.
Result<std::string> read_document_text(std::string_view text);
// "index/id" split at the first "/"; both parts non-empty.
Result<std::pair<std::string, std::string>> split_document_key(std::string_view key);
// The refusal of a write to one document: a document that is no longer
// there (a 404 without an error type) or whose version moved on (a version
// conflict) is "The document changed or was deleted. Reload."; any other
// error as it came.
AppError document_write_error(AppError error);
// "if_seq_no=N&if_primary_term=M&" from a GET of the document, so that the
// write that follows fails when the document changes in between.
Result<std::string> version_conditions(const json::Value& document);
// A cell converted by the column's mapping type.
json::Value import_cell_value(std::string_view text, std::string_view data_type);
std::string bulk_import_body(std::string_view index, std::span<const ImportColumn> columns,
                             std::span<const ImportRow> rows);
// The accepted count, or "{} of {} documents were rejected: {}" (constraint).
Result<std::uint64_t> bulk_import_result(const json::Value& reply, std::size_t rows);

}  // namespace cv::elasticsearch
