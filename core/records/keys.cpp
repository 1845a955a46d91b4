// Binary text of key-store strings and the JSON forms of the key browser's
// records.
#include "core/records/keys.hpp"

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/records/field_list.hpp"
#include "core/sql/display.hpp"
#include "core/utf8.hpp"

namespace cv {
namespace {

// Parallel to kKeyEditOps and to the alternatives of KeyEdit::Variant: index 0 is "SetString",
// "set_string" and SetString. A new operation must take the same position in all three, since the
// array size checks the count but not the order.
constexpr std::array<std::string_view, 15> kKeyEditVariants = {
    "SetString",  "HashSet",      "HashDelete", "ListSet", "ListPush",
    "ListRemove", "SetAdd",       "SetRemove",  "ZsetAdd", "ZsetRemove",
    "StreamAdd",  "StreamDelete", "Expire",     "Rename",  "Delete",
};

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, which
// rstring_to_bytes uses to detect a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Field lists of the key edits, shared by the reader and the writer.
static void fields(KeyEdit::SetString& v, auto& f) { f.required("value", v.value); }
static void fields(KeyEdit::HashSet& v, auto& f) {
  f.required("field", v.field).required("value", v.value);
}
static void fields(KeyEdit::HashDelete& v, auto& f) { f.required("field", v.field); }
// The order of these calls is the field order on the wire, so moving one changes the positions in
// the array form.
static void fields(KeyEdit::ListSet& v, auto& f) {
  f.required("index", v.index).required("value", v.value).required("expected", v.expected);
}
// `head` must be given in JSON even though the struct initialises it to false.
static void fields(KeyEdit::ListPush& v, auto& f) {
  f.required("value", v.value).required("head", v.head);
}
static void fields(KeyEdit::ListRemove& v, auto& f) {
  f.required("index", v.index).required("expected", v.expected);
}
static void fields(KeyEdit::SetAdd& v, auto& f) { f.required("member", v.member); }
static void fields(KeyEdit::SetRemove& v, auto& f) { f.required("member", v.member); }
static void fields(KeyEdit::ZsetAdd& v, auto& f) {
  f.required("member", v.member).required("score", v.score);
}
static void fields(KeyEdit::ZsetRemove& v, auto& f) { f.required("member", v.member); }
static void fields(KeyEdit::StreamAdd& v, auto& f) { f.required("fields", v.fields); }
static void fields(KeyEdit::StreamDelete& v, auto& f) { f.required("id", v.id); }
// The one edit field that isn't required; an absent value reads as none, which is itself a request
// to remove the expiry.
static void fields(KeyEdit::Expire& v, auto& f) { f.optional("ttl_ms", v.ttl_ms); }
static void fields(KeyEdit::Rename& v, auto& f) { f.required("new_key", v.new_key); }
// Delete has nothing besides its tag, but it keeps an empty overload so that the edits can all be
// handled alike.
static void fields(KeyEdit::Delete&, auto&) {}

// Valid UTF-8 is kept unescaped even when it contains backslashes: the bytes `a\b` stay `a\b` with
// `binary` false, and the flag tells rstring_to_bytes not to decode them. The single byte 0xFF
// becomes the four characters `\xff` with `binary` true.
RString rstring_from_bytes(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return RString{std::string(bytes), false};
  return RString{escape_binary_text(bytes), true};
}

// Walks the text once and turns each escape into one byte. Binary text `a\x0A\\` gives three
// bytes: `a`, 0x0A and a backslash. The first bad escape ends the call with an error, and the
// bytes decoded so far are dropped.
Result<std::string> rstring_to_bytes(const RString& value) {
  if (!value.binary) return value.text;
  const std::string& text = value.text;
  std::string bytes;
  // Enough for the whole result: an escape shrinks from two or four characters to one byte, and
  // other characters map one to one.
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes.push_back(text[i]);
      continue;
    }
    // Consuming both backslashes keeps the second from starting an escape of its own: `\\x41`
    // decodes to the four characters `\x41`, not to a backslash and `A`.
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      bytes.push_back('\\');
      ++i;
      continue;
    }
    // Reached by a backslash at the very end and by unknown escapes such as `\n`. The length test
    // comes first, so the next character is read only when it exists.
    if (i + 1 >= text.size() || text[i + 1] != 'x') {
      return std::unexpected(
          AppError::invalid_input("A backslash starts \\xNN or \\\\ in binary text."));
    }
    // Text that ends too early counts as a bad digit, so `\x4` and `\xg0` fail with the same
    // message and nothing is read past the end.
    int high = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    int low = i + 3 < text.size() ? hex_value(text[i + 3]) : -1;
    if (high < 0 || low < 0) {
      return std::unexpected(AppError::invalid_input("Escaped bytes are written as \\xNN."));
    }
    // For `ff` this is 15 * 16 + 15 = 255, narrowed to one char.
    bytes.push_back(static_cast<char>(high * 16 + low));
    // Skips `x` and the two digits; the loop's own increment passes the backslash.
    i += 3;
  }
  return bytes;
}

// The position returned is also the index of the matching alternative in KeyEdit::Variant. The
// comparison is exact, so "Rename" isn't found while "rename" is.
std::optional<std::size_t> read_key_edit_op(std::string_view tag) {
  for (std::size_t i = 0; i < kKeyEditOps.size(); ++i) {
    if (kKeyEditOps[i] == tag) return i;
  }
  return std::nullopt;
}

void write_json(json::Writer& w, const RString& v) {
  w.begin_object().field("text", v.text).field("binary", v.binary).end_object();
}

// Escapes aren't checked here. Binary text with a broken escape reads without complaint and fails
// later, in rstring_to_bytes.
json::ReadStatus read_json(const json::Value& v, RString& out) {
  RString item;
  json::RecordReader r(v, "RString", 2);
  r.required("text", item.text).defaulted("binary", item.binary);
  return keep(r.finish(), out, std::move(item));
}

void write_json(json::Writer& w, const RStringPair& v) {
  w.begin_array();
  write_json(w, v.field);
  write_json(w, v.value);
  w.end_array();
}

json::ReadStatus read_json(const json::Value& v, RStringPair& out) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a tuple of size 2"));
  const auto& items = v.as_array();
  // The length must be settled before items[0] and items[1] are used below.
  if (items.size() != 2) {
    return std::unexpected(json::error_at(
        v, fmt::format("invalid length {}, expected a tuple of size 2", items.size())));
  }
  RStringPair pair;
  auto st = read_json(items[0], pair.field);
  // A bad first element returns its own error at once; `out` hasn't been touched, because both
  // halves are read into the local pair.
  if (!st) return st;
  st = read_json(items[1], pair.value);
  return keep(st, out, std::move(pair));
}

void write_json(json::Writer& w, const KeyRef& v) {
  w.begin_object().field("database", v.database).field("key", v.key).end_object();
}

json::ReadStatus read_json(const json::Value& v, KeyRef& out) {
  KeyRef item;
  json::RecordReader r(v, "KeyRef", 2);
  r.required("database", item.database).required("key", item.key);
  return keep(r.finish(), out, std::move(item));
}

void write_json(json::Writer& w, const ValueRequest& v) {
  w.begin_object();
  w.field("key", v.key).field("cursor", v.cursor).field("count", v.count);
  w.end_object();
}

// `count` has to be present although the struct starts it at 0, while a missing cursor asks for
// the first page.
json::ReadStatus read_json(const json::Value& v, ValueRequest& out) {
  ValueRequest item;
  json::RecordReader r(v, "ValueRequest", 3);
  r.required("key", item.key).optional("cursor", item.cursor).required("count", item.count);
  return keep(r.finish(), out, std::move(item));
}

void write_json(json::Writer& w, const KeyEdit& v) {
  record_fields::write_tagged(w, "op", kKeyEditOps, v.edit);
}

json::ReadStatus read_json(const json::Value& v, KeyEdit& out) {
  // Read into a local first, so a failed read leaves the caller's edit as it was.
  KeyEdit::Variant edit;
  auto st = record_fields::read_tagged(v, "KeyEdit", "op", kKeyEditOps, kKeyEditVariants, edit);
  if (!st) return st;
  out.edit = std::move(edit);
  return {};
}

void write_json(json::Writer& w, const KeyWrite& v) {
  w.begin_object();
  w.field("key", v.key).field("edit", v.edit).field("create", v.create);
  w.end_object();
}

// The nested key and edit are read by their own readers. Leaving out `create` gives false, the
// struct's initial value.
json::ReadStatus read_json(const json::Value& v, KeyWrite& out) {
  KeyWrite item;
  json::RecordReader r(v, "KeyWrite", 3);
  r.required("key", item.key).required("edit", item.edit).defaulted("create", item.create);
  return keep(r.finish(), out, std::move(item));
}

void write_json(json::Writer& w, const KeyBrowserProfile& v) {
  w.begin_object();
  w.field("databases", v.databases).field("memory_usage", v.memory_usage);
  w.end_object();
}

// Used by both KeyInfo and KeyDetails, so the two records spell the type the same way.
void write_key_type_field(json::Writer& w, KeyType type) { w.field("key_type", type); }

// Writes a key and its value, so an object must already be open. Pairs come out as
// {"field","value"} objects here, unlike the two-element arrays that write_json gives for an
// RStringPair. Hash entries and the fields of stream entries both use this form.
void write_hash_entries_field(json::Writer& w, std::string_view key,
                              std::span<const RStringPair> entries) {
  w.key(key).begin_array();
  for (const auto& entry : entries) {
    w.begin_object().field("field", entry.field).field("value", entry.value).end_object();
  }
  w.end_array();
}

void write_key_browser_field(json::Writer& w, const std::optional<KeyBrowserProfile>& profile) {
  w.field("keys", profile);
}

void write_json(json::Writer& w, const KeyInfo& v) {
  w.begin_object().field("key", v.key);
  write_key_type_field(w, v.key_type);
  w.field("type_name", v.type_name).field("ttl_ms", v.ttl_ms).end_object();
}

void write_json(json::Writer& w, const ScanPage& v) {
  w.begin_object();
  w.field("keys", v.keys).field("cursor", v.cursor).field("duration_ms", v.duration_ms);
  w.field("scanned", v.scanned);
  w.end_object();
}

void write_json(json::Writer& w, const KeyDetails& v) {
  w.begin_object().field("key", v.key);
  write_key_type_field(w, v.key_type);
  w.field("type_name", v.type_name).field("ttl_ms", v.ttl_ms).field("memory_bytes", v.memory_bytes);
  w.field("encoding", v.encoding).field("length", v.length).end_object();
}

namespace {

// Visitor over the alternatives of KeyValue. Each overload adds fields to the object that
// write_json for KeyValue has opened and will close, so none of them opens or closes the outer
// object. A new alternative needs an overload here, or std::visit won't compile.
struct KeyValueWriter {
  json::Writer& w;
  void operator()(const KeyValue::String& v) const {
    w.field("value", v.value).field("truncated", v.truncated);
  }
  void operator()(const KeyValue::Hash& v) const { write_hash_entries_field(w, "entries", v.entries); }
  void operator()(const KeyValue::List& v) const {
    w.key("items").begin_array();
    for (const auto& item : v.items) {
      w.begin_object().field("index", item.index).field("value", item.value).end_object();
    }
    w.end_array();
  }
  // Sets and sorted sets share the key "members" but differ in shape: plain strings records here,
  // {"member","score"} objects below. Whoever reads the JSON must look at "type" first.
  void operator()(const KeyValue::Set& v) const { w.field("members", v.members); }
  void operator()(const KeyValue::Zset& v) const {
    w.key("members").begin_array();
    for (const auto& m : v.members) {
      w.begin_object().field("member", m.member).field("score", m.score).end_object();
    }
    w.end_array();
  }
  // Nests two arrays: each entry is an object with its id and its own "fields" array, which is
  // empty but present when the entry has no fields.
  void operator()(const KeyValue::Stream& v) const {
    w.key("entries").begin_array();
    for (const auto& entry : v.entries) {
      w.begin_object().field("id", entry.id);
      write_hash_entries_field(w, "fields", entry.fields);
      w.end_object();
    }
    w.end_array();
  }
  void operator()(const KeyValue::Other& v) const { w.field("text", v.text); }
};

}  // namespace

void write_json(json::Writer& w, const KeyValue& v) {
  // The name comes from the variant's index. The static_assert in the header compares only the
  // counts, so swapping two alternatives would still compile and would write the wrong type.
  w.begin_object().field("type", kKeyTypeNames[v.value.index()]);
  std::visit(KeyValueWriter{w}, v.value);
  w.end_object();
}

void write_json(json::Writer& w, const ValuePage& v) {
  w.begin_object();
  w.field("details", v.details).field("value", v.value).field("next", v.next);
  w.field("duration_ms", v.duration_ms).end_object();
}

void write_json(json::Writer& w, const ConsoleOutput& v) {
  w.begin_object();
  w.field("text", v.text).field("database", v.database).field("error", v.error);
  w.field("duration_ms", v.duration_ms).end_object();
}

std::expected<RString, std::string> read_rstring(const json::Value& v) {
  return json::from_value<RString>(v);
}

std::expected<KeyRef, std::string> read_key_ref(const json::Value& v) {
  return json::from_value<KeyRef>(v);
}

std::expected<ValueRequest, std::string> read_value_request(const json::Value& v) {
  return json::from_value<ValueRequest>(v);
}

std::expected<KeyEdit, std::string> read_key_edit(const json::Value& v) {
  return json::from_value<KeyEdit>(v);
}

std::expected<KeyWrite, std::string> read_key_write(const json::Value& v) {
  return json::from_value<KeyWrite>(v);
}

}  // namespace cv
