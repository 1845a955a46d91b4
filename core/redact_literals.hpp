// The string literals of a text as a server reads their values: the half of
// credential masking that must see through escapes and joins, since a secret
// may be typed in a spelling whose bytes are not the secret's own
// (E'pa\$s', U&'pa\0024s', 'pa' 'ss', 'pa' || 'ss').
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv {

// A run of literals the server joins into one value: adjacent ones, or ones
// joined by || or +.
struct LiteralGroup {
  // The body of each literal, [begin, end) in the text, quotes left out.
  std::vector<std::pair<std::size_t, std::size_t>> bodies;
  // The joined value, escapes resolved.
  std::string value;
  // Where each byte of `value` is written, [begin, end) in the text; empty
  // where a byte cannot be traced to its own stretch (U&'' escapes).
  std::vector<std::pair<std::size_t, std::size_t>> places;
};

// The literal groups of `text`, read by the standard rules ('' doubled, E''
// and U&'' escapes) or, with `backslash`, by the MySQL family's ('' and ""
// with backslash escapes). A dollar-quoted body is read as statement text
// (the body of a DO block or function), so the literals inside it are found;
// comments are skipped. A literal that does not close runs to the end.
std::vector<LiteralGroup> literal_groups(std::string_view text, bool backslash);

// The ranges to mask in a script that builds a credential statement at run
// time: one of its literals (or several joined, 'PAS' || 'SWORD', or what
// calls spell of them and among them: upper('password'), reverse('drowssap'),
// decode('…', 'hex'), chr(80) || …, CHAR(80, …), 0x50…) names a credential
// keyword and the script runs text it builds (EXECUTE, PREPARE, format,
// sp_executesql, dblink). Then the body of every literal of the script, each
// bare value a variable is set to, and every argument a Redis script that
// signs in or sets a password is given (EVAL "redis.call('AUTH', ARGV[1])"
// 0 pw) are its secrets, since which of them ends up as the credential
// cannot be told; so is every argument of a Redis script or function called
// without its text (EVALSHA digest, FCALL name), which cannot be read.
// Empty for any other text. Sorted, not overlapping.
std::vector<std::pair<std::size_t, std::size_t>> built_credential_ranges(std::string_view text);

// The values, as the server reads them, of the literals that
// built_credential_ranges masks as a built credential statement's: the
// statement the server is sent is made of them, so a refusal may quote any
// part of one. Empty for any other text.
std::vector<std::string> built_credential_values(std::string_view text);

// The escape at body[i] == '\\' as PostgreSQL reads it in E'': its value
// appended to `out`; how many bytes of `body` it takes.
std::size_t postgres_escape(std::string_view body, std::size_t i, std::string& out);

using TextRanges = std::vector<std::pair<std::size_t, std::size_t>>;

// The arguments of the format calls of `text` that name the account of the
// credential statement they build, not its secret
// (formatted_account_arguments), [begin, end) each: a refusal naming that
// role keeps it.
TextRanges formatted_accounts(std::string_view text);

// Whether `range` lies within one of `spans`.
bool inside(const TextRanges& spans, std::pair<std::size_t, std::size_t> range);

// `ranges` sorted, those that overlap or touch made one.
TextRanges merged_ranges(TextRanges ranges);

// `text` with each of `ranges` (sorted, not overlapping) replaced by the mask.
std::string with_ranges_masked(std::string_view text, const TextRanges& ranges);

}  // namespace cv
