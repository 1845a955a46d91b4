// What the pretty printer promises of its output's end, for the fuzz drivers
// that check it: a line feed, unless the text comes back as it was given or
// a quote (or comment) it leaves open at its end would take the line feed in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/engine_kind.hpp"
#include "core/sql/tokenizer.hpp"

namespace cv::fuzz {

inline bool ends_inside_a_token(std::string_view script, Flavor flavor) {
  const std::vector<Token> tokens = tokenize_sql(script, flavor);
  if (tokens.empty()) return false;
  const Token& last = tokens.back();
  if (last.kind != TokenKind::string_lit && last.kind != TokenKind::quoted_ident && last.kind != TokenKind::comment) {
    return false;
  }
  const std::string tail = std::string(script.substr(last.start)) + '\n';
  const std::vector<Token> again = tokenize_sql(tail, flavor);
  return !again.empty() && again.front().end == tail.size();
}

inline bool pretty_end_is_kept(std::string_view script, Flavor flavor, const std::string& pretty) {
  if (!pretty.empty() && pretty.back() == '\n') return true;
  return pretty == script || ends_inside_a_token(script, flavor);
}

}  // namespace cv::fuzz
