// The DynamoDB session's dialect: PartiQL's forms, except that a grid page
// is written as a LIMIT and OFFSET clause the session reads itself.
// DynamoDB's PartiQL has no such clause; the session takes it off before
// the statement goes out and pages with Limit and NextToken instead, so a
// grid page reads the items it shows and not the whole table. Grid pages
// keep the service's order: DynamoDB sorts only within one partition key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/dialect/sql_dialect.hpp"

namespace cv::dynamodb {

const SqlDialect& dynamo_dialect();

// A statement with the paging clause that dynamo_dialect() wrote, taken
// apart: the statement as the service reads it, and the rows wanted.
struct GridPaging {
  std::string statement;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

// The paging of a statement that ends in "LIMIT n" or "LIMIT n OFFSET m"
// (words in any case, comments and blanks around them allowed); none for
// any other statement, which is sent as it is.
std::optional<GridPaging> split_grid_paging(std::string_view statement);

}  // namespace cv::dynamodb
