// Other tools' JSON and property lists as one value tree.
#include "store/import/document.hpp"

#include <plist/plist.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "core/json/value.hpp"
#include "store/import/import_text.hpp"

namespace cv::store {
namespace {

// ---- JSON ----

// Later occurrences of a key replace the earlier value in its place.
void add_unique_member(std::vector<DocMember>& members,
                       std::unordered_map<std::string, std::size_t>& index, std::string key,
                       DocValue value) {
  auto [it, inserted] = index.try_emplace(key, members.size());
  if (inserted) {
    members.push_back(DocMember{std::move(key), std::move(value)});
  } else {
    members[it->second].value = std::move(value);
  }
}

// Null leaves the member or element out: there is no null in a property list.
// Consumes `v`: its strings are moved and its members released as they go.
std::optional<DocValue> from_json(json::Value& v) {
  DocValue out;
  switch (v.type()) {
    case json::Type::null:
      return std::nullopt;
    case json::Type::boolean:
      out.kind = DocValue::Kind::boolean;
      out.flag = v.as_bool();
      return out;
    case json::Type::integer:
      out.kind = DocValue::Kind::integer;
      out.integer = v.as_int();
      return out;
    case json::Type::unsigned_integer:
      // Above the signed range: a real, as a property list would hold it.
      out.kind = DocValue::Kind::real;
      out.real = static_cast<double>(v.as_uint());
      return out;
    case json::Type::floating:
      out.kind = DocValue::Kind::real;
      out.real = v.as_double();
      return out;
    case json::Type::string:
      out.kind = DocValue::Kind::string;
      out.text = v.as_string();
      return out;
    case json::Type::array:
      out.kind = DocValue::Kind::array;
      out.items.reserve(v.as_array().size());
      for (auto& item : v.as_array()) {
        if (auto converted = from_json(item)) out.items.push_back(std::move(*converted));
        // Each parsed value goes once it is converted, so both trees are
        // never whole at the same time.
        item = json::Value();
      }
      return out;
    case json::Type::object: {
      out.kind = DocValue::Kind::dict;
      std::unordered_map<std::string, std::size_t> index;
      out.members.reserve(v.as_object().size());
      for (auto& member : v.as_object()) {
        auto converted = from_json(member.value);
        member.value = json::Value();
        if (!converted) {
          // A later null still removes an earlier value of the same key.
          auto found = index.find(member.key);
          if (found != index.end()) {
            out.members.erase(out.members.begin() + static_cast<std::ptrdiff_t>(found->second));
            index.clear();
            for (std::size_t i = 0; i < out.members.size(); ++i) index[out.members[i].key] = i;
          }
          continue;
        }
        add_unique_member(out.members, index, std::move(member.key), std::move(*converted));
      }
      return out;
    }
  }
  return std::nullopt;
}

// ---- property lists ----

// The nesting of an XML property list, counted by a scan that builds
// nothing, so the recursive parser never meets a document deeper than the
// bound.
bool xml_nesting_within_bound(std::string_view text) {
  int depth = 0;
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    auto rest = text.substr(pos);
    std::string_view end_mark = ">";
    int change = 1;
    if (rest.starts_with("<!--")) {
      end_mark = "-->";
      change = 0;
    } else if (rest.starts_with("<?")) {
      end_mark = "?>";
      change = 0;
    } else if (rest.starts_with("<![CDATA[")) {
      end_mark = "]]>";
      change = 0;
    } else if (rest.starts_with("<!")) {
      change = 0;
      // A DOCTYPE with an internal subset ends after its closing bracket.
      const auto close = rest.find('>');
      const auto bracket = rest.substr(0, close).find('[');
      if (bracket != std::string_view::npos) {
        auto subset_end = rest.find("]", bracket);
        if (subset_end == std::string_view::npos) return false;
        pos += subset_end;
        rest = text.substr(pos);
      }
    } else if (rest.starts_with("</")) {
      change = -1;
    }
    auto end = rest.find(end_mark);
    if (end == std::string_view::npos) return false;
    if (change == 1 && end > 0 && rest[end - 1] == '/') change = 0;
    depth += change;
    // The plist element and the value nest one inside the other.
    if (depth > kMaxDocumentDepth + 1) return false;
    pos += end + end_mark.size();
  }
  return true;
}

std::uint64_t read_be(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// Walks the object graph of a binary property list without building it:
// refuses a reference loop, nesting past the bound, and a graph whose
// shared objects would expand into more values than the file could hold as
// a tree (the parser copies every shared object wherever it is referenced).
bool binary_plist_is_bounded(std::string_view bytes) {
  constexpr std::size_t kTrailer = 32;
  constexpr std::uint64_t kMaxExpandedValues = 4'000'000;
  if (bytes.size() < 8 + kTrailer) return false;
  const std::size_t trailer = bytes.size() - kTrailer;
  const std::size_t offset_size = static_cast<unsigned char>(bytes[trailer + 6]);
  const std::size_t ref_size = static_cast<unsigned char>(bytes[trailer + 7]);
  const std::uint64_t count = read_be(bytes, trailer + 8, 8);
  const std::uint64_t top = read_be(bytes, trailer + 16, 8);
  const std::uint64_t table = read_be(bytes, trailer + 24, 8);
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8) return false;
  if (count == 0 || top >= count || table >= trailer) return false;
  if (count > (trailer - table) / offset_size) return false;

  auto offset_of = [&](std::uint64_t object) -> std::optional<std::size_t> {
    const std::uint64_t at = read_be(bytes, table + object * offset_size, offset_size);
    if (at < 8 || at >= table) return std::nullopt;
    return static_cast<std::size_t>(at);
  };
  // The references of a container object, or none for a scalar.
  struct Refs {
    std::size_t first = 0;
    std::uint64_t count = 0;
  };
  auto refs_of = [&](std::size_t at) -> std::optional<Refs> {
    const auto marker = static_cast<unsigned char>(bytes[at]);
    const unsigned type = marker >> 4;
    if (type != 0xA && type != 0xC && type != 0xD) return Refs{};
    std::uint64_t n = marker & 0x0F;
    std::size_t pos = at + 1;
    if (n == 0x0F) {
      if (pos >= table) return std::nullopt;
      const auto int_marker = static_cast<unsigned char>(bytes[pos]);
      if ((int_marker >> 4) != 0x1) return std::nullopt;
      const std::size_t width = std::size_t{1} << (int_marker & 0x0F);
      if (width > 8 || pos + 1 + width > table) return std::nullopt;
      n = read_be(bytes, pos + 1, width);
      pos += 1 + width;
    }
    if (type == 0xD) {
      if (n > (table - pos) / (2 * ref_size)) return std::nullopt;
      n *= 2;
    } else if (n > (table - pos) / ref_size) {
      return std::nullopt;
    }
    return Refs{pos, n};
  };

  enum : std::uint8_t { unseen, open, done };
  std::vector<std::uint8_t> state(count, unseen);
  std::vector<std::uint32_t> depth(count, 0);
  std::vector<std::uint64_t> expanded(count, 0);
  struct Frame {
    std::uint64_t object;
    Refs refs;
    std::uint64_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](std::uint64_t object) -> bool {
    auto at = offset_of(object);
    if (!at) return false;
    auto refs = refs_of(*at);
    if (!refs) return false;
    state[object] = open;
    stack.push_back(Frame{object, *refs});
    return stack.size() <= static_cast<std::size_t>(kMaxDocumentDepth);
  };
  if (!enter(top)) return false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.refs.count) {
      std::uint32_t deepest = 0;
      std::uint64_t total = 1;
      for (std::uint64_t i = 0; i < frame.refs.count; ++i) {
        const std::uint64_t child = read_be(bytes, frame.refs.first + i * ref_size, ref_size);
        deepest = std::max(deepest, depth[child]);
        total += expanded[child];
        if (total > kMaxExpandedValues) return false;
      }
      depth[frame.object] = deepest + 1;
      expanded[frame.object] = total;
      state[frame.object] = done;
      stack.pop_back();
      continue;
    }
    const std::uint64_t child = read_be(bytes, frame.refs.first + frame.next * ref_size, ref_size);
    ++frame.next;
    if (child >= count) return false;
    if (state[child] == open) return false;
    if (state[child] == done) {
      if (depth[child] + stack.size() > static_cast<std::size_t>(kMaxDocumentDepth)) return false;
      continue;
    }
    if (!enter(child)) return false;
  }
  return true;
}

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

DocValue from_plist(plist_t node) {
  DocValue out;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      out.kind = DocValue::Kind::boolean;
      out.flag = b != 0;
      break;
    }
    case PLIST_UINT: {
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      out.kind = DocValue::Kind::integer;
      // The library keeps negative integers as their 64-bit pattern.
      out.integer = static_cast<std::int64_t>(u);
      break;
    }
    case PLIST_REAL:
      out.kind = DocValue::Kind::real;
      plist_get_real_val(node, &out.real);
      break;
    case PLIST_STRING:
    case PLIST_KEY: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      if (s != nullptr) {
        out.text = s;
        free(s);
      }
      break;
    }
    case PLIST_DATA: {
      char* d = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &d, &length);
      out.kind = DocValue::Kind::data;
      if (d != nullptr) {
        out.text.assign(d, length);
        free(d);
      }
      break;
    }
    case PLIST_DATE: {
      std::int32_t sec = 0;
      std::int32_t usec = 0;
      plist_get_date_val(node, &sec, &usec);
      out.kind = DocValue::Kind::date;
      out.real = sec + usec / 1e6;
      break;
    }
    case PLIST_UID: {
      std::uint64_t u = 0;
      plist_get_uid_val(node, &u);
      out.kind = DocValue::Kind::uid;
      out.integer = u;
      break;
    }
    case PLIST_ARRAY: {
      out.kind = DocValue::Kind::array;
      const std::uint32_t n = plist_array_get_size(node);
      out.items.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) out.items.push_back(from_plist(plist_array_get_item(node, i)));
      break;
    }
    case PLIST_DICT: {
      out.kind = DocValue::Kind::dict;
      std::unordered_map<std::string, std::size_t> index;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      while (true) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (value == nullptr) {
          free(key);
          break;
        }
        std::string name = key != nullptr ? key : "";
        free(key);
        add_unique_member(out.members, index, std::move(name), from_plist(value));
      }
      free(it);
      break;
    }
    default:
      break;
  }
  return out;
}

std::optional<DocValue> read_plist(std::string_view bytes, bool binary) {
  if (bytes.size() > UINT32_MAX) return std::nullopt;
  plist_t root = nullptr;
  if (binary) {
    if (!binary_plist_is_bounded(bytes)) return std::nullopt;
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  } else {
    if (!xml_nesting_within_bound(bytes)) return std::nullopt;
    plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  }
  if (root == nullptr) return std::nullopt;
  PlistPtr owned(root);
  return from_plist(root);
}

bool is_leading_filler(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == 0xEF || c == 0xBB ||
         c == 0xBF;
}

}  // namespace

const DocValue* DocValue::member(std::string_view key) const {
  if (kind != Kind::dict) return nullptr;
  for (const auto& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::optional<DocValue> read_json_document(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return from_json(*parsed);
}

std::optional<DocValue> read_document_value(std::string_view bytes) {
  std::size_t start = 0;
  while (start < bytes.size() && is_leading_filler(static_cast<unsigned char>(bytes[start]))) ++start;
  if (start == bytes.size()) return std::nullopt;
  const auto rest = bytes.substr(start);
  if (rest[0] == '<') return read_plist(rest, false);
  if (rest[0] == '{' || rest[0] == '[') {
    auto value = read_json_document(rest);
    // A JSON null document holds nothing.
    return value;
  }
  if (rest.starts_with("bplist")) return read_plist(rest, true);
  return std::nullopt;
}

const DocValue* document_member(const DocValue& value, std::string_view key) {
  return value.member(key);
}

std::optional<std::int64_t> json_int_field(const DocValue& value, std::string_view key) {
  const DocValue* m = value.member(key);
  if (m == nullptr) return std::nullopt;
  switch (m->kind) {
    case DocValue::Kind::real:
      if (std::isfinite(m->real) && std::trunc(m->real) == m->real && std::fabs(m->real) < 1e15) {
        return static_cast<std::int64_t>(m->real);
      }
      return std::nullopt;
    case DocValue::Kind::integer:
      if (m->integer >= INT64_MIN && m->integer <= INT64_MAX) return static_cast<std::int64_t>(m->integer);
      return std::nullopt;
    case DocValue::Kind::string: {
      std::string_view text = trim_spaces(m->text);
      if (!text.empty() && text[0] == '+') text.remove_prefix(1);
      if (text.empty() || text == "-") return std::nullopt;
      std::int64_t out = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
      // from_chars takes a leading minus only; a "+-5" must not pass.
      if (text[0] == '-' && m->text.find('+') != std::string::npos) return std::nullopt;
      return out;
    }
    default:
      return std::nullopt;
  }
}

std::optional<bool> flag_text(std::string_view text) {
  const std::string lower = ascii_lower(trim_spaces(text));
  if (lower.empty() || lower == "false" || lower == "no" || lower == "off") return false;
  if (lower == "true" || lower == "yes" || lower == "on") return true;
  // A number: one sign at most, finite.
  const char* begin = lower.data() + (lower.front() == '+' ? 1 : 0);
  const char* end = lower.data() + lower.size();
  if (lower.front() == '+' && (begin == end || *begin == '-')) return std::nullopt;
  double number = 0;
  const auto [stop, error] = std::from_chars(begin, end, number);
  if (error != std::errc() || stop != end || !std::isfinite(number)) return std::nullopt;
  return number != 0;
}

std::optional<bool> json_flag_member(const DocValue& value, std::string_view key) {
  const DocValue* m = value.member(key);
  if (m == nullptr) return false;
  switch (m->kind) {
    case DocValue::Kind::boolean:
      return m->flag;
    case DocValue::Kind::integer:
      return m->integer != 0;
    case DocValue::Kind::real:
      if (std::isnan(m->real)) return std::nullopt;
      return m->real != 0;
    case DocValue::Kind::string:
      return flag_text(m->text);
    default:
      return std::nullopt;
  }
}

bool json_flag_field(const DocValue& value, std::string_view key) {
  const DocValue* m = value.member(key);
  if (m == nullptr) return false;
  switch (m->kind) {
    case DocValue::Kind::boolean:
      return m->flag;
    case DocValue::Kind::integer:
      return m->integer != 0;
    case DocValue::Kind::string: {
      const std::string lower = ascii_lower(trim_spaces(m->text));
      return lower == "1" || lower == "yes" || lower == "true";
    }
    default:
      return false;
  }
}

std::string text_member(const DocValue& value, std::string_view key) {
  const DocValue* m = value.member(key);
  if (m == nullptr || !m->is_string()) return {};
  return std::string(trim_spaces(m->text));
}

std::optional<std::uint16_t> port_member(const DocValue& value, std::string_view key) {
  auto n = json_int_field(value, key);
  if (!n || *n < 0 || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

}  // namespace cv::store
