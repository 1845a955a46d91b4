// The check of one imported value against its target column, before any
// row is written: a bad value is reported with a sentence of its own, not
// as a server error in the middle of a batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine/records.hpp"

namespace cv {

// None when the value fits the column, else the text that follows the
// column's name: "cannot be NULL", "`{}` is not a whole number", "`{}` is
// not a number", "`{}` is not a boolean", "is not valid JSON", "`{}` is not
// a UUID", "is longer than {} characters", and "is empty, which {} cannot
// hold" for an empty text meant for an array, a date or time or a network
// address. A quoted value is cut to 200 bytes. The type family comes from
// the declared type's base name; an unknown type takes any text.
std::optional<std::string> check_import_value(const StructureColumn& column,
                                              const std::optional<std::string>& value);

// The same check with the column's type read once, for the values of a
// whole file. With `nul_refused_by` (the engine's name, for an engine whose
// text cannot hold U+0000) a value holding one is refused first: "holds a
// NUL character (U+0000) at position {}, which {engine} text cannot hold".
// With `types_enforced` false (SQLite's ordinary tables, which store a value
// of any class in any column and never cut a text to its declared length)
// only NOT NULL is checked: the rest is the column's own conversion.
class ImportValueCheck {
 public:
  explicit ImportValueCheck(const StructureColumn& column,
                            std::optional<std::string> nul_refused_by = std::nullopt,
                            bool types_enforced = true);
  std::optional<std::string> operator()(const std::optional<std::string>& value) const;

 private:
  std::uint8_t family_;
  bool nullable_;
  bool empty_refused_ = false;
  std::string data_type_;  // named when an empty text is refused
  std::optional<std::uint64_t> max_length_;  // characters, for character types
  std::optional<std::string> nul_refused_by_;
};

}  // namespace cv
