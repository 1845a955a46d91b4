/*
 * Builds the JSON body of an ExecuteStatement request and turns its replies into items along two
 * paths. read_statement_reply picks the items out of a value tree that is already parsed, while
 * read_statement_rows walks the raw text once with a cursor and fills cells as it goes. Flat
 * documents of the second kind go on to items_page, which lines them up under one set of columns
 * once grid_fits has bounded the padded size. next_request_limit sizes a request from what is
 * wanted and what is collected. No state is kept between calls; the token that continues a result
 * travels in the returned structs.
 */
#include "engines/dynamodb/statement.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/json/cursor.hpp"
#include "core/json/writer.hpp"
#include "engines/dynamodb/errors.hpp"
#include "engines/dynamodb/item_codec.hpp"

namespace cv::dynamodb {

std::string execute_statement_body(std::string_view statement,
                                   const std::vector<json::Value>& parameters,
                                   const std::optional<std::string>& next_token,
                                   std::optional<std::uint32_t> limit) {
  json::Value body = json::Value::object();
  body.add("Statement", statement);
  if (!parameters.empty()) body.add("Parameters", json::Value::array(parameters));
  if (next_token) body.add("NextToken", *next_token);
  if (limit) body.add("Limit", static_cast<std::int64_t>(*limit));
  return json::to_json(body);
}

// A wrong shape is no error on this path: [1] and {"Items":{}} both give no items and no token,
// where read_statement_rows refuses them. Members may come in any order, and a second "Items" list
// adds to the first.
StatementReply read_statement_reply(json::Value reply) {
  StatementReply out;
  if (!reply.is_object()) return out;
  for (json::Member& member : reply.as_object()) {
    if (member.key == "Items" && member.value.is_array()) {
      for (json::Value& item : member.value.as_array()) {
        if (item.is_object()) out.items.push_back(std::move(item));
      }
    } else if (member.key == "NextToken" && member.value.is_string() &&
               !member.value.as_string().empty()) {
      out.next_token = member.value.as_string();
    }
  }
  return out;
}

namespace {

// One attribute from its typed value. The usual one-member object of a
// scalar type becomes its cell as it is read; anything else is read whole
// and goes through the codec's general path.
bool read_attribute(json::Cursor& cursor, std::string name, const CellLimits& limits,
                    std::string& tag, std::string& text, FlatDocument& document) {
  // The general path, adding exactly one entry. It moves name away, so it can run once per call;
  // each branch that uses it returns right after.
  const auto whole = [&](const json::Value& value) {
    ValueNode node = attribute_cell(std::move(name), value, limits.max_text_bytes, limits.binary_head_bytes);
    document.push_back({std::move(node.key), std::move(node.type_label), std::move(node.value)});
  };
  if (cursor.peek_kind() != json::Cursor::Kind::object) {
    json::Value value;
    if (!cursor.read_value(value)) return false;
    whole(value);
    return true;
  }
  if (!cursor.begin_object()) return false;
  json::Value typed = json::Value::object();
  // False means either the end of the object or broken text, and failed() tells the two apart. An
  // empty {} still yields an entry, through the general path.
  if (!cursor.next_member(tag)) {
    if (cursor.failed()) return false;
    whole(typed);
    return true;
  }
  const std::optional<std::string_view> type = type_tag(tag);
  // A string payload, what S, N and B hold, becomes its cell with no value
  // in between; its text is kept past the next key, which may reuse the
  // cursor's buffer.
  const bool text_payload = type && (*type == "S" || *type == "N" || *type == "B") &&
                            cursor.peek_kind() == json::Cursor::Kind::string;
  json::Value payload;
  if (text_payload) {
    std::string_view view;
    if (!cursor.read_string(view)) return false;
    text.assign(view);
  } else if (!cursor.read_value(payload)) {
    return false;
  }
  // The second key gets a string of its own because tag is still needed for typed.add below.
  std::string second;
  const bool more_members = cursor.next_member(second);
  if (cursor.failed()) return false;
  // The short way needs a known type and no second member. {"S":"a","N":"1"} has two, and a
  // payload for which no cell comes back is not settled either, so both fall through to the
  // general path.
  if (!more_members && type) {
    std::optional<Cell> cell =
        text_payload ? scalar_text_cell(*type, text, limits.max_text_bytes, limits.binary_head_bytes)
                     : scalar_cell(*type, payload, limits.max_text_bytes, limits.binary_head_bytes);
    if (cell) {
      document.push_back({std::move(name), std::string(*type), std::move(*cell)});
      return true;
    }
  }
  // The text read without a value is wrapped in one now, so the general path sees the same object
  // a full read would have built.
  if (text_payload) payload = json::Value(text);
  typed.add(tag, std::move(payload));
  if (!more_members) {
    whole(typed);
    return true;
  }
  // second already holds a key on entry, so the value is read before the next key is asked for.
  do {
    json::Value more;
    if (!cursor.read_value(more)) return false;
    typed.add(second, std::move(more));
  } while (cursor.next_member(second));
  if (cursor.failed()) return false;
  whole(typed);
  return true;
}

}  // namespace

Result<StatementRows> read_statement_rows(std::string_view text, const CellLimits& limits) {
  StatementRows out;
  json::Cursor cursor(text);
  const auto broken = [&]() -> Result<StatementRows> {
    return std::unexpected(invalid_json_error(cursor.error()));
  };
  const auto wrong_shape = []() -> Result<StatementRows> {
    return std::unexpected(AppError::server(std::string(kNoItemsList)));
  };
  // A reply of another kind is still read to its end, so a syntax error wins over the shape error:
  // "text" in quotes lacks a list, while an HTML page is invalid JSON.
  if (cursor.peek_kind() != json::Cursor::Kind::object) {
    json::Value ignored;
    if (!cursor.read_value(ignored) || !cursor.finish()) return broken();
    return wrong_shape();
  }
  // Stays true when "Items" is absent, so {"NextToken":"more"} is an empty page that continues. A
  // wrong shape is only noted here and reported after the whole text has parsed.
  bool shape_ok = true;
  bool items_seen = false;
  std::string key, attribute, tag, payload_text;
  cursor.begin_object();
  while (cursor.next_member(key)) {
    // The first "Items" decides the shape, as a lookup in the tree does.
    const bool first_items = key == "Items" && !std::exchange(items_seen, true);
    if (key == "Items" && cursor.peek_kind() == json::Cursor::Kind::array) {
      cursor.begin_array();
      while (cursor.next_item()) {
        if (cursor.peek_kind() != json::Cursor::Kind::object) {
          if (!cursor.skip_value()) return broken();
          continue;
        }
        FlatDocument document;
        cursor.begin_object();
        while (cursor.next_member(attribute)) {
          if (!read_attribute(cursor, attribute, limits, tag, payload_text, document)) return broken();
        }
        if (cursor.failed()) return broken();
        out.items.push_back(std::move(document));
      }
      if (cursor.failed()) return broken();
      continue;
    }
    json::Value value;
    if (!cursor.read_value(value)) return broken();
    // The first "Items" gets here only when its value is not a list. A later one of another kind,
    // as in {"Items":[],"Items":"x"}, is read and dropped.
    if (first_items) {
      shape_ok = false;
    } else if (key == "NextToken" && value.is_string() && !value.as_string().empty()) {
      out.next_token = value.as_string();
    }
  }
  if (cursor.failed() || !cursor.finish()) return broken();
  if (!shape_ok) return wrong_shape();
  return out;
}

// The comparison comes before the subtraction because the counts are unsigned: 150 collected of
// 100 wanted would wrap to a huge number instead of giving 1.
std::uint32_t next_request_limit(std::uint64_t wanted, std::uint64_t collected) {
  if (collected >= wanted) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted - collected, kMaxRequestItems));
}

// Dividing the budget avoids a rows * columns product that could overflow. With 40000 attributes
// the budget is 320000 cells, so 100 columns allow 3200 rows; up to 32768 attributes the floor
// applies.
bool grid_fits(std::size_t rows, std::size_t columns, std::size_t attributes) {
  const std::size_t budget = attributes > kMinGridCells / 8 ? attributes * 8 : kMinGridCells;
  return columns == 0 || rows <= budget / columns;
}

AppError grid_too_large() {
  return AppError::invalid_input("The items have too many distinct attributes to show as one table.")
      .with_action("Name the attributes to read in the SELECT, or read fewer items.");
}

Result<ResultPage> items_page(std::vector<FlatDocument> items) {
  ResultPage page;
  // Names to columns through a hash: an item of many attributes costs no
  // scan of every column per attribute.
  std::unordered_map<std::string_view, std::size_t> index;
  std::size_t attributes = 0;
  for (const FlatDocument& item : items) {
    attributes += item.size();
    for (const DocumentEntry& entry : item) {
      // The map's views point into the names held by items, so those names must stay in place
      // until the rows are built; the second loop moves only the values. The size before push_back
      // is the new column's position.
      if (index.try_emplace(entry.name, page.columns.size()).second) {
        page.columns.push_back({entry.name, entry.type_name, entry.type_name == "N"});
      }
    }
  }
  // Checked before any row is allocated, since the padding is what makes the grid large.
  if (!grid_fits(items.size(), page.columns.size(), attributes)) return std::unexpected(grid_too_large());
  page.rows.reserve(items.size());
  // Storing r + 1 leaves 0 for "not set yet" and saves clearing the vector for each row.
  std::vector<std::size_t> set_by(page.columns.size(), 0);  // per column: the last row (from 1) that set it
  for (std::size_t r = 0; r < items.size(); ++r) {
    CellRow row(page.columns.size());
    for (DocumentEntry& entry : items[r]) {
      const std::size_t at = index.find(entry.name)->second;
      // A row keeps the first value of a repeated name.
      if (set_by[at] == r + 1) continue;
      set_by[at] = r + 1;
      row[at] = std::move(entry.value);
    }
    page.rows.push_back(std::move(row));
  }
  return page;
}

}  // namespace cv::dynamodb
