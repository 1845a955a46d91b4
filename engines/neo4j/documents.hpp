// Labels and relationship types as document collections: the user's Cypher
// filter, projection and sort checked and built into one query, and page
// cursors that continue by offset, or after the last row by its sort key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/records/grid.hpp"
#include "core/records/object_ref.hpp"
#include "core/records/pages.hpp"
#include "core/records/session_info.hpp"

namespace cv::neo4j {

inline constexpr std::size_t kDocumentTextLimit = 4'194'304;
inline constexpr std::uint64_t kFieldTextLimit = 262'144;
// The one answer to every write the documents view could ask for.
inline constexpr std::string_view kGraphIsReadOnly = "Change the graph with Cypher in the editor.";

DocumentProfile cypher_document_profile();

// One expression, without clause words, comments or ";".
Result<void> check_single_expression(std::string_view text, std::string_view field);
// The items between commas outside brackets, strings and quoted names.
std::vector<std::string> split_top_level_items(std::string_view text);

struct SortItem {
  std::string expression;
  bool descending = false;
  bool operator==(const SortItem&) const = default;
};
std::vector<SortItem> parse_sort_items(std::string_view sort);

// "MATCH (n:Label)" or "MATCH (a)-[n:TYPE]->(b)".
Result<std::string> match_clause(const ObjectRef& object);

// "{e} IS :: {type} NOT NULL" for every type, joined with " OR ", or "false".
std::string type_disjunction(std::string_view expression, const std::vector<std::vector<std::string_view>>& groups);

Result<std::string> build_find_query(const FindRequest& request, std::string_view skip, std::string_view limit,
                                     const std::optional<std::string>& extra, bool with_sort_key);

struct PageCursor {
  std::uint64_t offset = 0;
  std::optional<std::pair<std::string, json::Value>> after;  // element id, sort key values
};
Result<PageCursor> decode_page_cursor(const std::optional<std::string>& cursor);
std::string encode_seek_cursor(std::uint64_t offset, std::string_view element_id, const json::Value& keys);

// The condition that keeps the rows after the remembered one, with its
// parameters; none when a remembered value cannot be compared in Cypher.
struct SeekCondition {
  std::string text;
  json::Value parameters = json::Value::object();
};
std::optional<SeekCondition> seek_predicate(const std::vector<SortItem>& keys, std::string_view element_id,
                                            const json::Value& values);

std::uint32_t document_page_size(std::uint32_t limit);

// A row of id, doc (and sort key) as a document of the collection.
DocumentItem document_item(const ObjectRef& object, const json::Value& row);

}  // namespace cv::neo4j
