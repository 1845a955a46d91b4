// MariaDB's stored password hashes, found by their shape.
#include "core/redact_mariadb_hashes.hpp"

#include <algorithm>
#include <string_view>

#include "core/redact.hpp"
#include "core/redact_literals.hpp"

namespace cv {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_base64(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '/';
}

// Whether `run` holds a capital, a small letter and a digit, as random
// base64 of some length does and few words do.
bool mixed(std::string_view run) {
  bool upper = false;
  bool lower = false;
  bool digit = false;
  for (char c : run) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return upper && lower && digit;
}

// A stretch of the shape of an ed25519 public key as the plugin stores it:
// base64 of 32 bytes without its padding.
bool ed25519_form(std::string_view run) { return run.size() == 43 && mixed(run); }

bool old_password_form(std::string_view run) {
  if (run.size() != 16) return false;
  bool letter = false;
  for (char c : run) {
    if (!is_hex(c)) return false;
    letter = letter || (c > '9');
  }
  return letter;
}

// MariaDB cuts the value a key refusal quotes (Duplicate entry '…') to
// this many characters, its closing dots among them.
constexpr std::size_t kEchoLimit = 64;
constexpr std::string_view kCut = "...";
constexpr std::size_t kCutKept = kEchoLimit - kCut.size();

// Whether the run [begin, end) of `text` is the visible head of an ed25519
// key the server cut: its dots stand at the echo limit from a quote, and it
// is long and mixed enough to be no plain word.
bool cut_ed25519_form(std::string_view text, std::size_t begin, std::size_t end) {
  if (!text.substr(end).starts_with(kCut) || end < kCutKept + 1 || text[end - kCutKept - 1] != '\'')
    return false;
  const std::string_view run = text.substr(begin, end - begin);
  return run.size() >= 8 && run.size() < 43 && mixed(run);
}

}  // namespace

std::string mariadb_hash_forms_masked(std::string_view text) {
  TextRanges ranges;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_base64(text[at]) && text[at] != '*') {
      ++at;
      continue;
    }
    // A native hash's "*" opens its run; any other run is read whole, so
    // that a hash form inside a longer word is none.
    const bool star = text[at] == '*';
    const std::size_t begin = star ? at + 1 : at;
    std::size_t end = begin;
    while (end < text.size() && is_base64(text[end])) ++end;
    // Padding would make it some other base64 value.
    const bool padded = end < text.size() && text[end] == '=';
    // A run joined to a name (cv_tried_6f8c…, `db`.`6f8c…`) is part of it.
    const auto joins = [](char c) {
      return c == '_' || c == '$' || c == '.' || c == '`' || c == '-';
    };
    const bool joined =
        (begin > 0 && joins(text[begin - 1])) || (end < text.size() && joins(text[end]));
    const std::string_view run = text.substr(begin, end - begin);
    const bool native = star && run.size() == 40 &&
                        std::all_of(run.begin(), run.end(), [](char c) { return is_hex(c); });
    const bool cut = text.substr(end).starts_with(kCut);
    // A native hash's head cut at the echo limit: no other value opens
    // with a star and runs into the dots.
    const bool cut_native = star && cut && run.size() >= 4 && run.size() < 40 &&
                            std::all_of(run.begin(), run.end(), [](char c) { return is_hex(c); });
    if (native) {
      ranges.emplace_back(at, end);
    } else if (cut_native) {
      ranges.emplace_back(at, end + kCut.size());
    } else if (!star && !padded && cut_ed25519_form(text, begin, end)) {
      // A key's columns are joined with a dash, so the run may follow one.
      ranges.emplace_back(begin, end + kCut.size());
    } else if (!star && !padded && !joined && (old_password_form(run) || ed25519_form(run))) {
      ranges.emplace_back(begin, end);
    }
    at = std::max(end, at + 1);
  }
  if (ranges.empty()) return std::string(text);
  return with_ranges_masked(text, ranges);
}

}  // namespace cv
