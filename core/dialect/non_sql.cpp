// The dialects of the engines whose language is not classic SQL: MongoDB
// shell statements, DynamoDB PartiQL, Cassandra and ScyllaDB CQL,
// Elasticsearch requests, Neo4j Cypher and Redis-family commands. Where a
// form means nothing in the language, the first argument comes back as given.
#include <string>

#include <fmt/format.h>

#include "core/dialect/cql_literal.hpp"
#include "core/dialect/forms.hpp"
#include "core/dialect/partiql_value.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/dialect/white_space.hpp"
#include "core/records/object_ref.hpp"
#include "core/sql/type_names.hpp"

namespace cv {

namespace {

// clang-format off
constexpr std::array<std::string_view, 24> kPartiqlReserved = {
    "and", "as", "between", "by", "delete", "exists", "false", "from", "in", "insert", "into", "is",
    "missing", "not", "null", "or", "order", "remove", "select", "set", "true", "update", "value",
    "where",
};
// clang-format on
static_assert(is_valid_reserved_list(kPartiqlReserved));

// clang-format off
constexpr std::array<std::string_view, 61> kCqlReserved = {
    "add", "allow", "alter", "and", "apply", "asc", "authorize", "batch", "begin", "by",
    "columnfamily", "create", "delete", "desc", "describe", "drop", "entries", "execute", "from",
    "full", "grant", "if", "in", "index", "infinity", "insert", "into", "is", "keyspace", "limit",
    "materialized", "mbean", "mbeans", "modify", "nan", "norecursive", "not", "null", "of", "on",
    "or", "order", "primary", "rename", "replace", "revoke", "schema", "select", "set", "table",
    "to", "token", "truncate", "unlogged", "unset", "update", "use", "using", "view", "where",
    "with",
};
// clang-format on
static_assert(is_valid_reserved_list(kCqlReserved));

// clang-format off
constexpr std::array<std::string_view, 40> kCypherReserved = {
    "all", "and", "as", "asc", "by", "call", "case", "create", "delete", "desc", "detach",
    "distinct", "else", "end", "exists", "false", "foreach", "in", "is", "limit", "match", "merge",
    "not", "null", "optional", "or", "order", "remove", "return", "set", "skip", "then", "true",
    "union", "unwind", "when", "where", "with", "xor", "yield",
};
// clang-format on
static_assert(is_valid_reserved_list(kCypherReserved));

// Leading-character test for PartiQL and Cypher names: a digit may follow but not lead, so `a1`
// can stay bare while `1a` is quoted.
constexpr bool letter_or_underscore(char c) { return dialect_text::letter(c) || c == '_'; }
// The MongoDB check builds on this one too and adds `$`, so a change here affects three languages.
constexpr bool word_char(char c) {
  return dialect_text::letter(c) || dialect_text::digit(c) || c == '_';
}
// CQL folds an unquoted name to lower case, so a capital has to force quotes: `Users` left bare
// would mean `users`. An underscore may follow but not lead, so `_id` is quoted and `user_id` is
// not.
constexpr bool cql_first_char(char c) { return dialect_text::lower(c); }
constexpr bool cql_other_char(char c) {
  return dialect_text::lower(c) || dialect_text::digit(c) || c == '_';
}

// The first predicate judges the leading character and the second the rest. They have the same
// signature, so swapping them would still compile.
constexpr IdentifierRules kPartiqlRules{letter_or_underscore, word_char, kPartiqlReserved};
constexpr IdentifierRules kCqlRules{cql_first_char, cql_other_char, kCqlReserved};
constexpr IdentifierRules kCypherRules{letter_or_underscore, word_char, kCypherReserved};

// An empty database becomes nullopt rather than an empty string, so callers can tell that there is
// no qualifier to write.
std::optional<std::string> nonempty_database(const ObjectRef& ref) {
  if (ref.database.empty()) return std::nullopt;
  return ref.database;
}

// Empty text gives false, so the callers test for an empty name themselves.
bool contains_any_of(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// A collection whose name is no plain property of `db`, or is shadowed by a
// shell method, is reached through db.getCollection.
bool needs_quoting_mongo(std::string_view name) {
  // `$` is allowed in both places, as in a JavaScript property name, but a digit only after the
  // first character: `2024_logs` cannot be written as `db.2024_logs`.
  constexpr auto first = [](char c) { return dialect_text::letter(c) || c == '_' || c == '$'; };
  constexpr auto other = [](char c) { return word_char(c) || c == '$'; };
  // The empty test must come first, because front() on an empty view is undefined.
  if (name.empty() || !first(name.front())) return true;
  for (char c : name.substr(1)) {
    if (!other(c)) return true;
  }
  return dialect_text::equals_any(
      name, {"getName", "aggregate", "runCommand", "getSiblingDB", "getCollection"});
}

// The name goes in as a JSON string, which the shell reads as an ordinary argument: `my logs`
// gives `db.getCollection("my logs")`.
std::string mongo_collection_call(std::string_view name) {
  return fmt::format("db.getCollection({})", quote_identifier_json(name));
}

// What the query languages without SQL share unless they say otherwise:
// values are not cast, no type serves as a key, a contains filter is the
// field itself, names have no namespace and statements take no LIMIT.
class NonSqlDialect : public SqlDialect {
 public:
  // CQL and Cypher replace this with a real conversion; the other dialects here use the column as
  // it stands.
  std::string cast_to_text(std::string_view expression) const override {
    return std::string(expression);
  }
  // PartiQL and CQL override this with checks of the type. For the rest, no column can identify a
  // row, whatever its type.
  bool is_key_type(std::string_view /*declared_type*/) const override { return false; }
  // The search text is dropped, so the result does not filter by itself. Elasticsearch and Redis
  // keep this form.
  std::string contains_filter(std::string_view column, std::string_view /*value*/) const override {
    return std::string(column);
  }
  // Kept by PartiQL, Elasticsearch and Redis; the other three report the database when there is
  // one.
  std::optional<std::string> object_namespace(const ObjectRef& /*ref*/) const override {
    return std::nullopt;
  }
  // Both numbers are dropped without a trace, so paging for the dialects that keep this form
  // (PartiQL, Elasticsearch and Redis) has to happen outside the statement's text.
  std::string limit_offset(std::string_view statement, bool /*ordered*/, std::uint64_t /*offset*/,
                           std::uint64_t /*limit*/) const override {
    return std::string(statement);
  }
};

// Writes chains of shell calls that start at `db`. table_reference goes through db.getCollection
// whatever the name, while qualified_name prefers the short property form when needs_quoting_mongo
// allows it: `orders` gives `db.getCollection("orders")` from the first and `db.orders` from the
// second. Names and strings share one JSON quoting.
class MongoDialect final : public NonSqlDialect {
 public:
  Flavor flavor() const override { return Flavor::mongodb; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_json(name);
  }
  bool needs_quoting(std::string_view name) const override { return needs_quoting_mongo(name); }
  std::string string_literal(std::string_view text) const override {
    return quote_identifier_json(text);
  }
  // Shell text has no bind marker, so `null` holds the place of a value and the expression still
  // parses.
  std::string typed_placeholder(std::size_t /*position*/,
                                std::string_view /*declared_type*/) const override {
    return "null";
  }
  // The doubled braces are fmt's escape for literal ones. Column `name` and value `/abc/` give `{
  // name: /abc/ }`; neither is quoted here, so both must arrive in shell syntax.
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    return fmt::format("{{ {}: {} }}", column, value);
  }
  std::optional<std::string> object_namespace(const ObjectRef& ref) const override {
    return nonempty_database(ref);
  }
  // The calls are appended to the text, so the statement must end in an expression that yields a
  // cursor, without a semicolon. Offset 40 and limit 20 add `.skip(40).limit(20)`. MongoDB takes a
  // limit of 0 as no limit.
  std::string limit_offset(std::string_view statement, bool /*ordered*/, std::uint64_t offset,
                           std::uint64_t limit) const override {
    if (offset == 0) return fmt::format("{}.limit({})", statement, limit);
    return fmt::format("{}.skip({}).limit({})", statement, offset, limit);
  }
  std::string placeholder(std::size_t /*position*/) const override { return "null"; }
  // An operation that fails inside a MongoDB transaction aborts all of it, so the work cannot go
  // on from that point.
  bool error_aborts_transaction() const override { return true; }
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("BinData(0, \"{}\")", hex);
  }
  std::string_view boolean_literal(bool value) const override { return value ? "true" : "false"; }
  // The database is left out: `db` is the session's current database, which must be the right one
  // before the text runs.
  std::string table_reference(const ObjectRef& ref) const override {
    return mongo_collection_call(ref.name);
  }
  // As a property, `order-items` would read as a subtraction, so it becomes
  // `db.getCollection("order-items")`.
  std::string qualified_name(const ObjectRef& ref) const override {
    if (needs_quoting(ref.name)) return mongo_collection_call(ref.name);
    return fmt::format("db.{}", ref.name);
  }
};

// A DynamoDB value carries its own type, so the declared type, the text and the kind the cell was
// read as go together to the helpers that build parameters and literals. Names are written in
// double quotes, without a namespace, and the statement gets no limit.
class PartiqlDialect final : public NonSqlDialect {
 public:
  Flavor flavor() const override { return Flavor::partiql; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_double(name);
  }
  bool needs_quoting(std::string_view name) const override {
    return needs_quoting_by_rules(name, kPartiqlRules);
  }
  std::string string_literal(std::string_view text) const override {
    return string_literal_single(text);
  }
  std::string typed_placeholder(std::size_t /*position*/,
                                std::string_view /*declared_type*/) const override {
    return "?";
  }
  std::optional<std::string> typed_parameter(std::string_view declared_type, std::string_view value,
                                             std::optional<CellKind> read_as) const override {
    return partiql_typed_parameter(declared_type, value, read_as);
  }
  std::optional<std::string> value_literal(std::string_view declared_type, std::string_view value,
                                           std::optional<CellKind> read_as) const override {
    return partiql_value_literal(declared_type, value, read_as);
  }
  // Bytes can travel as a parameter but have no written form in a statement, so a value whose
  // parameter would hold bytes is reported as having no literal.
  bool has_no_literal(std::string_view declared_type, std::string_view value,
                      std::optional<CellKind> read_as) const override {
    return partiql_parameter_holds_bytes(declared_type, value, read_as);
  }
  // Only the scalar attribute types (binary, number, string) can be keys.
  bool is_key_type(std::string_view declared_type) const override {
    // Whole names are compared, so the set types `SS`, `NS` and `BS` do not pass.
    return dialect_text::equals_any(declared_type, {"B", "N", "S"});
  }
  // DynamoDB's contains is a case-sensitive test for a substring, so the value needs no wildcards;
  // a `%` in it would be searched for as a character.
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    return fmt::format("contains({}, {})", column, value);
  }
  std::string placeholder(std::size_t /*position*/) const override { return "?"; }
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("'{}'", hex);
  }
  std::string_view boolean_literal(bool value) const override { return value ? "true" : "false"; }
  // DynamoDB's INSERT takes a single item, so several rows need several statements.
  std::size_t max_insert_rows() const override { return 1; }
};

// The one dialect here with state: value_literal reads `user_types_`. The shared instance from
// cql_dialect() leaves it default-constructed, so a session with types of its own needs an
// instance from make_cql_dialect.
class CqlDialect final : public NonSqlDialect {
 public:
  CqlDialect() = default;
  explicit CqlDialect(CqlUserTypes user_types) : user_types_(std::move(user_types)) {}
  Flavor flavor() const override { return Flavor::cql; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_double(name);
  }
  bool needs_quoting(std::string_view name) const override {
    return needs_quoting_by_rules(name, kCqlRules);
  }
  std::string string_literal(std::string_view text) const override {
    return string_literal_single(text);
  }
  std::string typed_placeholder(std::size_t /*position*/,
                                std::string_view /*declared_type*/) const override {
    return "?";
  }
  // The declared type and the session's user types settle the form of the literal; how the cell
  // was read is ignored, unlike in PartiQL.
  std::optional<std::string> value_literal(std::string_view declared_type, std::string_view value,
                                           std::optional<CellKind> /*read_as*/) const override {
    return cql_value_literal(declared_type, value, user_types_);
  }
  std::string cast_to_text(std::string_view expression) const override {
    return fmt::format("CAST({} AS text)", expression);
  }
  // Collections, tuples, vectors, durations and counters do not compare for
  // equality in a WHERE clause. The base is not cut at "<".
  bool is_key_type(std::string_view declared_type) const override {
    const std::string base = lower_base_type_name(declared_type);
    // The shortest refused names, `set` and `map`, have three letters, so anything shorter cannot
    // match and counts as a key, an empty type included.
    if (base.size() < 3) return true;
    // Matched by prefix because the type arguments are still attached: `map<text, int>` begins
    // with `map`, and a `frozen<...>` type is refused whatever it wraps.
    if (dialect_text::starts_with_any(base, {"list", "set", "map", "frozen", "tuple"}))
      return false;
    return !dialect_text::equals_any(base, {"vector", "duration", "counter"});
  }
  // No wildcard is added, so the value has to bring its own `%`.
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    return fmt::format("{} LIKE {}", column, value);
  }
  std::optional<std::string> object_namespace(const ObjectRef& ref) const override {
    return nonempty_database(ref);
  }
  // CQL has no OFFSET: the skipped rows are read too and dropped by the page
  // reader. A filtered read must allow filtering to run at all.
  std::string limit_offset(std::string_view statement, bool /*ordered*/, std::uint64_t offset,
                           std::uint64_t limit) const override {
    // This is a plain text match: the statement must spell WHERE in capitals with a space on each
    // side, or the filter goes unnoticed and ALLOW FILTERING is left out.
    const bool filtered = statement.find(" WHERE ") != std::string_view::npos;
    // A page of 10 rows after the first 20 asks for LIMIT 30. ALLOW FILTERING has to close the
    // statement, after the limit. The sum is unsigned 64-bit and wraps if it passes the top of
    // that range.
    return fmt::format("{} LIMIT {}{}", statement, offset + limit,
                       filtered ? " ALLOW FILTERING" : "");
  }
  std::string placeholder(std::size_t /*position*/) const override { return "?"; }
  // A batch stands in for a transaction. It accepts INSERT, UPDATE and DELETE but no SELECT, so
  // nothing can be read between BEGIN BATCH and this.
  std::string_view commit_statement() const override { return "APPLY BATCH"; }
  std::string_view begin_statement() const override { return "BEGIN BATCH"; }
  // Belongs with limit_offset: as long as that adds the offset to the limit, this must stay true,
  // or a page would start with the rows it should skip.
  bool emulates_offset() const override { return true; }
  // CQL orders rows only by clustering columns within a partition, so a sort by an arbitrary
  // column is not on offer.
  bool can_sort() const override { return false; }
  // A CQL blob constant is written without quotes, which would make it text: `0aff` gives
  // `0x0aff`.
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("0x{}", hex);
  }
  std::string_view boolean_literal(bool value) const override { return value ? "true" : "false"; }
  // A CQL INSERT has one VALUES tuple, so each row takes its own statement.
  std::size_t max_insert_rows() const override { return 1; }

 private:
  // The session's user-defined types, for the JSON its previews write.
  CqlUserTypes user_types_;
};

// A request is a path with a JSON body, so strings are JSON strings and a table reference is a
// path: index `logs` gives `/logs`. The name goes into the path without escaping, so a caller must
// consult needs_quoting first if it can hold special characters.
class QueryDslDialect final : public NonSqlDialect {
 public:
  Flavor flavor() const override { return Flavor::query_dsl; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_json(name);
  }
  // An index name with these characters would break the request path.
  bool needs_quoting(std::string_view name) const override {
    // A comma separates index names in a path, so `a,b` would address two indices, and a slash
    // would begin a new path segment.
    return name.empty() || contains_unicode_white_space(name) || contains_any_of(name, "\",/\\");
  }
  std::string string_literal(std::string_view text) const override {
    return quote_identifier_json(text);
  }
  // `null` is a complete JSON value, so a body with an open place in it still parses.
  std::string typed_placeholder(std::size_t /*position*/,
                                std::string_view /*declared_type*/) const override {
    return "null";
  }
  std::string placeholder(std::size_t /*position*/) const override { return "null"; }
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("\"{}\"", hex);
  }
  std::string table_reference(const ObjectRef& ref) const override {
    return fmt::format("/{}", ref.name);
  }
  std::string qualified_name(const ObjectRef& ref) const override { return ref.name; }
};

// Parameters are named by position and carry no type: typed_placeholder passes on what placeholder
// returns, so position 2 is `$p2` in both and the two cannot drift apart.
class CypherDialect final : public NonSqlDialect {
 public:
  Flavor flavor() const override { return Flavor::cypher; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_backtick(name);
  }
  bool needs_quoting(std::string_view name) const override {
    return needs_quoting_by_rules(name, kCypherRules);
  }
  std::string string_literal(std::string_view text) const override {
    return string_literal_backslash_quote(text);
  }
  std::string typed_placeholder(std::size_t position,
                                std::string_view /*declared_type*/) const override {
    return placeholder(position);
  }
  // Cypher's toString returns null for null, so a missing property stays null instead of turning
  // into text.
  std::string cast_to_text(std::string_view expression) const override {
    return fmt::format("toString({})", expression);
  }
  // CONTAINS is case-sensitive, so both sides are lowered. toString has to run first because
  // toLower takes a string; that lets a search for `4` find the number 42. A missing property
  // gives null, which a WHERE does not accept as a match.
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    return fmt::format("toLower(toString({})) CONTAINS toLower({})", column, value);
  }
  // The database is reported here, but neither table_reference nor qualified_name writes it.
  std::optional<std::string> object_namespace(const ObjectRef& ref) const override {
    return nonempty_database(ref);
  }
  // Cypher wants SKIP ahead of LIMIT: offset 20 and limit 10 end the statement with `SKIP 20 LIMIT
  // 10`, and a zero offset leaves SKIP out.
  std::string limit_offset(std::string_view statement, bool /*ordered*/, std::uint64_t offset,
                           std::uint64_t limit) const override {
    if (offset == 0) return fmt::format("{} LIMIT {}", statement, limit);
    return fmt::format("{} SKIP {} LIMIT {}", statement, offset, limit);
  }
  std::string placeholder(std::size_t position) const override {
    return fmt::format("$p{}", position);
  }
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("'{}'", hex);
  }
  std::string_view boolean_literal(bool value) const override { return value ? "true" : "false"; }
  // A label belongs to no database in a statement's text.
  std::string table_reference(const ObjectRef& ref) const override {
    return quote_identifier(ref.name);
  }
  // Unlike table_reference, this leaves a plain label such as `Person` bare and adds backticks
  // only where the rules ask for them, as for `My Label`.
  std::string qualified_name(const ObjectRef& ref) const override {
    return quote_if_needed(ref.name);
  }
};

// A command line has no bind markers, so both placeholder methods return empty text and a value
// has to be written out with string_literal. Keys and values share one quoting because Redis reads
// both as plain arguments.
class RedisDialect final : public NonSqlDialect {
 public:
  Flavor flavor() const override { return Flavor::redis; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_redis(name);
  }
  // A bare argument ends at white space, and quotes and backslashes start
  // escapes in the command line.
  bool needs_quoting(std::string_view name) const override {
    // An empty name left bare would vanish from the command and shift the arguments after it; `my
    // key` would split into two.
    return name.empty() || contains_unicode_white_space(name) || contains_any_of(name, "\"'\\");
  }
  std::string string_literal(std::string_view text) const override {
    return quote_identifier_redis(text);
  }
  std::string typed_placeholder(std::size_t /*position*/,
                                std::string_view /*declared_type*/) const override {
    return "";
  }
  std::string placeholder(std::size_t /*position*/) const override { return ""; }
  // EXEC runs the commands queued since MULTI, and DISCARD drops the queue unrun. Redis does not
  // undo the other commands when one fails during EXEC, so a rollback is possible only before it.
  std::string_view commit_statement() const override { return "EXEC"; }
  std::string_view rollback_statement() const override { return "DISCARD"; }
  std::string_view begin_statement() const override { return "MULTI"; }
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("\"{}\"", hex);
  }
  // A command names the key alone, so the right database must already be selected on the
  // connection.
  std::string table_reference(const ObjectRef& ref) const override {
    return quote_identifier(ref.name);
  }
  std::string qualified_name(const ObjectRef& ref) const override {
    return quote_if_needed(ref.name);
  }
};

}  // namespace

// The instance is built on the first call, which C++ makes safe across threads, and lasts until
// the program ends. Callers share it and must not delete it.
const SqlDialect& mongo_dialect() {
  static const MongoDialect dialect;
  return dialect;
}

const SqlDialect& partiql_dialect() {
  static const PartiqlDialect dialect;
  return dialect;
}

const SqlDialect& cql_dialect() {
  static const CqlDialect dialect;
  return dialect;
}

// The caller owns the result and must keep it alive while anything refers to it. No member changes
// the types later, so a session whose user types change needs a new dialect.
std::unique_ptr<SqlDialect> make_cql_dialect(CqlUserTypes user_types) {
  return std::make_unique<CqlDialect>(std::move(user_types));
}

const SqlDialect& query_dsl_dialect() {
  static const QueryDslDialect dialect;
  return dialect;
}

const SqlDialect& cypher_dialect() {
  static const CypherDialect dialect;
  return dialect;
}

// The dialect holds no data of its own, so one const instance can serve several sessions at once.
const SqlDialect& redis_dialect() {
  static const RedisDialect dialect;
  return dialect;
}

}  // namespace cv
