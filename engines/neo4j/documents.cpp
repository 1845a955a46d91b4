/*
 * Builds the Cypher that pages through the nodes of a label or the relationships of a type, and
 * turns each returned row into a document. build_find_query checks the user's filter, projection
 * and sort as single expressions, then places them in one query whose column order document_item
 * relies on. Paging works by offset or by seeking: encode_seek_cursor stores the last row's id and
 * sort values, decode_page_cursor reads them back, and seek_predicate makes them a condition for
 * build_find_query's `extra`. Sort items are parsed alike for the sort_key column and the
 * condition, so the stored values line up with the keys by position.
 */
#include "engines/neo4j/documents.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/dialect/white_space.hpp"
#include "core/json/writer.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/text.hpp"
#include "engines/neo4j/catalog.hpp"
#include "engines/neo4j/values.hpp"

namespace cv::neo4j {

namespace {

// Compared with words already put through upper_ascii, so entries must be in upper case to match.
constexpr std::string_view kClauseWords[] = {
    "CREATE", "MERGE", "SET",   "DELETE",  "DETACH", "REMOVE", "CALL", "LOAD",     "FOREACH", "UNION",   "RETURN", "WITH",
    "MATCH",  "UNWIND", "USE",  "YIELD",   "SHOW",   "TERMINATE", "DROP", "OPTIONAL", "FINISH", "SKIP", "LIMIT",  "ORDER"};

// Cypher's ascending order of value classes, and the type names of each.
const std::vector<std::vector<std::string_view>> kTypeClasses = {
    {"ZONED DATETIME"}, {"LOCAL DATETIME"}, {"DATE"}, {"ZONED TIME"}, {"LOCAL TIME"},
    {"DURATION"},       {"STRING"},         {"BOOLEAN"}, {"INTEGER", "FLOAT"}};

// Changes only a to z. Other bytes stay as they are, so UTF-8 text keeps its length and the locale
// has no say.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Comments are kept on purpose, since check_single_expression refuses them. The tokens are offsets
// into `text` and mean something only with that same text.
std::vector<Token> significant_tokens(std::string_view text) {
  std::vector<Token> out;
  for (const Token& t : tokenize_sql(text, Flavor::cypher)) {
    if (t.kind != TokenKind::space) out.push_back(t);
  }
  return out;
}

std::string_view example_of(std::string_view field) {
  if (field == "filter") return "n.age > 30 AND n.name STARTS WITH 'A'";
  if (field == "projection") return "n.name, n.age";
  return "n.name DESC";
}

bool word_characters(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The cast to unsigned char matters here and for isalnum, which is undefined for negative
    // values other than EOF.
    if (c >= 0x80) continue;  // letters and digits of any script
    if (!(std::isalnum(c) || c == '_')) return false;
  }
  return true;
}

std::string base64url(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and dropping one
  // '=' leaves 7.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (out.ends_with('=')) out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

AppError bad_cursor() { return AppError::invalid_input("Invalid cursor."); }

// The class of a remembered sort value; -1 for null, -2 when unusable.
int value_class(const json::Value& value, bool& numeric) {
  // Set on each path, because seek_predicate adds a NaN test for numbers only.
  numeric = false;
  if (!value.is_object()) return -1;
  const json::Value* type = value.find("$type");
  if (type == nullptr || !type->is_string()) return -1;
  const std::string& t = type->as_string();
  if (t == "Null") return -1;
  // The results 6, 7 and 8 are indexes into kTypeClasses, which seek_predicate slices by them.
  // Reordering that table means changing these numbers as well.
  if (t == "String") return 6;
  if (t == "Boolean") return 7;
  if (t == "Integer") {
    numeric = true;
    return 8;
  }
  if (t == "Float") {
    const json::Value* v = value.find("_value");
    // A NaN or infinite float cannot serve as a seek bound, so it is unusable instead of numeric.
    if (v == nullptr || !v->is_string() || !is_finite_double_text(v->as_string())) return -2;
    numeric = true;
    return 8;
  }
  // Temporal values, lists and other tags end here: a sort on them gets no seek condition,
  // although kTypeClasses lists the temporal classes for comparison with other values.
  return -2;
}

}  // namespace

DocumentProfile cypher_document_profile() {
  DocumentProfile p;
  p.language = "Cypher";
  // The same texts stand in example_of, so the hint and the error message agree only while both
  // are kept alike.
  p.filter_example = "n.age > 30 AND n.name STARTS WITH 'A'";
  p.projection_example = "n.name, n.age";
  p.sort = true;
  p.text_format = "json";
  p.new_document = "{\n}";
  p.filtered_count = true;
  p.read_only = std::string(kGraphIsReadOnly);
  return p;
}

// Works on tokens, not on raw text, so a clause word inside a string literal is no reason to
// refuse. Empty text passes.
Result<void> check_single_expression(std::string_view text, std::string_view field) {
  const std::vector<Token> tokens = significant_tokens(text);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    // A line comment would swallow whatever build_find_query appends after the expression, and a
    // semicolon would end the statement early.
    bool refused = t.kind == TokenKind::comment || t.kind == TokenKind::semicolon;
    if (t.kind == TokenKind::word) {
      const std::string word = upper_ascii(token_text(text, t));
      const bool clause = std::find(std::begin(kClauseWords), std::end(kClauseWords), word) != std::end(kClauseWords);
      // Clause words are ordinary names after a dot or before a colon: n.limit > 3 and {limit: 3}
      // both pass, while a bare LIMIT 3 is refused.
      const bool property = i > 0 && token_text(text, tokens[i - 1]) == ".";
      const bool map_key = i + 1 < tokens.size() && token_text(text, tokens[i + 1]) == ":";
      // STARTS WITH and ENDS WITH are string operators, not the WITH clause.
      const bool string_operator = word == "WITH" && i > 0 && tokens[i - 1].kind == TokenKind::word &&
                                   (upper_ascii(token_text(text, tokens[i - 1])) == "STARTS" ||
                                    upper_ascii(token_text(text, tokens[i - 1])) == "ENDS");
      refused = clause && !property && !map_key && !string_operator;
    }
    if (refused) {
      return std::unexpected(AppError::invalid_input(fmt::format(
          "The {} must be a single expression such as {}, without clauses or `;`.", field, example_of(field))));
    }
  }
  return {};
}

// Cuts at commas outside all brackets: "n.name, [n.a, n.b]" gives "n.name" and "[n.a, n.b]".
// Commas within strings belong to the string's token and do not count. Empty items are dropped, so
// "a,,b" gives two.
std::vector<std::string> split_top_level_items(std::string_view text) {
  std::vector<std::string> items;
  int depth = 0;
  std::size_t start = 0;
  const auto push = [&](std::size_t end) {
    const std::string_view item = trim_unicode_white_space(text.substr(start, end - start));
    if (!item.empty()) items.emplace_back(item);
  };
  for (const Token& t : tokenize_sql(text, Flavor::cypher)) {
    const std::string_view piece = token_text(text, t);
    if (t.kind == TokenKind::open_paren || (t.kind == TokenKind::symbol && (piece == "[" || piece == "{"))) ++depth;
    if (t.kind == TokenKind::close_paren || (t.kind == TokenKind::symbol && (piece == "]" || piece == "}"))) --depth;
    if (t.kind == TokenKind::symbol && piece == "," && depth == 0) {
      push(t.start);
      start = t.end;
    }
  }
  // The last item has no comma after it and is pushed here.
  push(text.size());
  return items;
}

std::vector<SortItem> parse_sort_items(std::string_view sort) {
  std::vector<SortItem> out;
  for (const std::string& item : split_top_level_items(sort)) {
    const std::vector<Token> tokens = significant_tokens(item);
    // Without a direction word the whole item is the expression, ascending as in Cypher.
    SortItem key{item, false};
    if (!tokens.empty() && tokens.back().kind == TokenKind::word) {
      const std::string word = upper_ascii(token_text(item, tokens.back()));
      if (word == "ASC" || word == "ASCENDING" || word == "DESC" || word == "DESCENDING") {
        // The token offsets were taken from `item`, so they can cut it directly: "n.age DESC"
        // leaves "n.age" with descending set.
        key.expression = std::string(trim_unicode_white_space(std::string_view(item).substr(0, tokens.back().start)));
        key.descending = word == "DESC" || word == "DESCENDING";
      }
    }
    out.push_back(std::move(key));
  }
  return out;
}

// Tables stand for labels and views for relationship types. Both patterns bind `n`, so the rest of
// the query is the same for either. The arrow matters: an undirected pattern would match each
// relationship from both ends.
Result<std::string> match_clause(const ObjectRef& object) {
  if (object.kind == ObjectKind::table) return fmt::format("MATCH (n:{})", cypher_name(object.name));
  if (object.kind == ObjectKind::view) return fmt::format("MATCH (a)-[n:{}]->(b)", cypher_name(object.name));
  return std::unexpected(AppError::invalid_input("Choose a label or relationship type."));
}

// Gives bare OR terms without outer brackets; a caller that negates or ANDs them must add its own.
std::string type_disjunction(std::string_view expression, const std::vector<std::vector<std::string_view>>& groups) {
  std::vector<std::string> pieces;
  for (const auto& group : groups) {
    for (std::string_view type : group) pieces.push_back(fmt::format("{} IS :: {} NOT NULL", expression, type));
  }
  // No types means nothing can match. The literal keeps the surrounding OR valid, as happens for
  // numbers, the last class.
  if (pieces.empty()) return "false";
  return fmt::format("{}", fmt::join(pieces, " OR "));
}

// `skip`, `limit` and `extra` go into the text as given and are not checked here, unlike the three
// fields of the request.
Result<std::string> build_find_query(const FindRequest& request, std::string_view skip, std::string_view limit,
                                     const std::optional<std::string>& extra, bool with_sort_key) {
  Result<std::string> head = match_clause(request.object);
  if (!head) return std::unexpected(std::move(head.error()));
  std::string out = std::move(*head);
  const std::string_view filter = trim_unicode_white_space(request.filter);
  if (!filter.empty()) CV_TRY(check_single_expression(filter, "filter"));
  if (!filter.empty() && extra) {
    // Both sides need brackets because AND binds tighter than OR: without them "a OR b" with the
    // seek condition would let through rows matching `a` from earlier pages.
    out += fmt::format(" WHERE ({}) AND ({})", filter, *extra);
  } else if (extra) {
    out += fmt::format(" WHERE {}", *extra);
  } else if (!filter.empty()) {
    out += fmt::format(" WHERE {}", filter);
  }
  std::string doc = "n";
  const std::string_view projection = trim_unicode_white_space(request.projection);
  if (!projection.empty()) {
    CV_TRY(check_single_expression(projection, "projection"));
    std::vector<std::string> entries;
    for (const std::string& item : split_top_level_items(projection)) {
      std::string key = item;
      const std::size_t dot = item.rfind('.');
      // Shortens only a plain variable.property: n.name gets the key name. For size(n.tags) or
      // a.b.c one side of the last dot holds other characters, so the whole item becomes the key.
      if (dot != std::string::npos && word_characters(std::string_view(item).substr(0, dot)) &&
          word_characters(std::string_view(item).substr(dot + 1))) {
        key = item.substr(dot + 1);
      }
      entries.push_back(fmt::format("{}: {}", cypher_name(key), item));
    }
    doc = fmt::format("{{{}}}", fmt::join(entries, ", "));
  }
  // document_item reads the id as the first value and the document as the second, so further
  // columns must come after these.
  out += fmt::format(" RETURN elementId(n) AS id, {} AS doc", doc);
  const std::string_view sort = trim_unicode_white_space(request.sort);
  if (!sort.empty()) {
    CV_TRY(check_single_expression(sort, "sort"));
    if (with_sort_key) {
      std::vector<std::string> expressions;
      // Directions are left out, since a list may hold only expressions. Item j here is the value
      // that seek_predicate compares with key j.
      for (const SortItem& item : parse_sort_items(sort)) expressions.push_back(item.expression);
      out += fmt::format(", [{}] AS sort_key", fmt::join(expressions, ", "));
    }
    // The element id breaks ties, so rows with equal sort values have a fixed order. It ascends
    // whatever the sort's direction, which is what seek_predicate's innermost condition expects.
    out += fmt::format(" ORDER BY {}, elementId(n)", sort);
  }
  out += fmt::format(" SKIP {} LIMIT {}", skip, limit);
  return out;
}

// Accepts three forms: no cursor, which gives a default PageCursor; 'k' followed by base64url
// JSON; and a plain decimal offset with an optional '+', so "+200" and "200" mean the same.
Result<PageCursor> decode_page_cursor(const std::optional<std::string>& cursor) {
  PageCursor out;
  if (!cursor) return out;
  std::string_view text = *cursor;
  if (text.starts_with('k')) {
    std::string body(text.substr(1));
    // The encoder strips padding and replaces '+' and '/', so a cursor that holds any of these is
    // refused before the alphabet is mapped back.
    if (body.find('=') != std::string::npos) return std::unexpected(bad_cursor());
    for (char& c : body) {
      if (c == '-') c = '+';
      else if (c == '_') c = '/';
      else if (c == '+' || c == '/') return std::unexpected(bad_cursor());
    }
    const auto bytes = base64_decode(body, Base64Rules{true, false});
    if (!bytes) return std::unexpected(bad_cursor());
    Result<json::Value> value = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!value || !value->is_object()) return std::unexpected(bad_cursor());
    const json::Value* o = value->find("o");
    if (o == nullptr) return std::unexpected(bad_cursor());
    // A number may be parsed as signed or unsigned, hence the two branches; a negative offset is
    // refused.
    if (o->type() == json::Type::integer && o->as_int() >= 0) {
      out.offset = static_cast<std::uint64_t>(o->as_int());
    } else if (o->type() == json::Type::unsigned_integer) {
      out.offset = o->as_uint();
    } else {
      return std::unexpected(bad_cursor());
    }
    const json::Value* id = value->find("id");
    const json::Value* keys = value->find("k");
    // The seek part is optional: without a usable id and key list the cursor still works as an
    // offset.
    if (id != nullptr && id->is_string() && keys != nullptr && keys->is_array()) {
      out.after.emplace(id->as_string(), *keys);
    }
    return out;
  }
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto offset = sql_text::unsigned_decimal<std::uint64_t>(text);
  if (text.empty() || !offset) return std::unexpected(bad_cursor());
  out.offset = *offset;
  return out;
}

// Keeps the offset beside the seek values, so a reader can still page by it when seek_predicate
// returns nothing.
std::string encode_seek_cursor(std::uint64_t offset, std::string_view element_id, const json::Value& keys) {
  json::Value cursor = json::Value::object();
  cursor.add("o", json::Value(static_cast<std::uint64_t>(offset)));
  cursor.add("id", json::Value(element_id));
  cursor.add("k", keys.is_array() ? keys : json::Value::array());
  return "k" + base64url(json::to_json(cursor));
}

std::optional<SeekCondition> seek_predicate(const std::vector<SortItem>& keys, std::string_view element_id,
                                            const json::Value& values) {
  // One value is needed per key; a cursor made under a sort with another number of keys is turned
  // down here.
  if (!values.is_array() || values.as_array().size() != keys.size()) return std::nullopt;
  SeekCondition seek;
  // The innermost case: all sort values are equal and only the id decides. With no keys at all
  // this is the whole condition.
  std::string condition = "elementId(n) > $seek_id";
  // Runs from the last key to the first, each round wrapping the condition so far as "after on
  // this key, or equal on it and after on the rest". The test before the decrement lets the
  // unsigned index stop at 0.
  for (std::size_t j = keys.size(); j-- > 0;) {
    const json::Value& value = values.as_array()[j];
    // The brackets keep an expression such as n.a + n.b whole beside the operators added below.
    const std::string e = fmt::format("({})", keys[j].expression);
    const std::string p = fmt::format("$seek_{}", j);
    const std::string q = fmt::format("{} = {}", e, p);
    bool numeric = false;
    const int c = value_class(value, numeric);
    if (c == -2) return std::nullopt;
    if (c == -1) {
      // Cypher sorts null last ascending and first descending. After a null, a descending sort
      // still has all non-null rows to come, an ascending one only other nulls.
      condition = keys[j].descending ? fmt::format("({} IS NOT NULL) OR ({} IS NULL AND ({}))", e, e, condition)
                                     : fmt::format("{} IS NULL AND ({})", e, condition);
    } else if (!keys[j].descending) {
      const std::vector<std::vector<std::string_view>> later(kTypeClasses.begin() + c + 1, kTypeClasses.end());
      // NaN is the one number unequal to itself. It sorts above the other numbers, but e > p is
      // false for it, so it needs this test of its own.
      const std::string n = numeric ? fmt::format(" OR {} <> {}", e, e) : "";
      // For n.age after the integer 30 this gives "(n.age) > $seek_0 OR (n.age) <> (n.age) OR
      // false OR (n.age) IS NULL". The type tests are needed because comparing values of different
      // types yields null, not an order.
      const std::string a = fmt::format("{} > {}{} OR {} OR {} IS NULL", e, p, n, type_disjunction(e, later), e);
      condition = fmt::format("({}) OR ({} AND ({}))", a, q, condition);
    } else {
      // Includes the value's own class, unlike the ascending case. Negated, it leaves the classes
      // that sort lower, among them lists and maps, which kTypeClasses does not name.
      const std::vector<std::vector<std::string_view>> from(kTypeClasses.begin() + c, kTypeClasses.end());
      const std::string d = fmt::format("{} < {} OR ({} IS NOT NULL AND NOT ({}))", e, p, e, type_disjunction(e, from));
      condition = fmt::format("({}) OR ({} AND ({}))", d, q, condition);
    }
    // The name must match the $seek_j written into the text above. Values travel as parameters and
    // never become part of the query.
    seek.parameters.add(fmt::format("seek_{}", j), value);
  }
  seek.parameters.add("seek_id", make_tagged_value("String", json::Value(element_id)));
  seek.text = std::move(condition);
  return seek;
}

// A limit of 0 becomes 1 and 5000 becomes 1000.
std::uint32_t document_page_size(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, 1000); }

DocumentItem document_item(const ObjectRef& object, const json::Value& row) {
  DocumentItem item;
  // Static so that `values` can refer to an empty array when the row is not one, without pointing
  // at a temporary.
  static const json::Value kNoValues = json::Value::array();
  const auto& values = row.is_array() ? row.as_array() : kNoValues.as_array();
  if (!values.empty()) item.key = value_text(values[0]).value_or("");
  const std::size_t colon = item.key.rfind(':');
  // Only the part after the last colon is shown: the key "4:abc:17" on label Person reads
  // "(:Person) 17". The full key stays in item.key.
  const std::string tail = colon == std::string::npos ? item.key : item.key.substr(colon + 1);
  item.label = object.kind == ObjectKind::view ? fmt::format("[:{}] {}", object.name, tail)
                                               : fmt::format("(:{}) {}", object.name, tail);
  const json::Value doc = values.size() >= 2 ? values[1] : json::Value();
  const json::Value* type = doc.is_object() ? doc.find("$type") : nullptr;
  const std::string type_name = type != nullptr && type->is_string() ? type->as_string() : "";
  const json::Value* payload = doc.is_object() ? doc.find("_value") : nullptr;
  // Without a projection the document is the whole entity, whose properties sit among other
  // members of its payload. A projection returns a map, handled in the other branch.
  if (type_name == "Node" || type_name == "Relationship") {
    if (payload != nullptr && payload->is_object()) {
      if (type_name == "Relationship") {
        // The end points come first, ahead of the properties, and one without a string id is left
        // out.
        for (const auto& [key, member] : {std::pair{"start", "_start_node_element_id"}, std::pair{"end", "_end_node_element_id"}}) {
          const json::Value* id = payload->find(member);
          if (id == nullptr || !id->is_string()) continue;
          ValueNode node;
          node.key = key;
          node.type_label = "String";
          node.value = value_cell(make_tagged_value("String", *id), kFieldTextLimit, 32);
          item.fields.push_back(std::move(node));
        }
      }
      for (ValueNode& node : sorted_property_nodes(*payload, kFieldTextLimit, 32)) item.fields.push_back(std::move(node));
    }
  } else if (payload != nullptr && payload->is_object()) {
    for (const json::Member& m : payload->as_object()) {
      item.fields.push_back(value_tree_node(m.key, m.value, kFieldTextLimit, 32));
    }
  }
  std::string text;
  json::Writer pretty(text, true);
  write_untagged(pretty, doc);
  // Text over the limit is dropped whole, because JSON cut in the middle would no longer parse.
  // The fields gathered above are kept.
  if (text.size() > kDocumentTextLimit) {
    item.truncated = true;
    text.clear();
  }
  item.text = std::move(text);
  return item;
}

}  // namespace cv::neo4j
