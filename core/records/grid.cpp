// Writers and readers of the grid edit, filter and browse records.
#include "core/records/grid.hpp"

#include <utility>

#include "core/json/writer.hpp"

namespace cv {
namespace {

// Finds the name by linear search and turns its index into the enumerator. This holds only while
// the enumerators count up from 0 in table order: "gte" stands at index 3, which is FilterOp::gte.
// The comparison is exact, so "EQ" finds nothing and gives nullopt.
template <class E, std::size_t N>
std::optional<E> enum_from_name(const std::array<std::string_view, N>& names,
                                std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// Indexes the table directly, so `op` must be one of the declared enumerators. The static_assert
// beside the table ties its size to the last enumerator, but not the order of the names.
std::string_view filter_op_name(FilterOp op) {
  return kFilterOpNames[static_cast<std::size_t>(op)];
}

std::optional<FilterOp> filter_op_from_name(std::string_view name) {
  return enum_from_name<FilterOp>(kFilterOpNames, name);
}

// The same direct lookup as filter_op_name: KeyType::zset is 4 and gives the fifth name, "zset".
std::string_view key_type_name(KeyType type) {
  return kKeyTypeNames[static_cast<std::size_t>(type)];
}

std::optional<KeyType> key_type_from_name(std::string_view name) {
  return enum_from_name<KeyType>(kKeyTypeNames, name);
}

void write_json(json::Writer& w, const ColumnValue& v) {
  w.begin_object();
  w.field("column", v.column);
  // An absent value is written as null and the key stays, unlike `kind` and `real` below, which
  // are left out when unset.
  w.field("value", v.value);
  // Only a value read from a cell names its kind.
  if (v.kind) w.field("kind", cell_kind_name(*v.kind));
  if (v.real) w.field("real", true);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, CellKind& out) {
  return json::read_enum(v, cell_kind_names(), out);
}

json::ReadStatus read_json(const json::Value& v, ColumnValue& out) {
  ColumnValue item;
  // Four fields, `kind` and `real` included, although the array form may stop after two. `value`
  // is optional, so a missing key and a null both read as no value, while "" stays an empty
  // string.
  json::RecordReader r(v, "ColumnValue", 4);
  // The kind may be left out, also by the array form of two elements.
  r.required("column", item.column).optional("value", item.value).defaulted("kind", item.kind).defaulted("real", item.real);
  auto st = r.finish();
  if (!st) return st;
  out = std::move(item);
  return {};
}

void write_json(json::Writer& w, const RowChange& v) {
  w.begin_object();
  // The tag comes from the variant's index, so a reordered alternative would be written under
  // another op's name.
  w.field("op", kRowChangeOps[v.change.index()]);
  if (const auto* insert = std::get_if<RowChange::Insert>(&v.change)) {
    w.field("values", insert->values);
  } else if (const auto* update = std::get_if<RowChange::Update>(&v.change)) {
    w.field("key", update->key);
    w.field("values", update->values);
  } else if (const auto* remove = std::get_if<RowChange::Delete>(&v.change)) {
    w.field("key", remove->key);
  }
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, RowChange& out) {
  json::TaggedReader tagged(v, "RowChange", "op", kRowChangeOps);
  auto variant = tagged.variant();
  if (!variant) return std::unexpected(std::move(variant.error()));
  RowChange change;
  json::ReadStatus st;
  // The index follows kRowChangeOps: 0 is "insert", 1 is "update", and 2 reaches the default
  // branch as "delete". A new op needs a case of its own, or it would be read as a Delete.
  switch (*variant) {
    case 0: {
      RowChange::Insert insert;
      json::RecordReader r = tagged.fields("Insert", 1);
      r.required("values", insert.values);
      st = r.finish();
      change.change = std::move(insert);
      break;
    }
    case 1: {
      RowChange::Update update;
      json::RecordReader r = tagged.fields("Update", 2);
      // Key before values is also the array order: ["update",[...],[...]] takes the first list as
      // the row's key and the second as the columns to write.
      r.required("key", update.key).required("values", update.values);
      st = r.finish();
      change.change = std::move(update);
      break;
    }
    default: {
      RowChange::Delete remove;
      json::RecordReader r = tagged.fields("Delete", 1);
      r.required("key", remove.key);
      st = r.finish();
      change.change = std::move(remove);
      break;
    }
  }
  // The status is tested after the switch, once for the three variants, and `out` is assigned only
  // past this point, so a failed read leaves the caller's change as it was.
  if (!st) return st;
  out = std::move(change);
  return {};
}

void write_json(json::Writer& w, FilterOp op) { w.value(filter_op_name(op)); }

// Takes the lower-case wire names; "GT" is refused with a message that lists the names in table
// order.
json::ReadStatus read_json(const json::Value& v, FilterOp& out) {
  return json::read_enum(v, kFilterOpNames, out);
}

void write_json(json::Writer& w, const FilterCondition& v) {
  w.begin_object();
  w.field("column", v.column);
  w.field("op", v.op);
  w.field("value", v.value);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, FilterCondition& out) {
  FilterCondition item;
  json::RecordReader r(v, "FilterCondition", 3);
  // `value` is required for each op. An is_null condition must therefore still send "value":"",
  // and leaving it out fails with "missing field `value`".
  r.required("column", item.column).required("op", item.op).required("value", item.value);
  auto st = r.finish();
  if (!st) return st;
  out = std::move(item);
  return {};
}

void write_json(json::Writer& w, const ColumnSearch& v) {
  w.begin_object();
  w.field("column", v.column);
  w.field("contains", v.contains);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, ColumnSearch& out) {
  ColumnSearch item;
  json::RecordReader r(v, "ColumnSearch", 2);
  r.required("column", item.column).required("contains", item.contains);
  auto st = r.finish();
  if (!st) return st;
  out = std::move(item);
  return {};
}

void write_json(json::Writer& w, const SortSpec& v) {
  w.begin_object();
  w.field("column", v.column);
  w.field("descending", v.descending);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, SortSpec& out) {
  SortSpec item;
  json::RecordReader r(v, "SortSpec", 2);
  // `descending` has a default in the struct but not on the wire: {"column":"id"} alone is
  // refused.
  r.required("column", item.column).required("descending", item.descending);
  auto st = r.finish();
  if (!st) return st;
  out = std::move(item);
  return {};
}

// Opens and closes no object, so the caller must have one open. The standalone filter and the
// table page both write through here; a key added here also has to be read in read_json for
// RowFilter.
void write_row_filter_fields(json::Writer& w, const RowFilter& v) {
  w.field("filter", v.filter);
  w.field("matches", v.matches);
  w.field("searches", v.searches);
  w.field("conditions", v.conditions);
  w.field("match_any", v.match_any);
}

void write_json(json::Writer& w, const RowFilter& v) {
  w.begin_object();
  write_row_filter_fields(w, v);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, RowFilter& out) {
  RowFilter filter;
  // Five defaulted fields make {} and [] both read as the empty filter. Null is accepted for
  // `filter` alone; "matches":null is an error.
  json::RecordReader r(v, "RowFilter", 5);
  // filter may be null as well as missing, both meaning absent, so it is a
  // defaulted optional (which also lets the array form leave it out).
  r.defaulted("filter", filter.filter)
      .defaulted("matches", filter.matches)
      .defaulted("searches", filter.searches)
      .defaulted("conditions", filter.conditions)
      .defaulted("match_any", filter.match_any);
  auto st = r.finish();
  if (!st) return st;
  out = std::move(filter);
  return {};
}

json::ReadStatus read_row_filter_flat(const json::Value& object, RowFilter& out) {
  // An array here would be read as the filter's own array form.
  if (!object.is_object()) return std::unexpected(json::invalid_type(object, "struct RowFilter"));
  return read_json(object, out);
}

void write_json(json::Writer& w, const TablePageRequest& v) {
  w.begin_object();
  w.field("object", v.object);
  w.field("sort", v.sort);
  w.field("offset", v.offset);
  w.field("limit", v.limit);
  // The filter keys go flat into the page's own object, not under a "rows" key, which is where
  // read_row_filter_flat looks for them.
  write_row_filter_fields(w, v.rows);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, TablePageRequest& out) {
  // Refuses the array form up front, because the page and its filter are read from the same value
  // in two passes and both would count elements from position 0.
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct TablePageRequest"));
  TablePageRequest request;
  // The page's own keys first, missing ones included; only then the filter
  // keys among the rest, which the first reader skipped as unknown.
  json::RecordReader r(v, "TablePageRequest", 4);
  // Read through an optional so that a null sort is accepted like a missing one; both leave
  // request.sort empty. A plain defaulted list would refuse null.
  std::optional<std::vector<SortSpec>> sort;
  r.required("object", request.object)
      .optional("sort", sort)
      .required("offset", request.offset)
      .required("limit", request.limit);
  auto st = r.finish();
  if (!st) return st;
  if (sort) request.sort = std::move(*sort);
  // Second pass over the same object. The page's keys are unknown to the filter reader and are
  // skipped, just as the filter's keys were in the first pass.
  st = read_row_filter_flat(v, request.rows);
  if (!st) return st;
  out = std::move(request);
  return {};
}

void write_json(json::Writer& w, const FindRequest& v) {
  w.begin_object();
  w.field("object", v.object);
  w.field("filter", v.filter);
  w.field("projection", v.projection);
  w.field("sort", v.sort);
  w.field("cursor", v.cursor);
  w.field("limit", v.limit);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, FindRequest& out) {
  FindRequest request;
  json::RecordReader r(v, "FindRequest", 6);
  // The three defaulted strings may be missing but not null, while `cursor` may be either. `limit`
  // is required and stands last, so the array form needs all six elements.
  r.required("object", request.object)
      .defaulted("filter", request.filter)
      .defaulted("projection", request.projection)
      .defaulted("sort", request.sort)
      .optional("cursor", request.cursor)
      .required("limit", request.limit);
  auto st = r.finish();
  if (!st) return st;
  out = std::move(request);
  return {};
}

void write_json(json::Writer& w, KeyType type) { w.value(key_type_name(type)); }

json::ReadStatus read_json(const json::Value& v, KeyType& out) {
  return json::read_enum(v, kKeyTypeNames, out);
}

void write_json(json::Writer& w, const ScanRequest& v) {
  w.begin_object();
  w.field("database", v.database);
  w.field("pattern", v.pattern);
  w.field("key_type", v.key_type);
  w.field("cursor", v.cursor);
  w.field("count", v.count);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, ScanRequest& out) {
  ScanRequest request;
  json::RecordReader r(v, "ScanRequest", 5);
  // `count` comes last, so the array form has to spell out the optional fields as null: [0,"",500]
  // puts 500 in the place of key_type and fails.
  r.required("database", request.database)
      .defaulted("pattern", request.pattern)
      .optional("key_type", request.key_type)
      .optional("cursor", request.cursor)
      .required("count", request.count);
  auto st = r.finish();
  if (!st) return st;
  out = std::move(request);
  return {};
}

std::expected<RowChange, std::string> read_row_change(const json::Value& v) {
  return json::from_value<RowChange>(v);
}

// Wants a JSON array; a single edit sent without its brackets fails with "invalid type: map,
// expected a sequence".
std::expected<std::vector<RowChange>, std::string> read_row_changes(const json::Value& v) {
  return json::from_value<std::vector<RowChange>>(v);
}

std::expected<RowFilter, std::string> read_row_filter(const json::Value& v) {
  return json::from_value<RowFilter>(v);
}

std::expected<FindRequest, std::string> read_find_request(const json::Value& v) {
  return json::from_value<FindRequest>(v);
}

std::expected<ScanRequest, std::string> read_scan_request(const json::Value& v) {
  return json::from_value<ScanRequest>(v);
}

// Covers both passes of the page reader, so the message may concern a page key or a filter key.
std::expected<TablePageRequest, std::string> read_table_page_request(const json::Value& v) {
  return json::from_value<TablePageRequest>(v);
}

}  // namespace cv
