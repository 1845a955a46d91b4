// Classification of Cypher statements: administration commands by their
// first words, everything else by the clauses that write and by the
// procedures it calls.
#include <array>
#include <initializer_list>
#include <optional>
#include <string>

#include "core/sql/classify.hpp"
#include "core/sql/internal/keywords.hpp"
#include "core/text.hpp"
#include "core/sql/token_helpers.hpp"

namespace cv {
namespace {

// Decides from a Cypher statement's tokens whether it writes, what kind it is and whether it needs
// a destructive reason. One pass over the tokens records the first two words and a flag for each
// clause that matters. Commands known by their first words are answered from those and return
// early, so the clause flags count only for statements that get past them. A statement containing
// CALL gets a second scan, which builds each procedure's name and looks it up in a short list of
// reading procedures. No state is kept between calls.
constexpr std::optional<DestructiveReason> kNone = std::nullopt;

// Expects the name in lower case with its parts joined by dots, since the comparison is exact. A
// name outside the list counts as writing, so apoc.meta.stats is classed as a write although its
// name suggests a read.
bool is_read_procedure(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kProcedures = {"db.info",
                                                                   "db.ping",
                                                                   "db.labels",
                                                                   "db.indexes",
                                                                   "db.constraints",
                                                                   "db.propertykeys",
                                                                   "dbms.components",
                                                                   "dbms.listconfig",
                                                                   "db.stats.retrieve",
                                                                   "db.relationshiptypes",
                                                                   "dbms.showcurrentuser",
                                                                   "db.schema.visualization",
                                                                   "db.schema.reltypeproperties",
                                                                   "db.schema.nodetypeproperties"};
  for (std::string_view p : kProcedures) {
    if (p == name) return true;
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change; bytes of multi-byte characters pass through untouched, whatever the
    // locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A name part in backticks without them, doubled backticks read as one.
std::string unquote(std::string_view quoted) {
  // The token must hold at least its opening backtick: substr(1) throws on an empty view. The
  // closing one is optional, so an unterminated name is still read.
  std::string_view body = quoted.substr(1);
  if (!body.empty() && body.back() == '`') body.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    out.push_back(body[i]);
    // Skips the second backtick of a pair: `a``b` gives a`b.
    if (body[i] == '`' && i + 1 < body.size() && body[i + 1] == '`') ++i;
  }
  return out;
}

bool is_name_part(const Token& t) {
  return t.kind == TokenKind::word || t.kind == TokenKind::quoted_ident;
}

// Whether the statement calls a procedure that is not known to only read.
// Name parts may be bare or in backticks (CALL `apoc`.`create`.node()).
bool has_writing_call(std::string_view script, std::span<const Token> tokens) {
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    // CALL followed by a brace or parenthesis opens a subquery, not a procedure. It is passed over
    // here, but the loop goes on into its body and finds any CALL inside.
    if (!token_is_word(script, tokens[i], "CALL") || !is_name_part(tokens[i + 1])) continue;
    std::string name;
    for (std::size_t j = i + 1; j < tokens.size(); ++j) {
      const Token& t = tokens[j];
      const std::string_view text = token_text(script, t);
      if (t.kind == TokenKind::word) {
        name += ascii_lower(text);
      } else if (t.kind == TokenKind::quoted_ident) {
        name += ascii_lower(unquote(text));
      } else if (t.kind == TokenKind::symbol && text == ".") {
        name += '.';
      } else {
        // The name usually ends at the "(" of its arguments: `db`.labels() gives db.labels.
        break;
      }
    }
    // A reading procedure does not settle the answer, as a later CALL in the same statement may
    // still write.
    if (!is_read_procedure(name)) return true;
  }
  return false;
}

}  // namespace

StatementClass classify_cypher(std::string_view script, std::span<const Token> tokens) {
  using sql_keywords::id;
  using sql_keywords::Keyword;
  // Every keyword compared with a word below; other words count as none.
  static constexpr sql_keywords::Prefilter kRead = {
      "DELETE", "CREATE",    "MERGE",      "SET",        "REMOVE",   "FOREACH",   "WHERE",
      "CALL",   "SHOW",      "EXPLAIN",    "BEGIN",      "COMMIT",   "ROLLBACK",  "DROP",
      "STOP",   "TERMINATE", "DEALLOCATE", "REALLOCATE", "GRANT",    "DENY",      "REVOKE",
      "ALTER",  "START",     "RENAME",     "ENABLE",     "USE",      "OR",        "USER",
      "ROLE",   "TEXT",      "ALIAS",      "INDEX",      "RANGE",    "POINT",     "SERVER",
      "LOOKUP", "VECTOR",    "CURRENT",    "DATABASE",   "FULLTEXT", "COMPOSITE", "CONSTRAINT"};
  // One pass over the words: the first two, how many there are (up to
  // three), and which of the clause words appear.
  Keyword first = sql_keywords::none;
  Keyword second = sql_keywords::none;
  std::size_t word_count = 0;
  bool deletes = false, creates = false, sets = false, foreach_clause = false, where = false,
       brace = false, calls = false;
  for (const Token& t : tokens) {
    // Tested before the word check below, because a brace is a symbol token and would be skipped
    // there.
    brace = brace || (t.end - t.start == 1 && script[t.start] == '{');
    if (t.kind != TokenKind::word) continue;
    const Keyword word = kRead.may_be(script, t.start, t.end)
                             ? sql_keywords::lookup_in(script, t.start, t.end)
                             : sql_keywords::none;
    if (word_count == 0) first = word;
    if (word_count == 1) second = word;
    // Stops at three, which stands for "three or more"; the tests below only need to tell one, two
    // and more apart.
    if (word_count < 3) ++word_count;
    switch (word) {
      case id("DELETE"):
        deletes = true;
        break;
      case id("CREATE"):
      case id("MERGE"):
        creates = true;
        break;
      case id("SET"):
      case id("REMOVE"):
        sets = true;
        break;
      case id("FOREACH"):
        foreach_clause = true;
        break;
      case id("WHERE"):
        where = true;
        break;
      case id("CALL"):
        calls = true;
        break;
      default:
        break;
    }
  }

  const auto is = [&](std::initializer_list<sql_keywords::Kw> words) {
    return sql_keywords::is_one_of(first, words);
  };
  if (is({"SHOW"})) return StatementClass{false, StatementKind::show, kNone};
  // EXPLAIN only plans the statement, so a DELETE after it does not count. PROFILE runs the
  // statement and is therefore left to the clause flags.
  if (is({"EXPLAIN"})) return StatementClass{false, StatementKind::explain, kNone};
  if (is({"BEGIN", "COMMIT", "ROLLBACK"}))
    return StatementClass{false, StatementKind::transaction, kNone};
  if (is({"DROP"})) return StatementClass{true, StatementKind::drop, DestructiveReason::drop};
  if (is({"STOP", "TERMINATE", "DEALLOCATE", "REALLOCATE"})) {
    return StatementClass{true, StatementKind::other, DestructiveReason::server_command};
  }
  if (is({"GRANT", "DENY", "REVOKE"})) return StatementClass{true, StatementKind::create, kNone};
  // The second word separates administration from data: CREATE INDEX i returns here, while CREATE
  // (n:P) has n as its second word and goes on to the clauses. Returning here also keeps the SET
  // in ALTER USER u SET PASSWORD from making it an update.
  if (is({"CREATE", "ALTER", "START", "RENAME", "ENABLE"}) && word_count > 1 &&
      is_cypher_admin_word(sql_keywords::kWords[second])) {
    return StatementClass{true, StatementKind::create, kNone};
  }
  // USE neo4j has two words and only switches the database. With a query after it the count
  // reaches three, and the query's own clauses decide.
  if (is({"USE"}) && word_count <= 2) return StatementClass{false, StatementKind::use, kNone};

  const bool writes =
      deletes || creates || sets || foreach_clause || (calls && has_writing_call(script, tokens));
  StatementKind kind = StatementKind::select;
  // The gravest clause names the kind: a statement with both SET and DELETE is a delete. The last
  // branch takes a writing CALL, or a FOREACH with none of the other clauses.
  if (deletes) {
    kind = StatementKind::delete_;
  } else if (creates) {
    kind = StatementKind::insert;
  } else if (sets) {
    kind = StatementKind::update;
  } else if (writes) {
    kind = StatementKind::call;
  }
  // WHERE or a brace anywhere counts as a filter, as in MATCH (n {id: 1}) DELETE n. A label alone
  // does not, so MATCH (n:Old) DELETE n still gets the reason.
  const bool everything = deletes && !where && !brace;
  return StatementClass{
      writes, kind, everything ? std::optional(DestructiveReason::delete_all_documents) : kNone};
}

}  // namespace cv
