// The document store of a MongoDB session: pages with offset or keyset
// cursors, counts, the equivalent find statement, single-document writes,
// indexes, validation rules and pipelines.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/text.hpp"
#include "engines/mongodb/catalog.hpp"
#include "engines/mongodb/import_cells.hpp"
#include "engines/mongodb/literal.hpp"
#include "engines/mongodb/result_tables.hpp"
#include "engines/mongodb/checked_stream.hpp"
#include "engines/mongodb/session.hpp"
#include "engines/mongodb/shell_format.hpp"

namespace cv::mongodb {
namespace {

using Clock = std::chrono::steady_clock;

// The largest page find and aggregate hand out; both clamp the caller's limit to 1..1000, so a
// limit of 0 gives one document instead of an error.
constexpr std::uint32_t kMaxDocumentPage = 1000;
// Sent as maxTimeMS with the page, count and pipeline commands, so the server itself gives up
// after 60 seconds.
constexpr std::int64_t kStoreTimeLimitMs = 60000;
// Above this many documents, count returns the server's quick figure and marks it as not exact.
constexpr std::int64_t kEstimateLimit = 500000;
constexpr std::size_t kMaxDocumentBytes = 16 * 1024 * 1024;

std::unexpected<AppError> invalid(std::string message) {
  return std::unexpected(AppError::invalid_input(message));
}

AppError bad_cursor() { return AppError::invalid_input("Invalid page cursor."); }

constexpr char kUrl64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Encodes without padding. After each byte fewer than 6 bits stay pending, so old bits that shift
// out of the 32-bit buffer no longer matter. "M" (77, bits 01001101) gives 19 = 'T', then the last
// bits 01 are filled up to 010000 = 16 = 'Q', so the result is "TQ".
std::string base64url(std::string_view bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out += kUrl64[(buffer >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0) out += kUrl64[(buffer << (6 - bits)) & 63];
  return out;
}

// Reverses base64url: "TQ" collects 12 bits, the top 8 give 77 = "M", and the 4 filler bits are
// dropped. Any character outside the alphabet, padding included, fails the whole text.
std::optional<std::string> from_base64url(std::string_view text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const char* at = std::strchr(kUrl64, c);
    // strchr also finds the terminating zero of kUrl64, so a zero character in the input has to be
    // refused separately.
    if (!at || c == '\0') return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(at - kUrl64);
    bits += 6;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// Where a page starts. The offset counts the documents of earlier pages and is kept for keyset
// cursors too, because find falls back to skipping when last_id is missing or cannot serve as a
// bound.
struct PagePosition {
  std::uint64_t offset = 0;
  std::optional<Value> last_id;
  bool keyset = false;
};

// Accepts two cursor forms: a plain decimal offset, or 'k' followed by the base64url of a BSON
// document with the offset "o" and optionally the last "id". No number starts with 'k', so the
// forms cannot be confused. No cursor means the first page, while an empty one is an error.
Result<PagePosition> read_cursor(const std::optional<std::string>& cursor) {
  PagePosition pos;
  if (!cursor) return pos;
  const std::string& text = *cursor;
  if (text.empty()) return std::unexpected(bad_cursor());
  if (text.front() == 'k') {
    auto bytes = from_base64url(std::string_view(text).substr(1));
    // The smallest BSON document has 5 bytes: a 4-byte length and a closing zero.
    if (!bytes || bytes->size() < 5) return std::unexpected(bad_cursor());
    auto doc = from_bson(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!doc) return std::unexpected(bad_cursor());
    const Value* o = doc->find("o");
    if (!o || !o->is<std::int64_t>()) return std::unexpected(bad_cursor());
    // Raised to 0 before the cast, since a negative number would turn into a huge unsigned offset.
    pos.offset = static_cast<std::uint64_t>(std::max<std::int64_t>(*o->get_if<std::int64_t>(), 0));
    if (const Value* id = doc->find("id")) pos.last_id = *id;
    pos.keyset = true;
    return pos;
  }
  std::string_view digits = text;
  // from_chars does not take a leading plus, so one is removed here; "++5" is still refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pos.offset);
  // Catches a lone "+", a number too large for 64 bits, and trailing characters as in "12x".
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::unexpected(bad_cursor());
  }
  return pos;
}

enum class Direction { ascending, descending, none };

// Reads 1 or -1 from an int, a long or a whole double, so 1, NumberLong(1) and 1.0 mean the same
// direction. Other values, such as "text" or "hashed" in an index key, give none.
std::optional<std::int64_t> unit_direction(const Value& v) {
  std::optional<std::int64_t> n;
  if (auto* i = v.get_if<std::int32_t>()) n = *i;
  if (auto* l = v.get_if<std::int64_t>()) n = *l;
  if (auto* d = v.get_if<double>(); d && std::trunc(*d) == *d) n = static_cast<std::int64_t>(*d);
  if (n == 1 || n == -1) return n;
  return std::nullopt;
}

// Tells whether a sort amounts to the _id order alone, which keyset paging needs. An empty sort
// counts as ascending; { _id: -1 } is descending; { _id: 1, a: 1 } has two fields and gives none.
Direction id_sort_direction(const Document& sort) {
  if (sort.empty()) return Direction::ascending;
  if (sort.size() == 1 && sort.fields()[0].name == "_id") {
    if (auto n = unit_direction(sort.fields()[0].value)) return *n == 1 ? Direction::ascending : Direction::descending;
  }
  return Direction::none;
}

// The server's comparison groups of _id values and the $type names of each.
constexpr std::string_view kGroupNames[][4] = {
    {"minKey"},   {"undefined"}, {"null"},     {"double", "int", "long", "decimal"},
    {"symbol", "string"},        {"object"},   {"array"}, {"binData"}, {"objectId"}, {"bool"},
    {"date"},     {"timestamp"}, {"regex"},    {"dbPointer"}, {"javascript"},
    {"javascriptWithScope"},     {"maxKey"}};

// The group of a value, none for values that bound nothing.
std::optional<int> id_group(const Value& v) {
  // Each number is a row of kGroupNames, so the two must be changed together; find uses it to list
  // the groups that lie beyond the last _id.
  switch (v.kind()) {
    // With no group, find continues by skipping the offset instead of comparing with this _id.
    case Kind::min_key: case Kind::undefined: case Kind::max_key: return std::nullopt;
    case Kind::null: return 2;
    // NaN sorts before the other numbers, but a $gt comparison with it does not select them, so it
    // cannot bound a page.
    case Kind::double_: if (std::isnan(*v.get_if<double>())) return std::nullopt; return 3;
    case Kind::int32: case Kind::int64: case Kind::decimal128: return 3;
    case Kind::symbol: case Kind::string: return 4;
    case Kind::document: return 5;
    case Kind::array: return 6;
    case Kind::binary: return 7;
    case Kind::object_id: return 8;
    case Kind::boolean: return 9;
    case Kind::date_time: return 10;
    case Kind::timestamp: return 11;
    case Kind::regex: return 12;
    case Kind::db_pointer: return 13;
    case Kind::code: return 14;
    case Kind::code_with_scope: return 15;
  }
  return std::nullopt;
}

std::string shell_doc(const Document& d) { return shell_text(Value(d)); }

}  // namespace

DocumentProfile Session::profile() const {
  return DocumentProfile{"MQL", "{ status: \"paid\", total: { $gte: 100 } }", "{ email: 1, total: 1 }", true,
                         true, true, "shell", "{\n  \n}", true, std::nullopt};
}

// Reads one page in one of two ways. In _id order it asks for the documents beyond the last _id
// seen (keyset), which stays quick deep into a collection; for other sorts and for views it skips
// an offset. Either way one document more than the page is fetched to learn whether another page
// follows.
Result<DocumentPage> Session::find(const FindRequest& request) {
  const StreamDeadline bound = call_bound();
  const Clock::time_point start = Clock::now();
  const std::uint32_t page_size = std::clamp<std::uint32_t>(request.limit, 1, kMaxDocumentPage);
  auto pos = read_cursor(request.cursor);
  if (!pos) return std::unexpected(std::move(pos.error()));
  auto filter = parse_document_arg(request.filter, "filter");
  if (!filter) return std::unexpected(std::move(filter.error()));
  auto projection = parse_document_arg(request.projection, "projection");
  if (!projection) return std::unexpected(std::move(projection.error()));
  auto sort = parse_document_arg(request.sort, "sort");
  if (!sort) return std::unexpected(std::move(sort.error()));
  const std::uint64_t next_offset = pos->offset + page_size;
  const std::string& coll = request.object.name;
  const std::string& db = request.object.database;

  const Direction direction = id_sort_direction(*sort);
  bool keyset = false;
  if (direction != Direction::none && request.object.kind == ObjectKind::table) {
    // A keyset cursor or an explicit _id sort decides at once. A plain offset cursor without a
    // sort stays with skipping, so the order does not change between pages; only a first page
    // without a sort has to ask about the collection.
    keyset = pos->keyset || !sort->empty();
    if (!keyset && pos->offset == 0) {
      Document list = doc1("listCollections", std::int32_t{1});
      list.append("filter", doc1("name", coll));
      auto entries = collect_cursor_documents(db, list, 1);
      bool timeseries = false;
      if (entries && !entries->empty()) {
        const Value* options = entries->front().find("options");
        // A time series collection has no automatic _id index, so an _id order nobody asked for
        // would be costly there. If the listing fails, the collection is taken as an ordinary one.
        timeseries = options && options->is<Document>() && options->get_if<Document>()->contains("timeseries");
      }
      keyset = !timeseries;
    }
  }
  Document query = *filter;
  Document order = *sort;
  std::uint64_t skip = pos->offset;
  if (keyset) {
    const bool ascending = direction == Direction::ascending;
    // Set on the first page as well, since later pages rely on the first one having been read in
    // _id order.
    order = doc1("_id", std::int32_t{ascending ? 1 : -1});
    // Stays empty on the first page, after a page whose last document showed no _id, and for
    // values id_group refuses; the offset is then skipped in the same _id order.
    const std::optional<int> group = pos->last_id ? id_group(*pos->last_id) : std::nullopt;
    if (group) {
      // $gt and $lt match only values of the same comparison group, so a mixed collection needs a
      // second condition naming the groups further on. After the string 'a' going up, that is _id
      // > 'a' or an _id whose $type is object, array and so on up to maxKey. Going down from it,
      // the types are those of rows 0 to 3, from minKey to the numbers.
      Array any{doc1("_id", doc1(ascending ? "$gt" : "$lt", *pos->last_id))};
      Array names;
      for (int g = ascending ? *group + 1 : 0; ascending ? g <= 16 : g < *group; ++g) {
        for (std::string_view name : kGroupNames[g]) {
          if (!name.empty()) names.push_back(std::string(name));
        }
      }
      if (!names.empty()) any.push_back(doc1("_id", doc1("$type", std::move(names))));
      Document bound = doc1("$or", std::move(any));
      // Joined with $and so that a condition on _id or an $or in the user's filter keeps its own
      // meaning.
      query = filter->empty() ? std::move(bound) : doc1("$and", Array{*filter, std::move(bound)});
      // The bound already leaves out the earlier documents; skipping as well would lose a page.
      skip = 0;
    }
  } else if (!sort->empty() && !sort->contains("_id") &&
             std::all_of(sort->begin(), sort->end(), [](const Field& f) { return unit_direction(f.value).has_value(); })) {
    // Without an index that gives a total order, equal sort keys would come
    // back in any order across pages.
    bool served = false;
    // Only collections are asked for their indexes. For a view, or when the listing fails, served
    // stays false and _id is added as the tie-breaker.
    if (request.object.kind == ObjectKind::table) {
      Document list = doc1("listIndexes", coll);
      list.append("cursor", Document{});
      if (auto specs = collect_cursor_documents(db, list, 1000)) {
        for (const Document& spec : *specs) {
          const Value* key = spec.find("key");
          const Document* k = key ? key->get_if<Document>() : nullptr;
          const Value* sparse = spec.find("sparse");
          // Sparse and partial indexes leave out documents, and an index with fewer fields than
          // the sort cannot order by all of them.
          if (!k || (sparse && sparse->is<bool>() && *sparse->get_if<bool>()) ||
              spec.contains("partialFilterExpression") || k->size() < sort->size()) {
            continue;
          }
          // An index can be walked in either direction, so all fields must agree with the sort or
          // all must be opposite. The sort { a: 1, b: -1 } is served by the index { a: -1, b: 1,
          // c: 1 } read backwards, but not by { a: 1, b: 1 }.
          bool same = true, reverse = true;
          for (std::size_t i = 0; i < sort->size(); ++i) {
            const Field& s = sort->fields()[i];
            const Field& kf = k->fields()[i];
            auto sd = unit_direction(s.value);
            auto kd = unit_direction(kf.value);
            if (s.name != kf.name || !sd || !kd) {
              same = reverse = false;
              break;
            }
            same = same && *sd == *kd;
            reverse = reverse && *sd == -*kd;
          }
          if (same || reverse) served = true;
        }
      }
    }
    // { total: 1 } becomes { total: 1, _id: 1 }, which fixes the order of equal totals. When an
    // index serves the sort nothing is added, because the extra field would make the server sort
    // the documents itself.
    if (!served) order.append("_id", std::int32_t{1});
  }
  Document cmd = doc1("find", coll);
  cmd.append("skip", static_cast<std::int64_t>(skip));
  // A page of 50 asks for 51; the last one only proves that a next page exists and is not shown.
  cmd.append("limit", static_cast<std::int64_t>(page_size) + 1);
  cmd.append("maxTimeMS", kStoreTimeLimitMs);
  if (!query.empty()) cmd.append("filter", std::move(query));
  if (!projection->empty()) cmd.append("projection", *projection);
  if (!order.empty()) cmd.append("sort", std::move(order));
  auto docs = collect_cursor_documents(db, cmd, page_size + 1);
  if (!docs) return std::unexpected(std::move(docs.error()));
  DocumentPage page;
  const std::size_t shown = std::min<std::size_t>(docs->size(), page_size);
  for (std::size_t i = 0; i < shown; ++i) page.documents.push_back(document_view_entry((*docs)[i]));
  if (docs->size() > page_size) {
    if (keyset) {
      // With pages of 50 the cursors carry 50, 100 and so on, although the skip stays unused as
      // long as the _id can bound the page.
      Document next = doc1("o", static_cast<std::int64_t>(next_offset));
      // The _id comes from the last document shown, not from the extra one, which must open the
      // next page. A projection that hides _id leaves it out, and the next page then skips "o"
      // documents.
      if (const Value* id = (*docs)[shown - 1].find("_id")) next.append("id", *id);
      BsonPtr encoded = to_bson(next);
      page.next = "k" + base64url(std::string_view(reinterpret_cast<const char*>(bson_get_data(encoded.get())),
                                                   encoded.get()->len));
    } else {
      page.next = std::to_string(next_offset);
    }
  }
  page.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return page;
}

// Answers in one or two steps. Without a filter, a collection first gives its quick count,
// returned as inexact when above kEstimateLimit; smaller collections, views and filtered counts
// are counted exactly by a pipeline.
Result<RowCount> Session::count(const ObjectRef& object, std::string_view filter_text) {
  const StreamDeadline bound = call_bound();
  auto filter = parse_document_arg(filter_text, "filter");
  if (!filter) return std::unexpected(std::move(filter.error()));
  if (filter->empty() && object.kind == ObjectKind::table) {
    // Without a query the count command answers from the collection's metadata and reads no
    // documents.
    auto estimate = run_command(object.database, doc1("count", object.name));
    if (!estimate) return std::unexpected(std::move(estimate.error()));
    const std::int64_t n = integer_field(*estimate, "n").value_or(0);
    if (n > kEstimateLimit) return RowCount{n, false};
  }
  Document cmd = doc1("aggregate", object.name);
  cmd.append("pipeline", Array{doc1("$match", std::move(*filter)), doc1("$count", std::string("n"))});
  cmd.append("cursor", Document{});
  cmd.append("maxTimeMS", kStoreTimeLimitMs);
  auto docs = collect_cursor_documents(object.database, cmd, 1);
  if (!docs) return std::unexpected(std::move(docs.error()));
  // $count emits no document at all when nothing matched, so an empty result means 0.
  return RowCount{docs->empty() ? 0 : integer_field(docs->front(), "n").value_or(0), true};
}

// Builds the shell text of the user's own filter, projection and sort. Page limits, cursor bounds
// and the added _id order of find do not appear in it.
Result<std::string> Session::find_statement(const FindRequest& request) {
  auto filter = parse_document_arg(request.filter, "filter");
  if (!filter) return std::unexpected(std::move(filter.error()));
  auto projection = parse_document_arg(request.projection, "projection");
  if (!projection) return std::unexpected(std::move(projection.error()));
  auto sort = parse_document_arg(request.sort, "sort");
  if (!sort) return std::unexpected(std::move(sort.error()));
  // getCollection works for any name, while db.name fails for names with a dash or ones that match
  // a method of db.
  std::string out = "db.getCollection(" + shell_string_literal(request.object.name) + ").find(";
  if (!projection->empty()) {
    // The projection is the second argument of find, so an empty filter must still be written as
    // {}.
    out += (filter->empty() ? std::string("{}") : shell_doc(*filter)) + ", " + shell_doc(*projection);
  } else if (!filter->empty()) {
    out += shell_doc(*filter);
  }
  out += ")";
  if (!sort->empty()) out += ".sort(" + shell_doc(*sort) + ")";
  return out;
}

// The write methods call this before they parse their input or contact the server. The read-only
// test comes first, so on such a connection the kind of object is not looked at.
Result<void> Session::check_document_write(const ObjectRef& object) const {
  if (read_only_) {
    return std::unexpected(AppError::permission("This connection is read-only.")
                               .with_action("Edit the connection and turn off Read-only to change data."));
  }
  if (object.kind == ObjectKind::view) {
    return invalid("Views are read-only; change the documents in the source collection.");
  }
  return {};
}

namespace {

// Used by insert and replace: the text must be a single object, and its size is measured on the
// encoded BSON, not on the text. Exactly 16777216 bytes still pass.
Result<Document> parse_document_text(std::string_view text) {
  auto value = parse_shell_value(text);
  if (!value) return std::unexpected(std::move(value.error()));
  Document* doc = value->get_if<Document>();
  if (!doc) return std::unexpected(AppError::syntax("A document must be an object: { … }."));
  // The server refuses larger documents only after the whole text has gone
  // over the wire; refuse it here first.
  if (to_bson(*doc).get()->len > kMaxDocumentBytes) {
    return std::unexpected(AppError::invalid_input("A document can hold at most 16 MB."));
  }
  return std::move(*doc);
}

// The key is the shell text of an _id, the same form insert returns, so parsing it restores the
// value with its type. Blank text stands for a document shown without its _id.
Result<Value> parse_key(std::string_view key) {
  if (sql_text::trim_spaces(key).empty()) {
    return std::unexpected(AppError::invalid_input(
        "This document has no _id; open it without a projection that hides _id to change it."));
  }
  return parse_shell_value(key);
}

AppError gone() { return AppError::not_found("The document changed or was deleted. Reload."); }

}  // namespace

// Returns the shell text of the new document's _id, which replace and remove take as their key.
Result<std::string> Session::insert(const ObjectRef& object, std::string_view text) {
  const StreamDeadline bound = call_bound();
  CV_TRY(check_document_write(object));
  auto doc = parse_document_text(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Creating the _id here, not on the server, is what lets the key be returned without reading the
  // document back.
  if (!doc->contains("_id")) {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    ObjectId id;
    std::memcpy(id.bytes.data(), oid.bytes, 12);
    // Fields are appended in order, so a new document is started with _id first and the others are
    // moved in behind it.
    Document with_id = doc1("_id", id);
    for (Field& f : doc->fields()) with_id.append(std::move(f.name), std::move(f.value));
    *doc = std::move(with_id);
  }
  // Must be taken before the document is moved into the command below.
  const std::string key = shell_text(*doc->find("_id"));
  Document cmd = doc1("insert", object.name);
  cmd.append("documents", Array{std::move(*doc)});
  auto reply = run_command(object.database, cmd);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return key;
}

// Swaps the whole document for the one in the text, found by its _id alone. Changes made by others
// since it was loaded are overwritten; only a document that is gone is reported.
Result<void> Session::replace(const ObjectRef& object, std::string_view key_text, std::string_view text) {
  const StreamDeadline bound = call_bound();
  CV_TRY(check_document_write(object));
  auto key = parse_key(key_text);
  if (!key) return std::unexpected(std::move(key.error()));
  auto doc = parse_document_text(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The text may repeat the _id as long as it equals the key; leaving it out is fine too.
  if (const Value* id = doc->find("_id"); id && !(*id == *key)) {
    return invalid("The _id cannot be changed. Insert a new document instead.");
  }
  // The server keeps the stored _id when the replacement has none.
  doc->erase("_id");
  Document statement = doc1("q", doc1("_id", std::move(*key)));
  statement.append("u", std::move(*doc));
  statement.append("multi", false);
  Document cmd = doc1("update", object.name);
  cmd.append("updates", Array{std::move(statement)});
  auto reply = run_command(object.database, cmd);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // In an update reply n counts matched documents, not changed ones, so saving identical content
  // still gives 1, and 0 means that no document has this _id any more.
  if (integer_field(*reply, "n").value_or(0) != 1) return std::unexpected(gone());
  return {};
}

Result<void> Session::remove(const ObjectRef& object, std::string_view key_text) {
  const StreamDeadline bound = call_bound();
  CV_TRY(check_document_write(object));
  auto key = parse_key(key_text);
  if (!key) return std::unexpected(std::move(key.error()));
  Document statement = doc1("q", doc1("_id", std::move(*key)));
  statement.append("limit", std::int32_t{1});
  Document cmd = doc1("delete", object.name);
  cmd.append("deletes", Array{std::move(statement)});
  auto reply = run_command(object.database, cmd);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Nothing deleted means the document was already gone, which is reported and not passed off as
  // success.
  if (integer_field(*reply, "n").value_or(0) != 1) return std::unexpected(gone());
  return {};
}

// Joins the index list with the sizes from the collection statistics by index name. The sizes are
// optional: when the statistics fail or the object is no collection, the list is returned without
// them.
Result<std::vector<DocumentIndex>> Session::indexes(const ObjectRef& object) {
  const StreamDeadline bound = call_bound();
  std::optional<Document> sizes;
  if (object.kind == ObjectKind::table) {
    if (auto stats = collection_storage_stats(*this, object.database, object.name)) {
      const Value* index_sizes = stats->find("indexSizes");
      if (index_sizes && index_sizes->is<Document>()) sizes = *index_sizes->get_if<Document>();
    }
  }
  auto specs = list_indexes(*this, object);
  if (!specs) return std::unexpected(std::move(specs.error()));
  std::vector<DocumentIndex> out;
  for (const Document& spec : *specs) {
    DocumentIndex index;
    if (const Value* name = spec.find("name"); name && name->is<std::string>()) index.name = *name->get_if<std::string>();
    if (const Value* key = spec.find("key")) index.keys = shell_text(*key);
    const Value* unique = spec.find("unique");
    // The server lists the _id index without a unique flag although it enforces uniqueness, so its
    // name decides.
    index.unique = (unique && unique->is<bool>() && *unique->get_if<bool>()) || index.name == "_id_";
    index.props = index_properties(spec);
    if (sizes) {
      if (const Value* size = sizes->find(index.name)) index.size_bytes = integer_value(*size);
    }
    out.push_back(std::move(index));
  }
  return out;
}

// Returns the validator with its level and action as formatted shell text. A missing collection is
// an error, while a collection without a validator gives an empty optional, even if a level or
// action is set.
Result<std::optional<std::string>> Session::validation(const ObjectRef& object) {
  const StreamDeadline bound = call_bound();
  Document list = doc1("listCollections", std::int32_t{1});
  list.append("filter", doc1("name", object.name));
  auto entries = collect_cursor_documents(object.database, list, 1);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (entries->empty()) {
    return std::unexpected(AppError::not_found("The collection " + object.name + " does not exist."));
  }
  const Value* options = entries->front().find("options");
  const Document* o = options ? options->get_if<Document>() : nullptr;
  Document rules;
  for (const char* name : {"validator", "validationLevel", "validationAction"}) {
    if (const Value* v = o ? o->find(name) : nullptr) rules.append(name, *v);
  }
  if (!rules.contains("validator")) return std::optional<std::string>{};
  return std::optional<std::string>(shell_text(Value(rules), true));
}

// Runs a pipeline and returns at most one page without a cursor for more. The text may be an array
// of stages, a single stage as an object, or blank, which shows the first documents.
Result<DocumentPage> Session::aggregate(const ObjectRef& object, std::string_view pipeline_text,
                                        std::uint32_t limit) {
  const StreamDeadline bound = call_bound();
  const Clock::time_point start = Clock::now();
  const std::uint32_t page_size = std::clamp<std::uint32_t>(limit, 1, kMaxDocumentPage);
  Array stages;
  if (!sql_text::trim_spaces(pipeline_text).empty()) {
    auto value = parse_shell_value(pipeline_text);
    if (!value) return std::unexpected(std::move(value.error()));
    const AppError shape = AppError::syntax("A pipeline is an array of stages: [{ $match: { … } }, …].");
    if (const Document* one = value->get_if<Document>()) {
      stages.push_back(*one);
    } else if (const Array* many = value->get_if<Array>()) {
      for (const Value& stage : *many) {
        if (!stage.is<Document>()) return std::unexpected(shape);
        stages.push_back(stage);
      }
    } else {
      return std::unexpected(shape);
    }
  }
  for (const Value& stage : stages) {
    const Document& d = *stage.get_if<Document>();
    if (d.contains("$out") || d.contains("$merge")) {
      // On a read-only connection this returns the permission error. The empty ObjectRef does no
      // harm, as the read-only test returns before the object is examined.
      if (read_only_) CV_TRY(check_document_write(ObjectRef{}));
      return invalid("$out and $merge write data; run them from the query editor.");
    }
  }
  // Added behind the user's stages, so it limits the result and not their input. It has to follow
  // the $out and $merge check, since those stages must be last in a pipeline.
  stages.push_back(doc1("$limit", static_cast<std::int64_t>(page_size) + 1));
  Document cmd = doc1("aggregate", object.name);
  cmd.append("pipeline", std::move(stages));
  cmd.append("cursor", Document{});
  cmd.append("maxTimeMS", kStoreTimeLimitMs);
  auto docs = collect_cursor_documents(object.database, cmd, page_size + 1);
  if (!docs) return std::unexpected(std::move(docs.error()));
  DocumentPage page;
  for (std::size_t i = 0; i < std::min<std::size_t>(docs->size(), page_size); ++i) {
    page.documents.push_back(document_view_entry((*docs)[i]));
  }
  page.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return page;
}

// Sends the rows as ordered inserts, split by the server's limits, and returns how many documents
// went in. Parts sent before an error stay in the collection.
Result<std::uint64_t> Session::import_rows(const ObjectRef& object, std::span<const ImportColumn> columns,
                                           std::span<const ImportRow> rows) {
  const StreamDeadline bound = call_bound();
  CV_TRY(check_document_write(object));
  if (rows.empty()) return 0;
  auto documents = import_documents(columns, rows);
  if (!documents) return std::unexpected(std::move(documents.error()));
  // The server takes at most maxWriteBatchSize documents and
  // maxMessageSizeBytes bytes in one insert: a batch of large documents is
  // sent in parts.
  std::int64_t max_count = 100000;
  std::int64_t max_bytes = 48000000;
  // If hello fails or lacks a field, the defaults above apply. The lower bound of 1 lets every
  // part take at least one document.
  if (auto hello = run_command("admin", doc1("hello", std::int32_t{1}))) {
    max_count = std::max<std::int64_t>(integer_field(*hello, "maxWriteBatchSize").value_or(max_count), 1);
    max_bytes = std::max<std::int64_t>(integer_field(*hello, "maxMessageSizeBytes").value_or(max_bytes), 1);
  }
  constexpr std::int64_t kEnvelopeBytes = 16 * 1024;  // the command around the documents
  std::uint64_t inserted = 0;
  std::size_t next = 0;
  while (next < documents->size()) {
    Array part;
    std::int64_t bytes = kEnvelopeBytes;
    while (next < documents->size() && static_cast<std::int64_t>(part.size()) < max_count) {
      const std::int64_t size = to_bson((*documents)[next]).get()->len;
      // With a limit of 48000000 and documents of 10000000 bytes, four bring the total to 40016384
      // and a fifth would pass the limit, so the part ends at four. A first document is taken
      // whatever its size, or the outer loop would never advance.
      if (!part.empty() && bytes + size > max_bytes) break;
      bytes += size;
      part.emplace_back(std::move((*documents)[next++]));
    }
    Document cmd = doc1("insert", object.name);
    cmd.append("documents", std::move(part));
    // The server stops at the first failing document, so the count in the reply is the number of
    // documents in front of it.
    cmd.append("ordered", true);
    Lease lease = pool_->lease();
    auto reply = run_server_command_reply(lease, object.database, cmd);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Counted before the reply is checked for errors, because a failed part may have inserted some
    // documents. If the first part took 4 and the second failed on its third, the error reports 6.
    inserted += static_cast<std::uint64_t>(std::max<std::int64_t>(integer_field(*reply, "n").value_or(0), 0));
    if (auto failure = check_command_reply(*reply)) {
      AppError error = std::move(*failure);
      error.detail = fmt::format("{} documents of this batch were inserted before this error.", inserted);
      return std::unexpected(std::move(error));
    }
  }
  return inserted;
}

}  // namespace cv::mongodb
