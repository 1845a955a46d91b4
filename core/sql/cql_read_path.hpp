// How a Cassandra SELECT reads: one partition, several, a token range or
// the whole table, judged from its text and the table's partition key, with
// a sentence and a level for the interface. Nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/records/object_ref.hpp"
#include "core/sql/tokenizer.hpp"

namespace cv {

namespace json {
class Writer;
}

// In order of increasing concern; written as "good", "info", "caution".
enum class AdviceLevel : std::uint8_t { good, info, caution };

std::string_view advice_level_name(AdviceLevel level);

struct ReadAdvice {
  std::string message;
  ObjectRef object;
  std::vector<KeyRole> keys;
  AdviceLevel level = AdviceLevel::info;
};

// {"level","message","object","keys"}.
void write_json(json::Writer& w, const ReadAdvice& advice);

// How one predicate restricts its column.
enum class RestrictionClass : std::uint8_t { equality, in, other };

struct CqlRestriction {
  std::string column;
  RestrictionClass restriction = RestrictionClass::other;

  bool operator==(const CqlRestriction&) const = default;
};

// The name a token stands for: a word in ASCII lower case, a double-quoted
// name unquoted; none for any other token.
std::optional<std::string> cql_identifier(std::string_view text, const Token& token);

// The table a SELECT reads, as a table ObjectRef whose database is the
// keyspace (the statement's, else `current_keyspace`); none for another
// statement, a missing name, or no keyspace at all.
std::optional<ObjectRef> cql_select_target(std::string_view text,
                                           std::string_view current_keyspace);

// Appends the (column, class) entries of one WHERE predicate, given by its
// significant tokens, to `out`.
void record_cql_restriction(std::string_view text, std::span<const Token> predicate,
                            std::vector<CqlRestriction>& out);

// The advice on a SELECT of `table` with the key layout `keys`; none when
// the statement is not a SELECT.
std::optional<ReadAdvice> analyze_cql_read(std::string_view text, const ObjectRef& table,
                                           std::span<const KeyRole> keys);

}  // namespace cv
