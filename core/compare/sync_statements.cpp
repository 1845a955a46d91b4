#include "core/compare/sync_statements.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <random>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "core/compare/compare_merge.hpp"
#include "core/compare/compare_plan.hpp"
#include "core/compare/compare_values.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/sql/grid_filter.hpp"
#include "core/sql/multi_insert.hpp"
#include "core/sql/row_change_sql.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/sql/type_names.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace cv {
namespace {

// Per written column, whether the target declares it of a type `test` takes.
template <class Test>
std::vector<bool> columns_typed(const SyncTarget& target, Test test) {
  std::vector<bool> out;
  for (const std::string& name : target.column_names) {
    const auto column = std::find_if(target.structure.columns.begin(), target.structure.columns.end(),
                                     [&](const StructureColumn& c) { return c.name == name; });
    out.push_back(column != target.structure.columns.end() && test(column->data_type));
  }
  return out;
}

// Which compared columns hold bytes on the target, in plan order; `bits`,
// whether those are a MySQL-family BIT.
std::vector<bool> binary_columns(const SyncTarget& target, bool bits) {
  const bool mysql = target.dialect->flavor() == Flavor::mysql;
  return columns_typed(target, [&](const std::string& type) {
    return takes_bytes(mysql, type) && (!bits || (mysql && !is_binary_type(type)));
  });
}

// A number for a MySQL-family FLOAT, which reads it as a double and
// refuses one past FLT_MAX, as the shortest digits of the float's largest
// value (3.4028235e38) are: that value goes as its double's digits, which
// round back to it.
std::string float_written_text(const std::string& text) {
  const double value = std::strtod(text.c_str(), nullptr);
  const auto single = static_cast<float>(value);
  if (!std::isfinite(single) ||
      std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max())) {
    return text;
  }
  return fmt::format("{}", static_cast<double>(single));
}

// "\x" and the lower-case hex digits of the bytes.
std::string hex_value(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + 2 * bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

}  // namespace

bool names_column(std::string_view text, std::string_view name) {
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$'; };
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const char before = at == 0 ? ' ' : text[at - 1];
    const char after = at + name.size() >= text.size() ? ' ' : text[at + name.size()];
    if (!word(before) && !word(after)) return true;
  }
  return false;
}

std::optional<std::size_t> key_prefix_read(const IndexInfo& x, std::string_view name, bool* unread) {
  // A partial index's predicate picks rows; it reads no part of the key.
  std::string definition = x.definition.substr(0, x.definition.find(" WHERE "));
  std::erase(definition, '`');
  std::vector<std::string> words;
  std::vector<TokenKind> kinds;
  for (const Token& t : tokenize_sql(definition, Flavor::postgres)) {
    if (!is_significant(t)) continue;
    std::string text(token_text(definition, t));
    if (t.kind == TokenKind::quoted_ident && text.size() >= 2) text = text.substr(1, text.size() - 2);
    words.push_back(std::move(text));
    kinds.push_back(t.kind);
  }
  // PostgreSQL writes a column of another type cast to the function's:
  // "(v)::text" reads as v. Casts go first, then the parentheses they leave.
  const auto erase = [&](std::size_t from, std::size_t to) {
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(from), words.begin() + static_cast<std::ptrdiff_t>(to));
    kinds.erase(kinds.begin() + static_cast<std::ptrdiff_t>(from), kinds.begin() + static_cast<std::ptrdiff_t>(to));
  };
  const auto named = [&](std::size_t at) {
    return kinds[at] == TokenKind::word || kinds[at] == TokenKind::quoted_ident;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i + 2 < words.size() && !changed; ++i) {
      if (words[i] == ":" && words[i + 1] == ":" && kinds[i + 2] == TokenKind::word) {
        std::size_t end = i + 2;
        while (end < words.size() && named(end)) ++end;
        erase(i, end);
        changed = true;
      } else if (words[i] == "(" && (i == 0 || !named(i - 1)) && named(i + 1) && words[i + 2] == ")") {
        erase(i + 2, i + 3);
        erase(i, i + 1);
        changed = true;
      }
    }
  }
  const auto is = [&](std::size_t at, std::string_view text) { return at < words.size() && words[at] == text; };
  const auto count = [&](std::size_t at) -> std::optional<std::size_t> {
    if (at >= words.size() || kinds[at] != TokenKind::number) return std::nullopt;
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(words[at].data(), words[at].data() + words[at].size(), n);
    if (ec != std::errc{} || end != words[at].data() + words[at].size()) return std::nullopt;
    return n;
  };
  const std::string upper_name = sql_text::ascii_upper(name);
  std::optional<std::size_t> out;
  const auto take = [&](std::optional<std::size_t> n) {
    if (n && (!out || *n < *out)) out = n;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool ident = kinds[i] == TokenKind::quoted_ident || kinds[i] == TokenKind::word;
    if (!ident || !(kinds[i] == TokenKind::quoted_ident ? words[i] == name : sql_text::iequals(words[i], upper_name))) {
      continue;
    }
    if (i > 0 && (is(i - 1, "(") || is(i - 1, ",")) && is(i + 1, "(") && count(i + 2) && is(i + 3, ")")) {
      take(count(i + 2));
      continue;
    }
    if (i < 2 || !is(i - 1, "(")) continue;
    const std::string function = sql_text::ascii_upper(words[i - 2]);
    if (function == "LEFT" && is(i + 1, ",") && count(i + 2) && is(i + 3, ")")) {
      take(count(i + 2));
    } else if ((function == "SUBSTR" || function == "SUBSTRING" || function == "MID") && is(i + 1, ",") &&
               is(i + 2, "1") && is(i + 3, ",") && count(i + 4) && is(i + 5, ")")) {
      take(count(i + 4));
    } else if (unread != nullptr && (function == "LEFT" || function == "RIGHT" || function == "SUBSTR" ||
                                     function == "SUBSTRING" || function == "MID" || function == "SPLIT_PART" ||
                                     function == "SUBSTRING_INDEX")) {
      *unread = true;
    }
  }
  return out;
}

namespace {

// Whether unique key `x` of the target holds column `name`: whole, through
// an expression of the key's, or through a computed column the key holds.
bool key_holds(const TableStructure& structure, const IndexInfo& x, const std::string& name) {
  if (std::find(x.columns.begin(), x.columns.end(), name) != x.columns.end()) return true;
  const auto computed_from = [&](const std::string& keyed) {
    return std::any_of(structure.columns.begin(), structure.columns.end(), [&](const StructureColumn& c) {
      return c.name == keyed && c.generated && c.generation_expression && names_column(*c.generation_expression, name);
    });
  };
  if (std::any_of(x.columns.begin(), x.columns.end(), computed_from)) return true;
  // An expression's columns are not listed; its definition names them. A
  // partial index's predicate only picks the rows the key covers: its
  // columns are not of the key's value.
  const std::size_t open = x.definition.find('(');
  if (open == std::string::npos) return false;
  std::string_view keyed = std::string_view(x.definition).substr(open);
  keyed = keyed.substr(0, keyed.find(" WHERE "));
  return names_column(keyed, name);
}

bool nulls_not_distinct(const IndexInfo& x) { return x.definition.find("NULLS NOT DISTINCT") != std::string::npos; }

const StructureColumn* column_named(const TableStructure& structure, const std::string& name) {
  const auto column = std::find_if(structure.columns.begin(), structure.columns.end(),
                                   [&](const StructureColumn& c) { return c.name == name; });
  return column == structure.columns.end() ? nullptr : &*column;
}

// Per compared column: a nullable synced column, not of the row key, that
// the swaps park on NULL (SwapStaging::null): the finder's keys, unique
// ones and exclusion constraints of equal values alike, hold it with
// their NULLs distinct, so NULL there makes the key's value NULL too.
std::vector<bool> staged_columns(const SyncTarget& target) {
  std::vector<bool> out(target.column_names.size(), false);
  for (const SwapStaging& stage : target.swap_staging) {
    const std::size_t i = stage.position;
    if (!stage.null || i < target.key_count || i >= out.size() || i >= target.synced.size() ||
        !target.synced[i]) {
      continue;
    }
    const StructureColumn* column = column_named(target.structure, target.column_names[i]);
    out[i] = column != nullptr && column->nullable;
  }
  return out;
}

// The cells at `positions` as one text; none where a NULL leaves the key's
// value apart from every other.
// `classed`: per position, whether the column keeps each value's storage
// class, where 1 and '1' are two values.
std::optional<std::string> tuple_text(const std::vector<Cell>& row, const std::vector<std::size_t>& positions,
                                      bool nulls_equal, const std::vector<bool>& classed = {}) {
  std::string out;
  for (const std::size_t p : positions) {
    if (p >= row.size()) return std::nullopt;
    const std::optional<std::string> text = cell_display_text(row[p]);
    if (!text && !nulls_equal) return std::nullopt;
    if (text && p < classed.size() && classed[p]) out += static_cast<char>('0' + static_cast<int>(row[p].kind()));
    out += text ? "v" + *text : std::string("n");
    out += '\x1f';
  }
  return out;
}

// The first `count` characters of the text at `position`, as tuple_text
// gives a key of it alone.
std::string leading_text(const std::vector<Cell>& row, std::size_t position, std::size_t count, bool nulls_equal) {
  const std::optional<std::string> text = position < row.size() ? cell_display_text(row[position]) : std::nullopt;
  if (!text) return nulls_equal ? std::string("n\x1f") : std::string();
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text->size() && seen < count; ++seen) {
    ++end;
    while (end < text->size() && (static_cast<unsigned char>((*text)[end]) & 0xC0) == 0x80) ++end;
  }
  return "v" + text->substr(0, end) + "\x1f";
}

// One row of each cycle of rows that take each other's values (`next`:
// each row to the row whose value it takes): the first met again on its
// chain of held values.
std::set<std::size_t> cycle_heads(const std::vector<std::optional<std::size_t>>& next) {
  std::set<std::size_t> out;
  std::vector<std::uint8_t> seen(next.size(), 0);
  for (std::size_t r = 0; r < next.size(); ++r) {
    if (seen[r] != 0) continue;
    std::vector<std::size_t> path;
    std::size_t at = r;
    while (seen[at] == 0) {
      seen[at] = 1;
      path.push_back(at);
      if (!next[at]) break;
      at = *next[at];
      if (seen[at] == 1) out.insert(at);
    }
    for (const std::size_t p : path) seen[p] = 2;
  }
  return out;
}

constexpr std::size_t kSwapRowsShown = 5;
constexpr std::size_t kShortestParkingText = 8;

std::string lower_base_of(std::string_view declared_type) {
  std::string t(declared_type.substr(0, declared_type.find_first_of(" (")));
  for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return t;
}

std::string bits_text(unsigned __int128 bits) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(bits % 10)));
    bits /= 10;
  } while (bits != 0);
  return out;
}

// A set's value as the integer of its members' bits; none where it names
// another member.
std::optional<std::string> set_bits_text(std::string_view value, const std::vector<std::string>& members) {
  unsigned __int128 bits = 0;
  for (std::size_t at = 0; at < value.size();) {
    const std::size_t comma = std::min(value.find(',', at), value.size());
    const auto found = std::find(members.begin(), members.end(), value.substr(at, comma - at));
    if (found == members.end()) return std::nullopt;
    bits |= static_cast<unsigned __int128>(1) << (found - members.begin());
    at = comma + 1;
  }
  return bits_text(bits);
}

// Whether a text-like type takes any text: an enum, a set or a uuid takes
// only its own values.
bool holds_any_text(std::string_view declared_type) {
  const std::string t = lower_base_of(declared_type);
  return t != "enum" && t != "set" && t != "uuid";
}
constexpr std::size_t kSwapRowsFollowed = 200000;
constexpr std::size_t kWrittenFollowed = 10000;

// Whether a column parks on values sought on the target before the apply:
// an ordered type's values between or past those held, an enum's labels, a
// text too short for a token, a boolean's two values. A PostgreSQL type of
// the database's own may be an enum; the search tells.
bool parks_on_sought_values(Flavor flavor, std::string_view type, std::optional<std::size_t> length) {
  if (flavor != Flavor::postgres && flavor != Flavor::mysql) return false;
  const std::string kind = type_class(type);
  const std::string base = lower_base_of(type);
  if (kind == "text") {
    if (base == "enum") return flavor == Flavor::mysql;
    return holds_any_text(type) && length && *length < kShortestParkingText;
  }
  if (kind == "date" || kind == "timestamp" || kind == "time") return true;
  if (base == "numeric" || base == "decimal" || base == "dec" || base == "fixed") return true;
  // MariaDB's BOOLEAN is a tinyint(1), whose values are the tinyint's.
  if (kind == "bool") return flavor == Flavor::postgres ? base != "bit" : integer_type_bounds(type).has_value();
  if (flavor == Flavor::mysql) return base == "year";
  constexpr std::string_view kBuiltIn[] = {"integer", "number", "json", "binary", "uuid"};
  return std::find(std::begin(kBuiltIn), std::end(kBuiltIn), kind) == std::end(kBuiltIn) && base != "uuid";
}

}  // namespace

namespace {

// What a unique key reads, as its words name it: its columns, or where it
// reads an expression the list its definition gives.
std::string key_read_text(const TableStructure& structure, const IndexInfo& x, Flavor flavor) {
  const bool columns_only = !x.columns.empty() && std::all_of(x.columns.begin(), x.columns.end(), [&](const auto& name) {
    return column_named(structure, name) != nullptr;
  });
  if (columns_only) return fmt::format("{}", fmt::join(x.columns, ", "));
  // The first parenthesised list after ON: the key's own.
  const std::string_view text = x.definition;
  std::vector<Token> tokens;
  for (const Token& t : tokenize_sql(text, flavor)) {
    if (is_significant(t)) tokens.push_back(t);
  }
  std::size_t at = 0;
  while (at < tokens.size() && !(tokens[at].kind == TokenKind::word && sql_text::iequals(token_text(text, tokens[at]), "ON"))) {
    ++at;
  }
  if (at == tokens.size()) at = 0;
  while (at < tokens.size() && tokens[at].kind != TokenKind::open_paren) ++at;
  std::size_t depth = 0;
  for (std::size_t end = at; end < tokens.size(); ++end) {
    if (tokens[end].kind == TokenKind::open_paren) ++depth;
    if (tokens[end].kind == TokenKind::close_paren && --depth == 0) {
      return std::string(text.substr(tokens[at].end, tokens[end].start - tokens[at].end));
    }
  }
  return std::string(text);
}

}  // namespace

UniqueSwapFinder::UniqueSwapFinder(const SyncTarget& target)
    : key_count_(target.key_count),
      structure_(target.structure),
      column_names_(target.column_names),
      dialect_(target.dialect) {
  const std::size_t n = target.column_names.size();
  integer_.assign(n, false);
  largest_.assign(n, std::nullopt);
  smallest_.assign(n, std::nullopt);
  bounds_.assign(n, std::nullopt);
  length_.assign(n, std::nullopt);
  uuid_.assign(n, false);
  listed_.assign(n, false);
  classed_.assign(n, false);
  written_.assign(n, {});
  set_members_.assign(n, std::nullopt);
  const bool mysql = target.dialect != nullptr && target.dialect->flavor() == Flavor::mysql;
  const Flavor flavor = target.dialect != nullptr ? target.dialect->flavor() : Flavor::sqlite;
  for (std::size_t i = 0; i < n; ++i) {
    const StructureColumn* column = column_named(target.structure, target.column_names[i]);
    // SQLite keeps any text in a column declared uuid: it parks on a token.
    uuid_[i] = column != nullptr && lower_base_of(column->data_type) == "uuid" && flavor != Flavor::sqlite;
    classed_[i] = column != nullptr && flavor == Flavor::sqlite && sqlite_keeps_any_class(column->data_type);
    integer_[i] = column != nullptr && type_class(column->data_type) == "integer";
    // An SQLite integer is of 64 bits whatever its declared type.
    if (integer_[i]) {
      bounds_[i] = flavor == Flavor::sqlite ? integer_type_bounds("bigint") : integer_type_bounds(column->data_type);
    }
    if (mysql && column != nullptr && lower_base_of(column->data_type) == "set") {
      std::vector<std::string> members = quoted_type_labels(column->data_type);
      if (!members.empty() && members.size() <= 64) {
        // From the empty set to every member.
        bounds_[i] = {"0", bits_text((static_cast<unsigned __int128>(1) << members.size()) - 1)};
        integer_[i] = true;
        set_members_[i] = std::move(members);
      }
    }
    if (column == nullptr || integer_[i]) continue;
    // SQLite takes a text of any length whatever the declared one.
    const std::size_t open = column->data_type.find('(');
    if (type_class(column->data_type) == "text" && open != std::string::npos && flavor != Flavor::sqlite) {
      std::size_t length = 0;
      const auto [end, ec] = std::from_chars(column->data_type.data() + open + 1,
                                             column->data_type.data() + column->data_type.size(), length);
      if (ec == std::errc{} && end != column->data_type.data() + column->data_type.size() && *end == ')') {
        length_[i] = length;
      }
    }
    listed_[i] = parks_on_sought_values(flavor, column->data_type, length_[i]);
  }
  // A key on a prefix holds values alike there as one: the parked rows take
  // values that differ within it. Bytes, parked on no token, take values
  // sought so.
  prefix_.assign(n, std::nullopt);
  for (const IndexInfo& x : target.structure.indexes) {
    if (!(x.unique || x.primary)) continue;
    for (std::size_t i = key_count_; i < n; ++i) {
      const StructureColumn* column = column_named(target.structure, target.column_names[i]);
      if (column == nullptr || integer_[i]) continue;
      const std::optional<std::size_t> read = key_prefix_read(x, target.column_names[i]);
      if (!read || (prefix_[i] && *prefix_[i] <= *read)) continue;
      prefix_[i] = read;
      if (type_class(column->data_type) == "binary") listed_[i] = flavor == Flavor::mysql;
    }
  }
  for (const IndexInfo& x : target.structure.indexes) {
    if (!(x.unique || x.primary)) continue;
    Watched w;
    w.name = x.name;
    w.columns = x.columns;
    w.nulls_equal = nulls_not_distinct(x);
    w.read = key_read_text(target.structure, x, flavor);
    bool parked_by_null = !w.nulls_equal;
    for (std::size_t i = key_count_; i < n && i < target.synced.size(); ++i) {
      if (!target.synced[i] || !key_holds(target.structure, x, target.column_names[i])) continue;
      w.touched.push_back(i);
      w.written.push_back(target.column_names[i]);
      const StructureColumn* column = column_named(target.structure, target.column_names[i]);
      parked_by_null = parked_by_null && column != nullptr && column->nullable;
      if (!w.unstageable) w.unstageable = unstageable_at(x, i);
    }
    if (w.touched.empty()) continue;
    w.by_null = parked_by_null;
    // The key's value is the compared cells only where it lists compared
    // columns alone.
    for (const std::string& name : x.columns) {
      const auto at = std::find(target.column_names.begin(), target.column_names.end(), name);
      const StructureColumn* column = column_named(target.structure, name);
      if (at == target.column_names.end() || column == nullptr || column->generated) {
        w.exact.clear();
        break;
      }
      w.exact.push_back(static_cast<std::size_t>(at - target.column_names.begin()));
    }
    if (w.exact.size() != x.columns.size()) w.exact.clear();
    watched_.push_back(std::move(w));
  }
}

std::optional<std::string> UniqueSwapFinder::unstageable_at(const IndexInfo& x, std::size_t i) const {
  const Flavor flavor = dialect_ != nullptr ? dialect_->flavor() : Flavor::sqlite;
  const std::string& name = column_names_[i];
  const StructureColumn* column = column_named(structure_, name);
  // A set parks as the integer of its bits. An SQLite column of no
  // declared type holds a text apart from every number and other text:
  // it parks on a token as a text column does.
  const bool typeless = flavor == Flavor::sqlite && column != nullptr && lower_base_of(column->data_type).empty();
  const std::string kind = set_members_[i] ? "integer"
                           : typeless      ? "text"
                           : column != nullptr ? type_class(column->data_type)
                                               : "";
  if (flavor != Flavor::postgres && flavor != Flavor::mysql && flavor != Flavor::sqlite) {
    return "the target's engine has no way here to park a value";
  }
  if (!listed_[i] && kind != "integer" && kind != "text") {
    return fmt::format("column {} is of type {}, whose values the compare does not know how to step through to find "
                       "one no row holds",
                       name, column != nullptr ? column->data_type : "unknown");
  }
  if (!listed_[i] && kind == "text" && !holds_any_text(column->data_type) && !uuid_[i]) {
    return fmt::format("column {} is of type {}, which takes only its own values, none to park it on", name,
                       column->data_type);
  }
  bool unread = false;
  (void)key_prefix_read(x, name, &unread);
  if (unread) {
    return fmt::format("the key reads a part of column {} the compare cannot tell ({}), so it cannot choose values "
                       "the key holds apart",
                       name, x.definition);
  }
  return std::nullopt;
}

void UniqueSwapFinder::park_on_named_values(std::size_t position) {
  if (position >= listed_.size() || listed_[position]) return;
  listed_[position] = true;
  for (Watched& w : watched_) {
    if (std::find(w.touched.begin(), w.touched.end(), position) == w.touched.end()) continue;
    for (const IndexInfo& x : structure_.indexes) {
      if (x.name != w.name || !(x.unique || x.primary)) continue;
      w.unstageable.reset();
      for (const std::size_t i : w.touched) {
        if (!w.unstageable) w.unstageable = unstageable_at(x, i);
      }
    }
  }
}

void UniqueSwapFinder::add(const std::vector<Cell>& source, const std::vector<Cell>& target,
                           const std::vector<std::uint32_t>& changed) {
  for (const std::uint32_t p : changed) {
    if (p >= integer_.size() || p >= source.size()) continue;
    std::optional<std::string> text = cell_display_text(source[p]);
    if (text && written_[p].size() < kWrittenFollowed) written_[p].insert(*text);
    if (!integer_[p]) continue;
    if (text && set_members_[p]) text = set_bits_text(*text, *set_members_[p]);
    if (text && (!largest_[p] || larger_integer_text(*text, *largest_[p]))) largest_[p] = *text;
    if (text && (!smallest_[p] || larger_integer_text(*smallest_[p], *text))) smallest_[p] = *text;
  }
  for (Watched& w : watched_) {
    bool moves = false;
    for (const std::uint32_t p : changed) {
      if (std::find(w.touched.begin(), w.touched.end(), p) == w.touched.end()) continue;
      moves = true;
      w.moved.insert(p);
    }
    if (!moves) continue;
    if (w.keys.size() >= kSwapRowsFollowed) {
      w.overflow = true;
      continue;
    }
    w.keys.push_back(key_text(target, key_count_));
    w.shortened = w.shortened || std::any_of(target.begin(), target.end(), is_shortened);
    std::vector<std::string>& cells = w.key_cells.emplace_back();
    for (std::size_t i = 0; i < key_count_ && i < target.size(); ++i) {
      cells.push_back(cell_display_text(target[i]).value_or(""));
    }
    if (w.exact.empty()) continue;
    if (w.by_engine) {
      const auto cells_of = [&](const std::vector<Cell>& row) {
        std::vector<std::optional<std::string>> cells;
        for (const std::size_t p : w.exact) cells.push_back(p < row.size() ? cell_display_text(row[p]) : std::nullopt);
        return cells;
      };
      w.old_cells.push_back(cells_of(target));
      w.new_cells.push_back(cells_of(source));
      continue;
    }
    if (w.cut) {
      w.old_values.push_back(leading_text(target, w.exact.front(), *w.cut, w.nulls_equal));
      w.new_values.push_back(leading_text(source, w.exact.front(), *w.cut, w.nulls_equal));
      continue;
    }
    w.old_values.push_back(tuple_text(target, w.exact, w.nulls_equal, classed_).value_or(""));
    w.new_values.push_back(tuple_text(source, w.exact, w.nulls_equal, classed_).value_or(""));
  }
}

void UniqueSwapFinder::follow_prefix_keys(const std::set<std::string>& keys) {
  for (Watched& w : watched_) {
    if (!keys.contains(w.name) || !w.exact.empty() || w.touched.size() != 1 || w.unstageable) continue;
    const IndexInfo* x = nullptr;
    for (const IndexInfo& index : structure_.indexes) {
      if (index.name == w.name) x = &index;
    }
    const std::size_t position = w.touched.front();
    const StructureColumn* column = column_named(structure_, column_names_[position]);
    if (x == nullptr || column == nullptr || type_class(column->data_type) != "text" || uuid_[position]) continue;
    // One expression, over the whole table, with no collation of its own.
    std::size_t depth = 0;
    bool one = true;
    for (const char c : w.read) {
      depth += c == '(' ? 1 : 0;
      depth -= c == ')' && depth > 0 ? 1 : 0;
      one = one && !(c == ',' && depth == 0);
    }
    const std::string definition = sql_text::ascii_upper(x->definition);
    if (!one || definition.find(" WHERE ") != std::string::npos || definition.find("COLLATE") != std::string::npos) {
      continue;
    }
    bool unread = false;
    const std::optional<std::size_t> read = key_prefix_read(*x, column_names_[position], &unread);
    if (!read || unread) continue;
    w.exact = {position};
    w.cut = *read;
  }
}

void UniqueSwapFinder::follow_key_values(const std::string& key, std::size_t position) {
  for (Watched& w : watched_) {
    if (w.name != key || !w.exact.empty() || w.unstageable || w.touched != std::vector<std::size_t>{position}) continue;
    w.exact = {position};
    w.computed = true;
    match_as_engine(position, key);
  }
}

void UniqueSwapFinder::match_as_engine(std::size_t position) {
  for (const Watched& w : watched_) match_as_engine(position, w.name);
}

void UniqueSwapFinder::match_as_engine(std::size_t position, const std::string& key) {
  for (Watched& w : watched_) {
    if (w.name != key || std::find(w.exact.begin(), w.exact.end(), position) == w.exact.end()) continue;
    w.by_engine = true;
    by_engine_.insert({key, position});
  }
}

std::set<std::string> UniqueSwapFinder::values_to_match(std::size_t position) const {
  std::set<std::string> out;
  for (const Watched& w : watched_) out.merge(values_to_match(position, w.name));
  return out;
}

std::set<std::string> UniqueSwapFinder::values_to_match(std::size_t position, const std::string& key) const {
  std::set<std::string> out;
  if (!by_engine_.contains({key, position})) return out;
  for (const Watched& w : watched_) {
    const auto at = std::find(w.exact.begin(), w.exact.end(), position);
    if (w.name != key || at == w.exact.end()) continue;
    const auto column = static_cast<std::size_t>(at - w.exact.begin());
    for (const auto* rows : {&w.old_cells, &w.new_cells}) {
      for (const std::vector<std::optional<std::string>>& cells : *rows) {
        if (column < cells.size() && cells[column]) out.insert(*cells[column]);
      }
    }
  }
  return out;
}

void UniqueSwapFinder::hold_equal(std::size_t position, std::optional<std::map<std::string, std::string>> classes) {
  for (const KeyPosition& matched : by_engine_) {
    if (matched.second == position) classes_[matched] = classes;
  }
}

void UniqueSwapFinder::hold_equal(std::size_t position, const std::string& key,
                                  std::optional<std::map<std::string, std::string>> classes) {
  classes_[{key, position}] = std::move(classes);
}

std::optional<std::string> UniqueSwapFinder::engine_tuple(
    const Watched& w, const std::vector<std::optional<std::string>>& cells) const {
  std::string out;
  for (std::size_t c = 0; c < w.exact.size() && c < cells.size(); ++c) {
    if (!cells[c]) {
      if (!w.nulls_equal) return std::string();
      out += "n\x1f";
      continue;
    }
    std::string_view value = *cells[c];
    if (by_engine_.contains({w.name, w.exact[c]})) {
      const auto told = classes_.find({w.name, w.exact[c]});
      if (told == classes_.end() || !told->second) return std::nullopt;
      const auto found = told->second->find(*cells[c]);
      if (found == told->second->end()) return std::nullopt;
      value = found->second;
    }
    out += fmt::format("v{}:{}\x1f", value.size(), value);
  }
  return out;
}

std::vector<UniqueSwap> UniqueSwapFinder::swaps() const {
  std::vector<UniqueSwap> out;
  for (const Watched& w : watched_) {
    if (w.by_null || settled_by_order(w)) continue;
    if (std::optional<UniqueSwap> swap = swap_of(w)) out.push_back(std::move(*swap));
  }
  return out;
}

std::optional<std::set<std::vector<std::string>>> UniqueSwapFinder::rows_of(
    const Watched& w) const {
  if (w.overflow || w.shortened) return std::nullopt;
  return std::set<std::vector<std::string>>(w.key_cells.begin(), w.key_cells.end());
}

std::optional<std::set<std::vector<std::string>>> UniqueSwapFinder::swapping_rows() const {
  std::set<std::vector<std::string>> out;
  for (const Watched& w : watched_) {
    if (w.by_null || settled_by_order(w) || !swap_of(w)) continue;
    std::optional<std::set<std::vector<std::string>>> rows = rows_of(w);
    if (!rows) return std::nullopt;
    out.merge(*rows);
  }
  return out;
}

std::optional<std::set<std::vector<std::string>>> UniqueSwapFinder::moving_rows(
    const std::string& key) const {
  for (const Watched& w : watched_) {
    if (w.name == key) return rows_of(w);
  }
  return std::set<std::vector<std::string>>{};
}

std::optional<std::vector<std::optional<std::size_t>>> UniqueSwapFinder::holders_taken(const Watched& w) const {
  using Holders = std::vector<std::optional<std::size_t>>;
  if (w.exact.empty() || w.overflow) return std::nullopt;
  // Values the engine holds equal meet by their classes; where a class is
  // unknown any two rows may meet.
  std::vector<std::string> old_by_engine;
  std::vector<std::string> new_by_engine;
  for (std::size_t r = 0; w.by_engine && r < w.old_cells.size(); ++r) {
    std::optional<std::string> was = engine_tuple(w, w.old_cells[r]);
    std::optional<std::string> now = engine_tuple(w, w.new_cells[r]);
    if (!was || !now) return std::nullopt;
    old_by_engine.push_back(std::move(*was));
    new_by_engine.push_back(std::move(*now));
  }
  const std::vector<std::string>& old_values = w.by_engine ? old_by_engine : w.old_values;
  const std::vector<std::string>& new_values = w.by_engine ? new_by_engine : w.new_values;
  std::unordered_map<std::string_view, std::size_t> holder;
  for (std::size_t r = 0; r < old_values.size(); ++r) {
    if (!old_values[r].empty()) holder.emplace(old_values[r], r);
  }
  Holders next(new_values.size());
  for (std::size_t r = 0; r < new_values.size(); ++r) {
    if (new_values[r].empty()) continue;
    const auto found = holder.find(new_values[r]);
    if (found == holder.end() || found->second == r) continue;
    next[r] = found->second;
  }
  return next;
}

std::optional<UniqueSwap> UniqueSwapFinder::swap_of(const Watched& w) const {
  UniqueSwap swap;
  swap.unique = w.name;
  swap.columns = w.columns;
  swap.read = w.read;
  // The columns the rows change are the ones that swap: a column of the
  // key they all keep is no part of it.
  for (const std::size_t p : w.moved) swap.written.push_back(column_names_[p]);
  if (swap.written.empty()) swap.written = w.written;
  swap.unstageable = w.unstageable;
  std::vector<std::size_t> waiting;
  const std::optional<std::vector<std::optional<std::size_t>>> next = holders_taken(w);
  if (!next) {
    // Values of an expression cannot be followed here: any two rows that
    // move them may meet.
    if (w.keys.size() < 2) return std::nullopt;
    for (std::size_t r = 0; r < w.keys.size(); ++r) waiting.push_back(r);
  } else {
    for (std::size_t r = 0; r < next->size(); ++r) {
      if ((*next)[r]) waiting.push_back(r);
    }
    swap.cycle = !cycle_heads(*next).empty();
  }
  if (waiting.empty()) return std::nullopt;
  swap.row_count = waiting.size();
  for (std::size_t i = 0; i < waiting.size() && i < kSwapRowsShown; ++i) swap.rows.push_back(w.keys[waiting[i]]);
  return swap;
}

std::optional<UniqueSwapFinder::CyclePlan> UniqueSwapFinder::cycle_plan() const {
  if (journal_order_) return std::nullopt;
  const Watched* only = nullptr;
  for (const Watched& w : watched_) {
    if (!swap_of(w)) continue;
    if (only != nullptr) return std::nullopt;
    only = &w;
  }
  if (only == nullptr || only->by_null) return std::nullopt;
  const std::optional<std::vector<std::optional<std::size_t>>> next = holders_taken(*only);
  if (!next || next->size() != only->key_cells.size()) return std::nullopt;
  const std::set<std::size_t> heads = cycle_heads(*next);
  // A key nothing parks still has its chains made in order.
  if (only->unstageable && !heads.empty()) return std::nullopt;
  CyclePlan plan;
  plan.key = only;
  const std::size_t n = next->size();
  std::vector<std::optional<std::uint32_t>> level(n);
  std::vector<std::vector<std::size_t>> rounds;
  std::vector<bool> in_cycle(n, false);
  for (const std::size_t head : heads) {
    std::vector<std::size_t>& round = rounds.emplace_back(1, head);
    for (std::optional<std::size_t> at = (*next)[head]; at && *at != head && round.size() < n; at = (*next)[*at]) {
      round.push_back(*at);
    }
    for (const std::size_t r : round) in_cycle[r] = true;
  }
  // A row of a chain goes after the row whose value it takes, the row that
  // takes a free value first; a chain that ends at a row of a cycle, after
  // that row.
  const auto order_chains = [&](bool after_cycles) {
    std::uint32_t top = 0;
    for (std::size_t r = 0; r < n; ++r) {
      std::vector<std::size_t> chain;
      std::uint32_t last = 0;
      bool reaches_cycle = false;
      for (std::size_t at = r; !level[at] && !in_cycle[at] && chain.size() <= n;) {
        chain.push_back(at);
        const std::optional<std::size_t> taken = (*next)[at];
        if (!taken) break;
        at = *taken;
        reaches_cycle = reaches_cycle || in_cycle[at];
        if (level[at]) last = *level[at] + 1;
      }
      if (reaches_cycle != after_cycles) continue;
      for (auto row = chain.rbegin(); row != chain.rend(); ++row) level[*row] = last++;
      top = std::max(top, last);
    }
    return top;
  };
  // The chains first: a value one gives up is free for the cycles to park
  // on. Then one cycle after another, so that the value one row of each
  // parks on is free again for the next: that row parks, the rows round the
  // cycle each take the value the one after them gave up, and the parked
  // row moves last, onto the value the row it waits for gave up.
  std::uint32_t base = std::max<std::uint32_t>(order_chains(false), 1);
  if (!heads.empty() && only->exact.size() == 1 && only->touched == only->exact && !only->computed) {
    std::vector<bool> taken(n, false);
    for (const std::optional<std::size_t>& holder : *next) {
      if (holder) taken[*holder] = true;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (level[r] && !taken[r]) plan.freed.insert(r);
    }
  }
  for (const std::vector<std::size_t>& round : rounds) {
    const auto count = static_cast<std::uint32_t>(round.size());
    plan.parked[round.front()] = base;
    for (std::uint32_t i = 1; i < count; ++i) level[round[i]] = base + count - i;
    level[round.front()] = base + count;
    base += count + 1;
  }
  order_chains(true);
  for (std::size_t r = 0; r < level.size(); ++r) {
    if (level[r] && *level[r] > 0) plan.levels[r] = *level[r];
  }
  return plan;
}

bool UniqueSwapFinder::settled_by_order(const Watched& w) const {
  const std::optional<CyclePlan> plan = cycle_plan();
  return plan && plan->key == &w && plan->parked.empty();
}

std::map<std::vector<std::string>, std::uint32_t> UniqueSwapFinder::update_levels() const {
  std::map<std::vector<std::string>, std::uint32_t> out;
  const std::optional<CyclePlan> plan = cycle_plan();
  if (!plan) return out;
  for (const auto& [row, level] : plan->levels) out.emplace(plan->key->key_cells[row], level);
  return out;
}

std::vector<SwapStaging> UniqueSwapFinder::staging() const {
  std::vector<SwapStaging> out;
  for (const Watched& w : watched_) {
    if ((w.unstageable && !w.by_null) || !swap_of(w) || settled_by_order(w)) continue;
    for (const std::size_t p : w.touched) {
      if (!w.moved.contains(p)) continue;
      if (const auto held = std::find_if(out.begin(), out.end(), [&](const SwapStaging& s) { return s.position == p; });
          held != out.end()) {
        held->rows = std::max<std::uint64_t>(held->rows, w.keys.size());
        // A key NULL cannot park parks the column on a value.
        if (!w.by_null) {
          held->null = false;
          held->no_value.reset();
        }
        continue;
      }
      SwapStaging stage{p, integer_[p], integer_[p] ? largest_[p].value_or("0") : std::string(), std::nullopt,
                        std::nullopt, integer_[p] ? smallest_[p].value_or("0") : std::string(), length_[p]};
      if (integer_[p] && bounds_[p]) {
        stage.bottom = bounds_[p]->first;
        stage.top = bounds_[p]->second;
      }
      stage.rows = w.keys.size();
      stage.null = w.by_null;
      stage.uuid = uuid_[p];
      stage.set_bits = set_members_[p].has_value();
      stage.listed = listed_[p];
      stage.prefix = prefix_[p];
      stage.written.assign(written_[p].begin(), written_[p].end());
      if (w.by_null) stage.no_value = w.unstageable;
      out.push_back(std::move(stage));
    }
  }
  // One free value serves every cycle, however many rows each has.
  if (const std::optional<CyclePlan> plan = cycle_plan()) {
    for (SwapStaging& stage : out) {
      if (std::find(plan->key->touched.begin(), plan->key->touched.end(), stage.position) ==
          plan->key->touched.end()) {
        continue;
      }
      for (const auto& [row, level] : plan->parked) {
        stage.parked_rows.insert(plan->key->key_cells[row]);
        stage.parking_levels.emplace(plan->key->key_cells[row], level);
      }
      for (const std::size_t row : plan->freed) stage.freed_rows.push_back(plan->key->key_cells[row]);
    }
  }
  // A token tells rows apart by the number at its head: where a key reads
  // fewer characters than that and its letters, values are sought.
  for (SwapStaging& stage : out) {
    if (stage.prefix && !stage.integer && !stage.uuid &&
        *stage.prefix < fmt::formatted_size("~{}~", stage.rows) + kShortestParkingText) {
      stage.listed = true;
    }
  }
  return out;
}

std::string unwritable_column_text(std::string_view name, std::string_view type) {
  return fmt::format(
      "A sync cannot write column `{}` ({}), which differs on the target. Clear its "
      "Compare box to sync the other columns.",
      name, type);
}

std::optional<AppError> SyncStatementStream::unwritable(std::size_t position, bool new_row) const {
  const std::string& name = target_.column_names[position];
  std::string type;
  for (const StructureColumn& c : target_.structure.columns) {
    // A new row gets such a value from the server; a row's changed one
    // cannot be written.
    if (c.name == name && c.generated && new_row) return std::nullopt;
    if (c.name == name) type = c.data_type;
  }
  return AppError::invalid_input(unwritable_column_text(name, type));
}

namespace {

bool is_instant(const Cell& cell) {
  const auto* t = cell.get_if<Cell::Temporal>();
  return t != nullptr && t->zoned;
}

bool any_instant(const std::vector<Cell>& cells) { return std::any_of(cells.begin(), cells.end(), is_instant); }

// A row's key cells as the compare names the row among others.
std::vector<std::string> key_texts(const std::vector<Cell>& key) {
  std::vector<std::string> out;
  for (const Cell& cell : key) out.push_back(cell_display_text(cell).value_or(""));
  return out;
}

// The statement's own settings on MariaDB (other servers read a comment).
std::string with_settings(std::string sql, bool zero_numbered, bool strict, bool instants) {
  std::vector<std::string> settings;
  // MariaDB numbers a row whose auto-increment column is given 0 as if it
  // were given none, unless the statement's mode says otherwise.
  std::string modes = zero_numbered ? ",NO_AUTO_VALUE_ON_ZERO" : "";
  if (strict) modes += kMysqlStrictModes;
  if (!modes.empty()) settings.push_back(fmt::format("sql_mode = CONCAT(@@sql_mode, '{}')", modes));
  // An instant is written as its UTC time, which a TIMESTAMP takes in the
  // session's zone: the statement's zone is UTC, whatever the session's.
  if (instants) settings.push_back("time_zone = '+00:00'");
  if (!settings.empty()) sql.insert(0, fmt::format("/*M!100102 SET STATEMENT {} FOR */ ", fmt::join(settings, ", ")));
  return sql;
}

}  // namespace

std::string SyncStatementStream::own_numbering(std::string sql, bool instants) const {
  sql = with_settings(std::move(sql), zero_numbered_, strict_, instants && utc_instants_);
  if (!overriding_) return sql;
  std::vector<std::string> names;
  for (const std::string& name : inserted_names_) names.push_back(target_.dialect->quote_identifier(name));
  const std::string head = fmt::format("INSERT INTO {} ({})", target_.dialect->table_reference(target_.object),
                                       fmt::join(names, ", "));
  if (sql.starts_with(head)) sql.insert(head.size(), " OVERRIDING SYSTEM VALUE");
  return sql;
}

Result<std::optional<std::string>> SyncStatementStream::value_at(std::size_t position,
                                                                 const Cell& cell) const {
  if (position >= binary_.size() || !binary_[position] || cell.is_null()) {
    // Bytes into a column of text go as the text they spell.
    if (cell.kind() == CellKind::binary && position < text_.size() && text_[position] &&
        target_.dialect->flavor() != Flavor::sqlite) {
      const std::string charset = position < target_.text_charsets.size() ? target_.text_charsets[position] : "";
      if (auto text = binary_as_text(cell, charset)) return std::optional<std::string>(std::move(*text));
      return std::unexpected(AppError::invalid_input(fmt::format(
          "A binary value of the source is no {} text, which a column of text in the target cannot take.",
          utf8_charset(charset) ? "UTF-8" : charset)));
    }
    if (position < single_floats_.size() && single_floats_[position] &&
        cell.kind() == CellKind::number) {
      return std::optional<std::string>(float_written_text(cell_display_text(cell).value_or("")));
    }
    return target_value_text(*target_.dialect, cell);
  }
  // SQLite keeps any class in a column of bytes: a value that is not bytes
  // goes with its own kind, as it was read.
  if (target_.dialect->flavor() == Flavor::sqlite && cell.kind() != CellKind::binary) {
    return target_value_text(*target_.dialect, cell);
  }
  // A BIT takes a number's bits; true and false are 1 and 0.
  if (position < bits_.size() && bits_[position] &&
      (cell.kind() == CellKind::number || cell.kind() == CellKind::boolean)) {
    const std::optional<std::string> bits = number_bits(target_value_text(*target_.dialect, cell).value_or(""));
    if (!bits) {
      return std::unexpected(AppError::invalid_input(fmt::format(
          "The source's value {} is no whole number of 0 or more, which a BIT column takes.",
          cell_display_text(cell).value_or(""))));
    }
    return bits;
  }
  // A binary column takes the bytes of the source value: a binary cell's
  // own, or the text of any other cell.
  if (const auto* b = cell.get_if<Cell::Binary>()) {
    if (is_shortened(cell)) {
      return std::unexpected(AppError::internal("The compare holds a shortened binary value."));
    }
    return std::optional<std::string>("\\x" + b->head_hex);
  }
  return std::optional<std::string>(hex_value(cell_display_text(cell).value_or("")));
}

Result<std::vector<ColumnValue>> SyncStatementStream::key_pairs(const std::vector<Cell>& key) const {
  std::vector<ColumnValue> out;
  for (std::size_t i = 0; i < key.size() && i < target_.column_names.size(); ++i) {
    auto value = value_at(i, key[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    // The cell's kind keeps the value's class where a column holds any (SQLite).
    out.push_back({target_.column_names[i], std::move(*value), key[i].kind()});
  }
  return out;
}

namespace {

// Keeps the script in memory up to a limit; a write past it fails and is
// remembered.
class CappedTextWriter final : public ScriptWriter {
 public:
  explicit CappedTextWriter(std::size_t limit) : limit_(limit) {}
  IoResult<void> write(std::string_view bytes) override {
    if (bytes.size() > limit_ - text_.size()) {
      over_ = true;
      return std::unexpected(IoError{0, "the script is too large"});
    }
    text_.append(bytes);
    return {};
  }
  IoResult<void> flush() override { return {}; }
  bool over() const { return over_; }
  std::string& text() { return text_; }

 private:
  std::size_t limit_;
  std::string text_;
  bool over_ = false;
};

}  // namespace

namespace {

// Per compared column, whether the server compares its values exactly as the
// compare read them. A float's text may be rounded, JSON, XML and geometry
// have no equality or none by value, an array's or a type of the database's
// own text need not be its value's, and a MySQL-family BIT is read as the
// number its bits spell.
std::vector<bool> guardable_columns(const SyncTarget& target) {
  const Flavor flavor = target.dialect->flavor();
  if (flavor != Flavor::postgres && flavor != Flavor::mysql) return {};
  std::vector<bool> out = columns_typed(target, [&](const std::string& type) {
    if (type.find('[') != std::string::npos) return false;
    const std::string kind = type_class(type);
    const std::string base = lower_base_type_name(type);
    if (kind == "number") return base == "numeric" || base == "decimal" || base == "dec" || base == "fixed";
    if (kind == "bool") return base != "bit";
    constexpr std::string_view kByValue[] = {"integer", "text", "timestamp", "time", "date", "binary"};
    return std::find(std::begin(kByValue), std::end(kByValue), kind) != std::end(kByValue);
  });
  // The apply's own statements rewrite the references of a foreign key of
  // the table to itself that cascades, sets NULL or sets the default.
  const auto writes = [](const std::optional<std::string>& action) {
    return action && (sql_text::iequals(*action, "CASCADE") || sql_text::iequals(*action, "SET NULL") ||
                      sql_text::iequals(*action, "SET DEFAULT"));
  };
  for (const ForeignKeyInfo& fk : target.structure.foreign_keys) {
    if (fk.target.name != target.object.name || (!writes(fk.on_update) && !writes(fk.on_delete))) continue;
    for (std::size_t i = 0; i < out.size() && i < target.column_names.size(); ++i) {
      if (std::find(fk.columns.begin(), fk.columns.end(), target.column_names[i]) != fk.columns.end()) out[i] = false;
    }
  }
  return out;
}

}  // namespace

std::vector<SyncKind> ordered_sync_kinds(const SyncKinds& kinds) {
  std::vector<SyncKind> out;
  if (kinds.remove) out.push_back(SyncKind::remove);
  if (kinds.update) out.push_back(SyncKind::update);
  if (kinds.insert) out.push_back(SyncKind::insert);
  return out;
}

namespace {

// Per compared column, whether an insert writes it: the synced columns
// and the identity columns that take an insert's own value only when it
// says so.
std::vector<bool> inserted_columns(const SyncTarget& target) {
  std::vector<bool> out;
  for (std::size_t i = 0; i < target.column_names.size() && i < target.synced.size(); ++i) {
    const auto always = std::find_if(target.structure.columns.begin(), target.structure.columns.end(),
                                     [&](const StructureColumn& c) { return c.name == target.column_names[i]; });
    out.push_back(target.synced[i] || (always != target.structure.columns.end() && always->identity_always));
  }
  return out;
}

}  // namespace

std::size_t rows_in_one_insert(const SyncTarget& target) {
  const std::vector<bool> inserted = inserted_columns(target);
  const auto columns = static_cast<std::size_t>(std::count(inserted.begin(), inserted.end(), true));
  return target.dialect->max_parameters() / std::max<std::size_t>(columns, 1);
}

std::size_t rows_in_one_delete(const SyncTarget& target) {
  return target.dialect->max_parameters() / std::max<std::size_t>(target.key_count, 1);
}

std::vector<std::string> synced_column_names(const SyncTarget& target) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < target.column_names.size() && i < target.synced.size(); ++i) {
    if (target.synced[i]) out.push_back(target.column_names[i]);
  }
  return out;
}

SyncStatementStream::SyncStatementStream(const SyncTarget& target, const SyncKinds& kinds,
                                         bool inline_literals)
    : target_(target),
      kinds_(ordered_sync_kinds(kinds)),
      synced_names_(synced_column_names(target)),
      binary_(binary_columns(target, false)),
      bits_(binary_columns(target, true)),
      text_(columns_typed(target, [](const std::string& type) { return type_class(type) == "text"; })),
      single_floats_(columns_typed(target,
                                   [&](const std::string& type) {
                                     return target.dialect->flavor() == Flavor::mysql &&
                                            lower_base_type_name(type) == "float" &&
                                            type.find('(') == std::string::npos;
                                   })),
      staged_(staged_columns(target)),
      rows_per_insert_(0),
      inline_(inline_literals) {
  inserted_ = inserted_columns(target);
  for (std::size_t i = 0; i < target.column_names.size() && i < target.synced.size(); ++i) {
    bool numbered_always = false;
    bool numbered = false;
    for (const StructureColumn& c : target.structure.columns) {
      if (c.name != target.column_names[i]) continue;
      numbered_always = c.identity_always;
      numbered = c.identity;
    }
    if (inserted_[i]) inserted_names_.push_back(target.column_names[i]);
    overriding_ = overriding_ || (!target.synced[i] && numbered_always);
    zero_numbered_ = zero_numbered_ || (target.synced[i] && numbered && target.dialect->flavor() == Flavor::mysql);
  }
  rows_per_insert_ = insert_rows_per_statement(*target.dialect, inserted_names_.size());
  // NULL parks a column only where the compare found rows to park, and the
  // target takes NULL there (staged_columns); the others park on values.
  for (const SwapStaging& stage : target.swap_staging) {
    if (stage.position < staged_.size() && !stage.null) parked_.emplace(stage.position, stage);
  }
  stage_pending_ =
      kinds.update && (std::find(staged_.begin(), staged_.end(), true) != staged_.end() || !parked_.empty());
  reinsert_pending_ = kinds.update && !target.reinserted_rows.empty();
  if (kinds.update && kinds.remove && !target.early_updates.empty()) {
    kinds_.insert(std::find(kinds_.begin(), kinds_.end(), SyncKind::remove), SyncKind::update);
    early_pending_ = true;
    early_split_ = true;
  }
  std::random_device random;
  constexpr std::string_view kLetters = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 8; ++i) token_ += kLetters[random() % kLetters.size()];
  utc_instants_ = target.dialect->flavor() == Flavor::mysql && target.dialect->normalizes_zoned_time();
  guardable_ = guardable_columns(target);
  guarded_structure_ = target.structure;
}

void SyncStatementStream::strict_values() { strict_ = target_.dialect->flavor() == Flavor::mysql; }

Result<std::optional<SyncChange>> SyncStatementStream::next_record() {
  auto more = pass_->read_line(line_);
  if (!more) return std::unexpected(file_error(more.error()));
  if (!*more) return std::optional<SyncChange>{};
  auto change = read_sync_change_line(line_, {target_.column_names.size(), target_.key_count});
  if (!change) return std::unexpected(std::move(change.error()));
  return std::optional<SyncChange>(std::move(*change));
}

template <typename Change>
Result<std::optional<Change>> SyncStatementStream::next_held(const std::vector<std::uint32_t>& levels,
                                                             std::size_t& read,
                                                             std::map<std::uint32_t, std::deque<Change>>& held) {
  while (pass_) {
    auto record = next_record();
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) {
      pass_.reset();
      break;
    }
    auto* change = std::get_if<Change>(&(*record)->change);
    if (change == nullptr) continue;
    const std::size_t n = read++;
    const std::uint32_t level = n < levels.size() ? levels[n] : 0;
    if (level == 0) {
      level_ = 0;
      return std::optional<Change>(std::move(*change));
    }
    held[level].push_back(std::move(*change));
  }
  while (!held.empty() && held.begin()->second.empty()) held.erase(held.begin());
  if (held.empty()) return std::optional<Change>{};
  level_ = held.begin()->first;
  std::deque<Change>& first = held.begin()->second;
  Change out = std::move(first.front());
  first.pop_front();
  return std::optional<Change>(std::move(out));
}

Result<std::optional<SyncChange::Insert>> SyncStatementStream::next_insert() {
  if (put_back_) {
    std::optional<SyncChange::Insert> out = std::move(put_back_);
    put_back_.reset();
    return out;
  }
  return next_held(target_.insert_levels, inserts_read_, held_);
}

Result<std::optional<SyncChange::Delete>> SyncStatementStream::next_delete() {
  return next_held(target_.delete_levels, deletes_read_, held_deletes_);
}

std::string SyncStatementStream::written_table() const {
  const std::string table = target_.dialect->table_reference(target_.object);
  return target_.only ? "ONLY " + table : table;
}

std::string SyncStatementStream::written_only(std::string sql) const {
  if (!target_.only) return sql;
  const std::string table = target_.dialect->table_reference(target_.object);
  for (const std::string_view head : {"DELETE FROM ", "UPDATE "}) {
    if (sql.starts_with(head) && std::string_view(sql).substr(head.size()).starts_with(table)) {
      sql.insert(head.size(), "ONLY ");
      break;
    }
  }
  return sql;
}

Result<PlannedStatement> SyncStatementStream::keys_delete_sql(
    const std::vector<std::vector<ColumnValue>>& keys, bool instants) const {
  const SqlDialect& d = *target_.dialect;
  StatementBuilder builder(d, inline_, BinaryValues::hex);
  builder.typed_numbers = true;
  std::vector<std::string> conditions;
  for (const std::vector<ColumnValue>& key : keys) {
    if (Result<void> ok = check_row_key(target_.structure, key); !ok) return std::unexpected(std::move(ok.error()));
    auto condition = build_key_condition(builder, target_.structure.columns, key);
    if (!condition) return std::unexpected(std::move(condition.error()));
    conditions.push_back(std::move(*condition));
  }
  // A key of one column compared plainly is one IN list, which the server
  // plans better than as many ORs.
  std::vector<std::string> listed;
  if (keys.front().size() == 1) {
    const std::string head = d.quote_identifier(keys.front().front().column) + " = ";
    for (const std::string& condition : conditions) {
      if (!condition.starts_with(head)) break;
      listed.push_back(condition.substr(head.size()));
    }
  }
  const std::string where =
      listed.size() == conditions.size()
          ? fmt::format("{} IN ({})", d.quote_identifier(keys.front().front().column), fmt::join(listed, ", "))
          : fmt::format("({})", fmt::join(conditions, ") OR ("));
  std::string sql = fmt::format("DELETE FROM {} WHERE {}", written_table(), where);
  return PlannedStatement{with_settings(std::move(sql), false, strict_, instants && utc_instants_),
                          to_param_values(builder.params), keys.size()};
}

bool SyncStatementStream::cascaded_cycle() const {
  return cycle_delete_level(level_) && target_.dialect->flavor() == Flavor::mysql;
}

Result<std::optional<SyncStatement>> SyncStatementStream::next() {
  for (;;) {
    if (!current_) {
      if (next_kind_ == kinds_.size()) return std::optional<SyncStatement>{};
      current_ = kinds_[next_kind_++];
      // The staging pass reads the updates once before they are made.
      if (*current_ == SyncKind::update && early_pending_) {
        early_pending_ = false;
        early_ = true;
      } else if (*current_ == SyncKind::update && reinsert_pending_) {
        reinsert_pending_ = false;
        removing_ = true;
        --next_kind_;
      } else if (*current_ == SyncKind::update && stage_pending_) {
        stage_pending_ = false;
        staging_ = true;
        --next_kind_;
      }
      auto pass = open_buffered_file(target_.journal_path);
      if (!pass) return std::unexpected(std::move(pass.error()));
      pass_ = std::move(*pass);
    }
    if (*current_ == SyncKind::update && !deferred_ && !target_.deferred_constraints.empty()) {
      deferred_ = true;
      SyncStatement out;
      out.statement.sql = fmt::format("SET CONSTRAINTS {} DEFERRED", fmt::join(target_.deferred_constraints, ", "));
      out.rows = 0;
      out.kind = SyncKind::update;
      return std::optional<SyncStatement>(std::move(out));
    }
    if (*current_ == SyncKind::insert) {
      std::vector<InsertRow> rows;
      std::vector<InsertKinds> kinds;
      bool ended = false;
      bool instants = false;
      std::size_t limit = rows_per_insert_;
      // The cycle level whose rows this INSERT holds.
      std::optional<std::uint32_t> whole;
      while (rows.size() < limit) {
        auto next = next_insert();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) {
          ended = true;
          break;
        }
        // The rows of a cycle start an INSERT of their own that holds them all.
        if (cycle_insert_level(level_) && whole != level_ && rows_per_insert_ > 1) {
          if (!rows.empty()) {
            put_back_ = std::move(**next);
            break;
          }
          whole = level_;
          limit = std::max(limit, rows_in_one_insert(target_));
        }
        auto values = insert_values((*next)->row, instants);
        if (!values) return std::unexpected(std::move(values.error()));
        rows.push_back(std::move(values->first));
        kinds.push_back(std::move(values->second));
        // Without a column to write the rows give no statement.
        if (inserted_names_.empty()) {
          rows.clear();
          kinds.clear();
        }
      }
      if (rows.empty()) {
        if (ended) {
          current_.reset();
          pass_.reset();
        }
        continue;
      }
      auto built = build_insert_rows(*target_.dialect, target_.object, target_.structure,
                                     inserted_names_, rows, inline_, BinaryValues::hex, kinds);
      if (!built) return std::unexpected(std::move(built.error()));
      if (ended) {
        current_.reset();
        pass_.reset();
      }
      SyncStatement out;
      out.statement = {own_numbering(std::move(built->sql), instants), to_param_values(built->params),
                       built->rows};
      out.rows = built->rows;
      out.kind = SyncKind::insert;
      return std::optional<SyncStatement>(std::move(out));
    }
    RowChange change;
    bool instants = false;
    if (*current_ == SyncKind::remove) {
      auto remove = next_delete();
      if (!remove) return std::unexpected(std::move(remove.error()));
      if (!*remove) {
        current_.reset();
        pass_.reset();
        continue;
      }
      auto key = key_pairs((*remove)->key);
      if (!key) return std::unexpected(std::move(key.error()));
      instants = any_instant((*remove)->key);
      // The rows of a cycle go in one DELETE: the others of their level are
      // all held by now, the journal read to its end.
      if (cycle_delete_level(level_) && rows_per_insert_ > 1) {
        std::vector<std::vector<ColumnValue>> keys;
        keys.push_back(std::move(*key));
        std::deque<SyncChange::Delete>& rest = held_deletes_[level_];
        const std::size_t limit = rows_in_one_delete(target_);
        while (!rest.empty() && keys.size() < limit) {
          auto more = key_pairs(rest.front().key);
          if (!more) return std::unexpected(std::move(more.error()));
          instants = instants || any_instant(rest.front().key);
          keys.push_back(std::move(*more));
          rest.pop_front();
        }
        auto built = keys_delete_sql(keys, instants);
        if (!built) return std::unexpected(std::move(built.error()));
        if (cascaded_cycle()) built->expected_rows.reset();
        SyncStatement out;
        out.statement = std::move(*built);
        out.rows = keys.size();
        out.kind = SyncKind::remove;
        return std::optional<SyncStatement>(std::move(out));
      }
      change.change = RowChange::Delete{std::move(*key)};
      if (guard_ || count_) {
        auto held = held_row_statement(std::move(change), (*remove)->held, instants, true);
        if (!held) return std::unexpected(std::move(held.error()));
        if (cascaded_cycle()) held->statement.expected_rows.reset();
        return std::optional<SyncStatement>(std::move(*held));
      }
    } else {
      auto record = next_record();
      if (!record) return std::unexpected(std::move(record.error()));
      // Updates that wait for others to give up their values come after
      // them, lowest level first.
      std::optional<SyncChange::Update> waited;
      bool parking = false;
      if (!*record && !staging_) {
        for (auto* held : {&held_updates_, &held_parkings_}) {
          while (!held->empty() && held->begin()->second.empty()) held->erase(held->begin());
        }
        // A level's parkings come before its updates.
        parking = !held_parkings_.empty() &&
                  (held_updates_.empty() || held_parkings_.begin()->first <= held_updates_.begin()->first);
        auto& held = parking ? held_parkings_ : held_updates_;
        if (!held.empty()) {
          waited = std::move(held.begin()->second.front());
          held.begin()->second.pop_front();
        }
      }
      if (!*record && !waited && !staging_ && !removing_ && !reinserted_.empty()) {
        auto again = reinsert_statement();
        if (!again) return std::unexpected(std::move(again.error()));
        return std::optional<SyncStatement>(std::move(*again));
      }
      if (!*record && !waited) {
        current_.reset();
        pass_.reset();
        staging_ = false;
        early_ = false;
        removing_ = false;
        continue;
      }
      const auto* update = waited ? &*waited : std::get_if<SyncChange::Update>(&(*record)->change);
      if (update == nullptr) continue;
      if (early_split_ && !waited && target_.early_updates.contains(key_texts(update->key)) != early_) continue;
      const bool reinserted = !waited && target_.reinserted_rows.contains(key_texts(update->key));
      if (removing_ != reinserted && (removing_ || staging_)) continue;
      if (reinserted && !removing_) {
        reinserted_.push_back(*update);
        continue;
      }
      if (removing_) {
        auto key = key_pairs(update->key);
        if (!key) return std::unexpected(std::move(key.error()));
        change.change = RowChange::Delete{std::move(*key)};
        instants = any_instant(update->key);
        if (guard_ || count_) {
          auto held = held_row_statement(std::move(change), update->held, instants, true);
          if (!held) return std::unexpected(std::move(held.error()));
          // Its row is counted as updated once inserted again.
          held->kind = SyncKind::update;
          held->rows = 0;
          return std::optional<SyncStatement>(std::move(*held));
        }
      }
      if (!staging_ && !waited && !target_.update_levels.empty()) {
        const std::vector<std::string> key_cells = key_texts(update->key);
        if (const std::optional<std::uint32_t> park = parking_level(key_cells)) {
          held_parkings_[*park].push_back(*update);
        }
        const auto level = target_.update_levels.find(key_cells);
        if (level != target_.update_levels.end()) {
          held_updates_[level->second].push_back(*update);
          continue;
        }
      }
      if (!removing_ && (staging_ || parking)) {
        auto staged = staging_statement(*update, parking);
        if (!staged) return std::unexpected(std::move(staged.error()));
        if (!*staged) continue;
        return std::optional<SyncStatement>(std::move(**staged));
      }
      std::vector<ColumnValue> values;
      for (std::size_t i = 0; !removing_ && i < update->columns.size() && i < update->values.size();
           ++i) {
        const std::uint32_t position = update->columns[i];
        if (position < target_.synced.size() && target_.synced[position]) {
          auto value = value_at(position, update->values[i]);
          if (!value) return std::unexpected(std::move(value.error()));
          instants = instants || is_instant(update->values[i]);
          values.push_back(
              {target_.column_names[position], std::move(*value), update->values[i].kind()});
        } else if (position < target_.synced.size()) {
          if (auto refused = unwritable(position, false)) return std::unexpected(std::move(*refused));
        }
      }
      if (!removing_) {
        if (values.empty()) continue;
        auto key = key_pairs(update->key);
        if (!key) return std::unexpected(std::move(key.error()));
        instants = instants || any_instant(update->key);
        change.change = RowChange::Update{std::move(*key), std::move(values)};
        if (guard_ || count_) {
          auto held = held_row_statement(std::move(change), update->held, instants, false);
          if (!held) return std::unexpected(std::move(held.error()));
          return std::optional<SyncStatement>(std::move(*held));
        }
      }
    }
    auto built = row_change_sql(*target_.dialect, target_.object, target_.structure, change, inline_,
                                BinaryValues::hex, false, true);
    if (!built) return std::unexpected(std::move(built.error()));
    built->sql = with_settings(written_only(std::move(built->sql)), false, strict_, instants && utc_instants_);
    SyncStatement out;
    out.statement = to_planned_statement(std::move(*built));
    if (*current_ == SyncKind::remove && cascaded_cycle()) out.statement.expected_rows.reset();
    out.rows = removing_ ? 0 : 1;
    out.kind = *current_;
    return std::optional<SyncStatement>(std::move(out));
  }
}

std::string parking_token(std::uint64_t row, std::string_view random, std::optional<std::size_t> length,
                          bool letters) {
  // A token no value of the table holds: the row's number tells the parked
  // rows apart, the random letters the others, as many as fit. In letters
  // only, the number's digits are a..y and z marks its ends.
  std::string token;
  if (letters) {
    std::string digits;
    for (std::uint64_t n = row; n > 0; n /= 25) digits.insert(digits.begin(), static_cast<char>('a' + n % 25));
    token = "z" + digits + "z";
  } else {
    token = fmt::format("~{}~", row);
  }
  std::string tail(random);
  if (letters) {
    for (char& c : tail) c = c >= '0' && c <= '9' ? static_cast<char>('a' + (c - '0')) : c;
  }
  const std::size_t room = length ? (*length > token.size() ? *length - token.size() : 0) : tail.size();
  return token + tail.substr(0, std::min(room, tail.size()));
}

std::optional<std::uint32_t> SyncStatementStream::parking_level(const std::vector<std::string>& key_cells) const {
  for (const auto& [position, stage] : parked_) {
    if (const auto level = stage.parking_levels.find(key_cells); level != stage.parking_levels.end()) {
      return level->second;
    }
  }
  return std::nullopt;
}

Result<std::optional<SyncStatement>> SyncStatementStream::staging_statement(const SyncChange::Update& update,
                                                                            bool at_level) {
  // The first row to park need not: it is updated before any other, while
  // every other row that moves a value is parked, so the value it takes is
  // free. A swap of two rows then needs one free value.
  // Where the rows' cycles are known, the rows named park, and they alone:
  // at their cycle's level where the cycles go one by one.
  const std::vector<std::string> key_cells = key_texts(update.key);
  const bool leveled = parking_level(key_cells).has_value();
  const auto parks_here = [&](std::uint32_t p) {
    const auto parked = parked_.find(p);
    if (parked == parked_.end()) return false;
    if (parked->second.parked_rows.empty()) return !at_level;
    return parked->second.parked_rows.contains(key_cells) && leveled == at_level;
  };
  const bool planned = std::any_of(parked_.begin(), parked_.end(),
                                   [](const auto& parked) { return !parked.second.parked_rows.empty(); });
  const bool parks = std::any_of(update.columns.begin(), update.columns.end(), [&](std::uint32_t p) {
    return parked_.contains(p) || (p < staged_.size() && staged_[p]);
  });
  if (parks && !first_parked_ && !planned) {
    first_parked_ = true;
    return std::optional<SyncStatement>{};
  }
  const SqlDialect& d = *target_.dialect;
  const std::string table = written_table();
  std::vector<std::string> assignments;
  bool instants = false;
  for (std::size_t i = 0; i < update.columns.size() && i < update.values.size(); ++i) {
    const std::uint32_t position = update.columns[i];
    const std::string column = position < target_.column_names.size() ? d.quote_identifier(target_.column_names[position])
                                                                      : std::string();
    if (const auto parked = parked_.find(position); parked != parked_.end()) {
      if (!parks_here(position)) continue;
      const SwapStaging& stage = parked->second;
      if (const auto own = stage.row_values.find(key_cells); own != stage.row_values.end()) {
        assignments.push_back(fmt::format("{} = {}", column, own->second));
      } else if (stage.listed && at_level && !stage.values.empty()) {
        // The cycle before gave the value back.
        assignments.push_back(fmt::format("{} = {}", column, stage.values.front()));
      } else if (stage.listed) {
        std::size_t& next = listed_next_[position];
        if (next >= stage.values.size()) {
          // The script of a compare that found too few: its header says these
          // updates cannot be made, and they stand as plain updates, which the
          // server refuses. The apply refuses them before anything runs.
          if (inline_) return std::optional<SyncStatement>{};
          return std::unexpected(AppError::internal("More rows park than the compare found values for."));
        }
        assignments.push_back(fmt::format("{} = {}", column, stage.values[next++]));
      } else if (stage.uuid) {
        // A fresh one: no row holds it, none is written.
        assignments.push_back(
            fmt::format("{} = {}", column, d.flavor() == Flavor::mysql ? "UUID()" : "gen_random_uuid()"));
      } else if (!stage.integer) {
        const std::string token =
            parking_token(++parked_rows_, stage.token.empty() ? token_ : stage.token, stage.length, stage.letters);
        assignments.push_back(fmt::format("{} = {}", column, d.string_literal(token)));
      } else {
        // One past every value held or written; where the type's top is
        // taken, one below them all.
        const std::string held = stage.set_bits ? fmt::format("({} + 0)", column) : column;
        // SQLite's MAX and MIN of two values are its GREATEST and LEAST.
        const bool sqlite = d.flavor() == Flavor::sqlite;
        const std::string_view greatest = sqlite ? "MAX" : "GREATEST";
        const std::string_view least = sqlite ? "MIN" : "LEAST";
        std::string park = fmt::format("{2}(MAX({0}), {1}) + 1", held, stage.above, greatest);
        if (stage.top) {
          park = fmt::format("CASE WHEN {4}(MAX({0}), {1}) < {2} THEN {4}(MAX({0}), {1}) + 1 "
                             "ELSE {5}(MIN({0}), {3}) - 1 END",
                             held, stage.above, *stage.top, stage.below, greatest, least);
        }
        if (d.flavor() == Flavor::mysql) {
          // The table read through a derived table, which MariaDB reads
          // whole before the update writes.
          assignments.push_back(
              fmt::format("{0} = (SELECT cv_park FROM (SELECT {1} AS cv_park FROM {2}) cv_parked)", column, park, table));
        } else {
          assignments.push_back(fmt::format("{0} = (SELECT {1} FROM {2})", column, park, table));
        }
      }
    } else if (position < staged_.size() && staged_[position] && !at_level) {
      assignments.push_back(fmt::format("{} = NULL", column));
    }
  }
  if (assignments.empty()) return std::optional<SyncStatement>{};
  auto key = key_pairs(update.key);
  if (!key) return std::unexpected(std::move(key.error()));
  instants = any_instant(update.key);
  RowChange change;
  change.change = RowChange::Delete{std::move(*key)};
  // The key's condition as a DELETE of the row states it.
  auto built = held_row_statement(std::move(change), update.held, instants, true);
  if (!built) return std::unexpected(std::move(built.error()));
  std::string& sql = built->statement.sql;
  const std::size_t at = sql.find("DELETE FROM " + table);
  if (at == std::string::npos) return std::unexpected(AppError::internal("The row's condition could not be read."));
  sql.replace(at, table.size() + 12, fmt::format("UPDATE {} SET {}", table, fmt::join(assignments, ", ")));
  // A staged row is counted once, when its update is made.
  built->rows = 0;
  built->kind = SyncKind::update;
  return std::optional<SyncStatement>(std::move(*built));
}

Result<std::pair<InsertRow, InsertKinds>> SyncStatementStream::insert_values(
    const std::vector<Cell>& row, bool& instants) const {
  std::pair<InsertRow, InsertKinds> out;
  for (std::size_t i = 0; i < row.size() && i < inserted_.size(); ++i) {
    if (!inserted_[i]) {
      // A value the row would lose is a difference left behind.
      if (!row[i].is_null()) {
        if (auto refused = unwritable(i, true)) return std::unexpected(std::move(*refused));
      }
      continue;
    }
    auto value = value_at(i, row[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    instants = instants || is_instant(row[i]);
    out.first.push_back(std::move(*value));
    // As an update's values do: the source cell's kind keeps its class.
    out.second.push_back(row[i].kind());
  }
  return out;
}

Result<SyncStatement> SyncStatementStream::reinsert_statement() {
  std::vector<InsertRow> rows;
  std::vector<InsertKinds> kinds;
  bool instants = false;
  while (!reinserted_.empty() && rows.size() < std::max<std::size_t>(rows_per_insert_, 1)) {
    const SyncChange::Update& update = reinserted_.front();
    // The row as the compare read it, with what its update writes.
    std::vector<Cell> row = update.held;
    for (std::size_t i = 0; i < update.columns.size() && i < update.values.size(); ++i) {
      if (update.columns[i] < row.size()) row[update.columns[i]] = update.values[i];
    }
    const auto unread = [](const Cell& cell) {
      return is_shortened(cell) || cell.kind() == CellKind::unsupported;
    };
    if (row.size() != target_.column_names.size() || std::any_of(row.begin(), row.end(), unread)) {
      return std::unexpected(
          AppError::internal(fmt::format("The row ({}) of {} to insert again was not read whole.",
                                         fmt::join(key_texts(update.key), ", "),
                                         target_.dialect->qualified_name(target_.object))));
    }
    auto values = insert_values(row, instants);
    if (!values) return std::unexpected(std::move(values.error()));
    rows.push_back(std::move(values->first));
    kinds.push_back(std::move(values->second));
    reinserted_.pop_front();
  }
  auto built = build_insert_rows(*target_.dialect, target_.object, target_.structure,
                                 inserted_names_, rows, inline_, BinaryValues::hex, kinds);
  if (!built) return std::unexpected(std::move(built.error()));
  SyncStatement out;
  out.statement = {own_numbering(std::move(built->sql), instants), to_param_values(built->params),
                   built->rows};
  out.rows = built->rows;
  out.kind = SyncKind::update;
  return out;
}

Result<SyncStatement> SyncStatementStream::held_row_statement(RowChange change, const std::vector<Cell>& held,
                                                              bool instants, bool parked_too) {
  auto* update = std::get_if<RowChange::Update>(&change.change);
  std::vector<ColumnValue>& key = update != nullptr ? update->key : std::get<RowChange::Delete>(change.change).key;
  const TableStructure* structure = &target_.structure;
  if (guard_ && !held.empty()) {
    std::vector<ColumnValue> guard;
    for (std::size_t i = target_.key_count; i < held.size() && i < guardable_.size(); ++i) {
      if (!guardable_[i] || is_shortened(held[i])) continue;
      // Bytes read from a column of text are spelt in its own character set.
      if (held[i].kind() == CellKind::binary && !(i < binary_.size() && binary_[i])) continue;
      // A parked column holds its parking value when its update runs.
      if (!parked_too && (parked_.contains(i) || (i < staged_.size() && staged_[i]))) continue;
      // A value the statements cannot spell back guards nothing.
      auto value = value_at(i, held[i]);
      if (!value) continue;
      instants = instants || is_instant(held[i]);
      guard.push_back({target_.column_names[i], std::move(*value), held[i].kind()});
    }
    if (!guard.empty()) {
      // The key goes last, where the apply's words read it.
      guarded_structure_.row_identity.clear();
      for (const ColumnValue& pair : guard) guarded_structure_.row_identity.push_back(pair.column);
      for (const ColumnValue& pair : key) guarded_structure_.row_identity.push_back(pair.column);
      std::move(key.begin(), key.end(), std::back_inserter(guard));
      key = std::move(guard);
      structure = &guarded_structure_;
    }
  }
  const SqlDialect& d = *target_.dialect;
  SyncStatement out;
  out.rows = 1;
  out.kind = update != nullptr ? SyncKind::update : SyncKind::remove;
  if (count_) {
    RowChange condition;
    condition.change = RowChange::Delete{key};
    auto counted =
        row_change_sql(d, target_.object, *structure, condition, inline_, BinaryValues::hex, false, true);
    if (!counted) return std::unexpected(std::move(counted.error()));
    const std::string head = "DELETE FROM ";
    counted->sql = written_only(std::move(counted->sql));
    if (!counted->sql.starts_with(head)) return std::unexpected(AppError::internal("The row's condition could not be read."));
    counted->sql.replace(0, head.size(), "SELECT COUNT(*) FROM ");
    counted->sql = with_settings(std::move(counted->sql), false, false, instants && utc_instants_);
    out.matching = to_planned_statement(std::move(*counted));
  }
  auto built = row_change_sql(d, target_.object, *structure, change, inline_, BinaryValues::hex, false, true);
  if (!built) return std::unexpected(std::move(built.error()));
  built->sql = with_settings(written_only(std::move(built->sql)), false, strict_, instants && utc_instants_);
  out.statement = to_planned_statement(std::move(*built));
  return out;
}

Result<std::uint64_t> write_sync_script(SyncStatementStream& stream, std::string_view header,
                                        ScriptWriter& writer) {
  const auto put = [&](std::string_view bytes) -> Result<void> {
    if (auto st = writer.write(bytes); !st) return std::unexpected(file_error(st.error()));
    return {};
  };
  std::string_view rest = header;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string text = "-- ";
    text.append(line);
    text += '\n';
    if (auto st = put(text); !st) return std::unexpected(std::move(st.error()));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The command-line client reads a script in its own default character
  // set, which may hold no character outside the BMP: the script names its
  // own, as the SQL export does.
  const bool mysql = stream.dialect().flavor() == Flavor::mysql;
  if (mysql) {
    if (auto st = put("SET NAMES utf8mb4;\n"); !st) return std::unexpected(std::move(st.error()));
    if (auto st = put(kMysqlBackslashEscapesOn); !st) return std::unexpected(std::move(st.error()));
    if (auto st = put(fmt::format("SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, '{}');\n", kMysqlStrictModes));
        !st) {
      return std::unexpected(std::move(st.error()));
    }
  }
  // The script changes all or nothing, as the apply does: a failed
  // statement leaves the transaction failed, so its COMMIT rolls back (the
  // MySQL client stops at the failure and the server ends the transaction).
  const Flavor flavor = stream.dialect().flavor();
  const bool transaction = flavor == Flavor::postgres || flavor == Flavor::mysql ||
                           flavor == Flavor::sqlite || flavor == Flavor::duckdb;
  std::uint64_t count = 0;
  for (;;) {
    auto next = stream.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    std::string text;
    if (count == 0 && flavor == Flavor::sqlite) {
      text = "-- sqlite3 goes on past a failed statement: run this with sqlite3 -bail, so that a failure "
             "changes nothing.\n";
    }
    if (count == 0 && transaction) text += fmt::format("{};\n", stream.dialect().begin_statement());
    // Only for the script's own transaction: the session keeps its setting.
    if (count == 0 && writes_standard_strings(stream.dialect())) text += kPostgresStandardStringsLocal;
    if (count == 0 && flavor == Flavor::postgres) {
      text += postgres_database_check(stream.dialect(), stream.target().object.database);
    }
    text += (*next)->statement.sql;
    text += ";\n";
    if (auto st = put(text); !st) return std::unexpected(std::move(st.error()));
    ++count;
  }
  if (count > 0 && transaction) {
    if (auto st = put(fmt::format("{};\n", stream.dialect().commit_statement())); !st) {
      return std::unexpected(std::move(st.error()));
    }
  }
  if (mysql) {
    if (auto st = put(kMysqlSessionModeBack); !st) return std::unexpected(std::move(st.error()));
  }
  if (auto st = writer.flush(); !st) return std::unexpected(file_error(st.error()));
  return count;
}

namespace {

// The value a server's message says it could not take: PostgreSQL's
// "…: \"abc\"" at the message's end, MariaDB's "…: 'abc' for column …".
std::optional<std::string> quoted_value(std::string_view message) {
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n')) message.remove_suffix(1);
  if (message.size() >= 2 && message.back() == '"') {
    const std::size_t first = message.rfind(": \"", message.size() - 1);
    if (first != std::string_view::npos) return std::string(message.substr(first + 3, message.size() - first - 4));
  }
  const std::size_t end = message.find("' for column ");
  if (end != std::string_view::npos) {
    const std::size_t first = message.rfind(": '", end);
    if (first != std::string_view::npos) return std::string(message.substr(first + 3, end - first - 3));
  }
  return std::nullopt;
}

std::string row_where(const SyncTarget& target, const std::vector<Cell>& key) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < key.size() && i < target.column_names.size(); ++i) {
    const std::optional<std::string> text = target_value_text(*target.dialect, key[i]);
    const bool bare = key[i].kind() == CellKind::number || key[i].kind() == CellKind::boolean;
    parts.push_back(fmt::format("`{}` = {}", target.column_names[i],
                                !text ? "NULL" : bare ? *text : target.dialect->string_literal(*text)));
  }
  return fmt::format("{}", fmt::join(parts, " and "));
}

}  // namespace

AppError name_failed_value(const SyncTarget& target, const SyncKinds& kinds, AppError error) {
  const std::optional<std::string> value = quoted_value(error.message);
  if (!value || value->empty()) return error;
  // The statements run updates before inserts: the first cell that holds
  // the value is the one the failed statement wrote.
  for (const SyncKind kind : {SyncKind::update, SyncKind::insert}) {
    if (kind == SyncKind::update ? !kinds.update : !kinds.insert) continue;
    auto pass = open_buffered_file(target.journal_path);
    if (!pass) return error;
    std::string line;
    for (;;) {
      auto more = (*pass)->read_line(line);
      if (!more || !*more) break;
      auto change = read_sync_change_line(line, {target.column_names.size(), target.key_count});
      if (!change) break;
      std::optional<std::size_t> column;
      std::vector<Cell> key;
      if (const auto* update = std::get_if<SyncChange::Update>(&change->change); update && kind == SyncKind::update) {
        for (std::size_t i = 0; i < update->columns.size() && i < update->values.size() && !column; ++i) {
          if (update->columns[i] < target.column_names.size() &&
              target_value_text(*target.dialect, update->values[i]) == value) {
            column = update->columns[i];
          }
        }
        key = update->key;
      } else if (const auto* insert = std::get_if<SyncChange::Insert>(&change->change);
                 insert && kind == SyncKind::insert) {
        for (std::size_t i = 0; i < insert->row.size() && i < target.column_names.size() && !column; ++i) {
          if (target_value_text(*target.dialect, insert->row[i]) == value) column = i;
        }
        key.assign(insert->row.begin(),
                   insert->row.begin() + static_cast<std::ptrdiff_t>(std::min(target.key_count, insert->row.size())));
      }
      if (!column) continue;
      const std::string where = row_where(target, key);
      // A message that names its column already needs only the row.
      error.message = error.message.find("column") != std::string::npos
                          ? fmt::format("The row where {}: {}", where, error.message)
                          : fmt::format("Column `{}` of the row where {}: {}", target.column_names[*column],
                                        where, error.message);
      return error;
    }
  }
  return error;
}

Result<std::optional<std::string>> sync_script_text(SyncStatementStream& stream,
                                                    std::string_view header, std::size_t limit) {
  CappedTextWriter writer(limit);
  auto count = write_sync_script(stream, header, writer);
  if (writer.over()) return std::optional<std::string>{};
  if (!count) return std::unexpected(std::move(count.error()));
  if (!is_valid_utf8(writer.text())) {
    return std::unexpected(AppError::internal("The script is not valid UTF-8."));
  }
  return std::optional<std::string>(std::move(writer.text()));
}

}  // namespace cv
