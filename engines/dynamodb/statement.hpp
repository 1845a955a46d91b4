// The ExecuteStatement request and reply in their JSON form, and how many
// items each request of a page asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/transfer/document_batch.hpp"

namespace cv::dynamodb {

// The largest Limit one request asks for.
inline constexpr std::uint32_t kMaxRequestItems = 1000;

// Keys in the service's order, each only when it applies: Statement,
// Parameters (when any), NextToken, Limit.
std::string execute_statement_body(std::string_view statement,
                                   const std::vector<json::Value>& parameters,
                                   const std::optional<std::string>& next_token,
                                   std::optional<std::uint32_t> limit);

struct StatementReply {
  std::vector<json::Value> items;
  // Absent when the result ends here.
  std::optional<std::string> next_token;
};

// The object elements of "Items" in order; a NextToken continues only when
// it is a non-empty string.
StatementReply read_statement_reply(json::Value reply);

inline constexpr std::string_view kNoItemsList =
    "DynamoDB answered ExecuteStatement without a list of items.";
// A page that names a page already asked for (the one it answers or an
// earlier one) would have the pages asked for again without end, whatever
// it holds; kind server.
inline constexpr std::string_view kSamePageAgain = "DynamoDB answered with the page it was asked for again.";

// A reply read in one pass, each item straight into the cells of its row
// (attributes in the reply's order, no value tree of the items): the pages
// of an export. Errors, kind server: invalid_json_message for text that is
// not JSON; kNoItemsList for a reply that is not an object or whose
// "Items" is not a list, since it would read as an empty last page.
struct StatementRows {
  std::vector<FlatDocument> items;
  std::optional<std::string> next_token;
};
Result<StatementRows> read_statement_rows(std::string_view text, const CellLimits& limits);

// The Limit of the next request: what is still wanted, at most 1000, and 1
// when nothing remains.
std::uint32_t next_request_limit(std::uint64_t wanted, std::uint64_t collected);

// A grid pads each item with a null cell per attribute it lacks, so it
// holds at most eight cells per attribute the items brought (each took ten
// bytes or more of a reply), or this floor.
inline constexpr std::size_t kMinGridCells = std::size_t{1} << 18;
bool grid_fits(std::size_t rows, std::size_t columns, std::size_t attributes);
// "The items have too many distinct attributes to show as one table.",
// kind invalid_input.
AppError grid_too_large();

// Item rows as a grid: a column per attribute name in order of first
// sight, typed by the type of its first cell; a missing attribute is a
// null cell. Attributes keep the reply's order. A grid past grid_fits is
// grid_too_large().
Result<ResultPage> items_page(std::vector<FlatDocument> items);

}  // namespace cv::dynamodb
