// The statement splitter: one walk over the tokens with the little state
// each query language needs to tell a separator from a ";" inside a routine
// body, a block, a batch or a script.
#include "core/sql/split_statements.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "core/json/writer.hpp"
#include "core/sql/internal/text.hpp"
#include "core/sql/token_helpers.hpp"

namespace cv {
namespace {

using sql_text::iequals;

constexpr std::size_t kCollectedWords = 6;

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> uppers) {
  for (std::string_view u : uppers) {
    if (iequals(word, u)) return true;
  }
  return false;
}

// The look-ahead of the walk, lexed in batches as it needs them, so a large
// script never needs its whole token list at once. References into the
// window stay valid only until the next call of `ensure`.
class TokenWindow {
 public:
  TokenWindow(std::string_view script, Flavor flavor) : lexer_(script, flavor) {}

  // Whether token i exists, lexing up to it.
  bool ensure(std::size_t i) {
    while (i >= lexed_) {
      if (done_) return false;
      fill();
    }
    return true;
  }

  // Token i; ensure(i) must have been true.
  const Token& operator[](std::size_t i) const { return buffer_[begin_ + (i - base_)]; }

  // The index one past the last token lexed.
  std::size_t lexed() const { return lexed_; }

  // Tokens before i (at most lexed()) are no longer needed.
  void release_before(std::size_t i) {
    begin_ += i - base_;
    base_ = i;
  }

 private:
  static constexpr std::size_t kBatch = 256;

  // Lexes the next batch straight into the buffer, first moving the live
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
    const std::size_t count = lexer_.next_batch(buffer_.data() + end_, kBatch);
    end_ += count;
    lexed_ += count;
    done_ = count < kBatch;
  }

  SqlLexer lexer_;
  // Live tokens are buffer_[begin_, end_); buffer_[begin_] is token base_.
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
  RecordBuilder(std::string_view script, Flavor flavor, StatementClassifier classify,
                std::vector<StatementInfo>& out)
      : script_(script), flavor_(flavor), classify_(classify), cursor_(script), out_(out) {}

  // `tokens` are the statement's significant tokens, at least one.
  void add(std::span<const Token> tokens);

 private:
  std::string_view script_;
  Flavor flavor_;
  StatementClassifier classify_;
  Utf16Offset cursor_;
  std::vector<StatementInfo>& out_;
  std::vector<std::string_view> names_;
};

class Splitter {
 public:
  Splitter(std::string_view script, Flavor flavor, std::size_t limit, RecordBuilder& records,
           const std::vector<StatementInfo>& out)
      : script_(script), flavor_(flavor), limit_(limit), window_(script, flavor), records_(records),
        out_(out) {}

  void run() {
    if (limit_ == 0) return;
    for (std::size_t i = 0; !full_ && window_.ensure(i); ++i) {
      const Token token = window_[i];
      separator_ = false;
      step(i, token);
      if (is_significant(token)) {
        if (!separator_) statement_.push_back(token);
        last_significant_ = token;
      }
      window_.release_before(i + 1);
    }
    if (!full_) emit();
  }

 private:
  std::string_view text(const Token& t) const { return token_text(script_, t); }
  bool is_word(const Token& t, std::string_view upper) const {
    return t.kind == TokenKind::word && iequals(text(t), upper);
  }

  // `token` is a copy: look-ahead may move the window's tokens.
  void step(std::size_t i, const Token token) {
    if (bracketed_) bracket_depth_ += nesting_delta(script_, token);

    if (flavor_ == Flavor::query_dsl && token.kind == TokenKind::word && i > first_ &&
        bracket_depth_ <= 0 && starts_line(token.start) && is_request_line(token.start)) {
      emit();
      reset();
      first_ = i;
      return;
    }

    bool split = false;
    switch (token.kind) {
      case TokenKind::space:
        if (flavor_ == Flavor::redis) {
          split = has_line_feed(token);
        } else if (flavor_ == Flavor::mongodb && bracket_depth_ <= 0 && has_line_feed(token)) {
          split = mongodb_line_ends(i);
        }
        break;
      case TokenKind::semicolon:
        if (flavor_ == Flavor::mongodb) {
          split = bracket_depth_ <= 0;
        } else if (flavor_ != Flavor::redis && flavor_ != Flavor::query_dsl) {
          split = !body_ && block_depth_ == 0 && !declare_block_ && !batch_ && !script_block_ &&
                  !transaction_;
        }
        break;
      case TokenKind::word:
      case TokenKind::symbol:
        if (flavor_ == Flavor::sqlserver) {
          split = is_word(token, "GO") && alone_on_line(token);
        } else if (flavor_ == Flavor::oracle) {
          split = token.kind == TokenKind::symbol && text(token) == "/" && alone_on_line(token);
        }
        break;
      default:
        break;
    }

    if (split) {
      emit();
      reset();
      first_ = i + 1;
      separator_ = true;
    } else if (token.kind == TokenKind::word && reads_words_) {
      word_step(i, token);
    }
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
    sqlite_trigger_ = false;
  }

  // The statement ends: its significant tokens become a record, unless
  // there are none.
  void emit() {
    if (statement_.empty()) return;
    records_.add(statement_);
    statement_.clear();
    full_ = out_.size() >= limit_;
  }

  bool has_line_feed(const Token& token) const {
    return token_text(script_, token).find('\n') != std::string_view::npos;
  }

  // The nearest significant token after i. Queries come in increasing i, so
  // the last answer stands while it lies beyond i; a run of comments is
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

  bool next_word_is(std::size_t i, std::initializer_list<std::string_view> uppers) {
    const auto t = next_significant(i);
    return t && t->kind == TokenKind::word && is_one_of(text(*t), uppers);
  }

  bool previous_word_is(std::initializer_list<std::string_view> uppers) const {
    return last_significant_ && last_significant_->kind == TokenKind::word &&
           is_one_of(text(*last_significant_), uppers);
  }

  // A MongoDB line break ends the statement unless the line ends with, or
  // the next line starts with, a continuation symbol.
  bool mongodb_line_ends(std::size_t i) {
    const auto after = next_significant(i);
    if (!last_significant_ || !after) return false;
    return !is_continuation_symbol(script_, *last_significant_) &&
           !is_continuation_symbol(script_, *after);
  }

  // Only white space between the previous line feed and the token, and after
  // it up to the next line feed only white space or a "--" comment.
  bool alone_on_line(const Token& token) const {
    std::size_t k = token.start;
    while (k > 0 && script_[k - 1] != '\n') {
      const std::size_t len = sql_text::space_length_before(script_, k);
      if (len == 0) return false;
      k -= len;
    }
    k = token.end;
    while (k < script_.size() && script_[k] != '\n') {
      const std::size_t len = sql_text::space_length_at(script_, k);
      if (len == 0) return script_.substr(k).starts_with("--");
      k += len;
    }
    return true;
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
    if (!is_one_of(line.substr(0, method_end), {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE"})) {
      return false;
    }
    return sql_text::skip_spaces(line, method_end) < line.size();
  }

  void collect(std::string_view word) {
    words_[word_count_++] = word;
    if (flavor_ == Flavor::oracle || flavor_ == Flavor::sqlserver) {
      if (!is_one_of(word, {"OR", "REPLACE", "EDITIONING", "EDITIONABLE", "NONEDITIONABLE"})) {
        body_words_[body_word_count_++] = word;
      }
      if (!body_) body_ = opens_body();
    }
    if (word_count_ >= 2 && iequals(words_[0], "CREATE")) {
      if (flavor_ == Flavor::mysql) {
        for (std::size_t k = 1; k < word_count_; ++k) {
          if (is_one_of(words_[k], {"OR", "REPLACE", "DEFINER", "AGGREGATE", "CURRENT_USER"})) {
            continue;
          }
          mysql_routine_ = is_one_of(words_[k], {"EVENT", "TRIGGER", "FUNCTION", "PROCEDURE"});
          break;
        }
      } else if (flavor_ == Flavor::sqlite) {
        sqlite_trigger_ = iequals(words_[1], "TRIGGER") ||
                          (word_count_ >= 3 && iequals(words_[2], "TRIGGER"));
      }
    }
  }

  // An Oracle PL/SQL unit or a SQL Server routine, which runs to the next
  // "/" or "GO" line whatever ";" it holds.
  bool opens_body() const {
    const auto& rest = body_words_;
    const std::size_t count = body_word_count_;
    if (count == 0) return false;
    if (flavor_ == Flavor::oracle) {
      if (is_one_of(rest[0], {"BEGIN", "DECLARE"})) return true;
      return count >= 2 && iequals(rest[0], "CREATE") &&
             is_one_of(rest[1], {"FUNCTION", "PROCEDURE", "PACKAGE", "TYPE", "TRIGGER", "LIBRARY"});
    }
    if (count < 2 || !is_one_of(rest[0], {"CREATE", "ALTER"})) return false;
    const std::string_view routine = count >= 3 && iequals(rest[1], "ALTER") ? rest[2] : rest[1];
    return is_one_of(routine, {"PROC", "PROCEDURE", "FUNCTION", "TRIGGER"});
  }

  void open_block() { ++block_depth_; }
  void close_block() {
    if (block_depth_ > 0) --block_depth_;
  }

  void word_step(std::size_t i, const Token token) {
    const std::string_view word = text(token);
    std::size_t index = kCollectedWords;  // position among the collected words, if collected
    if (word_count_ < kCollectedWords) {
      index = word_count_;
      collect(word);
    }

    switch (flavor_) {
      case Flavor::sqlite:
        if (!sqlite_trigger_) break;
        if (is_one_of(word, {"BEGIN", "CASE"})) open_block();
        else if (iequals(word, "END")) close_block();
        break;

      case Flavor::mysql:
        if (!mysql_routine_) break;
        if (iequals(word, "BEGIN")) {
          open_block();
        } else if (iequals(word, "CASE")) {
          if (!previous_word_is({"END"})) open_block();
        } else if (iequals(word, "END")) {
          if (!next_word_is(i, {"IF", "LOOP", "WHILE", "REPEAT"})) close_block();
        }
        break;

      case Flavor::sqlserver:
        if (iequals(word, "BEGIN")) {
          if (!next_word_is(i, {"TRAN", "TRANSACTION", "DISTRIBUTED", "DIALOG", "CONVERSATION"})) {
            open_block();
          }
        } else if (iequals(word, "CASE")) {
          open_block();
        } else if (iequals(word, "END")) {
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
        if (iequals(word, "BATCH") && index >= 1 && index < 3 && iequals(words_[0], "BEGIN")) {
          batch_ = true;
        } else if (iequals(word, "APPLY")) {
          batch_ = false;
        }
        break;

      default:
        break;
    }
  }

  void snowflake_word(std::size_t i, std::string_view word, std::size_t index) {
    if (iequals(word, "BEGIN")) {
      const auto after = next_significant(i);
      if (after && after->kind != TokenKind::semicolon &&
          !next_word_is(i, {"WORK", "NAME", "TRANSACTION"})) {
        open_block();
      }
    } else if (iequals(word, "CASE")) {
      // END CASE closes the CASE statement; its CASE opens nothing.
      if (!previous_word_is({"END"})) open_block();
    } else if (iequals(word, "END")) {
      if (!next_word_is(i, {"IF", "FOR", "LOOP", "WHILE", "REPEAT"})) {
        if (block_depth_ <= 1) declare_block_ = false;
        close_block();
      }
    } else if (iequals(word, "DECLARE") && index == 0) {
      declare_block_ = true;
    }
  }

  bool bigquery_statement_position() const {
    if (!last_significant_) return true;
    const Token& before = *last_significant_;
    if (before.kind == TokenKind::semicolon) return true;
    return before.kind == TokenKind::word &&
           is_one_of(text(before), {"THEN", "ELSE", "DO", "BEGIN", "LOOP", "REPEAT"});
  }

  void bigquery_word(std::size_t i, std::string_view word, std::size_t index) {
    if (iequals(word, "END")) {
      // Every END closes a block, also the second of "END END" (nested CASE
      // expressions); otherwise the rest of the script would never split.
      close_block();
    } else if (previous_word_is({"END"})) {
      // END IF, END LOOP, END CASE, ...: the word after END opens nothing.
    } else if (is_one_of(word, {"IF", "FOR", "LOOP", "WHILE", "REPEAT"})) {
      if (bigquery_statement_position()) open_block();
    } else if (iequals(word, "CASE")) {
      open_block();
    } else if (iequals(word, "BEGIN")) {
      const auto after = next_significant(i);
      const bool transaction = !after || after->kind == TokenKind::semicolon ||
                               is_word(*after, "TRANSACTION");
      if (transaction && block_depth_ == 0) {
        transaction_ = true;
      } else {
        open_block();
      }
    } else if (is_one_of(word, {"COMMIT", "ROLLBACK"}) && block_depth_ == 0) {
      transaction_ = false;
    }

    if (iequals(word, "DECLARE") && index == 0) script_block_ = true;
    if (is_one_of(word, {"TEMP", "TEMPORARY"}) && index < 4 && iequals(words_[0], "CREATE")) {
      script_block_ = true;
    }
  }

  std::string_view script_;
  Flavor flavor_;
  std::size_t limit_;
  TokenWindow window_;
  RecordBuilder& records_;
  const std::vector<StatementInfo>& out_;

  // Across the whole walk.
  std::optional<Token> last_significant_;
  std::size_t next_significant_ = 0;
  bool next_known_ = false;
  bool next_exists_ = false;
  bool full_ = false;
  // Whether the current token separates two statements and belongs to none.
  bool separator_ = false;
  // The significant tokens of the statement being cut.
  std::vector<Token> statement_;
  // MongoDB and Query DSL statements end only outside brackets.
  const bool bracketed_ = flavor_ == Flavor::mongodb || flavor_ == Flavor::query_dsl;
  // Only these languages look at the words of a statement.
  const bool reads_words_ = flavor_ == Flavor::oracle || flavor_ == Flavor::sqlserver ||
                            flavor_ == Flavor::sqlite || flavor_ == Flavor::mysql ||
                            flavor_ == Flavor::snowflake || flavor_ == Flavor::bigquery ||
                            flavor_ == Flavor::cql;
  std::optional<std::size_t> first_content_;

  // Of the current statement; cleared at every split.
  std::size_t first_ = 0;
  long long bracket_depth_ = 0;
  std::array<std::string_view, kCollectedWords> words_{};
  std::size_t word_count_ = 0;
  // The collected words without OR, REPLACE and the edition words.
  std::array<std::string_view, kCollectedWords> body_words_{};
  std::size_t body_word_count_ = 0;
  std::size_t block_depth_ = 0;
  bool body_ = false;
  bool declare_block_ = false;
  bool batch_ = false;
  bool script_block_ = false;
  bool transaction_ = false;
  bool mysql_routine_ = false;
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

}  // namespace

std::uint32_t Utf16Offset::position(std::uint64_t byte_offset) {
  const std::size_t target = static_cast<std::size_t>(std::min<std::uint64_t>(byte_offset, text_.size()));
  if (target < byte_) {
    byte_ = 0;
    units_ = 0;
  }
  // One unit per character (every byte but a continuation byte 10xxxxxx)
  // and a second one per four-byte character (lead byte 11110xxx), eight
  // bytes at a time.
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t units = units_;
  std::size_t k = byte_;
  for (; k + 8 <= target; k += 8) {
    std::uint64_t x;
    std::memcpy(&x, text_.data() + k, sizeof x);
    const std::uint64_t continuation = x & ~(x << 1) & kHigh;
    const std::uint64_t four_byte = x & (x << 1) & (x << 2) & (x << 3) & kHigh;
    units += 8 - high_bits(continuation) + high_bits(four_byte);
  }
  for (; k < target; ++k) {
    const auto b = static_cast<unsigned char>(text_[k]);
    units += static_cast<std::uint64_t>((b & 0xC0) != 0x80) + static_cast<std::uint64_t>(b >= 0xF0);
  }
  byte_ = target;
  units_ = units;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(units, std::numeric_limits<std::uint32_t>::max()));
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

void RecordBuilder::add(std::span<const Token> tokens) {
  StatementInfo info;
  info.start = tokens.front().start;
  info.end = tokens.back().end;
  info.from = cursor_.position(info.start);
  info.to = cursor_.position(info.end);
  const StatementClass cls = classify_(script_, tokens, flavor_);
  info.writes = cls.writes;
  info.kind = cls.kind;
  info.destructive = cls.destructive;
  info.has_params = std::any_of(tokens.begin(), tokens.end(),
                                [](const Token& t) { return t.kind == TokenKind::param; });
  info.param_count = info.has_params ? count_parameters(script_, tokens, flavor_, names_) : 0;
  out_.push_back(info);
}

std::vector<StatementInfo> analyze_statements(std::string_view script, Flavor flavor) {
  return analyze_statements_with(script, flavor, &classify_statement);
}

std::vector<StatementInfo> analyze_statements_with(std::string_view script, Flavor flavor,
                                                   StatementClassifier classify, std::size_t limit) {
  std::vector<StatementInfo> out;
  RecordBuilder records(script, flavor, classify, out);
  Splitter(script, flavor, limit, records, out).run();
  return out;
}

}  // namespace cv
