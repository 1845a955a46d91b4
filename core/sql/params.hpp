// Named statement parameters: BigQuery @name, ClickHouse {name:Type} and
// Cypher $name, and the pairing of the user's values with them. Positional
// placeholders (?, $1, :1, @p1) are not named.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_kind.hpp"
#include "core/error.hpp"

namespace cv {

// One named-parameter value as text; absent means NULL.
using TextParam = std::optional<std::string>;

struct ParamBinding {
  std::string name;  // without its sign
  TextParam value;

  bool operator==(const ParamBinding&) const = default;
};

// The distinct names in order of first appearance (byte comparison).
std::vector<std::string> named_parameters(std::string_view statement, Flavor flavor);

// Pairs the names with `values`: names p1, p2, ... within the number of
// values take the value of their number, any other names take the values in
// order. Fails (invalid_input) when the counts differ.
Result<std::vector<ParamBinding>> bind_named_parameters(std::string_view statement, Flavor flavor,
                                                        std::span<const TextParam> values);

}  // namespace cv
