// Cell JSON writing and reading, display texts, binary cells and cells as
// JSON values.
#include "core/cell.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <type_traits>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv {
namespace {

// Turns cells into compact JSON and back, and derives display texts and plain JSON values from
// them. Every writing function ends in append_cell, whether the caller holds a bare string or a
// json::Writer. Reading goes the other way: read_json finds the alternative from the "kind" member
// and read_alternative fills it. Both directions share kCellKindNames, which is indexed by the
// CellKind value, so its order must follow that enumeration.
constexpr std::array<std::string_view, kCellKindCount> kCellKindNames{
    "null", "text", "number", "bool", "temporal", "json", "binary", "unsupported",
};

void append_u64(std::string& out, std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so the conversion can't run out of room and its error
  // code needs no check. to_chars writes no terminator; the length comes from the end pointer.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// `member` is copied as it stands, so it must bring its own comma, quotes and colon, as in
// ,"zoned": below.
void append_flag(std::string& out, std::string_view member, bool flag) {
  out.append(member);
  out.append(flag ? "true" : "false");
}

void append_truncated(std::string& out, const std::optional<bool>& truncated) {
  // Absent and false are kept apart: an unset flag writes nothing, while false is written out.
  if (truncated) append_flag(out, ",\"truncated\":", *truncated);
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first, so the byte 0xA7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

// Result pages write many cells, so the bytes go straight into the buffer
// instead of through the writer's per-value bookkeeping.
void append_cell(std::string& out, const Cell& cell) {
  out.append("{\"kind\":\"");
  out.append(cell_kind_name(cell.kind()));
  out.push_back('"');
  std::visit(
      [&out](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        // Null adds no members; the cell is just {"kind":"null"}.
        if constexpr (std::is_same_v<A, Cell::Null>) {
        } else if constexpr (std::is_same_v<A, Cell::Text> || std::is_same_v<A, Cell::Json>) {
          out.append(",\"value\":");
          json::append_quoted(out, a.value);
          append_truncated(out, a.truncated);
        } else if constexpr (std::is_same_v<A, Cell::Number>) {
          out.append(",\"value\":");
          // Numbers travel as quoted text, so 9007199254740993 keeps its last digit even in a
          // reader that holds JSON numbers as doubles.
          json::append_quoted(out, a.value);
          if (a.real) out.append(",\"real\":true");
        } else if constexpr (std::is_same_v<A, Cell::Bool>) {
          append_flag(out, ",\"value\":", a.value);
        } else if constexpr (std::is_same_v<A, Cell::Temporal>) {
          out.append(",\"value\":");
          json::append_quoted(out, a.value);
          append_flag(out, ",\"zoned\":", a.zoned);
        } else if constexpr (std::is_same_v<A, Cell::Binary>) {
          out.append(",\"length\":");
          append_u64(out, a.length);
          out.append(",\"head_hex\":");
          json::append_quoted(out, a.head_hex);
        } else {
          // An alternative added to the variant without its own branch fails to compile here and
          // is not written as Unsupported.
          static_assert(std::is_same_v<A, Cell::Unsupported>);
          out.append(",\"type_name\":");
          json::append_quoted(out, a.type_name);
          out.append(",\"value\":");
          if (a.value) {
            json::append_quoted(out, *a.value);
          } else {
            out.append("null");
          }
        }
      },
      cell.data);
  out.push_back('}');
}

void append_row(std::string& out, std::span<const Cell> row) {
  out.push_back('[');
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_cell(out, row[i]);
  }
  out.push_back(']');
}

// Reads the fields of one alternative; `fill` names them in table order.
template <class A, class Fill>
json::ReadStatus read_alternative(json::TaggedReader& tagged, std::string_view variant_name,
                                  std::size_t field_count, Cell& out, Fill fill) {
  // The fields go into a local value and `out` is assigned only once finish() has succeeded, so a
  // failed read leaves the caller's cell as it was.
  A alternative{};
  json::RecordReader r = tagged.fields(variant_name, field_count);
  fill(r, alternative);
  auto st = r.finish();
  if (!st) return st;
  out = Cell(std::move(alternative));
  return {};
}

}  // namespace

std::string_view cell_kind_name(CellKind kind) {
  return kCellKindNames[static_cast<std::size_t>(kind)];
}

std::span<const std::string_view> cell_kind_names() { return kCellKindNames; }

void write_cell(std::string& out, const Cell& cell) { append_cell(out, cell); }

void write_json(json::Writer& w, const Cell& cell) {
  // An empty raw value places the separator (comma, indentation) the writer
  // owes before a value; the cell's bytes then follow it directly.
  w.raw({});
  append_cell(w.buffer(), cell);
}

void write_cell_row(std::string& out, std::span<const Cell> row) { append_row(out, row); }

void write_cell_row(json::Writer& w, std::span<const Cell> row) {
  // One separator covers the whole row; the commas between its cells come from append_row, outside
  // the writer's view.
  w.raw({});
  append_row(w.buffer(), row);
}

void write_cells_field(json::Writer& w, std::string_view name, std::span<const Cell> cells) {
  w.key(name);
  write_cell_row(w, cells);
}

json::ReadStatus read_json(const json::Value& v, Cell& out) {
  json::TaggedReader tagged(v, "Cell", "kind", kCellKindNames);
  auto variant = tagged.variant();
  if (!variant) return std::unexpected(std::move(variant.error()));
  // The variant index is a position in kCellKindNames, which is why it can be cast to CellKind.
  // The count given with each variant name must equal the number of fields its lambda names,
  // optional ones included.
  switch (static_cast<CellKind>(*variant)) {
    case CellKind::null:
      return read_alternative<Cell::Null>(tagged, "Null", 0, out,
                                          [](json::RecordReader&, Cell::Null&) {});
    case CellKind::text:
      return read_alternative<Cell::Text>(
          tagged, "Text", 2, out, [](json::RecordReader& r, Cell::Text& a) {
            r.required("value", a.value).optional("truncated", a.truncated);
          });
    case CellKind::number:
      return read_alternative<Cell::Number>(
          tagged, "Number", 2, out, [](json::RecordReader& r, Cell::Number& a) {
            // The writer omits `real` when it is false, so a missing member is normal here, unlike
            // `zoned`, which is always written and therefore required.
            r.required("value", a.value).defaulted("real", a.real);
          });
    case CellKind::boolean:
      return read_alternative<Cell::Bool>(
          tagged, "Bool", 1, out,
          [](json::RecordReader& r, Cell::Bool& a) { r.required("value", a.value); });
    case CellKind::temporal:
      return read_alternative<Cell::Temporal>(
          tagged, "Temporal", 2, out, [](json::RecordReader& r, Cell::Temporal& a) {
            r.required("value", a.value).required("zoned", a.zoned);
          });
    case CellKind::json:
      return read_alternative<Cell::Json>(
          tagged, "Json", 2, out, [](json::RecordReader& r, Cell::Json& a) {
            r.required("value", a.value).optional("truncated", a.truncated);
          });
    case CellKind::binary:
      return read_alternative<Cell::Binary>(
          tagged, "Binary", 2, out, [](json::RecordReader& r, Cell::Binary& a) {
            r.required("length", a.length).required("head_hex", a.head_hex);
          });
    case CellKind::unsupported:
      return read_alternative<Cell::Unsupported>(
          tagged, "Unsupported", 2, out, [](json::RecordReader& r, Cell::Unsupported& a) {
            r.required("type_name", a.type_name).optional("value", a.value);
          });
  }
  return std::unexpected(json::error_at(v, "unknown cell kind"));
}

std::expected<Cell, json::ReadError> read_cell(const json::Value& v) {
  Cell cell;
  auto st = read_json(v, cell);
  if (!st) return std::unexpected(std::move(st.error()));
  return cell;
}

Result<Cell> read_cell_text(std::string_view text) { return json::from_text<Cell>(text); }

// Only Null gives no text. An empty Text gives an empty string, so callers can tell the two apart.
std::optional<std::string> cell_display_text(const Cell& cell) {
  return std::visit(
      [](const auto& a) -> std::optional<std::string> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Cell::Null>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<A, Cell::Bool>) {
          return std::string(a.value ? "true" : "false");
        } else if constexpr (std::is_same_v<A, Cell::Binary>) {
          // Only the stored head is shown, so the text may stand for fewer bytes than `length`
          // says.
          std::string text = "\\x";
          text += a.head_hex;
          return text;
        } else if constexpr (std::is_same_v<A, Cell::Unsupported>) {
          if (a.value) return *a.value;
          std::string text = "<";
          text += a.type_name;
          text += '>';
          return text;
        } else {
          return a.value;
        }
      },
      cell.data);
}

Cell binary_cell(std::span<const std::uint8_t> bytes, std::size_t max_head) {
  Cell::Binary binary;
  binary.length = bytes.size();
  // `max_head` counts bytes, not hex digits: 5 bytes with a limit of 2 give length 5 and four
  // digits. The min is needed because first() must not be asked for more than the span holds.
  append_hex(binary.head_hex, bytes.first(std::min(max_head, bytes.size())));
  return binary;
}

Cell binary_cell(std::string_view bytes, std::size_t max_head) {
  // The bytes are viewed as unsigned because append_hex uses them as table indexes, and a plain
  // char may be negative.
  return binary_cell(std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                     max_head);
}

std::string class_kept_number_text(const Cell::Number& number) {
  const std::string_view digits = std::string_view(number.value).substr(number.value.starts_with('-') ? 1 : 0);
  // Whole means digits only after one optional minus. A real "42" becomes "42.0" and "-3" becomes
  // "-3.0", while "1.5", "1e5" and "NaN" already differ from an integer and stay as they are.
  const bool whole = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  return number.real && whole ? number.value + ".0" : number.value;
}

json::Value cell_to_json_value(const Cell& cell) {
  // Null has to leave first: the last line dereferences the display text, which is absent for Null
  // alone.
  if (cell.is_null()) return json::Value(nullptr);
  if (const auto* b = cell.get_if<Cell::Bool>()) return json::Value(b->value);
  if (const auto* doc = cell.get_if<Cell::Json>(); doc && !doc->truncated) {
    // A text that is no single document stays text; the parse error is of
    // no use to the document being written.
    auto parsed = json::parse(doc->value);
    if (parsed) return std::move(*parsed);
    return json::Value(doc->value);
  }
  // Numbers, temporals and binaries arrive here too and become JSON strings, so a number keeps its
  // exact digits.
  return json::Value(*cell_display_text(cell));
}

}  // namespace cv
