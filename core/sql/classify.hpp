// The statement classifier: whether one statement writes, its kind, and the
// reason that makes it destructive. The read-only guard and the confirmation
// of destructive statements act on its answer, so where a statement cannot
// be read it counts as a write.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine_kind.hpp"
#include "core/sql/statement_kind.hpp"
#include "core/sql/tokenizer.hpp"

namespace cv {

struct StatementClass {
  bool writes = true;
  StatementKind kind = StatementKind::other;
  std::optional<DestructiveReason> destructive;

  bool operator==(const StatementClass&) const = default;
};

// `tokens` are the statement's significant tokens in order (at least one),
// with offsets into `script`. Pure and never fails: what it does not
// recognise is a write of kind other.
StatementClass classify_statement(std::string_view script, std::span<const Token> tokens,
                                  Flavor flavor);

// The rules of one language, as classify_statement chooses them by flavor.
// Same contract as classify_statement.
StatementClass classify_sql(std::string_view script, std::span<const Token> tokens, Flavor flavor);
StatementClass classify_mongodb(std::string_view script, std::span<const Token> tokens);
StatementClass classify_redis(std::string_view script, std::span<const Token> tokens);
StatementClass classify_query_dsl(std::string_view script, std::span<const Token> tokens);
StatementClass classify_cypher(std::string_view script, std::span<const Token> tokens);

// Every shell method call: a "." symbol, a word and "(" in a row, as the
// word's text and the position of the "(" token, in text order.
std::vector<std::pair<std::string_view, std::size_t>> method_call_names(
    std::string_view script, std::span<const Token> tokens);

}  // namespace cv
