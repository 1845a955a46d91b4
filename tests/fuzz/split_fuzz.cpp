// Fuzz target of the SQL text tools: any bytes, in any query language, must
// be cut into tokens that cover the input and statements that lie inside it
// in order, and no other tool may crash on them. Works with libFuzzer and
// with fuzz_driver.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_kind.hpp"
#include "core/sql/command_line.hpp"
#include "core/sql/params.hpp"
#include "core/sql/pretty.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/sql/tx_effect.hpp"
#include "tests/fuzz/pretty_rules.hpp"

namespace {

// A broken rule prints its name, the flavor and a byte offset, then aborts, which is how a fuzzer
// learns of a failure. The entry point takes the flavor from the first byte and runs the remaining
// bytes through three stages. Plain SQL tokens are checked first, then the script tokens, whose
// list is handed on to judge the statements, and last the remaining text tools. Token offsets are
// proved to lie inside the text before the statement stage uses them as indexes, so that order
// matters.
[[noreturn]] void fail(const char* what, cv::Flavor flavor, std::uint64_t at) {
  std::fprintf(stderr, "split_fuzz: %s (flavor %d, offset %llu)\n", what, static_cast<int>(flavor),
               static_cast<unsigned long long>(at));
  std::abort();
}

// Failures that concern the whole text rather than one place leave `at` out and report offset 0.
void check(bool ok, const char* what, cv::Flavor flavor, std::uint64_t at = 0) {
  if (!ok) fail(what, flavor, at);
}

// Counts the UTF-16 units of the first `end` bytes; `end` must not exceed the text's size.
// Continuation bytes add nothing, a lead byte of 0xF0 or more adds 2 for a surrogate pair, and any
// other byte adds 1. Characters of 1, 2 and 4 bytes in a row, 7 bytes in all, give 1 + 1 + 2 = 4
// units.
std::uint64_t utf16_units(std::string_view text, std::uint64_t end) {
  std::uint64_t units = 0;
  for (std::uint64_t k = 0; k < end; ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

// `at` is the end of the last accepted token. Each token must start there and be longer than
// nothing, so gaps, overlaps and endless empty tokens all fail. An empty script passes only with
// an empty list.
void check_cover(std::string_view script, cv::Flavor flavor, const std::vector<cv::Token>& tokens) {
  std::uint64_t at = 0;
  for (const cv::Token& t : tokens) {
    check(t.start == at, "token does not start where the previous ended", flavor, t.start);
    check(t.end > t.start, "empty token", flavor, t.start);
    check(t.end <= script.size(), "token beyond the input", flavor, t.end);
    // `symbol` is taken as the highest kind: an enumerator placed after it would fail here.
    check(static_cast<int>(t.kind) <= static_cast<int>(cv::TokenKind::symbol), "unknown token kind", flavor,
          t.start);
    // A boundary never falls between two bytes of one UTF-8 character.
    if (t.end < script.size()) {
      // At least one neighbour of a boundary must be ASCII. This also refuses a cut between two
      // whole non-ASCII characters, so a run of such bytes has to stay in one token.
      check(static_cast<unsigned char>(script[t.end - 1]) < 0x80 ||
                static_cast<unsigned char>(script[t.end]) < 0x80,
            "token boundary inside a character", flavor, t.end);
    }
    at = t.end;
  }
  check(at == script.size(), "tokens do not reach the end", flavor, at);
}

// The tokens that statement splitting reads (with the client's commands),
// lexed in batches of every kind, agree with the whole list.
std::vector<cv::Token> check_script_tokens(std::string_view script, cv::Flavor flavor) {
  const std::vector<cv::Token> tokens = cv::tokenize_script(script, flavor);
  check_cover(script, flavor, tokens);
  std::vector<cv::Token> kept;
  for (const cv::Token& t : tokens) {
    if (cv::is_significant(t) || cv::is_executable_comment_marker(script, t, flavor)) kept.push_back(t);
  }
  cv::SqlLexer lexer(script, flavor, cv::ScriptRules::client);
  std::vector<cv::Token> batched;
  cv::Token batch[5];
  while (true) {
    // A batch that is not full means the end. A script with exactly 5 kept tokens therefore needs
    // a second call, which returns 0.
    const std::size_t got = lexer.next_significant_batch(batch, 5, false);
    batched.insert(batched.end(), batch, batch + got);
    if (got < 5) break;
  }
  check(batched == kept, "significant batches differ from the script's tokens", flavor);
  return tokens;
}

std::vector<cv::Token> check_tokens(std::string_view script, cv::Flavor flavor) {
  const std::vector<cv::Token> tokens = cv::tokenize_sql(script, flavor);
  check_cover(script, flavor, tokens);

  cv::SqlLexer lexer(script, flavor);
  std::vector<cv::Token> batched;
  cv::Token batch[7];
  while (true) {
    const std::size_t got = lexer.next_batch(batch, 7);
    batched.insert(batched.end(), batch, batch + got);
    if (got < 7) break;
  }
  cv::Token extra;
  // Once a batch came up short, asking for a single token must also report the end.
  check(!lexer.next(extra), "lexer goes on after a short batch", flavor);
  check(batched == tokens, "lexer batches differ from tokenize_sql", flavor);
  return tokens;
}

// `tokens` must be the script's own list, already passed by check_cover, because its offsets index
// the tables below unchecked.
void check_statements(std::string_view script, cv::Flavor flavor, const std::vector<cv::Token>& tokens) {
  const std::vector<cv::StatementInfo> statements = cv::analyze_statements(script, flavor);
  // Starts and ends of the tokens a statement is made of (significant ones
  // and the marks of executable comments), to check that statements begin
  // and end on them.
  std::vector<std::uint8_t> starts(script.size() + 1, 0);
  // One slot more than the bytes, since a token may end at script.size().
  std::vector<std::uint8_t> ends(script.size() + 1, 0);
  for (const cv::Token& t : tokens) {
    if (!cv::is_significant(t) && !cv::is_executable_comment_marker(script, t, flavor)) continue;
    starts[t.start] = 1;
    ends[t.end] = 1;
  }
  std::uint64_t previous_end = 0;
  std::uint32_t previous_to = 0;
  for (const cv::StatementInfo& s : statements) {
    check(s.start < s.end, "empty statement", flavor, s.start);
    // This and the check above must come before the table lookups and the unit counts, which would
    // otherwise read out of range.
    check(s.end <= script.size(), "statement beyond the input", flavor, s.end);
    // Equality is allowed: a statement may begin right where the previous one ended.
    check(s.start >= previous_end, "statements overlap or are out of order", flavor, s.start);
    check(starts[s.start] == 1, "statement does not start on a significant token", flavor, s.start);
    check(ends[s.end] == 1, "statement does not end on a significant token", flavor, s.end);
    check(s.from == utf16_units(script, s.start), "wrong UTF-16 start", flavor, s.start);
    check(s.to == utf16_units(script, s.end), "wrong UTF-16 end", flavor, s.end);
    check(s.from >= previous_to && s.to >= s.from, "UTF-16 positions out of order", flavor, s.start);
    check(static_cast<int>(s.kind) < cv::kStatementKindCount, "unknown statement kind", flavor, s.start);
    const std::string_view text = cv::statement_text(script, s);
    check(text.size() == s.end - s.start, "statement text of the wrong length", flavor, s.start);
    previous_end = s.end;
    previous_to = s.to;
  }
  const auto first = cv::first_statement(script, flavor);
  check(first.has_value() == !statements.empty(), "first_statement disagrees on emptiness", flavor);
  // front() is reached only when the check above has shown that the list is not empty.
  if (first) check(*first == statements.front(), "first_statement differs from the analysis", flavor);
}

void exercise_other_tools(std::string_view script, cv::Flavor flavor) {
  (void)cv::transaction_effect(script, flavor);
  (void)cv::leading_keyword(script, flavor);
  const std::string masked = cv::mask_literals(script, flavor);
  bool has_literal = false;
  for (const cv::Token& t : cv::tokenize_sql(script, flavor)) has_literal |= t.kind == cv::TokenKind::string_lit;
  // Checked one way only: without a string literal the text must come back byte for byte, but a
  // text with one may also come back unchanged.
  check(has_literal || masked == script, "masking changed a text without literals", flavor);
  const std::vector<std::string> names = cv::named_parameters(script, flavor);
  const std::vector<cv::TextParam> values(names.size(), std::string("v"));
  const auto bound = cv::bind_named_parameters(script, flavor, values);
  // There is one value for each name found, so the counts match and binding has no excuse to fail.
  check(bound.has_value() && bound->size() == names.size(), "binding as many values as names failed", flavor);
  (void)cv::split_command_words(script);
  const std::string pretty = cv::pretty_print_sql(script, flavor);
  check(cv::fuzz::pretty_end_is_kept(script, flavor, pretty), "pretty text does not end with a line feed", flavor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte chooses the language, so every language is explored.
  if (size == 0) return 0;
  // The remainder keeps the cast within the known flavors. An input of one byte still runs every
  // check, on an empty script.
  const auto flavor = static_cast<cv::Flavor>(data[0] % cv::kFlavorCount);
  const std::string_view script(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)check_tokens(script, flavor);
  check_statements(script, flavor, check_script_tokens(script, flavor));
  exercise_other_tools(script, flavor);
  return 0;
}
