// Credential masking with PCRE2 patterns compiled once per process.
//
// Every pattern is written so that its matches are those of the plain
// backtracking form it stands for, but with possessive repeats and (*SKIP)
// where backtracking could never succeed: that keeps each pass linear in the
// length of the text, even for texts built to make a naive search quadratic
// (a megabyte of "a://b" or of "password '''...").
#include "core/redact.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/json/writer.hpp"
#include "core/redact_literals.hpp"
#include "core/redact_mariadb_hashes.hpp"
#include "core/redact_statements.hpp"
#include "core/secret_spellings.hpp"
#include "core/statement_names.hpp"
#include "core/text.hpp"
#include "core/url/percent.hpp"
#include "core/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace cv {

// Test hook: forces the interpreter even where JIT code exists, so that the
// fallback path is held to the same behaviour and speed.
void TEST_redact_force_interpreter(bool on);
// Test hook: each reading of a text is searched whole, not only where it
// differs from the text, as the slow reference the search is held to.
void TEST_redact_whole_readings(bool on);
std::string secret_name_lookbehind();

namespace {

std::atomic<bool> g_force_interpreter{false};
std::atomic<bool> g_whole_readings{false};

// Resource bounds of one search. The patterns are linear, so these only stop
// a mistake from turning into an unbounded stall; a search that hits one
// masks the rest of the text rather than letting it through unexamined.
constexpr std::uint32_t kMatchLimit = 5'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::uint32_t kHeapLimitKib = 64 * 1024;

struct RuleSource {
  std::string pattern;
  // "{}" is the mask, "$1".."$9" the text of a group (empty when unset).
  std::string_view replacement;
  // When not empty, the text must hold this for the rule to apply at all.
  std::string_view required;
  // When not empty, the text must hold one of these, in any ASCII letter
  // case (lower case here), for the rule to apply at all.
  std::vector<std::string_view> required_any = {};
  // When set, a match whose first group this accepts is left as it is.
  bool (*keeps)(std::string_view group) = nullptr;
};

}  // namespace

// Shared with the tests' plain form of the pair rule.
std::string secret_name_lookbehind() {
  std::string out = "(?<=password|passwd";
  // Fixed-length branches only: each spelling of api/access/... key apart.
  for (std::string_view name : {"pwd", "secret", "token", "passphrase", "apikey", "api_key", "api-key",
                                "accesskey", "access_key", "access-key", "secretkey", "secret_key",
                                "secret-key", "accountkey", "account_key", "privatekey", "private_key",
                                "masterkey", "master_key", "encryption_key", "symmetric_key", "ssh_key", "sshkey",
                                "jwt"}) {
    out += "|(?<![^\\W_])";
    out += name;
  }
  for (std::string_view word : {"secret_string", "key_source", "identity_value", "awsauth",
                                "awssessiontoken", "gcsauth", "requirepass", "masterauth"}) {
    out += "|(?<!\\w)";
    out += word;
  }
  out += ")";
  return out;
}

namespace {

// `keep_masked`: an unquoted value that holds a mask is left as it is (the
// rules of a statement the statement reader masked already, as the history
// keeps it).
std::vector<RuleSource> rule_sources(bool keep_masked) {
  // A single-quoted SQL string whose quote is escaped by doubling. Matches as
  // '(?:[^']|'')*' does: it closes at the first odd run of quotes; when no
  // odd run follows, at the first quote of the last pair of the text.
  const std::string sq = R"('(?:[^']++|'')*+'|'(?:[^']++|'(?!'[^']*+\z)')*+'(?='[^']*+\z))";
  // Strings with backslash escapes (MySQL, PostgreSQL E''). A value that does
  // not close under those rules still gets the plain reading.
  const std::string sq_esc = R"('(?:[^'\\]++|\\[\s\S]|'')*+')";
  const std::string dq_esc = R"("(?:[^"\\]++|\\[\s\S]|"")*+")";
  // A value quoted inside a quoted text and masked before ('SET PASSWORD =
  // ''***''') is no value again: masking twice keeps its quotes.
  const std::string unmasked = R"((?!''\*\*\*''|""\*\*\*""))";
  // An empty literal that something is joined to or that ends the text
  // ('ALTER ROLE u PASSWORD '' || quote_literal(''pw'')', a statement built
  // inside another literal) holds no characters to hide: a mask put in it
  // would split the doubled quote.
  const std::string not_empty = R"((?!'''?+(?=\h*+(?:\|\||;|,|\)|\z))))";
  // A quote that closes right before a mask opened a literal masked before
  // ('ALTER ROLE u PASSWORD ' || quote_literal('***')): what it would close
  // is statement text, no value.
  const std::string no_mask_after = R"((?![ne]?+(?:'[^']*+'|"[^"]*+")\*\*\*))";
  // A format's placeholder ('password: %', 'pwd=%s') is filled at run time
  // with a value masked where it is given; it stays.
  const std::string placeholder_value = R"((?!%(?:\d++\$)?+[A-Za-z]?+(?:['"\s,;)\]}]|\z)))";
  // An unquoted value that holds a mask the statement reader left inside its
  // quotes (= q'[***]', = `***`, = E'***') or inside a call or braces (=
  // CAST(U&'***' AS text), = PASSWORD({Encrypt '***'})).
  const std::string kept_masked = R"((?![^\s;&,*]*+\*\*\*|[\w.]*+\s*+[({][^;,*]*+\*\*\*))";
  // A value the statement reader masked inside an expression (= BINARY
  // '***', = md5(E'***'), = ANY (ARRAY[X'***'])) keeps the words around it.
  const std::string masked_expression =
      R"((?!binary\s++[nexb]?+['"]\*\*\*['"]|\w++\s*+\((?:\s*+\w++\s*+\()*+\s*+(?:array\s*+\[\s*+)?+[nexb]?+['"]\*\*\*['"]))";
  // A subquery assigned or compared (password = (SELECT ...), = CONCAT((SELECT
  // ...), 'x')) is statement text: the statement reader masks what it
  // selects as a value, and its names and clauses stay.
  const std::string subquery_value = R"((?![\w.]*+\s*+(?:\(\s*+)++(?:select|with|values|table)\b))";
  // A value in quotes keeps them, in its own style: the group captures the
  // quote, and the masked text is still a statement the server reads alike.
  const std::string mysql_value = R"((?=(['"])))" + unmasked + no_mask_after + "(?:" + sq_esc + "|" + sq + "|" +
                                  dq_esc + R"(|"[^"]*+"))";
  // One part of a MySQL account name: 'bob'@'%', `bob`@localhost, CURRENT_USER().
  const std::string account = R"((?:'[^']*+'|"[^"]*+"|`[^`]*+`|[^\s=;'"`]++)++)";
  // One argument of a Redis command line; atomic, so that a quoted argument
  // that closes is never read again as two.
  const std::string redis_arg = R"((?>"(?:[^"\\\r\n]++|\\.)*+"|'[^'\r\n]*+'|\S++))";
  // The last one further into a line: no quote, and no closing $$, $tag$
  // or */ at its end.
  const std::string redis_tail_arg = R"((?!(?:\$\$|\$[A-Za-z_]\w*+\$|\*/)\h*+(?:\r|\n|\z))(?:(?>"(?:[^"\\\r\n]++|\\.)*+"|'[^'\r\n]*+')|[^\s'"`]+?))";

  // Whitespace and comments between a keyword and its value. A block comment
  // holds no "/*" or "--" and a line comment no "/*" or "--", and at most
  // three line comments take part: a keyword inside one of these comments
  // then never reads past the gap of the keyword before it, which keeps the
  // work per text linear.
  const std::string block_comment = R"(/\*(?:[^*/\-]++|\*(?!/)|/(?!\*)|-(?!-))*+\*/)";
  const std::string line_comment = R"(--(?:[^\n/\-]++|/(?!\*)|-(?!-))*+(?=\n|\z))";
  const std::string blanks = R"((?:\s++|)" + block_comment + ")*+";
  const std::string gap = blanks + "(?:" + line_comment + blanks + "){0,3}+";
  // The keyword PASSWORD. Glued to its value only where it does not end a
  // quoted word ('password' or $password$) or a JSON path ('$.password'),
  // whose closing quote would otherwise be read as the start of a value.
  const std::string pg_password = R"((?:(?<!['$.\-])\bpassword\b|\bpassword(?=[\s/\-])))";
  // The end of a secret's name, checked behind a run of name characters.
  const std::string secret_name = secret_name_lookbehind();
  // A MySQL authentication plugin name.
  const std::string plugin = R"((?:'[^']*+'|"[^"]*+"|`[^`]*+`|[^\s'"`]++))";

  return {
      // A URL's password: scheme://user:password@. The user information ends
      // at the last at sign before the host, so both the user name and the
      // password may hold one; an at sign after a "/", "?" or "#" belongs to
      // the path or query. Each (*SKIP) marks the end of a stretch that every
      // later start inside it would scan up to the same stop, so a failure
      // there rules all of those starts out.
      {R"((?i)\b([a-z][a-z0-9+.\-]*+(*SKIP)://[^:/\s]*+(*SKIP)):[^@\s]*+(*SKIP))"
       R"((?:@[^@\s/?#]*+(?=@))*+@)",
       "$1:{}@", "://"},
      // key=value and key: value pairs. An unquoted value leaves out a quote
      // that closes the text around it (password=x' followed by a blank, a
      // bracket or a separator), and the phrase "(using password: YES)" of
      // MySQL's access errors holds no value.
      // The name is a whole word (a run of letters, digits, "_" and "-") that
      // ends in one of the secret names: any word ending in password, the
      // others after "_" or "-" or alone (aws_secret_access_key, x-api-key,
      // not mytoken). The run is read once: (*SKIP) moves past it, since
      // every start inside it ends at the same place. A JSON or dictionary
      // key keeps its closing quote before a quoted value (not near "SECRET":
      // syntax error); "=>" is a named argument; ''x'' and ""x"" are values
      // quoted inside a quoted text. A mask before closing brackets is a quoted
      // value masked before (f(password=***)), so a second pass keeps them;
      // a JSON member's value masked before keeps its quotes, so the JSON
      // stays JSON ({"password":"***"}); with `keep_masked`, kept_masked. A
      // quoted value keeps its prefix or charset introducer (U&'', _latin1''),
      // and a cast (pwd::text) is no pair.
      {R"((?i)\b(?!(?<=\(using\s)password:\s*+(?:yes|no)\)))"
       R"(([\w\-]++(*SKIP))" +
           secret_name +
           R"()((?:["'](?=\s*+[=:]\s*+["'])|)\s*+(?:=>|:=|=|:(?!:))\s*+))"
           "(?!(?:(?<=\":)|(?<=\": ))\"\\*\\*\\*\")" +
           no_mask_after + placeholder_value + masked_expression + subquery_value +
           R"re((?|('')[^'\n]*+('')|("")[^"\n]*+("")|((?:[ne]|u&|_[a-z0-9]++\h*+)?")[^"]*+(")|((?:[nexb]|u&|_[a-z0-9]++\h*+)?')[^']*+('))re"
           R"re(|()\*\*\*(?=[)\]}]++(?:[\s;&,'"]|\z))())re"
           R"(|())" +
           (keep_masked ? kept_masked : std::string()) +
           R"((?:[^\s;&,'"]++|['"](?![\s;&,)\]}:|+]|\z))++()))",
       "$1$2$3{}$4",
       {},
       // Every secret name holds one of these: a text without any is not
       // searched word by word.
       {"pass", "pwd", "secret", "token", "key", "auth", "identity_value"},
       // A name that only tells of a credential (has_api_key = 1,
       // must_change_password = true) is given no secret.
       describes_credential},
      // PASSWORD 'x', IDENTIFIED BY 'x'.
      {R"((?i)\b(password|identified\s++by)(\s++)(?=(['"])))" + unmasked + not_empty +
           no_mask_after + "(?:" + sq + R"(|"[^"]*+"))",
       "$1$2$3{}$3",
       {}},
      // MySQL and MariaDB: IDENTIFIED WITH|VIA plugin BY|AS|USING 'x', where AS
      // and USING take the stored hash.
      {R"((?i)\b(identified\s++(?:with|via)\s++)" + plugin + R"(\s++(?:by|as|using))(\s*+)()" +
           mysql_value + ")",
       "$1$2$4{}$4",
       {}},
      // MariaDB: the further plugins of IDENTIFIED VIA a OR b USING 'x'.
      {R"((?i)\b(or\s++)" + plugin + R"(\s++using)(\s*+)()" + mysql_value + ")", "$1$2$4{}$4", {}},
      // MySQL: SET PASSWORD [FOR account] = 'x'.
      {R"((?i)\b(set\s++password(?:\s++for\s++)" + account + R"()?\s*+=\s*+)()" + mysql_value + ")",
       "$1$3{}$3",
       {}},
      // MySQL and MariaDB: PASSWORD('x'), OLD_PASSWORD('x').
      {R"((?i)\b((?:old_)?password\s*+\(\s*+)()" + mysql_value + ")", "$1$3{}$3", {}},
      // MySQL and MariaDB replication: MASTER_PASSWORD = 'x', SOURCE_PASSWORD = 'x'.
      {R"((?i)\b((?:master|source)_password\s*+=\s*+)()" + mysql_value + ")", "$1$3{}$3", {}},
      // PostgreSQL: PASSWORD 'x', E'x' or U&'x', also with no blank or with
      // comments before the value (and IDENTIFIED BY 'x' the same way).
      {"(?i)(" + pg_password + R"(|\bidentified\s++by\b)()" + gap + ")((?:e|u&)?+)" + unmasked +
           not_empty + no_mask_after + "(?:" + sq_esc + "|" + sq + ")",
       "$1$2$3'{}'",
       {}},
      // PostgreSQL dollar quoting: PASSWORD $$x$$, PASSWORD $tag$x$tag$. Tags
      // are case-sensitive, so the closing tag is compared without (?i). The
      // body stops where another PASSWORD opens a dollar quote of another tag,
      // so a tag that never closes is not looked for past the next one.
      {"(?i)(" + pg_password + ")(" + gap +
           R"()(\$((?:(?:[a-z_]|[^\x00-\x7f])(?:[a-z0-9_]|[^\x00-\x7f])*+)?)\$))"
           R"((?:[^$p]++|\$(?!(?-i:\4)\$)|p(?!assword)" +
           gap + R"(\$(?!(?-i:\4)\$)))*+\$(?-i:\4)\$)",
       "$1$2$3{}$3",
       {}},
      // Redis: a line AUTH secret or AUTH user secret. In lower case only at
      // a line's start: "auth" elsewhere is common prose ("auth failed").
      {R"(((?<![^\n])(?i:auth))(\h++)(?:()" + redis_arg + R"()(\h++))?)" + redis_arg +
           R"((?=\h*+(?:\r|\n|\z)))",
       "$1$2$3$4{}",
       {}},
      // Further into a line in capitals only, its password ending the line
      // (then AUTH pw). A quote that closes after it is no part of it: the
      // words of a quoted AUTH end where that closes (read with the
      // statements).
      {R"(((?<=[^\S\n])AUTH)(\h++)(?:()" + redis_arg + R"()(\h++))?)" + redis_tail_arg +
           R"((?=(?:\$\$|\$[A-Za-z_]\w*+\$|\*/)?+\h*+(?:\r|\n|\z)))",
       "$1$2$3$4{}",
       {}},
      // A private key block between its markers (PEM, OpenSSH, PGP), with
      // real or escaped line breaks; one cut short to the end of the text.
      // The body holds no "-----END ... PRIVATE KEY", so a certificate's end
      // inside it does not close it.
      {R"((-----BEGIN (?:[A-Z0-9]++ ){0,3}PRIVATE KEY(?: BLOCK)?+-----))"
       R"((?:[^\-]++|-(?!----END (?:[A-Z0-9]++ ){0,3}PRIVATE KEY))*+)"
       R"((-----END (?:[A-Z0-9]++ ){0,3}PRIVATE KEY(?: BLOCK)?+-----|\z))",
       "$1{}$2", "PRIVATE KEY"},
  };
}

enum class PieceKind { literal, group, mask };

struct Piece {
  PieceKind kind;
  std::string text;
  int group = 0;
};

std::vector<Piece> parse_template(std::string_view replacement) {
  std::vector<Piece> pieces;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) pieces.push_back({PieceKind::literal, std::move(literal)});
    literal.clear();
  };
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '1' &&
        replacement[i + 1] <= '9') {
      flush();
      pieces.push_back({PieceKind::group, {}, replacement[i + 1] - '0'});
      ++i;
    } else if (c == '{' && i + 1 < replacement.size() && replacement[i + 1] == '}') {
      flush();
      pieces.push_back({PieceKind::mask, {}});
      ++i;
    } else {
      literal.push_back(c);
    }
  }
  flush();
  return pieces;
}

struct Rule {
  // JIT code, searched with PCRE2's start-of-match optimisations; null where
  // JIT is not available.
  pcre2_code* jit = nullptr;
  // Interpreter code without those optimisations: for a caseless first or
  // required letter they scan to the end of the text on every call, which
  // makes a text with many matches quadratic.
  pcre2_code* plain = nullptr;
  std::vector<Piece> replacement;
  std::string required;
  std::vector<std::string_view> required_any;
  std::array<bool, 256> required_first{};  // first letters of required_any, either case
  bool (*keeps)(std::string_view group) = nullptr;
};

// The compiled rules of one matching mode. Immutable after construction and
// shared by every thread; pcre2_match only reads the code and the context.
class RuleSet {
 public:
  explicit RuleSet(bool utf, bool keep_masked = false) : utf_(utf) {
    context_ = pcre2_match_context_create(nullptr);
    if (context_ == nullptr) die("cannot allocate a match context");
    pcre2_set_match_limit(context_, kMatchLimit);
    pcre2_set_depth_limit(context_, kDepthLimit);
    pcre2_set_heap_limit(context_, kHeapLimitKib);
    const std::uint32_t options = utf ? (PCRE2_UTF | PCRE2_UCP) : 0;
    for (auto& source : rule_sources(keep_masked)) {
      Rule rule;
      rule.plain = compile(source.pattern, options | PCRE2_NO_START_OPTIMIZE);
      rule.jit = compile(source.pattern, options);
      if (pcre2_jit_compile(rule.jit, PCRE2_JIT_COMPLETE) != 0) {
        pcre2_code_free(rule.jit);
        rule.jit = nullptr;
      }
      std::uint32_t groups = 0;
      pcre2_pattern_info(rule.plain, PCRE2_INFO_CAPTURECOUNT, &groups);
      max_groups_ = std::max(max_groups_, groups);
      rule.replacement = parse_template(source.replacement);
      rule.required = std::string(source.required);
      rule.required_any = source.required_any;
      rule.keeps = source.keeps;
      for (std::string_view f : rule.required_any) {
        const char c = f.front();
        rule.required_first[static_cast<unsigned char>(c)] = true;
        rule.required_first[static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c)] = true;
      }
      rules_.push_back(std::move(rule));
    }
  }

  ~RuleSet() {
    for (auto& rule : rules_) {
      pcre2_code_free(rule.jit);
      pcre2_code_free(rule.plain);
    }
    pcre2_match_context_free(context_);
  }

  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  std::string apply(std::string_view input) const;

 private:
  [[noreturn]] static void die(const std::string& why) {
    std::fprintf(stderr, "redact: %s\n", why.c_str());
    std::abort();
  }

  // The patterns are constants, so one that does not compile is a bug.
  static pcre2_code* compile(const std::string& pattern, std::uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &error, &offset, nullptr);
    if (code == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      die(fmt::format("masking pattern {} does not compile at {}: {}", pattern, offset,
                      reinterpret_cast<const char*>(message)));
    }
    return code;
  }

  // Rewrites `text` in place with every match of `rule`; no copy when there
  // is none.
  void apply_rule(const Rule& rule, pcre2_match_data* data, std::string& text) const;

  bool utf_;
  pcre2_match_context* context_ = nullptr;
  std::vector<Rule> rules_;
  std::uint32_t max_groups_ = 0;
};

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Length of the UTF-8 sequence that starts with `lead` (1 for anything else,
// which only happens in byte mode).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Whether `text` holds one of `fragments` (lower case) in any ASCII letter
// case: one pass over the text; `first` holds their first letters.
bool holds_any_caseless(std::string_view text, const std::vector<std::string_view>& fragments,
                        const std::array<bool, 256>& first) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!first[static_cast<unsigned char>(text[i])]) continue;
    const char c = static_cast<char>(text[i] >= 'A' && text[i] <= 'Z' ? text[i] + 32 : text[i]);
    for (std::string_view f : fragments) {
      if (f.front() != c || text.size() - i < f.size()) continue;
      std::size_t k = 1;
      while (k < f.size()) {
        const char t = text[i + k];
        if ((t >= 'A' && t <= 'Z' ? t + 32 : t) != f[k]) break;
        ++k;
      }
      if (k == f.size()) return true;
    }
  }
  return false;
}

bool is_ascii_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Where a match of a rule with `required_any` may start in an ASCII text:
// the first letter, digit or "_" of each run of name characters that holds
// a fragment, in order. The rule reads such a run whole and skips past it
// when it fails there, so no match starts anywhere else.
class RunStarts {
 public:
  RunStarts(std::string_view text, const std::vector<std::string_view>& fragments,
            const std::array<bool, 256>& first)
      : text_(text), fragments_(fragments), first_(first) {}

  // The next start at or after `from`; npos when there is none.
  std::size_t next(std::size_t from) {
    for (std::size_t i = std::max(from, scan_); i < text_.size(); ++i) {
      if (!fragment_at(i)) continue;
      std::size_t run = i;
      while (run > 0 && is_ascii_name_char(text_[run - 1])) --run;
      while (run < text_.size() && text_[run] == '-') ++run;
      std::size_t run_end = i;
      while (run_end < text_.size() && is_ascii_name_char(text_[run_end])) ++run_end;
      scan_ = run_end;  // every later fragment of this run has the same start
      if (run >= from) return run;
      i = run_end;
    }
    scan_ = text_.size();
    return std::string_view::npos;
  }

 private:
  bool fragment_at(std::size_t i) const {
    if (!first_[static_cast<unsigned char>(text_[i])]) return false;
    for (std::string_view f : fragments_) {
      if (text_.size() - i < f.size()) continue;
      std::size_t k = 0;
      while (k < f.size()) {
        const char t = text_[i + k];
        if ((t >= 'A' && t <= 'Z' ? t + 32 : t) != f[k]) break;
        ++k;
      }
      if (k == f.size()) return true;
    }
    return false;
  }

  std::string_view text_;
  const std::vector<std::string_view>& fragments_;
  const std::array<bool, 256>& first_;  // the first letters of the fragments, either case
  std::size_t scan_ = 0;
};

void RuleSet::apply_rule(const Rule& rule, pcre2_match_data* data, std::string& text) const {
  if (!rule.required.empty() && text.find(rule.required) == std::string::npos) return;
  if (!rule.required_any.empty() && !holds_any_caseless(text, rule.required_any, rule.required_first)) return;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const std::size_t length = text.size();
  // In ASCII text the rule is tried only where a match may start; where
  // letters of other scripts may be word characters it searches the text.
  std::optional<RunStarts> starts;
  if (!rule.required_any.empty() && is_ascii(text)) starts.emplace(text, rule.required_any, rule.required_first);
  std::string out;
  std::size_t copied = 0;  // text[0, copied) is in `out` already
  std::size_t offset = 0;
  bool matched = false;
  const std::uint32_t base = utf_ ? PCRE2_NO_UTF_CHECK : 0;
  const bool use_jit = rule.jit != nullptr && !g_force_interpreter.load(std::memory_order_relaxed);
  while (offset <= length) {
    std::uint32_t options = base;
    std::size_t at = offset;
    if (starts) {
      at = starts->next(offset);
      if (at == std::string_view::npos) break;
      options |= PCRE2_ANCHORED;
    }
    int rc = PCRE2_ERROR_JIT_STACKLIMIT;
    if (use_jit) rc = pcre2_match(rule.jit, subject, length, at, options, data, context_);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      rc = pcre2_match(rule.plain, subject, length, at, options, data, context_);
    }
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (!starts) break;
      offset = at + 1;
      continue;
    }
    if (!matched) {
      out.reserve(length + 16);
      matched = true;
    }
    if (rc < 0) {
      // A resource limit (or worse): the rest cannot be examined, so it is
      // not let through.
      out.append(text, copied, at - copied);
      out.append(kMask);
      copied = length;
      break;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const std::size_t start = ovector[0];
    const std::size_t end = ovector[1];
    if (rule.keeps != nullptr && rc > 1 && ovector[2] != PCRE2_UNSET &&
        rule.keeps(std::string_view(text).substr(ovector[2], ovector[3] - ovector[2]))) {
      // Read on past the group, whose every later start ends where it does.
      offset = std::max(ovector[3], at + 1);
      continue;
    }
    out.append(text, copied, start - copied);
    for (const auto& piece : rule.replacement) {
      switch (piece.kind) {
        case PieceKind::literal:
          out.append(piece.text);
          break;
        case PieceKind::mask:
          out.append(kMask);
          break;
        case PieceKind::group: {
          auto g = static_cast<std::uint32_t>(piece.group);
          if (g < static_cast<std::uint32_t>(rc) && ovector[2 * g] != PCRE2_UNSET) {
            out.append(text, ovector[2 * g], ovector[2 * g + 1] - ovector[2 * g]);
          }
          break;
        }
      }
    }
    copied = end;
    if (end > start) {
      offset = end;
    } else {
      // No rule matches empty text; this only guards the loop's progress.
      if (end >= length) break;
      std::size_t step = utf_ ? utf8_length(static_cast<unsigned char>(text[end])) : 1;
      offset = std::min(length, end + step);
    }
  }
  if (!matched) return;
  if (copied < length) out.append(text, copied, length - copied);
  text = std::move(out);
}

std::string RuleSet::apply(std::string_view input) const {
  std::string text(input);
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create(max_groups_ + 1, nullptr));
  if (data == nullptr) return std::string(kMask);
  for (const auto& rule : rules_) apply_rule(rule, data.get(), text);
  return text;
}

// Never destroyed: detached threads may still log while the process exits.
const RuleSet& utf_rules() {
  static const RuleSet& rules = *new RuleSet(true);
  return rules;
}

// Text that is not valid UTF-8 is matched byte by byte (ASCII classes and
// word boundaries), so bytes that do not decode still belong to the value
// they sit in and are masked with it.
const RuleSet& byte_rules() {
  static const RuleSet& rules = *new RuleSet(false);
  return rules;
}

// The same for a statement whose own secrets are masked already.
const RuleSet& kept_mask_utf_rules() {
  static const RuleSet& rules = *new RuleSet(true, true);
  return rules;
}
const RuleSet& kept_mask_byte_rules() {
  static const RuleSet& rules = *new RuleSet(false, true);
  return rules;
}

}  // namespace

namespace {

// Credentials of HTTP requests that a reply may echo: the value of an
// Authorization header (a proxy's 401 page, a realm's reason, a gateway's
// dump of its environment), a scheme's token, and a saved secret in the
// spellings a server or page turns it into.

// The value of a base64 symbol in either alphabet; -1 for any other byte.
// A table: it is read for every byte of every reading.
constexpr std::array<std::int8_t, 256> kBase64Symbols = [] {
  std::array<std::int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '+' || c == '-') value = 62;
    if (c == '/' || c == '_') value = 63;
    table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(value);
  }
  return table;
}();

inline int base64_symbol(char c) { return kBase64Symbols[static_cast<unsigned char>(c)]; }

// A hexadecimal digit's value, -1 for any other byte: url::hex_digit_value
// as a table, since the readings look every byte of a text up in it.
constexpr std::array<std::int8_t, 256> kHexDigits = [] {
  std::array<std::int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                                                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                                         : -1);
  }
  return table;
}();

inline int hex_digit(char c) { return kHexDigits[static_cast<unsigned char>(c)]; }

// The byte a percent escape of "+", "/" or "=" at `at` stands for (a token
// quoted in a URL); 0 for anything else.
char escaped_sign(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size() || text[at] != '%') return 0;
  const char high = text[at + 1];
  const char low = sql_text::ascii_upper(text[at + 2]);
  if (high == '2' && low == 'B') return '+';
  if (high == '2' && low == 'F') return '/';
  if (high == '3' && low == 'D') return '=';
  return 0;
}

// A run of base64 symbols and its padding.
struct Base64Run {
  std::size_t end = 0;  // after the padding
  std::vector<int> symbols;
  std::size_t count = 0;  // of the symbols, kept or not
};

// Reads into `run`, whose symbols' storage is kept from one run to the next;
// without `keep` only the run's end and count, which is all a run too short
// to hold a secret needs.
void read_base64_run(std::string_view text, std::size_t at, Base64Run& run, bool keep = true) {
  run.symbols.clear();
  run.count = 0;
  std::size_t i = at;
  while (i < text.size()) {
    if (const int value = base64_symbol(text[i]); value >= 0) {
      if (keep) run.symbols.push_back(value);
      ++run.count;
      ++i;
    } else if (const char sign = escaped_sign(text, i); sign == '+' || sign == '/') {
      if (keep) run.symbols.push_back(base64_symbol(sign));
      ++run.count;
      i += 3;
    } else {
      break;
    }
  }
  for (int pad = 0; pad < 2 && i < text.size(); ++pad) {
    if (text[i] == '=') {
      ++i;
    } else if (escaped_sign(text, i) == '=') {
      i += 3;
    } else {
      break;
    }
  }
  run.end = i;
}

Base64Run base64_run(std::string_view text, std::size_t at) {
  Base64Run run;
  read_base64_run(text, at, run);
  return run;
}

// The bytes of `symbols` from the `shift`-th on; bits short of a byte at the
// end are left out.
void read_base64_bytes(const std::vector<int>& symbols, std::size_t shift, std::string& out) {
  out.clear();
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t k = shift; k < symbols.size(); ++k) {
    bits = (bits << 6) | static_cast<std::uint32_t>(symbols[k]);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
}

std::string base64_bytes(const std::vector<int>& symbols, std::size_t shift) {
  std::string out;
  read_base64_bytes(symbols, shift, out);
  return out;
}

// Where "user:password" (or an API key's "id:key") sits in printable text
// decoded from base64: the colon's place, npos for anything else.
std::size_t pair_colon(std::string_view decoded) {
  if (!is_valid_utf8(decoded)) return std::string_view::npos;
  for (const char c : decoded) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::string_view::npos;
  }
  const std::size_t colon = decoded.find(':');
  return colon == 0 ? std::string_view::npos : colon;
}

// The length of the blank at `at`: a space, a tab, or one of Unicode's
// spaces in UTF-8 (no-break, the typographic ones, the ideographic); 0 for
// anything else.
std::size_t blank_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  if (text[at] == ' ' || text[at] == '\t') return 1;
  if (static_cast<unsigned char>(text[at]) < 0xC2) return 0;
  const std::string_view rest = text.substr(at);
  if (rest.starts_with("\xC2\xA0")) return 2;
  if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80') {
    const auto third = static_cast<unsigned char>(rest[2]);
    if (third <= 0x8A || third == 0xAF) return 3;
  }
  if (rest.starts_with("\xE2\x81\x9F") || rest.starts_with("\xE3\x80\x80")) return 3;
  return 0;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (const std::size_t length = blank_length(text, at)) at += length;
  return at;
}

// The end of a header's value: a blank, a quote, a bracket or a separator
// of the text around it.
std::size_t value_end(std::string_view text, std::size_t at) {
  static constexpr std::string_view kEnds = " \t\r\n\"'\\`[](){}<>,;&";
  while (at < text.size() && kEnds.find(text[at]) == std::string_view::npos) ++at;
  return at;
}

// The end of a scheme's token (token68: base64 of either alphabet, "." and
// "~", then padding); a sentence's closing dot is left out.
std::size_t token68_end(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size()) {
    const std::size_t next = base64_run(text, end).end;
    if (next > end) {
      end = next;
      if (text[end - 1] == '=' || (end >= 3 && escaped_sign(text, end - 3) == '=')) break;
    } else if (text[end] == '.' || text[end] == '~') {
      ++end;
    } else {
      break;
    }
  }
  while (end > at && text[end - 1] == '.') --end;
  return end;
}

// Whether the token that ends at `end` (its last byte being the "=" read as
// padding) is the name of a challenge's parameter (realm="security",
// realm=x) rather than a credential with padding.
bool is_parameter_name(std::string_view text, std::size_t end) {
  if (end == 0 || text[end - 1] != '=' || end >= text.size()) return false;
  const char next = text[end];
  if (sql_text::is_letter(static_cast<unsigned char>(next)) || sql_text::is_digit(static_cast<unsigned char>(next))) {
    return true;
  }
  return next == '"' && end + 1 < text.size() && value_end(text, end + 1) > end + 1;
}

// A token that reads as a credential where nothing else says it is one: the
// base64 of a pair, or a long run that is no plain word.
bool looks_like_credential(std::string_view token) {
  const Base64Run run = base64_run(token, 0);
  if (run.end == token.size() && run.symbols.size() >= 4 &&
      pair_colon(base64_bytes(run.symbols, 0)) != std::string_view::npos) {
    return true;
  }
  if (token.size() < 16) return false;
  bool lower = false;
  bool upper = false;
  for (const char c : token) {
    const auto b = static_cast<unsigned char>(c);
    if (!sql_text::is_letter(b)) return true;
    (b >= 'a' ? lower : upper) = true;
  }
  return lower && upper;
}

// Where `word` (lower case) stands in `text` in any letter case, from `from`.
std::size_t find_caseless(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && (text[i + k] | 0x20) == word[k]) ++k;
    if (k == word.size()) return i;
  }
  return std::string_view::npos;
}

bool is_scheme(std::string_view word) {
  for (std::string_view scheme :
       {"BASIC", "BEARER", "APIKEY", "DIGEST", "NEGOTIATE", "NTLM", "TOKEN", "SNOWFLAKE"}) {
    if (sql_text::iequals(word, scheme)) return true;
  }
  return false;
}

// The end of an auth parameter's quoted value at `at` (Token="x", with the
// quote escaped or not: a header quoted in JSON); npos when `at` starts no
// name="value".
std::size_t quoted_parameter_end(std::string_view text, std::size_t at, std::size_t& value) {
  std::size_t i = at;
  while (i < text.size() && sql_text::is_letter(static_cast<unsigned char>(text[i]))) ++i;
  if (i == at || i >= text.size() || text[i] != '=') return std::string_view::npos;
  ++i;
  while (i < text.size() && text[i] == '\\') ++i;
  if (i >= text.size() || text[i] != '"') return std::string_view::npos;
  value = i + 1;
  std::size_t end = value;
  while (end < text.size() && text[end] != '"' && text[end] != '\\' && text[end] != '\r' && text[end] != '\n') ++end;
  return end;
}

// Whether `token` is a placeholder a format fills at run time (%, %s, %L,
// %1$s, {}, {0}, ?, $1): the value is its argument, masked where it is
// given, and the placeholder stays.
bool is_placeholder(std::string_view token) {
  if (token == "%" || token == "?" || token == "{}") return true;
  const auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (token.size() >= 2 && token.front() == '$') return digits(token.substr(1));
  if (token.size() >= 3 && token.front() == '{' && token.back() == '}') return digits(token.substr(1, token.size() - 2));
  if (token.size() < 2 || token.front() != '%' || !sql_text::is_letter(static_cast<unsigned char>(token.back()))) {
    return false;
  }
  token = token.substr(1, token.size() - 2);
  if (token.empty()) return true;
  return token.back() == '$' && digits(token.substr(0, token.size() - 1));
}

// The value of every Authorization header the text quotes, in any letter
// case and spelling of the name (Proxy-Authorization, HTTP_AUTHORIZATION, a
// JSON key, escaped or not) and after ":", "=" or "=>".
void header_values(std::string_view text, TextRanges& out) {
  constexpr std::string_view kName = "authorization";
  for (std::size_t at = find_caseless(text, kName, 0); at != std::string_view::npos;
       at = find_caseless(text, kName, at + kName.size())) {
    std::size_t i = at + kName.size();
    while (i < text.size() && text[i] == '\\') ++i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    i = skip_blanks(text, i);
    if (i >= text.size() || (text[i] != ':' && text[i] != '=')) continue;
    ++i;
    if (i < text.size() && text[i] == '>') ++i;
    i = skip_blanks(text, i);
    if (i < text.size() && text[i] == '[') i = skip_blanks(text, i + 1);
    while (i < text.size() && text[i] == '\\') ++i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    i = skip_blanks(text, i);
    std::size_t word = i;
    while (word < text.size() && (sql_text::is_letter(static_cast<unsigned char>(text[word])) || text[word] == '-')) ++word;
    if (word > i && blank_length(text, word) > 0 && is_scheme(text.substr(i, word - i))) {
      const std::size_t value = skip_blanks(text, word);
      std::size_t quoted = 0;
      if (const std::size_t end = quoted_parameter_end(text, value, quoted); end != std::string_view::npos) {
        if (end > quoted) out.emplace_back(quoted, end);
        continue;
      }
      const std::size_t end = value_end(text, value);
      if (end > value && !is_placeholder(text.substr(value, end - value))) out.emplace_back(value, end);
      continue;
    }
    const std::size_t end = value_end(text, i);
    if (end > i && looks_like_credential(text.substr(i, end - i))) out.emplace_back(i, end);
  }
}

// The token after a scheme word wherever it stands: any after Bearer, one
// that reads as a credential after ApiKey, base64 of a pair after Basic.
void scheme_tokens(std::string_view text, TextRanges& out) {
  for (std::string_view scheme : {"bearer", "apikey", "basic"}) {
    for (std::size_t at = find_caseless(text, scheme, 0); at != std::string_view::npos;
         at = find_caseless(text, scheme, at + scheme.size())) {
      const std::size_t after = at + scheme.size();
      if (at > 0 && (sql_text::is_letter(static_cast<unsigned char>(text[at - 1])) ||
                     sql_text::is_digit(static_cast<unsigned char>(text[at - 1])))) {
        continue;
      }
      if (blank_length(text, after) == 0) continue;
      const std::size_t value = skip_blanks(text, after);
      const std::size_t end = token68_end(text, value);
      if (end == value || is_parameter_name(text, end)) continue;
      const std::string_view token = text.substr(value, end - value);
      if (is_placeholder(text.substr(value, value_end(text, value) - value))) continue;
      // After Bearer outside a header, a word of lower-case letters that a
      // sentence goes on after is prose (bearer tokens are not accepted).
      const bool prose = scheme == "bearer" && !token.empty() && !is_scheme(token) &&
                         std::all_of(token.begin(), token.end(), [](char c) { return c >= 'a' && c <= 'z'; }) &&
                         blank_length(text, end) > 0 && skip_blanks(text, end) < text.size() &&
                         sql_text::is_letter(static_cast<unsigned char>(text[skip_blanks(text, end)]));
      if (prose) continue;
      const bool masked = scheme == "bearer" || (scheme == "apikey" && looks_like_credential(token)) ||
                          (scheme == "basic" && base64_run(token, 0).end == token.size() &&
                           pair_colon(base64_bytes(base64_run(token, 0).symbols, 0)) != std::string_view::npos);
      if (!masked) continue;
      out.emplace_back(value, end);
      // A token is never a scheme word of its own (bearer bearer).
      at = end - scheme.size();
    }
  }
}

// The fewest symbols of what only a secret decides of its base64 that a
// piece of a token cut in two must hold to be masked.
constexpr std::size_t kLeastSecretPiece = 5;
// Longer secrets are not looked for in pieces: the search is quadratic in
// the secret's size.
constexpr std::size_t kLongestPiecedSecret = 256;

// The symbols (their values, either alphabet alike) that only `secret`
// decides of its base64, at each of the three places it may start in a
// group ("user:" before it).
std::vector<std::vector<int>> secret_symbol_cores(std::span<const std::string> secrets) {
  std::vector<std::vector<int>> cores;
  for (const std::string& secret : secrets) {
    if (secret.size() < 6 || secret.size() > kLongestPiecedSecret) continue;
    for (std::size_t offset = 0; offset < 3; ++offset) {
      const std::string encoded = base64_encode(std::string(offset, '\0') + secret);
      const std::size_t first = (offset * 8 + 5) / 6;
      const std::size_t last = ((offset + secret.size()) * 8) / 6;
      if (last <= first || last - first <= kLeastSecretPiece) continue;
      std::vector<int> core;
      for (std::size_t k = first; k < last; ++k) core.push_back(base64_symbol(encoded[k]));
      cores.push_back(std::move(core));
    }
  }
  return cores;
}

// Whether `run` is one of the two pieces of a base64 token cut in two that
// holds a secret whose symbols are `core`: it ends in the core's head (the
// first piece, "user:" and the head), or it is the core's tail, with the
// symbol that holds the secret's last bits and the padding's after it (the
// second piece).
bool holds_core_piece(const std::vector<int>& run, const std::vector<int>& core) {
  const std::size_t n = core.size();
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    if (run.size() < kLeastSecretPiece + extra || run.size() - extra >= n) continue;
    if (std::equal(run.begin(), run.end() - static_cast<std::ptrdiff_t>(extra),
                   core.end() - static_cast<std::ptrdiff_t>(run.size() - extra))) {
      return true;
    }
  }
  const std::size_t from = run.size() > n ? run.size() - n + 1 : 0;
  for (std::size_t at = from; at + kLeastSecretPiece <= run.size(); ++at) {
    if (std::equal(run.begin() + static_cast<std::ptrdiff_t>(at), run.end(), core.begin())) return true;
  }
  return false;
}

// Every base64 run whose bytes, read from any of the four places a group may
// start, hold one of `secrets`: Basic of user:password, a saved API key
// without its padding or in the URL alphabet, wherever it stands; a run
// whose bytes are a text that holds such a run (a whole Authorization
// header encoded again); with `pieces`, either piece of such a run cut in
// two. Each byte is read a few times over, so linear in the text's size.
void encoded_secrets(std::string_view text, std::span<const std::string> secrets, TextRanges& out,
                     bool pieces = false, bool again = true) {
  const std::vector<std::vector<int>> cores = pieces ? secret_symbol_cores(secrets) : std::vector<std::vector<int>>();
  if (secrets.empty()) return;
  // A run whose bytes are fewer than the shortest secret's holds none, nor
  // a run that holds one: most words of a text are such runs.
  std::size_t shortest = secrets.front().size();
  for (const std::string& secret : secrets) shortest = std::min(shortest, secret.size());
  const std::size_t fewest_symbols = std::max<std::size_t>(4, (shortest * 8 + 5) / 6);
  // Fewer symbols than that, or than a piece, can hold nothing sought.
  const std::size_t fewest_read = cores.empty() ? fewest_symbols : std::min(fewest_symbols, kLeastSecretPiece);
  Base64Run run;
  std::string bytes;
  // A byte that neither is a symbol nor starts an escaped one or padding
  // ends every run before it.
  const auto breaks_runs = [&](std::size_t k) { return base64_symbol(text[k]) < 0 && text[k] != '%' && text[k] != '='; };
  for (std::size_t i = 0; i < text.size();) {
    // A run long enough to read spans fewest_read bytes at least: none
    // starts before the last such byte within that span.
    if (text.size() - i < fewest_read) break;
    std::size_t last = i + fewest_read - 1;
    while (last > i && !breaks_runs(last)) --last;
    if (breaks_runs(last)) {
      i = last + 1;
      continue;
    }
    if (base64_symbol(text[i]) < 0 && text[i] != '%') {
      ++i;
      continue;
    }
    read_base64_run(text, i, run, false);
    if (run.end == i) {
      ++i;
      continue;
    }
    if (run.count < fewest_read) {
      i = run.end;
      continue;
    }
    read_base64_run(text, i, run);
    bool holds = false;
    for (std::size_t shift = 0; shift < 4 && !holds && shift + fewest_symbols <= run.symbols.size(); ++shift) {
      read_base64_bytes(run.symbols, shift, bytes);
      for (const std::string& secret : secrets) holds = holds || bytes.find(secret) != std::string::npos;
      if (!holds && again && bytes.size() >= 8) {
        TextRanges inner;
        encoded_secrets(bytes, secrets, inner, false, false);
        holds = !inner.empty();
      }
    }
    for (std::size_t k = 0; k < cores.size() && !holds; ++k) holds = holds_core_piece(run.symbols, cores[k]);
    if (holds) out.emplace_back(i, run.end);
    i = run.end;
  }
}

// `text` with the characters of an HTML page's entities for `"`, `'`, `&`,
// `<` and `>` in each spelling a page may use.
std::vector<std::string> html_forms(std::string_view text) {
  std::vector<std::string> out;
  if (text.find_first_of("\"'&<>") == std::string_view::npos) return out;
  for (std::string_view quote : {"&quot;", "&#34;", "&#x22;"}) {
    for (std::string_view apostrophe : {"&#39;", "&#x27;", "&apos;"}) {
      std::string form;
      for (const char c : text) {
        switch (c) {
          case '"': form += quote; break;
          case '\'': form += apostrophe; break;
          case '&': form += "&amp;"; break;
          case '<': form += "&lt;"; break;
          case '>': form += "&gt;"; break;
          default: form += c;
        }
      }
      if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
    }
  }
  return out;
}

// `text` as a JSON string holds it, when that differs.
std::optional<std::string> json_form(std::string_view text) {
  std::string quoted;
  json::append_quoted(quoted, text);
  std::string form = quoted.substr(1, quoted.size() - 2);
  if (form == text) return std::nullopt;
  return form;
}

// Each secret of at least 3 bytes and what a reply may show of it: the
// bytes a client sends for it (sent_forms), and for an API key (base64 of
// id:key) its decoded pair and its key, the id being no secret.
std::vector<std::string> secret_values(std::span<const std::string> secrets) {
  std::vector<std::string> out;
  const auto add = [&](std::string value) {
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
  };
  for (const std::string& secret : secrets) {
    if (secret.size() < 3) continue;
    add(secret);
    for (std::string& form : sent_forms(secret)) {
      if (form.size() >= 3) add(std::move(form));
    }
    const Base64Run run = base64_run(secret, 0);
    if (run.end != secret.size() || run.symbols.size() < 4) continue;
    const std::string decoded = base64_bytes(run.symbols, 0);
    const std::size_t colon = pair_colon(decoded);
    if (colon == std::string::npos || decoded.size() - colon - 1 < 3) continue;
    add(decoded);
    add(decoded.substr(colon + 1));
  }
  return out;
}

}  // namespace

std::string mask_http_credentials(std::string_view text) {
  TextRanges ranges;
  header_values(text, ranges);
  scheme_tokens(text, ranges);
  if (ranges.empty()) return std::string(text);
  return with_ranges_masked(text, merged_ranges(std::move(ranges)));
}

void TEST_redact_force_interpreter(bool on) {
  g_force_interpreter.store(on, std::memory_order_relaxed);
}

void TEST_redact_whole_readings(bool on) { g_whole_readings.store(on, std::memory_order_relaxed); }

namespace {

// How a client program takes its password on its command line.
enum class ClientArgs : std::uint8_t {
  mysql,   // -pSECRET, --password=SECRET (and --pass=…); --password SECRET read as one too
  redis,   // -a SECRET, --pass SECRET
  oracle,  // user/SECRET@db as its first word
  mssql,   // -P SECRET, -PSECRET
  mongo,   // -p SECRET, --password SECRET, --password=SECRET
  long_only,  // --password SECRET, --password=SECRET
  vertica,    // -w SECRET
};

std::optional<ClientArgs> client_of(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  std::string name(slash == std::string_view::npos ? word : word.substr(slash + 1));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  static const std::pair<std::string_view, ClientArgs> kClients[] = {
      {"mysql", ClientArgs::mysql},          {"mariadb", ClientArgs::mysql},
      {"mysqldump", ClientArgs::mysql},      {"mariadb-dump", ClientArgs::mysql},
      {"mysqladmin", ClientArgs::mysql},     {"mariadb-admin", ClientArgs::mysql},
      {"mysqlimport", ClientArgs::mysql},    {"mariadb-import", ClientArgs::mysql},
      {"mysqlshow", ClientArgs::mysql},      {"mariadb-show", ClientArgs::mysql},
      {"mysqlcheck", ClientArgs::mysql},     {"mariadb-check", ClientArgs::mysql},
      {"mysqlpump", ClientArgs::mysql},      {"mysqlsh", ClientArgs::mysql},
      {"mysqlbinlog", ClientArgs::mysql},    {"mariadb-binlog", ClientArgs::mysql},
      {"redis-cli", ClientArgs::redis},      {"valkey-cli", ClientArgs::redis},
      {"keydb-cli", ClientArgs::redis},      {"sqlplus", ClientArgs::oracle},
      {"sqlcmd", ClientArgs::mssql},         {"bcp", ClientArgs::mssql},
      {"mongosh", ClientArgs::mongo},        {"mongo", ClientArgs::mongo},
      {"mongodump", ClientArgs::mongo},      {"mongorestore", ClientArgs::mongo},
      {"mongoexport", ClientArgs::mongo},    {"mongoimport", ClientArgs::mongo},
      {"cqlsh", ClientArgs::mongo},          {"clickhouse-client", ClientArgs::long_only},
      {"vsql", ClientArgs::vertica},
  };
  for (const auto& [program, args] : kClients) {
    if (name == program) return args;
  }
  return std::nullopt;
}

struct Word {
  std::size_t begin;
  std::size_t end;
};

// The words of one shell line, a quoted stretch kept inside its word.
std::vector<Word> shell_words(std::string_view line) {
  std::vector<Word> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size()) break;
    const std::size_t begin = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
      if (line[at] == '\'' || line[at] == '"') {
        const char quote = line[at];
        ++at;
        while (at < line.size() && line[at] != quote) at += (quote == '"' && line[at] == '\\') ? 2 : 1;
        at = std::min(line.size(), at + 1);
      } else {
        ++at;
      }
    }
    words.push_back({begin, at});
  }
  return words;
}

bool ends_the_command(std::string_view word) {
  return word == ";" || word == "|" || word == "||" || word == "&&" || word == "&" || word.starts_with('|') ||
         word.starts_with(';');
}

// The value range of `word` from `from` on, inside its quotes where it is
// quoted whole, and before a `;` that ends the command.
void add_value(std::string_view line, Word word, std::size_t from, TextRanges& out) {
  std::size_t begin = word.begin + from;
  std::size_t end = word.end;
  if (end > begin && line[end - 1] == ';') --end;
  if (end - begin >= 2 && (line[begin] == '\'' || line[begin] == '"') && line[end - 1] == line[begin]) {
    ++begin;
    --end;
  }
  if (end > begin) out.push_back({begin, end});
}

// --password=x and --pass=x (a prefix of --password the client reads as it).
std::optional<std::size_t> long_password_value(std::string_view word) {
  const std::size_t equals = word.find('=');
  const std::string_view name = word.substr(0, equals);
  if (name.size() < 6 || !std::string_view("--password").starts_with(name)) return std::nullopt;
  return equals == std::string_view::npos ? std::nullopt : std::optional<std::size_t>(equals + 1);
}

bool is_long_password_flag(std::string_view word) {
  return word.size() >= 6 && std::string_view("--password").starts_with(word);
}

// The passwords client programs take as arguments on a command line quoted
// in a text (mysql -pPW, redis-cli -a PW, sqlplus u/PW@db, sqlcmd -P PW):
// the text of a statement run or of a question may hold one.
void client_command_secrets(std::string_view text, TextRanges& out) {
  for (std::size_t line_at = 0; line_at <= text.size();) {
    const std::size_t line_end = std::min(text.find('\n', line_at), text.size());
    const std::string_view line = text.substr(0, line_end);
    std::vector<Word> words = shell_words(text.substr(line_at, line_end - line_at));
    for (Word& w : words) {
      w.begin += line_at;
      w.end += line_at;
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::optional<ClientArgs> client =
          client_of(line.substr(words[i].begin, words[i].end - words[i].begin));
      if (!client) continue;
      bool first = true;
      for (std::size_t j = i + 1; j < words.size(); ++j) {
        const std::string_view word = line.substr(words[j].begin, words[j].end - words[j].begin);
        if (ends_the_command(word)) break;
        const bool has_next = j + 1 < words.size();
        const auto next_value = [&] {
          if (!has_next) return;
          const std::string_view next = line.substr(words[j + 1].begin, words[j + 1].end - words[j + 1].begin);
          if (next.starts_with('-') || ends_the_command(next)) return;
          add_value(line, words[j + 1], 0, out);
          ++j;
        };
        const bool flag = word.starts_with('-');
        if (*client != ClientArgs::oracle && *client != ClientArgs::redis && *client != ClientArgs::mssql &&
            *client != ClientArgs::vertica) {
          if (const std::optional<std::size_t> value = long_password_value(word)) {
            add_value(line, words[j], *value, out);
            continue;
          }
          if (is_long_password_flag(word)) {
            next_value();
            continue;
          }
        }
        switch (*client) {
          case ClientArgs::mysql:
            if (word.size() > 2 && word[0] == '-' && word[1] == 'p') add_value(line, words[j], 2, out);
            break;
          case ClientArgs::redis:
            if (word == "-a" || word == "--pass") next_value();
            break;
          case ClientArgs::mssql:
            if (word == "-P") next_value();
            else if (word.size() > 2 && word.starts_with("-P")) add_value(line, words[j], 2, out);
            break;
          case ClientArgs::mongo:
            if (word == "-p") next_value();
            break;
          case ClientArgs::vertica:
            if (word == "-w") next_value();
            break;
          case ClientArgs::oracle:
            if (first && !flag) {
              const std::size_t slash = word.find('/');
              if (slash != std::string_view::npos && slash > 0) {
                const std::size_t at = word.find('@', slash);
                Word secret{words[j].begin, at == std::string_view::npos ? words[j].end : words[j].begin + at};
                add_value(line, secret, slash + 1, out);
              }
            }
            break;
          case ClientArgs::long_only: break;
        }
        if (!flag) first = false;
      }
    }
    line_at = line_end + 1;
  }
}

// Where no client program is named, nothing is read word by word.
bool names_a_client(std::string_view text) {
  static constexpr std::string_view kNames[] = {"mysql", "mariadb", "redis-cli", "valkey-cli", "keydb-cli",
                                                "sqlplus", "sqlcmd", "bcp", "mongo", "cqlsh", "clickhouse-client",
                                                "vsql"};
  for (std::string_view name : kNames) {
    if (find_caseless(text, name, 0) != std::string_view::npos) return true;
  }
  return false;
}

std::string mask_client_commands(std::string text) {
  if (!names_a_client(text)) return text;
  TextRanges ranges;
  client_command_secrets(text, ranges);
  if (ranges.empty()) return text;
  return with_ranges_masked(text, merged_ranges(std::move(ranges)));
}

// A command that carries a secret where it begins its line: Redis's (in
// capitals only, since "auth" is prose), CONNECT's user/password, a client
// program's command line.
bool carries_a_secret(std::string_view word) {
  for (std::string_view command :
       {"AUTH", "HELLO", "MIGRATE", "ACL", "CONFIG", "EVAL", "EVAL_RO", "EVALSHA", "EVALSHA_RO", "FCALL", "FCALL_RO"}) {
    if (word == command) return true;
  }
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "connect" || lower == "conn" || client_of(word).has_value();
}

// Whether the words after a quoted AUTH are more than it takes, none of
// them quoted: a sentence (AUTH failed for user bob), not a password.
bool reads_as_prose(std::string_view rest) {
  std::size_t words = 0;
  for (std::size_t at = 0; at < rest.size();) {
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
    if (at == rest.size()) break;
    if (rest[at] == '"' || rest[at] == '\'') return false;
    ++words;
    while (at < rest.size() && rest[at] != ' ' && rest[at] != '\t') ++at;
  }
  return words > 2;
}

// The bodies of the stretches of `text` quoted in '', "" or `` that begin
// with such a command: those commands are read where they begin a line, and
// a sentence may quote one (I ran "AUTH pw" and it hung). A stretch that
// does not close on its line runs to the line's end.
TextRanges quoted_command_bodies(std::string_view text) {
  TextRanges out;
  if (text.find_first_of("'\"`") == std::string_view::npos) return out;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char quote = text[at];
    if (quote != '\'' && quote != '"' && quote != '`') continue;
    // An apostrophe inside a word (didn't) opens nothing.
    if (at > 0 && is_ascii_name_char(text[at - 1])) continue;
    const std::size_t line_end = std::min(text.find('\n', at), text.size());
    std::size_t word = at + 1;
    while (word < line_end && blank(text[word])) ++word;
    std::size_t word_end = word;
    while (word_end < line_end && !blank(text[word_end]) && text[word_end] != quote && text[word_end] != '\r') {
      ++word_end;
    }
    if (!carries_a_secret(text.substr(word, word_end - word))) continue;
    std::size_t close = word_end;
    while (close < line_end && text[close] != quote) close += (quote == '"' && text[close] == '\\') ? 2 : 1;
    close = std::min(close, line_end);
    if (text.substr(word, word_end - word) == "AUTH" && reads_as_prose(text.substr(word_end, close - word_end))) continue;
    std::size_t end = close;
    if (close == line_end && end > at + 1 && text[end - 1] == '\r') --end;
    out.push_back({at + 1, end});
    at = close;
  }
  return out;
}

// Each quoted command masked as a line of its own.
std::string mask_quoted_commands(std::string_view text) {
  const TextRanges bodies = quoted_command_bodies(text);
  if (bodies.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  for (const auto& [begin, end] : bodies) {
    out += text.substr(at, begin - at);
    out += redact_secrets(text.substr(begin, end - begin));
    at = end;
  }
  out += text.substr(at);
  return out;
}

// What masking each quoted command as a line of its own takes out.
std::vector<std::string> quoted_command_values(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& [begin, end] : quoted_command_bodies(text)) {
    const std::string_view body = text.substr(begin, end - begin);
    for (std::string_view value : typed_statement_secrets(body)) out.emplace_back(value);
    TextRanges ranges;
    client_command_secrets(body, ranges);
    for (const auto& [from, to] : ranges) out.emplace_back(body.substr(from, to - from));
  }
  return out;
}

}  // namespace

namespace {

bool is_base64_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' || c == '=';
}

// The length of the verifier `text` opens with as redact_secrets'
// mask_postgres_verifiers reads one, 0 where it opens with none.
std::size_t verifier_length(std::string_view text) {
  constexpr std::string_view kScram = "SCRAM-SHA-256$";
  constexpr std::string_view kMd5 = "MD5";
  constexpr std::size_t kMd5Digits = 32;
  const auto opens_with = [&](std::string_view prefix) {
    return text.size() >= prefix.size() && sql_text::iequals(text.substr(0, prefix.size()), prefix);
  };
  std::size_t at = 0;
  // Advances past a run of `accepted` and then `then` (none: the end);
  // false where the run is empty or `then` is missing.
  const auto run = [&](auto accepted, std::optional<char> then) {
    const std::size_t begin = at;
    while (at < text.size() && accepted(text[at])) ++at;
    if (at == begin) return false;
    if (!then) return true;
    if (at == text.size() || text[at] != *then) return false;
    ++at;
    return true;
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (opens_with(kScram)) {
    at = kScram.size();
    if (run(digit, ':') && run(is_base64_char, '$') && run(is_base64_char, ':') &&
        run(is_base64_char, std::nullopt)) {
      return at;
    }
    return 0;
  }
  if (!opens_with(kMd5)) return 0;
  at = kMd5.size();
  while (at < text.size() && at - kMd5.size() < kMd5Digits &&
         std::isxdigit(static_cast<unsigned char>(text[at])) != 0) {
    ++at;
  }
  const bool whole = at - kMd5.size() == kMd5Digits &&
                     (at == text.size() || std::isalnum(static_cast<unsigned char>(text[at])) == 0);
  return whole ? at : 0;
}

// The length of the head of a verifier that `text` opens with, cut where a
// server's echo of a value ends (Failing row contains (SCRAM-SHA-256$4096:
// salt$key...)), its dots included; 0 where it opens with none.
std::size_t cut_verifier_length(std::string_view text) {
  constexpr std::string_view kScram = "SCRAM-SHA-256$";
  constexpr std::string_view kMd5 = "MD5";
  constexpr std::string_view kCut = "...";
  const auto opens_with = [&](std::string_view prefix) {
    return text.size() >= prefix.size() && sql_text::iequals(text.substr(0, prefix.size()), prefix);
  };
  std::size_t at = 0;
  if (opens_with(kScram)) {
    at = kScram.size();
    // The dots stand where a base64 run does, so they end it.
    while (at < text.size() && !text.substr(at).starts_with(kCut) &&
           (is_base64_char(text[at]) || text[at] == ':' || text[at] == '$')) {
      ++at;
    }
  } else if (opens_with(kMd5)) {
    at = kMd5.size();
    while (at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])) != 0) ++at;
  } else {
    return 0;
  }
  const std::size_t head = opens_with(kScram) ? kScram.size() : kMd5.size();
  if (at == head || !text.substr(at).starts_with(kCut)) return 0;
  return at + kCut.size();
}

// The stretches of `text` that are verifiers, whole or cut, in order.
std::vector<std::pair<std::size_t, std::size_t>> verifier_stretches(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = sql_text::ascii_upper(text[at]);
    if (c != 'S' && c != 'M') continue;
    std::size_t length = verifier_length(text.substr(at));
    if (length == 0) length = cut_verifier_length(text.substr(at));
    if (length != 0) {
      out.emplace_back(at, at + length);
      at += length - 1;
    }
  }
  return out;
}

}  // namespace

std::string mask_postgres_verifiers(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> stretches = verifier_stretches(text);
  // reverse(verifier) read back: its stretches, found in the reversed
  // text, are the same bytes of this one.
  const auto holds = [text](std::string_view upper) {
    return std::search(text.begin(), text.end(), upper.begin(), upper.end(),
                       [](char a, char b) { return sql_text::ascii_upper(a) == b; }) != text.end();
  };
  if (holds("652-AHS-MARCS") || holds("5DM")) {
    const std::string reversed(text.rbegin(), text.rend());
    for (const auto& [begin, end] : verifier_stretches(reversed))
      stretches.emplace_back(text.size() - end, text.size() - begin);
    std::sort(stretches.begin(), stretches.end());
  }
  if (stretches.empty()) return std::string(text);
  std::string out;
  std::size_t copied = 0;
  for (const auto& [begin, end] : stretches) {
    if (end <= copied) continue;
    out.append(text, copied, std::max(begin, copied) - copied);
    out.append(kMask);
    copied = end;
  }
  out.append(text, copied);
  return out;
}

namespace {

// The end of the quoted stretch whose opening `quote` stands at `open`: its
// closing quote (a doubled one is part of the body), or the text's end.
std::size_t quoted_end(std::string_view text, std::size_t open, std::string_view quote) {
  std::size_t at = open + quote.size();
  for (;;) {
    at = text.find(quote, at);
    if (at == std::string_view::npos) return text.size();
    if (quote.size() == 1 && at + 1 < text.size() && text[at + 1] == quote[0]) {
      at += 2;
      continue;
    }
    return at;
  }
}

// The bodies of `statement`'s literals by either reading, of its quoted
// names ("x", `x`), of its dollar quotes and of its comments, [begin, end)
// each: where a value, a name or prose is written, not its code.
TextRanges quoted_bodies(std::string_view statement) {
  TextRanges out;
  TextRanges standard;
  for (const bool backslash : {false, true}) {
    for (const LiteralGroup& group : literal_groups(statement, backslash)) {
      out.insert(out.end(), group.bodies.begin(), group.bodies.end());
      if (!backslash) standard.insert(standard.end(), group.bodies.begin(), group.bodies.end());
    }
  }
  std::sort(standard.begin(), standard.end());
  auto literal = standard.begin();
  for (std::size_t at = 0; at < statement.size(); ++at) {
    while (literal != standard.end() && literal->second < at) ++literal;
    // Inside a standard literal, its quotes included.
    if (literal != standard.end() && literal->first <= at + 1) {
      at = literal->second;
      continue;
    }
    const std::string_view rest = statement.substr(at);
    // A comment's words are sent with the statement where it is not cut
    // from it (the assistant's prompts).
    if (rest.starts_with("--")) {
      const std::size_t end = std::min(statement.find('\n', at), statement.size());
      out.emplace_back(at + 2, end);
      at = end;
      continue;
    }
    if (rest.starts_with("/*")) {
      const std::size_t end = std::min(statement.find("*/", at + 2), statement.size());
      out.emplace_back(at + 2, end);
      at = end + 1;
      continue;
    }
    // MariaDB's line comment; read on as code too, since to PostgreSQL it is
    // an operator (#>>) that may open a quote on the same line.
    if (rest.front() == '#')
      out.emplace_back(at + 1, std::min(statement.find('\n', at), statement.size()));
    std::string_view quote;
    if (rest.front() == '"' || rest.front() == '`') {
      quote = rest.substr(0, 1);
    } else if (rest.front() == '$') {
      std::size_t tag = 1;
      while (tag < rest.size() &&
             (sql_text::is_letter(static_cast<unsigned char>(rest[tag])) || rest[tag] == '_' ||
              (tag > 1 && sql_text::is_digit(static_cast<unsigned char>(rest[tag]))))) {
        ++tag;
      }
      if (tag < rest.size() && rest[tag] == '$' &&
          (at == 0 || !std::isalnum(static_cast<unsigned char>(statement[at - 1]))))
        quote = rest.substr(0, tag + 1);
    }
    if (quote.empty()) continue;
    const std::size_t end = quoted_end(statement, at, quote);
    out.emplace_back(at + quote.size(), end);
    at = end + quote.size() - 1;
  }
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  const std::string verifiers = mask_postgres_verifiers(text);
  const std::string read = mask_client_commands(
      mask_http_credentials(mask_statement_secrets(mask_quoted_commands(verifiers))));
  return is_valid_utf8(read) ? utf_rules().apply(read) : byte_rules().apply(read);
}

namespace {

// redact_secrets of a statement whose own secrets were masked already (as
// typed): read again, a value masked inside its expression (UPPER(***),
// {Encrypt ***}) would be taken for a value of its own and masked whole
// with the words around it.
std::string redact_read_statement(std::string_view text) {
  const std::string read = mask_client_commands(mask_http_credentials(mask_quoted_commands(text)));
  return is_valid_utf8(read) ? kept_mask_utf_rules().apply(read)
                             : kept_mask_byte_rules().apply(read);
}

}  // namespace

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string hex_of(std::string_view bytes, bool upper) {
  std::string hex;
  for (const char c : bytes) {
    hex += upper ? fmt::format("{:02X}", static_cast<unsigned char>(c))
                 : fmt::format("{:02x}", static_cast<unsigned char>(c));
  }
  return hex;
}

// The forms a server or proxy echoes a secret in besides its own bytes:
// percent-encoded (a URL), hexadecimal, and base64, as far as only the
// secret's bytes decide it, at each of the three places a group of three
// bytes may start (an Authorization: Basic header holds base64 of
// "user:password"); and that base64 again percent-encoded or in
// hexadecimal (a header quoted in a URL or a dump of the request).
std::vector<std::string> encoded_forms(std::string_view secret) {
  std::vector<std::string> forms;
  const auto add = [&](std::string form) {
    if (form.size() >= 4 && form != secret && std::find(forms.begin(), forms.end(), form) == forms.end()) {
      forms.push_back(std::move(form));
    }
  };
  // Percent-encoded with either case of hex digits, and in hexadecimal.
  const auto add_text_forms = [&](std::string_view text) {
    const std::string percent = url::percent_encode(text);
    add(percent);
    std::string lower_percent = percent;
    for (std::size_t i = 0; i + 2 < lower_percent.size(); ++i) {
      if (lower_percent[i] != '%') continue;
      for (std::size_t j = i + 1; j <= i + 2; ++j) lower_percent[j] = lower_ascii(lower_percent[j]);
    }
    add(std::move(lower_percent));
    add(hex_of(text, false));
    add(hex_of(text, true));
  };
  add_text_forms(secret);
  for (std::size_t offset = 0; offset < 3; ++offset) {
    const std::string encoded = base64_encode(std::string(offset, '\0') + std::string(secret));
    // The symbols whose six bits all come from the secret.
    const std::size_t first = (offset * 8 + 5) / 6;
    const std::size_t last = ((offset + secret.size()) * 8) / 6;
    if (last <= first) continue;
    std::string core = encoded.substr(first, last - first);
    // Fewer symbols than that would mask a short run of any digits.
    const bool recoded = core.size() >= 4;
    add(core);
    if (recoded) add_text_forms(core);
    for (char& c : core) c = c == '+' ? '-' : c == '/' ? '_' : c;  // the URL alphabet
    add(core);
    if (recoded) add_text_forms(core);
  }
  return forms;
}

}  // namespace

std::string redact_secrets_with(std::string_view text, std::string_view secret) {
  const std::string one(secret);
  return redact_secrets_with_all(text, std::span<const std::string>(&one, 1));
}

namespace {

// The literals whose value as the server reads it (escapes resolved,
// adjacent or concatenated literals joined) holds a secret that their bytes
// as written do not: every body of such a run masked.
// Whether what stands between two literals, from the one's closing quote
// at `close` to the other's opening quote at `open`, is a comma between
// arguments (CONCAT('pa', 'ss'), with a prefix such as N or _utf8mb4).
bool comma_between(std::string_view text, std::size_t close, std::size_t open) {
  if (open <= close + 1) return false;
  const std::string_view between = text.substr(close + 1, open - close - 1);
  std::size_t k = between.find_first_not_of(" \t\r\n");
  if (k == std::string_view::npos || between[k] != ',') return false;
  k = between.find_first_not_of(" \t\r\n", k + 1);
  if (k == std::string_view::npos) return true;
  return between.substr(k).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_&") ==
         std::string_view::npos;
}

// Whether the literal whose opening quote is at `quote` is the first
// argument of CONCAT (a select list's literals, 'pa', 'ss', are not one
// value).
bool opens_concat(std::string_view text, std::size_t quote) {
  std::size_t k = quote;
  while (k > 0 && (std::isalnum(static_cast<unsigned char>(text[k - 1])) != 0 || text[k - 1] == '_')) --k;
  while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t' || text[k - 1] == '\n' || text[k - 1] == '\r')) --k;
  if (k == 0 || text[k - 1] != '(') return false;
  --k;
  while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
  if (k < 6 || !sql_text::iequals(text.substr(k - 6, 6), "CONCAT")) return false;
  return k == 6 || (std::isalnum(static_cast<unsigned char>(text[k - 7])) == 0 && text[k - 7] != '_');
}

// The function whose first argument is the literal with its opening quote at
// `quote` (a prefix such as N or _utf8mb4 before the quote), upper-cased;
// empty when it is none.
std::string call_of_first_argument(std::string_view text, std::size_t quote) {
  std::size_t k = quote;
  while (k > 0 && (std::isalnum(static_cast<unsigned char>(text[k - 1])) != 0 || text[k - 1] == '_')) --k;
  while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t' || text[k - 1] == '\n' || text[k - 1] == '\r')) --k;
  if (k == 0 || text[k - 1] != '(') return {};
  --k;
  while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
  std::size_t begin = k;
  while (begin > 0 && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) != 0 || text[begin - 1] == '_')) --begin;
  return sql_text::ascii_upper(text.substr(begin, std::min<std::size_t>(k - begin, 16)));
}

// The value a call of CONCAT_WS, FORMAT or INSERT builds from literals and
// whole numbers alone (CONCAT_WS('', 'pa', 'ss'), format('%s%s', 'pa',
// 'ss'), INSERT('paXss', 3, 1, '')), its first argument being group `g`:
// the value, and the last group among its arguments; nullopt for any other
// argument or call.
std::optional<std::pair<std::string, std::size_t>> built_call_value(std::string_view text,
                                                                    const std::vector<LiteralGroup>& groups,
                                                                    std::size_t g, const std::string& call) {
  if (call != "CONCAT_WS" && call != "FORMAT" && call != "INSERT" && call != "CONCAT") return std::nullopt;
  struct Argument {
    std::optional<std::string> text;
    long number = 0;
  };
  std::vector<Argument> arguments{{groups[g].value}};
  std::size_t last = g;
  std::size_t at = groups[g].bodies.back().second + 1;  // past the closing quote
  const auto skip = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  };
  for (std::size_t count = 0; count < 32; ++count) {
    skip();
    if (at >= text.size()) return std::nullopt;
    if (text[at] == ')') break;
    if (text[at] != ',') return std::nullopt;
    ++at;
    skip();
    if (last + 1 < groups.size() && groups[last + 1].bodies.front().first - 1 >= at) {
      const std::size_t quote = groups[last + 1].bodies.front().first - 1;
      if (text.substr(at, quote - at).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_&") ==
          std::string_view::npos) {
        ++last;
        arguments.push_back({groups[last].value});
        at = groups[last].bodies.back().second + 1;
        continue;
      }
    }
    const std::size_t digits = at;
    if (at < text.size() && text[at] == '-') ++at;
    long number = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - digits < 9) number = number * 10 + (text[at++] - '0');
    if (at == digits || (at == digits + 1 && text[digits] == '-')) return std::nullopt;
    arguments.push_back({std::nullopt, text[digits] == '-' ? -number : number});
  }
  const auto as_text = [](const Argument& a) { return a.text ? *a.text : std::to_string(a.number); };
  std::string value;
  if (call == "CONCAT") {
    for (const Argument& a : arguments) value += as_text(a);
  } else if (call == "CONCAT_WS") {
    for (std::size_t k = 1; k < arguments.size(); ++k) value += (k > 1 ? as_text(arguments[0]) : "") + as_text(arguments[k]);
  } else if (call == "FORMAT") {
    // PostgreSQL's: %s, %I and %L take the next argument (a quoted one holds
    // it whole too), %% is a percent sign.
    const std::string pattern = as_text(arguments[0]);
    std::size_t next = 1;
    for (std::size_t k = 0; k < pattern.size(); ++k) {
      if (pattern[k] != '%' || k + 1 >= pattern.size()) {
        value += pattern[k];
        continue;
      }
      const char kind = pattern[++k];
      if (kind == '%') {
        value += '%';
      } else if ((kind == 's' || kind == 'I' || kind == 'L') && next < arguments.size()) {
        value += as_text(arguments[next++]);
      } else {
        value += '%';
        value += kind;
      }
    }
  } else {
    // INSERT(text, position, length, new): characters counted from 1.
    if (arguments.size() != 4 || !arguments[0].text || arguments[1].text || arguments[2].text || !arguments[3].text) {
      return std::nullopt;
    }
    const std::string& base = *arguments[0].text;
    std::vector<std::size_t> starts;
    for (std::size_t k = 0; k < base.size(); ++k) {
      if ((static_cast<unsigned char>(base[k]) & 0xC0) != 0x80) starts.push_back(k);
    }
    const long position = arguments[1].number;
    const long length = arguments[2].number;
    if (position < 1 || position > static_cast<long>(starts.size()) || length < 0) {
      value = base;
    } else {
      const std::size_t from = starts[static_cast<std::size_t>(position - 1)];
      const std::size_t end_index = static_cast<std::size_t>(std::min<long>(position - 1 + length, static_cast<long>(starts.size())));
      const std::size_t to = end_index < starts.size() ? starts[end_index] : base.size();
      value = base.substr(0, from) + *arguments[3].text + base.substr(to);
    }
  }
  return std::pair{std::move(value), last};
}

// A saved secret shorter than this is masked only where it stands whole
// (a literal, a token between blanks or signs, a value after "=" or in
// quotes), in each spelling and encoding it is masked in. The passwords
// people save most (postgres, password, changeme, test, 1234) are eight
// characters or fewer, and as many letters within a longer word are more
// often the word's own (postgres in postgresql, test in latest) than an
// echo of the secret: masking them there takes ordinary text apart. A
// longer password is rarely part of an ordinary word, so its copies within
// words are masked too.
constexpr std::size_t kLeastMaskedWithinWords = 9;

// Whether the byte at `at` joins the word or value around it: a letter, a
// digit, "_", "-", "$" or a byte of a character past ASCII.
bool joins_word(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  return std::isalnum(c) != 0 || c == '_' || c == '-' || c == '$' || c >= 0x80;
}

// Whether [begin, end) of `text` stands whole: no word or value goes on
// past either of its ends.
bool stands_whole(std::string_view text, std::size_t begin, std::size_t end) {
  // A hexadecimal value's prefix (0xdeadbeef, \xdeadbeef) is no word.
  const bool hex_prefix = begin >= 2 && (text[begin - 1] == 'x' || text[begin - 1] == 'X') &&
                          (text[begin - 2] == '0' || text[begin - 2] == '\\') &&
                          (begin == 2 || !joins_word(text, begin - 3));
  return (begin == 0 || hex_prefix || !joins_word(text, begin - 1)) &&
         (end >= text.size() || !joins_word(text, end));
}

// Whether `value` holds `secret` as a saved secret is masked in it: anywhere
// when it is long enough, else standing whole.
bool holds_saved(std::string_view value, std::string_view secret) {
  if (secret.empty()) return false;
  for (std::size_t at = value.find(secret); at != std::string_view::npos;
       at = value.find(secret, at + 1)) {
    if (secret.size() >= kLeastMaskedWithinWords || stands_whole(value, at, at + secret.size()))
      return true;
  }
  return false;
}

// A run of chr(N) or char(N, …) calls joined by || or commas, the way SQL
// spells a text a character at a time: each character's code masked where
// the run's characters hold a secret.
void spelt_by_codes(std::string_view text, std::span<const std::string> secrets, TextRanges& out) {
  const auto call_at = [&](std::size_t at, std::size_t& end) {
    for (const std::string_view name : {"CHR(", "CHAR("}) {
      if (at + name.size() > text.size() || !sql_text::iequals(text.substr(at, name.size()), name)) continue;
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) != 0 || text[at - 1] == '_')) return false;
      end = at + name.size();
      return true;
    }
    return false;
  };
  const auto skip_blanks = [&](std::size_t k) {
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
    return k;
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::size_t k = 0;
    if ((text[at] != 'c' && text[at] != 'C') || !call_at(at, k)) continue;
    std::string value;
    TextRanges codes;
    std::size_t last = at;
    while (true) {
      // The codes of one call.
      bool closed = false;
      while (true) {
        k = skip_blanks(k);
        const std::size_t digits = k;
        unsigned code = 0;
        while (k < text.size() && text[k] >= '0' && text[k] <= '9' && k - digits < 7) code = code * 10 + (text[k++] - '0');
        if (k == digits || code == 0 || code > 0x10FFFF) break;
        append_utf8(value, static_cast<char32_t>(code));
        codes.emplace_back(digits, k);
        k = skip_blanks(k);
        if (k < text.size() && text[k] == ',') {
          ++k;
          continue;
        }
        closed = k < text.size() && text[k] == ')';
        break;
      }
      if (!closed) break;
      last = ++k;
      // The next call after || or a comma.
      std::size_t next = skip_blanks(k);
      if (text.substr(next, 2) == "||") {
        next += 2;
      } else if (next < text.size() && text[next] == ',') {
        ++next;
      } else {
        break;
      }
      next = skip_blanks(next);
      if (!call_at(next, k)) break;
    }
    for (const std::string& secret : secrets) {
      if (secret.size() < 3 || !holds_saved(value, secret)) continue;
      out.insert(out.end(), codes.begin(), codes.end());
      break;
    }
    at = std::max(at, last > 0 ? last - 1 : at);
  }
}

// The bodies of each run of `text`'s literals whose value as the server
// builds it is sought: a run joined by adjacency, || or + that `joined`
// answers true for, asked with the run and the text it spans as written;
// or the literal arguments of a CONCAT, CONCAT_WS, format or INSERT call
// whose value `built` answers true for, asked the same. CONCAT's arguments
// are joined a few at a time while the value holds at most `most` bytes.
template <class Joined, class Built>
TextRanges joined_literal_bodies(std::string_view text, Joined joined, Built built,
                                 std::size_t most) {
  TextRanges ranges;
  for (const bool backslash : {false, true}) {
    const std::vector<LiteralGroup> groups = literal_groups(text, backslash);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const LiteralGroup& group = groups[g];
      const std::size_t from = group.bodies.front().first;
      const std::string_view written = text.substr(from, group.bodies.back().second - from);
      if (joined(group, written)) {
        ranges.insert(ranges.end(), group.bodies.begin(), group.bodies.end());
        continue;
      }
      // A call that builds its value from its literal arguments.
      if (const std::string call = call_of_first_argument(text, from - 1); !call.empty()) {
        if (const auto made = built_call_value(text, groups, g, call)) {
          const auto& [value, last] = *made;
          const std::string_view spanned = text.substr(from, groups[last].bodies.back().second - from);
          if (built(value, spanned)) {
            for (std::size_t k = g; k <= last; ++k) ranges.insert(ranges.end(), groups[k].bodies.begin(), groups[k].bodies.end());
            continue;
          }
        }
      }
      // The arguments of CONCAT after it, a few at a time.
      if (!opens_concat(text, from - 1)) continue;
      std::string value = group.value;
      for (std::size_t h = g + 1; h < groups.size() && h < g + 16 && value.size() <= most; ++h) {
        if (!comma_between(text, groups[h - 1].bodies.back().second, groups[h].bodies.front().first - 1)) break;
        value += groups[h].value;
        const std::string_view spanned = text.substr(from, groups[h].bodies.back().second - from);
        if (!built(value, spanned)) continue;
        for (std::size_t k = g; k <= h; ++k) ranges.insert(ranges.end(), groups[k].bodies.begin(), groups[k].bodies.end());
        break;
      }
    }
  }
  return ranges;
}

// Whether a chr( or char( call opens at `at` of `text`, no word running
// into it.
bool opens_code_call(std::string_view text, std::size_t at) {
  for (const std::string_view name : {"CHR(", "CHAR("}) {
    if (at + name.size() <= text.size() && sql_text::iequals(text.substr(at, name.size()), name) &&
        (at == 0 ||
         (std::isalnum(static_cast<unsigned char>(text[at - 1])) == 0 && text[at - 1] != '_')))
      return true;
  }
  return false;
}

// Whether group `g` of `text` is one of `secrets` but for one or two of its
// characters at either end, and a chr() or char() call stands joined beside
// it to spell them (chr(99) || 'v-pw-1', CONCAT('pw-', CHAR(49))): the value
// the server builds is the secret. A secret of fewer than 6 characters
// leaves too little to tell from any word.
bool spells_rest_of_secret(std::string_view text, const LiteralGroup& g,
                           std::span<const std::string> secrets) {
  const std::string& value = g.value;
  bool rest = false;
  for (const std::string& secret : secrets) {
    if (secret.size() < 6 || value.size() + 2 < secret.size() || value.size() >= secret.size())
      continue;
    const std::size_t cut = secret.size() - value.size();
    for (std::size_t head = 0; head <= cut && !rest; ++head)
      rest = secret.compare(head, value.size(), value) == 0;
    if (rest) break;
  }
  if (!rest) return false;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // After the closing quote: || or a comma, then the call.
  std::size_t after = std::min(g.bodies.back().second + 1, text.size());
  while (after < text.size() && blank(text[after])) ++after;
  if (text.substr(after, 2) == "||") {
    after += 2;
  } else if (after < text.size() && text[after] == ',') {
    ++after;
  } else {
    after = std::string_view::npos;
  }
  if (after != std::string_view::npos) {
    while (after < text.size() && blank(text[after])) ++after;
    if (opens_code_call(text, after)) return true;
  }
  // Before the opening quote: a call's closing parenthesis and codes, then
  // || or a comma.
  std::size_t before = g.bodies.front().first - 1;
  while (before > 0 && blank(text[before - 1])) --before;
  if (before >= 2 && text.substr(before - 2, 2) == "||") {
    before -= 2;
  } else if (before >= 1 && text[before - 1] == ',') {
    --before;
  } else {
    return false;
  }
  while (before > 0 && blank(text[before - 1])) --before;
  if (before == 0 || text[before - 1] != ')') return false;
  --before;
  while (before > 0 && (sql_text::is_digit(static_cast<unsigned char>(text[before - 1])) ||
                        text[before - 1] == ',' || blank(text[before - 1])))
    --before;
  if (before == 0 || text[before - 1] != '(') return false;
  const std::size_t name = before - 1;
  return (name >= 3 && opens_code_call(text, name - 3)) ||
         (name >= 4 && opens_code_call(text, name - 4));
}

// The literals whose value as the server reads it (escapes resolved,
// adjacent, concatenated or CONCAT's literals joined, a quoted identifier's
// doubled quotes, a reversed literal under reverse(), base64 broken over
// lines) holds a secret that their bytes as written do not: every body of
// such a run masked; and a secret spelt by character codes (chr(80) ||
// chr(103)).
std::string mask_spelt_secrets(std::string_view text, std::span<const std::string> secrets) {
  bool any = false;
  std::size_t longest = 0;
  for (const std::string& secret : secrets) {
    any = any || secret.size() >= 3;
    longest = std::max(longest, secret.size());
  }
  if (!any) return std::string(text);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  if (find_caseless(text, "chr(", 0) != std::string_view::npos ||
      find_caseless(text, "char(", 0) != std::string_view::npos) {
    spelt_by_codes(text, secrets, ranges);
  }
  if (text.find_first_of("'\"`") == std::string_view::npos)
    return with_ranges_masked(text, merged_ranges(std::move(ranges)));
  const bool reversing = find_caseless(text, "reverse", 0) != std::string_view::npos;
  const auto holds_secret = [&](std::string_view value, std::string_view written) {
    for (const std::string& secret : secrets) {
      if (secret.size() < 3 || !holds_saved(value, secret)) continue;
      if (written.find(secret) == std::string_view::npos) return true;
    }
    return false;
  };
  const auto joined = [&](const LiteralGroup& group, std::string_view written) {
    if (holds_secret(group.value, written)) return true;
    if (reversing && holds_secret(std::string(group.value.rbegin(), group.value.rend()), written))
      return true;
    if (spells_rest_of_secret(text, group, secrets)) return true;
    if (group.value.find_first_of("\r\n") == std::string::npos) return false;
    std::string lines_joined;
    for (const char c : group.value) {
      if (c != '\r' && c != '\n') lines_joined += c;
    }
    TextRanges found;
    encoded_secrets(lines_joined, secrets, found);
    return !found.empty();
  };
  const TextRanges bodies = joined_literal_bodies(text, joined, holds_secret, 4 * longest + 64);
  ranges.insert(ranges.end(), bodies.begin(), bodies.end());
  // A quoted identifier or a back-quoted name, its quote doubled inside.
  for (const char quote : {'"', '`'}) {
    for (std::size_t at = text.find(quote); at != std::string_view::npos;) {
      std::string value;
      std::size_t k = at + 1;
      bool doubled = false;
      while (k < text.size()) {
        if (text[k] != quote) {
          value += text[k++];
        } else if (k + 1 < text.size() && text[k + 1] == quote) {
          value += quote;
          doubled = true;
          k += 2;
        } else {
          break;
        }
      }
      if (k >= text.size()) break;
      if (doubled && holds_secret(value, text.substr(at + 1, k - at - 1))) ranges.emplace_back(at + 1, k);
      at = text.find(quote, k + 1);
    }
  }
  return with_ranges_masked(text, merged_ranges(std::move(ranges)));
}

}  // namespace

namespace {

// `text` with the shapes `engine`'s accounts store a password in masked
// (mask_stored_credential_literals).
std::string stored_shapes_masked(std::string_view text, std::optional<Flavor> engine) {
  const bool postgres = engine != Flavor::mysql;
  const bool mariadb = engine != Flavor::postgres;
  std::string out = mariadb ? mariadb_hash_forms_masked(text) : std::string(text);
  return postgres ? mask_postgres_verifiers(out) : out;
}

bool holds_stored_shape(std::string_view text, std::optional<Flavor> engine) {
  return stored_shapes_masked(text, engine) != text;
}

// The stretches of `text` that spell a stored shape in hexadecimal (0x2a…,
// X'2a…', UNHEX('2a…')) or base64 (FROM_BASE64('…')): the server turns each
// into the shape. The shortest such is base64 of an md5 verifier.
TextRanges encoded_stored_shapes(std::string_view text, std::optional<Flavor> engine) {
  constexpr std::size_t kShortest = 48;
  const auto token_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' || c == '=';
  };
  TextRanges out;
  for (std::size_t at = 0; at < text.size();) {
    if (!token_char(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && token_char(text[end])) ++end;
    std::size_t begin = at;
    at = end;
    if (end - begin < kShortest) continue;
    if (text[begin] == '0' && (text[begin + 1] == 'x' || text[begin + 1] == 'X')) begin += 2;
    const std::string_view token = text.substr(begin, end - begin);
    std::string decoded;
    if (token.size() % 2 == 0 &&
        std::all_of(token.begin(), token.end(), [](char c) { return hex_digit(c) >= 0; })) {
      for (std::size_t k = 0; k < token.size(); k += 2)
        decoded += static_cast<char>(hex_digit(token[k]) * 16 + hex_digit(token[k + 1]));
    } else if (const auto bytes =
                   base64_decode(token, {.padding_optional = true, .refuse_spare_bits = false})) {
      decoded.assign(bytes->begin(), bytes->end());
    }
    if (!decoded.empty() && holds_stored_shape(decoded, engine)) out.emplace_back(begin, end);
  }
  return out;
}

// The shapes in the bodies `statement` writes a value, a name or prose in
// (quoted_bodies) and in the runs of literals it builds one from.
std::string stored_shapes_in_bodies(std::string_view statement, std::optional<Flavor> engine) {
  // A piece that holds a shape alone is masked by itself below.
  const auto joined = [&](const LiteralGroup& group, std::string_view written) {
    return holds_stored_shape(group.value, engine) && !holds_stored_shape(written, engine);
  };
  const auto built = [&](std::string_view value, std::string_view written) {
    return holds_stored_shape(value, engine) && !holds_stored_shape(written, engine);
  };
  TextRanges pieces = joined_literal_bodies(statement, joined, built, 512);
  const TextRanges encoded = encoded_stored_shapes(statement, engine);
  pieces.insert(pieces.end(), encoded.begin(), encoded.end());
  const std::string text = with_ranges_masked(statement, merged_ranges(std::move(pieces)));
  const TextRanges bodies = merged_ranges(quoted_bodies(text));
  std::string out;
  std::size_t copied = 0;
  for (const auto& [begin, end] : bodies) {
    out.append(text, copied, begin - copied);
    out += stored_shapes_masked(std::string_view(text).substr(begin, end - begin), engine);
    copied = end;
  }
  out.append(text, copied);
  return out;
}

}  // namespace

std::string mask_stored_credential_literals(std::string_view statement,
                                            std::optional<Flavor> engine) {
  if (engine == Flavor::postgres) return stored_shapes_in_bodies(statement, engine);
  // MariaDB runs what an executable comment (/*!100000 … */, /*M!…*/)
  // holds: it is read as the statement text it is, its literals joined.
  std::string out;
  std::size_t copied = 0;
  const TextRanges literals = [&] {
    TextRanges bodies;
    for (const LiteralGroup& group : literal_groups(statement, true)) {
      bodies.insert(bodies.end(), group.bodies.begin(), group.bodies.end());
    }
    return bodies;
  }();
  for (std::size_t at = statement.find("/*"); at != std::string_view::npos;
       at = statement.find("/*", at + 2)) {
    std::size_t inner = at + 2;
    if (statement.substr(inner, 1) == "M") ++inner;
    if (statement.substr(inner, 1) != "!" || inside(literals, {at, at + 2})) continue;
    ++inner;
    while (inner < statement.size() &&
           sql_text::is_digit(static_cast<unsigned char>(statement[inner])))
      ++inner;
    const std::size_t close = std::min(statement.find("*/", inner), statement.size());
    out.append(statement, copied, inner - copied);
    out += stored_shapes_in_bodies(statement.substr(inner, close - inner), engine);
    copied = close;
    at = close;
    if (close == statement.size()) break;
  }
  out.append(statement, copied);
  return stored_shapes_in_bodies(out, engine);
}

namespace {

// Whether a percent escape of a byte past ASCII is in `text`.
bool has_percent_past_ascii(std::string_view text) {
  for (std::size_t at = text.find('%'); at != std::string_view::npos && at + 2 < text.size();
       at = text.find('%', at + 1)) {
    if (hex_digit(text[at + 1]) >= 8 && hex_digit(text[at + 2]) >= 0) return true;
  }
  return false;
}

// Where each byte of a reading of a text comes from in the text, and one
// more entry: the text's size. Four bytes each, so that a reading of a long
// text costs a few times the text and not a dozen (the texts read are held
// under kMostReadBytes).
using Origins = std::vector<std::uint32_t>;
constexpr std::size_t kMostReadBytes = std::numeric_limits<std::uint32_t>::max();

// Bytes `begin` to `end` of `text` appended to a reading as they are
// written, each from its own place.
void append_as_written(std::string_view text, std::size_t begin, std::size_t end, std::string& out, Origins& from) {
  out.append(text.data() + begin, end - begin);
  const std::size_t before = from.size();
  from.resize(before + (end - begin));
  std::iota(from.begin() + static_cast<std::ptrdiff_t>(before), from.end(), static_cast<std::uint32_t>(begin));
}

// The stretches of `candidate`, a reading of `text` whose byte k comes from
// `origin[k]`, where it is not `text` as written: each widened by `reach`
// on either side and then to the ends of the base64 runs it touches (a
// token read there is read whole), the stretches that meet made one.
TextRanges changed_windows(std::string_view text, std::string_view candidate, const Origins& origin,
                           std::size_t reach) {
  const auto token_byte = [&](std::size_t i) {
    return base64_symbol(candidate[i]) >= 0 || candidate[i] == '=' || candidate[i] == '%';
  };
  TextRanges windows;
  const std::size_t n = candidate.size();
  for (std::size_t k = 0; k < n;) {
    // A stretch as written: origins that go up by one from origin[k] and
    // bytes equal to the text's from there, sixteen at a time while they
    // hold (a loop without a branch, which the compiler makes a few vector
    // compares).
    if (const std::size_t o = origin[k]; o < text.size()) {
      const std::size_t most = std::min(n - k, text.size() - o);
      std::size_t same = 0;
      while (same + 16 <= most) {
        const std::uint32_t* next = origin.data() + k + same + 1;
        const auto first = static_cast<std::uint32_t>(o + same + 1);
        std::uint32_t apart = 0;
        for (std::uint32_t j = 0; j < 16; ++j) apart |= next[j] ^ (first + j);
        if (apart != 0 || std::memcmp(candidate.data() + k + same, text.data() + o + same, 16) != 0) break;
        same += 16;
      }
      while (same < most && origin[k + same + 1] == o + same + 1 && candidate[k + same] == text[o + same]) ++same;
      if (same > 0) {
        k += same;
        continue;
      }
    }
    std::size_t end = k + 1;
    while (end < n && !(origin[end] < text.size() && origin[end + 1] == origin[end] + 1 &&
                        candidate[end] == text[origin[end]])) {
      ++end;
    }
    std::size_t begin = k > reach ? k - reach : 0;
    std::size_t last = std::min(n, end + reach);
    while (begin > 0 && token_byte(begin - 1)) --begin;
    while (last < n && token_byte(last)) ++last;
    if (!windows.empty() && begin <= windows.back().second) {
      windows.back().second = std::max(windows.back().second, last);
    } else {
      windows.emplace_back(begin, last);
    }
    k = end;
  }
  return windows;
}

// Each secret percent-encoded with only some of its bytes encoded (which
// bytes a library's quoting leaves as is differs: "/", "@", "+"): the text
// decoded once, every run of it that decodes to a secret masked where it
// was written.
void mask_partly_encoded(std::string& text, std::span<const std::string> secrets) {
  if (text.find('%') == std::string::npos) return;
  std::string decoded;
  Origins from;  // where each decoded byte starts in `text`
  decoded.reserve(text.size());
  from.reserve(text.size() + 1);
  TextRanges ranges;
  // A byte past ASCII read as itself (a UTF-8 text's byte), then as the
  // Latin-1 letter it is where the echo's page is Latin-1 (%F6 for ö).
  for (const bool latin1 : {false, true}) {
    if (latin1 && !has_percent_past_ascii(text)) break;
    decoded.clear();
    from.clear();
    for (std::size_t i = 0; i < text.size();) {
      const int high = text[i] == '%' && i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
      const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
      if (low >= 0) {
        const auto value = static_cast<char32_t>(high * 16 + low);
        const std::size_t before = decoded.size();
        if (latin1 && value >= 0x80) {
          append_utf8(decoded, value);
        } else {
          decoded.push_back(static_cast<char>(value));
        }
        from.insert(from.end(), decoded.size() - before, i);
        i += 3;
      } else {
        // The bytes up to the next escape as they are, at once.
        const std::size_t next = std::min(text.find('%', i + 1), text.size());
        append_as_written(text, i, next, decoded, from);
        i = next;
      }
    }
    from.push_back(text.size());
    for (const std::string& secret : secrets) {
      if (secret.size() < 3) continue;
      for (std::size_t at = decoded.find(secret); at != std::string::npos;
           at = decoded.find(secret, at + secret.size())) {
        const std::size_t begin = from[at];
        const std::size_t end = from[at + secret.size()];
        // A copy written as is was masked already.
        if (end - begin != secret.size()) ranges.emplace_back(begin, end);
      }
    }
  }
  if (!ranges.empty()) text = with_ranges_masked(text, merged_ranges(std::move(ranges)));
}

// The character an escape at `at` stands for and where the escape ends: an
// HTML character reference (&#x42; &#66; &amp;) or a JSON escape (u and four
// hex digits after a backslash, two of them for a character past U+FFFF;
// an escaped slash, quote or backslash); nullopt when none starts there.
struct Escape {
  char32_t code_point;
  std::size_t end;
};

// HTML's named references for the signs of ASCII and the characters of
// Latin-1, sorted by name (which is case-sensitive).
struct NamedReference {
  std::string_view name;
  char32_t code_point;
};
constexpr NamedReference kNamedReferences[] = {
    {"AElig", 0xC6},  {"Aacute", 0xC1}, {"Acirc", 0xC2},   {"Agrave", 0xC0},  {"Aring", 0xC5},  {"Atilde", 0xC3},
    {"Auml", 0xC4},   {"Ccedil", 0xC7}, {"ETH", 0xD0},     {"Eacute", 0xC9},  {"Ecirc", 0xCA},  {"Egrave", 0xC8},
    {"Euml", 0xCB},   {"Hat", '^'},     {"Iacute", 0xCD},  {"Icirc", 0xCE},   {"Igrave", 0xCC}, {"Iuml", 0xCF},
    {"NewLine", '\n'}, {"Ntilde", 0xD1}, {"Oacute", 0xD3},  {"Ocirc", 0xD4},   {"Ograve", 0xD2}, {"Oslash", 0xD8},
    {"Otilde", 0xD5}, {"Ouml", 0xD6},   {"THORN", 0xDE},   {"Tab", '\t'},     {"Uacute", 0xDA}, {"Ucirc", 0xDB},
    {"Ugrave", 0xD9}, {"UnderBar", '_'}, {"Uuml", 0xDC},   {"VerticalLine", '|'}, {"Yacute", 0xDD},
    {"aacute", 0xE1}, {"acirc", 0xE2},  {"acute", 0xB4},   {"aelig", 0xE6},   {"agrave", 0xE0}, {"amp", '&'},
    {"apos", '\''},   {"aring", 0xE5},  {"ast", '*'},      {"atilde", 0xE3},  {"auml", 0xE4},   {"brvbar", 0xA6},
    {"bsol", '\\'},   {"ccedil", 0xE7}, {"cedil", 0xB8},   {"cent", 0xA2},    {"colon", ':'},   {"comma", ','},
    {"commat", '@'},  {"copy", 0xA9},   {"curren", 0xA4},  {"deg", 0xB0},     {"divide", 0xF7}, {"dollar", '$'},
    {"eacute", 0xE9}, {"ecirc", 0xEA},  {"egrave", 0xE8},  {"equals", '='},   {"eth", 0xF0},    {"euml", 0xEB},
    {"excl", '!'},    {"frac12", 0xBD}, {"frac14", 0xBC},  {"frac34", 0xBE},  {"grave", '`'},   {"gt", '>'},
    {"iacute", 0xED}, {"icirc", 0xEE},  {"iexcl", 0xA1},   {"igrave", 0xEC},  {"iquest", 0xBF}, {"iuml", 0xEF},
    {"laquo", 0xAB},  {"lbrace", '{'},  {"lbrack", '['},   {"lcub", '{'},     {"lowbar", '_'},  {"lpar", '('},
    {"lsqb", '['},    {"lt", '<'},      {"macr", 0xAF},    {"micro", 0xB5},   {"midast", '*'},  {"middot", 0xB7},
    {"nbsp", 0xA0},   {"not", 0xAC},    {"ntilde", 0xF1},  {"num", '#'},      {"oacute", 0xF3}, {"ocirc", 0xF4},
    {"ograve", 0xF2}, {"ordf", 0xAA},   {"ordm", 0xBA},    {"oslash", 0xF8},  {"otilde", 0xF5}, {"ouml", 0xF6},
    {"para", 0xB6},   {"percnt", '%'},  {"period", '.'},   {"plus", '+'},     {"plusmn", 0xB1}, {"pound", 0xA3},
    {"quest", '?'},   {"quot", '"'},    {"raquo", 0xBB},   {"rbrace", '}'},   {"rbrack", ']'},  {"rcub", '}'},
    {"reg", 0xAE},    {"rpar", ')'},    {"rsqb", ']'},     {"sect", 0xA7},    {"semi", ';'},    {"shy", 0xAD},
    {"sol", '/'},     {"sup1", 0xB9},   {"sup2", 0xB2},    {"sup3", 0xB3},    {"szlig", 0xDF},  {"thorn", 0xFE},
    {"times", 0xD7},  {"uacute", 0xFA}, {"ucirc", 0xFB},   {"ugrave", 0xF9},  {"uml", 0xA8},    {"uuml", 0xFC},
    {"verbar", '|'},  {"vert", '|'},    {"yacute", 0xFD},  {"yen", 0xA5},     {"yuml", 0xFF},
};

static_assert(std::is_sorted(std::begin(kNamedReferences), std::end(kNamedReferences),
                             [](const NamedReference& a, const NamedReference& b) { return a.name < b.name; }));

// The named reference at `at` ("&" then a name and ";"), if it is one of
// kNamedReferences.
std::optional<std::pair<char32_t, std::size_t>> named_reference_at(std::string_view text, std::size_t at) {
  constexpr std::size_t kLongestName = 12;
  std::size_t end = at + 1;
  while (end < text.size() && end - at - 1 <= kLongestName &&
         ((text[end] >= 'a' && text[end] <= 'z') || (text[end] >= 'A' && text[end] <= 'Z') ||
          (text[end] >= '0' && text[end] <= '9'))) {
    ++end;
  }
  if (end == at + 1 || end >= text.size() || text[end] != ';') return std::nullopt;
  const std::string_view name = text.substr(at + 1, end - at - 1);
  const auto* found = std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                                       [](const NamedReference& r, std::string_view n) { return r.name < n; });
  if (found == std::end(kNamedReferences) || found->name != name) return std::nullopt;
  return std::pair{found->code_point, end + 1};
}

std::optional<Escape> escape_at(std::string_view text, std::size_t at) {
  const auto hex_run = [&](std::size_t from, std::size_t most) {
    std::size_t end = from;
    while (end < text.size() && end - from < most && hex_digit(text[end]) >= 0) ++end;
    return end;
  };
  const auto hex_value = [&](std::size_t from, std::size_t end) {
    char32_t value = 0;
    for (std::size_t i = from; i < end; ++i) value = value * 16 + static_cast<char32_t>(hex_digit(text[i]));
    return value;
  };
  if (text[at] == '&') {
    if (const auto named = named_reference_at(text, at)) return Escape{named->first, named->second};
    if (at + 2 >= text.size() || text[at + 1] != '#') return std::nullopt;
    std::size_t from = at + 2;
    std::size_t end = from;
    char32_t value = 0;
    if (text[from] == 'x' || text[from] == 'X') {
      end = hex_run(++from, 6);
      value = hex_value(from, end);
    } else {
      while (end < text.size() && end - from < 7 && text[end] >= '0' && text[end] <= '9') {
        value = value * 10 + static_cast<char32_t>(text[end] - '0');
        ++end;
      }
    }
    if (end == from || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value < 0xE000)) return std::nullopt;
    if (end < text.size() && text[end] == ';') ++end;
    return Escape{value, end};
  }
  if (text[at] != '\\' || at + 1 >= text.size()) return std::nullopt;
  const char next = text[at + 1];
  if (next == '/' || next == '"' || next == '\\') return Escape{static_cast<char32_t>(next), at + 2};
  if (next != 'u' || hex_run(at + 2, 4) != at + 6) return std::nullopt;
  char32_t value = hex_value(at + 2, at + 6);
  std::size_t end = at + 6;
  if (value >= 0xD800 && value < 0xDC00 && text.substr(end).starts_with("\\u") && hex_run(end + 2, 4) == end + 6) {
    const char32_t low = hex_value(end + 2, end + 6);
    if (low >= 0xDC00 && low < 0xE000) {
      value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
      end += 6;
    }
  }
  // A surrogate left alone stands for no character.
  if (value == 0 || (value >= 0xD800 && value < 0xE000)) return std::nullopt;
  return Escape{value, end};
}

// Each secret written with the escapes of a page or a JSON text for any of
// its characters (a gateway that escapes every one, &#x42;&#x61;… of an
// Authorization header, a reason holding an escaped ö): the text read once with
// the escapes resolved, every run of it that is a secret, or a base64 token
// that holds one, masked where it was written.
void mask_escaped_copies(std::string& text, std::span<const std::string> secrets) {
  if (text.find("&") == std::string::npos && text.find('\\') == std::string::npos) return;
  std::string decoded;
  Origins from;  // where each decoded byte's escape or byte starts in `text`
  decoded.reserve(text.size());
  from.reserve(text.size() + 1);
  bool escaped = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<Escape> escape = escape_at(text, i);
    if (!escape) {
      // The bytes up to the next that may start an escape as they are, at
      // once.
      std::size_t next = i + 1;
      while (next < text.size() && text[next] != '&' && text[next] != '\\') ++next;
      append_as_written(text, i, next, decoded, from);
      i = next;
      continue;
    }
    const std::size_t before = decoded.size();
    append_utf8(decoded, escape->code_point);
    from.insert(from.end(), decoded.size() - before, i);
    escaped = true;
    i = escape->end;
  }
  if (!escaped) return;
  from.push_back(text.size());
  TextRanges ranges;
  const auto add = [&](std::size_t begin, std::size_t end) {
    // A copy written as is was masked already.
    if (from[end] - from[begin] != end - begin) ranges.emplace_back(from[begin], from[end]);
  };
  for (const std::string& secret : secrets) {
    if (secret.size() < 3) continue;
    for (std::size_t at = decoded.find(secret); at != std::string::npos; at = decoded.find(secret, at + secret.size())) {
      add(at, at + secret.size());
    }
  }
  TextRanges tokens;
  encoded_secrets(decoded, secrets, tokens);
  for (const auto& [begin, end] : tokens) add(begin, end);
  if (!ranges.empty()) text = with_ranges_masked(text, merged_ranges(std::move(ranges)));
}

// How a backslash followed by digits is read: C and Python's \x41 and
// octal \101 as characters or as bytes, or a style sheet's \41 (hex, ended
// by one blank).
// `shell` reads backslash escapes alone (no percent, HTML or quoted-printable
// escape), a backslash before a sign standing for the sign (bash's
// printf %q, Es\!pw9): a log that escapes only some bytes (\x22 of nginx,
// \134 of bytea) leaves the rest as the secret's own bytes.
enum class BackslashReading : std::uint8_t { characters, bytes, style_sheet, shell };

// `text` with one level of escapes resolved: HTML character references
// (a reference with no ";" takes one blank after it, as the escapes of a
// style sheet do), JSON's and the backslash escapes of `reading`, percent
// escapes, quoted-printable's (=XX, and a soft line break read as nothing)
// and U+ code points; `from[k]` is where the escape or byte that
// decoded byte k comes from starts in `text` (one more entry: its size).
// False when nothing was escaped.
// `apart`, when given, is told of each escape that the other readings of
// the characters would read otherwise: a byte past ASCII in \x or octal
// (read as a byte by BackslashReading::bytes), in % or = (read as a Latin-1
// letter with `latin1`).
struct ReadApart {
  bool bytes = false;
  bool latin1 = false;
};

bool decode_level(std::string_view text, BackslashReading reading, bool latin1, std::string& out,
                  Origins& from, ReadApart* apart = nullptr) {
  out.clear();
  from.clear();
  out.reserve(text.size());
  from.reserve(text.size() + 1);
  bool escaped = false;
  const auto digits = [&](std::size_t at, std::size_t most, int base) {
    std::size_t end = at;
    while (end < text.size() && end - at < most) {
      const int d = hex_digit(text[end]);
      if (d < 0 || d >= base) break;
      ++end;
    }
    return end;
  };
  const auto value_of = [&](std::size_t at, std::size_t end, int base) {
    char32_t value = 0;
    for (std::size_t i = at; i < end; ++i) value = value * base + static_cast<char32_t>(hex_digit(text[i]));
    return value;
  };
  const auto blank = [&](std::size_t at) { return at < text.size() && (text[at] == ' ' || text[at] == '\t'); };
  const bool shell = reading == BackslashReading::shell;
  // The bytes that may start an escape; the text up to the next is copied
  // at once.
  // A table, as find_first_of looks each byte up in the set anew.
  static constexpr auto kStarters = [](std::string_view set) {
    std::array<bool, 256> table{};
    for (const char c : set) table[static_cast<unsigned char>(c)] = true;
    return table;
  };
  static constexpr std::array<bool, 256> kEscapeStarters = kStarters("=%\\&Uu");
  static constexpr std::array<bool, 256> kShellStarters = kStarters("\\");
  const std::array<bool, 256>& starts = shell ? kShellStarters : kEscapeStarters;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!starts[static_cast<unsigned char>(c)]) {
      std::size_t next = i + 1;
      while (next < text.size() && !starts[static_cast<unsigned char>(text[next])]) ++next;
      append_as_written(text, i, next, out, from);
      i = next;
      continue;
    }
    char32_t value = 0;
    std::size_t end = i;
    bool byte = false;
    // A code point in braces (\u{45}, \x{45}) or in eight digits (\U00000045).
    const std::size_t braced = c == '\\' && i + 3 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'x') &&
                                       text[i + 2] == '{'
                                   ? digits(i + 3, 6, 16)
                                   : i;
    if (shell && c != '\\') {
      from.push_back(i);
      out.push_back(c);
      ++i;
      continue;
    }
    if (braced > i + 3 && braced < text.size() && text[braced] == '}') {
      value = value_of(i + 3, braced, 16);
      end = braced + 1;
    } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'U' && digits(i + 2, 8, 16) == i + 10) {
      value = value_of(i + 2, i + 10, 16);
      end = i + 10;
    } else if (c == '=' && i + 1 < text.size() &&
        (text[i + 1] == '\n' || (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n'))) {
      i += text[i + 1] == '\n' ? 2 : 3;
      escaped = true;
      continue;
    }
    if (c == '%' && i + 1 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'U') && digits(i + 2, 4, 16) == i + 6) {
      // The %u escape of a UTF-16 unit (%u0045).
      value = value_of(i + 2, i + 6, 16);
      end = i + 6;
    } else if ((c == '%' || c == '=') && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      value = value_of(i + 1, i + 3, 16);
      end = i + 3;
      byte = !latin1 || value < 0x80;
      if (apart && value >= 0x80) apart->latin1 = true;
    } else if ((c == 'U' || c == 'u') && i + 1 < text.size() && text[i + 1] == '+' && digits(i + 2, 6, 16) >= i + 6) {
      end = digits(i + 2, 6, 16);
      value = value_of(i + 2, end, 16);
      if (blank(end)) ++end;
    } else if (c == '\\' && i + 1 < text.size() && reading != BackslashReading::style_sheet &&
               (text[i + 1] == 'x' || text[i + 1] == 'X') && digits(i + 2, 2, 16) == i + 4) {
      value = value_of(i + 2, i + 4, 16);
      end = i + 4;
      byte = reading == BackslashReading::bytes;
      if (apart && value >= 0x80) apart->bytes = true;
    } else if (c == '\\' && reading != BackslashReading::style_sheet && digits(i + 1, 3, 8) > i + 1) {
      end = digits(i + 1, 3, 8);
      value = value_of(i + 1, end, 8);
      byte = reading == BackslashReading::bytes && value < 256;
      if (apart && value >= 0x80 && value < 256) apart->bytes = true;
    } else if (c == '\\' && reading == BackslashReading::style_sheet && digits(i + 1, 6, 16) > i + 1) {
      end = digits(i + 1, 6, 16);
      value = value_of(i + 1, end, 16);
      if (blank(end)) ++end;
    } else if (c == '&' || c == '\\') {
      if (const std::optional<Escape> escape = escape_at(text, i)) {
        value = escape->code_point;
        end = escape->end;
        if (c == '&' && text[end - 1] != ';' && blank(end)) ++end;
      } else if (shell && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) > 0x20 &&
                 static_cast<unsigned char>(text[i + 1]) < 0x7F && std::isalnum(static_cast<unsigned char>(text[i + 1])) == 0) {
        value = static_cast<char32_t>(text[i + 1]);
        end = i + 2;
      }
    }
    if (end == i || value == 0 || value > 0x10FFFF || (!byte && value >= 0xD800 && value < 0xE000)) {
      from.push_back(i);
      out.push_back(c);
      ++i;
      continue;
    }
    const std::size_t before = out.size();
    if (byte) {
      out.push_back(static_cast<char>(value));
    } else {
      append_utf8(out, value);
    }
    from.insert(from.end(), out.size() - before, i);
    escaped = true;
    i = end;
  }
  from.push_back(text.size());
  return escaped;
}

// The lists of a text's bytes or characters an echo may spell it as, each
// written apart from the next: two hexadecimal digits each ("45 73 21"),
// decimal codes of the bytes or the characters ("69,115,33"), quoted
// characters ("E", "s", "!").
enum class UnitList : std::uint8_t { hex_bytes, decimal_bytes, decimal_code_points, quoted_characters };

// The unit of `list` at `at`: its character (a byte when `byte`) and where
// it ends; nullopt when none starts there. A unit of digits stands apart
// from letters and digits around it.
std::optional<Escape> unit_at(std::string_view text, std::size_t at, UnitList list, bool& byte) {
  const auto alnum = [&](std::size_t i) {
    return i < text.size() && std::isalnum(static_cast<unsigned char>(text[i])) != 0;
  };
  if (at > 0 && list != UnitList::quoted_characters && alnum(at - 1)) return std::nullopt;
  byte = list == UnitList::hex_bytes || list == UnitList::decimal_bytes;
  if (list == UnitList::hex_bytes) {
    if (at + 1 >= text.size() || hex_digit(text[at]) < 0 || hex_digit(text[at + 1]) < 0 ||
        alnum(at + 2)) {
      return std::nullopt;
    }
    return Escape{static_cast<char32_t>(hex_digit(text[at]) * 16 + hex_digit(text[at + 1])),
                  at + 2};
  }
  if (list == UnitList::quoted_characters) {
    const char quote = text[at];
    if ((quote != '"' && quote != '\'') || at + 2 >= text.size()) return std::nullopt;
    char32_t value = 0;
    std::size_t end = at + 1;
    if (text[end] == '\\') {
      const std::optional<Escape> escape = escape_at(text, end);
      if (!escape) return std::nullopt;
      value = escape->code_point;
      end = escape->end;
    } else {
      // One character of UTF-8.
      const auto lead = static_cast<unsigned char>(text[end]);
      const std::size_t size = utf8_length(lead);
      if (end + size >= text.size() || !is_valid_utf8(text.substr(end, size))) return std::nullopt;
      value = size == 1 ? lead : lead & (0x7F >> size);
      for (std::size_t k = 1; k < size; ++k) value = (value << 6) | (static_cast<unsigned char>(text[end + k]) & 0x3F);
      end += size;
    }
    if (end >= text.size() || text[end] != quote) return std::nullopt;
    byte = false;
    return Escape{value, end + 1};
  }
  const std::size_t most = list == UnitList::decimal_bytes ? 3 : 7;
  // Java's bytes are signed: -61 is 0xC3.
  const bool negative = list == UnitList::decimal_bytes && at < text.size() && text[at] == '-';
  if (negative) ++at;
  std::size_t end = at;
  char32_t value = 0;
  while (end < text.size() && end - at < most && text[end] >= '0' && text[end] <= '9') {
    value = value * 10 + static_cast<char32_t>(text[end] - '0');
    ++end;
  }
  if (end == at || alnum(end) || value == 0 || (byte && value > (negative ? 128u : 255u)) || value > 0x10FFFF ||
      (!byte && value >= 0xD800 && value < 0xE000)) {
    return std::nullopt;
  }
  return Escape{negative ? 256 - value : value, end};
}

// The separator between two units of a list at `at` (", ", ",", a blank,
// ":" or "-" between hexadecimal bytes); its end, or `at` for none.
std::size_t unit_separator_end(std::string_view text, std::size_t at, UnitList list) {
  if (at >= text.size()) return at;
  if (text[at] == ',') return at + 1 < text.size() && text[at + 1] == ' ' ? at + 2 : at + 1;
  if (text[at] == ' ' || text[at] == '\n' || text[at] == ';' || text[at] == '|') return at + 1;
  if (list == UnitList::hex_bytes && (text[at] == ':' || text[at] == '-')) return at + 1;
  return at;
}

// `text` with each run of two or more units of `list` read as what they
// spell, the separators between them left out; `from` as decode_level's.
// False when it holds no such run.
template <class Next, class Read>
bool read_runs(std::string_view text, std::string& out, Origins& from, Next next, Read read);

// The first place from `i` on where `starts` holds, or the text's size: a
// `next` of read_runs.
template <class Starts>
auto places_where(std::string_view text, Starts starts) {
  return [text, starts](std::size_t i) {
    while (i < text.size() && !starts(i)) ++i;
    return i;
  };
}

// The places of a text where a word starts: a byte with no letter or digit
// before it that may start a dump's run or a list's unit (a base64 symbol,
// "$", "&", "\\"). Found once for all of those readings: each would pass
// over every byte of the text to find them.
using WordStarts = std::vector<std::uint32_t>;

WordStarts word_starts(std::string_view text) {
  static constexpr std::array<bool, 256> kStarters = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
      table[static_cast<std::size_t>(c)] = kBase64Symbols[static_cast<std::size_t>(c)] >= 0 || c == '$' || c == '&' ||
                                           c == '\\';
    }
    return table;
  }();
  static constexpr std::array<bool, 256> kWordBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
      table[static_cast<std::size_t>(c)] = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    }
    return table;
  }();
  WordStarts starts;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!in_word && kStarters[c]) starts.push_back(static_cast<std::uint32_t>(i));
    in_word = kWordBytes[c];
  }
  return starts;
}

// The first of `starts` from `i` on where `holds` does, or the text's size:
// a `next` of read_runs, which asks for places further on each time.
template <class Holds>
auto word_starts_where(std::string_view text, const WordStarts& starts, Holds holds) {
  return [size = text.size(), &starts, holds, k = std::size_t{0}](std::size_t i) mutable {
    while (k < starts.size() && (starts[k] < i || !holds(starts[k]))) ++k;
    return k < starts.size() ? std::size_t{starts[k]} : size;
  };
}

// The first place from `i` on that holds `a` or `b`, or the text's size: a
// `next` of read_runs, found by searching for each byte in turn rather than
// looking at every byte.
auto places_of(std::string_view text, char a, char b) {
  return [text, a, b, next_a = std::size_t{0}, next_b = std::size_t{0}, known = false](std::size_t i) mutable {
    const auto find = [&](char c) { return std::min(text.find(c, i), text.size()); };
    if (!known || next_a < i) next_a = find(a);
    if (!known || next_b < i) next_b = find(b);
    known = true;
    return std::min(next_a, next_b);
  };
}

bool decode_unit_list(std::string_view text, UnitList list, std::string& out, Origins& from,
                      const WordStarts& starts) {
  bool byte = false;
  const auto emit = [&](const Escape& unit, std::size_t at) {
    const std::size_t before = out.size();
    if (byte) {
      out.push_back(static_cast<char>(unit.code_point));
    } else {
      append_utf8(out, unit.code_point);
    }
    from.insert(from.end(), out.size() - before, at);
  };
  // Where a unit of the list may start.
  const auto may_start = [&](char c) {
    switch (list) {
      case UnitList::quoted_characters: return c == '"' || c == '\'';
      case UnitList::hex_bytes: return hex_digit(c) >= 0;
      default: return (c >= '0' && c <= '9') || c == '-';
    }
  };
  const auto read = [&](std::size_t i) {
    std::optional<Escape> unit = unit_at(text, i, list, byte);
    std::size_t separator = unit ? unit_separator_end(text, unit->end, list) : i;
    bool next_byte = false;
    if (!unit || separator == unit->end || !unit_at(text, separator, list, next_byte)) return i;
    // A run: every unit of it, and the separators between them dropped.
    std::size_t at = i;
    std::size_t end = i;
    while (unit) {
      emit(*unit, at);
      end = unit->end;
      separator = unit_separator_end(text, unit->end, list);
      std::optional<Escape> next = separator == unit->end ? std::nullopt : unit_at(text, separator, list, byte);
      at = separator;
      unit = next;
    }
    return end;
  };
  // A unit of digits stands apart from a word before it: one starts only
  // where a word does.
  if (list == UnitList::quoted_characters) {
    return read_runs(text, out, from, places_of(text, '"', '\''), read);
  }
  return read_runs(text, out, from, word_starts_where(text, starts, [&](std::size_t i) { return may_start(text[i]); }),
                   read);
}

// The runs an echo may dump a text's bytes in, each group of a run standing
// apart from letters and digits: hexadecimal (xxd's groups of two bytes
// after an offset, "0x45 0x73", one long run; also read as UTF-16 either
// end first), octal bytes (od's "105 163 041"), bits ("01000101
// 01110011"); base32; base64 written in groups or lines, the groups joined.
enum class DumpRun : std::uint8_t {
  hex,
  hex_words_le,
  hex_utf16_be,
  hex_utf16_le,
  octal,
  bits,
  base32,
  base32_hex,
  spaced_base64,
  joined_base64,
};

bool alnum_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return false;
  const auto c = static_cast<unsigned char>(text[i]);
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// A group of whole bytes in `radix` at `at`: where its digits start and
// end, and where the group ends; nullopt where none starts. The digits may
// follow a prefix of the radix ("0x", "$", "&H"; "0b"; "0o") or, in
// hexadecimal, end in an assembler's "h".
struct DigitGroup {
  std::size_t from = 0;
  std::size_t to = 0;
  std::size_t end = 0;
};

std::optional<DigitGroup> digit_group(std::string_view text, std::size_t at, int radix) {
  if (at >= text.size() || alnum_at(text, at - 1)) return std::nullopt;
  const std::size_t width = radix == 16 ? 2 : radix == 8 ? 3 : 8;
  const std::string_view rest = text.substr(at);
  std::size_t from = at;
  const auto prefixed = [&](std::string_view prefix) {
    if (rest.size() <= prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
      if (lower_ascii(rest[k]) != prefix[k]) return false;
    }
    return true;
  };
  if (radix == 16) {
    if (prefixed("0x")) from = at + 2;
    else if (prefixed("\\x")) from = at + 2;  // a bytea literal's '\x50 67 25'
    else if (prefixed("&h")) from = at + 2;
    else if (prefixed("$")) from = at + 1;
  } else if (radix == 2 && prefixed("0b")) {
    from = at + 2;
  } else if (radix == 8 && prefixed("0o")) {
    from = at + 2;
  }
  std::size_t to = from;
  while (to < text.size()) {
    const int value = hex_digit(text[to]);
    if (value < 0 || value >= radix) break;
    ++to;
  }
  std::size_t end = to;
  if (radix == 16 && from == at && to < text.size() && (text[to] == 'h' || text[to] == 'H')) ++end;
  if (to == from || (to - from) % width != 0 || alnum_at(text, end)) return std::nullopt;
  if (radix == 8) {
    for (std::size_t k = from; k < to; k += width) {
      if (text[k] > '3') return std::nullopt;
    }
  }
  return DigitGroup{from, to, end};
}

// The end of the separator between two groups of a run at `at` (one or two
// of blank, ":", ",", "-", ";", "|" and brackets: "45;73", "[45][73]");
// `at` for none.
std::size_t group_separator_end(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && end - at < 2 &&
         std::string_view(" \t\r\n:,-;|[]").find(text[end]) != std::string_view::npos) {
    ++end;
  }
  // Words padded by blanks (hexdump -x), a list's next line indented
  // (xxd -i's "0x7b,\n  0x22").
  const bool padded = end - at == 2 && text[end - 1] == ' ' && text[end - 2] == ' ';
  const bool wrapped = end > at && text[end - 1] == '\n';
  if (padded || wrapped) {
    while (end < text.size() && end - at < 8 && text[end] == ' ') ++end;
  }
  return end;
}

// The end of the offset at `at` that leads a line of a dump's bytes (xxd's
// "00000010: ", hexdump -C's "00000010  ", od's and hexdump's "0000020 ");
// `at` for none.
std::size_t offset_end(std::string_view text, std::size_t at, int radix) {
  if (alnum_at(text, at - 1)) return at;
  const auto blank = [&](std::size_t i) { return i < text.size() && (text[i] == ' ' || text[i] == '\t'); };
  // A packet capture's "0x0010:" (tcpdump -X).
  const bool capture = radix == 16 && text.substr(at, 2) == "0x";
  std::size_t end = capture ? at + 2 : at;
  while (end < text.size() && end - at < 8 && hex_digit(text[end]) >= 0) ++end;
  const std::size_t digits = end - at;
  if (capture) {
    if (digits != 6 || end >= text.size() || text[end] != ':' || !blank(end + 1)) return at;
    ++end;
    while (end < text.size() && text[end] == ' ') ++end;
    return end;
  }
  const bool xxd = digits == 8 && end < text.size() && text[end] == ':';
  const bool canonical = digits == 8 && radix != 2 && blank(end) && blank(end + 1);
  // od's offsets are octal, hexdump's hexadecimal; od -A x's of six digits,
  // a packet view's of four and two blanks.
  const bool od = digits == 7 && radix != 2 &&
                  (radix != 8 || text.substr(at, 7).find_first_not_of("01234567") == std::string_view::npos);
  const bool od_hex = digits == 6 && radix == 16 && blank(end);
  const bool packet = digits == 4 && radix == 16 && blank(end) && blank(end + 1);
  if (!xxd && !canonical && !od && !od_hex && !packet) return at;
  if (xxd) ++end;
  if (!blank(end)) return at;
  while (end < text.size() && text[end] == ' ') ++end;
  return end;
}

// A symbol of base32, or of its extended-hex alphabet (0-9 then A-V).
int base32_symbol(char c, bool upper, bool hex = false) {
  if (hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (upper ? (c >= 'A' && c <= 'V') : (c >= 'a' && c <= 'v')) return c - (upper ? 'A' : 'a') + 10;
    return -1;
  }
  if (c >= '2' && c <= '7') return c - '2' + 26;
  if (upper ? (c >= 'A' && c <= 'Z') : (c >= 'a' && c <= 'z')) return c - (upper ? 'A' : 'a');
  return -1;
}

// The symbols of two or more groups of base64 at `at`, joined into `out`
// with where each comes from in `from`; the end of the last group, or `at`
// for fewer groups.
std::size_t joined_groups(std::string_view text, std::size_t at,
                          const std::vector<std::pair<std::size_t, std::size_t>>& groups, std::string& out,
                          Origins& from) {
  if (groups.size() < 2) return at;
  for (const auto& [start, end] : groups) {
    for (std::size_t i = start; i < end; ++i) {
      out.push_back(text[i]);
      from.push_back(i);
    }
  }
  return groups.back().second;
}

// A buffer kept from one call to the next for the few bytes most calls
// hold, emptied on entry; one grown past a few pages by a long run is let go
// on exit, so no thread holds a dump's size for good.
template <class Buffer>
struct KeptBuffer {
  Buffer& buffer;
  explicit KeptBuffer(Buffer& kept) : buffer(kept) { buffer.clear(); }
  ~KeptBuffer() {
    if (buffer.capacity() > 4096) Buffer().swap(buffer);
  }
  KeptBuffer(const KeptBuffer&) = delete;
  KeptBuffer& operator=(const KeptBuffer&) = delete;
};

// Whether no hexadecimal run starts at `at` for certain: no prefix or
// offset there, and no group of whole bytes (an odd count of digits, digits
// that run into a letter, or for `words` no word of two or four bytes).
// Most words of a text end here, before a run is read.
bool no_hex_run_at(std::string_view text, std::size_t at, bool words) {
  const char c = text[at];
  const char next = at + 1 < text.size() ? text[at + 1] : '\0';
  if (c == '&') return next != 'h' && next != 'H';
  if (c == '$') return hex_digit(next) < 0;
  if (c == '\\') return next != 'x' && next != 'X';
  if (c == '0' && (next == 'x' || next == 'X')) return false;
  std::size_t digits = 0;
  while (at + digits < text.size() && digits < 12 && hex_digit(text[at + digits]) >= 0) ++digits;
  // Six bytes or more are a run on their own.
  if (digits >= 12) return false;
  const char after = at + digits < text.size() ? text[at + digits] : '\0';
  // An offset that leads a line of a dump.
  if ((digits == 4 || digits == 6 || digits == 7 || digits == 8) && (after == ' ' || after == '\t' || after == ':')) {
    return false;
  }
  const std::size_t end = at + digits + (after == 'h' || after == 'H' ? 1 : 0);
  if (digits % 2 != 0 || alnum_at(text, end)) return true;
  return words && digits != 4 && digits != 8;
}

// The characters of `bytes`, an even count of them read as UTF-16 (the high
// byte first when `big`), appended to `out`; each character's bytes from
// `origin` of its first unit.
void append_utf16(std::string_view bytes, const std::uint32_t* origin, bool big, std::string& out, Origins& from) {
  for (std::size_t k = 0; k + 1 < bytes.size(); k += 2) {
    const auto unit = [&](std::size_t i) {
      const auto a = static_cast<unsigned char>(bytes[i]);
      const auto b = static_cast<unsigned char>(bytes[i + 1]);
      return static_cast<char32_t>(big ? a << 8 | b : b << 8 | a);
    };
    char32_t value = unit(k);
    const std::size_t before = out.size();
    const std::uint32_t written = origin[k];
    if (value >= 0xD800 && value < 0xDC00 && k + 3 < bytes.size() && unit(k + 2) >= 0xDC00 && unit(k + 2) < 0xE000) {
      value = 0x10000 + ((value - 0xD800) << 10) + (unit(k + 2) - 0xDC00);
      k += 2;
    }
    append_utf8(out, value);
    from.insert(from.end(), out.size() - before, written);
  }
}

// The run of `kind` at `at`, decoded into `out` with where each byte comes
// from in `from`; its end, or `at` where none starts there.
std::size_t decode_dump_run(std::string_view text, std::size_t at, DumpRun kind, std::string& out,
                            Origins& from) {
  if (kind == DumpRun::base32 || kind == DumpRun::base32_hex) {
    if (alnum_at(text, at - 1) || at >= text.size()) return at;
    const bool hex = kind == DumpRun::base32_hex;
    // The case of the run's first letter.
    std::size_t letter = at;
    while (hex && letter < text.size() && text[letter] >= '0' && text[letter] <= '9') ++letter;
    const bool upper = letter >= text.size() || (text[letter] >= 'A' && text[letter] <= 'Z');
    std::size_t end = at;
    while (end < text.size() && base32_symbol(text[end], upper, hex) >= 0) ++end;
    std::size_t padded = end;
    while (padded < text.size() && padded - end < 6 && text[padded] == '=') ++padded;
    if (end - at < 8 || alnum_at(text, padded)) return at;
    std::uint32_t bits = 0;
    int held = 0;
    std::size_t bytes = 0;
    for (std::size_t k = at; k < end; ++k) {
      bits = (bits << 5) | static_cast<std::uint32_t>(base32_symbol(text[k], upper, hex));
      held += 5;
      if (held >= 8) {
        held -= 8;
        out.push_back(static_cast<char>((bits >> held) & 0xFF));
        // The symbol that holds the byte's first bit.
        from.push_back(at + bytes++ * 8 / 5);
      }
    }
    return padded;
  }
  if (kind == DumpRun::joined_base64) {
    // Groups of the standard alphabet's symbols of one length, joined by a
    // blank, "-", "." or a line break ("ZWxh-c3Rp-YzpF", a token wrapped
    // every six symbols, one symbol a group); the last group may be of any
    // length and end in padding.
    const auto symbol = [&](std::size_t i) {
      return i < text.size() && text[i] != '-' && text[i] != '_' && base64_symbol(text[i]) >= 0;
    };
    if (!symbol(at) || symbol(at - 1) || (at > 0 && text[at - 1] == '=')) return at;
    const auto separator_end = [&](std::size_t i) {
      if (i >= text.size()) return i;
      if (text[i] == ' ' || text[i] == '\t' || text[i] == '-' || text[i] == '.' || text[i] == '\n') return i + 1;
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return i + 2;
      return i;
    };
    thread_local std::vector<std::pair<std::size_t, std::size_t>> kept_groups;
    const KeptBuffer kept(kept_groups);
    auto& groups = kept_groups;
    std::size_t size = 0;
    for (std::size_t k = at;;) {
      std::size_t end = k;
      while (symbol(end)) ++end;
      const std::size_t symbols = end - k;
      while (end < text.size() && end - k - symbols < 2 && text[end] == '=') ++end;
      if (end == k || alnum_at(text, end) || (size > 0 && symbols > size)) break;
      const std::size_t next = separator_end(end);
      const bool more = end - k == symbols && next > end && (symbol(next) || (next < text.size() && text[next] == '='));
      // A group of another length ends the run only as its last.
      if (size > 0 && symbols != size && more) break;
      groups.emplace_back(k, end);
      if (size == 0) size = symbols;
      if (!more || symbols != size) break;
      // Blanks join only single symbols here (groups of four are read as
      // spaced base64): words of prose are no run.
      if ((text[end] == ' ' || text[end] == '\t') && size != 1) break;
      k = next;
    }
    std::size_t symbols = 0;
    for (const auto& [start, end] : groups) symbols += end - start;
    if (symbols < 8) return at;
    return joined_groups(text, at, groups, out, from);
  }
  if (kind == DumpRun::spaced_base64) {
    if (at >= text.size() || base64_symbol(text[at]) < 0 || (at > 0 && base64_symbol(text[at - 1]) >= 0)) return at;
    thread_local std::vector<std::pair<std::size_t, std::size_t>> kept_groups;
    const KeptBuffer kept(kept_groups);
    auto& groups = kept_groups;
    std::size_t k = at;
    while (true) {
      const std::size_t start = k;
      while (k < text.size() && base64_symbol(text[k]) >= 0) ++k;
      std::size_t end = k;
      while (end < text.size() && end - k < 2 && text[end] == '=') ++end;
      if (end == start || alnum_at(text, end)) break;
      groups.emplace_back(start, end);
      // Groups of four symbols, or lines of them, go on after one blank.
      if (end > k || (end - start) % 4 != 0) break;
      std::size_t next = end;
      if (next < text.size() && text[next] == '\r') ++next;
      if (next >= text.size() || (text[next] != ' ' && text[next] != '\t' && text[next] != '\n') ||
          (text[next] != '\n' && next > end)) {
        break;
      }
      k = next + 1;
      if (k >= text.size() || base64_symbol(text[k]) < 0) break;
    }
    return joined_groups(text, at, groups, out, from);
  }
  const int radix = kind == DumpRun::octal ? 8 : kind == DumpRun::bits ? 2 : 16;
  const std::size_t width = radix == 16 ? 2 : radix == 8 ? 3 : 8;
  // od -x and hexdump's own layout: words of two bytes, the low one first.
  const bool words = kind == DumpRun::hex_words_le;
  if (radix == 16 && no_hex_run_at(text, at, words)) return at;
  thread_local std::string kept_bytes;
  thread_local Origins kept_origin;
  const KeptBuffer kept_b(kept_bytes);
  const KeptBuffer kept_o(kept_origin);
  std::string& bytes = kept_bytes;
  Origins& origin = kept_origin;
  std::size_t groups = 0;
  std::size_t end = at;
  std::size_t group_at = offset_end(text, at, radix);
  std::size_t line_bytes = 0;
  for (auto group = digit_group(text, group_at, radix); group; ++groups) {
    // Words of two bytes, or of four (od -t x4, xxd -e), the low byte first.
    const std::size_t word = group->to - group->from;
    if (words && word != 4 && word != 8) break;
    for (std::size_t k = group->from; k < group->to; k += width) {
      unsigned value = 0;
      for (std::size_t d = 0; d < width; ++d) value = value * radix + hex_digit(text[k + d]);
      bytes.push_back(static_cast<char>(value));
      // A group's first byte from its prefix on; both bytes of a word
      // from the word's start, which holds the second.
      origin.push_back(k == group->from || words ? group_at : k);
      ++line_bytes;
    }
    if (words) std::reverse(bytes.end() - static_cast<std::ptrdiff_t>(word / 2), bytes.end());
    end = group->end;
    group_at = group_separator_end(text, end);
    if (radix == 16 && !words && line_bytes == 8 && text.substr(end, 2) == "  " &&
        digit_group(text, end + 2, radix)) {
      // hexdump -C's gap after a line's eighth byte.
      group_at = end + 2;
    } else if (const std::size_t blanks = text.substr(end, 9).find_first_not_of(' ');
               radix != 8 && blanks >= 3 && blanks != std::string_view::npos && digit_group(text, end + blanks, radix)) {
      // Words padded by several blanks (hexdump -x): a column stands two
      // blanks after the bytes.
      group_at = end + blanks;
    } else if (radix != 8 && text.substr(end, 2) == "  ") {
      // The column of the line's characters (xxd, xxd -b, hexdump -C), then
      // the next line's offset.
      const std::size_t line_end = text.find('\n', end);
      group_at = end;
      if (line_end != std::string_view::npos && line_end - end <= 2 + 18) {
        // A packet capture's lines start with a tab.
        std::size_t start = line_end + 1;
        while (start < text.size() && start - line_end <= 2 && (text[start] == '\t' || text[start] == ' ')) ++start;
        const std::size_t next = offset_end(text, start, radix);
        if (next > start) {
          group_at = next;
          line_bytes = 0;
        }
      }
    } else if (group_at > end && text.substr(end, group_at - end).find('\n') != std::string_view::npos) {
      group_at = offset_end(text, group_at, radix);
      line_bytes = 0;
    }
    group = group_at == end ? std::nullopt : digit_group(text, group_at, radix);
  }
  if (groups < 2 && bytes.size() < 6) return at;
  if ((kind != DumpRun::hex_utf16_be && kind != DumpRun::hex_utf16_le) || bytes.size() % 2 != 0) {
    out += bytes;
    from.insert(from.end(), origin.begin(), origin.end());
    return end;
  }
  append_utf16(bytes, origin.data(), kind == DumpRun::hex_utf16_be, out, from);
  return end;
}

// `text` read by `read` at each place where a run may start (`next(i)`:
// the first such place from `i` on, or the text's size), which appends
// what a run there stands for to `out` and `from` and gives its end (`at`
// for none); any other byte as itself. `from` as decode_level's. False when
// no run was read.
template <class Next, class Read>
bool read_runs(std::string_view text, std::string& out, Origins& from, Next next, Read read) {
  out.clear();
  from.clear();
  bool any = false;
  // The bytes since the last run, copied at once; none of a text that holds
  // no run, which is most of them.
  std::size_t plain = 0;
  const auto copy_plain = [&](std::size_t to) { append_as_written(text, plain, to, out, from); };
  // A run's bytes while the plain ones before it go first, kept from one
  // run to the next.
  std::string run;
  Origins run_from;
  for (std::size_t i = 0; i < text.size();) {
    // Most places start no run: passed over without a call to `read`.
    i = next(i);
    if (i >= text.size()) break;
    const std::size_t before = out.size();
    const std::size_t end = read(i);
    if (end > i) {
      if (!any) {
        out.reserve(text.size() + (out.size() - before));
        from.reserve(text.size() + 1 + (out.size() - before));
      }
      // The run was appended after the plain bytes before it: put them first.
      run.assign(out, before);
      run_from.assign(from.begin() + static_cast<std::ptrdiff_t>(before), from.end());
      out.resize(before);
      from.resize(before);
      copy_plain(i);
      out += run;
      from.insert(from.end(), run_from.begin(), run_from.end());
      any = true;
      i = end;
      plain = end;
      continue;
    }
    if (out.size() != before) {
      out.resize(before);
      from.resize(before);
    }
    ++i;
  }
  if (!any) return false;
  copy_plain(text.size());
  from.push_back(text.size());
  return true;
}

// The runs one reading of a text read: where each stands in the text, and
// the bytes it was read as with where each comes from, one after another.
struct ReadRuns {
  struct Place {
    std::size_t at;
    std::size_t end;
    std::size_t size;
  };
  std::vector<Place> places;
  std::string bytes;
  Origins origin;
};

// `text` with each run of `kind` read as the bytes it dumps; `from` as
// decode_level's. False when it holds no such run. `runs`, when given, is
// told of each run.
bool decode_dump_runs(std::string_view text, DumpRun kind, std::string& out, Origins& from, const WordStarts& starts,
                      ReadRuns* runs = nullptr) {
  // No run of any kind starts inside a word; a run of digits starts with a
  // digit of its radix or a prefix ("$45", "&H45"), an offset with a digit.
  const bool digits = kind == DumpRun::octal || kind == DumpRun::bits;
  const bool hex = kind == DumpRun::hex || kind == DumpRun::hex_words_le || kind == DumpRun::hex_utf16_be ||
                   kind == DumpRun::hex_utf16_le;
  const auto may_start = [&](std::size_t i) {
    const char c = text[i];
    if (digits) return c >= '0' && c <= '9';
    if (hex) return hex_digit(c) >= 0 || c == '$' || c == '&' || c == '\\';
    return base64_symbol(c) >= 0;
  };
  if (runs) *runs = {};
  return read_runs(text, out, from, word_starts_where(text, starts, may_start), [&](std::size_t i) {
    const std::size_t before = out.size();
    const std::size_t end = decode_dump_run(text, i, kind, out, from);
    if (runs && end > i) {
      runs->places.push_back({i, end, out.size() - before});
      runs->bytes.append(out, before);
      runs->origin.insert(runs->origin.end(), from.begin() + static_cast<std::ptrdiff_t>(before), from.end());
    }
    return end;
  });
}

// The hexadecimal runs of `text` that the hex reading read (`runs`), each
// of an even count of bytes read as UTF-16 instead; `from` as
// decode_level's. False when no run is of an even count: the reading is the
// hex one then.
bool decode_utf16_runs(std::string_view text, const ReadRuns& runs, bool big, std::string& out, Origins& from) {
  out.clear();
  from.clear();
  if (std::none_of(runs.places.begin(), runs.places.end(), [](const ReadRuns::Place& p) { return p.size % 2 == 0; })) {
    return false;
  }
  out.reserve(text.size());
  from.reserve(text.size() + 1);
  std::size_t plain = 0;
  const auto copy_plain = [&](std::size_t to) { append_as_written(text, plain, to, out, from); };
  std::size_t read = 0;
  for (const ReadRuns::Place& place : runs.places) {
    copy_plain(place.at);
    const std::string_view bytes = std::string_view(runs.bytes).substr(read, place.size);
    if (place.size % 2 != 0) {
      out += bytes;
      from.insert(from.end(), runs.origin.begin() + static_cast<std::ptrdiff_t>(read),
                  runs.origin.begin() + static_cast<std::ptrdiff_t>(read + place.size));
    } else {
      append_utf16(bytes, runs.origin.data() + read, big, out, from);
    }
    read += place.size;
    plain = place.end;
  }
  copy_plain(text.size());
  from.push_back(text.size());
  return true;
}

// `text` with each run of od -c's fields read as the bytes they show: a
// character after three blanks ("   E"), an octal byte after one (" 303"),
// a backslash escape after two ("  \n"), four blanks for a space; a run may
// go on after a line break and the next line's offset, or its first field.
// `from` as decode_level's. False when it holds no such run.
bool decode_od_characters(std::string_view text, std::string& out, Origins& from) {
  out.clear();
  from.clear();
  const auto octal = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '7'; };
  // The byte of the field at `i` and where it is shown; nullopt for none.
  const auto field = [&](std::size_t i) -> std::optional<std::pair<char, std::size_t>> {
    if (i + 4 > text.size() || text[i] != ' ') return std::nullopt;
    const std::string_view f = text.substr(i, 4);
    if (f.substr(0, 3) == "   " && f[3] > ' ' && f[3] < 0x7F) return std::pair{f[3], i + 3};
    if (octal(i + 1) && octal(i + 2) && octal(i + 3) && f[1] <= '3') {
      return std::pair{static_cast<char>((f[1] - '0') * 64 + (f[2] - '0') * 8 + (f[3] - '0')), i + 1};
    }
    if (f.substr(0, 3) == "  \\") {
      static constexpr std::string_view kLetters = "0abfnrtv";
      static constexpr std::string_view kBytes("\0\a\b\f\n\r\t\v", 8);
      const std::size_t k = kLetters.find(f[3]);
      if (k != std::string_view::npos) return std::pair{kBytes[k], i + 2};
    }
    if (f == "    " && i + 4 < text.size() && text[i + 4] == ' ') return std::pair{' ', i};
    return std::nullopt;
  };
  // Seven octal digits of an offset at `i`, followed by a field.
  const auto offset = [&](std::size_t i) {
    std::size_t end = i;
    while (end - i < 7 && octal(end)) ++end;
    return end - i == 7 && !alnum_at(text, i - 1) && field(end) ? end : i;
  };
  bool decoded = false;
  for (std::size_t i = 0; i < text.size();) {
    // A run starts with an offset's octal digit or four fields, each from a
    // blank on: most bytes start neither.
    const bool may_start = octal(i) || (i + 16 <= text.size() && text[i] == ' ' && text[i + 4] == ' ' &&
                                        text[i + 8] == ' ' && text[i + 12] == ' ');
    std::size_t k = may_start ? offset(i) : i;
    std::size_t fields = 0;
    for (std::size_t probe = k; may_start && fields < 4 && field(probe); probe += 4) ++fields;
    if (fields < 4) {
      // The text's own bytes are copied once a run is read.
      if (decoded) {
        out.push_back(text[i]);
        from.push_back(i);
      }
      ++i;
      continue;
    }
    if (!decoded) {
      out.assign(text.substr(0, i));
      from.resize(i);
      for (std::size_t j = 0; j < i; ++j) from[j] = j;
    }
    if (k > i) {
      out.append(text.substr(i, k - i));
      for (std::size_t j = i; j < k; ++j) from.push_back(j);
    }
    while (true) {
      if (const auto f = field(k)) {
        out.push_back(f->first);
        from.push_back(f->second);
        k += 4;
      } else if (k < text.size() && text[k] == '\n' && offset(k + 1) > k + 1) {
        k = offset(k + 1);
      } else if (k < text.size() && text[k] == '\n' && field(k + 1)) {
        // The next line of a dump without offsets (od -An -c).
        ++k;
      } else {
        break;
      }
    }
    decoded = true;
    i = k;
  }
  if (!decoded) return false;
  from.push_back(text.size());
  return true;
}

// The length of a zero-width character at `at` (U+200B to U+200D, U+2060,
// U+FEFF); 0 for anything else.
std::size_t zero_width_length(std::string_view text, std::size_t at) {
  if (at >= text.size() || (text[at] != '\xE2' && text[at] != '\xEF')) return 0;
  const std::string_view rest = text.substr(at);
  for (std::string_view mark : {"\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D", "\xE2\x81\xA0", "\xEF\xBB\xBF"}) {
    if (rest.starts_with(mark)) return mark.size();
  }
  return 0;
}

// `text` with each of UTF-7's shifted runs ("+ACI-": base64 of UTF-16 with
// the high byte first, between "+" and an optional "-") read as the
// characters it stands for. `from` as decode_level's. False when it holds
// none.
bool decode_utf7(std::string_view text, std::string& out, Origins& from) {
  out.clear();
  from.clear();
  if (text.find('+') == std::string_view::npos) return false;
  return read_runs(text, out, from, places_of(text, '+', '+'),
                   [&](std::size_t i) {
    std::size_t end = i + 1;
    std::uint32_t bits = 0;
    int held = 0;
    std::vector<char16_t> units;
    while (end < text.size() && text[end] != '-' && text[end] != '_' && base64_symbol(text[end]) >= 0) {
      bits = (bits << 6) | static_cast<std::uint32_t>(base64_symbol(text[end]));
      held += 6;
      if (held >= 16) {
        held -= 16;
        units.push_back(static_cast<char16_t>((bits >> held) & 0xFFFF));
      }
      ++end;
    }
    if (units.empty()) return i;
    if (end < text.size() && text[end] == '-') ++end;
    const std::size_t before = out.size();
    for (std::size_t k = 0; k < units.size(); ++k) {
      char32_t point = units[k];
      if (point >= 0xD800 && point < 0xDC00 && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] < 0xE000) {
        point = 0x10000 + ((point - 0xD800) << 10) + (units[++k] - 0xDC00);
      }
      if (point == 0 || (point >= 0xD800 && point < 0xE000)) {
        out.resize(before);
        return i;
      }
      append_utf8(out, point);
    }
    from.insert(from.end(), out.size() - before, i);
    return end;
  });
}

// `text` with each run of four or more single characters joined by
// `joiner` (E-s-!-p-w-9, s,k,-,T) read as the characters alone; a character
// may be the joiner itself. `from` as decode_level's. False when it holds no
// such run.
bool decode_joined_characters(std::string_view text, char joiner, std::string& out, Origins& from) {
  out.clear();
  from.clear();
  if (text.find(joiner) == std::string_view::npos) return false;
  // The end of the character at `i`; `i` for a blank, a control or an
  // invalid sequence.
  const auto unit_end = [&](std::size_t i) {
    if (i >= text.size()) return i;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x21 || lead == 0x7F) return i;
    const std::size_t size = utf8_length(lead);
    if (i + size > text.size() || !is_valid_utf8(text.substr(i, size))) return i;
    return i + size;
  };
  // Where a run was refused for ending inside a word: every run that starts
  // inside it ends there too.
  std::size_t refused = 0;
  std::vector<std::pair<std::size_t, std::size_t>> units;
  // A character that stands alone: no letter or digit touches the run's
  // ends (48-39-20 is no run of single characters). Most bytes are an ASCII
  // character with no joiner after it: no run.
  const auto may_start = [&](std::size_t i) {
    return !alnum_at(text, i - 1) &&
           (static_cast<unsigned char>(text[i]) >= 0x80 || (i + 1 < text.size() && text[i + 1] == joiner));
  };
  // In ASCII only the byte before a joiner may start one: found by
  // searching for the joiners.
  auto before_joiners = [&, joiners = places_of(text, joiner, joiner)](std::size_t i) mutable {
    for (std::size_t at = joiners(i + 1); at < text.size(); at = joiners(at + 1)) {
      if (!alnum_at(text, at - 2)) return at - 1;
    }
    return text.size();
  };
  const auto read = [&](std::size_t i) {
    if (i < refused || unit_end(i) == i) return i;
    units.clear();
    for (std::size_t k = i;;) {
      const std::size_t end = unit_end(k);
      if (end == k) break;
      units.emplace_back(k, end);
      if (end + 1 >= text.size() || text[end] != joiner || unit_end(end + 1) == end + 1) break;
      k = end + 1;
    }
    if (units.size() < 4) return i;
    if (alnum_at(text, units.back().second)) {
      refused = units.back().second;
      return i;
    }
    for (const auto& [begin, end] : units) {
      out.append(text.substr(begin, end - begin));
      for (std::size_t j = begin; j < end; ++j) from.push_back(begin);
    }
    return units.back().second;
  };
  if (is_ascii(text)) return read_runs(text, out, from, before_joiners, read);
  return read_runs(text, out, from, places_where(text, may_start), read);
}

// `text` with each run of single characters written apart (by one blank,
// a no-break or zero-width space: "E s ! 6", three blanks for a space) read
// as the characters joined; `from` as decode_level's. False when it holds
// no run of four or more.
bool decode_spaced_characters(std::string_view text, std::string& out, Origins& from) {
  out.clear();
  from.clear();
  // The end of the character at `i` with the combining marks after it
  // (U+0300 to U+036F); `i` where none that stands on its own starts.
  const auto unit_end = [&](std::size_t i) {
    if (i >= text.size() || blank_length(text, i) > 0 || zero_width_length(text, i) > 0) return i;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x21 || lead == 0x7F) return i;
    const std::size_t size = utf8_length(lead);
    if (i + size > text.size() || !is_valid_utf8(text.substr(i, size))) return i;
    std::size_t end = i + size;
    while (end + 1 < text.size() && ((text[end] == '\xCC' && static_cast<unsigned char>(text[end + 1]) >= 0x80) ||
                                     (text[end] == '\xCD' && static_cast<unsigned char>(text[end + 1]) <= 0xAF))) {
      end += 2;
    }
    return end;
  };
  // The end of the separator at `i`, and whether it stands for a space.
  const auto separator_end = [&](std::size_t i, bool& space) {
    space = false;
    if (text.substr(std::min(i, text.size()), 3) == "   " && unit_end(i + 3) > i + 3) {
      space = true;
      return i + 3;
    }
    if (const std::size_t blank = blank_length(text, i)) return i + blank;
    return i + zero_width_length(text, i);
  };
  bool decoded = false;
  // The text's own bytes since the last run, copied once a run is read.
  std::size_t plain = 0;
  const auto copy_plain = [&](std::size_t to) { append_as_written(text, plain, to, out, from); };
  for (std::size_t i = 0; i < text.size();) {
    // Most bytes are an ASCII character followed by another that is no
    // blank and starts none: a unit with no separator after it, no run.
    if (const auto c = static_cast<unsigned char>(text[i]); c > 0x20 && c < 0x7F && i + 1 < text.size()) {
      const auto after = static_cast<unsigned char>(text[i + 1]);
      if (after < 0x80 && after != ' ' && after != '\t') {
        ++i;
        continue;
      }
      // Nor one before a blank and a word of two or more: two units.
      const auto printable = [&](std::size_t k) {
        return k < text.size() && static_cast<unsigned char>(text[k]) > 0x20 && static_cast<unsigned char>(text[k]) < 0x7F;
      };
      if (after == ' ' && printable(i + 2) && printable(i + 3)) {
        ++i;
        continue;
      }
    }
    std::size_t units = 0;
    bool space = false;
    for (std::size_t k = i, end = unit_end(k); end > k && units < 4; ++units) {
      const std::size_t next = separator_end(end, space);
      k = next;
      end = next > end ? unit_end(next) : next;
    }
    if (units < 4) {
      ++i;
      continue;
    }
    if (!decoded) {
      out.reserve(text.size());
      from.reserve(text.size() + 1);
    }
    copy_plain(i);
    std::size_t k = i;
    for (std::size_t end = unit_end(k); end > k;) {
      out.append(text.substr(k, end - k));
      for (std::size_t j = k; j < end; ++j) from.push_back(k);
      const std::size_t next = separator_end(end, space);
      const std::size_t after = next > end ? unit_end(next) : next;
      if (after == next) {
        k = end;
        break;
      }
      if (space) {
        out.push_back(' ');
        from.push_back(end);
      }
      k = next;
      end = after;
    }
    decoded = true;
    i = k;
    plain = k;
  }
  if (!decoded) return false;
  copy_plain(text.size());
  from.push_back(text.size());
  return true;
}

// `text` in Unicode's compatibility composition (NFKC: a letter and its
// combining marks as one character, full-width forms as ASCII), without
// zero-width and other format characters; `from` as decode_level's. False
// for a text that it leaves as is (every ASCII text).
bool decode_normalized(std::string_view text, std::string& out, Origins& from) {
  out.clear();
  from.clear();
  if (ascii_prefix_length(text) == text.size() || text.size() > 0x7FFFFFFF || !is_valid_utf8(text)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status);
  if (U_FAILURE(status)) return false;
  // Most texts are composed already and hold no format character (the
  // soft hyphen, zero-width and direction marks, U+2060 on, the byte order
  // mark): one check of the whole text then.
  bool format = false;
  for (std::size_t at = text.find_first_of("\xC2\xD8\xE1\xE2\xEF"); at != std::string_view::npos && !format;
       at = text.find_first_of("\xC2\xD8\xE1\xE2\xEF", at + 1)) {
    const std::string_view rest = text.substr(at, 3);
    format = rest.starts_with("\xC2\xAD") || rest.starts_with("\xD8\x9C") || rest == "\xE1\xA0\x8E" ||
             rest == "\xEF\xBB\xBF" || (rest.starts_with("\xE2\x80") && rest.size() == 3 &&
                                         ((rest[2] >= '\x8B' && rest[2] <= '\x8F') || (rest[2] >= '\xAA' && rest[2] <= '\xAE'))) ||
             (rest.starts_with("\xE2\x81") && rest.size() == 3 && rest[2] >= '\xA0' && rest[2] <= '\xAF');
  }
  if (!format) {
    std::u16string wide(text.size(), u'\0');
    std::int32_t size = 0;
    u_strFromUTF8(wide.data(), static_cast<std::int32_t>(wide.size()), &size, text.data(),
                  static_cast<std::int32_t>(text.size()), &status);
    if (U_SUCCESS(status) && unorm2_isNormalized(nfkc, wide.data(), size, &status) && U_SUCCESS(status)) return false;
    status = U_ZERO_ERROR;
  }
  bool changed = false;
  std::u16string segment;
  std::u16string normal;
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    const bool marked = i < length && static_cast<unsigned char>(text[static_cast<std::size_t>(i)]) >= 0x80;
    if (c < 0x80 && !marked) {
      out.push_back(static_cast<char>(c));
      from.push_back(static_cast<std::size_t>(start));
      continue;
    }
    if (u_charType(c) == U_FORMAT_CHAR) {
      changed = true;
      continue;
    }
    // The character and the marks that combine with it.
    segment.clear();
    UChar units[2];
    std::int32_t count = 0;
    U16_APPEND_UNSAFE(units, count, c);
    segment.append(units, static_cast<std::size_t>(count));
    while (i < length) {
      std::int32_t next = i;
      UChar32 mark = 0;
      U8_NEXT(text.data(), next, length, mark);
      if (mark < 0x80 || u_getCombiningClass(mark) == 0) break;
      count = 0;
      U16_APPEND_UNSAFE(units, count, mark);
      segment.append(units, static_cast<std::size_t>(count));
      i = next;
    }
    normal.resize(segment.size() * 18 + 4);
    status = U_ZERO_ERROR;
    const std::int32_t size = unorm2_normalize(nfkc, segment.data(), static_cast<std::int32_t>(segment.size()),
                                               normal.data(), static_cast<std::int32_t>(normal.size()), &status);
    const std::size_t before = out.size();
    if (U_FAILURE(status)) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      for (std::int32_t k = 0; k < size;) {
        UChar32 point = 0;
        U16_NEXT(normal.data(), k, size, point);
        append_utf8(out, static_cast<char32_t>(point));
      }
    }
    if (out.compare(before, std::string::npos, text.substr(static_cast<std::size_t>(start),
                                                           static_cast<std::size_t>(i - start))) != 0) {
      changed = true;
    }
    from.insert(from.end(), out.size() - before, static_cast<std::size_t>(start));
  }
  from.push_back(text.size());
  return changed;
}

// `text` with its ASCII letters and the letters of Latin-1 (à to þ) in
// upper case, or in lower case: byte for byte the same length.
std::string cased(std::string_view text, bool upper) {
  std::string out;
  if (!is_valid_utf8(text)) {
    out.assign(text);
    for (char& c : out) {
      const auto b = static_cast<unsigned char>(c);
      if (upper ? (b >= 'a' && b <= 'z') : (b >= 'A' && b <= 'Z')) c = static_cast<char>(upper ? b - 32 : b + 32);
    }
    return out;
  }
  // Every letter that has one, not only ASCII's: a server upper-cases
  // Cyrillic and Greek too.
  out.reserve(text.size());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    append_utf8(out, static_cast<char32_t>(upper ? u_toupper(c) : u_tolower(c)));
  }
  return out;
}

// `text` with each break between two string members of a JSON object left
// out (`", "b": "`), so that a value split over two members reads whole;
// `from` as decode_level's. False when it holds no such break.
bool decode_joined_members(std::string_view text, std::string& out, Origins& from) {
  const auto blanks = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
  };
  // The end of the break whose closing quote is at `i`; `i` for none.
  const auto break_end = [&](std::size_t i) {
    if (text[i] != '"' || (i > 0 && text[i - 1] == '\\')) return i;
    std::size_t k = blanks(i + 1);
    if (k >= text.size() || text[k] != ',') return i;
    k = blanks(k + 1);
    if (k >= text.size() || text[k] != '"') return i;
    const std::size_t name = k + 1;
    k = name;
    while (k < text.size() && k - name <= 64 && text[k] != '"' && text[k] != '\\' && text[k] != '\n') ++k;
    if (k >= text.size() || text[k] != '"' || k - name > 64) return i;
    k = blanks(k + 1);
    if (k >= text.size() || text[k] != ':') return i;
    k = blanks(k + 1);
    if (k >= text.size() || text[k] != '"') return i;
    return k + 1;
  };
  return read_runs(text, out, from, places_of(text, '"', '"'), break_end);
}

// The UTF-16 of a UTF-8 text, the low byte of each unit first; empty for
// a text that is not UTF-8.
// `text` in Latin-1 when it holds a letter past ASCII and none past
// U+00FF; empty otherwise.
std::string latin1_of(std::string_view text) {
  if (!is_valid_utf8(text) || is_ascii(text)) return {};
  std::string out;
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    if (c > 0xFF) return {};
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string utf16le_of(std::string_view text) {
  if (!is_valid_utf8(text)) return {};
  std::string out;
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    UChar units[2];
    std::int32_t count = 0;
    U16_APPEND_UNSAFE(units, count, c);
    for (std::int32_t k = 0; k < count; ++k) {
      out.push_back(static_cast<char>(units[k] & 0xFF));
      out.push_back(static_cast<char>(units[k] >> 8));
    }
  }
  return out;
}

// Each secret of 6 bytes or more as an echo spells it after escaping it
// once or a few times over (percent then HTML, JSON inside JSON, C, octal
// and style-sheet escapes, U+ code points), in any letter case: the text
// decoded level by level in each reading, every run of a decoded text that
// is a secret, what only a secret decides of its base64, or a base64 token
// that holds one, masked where it was written; each as written, upper-cased
// or lower-cased whole (as an echo changes the case of what it quotes). A
// few passes over the text per secret, so linear in its size. A copy of
// one of `whole` written as it is counts only where it stands whole.
void mask_decoded_copies(std::string& text, std::span<const std::string> secrets,
                         std::span<const std::string> whole) {
  std::vector<std::string> sought;
  // Of each sought form, whether it is found only where it stands whole
  // (a form of a secret too short to be masked within words).
  std::vector<bool> whole_only;
  bool short_secret = false;
  // Every saved password of the installation may be among the secrets, so
  // telling a form seen before costs no search of those found.
  std::unordered_set<std::string> seen;
  const auto seek = [&](const std::string& form) {
    for (std::string spelling : {form, cased(form, true), cased(form, false)}) {
      if (!seen.insert(spelling).second) continue;
      sought.push_back(std::move(spelling));
      whole_only.push_back(short_secret);
    }
  };
  std::vector<std::string> long_secrets;
  std::vector<std::string> spellings;  // of the secrets themselves
  for (const std::string& secret : secrets) {
    if (secret.size() < 6) continue;
    short_secret = std::find(whole.begin(), whole.end(), secret) != whole.end();
    long_secrets.push_back(secret);
    seek(secret);
    // As the column of a dump's characters shows it: a dot for each byte
    // past ASCII or below a space.
    std::string dotted(secret);
    for (char& c : dotted) c = static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F ? '.' : c;
    if (dotted != secret) seek(dotted);
    for (std::string spelling : {secret, cased(secret, true), cased(secret, false)}) {
      spellings.push_back(std::move(spelling));
    }
    // As a text read in Unicode's compatibility composition holds it.
    std::string normal;
    Origins unused;
    if (decode_normalized(secret, normal, unused) && normal.size() >= 6) seek(normal);
    // Its UTF-16 with the low byte first, whose base64 PowerShell shows.
    if (std::string wide = utf16le_of(secret); !wide.empty()) {
      // And with the high byte first (UTF-16BE, no mark before it).
      std::string big = wide;
      for (std::size_t k = 0; k + 1 < big.size(); k += 2) std::swap(big[k], big[k + 1]);
      long_secrets.push_back(std::move(wide));
      long_secrets.push_back(std::move(big));
    }
    // In Latin-1, as many servers read a Basic header's credentials.
    if (std::string latin1 = latin1_of(secret); !latin1.empty()) long_secrets.push_back(std::move(latin1));
    // As a JSON body holds it, for a dump of the body's bytes.
    if (std::optional<std::string> quoted = json_form(secret)) seek(*quoted);
    for (std::size_t offset = 0; offset < 3; ++offset) {
      const std::string encoded = base64_encode(std::string(offset, '\0') + secret);
      const std::size_t first = (offset * 8 + 5) / 6;
      const std::size_t last = ((offset + secret.size()) * 8) / 6;
      if (last <= first || last - first < 8) continue;
      std::string core = encoded.substr(first, last - first);
      seek(core);
      for (char& c : core) c = c == '+' ? '-' : c == '/' ? '_' : c;
      seek(core);
    }
  }
  if (sought.empty()) return;
  const std::shared_ptr<const PatternAutomaton> sought_automaton =
      automaton_for("sought\n" + key_of(secrets), [&] { return sought; });
  TextRanges ranges;
  // A text and where each of its bytes starts in `text`.
  // `tokens`: whether the candidate may hold a base64 token that only
  // reading it reveals (one that holds a secret is masked whole).
  // A password of digits or hex digits alone read out of other digits
  // (a card number's groups, hex bytes of other data written apart) is no
  // copy of it: such a spelling counts in a reading only as a whole token.
  std::vector<std::string> digit_words;
  for (const std::string& secret : long_secrets) {
    if (secret.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
    for (std::string spelling : {secret, cased(secret, true), cased(secret, false)}) digit_words.push_back(std::move(spelling));
  }
  const auto is_digit_word = [&](const std::string& form) {
    return std::find(digit_words.begin(), digit_words.end(), form) != digit_words.end();
  };
  // How far past a stretch a reading changed a copy may start or end.
  std::size_t reach = kMask.size() + 1;
  for (const std::string& form : sought) reach = std::max(reach, form.size());
  for (const std::string& spelling : spellings) reach = std::max(reach, spelling.size() + kMask.size() + 1);
  // `text` itself is searched with no Origins: each byte is its own.
  const auto search = [&](std::string_view candidate, const Origins* origins, bool tokens = true) {
    const auto origin = [&](std::size_t k) -> std::size_t { return origins ? (*origins)[k] : k; };
    // Where a copy that ends before byte `k` ends in `text`: a unit written
    // for several bytes (a word of two, a character's escape) that the copy
    // ends inside of is masked whole.
    const auto end_of = [&](std::size_t k) {
      while (origins && k > 0 && k + 1 < origins->size() && origin(k) == origin(k - 1)) ++k;
      return origin(k);
    };
    // A reading of `text` is searched only where it differs from `text`,
    // which was searched whole first: a copy that lies where the reading
    // left the text as it was is found there already.
    const TextRanges windows = !origins || g_whole_readings.load(std::memory_order_relaxed)
                                   ? TextRanges{{0, candidate.size()}}
                                   : changed_windows(text, candidate, *origins, reach);
    std::size_t masks = 0;
    TextRanges found;
    for (const auto& [from, to] : windows) {
      const std::string_view part = std::string_view(candidate).substr(from, to - from);
      // Every sought form in one pass.
      sought_automaton->each_match(
          part,
          [&](std::size_t p, std::size_t at, std::size_t end) {
            const bool whole_token = origins && is_digit_word(sought[p]);
            if (whole_token && (alnum_at(candidate, from + at - 1) || alnum_at(candidate, from + end))) return;
            const std::size_t begin_at = origin(from + at);
            const std::size_t end_at = end_of(from + end);
            // A copy written as it is, in any letter case, found in any
            // reading of the text: ordinary text, which may hold a short
            // secret's letters within a word.
            if (whole_only[p] && end_at - begin_at == sought[p].size() &&
                cased(std::string_view(text).substr(begin_at, end_at - begin_at), false) ==
                    cased(sought[p], false) &&
                !stands_whole(text, begin_at, end_at)) {
              return;
            }
            ranges.emplace_back(begin_at, end_at);
          },
          true);
      // The rest of a secret whose head a pattern masked already (the first
      // escape of a value written as escapes apart).
      // The first masks only, which keeps a script of many masked values cheap.
      for (std::size_t at = part.find(kMask); at != std::string::npos && masks++ < 64; at = part.find(kMask, at + 1)) {
        std::size_t rest = from + at + kMask.size();
        if (rest < candidate.size() && (candidate[rest] == ' ' || candidate[rest] == '\t')) ++rest;
        const std::string_view after = std::string_view(candidate).substr(rest);
        for (const std::string& spelling : spellings) {
          if (spelling.size() > 256) continue;
          for (std::size_t cut = 1; cut + 6 <= spelling.size(); ++cut) {
            if (!after.starts_with(std::string_view(spelling).substr(cut))) continue;
            ranges.emplace_back(origin(rest), origin(rest + spelling.size() - cut));
            break;
          }
        }
      }
      if (!tokens) continue;
      found.clear();
      encoded_secrets(part, long_secrets, found);
      for (const auto& [begin, end] : found) ranges.emplace_back(origin(from + begin), origin(from + end));
    }
    // The head of a secret where an echo cut short ends, an escape cut
    // through after it (a text that merely ends in a like word stays).
    std::size_t tail = 0;
    while (tail < 24 && tail < candidate.size() &&
           std::string_view("&#xX%\\uU+;0123456789abcdefABCDEF").find(candidate[candidate.size() - 1 - tail]) !=
               std::string_view::npos) {
      ++tail;
    }
    for (std::size_t cut = 1; cut <= tail; ++cut) {
      const char opens = candidate[candidate.size() - cut];
      if (opens != '&' && opens != '%' && opens != '\\') continue;
      const std::string_view head = std::string_view(candidate).substr(0, candidate.size() - cut);
      for (const std::string& spelling : spellings) {
        for (std::size_t size = std::min(spelling.size() - 1, head.size()); size >= 6; --size) {
          if (!head.ends_with(std::string_view(spelling).substr(0, size))) continue;
          ranges.emplace_back(origin(head.size() - size), origin(head.size()));
          break;
        }
      }
    }
  };
  // A copy found in a dump's bytes that ends inside a line with a column of
  // the line's characters (xxd, xxd -b, hexdump -C) is masked to the line's
  // end: the column shows the copy's last bytes.
  const auto to_columns = [&](std::size_t first) {
    for (std::size_t k = first; k < ranges.size(); ++k) {
      const std::size_t end = ranges[k].second;
      const std::size_t line_end = std::min(text.find('\n', end), text.size());
      const std::string_view rest = std::string_view(text).substr(end, line_end - end);
      const std::size_t gap = rest.find("  ");
      if (gap == std::string_view::npos || rest.substr(0, gap).find_first_not_of("0123456789abcdefABCDEF ") !=
                                               std::string_view::npos) {
        continue;
      }
      const std::size_t column = rest.find_first_not_of(' ', gap);
      if (column != std::string_view::npos && rest.size() - column <= 18) ranges[k].second = line_end;
    }
  };
  search(text, nullptr);
  // One set of buffers for every reading: each is about the text's size, so
  // that allocating them anew for each would cost more than reading.
  std::string decoded;
  Origins from;
  if (text.find_first_of("%&\\+=") != std::string::npos) {
    // A percent byte past ASCII is a UTF-8 text's byte, or in one more
    // reading the Latin-1 letter it is (%F6 for ö).
    const std::pair<BackslashReading, bool> readings[] = {{BackslashReading::characters, false},
                                                          {BackslashReading::bytes, false},
                                                          {BackslashReading::style_sheet, false},
                                                          {BackslashReading::shell, false},
                                                          {BackslashReading::characters, true}};
    std::string level;
    Origins origin;
    // The bytes and Latin-1 readings are the characters' one, level for
    // level, where the characters' read no escape they read otherwise:
    // searched once then.
    ReadApart apart;
    for (const auto& [reading, latin1] : readings) {
      if (reading != BackslashReading::characters && text.find('\\') == std::string::npos) continue;
      if (reading == BackslashReading::bytes && !apart.bytes) continue;
      if (latin1 && !apart.latin1) continue;
      const bool first = reading == BackslashReading::characters && !latin1;
      for (int depth = 0; depth < 6 && decode_level(depth == 0 ? std::string_view(text) : std::string_view(level),
                                                     reading, latin1, decoded, from, first ? &apart : nullptr);
           ++depth) {
        // Each byte's origin in `text`, through the levels before.
        if (depth > 0) {
          for (std::uint32_t& k : from) k = origin[k];
        }
        origin.swap(from);
        level.swap(decoded);
        search(level, &origin);
      }
    }
  }
  const WordStarts starts = word_starts(text);
  // A list of the bytes or characters, each on its own: a dump of the
  // bytes in hexadecimal with spaces, their decimal codes, a JSON array of
  // the characters.
  for (const UnitList list : {UnitList::hex_bytes, UnitList::decimal_bytes, UnitList::decimal_code_points,
                              UnitList::quoted_characters}) {
    if (decode_unit_list(text, list, decoded, from, starts)) search(decoded, &from);
  }
  // A secret split over two members of a JSON object: each half masked
  // where it stands, the member's name between them kept.
  if (text.find("\":") != std::string::npos && decode_joined_members(text, decoded, from)) {
    for (const std::string& spelling : spellings) {
      for (std::size_t at = decoded.find(spelling); at != std::string::npos; at = decoded.find(spelling, at + 1)) {
        for (std::size_t k = at; k < at + spelling.size(); ++k) ranges.emplace_back(from[k], from[k] + 1);
      }
    }
  }
  // od -c's characters, the characters written apart, the text composed
  // (a letter and its marks, full-width forms) without zero-width ones.
  for (const auto decode : {decode_od_characters, decode_spaced_characters, decode_normalized, decode_utf7}) {
    if (decode(text, decoded, from)) search(decoded, &from, false);
  }
  for (const char joiner : {'-', ','}) {
    if (decode_joined_characters(text, joiner, decoded, from)) search(decoded, &from, false);
  }
  ReadRuns hex_runs;
  for (const DumpRun kind : {DumpRun::hex, DumpRun::hex_words_le, DumpRun::hex_utf16_be, DumpRun::hex_utf16_le,
                             DumpRun::octal, DumpRun::bits, DumpRun::base32, DumpRun::base32_hex,
                             DumpRun::spaced_base64, DumpRun::joined_base64}) {
    // UTF-16 of the runs the hex reading read, which are the same.
    if (kind == DumpRun::hex_utf16_be || kind == DumpRun::hex_utf16_le) {
      if (!decode_utf16_runs(text, hex_runs, kind == DumpRun::hex_utf16_be, decoded, from)) continue;
    } else if (!decode_dump_runs(text, kind, decoded, from, starts, kind == DumpRun::hex ? &hex_runs : nullptr)) {
      continue;
    }
    const std::size_t first = ranges.size();
    // Words of od -x and base32hex runs spell bytes, seldom a token.
    search(decoded, &from, kind != DumpRun::hex_words_le && kind != DumpRun::base32_hex);
    if (kind == DumpRun::hex || kind == DumpRun::hex_words_le || kind == DumpRun::bits) to_columns(first);
    if (kind == DumpRun::hex_utf16_le) hex_runs = {};
  }
  if (!ranges.empty()) text = with_ranges_masked(text, merged_ranges(std::move(ranges)));
}

// Each secret of 6 bytes or more in encodings an echo rarely uses, each
// group of symbols that only the secret's bytes decide, at every place the
// secret may start in the encoded bytes: base85 (Ascii85, RFC 1924's and
// Z85's alphabets, five symbols for four bytes) and uuencode (base64's
// groups in the symbols from a space on); masked where they are written.
void mask_rare_encodings(std::string& text, std::span<const std::string> secrets) {
  static constexpr std::string_view kBase85[] = {
      "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstu",
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~",
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#",
  };
  // Built once for a set of secrets: the groups are many for a long one.
  const auto forms_of = [&] {
    std::vector<std::string> forms;
    for (const std::string& secret : secrets) {
      if (secret.size() < 6) continue;
      for (std::size_t skip = 0; skip < 4; ++skip) {
        for (std::size_t at = skip; at + 4 <= secret.size(); at += 4) {
          std::uint32_t value = 0;
          for (std::size_t k = 0; k < 4; ++k) value = value << 8 | static_cast<unsigned char>(secret[at + k]);
          for (const std::string_view alphabet : kBase85) {
            std::string group(5, ' ');
            std::uint32_t rest = value;
            for (std::size_t k = 5; k-- > 0; rest /= 85) group[k] = alphabet[rest % 85];
            forms.push_back(std::move(group));
          }
        }
      }
      for (std::size_t offset = 0; offset < 3; ++offset) {
        const std::string encoded = base64_encode(std::string(offset, '\0') + secret);
        const std::size_t first = (offset * 8 + 5) / 6;
        const std::size_t last = ((offset + secret.size()) * 8) / 6;
        if (last <= first || last - first < 8) continue;
        for (const char zero : {'`', ' '}) {
          std::string core;
          for (std::size_t k = first; k < last; ++k) {
            const int value = base64_symbol(encoded[k]);
            core.push_back(value == 0 ? zero : static_cast<char>(' ' + value));
          }
          forms.push_back(std::move(core));
        }
      }
    }
    return forms;
  };
  TextRanges ranges;
  automaton_for("rare\n" + key_of(secrets), forms_of)
      ->each_match(text, [&](std::size_t, std::size_t at, std::size_t end) { ranges.emplace_back(at, end); }, true);
  if (!ranges.empty()) text = with_ranges_masked(text, merged_ranges(std::move(ranges)));
}

// The fewest bytes of a long secret's head that an echo cut short (an
// identifier cut to 63 bytes, a reason cut to its first part) must show to
// be masked: fewer would match ordinary words.
constexpr std::size_t kLeastCutHead = 12;

// Each head of a secret longer than kLeastCutHead, of that many bytes or
// more, masked as far as it goes on as the secret: a server that cut the
// secret shows most of it.
void mask_cut_copies(std::string& text, std::span<const std::string> secrets) {
  TextRanges ranges;
  for (const std::string& secret : secrets) {
    if (secret.size() <= kLeastCutHead) continue;
    const std::string_view head = std::string_view(secret).substr(0, kLeastCutHead);
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
      std::size_t end = at + head.size();
      while (end < text.size() && end - at < secret.size() && text[end] == secret[end - at]) ++end;
      // A character cut through at the end is masked whole.
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      ranges.emplace_back(at, end);
      at = end - 1;
    }
  }
  if (!ranges.empty()) text = with_ranges_masked(text, merged_ranges(std::move(ranges)));
}

// `ranges` sorted, each that overlaps the one before joined to it; ranges
// that only touch stay apart (two copies side by side are two masks).
TextRanges overlapping_merged(TextRanges ranges) {
  std::sort(ranges.begin(), ranges.end());
  TextRanges merged;
  for (const auto& [begin, end] : ranges) {
    if (!merged.empty() && begin < merged.back().second) {
      merged.back().second = std::max(merged.back().second, end);
    } else {
      merged.emplace_back(begin, end);
    }
  }
  return merged;
}

// The forms of `values` (those of saved secrets shorter than
// kLeastMaskedWithinWords) as the exact pass finds them, lower-cased: a copy of one is masked only
// where it stands whole. Their encodings are no ordinary text and are masked wherever they are.
std::unordered_set<std::string> whole_only_forms(std::span<const std::string> values,
                                                 std::span<const std::string> forms) {
  std::unordered_set<std::string> out;
  for (const std::string& form : forms) {
    const bool short_one = std::any_of(values.begin(), values.end(), [&](const std::string& value) {
      return form.find(value) != std::string::npos;
    });
    if (short_one) out.insert(cased(form, false));
  }
  return out;
}

// `values` (and `secrets`) split into those masked within words and those
// masked only where they stand whole (of `whole`).
struct SecretsByLength {
  std::vector<std::string> long_values, short_values, long_secrets, short_secrets;
};
SecretsByLength by_length(std::span<const std::string> values, std::span<const std::string> secrets,
                          std::span<const std::string> whole) {
  const auto kept_whole = [&](const std::string& value) {
    return std::find(whole.begin(), whole.end(), value) != whole.end();
  };
  SecretsByLength out;
  for (const std::string& value : values)
    (kept_whole(value) ? out.short_values : out.long_values).push_back(value);
  for (const std::string& secret : secrets) {
    (kept_whole(secret) ? out.short_secrets : out.long_secrets).push_back(secret);
  }
  return out;
}

// The spellings of the secrets found in `text` (secret_spellings_of), those
// of a short secret only where they stand whole.
TextRanges spelt_copies(std::string_view text, const SecretsByLength& split, bool cut,
                        bool ordinary_pieces_stay) {
  TextRanges out;
  if (!split.long_values.empty()) {
    for (const auto& range : secret_spellings_of(split.long_values, split.long_secrets)
                                 ->find(text, cut, ordinary_pieces_stay)) {
      out.push_back(range);
    }
  }
  if (!split.short_values.empty()) {
    for (const auto& range : secret_spellings_of(split.short_values, split.short_secrets)
                                 ->find(text, cut, ordinary_pieces_stay)) {
      if (stands_whole(text, range.first, range.second)) out.push_back(range);
    }
  }
  return out;
}

// Each of `saved` shorter than kLeastMaskedWithinWords that `secrets`
// holds and `found` (values a statement's masking took out, known to be
// credentials where they stand) does not, with what a reply may show of it.
std::vector<std::string> kept_whole(std::span<const std::string> saved,
                                    std::span<const std::string> found) {
  std::vector<std::string> out;
  for (const std::string& secret : saved) {
    if (secret.size() >= kLeastMaskedWithinWords ||
        std::find(found.begin(), found.end(), secret) != found.end()) {
      continue;
    }
    out.push_back(secret);
  }
  return secret_values(out);
}

// mask_saved_secrets with `secrets` that are each saved (a session's
// passwords) or among `found`: only a short saved one is masked just where
// it stands whole.
std::string mask_secrets_as(std::string_view text, std::span<const std::string> secrets,
                            std::span<const std::string> found) {
  const std::vector<std::string> values = secret_values(secrets);
  if (values.empty()) return std::string(text);
  // Past what a reading's Origins reach, the rest is masked rather than let
  // through unread.
  if (text.size() >= kMostReadBytes) {
    return mask_secrets_as(text.substr(0, kMostReadBytes - 1), secrets, found) + std::string(kMask);
  }
  std::vector<std::string> whole = kept_whole(secrets, found);
  std::erase_if(whole,
                [&](const std::string& value) { return value.size() >= kLeastMaskedWithinWords; });
  // A base64 token that holds a secret is masked whole: its edges, which
  // the secret's bytes alone do not decide, still tell a user name or more.
  TextRanges ranges;
  encoded_secrets(text, values, ranges);
  std::string out = mask_spelt_secrets(with_ranges_masked(text, merged_ranges(std::move(ranges))), values);
  std::vector<std::string> forms = values;
  for (const std::string& value : values) {
    // A last backslash typed escaped (E'pw\\'): the escape's other half
    // goes with it, or the literal would be left open.
    if (value.ends_with('\\')) forms.push_back(value + '\\');
    for (std::string& form : html_forms(value)) forms.push_back(std::move(form));
    if (std::optional<std::string> form = json_form(value)) {
      // And a JSON text quoted in another one.
      if (std::optional<std::string> again = json_form(*form)) forms.push_back(std::move(*again));
      forms.push_back(std::move(*form));
    }
  }
  // Every form and its encodings in one pass, and the spellings of each
  // secret (its letter case changed, reversed, misread as Latin-1, cut
  // short, pieces of a long one) in another; where two overlap both are
  // masked as one, so no rest of a longer one stays beside a shorter one
  // (it\ of 'it\'s-pw').
  const std::shared_ptr<const PatternAutomaton> exact = automaton_for("forms\n" + key_of(values), [&] {
    std::vector<std::string> patterns;
    for (const std::string& form : forms) {
      patterns.push_back(form);
      for (std::string& encoded : encoded_forms(form)) patterns.push_back(std::move(encoded));
    }
    return patterns;
  });
  TextRanges copies;
  const std::unordered_set<std::string> whole_only = whole_only_forms(whole, forms);
  exact->each_match(out, [&](std::size_t, std::size_t begin, std::size_t end) {
    if (whole_only.empty() || stands_whole(out, begin, end) ||
        !whole_only.contains(cased(std::string_view(out).substr(begin, end - begin), false))) {
      copies.emplace_back(begin, end);
    }
  });
  const SecretsByLength split = by_length(values, secrets, whole);
  for (const auto& range : spelt_copies(out, split, false, false)) copies.push_back(range);
  if (!copies.empty()) out = with_ranges_masked(out, overlapping_merged(std::move(copies)));
  mask_partly_encoded(out, values);
  mask_escaped_copies(out, values);
  mask_decoded_copies(out, values, whole);
  mask_rare_encodings(out, values);
  // After every reading, which a head masked first would cut short. The
  // secrets as saved: the id of an API key, the head of its pair, is no
  // secret.
  mask_cut_copies(out, secrets);
  // A piece that reads as a plain number or words is masked only beside a
  // copy of a secret, or a mask an earlier pass left for one: alone it is
  // as likely the user's own text.
  const bool none_masked = out == text && text.find(kMask) == std::string_view::npos;
  if (const TextRanges cut = spelt_copies(out, split, true, none_masked); !cut.empty()) {
    out = with_ranges_masked(out, merged_ranges(cut));
  }
  // Last, so that a piece masked leaves no escaped symbol of the secret
  // beside it: a token cut in two, each piece on its own.
  TextRanges pieces;
  encoded_secrets(out, values, pieces, true);
  if (!pieces.empty()) out = with_ranges_masked(out, merged_ranges(std::move(pieces)));
  return out;
}

}  // namespace

std::string mask_saved_secrets(std::string_view text, std::span<const std::string> secrets) {
  return mask_secrets_as(text, secrets, {});
}

namespace {

// `mask` applied to the stretches of `statement` between its bare names that
// are one of `saved` in any ASCII letter case: a column, alias or table
// named like a saved password is a name the user chose, no echo of it.
// The names of `statement` (bare, or quoted where only a name can stand:
// AS "x") that are one of `saved` in any ASCII letter case; sorted. A
// quoted one counts only where it could stand bare (a word such as test):
// a name that needs its quotes (`cv-pw-1`) was written to hold the secret.
TextRanges saved_secret_names(std::string_view statement, std::span<const std::string> saved) {
  TextRanges names;
  if (saved.empty()) return names;
  std::vector<std::string> upper;
  for (const std::string& secret : saved) upper.push_back(sql_text::ascii_upper(secret));
  const auto add = [&](const TextRanges& found, bool words_only) {
    for (const auto& [begin, end] : found) {
      const std::string_view word = statement.substr(begin, end - begin);
      if (words_only &&
          (word.empty() || sql_text::is_digit(static_cast<unsigned char>(word.front())) ||
           !std::all_of(word.begin(), word.end(), [](char c) {
             const auto b = static_cast<unsigned char>(c);
             return sql_text::is_letter(b) || sql_text::is_digit(b) || c == '_';
           })))
        continue;
      if (std::any_of(upper.begin(), upper.end(),
                      [&](const std::string& u) { return sql_text::iequals(word, u); }))
        names.emplace_back(begin, end);
    }
  };
  add(bare_names(statement), false);
  add(quoted_names(statement), true);
  std::sort(names.begin(), names.end());
  return names;
}

// `mask` applied to the stretches of `text` between the sorted `kept`
// ranges, which stay.
template <class Mask>
std::string outside_ranges(std::string_view text, const TextRanges& kept, Mask mask) {
  if (kept.empty()) return mask(text);
  std::string out;
  std::size_t at = 0;
  for (const auto& [begin, end] : kept) {
    if (begin < at) continue;
    out += mask(text.substr(at, begin - at));
    out += text.substr(begin, end - begin);
    at = end;
  }
  out += mask(text.substr(at));
  return out;
}

template <class Mask>
std::string outside_secret_names(std::string_view statement, std::span<const std::string> saved,
                                 Mask mask) {
  return outside_ranges(statement, saved_secret_names(statement, saved), mask);
}

}  // namespace

namespace {
std::string redact_secret_literal(std::string_view statement, std::string_view secret);
}  // namespace

std::string mask_saved_secrets_in_statement(std::string_view statement,
                                            std::span<const std::string> secrets,
                                            std::span<const std::string> saved) {
  std::string out = outside_secret_names(
      statement, saved, [&](std::string_view part) { return mask_saved_secrets(part, secrets); });
  // A saved password that is a word is masked as a whole literal in every
  // quoting, a dollar quote's too ($$pw$$), which the search for its copies
  // reads as one word with the signs around it.
  for (const std::string& secret : saved) out = redact_secret_literal(out, secret);
  return out;
}

std::string redact_secrets_with_all(std::string_view text, std::span<const std::string> secrets) {
  return redact_secrets(mask_saved_secrets(text, secrets));
}

namespace {

// Whether `word`, before a quoted name in a server's refusal, says what the
// name is (relation "t" does not exist).
bool names_an_object(std::string_view word) {
  for (std::string_view kind : {"RELATION", "COLUMN", "TABLE", "SCHEMA", "TYPE", "INDEX", "VIEW",
                                "SEQUENCE", "CONSTRAINT", "DATABASE", "FUNCTION", "TRIGGER"}) {
    if (sql_text::iequals(word, kind)) return true;
  }
  return false;
}

// The bodies of the names `error` (a server's refusal of `statement`) quotes
// after a word for what they name (relation "test") that are one of `saved`,
// where the statement holds that word as a name alone: bare, and nowhere
// in its literals or comments, which masking its copies would change. A
// name read from a literal ('test'::regclass) is the value, so it is none.
TextRanges quoted_statement_names(std::string_view error, std::string_view statement,
                                  std::span<const std::string> saved) {
  TextRanges out;
  for (const std::string& secret : saved) {
    if (secret.empty() || error.find('"') == std::string_view::npos ||
        !bare_name_of(statement, secret))
      continue;
    const std::span<const std::string> one(&secret, 1);
    if (mask_saved_secrets_in_statement(statement, one, one) != statement) continue;
    const std::string upper = sql_text::ascii_upper(secret);
    for (std::size_t open = error.find('"'); open != std::string_view::npos;
         open = error.find('"', open + 1)) {
      const std::size_t close = error.find('"', open + 1);
      if (close == std::string_view::npos) break;
      if (!sql_text::iequals(error.substr(open + 1, close - open - 1), upper)) continue;
      std::size_t word_end = open;
      while (word_end > 0 && error[word_end - 1] == ' ') --word_end;
      std::size_t word_begin = word_end;
      while (word_begin > 0 &&
             sql_text::is_letter(static_cast<unsigned char>(error[word_begin - 1]))) {
        --word_begin;
      }
      if (word_end < open && names_an_object(error.substr(word_begin, word_end - word_begin))) {
        out.emplace_back(open + 1, close);
      }
      open = close;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// `mask` applied to the stretches of `error` between the names it quotes
// that its statement gave (quoted_statement_names), which stay.
template <class Mask>
std::string outside_quoted_names(std::string_view error, std::string_view statement,
                                 std::span<const std::string> saved, Mask mask) {
  return outside_ranges(error, quoted_statement_names(error, statement, saved), mask);
}

}  // namespace

std::string redact_refusal_with(std::string_view error, std::string_view statement,
                                std::string_view secret) {
  if (statement.empty() || secret.size() < 3) return redact_secrets_with(error, secret);
  const std::string one(secret);
  return outside_quoted_names(
      error, statement, std::span<const std::string>(&one, 1),
      [&](std::string_view part) { return redact_secrets_with(part, secret); });
}

namespace {

// The words of a text that a secret may be echoed as: runs between blanks,
// quotes, brackets and the signs around values and in URLs, of at least 3
// bytes.
template <class Visit>
void each_word(std::string_view text, Visit visit) {
  constexpr std::string_view kBreaks = " \t\r\n'\"`()[]{},;=<>:@/\\";
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && kBreaks.find(text[i]) == std::string_view::npos) continue;
    if (i - begin >= 3) visit(begin, i);
    begin = i + 1;
  }
}

// The quoted fragments of `error` that `echoed` holds to be an echo: the
// text between two quotes of one kind (near ''pw' at line 1, at or near
// "'pw"), less the quotes and blanks at its ends. Only the first fragments
// are read, which keeps the work linear.
template <class Echoed>
std::vector<std::pair<std::size_t, std::size_t>> quoted_fragments_where(std::string_view error, Echoed echoed) {
  constexpr std::size_t kMostFragments = 64;
  constexpr std::string_view kEnds = " \t\r\n'\"`";
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const char quote : {'\'', '"', '`'}) {
    std::size_t open = error.find(quote);
    for (std::size_t fragments = 0; open != std::string_view::npos && fragments < kMostFragments; ++fragments) {
      const std::size_t close = error.find(quote, open + 1);
      if (close == std::string_view::npos) break;
      std::size_t begin = open + 1;
      std::size_t end = close;
      while (begin < end && kEnds.find(error[begin]) != std::string_view::npos) ++begin;
      while (end > begin && kEnds.find(error[end - 1]) != std::string_view::npos) --end;
      if (end > begin && echoed(error.substr(begin, end - begin))) out.emplace_back(begin, end);
      open = close;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The quoted fragments of an error that a server echoed from the secrets of
// its statement: a secret or, when at least 3 bytes long, the start of one
// (an echo cut short). Only the first secrets are compared.
std::vector<std::pair<std::size_t, std::size_t>> echoed_secrets(std::string_view error,
                                                                const std::vector<std::string_view>& secrets) {
  constexpr std::size_t kMostSecrets = 64;
  return quoted_fragments_where(error, [&](std::string_view core) {
    for (std::size_t i = 0; i < secrets.size() && i < kMostSecrets; ++i) {
      if (core == secrets[i] || (core.size() >= 3 && secrets[i].starts_with(core))) return true;
    }
    return false;
  });
}

}  // namespace

namespace {

// Masks `error`, the refusal of `statement` that `masked` is the masked form
// of: the quoted fragments echoed from `secrets`, then every word of the
// statement that the masking took out.
std::string mask_refusal(std::string_view error, std::string_view statement, std::string_view masked,
                         const std::vector<std::string_view>& secrets) {
  std::string echoes_masked;
  std::size_t copied = 0;
  for (const auto& [begin, end] : echoed_secrets(error, secrets)) {
    if (begin < copied) continue;
    echoes_masked.append(error, copied, begin - copied);
    echoes_masked.append(kMask);
    copied = end;
  }
  echoes_masked.append(error, copied);
  const std::string_view text = echoes_masked;
  std::unordered_set<std::string_view> kept;
  each_word(masked, [&](std::size_t b, std::size_t e) { kept.insert(masked.substr(b, e - b)); });
  std::unordered_set<std::string_view> hidden;
  each_word(statement, [&](std::size_t b, std::size_t e) {
    if (!kept.contains(statement.substr(b, e - b))) hidden.insert(statement.substr(b, e - b));
  });
  std::string out;
  std::size_t from = 0;
  each_word(text, [&](std::size_t b, std::size_t e) {
    if (!hidden.contains(text.substr(b, e - b))) return;
    out.append(text, from, b - from);
    out.append(kMask);
    from = e;
  });
  out.append(text, from);
  return redact_secrets(out);
}

// Whether `error` is a server's refusal of a statement's syntax (MySQL,
// PostgreSQL, SQL Server, ClickHouse and others say "syntax"; Oracle names
// a missing or invalid option by its code).
bool is_syntax_refusal(std::string_view error) {
  const std::size_t limit = std::min<std::size_t>(error.size(), 4096);
  std::string lower(error.substr(0, limit));
  for (char& c : lower) c = lower_ascii(c);
  for (std::string_view sign : {"syntax", "ora-00922", "ora-00933", "ora-00907", "ora-00905"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

// Where the server's refusal points in the statement: the text it quotes
// after "near" (MySQL, PostgreSQL, SQL Server), found in the statement; npos
// when it points nowhere that can be found.
std::size_t refusal_point(std::string_view error, std::string_view statement) {
  std::string lower(error.substr(0, std::min<std::size_t>(error.size(), 4096)));
  for (char& c : lower) c = lower_ascii(c);
  const std::size_t near = lower.find("near ");
  if (near == std::string::npos) return std::string_view::npos;
  std::size_t at = near + 5;
  if (at < error.size() && (error[at] == '\'' || error[at] == '"')) ++at;
  // The quoted text may end within the first bytes (near "'pw'"): the
  // longest start of it that the statement holds.
  for (std::size_t length = std::min<std::size_t>(12, error.size() - std::min(at, error.size())); length >= 2;
       --length) {
    const std::size_t found = statement.find(error.substr(at, length));
    if (found != std::string_view::npos) return found;
  }
  return std::string_view::npos;
}

// Where a statement refused as a syntax error at or after a credential
// keyword is masked from: the end of that keyword; nullopt when it is no
// such statement.
std::optional<std::size_t> refused_credential_cut(std::string_view statement, std::string_view error) {
  // A syntax error, or a refusal of an option that names the misspelt word
  // (PostgreSQL: unrecognized role option "passwrod"; SQL Server: 'PASWORD'
  // is not a recognized option).
  const bool syntax = is_syntax_refusal(error);
  std::string lower_error(error.substr(0, std::min<std::size_t>(error.size(), 4096)));
  for (char& c : lower_error) c = lower_ascii(c);
  bool option = false;
  for (std::string_view sign : {"option", "property", "parameter", "keyword", "unrecognized", "unknown"}) {
    option = option || lower_error.find(sign) != std::string::npos;
  }
  auto refused_for = [&](std::string_view word) {
    if (syntax) return true;
    if (!option) return false;
    std::string lower(word);
    for (char& c : lower) c = lower_ascii(c);
    return lower_error.find(lower) != std::string::npos;
  };
  const std::size_t point = refusal_point(error, statement);
  auto is_word_char = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return sql_text::is_letter(b) || sql_text::is_digit(b) || c == '_';
  };
  auto word_at = [&](std::size_t from) {
    while (from < statement.size() && !is_word_char(statement[from])) ++from;
    std::size_t to = from;
    while (to < statement.size() && is_word_char(statement[to])) ++to;
    return std::pair{from, to};
  };
  const bool account = account_statement(statement);
  std::string_view before;  // the two words before
  std::string_view two_before;
  for (auto [i, e] = word_at(0); i < statement.size(); std::tie(i, e) = word_at(e)) {
    // Past the point the server names, no misspelling is why it refused.
    if (point != std::string_view::npos && i > point) break;
    const std::string_view word = statement.substr(i, e - i);
    // In an account statement a word further off counts too, unless it is
    // the account's name (CREATE ROLE pass).
    const bool loose = account && !names_account(before, two_before) && loose_credential_keyword(word);
    two_before = std::exchange(before, word);
    if (!credential_keyword(word) && !loose) continue;
    const std::string upper = sql_text::ascii_upper(word.substr(0, 64));
    const bool exact = upper == "IDENTIFIED" || upper == "PASSWORD" || upper == "PASSPHRASE" ||
                       upper.ends_with("_PASSWORD") || upper.ends_with("_PASSPHRASE");
    if (!exact) {
      if (refused_for(word)) return e;
      continue;
    }
    if (upper != "IDENTIFIED") continue;
    // IDENTIFIED spelt right before a slip of BY, WITH or VIA: IDENTIFIED BYY.
    const auto [next, next_end] = word_at(e);
    const std::string how = sql_text::ascii_upper(statement.substr(next, std::min<std::size_t>(next_end - next, 64)));
    bool slip = false;
    for (std::string_view right : {"BY", "WITH", "VIA"}) slip = slip || one_slip_from(how, right);
    for (std::string_view right : {"BY", "WITH", "VIA", "AS", "EXTERNALLY", "GLOBALLY"}) slip = slip && how != right;
    if (slip && refused_for(how)) return e;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The values masking `statement` as typed takes out, less the blanks at
// their ends (a server's echo drops them), after `saved`.
// The bodies of the literals inside a value taken out whole (CAST('pw' AS
// text), _utf8mb4'pw', $q$pw$q$), each as written and as the server reads it:
// the literal alone may be written again elsewhere.
std::vector<std::string> literals_inside(std::string_view value) {
  std::vector<std::string> out;
  if (value.find_first_of("'\"$`") == std::string_view::npos) return out;
  for (const bool backslash : {false, true}) {
    for (const LiteralGroup& group : literal_groups(value, backslash)) {
      out.push_back(group.value);
      for (const auto& [begin, end] : group.bodies) out.emplace_back(value.substr(begin, end - begin));
    }
  }
  // Backquoted ones are names there.
  for (std::size_t open = value.find('`'); open != std::string_view::npos; open = value.find('`', open + 1)) {
    const std::size_t close = value.find('`', open + 1);
    if (close == std::string_view::npos) break;
    out.emplace_back(value.substr(open + 1, close - open - 1));
    open = close;
  }
  // Dollar-quoted bodies are read as statement text there.
  for (std::size_t open = value.find('$'); open != std::string_view::npos; open = value.find('$', open + 1)) {
    const std::size_t tag_end = value.find('$', open + 1);
    if (tag_end == std::string_view::npos) break;
    const std::string_view tag = value.substr(open, tag_end + 1 - open);
    bool word = true;
    for (char c : tag.substr(1, tag.size() - 2)) word = word && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!word) continue;
    const std::size_t close = value.find(tag, tag_end + 1);
    if (close == std::string_view::npos) continue;
    out.emplace_back(value.substr(tag_end + 1, close - tag_end - 1));
    open = close + tag.size() - 1;
  }
  return out;
}

// `accounts`: where the statement's formats name an account (left out).
std::vector<std::string> with_statement_values(std::span<const std::string> saved, std::string_view statement,
                                               const TextRanges* accounts = nullptr) {
  std::vector<std::string> out(saved.begin(), saved.end());
  auto add = [&](std::string_view value) {
    if (value.size() >= 3 && std::find(out.begin(), out.end(), value) == out.end()) out.emplace_back(value);
  };
  for (std::string_view value : typed_statement_secrets(statement)) {
    value = sql_text::trim_spaces(value);
    if (value.empty()) continue;
    const std::size_t at = static_cast<std::size_t>(value.data() - statement.data());
    if (accounts != nullptr && inside(*accounts, {at, at + value.size()})) continue;
    if (std::find(out.begin(), out.end(), value) == out.end()) out.emplace_back(value);
    for (const std::string& inside : literals_inside(value)) add(sql_text::trim_spaces(inside));
  }
  // The literals of a built statement exist only once the server has read
  // the script's (IDENTIFIED BY 'pw' inside one of them); few are read,
  // which bounds the work.
  constexpr std::size_t kMostBuilt = 64;
  std::size_t built = 0;
  for (const std::string& value : built_credential_values(statement)) {
    if (++built > kMostBuilt) break;
    for (const std::string& inside : literals_inside(value)) add(sql_text::trim_spaces(inside));
  }
  for (const std::string& value : quoted_command_values(statement)) add(sql_text::trim_spaces(value));
  return out;
}

// The values a refusal of `statement` is masked with: as
// with_statement_values, but an account a format of it puts before the
// credential keyword is left out (of `saved` too, where the script's values
// brought it) unless the statement holds it as a secret elsewhere. The
// statement itself stays masked with every value (the history's).
std::vector<std::string> refusal_values(std::span<const std::string> saved, std::string_view statement) {
  const TextRanges accounts = formatted_accounts(statement);
  if (accounts.empty()) return with_statement_values(saved, statement);
  const std::vector<std::string> own = with_statement_values({}, statement, &accounts);
  std::vector<std::string> names;
  for (const auto& [begin, end] : accounts) {
    std::string_view name = sql_text::trim_spaces(statement.substr(begin, end - begin));
    if (name.size() >= 2) names.emplace_back(name.substr(1, name.size() - 2));
  }
  std::vector<std::string> out = with_statement_values(saved, statement, &accounts);
  std::erase_if(out, [&](const std::string& value) {
    return std::find(names.begin(), names.end(), value) != names.end() &&
           std::find(own.begin(), own.end(), value) == own.end();
  });
  return out;
}

// The quoted fragments of `text` that are a part of the statement a script
// builds and runs as a credential statement, masked: a server's refusal
// quotes the built text from where it stopped (near 'junk 'pw'' at line 1),
// which no literal of the script holds whole.
std::string mask_built_echoes(std::string_view text, std::string_view statement) {
  if (text.find_first_of("'\"`") == std::string_view::npos) return std::string(text);
  std::vector<std::string> values = built_credential_values(statement);
  if (values.empty()) return std::string(text);
  constexpr std::size_t kMostValues = 64;
  if (values.size() > kMostValues) values.resize(kMostValues);
  // What stands before the credential's keyword (the account's name) is
  // no secret, and a refusal naming it stays readable.
  for (std::string& value : values) {
    std::string upper = value;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::size_t keyword = std::min(upper.find("PASSWORD"), upper.find("IDENTIFIED"));
    if (keyword != std::string::npos) value.erase(0, keyword);
  }
  const TextRanges ranges = quoted_fragments_where(text, [&](std::string_view core) {
    for (const std::string& value : values) {
      if (value.find(core) != std::string::npos) return true;
    }
    return false;
  });
  return with_ranges_masked(text, merged_ranges(ranges));
}

// `text` with each of `values` masked: those of `saved` as saved secrets
// are, the rest (found as credentials by a statement's masking, or a
// row's) wherever they stand.
std::string mask_values(std::string_view text, std::span<const std::string> values,
                        std::span<const std::string> saved) {
  std::vector<std::string> found;
  for (const std::string& value : values) {
    if (std::find(saved.begin(), saved.end(), value) == saved.end()) found.push_back(value);
  }
  return mask_secrets_as(text, values, found);
}

AppError with_values_masked(AppError error, std::span<const std::string> values,
                            std::span<const std::string> saved) {
  if (values.empty()) return error;
  error.message = mask_values(error.message, values, saved);
  if (error.detail) *error.detail = mask_values(*error.detail, values, saved);
  if (error.hint) *error.hint = mask_values(*error.hint, values, saved);
  return error;
}

// The values of `values` whose head `text` holds, each masked as typed.
std::vector<std::string> echoed_values(std::string_view text, std::span<const std::optional<std::string>> values) {
  constexpr std::size_t kHead = 16;
  std::vector<std::string> out;
  for (const std::optional<std::string>& value : values) {
    if (!value || value->size() < 3) continue;
    if (text.find(std::string_view(*value).substr(0, kHead)) == std::string_view::npos) continue;
    out = with_statement_values(out, *value);
  }
  return out;
}

}  // namespace

namespace {
// `error`, a refusal of `statement` at a misspelt keyword whose value
// cannot be told, masked as the history keeps it; nullopt for any other.
std::optional<std::string> refused_at_slip(std::string_view statement, std::string_view error,
                                           std::span<const std::string> saved);
}  // namespace

std::string mask_statement_values(std::string_view text, std::string_view statement,
                                  std::span<const std::string> saved) {
  const std::vector<std::string> values = refusal_values(saved, statement);
  return outside_quoted_names(
      mask_built_echoes(text, statement), statement, saved,
      [&](std::string_view part) { return mask_values(part, values, saved); });
}

std::vector<std::string> statement_values(std::string_view statement, std::span<const std::string> saved) {
  return with_statement_values(saved, statement);
}

AppError mask_statement_values(AppError error, std::string_view statement,
                               std::span<const std::string> saved) {
  error.message = mask_built_echoes(error.message, statement);
  if (error.detail) *error.detail = mask_built_echoes(*error.detail, statement);
  if (error.hint) *error.hint = mask_built_echoes(*error.hint, statement);
  const std::vector<std::string> values = refusal_values(saved, statement);
  const auto masked = [&](std::string_view text) {
    return outside_quoted_names(text, statement, saved, [&](std::string_view part) {
      return mask_values(part, values, saved);
    });
  };
  if (!values.empty()) {
    error.message = masked(error.message);
    if (error.detail) *error.detail = masked(*error.detail);
    if (error.hint) *error.hint = masked(*error.hint);
  }
  // A refusal at a misspelt keyword whose value cannot be told (IDENTIFED
  // BY pw-x) echoes the rest of the statement: masked as the history keeps
  // it, from the keyword on.
  if (std::optional<std::string> refused = refused_at_slip(statement, error.message, saved)) {
    error.message = std::move(*refused);
  }
  return error;
}

std::string mask_echoed_values(std::string_view text, std::span<const std::optional<std::string>> values) {
  const std::vector<std::string> secrets = echoed_values(text, values);
  if (secrets.empty()) return std::string(text);
  return mask_values(text, secrets, {});
}

AppError mask_echoed_values(AppError error, std::span<const std::optional<std::string>> values) {
  std::string all = error.message;
  if (error.detail) all += "\n" + *error.detail;
  if (error.hint) all += "\n" + *error.hint;
  return with_values_masked(std::move(error), echoed_values(all, values), {});
}

std::string redact_statement_error(std::string_view error, std::string_view statement) {
  const std::string masked = redact_secrets(statement);
  if (masked == statement) return redact_secrets(error);
  return mask_refusal(error, statement, masked, statement_secrets(statement));
}

MaskedRun redact_statement_run(std::string_view statement, const std::optional<std::string>& error,
                               const std::optional<std::string>& saved_password,
                               std::optional<Flavor> engine) {
  if (!saved_password)
    return redact_statement_run(statement, error, std::span<const std::string>(), engine);
  return redact_statement_run(statement, error, std::span<const std::string>(&*saved_password, 1),
                              engine);
}

namespace {

// The bodies of the literals that an expression taken out as a credential
// holds ({Encrypt E'pw'}, UPPER(`pw`), $q$pw$q$::text, CAST('pw' AS
// text)), [begin, end) in it: the rest is the expression's code. None for a
// plain value, or where the dialects' readings of its literals differ.
std::optional<TextRanges> expression_literal_bodies(std::string_view expression) {
  // A call or braces around the value, a cast after it: any
  // other expression (KEYS[1] .. 'x', @p + 'x') may join a value given
  // elsewhere to it, and is masked whole.
  expression = sql_text::trim_spaces(expression);
  // Its shape is read without a comment after it (a copy the line ends in).
  std::string_view shape = expression;
  for (std::string_view comment : {" -- ", " /* "}) {
    if (const std::size_t at = shape.find(comment); at != std::string_view::npos) {
      shape = sql_text::trim_spaces(shape.substr(0, at));
    }
  }
  std::size_t name = 0;
  while (name < shape.size() &&
         (std::isalnum(static_cast<unsigned char>(shape[name])) != 0 || shape[name] == '_')) {
    ++name;
  }
  const std::size_t open = shape.find_first_not_of(" \t", name);
  const bool wrapped = open != std::string_view::npos &&
                       (shape[open] == '(' || shape[open] == '{') &&
                       (shape.back() == ')' || shape.back() == '}');
  const std::size_t cast = shape.rfind("::");
  const bool cast_after = cast != std::string_view::npos && cast > 0 &&
                          std::string_view("'\"`$").find(shape[cast - 1]) != std::string_view::npos;
  // An escape's word before the value ({Encrypt 'x'}, {Encrypt E'x'} inside
  // its braces).
  std::size_t quote = open;
  while (quote != std::string_view::npos && quote < shape.size() && quote - open < 2 &&
         (std::isalpha(static_cast<unsigned char>(shape[quote])) != 0 || shape[quote] == '&')) {
    ++quote;
  }
  const bool word_before = name > 0 && open != std::string_view::npos && open > name &&
                           quote < shape.size() &&
                           std::string_view("'\"`$").find(shape[quote]) != std::string_view::npos;
  // A literal alone before such a comment.
  const bool alone = shape.size() < expression.size() && !shape.empty() &&
                     std::string_view("'\"`$").find(shape.front()) != std::string_view::npos &&
                     shape.back() == shape.front();
  if (!wrapped && !cast_after && !word_before && !alone) return std::nullopt;
  TextRanges readings[2];
  for (const bool backslash : {false, true}) {
    for (const LiteralGroup& group : literal_groups(expression, backslash)) {
      for (const auto& body : group.bodies) readings[backslash].push_back(body);
    }
  }
  if (readings[0] != readings[1]) return std::nullopt;
  TextRanges out = readings[0];
  // Backquoted and dollar-quoted bodies, which those readings leave as
  // names and statement text.
  for (std::size_t open = expression.find_first_of("`$"); open != std::string_view::npos;
       open = expression.find_first_of("`$", open + 1)) {
    if (inside(out, {open, open + 1})) continue;
    std::string_view tag = expression.substr(open, 1);
    if (expression[open] == '$') {
      const std::size_t tag_end = expression.find('$', open + 1);
      if (tag_end == std::string_view::npos) break;
      tag = expression.substr(open, tag_end + 1 - open);
    }
    const std::size_t close = expression.find(tag, open + tag.size());
    if (close == std::string_view::npos) return std::nullopt;
    out.emplace_back(open + tag.size(), close);
    open = close + tag.size() - 1;
  }
  if (out.empty()) return std::nullopt;
  return merged_ranges(std::move(out));
}

// mask_typed_statement_secrets, with each expression it takes out whole
// narrowed to the bodies of the literals in it: the history keeps the
// statement as typed with only the secret's characters replaced. Each
// expression so narrowed is left out of `values` (trimmed as they are),
// whose pieces would take its code.
std::string mask_typed_values(std::string_view typed, std::vector<std::string>& values) {
  TextRanges ranges;
  for (const std::string_view secret : typed_statement_secrets(typed)) {
    const std::size_t at = static_cast<std::size_t>(secret.data() - typed.data());
    const std::optional<TextRanges> bodies = expression_literal_bodies(secret);
    if (!bodies) {
      ranges.emplace_back(at, at + secret.size());
      continue;
    }
    std::erase(values, std::string(sql_text::trim_spaces(secret)));
    for (const auto& [begin, end] : *bodies) ranges.emplace_back(at + begin, at + end);
  }
  return with_ranges_masked(typed, merged_ranges(std::move(ranges)));
}

MaskedRun masked_statement_run(std::string_view statement,
                               const std::optional<std::string>& refusal,
                               std::span<const std::string> saved_secrets,
                               std::optional<Flavor> engine);
}  // namespace

MaskedRun redact_statement_run(std::string_view statement,
                               const std::optional<std::string>& refusal,
                               std::span<const std::string> saved_secrets,
                               std::optional<Flavor> engine) {
  MaskedRun out = masked_statement_run(statement, refusal, saved_secrets, engine);
  // A saved secret quoted whole in the refusal, as in the statement, however
  // short.
  if (out.error) {
    out.error = outside_quoted_names(
        *out.error, statement, saved_secrets,
        [&](std::string_view part) { return redact_secret_literals(part, saved_secrets); });
  }
  return out;
}

namespace {

// Whether the statement as typed is read to hold its credential after
// `cut`, the end of the keyword a refusal blames, in quoted values alone: a
// slip the typed reading knows (IDENTIFED BY 'pw', BYY 'pw', PASWORD 'pw')
// has its value found whole there, so only the value is masked, as it is
// where no server refused. A bare value (PASWORD pw-x) may run on past
// what the reading takes, and is masked from the keyword on.
bool reads_value_after(std::string_view typed, std::size_t cut) {
  bool found = false;
  for (const std::string_view secret : typed_statement_secrets(typed)) {
    const auto begin = static_cast<std::size_t>(secret.data() - typed.data());
    const std::size_t end = begin + secret.size();
    if (end <= cut) continue;
    const char quote = begin > 0 ? typed[begin - 1] : '\0';
    if (begin < cut || std::string_view("'\"`$").find(quote) == std::string_view::npos ||
        end >= typed.size() || typed[end] != quote) {
      return false;
    }
    found = true;
  }
  return found;
}

// Where a statement refused at a misspelt keyword is masked from (the end
// of the keyword), when the typed reading cannot tell its value there.
std::optional<std::size_t> slip_cut(std::string_view typed, std::string_view error) {
  const std::optional<std::size_t> cut = refused_credential_cut(typed, error);
  if (cut && reads_value_after(typed, *cut)) return std::nullopt;
  return cut;
}

MaskedRun masked_statement_run(std::string_view statement,
                               const std::optional<std::string>& refusal,
                               std::span<const std::string> saved_secrets,
                               std::optional<Flavor> engine) {
  // A statement built at run time is masked so before anything else: a
  // refusal's cut may leave out the words that show it is one.
  // Every value the statement's masking takes out is masked wherever else
  // the text holds it (a copy in a comment, a later statement), as the
  // history masks it.
  const std::vector<std::string> error_secrets = with_statement_values(saved_secrets, statement);
  std::string typed = redact_secret_literals(statement, saved_secrets);
  const std::optional<std::string> error =
      refusal ? std::optional<std::string>(mask_built_echoes(*refusal, typed)) : std::nullopt;
  typed = with_ranges_masked(typed, built_credential_ranges(typed));
  MaskedRun out;
  const std::optional<std::size_t> cut = error ? slip_cut(typed, *error) : std::nullopt;
  if (!cut) {
    out.statement = redact_read_statement([&] {
      std::vector<std::string> values = error_secrets;
      const std::string masked = mask_typed_values(typed, values);
      return outside_secret_names(masked, saved_secrets, [&](std::string_view part) {
        return mask_values(part, values, saved_secrets);
      });
    }());
    out.statement = mask_stored_credential_literals(out.statement, engine);
    if (error) {
      // The values first: the refusal's own masking may take out only a
      // part of an echo of one (the charset of _utf8mb4'pw').
      const std::vector<std::string> values = refusal_values(saved_secrets, statement);
      const auto masked = [&](std::string_view text) {
        return outside_quoted_names(text, statement, saved_secrets, [&](std::string_view part) {
          return mask_values(part, values, saved_secrets);
        });
      };
      out.error = redact_secrets(masked(redact_statement_error(masked(*error), typed)));
    }
    return out;
  }
  out.statement =
      redact_secrets(outside_secret_names(
          std::string_view(typed).substr(0, *cut), saved_secrets,
          [&](std::string_view part) { return mask_values(part, error_secrets, saved_secrets); })) +
      " " + std::string(kMask);
  out.statement = mask_stored_credential_literals(out.statement, engine);
  // What follows the keyword is the credential, as far as the server's echo
  // of it goes.
  std::vector<std::string_view> secrets = statement_secrets(typed);
  std::string_view tail = std::string_view(typed).substr(*cut);
  while (!tail.empty() && (tail.front() == ' ' || tail.front() == '\t' || tail.front() == '\n')) tail.remove_prefix(1);
  if (!tail.empty()) secrets.insert(secrets.begin(), tail);
  out.error = redact_secrets(mask_values(mask_refusal(*error, typed, out.statement, secrets),
                                         error_secrets, saved_secrets));
  return out;
}

}  // namespace

namespace {

std::optional<std::string> refused_at_slip(std::string_view statement, std::string_view error,
                                           std::span<const std::string> saved) {
  std::string typed = redact_secret_literals(statement, saved);
  typed = with_ranges_masked(typed, built_credential_ranges(typed));
  if (!slip_cut(typed, error)) return std::nullopt;
  return masked_statement_run(statement, std::string(error), saved, std::nullopt).error;
}

}  // namespace

namespace {

// Any length: a secret of one or two bytes, too short to be told from
// ordinary text anywhere else, is still never shown as a whole literal.
std::string redact_secret_literal(std::string_view statement, std::string_view secret) {
  if (secret.empty()) return std::string(statement);
  const std::size_t size = secret.size();
  // A name so spelt (AS "pw") is the user's choice, no value sent.
  const std::string one(secret);
  const TextRanges names = saved_secret_names(statement, std::span<const std::string>(&one, 1));
  std::string out;
  std::size_t from = 0;
  // Each quote is tried as the opening one: its closing quote must stand
  // right after the secret, which most quotes fail at once. A dollar quote
  // ($$pw$$, $q$pw$q$) closes with its own tag.
  for (std::size_t open = statement.find_first_of("'\"`$"); open != std::string_view::npos;
       open = statement.find_first_of("'\"`$", open + 1)) {
    std::string_view quote = statement.substr(open, 1);
    if (quote == "$") {
      std::size_t tag_end = open + 1;
      while (tag_end < statement.size() &&
             (sql_text::is_letter(static_cast<unsigned char>(statement[tag_end])) ||
              statement[tag_end] == '_' ||
              (tag_end > open + 1 &&
               sql_text::is_digit(static_cast<unsigned char>(statement[tag_end]))))) {
        ++tag_end;
      }
      if (tag_end >= statement.size() || statement[tag_end] != '$') continue;
      quote = statement.substr(open, tag_end + 1 - open);
    }
    const std::size_t body = open + quote.size();
    const std::size_t end = body + size;
    if (end + quote.size() > statement.size() || statement.substr(end, quote.size()) != quote)
      continue;
    if (statement.substr(body, size) != secret) continue;
    if (std::binary_search(names.begin(), names.end(), std::pair{body, end})) continue;
    out.append(statement, from, body - from);
    out.append(kMask);
    from = end;
    open = end + quote.size() - 1;  // the closing quote opens nothing
  }
  out.append(statement, from);
  return out;
}

}  // namespace

std::string redact_secret_literals(std::string_view statement, const std::optional<std::string>& secret) {
  if (!secret) return std::string(statement);
  return redact_secret_literals(statement, std::span<const std::string>(&*secret, 1));
}

std::string redact_secret_literals(std::string_view statement, std::span<const std::string> secrets) {
  std::string out = mask_spelt_secrets(statement, secrets);
  for (const std::string& secret : secrets) out = redact_secret_literal(out, secret);
  return out;
}

std::string redact_secrets_with_saved(std::string_view text, const std::optional<std::string>& secret) {
  return redact_secrets_with(text, secret ? std::string_view(*secret) : std::string_view());
}

AppError redact_error_with_saved(AppError error, const std::optional<std::string>& secret) {
  return redact_error_with(std::move(error), secret ? std::string_view(*secret) : std::string_view());
}

AppError redact_error_with(AppError error, std::string_view secret) {
  const std::string one(secret);
  return redact_error_with_all(std::move(error), std::span<const std::string>(&one, 1));
}

AppError redact_error_with_all(AppError error, std::span<const std::string> secrets) {
  error.message = redact_secrets_with_all(error.message, secrets);
  if (error.detail) *error.detail = redact_secrets_with_all(*error.detail, secrets);
  if (error.hint) *error.hint = redact_secrets_with_all(*error.hint, secrets);
  return error;
}

}  // namespace cv
