// The classifier's entry: each query language has its own rule table.
#include "core/sql/classify.hpp"

namespace cv {

StatementClass classify_statement(std::string_view script, std::span<const Token> tokens,
                                  Flavor flavor) {
  switch (flavor) {
    case Flavor::mongodb:
      return classify_mongodb(script, tokens);
    case Flavor::redis:
      return classify_redis(script, tokens);
    case Flavor::query_dsl:
      return classify_query_dsl(script, tokens);
    case Flavor::cypher:
      return classify_cypher(script, tokens);
    default:
      return classify_sql(script, tokens, flavor);
  }
}

}  // namespace cv
