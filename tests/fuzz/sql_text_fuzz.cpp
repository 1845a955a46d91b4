// Fuzz target of the format_sql and analyze_sql commands: any bytes, in any
// query language, are laid out and analysed within a time and a heap that
// grow linearly with the text. The layout only changes blanks and keyword
// case and stays within a constant factor of the input; through the
// commands the answers match the tools and the statement ranges are in
// order inside the text. Works with libFuzzer and with fuzz_driver.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_adapter.hpp"
#include "app/dispatcher.hpp"
#include "core/catalogue.hpp"
#include "core/engine_kind.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "core/sql/pretty.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/tokenizer.hpp"
#include "tests/fuzz/pretty_rules.hpp"
#include "core/utf8.hpp"
#include "fuzz_bounds.hpp"

namespace {

[[noreturn]] void fail(const char* what, cv::Flavor flavor) {
  std::fprintf(stderr, "sql_text_fuzz: %s (flavor %d)\n", what, static_cast<int>(flavor));
  std::abort();
}

void check(bool ok, const char* what, cv::Flavor flavor) {
  if (!ok) fail(what, flavor);
}

// The text without blanks (Unicode's too), ASCII letters upper-cased.
std::string folded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t blank = cv::sql_text::space_length_at(text, at)) {
      at += blank;
      continue;
    }
    out += cv::sql_text::ascii_upper(text[at++]);
  }
  return out;
}

void check_layout(std::string_view script, cv::Flavor flavor, const std::string& laid_out) {
  check(cv::fuzz::pretty_end_is_kept(script, flavor, laid_out), "layout does not end with a line feed", flavor);
  check(laid_out.size() <= 16 * script.size() + 64, "layout grows faster than the text", flavor);
  // Only blanks between tokens go: the tokens themselves, folded, come out
  // in order (a closing semicolon may be added).
  std::string tokens;
  for (const cv::Token& t : cv::tokenize_sql(script, flavor)) {
    if (t.kind != cv::TokenKind::space) tokens += folded(cv::token_text(script, t));
  }
  const std::string out = folded(laid_out);
  check(out == tokens || out == tokens + ";", "layout changed a token", flavor);
}

cv::app::Application& no_state() {
  static cv::app::Application app;  // the text commands take no state
  return app;
}

cv::app::CommandOutcome call(std::string_view command, std::string_view script, cv::Flavor flavor) {
  std::string args = "{\"sql\":";
  cv::json::append_quoted(args, script);
  args += ",\"flavor\":\"";
  args += cv::flavor_name(flavor);
  args += "\"}";
  return cv::app::run_command(no_state(), *cv::app::find_command(command), command, args);
}

void check_commands(std::string_view script, cv::Flavor flavor, const std::string& laid_out) {
  const cv::app::CommandOutcome formatted = call("format_sql", script, flavor);
  check(formatted.ok, "format_sql failed", flavor);
  auto text = cv::json::parse(formatted.json);
  check(text && text->is_string() && text->as_string() == laid_out, "format_sql answered another text",
        flavor);

  const cv::app::CommandOutcome analysed = call("analyze_sql", script, flavor);
  check(analysed.ok, "analyze_sql failed", flavor);
  auto statements = cv::json::parse(analysed.json);
  check(statements && statements->is_array(), "analyze_sql answered no array", flavor);
  std::uint64_t units = 0;
  for (char c : script) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  std::uint64_t at = 0;
  for (const cv::json::Value& s : statements->as_array()) {
    const cv::json::Value* from = s.find("from");
    const cv::json::Value* to = s.find("to");
    check(from && to && from->is_number() && to->is_number(), "statement without its range", flavor);
    check(static_cast<std::uint64_t>(from->as_int()) >= at, "statements out of order", flavor);
    check(from->as_int() <= to->as_int(), "statement ends before it starts", flavor);
    check(static_cast<std::uint64_t>(to->as_int()) <= units, "statement beyond the text", flavor);
    at = static_cast<std::uint64_t>(to->as_int());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte chooses the language, so every language is explored.
  if (size == 0) return 0;
  const fuzz::InputBudget budget("sql_text_fuzz", size);
  const auto flavor = static_cast<cv::Flavor>(data[0] % cv::kFlavorCount);
  const std::string_view script(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string laid_out = cv::pretty_print_sql(script, flavor);
  check_layout(script, flavor, laid_out);
  (void)cv::analyze_statements(script, flavor);
  // A command's text arrives as a JSON string, so always UTF-8.
  if (cv::is_valid_utf8(script)) check_commands(script, flavor, laid_out);
  return 0;
}
