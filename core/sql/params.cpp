// Discovery and binding of named parameters.
#include "core/sql/params.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

#include "core/sql/tokenizer.hpp"

namespace cv {
namespace {

// pN with N from 1 to `count` (an optional "+" after the p): the 1-based N.
std::optional<std::size_t> numbered_name(std::string_view name, std::size_t count) {
  // Only a lower-case p counts; "P1" is an ordinary name.
  if (!name.starts_with('p')) return std::nullopt;
  name.remove_prefix(1);
  // std::from_chars accepts no leading plus, so one is removed first: "p+2" gives 2, while "p++2"
  // fails to parse.
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::size_t number = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  // The digits must reach the end of the name, so "p1x" is refused, as is a number too large for
  // size_t.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  if (number < 1 || number > count) return std::nullopt;
  return number;
}

}  // namespace

std::vector<std::string> named_parameters(std::string_view statement, Flavor flavor) {
  std::vector<std::string> names;
  // These views point into `statement`, not into `names`, whose strings may move when the vector
  // grows.
  std::unordered_set<std::string_view> seen;
  SqlLexer lexer(statement, flavor);
  Token token;
  while (lexer.next(token)) {
    if (token.kind != TokenKind::param) continue;
    const std::string_view text = token_text(statement, token);
    std::string_view name;
    if (text.size() > 1 && text[0] == '$' && flavor == Flavor::cypher) {
      name = text.substr(1);
    } else if (text.size() > 1 && text[0] == '@' && flavor == Flavor::bigquery) {
      name = text.substr(1);
    } else if (text[0] == '{') {
      // The first colon ends the name, so "{m:Map(String, UInt8)}" gives "m"; braces without a
      // colon name nothing and are skipped.
      const std::size_t colon = text.find(':');
      if (colon == std::string_view::npos) continue;
      name = text.substr(1, colon - 1);
    } else {
      continue;
    }
    if (seen.insert(name).second) names.emplace_back(name);
  }
  return names;
}

Result<std::vector<ParamBinding>> bind_named_parameters(std::string_view statement, Flavor flavor,
                                                        std::span<const TextParam> values) {
  const std::vector<std::string> names = named_parameters(statement, flavor);
  // Distinct names are counted, not occurrences. Equal counts also keep the index `i` within
  // `values` in the loop below.
  if (names.size() != values.size()) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("The statement has {} parameter(s) but {} value(s) were given.", names.size(),
                    values.size())));
  }
  // All or nothing: a single name outside the numbered form puts every name back to
  // first-appearance order, so the two ways of pairing never mix.
  const bool numbered = std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return numbered_name(name, values.size()).has_value();
  });
  std::vector<ParamBinding> bindings;
  bindings.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::size_t value_index = numbered ? *numbered_name(names[i], values.size()) - 1 : i;
    bindings.push_back(ParamBinding{names[i], values[value_index]});
  }
  return bindings;
}

}  // namespace cv
