// One field list per record serves both its writer and its reader. A
// record type gets a function `fields(T& v, F& f)` in its own namespace
// (found by argument-dependent lookup) that names each field in table order:
//
//   static void fields(SchemaChange::DropTable& v, auto& f) {
//     f.required("table", v.table).required("cascade", v.cascade);
//   }
//
// Reading hands it a json::RecordReader, writing a FieldWriter. Included
// only by the .cpp files of records.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "core/json/read.hpp"
#include "core/json/writer.hpp"

namespace cv::record_fields {

// Writes each field as a member; an absent optional as null.
class FieldWriter {
 public:
  explicit FieldWriter(json::Writer& w) : w_(w) {}
  template <class T>
  FieldWriter& required(std::string_view key, const T& v) {
    w_.field(key, v);
    return *this;
  }
  template <class T>
  FieldWriter& optional(std::string_view key, const std::optional<T>& v) {
    w_.field(key, v);
    return *this;
  }

 private:
  json::Writer& w_;
};

// Counts the fields of a list (the array form's length).
struct FieldCounter {
  template <class T>
  FieldCounter& required(std::string_view, const T&) {
    ++count;
    return *this;
  }
  template <class T>
  FieldCounter& optional(std::string_view, const std::optional<T>&) {
    ++count;
    return *this;
  }
  std::size_t count = 0;
};

// The field lists take the record mutably so that one list serves reading;
// the writer and the counter only read through it.
template <class T, class F>
void visit_fields(const T& v, F& f) {
  fields(const_cast<T&>(v), f);
}

template <class T>
std::size_t field_count() {
  T probe{};
  FieldCounter counter;
  visit_fields(probe, counter);
  return counter.count;
}

template <class T>
void write_record(json::Writer& w, const T& v) {
  w.begin_object();
  FieldWriter fields_out(w);
  visit_fields(v, fields_out);
  w.end_object();
}

// Reads a record named `name` ("ColumnDef"); `out` changes only on success.
template <class T>
json::ReadStatus read_record(const json::Value& v, std::string_view name, T& out) {
  T item{};
  json::RecordReader r(v, name, field_count<T>());
  fields(item, r);
  auto st = r.finish();
  if (!st) return st;
  out = std::move(item);
  return {};
}

// A tagged record: the tag key and its name, then the variant's fields.
template <class Variant>
void write_tagged(json::Writer& w, std::string_view tag_key, std::span<const std::string_view> tags,
                  const Variant& v) {
  w.begin_object();
  w.field(tag_key, tags[v.index()]);
  FieldWriter fields_out(w);
  std::visit([&fields_out](const auto& alternative) { visit_fields(alternative, fields_out); }, v);
  w.end_object();
}

template <class Variant, std::size_t I = 0>
json::ReadStatus read_alternative(json::TaggedReader& tagged, std::size_t index,
                                  std::span<const std::string_view> variant_names, Variant& out) {
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index != I) return read_alternative<Variant, I + 1>(tagged, index, variant_names, out);
    using A = std::variant_alternative_t<I, Variant>;
    A alternative{};
    json::RecordReader r = tagged.fields(variant_names[I], field_count<A>());
    fields(alternative, r);
    auto st = r.finish();
    if (!st) return st;
    out = std::move(alternative);
    return {};
  } else {
    return std::unexpected(json::ReadError{"unknown variant index", 0, 0});
  }
}

// Reads a tagged record `name` ("SchemaChange") whose tag `tag_key` holds one
// of `tags`; `variant_names` ("CreateTable") name the variants in the
// array form's length message. `out` changes only on success.
template <class Variant>
json::ReadStatus read_tagged(const json::Value& v, std::string_view name, std::string_view tag_key,
                             std::span<const std::string_view> tags,
                             std::span<const std::string_view> variant_names, Variant& out) {
  json::TaggedReader tagged(v, name, tag_key, tags);
  auto index = tagged.variant();
  if (!index) return std::unexpected(std::move(index.error()));
  return read_alternative<Variant>(tagged, *index, variant_names, out);
}

}  // namespace cv::record_fields
