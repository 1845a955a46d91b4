// Classification of MongoDB shell statements: the collection method that a
// "db." chain calls decides, by a fixed table of shell methods.
#include <array>
#include <cstdint>
#include <optional>

#include "core/sql/classify.hpp"
#include "core/text.hpp"
#include "core/sql/token_helpers.hpp"

namespace cv {
namespace {

using sql_text::iequals;

// Says how a table row turns into an answer; Calls::answer has one case for each value, so a new
// rule needs a case there too.
enum class Rule : std::uint8_t {
  fixed,          // the row's answer as it stands
  output_stage,   // aggregate: writes only with a $out or $merge stage
  // With this rule the call counts as a write whatever its filter; only the destructive reason
  // depends on the filter.
  all_documents,  // the row's reason only when the filter is empty
};

// One row of the method table. For aggregate and the all_documents methods the row is a starting
// point that answer adjusts from the statement's tokens.
struct Method {
  std::string_view name;
  bool writes;
  StatementKind kind;
  // Empty when the method carries no destructive reason. Under all_documents it is a candidate
  // that is dropped when the filter is not empty.
  std::optional<DestructiveReason> reason;
  Rule rule;
};

constexpr std::optional<DestructiveReason> kNone = std::nullopt;

// Builds the row for a method that only reads, so the table can list those by name alone.
constexpr Method read(std::string_view name) {
  return Method{name, false, StatementKind::select, kNone, Rule::fixed};
}

// The size must follow the rows: too many fail to compile, while too few leave trailing rows with
// an empty name. Names are unique, since lookup stops at the first match.
constexpr std::array<Method, 52> kMethods = {{
    read("find"),
    read("findOne"),
    read("count"),
    read("countDocuments"),
    read("estimatedDocumentCount"),
    read("distinct"),
    read("stats"),
    read("dataSize"),
    read("storageSize"),
    read("totalIndexSize"),
    read("hostInfo"),
    read("hello"),
    read("isMaster"),
    read("version"),
    read("serverStatus"),
    read("currentOp"),
    read("getUsers"),
    read("getRoles"),
    read("getName"),
    read("indexes"),
    read("getIndexes"),
    read("listCollections"),
    read("getCollectionNames"),
    read("getCollectionInfos"),
    read("validate"),
    {"aggregate", false, StatementKind::select, kNone, Rule::output_stage},
    {"insert", true, StatementKind::insert, kNone, Rule::fixed},
    {"insertOne", true, StatementKind::insert, kNone, Rule::fixed},
    {"insertMany", true, StatementKind::insert, kNone, Rule::fixed},
    {"updateOne", true, StatementKind::update, kNone, Rule::fixed},
    {"replaceOne", true, StatementKind::update, kNone, Rule::fixed},
    {"findOneAndUpdate", true, StatementKind::update, kNone, Rule::fixed},
    {"findOneAndReplace", true, StatementKind::update, kNone, Rule::fixed},
    {"update", true, StatementKind::update, DestructiveReason::update_all_documents,
     Rule::all_documents},
    {"updateMany", true, StatementKind::update, DestructiveReason::update_all_documents,
     Rule::all_documents},
    {"deleteOne", true, StatementKind::delete_, kNone, Rule::fixed},
    {"findOneAndDelete", true, StatementKind::delete_, kNone, Rule::fixed},
    {"remove", true, StatementKind::delete_, DestructiveReason::delete_all_documents,
     Rule::all_documents},
    {"deleteMany", true, StatementKind::delete_, DestructiveReason::delete_all_documents,
     Rule::all_documents},
    {"bulkWrite", true, StatementKind::merge, kNone, Rule::fixed},
    {"createCollection", true, StatementKind::create, kNone, Rule::fixed},
    {"createView", true, StatementKind::create, kNone, Rule::fixed},
    {"createUser", true, StatementKind::create, kNone, Rule::fixed},
    {"createIndex", true, StatementKind::create, kNone, Rule::fixed},
    {"createIndexes", true, StatementKind::create, kNone, Rule::fixed},
    {"renameCollection", true, StatementKind::alter, kNone, Rule::fixed},
    {"hideIndex", true, StatementKind::alter, kNone, Rule::fixed},
    {"unhideIndex", true, StatementKind::alter, kNone, Rule::fixed},
    {"dropIndex", true, StatementKind::alter, DestructiveReason::alter_drop, Rule::fixed},
    {"dropIndexes", true, StatementKind::alter, DestructiveReason::alter_drop, Rule::fixed},
    {"drop", true, StatementKind::drop, DestructiveReason::drop, Rule::fixed},
    {"dropDatabase", true, StatementKind::drop, DestructiveReason::drop, Rule::fixed},
}};

// The match is exact and case-sensitive, as method names are in the shell. The pointer refers to
// the constant table, so it stays valid; null means the method has no row.
const Method* find_method(std::string_view name) {
  for (const Method& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

using Call = std::pair<std::string_view, std::size_t>;

// One statement's calls, with the output-stage test made at most once.
class Calls {
 public:
  // Only views of the script and tokens are kept, so both must outlive this object.
  Calls(std::string_view script, std::span<const Token> tokens)
      : script_(script), tokens_(tokens), calls_(method_call_names(script, tokens)) {}

  const std::vector<Call>& list() const { return calls_; }

  // The answer of call k; none for a method not in the table.
  std::optional<StatementClass> answer(std::size_t k) {
    const Method* m = find_method(calls_[k].first);
    if (m == nullptr) return std::nullopt;
    switch (m->rule) {
      case Rule::fixed:
        return StatementClass{m->writes, m->kind, m->reason};
      case Rule::output_stage:
        // The test takes the whole statement's tokens rather than one call's, so its result is the
        // same for each aggregate and can be kept.
        if (!output_stage_) output_stage_ = has_output_stage(script_, tokens_);
        if (*output_stage_) return StatementClass{true, StatementKind::insert, kNone};
        return StatementClass{false, StatementKind::select, kNone};
      case Rule::all_documents: {
        // The second member of a call is the index of its opening parenthesis, which is where the
        // argument check starts. So deleteMany({}) keeps delete_all_documents, while
        // deleteMany({a: 1}) is still a delete but has no reason.
        const bool everything = first_argument_is_empty(script_, tokens_, calls_[k].second);
        return StatementClass{true, m->kind, everything ? m->reason : kNone};
      }
    }
    // The cases above all return; this covers a rule value outside the enumeration.
    return std::nullopt;
  }

  // The first call from `from` on that writes, passing over the one at `skip`.
  std::optional<StatementClass> first_write(std::size_t from, std::optional<std::size_t> skip) {
    for (std::size_t k = from; k < calls_.size(); ++k) {
      // An empty skip never equals an index, so passing nullopt leaves no call out.
      if (skip == k) continue;
      const std::optional<StatementClass> c = answer(k);
      // Calls without a row give no answer and are passed over here, so helpers such as forEach do
      // not count as writes.
      if (c && c->writes) return c;
    }
    return std::nullopt;
  }

 private:
  std::string_view script_;
  std::span<const Token> tokens_;
  std::vector<Call> calls_;
  // Empty until the first aggregate is answered, which tells "not tested yet" apart from a tested
  // false.
  std::optional<bool> output_stage_;
};

}  // namespace

// Finds each dot, word, open parenthesis run and returns the word with the parenthesis's token
// index. The list is flat and in source order, so calls nested in arguments appear too:
// db.c.find().forEach(d => db.x.insertOne(d)) gives find, forEach, insertOne. The collection name
// c is left out because no parenthesis follows it.
std::vector<std::pair<std::string_view, std::size_t>> method_call_names(
    std::string_view script, std::span<const Token> tokens) {
  std::vector<std::pair<std::string_view, std::size_t>> out;
  // Adding to i instead of subtracting from size() avoids unsigned wraparound when there are fewer
  // than two tokens.
  for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
    const Token& dot = tokens[i];
    if (dot.kind != TokenKind::symbol || token_text(script, dot) != ".") continue;
    if (tokens[i + 1].kind != TokenKind::word || tokens[i + 2].kind != TokenKind::open_paren)
      continue;
    out.emplace_back(token_text(script, tokens[i + 1]), i + 2);
  }
  return out;
}

StatementClass classify_mongodb(std::string_view script, std::span<const Token> tokens) {
  const Token* first_word = nullptr;
  for (const Token& t : tokens) {
    if (t.kind == TokenKind::word) {
      first_word = &t;
      break;
    }
  }
  // Whatever cannot be recognized is reported as a write of kind other, here and in the fallbacks
  // below, so a caller never takes an unknown statement for a read.
  if (first_word == nullptr) return StatementClass{true, StatementKind::other, kNone};
  const std::string_view word = token_text(script, *first_word);
  // db must match exactly, while the keywords below match in any case; DB.c.find() therefore ends
  // as a writing statement of kind other.
  if (word != "db") {
    if (iequals(word, "USE")) return StatementClass{false, StatementKind::use, kNone};
    if (iequals(word, "SHOW")) return StatementClass{false, StatementKind::show, kNone};
    if (iequals(word, "BEGIN") || iequals(word, "COMMIT") || iequals(word, "ROLLBACK")) {
      return StatementClass{false, StatementKind::transaction, kNone};
    }
    return StatementClass{true, StatementKind::other, kNone};
  }

  Calls calls(script, tokens);
  std::optional<std::size_t> deciding;
  std::optional<std::size_t> explain;
  for (std::size_t k = 0; k < calls.list().size(); ++k) {
    const std::string_view name = calls.list()[k].first;
    // These three only select a connection, database or collection, so the deciding call is the
    // first one after them: in db.getSiblingDB("a").c.drop() it is drop, at index 1.
    if (!deciding && name != "getMongo" && name != "getSiblingDB" && name != "getCollection")
      deciding = k;
    if (!explain && name == "explain") explain = k;
  }

  // db.c.explain().deleteMany({}) only describes the call after explain; any
  // other writing call still runs, as in db.c.deleteMany({}).explain().
  if (explain) {
    std::optional<std::size_t> described;
    // Explain describes the next call only when it comes first in the chain. In
    // db.c.explain().deleteMany({}) explain is call 0 and call 1 is skipped; in
    // db.c.deleteMany({}).explain() nothing is skipped and the delete is found.
    if (deciding == explain && *explain + 1 < calls.list().size()) described = *explain + 1;
    // The search starts at 0 so that writes before explain count as well as those after the
    // described call.
    if (auto w = calls.first_write(0, described)) return *w;
    return StatementClass{false, StatementKind::explain, kNone};
  }
  if (!deciding) return StatementClass{true, StatementKind::other, kNone};
  const std::optional<StatementClass> decided = calls.answer(*deciding);
  if (!decided) return StatementClass{true, StatementKind::other, kNone};
  // A read that feeds a writing call (find().forEach(d => db.x.insertOne(d)))
  // writes through that call.
  if (!decided->writes) {
    // The deciding call is already known to read, so the search begins after it. In the example
    // find is call 0, forEach has no row, and insertOne at index 2 makes the statement an insert.
    if (auto w = calls.first_write(*deciding + 1, std::nullopt)) return *w;
  }
  return *decided;
}

}  // namespace cv
