/*
 * Turns two table structures and the caller's options into a compare plan, or into the first error
 * met. Columns are paired by name, then the row key is taken from the options, from the source's
 * row identity or from a unique index, in that order of preference. The pairs become plan columns
 * with their compared, type_mismatch and synced marks, and what was left unpaired or not compared
 * is reported beside them. type_class folds the type names of different engines into common
 * classes, so that declared types can be matched across dialects. The pairs point into the two
 * structures, which must stay unchanged while the plan is built.
 */
#include "core/compare/compare_plan.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/sql/type_names.hpp"

namespace cv {
namespace {

// Works on A to Z alone and ignores the locale, so the bytes of non-ASCII characters pass through
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The range from tab to carriage return also covers line feed, vertical tab and form feed. Text
// that is all blanks gives an empty view; the result points into the caller's text.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

// The target column paired with a source column: byte-equal name first,
// then equal but for ASCII case.
const StructureColumn* partner(const StructureColumn& source,
                               const std::vector<StructureColumn>& target) {
  // The exact pass must end before the loose one starts: with target columns Name and name, a
  // source column name would otherwise pair with Name because it comes first.
  for (const auto& t : target) {
    if (t.name == source.name) return &t;
  }
  for (const auto& t : target) {
    if (iequal_ascii(t.name, source.name)) return &t;
  }
  return nullptr;
}

// Borrowed pointers into the column lists of the source and target structures; both are set, since
// a pair is stored only when a partner was found.
struct Pair {
  const StructureColumn* source;
  const StructureColumn* target;
};

// Matches the source's spelling byte for byte, unlike partner: a key named A is not found when the
// source calls it a. The result points into the list, so the list must not grow while it is in
// use.
const Pair* find_pair(const std::vector<Pair>& pairs, std::string_view source_name) {
  for (const auto& p : pairs) {
    if (p.source->name == source_name) return &p;
  }
  return nullptr;
}

// True for an empty list of names, which is why the callers test for emptiness first.
bool all_shared(const std::vector<Pair>& pairs, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (find_pair(pairs, n) == nullptr) return false;
  }
  return true;
}

AppError not_in_both(std::string_view what, std::string_view name) {
  return AppError::invalid_input(fmt::format("{} `{}` is not in both tables.", what, name));
}

// DuckDB reads a list, a struct or a map back from the text it shows (a
// UNION's text may go to another member), so a sync writes them as text.
bool written_from_text(const SqlDialect& dialect, const StructureColumn& column) {
  if (dialect.flavor() != Flavor::duckdb || column.generated) return false;
  // The closing bracket covers INTEGER[] as well as the fixed-size INTEGER[2]. The prefixes are
  // compared in upper case.
  const std::string_view type = column.data_type;
  return type.ends_with("]") || type.starts_with("STRUCT(") || type.starts_with("MAP(");
}

CompareColumn make_compare_column(const Pair& pair, bool key, const DataCompareOptions& options,
                                  const SqlDialect& target_dialect) {
  CompareColumn c;
  c.name = pair.source->name;
  c.target_name = pair.target->name;
  c.source_type = pair.source->data_type;
  c.target_type = pair.target->data_type;
  c.key = key;
  // A value the target computes from its other columns is no sync's to
  // write: it is compared only when named.
  bool listed = options.columns.empty() && !(pair.target->generated && !pair.target->identity);
  // With names given, listed starts as false and only a match turns it on. These are source names,
  // so a computed target column can be asked for here too.
  for (const auto& n : options.columns) listed = listed || n == c.name;
  // Key columns are compared even when the caller's list leaves them out, as rows are paired by
  // them.
  c.compared = key || listed;
  const std::string target_class = type_class(c.target_type);
  // A narrower integer type cannot take every value of a wider one (where
  // the target's type names say its width).
  const bool sized = target_dialect.flavor() == Flavor::postgres || target_dialect.flavor() == Flavor::mysql;
  // With a PostgreSQL target, integer into bigint is no mismatch, since both are of class integer
  // and the target is the wider one; bigint into integer is one. Text against integer already
  // differs by class.
  c.type_mismatch = type_class(c.source_type) != target_class ||
                    (sized && integer_type_wider(c.source_type, c.target_type));
  // A binary column is written from its bytes whatever the grid can edit;
  // only a value the server makes itself is left alone.
  const bool bytes = takes_bytes(target_dialect.flavor() == Flavor::mysql, c.target_type);
  // The byte test decides alone once the class is binary or the type takes bytes, so editable is
  // not asked: a plain bytea is synced though the grid cannot edit it, and bytea[] is not, though
  // its class is binary too. Other types go by the grid's word or by DuckDB's nested text.
  c.synced = target_class == "binary" || bytes
                 ? bytes && !pair.target->generated
                 : pair.target->editable || written_from_text(target_dialect, *pair.target);
  return c;
}

// "Column a is …" or "Columns a, b and c are …", the reason's {} being
// "it" or "them".
std::string not_compared_text(const std::vector<std::string>& columns, std::string_view reason) {
  const bool one = columns.size() == 1;
  // Needs at least one name, as back() on an empty list is undefined; the caller checks this.
  std::string names = columns.back();
  if (!one) {
    std::vector<std::string> head(columns.begin(), columns.end() - 1);
    // For g, h and i the head joins to "g, h" and the last name follows "and".
    names = fmt::format("{} and {}", fmt::join(head, ", "), columns.back());
  }
  // The reason is a format string known only at run time, so it goes through fmt::runtime and is
  // filled in first. Its result is passed as an argument, so braces in it are not read again.
  return fmt::format("{} {} {} not compared: {}, so rows that differ only there count as identical. Tick {} to "
                     "compare {}.",
                     one ? "Column" : "Columns", names, one ? "is" : "are",
                     fmt::format(fmt::runtime(reason), one ? "it" : "them"),
                     one ? "its Compare box" : "their Compare boxes", one ? "it" : "them");
}

}  // namespace

// As build_compare_plan puts the key columns first, this count is also the index of the first
// column outside the key.
std::size_t plan_key_count(const ComparePlan& plan) {
  std::size_t k = 0;
  for (const auto& c : plan.columns) k += c.key ? 1 : 0;
  return k;
}

std::vector<std::string> plan_source_columns(const ComparePlan& plan) {
  std::vector<std::string> out;
  for (const auto& c : plan.columns) {
    if (c.compared) out.push_back(c.name);
  }
  return out;
}

// Uses the same filter and order as plan_source_columns, so equal positions in the two lists name
// the two sides of one pair, such as Id and ID.
std::vector<std::string> plan_target_columns(const ComparePlan& plan) {
  std::vector<std::string> out;
  for (const auto& c : plan.columns) {
    if (c.compared) out.push_back(c.target_name);
  }
  return out;
}

// The tests run in order and the first match wins, so moving one can change the class of a type.
std::string type_class(std::string_view declared_type) {
  std::string t(trim_ascii(declared_type));
  for (char& c : t) c = ascii_lower(c);
  // Must look at the full text: once cut at the bracket, tinyint(1) would be plain tinyint and
  // count as an integer.
  if (t.starts_with("tinyint(1)")) return "bool";
  // Cuts off length, precision, array marks and further words: "double precision" becomes double
  // and int4[] becomes int4. Without such a mark the whole text stays.
  const std::string base = t.substr(0, t.find_first_of(" (["));
  if (base == "bool" || base == "boolean" || base == "bit") return "bool";
  // Lets uint64 be read as int64. The base itself keeps its u, so uuid still reaches the text test
  // below.
  std::string_view unsigned_base = base;
  while (unsigned_base.starts_with('u')) unsigned_base.remove_prefix(1);
  // After "int" there must be digits and nothing else: int8 passes, while interval fails at its e.
  const bool int_digits = unsigned_base.size() > 3 && unsigned_base.starts_with("int") &&
                          unsigned_base.substr(3).find_first_not_of("0123456789") ==
                              std::string_view::npos;
  // The suffix test takes in smallint and bigint; point also ends in "int" and has to be kept out
  // by name.
  if (base == "integer" || (ends_with(base, "int") && base != "point") || ends_with(base, "serial") ||
      int_digits || unsigned_base == "int") {
    return "integer";
  }
  for (std::string_view n : {"numeric", "decimal", "dec", "number", "double", "real", "money",
                             "smallmoney"}) {
    if (base == n) return "number";
  }
  if (base.starts_with("float")) return "number";
  // Has to come before the test for time, as timestamp starts with those letters too.
  if (base.starts_with("timestamp") || base.starts_with("datetime")) return "timestamp";
  if (base.starts_with("time")) return "time";
  if (base == "date") return "date";
  if (base == "json" || base == "jsonb") return "json";
  if (is_binary_type(base)) return "binary";
  if (base.find("char") != std::string::npos || base.find("text") != std::string::npos ||
      base.find("clob") != std::string::npos || base == "string" || base == "enum" ||
      base == "uuid" || base == "name") {
    return "text";
  }
  // An unknown type is its own class, so it agrees only with a type of the same base name.
  return base;
}

Result<ComparePlan> build_compare_plan(const TableStructure& source, const SqlDialect& source_dialect,
                                       const TableStructure& target, const SqlDialect& target_dialect,
                                       const DataCompareOptions& options) {
  if (target.object.kind != ObjectKind::table) {
    return std::unexpected(AppError::invalid_input("The target must be a table."));
  }
  const ObjectKind sk = source.object.kind;
  if (sk != ObjectKind::table && sk != ObjectKind::view && sk != ObjectKind::materialized_view) {
    return std::unexpected(AppError::invalid_input("The source must be a table or view."));
  }
  // Pairs follow the source's column order, which later becomes the order of the plan's columns
  // outside the key.
  std::vector<Pair> pairs;
  for (const auto& column : source.columns) {
    if (const StructureColumn* t = partner(column, target.columns)) pairs.push_back({&column, t});
  }
  // Used only to tell whether the key found is the primary key. It stays empty without a primary
  // index, and a row identity then counts as unique.
  std::vector<std::string> primary;
  for (const auto& index : source.indexes) {
    if (index.primary) {
      primary = index.columns;
      break;
    }
  }
  ComparePlan plan;
  std::vector<std::string> key;
  // A whole-row match is no key: the compare needs columns that identify a row.
  const std::vector<std::string> identity =
      source.full_row_key ? std::vector<std::string>{} : source.row_identity;
  // Chosen names win over any key the source declares, and one that is not shared is an error,
  // with no fall back to another key.
  if (!options.key_columns.empty()) {
    for (const auto& name : options.key_columns) {
      if (find_pair(pairs, name) == nullptr) {
        return std::unexpected(not_in_both("Key column", name));
      }
    }
    key = options.key_columns;
    plan.key_source = KeySource::chosen;
  } else if (!identity.empty() && all_shared(pairs, identity)) {
    key = identity;
    // The lists are compared in order: identity b, a against a primary key on a, b is labelled
    // unique.
    plan.key_source = identity == primary ? KeySource::primary : KeySource::unique;
  } else {
    // The first unique index with a partner for its every column wins. If the primary key's id is
    // missing in the target, a unique index on b can still serve.
    const IndexInfo* found = nullptr;
    for (const auto& index : source.indexes) {
      if (index.unique && !index.columns.empty() && all_shared(pairs, index.columns)) {
        found = &index;
        break;
      }
    }
    if (found == nullptr) {
      return std::unexpected(AppError::invalid_input(
          "The source has no primary or unique key the target also has. Choose key columns that "
          "identify a row."));
    }
    key = found->columns;
    plan.key_source = found->primary ? KeySource::primary : KeySource::unique;
  }
  // Checks the key wherever it came from. For a, a the second name meets the first at i = 1, j =
  // 0.
  for (std::size_t i = 0; i < key.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (key[j] == key[i]) {
        return std::unexpected(
            AppError::invalid_input(fmt::format("Key column `{}` is chosen twice.", key[i])));
      }
    }
    const Pair* pair = find_pair(pairs, key[i]);
    if (pair == nullptr) return std::unexpected(AppError::internal("key vanished"));
    if (!source_dialect.is_key_type(pair->source->data_type) ||
        !target_dialect.is_key_type(pair->target->data_type)) {
      return std::unexpected(AppError::invalid_input(
          fmt::format("`{}` ({}) cannot be part of a key.", key[i], pair->source->data_type)));
    }
    // MariaDB and MySQL compare text with bytes by the text's character set,
    // which rows read apart as text and as bytes do not show: a key of the
    // two kinds would find no row on both sides and replace every row.
    const bool mysql = source_dialect.flavor() == Flavor::mysql || target_dialect.flavor() == Flavor::mysql;
    // Refuses only when one side is binary and the other is not; varbinary against binary passes.
    if (mysql && is_binary_type(pair->source->data_type) != is_binary_type(pair->target->data_type)) {
      return std::unexpected(AppError::invalid_input(fmt::format(
          "Key column `{}` holds bytes on one side and not on the other ({} against {}): rows cannot be paired by "
          "it. Choose key columns of the same kind on both sides.",
          key[i], pair->source->data_type, pair->target->data_type)));
    }
  }
  // make_compare_column ignores a name it cannot match, so an unknown one has to be caught here or
  // it would be dropped without a word.
  for (const auto& name : options.columns) {
    if (find_pair(pairs, name) == nullptr) return std::unexpected(not_in_both("Column", name));
  }
  // Keeps the order of the key, so a chosen b, a leads the plan as b, a. The loop above has
  // returned already if a key column had no pair.
  for (const auto& name : key) plan.columns.push_back(make_compare_column(*find_pair(pairs, name), true, options, target_dialect));
  for (const auto& pair : pairs) {
    bool is_key = false;
    for (const auto& name : key) is_key = is_key || name == pair.source->name;
    if (!is_key) plan.columns.push_back(make_compare_column(pair, false, options, target_dialect));
  }
  // A compare of every column passes over those the target computes: the
  // counts alone would call rows that differ there identical.
  if (options.columns.empty()) {
    CompareNotice computed{"not_compared", "generated", {}, ""};
    for (const CompareColumn& c : plan.columns) {
      const Pair* pair = find_pair(pairs, c.name);
      // Key columns and identity columns are marked compared by now, so they never reach the
      // notice.
      if (!c.compared && pair != nullptr && pair->target->generated) computed.columns.push_back(c.name);
    }
    if (!computed.columns.empty()) {
      computed.text = not_compared_text(computed.columns, "the target computes {} from its other columns");
      plan.notices.push_back(std::move(computed));
    }
  }
  for (const auto& column : source.columns) {
    if (partner(column, target.columns) == nullptr) plan.only_in_source.push_back(column.name);
  }
  // Looked up by the paired target name, so a column ID paired with the source's Id is not
  // reported as missing.
  for (const auto& column : target.columns) {
    bool paired = false;
    for (const auto& pair : pairs) paired = paired || pair.target->name == column.name;
    if (!paired) plan.only_in_target.push_back(column.name);
  }
  return plan;
}

}  // namespace cv
