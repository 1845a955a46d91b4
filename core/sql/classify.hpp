// The statement classifier: whether one statement writes, its kind, and the
// reason that makes it destructive. The read-only guard and the confirmation
// of destructive statements act on its answer, so where a statement cannot
// be read it counts as a write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

// The MySQL or MariaDB server that statements classified on this thread go
// to, while an instance lives: versioned comments ("/*!50100 ...*/",
// "/*M!100100 ...*/") are then read as that server reads them, where
// without one both readings are judged. `version_text` is the session's
// version as shown ("MariaDB 10.11.19", "MySQL 8.0.36"); a text that names
// no version leaves both readings.
class VersionedCommentServer {
 public:
  explicit VersionedCommentServer(std::string_view version_text);
  ~VersionedCommentServer();
  VersionedCommentServer(const VersionedCommentServer&) = delete;
  VersionedCommentServer& operator=(const VersionedCommentServer&) = delete;

  struct Known {
    bool mariadb = false;
    std::uint32_t version = 0;  // 10.11.19 is 101119
  };

 private:
  std::optional<Known> previous_;
};

// The present types of columns, while an instance lives on this thread: a
// column's type change is judged against its type now, so numeric(10,3) to
// numeric(10,0) is asked about (it rounds every value) and int to bigint is
// not. `lookup` is given the table and the column as the statement writes
// them (quotes kept) and answers the column's type as the server shows it
// ("numeric(10,3)", "decimal(10,3)", "timestamp(6) without time zone"), or
// none where it cannot tell. Without an instance, or where it answers none,
// a change to a type that rounds or cuts another type's values counts as
// one that does.
//
// While it lives, the statements classified on this thread are taken as one
// script in order: a table the script made, a column it added, a domain it
// made and the sql_mode it set are known to the statements after them.
class ColumnTypeSource {
 public:
  using Lookup = std::function<std::optional<std::string>(std::string_view table, std::string_view column)>;
  // What else the session's server can tell, each none where it cannot.
  struct Catalogue {
    // The type a domain is made over, as the server shows it ("integer",
    // "character varying(2)"); none for a name that is no domain.
    std::function<std::optional<std::string>(std::string_view type)> domain_base;
    // The session's sql_mode (MySQL and MariaDB).
    std::function<std::optional<std::string>()> session_mode;
    // Whether a table of this name (as the statement writes it) is there.
    std::function<std::optional<bool>(std::string_view table)> table_exists;
    // Whether a function or procedure of this name is there.
    std::function<std::optional<bool>(std::string_view routine)> routine_exists;
    // The text a statement prepared on the session's own connection under
    // this name runs (PostgreSQL's PREPARE ... AS, as the server keeps it);
    // an inner none where none is prepared, an outer none where it cannot
    // be told.
    std::function<std::optional<std::optional<std::string>>(std::string_view name)> prepared_text;
    // The schema (PostgreSQL) or database (MySQL) an unqualified name is
    // made in where the statements run, as the server names it.
    std::function<std::optional<std::string>()> current_schema;
  };
  explicit ColumnTypeSource(Lookup lookup, Catalogue catalogue = {});
  ~ColumnTypeSource();
  ColumnTypeSource(const ColumnTypeSource&) = delete;
  ColumnTypeSource& operator=(const ColumnTypeSource&) = delete;

  struct Script;

 private:
  Lookup lookup_;
  Catalogue catalogue_;
  std::unique_ptr<Script> script_;
  const ColumnTypeSource* previous_;
  friend struct ColumnTypeSourceAccess;
};

// The commands of the key-value server the statements classified on this
// thread go to, while an instance lives: a command the rules do not know
// (one the server renamed) is judged as the command the server says it
// is. `lookup` answers the command's own name as the server tells it
// ("flushall" for a FLUSHALL renamed NUKEALL), or none where it cannot
// tell; it is asked once a name.
//
// `probe`, when given, runs one reading command (EXISTS k, LLEN k, ZCARD k)
// and answers its number, or none where it cannot: a command that empties
// or replaces a key is judged by the key as it stands.
class RedisCommandNames {
 public:
  using Lookup = std::function<std::optional<std::string>(std::string_view command)>;
  using Probe = std::function<std::optional<long long>(const std::vector<std::string>& command)>;
  explicit RedisCommandNames(Lookup lookup, Probe probe = {});
  ~RedisCommandNames();
  RedisCommandNames(const RedisCommandNames&) = delete;
  RedisCommandNames& operator=(const RedisCommandNames&) = delete;

  // The server's name of `command`, asked once; none where it cannot tell.
  std::optional<std::string> own_name(std::string_view command) const;
  // The number the reading command answers; none where it cannot tell,
  // as after the statements moved to another database.
  std::optional<long long> number(const std::vector<std::string>& command) const;
  void moved_database() const { moved_ = true; }
  // Whether one more key's type may be looked at: a long script of writes
  // is not held up by a look at each.
  bool may_check_type() const { return type_checks_++ < 64; }

 private:
  Lookup lookup_;
  Probe probe_;
  mutable bool moved_ = false;
  mutable int type_checks_ = 0;
  mutable std::vector<std::pair<std::string, std::optional<std::string>>> asked_;
  const RedisCommandNames* previous_;
};

// What a statement does to the statements prepared on its connection
// (MySQL and MariaDB): prepares `name` to run `text` (none where the text
// is built at run time), drops `name`, runs `name` (which may prepare
// others in turn), or may prepare any (a block, a CALL, a text run).
struct PreparedChange {
  enum class Kind { none, prepare, drop, run, any };
  Kind kind = Kind::none;
  std::string name;
  std::optional<std::string> text;
};
PreparedChange prepared_change(std::string_view statement, Flavor flavor);

// What a string literal holds, as the server reads it: quotes, prefixes and
// dollar tags removed, doubled quotes and (where the language has them)
// backslash escapes read. None for an unterminated literal.
std::optional<std::string> string_content(std::string_view literal, Flavor flavor);

// The texts a statement runs as statements of their own (EXECUTE of a text,
// EXECUTE IMMEDIATE, PREPARE ... FROM), each built from its literals as the
// server builds it: strings joined, CONCAT(), format() filled. An operand
// not made of literals stands as a name of no object. A text that cannot
// be built is left out (the classifier asks about it).
std::vector<std::string> texts_run(std::string_view script, std::span<const Token> tokens, Flavor flavor);

// Every shell method call: a "." symbol, a word and "(" in a row, as the
// word's text and the position of the "(" token, in text order.
std::vector<std::pair<std::string_view, std::size_t>> method_call_names(
    std::string_view script, std::span<const Token> tokens);

}  // namespace cv
