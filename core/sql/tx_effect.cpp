// Transaction effect tables per query language, over the first four
// significant tokens (punctuation included: in "BEGIN;" the second is ";").
#include "core/sql/tx_effect.hpp"

#include <array>
#include <initializer_list>

#include "core/text.hpp"
#include "core/sql/tokenizer.hpp"

namespace cv {
namespace {

using sql_text::iequals;

// The first words of a statement, as views into its text, so a Lead must not outlive that text.
// Four slots are enough for the longest pattern tested here, such as COMMIT WORK AND CHAIN.
struct Lead {
  std::array<std::string_view, 4> tokens{};
  std::size_t count = 0;

  // Token n compared ignoring ASCII case; a missing token matches nothing.
  bool is(std::size_t n, std::string_view upper) const { return n < count && iequals(tokens[n], upper); }
  bool is_any(std::size_t n, std::initializer_list<std::string_view> uppers) const {
    for (std::string_view u : uppers) {
      if (is(n, u)) return true;
    }
    return false;
  }
};

Lead read_lead(std::string_view statement, Flavor flavor) {
  Lead lead;
  SqlLexer lexer(statement, flavor);
  Token token;
  // The count is tested first, so a long script is not read beyond its fourth significant token.
  while (lead.count < lead.tokens.size() && lexer.next(token)) {
    if (is_significant(token)) lead.tokens[lead.count++] = token_text(statement, token);
  }
  return lead;
}

// "AND CHAIN" after COMMIT, END or ROLLBACK, with an optional WORK or
// TRANSACTION between: the next transaction starts at once.
bool and_chain(const Lead& lead) {
  // COMMIT AND CHAIN has AND at index 1, COMMIT WORK AND CHAIN at index 2. COMMIT AND NO CHAIN
  // fails on the next token and counts as a plain end.
  const std::size_t at = lead.is_any(1, {"WORK", "TRANSACTION"}) ? 2 : 1;
  return lead.is(at, "AND") && lead.is(at + 1, "CHAIN");
}

TxEffect postgres_family(const Lead& lead, Flavor flavor) {
  // MariaDB's BEGIN NOT ATOMIC opens a compound statement, not a transaction.
  if (lead.is(0, "BEGIN")) return flavor == Flavor::mysql && lead.is(1, "NOT") ? TxEffect::none : TxEffect::begin;
  // START REPLICA, START SLAVE and the like are no transactions.
  if (lead.is(0, "START") && lead.is(1, "TRANSACTION")) return TxEffect::begin;
  // A chained commit closes one transaction and opens another, so what remains afterwards is an
  // open one.
  if (lead.is_any(0, {"COMMIT", "END"})) return and_chain(lead) ? TxEffect::begin : TxEffect::end;
  if (lead.is(0, "ROLLBACK")) {
    if (and_chain(lead)) return TxEffect::begin;
    // Matches ROLLBACK TO as well as ROLLBACK WORK TO; the transaction itself stays open.
    if (lead.is(1, "TO") || (lead.is_any(1, {"WORK", "TRANSACTION"}) && lead.is(2, "TO"))) {
      return TxEffect::rollback_to_savepoint;
    }
    return TxEffect::end;
  }
  if (lead.is(0, "ABORT")) return TxEffect::end;
  // The second word matters: PREPARE of an ordinary statement leaves the transaction alone.
  if (lead.is(0, "PREPARE") && lead.is(1, "TRANSACTION")) return TxEffect::end;
  // MySQL commits implicitly before such statements. The other flavors served here can run CREATE
  // or DROP inside a transaction, hence the test of the flavor.
  if (flavor == Flavor::mysql && lead.is_any(0, {"DROP", "LOCK", "ALTER", "GRANT", "CREATE", "RENAME",
                                                 "REVOKE", "UNLOCK", "TRUNCATE"})) {
    return TxEffect::end;
  }
  return TxEffect::none;
}

TxEffect sqlserver(const Lead& lead) {
  // A bare BEGIN opens a statement block in T-SQL, as does BEGIN TRY, so the second word decides.
  if (lead.is(0, "BEGIN") && lead.is_any(1, {"TRAN", "TRANSACTION", "DISTRIBUTED"})) {
    return TxEffect::begin;
  }
  if (lead.is_any(0, {"COMMIT", "ROLLBACK"})) return TxEffect::end;
  return TxEffect::none;
}

TxEffect oracle(const Lead& lead) {
  if (lead.is(0, "SET") && lead.is(1, "TRANSACTION")) return TxEffect::begin;
  if (lead.is(0, "COMMIT")) return TxEffect::end;
  if (lead.is(0, "ROLLBACK")) {
    if (lead.is(1, "TO") || (lead.is(1, "WORK") && lead.is(2, "TO"))) {
      return TxEffect::rollback_to_savepoint;
    }
    return TxEffect::end;
  }
  // Oracle commits around DDL. COMMENT here is the COMMENT ON statement, as real comments were
  // skipped earlier.
  if (lead.is_any(0, {"CREATE", "ALTER", "DROP", "TRUNCATE", "GRANT", "REVOKE", "RENAME", "AUDIT",
                      "NOAUDIT", "COMMENT", "ANALYZE", "PURGE", "FLASHBACK"})) {
    return TxEffect::end;
  }
  return TxEffect::none;
}

TxEffect snowflake(const Lead& lead) {
  // "BEGIN" alone has a count of 1 and "BEGIN;" has ";" as its second token; both start a
  // transaction, while "BEGIN LET" does not.
  if (lead.is(0, "BEGIN")) {
    // Any other word after BEGIN opens a script block.
    if (lead.count == 1 || lead.is_any(1, {";", "WORK", "NAME", "TRANSACTION"})) return TxEffect::begin;
    return TxEffect::none;
  }
  if (lead.is(0, "START") && lead.is(1, "TRANSACTION")) return TxEffect::begin;
  if (lead.is_any(0, {"COMMIT", "ROLLBACK"})) return TxEffect::end;
  // DDL commits the open transaction in Snowflake.
  if (lead.is_any(0, {"CREATE", "ALTER", "DROP", "UNDROP", "GRANT", "REVOKE", "COMMENT"})) {
    return TxEffect::end;
  }
  return TxEffect::none;
}

TxEffect vertica(const Lead& lead) {
  // Whatever follows BEGIN is ignored here, unlike in Snowflake.
  if (lead.is(0, "BEGIN")) return TxEffect::begin;
  if (lead.is(0, "START") && lead.is(1, "TRANSACTION")) return TxEffect::begin;
  if (lead.is_any(0, {"COMMIT", "END", "ABORT"})) return TxEffect::end;
  if (lead.is(0, "ROLLBACK")) return lead.is(1, "TO") ? TxEffect::rollback_to_savepoint : TxEffect::end;
  if (lead.is_any(0, {"CREATE", "ALTER", "DROP", "TRUNCATE", "GRANT", "REVOKE", "COMMENT"})) {
    return TxEffect::end;
  }
  return TxEffect::none;
}

}  // namespace

TxEffect transaction_effect(std::string_view statement, Flavor flavor) {
  const Lead lead = read_lead(statement, flavor);
  // Blank text, or text with nothing but comments, changes no transaction.
  if (lead.count == 0) return TxEffect::none;
  // Without a default label, compilers can warn when a new flavor has no case.
  switch (flavor) {
    case Flavor::postgres:
    case Flavor::mysql:
    case Flavor::duckdb:
    case Flavor::sqlite:
      return postgres_family(lead, flavor);
    case Flavor::sqlserver:
      return sqlserver(lead);
    case Flavor::oracle:
      return oracle(lead);
    case Flavor::snowflake:
      return snowflake(lead);
    case Flavor::vertica:
      return vertica(lead);
    case Flavor::partiql:
      // DynamoDB sessions open their client-side transaction on START too.
      if (lead.is(0, "START")) return TxEffect::begin;
      // START is special to PartiQL, but BEGIN, COMMIT and ROLLBACK are read as in the two flavors
      // below.
      [[fallthrough]];
    case Flavor::mongodb:
    case Flavor::cypher:
      if (lead.is(0, "BEGIN")) return TxEffect::begin;
      if (lead.is_any(0, {"COMMIT", "ROLLBACK"})) return TxEffect::end;
      return TxEffect::none;
    case Flavor::redis:
      // MULTI starts queuing commands; EXEC runs the queue and DISCARD drops it, so either one
      // ends it.
      if (lead.is(0, "MULTI")) return TxEffect::begin;
      if (lead.is_any(0, {"EXEC", "DISCARD"})) return TxEffect::end;
      return TxEffect::none;
    case Flavor::clickhouse:
    case Flavor::bigquery:
    case Flavor::cql:
    case Flavor::query_dsl:
      return TxEffect::none;
  }
  // Reached only when `flavor` holds a value with no case above, since each case returns.
  return TxEffect::none;
}

}  // namespace cv
