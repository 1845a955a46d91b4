// The statement splitter: one walk over the tokens with the little state
// each query language needs to tell a separator from a ";" inside a routine
// body, a block, a batch or a script.
#include "core/sql/split_statements.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <charconv>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>

#include "core/json/writer.hpp"
#include "core/sql/internal/keywords.hpp"
#include "core/text.hpp"
#include "core/sql/token_helpers.hpp"

namespace cv {

bool alone_on_line(std::string_view script, const Token& token) {
  std::size_t k = token.start;
  while (k > 0 && script[k - 1] != '\n') {
    const std::size_t len = sql_text::space_length_before(script, k);
    if (len == 0) return false;
    k -= len;
  }
  k = token.end;
  while (k < script.size() && script[k] != '\n') {
    const std::size_t len = sql_text::space_length_at(script, k);
    if (len == 0) return script.substr(k).starts_with("--");
    k += len;
  }
  return true;
}

namespace {

using sql_keywords::id;
using sql_keywords::is_one_of;
using sql_keywords::Keyword;
using sql_keywords::Kw;

constexpr std::size_t kCollectedWords = 6;

// The tokens of the walk, lexed in batches as it needs them, so a large
// script never needs its whole token list at once: only the statement being
// cut and the look-ahead are kept. It holds the significant tokens only, and
// the blanks that hold a line feed when asked to: the separators of
// line-based languages. Pointers into the window stay valid only until the
// next call of `ensure`.
class TokenWindow {
 public:
  TokenWindow(std::string_view script, Flavor flavor, bool line_feeds)
      : lexer_(script, flavor, ScriptRules::client), line_feeds_(line_feeds) {}

  // Whether token i exists, lexing up to it.
  bool ensure(std::size_t i) {
    while (i >= lexed_) {
      if (done_) return false;
      fill();
    }
    return true;
  }

  // Token i and the ones after it up to lexed(); i must be kept and lexed.
  const Token* at(std::size_t i) const { return buffer_.data() + begin_ + (i - base_); }
  const Token& operator[](std::size_t i) const { return *at(i); }

  // The index one past the last token lexed.
  std::size_t lexed() const { return lexed_; }

  // Tokens before i (at most lexed()) are no longer needed.
  void release_before(std::size_t i) {
    begin_ += i - base_;
    base_ = i;
  }

 private:
  static constexpr std::size_t kBatch = 256;

  // Lexes the next batch straight into the buffer, first moving the kept
  // tokens to its front when the released ones make up most of it, else
  // growing it; either way each token is moved a constant number of times.
  void fill() {
    if (end_ + kBatch > buffer_.size()) {
      const std::size_t live = end_ - begin_;
      if (begin_ >= live && live + kBatch <= buffer_.size()) {
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
      } else {
        std::vector<Token> grown(std::max<std::size_t>(4 * kBatch, 2 * (live + kBatch)));
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), grown.begin());
        buffer_ = std::move(grown);
      }
      begin_ = 0;
      end_ = live;
    }
    const std::size_t count =
        lexer_.next_significant_batch(buffer_.data() + end_, kBatch, line_feeds_);
    end_ += count;
    lexed_ += count;
    done_ = count < kBatch;
  }

  SqlLexer lexer_;
  bool line_feeds_;
  // Kept tokens are buffer_[begin_, end_); buffer_[begin_] is token base_.
  std::vector<Token> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t base_ = 0;
  std::size_t lexed_ = 0;
  bool done_ = false;
};

// Turns the significant tokens of each statement into its record.
class RecordBuilder {
 public:
  // Each record goes to `out` when given, else to `visit`.
  RecordBuilder(std::string_view script, Flavor flavor, StatementClassifier classify,
                std::vector<StatementInfo>* out, const std::function<void(const StatementInfo&)>* visit)
      : script_(script), flavor_(flavor), classify_(classify), cursor_(script), out_(out), visit_(visit) {}

  // `range` are the statement's tokens from its first to its last, at least
  // one; `tokens` the significant ones among them (no marks of executable
  // comments), which may be none; `has_params` whether one of them is a
  // parameter; `may_hold_several` whether they hold a ";" (made text by a
  // custom delimiter) that separates statements the server runs one by one.
  void add(std::span<const Token> range, std::span<const Token> tokens, bool has_params,
           bool may_hold_several = false);

  // The statements added so far.
  std::size_t count() const { return count_; }

 private:
  std::string_view script_;
  Flavor flavor_;
  StatementClassifier classify_;
  Utf16Offset cursor_;
  std::vector<StatementInfo>* out_;
  const std::function<void(const StatementInfo&)>* visit_;
  std::size_t count_ = 0;
  std::vector<std::string_view> names_;
};

constexpr std::uint32_t kind_bit(TokenKind kind) {
  return std::uint32_t{1} << static_cast<unsigned>(kind);
}

// The token kinds that Splitter::step must see in a language; the others
// only join the statement.
std::uint32_t kinds_read(Flavor flavor, bool bracketed, bool reads_words) {
  // Only blanks with a line feed reach the walk; parameters are counted.
  std::uint32_t kinds = kind_bit(TokenKind::space) | kind_bit(TokenKind::param);
  if (flavor != Flavor::redis && flavor != Flavor::query_dsl)
    kinds |= kind_bit(TokenKind::semicolon);
  if (reads_words || flavor == Flavor::query_dsl) kinds |= kind_bit(TokenKind::word);
  if (flavor == Flavor::oracle) kinds |= kind_bit(TokenKind::symbol);
  // The marks of executable comments, and the ":" after a label.
  if (flavor == Flavor::mysql) kinds |= kind_bit(TokenKind::comment) | kind_bit(TokenKind::symbol);
  if (bracketed) {
    kinds |= kind_bit(TokenKind::open_paren) | kind_bit(TokenKind::close_paren) |
             kind_bit(TokenKind::symbol);
  }
  return kinds;
}

std::bitset<256> symbols_read(Flavor flavor, bool bracketed) {
  std::bitset<256> bytes;
  if (flavor == Flavor::oracle) bytes.set('/');
  // The ":" after a label, and a ";" that a custom delimiter made text.
  if (flavor == Flavor::mysql) {
    bytes.set(':');
    bytes.set(';');
  }
  if (bracketed) {
    for (const char c : {'[', ']', '{', '}'}) bytes.set(static_cast<unsigned char>(c));
  }
  return bytes;
}

constexpr std::size_t kNoToken = static_cast<std::size_t>(-1);

constexpr std::uint32_t kParenKinds = kind_bit(TokenKind::open_paren) | kind_bit(TokenKind::close_paren);

// No word at all: the first words of the statement have decided everything.
constexpr sql_keywords::Prefilter kNoWords = std::initializer_list<Kw>{};

class Splitter {
 public:
  Splitter(std::string_view script, Flavor flavor, std::size_t limit, RecordBuilder& records)
      : script_(script),
        flavor_(flavor),
        limit_(limit),
        window_(script, flavor, line_feeds_),
        records_(records) {}

  void run() {
    if (limit_ == 0) return;
    refresh_reads();
    std::size_t i = 0;
    while (!full_ && window_.ensure(i)) {
      // The tokens no rule reads only join the statement: pass over them.
      // Words and symbols of the kinds read may still need no step.
      const Token* tokens = window_.at(i);
      const std::size_t count = window_.lexed() - i;
      const std::uint32_t read_kinds = read_kinds_;
      const sql_keywords::Prefilter* const late_words = late_words_;
      const std::string_view script = script_;
      const Token* p = tokens;
      for (const Token* const end = tokens + count; p != end; ++p) {
        const Token& t = *p;
        if (((read_kinds >> static_cast<unsigned>(t.kind)) & 1) == 0) continue;
        if (t.kind == TokenKind::word) {
          if (late_words == nullptr || late_words->may_be(script, t.start, t.end)) break;
        } else if (t.kind != TokenKind::symbol || reads_symbol(t)) {
          break;
        }
      }
      const auto passed = static_cast<std::size_t>(p - tokens);
      if (passed > 0) {
        i += passed;
        last_ = i - 1;
        continue;
      }
      // `token` is a copy: look-ahead may move the window's tokens.
      const Token token = tokens[0];
      const Cut cut = step(i, token);
      if (token.kind != TokenKind::space && token.kind != TokenKind::comment) last_ = i;
      if (cut != Cut::none) {
        emit(i);
        reset();
        statement_begin_ = cut == Cut::before ? i : i + 1;
        content_begin_ = statement_begin_;
        // Only the statement from here on and the previous token are read.
        window_.release_before(std::min(statement_begin_, last_));
      }
      ++i;
    }
    if (!full_) emit(i);
  }

 private:
  // Where a token cuts the script: not at all, just before it (it starts the
  // next statement), or at it (it separates two and belongs to neither).
  enum class Cut : std::uint8_t { none, before, at };

  std::string_view text(const Token& t) const { return token_text(script_, t); }
  Keyword code_of(const Token& t) const {
    return t.kind == TokenKind::word ? sql_keywords::lookup_in(script_, t.start, t.end)
                                     : sql_keywords::none;
  }

  // The keyword of the current word as far as the rules read it: every
  // keyword compared with a current or collected word below, in any
  // language, is in this filter; other words count as none.
  Keyword current_code(const Token& t) const {
    static constexpr sql_keywords::Prefilter kRead = {"CREATE",
                                                      "ALTER",
                                                      "OR",
                                                      "REPLACE",
                                                      "EDITIONING",
                                                      "EDITIONABLE",
                                                      "NONEDITIONABLE",
                                                      "DEFINER",
                                                      "AGGREGATE",
                                                      "CURRENT_USER",
                                                      "EVENT",
                                                      "TRIGGER",
                                                      "FUNCTION",
                                                      "PROCEDURE",
                                                      "PROC",
                                                      "PACKAGE",
                                                      "TYPE",
                                                      "LIBRARY",
                                                      "BEGIN",
                                                      "DECLARE",
                                                      "CASE",
                                                      "END",
                                                      "GO",
                                                      "IF",
                                                      "FOR",
                                                      "LOOP",
                                                      "WHILE",
                                                      "REPEAT",
                                                      "COMMIT",
                                                      "ROLLBACK",
                                                      "TEMP",
                                                      "TEMPORARY",
                                                      "BATCH",
                                                      "APPLY",
                                                      "NOT",
                                                      "ATOMIC"};
    return kRead.may_be(script_, t.start, t.end) ? sql_keywords::lookup_in(script_, t.start, t.end)
                                                 : sql_keywords::none;
  }

  // Whether step() must see a symbol, which is one byte.
  bool reads_symbol(const Token& t) const {
    return t.end - t.start == 1 && symbols_read_.test(static_cast<unsigned char>(script_[t.start]));
  }

  // Whether the words of the statement are still collected: the first ones,
  // until nothing that the rules derive from them can change any more.
  bool collecting() const {
    if (word_count_ >= kCollectedWords) return false;
    if (word_count_ == 0) return !first_word_missed_;
    switch (flavor_) {
      case Flavor::oracle:
      case Flavor::sqlserver:
        return !body_ && !body_settled();
      case Flavor::mysql:
        // Settled once the first word after CREATE and its modifiers is seen.
        return words_[0] == id("CREATE") && !routine_word_seen_;
      case Flavor::postgres:
        return words_[0] == id("CREATE") && !routine_word_seen_ && word_count_ < 4;
      case Flavor::sqlite:
        return words_[0] == id("CREATE") && word_count_ < 3;
      case Flavor::cql:
        return words_[0] == id("BEGIN") && word_count_ < 3;
      case Flavor::bigquery:
        return words_[0] == id("CREATE") && word_count_ < 4;
      default:
        return false;  // snowflake: only the first word counts
    }
  }

  // Whether opens_body() can no longer change its answer as words come.
  bool body_settled() const {
    const auto& rest = body_words_;
    const std::size_t count = body_word_count_;
    if (count == 0) return false;
    if (flavor_ == Flavor::oracle) {
      return !is_one_of(rest[0], {"BEGIN", "DECLARE", "CREATE"}) || count >= 2;
    }
    if (!is_one_of(rest[0], {"CREATE", "ALTER"})) return true;
    return count >= 3 || (count >= 2 && rest[1] != id("ALTER"));
  }

  // The few keywords a language still compares the current word with once
  // the words are collected; a word that cannot be one of them needs no
  // step. Null while every word is read.
  const sql_keywords::Prefilter* late_words() const {
    static constexpr sql_keywords::Prefilter kBlocks = {"BEGIN", "CASE", "END"};
    static constexpr sql_keywords::Prefilter kCompound = {"BEGIN", "CASE", "END", "IF",
                                                          "WHILE", "LOOP", "REPEAT", "FOR"};
    static constexpr sql_keywords::Prefilter kSqlServer = {"GO", "BEGIN", "CASE", "END"};
    static constexpr sql_keywords::Prefilter kBigQuery = {
        "END", "IF", "FOR", "LOOP", "WHILE", "REPEAT", "CASE", "BEGIN", "COMMIT", "ROLLBACK"};
    static constexpr sql_keywords::Prefilter kCql = {"APPLY"};
    // Only these first words change how a statement is cut (a label is
    // found by its ":").
    static constexpr sql_keywords::Prefilter kFirstPostgres = {"CREATE"};
    static constexpr sql_keywords::Prefilter kFirstMySql = {"CREATE", "BEGIN", "IF",  "WHILE",
                                                            "LOOP",   "REPEAT", "FOR", "CASE"};
    if (word_count_ == 0 && !first_word_missed_ && !mysql_compound_) {
      if (flavor_ == Flavor::postgres) return &kFirstPostgres;
      if (flavor_ == Flavor::mysql) return &kFirstMySql;
    }
    if (!reads_words_ || collecting()) return nullptr;
    switch (flavor_) {
      case Flavor::sqlserver:
        return &kSqlServer;
      case Flavor::snowflake:
        return &kBlocks;
      case Flavor::bigquery:
        return &kBigQuery;
      case Flavor::cql:
        return &kCql;
      case Flavor::mysql:
        if (mysql_compound_) return &kCompound;
        return mysql_routine_ ? &kBlocks : &kNoWords;
      case Flavor::postgres:
        return postgres_routine_ ? &kBlocks : &kNoWords;
      case Flavor::sqlite:
        return sqlite_trigger_ ? &kBlocks : &kNoWords;
      default:
        return &kNoWords;
    }
  }

  // Reads token i and says whether the script is cut there.
  Cut step(std::size_t i, const Token token) {
    if (token.kind == TokenKind::param) {
      has_params_ = true;
      return Cut::none;
    }
    if (token.kind == TokenKind::comment) {
      has_markers_ = true;
      if (content_begin_ == i) content_begin_ = i + 1;
      return Cut::none;
    }
    if (flavor_ == Flavor::mysql && token.kind == TokenKind::symbol) {
      if (script_[token.start] == ';') {
        delimited_semicolon_ = true;
        return Cut::none;
      }
      // "label: BEGIN", "label: LOOP"...: a compound statement.
      if (!mysql_compound_ && !mysql_routine_ && i == content_begin_ + 1 &&
          window_[content_begin_].kind == TokenKind::word) {
        const std::size_t after = significant_after(i);
        if (after != kNoToken &&
            is_one_of(code_of(window_[after]), {"BEGIN", "WHILE", "LOOP", "REPEAT", "FOR"})) {
          mysql_compound_ = true;
          refresh_reads();
        }
      }
      return Cut::none;
    }
    if (token.kind == TokenKind::open_paren) {
      if (reads_parens_) ++paren_depth_;
      if (!bracketed_) return Cut::none;
    } else if (token.kind == TokenKind::close_paren) {
      if (reads_parens_ && paren_depth_ > 0) --paren_depth_;
      if (!bracketed_) return Cut::none;
    }
    if (bracketed_) bracket_depth_ += nesting_delta(script_, token);

    // A request line ends the request before it, if it has begun.
    if (flavor_ == Flavor::query_dsl && token.kind == TokenKind::word && i > statement_begin_ &&
        bracket_depth_ <= 0 && starts_line(token.start) && is_request_line(token.start)) {
      return Cut::before;
    }

    bool split = false;
    switch (token.kind) {
      case TokenKind::space:
        // Only blanks with a line feed, and only in these two languages.
        if (flavor_ == Flavor::redis) {
          split = true;
        } else if (flavor_ == Flavor::mongodb && bracket_depth_ <= 0) {
          split = mongodb_line_ends(i);
        }
        break;
      case TokenKind::semicolon:
        if (flavor_ == Flavor::mongodb) {
          split = bracket_depth_ <= 0;
        } else if (flavor_ == Flavor::mysql && text(token) != ";") {
          // A DELIMITER line or the delimiter it set: the client cuts there
          // whatever the statement holds.
          split = true;
        } else if (flavor_ != Flavor::redis && flavor_ != Flavor::query_dsl) {
          split = !body_ && block_depth_ == 0 && !declare_block_ && !batch_ && !script_block_ &&
                  !transaction_;
          // psql's rule: a ";" inside brackets ends nothing (a rule's
          // "DO ALSO (INSERT ...; INSERT ...)" is one statement).
          if (flavor_ == Flavor::postgres && paren_depth_ > 0) split = false;
          // A statement inside a MySQL block leaves no bracket open.
          if (flavor_ == Flavor::mysql) paren_depth_ = 0;
        }
        break;
      case TokenKind::word:
        if (!reads_words_) break;
        code_ = current_code(token);
        if (flavor_ == Flavor::sqlserver && code_ == id("GO") && alone_on_line(script_, token)) {
          split = true;
        } else {
          word_step(i);
        }
        break;
      case TokenKind::symbol:
        if (flavor_ == Flavor::oracle) split = text(token) == "/" && alone_on_line(script_, token);
        break;
      default:
        break;
    }
    return split ? Cut::at : Cut::none;
  }

  void reset() {
    bracket_depth_ = 0;
    word_count_ = 0;
    body_word_count_ = 0;
    block_depth_ = 0;
    body_ = false;
    declare_block_ = false;
    batch_ = false;
    script_block_ = false;
    transaction_ = false;
    mysql_routine_ = false;
    mysql_compound_ = false;
    delimited_semicolon_ = false;
    postgres_routine_ = false;
    routine_word_seen_ = false;
    sqlite_trigger_ = false;
    paren_depth_ = 0;
    skip_words_until_ = 0;
    has_markers_ = false;
    first_word_missed_ = false;
    blocks_are_case_.clear();
    refresh_reads();
  }

  // What the walk reads, after a change of the state that decides it.
  void refresh_reads() {
    late_words_ = late_words();
    reads_parens_ = mysql_routine_ || mysql_compound_ || postgres_routine_ || flavor_ == Flavor::postgres;
    std::uint32_t kinds = base_kinds_;
    if (late_words_ == &kNoWords) kinds &= ~kind_bit(TokenKind::word);
    if (reads_parens_) kinds |= kParenKinds;
    read_kinds_ = kinds;
  }

  // The statement [statement_begin_, end) ends: its significant tokens
  // become a record, unless there are none.
  void emit(std::size_t end) {
    if (end <= statement_begin_) return;
    std::span<const Token> tokens(window_.at(statement_begin_), end - statement_begin_);
    if (line_feeds_) {
      kept_.clear();
      for (const Token& t : tokens) {
        if (t.kind != TokenKind::space) kept_.push_back(t);
      }
      if (kept_.empty()) return;
      tokens = kept_;
    }
    // A MySQL block cut short by a DELIMITER line keeps no ";" at its end.
    if (flavor_ == Flavor::mysql) {
      while (!tokens.empty() && tokens.back().kind == TokenKind::semicolon) tokens = tokens.first(tokens.size() - 1);
      if (tokens.empty()) return;
    }
    std::span<const Token> significant = tokens;
    if (has_markers_) {
      kept_.clear();
      for (const Token& t : tokens) {
        if (t.kind != TokenKind::comment) kept_.push_back(t);
      }
      significant = kept_;
    }
    // The ";" of a routine or a compound statement are inside its body.
    records_.add(tokens, significant, has_params_, delimited_semicolon_ && !mysql_routine_ && !mysql_compound_);
    has_params_ = false;
    full_ = records_.count() >= limit_;
  }

  // The nearest significant token after i. Queries come in increasing i, so
  // the last answer stands while it lies beyond i; a run of line feeds is
  // therefore walked once.
  std::optional<Token> next_significant(std::size_t i) {
    if (!next_known_ || next_significant_ <= i) {
      std::size_t k = i + 1;
      while (window_.ensure(k) && !is_significant(window_[k])) ++k;
      next_significant_ = k;
      next_known_ = true;
      next_exists_ = window_.ensure(k);
    }
    if (!next_exists_) return std::nullopt;
    return window_[next_significant_];
  }

  bool next_word_is(std::size_t i, std::initializer_list<Kw> keywords) {
    const auto t = next_significant(i);
    return t && t->kind == TokenKind::word && is_one_of(code_of(*t), keywords);
  }

  // The significant token before the current one, if any.
  const Token* previous() const { return last_ == kNoToken ? nullptr : &window_[last_]; }

  bool previous_word_is(std::initializer_list<Kw> keywords) const {
    const Token* before = previous();
    return before != nullptr && before->kind == TokenKind::word &&
           is_one_of(code_of(*before), keywords);
  }

  // A MongoDB line break ends the statement unless the line ends with, or
  // the next line starts with, a continuation symbol.
  bool mongodb_line_ends(std::size_t i) {
    const auto after = next_significant(i);
    const Token* before = previous();
    if (before == nullptr || !after) return false;
    return !is_continuation_symbol(script_, *before) && !is_continuation_symbol(script_, *after);
  }

  // Only spaces and tabs since the last line feed, or only white space since
  // the start of the script.
  bool starts_line(std::size_t pos) {
    std::size_t k = pos;
    while (k > 0 && (script_[k - 1] == ' ' || script_[k - 1] == '\t')) --k;
    if (k > 0 && script_[k - 1] == '\n') return true;
    if (!first_content_) first_content_ = sql_text::skip_spaces(script_, 0);
    return pos <= *first_content_;
  }

  // An HTTP method and at least one more word on the line.
  bool is_request_line(std::size_t pos) const {
    std::size_t line_end = script_.find('\n', pos);
    if (line_end == std::string_view::npos) line_end = script_.size();
    const std::string_view line = script_.substr(pos, line_end - pos);
    const std::size_t method_end = sql_text::find_space(line, 0);
    const std::string_view method = line.substr(0, method_end);
    bool known = false;
    for (std::string_view m : {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE"}) {
      known = known || sql_text::iequals(method, m);
    }
    return known && sql_text::skip_spaces(line, method_end) < line.size();
  }

  void collect(Keyword word) {
    words_[word_count_++] = word;
    if (flavor_ == Flavor::oracle || flavor_ == Flavor::sqlserver) {
      if (!is_one_of(word, {"OR", "REPLACE", "EDITIONING", "EDITIONABLE", "NONEDITIONABLE"})) {
        body_words_[body_word_count_++] = word;
      }
      if (!body_) body_ = opens_body();
    }
    if (word_count_ >= 2 && words_[0] == id("CREATE")) {
      if (flavor_ == Flavor::mysql) {
        for (std::size_t k = 1; k < word_count_; ++k) {
          if (is_one_of(words_[k], {"OR", "REPLACE", "DEFINER", "AGGREGATE", "CURRENT_USER"}))
            continue;
          mysql_routine_ = is_one_of(words_[k], {"EVENT", "TRIGGER", "FUNCTION", "PROCEDURE"});
          routine_word_seen_ = true;
          break;
        }
      } else if (flavor_ == Flavor::postgres) {
        // CREATE [OR REPLACE] FUNCTION or PROCEDURE, as psql reads it.
        const bool replaced = words_[1] == id("OR");
        const std::size_t routine_at = replaced ? 3 : 1;
        if (replaced && word_count_ >= 3 && words_[2] != id("REPLACE")) {
          routine_word_seen_ = true;
        } else if (word_count_ > routine_at) {
          postgres_routine_ = is_one_of(words_[routine_at], {"FUNCTION", "PROCEDURE"});
          routine_word_seen_ = true;
        }
      } else if (flavor_ == Flavor::sqlite) {
        sqlite_trigger_ =
            words_[1] == id("TRIGGER") || (word_count_ >= 3 && words_[2] == id("TRIGGER"));
      }
    }
    refresh_reads();
  }

  // An Oracle PL/SQL unit or a SQL Server routine, which runs to the next
  // "/" or "GO" line whatever ";" it holds.
  bool opens_body() const {
    const auto& rest = body_words_;
    const std::size_t count = body_word_count_;
    if (count == 0) return false;
    if (flavor_ == Flavor::oracle) {
      if (is_one_of(rest[0], {"BEGIN", "DECLARE"})) return true;
      return count >= 2 && rest[0] == id("CREATE") &&
             is_one_of(rest[1], {"FUNCTION", "PROCEDURE", "PACKAGE", "TYPE", "TRIGGER", "LIBRARY"});
    }
    if (count < 2 || !is_one_of(rest[0], {"CREATE", "ALTER"})) return false;
    const Keyword routine = count >= 3 && rest[1] == id("ALTER") ? rest[2] : rest[1];
    return is_one_of(routine, {"PROC", "PROCEDURE", "FUNCTION", "TRIGGER"});
  }

  void open_block(bool is_case = false) {
    ++block_depth_;
    if (flavor_ == Flavor::mysql) blocks_are_case_.push_back(is_case);
  }
  void close_block() {
    if (block_depth_ > 0) --block_depth_;
    if (!blocks_are_case_.empty()) blocks_are_case_.pop_back();
  }

  // The current token is a word whose keyword is code_.
  void word_step(std::size_t i) {
    const Keyword word = code_;
    // A first word that passed the filter further on: the statement's own
    // first word was none of those that matter.
    if (word_count_ == 0 && i != content_begin_ &&
        (flavor_ == Flavor::postgres || (flavor_ == Flavor::mysql && !mysql_compound_))) {
      first_word_missed_ = true;
      refresh_reads();
      return;
    }
    std::size_t index = kCollectedWords;  // position among the collected words, if collected
    if (i >= skip_words_until_ && collecting()) {
      index = word_count_;
      collect(word);
      // The account of an unquoted DEFINER is made of words too.
      if (flavor_ == Flavor::mysql && word == id("DEFINER")) skip_words_until_ = after_account(i);
    }

    switch (flavor_) {
      case Flavor::sqlite:
        if (!sqlite_trigger_) break;
        if (is_one_of(word, {"BEGIN", "CASE"})) open_block();
        else if (word == id("END"))
          close_block();
        break;

      case Flavor::mysql:
        if (index == 0 && !mysql_routine_) opens_compound(i, word);
        if (mysql_compound_) {
          compound_word(i, word);
        } else if (mysql_routine_) {
          routine_word(i, word);
        }
        break;

      case Flavor::postgres:
        // psql's rule: in CREATE FUNCTION or PROCEDURE, BEGIN ATOMIC ... END
        // holds its statements, and a CASE inside it ends with END too.
        if (!postgres_routine_ || paren_depth_ > 0) break;
        if (word == id("BEGIN")) {
          open_block();
        } else if (word == id("CASE")) {
          if (block_depth_ > 0) open_block();
        } else if (word == id("END")) {
          close_block();
        }
        break;

      case Flavor::sqlserver:
        if (word == id("BEGIN")) {
          if (!next_word_is(i, {"TRAN", "TRANSACTION", "DISTRIBUTED", "DIALOG", "CONVERSATION"})) {
            open_block();
          }
        } else if (word == id("CASE")) {
          open_block();
        } else if (word == id("END")) {
          if (!next_word_is(i, {"CONVERSATION"})) close_block();
        }
        break;

      case Flavor::snowflake:
        snowflake_word(i, word, index);
        break;

      case Flavor::bigquery:
        bigquery_word(i, word, index);
        break;

      case Flavor::cql:
        if (word == id("BATCH") && index >= 1 && index < 3 && words_[0] == id("BEGIN")) {
          batch_ = true;
        } else if (word == id("APPLY")) {
          batch_ = false;
        }
        break;

      default:
        break;
    }
  }

  // MySQL routines (the rule of CREATE PROCEDURE and its kin): BEGIN and
  // CASE open, END closes unless it ends an IF, LOOP, WHILE, REPEAT or FOR.
  void routine_word(std::size_t i, Keyword word) {
    if (paren_depth_ > 0) return;
    if (word == id("BEGIN")) {
      if (!plain_begin(i)) open_block();
    } else if (word == id("CASE")) {
      if (!previous_word_is({"END"})) open_block(true);
    } else if (word == id("END")) {
      if (!plain_end(i) && !next_word_is(i, {"IF", "LOOP", "WHILE", "REPEAT", "FOR"})) close_block();
    }
  }

  // A compound statement outside a routine (BEGIN NOT ATOMIC, or an IF,
  // WHILE, LOOP, REPEAT or FOR block, maybe labelled): every block opens
  // and every END closes one, the word after END opening nothing.
  void compound_word(std::size_t i, Keyword word) {
    if (paren_depth_ > 0 || previous_word_is({"END"})) return;
    if (word == id("BEGIN")) {
      if (!plain_begin(i)) open_block();
    } else if (word == id("CASE")) {
      open_block(true);
    } else if (word == id("END")) {
      if (!plain_end(i)) close_block();
    } else if (is_one_of(word, {"IF", "WHILE", "LOOP", "REPEAT", "FOR"})) {
      if (statement_position() && !function_call(i)) open_block();
    }
  }

  // IF(a, b, c) and REPEAT(s, n) are functions, also where a statement may
  // begin (THEN IF(...) in a CASE expression): brackets right after the
  // word that hold a "," of their own. A statement's condition in brackets,
  // IF (SELECT 1) = 1 THEN, holds none.
  bool function_call(std::size_t i) {
    std::size_t k = significant_after(i);
    if (k == kNoToken || window_[k].kind != TokenKind::open_paren) return false;
    std::size_t depth = 0;
    for (; window_.ensure(k); ++k) {
      const Token& t = window_[k];
      if (t.kind == TokenKind::open_paren) {
        ++depth;
      } else if (t.kind == TokenKind::close_paren) {
        if (--depth == 0) return false;
      } else if (t.kind == TokenKind::semicolon) {
        return false;
      } else if (depth == 1 && t.kind == TokenKind::symbol && text(t) == ",") {
        return true;
      }
    }
    return false;
  }

  // Whether the statement's first word `word` (token i) begins a compound
  // statement.
  void opens_compound(std::size_t i, Keyword word) {
    bool compound = false;
    // A CASE statement run on its own holds its branches' statements too.
    if (is_one_of(word, {"IF", "WHILE", "LOOP", "REPEAT", "FOR", "CASE"})) {
      compound = true;
    } else {
      const std::size_t second = significant_after(i);
      const std::size_t third = second == kNoToken ? kNoToken : significant_after(second);
      if (word == id("BEGIN") && second != kNoToken && third != kNoToken) {
        compound = code_of(window_[second]) == id("NOT") && code_of(window_[third]) == id("ATOMIC");
      }
    }
    if (compound) {
      mysql_compound_ = true;
      refresh_reads();
    }
  }

  // The index of the first significant token after token k, or kNoToken.
  std::size_t significant_after(std::size_t k) {
    for (++k; window_.ensure(k); ++k) {
      if (is_significant(window_[k])) return k;
    }
    return kNoToken;
  }

  // Where a statement may begin inside a block: after ";", a label's ":",
  // or a word that a statement follows.
  bool statement_position() const {
    const Token* before = previous();
    if (before == nullptr || before->kind == TokenKind::semicolon) return true;
    if (before->kind == TokenKind::symbol) return text(*before) == ":";
    return previous_word_is({"BEGIN", "THEN", "ELSE", "DO", "LOOP", "REPEAT", "ATOMIC"});
  }

  // BEGIN and END that are names (a column, a parameter, a variable) or
  // words of other statements (XA END, BACKUP STAGE END) open or close
  // nothing: after these words or any symbol but a label's ":", a name is
  // expected.
  bool after_operand_word() const {
    const Token* before = previous();
    if (before == nullptr) return false;
    if (before->kind == TokenKind::symbol) return text(*before) != ":";
    return previous_word_is({"XA", "STAGE", "SELECT", "DECLARE", "WHEN", "WHERE", "BY", "AND",
                             "OR", "NOT", "SET", "RETURN", "AS", "INTO", "FROM", "UPDATE",
                             "TABLE", "DISTINCT"});
  }

  // A block's BEGIN is followed by a word (a statement, NOT ATOMIC, END).
  bool plain_begin(std::size_t i) {
    if (after_operand_word()) return true;
    const auto after = next_significant(i);
    return after && after->kind != TokenKind::word && after->kind != TokenKind::quoted_ident;
  }

  // A block's END is followed by ";", the delimiter, a label, the word it
  // closes or nothing; a CASE expression's END by anything.
  bool plain_end(std::size_t i) {
    if (after_operand_word() || previous_word_is({"THEN", "ELSE"})) return true;
    if (!blocks_are_case_.empty() && blocks_are_case_.back()) return false;
    const auto after = next_significant(i);
    return after && after->kind != TokenKind::word && after->kind != TokenKind::quoted_ident &&
           after->kind != TokenKind::semicolon;
  }

  // The index of the first token after the account that follows DEFINER at
  // token i: "=", then CURRENT_USER, CURRENT_ROLE (maybe with "()") or a
  // name, maybe "@" and a host, each part a word, a quoted name or a string,
  // and whatever directly adjoins them (root@127.0.0.1, u@my.host).
  std::size_t after_account(std::size_t i) {
    std::size_t k = i + 1;
    const auto at = [&](std::size_t j) -> const Token* { return window_.ensure(j) ? window_.at(j) : nullptr; };
    if (const Token* t = at(k); t != nullptr && text(*t) == "=") ++k;
    const Token* part = at(k);
    if (part == nullptr) return k;
    ++k;
    if (is_one_of(code_of(*part), {"CURRENT_USER"}) || sql_text::iequals(text(*part), "CURRENT_ROLE")) {
      const Token* open = at(k);
      const Token* close = at(k + 1);
      if (open != nullptr && close != nullptr && open->kind == TokenKind::open_paren &&
          close->kind == TokenKind::close_paren) {
        k += 2;
      }
      return k;
    }
    std::uint64_t end = part->end;
    for (const Token* t = at(k); t != nullptr && t->start == end && t->kind != TokenKind::comment; t = at(k)) {
      end = t->end;
      ++k;
    }
    return k;
  }

  void snowflake_word(std::size_t i, Keyword word, std::size_t index) {
    if (word == id("BEGIN")) {
      const auto after = next_significant(i);
      if (after && after->kind != TokenKind::semicolon &&
          !next_word_is(i, {"WORK", "NAME", "TRANSACTION"})) {
        open_block();
      }
    } else if (word == id("CASE")) {
      // END CASE closes the CASE statement; its CASE opens nothing.
      if (!previous_word_is({"END"})) open_block();
    } else if (word == id("END")) {
      if (!next_word_is(i, {"IF", "FOR", "LOOP", "WHILE", "REPEAT"})) {
        if (block_depth_ <= 1) declare_block_ = false;
        close_block();
      }
    } else if (word == id("DECLARE") && index == 0) {
      declare_block_ = true;
    }
  }

  bool bigquery_statement_position() const {
    const Token* before = previous();
    if (before == nullptr || before->kind == TokenKind::semicolon) return true;
    return previous_word_is({"THEN", "ELSE", "DO", "BEGIN", "LOOP", "REPEAT"});
  }

  void bigquery_word(std::size_t i, Keyword word, std::size_t index) {
    if (word == id("END")) {
      // Every END closes a block, also the second of "END END" (nested CASE
      // expressions); otherwise the rest of the script would never split.
      close_block();
    } else if (previous_word_is({"END"})) {
      // END IF, END LOOP, END CASE, ...: the word after END opens nothing.
    } else if (is_one_of(word, {"IF", "FOR", "LOOP", "WHILE", "REPEAT"})) {
      if (bigquery_statement_position()) open_block();
    } else if (word == id("CASE")) {
      open_block();
    } else if (word == id("BEGIN")) {
      const auto after = next_significant(i);
      const bool transaction =
          !after || after->kind == TokenKind::semicolon || code_of(*after) == id("TRANSACTION");
      if (transaction && block_depth_ == 0) {
        transaction_ = true;
      } else {
        open_block();
      }
    } else if (is_one_of(word, {"COMMIT", "ROLLBACK"}) && block_depth_ == 0) {
      transaction_ = false;
    }

    if (word == id("DECLARE") && index == 0) script_block_ = true;
    if (is_one_of(word, {"TEMP", "TEMPORARY"}) && index < 4 && words_[0] == id("CREATE")) {
      script_block_ = true;
    }
  }

  std::string_view script_;
  Flavor flavor_;
  std::size_t limit_;
  // Line-based languages keep the blanks with line feeds in the window.
  const bool line_feeds_ = flavor_ == Flavor::redis || flavor_ == Flavor::mongodb;
  TokenWindow window_;
  RecordBuilder& records_;

  // Across the whole walk.
  // The significant token before the current one; kNoToken before the first.
  std::size_t last_ = kNoToken;
  // The first token of the statement being cut.
  std::size_t statement_begin_ = 0;
  bool has_params_ = false;
  // The keyword of the current word, where the rules read it.
  Keyword code_ = sql_keywords::none;
  std::size_t next_significant_ = 0;
  bool next_known_ = false;
  bool next_exists_ = false;
  bool full_ = false;
  // The statement's tokens without the line feeds, in the languages that
  // keep them in the window.
  std::vector<Token> kept_;
  // MongoDB and Query DSL statements end only outside brackets.
  const bool bracketed_ = flavor_ == Flavor::mongodb || flavor_ == Flavor::query_dsl;
  // Only these languages look at the words of a statement.
  const bool reads_words_ = flavor_ == Flavor::oracle || flavor_ == Flavor::sqlserver ||
                            flavor_ == Flavor::postgres ||
                            flavor_ == Flavor::sqlite || flavor_ == Flavor::mysql ||
                            flavor_ == Flavor::snowflake || flavor_ == Flavor::bigquery ||
                            flavor_ == Flavor::cql;
  std::optional<std::size_t> first_content_;
  const std::uint32_t base_kinds_ = kinds_read(flavor_, bracketed_, reads_words_);
  std::uint32_t read_kinds_ = base_kinds_;
  // The one-byte symbols that step() reads: "/" lines in Oracle, brackets
  // in the bracketed languages.
  const std::bitset<256> symbols_read_ = symbols_read(flavor_, bracketed_);

  // Of the current statement; cleared at every split.
  // late_words() as of the last change of the state it reads.
  const sql_keywords::Prefilter* late_words_ = nullptr;
  long long bracket_depth_ = 0;
  std::array<Keyword, kCollectedWords> words_{};
  std::size_t word_count_ = 0;
  // The collected words without OR, REPLACE and the edition words.
  std::array<Keyword, kCollectedWords> body_words_{};
  std::size_t body_word_count_ = 0;
  std::size_t block_depth_ = 0;
  bool body_ = false;
  bool declare_block_ = false;
  bool batch_ = false;
  bool script_block_ = false;
  bool transaction_ = false;
  bool mysql_routine_ = false;
  bool mysql_compound_ = false;
  // A ";" that a custom delimiter made text is in the statement (MySQL).
  bool delimited_semicolon_ = false;
  bool postgres_routine_ = false;
  // Parentheses are counted (in routines and compound statements): block
  // words count only outside them.
  bool reads_parens_ = false;
  std::size_t paren_depth_ = 0;
  // Words before this token are not collected (a DEFINER's account).
  std::size_t skip_words_until_ = 0;
  // The statement holds marks of executable comments.
  bool has_markers_ = false;
  // The first token that is no such mark.
  std::size_t content_begin_ = 0;
  // The statement's first word was not read: it decides nothing.
  bool first_word_missed_ = false;
  // Of each open MySQL block, whether a CASE opened it.
  std::vector<bool> blocks_are_case_;
  // Whether the word that decides mysql_routine_ has come.
  bool routine_word_seen_ = false;
  bool sqlite_trigger_ = false;
};

std::optional<std::uint32_t> read_number(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The values a statement takes: the highest of the numbered placeholders,
// the distinct named ones and the anonymous ones.
std::uint32_t count_parameters(std::string_view script, std::span<const Token> tokens, Flavor flavor,
                               std::vector<std::string_view>& names) {
  names.clear();
  std::uint32_t highest = 0;
  std::uint64_t anonymous = 0;
  for (const Token& token : tokens) {
    if (token.kind != TokenKind::param) continue;
    const std::string_view t = token_text(script, token);
    std::optional<std::string_view> numbered;
    if (t.size() >= 2 && t[0] == '$') {
      if (sql_text::is_digit(t[1])) {
        numbered = t.substr(1);
      } else {
        names.push_back(t.substr(1));
        continue;
      }
    } else if (t[0] == ':') {
      numbered = t.substr(1);
    } else if (t[0] == '@') {
      if (flavor == Flavor::bigquery) {
        names.push_back(t.substr(1));
        continue;
      }
      numbered = t.size() >= 2 ? t.substr(2) : std::string_view();
    } else if (t[0] == '{') {
      names.push_back(t.substr(1, t.find(':') - 1));
      continue;
    }
    if (numbered) {
      if (const auto number = read_number(*numbered)) {
        highest = std::max(highest, *number);
        continue;
      }
    }
    ++anonymous;
  }
  std::sort(names.begin(), names.end());
  const auto distinct = static_cast<std::uint64_t>(std::unique(names.begin(), names.end()) - names.begin());
  const std::uint64_t most = std::max({static_cast<std::uint64_t>(highest), distinct, anonymous});
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(most, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

namespace {

// The number of bytes of `mask` (only bit 7 of each byte set) that are set:
// the multiplication adds the bytes' low bits up into the top byte.
std::uint64_t high_bits(std::uint64_t mask) { return ((mask >> 7) * 0x0101010101010101ull) >> 56; }

// The UTF-16 units of text[from, to), given the units before `from`: one
// unit per character (every byte but a continuation byte 10xxxxxx) and a
// second one per four-byte character (lead byte 11110xxx), eight bytes at a
// time.
[[gnu::always_inline]] inline std::uint64_t count_units(std::string_view text, std::size_t from,
                                                        std::size_t to, std::uint64_t units) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t k = from;
  // Most scripts are mostly ASCII: a unit per byte, 32 bytes at a time.
  for (; k + 32 <= to; k += 32) {
    std::uint64_t x[4];
    std::memcpy(x, text.data() + k, sizeof x);
    if (((x[0] | x[1] | x[2] | x[3]) & kHigh) != 0) break;
    units += 32;
  }
  // Eight at a time, the last few with the bytes past `to` cleared: a zero
  // byte is neither a continuation nor a four-byte lead.
  while (k < to && (std::endian::native == std::endian::little && k + 8 <= text.size())) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + k, sizeof x);
    const std::size_t taken = std::min<std::size_t>(8, to - k);
    if (taken < 8) x &= (std::uint64_t{1} << (8 * taken)) - 1;
    units += taken;
    if ((x & kHigh) != 0) {
      const std::uint64_t continuation = x & ~(x << 1) & kHigh;
      const std::uint64_t four_byte = x & (x << 1) & (x << 2) & (x << 3) & kHigh;
      units = units - high_bits(continuation) + high_bits(four_byte);
    }
    k += taken;
  }
  for (; k < to; ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    units += static_cast<std::uint64_t>((b & 0xC0) != 0x80) + static_cast<std::uint64_t>(b >= 0xF0);
  }
  return units;
}

}  // namespace

std::uint32_t Utf16Offset::position(std::uint64_t byte_offset) {
  const std::size_t target = static_cast<std::size_t>(std::min<std::uint64_t>(byte_offset, text_.size()));
  if (target < byte_) {
    byte_ = 0;
    units_ = 0;
  }
  units_ = count_units(text_, byte_, target, units_);
  byte_ = target;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(units_, std::numeric_limits<std::uint32_t>::max()));
}

void write_json(json::Writer& w, const StatementInfo& info) {
  w.begin_object();
  w.field("from", info.from);
  w.field("to", info.to);
  w.field("kind", statement_kind_name(info.kind));
  w.field("writes", info.writes);
  w.key("destructive");
  if (info.destructive) {
    w.value(destructive_reason_name(*info.destructive));
  } else {
    w.null();
  }
  w.field("has_params", info.has_params);
  w.field("param_count", info.param_count);
  w.end_object();
}

void RecordBuilder::add(std::span<const Token> range, std::span<const Token> tokens, bool has_params,
                        bool may_hold_several) {
  StatementInfo info;
  info.start = range.front().start;
  info.end = range.back().end;
  info.from = cursor_.position(info.start);
  info.to = cursor_.position(info.end);
  // An executable comment with nothing inside is sent and does nothing.
  const StatementClass cls = tokens.empty() ? StatementClass{false, StatementKind::other, std::nullopt}
                                            : classify_(script_, tokens, flavor_);
  info.writes = cls.writes;
  info.kind = cls.kind;
  info.destructive = cls.destructive;
  // A custom delimiter keeps "SELECT 1; DROP TABLE t" one statement, which
  // the server runs as two: the guards must see what each of them does.
  if (may_hold_several) {
    const std::string_view text = script_.substr(info.start, info.end - info.start);
    for (const StatementInfo& part : analyze_statements_with(text, flavor_, classify_)) {
      info.writes = info.writes || part.writes;
      if (!info.destructive) info.destructive = part.destructive;
    }
  }
  info.has_params = has_params;
  info.param_count = info.has_params ? count_parameters(script_, tokens, flavor_, names_) : 0;
  ++count_;
  if (out_ != nullptr) {
    out_->push_back(info);
  } else {
    (*visit_)(info);
  }
}

std::vector<StatementInfo> analyze_statements(std::string_view script, Flavor flavor) {
  return analyze_statements_with(script, flavor, &classify_statement);
}

std::vector<StatementInfo> analyze_statements_with(std::string_view script, Flavor flavor,
                                                   StatementClassifier classify, std::size_t limit) {
  std::vector<StatementInfo> out;
  // Scripts of many statements run to a statement every hundred bytes or so:
  // room for a little more saves regrowing the list on a large script.
  out.reserve(std::min<std::size_t>(limit, script.size() / 64 + 1));
  if (limit == 0) return out;
  RecordBuilder records(script, flavor, classify, &out, nullptr);
  Splitter(script, flavor, limit, records).run();
  return out;
}

void visit_statements(std::string_view script, Flavor flavor,
                      const std::function<void(const StatementInfo&)>& visit, StatementClassifier classify,
                      std::size_t limit) {
  if (limit == 0) return;
  RecordBuilder records(script, flavor, classify, nullptr, &visit);
  Splitter(script, flavor, limit, records).run();
}

namespace {

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out.append(digits, end);
}

}  // namespace

void append_json(std::string& out, const StatementInfo& info) {
  out += "{\"from\":";
  append_number(out, info.from);
  out += ",\"to\":";
  append_number(out, info.to);
  // Kind and reason names are plain ASCII words: no escaping to do.
  out += ",\"kind\":\"";
  out += statement_kind_name(info.kind);
  out += info.writes ? "\",\"writes\":true,\"destructive\":" : "\",\"writes\":false,\"destructive\":";
  if (info.destructive) {
    out += '"';
    out += destructive_reason_name(*info.destructive);
    out += '"';
  } else {
    out += "null";
  }
  out += info.has_params ? ",\"has_params\":true,\"param_count\":" : ",\"has_params\":false,\"param_count\":";
  append_number(out, info.param_count);
  out += '}';
}

}  // namespace cv
