/*
 * Builds the search, point-in-time and bulk import requests for browsing and changing documents,
 * and reads the cluster's replies; it sends nothing itself. For a page, read_page_cursor decodes
 * the position, build_search_body writes the query for it, and documents_page turns the hits into
 * documents and the next cursor, which comes back to read_page_cursor. Nothing is remembered
 * between calls, so the cursor must carry what the next page needs: an offset, or the last sort
 * values with an optional point in time. The remaining functions turn edited text and imported
 * cells into JSON, and cluster errors into messages for the user.
 */
#include "engines/elasticsearch/documents.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "engines/elasticsearch/errors.hpp"
#include "engines/elasticsearch/json_members.hpp"

namespace cv::elasticsearch {

using sql_text::trim_spaces;

namespace {

constexpr std::uint64_t kDocumentFieldLimit = 262144;

AppError bad_cursor() { return AppError::invalid_input("The page cursor is not valid."); }

// Tries a signed integer, then an unsigned one, then a double, so whole numbers keep their exact
// value as long as 64 bits can hold them. Each try must use up the whole trimmed text: `12abc`
// gives nothing rather than 12.
std::optional<json::Value> number_value(std::string_view text) {
  text = trim_spaces(text);
  if (text.empty()) return std::nullopt;
  std::int64_t i = 0;
  if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      ec == std::errc() && end == text.data() + text.size()) {
    return json::Value(i);
  }
  // from_chars takes no leading plus sign, so it is removed here; `+5` fails the signed try above
  // and is read by the unsigned one.
  std::string_view unsigned_text = text.starts_with('+') ? text.substr(1) : text;
  std::uint64_t u = 0;
  if (auto [end, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), u);
      ec == std::errc() && end == unsigned_text.data() + unsigned_text.size() && !unsigned_text.empty()) {
    return json::Value(u);
  }
  // from_chars also reads `inf` and `nan`, which JSON cannot write, hence the isfinite test. The
  // last condition refuses `+-5`, which would pass as -5 once its plus sign is gone.
  double d = 0;
  if (auto [end, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), d);
      ec == std::errc() && end == unsigned_text.data() + unsigned_text.size() && std::isfinite(d) &&
      (text.front() != '+' || unsigned_text.front() != '-')) {
    return json::Value(d);
  }
  return std::nullopt;
}

// Takes a sort as JSON or as a short list: `total DESC, name` becomes
// [{"total":"desc"},{"name":"asc"}]. An empty optional means no sort was asked for, which callers
// must keep apart from an error.
Result<std::optional<json::Value>> sort_value(std::string_view sort) {
  const std::string_view text = trim_spaces(sort);
  if (text.empty()) return std::optional<json::Value>();
  if (text.front() == '{' || text.front() == '[') {
    Result<json::Value> value = parse_json_text(text, "sort");
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<json::Value>(std::move(*value));
  }
  json::Value keys = json::Value::array();
  std::size_t from = 0;
  // The bound includes size() so that the piece after the last comma is read as well; the step
  // past that piece's end then stops the loop.
  while (from <= text.size()) {
    std::size_t comma = text.find(',', from);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = trim_spaces(text.substr(from, comma - from));
    if (!piece.empty()) {
      const std::size_t gap = sql_text::find_space(piece, 0);
      const std::string_view field = piece.substr(0, gap);
      // substr throws when it starts past the end, so a field without a direction relies on
      // find_space giving at most the piece's length.
      std::string_view rest = trim_spaces(piece.substr(gap));
      const std::string_view direction = rest.substr(0, sql_text::find_space(rest, 0));
      // Any word other than DESC, in either case, sorts ascending, as does a missing one.
      keys.push(json::Value::object({{std::string(field), json::Value(sql_text::iequals(direction, "DESC") ? "desc" : "asc")}}));
    }
    from = comma + 1;
  }
  return std::optional<json::Value>(std::move(keys));
}

// Splits at each comma, even inside quotes, then strips the quotes around a piece: `"email",
// total` gives email and total. Empty pieces are dropped, and an empty result makes
// build_search_body leave out _source, so whole documents come back.
std::vector<std::string> projection_names(std::string_view projection) {
  std::vector<std::string> names;
  std::size_t from = 0;
  while (from <= projection.size()) {
    std::size_t comma = projection.find(',', from);
    if (comma == std::string_view::npos) comma = projection.size();
    std::string_view piece = trim_spaces(projection.substr(from, comma - from));
    while (piece.starts_with('"')) piece.remove_prefix(1);
    while (piece.ends_with('"')) piece.remove_suffix(1);
    piece = trim_spaces(piece);
    if (!piece.empty()) names.emplace_back(piece);
    from = comma + 1;
  }
  return names;
}

// The sort as an array ending with the point in time's tiebreaker, which
// tells every two documents apart.
json::Value with_tiebreaker(json::Value sort) {
  // A single key such as {"total":"desc"} is wrapped in an array first, so that the tiebreaker can
  // follow it.
  json::Value keys = sort.is_array() ? std::move(sort) : json::Value::array({std::move(sort)});
  for (const json::Value& key : keys.as_array()) {
    // A sort that already names _shard_doc, as a string or as an object, is left as it stands;
    // otherwise the key would appear twice.
    if ((key.is_string() && key.as_string() == "_shard_doc") || (key.is_object() && key.find("_shard_doc"))) {
      return keys;
    }
  }
  keys.push(json::Value::object({{"_shard_doc", json::Value("asc")}}));
  return keys;
}

// The leading "major.minor" of a version number.
std::optional<std::pair<int, int>> major_minor(std::string_view number) {
  int major = 0;
  int minor = 0;
  const char* end = number.data() + number.size();
  auto [dot, ec] = std::from_chars(number.data(), end, major);
  // The test for the end must come before *dot is read, as `8` leaves nothing to read. What
  // follows the minor number is ignored: `8.11.3` gives 8 and 11.
  if (ec != std::errc() || dot == end || *dot != '.') return std::nullopt;
  if (std::from_chars(dot + 1, end, minor).ec != std::errc()) return std::nullopt;
  return std::pair{major, minor};
}

// Applied to ids from the cluster and from a cursor alike. An empty or overlong id counts as
// missing, so it is not carried into later requests or cursors.
std::optional<std::string> bounded_pit_id(const json::Value* id) {
  if (id == nullptr || !id->is_string() || id->as_string().empty() || id->as_string().size() > kMaxPitId) {
    return std::nullopt;
  }
  return id->as_string();
}

std::string id_label(std::string_view id) {
  std::string out;
  json::append_quoted(out, id);
  return out;
}

}  // namespace

DocumentProfile es_document_profile() {
  DocumentProfile profile;
  profile.language = "Query DSL";
  // Shows the two forms that filter_query tells apart by their first character.
  profile.filter_example = "{ \"match\": { \"status\": \"paid\" } }  or  status:paid AND total:>100";
  profile.projection_example = "\"email\", \"total\"";
  profile.sort = true;
  profile.text_format = "json";
  profile.new_document = "{\n}";
  profile.filtered_count = true;
  return profile;
}

Result<json::Value> parse_json_text(std::string_view text, std::string_view noun) {
  Result<json::Value> value = json::parse(text);
  if (!value) return std::unexpected(AppError::syntax(fmt::format("The {} is not valid JSON: {}", noun, value.error().message)));
  return value;
}

// A text that starts with a brace must be Query DSL, and a mistake in it is reported as such
// instead of being searched for as words. Other text goes to query_string unchanged, so
// `status:paid AND total:>100` works as typed.
Result<json::Value> filter_query(std::string_view filter) {
  const std::string_view text = trim_spaces(filter);
  if (text.empty()) return json::Value::object({{"match_all", json::Value::object()}});
  if (text.front() == '{') return parse_json_text(text, "filter");
  return json::Value::object({{"query_string", json::Value::object({{"query", json::Value(text)}})}});
}

// Point in time needs OpenSearch 2.4 or Elasticsearch 7.10. The versions are compared as pairs of
// numbers, so 7.9 counts as older than 7.10, which a comparison of text would get wrong. An
// unreadable version gives none.
PitDialect pit_dialect(bool opensearch, std::string_view version_number) {
  const std::optional<std::pair<int, int>> version = major_minor(version_number);
  if (!version) return PitDialect::none;
  if (opensearch) return *version >= std::pair{2, 4} ? PitDialect::opensearch : PitDialect::none;
  return *version >= std::pair{7, 10} ? PitDialect::elasticsearch : PitDialect::none;
}

std::string open_pit_path(PitDialect dialect, std::string_view index) {
  return fmt::format("/{}/{}?keep_alive={}", encode_path_segment(index),
                     dialect == PitDialect::opensearch ? "_search/point_in_time" : "_pit", kPitKeepAlive);
}

std::optional<std::string> opened_pit_id(const json::Value& reply) {
  // Elasticsearch names the new id `id` and OpenSearch names it `pit_id`; trying both means the
  // dialect is not needed here.
  if (std::optional<std::string> id = bounded_pit_id(member(&reply, "id"))) return id;
  return bounded_pit_id(member(&reply, "pit_id"));
}

// Gives the path and the body; the HTTP method is left to the caller. OpenSearch takes a list of
// ids, Elasticsearch a single one.
std::pair<std::string, json::Value> close_pit_request(const PitSearch& pit) {
  if (pit.dialect == PitDialect::opensearch) {
    return {"/_search/point_in_time", json::Value::object({{"pit_id", json::Value::array({json::Value(pit.id)})}})};
  }
  return {"/_pit", json::Value::object({{"id", json::Value(pit.id)}})};
}

// A search may answer with a new id for the same point in time, and the next request should use
// the latest one. Without a usable id in the reply, the one that was sent stays in use.
std::string answered_pit_id(const json::Value& reply, const std::string& sent) {
  return bounded_pit_id(member(&reply, "pit_id")).value_or(sent);
}

// Gives advice the user can follow when the point in time is gone, as its pages cannot be
// continued. Other errors pass through unchanged.
AppError pit_search_error(AppError error) {
  const bool gone = error.code == "search_context_missing_exception" ||
                    error.message.starts_with("No search context found");
  if (!gone) return error;
  return AppError::not_found(
      "The point in time these pages are read in has expired: reload the documents to page again.");
}

// Accepts the texts documents_page writes: {"from":200}, {"after":[...],"tied":true} or
// {"after":[...],"pit":"..."}. The text has been outside the program in between, so its size is
// checked before parsing and its types before use. No cursor, or an empty one, is the first page.
Result<PagePosition> read_page_cursor(const std::optional<std::string>& cursor) {
  if (!cursor || cursor->empty()) return PageFrom{0};
  if (cursor->size() > kMaxCursorText) return std::unexpected(bad_cursor());
  Result<json::Value> value = json::parse(*cursor);
  if (!value || !value->is_object()) return std::unexpected(bad_cursor());
  if (const json::Value* from = value->find("from")) {
    // The parser has two integer types, so both are accepted; a negative offset falls through and,
    // without an `after` array, is refused.
    if (from->type() == json::Type::integer && from->as_int() >= 0) return PageFrom{static_cast<std::uint64_t>(from->as_int())};
    if (from->type() == json::Type::unsigned_integer) return PageFrom{from->as_uint()};
  }
  if (const json::Value* after = value->find("after"); after != nullptr && after->is_array()) {
    const json::Value* tied = value->find("tied");
    PageAfter position{*after, tied != nullptr && tied->is_bool() && tied->as_bool(), std::nullopt};
    if (const json::Value* pit = value->find("pit")) {
      position.pit = bounded_pit_id(pit);
      // A bad id fails the cursor instead of being dropped: its sort values include the
      // tiebreaker's and do not fit a search without the point in time.
      if (!position.pit) return std::unexpected(bad_cursor());
      position.tied = false;
    }
    return position;
  }
  return std::unexpected(bad_cursor());
}

std::uint32_t page_size(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, kMaxDocumentPage); }

// True for an offset page that still fits the window while the page after it does not. With a
// window of 10,000 and a size of 100, offset 9,800 gives 10,001 and is true; offset 9,700 gives
// 9,901 and is false. The sum must stay in step with the one in documents_page, which switches the
// cursor from an offset to sort values.
bool next_page_seeks(const FindRequest& request, const PagePosition& position) {
  const PageFrom* from = std::get_if<PageFrom>(&position);
  if (from == nullptr || trim_spaces(request.sort).empty()) return false;
  const std::uint64_t size = page_size(request.limit);
  return from->offset + 2 * size + 1 > kMaxWindow && from->offset + size + 1 <= kMaxWindow;
}

Result<json::Value> build_search_body(const FindRequest& request, const PagePosition& position,
                                      const std::optional<PitSearch>& pit) {
  const std::uint32_t size = page_size(request.limit);
  json::Value body = json::Value::object();
  Result<json::Value> query = filter_query(request.filter);
  if (!query) return std::unexpected(std::move(query.error()));
  body.add("query", std::move(*query));
  std::vector<std::string> names = projection_names(request.projection);
  if (!names.empty()) {
    json::Value source = json::Value::array();
    for (std::string& name : names) source.push(json::Value(std::move(name)));
    body.add("_source", std::move(source));
  }
  Result<std::optional<json::Value>> sort = sort_value(request.sort);
  if (!sort) return std::unexpected(std::move(sort.error()));
  const bool sorted = sort->has_value();
  // The tiebreaker is added just with a point in time, since _shard_doc cannot be sorted on
  // without one.
  if (sorted) body.add("sort", pit ? with_tiebreaker(std::move(**sort)) : std::move(**sort));
  // Without a sort the point in time is left out of the body, and the search pages by offset.
  if (pit && sorted) {
    json::Value in = json::Value::object({{"id", json::Value(pit->id)}});
    // OpenSearch keeps the point in time for the keep-alive it was opened with.
    if (pit->dialect != PitDialect::opensearch) in.add("keep_alive", json::Value(kPitKeepAlive));
    body.add("pit", std::move(in));
  }
  if (const PageAfter* after = std::get_if<PageAfter>(&position)) {
    if (!sorted) return std::unexpected(AppError::invalid_input("Paging past 10,000 documents needs a sort."));
    // Sort values taken under a point in time hold one more value, for _shard_doc. search_after
    // needs as many values as the sort has keys, so they cannot be used without it.
    if (after->pit && !pit) return std::unexpected(bad_cursor());
    // search_after goes on strictly after the given values, so a next document with equal values
    // would be skipped without notice. An error is given instead.
    if (after->tied && !after->pit) {
      return std::unexpected(AppError::invalid_input(
          "Pages past 10,000 documents go on after the sort values of the last document shown, and the next "
          "document has the same values: add a field whose values differ per document (e.g. { \"order_id\": "
          "\"asc\" }) to the end of the sort to page further."));
    }
    body.add("search_after", after->sort_values);
  } else {
    // With a window of 10,000 and a size of 100, offset 9,800 needs 9,901 and passes, while 9,900
    // needs 10,001 and is refused.
    const std::uint64_t offset = std::get<PageFrom>(position).offset;
    // The look-ahead document counts against the cluster's result window too.
    if (offset + size + 1 > kMaxWindow) {
      return std::unexpected(AppError::invalid_input(
          "Pages past 10,000 documents need a sort: add one (e.g. { \"timestamp\": \"desc\" }) to page further."));
    }
    if (offset > 0) body.add("from", json::Value(offset));
  }
  // Asks for one hit more than the page shows. documents_page takes the extra hit as the sign that
  // another page exists, so the total need not be counted.
  body.add("size", json::Value(static_cast<std::int64_t>(size) + 1));
  body.add("track_total_hits", json::Value(false));
  return body;
}

DocumentItem document_item(const json::Value& hit, std::string_view index, const FieldTypes& types) {
  const std::string* id = text_member(&hit, "_id");
  const std::string* hit_index = text_member(&hit, "_index");
  const std::string id_text = id ? *id : "";
  const std::string index_text = hit_index ? *hit_index : "";
  DocumentItem item;
  // split_document_key takes this key apart again at the first slash. Index names cannot hold a
  // slash, so an id that does comes back whole.
  item.key = index_text + "/" + id_text;
  // A search over an alias or a pattern can return hits from several indices, so the label names
  // the index when it differs from the one asked for.
  item.label = index_text == index ? fmt::format("_id: {}", id_label(id_text))
                                   : fmt::format("_id: {} \u00b7 {}", id_label(id_text), index_text);
  static const json::Value kEmpty = json::Value::object();
  const json::Value* source = member(&hit, "_source");
  const json::Value& document = source != nullptr && source->is_object() ? *source : kEmpty;
  item.text = json::to_json_pretty(document);
  // An overlong text is removed whole and marked, as JSON cut in the middle could be neither read
  // nor edited. The fields below are still built from the full document.
  if (item.text.size() > kMaxDocumentText) {
    item.text.clear();
    item.truncated = true;
  }
  item.fields = object_value_nodes(document, types, kDocumentFieldLimit);
  return item;
}

DocumentPage documents_page(const json::Value& reply, const FindRequest& request, const PagePosition& position,
                            const FieldTypes& types, const std::optional<std::string>& pit) {
  DocumentPage page;
  const std::uint32_t size = page_size(request.limit);
  const json::Value* hits = member(member(&reply, "hits"), "hits");
  if (hits == nullptr || !hits->is_array()) return page;
  const json::Value::Array& all = hits->as_array();
  const std::size_t kept = std::min<std::size_t>(all.size(), size);
  for (std::size_t i = 0; i < kept; ++i) page.documents.push_back(document_item(all[i], request.object.name, types));
  // Past this line there are more hits than the page size, so kept equals size and is at least 1;
  // both all[kept - 1] and all[kept] exist.
  if (all.size() <= size) return page;
  const json::Value* last_sort = member(&all[kept - 1], "sort");
  const bool has_sort = last_sort != nullptr && last_sort->is_array();
  json::Value next = json::Value::object();
  // Reads *last_sort, so it may be called only when has_sort is true. With a point in time the
  // tiebreaker rules out ties, and `tied` is not needed.
  auto seek_after = [&] {
    next.add("after", *last_sort);
    if (pit) {
      next.add("pit", json::Value(*pit));
      return;
    }
    if (const json::Value* ahead = member(&all[kept], "sort"); ahead != nullptr && *ahead == *last_sort) {
      next.add("tied", json::Value(true));
    }
  };
  if (const PageFrom* from = std::get_if<PageFrom>(&position)) {
    // Goes on by offset while the next page and its look-ahead hit fit the window: from 9,700 with
    // 100 kept the sum is 9,901, and the cursor is {"from":9800}. A point in time switches to sort
    // values at once. Without sort values the offset is kept even past the window, where
    // build_search_body answers that a sort is needed.
    if ((from->offset + 2 * kept + 1 <= kMaxWindow && !pit) || !has_sort) {
      next.add("from", json::Value(static_cast<std::uint64_t>(from->offset + kept)));
    } else {
      seek_after();
    }
  } else if (has_sort) {
    seek_after();
  } else {
    // A page reached by sort values whose last hit has none leaves nothing to continue from, so it
    // gets no next cursor.
    return page;
  }
  page.next = json::to_json(next);
  return page;
}

// Writes the search as a statement for the user to read and run, built by the same code as the
// real page. The paging extras are then taken out: the total-hits switch goes, and size drops from
// limit + 1 back to the limit, which is held between 1 and 100.
Result<std::string> find_statement_text(const FindRequest& request) {
  FindRequest first = request;
  first.limit = std::clamp<std::uint32_t>(request.limit, 1, 100);
  first.cursor.reset();
  Result<json::Value> body = build_search_body(first, PageFrom{0});
  if (!body) return std::unexpected(std::move(body.error()));
  json::Value::Object& members = body->as_object();
  std::erase_if(members, [](const json::Member& m) { return m.key == "track_total_hits"; });
  for (json::Member& m : members) {
    if (m.key == "size") m.value = json::Value(static_cast<std::int64_t>(first.limit));
  }
  return fmt::format("POST /{}/_search\n{}", request.object.name, json::to_json_pretty(*body));
}

// Joins each index with its aliases by scanning the alias list per row. Unknown shard counts show
// as `?` and an unknown document count as a dash, so neither is taken for zero. An index without
// aliases gets no aliases entry.
std::vector<DocumentIndex> index_rows(const std::vector<CatIndexRow>& rows, const std::vector<AliasRow>& aliases) {
  auto count = [](const std::optional<std::int64_t>& n) { return n ? fmt::format("{}", *n) : std::string("?"); };
  std::vector<DocumentIndex> out;
  for (const CatIndexRow& row : rows) {
    DocumentIndex index;
    index.name = row.index;
    index.keys = fmt::format("{} shards \u00b7 {} replicas", count(row.pri), count(row.rep));
    index.props.emplace_back("health", row.health);
    index.props.emplace_back("status", row.status);
    index.props.emplace_back("docs", row.docs_count ? fmt::format("{}", *row.docs_count) : "\u2014");
    std::string names;
    for (const AliasRow& alias : aliases) {
      if (alias.index != row.index) continue;
      if (!names.empty()) names += ", ";
      names += alias.alias;
    }
    if (!names.empty()) index.props.emplace_back("aliases", names);
    index.size_bytes = row.store_size;
    out.push_back(std::move(index));
  }
  return out;
}

// Parses the edited text and writes it anew, so what is sent is well-formed JSON without the
// user's layout. Valid JSON that is not an object, such as [1], is refused, as a document must
// have fields.
Result<std::string> read_document_text(std::string_view text) {
  Result<json::Value> value = json::parse(text);
  if (!value) return std::unexpected(AppError::syntax(fmt::format("The document is not valid JSON: {}", value.error().message)));
  if (!value->is_object()) return std::unexpected(AppError::invalid_input("A document is a JSON object: { \"field\": value }."));
  return json::to_json(*value);
}

Result<std::pair<std::string, std::string>> split_document_key(std::string_view key) {
  // Splits at the first slash: `orders/a/b` is index `orders` and id `a/b`. An empty half is
  // refused, which also covers keys that document_item built from a hit without _index or _id.
  const std::size_t slash = key.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == key.size()) {
    return std::unexpected(AppError::invalid_input("Unknown document."));
  }
  return std::pair{std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

AppError document_write_error(AppError error) {
  // A not-found error without a code means the document itself is missing; one with a code, such
  // as a missing index, keeps its own message. A version conflict means that the conditions from
  // version_conditions no longer hold.
  const bool gone = (error.kind == ErrorKind::not_found && (!error.code || error.code->empty())) ||
                    error.code == "version_conflict_engine_exception";
  if (!gone) return error;
  return AppError::not_found("The document changed or was deleted. Reload.");
}

// Makes a write depend on the version that was read, so another user's change in between is not
// overwritten. The text ends in `&` for further parameters to follow:
// `if_seq_no=12&if_primary_term=1&`. A missing version is an error, as leaving out the conditions
// would let the write go through unchecked.
Result<std::string> version_conditions(const json::Value& document) {
  const json::Value* seq_no = member(&document, "_seq_no");
  const json::Value* primary_term = member(&document, "_primary_term");
  if (seq_no == nullptr || primary_term == nullptr || seq_no->type() != json::Type::integer ||
      primary_term->type() != json::Type::integer) {
    return std::unexpected(AppError::server("The cluster answered the document without its version."));
  }
  return fmt::format("if_seq_no={}&if_primary_term={}&", seq_no->as_int(), primary_term->as_int());
}

json::Value import_cell_value(std::string_view text, std::string_view data_type) {
  // Text that is no number is still sent as text, so the cluster judges the value and the cell is
  // not silently lost.
  if (is_numeric_type(data_type)) return number_value(text).value_or(json::Value(text));
  const std::string_view trimmed = trim_spaces(text);
  // Without a known type the value is guessed, from the strictest form to the loosest: true or
  // false in lower case, JSON, a number, then plain text. Broken JSON falls through to the later
  // tries.
  if (data_type.empty()) {
    if (trimmed == "true" || trimmed == "false") return json::Value(trimmed == "true");
    if (trimmed.starts_with('{') || trimmed.starts_with('[')) {
      if (Result<json::Value> value = json::parse(trimmed)) return std::move(*value);
    }
    if (std::optional<json::Value> n = number_value(text)) return std::move(*n);
    return json::Value(text);
  }
  if (data_type == "object" || data_type == "nested" || data_type == "flattened") {
    if (Result<json::Value> value = json::parse(text)) return std::move(*value);
    return json::Value(text);
  }
  if (data_type == "boolean") {
    std::string lower(trimmed);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "1" || lower == "yes" || lower == "true") return json::Value(true);
    if (lower == "0" || lower == "no" || lower == "false") return json::Value(false);
  }
  // Reached by text-like types, so `42` in a keyword column stays a string, and by boolean columns
  // whose word is not one of those above.
  return json::Value(text);
}

// Writes two lines per row, for example {"index":{"_index":"orders","_id":"7"}} and then the
// document. Both must be compact JSON, since a newline ends an entry. The index action replaces a
// document that already has the same id.
std::string bulk_import_body(std::string_view index, std::span<const ImportColumn> columns,
                             std::span<const ImportRow> rows) {
  std::string body;
  for (const ImportRow& row : rows) {
    json::Value meta = json::Value::object({{"_index", json::Value(index)}});
    json::Value document = json::Value::object();
    const std::size_t n = std::min(row.size(), columns.size());
    for (std::size_t i = 0; i < n; ++i) {
      // A null cell leaves its field out instead of sending null; a null _id lets the cluster
      // choose the id.
      if (!row[i]) continue;
      // _id belongs to the action line: Elasticsearch refuses it as a field inside the document.
      if (columns[i].name == "_id") {
        meta.add("_id", json::Value(*row[i]));
        continue;
      }
      json::Value value = import_cell_value(*row[i], columns[i].type_name);
      // When two columns share a name the later value wins, so the document does not carry the
      // same key twice.
      bool replaced = false;
      for (json::Member& m : document.as_object()) {
        if (m.key == columns[i].name) {
          m.value = value;
          replaced = true;
          break;
        }
      }
      if (!replaced) document.add(columns[i].name, std::move(value));
    }
    body += json::to_json(json::Value::object({{"index", std::move(meta)}}));
    body += '\n';
    body += json::to_json(document);
    body += '\n';
  }
  return body;
}

// A bulk request can answer with a success status although some rows failed, so the `errors` flag
// decides. Rows that were accepted stay stored even when this returns an error.
Result<std::uint64_t> bulk_import_result(const json::Value& reply, std::size_t rows) {
  const std::uint64_t accepted = affected_count(reply).value_or(0);
  const json::Value* errors = member(&reply, "errors");
  if (errors == nullptr || !errors->is_bool() || !errors->as_bool()) return accepted;
  // The counts are unsigned, so the comparison keeps the difference from wrapping; 10 rows with 8
  // accepted reads `2 of 10`.
  return std::unexpected(AppError::constraint(fmt::format("{} of {} documents were rejected: {}",
                                                          rows > accepted ? rows - accepted : 0, rows,
                                                          first_item_failure(reply).value_or("unknown error"))));
}

}  // namespace cv::elasticsearch
