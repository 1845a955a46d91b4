// The records of the key browser: key-store strings that may hold any bytes
// (RString), key addresses, value pages, the fifteen key edits, and what a
// session's key browser offers. Scans (ScanRequest, KeyType) are in
// core/records/grid.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json/read.hpp"
#include "core/records/grid.hpp"

namespace cv {

namespace json {
class Writer;
}

// A key-store string. With `binary` false `text` is the value itself; with
// `binary` true it spells out bytes: "\\" for a backslash, "\xNN" for a byte
// outside 0x20–0x7E, every other byte as itself.
struct RString {
  std::string text;
  bool binary = false;

  bool operator==(const RString&) const = default;
};

// The RString of key-store bytes: valid UTF-8 stays text, anything else
// becomes binary text with lower-case hex. Never fails.
RString rstring_from_bytes(std::string_view bytes);

// The bytes an RString stands for. Binary text refuses a backslash that is
// last or followed by anything but "x" or a backslash ("A backslash starts
// \xNN or \\ in binary text.") and a "\x" without two hex digits after it
// ("Escaped bytes are written as \xNN."), both invalid_input.
Result<std::string> rstring_to_bytes(const RString& value);

// One key in one logical database.
struct KeyRef {
  std::uint32_t database = 0;
  RString key;

  bool operator==(const KeyRef&) const = default;
};

// One page of one key's value.
struct ValueRequest {
  KeyRef key;
  // The "next" of the previous page; none for the first.
  std::optional<std::string> cursor;
  std::uint32_t count = 0;

  bool operator==(const ValueRequest&) const = default;
};

// A field and its value, as a stream entry holds them. On the wire a
// two-element array [field, value] of RString objects.
struct RStringPair {
  RString field;
  RString value;

  bool operator==(const RStringPair&) const = default;
};

// One change to one key, tagged by "op".
struct KeyEdit {
  struct SetString {
    RString value;
    bool operator==(const SetString&) const = default;
  };
  struct HashSet {
    RString field;
    RString value;
    bool operator==(const HashSet&) const = default;
  };
  struct HashDelete {
    RString field;
    bool operator==(const HashDelete&) const = default;
  };
  // `expected` is the element as the user last saw it.
  struct ListSet {
    std::int64_t index = 0;
    RString value;
    RString expected;
    bool operator==(const ListSet&) const = default;
  };
  struct ListPush {
    RString value;
    bool head = false;  // at the head, else at the tail
    bool operator==(const ListPush&) const = default;
  };
  struct ListRemove {
    std::int64_t index = 0;
    RString expected;
    bool operator==(const ListRemove&) const = default;
  };
  struct SetAdd {
    RString member;
    bool operator==(const SetAdd&) const = default;
  };
  struct SetRemove {
    RString member;
    bool operator==(const SetRemove&) const = default;
  };
  // `score` is text: a number, "inf" or "-inf".
  struct ZsetAdd {
    RString member;
    std::string score;
    bool operator==(const ZsetAdd&) const = default;
  };
  struct ZsetRemove {
    RString member;
    bool operator==(const ZsetRemove&) const = default;
  };
  // The store assigns the entry's id.
  struct StreamAdd {
    std::vector<RStringPair> fields;
    bool operator==(const StreamAdd&) const = default;
  };
  struct StreamDelete {
    std::string id;
    bool operator==(const StreamDelete&) const = default;
  };
  // None removes the time to live.
  struct Expire {
    std::optional<std::int64_t> ttl_ms;
    bool operator==(const Expire&) const = default;
  };
  struct Rename {
    RString new_key;
    bool operator==(const Rename&) const = default;
  };
  struct Delete {
    bool operator==(const Delete&) const = default;
  };

  // The alternatives stand in the order of kKeyEditOps.
  using Variant =
      std::variant<SetString, HashSet, HashDelete, ListSet, ListPush, ListRemove, SetAdd, SetRemove,
                   ZsetAdd, ZsetRemove, StreamAdd, StreamDelete, Expire, Rename, Delete>;
  Variant edit;

  bool operator==(const KeyEdit&) const = default;
};

inline constexpr std::array<std::string_view, 15> kKeyEditOps = {
    "set_string",  "hash_set",      "hash_delete", "list_set", "list_push",
    "list_remove", "set_add",       "set_remove",  "zset_add", "zset_remove",
    "stream_add",  "stream_delete", "expire",      "rename",   "delete",
};

// The operation of a tag text; none for a name not in kKeyEditOps.
std::optional<std::size_t> read_key_edit_op(std::string_view tag);

// One change; `create` asks for a new key that must not exist yet.
struct KeyWrite {
  KeyRef key;  // for a rename, the current name
  KeyEdit edit;
  bool create = false;

  bool operator==(const KeyWrite&) const = default;
};

// What the key browser of a session offers.
struct KeyBrowserProfile {
  std::uint32_t databases = 0;  // logical databases, numbered from 0
  bool memory_usage = false;    // the store reports one key's memory use

  bool operator==(const KeyBrowserProfile&) const = default;
};

// One key of a scan page. `type_name` is the server's own name (module
// types included); ttl_ms is absent when the key does not expire.
struct KeyInfo {
  RString key;
  KeyType key_type = KeyType::other;
  std::string type_name;
  std::optional<std::int64_t> ttl_ms;

  bool operator==(const KeyInfo&) const = default;
};

// One step of a key scan; the cursor is absent once the scan has come round.
struct ScanPage {
  std::vector<KeyInfo> keys;
  std::optional<std::string> cursor;
  std::uint64_t duration_ms = 0;
  // About how many keys the server looked at for this page: the COUNT of
  // each SCAN step it took.
  std::uint64_t scanned = 0;

  bool operator==(const ScanPage&) const = default;
};

struct KeyDetails {
  RString key;
  KeyType key_type = KeyType::other;
  std::string type_name;
  std::optional<std::int64_t> ttl_ms;
  std::optional<std::int64_t> memory_bytes;
  std::optional<std::string> encoding;
  std::optional<std::uint64_t> length;

  bool operator==(const KeyDetails&) const = default;
};

// One page of a key's value, tagged by the key's type.
struct KeyValue {
  struct String {
    RString value;
    bool truncated = false;  // the stored string is longer than what was read
    bool operator==(const String&) const = default;
  };
  struct ListItem {
    std::int64_t index = 0;
    RString value;
    bool operator==(const ListItem&) const = default;
  };
  struct List {
    std::vector<ListItem> items;
    bool operator==(const List&) const = default;
  };
  struct Set {
    std::vector<RString> members;
    bool operator==(const Set&) const = default;
  };
  struct ZsetMember {
    RString member;
    std::string score;  // as the server sent it
    bool operator==(const ZsetMember&) const = default;
  };
  struct Zset {
    std::vector<ZsetMember> members;
    bool operator==(const Zset&) const = default;
  };
  struct Hash {
    std::vector<RStringPair> entries;
    bool operator==(const Hash&) const = default;
  };
  struct StreamEntry {
    std::string id;
    std::vector<RStringPair> fields;
    bool operator==(const StreamEntry&) const = default;
  };
  struct Stream {
    std::vector<StreamEntry> entries;
    bool operator==(const Stream&) const = default;
  };
  struct Other {
    std::optional<std::string> text;
    bool operator==(const Other&) const = default;
  };

  // The alternatives stand in the order of kKeyTypeNames.
  using Variant = std::variant<String, Hash, List, Set, Zset, Stream, Other>;
  Variant value = Other{};

  bool operator==(const KeyValue&) const = default;
};
static_assert(std::variant_size_v<KeyValue::Variant> == kKeyTypeNames.size());

struct ValuePage {
  KeyDetails details;
  KeyValue value;
  // The cursor of the next value page; absent when there is none.
  std::optional<std::string> next;
  std::uint64_t duration_ms = 0;

  bool operator==(const ValuePage&) const = default;
};

// One console line's reply as command-line text, and the database the
// console is on afterwards. `error`: the server answered with an error reply.
struct ConsoleOutput {
  std::string text;
  std::uint32_t database = 0;
  bool error = false;
  std::uint64_t duration_ms = 0;

  bool operator==(const ConsoleOutput&) const = default;
};

// Compact writers: every field in order, an absent value as null.
void write_json(json::Writer& w, const KeyInfo& v);
void write_json(json::Writer& w, const ScanPage& v);
void write_json(json::Writer& w, const KeyDetails& v);
// "type" first, then the fields of its kind.
void write_json(json::Writer& w, const KeyValue& v);
void write_json(json::Writer& w, const ValuePage& v);
void write_json(json::Writer& w, const ConsoleOutput& v);

// {"text","binary"}: text required, binary defaulting to false.
void write_json(json::Writer& w, const RString& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, RString& out);
inline void write_rstring(json::Writer& w, const RString& v) { write_json(w, v); }

// A two-element array of RString objects; any other length is refused.
void write_json(json::Writer& w, const RStringPair& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, RStringPair& out);

// {"database","key"}, both required.
void write_json(json::Writer& w, const KeyRef& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, KeyRef& out);

// {"key","cursor","count"}: key and count required.
void write_json(json::Writer& w, const ValueRequest& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ValueRequest& out);

// "op" first, then the operation's fields in order. Every field is
// required except ttl_ms, which may be missing or null in the object form
// and must be present (null allowed) in the array form.
void write_json(json::Writer& w, const KeyEdit& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, KeyEdit& out);

// {"key","edit","create"}: key and edit required, create defaulting to false.
void write_json(json::Writer& w, const KeyWrite& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, KeyWrite& out);

// {"databases","memory_usage"}.
void write_json(json::Writer& w, const KeyBrowserProfile& v);

// The key "key_type" with the type's name.
void write_key_type_field(json::Writer& w, KeyType type);
// The key `key` with an array of {"field","value"} objects, "[]" when empty.
void write_hash_entries_field(json::Writer& w, std::string_view key,
                              std::span<const RStringPair> entries);
// The key "keys" with the profile, or null when the session has no key browser.
void write_key_browser_field(json::Writer& w, const std::optional<KeyBrowserProfile>& profile);

// Readers of command arguments; the failure is the reading message.
std::expected<RString, std::string> read_rstring(const json::Value& v);
std::expected<KeyRef, std::string> read_key_ref(const json::Value& v);
std::expected<ValueRequest, std::string> read_value_request(const json::Value& v);
std::expected<KeyEdit, std::string> read_key_edit(const json::Value& v);
std::expected<KeyWrite, std::string> read_key_write(const json::Value& v);

}  // namespace cv
