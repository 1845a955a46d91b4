// Values to and from libbson documents.
#include "engines/mongodb/bson_convert.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "core/json/writer.hpp"
#include "engines/mongodb/bson_check.hpp"
#include "engines/mongodb/errors.hpp"
#include "engines/mongodb/shell_format.hpp"

namespace cv::mongodb {
namespace {

// Recurses through append_value, so the call depth follows the depth of the value. With `as_array`
// the fields' names become the array's keys as they stand, whereas append_array numbers its items.
void append_document(bson_t* out, std::string_view key, const Document& doc, bool as_array) {
  bson_t child;
  // The key is a view and need not end in a NUL, so its length is passed along; libbson would
  // measure the text itself if given -1.
  const auto klen = static_cast<int>(key.size());
  if (as_array) {
    bson_append_array_begin(out, key.data(), klen, &child);
  } else {
    bson_append_document_begin(out, key.data(), klen, &child);
  }
  for (const Field& field : doc) append_value(&child, field.name, field.value);
  // The end call must match the begin call. It completes the child's length within `out`, so
  // nothing may be appended to `out` directly while the child is open.
  if (as_array) {
    bson_append_array_end(out, &child);
  } else {
    bson_append_document_end(out, &child);
  }
}

// BSON stores an array as a document whose keys are the positions in decimal: "0", "1", "2".
void append_array(bson_t* out, std::string_view key, const Array& items) {
  bson_t child;
  bson_append_array_begin(out, key.data(), static_cast<int>(key.size()), &child);
  // Room for the ten digits of the largest 32-bit number and a NUL.
  char buffer[16];
  for (std::size_t i = 0; i < items.size(); ++i) {
    const char* index_key = nullptr;
    const std::size_t len =
        bson_uint32_to_string(static_cast<std::uint32_t>(i), &index_key, buffer, sizeof buffer);
    // The key is read through `index_key`, not `buffer`: for small numbers libbson points it at a
    // constant string of its own and leaves the buffer alone.
    append_value(&child, std::string_view(index_key, len), items[i]);
  }
  bson_append_array_end(out, &child);
}

// The 12 bytes are copied in their order; from_oid is the inverse.
bson_oid_t to_oid(const ObjectId& id) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, id.bytes.data(), 12);
  return oid;
}

ObjectId from_oid(const bson_oid_t* oid) {
  ObjectId id;
  std::memcpy(id.bytes.data(), oid->bytes, 12);
  return id;
}

// Expects an iterator standing before the first field. The loop ends alike after the last field
// and at a field the iterator refuses, so from_bson walks the whole document through
// checked_fields before it builds anything.
Document document_from_iter(bson_iter_t* child) {
  Document doc;
  while (bson_iter_next(child)) {
    doc.append(std::string(bson_iter_key(child), bson_iter_key_len(child)),
               value_from_iter(child));
  }
  return doc;
}

// Spares the common key a call to the UTF-8 validator. An empty key counts as ASCII.
bool ascii(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass for ASCII without the
    // cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Declared ahead because it and field_keys_valid call each other, one level of nesting per round.
bool keys_valid(bson_iter_t* iter);

// What libbson's validation without flags refuses in a document whose
// structure is sound: a key, at any depth, that is not UTF-8 to its check,
// or a field its iterator stops at. This is the field at `iter`.
bool key_valid(std::string_view key) { return ascii(key) || bson_utf8_validate(key.data(), key.size(), false); }

// Leaves `iter` on its field: what lies inside is walked with a child iterator.
bool field_keys_valid(bson_iter_t* iter) {
  if (!key_valid(std::string_view(bson_iter_key(iter), bson_iter_key_len(iter)))) return false;
  bson_iter_t child;
  switch (bson_iter_type(iter)) {
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      return bson_iter_recurse(iter, &child) && keys_valid(&child);
    case BSON_TYPE_CODEWSCOPE: {
      std::uint32_t len = 0;
      std::uint32_t scope_len = 0;
      const std::uint8_t* scope_data = nullptr;
      // The scope is a document of its own inside the value, so its keys need the same walk. It is
      // viewed in place, not copied.
      bson_iter_codewscope(iter, &len, &scope_len, &scope_data);
      bson_t scope;
      return bson_init_static(&scope, scope_data, scope_len) && bson_iter_init(&child, &scope) &&
             keys_valid(&child);
    }
    default:
      return true;
  }
}

// The rest of the document at `iter`.
bool keys_valid(bson_iter_t* iter) {
  while (bson_iter_next(iter)) {
    if (!field_keys_valid(iter)) return false;
  }
  // bson_iter_next returns false both at the end and at a field it cannot read. It records an
  // offset just for the latter, and a field's offset is never 0 because the document's length
  // comes first.
  return iter->err_off == 0;
}

// The iterator of a document whose structure passed the own check, which
// bounds the depth: the walks after it recurse a bounded number of times.
Result<bson_iter_t> sound_fields(std::span<const std::uint8_t> bytes,
                                 Structure structure = Structure::unchecked) {
  // The iterator keeps a pointer to the bytes, not to this local, so it can be returned. It is
  // valid as long as the caller's bytes are.
  bson_t doc;
  bson_iter_t iter;
  // Any value of `structure` but unchecked skips the walk, and the caller then answers for lengths
  // and depth having been checked. bson_init_static still compares the document's declared length
  // with the span.
  if ((structure == Structure::unchecked && !bson_well_formed(bytes)) || !bson_init_static(&doc, bytes.data(), bytes.size()) ||
      !bson_iter_init(&iter, &doc)) {
    return std::unexpected(AppError::server(kUnreadableReply));
  }
  return iter;
}

// `written` is a finished result. `other_kind` sends the caller to the slower way through a Value,
// and `refused` means the document is unreadable and must become an error.
enum class Encoded { written, other_kind, refused };

// The relaxed JSON relaxed_json writes of the document or array at `iter`,
// read from its encoding for the kinds most documents hold, its keys checked
// as field_keys_valid checks them; at any other kind, or a key or field
// refused, `out` is left half written. The structure was checked, so the
// accessors need not check it again.
Encoded append_relaxed_encoded(std::string& out, bson_iter_t* iter, bool array) {
  out += array ? '[' : '{';
  bool first = true;
  while (bson_iter_next(iter)) {
    if (!first) out += ',';
    first = false;
    const std::string_view key(bson_iter_key_unsafe(iter), bson_iter_key_len(iter));
    // Keys of arrays are checked as well, although the output leaves them out.
    if (!key_valid(key)) return Encoded::refused;
    if (!array) {
      json::append_quoted(out, key);
      out += ':';
    }
    bson_iter_t child;
    switch (bson_iter_type_unsafe(iter)) {
      case BSON_TYPE_UTF8: {
        // The length comes from the encoding, so a NUL inside the text does not end it.
        std::size_t len = 0;
        const char* text = bson_iter_utf8_unsafe(iter, &len);
        json::append_quoted(out, std::string_view(text, len));
        break;
      }
      case BSON_TYPE_INT32:
        out += std::to_string(bson_iter_int32_unsafe(iter));
        break;
      case BSON_TYPE_INT64:
        out += std::to_string(bson_iter_int64_unsafe(iter));
        break;
      case BSON_TYPE_DOUBLE: {
        const double x = bson_iter_double_unsafe(iter);
        // JSON has no number for NaN or the infinities, so these are left to the way through
        // Value.
        if (!std::isfinite(x)) return Encoded::other_kind;
        append_shell_double(out, x);
        break;
      }
      case BSON_TYPE_BOOL:
        out += bson_iter_bool_unsafe(iter) ? "true" : "false";
        break;
      case BSON_TYPE_NULL:
        out += "null";
        break;
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        if (!bson_iter_recurse(iter, &child)) return Encoded::other_kind;
        const Encoded inner = append_relaxed_encoded(out, &child, bson_iter_type_unsafe(iter) == BSON_TYPE_ARRAY);
        // An inner result other than written ends the outer levels too: one date deep inside makes
        // the whole outermost value other_kind, with the text so far left for the caller to drop.
        if (inner != Encoded::written) return inner;
        break;
      }
      default:
        return Encoded::other_kind;
    }
  }
  // Tested before the bracket is closed, so that a document the iterator gave up on does not pass
  // as a shorter one.
  if (iter->err_off != 0) return Encoded::refused;
  out += array ? ']' : '}';
  return Encoded::written;
}

// The alternative `cell` holds, made when it holds another: a cell filled
// again keeps the room of its text.
template <class A>
A& cell_alternative(Cell& cell) {
  // The reference points into the cell and lasts until the cell takes another alternative.
  if (auto* a = std::get_if<A>(&cell.data)) return *a;
  return cell.data.emplace<A>();
}

// The text of a refilled cell, emptied. A large room is let go, so rows kept
// from batch to batch do not hold on to the largest values they once had.
std::string& emptied(std::string& text) {
  constexpr std::size_t kKeptRoom = 4096;
  // clear() keeps the capacity, so a large one is swapped into a temporary that frees it at once.
  // A text with room for a megabyte is let go; one with room for 300 bytes is reused.
  if (text.capacity() > kKeptRoom) std::string().swap(text);
  text.clear();
  return text;
}

std::string& text_room(Cell& cell) {
  auto& text = cell_alternative<Cell::Text>(cell);
  // The mark may stem from the value this cell held before; left in place it would describe the
  // new, whole text.
  text.truncated.reset();
  return emptied(text.value);
}

std::string& number_room(Cell& cell) { return emptied(cell_alternative<Cell::Number>(cell).value); }

template <class Int>
void set_integer(Cell& cell, Int value) {
  // The longest value, the smallest 64-bit integer, takes 20 characters with its sign, so to_chars
  // cannot run out of room. It writes no NUL, hence the append up to `end`.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  number_room(cell).append(digits, end);
}

// Writes the cell value_cell gives the value at `iter`, whole, into `cell`
// for the kinds most documents hold, the keys inside it checked; other_kind
// for any other kind, `cell` then to be written by value_cell. The field's
// own key is not checked.
Encoded refill_cell(bson_iter_t* iter, Cell& cell) {
  // The structure was checked: the accessors need not check it again.
  switch (bson_iter_type_unsafe(iter)) {
    case BSON_TYPE_UTF8: {
      std::size_t len = 0;
      const char* text = bson_iter_utf8_unsafe(iter, &len);
      text_room(cell).append(text, len);
      return Encoded::written;
    }
    case BSON_TYPE_INT32:
      set_integer(cell, bson_iter_int32_unsafe(iter));
      return Encoded::written;
    case BSON_TYPE_INT64:
      set_integer(cell, bson_iter_int64_unsafe(iter));
      return Encoded::written;
    case BSON_TYPE_DOUBLE: {
      const double x = bson_iter_double_unsafe(iter);
      // Tested before the cell is touched.
      if (!std::isfinite(x)) return Encoded::other_kind;
      append_shell_double(number_room(cell), x);
      return Encoded::written;
    }
    case BSON_TYPE_BOOL:
      // Bool and Null hold no text whose room is worth keeping, so they are assigned outright.
      cell.data = Cell::Bool{bson_iter_bool_unsafe(iter)};
      return Encoded::written;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      cell.data = Cell::Null{};
      return Encoded::written;
    case BSON_TYPE_OID:
      // An id may contain zero bytes, so the view is given its 12 bytes explicitly.
      append_hex(text_room(cell), std::string_view(reinterpret_cast<const char*>(bson_iter_oid_unsafe(iter)->bytes), 12));
      return Encoded::written;
    case BSON_TYPE_DATE_TIME: {
      // A date append_iso_date cannot write comes back as other_kind with the cell already a
      // Temporal; the caller then replaces the cell whole.
      auto& temporal = cell_alternative<Cell::Temporal>(cell);
      temporal.zoned = true;
      // A date is encoded as its int64 of milliseconds.
      return append_iso_date(emptied(temporal.value), bson_iter_int64_unsafe(iter)) ? Encoded::written
                                                                                  : Encoded::other_kind;
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      auto& json = cell_alternative<Cell::Json>(cell);
      json.truncated.reset();
      if (!bson_iter_recurse(iter, &child)) return Encoded::other_kind;
      // The text goes straight into the cell. On other_kind or refused it is half written, so the
      // caller must overwrite the cell or give up the row.
      return append_relaxed_encoded(emptied(json.value), &child, bson_iter_type_unsafe(iter) == BSON_TYPE_ARRAY);
    }
    default:
      return Encoded::other_kind;
  }
}

}  // namespace

// The key may be any view, since its length goes with it to libbson. Documents and arrays come
// back here for their own fields.
void append_value(bson_t* out, std::string_view key, const Value& value) {
  const char* k = key.data();
  const int kl = static_cast<int>(key.size());
  // The branches compare exact types, so their order does not matter and a bool is not taken for
  // an integer. A new alternative of Value needs its own branch: the chain has no final else, so
  // without one the code would still compile and write nothing.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          bson_append_double(out, k, kl, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          bson_append_utf8(out, k, kl, x.data(), static_cast<int>(x.size()));
        } else if constexpr (std::is_same_v<T, Document>) {
          append_document(out, key, x, false);
        } else if constexpr (std::is_same_v<T, Array>) {
          append_array(out, key, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          bson_append_bool(out, k, kl, x);
        } else if constexpr (std::is_same_v<T, Null>) {
          bson_append_null(out, k, kl);
        } else if constexpr (std::is_same_v<T, Regex>) {
          bson_append_regex_w_len(out, k, kl, x.pattern.data(), static_cast<int>(x.pattern.size()),
                                  x.options.c_str());
        } else if constexpr (std::is_same_v<T, Code>) {
          bson_append_code(out, k, kl, x.code.c_str());
        } else if constexpr (std::is_same_v<T, CodeWithScope>) {
          // The scope is built as a separate document that has to outlive the append, which copies
          // it; it is freed at the end of the branch.
          BsonPtr scope = to_bson(x.scope);
          bson_append_code_with_scope(out, k, kl, x.code.c_str(), scope.get());
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          bson_append_int32(out, k, kl, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          bson_append_int64(out, k, kl, x);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          bson_append_timestamp(out, k, kl, x.time, x.increment);
        } else if constexpr (std::is_same_v<T, Binary>) {
          // For subtype 2 libbson writes the inner length itself, and bson_iter_binary takes it
          // off again, so `bytes` holds the payload alone both ways.
          bson_append_binary(out, k, kl, static_cast<bson_subtype_t>(x.subtype),
                             reinterpret_cast<const std::uint8_t*>(x.bytes.data()),
                             static_cast<std::uint32_t>(x.bytes.size()));
        } else if constexpr (std::is_same_v<T, ObjectId>) {
          bson_oid_t oid = to_oid(x);
          bson_append_oid(out, k, kl, &oid);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          bson_append_date_time(out, k, kl, x.millis);
        } else if constexpr (std::is_same_v<T, Symbol>) {
          bson_append_symbol(out, k, kl, x.text.data(), static_cast<int>(x.text.size()));
        } else if constexpr (std::is_same_v<T, Decimal128>) {
          bson_decimal128_t dec{x.low, x.high};
          bson_append_decimal128(out, k, kl, &dec);
        } else if constexpr (std::is_same_v<T, Undefined>) {
          bson_append_undefined(out, k, kl);
        } else if constexpr (std::is_same_v<T, MaxKey>) {
          bson_append_maxkey(out, k, kl);
        } else if constexpr (std::is_same_v<T, MinKey>) {
          bson_append_minkey(out, k, kl);
        } else if constexpr (std::is_same_v<T, DbPointer>) {
          bson_oid_t oid = to_oid(x.id);
          bson_append_dbpointer(out, k, kl, x.collection.c_str(), &oid);
        }
      },
      value.v);
}

// The returned pointer owns the document. An empty input gives the five-byte empty document.
BsonPtr to_bson(const Document& document) {
  BsonPtr out(bson_new());
  for (const Field& field : document) append_value(out.get(), field.name, field.value);
  return out;
}

// Reads the field the iterator stands on and does not move it, so the caller can go on to the next
// field afterwards. Lengths and nesting are taken as already checked.
Value value_from_iter(const bson_iter_t* const_iter) {
  auto* iter = const_cast<bson_iter_t*>(const_iter);
  switch (bson_iter_type(iter)) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(iter);
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(iter, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_DOCUMENT: {
      bson_iter_t child;
      if (!bson_iter_recurse(iter, &child)) return Document{};
      return document_from_iter(&child);
    }
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      Array items;
      // An array's keys are dropped: the items keep the order of the bytes, whatever numbers the
      // keys held.
      if (!bson_iter_recurse(iter, &child)) return items;
      while (bson_iter_next(&child)) items.push_back(value_from_iter(&child));
      return items;
    }
    case BSON_TYPE_BOOL:
      return bson_iter_bool(iter);
    case BSON_TYPE_NULL:
      return Null{};
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(iter, &options);
      // The guards matter because making a std::string from a null pointer is undefined.
      return Regex{pattern ? pattern : "", options ? options : ""};
    }
    case BSON_TYPE_CODE: {
      std::uint32_t len = 0;
      const char* s = bson_iter_code(iter, &len);
      return Code{std::string(s, len)};
    }
    case BSON_TYPE_CODEWSCOPE: {
      std::uint32_t len = 0;
      std::uint32_t scope_len = 0;
      const std::uint8_t* scope_data = nullptr;
      const char* s = bson_iter_codewscope(iter, &len, &scope_len, &scope_data);
      CodeWithScope out{std::string(s, len), {}};
      bson_t scope;
      // The scope is read in place and copied into `out.scope` field by field. If libbson cannot
      // open it, the scope stays empty.
      if (bson_init_static(&scope, scope_data, scope_len)) {
        bson_iter_t child;
        if (bson_iter_init(&child, &scope)) out.scope = document_from_iter(&child);
      }
      return out;
    }
    case BSON_TYPE_INT32:
      return bson_iter_int32(iter);
    case BSON_TYPE_INT64:
      return bson_iter_int64(iter);
    case BSON_TYPE_TIMESTAMP: {
      Timestamp ts;
      bson_iter_timestamp(iter, &ts.time, &ts.increment);
      return ts;
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      std::uint32_t len = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_binary(iter, &subtype, &len, &data);
      return Binary{static_cast<std::uint8_t>(subtype),
                    std::string(reinterpret_cast<const char*>(data), len)};
    }
    case BSON_TYPE_OID:
      return from_oid(bson_iter_oid(iter));
    case BSON_TYPE_DATE_TIME:
      return DateTime{bson_iter_date_time(iter)};
    case BSON_TYPE_SYMBOL: {
      std::uint32_t len = 0;
      const char* s = bson_iter_symbol(iter, &len);
      return Symbol{std::string(s, len)};
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(iter, &dec);
      return Decimal128{dec.low, dec.high};
    }
    case BSON_TYPE_UNDEFINED:
      return Undefined{};
    case BSON_TYPE_MAXKEY:
      return MaxKey{};
    case BSON_TYPE_MINKEY:
      return MinKey{};
    case BSON_TYPE_DBPOINTER: {
      std::uint32_t len = 0;
      const char* collection = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(iter, &len, &collection, &oid);
      return DbPointer{std::string(collection, len), from_oid(oid)};
    }
    default:
      return Null{};
  }
}

Result<Document> from_bson(const bson_t* document) {
  // A null document is reported as an unreadable reply, like malformed bytes.
  if (!document) return std::unexpected(AppError::server(kUnreadableReply));
  return from_bson(std::span(bson_get_data(document), document->len));
}

Result<bson_iter_t> checked_fields(std::span<const std::uint8_t> bytes) {
  // The key walk refuses what libbson's validation would, at a fraction of
  // its cost on every streamed document.
  auto iter = sound_fields(bytes);
  if (!iter) return iter;
  // The check walks a copy, so the iterator returned still stands before the first field.
  bson_iter_t walk = *iter;
  if (!keys_valid(&walk)) return std::unexpected(AppError::server(kUnreadableReply));
  return iter;
}

// Two walks: the first refuses the document, the second builds it, so no partly built document is
// returned.
Result<Document> from_bson(std::span<const std::uint8_t> bytes) {
  auto iter = checked_fields(bytes);
  if (!iter) return std::unexpected(std::move(iter.error()));
  return document_from_iter(&*iter);
}

Result<FlatDocument> flatten_bson(std::span<const std::uint8_t> bytes, std::size_t text_limit,
                                  std::size_t binary_head) {
  FlatDocument out;
  CV_TRY(flatten_bson_into(bytes, text_limit, binary_head, out));
  return out;
}

Result<void> flatten_bson_into(std::span<const std::uint8_t> bytes, std::size_t text_limit,
                               std::size_t binary_head, FlatDocument& out) {
  // The keys are checked as checked_fields does, in the same walk.
  auto iter = sound_fields(bytes);
  if (!iter) return std::unexpected(std::move(iter.error()));
  // Cleared after the structure check: if that check fails, `out` still has its former entries,
  // and if a later field fails it holds those before it. After an error its contents mean nothing.
  out.clear();
  while (bson_iter_next(&*iter)) {
    // Covers the field's own key and those nested in it, and comes before anything is built from
    // the field.
    if (!field_keys_valid(&*iter)) return std::unexpected(AppError::server(kUnreadableReply));
    std::string key(bson_iter_key(&*iter), bson_iter_key_len(&*iter));
    // A string goes from the bytes to its cell without a Value between.
    if (bson_iter_type(&*iter) == BSON_TYPE_UTF8) {
      std::uint32_t len = 0;
      const char* text = bson_iter_utf8(&*iter, &len);
      out.push_back(DocumentEntry{std::move(key), "String", string_cell({text, len}, text_limit)});
      continue;
    }
    const bson_type_t type = bson_iter_type(&*iter);
    if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY) {
      // Most documents and arrays are written straight from their bytes.
      bson_iter_t child;
      std::string json;
      json.reserve(64);
      // Anything but written falls through to the Value below, and the half-written `json` is
      // dropped. An object holding a number and a date, for example, is started here and then
      // written again from its tree, since dates are not among the kinds handled directly.
      if (bson_iter_recurse(&*iter, &child) &&
          append_relaxed_encoded(json, &child, type == BSON_TYPE_ARRAY) == Encoded::written) {
        out.push_back(DocumentEntry{std::move(key), type == BSON_TYPE_ARRAY ? "Array" : "Object",
                                    json_cell(std::move(json), text_limit)});
        continue;
      }
    }
    // Only the field's own value is built: for a scalar that is the cell's
    // payload, for a document or array the tree its JSON is written from.
    const Value value = value_from_iter(&*iter);
    out.push_back(DocumentEntry{std::move(key), std::string(bson_type_name(value)),
                                value_cell(value, text_limit, binary_head)});
  }
  // Without this, a document cut off at an unreadable field would pass for one with fewer fields.
  if (iter->err_off != 0) return std::unexpected(AppError::server(kUnreadableReply));
  return {};
}

// True means the document has exactly these columns in this order. For columns _id and name, {_id,
// name} gives true; {name, _id} gives false at its first field, {_id, name, x} at the third, and
// {_id} at the end. On false or an error some cells may already be overwritten, so the row must
// not be used, and on false the remaining keys have not been checked.
Result<bool> encoded_row_into(std::span<const std::uint8_t> bytes, std::span<const DocumentColumn> columns,
                              CellRow& row, Structure structure) {
  auto iter = sound_fields(bytes, structure);
  if (!iter) return std::unexpected(std::move(iter.error()));
  // Cells that already exist stay, and with them the room that refill_cell reuses.
  row.resize(columns.size());
  std::size_t column = 0;
  while (bson_iter_next(&*iter)) {
    // Keys are compared in place: no name is built for a field that fits.
    const std::string_view key(bson_iter_key_unsafe(&*iter), bson_iter_key_len(&*iter));
    // The count is compared first; it keeps the lookup inside `columns` when the document has more
    // fields.
    if (column == columns.size() || key != columns[column].name) return false;
    // Matching a column's name does not make a key valid UTF-8, so it is still checked.
    if (!key_valid(key)) return std::unexpected(AppError::server(kUnreadableReply));
    Cell& cell = row[column++];
    const Encoded written = refill_cell(&*iter, cell);
    if (written == Encoded::written) continue;
    // After other_kind the keys inside are checked in part at most, because the direct writer
    // stops at the first kind it does not handle. The whole field is therefore walked before a
    // Value is built from it.
    if (written == Encoded::refused || !field_keys_valid(&*iter)) {
      return std::unexpected(AppError::server(kUnreadableReply));
    }
    // No limits, so the value comes out whole, as refill_cell gives it. The assignment replaces
    // whatever refill_cell left half written.
    cell = value_cell(value_from_iter(&*iter), kNoLimit, kNoLimit);
  }
  if (iter->err_off != 0) return std::unexpected(AppError::server(kUnreadableReply));
  // False here when the document ended before the columns did.
  return column == columns.size();
}

}  // namespace cv::mongodb
