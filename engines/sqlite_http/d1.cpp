/*
 * Runs SQL on Cloudflare D1 over HTTP and lists the databases of an account. Statements become
 * JSON bodies, and queries, batches and edits all send them through post_raw, where a streaming
 * reader turns the reply straight into row sets. The database list is read from a parsed document
 * instead, page by page. Both ways accept a record as an object or as an array by position, and
 * throw Unreadable on doubt; it is caught at the envelope, which then comes back empty. A reply
 * succeeds only with a 2xx status and a result; otherwise api_error picks the message, kind and
 * advice.
 */
#include "engines/sqlite_http/d1.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/dialect/white_space.hpp"
#include "core/json/cursor.hpp"
#include "core/json/writer.hpp"
#include "core/sql/split_statements.hpp"
#include "core/url/form_urlencoded.hpp"
#include "core/url/whatwg_url.hpp"
#include "engines/sqlite/errors.hpp"

namespace cv::sqlite_http::d1 {
namespace {

using json::Value;

constexpr std::string_view kTokenAction =
    "Check the API token: it needs the D1 Edit (or Read) permission on this account. The saved "
    "token was not changed.";
// This is 2^53 - 1. Above it neighbouring integers begin to share a double: 2^53 and 2^53 + 1 read
// back as the same value.
constexpr double kLargestExactInteger = 9007199254740991.0;
// Also the end test of the listing: a page with fewer entries than this is taken as the last.
constexpr std::size_t kPageSize = 100;
// Bounds the number of requests for one listing; with full pages of 100 it ends at 2000 databases.
constexpr int kMaxPages = 20;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The members of a record by name from an object, or by position from the
// array form; any doubt makes the reply unreadable.
struct Unreadable {};

// In the array form a name stands for its place in `names`: "message" in {"code", "message"} is
// element 1. A short array gives null, like an absent object member. Anything that is not an
// object is read as an array, so callers check the shape first. The pointer borrows from `v`.
const Value* member(const Value& v, std::initializer_list<std::string_view> names,
                    std::string_view name) {
  if (v.is_object()) {
    for (const json::Member& m : v.as_object()) {
      if (m.key == name) return &m.value;
    }
    return nullptr;
  }
  std::size_t index = 0;
  for (std::string_view n : names) {
    if (n == name) break;
    ++index;
  }
  return index < v.as_array().size() ? &v.as_array()[index] : nullptr;
}

// An array may be shorter than the record, which leaves its last members absent, but not longer.
// An object may carry additional members, which are ignored.
bool record_shape(const Value& v, std::size_t fields) {
  if (v.is_object()) return true;
  return v.is_array() && v.as_array().size() <= fields;
}

// An absent list means no errors, but a list that is JSON null is not an array and is refused. In
// each entry the code may be missing, while the message is required.
std::vector<ApiError> read_error_list(const Value* list) {
  std::vector<ApiError> errors;
  if (!list) return errors;
  if (!list->is_array()) throw Unreadable{};
  for (const Value& item : list->as_array()) {
    if (!record_shape(item, 2)) throw Unreadable{};
    ApiError error;
    const Value* code = member(item, {"code", "message"}, "code");
    if (code) {
      if (code->type() != json::Type::integer) throw Unreadable{};
      error.code = code->as_int();
    }
    const Value* message = member(item, {"code", "message"}, "message");
    if (!message || !message->is_string()) throw Unreadable{};
    error.message = message->as_string();
    errors.push_back(std::move(error));
  }
  return errors;
}

DatabaseInfo read_database(const Value& item) {
  if (!record_shape(item, 2)) throw Unreadable{};
  const Value* uuid = member(item, {"uuid", "name"}, "uuid");
  const Value* name = member(item, {"uuid", "name"}, "name");
  if (!uuid || !uuid->is_string() || !name || !name->is_string()) throw Unreadable{};
  return {uuid->as_string(), name->as_string()};
}

// An absent or null result leaves `result` unset and still keeps the errors, whereas an empty
// array gives a set but empty list. Callers rely on that difference to tell a failure from an
// account with no databases.
template <class Envelope, class Read>
Envelope read_envelope(const std::optional<Value>& document, Read read_item) {
  Envelope envelope;
  // Repeated members are refused before any lookup, because member() would silently take the first
  // of them.
  if (!document || (!document->is_object() && !document->is_array()) ||
      has_duplicate_member(*document) || (document->is_array() && document->as_array().size() > 2)) {
    return envelope;
  }
  try {
    envelope.errors = read_error_list(member(*document, {"errors", "result"}, "errors"));
    const Value* result = member(*document, {"errors", "result"}, "result");
    if (result && !result->is_null()) {
      if (!result->is_array()) throw Unreadable{};
      typename decltype(envelope.result)::value_type items;
      for (const Value& item : result->as_array()) items.push_back(read_item(item));
      envelope.result = std::move(items);
    }
  } catch (const Unreadable&) {
    // A fresh envelope is returned so that errors read before the doubt arose are dropped as well.
    return Envelope{};
  }
  return envelope;
}

// Maps a JSON value to a SQLite value. An array made up only of integers from 0 to 255 is a blob:
// [104,105] gives the two bytes "hi", and [] an empty blob. Unsigned values become doubles, which
// can cost digits.
SqliteValue convert(const Value& v) {
  switch (v.type()) {
    case json::Type::null: return SqliteValue{};
    case json::Type::boolean: return SqliteValue{std::int64_t{v.as_bool() ? 1 : 0}};
    case json::Type::integer: return SqliteValue{v.as_int()};
    case json::Type::unsigned_integer: return SqliteValue{static_cast<double>(v.as_uint())};
    case json::Type::floating: return SqliteValue{v.as_double()};
    case json::Type::string: return SqliteValue{v.as_string()};
    case json::Type::array: {
      std::string bytes;
      bool all_bytes = true;
      for (const Value& e : v.as_array()) {
        if (e.type() != json::Type::integer || e.as_int() < 0 || e.as_int() > 255) {
          all_bytes = false;
          break;
        }
        bytes.push_back(static_cast<char>(e.as_int()));
      }
      if (all_bytes) return SqliteValue{Blob{std::move(bytes)}};
      // An array with another element, such as [1,256], is no blob; it takes the object path and
      // is kept as compact JSON text.
      [[fallthrough]];
    }
    case json::Type::object: {
      std::string text;
      json::Writer w(text);
      json::write_json(w, v);
      return SqliteValue{std::move(text)};
    }
  }
  return SqliteValue{};
}

// The test is made on the double, so 9007199254740993 is caught even though it reads as
// 9007199254740992. Large whole reals such as 1e300 count as well; 9007199254740991 itself does
// not.
bool rounded(const Value& v) {
  if (!v.is_number()) return false;
  const double d = v.as_double();
  return std::fabs(d) > kLargestExactInteger && std::floor(d) == d;
}

// Every request runs on its own, so a transaction statement would only fail
// on the server; it is refused before anything is sent.
Result<void> refuse_transactions(std::string_view sql) {
  // The whole text is split, so a transaction statement behind another one, as in "SELECT 1;
  // BEGIN", is found too.
  for (const StatementInfo& info : analyze_statements(sql, Flavor::sqlite)) {
    if (info.kind == StatementKind::transaction) {
      return std::unexpected(
          AppError::unsupported("Cloudflare D1 runs each statement on its own; it has no transactions."));
    }
  }
  return {};
}

AppError no_token_error() {
  return AppError::auth("Enter a Cloudflare API token.")
      .with_action("Create one in the Cloudflare dashboard with the D1 Edit (or Read) permission.");
}

// A negative or floating count makes the whole reply unreadable instead of being clamped or
// rounded.
std::uint64_t read_changes(const Value& v) {
  if (v.type() == json::Type::integer && v.as_int() >= 0) return static_cast<std::uint64_t>(v.as_int());
  if (v.type() == json::Type::unsigned_integer) return v.as_uint();
  throw Unreadable{};
}

// A /raw reply in one pass: rows go straight into values; anything the
// rules refuse (a repeated member, a wrong type, broken JSON) makes the
// reply unreadable.
class RawReader {
 public:
  explicit RawReader(std::string_view body) : c_(body) {}

  // Reading moves the cursor through the body, so one reader serves one call.
  RawEnvelope envelope() {
    RawEnvelope out;
    try {
      const json::Cursor::Kind kind = c_.peek_kind();
      if (kind != json::Cursor::Kind::object && kind != json::Cursor::Kind::array) return {};
      // Object members are handled in the order they arrive, so errors may come before or after
      // the result. The callback must consume exactly one value for each name, which is why
      // unknown names are still read with tree().
      record({"errors", "result"}, [&](std::string_view name) {
        if (name == "errors") {
          const Value list = tree();
          out.errors = read_error_list(&list);
        } else if (name == "result") {
          if (c_.peek_kind() == json::Cursor::Kind::null) {
            // The null has to be consumed, or the cursor would still stand on it when the next
            // member is asked for.
            tree();
            out.result.reset();
            return;
          }
          std::vector<RowSet> sets;
          list([&] { sets.push_back(raw_result()); });
          out.result = std::move(sets);
        } else {
          tree();
        }
      });
      if (!c_.finish()) throw Unreadable{};
    } catch (const Unreadable&) {
      return {};
    }
    return out;
  }

 private:
  // Reads the next value whole. It also serves to skip values, so even a discarded one must be
  // readable and have no repeated member.
  Value tree() {
    Value v;
    if (!c_.read_value(v) || has_duplicate_member(v)) throw Unreadable{};
    return v;
  }

  // The members of one record, each name at most once, or the array form
  // with no more elements than the record has members.
  template <class Field>
  void record(std::initializer_list<std::string_view> names, Field field) {
    const json::Cursor::Kind kind = c_.peek_kind();
    if (kind == json::Cursor::Kind::object) {
      if (!c_.begin_object()) throw Unreadable{};
      std::set<std::string> seen;
      while (c_.next_member(key_)) {
        // The names are kept only for the object form; in the array form the position decides, so
        // nothing can repeat.
        if (!seen.insert(key_).second) throw Unreadable{};
        // `key_` is one buffer shared by all levels. The callback may read a nested record, which
        // overwrites it while the callback's view of the name is still in use, so the name is
        // copied.
        const std::string name = key_;
        field(name);
      }
    } else if (kind == json::Cursor::Kind::array) {
      if (!c_.begin_array()) throw Unreadable{};
      auto it = names.begin();
      while (c_.next_item()) {
        if (it == names.end()) throw Unreadable{};
        field(*it++);
      }
    } else {
      throw Unreadable{};
    }
    // The loops stop at the end of the record and also when reading fails; only this check tells
    // the two apart.
    if (c_.failed()) throw Unreadable{};
  }

  // Calls `item` once for each element of an array, and each call must consume exactly that
  // element. A value of another kind, null included, is refused.
  template <class Item>
  void list(Item item) {
    if (c_.peek_kind() != json::Cursor::Kind::array || !c_.begin_array()) throw Unreadable{};
    while (c_.next_item()) item();
    if (c_.failed()) throw Unreadable{};
  }

  // Consumes a null and answers true; with any other value the cursor stays where it was, so the
  // caller can go on to read it.
  bool skip_null() {
    if (c_.peek_kind() != json::Cursor::Kind::null) return false;
    tree();
    return true;
  }

  // Reads the result of one statement. Null "results" leave no columns and rows, and null "meta"
  // leaves zero changes.
  RowSet raw_result() {
    RowSet rows;
    record({"results", "meta"}, [&](std::string_view name) {
      if (name == "results") {
        rows.columns.clear();
        rows.rows.clear();
        rows.rounded_integers = false;
        if (skip_null()) return;
        record({"columns", "rows"}, [&](std::string_view part) {
          if (part == "columns") {
            const Value columns = tree();
            if (!columns.is_array()) throw Unreadable{};
            rows.columns.clear();
            for (const Value& c : columns.as_array()) {
              if (!c.is_string()) throw Unreadable{};
              // The reply gives bare names here, so the column's second field stays empty.
              rows.columns.push_back({c.as_string(), ""});
            }
          } else if (part == "rows") {
            list([&] {
              std::vector<SqliteValue> row;
              // The reservation relies on columns that arrived earlier. If the rows come first it
              // reserves nothing and the row simply grows; the row's length is not compared with
              // the column count.
              row.reserve(rows.columns.size());
              list([&] { row.push_back(cell(rows.rounded_integers)); });
              // A row shorter than its columns keeps no room for the rest, or
              // many empty rows under a long column list would hold rows x columns.
              if (row.size() < row.capacity()) row.shrink_to_fit();
              rows.rows.push_back(std::move(row));
            });
          } else {
            tree();
          }
        });
      } else if (name == "meta") {
        rows.changes = 0;
        if (skip_null()) return;
        // With one name listed, an array form of "meta" may have at most one element. An object
        // may hold more members, which are read and ignored.
        record({"changes"}, [&](std::string_view part) {
          const Value v = tree();
          if (part == "changes") rows.changes = read_changes(v);
        });
      } else {
        tree();
      }
    });
    return rows;
  }

  // `rounded_seen` is the flag of the whole row set: once a cell has set it, later cells skip the
  // test. The scratch value is a member so that all cells go through the same one, and it is reset
  // before each read.
  SqliteValue cell(bool& rounded_seen) {
    scratch_ = Value();
    if (!c_.read_value(scratch_)) throw Unreadable{};
    // Only objects and arrays can repeat a member, so plain values are spared the check.
    if ((scratch_.is_object() || scratch_.is_array()) && has_duplicate_member(scratch_)) throw Unreadable{};
    if (!rounded_seen && rounded(scratch_)) rounded_seen = true;
    return convert(scratch_);
  }

  json::Cursor c_;
  std::string key_;
  Value scratch_;
};

// The start of a reply's text for an error's detail, cut on a character
// boundary.
std::string reply_excerpt(std::string_view text) {
  constexpr std::size_t kExcerptBytes = 120;
  if (text.size() <= kExcerptBytes) return std::string(text);
  // `text[end]` is the first byte left out. While it is a UTF-8 continuation byte the cut would
  // split a character, so the end moves back: with a two-byte character at bytes 119 and 120 the
  // excerpt keeps 119 bytes.
  std::size_t end = kExcerptBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

}  // namespace

// Accepts the 8-4-4-4-12 form of hex digits in either case, 36 characters in all, without braces
// or surrounding space.
bool is_database_id(std::string_view text) {
  constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    for (std::size_t i = 0; i < kGroups[g]; ++i, ++at) {
      if (at >= text.size() || !is_hex(text[at])) return false;
    }
  }
  // All groups have matched by now; this refuses text that goes on after the last one.
  return at == text.size();
}

// Parameters are sent as JSON strings or null, never as numbers, so SQL that needs a number must
// cast it, as the guard in apply_edits does. A parameter "7" gives "params":["7"], and no
// parameters give an empty array.
std::string statement_body(std::string_view sql, const TextParams& params) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("sql").value(sql).key("params").begin_array();
  for (const std::optional<std::string>& p : params) {
    if (p) {
      w.value(*p);
    } else {
      w.null();
    }
  }
  w.end_array().end_object();
  return out;
}

RawEnvelope read_raw_envelope(std::string_view body) { return RawReader(body).envelope(); }

ListEnvelope read_list_envelope(const std::optional<Value>& document) {
  return read_envelope<ListEnvelope>(document, read_database);
}

// The message comes from the first reported error, else from the body, else from the status alone.
// A 2xx status without an error returns early, with the body only as a short detail. Callers pass
// the masked text of the reply as `body`, since it can end up in the message.
AppError api_error(long status, const std::vector<ApiError>& errors, std::string_view body) {
  std::string message;
  std::optional<std::string> code;
  const ApiError* first = errors.empty() ? nullptr : &errors.front();
  const std::string_view trimmed = trim_unicode_white_space(body);
  if (first) {
    // The prefix has ten characters and may be repeated: "D1_ERROR: D1_ERROR: no such table"
    // becomes "no such table".
    std::string_view text = first->message;
    while (text.starts_with("D1_ERROR: ")) text.remove_prefix(10);
    message = std::string(text);
    code = std::to_string(first->code);
  } else if (status >= 200 && status <= 299) {
    // A success that is no envelope with a result was broken on the way or
    // answers another request: its text is no message for the user.
    constexpr std::string_view kUnreadable = "Cloudflare sent a reply that could not be read.";
    if (trimmed.empty()) return AppError::server(kUnreadable);
    return AppError::server(kUnreadable).with_detail(reply_excerpt(trimmed));
  } else if (!trimmed.empty()) {
    message = std::string(trimmed);
  } else {
    message = fmt::format("Cloudflare answered HTTP {}.", status);
  }
  AppError error;
  // A reported code can decide the kind whatever the status is. The order matters when they
  // disagree: a 401 with code 7404 is still an authentication error.
  if (status == 401 || status == 403 || (first && first->code == 10000)) {
    error = AppError::auth(message).with_action(kTokenAction);
  } else if (status == 404 || (first && first->code == 7404)) {
    error = AppError::not_found(message).with_action("Check the account ID and the database ID or name.");
  } else if (status == 429) {
    error = AppError::server(message).with_action(
        "Cloudflare is limiting the request rate. Wait a moment and try again.");
  } else {
    // What remains is classified by its wording as a SQLite error, which is why the prefix was
    // taken off above.
    const sqlite::ErrorClass c = sqlite::classify_sqlite_error(message);
    error = AppError::make(c.kind, message);
    if (c.action) error.action = std::string(*c.action);
  }
  // The code is set last because each branch above assigns a whole new error.
  error.code = std::move(code);
  return error;
}

// The account ID is trimmed and must be 32 hex digits, so it can go into the path without
// escaping. A missing property is treated as empty and fails the same check.
Result<std::string> accounts_url(const HttpClient& client, const ConnConfig& config) {
  const auto it = config.properties.find("account_id");
  const std::string_view account =
      it == config.properties.end() ? std::string_view() : trim_unicode_white_space(it->second);
  if (account.size() != 32 || !std::all_of(account.begin(), account.end(), is_hex)) {
    return std::unexpected(
        AppError::invalid_input("Enter the Cloudflare account ID (32 hexadecimal characters)."));
  }
  return fmt::format("{}/client/v4/accounts/{}/d1/database", client.base_url, account);
}

Result<void> require_token(const ConnectRequest& request) {
  // A token of nothing but white space counts as missing.
  if (!request.password || trim_unicode_white_space(*request.password).empty()) {
    return std::unexpected(no_token_error());
  }
  return {};
}

Result<std::vector<DatabaseInfo>> list_databases(const HttpClient& client,
                                                 const ConnectRequest& request,
                                                 const std::optional<std::string>& name_filter) {
  // The token and the account ID are checked before the first request, so bad input costs no
  // network call.
  CV_TRY(require_token(request));
  Result<std::string> base = accounts_url(client, request.config);
  if (!base) return std::unexpected(std::move(base.error()));
  std::vector<DatabaseInfo> all;
  for (int page = 1; page <= kMaxPages; ++page) {
    std::vector<std::pair<std::string, std::string>> query = {
        {"per_page", std::to_string(kPageSize)}, {"page", std::to_string(page)}};
    if (name_filter) query.emplace_back("name", *name_filter);
    const std::string address = fmt::format("{}?{}", *base, url::form_urlencoded(query));
    if (!url::parse(address)) {
      return std::unexpected(AppError::invalid_input(fmt::format("invalid URL: {}", address)));
    }
    // Each page starts from a fresh copy of the base request, because the request is moved away
    // when it is sent.
    http::Request get = client.base;
    get.method = "GET";
    get.url = address;
    CallControl control;
    // The limit holds for each page, not for the whole listing.
    control.time_limit = std::chrono::seconds(30);
    Result<HttpReply> reply = send_request(client, std::move(get), control);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const std::optional<json::Value> document = reply->document();
    ListEnvelope envelope = read_list_envelope(document);
    // One failed page fails the whole listing; databases from earlier pages are not returned.
    if (reply->status < 200 || reply->status > 299 || !envelope.result) {
      return std::unexpected(api_error(reply->status, envelope.errors, reply->masked_text(client)));
    }
    const std::size_t count = envelope.result->size();
    for (DatabaseInfo& info : *envelope.result) all.push_back(std::move(info));
    // With 250 databases the third page has 50 and ends the loop. With exactly 200 a third request
    // is needed, and its empty page ends it.
    if (count < kPageSize) break;
  }
  return all;
}

Result<std::vector<RowSet>> D1Transport::post_raw(const CallControl& control, std::string body) {
  Result<HttpReply> reply = post_json(client_, fmt::format("{}/raw", database_url_), std::move(body), control);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The body is read before the status is judged, because a failed reply carries its error list
  // there.
  RawEnvelope envelope = read_raw_envelope(std::string_view(reply->body));
  if (reply->status < 200 || reply->status > 299 || !envelope.result) {
    return std::unexpected(api_error(reply->status, envelope.errors, reply->masked_text(client_)));
  }
  return std::move(*envelope.result);
}

// If the text holds several statements, the row set of the first one is returned. A reply with no
// row set at all is an error, not an empty answer.
Result<RowSet> D1Transport::query(const CallControl& control, const std::string& sql,
                                  const TextParams& params) {
  CV_TRY(refuse_transactions(sql));
  Result<std::vector<RowSet>> sets = post_raw(control, statement_body(sql, params));
  if (!sets) return std::unexpected(std::move(sets.error()));
  if (sets->empty()) return std::unexpected(AppError::internal("D1 sent no result"));
  return std::move(sets->front());
}

Result<std::optional<std::vector<RowSet>>> D1Transport::run_batch(
    const CallControl& control, const std::vector<std::string>& texts) {
  // All texts are checked before the body is built, so one refused text means that none of them is
  // sent.
  for (const std::string& text : texts) CV_TRY(refuse_transactions(text));
  std::string body = R"({"batch":[)";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) body += ',';
    // Each piece is already a complete JSON object, so joining them with commas keeps the body
    // valid.
    body += statement_body(texts[i], {});
  }
  body += "]}";
  Result<std::vector<RowSet>> sets = post_raw(control, std::move(body));
  if (!sets) return std::unexpected(std::move(sets.error()));
  return std::optional<std::vector<RowSet>>(std::move(*sets));
}

Result<std::vector<std::uint64_t>> D1Transport::apply_edits(
    const CallControl& control, const std::vector<GuardedStatement>& statements) {
  std::string body = R"({"batch":[)";
  // Guards take places in the batch too, so the place of each edit is recorded. With three edits
  // of which the second is guarded, the edits are at 0, 1 and 3 and the batch has four statements.
  std::vector<std::size_t> positions;
  std::size_t count = 0;
  auto append = [&](const std::string& statement) {
    if (count++ > 0) body += ',';
    body += statement;
  };
  for (const GuardedStatement& s : statements) {
    positions.push_back(count);
    append(statement_body(s.sql, s.params));
    if (s.expected_rows) {
      // SQLite's changes() counts the statement just before on the same
      // connection; a wrong count makes json() fail and D1 rolls the batch back.
      append(statement_body(
          "SELECT CASE WHEN changes() = CAST(?1 AS INTEGER) THEN 1 ELSE json('expected-row-count') END",
          {std::to_string(*s.expected_rows)}));
    }
  }
  body += "]}";
  // The batch is longer than the list of edits exactly when at least one guard was added.
  const bool guarded = count > statements.size();
  Result<std::vector<RowSet>> sets = post_raw(control, std::move(body));
  if (!sets) {
    // D1 runs the batch as one transaction of its own, whatever became of
    // the reply.
    if (cut_short(sets.error())) return std::unexpected(save_cut_short(sets.error(), control, SaveStage::whole));
    // The guard's text is not JSON, so SQLite reports "malformed JSON" when the count is wrong.
    // Without a guard the same message can only come from an edit itself and is passed on
    // unchanged.
    if (guarded && sets.error().message.find("malformed JSON") != std::string::npos) {
      return std::unexpected(AppError::constraint(
          "A row did not change as expected. Nothing was saved; the row may have been changed or "
          "deleted by someone else."));
    }
    return std::unexpected(std::move(sets.error()));
  }
  std::vector<std::uint64_t> changes;
  for (std::size_t position : positions) {
    // Picks the counts of the edits and leaves out those of the guards. A place beyond the
    // returned sets counts as zero changes.
    changes.push_back(position < sets->size() ? (*sets)[position].changes : 0);
  }
  return changes;
}

}  // namespace cv::sqlite_http::d1
