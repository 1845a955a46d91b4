#include "core/backup/script_guard.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/civil_date.hpp"
#include "core/fs/user_file.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/text.hpp"
#include "core/url/percent.hpp"
#include "core/utf8.hpp"

namespace cv::backup {
namespace {

// The readers compare each word with dozens of keywords; this library's own
// comparison of a string with a literal calls out to compare() and
// memcmp() every time. Unequal lengths settle most of them at once.
[[gnu::always_inline]] inline bool operator==(const std::string& text, const char* word) noexcept {
  const std::size_t size = std::char_traits<char>::length(word);
  return text.size() == size && std::char_traits<char>::compare(text.data(), word, size) == 0;
}

struct SeriesFix {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t patch;
};

// The releases of each series that first refused commands from a script,
// oldest series first; a series newer than the last has it from its start.
constexpr std::array kPsqlRestrict = {SeriesFix{13, 0, 22}, SeriesFix{14, 0, 19},
                                      SeriesFix{15, 0, 14}, SeriesFix{16, 0, 10},
                                      SeriesFix{17, 0, 6}};
constexpr std::array kMariadbSandbox = {SeriesFix{10, 5, 25}, SeriesFix{10, 6, 18},
                                        SeriesFix{10, 11, 8}, SeriesFix{11, 0, 6},
                                        SeriesFix{11, 1, 5},  SeriesFix{11, 2, 4},
                                        SeriesFix{11, 4, 2}};
constexpr std::array kMysqlSystemCommand = {SeriesFix{8, 0, 40}, SeriesFix{8, 4, 3},
                                            SeriesFix{9, 1, 0}};

std::string series_text(const SeriesFix& fix, bool with_minor) {
  return with_minor ? fmt::format("{}.{}.{}", fix.major, fix.minor, fix.patch)
                    : fmt::format("{}.{}", fix.major, fix.patch);
}

// psql series are one number (15.14); the MySQL family's two (10.11.8).
template <std::size_t N>
std::optional<std::string> needed_in(const std::array<SeriesFix, N>& fixes, bool with_minor,
                                     const ClientVersion& v) {
  auto series = [&](const SeriesFix& f) {
    return with_minor ? std::pair(f.major, f.minor) : std::pair(f.major, 0u);
  };
  const std::pair own = with_minor ? std::pair(v.major, v.minor) : std::pair(v.major, 0u);
  if (own > series(fixes.back())) return std::nullopt;
  for (const auto& fix : fixes) {
    if (series(fix) < own) continue;
    if (series(fix) == own) {
      const std::uint32_t level = with_minor ? v.patch : v.minor;
      if (level >= fix.patch) return std::nullopt;
    }
    return series_text(fix, with_minor);
  }
  return series_text(fixes.back(), with_minor);
}

bool blank_char(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// lower() into a string kept for it, which keeps its room.
void lower_into(std::string& out, std::string_view text) {
  out.assign(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool one_of(std::string_view word, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

constexpr std::size_t kShown = 80;
// How a found LOAD ... LOCAL statement is named; its words may span lines.
constexpr std::string_view kLocalLoad = "LOAD … LOCAL INFILE";

// The first of the few `stops` in `text` from `from`, else its size: one
// pass over the text, where find_first_of looks up each byte in the set.
std::size_t next_stop(std::string_view text, std::size_t from, std::string_view stops) {
  if (stops.size() == 1) {
    const std::size_t at = text.find(stops[0], from);
    return at == std::string_view::npos ? text.size() : at;
  }
  for (std::size_t k = from; k < text.size(); ++k) {
    for (const char stop : stops) {
      if (text[k] == stop) return k;
    }
  }
  return text.size();
}

std::string_view without_trailing_blanks(std::string_view line) {
  while (!line.empty() && blank_char(static_cast<unsigned char>(line.back()))) {
    line.remove_suffix(1);
  }
  return line;
}

// Whether the piece of a line that holds a command from `at` on holds all
// that command_text shows of it.
bool shows_command(std::string_view piece, std::size_t at, bool ends) {
  return ends || without_trailing_blanks(piece.substr(at)).size() > kShown;
}

std::string command_text(std::string_view line) {
  line = without_trailing_blanks(line);
  if (line.size() <= kShown) return url::utf8_with_replacement(line);
  return url::utf8_with_replacement(line.substr(0, kShown)) + "…";
}

// A set whose characters may end in a backslash byte too (81 5C), which
// the MariaDB client cannot run in ("Unknown default character set"): a
// script that sets it is read by the server in it and by the client byte
// by byte, so where its strings end cannot be told.
constexpr std::string_view kUnreadableCharset = "gb18030";

}  // namespace

MysqlCharset mysql_charset_of(std::string_view name) {
  const std::string named = lower(name);
  if (named == "sjis" || named == "cp932") return MysqlCharset::sjis;
  if (named == "gbk") return MysqlCharset::gbk;
  if (named == "big5") return MysqlCharset::big5;
  return MysqlCharset::none;
}

bool mysql_lead_byte(MysqlCharset charset, unsigned char c) {
  switch (charset) {
    case MysqlCharset::none: return false;
    case MysqlCharset::sjis: return (c >= 0x81 && c <= 0x9f) || (c >= 0xe0 && c <= 0xfc);
    case MysqlCharset::gbk: return c >= 0x81 && c <= 0xfe;
    case MysqlCharset::big5: return c >= 0xa1 && c <= 0xf9;
  }
  return false;
}

namespace {

// Whether `c` after a lead byte makes one character with it; a byte that
// does not is read on its own, as the server reads it.
bool mysql_second_byte(MysqlCharset charset, unsigned char c) {
  if (c >= 0x40 && c <= 0x7e) return charset != MysqlCharset::none;
  switch (charset) {
    case MysqlCharset::none: return false;
    case MysqlCharset::sjis: return c >= 0x80 && c <= 0xfc;
    case MysqlCharset::gbk: return c >= 0x80 && c <= 0xfe;
    case MysqlCharset::big5: return c >= 0xa1 && c <= 0xfe;
  }
  return false;
}

// The set the restore's client runs in, and whether the server is read as
// keeping to it: the client parts the statements in its own set whatever
// the script sets for the server, so the server meets a statement where
// the client ends the one before, which a reading of the server's alone
// may take for the inside of a string.
struct ClientReading {
  MysqlCharset charset = MysqlCharset::none;
  bool server_keeps_it = false;
};

// The MySQL-family client's reading of a script, line by line: its
// backslash commands and the statements whose first word is a command name.
// Backslashes escape inside quotes, as without NO_BACKSLASH_ESCAPES; the
// client also runs with --binary-mode, which turns its commands off for
// piped input.
class MysqlScanner {
 public:
  // `backslash_escapes` off reads quotes as a server in NO_BACKSLASH_ESCAPES
  // mode does, and the client after it: a backslash is a character there.
  explicit MysqlScanner(bool backslash_escapes = true) : backslash_escapes_(backslash_escapes) {}
  // The client run in one of the sets whose characters may end in ASCII
  // takes such a character whole wherever it stands, and keeps to that set
  // whatever the script sets for the server.
  void read_as(MysqlCharset charset) { charset_ = charset; }
  // The command in the next piece of a line, the rest of the line when
  // `ends` (without its line break). A piece that does not end its line is
  // read as far as it decides: used() then tells how much, and the piece
  // of the next call starts with the rest.
  std::optional<std::string> line(std::string_view text, bool ends = true) {
    used_ = text.size();
    ends_ = ends;
    if (line_comment_) {
      line_comment_ = !ends;
      if (ends) delimiter_changed_ = false;
      return std::nullopt;
    }
    // The most a step looks ahead: the delimiter, or "/*M!".
    const std::size_t ahead = std::max<std::size_t>(delimiter_.size(), 4);
    std::size_t i = 0;
    while (i < text.size()) {
      if (!ends && i + ahead >= text.size()) return stop(text, i);
      // A quote's or comment's plain characters change nothing: the next
      // one that may is looked for at once.
      if (state_ != State::normal) {
        const std::size_t limit = ends ? text.size() : text.size() - ahead;
        const std::array<char, 2> quote_stops = {quote_, '\\'};
        const std::size_t to = before_character(
            text, i,
            next_stop(text.substr(0, limit), i,
                      state_ == State::comment ? std::string_view("*") : std::string_view(quote_stops.data(), 2)));
        if (to > i) {
          i = to;
          continue;
        }
      } else if (started_ && !word_start_ && !in_load_ && !version_digits_ && !delimiter_changed_ &&
                 !needs_more_) {
        // Past a statement's first word only the delimiter, a backslash,
        // a quote or a comment's start can matter: a value list is passed
        // over.
        const std::size_t limit = ends ? text.size() : text.size() - ahead;
        const char delimiter = delimiter_[0];
        std::size_t to = i;
        while (to < limit) {
          const char d = text[to];
          if (d == delimiter || d == '\\' || d == '#' || d == '-' || d == '/' || d == '*' || d == '\'' ||
              d == '"' || d == '`' || d == ';' || (charset_ != MysqlCharset::none && (d & 0x80) != 0)) {
            break;
          }
          ++to;
        }
        if (to > i) {
          i = to;
          continue;
        }
      }
      const auto c = static_cast<unsigned char>(text[i]);
      const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
      // Before it looks at a byte the client takes the character it starts:
      // a backslash or backtick byte ending one is no escape and no quote.
      if (i + 1 < text.size() && mysql_lead_byte(charset_, c) && mysql_second_byte(charset_, next)) {
        if (state_ == State::normal) {
          version_digits_ = false;
          start(i);
          if (word_start_) {
            word_end_ = i + 2;
          } else if (in_load_ && load_word_.size() < 64) {
            load_word_.append(text.substr(i, 2));
          }
        }
        i += 2;
        continue;
      }
      if (state_ == State::comment) {
        if (c == '*' && next == '/') {
          state_ = State::normal;
          i += 2;
        } else {
          ++i;
        }
        continue;
      }
      if (state_ == State::quote) {
        if (c == '\\' && quote_ != '`' && backslash_escapes_) {
          i += 2;
          continue;
        }
        if (c == static_cast<unsigned char>(quote_)) state_ = State::normal;
        ++i;
        continue;
      }
      // The client sends a delimiter's chunk whole, and the server runs
      // each statement of it: a LOAD … LOCAL or a USE after one of its
      // semicolons counts as at a statement's start.
      const bool at_delimiter =
          c == static_cast<unsigned char>(delimiter_[0]) && text.substr(i).starts_with(delimiter_);
      if (at_delimiter || (c == ';' && delimiter_ != ";")) {
        if (auto found = finish_word(text)) return found;
        if (needs_more_) return stop(text, i);
        if (end_load_word()) return std::string(kLocalLoad);
        in_load_ = false;
        started_ = false;
        in_chunk_ = !at_delimiter;
        i += at_delimiter ? delimiter_.size() : 1;
        continue;
      }
      if (c == '\\') {
        if (next == 'N' || next == '-') {
          start(i);
          i += 2;
          continue;
        }
        if (shows_command(text, i, ends)) return command_text(text.substr(i));
        return stop(text, i);
      }
      if (c == '#' || (c == '-' && next == '-' && (i + 2 >= text.size() ||
                                                   blank_char(static_cast<unsigned char>(text[i + 2]))))) {
        if (ends) break;
        if (auto found = finish_word(text)) return found;
        if (needs_more_) return stop(text, i);
        if (end_load_word()) return std::string(kLocalLoad);
        line_comment_ = true;
        return std::nullopt;
      }
      if (version_digits_) {
        if (c >= '0' && c <= '9') {
          ++i;
          continue;
        }
        version_digits_ = false;
      }
      // The server runs what an executable comment holds (whatever its
      // version, as far as this check knows), so its markers only part
      // words, like blank space.
      const bool opens_executable = c == '/' && next == '*' &&
                                    (text.substr(i + 2).starts_with("!") ||
                                     text.substr(i + 2).starts_with("M!"));
      if (opens_executable || (executable_ && c == '*' && next == '/')) {
        if (auto found = finish_word(text)) return found;
        if (needs_more_) return stop(text, i);
        if (end_load_word()) return std::string(kLocalLoad);
        executable_ = opens_executable;
        version_digits_ = opens_executable;
        i += !opens_executable ? 2 : text[i + 2] == '!' ? 3 : 4;
        continue;
      }
      if (c == '/' && next == '*') {
        if (auto found = finish_word(text)) return found;
        if (needs_more_) return stop(text, i);
        if (end_load_word()) return std::string(kLocalLoad);
        state_ = State::comment;
        i += 2;
        continue;
      }
      if (blank_char(c)) {
        if (auto found = finish_word(text)) return found;
        if (needs_more_) return stop(text, i);
        if (end_load_word()) return std::string(kLocalLoad);
        if (delimiter_changed_) {
          // The rest of the line is the delimiter's.
          delimiter_changed_ = false;
          line_comment_ = !ends;
          return std::nullopt;
        }
        ++i;
        continue;
      }
      if (c == '\'' || c == '"' || c == '`') {
        if (auto found = finish_word(text)) return found;
        if (needs_more_) return stop(text, i);
        if (end_load_word()) return std::string(kLocalLoad);
        start(i);
        state_ = State::quote;
        quote_ = static_cast<char>(c);
        ++i;
        continue;
      }
      start(i);
      if (word_start_) {
        word_end_ = i + 1;
      } else if (in_load_ && load_word_.size() < 64) {
        load_word_ += static_cast<char>(c);
      }
      ++i;
    }
    if (auto found = finish_word(text)) return found;
    if (ends && end_load_word()) return std::string(kLocalLoad);
    delimiter_changed_ = false;
    return std::nullopt;
  }
  std::size_t used() const { return used_; }
  // The last command found is a LOAD DATA or LOAD XML statement with
  // LOCAL, which has the client send a file of this computer.
  bool found_local_file() const { return found_local_; }
  // The database a USE statement read since the last call names (empty
  // where its name could not be read).
  std::optional<std::string> take_used_database() { return std::exchange(used_database_, std::nullopt); }
  // The client runs a command found with the rest of its line, and reads
  // the line after it afresh.
  void skip_rest_of_line() {
    line_comment_ = !ends_;
    started_ = false;
    word_start_.reset();
    in_load_ = false;
    load_word_.clear();
    needs_more_ = false;
    delimiter_changed_ = false;
    in_chunk_ = false;
    version_digits_ = false;
    state_ = State::normal;
  }

 private:
  enum class State { normal, quote, comment };

  // Ends a piece at `at`. A statement's first word still open is read again
  // with the next piece, from the state before it, unless it is too long
  // or quoted to be a command name.
  // A word of a LOAD statement is complete: LOCAL before INFILE asks the
  // client for a file.
  // The name after USE: a quoted one (its doubled quote one character), or
  // the word up to a blank, the delimiter or the line's end. None while
  // the rest of the piece may still hold more of it.
  std::optional<std::string> used_name(std::string_view rest) const {
    // Blank space and comments stand between the word and the name.
    for (;;) {
      while (!rest.empty() && blank_char(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
      if (!rest.starts_with("/*") || rest.starts_with("/*!") || rest.starts_with("/*M!")) break;
      const std::size_t end = rest.find("*/", 2);
      if (end == std::string_view::npos) {
        if (!ends_) return std::nullopt;
        return std::string();
      }
      rest.remove_prefix(end + 2);
    }
    if (rest.empty()) return std::nullopt;
    std::string name;
    const char quote = rest.front();
    if (quote == '`' || quote == '\'' || quote == '"') {
      for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] != quote) {
          name += rest[i];
          continue;
        }
        // A quote that ends the piece may be the first of a doubled one.
        if (i + 1 == rest.size() && !ends_) return std::nullopt;
        if (i + 1 < rest.size() && rest[i + 1] == quote) {
          name += quote;
          ++i;
          continue;
        }
        return name;
      }
      return std::nullopt;
    }
    std::size_t end = 0;
    // A semicolon ends it inside a delimiter's chunk too.
    while (end < rest.size() && !blank_char(static_cast<unsigned char>(rest[end])) && rest[end] != ';' &&
           !rest.substr(end).starts_with(delimiter_) && !rest.substr(end).starts_with("*/")) {
      ++end;
    }
    if (end == rest.size() && !ends_) return std::nullopt;
    return std::string(rest.substr(0, end));
  }

  bool end_load_word() {
    if (!in_load_ || load_word_.empty()) return false;
    const std::string word = lower(load_word_);
    load_word_.clear();
    if (word == "infile") in_load_ = false;
    if (word != "local") return false;
    in_load_ = false;
    found_local_ = true;
    return true;
  }

  std::optional<std::string> stop(std::string_view text, std::size_t at) {
    needs_more_ = false;
    used_ = at;
    if (!word_start_) return std::nullopt;
    const char first = text[*word_start_];
    if (first == '\'' || first == '"' || first == '`' || word_end_ - *word_start_ > 64) {
      word_start_.reset();
      return std::nullopt;
    }
    used_ = *word_start_;
    word_start_.reset();
    started_ = false;
    state_ = State::normal;
    return std::nullopt;
  }

  void start(std::size_t at) {
    if (started_) return;
    started_ = true;
    word_start_ = at;
    word_end_ = at;
  }

  // The first word of a statement is complete: the client takes a command
  // name there for its own command.
  std::optional<std::string> finish_word(std::string_view text) {
    if (!word_start_) return std::nullopt;
    const std::size_t begin = *word_start_;
    const std::string word = lower(text.substr(begin, word_end_ - begin));
    static constexpr std::string_view kCommands[] = {
        "?",       "charset",  "clear",   "connect",          "edit",
        "ego",     "exit",     "go",      "help",             "nopager",
        "notee",   "nowarning", "pager",  "print",            "prompt",
        "quit",    "rehash",   "source",  "status",           "system",
        "tee",     "warnings", "sandbox", "query_attributes", "resetconnection",
        "reset_connection", "ssl_session_data_print"};
    if (word == "load") {
      in_load_ = true;
      load_word_.clear();
      word_start_.reset();
      return std::nullopt;
    }
    // USE is the server's statement as well as the client's command, so it
    // counts inside an executable comment too: the statements after it
    // change the database it names.
    if (word == "use") {
      const std::optional<std::string> name = used_name(text.substr(word_end_));
      if (!name && !ends_) {
        needs_more_ = true;
        return std::nullopt;
      }
      word_start_.reset();
      if (!used_database_) used_database_ = name.value_or("");
      return std::nullopt;
    }
    // The client reads its own commands only where a line starts with
    // one, never inside an executable comment or a chunk.
    if (executable_ || in_chunk_) {
      word_start_.reset();
      return std::nullopt;
    }
    if (word == "delimiter") {
      // The rest of the line names the new delimiter.
      std::string_view rest = text.substr(word_end_);
      while (!rest.empty() && blank_char(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
      std::size_t end = 0;
      while (end < rest.size() && !blank_char(static_cast<unsigned char>(rest[end]))) ++end;
      if (!ends_ && end == rest.size()) {
        needs_more_ = true;
        return std::nullopt;
      }
      word_start_.reset();
      if (end > 0) delimiter_ = std::string(rest.substr(0, end));
      started_ = false;
      delimiter_changed_ = true;
      return std::nullopt;
    }
    for (const auto name : kCommands) {
      if (word != name) continue;
      if (!shows_command(text, begin, ends_)) {
        needs_more_ = true;
        return std::nullopt;
      }
      word_start_.reset();
      return command_text(text.substr(begin));
    }
    word_start_.reset();
    return std::nullopt;
  }

  // Where a run of plain bytes from `from` to `to` meets the first byte of
  // a character of the client's set, which the run cannot take blindly.
  std::size_t before_character(std::string_view text, std::size_t from, std::size_t to) const {
    if (charset_ == MysqlCharset::none) return to;
    while (from < to && (static_cast<unsigned char>(text[from]) & 0x80) == 0) ++from;
    return from;
  }

  bool backslash_escapes_ = true;
  MysqlCharset charset_ = MysqlCharset::none;
  State state_ = State::normal;
  char quote_ = '\'';
  std::string delimiter_ = ";";
  bool started_ = false;
  std::optional<std::size_t> word_start_;
  std::size_t word_end_ = 0;
  bool delimiter_changed_ = false;
  // Past a semicolon inside a chunk of a delimiter of its own.
  bool in_chunk_ = false;
  bool in_load_ = false;
  std::string load_word_;
  bool found_local_ = false;
  std::optional<std::string> used_database_;
  // Inside /*! ... */ or /*M! ... */, and just past its marker where a
  // version number may stand.
  bool executable_ = false;
  bool version_digits_ = false;
  // The piece at hand ends its line; the rest of the line is comment.
  bool ends_ = true;
  bool line_comment_ = false;
  // The new delimiter's name may go on past the piece.
  bool needs_more_ = false;
  std::size_t used_ = 0;
};

}  // namespace

ClientVersion client_version(const ToolVersion& version) {
  ClientVersion out;
  out.major = version.major;
  out.minor = version.minor;
  out.mariadb = version.mariadb;
  // The third run of digits of the word, where there is one.
  std::size_t runs = 0;
  std::uint64_t value = 0;
  bool in_run = false;
  for (std::size_t i = 0; i <= version.word.size(); ++i) {
    const char c = i < version.word.size() ? version.word[i] : ' ';
    if (c >= '0' && c <= '9') {
      value = in_run ? std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), 1u << 30)
                     : static_cast<std::uint64_t>(c - '0');
      in_run = true;
      continue;
    }
    if (in_run && ++runs == 3) {
      out.patch = static_cast<std::uint32_t>(value);
      break;
    }
    in_run = false;
  }
  return out;
}

std::optional<std::string> command_guard_needed(BackupTool tool, const ClientVersion& version) {
  switch (tool) {
    case BackupTool::psql: return needed_in(kPsqlRestrict, false, version);
    case BackupTool::mysql:
      return version.mariadb ? needed_in(kMariadbSandbox, true, version)
                             : needed_in(kMysqlSystemCommand, true, version);
    default: return std::nullopt;
  }
}

AppError unrestricted_psql_error(std::string_view version_word) {
  std::string releases;
  for (std::size_t i = 0; i < kPsqlRestrict.size(); ++i) {
    if (i > 0) releases += i + 1 == kPsqlRestrict.size() ? " or " : ", ";
    releases += series_text(kPsqlRestrict[i], false);
  }
  return AppError::unsupported(
             fmt::format("psql {} runs the client commands a SQL script may hold (\\! runs a "
                         "program on this computer) and cannot be told to refuse them, so it "
                         "restores no SQL script.",
                         version_word))
      .with_action(fmt::format(
          "Restore it with psql {} or a later release of the same series, or with psql {} or "
          "newer (choose it in Settings → Engines).",
          releases, kPsqlRestrict.back().major + 1));
}

std::string random_restrict_key() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string key;
  for (int i = 0; i < 40; ++i) key += kAlphabet[pick(device)];
  return key;
}

PsqlDumpPairFilter::Kind PsqlDumpPairFilter::classify(std::string_view line, bool complete,
                                                      std::string* key) {
  std::size_t i = 0;
  while (i < line.size() && blank_char(static_cast<unsigned char>(line[i]))) ++i;
  const std::string_view rest = line.substr(i);
  if (rest.empty()) return complete ? Kind::blank : Kind::other;
  if (rest.starts_with("--")) return Kind::comment;
  if (!complete || i != 0) return Kind::other;
  // pg_dump writes the key alone after the command, letters and digits.
  for (const auto& [command, kind] : {std::pair{std::string_view("\\restrict "), Kind::restrict},
                                     std::pair{std::string_view("\\unrestrict "), Kind::unrestrict}}) {
    if (!rest.starts_with(command)) continue;
    std::string_view word = rest.substr(command.size());
    while (!word.empty() && blank_char(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    if (word.empty()) return Kind::other;
    for (const char c : word) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
        return Kind::other;
      }
    }
    *key = std::string(word);
    return kind;
  }
  return Kind::other;
}

void PsqlDumpPairFilter::pass(std::string_view piece, std::string& out) {
  if (unrestrict_line_) {
    held_ += piece;
    // A script cannot make us hold an unbounded tail.
    if (held_.size() > 64 * 1024) release(out);
    return;
  }
  out += piece;
}

void PsqlDumpPairFilter::release(std::string& out) {
  if (!unrestrict_line_) return;
  out += *unrestrict_line_;
  out += held_;
  unrestrict_line_.reset();
  held_.clear();
}

void PsqlDumpPairFilter::take(std::string_view line, bool complete, std::string& out) {
  std::string key;
  const Kind kind = classify(line, complete, &key);
  const bool ends_line = !line.empty() && line.back() == '\n';
  if (in_header_) {
    if (kind == Kind::blank || kind == Kind::comment) {
      out += line;
      return;
    }
    in_header_ = false;
    if (kind == Kind::restrict) {
      key_ = key;
      out += ends_line ? "\n" : "";
      return;
    }
  } else if (kind == Kind::unrestrict && !key_.empty() && key == key_ && !unrestrict_line_) {
    unrestrict_line_ = std::string(line);
    return;
  }
  if (kind != Kind::blank && kind != Kind::comment) release(out);
  pass(line, out);
}

void PsqlDumpPairFilter::feed(std::string_view chunk, std::string& out) {
  constexpr std::size_t kLongest = 512;
  while (!chunk.empty()) {
    const std::size_t newline = chunk.find('\n');
    const std::size_t size = newline == std::string_view::npos ? chunk.size() : newline + 1;
    const std::string_view piece = chunk.substr(0, size);
    chunk.remove_prefix(size);
    const bool ends = piece.back() == '\n';
    if (passing_) {
      pass(piece, out);
      passing_ = !ends;
      continue;
    }
    line_ += piece;
    if (ends) {
      take(line_, true, out);
      line_.clear();
    } else if (line_.size() > kLongest) {
      take(line_, false, out);
      line_.clear();
      passing_ = true;
    }
  }
}

void PsqlDumpPairFilter::finish(std::string& out) {
  if (!line_.empty()) {
    take(line_, true, out);
    line_.clear();
  }
  if (unrestrict_line_) {
    out += unrestrict_line_->back() == '\n' ? "\n" : "";
    out += held_;
    unrestrict_line_.reset();
    held_.clear();
  }
}

namespace {

// The MySQL-family server's reading of a script's statements, a byte at a
// time: the first words of each statement (and of each statement of a
// procedure's, trigger's or event's body) and the names they write, to
// tell where a statement changes a database other than the one restored
// into, or has the server act on files or code of its own machine. Not a
// parser: only the targets that stand in a statement's first words are
// read, never what it reads (a SELECT of information_schema is fine).
class MysqlStatementScanner {
 public:
  MysqlStatementScanner(bool backslash_escapes, std::string_view database, const ScriptServer& server)
      : backslash_escapes_(backslash_escapes), database_(database), server_(server) {}

  void feed(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      if (found_) break;
      at_ = fed_ + i;
      // Runs that cannot change the state are taken whole: a quote's
      // plain characters, a comment's (up to a character of a set whose
      // characters may end in ASCII).
      if (const std::size_t run = charset_run(text, i, plain_run(text, i)); run > 0) {
        take_run(text.substr(i, run));
        i += run;
        continue;
      }
      const char ch = text[i++];
      const auto c = static_cast<unsigned char>(ch);
      if (charset_ != MysqlCharset::none && later_byte(c)) {
        later(c);
      } else {
        step(c);
      }
      if (ch == '\n') ++line_;
    }
    fed_ += text.size();
  }
  // A change of the client character set of unknown value is taken as
  // `unsure_as`.
  void read_unsure_charset_as(MysqlCharset unsure_as) { unsure_charset_ = unsure_as; }
  // The client connects in `charset`: the server reads in it until the
  // script sets another, or throughout when it `keeps` it.
  void read_from_start_as(MysqlCharset charset, bool keeps) {
    current_charset_ = charset;
    charset_ = charset;
    keeps_charset_ = keeps;
  }
  // Whether a change of the client character set has a value known only
  // as it runs.
  bool charset_unsure() const { return charset_unsure_; }
  void finish() {
    at_ = fed_;
    statement_end_ = fed_;
    if (!found_) step('\n');
    if (!found_) end_statement();
    if (!found_) judge_event_calls();
  }
  const std::optional<ScriptCommand>& found() const { return found_; }
  const std::vector<ScriptCommand>& events_off() const { return events_off_; }
  // The objects the script's own statements create, each once.
  std::size_t objects_made() const { return made_.size(); }

 private:
  enum class State { normal, quote, quote_escape, block_comment, line_comment };
  struct Token {
    std::string text;  // as written (a quoted name without its quotes)
    std::string lower;
    bool name = false;  // a word or a quoted name
    // The version of the versioned comment it stands in, where the server
    // may skip that comment (its version unknown); else 0.
    std::uint32_t version = 0;
    // Its bytes in the file, from `at` to before `end`.
    std::uint64_t at = 0;
    std::uint64_t end = 0;
  };

  void step(unsigned char c) {
    switch (state_) {
      case State::line_comment:
        if (c == '\n') state_ = State::normal;
        return;
      case State::block_comment:
        if (mark_ == '*' && c == '/') {
          state_ = State::normal;
          mark_ = 0;
          return;
        }
        mark_ = static_cast<char>(c);
        return;
      case State::quote_escape: state_ = State::quote; return keep(c);
      case State::quote:
        if (c == '\\' && quote_ != '`' && backslash_escapes_) {
          state_ = State::quote_escape;
          return;
        }
        if (c == static_cast<unsigned char>(quote_)) {
          state_ = State::normal;
          closed_quote_ = true;
          return;
        }
        return keep(c);
      case State::normal: return normal(c);
    }
  }

  void keep(unsigned char c) {
    if (word_.size() < kWordKept) word_ += static_cast<char>(c);
  }

  // Whether `c` is a later byte of the character at hand; notes a lead
  // (an escaped byte is read alone, as the server reads it).
  bool later_byte(unsigned char c) {
    if (lead_ != 0) {
      lead_ = 0;
      if (mysql_second_byte(charset_, c)) return true;
    }
    if (state_ != State::quote_escape && mysql_lead_byte(charset_, c)) lead_ = c;
    return false;
  }
  // A later byte is part of its character: a letter of a word or a quote.
  void later(unsigned char c) {
    if (state_ == State::quote) return keep(c);
    if (state_ == State::normal && in_word_ && !reading_delimiter_ && !own_delimiter()) return keep(c);
    if (state_ == State::normal) normal(0xff);
  }
  // A run of plain bytes, cut where a character of the set at hand starts.
  std::size_t charset_run(std::string_view text, std::size_t i, std::size_t run) const {
    if (charset_ == MysqlCharset::none) return run;
    if (lead_ != 0) return 0;
    std::size_t end = 0;
    while (end < run && static_cast<unsigned char>(text[i + end]) < 0x80) ++end;
    return end;
  }

  // What a SET statement at hand does to the client character set: the
  // set it names (none: no change), or unknown where the value is built,
  // taken from the server's default or a variable not saved from it here,
  // or stands in a versioned comment the server may skip. SET NAMES, SET
  // CHARACTER SET and character_set_client (also as @@session.…) change
  // it; a dump saves it in a variable first and gives it back from there.
  std::optional<std::optional<MysqlCharset>> charset_change() {
    if (!is(0, "set")) return std::nullopt;
    const auto symbol = [&](std::size_t k, std::string_view text) {
      return k < tokens_.size() && !tokens_[k].name && tokens_[k].text == text;
    };
    // The index after `=` or `:=` at `k`, else `k`.
    const auto assigned = [&](std::size_t k) {
      if (symbol(k, ":")) ++k;
      return symbol(k, "=") ? k + 1 : k;
    };
    // The index after @@[session. | local.]character_set_client at `k`.
    const auto system_value = [&](std::size_t k) -> std::optional<std::size_t> {
      if (!symbol(k, "@") || !symbol(k + 1, "@")) return std::nullopt;
      k += 2;
      if (any(k, {"session", "local"}) && symbol(k + 1, ".")) k += 2;
      if (!is(k, "character_set_client")) return std::nullopt;
      return k + 1;
    };
    const auto ends_at = [&](std::size_t k) { return k >= tokens_.size() || symbol(k, ","); };
    const std::optional<MysqlCharset> unknown;
    std::optional<std::optional<MysqlCharset>> out;
    std::size_t i = 1;
    while (i < tokens_.size()) {
      bool global = false;
      std::size_t value = 0;
      if (const std::optional<std::size_t> after = system_value(i)) {
        value = assigned(*after);
      } else if (symbol(i, "@") && symbol(i + 1, "@")) {
        global = true;  // @@global.…, or a name the check does not read
      } else if (symbol(i, "@") && i + 1 < tokens_.size()) {
        // SET @saved = @@character_set_client keeps the set at hand.
        const std::size_t from = assigned(i + 2);
        const std::optional<std::size_t> after = from > i + 2 ? system_value(from) : std::nullopt;
        if (after && ends_at(*after) && tokens_[i].version == 0 && saved_charsets_.size() < 64) {
          saved_charsets_[tokens_[i + 1].lower] = current_charset_;
        } else {
          saved_charsets_.erase(tokens_[i + 1].lower);
        }
      } else {
        if (any(i, {"session", "local", "global"})) {
          global = is(i, "global");
          ++i;
        }
        if (is(i, "names") || is(i, "charset")) {
          value = i + 1;
        } else if (is(i, "character") && is(i + 1, "set")) {
          value = i + 2;
        } else if (is(i, "character_set_client")) {
          value = assigned(i + 1);
        }
      }
      if (value != 0 && !global) {
        std::size_t value_end = value + 1;
        std::optional<MysqlCharset> to = unknown;
        if (symbol(value, "@") && value + 1 < tokens_.size() && tokens_[value + 1].name) {
          value_end = value + 2;
          if (const auto kept = saved_charsets_.find(tokens_[value + 1].lower); kept != saved_charsets_.end()) {
            to = kept->second;
          }
        } else if (value < tokens_.size() && !is(value, "default") && !symbol(value, "@")) {
          to = mysql_charset_of(tokens_[value].text);
          if (lower(tokens_[value].text) == kUnreadableCharset) names_unreadable_charset_ = true;
        }
        const bool ends = ends_at(value_end) || (is(i, "names") && is(value_end, "collate"));
        if (!ends || tokens_[std::min(value, tokens_.size() - 1)].version != 0 || tokens_[i].version != 0 ||
            !functions_called_.empty() || tokens_.size() >= kTokensKept) {
          to = unknown;
        }
        out = to;
      }
      while (i < tokens_.size() && !symbol(i, ",")) ++i;
      ++i;
    }
    return out;
  }
  // The server reads the statements after a change in the new set.
  void note_charset_change() {
    const std::optional<std::optional<MysqlCharset>> change = charset_change();
    if (!change || keeps_charset_) return;
    if (!*change) charset_unsure_ = true;
    current_charset_ = *change;
    charset_ = change->value_or(unsure_charset_);
    lead_ = 0;
  }

  // How many bytes from `i` step() would read without a change of state
  // but keeping them: none of a newline (counted), the quote, a backslash
  // or a comment's end.
  std::size_t plain_run(std::string_view text, std::size_t i) const {
    std::string_view stops;
    switch (state_) {
      case State::quote: stops = quote_ == '\'' ? std::string_view("'\\\n") : quote_ == '"' ? std::string_view("\"\\\n") : std::string_view("`\\\n"); break;
      case State::line_comment: stops = "\n"; break;
      case State::block_comment:
        if (mark_ == '*') return 0;
        stops = "*\n";
        break;
      case State::normal: {
        // A word's characters where nothing before them is pending.
        if (closed_quote_ || reading_delimiter_ || own_delimiter() || mark_ != 0 || executable_mark_ ||
            maybe_mariadb_ || version_digits_ || line_comment_pending_) {
          return 0;
        }
        std::size_t end = i;
        while (end < text.size() && word_char(static_cast<unsigned char>(text[end]))) ++end;
        return end - i;
      }
      default: return 0;
    }
    return next_stop(text, i, stops) - i;
  }
  void take_run(std::string_view run) {
    if (state_ == State::quote || state_ == State::normal) {
      if (word_.size() < kWordKept) word_.append(run.substr(0, kWordKept - word_.size()));
      if (state_ == State::normal && !in_word_) word_at_ = at_;
      if (state_ == State::normal) in_word_ = true;
    } else if (state_ == State::block_comment) {
      mark_ = run.back();
    }
  }

  bool own_delimiter() const { return delimiter_.size() != 1 || delimiter_[0] != ';'; }

  static bool word_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c >= 0x80;
  }

  void normal(unsigned char c) {
    // A quote just closed: a doubled one goes on with the same string.
    if (closed_quote_) {
      closed_quote_ = false;
      if (c == static_cast<unsigned char>(quote_)) {
        keep(c);
        state_ = State::quote;
        return;
      }
      if (quote_ == '`' && word_.size() <= kNameKept) {
        lower_into(last_word_, word_);
      } else {
        last_word_.clear();
      }
      if (quote_ == '`' || quote_ == '"') note_name_read(last_word_);
      if (depth_ > 0 || found_) {
        // push() keeps nothing there.
        word_.clear();
      } else {
        push(std::exchange(word_, std::string()), quote_ == '`' || quote_ == '"', word_at_, at_);
      }
    }
    // The delimiter, which DELIMITER lines change.
    if (reading_delimiter_) {
      if (c == '\n') {
        reading_delimiter_ = false;
        if (!word_.empty()) delimiter_ = std::exchange(word_, std::string());
        tokens_.clear();
        tail_.clear();
        return;
      }
      if (blank_char(c)) {
        if (!word_.empty()) delimiter_ = word_, skip_to_line_end_ = true;
      } else if (!skip_to_line_end_ && word_.size() < 16) {
        word_ += static_cast<char>(c);
      }
      return;
    }
    // Only a delimiter of its own is looked for in the characters read;
    // a semicolon ends a statement below.
    if (own_delimiter()) {
      tail_ += static_cast<char>(c);
      if (tail_.size() > delimiter_.size()) tail_.erase(0, tail_.size() - delimiter_.size());
    }
    if (own_delimiter() && tail_ == delimiter_) {
      tail_.clear();
      // The delimiter's other characters were taken for a word of its own.
      if (!word_.empty() && word_.size() + 1 >= delimiter_.size()) word_.resize(word_.size() + 1 - delimiter_.size());
      mark_ = 0;
      // A word before it ends where it starts.
      statement_end_ = at_ + 1 - delimiter_.size();
      at_ = statement_end_;
      end_word();
      end_statement();
      return;
    }
    const char mark = std::exchange(mark_, 0);
    if (mark == '/' && c == '*') {
      end_word();
      mark_ = 0;
      executable_mark_ = true;
      return;
    }
    if (executable_mark_) {
      executable_mark_ = false;
      // The server runs what an executable comment holds: its markers
      // only part words.
      if (c == '!') {
        version_digits_ = true;
        comment_digits_ = 0;
        mariadb_comment_ = false;
        return;
      }
      if (c == 'M') {
        maybe_mariadb_ = true;
        return;
      }
      state_ = State::block_comment;
      mark_ = static_cast<char>(c);
      return;
    }
    if (maybe_mariadb_) {
      maybe_mariadb_ = false;
      if (c == '!') {
        version_digits_ = true;
        comment_digits_ = 0;
        mariadb_comment_ = true;
        return;
      }
      state_ = State::block_comment;
      mark_ = static_cast<char>(c);
      return;
    }
    if (version_digits_) {
      if (c >= '0' && c <= '9') {
        if (comment_digits_ < 10000000) comment_digits_ = comment_digits_ * 10 + (c - '0');
        return;
      }
      version_digits_ = false;
      // A comment the server skips is one to the reading too.
      const bool known = server_.version != 0;
      if (known && (comment_digits_ > server_.version || (mariadb_comment_ && !server_.mariadb))) {
        state_ = State::block_comment;
        mark_ = static_cast<char>(c);
        return;
      }
      comment_version_ = known ? 0 : std::max<std::uint32_t>(comment_digits_, mariadb_comment_ ? 1 : 0);
    }
    if (mark == '*' && c == '/') {
      end_word();
      comment_version_ = 0;
      return;
    }
    if (mark == '-' && c == '-') {
      line_comment_pending_ = true;
      return;
    }
    if (line_comment_pending_) {
      line_comment_pending_ = false;
      if (blank_char(c)) {
        state_ = State::line_comment;
        if (c == '\n') state_ = State::normal;
        return;
      }
      push("-", false);
      push("-", false);
    } else if (mark == '-') {
      push("-", false);
    }
    if (word_char(c)) {
      if (word_.size() < kWordKept) word_ += static_cast<char>(c);
      if (!in_word_) word_at_ = at_;
      in_word_ = true;
      return;
    }
    end_word();
    if (mark == '/' || mark == '*') push(std::string(1, mark), false);
    if (blank_char(c)) return;
    folder_word_.clear();
    // The name before a bracket may be a function's of the script.
    const std::string called = std::exchange(last_word_, std::string());
    switch (c) {
      case '#': state_ = State::line_comment; return;
      case '\'':
      case '"':
      case '`':
        state_ = State::quote;
        quote_ = static_cast<char>(c);
        word_.clear();
        word_at_ = at_;
        return;
      case '/':
      case '*':
      case '-': mark_ = static_cast<char>(c); return;
      case '(':
        if (!called.empty() && !found_ && functions_called_.size() < kCallsKept &&
            std::find(functions_called_.begin(), functions_called_.end(), called) == functions_called_.end()) {
          functions_called_.push_back(called);
        }
        ++depth_;
        return;
      case ')':
        if (depth_ > 0) --depth_;
        return;
      case ';':
        statement_end_ = at_;
        // A body's statements end at semicolons whatever the delimiter.
        if (!own_delimiter()) return end_statement();
        if (depth_ == 0) judge_and_restart();
        return;
      default: push(std::string(1, static_cast<char>(c)), false);
    }
  }

  void end_word() {
    if (!in_word_) return;
    in_word_ = false;
    // Lowered in place of the last one: a value list's words come by the
    // million.
    if (word_.size() <= kNameKept) {
      lower_into(last_word_, word_);
    } else {
      last_word_.clear();
    }
    if (!word_.empty() && !(word_[0] >= '0' && word_[0] <= '9')) note_name_read(last_word_);
    // Wherever it stands, in a value list too: the server reads its own
    // file into what the statement writes.
    static_assert(kNameKept >= 9);
    const std::string_view word = word_.size() <= 9 ? std::string_view(last_word_) : std::string_view();
    if (word == "load_file") reads_server_file_ = true;
    // DATA DIRECTORY or INDEX DIRECTORY, of a partition too.
    if (word == "directory" && !folder_word_.empty() && names_folder_.empty()) names_folder_ = folder_word_;
    if (word == "data" || word == "index") {
      folder_word_.assign(word);
    } else {
      folder_word_.clear();
    }
    if (depth_ > 0 || found_) {
      // push() keeps nothing there.
      word_.clear();
      return;
    }
    push(std::exchange(word_, std::string()), true, word_at_, at_);
  }

  // The name `lower` as the statement at hand writes it, where it stands
  // in its first words.
  std::string shown_name(const std::string& lower) const {
    for (const Token& t : tokens_) {
      if (t.name && t.lower == lower) return url::utf8_with_replacement(t.text);
    }
    return url::utf8_with_replacement(lower);
  }

  // A name the statement at hand holds, at any depth: a view of the
  // script it reads, or any name of a view's own query (a view it reads
  // may be written later, as a dump does).
  void note_name_read(const std::string& name) {
    if (name.empty() || found_ || names_read_.size() >= kCallsKept) return;
    if (!defines_view_ && !views_.count(name)) return;
    if (std::find(names_read_.begin(), names_read_.end(), name) == names_read_.end()) names_read_.push_back(name);
  }

  void push(std::string text, bool name) { push(std::move(text), name, at_, at_ + 1); }
  void push(std::string text, bool name, std::uint64_t at, std::uint64_t end) {
    if (depth_ > 0 || found_) return;
    Token token{text, lower(text), name, comment_version_, at, end};
    // DELIMITER, a client command, opens a statement's line.
    if (tokens_.empty() && name && token.lower == "delimiter") {
      reading_delimiter_ = true;
      skip_to_line_end_ = false;
      word_.clear();
      return;
    }
    // A compound statement of the script itself: BEGIN NOT ATOMIC.
    if (std::exchange(after_begin_, false) && tokens_.empty() && name &&
        (token.lower == "not" || token.lower == "atomic")) {
      after_begin_ = true;
      return;
    }
    if (tokens_.empty()) statement_line_ = line_;
    // A body's statements follow these words.
    const bool body_word = name && (token.lower == "begin" || token.lower == "then" || token.lower == "else" ||
                                    (token.lower == "do" && !tokens_.empty()) || token.lower == "loop" ||
                                    token.lower == "repeat" ||
                                    (token.lower == "row" && !tokens_.empty() && tokens_.back().lower == "each"));
    if (name && token.lower == "view" && tokens_.size() < 16 && any(0, {"create", "alter"})) defines_view_ = true;
    if (tokens_.size() < kTokensKept) tokens_.push_back(std::move(token));
    if (body_word) {
      judge_and_restart();
      in_body_ = true;
      after_begin_ = lower(text) == "begin";
    }
  }

  // A CREATE of the script's own of the object of `kind` named at `i`: a
  // view made first as a stand-in and then for good, or a table made again,
  // is one object. A temporary table outlives no session.
  void note_made(const std::string& kind, std::size_t i) {
    static constexpr std::string_view kMade[] = {"table", "view", "sequence", "trigger", "procedure",
                                                 "function", "event", "package"};
    if (!one_of(kind, kMade)) return;
    for (std::size_t k = 1; k < i && k < tokens_.size(); ++k) {
      if (is(k, "temporary")) return;
    }
    const std::size_t named = i + 2 < tokens_.size() && tokens_[i + 1].text == "." ? i + 2 : i;
    if (named >= tokens_.size() || !tokens_[named].name) return;
    // Tables, views and sequences share one set of names.
    const bool relation = kind == "table" || kind == "view" || kind == "sequence";
    made_.insert((relation ? std::string("table") : kind) + ":" + tokens_[named].lower);
  }

  void end_statement() {
    end_word();
    judge_and_restart();
    depth_ = 0;
    in_body_ = false;
    routine_body_ = false;
    event_body_ = false;
    after_begin_ = false;
    routine_.clear();
    event_.clear();
    event_key_.clear();
    event_edit_.reset();
  }

  void judge_and_restart() {
    if (!found_ && (!tokens_.empty() || reads_server_file_ || !functions_called_.empty())) judge();
    tokens_.clear();
    reads_server_file_ = false;
    functions_called_.clear();
    names_read_.clear();
    defines_view_ = false;
    names_folder_.clear();
    folder_word_.clear();
  }

  bool is(std::size_t i, std::string_view word) const {
    return i < tokens_.size() && tokens_[i].name && tokens_[i].lower == word;
  }
  bool any(std::size_t i, std::initializer_list<std::string_view> words) const {
    for (const auto w : words) {
      if (is(i, w)) return true;
    }
    return false;
  }
  bool kind_at(std::size_t i) const {
    static constexpr std::string_view kKinds[] = {"database", "schema",   "table", "view",    "trigger",
                                                  "procedure", "function", "event", "sequence", "index",
                                                  "package",  "user",     "role",  "server"};
    return i < tokens_.size() && tokens_[i].name && one_of(tokens_[i].lower, kKinds);
  }
  std::size_t skip(std::size_t i, std::initializer_list<std::string_view> words) const {
    while (any(i, words)) ++i;
    return i;
  }

  void refuse_other(std::string_view database, std::string_view shown) {
    found_ = ScriptCommand{statement_line_, std::string(shown)};
    found_->database = std::string(database);
  }
  void refuse_server(std::string text, std::string_view effect) {
    found_ = ScriptCommand{statement_line_, std::move(text)};
    found_->server_effect = std::string(effect);
  }
  // An account statement, shown through `through` (the account it names,
  // never a password after it).
  void refuse_account(std::size_t through) {
    found_ = ScriptCommand{statement_line_, shown(std::min<std::size_t>(through, 16))};
    found_->server_effect = "changes an account of the server";
    found_->account = true;
    found_->whole_server_dump = "--system=users";
  }
  // A remote server's definition (CREATE SERVER), the whole server's: shown
  // through its name, never the password in its options.
  void refuse_remote_server(std::size_t named) {
    found_ = ScriptCommand{statement_line_, shown(std::min<std::size_t>(named, 16))};
    found_->server_effect = "defines a remote server for the whole server";
    found_->account = true;
    found_->whole_server_dump = "--system=servers";
  }
  // The index of the account's last word from `i`: user or user@host.
  std::size_t account_end(std::size_t i) const {
    return i + 2 < tokens_.size() && tokens_[i + 1].text == "@" ? i + 2 : i;
  }
  // Where the account after the first of `words` from `i` ends; the
  // statement's first words when there is none.
  std::size_t account_after(std::size_t i, std::initializer_list<std::string_view> words) const {
    for (std::size_t k = i; k < tokens_.size(); ++k) {
      if (any(k, words)) return account_end(k + 1);
    }
    return 2;
  }

  // The statement's text as shown: its first words.
  std::string shown(std::size_t through) const {
    std::string out;
    for (std::size_t k = 0; k <= through && k < tokens_.size(); ++k) {
      const Token& t = tokens_[k];
      const bool glue = t.text == "." || t.text == "@" || (k > 0 && (tokens_[k - 1].text == "." ||
                                                                     tokens_[k - 1].text == "@"));
      if (k > 0 && !glue && t.text != ",") out += ' ';
      out += t.name && !t.lower.empty() && !word_char(static_cast<unsigned char>(t.text[0])) ? "`" + t.text + "`"
                                                                                           : t.text;
    }
    return url::utf8_with_replacement(out);
  }

  // The name at `i` (schema.name or name); checks its schema. Returns the
  // index after it.
  std::size_t check_name(std::size_t i) {
    if (i >= tokens_.size() || !tokens_[i].name) return i + 1;
    if (i + 2 < tokens_.size() && tokens_[i + 1].text == "." && tokens_[i + 2].name) {
      if (tokens_[i].text != database_) refuse_other(tokens_[i].text, shown(i + 2));
      return i + 3;
    }
    return i + 1;
  }
  void check_database(std::size_t i) {
    if (i < tokens_.size() && tokens_[i].name && tokens_[i].text != database_) {
      refuse_other(tokens_[i].text, shown(i));
    }
  }
  // Every schema-qualified name from `i` up to one of `until`.
  void check_names_until(std::size_t i, std::initializer_list<std::string_view> until) {
    for (; i < tokens_.size() && !found_ && !any(i, until); ++i) {
      if (tokens_[i].name && i + 2 < tokens_.size() && tokens_[i + 1].text == "." && tokens_[i + 2].name) {
        i = check_name(i) - 1;
      }
    }
  }

  // A trigger's or routine's body runs only when it fires or is called,
  // neither of which a restore does: it may write where it likes (an audit
  // table of another database). A procedure's body is still read for what
  // it would do, in case an event calls it; an event's body runs by itself
  // and is judged as the script's own statements are.
  void judge() {
    // Only what the session itself runs changes its character set.
    if (!(in_body_ && (routine_body_ || event_body_))) {
      note_charset_change();
      if (std::exchange(names_unreadable_charset_, false) && !found_) {
        refuse_server(shown(std::min<std::size_t>(tokens_.size() - 1, 6)), "sets the client character set");
        found_->unreadable_charset = std::string(kUnreadableCharset);
        return;
      }
    }
    if (!(in_body_ && routine_body_)) {
      judge_statement();
      if (found_ && event_body_ && !recording_ && found_->event.empty()) {
        found_->event = event_;
        found_->event_off = event_edit_;
        // A later ALTER EVENT that turns it on again runs it too.
        if (!event_key_.empty() && !routines_[event_key_].finding) routines_[event_key_].finding = found_;
        if (found_->built_at_run_time && found_->event_off) turn_off(*std::exchange(found_, std::nullopt));
      }
      return;
    }
    if (routine_.empty()) return;
    // FOR EACH ROW FOLLOWS other_trigger, before the body's statement.
    if (routine_.starts_with("t:") && any(0, {"follows", "precedes"}) && tokens_.size() > 1) {
      tokens_.erase(tokens_.begin(), tokens_.begin() + 2);
    }
    recording_ = true;
    judge_statement();
    recording_ = false;
    if (!found_) return;
    Routine& routine = routines_[routine_];
    if (!routine.finding) routine.finding = std::move(found_);
    found_.reset();
  }

  // SET STATEMENT … FOR and ANALYZE [FORMAT = JSON] run the statement they
  // lead: it is judged as if it stood alone.
  void strip_lead_ins() {
    while (true) {
      std::size_t k = 0;
      if (is(0, "set") && is(1, "statement")) {
        k = 2;
        while (k < tokens_.size() && !is(k, "for")) ++k;
        ++k;
      } else if (is(0, "analyze") && !any(1, {"table", "tables", "local", "no_write_to_binlog"})) {
        k = 1;
        if (is(1, "format")) {
          k = 2;
          if (k < tokens_.size() && tokens_[k].text == "=") ++k;
          ++k;
        }
      }
      if (k == 0 || k >= tokens_.size()) return;
      tokens_.erase(tokens_.begin(), tokens_.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }

  void judge_statement() {
    strip_lead_ins();
    note_function_calls();
    if (any(0, {"install", "uninstall"})) {
      return refuse_server(shown(1), "loads a library of code into the server");
    }
    // A statement built from strings as it runs names what it changes only
    // then. A routine's body may build its own; a dump's script itself
    // builds none, nor does an event's body of a dump.
    if (is(0, "execute") && is(1, "immediate")) {
      refuse_server("EXECUTE IMMEDIATE", "runs a statement built only as the script runs");
      found_->built_at_run_time = true;
      return;
    }
    if (is(0, "prepare")) {
      refuse_server("PREPARE … FROM", "runs a statement built only as the script runs");
      found_->built_at_run_time = true;
      return;
    }
    if (is(0, "call")) {
      // A dump calls no routine. An event of a dump may, and the call is
      // judged once the script's procedures are all read.
      const std::size_t at = check_name(1);
      if (found_ || (!recording_ && !event_body_)) {
        if (!found_) refuse_server(shown(3), "calls a stored routine");
        return;
      }
      if (at < 2 || at > tokens_.size()) return;
      const Token& callee = tokens_[at - 1];
      if (!callee.name) return;
      note_call("p:" + callee.lower, fmt::format("CALL {} in the event {}", callee.text, event_));
      return;
    }
    if (reads_server_file_) return refuse_server("LOAD_FILE(…)", "reads a file on the server's machine");
    // What no dump holds: the server writing or reading files of its own
    // machine, or loading code.
    for (std::size_t k = 0; k < tokens_.size(); ++k) {
      if (!tokens_[k].name) continue;
      const std::string& w = tokens_[k].lower;
      if ((w == "outfile" || w == "dumpfile") && k > 0 && is(k - 1, "into")) {
        return refuse_server(w == "outfile" ? "SELECT … INTO OUTFILE" : "SELECT … INTO DUMPFILE",
                             "writes a file on the server's machine");
      }
      if (w == "general_log_file" || w == "slow_query_log_file") {
        return refuse_server("SET " + w, "has the server write its log to a file of its machine");
      }
      if (w == "soname") return refuse_server(shown(std::min<std::size_t>(k, 3)) + " … SONAME",
                                              "loads a library of code into the server");
    }
    if (is(0, "set")) {
      if (is(1, "password")) return refuse_account(is(2, "for") ? account_end(3) : 1);
      if (is(1, "default") && is(2, "role")) return refuse_account(account_after(3, {"for"}));
      judge_server_setting();
      if (found_) return;
    }
    if (any(0, {"grant", "revoke"})) return refuse_account(account_after(1, {"to", "from"}));
    if (is(0, "rename") && is(1, "user")) return refuse_account(account_end(2));
    if (is(0, "shutdown")) return refuse_server("SHUTDOWN", "stops the server");
    if (is(0, "kill")) return refuse_server("KILL", "ends a session or statement of the server");
    if ((is(0, "change") && any(1, {"master", "replication"})) ||
        (any(0, {"start", "stop"}) && any(1, {"slave", "replica", "all"})) ||
        (is(0, "reset") && any(1, {"master", "slave", "replica"}))) {
      return refuse_server(shown(1), kReplication);
    }
    if (is(0, "load") && any(1, {"data", "xml"})) {
      std::size_t k = 2;
      while (k < tokens_.size() && !is(k, "infile") && !is(k, "local")) ++k;
      if (is(k, "infile")) return refuse_server("LOAD DATA INFILE", "reads a file on the server's machine");
      // The server asks the client for the file, also where the client's
      // own reading (byte by byte) took the statement for a string's text.
      if (is(k, "local")) {
        found_ = ScriptCommand{statement_line_, std::string(kLocalLoad), true};
        return;
      }
      while (k < tokens_.size() && !is(k, "into")) ++k;
      if (is(k + 1, "table")) check_name(k + 2);
      return;
    }
    if (any(0, {"create", "drop", "alter"})) {
      const bool alter = is(0, "alter");
      std::size_t i = 1;
      // Words and clauses before the kind: OR REPLACE, DEFINER = ..., ...
      // (an account named DEFINER = `user`@`%` is no kind).
      while (i < tokens_.size() && i < 16 && !kind_at(i)) {
        i = is(i, "definer") && i + 2 < tokens_.size() && tokens_[i + 1].text == "=" ? account_end(i + 2) + 1 : i + 1;
      }
      if (!kind_at(i)) return;
      const std::string kind = tokens_[i].lower;
      i = skip(i + 1, {"if", "not", "exists"});
      if (kind == "database" || kind == "schema") {
        if (alter && any(i, {"character", "charset", "default", "collate", "comment", "upgrade", "read"})) return;
        return check_database(i);
      }
      if (kind == "user" || kind == "role") return refuse_account(account_end(i));
      if (kind == "server") return refuse_remote_server(i);
      if (!in_body_) {
        if (is(0, "create")) note_made(kind, i);
        routine_body_ = !alter && is(0, "create") &&
                        (kind == "trigger" || kind == "procedure" || kind == "function" || kind == "package");
        event_body_ = kind == "event";
        const std::size_t named = i + 2 < tokens_.size() && tokens_[i + 1].text == "." ? i + 2 : i;
        if (named < tokens_.size() && tokens_[named].name) {
          if (routine_body_ && (kind == "procedure" || kind == "function")) {
            routine_ = (kind == "procedure" ? "p:" : "f:") + tokens_[named].lower;
          }
          if (routine_body_ && kind == "trigger") note_trigger(named);
          if (event_body_) event_ = url::utf8_with_replacement(tokens_[named].text);
        }
        if (event_body_ && named < tokens_.size() && tokens_[named].name) note_event(alter || is(0, "drop"), named);
        if (!routine_.empty() && kind != "trigger" && kind != "event") judge_single_statement_body(named + 1);
      }
      if (kind == "view" && !in_body_) note_view(i);
      if (kind == "index") return check_names_until(i, {});
      if (kind == "trigger") return check_names_until(i, {});
      if (!alter && kind == "table" && is(0, "drop")) {
        // DROP TABLE a, b, ...
        while (i < tokens_.size() && !found_) {
          i = check_name(i);
          if (i >= tokens_.size() || tokens_[i].text != ",") break;
          ++i;
        }
        return;
      }
      const std::size_t table_at = i;
      i = check_name(i);
      // The server makes the table's files in the folder it names, on its
      // machine; without the clause they go in its own data folder.
      if (kind == "table" && !is(0, "drop") && !names_folder_.empty() && !found_) {
        std::string clause = names_folder_ + " DIRECTORY";
        for (char& c : clause) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        const std::size_t named = i > table_at + 1 ? table_at + 2 : table_at;
        return refuse_server(shown(named) + " … " + clause,
                             "has the server make a table's files in a folder of its machine that the script names");
      }
      if (alter && !found_) {
        for (; i < tokens_.size() && !found_; ++i) {
          if (is(i, "rename")) check_name(skip(i + 1, {"to", "as"}));
        }
      }
      return;
    }
    if (is(0, "rename") && any(1, {"table", "tables"})) return check_names_until(2, {});
    if (is(0, "truncate")) return void(check_name(skip(1, {"table"})));
    if (any(0, {"insert", "replace"})) {
      const std::size_t at = skip(1, {"low_priority", "delayed", "high_priority", "ignore", "into"});
      check_name(at);
      // INSERT ... ON DUPLICATE KEY UPDATE updates, REPLACE deletes.
      if (!found_) fire_triggers(at, is(0, "insert") ? "iu" : "id");
      return;
    }
    if (is(0, "update")) {
      check_names_until(1, {"set"});
      if (!found_) fire_triggers(skip(1, {"low_priority", "ignore"}), "u");
      return;
    }
    if (is(0, "delete")) {
      check_names_until(1, {"where", "order", "limit", "returning"});
      if (!found_) fire_triggers(skip(1, {"low_priority", "quick", "ignore", "from"}), "d");
      return;
    }
  }

  // An event runs while or right after the script runs only when it is
  // enabled and its first time is not ahead. Its body is judged as the
  // script's own statements where it runs so; else it is kept, as a
  // routine's is, for a later ALTER EVENT that has it run.
  void note_event(bool alter, std::size_t named) {
    std::string key = "e:" + tokens_[named].lower;
    if (is(0, "drop")) {
      events_.erase(key);
      return;
    }
    EventState state = alter ? events_[key] : EventState{};
    // RENAME TO [database.]name: the body goes with the event.
    for (std::size_t k = named + 1; alter && k + 2 < tokens_.size(); ++k) {
      if (!is(k, "rename") || !is(k + 1, "to")) continue;
      const std::size_t to = k + 4 < tokens_.size() && tokens_[k + 3].text == "." ? k + 4 : k + 2;
      if (!tokens_[to].name) break;
      const std::string renamed = "e:" + tokens_[to].lower;
      if (auto body = routines_.extract(key)) {
        body.key() = renamed;
        routines_.erase(renamed);
        routines_.insert(std::move(body));
      }
      events_.erase(key);
      key = renamed;
      break;
    }
    bool enabled_here = false;
    // A word the server may skip while it runs the event's name counts
    // only where that is the more dangerous reading.
    const std::uint32_t runs_with = tokens_[named].version;
    for (std::size_t k = named + 1; k < tokens_.size(); ++k) {
      if (is(k, "enable")) state.enabled = true, enabled_here = true;
      if (is(k, "disable") && tokens_[k].version <= runs_with) state.enabled = false;
      if (is(k, "schedule")) {
        state.ahead = false;
        enabled_here = true;
      }
      // Only a time written out as a date stands ahead; any other (an
      // expression, CURRENT_TIMESTAMP + INTERVAL ..., a time the server
      // may skip) is taken as now.
      if (any(k, {"at", "starts"})) state.ahead = plain_time_at(k + 1) && time_is_ahead(tokens_[k + 1].text);
    }
    if (events_.size() < kCallsKept || events_.count(key)) events_[key] = state;
    const bool runs = state.enabled && !state.ahead;
    const bool body = !tokens_.empty() && is(tokens_.size() - 1, "do");
    if (body) routines_.erase(key);
    if (runs) {
      event_key_ = key;
      event_edit_ = disable_edit(named, body);
    }
    if (runs && !body && alter && enabled_here) {
      event_calls_.push_back(EventCall{statement_line_, key,
                                       url::utf8_with_replacement(fmt::format("the event {} (enabled by {})",
                                                                              key.substr(2), shown(named))),
                                       url::utf8_with_replacement(tokens_[named].text), true, event_edit_});
    }
    if (!runs && body) {
      routine_body_ = true;
      routine_ = key;
    }
  }

  // The edit that makes the CREATE or ALTER EVENT at hand, whose name is
  // at `named`, DISABLE where it would have the event run: its ENABLE
  // becomes DISABLE, or DISABLE goes before its COMMENT or DO (`body`),
  // or at its end. None where the statement is not all read (its words
  // past those kept) or a state word of it stands in a comment the server
  // may skip: the edit would not be sure to count.
  std::optional<ScriptEdit> disable_edit(std::size_t named, bool body) const {
    if (!body && tokens_.size() >= kTokensKept) return std::nullopt;
    const std::uint32_t runs_with = tokens_[named].version;
    const auto plain = [&](std::size_t k, std::size_t size) {
      return tokens_[k].version <= runs_with && tokens_[k].end - tokens_[k].at == size && tokens_[k].text.size() == size;
    };
    std::optional<std::size_t> enable;
    std::optional<std::size_t> before;
    for (std::size_t k = named + 1; k < tokens_.size(); ++k) {
      if (any(k, {"enable", "disable"}) && tokens_[k].version > runs_with) return std::nullopt;
      if (is(k, "enable")) {
        if (!plain(k, 6)) return std::nullopt;
        enable = k;
      }
      if (is(k, "comment") && plain(k, 7) && !before) before = k;
    }
    if (enable) return ScriptEdit{tokens_[*enable].at, tokens_[*enable].text, "DISABLE"};
    if (!before && body) {
      if (!plain(tokens_.size() - 1, 2)) return std::nullopt;
      before = tokens_.size() - 1;
    }
    if (before) return ScriptEdit{tokens_[*before].at, {}, "DISABLE "};
    return ScriptEdit{statement_end_, {}, " DISABLE"};
  }

  // An event whose finding `off` is made DISABLE by the restore; the
  // reading goes on.
  void turn_off(ScriptCommand off) {
    for (const ScriptCommand& made : events_off_) {
      if (made.event_off->offset == off.event_off->offset) return;
    }
    if (events_off_.size() < kCallsKept) {
      events_off_.push_back(std::move(off));
    } else {
      found_ = std::move(off);
    }
  }

  // Whether the event's time at `k` is a string alone, which the server
  // reads whenever it reads the clause: the next word starts another.
  bool plain_time_at(std::size_t k) const {
    if (k >= tokens_.size() || tokens_[k].name || tokens_[k].version > tokens_[k - 1].version) return false;
    return k + 1 == tokens_.size() || any(k + 1, {"ends", "on", "enable", "disable", "comment", "do"});
  }

  // A time written as 'YYYY-MM-DD[ hh:mm:ss]' more than a day ahead of
  // now, whatever the server's time zone.
  static bool time_is_ahead(std::string_view text) {
    unsigned year = 0, month = 0, day = 0;
    if (std::sscanf(std::string(text.substr(0, 10)).c_str(), "%4u-%2u-%2u", &year, &month, &day) != 3 ||
        month < 1 || month > 12 || day < 1 || day > 31) {
      return false;
    }
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return days_from_civil(year, month, day) > today.time_since_epoch().count() + 1;
  }

  // A view of this database, named at `i`: each read of it runs the
  // functions its query calls and reads the views it names.
  void note_view(std::size_t i) {
    const std::size_t named = i + 2 < tokens_.size() && tokens_[i + 1].text == "." ? i + 2 : i;
    if (named >= tokens_.size() || !tokens_[named].name || written_table(i).empty()) return;
    const std::string key = "v:" + tokens_[named].lower;
    routines_.erase(key);
    if (is(0, "drop")) return;
    if (views_.size() < kCallsKept) views_.insert(tokens_[named].lower);
    Routine& view = routines_[key];
    for (const std::string& name : functions_called_) view.calls.push_back("f:" + name);
    for (const std::string& name : names_read_) {
      if (name != tokens_[named].lower) view.calls.push_back("v:" + name);
    }
  }

  // The table a trigger is on and the rows' change it fires at ("i", "u"
  // or "d"), from the trigger's name at `named`.
  void note_trigger(std::size_t named) {
    routine_ = "t:" + tokens_[named].lower;
    std::size_t k = named + 1;
    std::string change;
    for (; k < tokens_.size() && !is(k, "on"); ++k) {
      if (is(k, "insert")) change = "i";
      if (is(k, "update")) change = "u";
      if (is(k, "delete")) change = "d";
    }
    const std::string table = written_table(k + 1);
    if (table.empty() || change.empty()) return;
    if (triggers_.size() < kCallsKept) {
      triggers_.push_back(Trigger{table, change, routine_, url::utf8_with_replacement(tokens_[named].text)});
    }
  }

  // The lower-case name of the table of this database at `i` (name or
  // database.name), else none.
  std::string written_table(std::size_t i) const {
    if (i >= tokens_.size() || !tokens_[i].name) return {};
    if (i + 2 < tokens_.size() && tokens_[i + 1].text == "." && tokens_[i + 2].name) {
      return tokens_[i].text == database_ ? tokens_[i + 2].lower : std::string();
    }
    return tokens_[i].lower;
  }

  // The script's triggers on the table at `i` that a change of one of
  // `changes` fires, run with the statement at hand. A dump writes a
  // table's triggers after its rows, so only a script's own later rows
  // fire them.
  void fire_triggers(std::size_t i, std::string_view changes) {
    const std::string table = written_table(i);
    if (table.empty()) return;
    const std::size_t through = i + 2 < tokens_.size() && tokens_[i + 1].text == "." ? i + 2 : i;
    for (const Trigger& trigger : triggers_) {
      if (trigger.table != table || changes.find(trigger.change) == std::string_view::npos) continue;
      note_call(trigger.routine, fmt::format("{} fires the trigger {}", shown(through), trigger.shown));
    }
  }

  // A call of the procedure or function `key` ("p:name", "f:name"): one
  // more that a routine's body makes, or one that runs with the statement
  // at hand (`shown`), judged once the script's routines are all read.
  void note_call(std::string key, std::string shown) {
    if (recording_) {
      std::vector<std::string>& calls = routines_[routine_].calls;
      if (calls.size() < kCallsKept && std::find(calls.begin(), calls.end(), key) == calls.end()) {
        calls.push_back(std::move(key));
      }
      return;
    }
    // A later ALTER EVENT that turns the event on again makes the call too.
    if (event_body_ && !event_key_.empty()) {
      std::vector<std::string>& calls = routines_[event_key_].calls;
      if (calls.size() < kCallsKept && std::find(calls.begin(), calls.end(), key) == calls.end()) calls.push_back(key);
    }
    event_calls_.push_back(EventCall{statement_line_, std::move(key), url::utf8_with_replacement(shown),
                                     event_body_ ? event_ : std::string(), false,
                                     event_body_ ? event_edit_ : std::nullopt});
  }

  // The functions the statement at hand calls, where it runs them: in a
  // routine's or an event's body, or as the script runs (what it writes or
  // reads; a view or a table that names one runs none).
  void note_function_calls() {
    if (functions_called_.empty() && names_read_.empty()) return;
    const bool runs = recording_ || event_body_ ||
                      any(0, {"insert", "replace", "update", "delete", "select", "do", "set", "call", "values",
                              "with", "load"}) ||
                      creates_table_from_query();
    if (!runs) return;
    for (const std::string& name : functions_called_) {
      note_call("f:" + name, event_body_ && !recording_ ? fmt::format("{}() in the event {}", name, event_)
                                                        : fmt::format("{}()", name));
    }
    for (const std::string& name : names_read_) {
      if (!views_.count(name)) continue;
      note_call("v:" + name, event_body_ && !recording_ ? fmt::format("the view {} in the event {}", shown_name(name), event_)
                                                        : fmt::format("the view {}", shown_name(name)));
    }
  }

  // CREATE TABLE ... [AS] SELECT: the query runs as the table is made.
  bool creates_table_from_query() const {
    if (!is(0, "create")) return false;
    std::size_t i = 1;
    while (i < tokens_.size() && i < 16 && !kind_at(i)) ++i;
    if (!is(i, "table")) return false;
    for (std::size_t k = i + 1; k < tokens_.size(); ++k) {
      if (any(k, {"select", "as", "with", "values"})) return true;
    }
    return false;
  }

  // A procedure's or function's body that is one statement, with no BEGIN:
  // the statement after the routine's name and characteristics, from `from`
  // on, judged for the routine.
  void judge_single_statement_body(std::size_t from) {
    static constexpr std::string_view kStarts[] = {
        "delete", "insert",  "update",  "replace", "truncate", "drop", "alter", "create", "rename",
        "grant",  "revoke",  "set",     "execute", "prepare",  "call", "select", "load",  "kill",
        "shutdown", "change", "start", "stop",     "reset",    "install", "do"};
    for (std::size_t k = from; k < tokens_.size(); ++k) {
      if (!tokens_[k].name || !one_of(tokens_[k].lower, kStarts)) continue;
      std::vector<Token> header(tokens_.begin(), tokens_.begin() + static_cast<std::ptrdiff_t>(k));
      tokens_.erase(tokens_.begin(), tokens_.begin() + static_cast<std::ptrdiff_t>(k));
      std::vector<std::string> functions = std::move(functions_called_);
      functions_called_ = functions;
      in_body_ = true;
      judge();
      in_body_ = false;
      functions_called_ = std::move(functions);
      tokens_.insert(tokens_.begin(), header.begin(), header.end());
      return;
    }
  }

  static constexpr std::string_view kReplication =
      "changes this server's replication, as a dump made with --master-data or --dump-slave does";

  // SET GLOBAL x, SET @@global.x, SET PERSIST x: a setting of the whole
  // server (init_connect runs SQL at every later login, event_scheduler
  // runs the events), where a dump sets only its own session's.
  void judge_server_setting() {
    for (std::size_t k = 1; k < tokens_.size(); ++k) {
      if (k > 1 && tokens_[k - 1].text != ",") continue;
      std::size_t at = k;
      if (any(k, {"global", "persist", "persist_only"})) {
        at = k + 1;
      } else if (tokens_[k].text == "@" && k + 3 < tokens_.size() && tokens_[k + 1].text == "@" &&
                 any(k + 2, {"global", "persist", "persist_only"}) && tokens_[k + 3].text == ".") {
        at = k + 4;
      } else {
        continue;
      }
      std::string scope = tokens_[at == k + 1 ? k : k + 2].lower;
      for (char& c : scope) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      const std::string variable = at < tokens_.size() && tokens_[at].name ? tokens_[at].lower : std::string();
      const std::string text = url::utf8_with_replacement(fmt::format("SET {} {}", scope, variable));
      if (variable == "gtid_slave_pos") return refuse_server(text, kReplication);
      // mysqldump writes it unless told not to, as our own backups are.
      if (variable == "gtid_purged") {
        return refuse_server(text,
                             "changes this server's replication, as a dump made without --set-gtid-purged=OFF does");
      }
      return refuse_server(text, "changes a setting of the whole server");
    }
  }

  // The calls of events to the script's procedures, judged by what each
  // procedure's body does or has another it calls do: the first finding
  // is spread from each procedure to those that call it, once each.
  void judge_event_calls() {
    if (event_calls_.empty()) return;
    std::map<std::string, std::vector<std::string>> callers;
    std::vector<std::string> reached;
    for (auto& [name, routine] : routines_) {
      for (const std::string& callee : routine.calls) callers[callee].push_back(name);
      if (routine.finding) reached.push_back(name);
    }
    while (!reached.empty()) {
      const std::string name = std::move(reached.back());
      reached.pop_back();
      const auto by = callers.find(name);
      if (by == callers.end()) continue;
      const ScriptCommand& finding = *routines_[name].finding;
      for (const std::string& caller : by->second) {
        Routine& routine = routines_[caller];
        if (routine.finding) continue;
        routine.finding = finding;
        reached.push_back(caller);
      }
    }
    for (const EventCall& call : event_calls_) {
      const auto it = routines_.find(call.routine);
      if (it == routines_.end() || !it->second.finding) continue;
      const ScriptCommand& finding = *it->second.finding;
      ScriptCommand reached = finding;
      reached.line = call.line;
      reached.text = fmt::format("{}, which runs {} at line {}", call.shown, finding.text, finding.line);
      reached.event = call.event;
      reached.event_enabled_later = call.enabled_later;
      reached.event_off = call.event_off;
      if (reached.built_at_run_time && !reached.event.empty() && reached.event_off) {
        turn_off(std::move(reached));
        if (found_) return;
        continue;
      }
      found_ = std::move(reached);
      return;
    }
  }

  static constexpr std::size_t kWordKept = 256;
  static constexpr std::size_t kNameKept = 64;
  static constexpr std::size_t kCallsKept = 64;
  static constexpr std::size_t kTokensKept = 48;

  bool backslash_escapes_ = true;
  std::string database_;
  ScriptServer server_;
  State state_ = State::normal;
  char quote_ = '\'';
  bool closed_quote_ = false;
  char mark_ = 0;
  bool executable_mark_ = false;
  bool maybe_mariadb_ = false;
  bool version_digits_ = false;
  // A versioned comment's version, and whether it is MariaDB's own
  // (`/*M!`); the version of the one the reading is in, where the server
  // may skip it.
  std::uint32_t comment_digits_ = 0;
  bool mariadb_comment_ = false;
  std::uint32_t comment_version_ = 0;
  bool line_comment_pending_ = false;
  std::string word_;
  bool in_word_ = false;
  int depth_ = 0;
  std::string delimiter_ = ";";
  std::string tail_;
  bool reading_delimiter_ = false;
  bool skip_to_line_end_ = false;
  std::vector<Token> tokens_;
  // The offset of the byte at hand and of the bytes fed before this feed;
  // where the word or quote at hand starts, and where the statement at
  // hand ends (its delimiter).
  std::uint64_t at_ = 0;
  std::uint64_t fed_ = 0;
  std::uint64_t word_at_ = 0;
  std::uint64_t statement_end_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t statement_line_ = 1;
  // Inside a routine's, trigger's or event's body; of a trigger or routine.
  bool in_body_ = false;
  bool routine_body_ = false;
  // Of an event; the event's name.
  bool event_body_ = false;
  std::string event_;
  // Of an event the statement at hand has run: its key in routines_, and
  // the edit that makes the statement DISABLE instead.
  std::string event_key_;
  std::optional<ScriptEdit> event_edit_;
  // The events whose findings the restore makes DISABLE.
  std::vector<ScriptCommand> events_off_;
  // The objects made, by their kind's set of names and their name.
  std::set<std::string> made_;
  // After a BEGIN that opens a body, where NOT ATOMIC may follow.
  bool after_begin_ = false;
  // The statement at hand calls LOAD_FILE.
  bool reads_server_file_ = false;
  // The statement at hand holds DATA DIRECTORY or INDEX DIRECTORY ("data"
  // or "index"); the word just read, where it is one of the two.
  std::string names_folder_;
  std::string folder_word_;
  // A procedure's body statement is judged for the procedure, not the
  // script: the procedure whose body it is.
  bool recording_ = false;
  std::string routine_;
  struct Routine {
    // What its body does first that the script's own statement must not.
    std::optional<ScriptCommand> finding;
    std::vector<std::string> calls;  // the procedures it calls, lower case
  };
  std::map<std::string, Routine> routines_;  // by "p:", "f:" or "e:" and the lower-case name
  // The script's events, whether each runs now.
  struct EventState {
    bool enabled = true;
    bool ahead = false;  // its first time is not yet
  };
  std::map<std::string, EventState> events_;
  // A call that runs by itself: of an event, or of the script's own
  // statement (a function's).
  struct EventCall {
    std::uint64_t line;
    std::string routine;  // its key in routines_
    std::string shown;
    std::string event = {};  // of an event's body, the event
    bool enabled_later = false;  // by an ALTER EVENT
    // The edit of the statement that has the event run, making it DISABLE.
    std::optional<ScriptEdit> event_off = {};
  };
  // The last name read, while only blanks follow it; the functions the
  // statement at hand calls.
  std::string last_word_;
  std::vector<std::string> functions_called_;
  // The names the statement at hand holds (lower case); the script's views.
  std::vector<std::string> names_read_;
  bool defines_view_ = false;
  std::set<std::string> views_;
  std::vector<EventCall> event_calls_;
  // The script's triggers, by the table they are on.
  struct Trigger {
    std::string table;   // lower case
    std::string change;  // "i", "u" or "d"
    std::string routine;  // its key in routines_
    std::string shown;
  };
  std::vector<Trigger> triggers_;
  std::optional<ScriptCommand> found_;
  // The client character set the server reads in, as the script declared
  // it (unknown: as only the run tells), and as it is read; the one taken
  // for a change of unknown value; the lead byte of the character at
  // hand; the variables the set was saved in.
  std::optional<MysqlCharset> current_charset_ = MysqlCharset::none;
  MysqlCharset charset_ = MysqlCharset::none;
  bool keeps_charset_ = false;
  MysqlCharset unsure_charset_ = MysqlCharset::none;
  bool charset_unsure_ = false;
  // The statement at hand sets a set no client of the restore reads in.
  bool names_unreadable_charset_ = false;
  unsigned char lead_ = 0;
  std::map<std::string, std::optional<MysqlCharset>> saved_charsets_;
};

// What one reading of a script found.
struct ScriptScan {
  // Its first client command.
  std::optional<ScriptCommand> first;
  // Its first LOAD ... LOCAL statement; the reading ends there.
  std::optional<ScriptCommand> local;
  // A line too long to check, met after `first` or before any command.
  std::optional<AppError> error;
  // Its first USE of another database than the one restored into.
  std::optional<ScriptCommand> other_database;
  // Its first statement that changes another database through a name of
  // it, or has the server act on its own machine.
  std::optional<ScriptCommand> statement;
  // The events made DISABLE, which the statements above are not.
  std::vector<ScriptCommand> events_off;
  // The script names NO_BACKSLASH_ESCAPES, or changes sql_mode in a way
  // that does not read as a constant (SqlModeChanges), so its quotes may be
  // read without backslash escapes once it runs.
  bool may_turn_off_backslash_escapes = false;
  // Where it gives the session's own mode back before it names sql_mode
  // again (the line's first byte and number).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> start_mode_from;
  // The script changes the client character set to a value only its run
  // tells.
  bool charset_unsure = false;
  // The objects its statements create.
  std::size_t objects_made = 0;
};

constexpr std::string_view kNoBackslashEscapes = "no_backslash_escapes";
constexpr std::string_view kSqlMode = "sql_mode";

// Whether each change of sql_mode in a script reads as a constant: a
// quoted mode with no backslash in it, DEFAULT, or the mode saved before
// from @@sql_mode into a variable named for it, as the dump tools write
// them (SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' and
// SET SQL_MODE=@OLD_SQL_MODE). A mode built by an expression, taken from
// any other variable, or spelt in any other way (in quotes, a comment
// inside) is not: NO_BACKSLASH_ESCAPES may come of it without the script
// naming it. A constant naming it is found by its name.
class SqlModeChanges {
 public:
  void feed(std::string_view text) {
    if (unreadable_) return;
    buffer_ += text;
    examine(false);
  }
  // True when some change could not be read.
  bool unreadable() {
    if (!unreadable_) examine(true);
    return unreadable_;
  }
  // Where a statement between the first naming of sql_mode and a later
  // one may run in the mode the session started with (given back by
  // DEFAULT or a variable saved from it), which a server's mode without
  // escapes is: the first byte and number of the line that gave it back.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> start_mode_from() {
    if (!unreadable_) examine(true);
    return start_mode_from_;
  }

 private:
  // How far a change is read before and after the name: a dump's longest
  // mode list fits with room to spare; a longer one counts as unreadable.
  static constexpr std::size_t kBefore = 64;
  static constexpr std::size_t kAfter = 1024;

  static bool word_char(char c) {
    return sql_text::is_letter(static_cast<unsigned char>(c)) || sql_text::is_digit(static_cast<unsigned char>(c)) ||
           c == '_' || c == '$' || c == '@' || c == '.';
  }
  static bool system_name(std::string_view word) {
    for (const std::string_view form :
         {"SQL_MODE", "@@SQL_MODE", "@@SESSION.SQL_MODE", "@@LOCAL.SQL_MODE", "@@GLOBAL.SQL_MODE"}) {
      if (sql_text::iequals(word, form)) return true;
    }
    return false;
  }
  static bool user_name(std::string_view word) {
    return word.size() > 1 && word[0] == '@' && word[1] != '@' && word.find('.') == std::string_view::npos;
  }
  std::size_t skip_blanks(std::size_t at) const {
    while (at < buffer_.size() && (buffer_[at] == ' ' || buffer_[at] == '\t' || buffer_[at] == '\n' ||
                                   buffer_[at] == '\r')) {
      ++at;
    }
    return at;
  }
  std::size_t word_end(std::size_t at) const {
    while (at < buffer_.size() && word_char(buffer_[at])) ++at;
    return at;
  }
  // What follows ends the value: another assignment, the statement, or the
  // executable comment it stands in.
  bool ends_value(std::size_t at) const {
    at = skip_blanks(at);
    // Blanks up to the end of what was read so far end nothing yet.
    if (at >= buffer_.size()) return at_end_;
    const char c = buffer_[at];
    return c == ',' || c == ';' || (c == '*' && at + 1 < buffer_.size() && buffer_[at + 1] == '/');
  }
  // The length of `=` or `:=` at `at`, else 0.
  std::size_t assignment(std::size_t at) const {
    if (at < buffer_.size() && buffer_[at] == '=') return 1;
    if (at + 1 < buffer_.size() && buffer_[at] == ':' && buffer_[at + 1] == '=') return 2;
    return 0;
  }

  bool readable(std::size_t at) {
    std::size_t begin = at;
    while (begin > 0 && word_char(buffer_[begin - 1])) --begin;
    const std::size_t end = word_end(at);
    const std::string_view word = std::string_view(buffer_).substr(begin, end - begin);
    if (begin > 0 && (buffer_[begin - 1] == '\'' || buffer_[begin - 1] == '"' || buffer_[begin - 1] == '`' ||
                      buffer_[begin - 1] == '\\')) {
      return false;
    }
    const std::size_t after = skip_blanks(end);
    const std::size_t sign = assignment(after);
    if (system_name(word)) {
      if (sign == 0) return word.starts_with('@') && ends_value(end);  // @@sql_mode read
      const std::size_t value = skip_blanks(after + sign);
      if (value >= buffer_.size()) return false;
      const char c = buffer_[value];
      if (c == '\'' || c == '"') {
        const std::size_t close = buffer_.find(c, value + 1);
        if (close == std::string::npos) return false;
        if (buffer_.find('\\', value + 1) < close) return false;
        const std::string mode = lower(std::string_view(buffer_).substr(value + 1, close - value - 1));
        next_mode_ = mode.find(kNoBackslashEscapes) == std::string::npos ? Mode::escapes : Mode::start;
        return ends_value(close + 1);
      }
      const std::size_t value_end = word_end(value);
      const std::string_view named = std::string_view(buffer_).substr(value, value_end - value);
      const bool saved = user_name(named) && lower(named).find(kSqlMode) != std::string::npos;
      // A variable never saved here holds what the session had before.
      const auto kept = saved ? saved_.find(lower(named)) : saved_.end();
      next_mode_ = kept == saved_.end() ? Mode::start : kept->second;
      return (sql_text::iequals(named, "DEFAULT") || saved) && ends_value(value_end);
    }
    if (user_name(word)) {
      if (sign != 0) {
        const std::size_t value = skip_blanks(after + sign);
        const std::size_t value_end = word_end(value);
        const std::string_view named = std::string_view(buffer_).substr(value, value_end - value);
        if (saved_.size() < 64) saved_[lower(word)] = mode_;
        return named.starts_with("@@") && system_name(named) && ends_value(value_end);
      }
      // The saved mode given back: SET sql_mode = @saved_sql_mode.
      std::size_t before = begin;
      while (before > 0 && (buffer_[before - 1] == ' ' || buffer_[before - 1] == '\t')) --before;
      return before > 0 && buffer_[before - 1] == '=' && ends_value(end);
    }
    return false;
  }

  void examine(bool at_end) {
    at_end_ = at_end;
    std::size_t resume = from_;
    for (;;) {
      const auto found = std::search(buffer_.begin() + static_cast<std::ptrdiff_t>(resume), buffer_.end(),
                                     kSqlMode.begin(), kSqlMode.end(), [](char a, char b) {
                                       return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                                     });
      if (found == buffer_.end()) {
        resume = buffer_.size() >= kSqlMode.size() ? buffer_.size() - (kSqlMode.size() - 1) : 0;
        resume = std::max(resume, from_);
        break;
      }
      const auto at = static_cast<std::size_t>(found - buffer_.begin());
      note_statement_end(at);
      if (!at_end && at + kAfter > buffer_.size()) {
        resume = at;
        break;
      }
      next_mode_.reset();
      if (!readable(at)) {
        unreadable_ = true;
        buffer_.clear();
        return;
      }
      // A semicolon (if only one in a quote) since the last naming: a
      // statement may have run in the mode at hand.
      if (named_ && ended_since_ && mode_ != Mode::escapes && !start_mode_from_) start_mode_from_ = given_back_;
      count_lines(at);
      if (!named_ || (mode_ == Mode::escapes && next_mode_ == Mode::start)) given_back_ = {line_start_, lines_ + 1};
      named_ = true;
      ended_since_ = false;
      if (next_mode_) mode_ = *next_mode_;
      resume = at + 1;
      from_ = resume;
    }
    // Past the last naming read, up to where the next look starts.
    note_statement_end(resume);
    // Only what the next look may need is kept.
    const std::size_t drop = resume > kBefore ? resume - kBefore : 0;
    count_lines(drop);
    buffer_.erase(0, drop);
    base_ += drop;
    from_ = resume - drop;
    checked_ -= std::min(checked_, drop);
    counted_ -= drop;
  }
  // The lines before `upto` of the buffer, counted once.
  void count_lines(std::size_t upto) {
    for (; counted_ < upto; ++counted_) {
      if (buffer_[counted_] != '\n') continue;
      ++lines_;
      line_start_ = base_ + counted_ + 1;
    }
  }
  void note_statement_end(std::size_t upto) {
    if (checked_ >= upto) return;
    if (buffer_.find(';', checked_) < upto) ended_since_ = true;
    checked_ = upto;
  }

  std::string buffer_;
  std::size_t from_ = 0;
  bool at_end_ = false;
  bool unreadable_ = false;
  // Whether the session's mode has escapes, or may be the one it started
  // with; what each variable saved from it holds; what the naming read
  // last sets it to.
  enum class Mode : std::uint8_t { start, escapes };
  Mode mode_ = Mode::start;
  std::map<std::string, Mode> saved_;
  std::optional<Mode> next_mode_;
  bool named_ = false;
  bool ended_since_ = false;
  std::size_t checked_ = 0;
  // The script's offset of the buffer's first byte; the line breaks
  // before `counted_` of it, and where the line after the last one starts.
  std::uint64_t base_ = 0;
  std::size_t counted_ = 0;
  std::uint64_t lines_ = 0;
  std::uint64_t line_start_ = 0;
  std::pair<std::uint64_t, std::uint64_t> given_back_ = {0, 1};
  std::optional<std::pair<std::uint64_t, std::uint64_t>> start_mode_from_;
};

AppError too_long_to_check(std::uint64_t line, const std::string& path) {
  return AppError::invalid_input(fmt::format(
      "Line {} of {} holds a word or a run of backslashes longer than 1 MiB, too long to check "
      "for client commands.",
      line, url::utf8_with_replacement(std::filesystem::path(path).filename().string())));
}

AppError cannot_read(const std::string& path) {
  return AppError::storage(fmt::format("Cannot read {}: {}", url::utf8_with_replacement(path), std::strerror(errno)));
}

// The lines of a script read apart: the bytes from `from` up to `to`, the
// first of them on line `first_line`.
struct ScriptSpan {
  std::uint64_t from = 0;
  std::uint64_t to = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t first_line = 1;
};

// Where a script names sql_mode: the first line that does, and the line
// after the last one, each as its first byte and its number.
struct ModeLines {
  ScriptSpan before_first;
  ScriptSpan after_last;
};

Result<std::optional<ModeLines>> sql_mode_lines(const std::string& path) {
  Result<UserFileHandle> file = open_user_file_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::optional<ModeLines> out;
  std::uint64_t offset = 0;
  std::uint64_t line = 1;
  std::uint64_t line_start = 0;
  std::size_t matched = 0;
  bool on_named_line = false;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(file->fd(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(cannot_read(path));
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i, ++offset) {
      const char byte = chunk[static_cast<std::size_t>(i)];
      const char c = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
      if (c == kSqlMode[matched]) {
        if (++matched == kSqlMode.size()) {
          matched = 0;
          if (!out) out = ModeLines{{0, line_start, 1}, {}};
          on_named_line = true;
        }
      } else {
        matched = c == kSqlMode[0] ? 1 : 0;
      }
      if (c != '\n') continue;
      if (on_named_line) out->after_last = ScriptSpan{offset + 1, std::numeric_limits<std::uint64_t>::max(), line + 1};
      on_named_line = false;
      ++line;
      line_start = offset + 1;
    }
  }
  if (on_named_line) out->after_last = ScriptSpan{offset, offset, line + 1};
  return out;
}

Result<ScriptScan> scan_script(const std::string& path, std::size_t piece_bytes, bool backslash_escapes,
                               std::string_view database, const ScriptServer& server, const ScriptSpan& span = {},
                               MysqlCharset unsure_charset = MysqlCharset::none,
                               const ClientReading& client = {}) {
  Result<UserFileHandle> file = open_user_file_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (span.from > 0 && ::lseek(file->fd(), static_cast<off_t>(span.from), SEEK_SET) < 0) {
    return std::unexpected(cannot_read(path));
  }
  std::uint64_t left = span.to - span.from;
  // No word, number or run of backslashes of a dump comes near this; one
  // longer is refused rather than held.
  constexpr std::size_t kLongestToken = 1u << 20;
  MysqlScanner mysql(backslash_escapes);
  MysqlStatementScanner statements(backslash_escapes, database, server);
  // The client reads the script in the set it runs in, whatever set the
  // script sets; the server reads it in the set.
  mysql.read_as(client.charset);
  statements.read_from_start_as(client.charset, client.server_keeps_it);
  statements.read_unsure_charset_as(unsure_charset);
  std::uint64_t line_number = span.first_line;
  std::string pending;
  ScriptScan out;
  // A command found hides nothing after it: the reading goes on for a
  // LOAD ... LOCAL, which every client refuses only once the statements
  // before it ran.
  auto take = [&](std::optional<std::string> command) {
    if (std::optional<std::string> used = mysql.take_used_database();
        used && !out.other_database && *used != database) {
      out.other_database = ScriptCommand{line_number, fmt::format("USE {}", url::utf8_with_replacement(*used)), false};
    }
    if (!command) return;
    ScriptCommand found{line_number, std::move(*command), mysql.found_local_file()};
    if (found.local_file) {
      out.local = std::move(found);
      return;
    }
    if (!out.first) out.first = std::move(found);
    mysql.skip_rest_of_line();
  };
  auto scan = [&](std::string_view line) {
    if (out.local) return;
    take(mysql.line(line));
    ++line_number;
  };
  // Where the search for the end of the pending line resumes: a line that
  // spans many reads is searched once, not again from its start each time.
  std::size_t searched = 0;
  // A long line is read in pieces, so that a statement or a copy value of
  // gigabytes is never held.
  auto lines = [&](std::string_view text) -> Result<void> {
    pending += text;
    std::size_t start = 0;
    for (std::size_t nl; !out.local && (nl = pending.find('\n', std::max(start, searched))) != std::string::npos;
         start = nl + 1) {
      scan(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    searched = pending.size();
    if (out.local || pending.size() < piece_bytes) return {};
    take(mysql.line(pending, false));
    if (out.local) return {};
    pending.erase(0, mysql.used());
    searched = pending.size();
    if (pending.size() > kLongestToken) {
      return std::unexpected(too_long_to_check(line_number, path));
    }
    return {};
  };
  // The name may span two reads: the end of the last one is kept. Nothing
  // is allocated for the search, which sees every byte of the script.
  std::array<char, 2 * kNoBackslashEscapes.size()> seam{};
  std::size_t kept = 0;
  const auto mentioned = [](std::string_view text) {
    const auto holds = [text](std::string_view word) {
      return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
             }) != text.end();
    };
    return holds(kNoBackslashEscapes);
  };
  SqlModeChanges modes;
  std::vector<char> chunk(std::min<std::size_t>(piece_bytes, 64 * 1024));
  while (!out.local && left > 0) {
    const ssize_t n = ::read(file->fd(), chunk.data(), std::min<std::uint64_t>(chunk.size(), left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(cannot_read(path));
    if (n == 0) break;
    left -= static_cast<std::uint64_t>(n);
    const std::string_view read_text(chunk.data(), static_cast<std::size_t>(n));
    if (!out.may_turn_off_backslash_escapes) {
      const std::size_t head = std::min(read_text.size(), kNoBackslashEscapes.size() - 1);
      std::copy_n(read_text.begin(), head, seam.begin() + kept);
      out.may_turn_off_backslash_escapes =
          mentioned(std::string_view(seam.data(), kept + head)) || mentioned(read_text);
      // The last bytes read, of this read and the ones before it.
      constexpr std::size_t kTail = kNoBackslashEscapes.size() - 1;
      if (read_text.size() >= kTail) {
        std::copy_n(read_text.end() - static_cast<std::ptrdiff_t>(kTail), kTail, seam.begin());
        kept = kTail;
      } else {
        const std::size_t joined = kept + head;
        const std::size_t keep = std::min(joined, kTail);
        if (joined > keep) {
          std::copy(seam.begin() + static_cast<std::ptrdiff_t>(joined - keep),
                    seam.begin() + static_cast<std::ptrdiff_t>(joined), seam.begin());
        }
        kept = keep;
      }
    }
    if (backslash_escapes) modes.feed(read_text);
    statements.feed(read_text);
    if (auto st = lines(read_text); !st) {
      out.error = std::move(st.error());
      return out;
    }
  }
  if (!out.local && !pending.empty()) scan(pending);
  if (backslash_escapes && !out.may_turn_off_backslash_escapes) out.may_turn_off_backslash_escapes = modes.unreadable();
  if (backslash_escapes && !out.may_turn_off_backslash_escapes) out.start_mode_from = modes.start_mode_from();
  statements.finish();
  out.statement = statements.found();
  if (out.statement && out.statement->local_file) {
    if (!out.local) out.local = std::move(out.statement);
    out.statement.reset();
  }
  out.events_off = statements.events_off();
  out.charset_unsure = statements.charset_unsure();
  out.objects_made = statements.objects_made();
  return out;
}

}  // namespace

namespace {

bool ident_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool ident_cont(unsigned char c) { return ident_start(c) || (c >= '0' && c <= '9') || c == '$'; }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The longest dollar-quote tag read; no dump comes near it.
constexpr std::size_t kLongestTag = 1u << 20;

// How deep strings inside bodies inside strings are read for statements
// the server would run: a DO block's EXECUTE of a string is two.
constexpr int kDeepestBody = 4;

constexpr std::string_view kRunsProgram = "runs a program on the server";

// The setting that decides whether a backslash ends a plain string.
constexpr std::string_view kStandardStrings = "standard_conforming_strings";

// A boolean setting's value as the server reads one: on, off, true,
// false, yes, no, 1, 0 or an unambiguous start of one, in any case.
std::optional<bool> postgres_bool(std::string_view value) {
  const std::string v = lower(value);
  const auto start_of = [&](std::string_view word, std::size_t least) {
    return v.size() >= least && v.size() <= word.size() && word.starts_with(v);
  };
  if (start_of("true", 1) || start_of("yes", 1) || start_of("on", 2) || v == "1") return true;
  if (start_of("false", 1) || start_of("no", 1) || start_of("off", 2) || v == "0") return false;
  return std::nullopt;
}

// What a statement that may reach setting `setting` does to it, read from
// its text: nothing, a value (lower-case), the session's own, or what only
// running it tells (a value built or chosen as it runs, a SET LOCAL that
// lasts as long as a transaction may, any statement but the plain forms).
// SET NAMES is client_encoding's.
struct SettingValue {
  enum class Kind : std::uint8_t { none, value, session, unsure } kind = Kind::none;
  std::string value;
};
SettingValue setting_value(std::string_view statement, std::string_view setting) {
  using Kind = SettingValue::Kind;
  const SettingValue unsure{Kind::unsure, {}};
  // A U& name or string spells its characters by escapes (and a UESCAPE of
  // its own): what it names is known only as it runs.
  for (std::size_t i = 0; i + 2 < statement.size(); ++i) {
    if ((statement[i] == 'u' || statement[i] == 'U') && statement[i + 1] == '&' &&
        (statement[i + 2] == '"' || statement[i + 2] == '\'')) {
      return unsure;
    }
  }
  struct Piece {
    TokenKind kind;
    std::string text;  // a name, a string's or quoted name's content, lower-case
  };
  std::vector<Piece> pieces;
  for (const Token& token : tokenize_sql(statement, Flavor::postgres)) {
    if (!is_significant(token)) continue;
    const std::string_view text = token_text(statement, token);
    Piece piece{token.kind, {}};
    switch (token.kind) {
      case TokenKind::word:
      case TokenKind::symbol: piece.text = lower(text); break;
      case TokenKind::number:
        if (!std::all_of(text.begin(), text.end(), [](char c) { return digit(static_cast<unsigned char>(c)); }))
          return unsure;
        piece.text = std::string(text);
        break;
      case TokenKind::string_lit:
      case TokenKind::quoted_ident: {
        // A prefix, a dollar quote or a backslash reads otherwise under
        // the other setting, or spells what a plain reading does not.
        const char quote = token.kind == TokenKind::string_lit ? '\'' : '"';
        if (text.size() < 2 || text.front() != quote || text.back() != quote ||
            text.find('\\') != std::string_view::npos)
          return unsure;
        for (std::size_t i = 1; i + 1 < text.size(); ++i) {
          piece.text += text[i];
          if (text[i] == quote) ++i;
        }
        piece.text = lower(piece.text);
        break;
      }
      case TokenKind::semicolon: continue;
      case TokenKind::open_paren: piece.text = "("; break;
      case TokenKind::close_paren: piece.text = ")"; break;
      default: return unsure;
    }
    pieces.push_back(std::move(piece));
  }
  std::size_t at = 0;
  const auto keyword = [&](std::string_view w) {
    if (at < pieces.size() && pieces[at].kind == TokenKind::word && pieces[at].text == w) return ++at, true;
    return false;
  };
  const auto mark = [&](std::string_view m) {
    if (at < pieces.size() && pieces[at].kind != TokenKind::string_lit && pieces[at].kind != TokenKind::quoted_ident &&
        pieces[at].text == m)
      return ++at, true;
    return false;
  };
  const auto take = [&](std::initializer_list<TokenKind> kinds) -> const std::string* {
    if (at >= pieces.size() || std::find(kinds.begin(), kinds.end(), pieces[at].kind) == kinds.end()) return nullptr;
    return &pieces[at++].text;
  };
  using enum TokenKind;
  if (keyword("show")) return {};
  if (keyword("reset")) {
    const std::string* name = take({word, quoted_ident});
    if (name == nullptr || at != pieces.size()) return unsure;
    if (*name == setting || (*name == "all" && pieces[1].kind == word)) return {Kind::session, {}};
    return {};
  }
  if (keyword("set")) {
    if (keyword("local")) return unsure;
    keyword("session");
    const std::string* name = take({word, quoted_ident});
    if (name == nullptr) return unsure;
    const bool names = setting == "client_encoding" && *name == "names" && pieces[at - 1].kind == word;
    if (*name != setting && !names) return {};
    if (!names && !keyword("to") && !mark("=")) return unsure;
    if (at + 1 != pieces.size()) return unsure;
    if (pieces[at].kind == word && pieces[at].text == "default") return {Kind::session, {}};
    const std::string* value = take({word, quoted_ident, string_lit, number});
    if (value == nullptr) return unsure;
    return {Kind::value, *value};
  }
  // pg_dump's own form, SELECT pg_catalog.set_config('name', 'value', false).
  if (keyword("select")) {
    if (keyword("pg_catalog") && !mark(".")) return unsure;
    if (!keyword("set_config") || !mark("(")) return unsure;
    const std::string* name = take({string_lit});
    if (name == nullptr || !mark(",")) return unsure;
    const std::string* value = take({string_lit});
    if (value == nullptr || !mark(",")) return unsure;
    const std::string* local = take({word, string_lit});
    if (local == nullptr || !mark(")") || at != pieces.size()) return unsure;
    // A local value lasts only as long as a transaction may.
    if (postgres_bool(*local) != false || (pieces[at - 2].kind == word && *local != "false")) {
      return unsure;
    }
    if (*name != setting) return {};
    return {Kind::value, *value};
  }
  return unsure;
}

// The same for standard_conforming_strings, whose value is a boolean.
enum class SettingChange : std::uint8_t { none, on, off, session, unsure };
SettingChange setting_change(std::string_view statement) {
  const SettingValue change = setting_value(statement, kStandardStrings);
  switch (change.kind) {
    case SettingValue::Kind::none: return SettingChange::none;
    case SettingValue::Kind::session: return SettingChange::session;
    case SettingValue::Kind::unsure: return SettingChange::unsure;
    case SettingValue::Kind::value: break;
  }
  const std::optional<bool> on = postgres_bool(change.value);
  return !on ? SettingChange::unsure : *on ? SettingChange::on : SettingChange::off;
}

// Client encodings whose characters' later bytes may be ASCII, which psql
// reads as part of the character (a 0x5C there is no backslash), grouped
// by how long psql takes their characters to be: Shift JIS's half-width
// kana are one byte, GB18030 has four-byte ones, JOHAB three-byte ones,
// the others (BIG5, GBK, UHC) take two for any byte above ASCII.
enum class Multibyte : std::uint8_t { none, sjis, gb18030, johab, double_byte };

// The family of an encoding's name as the server matches it (letters and
// digits only, any case); none for every other encoding, whose bytes above
// ASCII are never followed by ASCII within a character.
Multibyte multibyte_of(std::string_view name) {
  std::string clean;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (digit(u) || (u >= 'a' && u <= 'z')) clean += c;
    if (u >= 'A' && u <= 'Z') clean += static_cast<char>(u - 'A' + 'a');
  }
  for (const std::string_view sjis : {"sjis", "shiftjis", "mskanji", "win932", "windows932", "shiftjis2004"}) {
    if (clean == sjis) return Multibyte::sjis;
  }
  for (const std::string_view two : {"big5", "win950", "windows950", "gbk", "win936", "windows936", "cp936", "uhc",
                                     "win949", "windows949"}) {
    if (clean == two) return Multibyte::double_byte;
  }
  if (clean == "gb18030") return Multibyte::gb18030;
  if (clean == "johab") return Multibyte::johab;
  return Multibyte::none;
}

// How many bytes the character that starts with `lead` (above ASCII) takes
// under `family`, where that does not hang on its second byte; GB18030's
// is two or, with an ASCII digit second, four.
int multibyte_length(Multibyte family, unsigned char lead) {
  switch (family) {
    case Multibyte::none: return 1;
    case Multibyte::sjis: return lead >= 0xa1 && lead <= 0xdf ? 1 : 2;
    case Multibyte::johab: return lead == 0x8f ? 3 : 2;
    case Multibyte::gb18030:
    case Multibyte::double_byte: return 2;
  }
  return 1;
}


// The mark of a table that code writes, among the names it reads.
constexpr std::string_view kWrites = "write ";

// Settings that have the server run a shell command, or load a library of
// code into its processes.
constexpr std::string_view kCommandSettings[] = {"archive_command", "restore_command", "archive_cleanup_command",
                                                 "recovery_end_command", "ssl_passphrase_command"};
constexpr std::string_view kLibrarySettings[] = {"shared_preload_libraries", "session_preload_libraries",
                                                 "local_preload_libraries", "dynamic_library_path"};
// Functions that read or write files of the server's machine.
constexpr std::string_view kServerFileFunctions[] = {
    "lo_import",   "lo_export",     "pg_read_file",   "pg_read_binary_file", "pg_ls_dir",   "pg_stat_file",
    "pg_file_write", "pg_file_rename", "pg_file_unlink", "pg_file_sync",       "pg_logdir_ls"};
// Functions that connect to a database or server named by a string.
constexpr std::string_view kDblinkFunctions[] = {"dblink",           "dblink_exec",
                                                 "dblink_open",      "dblink_connect",
                                                 "dblink_connect_u", "dblink_send_query"};
// Functions that act on the other sessions of the server, or on the
// server itself, and what they do.
constexpr std::pair<std::string_view, std::string_view> kServerActions[] = {
    {"pg_terminate_backend", "ends other sessions of the server"},
    {"pg_cancel_backend", "cancels the queries of other sessions of the server"},
    {"pg_promote", "promotes a standby server, ending its replication"},
    {"pg_create_physical_replication_slot",
     "makes a replication slot of the whole server, which keeps its write-ahead log until the slot "
     "is dropped"},
    {"pg_create_logical_replication_slot",
     "makes a replication slot of the whole server, which keeps its write-ahead log until the slot "
     "is dropped"},
    {"pg_copy_physical_replication_slot",
     "makes a replication slot of the whole server, which keeps its write-ahead log until the slot "
     "is dropped"},
    {"pg_copy_logical_replication_slot",
     "makes a replication slot of the whole server, which keeps its write-ahead log until the slot "
     "is dropped"},
    {"pg_drop_replication_slot",
     "drops a replication slot of the whole server, which its replica needs"},
    {"pg_reload_conf", "reloads the whole server's configuration"},
    {"pg_switch_wal", "switches the whole server to a new write-ahead log file"},
    {"pg_rotate_logfile", "rotates the whole server's log file"},
    {"pg_backup_start", "puts the whole server in backup mode"},
    {"pg_start_backup", "puts the whole server in backup mode"},
    {"pg_backup_stop", "ends the whole server's backup mode"},
    {"pg_stop_backup", "ends the whole server's backup mode"},
    {"pg_create_restore_point", "writes a restore point into the whole server's write-ahead log"},
    {"pg_stat_reset_shared", "resets statistics of the whole server"},
    {"pg_log_backend_memory_contexts",
     "writes what another session of the server holds into the server's log"},
    {"pg_stat_reset_slru", "resets statistics of the whole server"},
    {"pg_replication_slot_advance",
     "moves a replication slot of the whole server on, throwing away the write-ahead log its "
     "replica needs"}};
// Why a write into the system catalogues is refused: no dump holds one.
constexpr std::string_view kWritesCatalogues =
    "writes the server's system catalogues directly, which may change other databases and the "
    "server's roles";
// Functions that run the text of a statement handed to them.
constexpr std::string_view kStatementTextFunctions[] = {
    "query_to_xml", "query_to_xmlschema", "query_to_xml_and_xmlschema", "ts_stat", "ts_rewrite"};
// Languages whose code a reading of the script follows; any other may run
// whatever it builds, or whatever its library holds.
constexpr std::string_view kReadLanguages[] = {"sql", "plpgsql", "internal"};

// What a value known only as the code runs is read as where a statement
// built of it puts it in quotes: data where data stands, unknown code as
// a DO block's or a function's body.
constexpr char kRunTimeText = '\x01';

// Why code that runs may do what no reading of the script can tell.
constexpr std::string_view kBuildsStatements =
    "builds the statements it runs as it runs, so no reading of the file "
    "can tell what they do";

std::string upper_words(std::initializer_list<std::string_view> words) {
  std::string out;
  for (const std::string_view w : words) {
    if (w.empty()) continue;
    if (!out.empty()) out += ' ';
    for (const char c : w) out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// A C function's library that names one of the server's own: under
// $libdir, or a bare name found along the server's library path.
bool installed_library(std::string_view path) {
  if (path.starts_with("$libdir/")) path.remove_prefix(8);
  return !path.empty() && path.find('/') == std::string_view::npos && path != "." && path != "..";
}

// A restore runs what the file reaches, and what it reaches may already be
// in the database restored into: a trigger a schema-only restore made
// fires at the rows a data-only one writes, and a file may call a function
// it never defines. So the rule is that the reading extends to what the
// target holds where the file reaches it. Before the restore starts, the
// names the file uses are looked up in the target's catalogue: the
// functions of those names, and for the tables of those names (with their
// partitions, parents and children) their triggers, rules, column and
// domain defaults, checks and generated columns, and the views' queries,
// and its enabled event triggers, again for the names those use until no
// new one comes. They are read
// first, as statements that make them, by this same reader, as what is
// there rather than what runs: the file's statements that reach them are
// judged as if the file had made them, and the refusal names the target's
// object. A DROP TABLE of one of those tables by its schema and name
// takes what was known of it.
//
// psql's reading of a script, a byte at a time, so that a piece may end
// anywhere: where a backslash starts one of its commands, and which lines
// are the data of a COPY FROM STDIN. Only what decides that is kept: the
// quote or comment at hand, a dollar quote's tag, and the first words of
// the statement at hand.
class PsqlScanner {
 public:
  // A scanner of `level` above 0 reads a body or a string of the one
  // below: code the server runs, with no client commands or copy data.
  explicit PsqlScanner(int level = 0) : level_(level) {}
  // The database restored into: a statement naming another is found.
  void restore_into(std::string_view database) {
    database_ = lower(database);
    check_database_ = !database.empty();
  }
  // Every name the words of the script and of its bodies use goes into
  // `names`, for a look at what the database already holds of them.
  void collect_names(std::set<std::string>* names) { names_ = names; }
  // How the session psql opens reads strings before the script sets it.
  void start_standard_strings(bool on) {
    std_strings_ = session_standard_ = on;
    pending_standard_.reset();
  }
  // How this reading takes a change of the setting it cannot read as a
  // constant; whether the script made one (then it is read both ways).
  void read_unsure_setting_as(bool on) { unsure_standard_ = on; }
  bool setting_unsure() const { return setting_unsure_; }
  // The same for the client encoding, whose change of unknown value is
  // taken as `family`.
  void read_unsure_encoding_as(Multibyte family) { unsure_multibyte_ = family; }
  bool encoding_unsure() const { return encoding_unsure_; }

  // Reads what the database restored into already holds where the script
  // reaches it, as statements that would make it (`target`), before the
  // script. They describe what is there, so none of them is found: what
  // running a function of them would do is kept as the function's, for the
  // script's statements that reach it. The script is read from its line 1.
  void read_target(const TargetObjects& target) {
    target_ = true;
    feed(target.definitions);
    feed("\n;\n");
    target_ = false;
    found_.reset();
    line_ = 1;
    for (const auto& [name, object] : objects_) {
      if (name.find(' ') == std::string::npos) target_names_.insert(name);
    }
    // How the target writes the names of its tables, schemas and event
    // triggers (its other quoted names kept in written_).
    for (const auto& [name, function] : event_triggers_) {
      const std::string key = unquoted(name);
      const auto quoted = written_->find(key);
      target_forms_[key].insert(quoted == written_->end() ? key : quoted->second);
    }
    for (const std::string& table : target.tables) {
      const std::size_t dot = table.rfind('.');
      for (const std::string_view part : {std::string_view(table).substr(0, dot == std::string::npos ? 0 : dot),
                                          std::string_view(table).substr(dot == std::string::npos ? 0 : dot + 1)}) {
        if (part.empty()) continue;
        target_forms_[lower(part)].insert(written_form(part));
        note_form(lower(part), written_form(part));
      }
    }
    std::map<std::string, int> last_parts;
    for (const std::string& table : target.tables) {
      const std::string name = lower(table);
      const std::size_t dot = name.rfind('.');
      const std::string last = dot == std::string::npos ? name : name.substr(dot + 1);
      target_names_.insert(last);
      ++last_parts[last];
      target_tables_.emplace(name, last);
    }
    // A table's name shared by two schemas of the target is never
    // forgotten by a DROP of one of them.
    std::erase_if(target_tables_, [&](const auto& t) { return last_parts[t.second] > 1; });
    // The target's tables hold rows: a check added over them runs at once.
    for (const auto& [name, count] : last_parts) {
      if (written_tables_.size() < kWrittenKept) written_tables_.insert(name);
    }
    target_triggers_ = trigger_tables_;
    target_defaults_ = defaults_;
    target_kin_ = kin_;
    target_children_ = children_;
  }
  // A piece of an archive's data section: its COPYs hold a value for each
  // column, so no default fills one.
  void feed_archive_data(std::string_view piece) {
    archive_data_ = true;
    feed(piece);
    archive_data_ = false;
  }
  // Reads `sql` for its names only: nothing found stops the reading.
  void read_names(std::string_view sql) {
    target_ = true;
    feed(sql);
    feed("\n;\n");
    target_ = false;
  }
  // The object of the database restored into that `found` names first.
  std::string target_named(const ScriptCommand& found) const {
    const std::string& text = found.server_effect;
    std::size_t best = std::string::npos;
    std::string named;
    for (const std::string& name : target_names_) {
      for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        const bool starts = at > 0 && text[at - 1] == ' ';
        const bool ends = end == text.size() || text[end] == ',' || text[end] == ' ' || text[end] == ')';
        if (starts && ends) {
          if (at < best) {
            best = at;
            named = name;
          }
          break;
        }
      }
    }
    return named;
  }

  // `text` with each name the script wrote quoted, in a form the server
  // keeps apart from its folded key, shown as the server prints it.
  std::string as_written(std::string_view text) const {
    if (written_->empty()) return std::string(text);
    const auto name_char = [](char c) { return ident_cont(static_cast<unsigned char>(c)) || c == '"'; };
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      const std::pair<const std::string, std::string>* best = nullptr;
      if (i == 0 || !name_char(text[i - 1])) {
        for (auto it = written_->lower_bound(std::string(1, text[i]));
             it != written_->end() && it->first.front() == text[i]; ++it) {
          const std::size_t end = i + it->first.size();
          if (it->second == it->first || it->second == kNoForm || text.substr(i, it->first.size()) != it->first ||
              (end < text.size() && name_char(text[end])))
            continue;
          if (best == nullptr || it->first.size() > best->first.size()) best = &*it;
        }
      }
      if (best != nullptr) {
        out += best->second;
        i += best->first.size();
      } else {
        out += text[i++];
      }
    }
    return out;
  }

  void feed(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && !done()) {
      if (copy_blocks_ > 0) {
        i = copy_data(text, i);
        continue;
      }
      if (const std::size_t run = multibyte_run(text, i, plain_run(text, i)); run > 0) {
        keep_statement_text(text.substr(i, run));
        take_run(text.substr(i, run));
        i += run;
        continue;
      }
      const auto c = static_cast<unsigned char>(text[i++]);
      if (skip_line_ && c != '\n') continue;
      skip_line_ = false;
      // psql reads the later bytes of a character as no ASCII at all.
      const unsigned char read_as = multibyte_byte(c);
      // psql reads a line up to a NUL byte and drops the rest of it.
      if (c == '\0' && state_ != State::command) {
        if (state_ == State::backslash) {
          found_ = ScriptCommand{command_line_, "\\"};
          return;
        }
        skip_line_ = true;
        continue;
      }
      keep_statement_text(std::string_view(text).substr(i - 1, 1));
      step(read_as);
      if (c == '\n') end_line();
    }
  }

  // The byte psql's reading sees for `c`: a later byte of a character of
  // the client encoding at hand reads as 0xFF, as psql makes it.
  unsigned char multibyte_byte(unsigned char c) {
    if (c == '\n') {
      trail_ = 0;
      gb_second_ = false;
      return c;
    }
    if (gb_second_) {
      gb_second_ = false;
      if (digit(c)) trail_ = 2;
      return 0xff;
    }
    if (trail_ > 0) {
      --trail_;
      return 0xff;
    }
    if (c >= 0x80 && multibyte_ != Multibyte::none) {
      if (multibyte_ == Multibyte::gb18030) {
        gb_second_ = true;
      } else {
        trail_ = multibyte_length(multibyte_, c) - 1;
      }
    }
    return c;
  }
  // A run of plain bytes, cut where a character of the client encoding
  // at hand starts: its later bytes are read one by one.
  std::size_t multibyte_run(std::string_view text, std::size_t i, std::size_t run) const {
    if (multibyte_ == Multibyte::none) return run;
    if (trail_ > 0 || gb_second_) return 0;
    std::size_t end = 0;
    while (end < run && static_cast<unsigned char>(text[i + end]) < 0x80) ++end;
    return end;
  }
  void finish() {
    settle();
    if (state_ == State::command || state_ == State::backslash) {
      found_ = ScriptCommand{command_line_, command_text(command_.empty() ? "\\" : command_)};
      return;
    }
    // psql sends the statement a script ends in without its semicolon.
    if (!symbol_.empty()) end_symbol();
    drop_body();
    if (!done()) end_statement();
  }

  // Reading what the target holds, nothing found stops the reading.
  bool done() const { return (found_.has_value() && !target_) || too_long_; }
  const std::optional<ScriptCommand>& found() const { return found_; }
  bool too_long() const { return too_long_; }
  std::uint64_t line() const { return line_; }

 private:
  enum class State {
    normal,
    backslash,
    command,
    line_comment,
    block_comment,
    quote,
    quote_escape,
    // The digits of an escape (\101, \x41, \u0041, \0041 of a U& string).
    quote_code,
    quote_end,
    // Blank space after a string, which a newline, then a string, join it to.
    quote_gap,
    name,
    name_end,
    // The text after a U&"…" name, as far as it may be UESCAPE 'c'.
    uescape_look,
    dollar_tag,
    dollar_body,
  };

  // The bytes of a COPY FROM STDIN's data from `i`, up to a line that is
  // `\.` alone, which ends them.
  std::size_t copy_data(std::string_view text, std::size_t i) {
    const std::size_t newline = text.find('\n', i);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    for (std::size_t k = i; k < end && copy_head_.size() < 3; ++k) copy_head_ += text[k];
    copy_length_ += end - i;
    if (newline == std::string_view::npos) return end;
    ++line_;
    if ((copy_length_ == 2 && copy_head_ == "\\.") || (copy_length_ == 3 && copy_head_ == "\\.\r")) {
      --copy_blocks_;
    }
    copy_head_.clear();
    copy_length_ = 0;
    return newline + 1;
  }

  // How many bytes from `i` step() would read one by one to no other end
  // than keeping them: the plain characters of a string, a comment or a
  // line psql drops, where no body or capture takes them. Newlines and
  // NUL bytes are left to the reading byte by byte.
  std::size_t plain_run(std::string_view text, std::size_t i) const {
    std::string_view stops;
    if (skip_line_) {
      stops = "\n";
    } else if (body_ || capturing_ || exec_ == Exec::format_in || exec_ == Exec::format_arg_in) {
      return 0;
    } else if (state_ == State::quote) {
      stops = std::string_view("'\\\n\0", 4);
    } else if (state_ == State::line_comment) {
      stops = std::string_view("\n\r\0", 3);
    } else if (state_ == State::block_comment) {
      stops = std::string_view("*/\n\0", 4);
    } else if (state_ == State::dollar_body && matched_ == 0) {
      stops = std::string_view("$\n\0", 3);
    } else if (state_ == State::normal && level_ == 0 && (word_length_ > 0 || (number_ && symbol_.empty() && mark_ == 0))) {
      // The rest of a word, or of a number.
      std::size_t end = i;
      if (word_length_ > 0) {
        while (end < text.size() && ident_cont(static_cast<unsigned char>(text[end]))) ++end;
      } else {
        while (end < text.size() && (digit(static_cast<unsigned char>(text[end])) || text[end] == '.' || text[end] == '_')) ++end;
      }
      return end - i;
    } else {
      return 0;
    }
    return next_stop(text, i, stops) - i;
  }
  void take_run(std::string_view run) {
    if (skip_line_) return;
    if (state_ == State::normal) {
      if (word_length_ == 0) return;
      word_length_ += run.size();
    }
    if (state_ == State::quote && code_literal_ && run.find(kRunTimeText) != std::string_view::npos) dynamic_ = true;
    if (state_ == State::quote || state_ == State::normal) {
      const std::size_t room = word_.size() <= kWordKept ? kWordKept + 1 - word_.size() : 0;
      const std::size_t from = word_.size();
      word_.append(run.substr(0, std::min(room, run.size())));
      for (std::size_t k = from; k < word_.size(); ++k) word_[k] = lower_char(word_[k]);
    } else if (state_ == State::block_comment) {
      comment_mark_ = 0;
    }
  }

  // psql takes up a changed standard_conforming_strings and the data of
  // the COPY statements it sent with the next line.
  void end_line() {
    ++line_;
    if (pending_standard_) std_strings_ = *pending_standard_;
    pending_standard_.reset();
    if (pending_multibyte_) multibyte_ = *pending_multibyte_;
    pending_multibyte_.reset();
    trail_ = 0;
    gb_second_ = false;
    copy_blocks_ = pending_copies_;
    pending_copies_ = 0;
  }

  void step(unsigned char c) {
    switch (state_) {
      case State::normal: return normal(c);
      case State::backslash:
        // \; and \: put the character into the statement. The server
        // runs what follows a \; as a statement of its own.
        if (c == ';' || c == ':') {
          state_ = State::normal;
          if (c == ';' && depth_ == 0) end_statement();
          return;
        }
        state_ = State::command;
        command_ = "\\";
        return step(c);
      case State::command:
        if (c == '\n' || c == '\0') {
          found_ = ScriptCommand{command_line_, command_text(command_)};
          return;
        }
        command_ += static_cast<char>(c);
        if ((command_.size() > kShown && !blank_char(c)) || command_.size() > 64 * 1024) {
          found_ = ScriptCommand{command_line_, command_text(command_)};
        }
        return;
      case State::line_comment:
        if (c == '\n' || c == '\r') state_ = State::normal;
        return;
      case State::block_comment:
        if (comment_mark_ == '*' && c == '/') {
          comment_mark_ = 0;
          if (--comment_depth_ == 0) state_ = State::normal;
          return;
        }
        if (comment_mark_ == '/' && c == '*') {
          comment_mark_ = 0;
          ++comment_depth_;
          return;
        }
        comment_mark_ = c == '*' || c == '/' ? static_cast<char>(c) : 0;
        return;
      case State::quote:
        if ((escapes_ || unicode_) && c == '\\') {
          state_ = State::quote_escape;
        } else if (c == '\'') {
          state_ = State::quote_end;
        } else {
          quoted(c);
        }
        return;
      case State::quote_escape: return escape(c);
      case State::quote_code: return escape_digit(c);
      case State::quote_end:
        if (c == '\'') {
          quoted(c);
          state_ = State::quote;
          return;
        }
        // The server joins a string to one after blank space holding a
        // newline: 'CO' and 'PY' on the next line are 'COPY'.
        if (blank_char(c)) {
          state_ = State::quote_gap;
          gap_newline_ = c == '\n';
          gap_dash_ = gap_comment_ = false;
          return;
        }
        return end_quote(c);
      case State::quote_gap:
        if (gap_comment_) {
          if (c == '\n') {
            gap_comment_ = false;
            gap_newline_ = true;
          }
          return;
        }
        if (gap_dash_) {
          gap_dash_ = false;
          if (c == '-') {
            gap_comment_ = true;
            return;
          }
          end_quote('-');
          if (done() || state_ != State::normal) return;
          return normal(c);
        }
        if (blank_char(c)) {
          gap_newline_ = gap_newline_ || c == '\n';
          return;
        }
        if (c == '-') {
          gap_dash_ = true;
          return;
        }
        // psql reads the string that goes on as one of its own, with the
        // standard strings' backslashes.
        if (c == '\'' && gap_newline_) {
          state_ = State::quote;
          escapes_ = !std_strings_;
          unicode_ = false;
          return;
        }
        return end_quote(c);
      case State::name:
        if (c == '"') {
          state_ = State::name_end;
        } else {
          keep(c);
          if (raw_name_.size() <= kWordKept) raw_name_ += static_cast<char>(c);
        }
        return;
      case State::uescape_look: return look_uescape(c);
      case State::name_end:
        if (c == '"') {
          keep(c);
          if (raw_name_.size() <= kWordKept) raw_name_ += '"';
          state_ = State::name;
          return;
        }
        if (std::exchange(unicode_name_, false)) {
          // UESCAPE may follow, giving the name's escape character.
          state_ = State::uescape_look;
          look_.clear();
          return look_uescape(c);
        } else {
          end_word();
        }
        if (done()) return;
        state_ = State::normal;
        return normal(c);
      case State::dollar_tag:
        if (c == '$') {
          tag_ += '$';
          matched_ = 0;
          state_ = State::dollar_body;
          drop_body();
          if (!done()) open_body();
          start_dollar_capture();
          return;
        }
        if (tag_.size() == 1 ? ident_start(c) : ident_cont(c)) {
          tag_ += static_cast<char>(c);
          too_long_ = tag_.size() > kLongestTag;
          return;
        }
        // Not a tag: a word after a dollar sign.
        state_ = State::normal;
        if (tag_.size() > 1) {
          word_length_ = tag_.size() - 1;
          word_.clear();
          for (std::size_t k = 1; k < tag_.size() && k <= kWordKept; ++k) word_ += lower_char(tag_[k]);
          first_ = tag_[1];
        }
        return normal(c);
      case State::dollar_body:
        if (static_cast<char>(c) == tag_[matched_]) {
          if (++matched_ == tag_.size()) {
            state_ = State::normal;
            end_dollar_capture();
            drop_body();
            if (exec_ == Exec::in_literal) exec_ = Exec::after_literal;
          }
        } else {
          // The bytes of a tag that did not close are the body's.
          for (std::size_t k = 0; k < matched_ && capturing_; ++k)
            capture(static_cast<unsigned char>(tag_[k]));
          for (std::size_t k = 0; k < matched_ && body_; ++k) to_body(static_cast<unsigned char>(tag_[k]));
          matched_ = c == '$' ? 1 : 0;
          if (matched_ == 0) {
            capture(c);
            to_body(c);
          }
        }
        return;
    }
  }

  static char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

  // A string that may go on after blank space ends where the text does.
  void settle() {
    if (done()) return;
    if (state_ == State::uescape_look) return end_uescape_look(std::nullopt);
    if (state_ == State::quote_end) return end_quote(' ');
    if (state_ != State::quote_gap) return;
    if (gap_dash_) {
      gap_dash_ = false;
      return end_quote('-');
    }
    end_quote(' ');
  }
  // A character of a string, as the server reads it.
  void quoted(unsigned char c) {
    if (c == static_cast<unsigned char>(kRunTimeText) && code_literal_) dynamic_ = true;
    keep(c);
    capture(c);
    to_body(c);
  }
  // The string ended before `c`. psql reads a string that goes on after a
  // line break as one of its own, whatever the server makes of it.
  void end_quote(unsigned char c) {
    end_word();
    if (done()) return;
    state_ = State::normal;
    unicode_ = false;
    joined_ = true;
    bars_ = 0;
    normal(c);
  }
  // What follows a backslash of an escape string (E'...'), or the escape
  // character of a Unicode one (U&'...').
  void escape(unsigned char c) {
    state_ = State::quote;
    code_ = 0;
    code_digits_ = 0;
    if (unicode_) {
      if (c == '\\') return quoted(c);
      state_ = State::quote_code;
      if (c == '+') {
        code_kind_ = '+';
        return;
      }
      code_kind_ = 'u';
      return escape_digit(c);
    }
    if (c >= '0' && c <= '7') {
      code_kind_ = 'o';
      state_ = State::quote_code;
      return escape_digit(c);
    }
    if (c == 'x' || c == 'u' || c == 'U') {
      code_kind_ = static_cast<char>(c);
      state_ = State::quote_code;
      return;
    }
    switch (c) {
      case 'b': return quoted('\b');
      case 'f': return quoted('\f');
      case 'n': return quoted('\n');
      case 'r': return quoted('\r');
      case 't': return quoted('\t');
      default: return quoted(c);
    }
  }
  static int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  void escape_digit(unsigned char c) {
    const int most = code_kind_ == 'o' ? 3 : code_kind_ == 'x' ? 2 : code_kind_ == 'U' ? 8 : code_kind_ == '+' ? 6 : 4;
    const int value = code_kind_ == 'o' ? (c >= '0' && c <= '7' ? c - '0' : -1) : hex_value(c);
    if (value >= 0 && code_digits_ < most) {
      code_ = code_ * (code_kind_ == 'o' ? 8 : 16) + static_cast<std::uint32_t>(value);
      if (++code_digits_ == most) emit_code();
      return;
    }
    emit_code();
    step(c);
  }
  void emit_code() {
    state_ = State::quote;
    if (code_digits_ == 0) {
      // \x with no digit is an x.
      if (code_kind_ == 'x' || code_kind_ == 'u' || code_kind_ == 'U') quoted(static_cast<unsigned char>(code_kind_));
      return;
    }
    if (code_kind_ == 'o' || code_kind_ == 'x') return quoted(static_cast<unsigned char>(code_ & 0xFF));
    std::string bytes;
    append_utf8(bytes, code_ <= 0x10FFFF ? static_cast<char32_t>(code_) : U'\uFFFD');
    for (const char b : bytes) quoted(static_cast<unsigned char>(b));
  }

  void keep(unsigned char c) {
    if (word_.size() <= kWordKept) word_ += lower_char(static_cast<char>(c));
  }
  // Keeps how the quoted name just read is printed where that is not its
  // key: the server quotes a name of anything but lower-case letters,
  // digits and _ (or one that starts with a digit).
  void note_written(std::string key) {
    if (key.empty()) return;
    // A U&"…" name or one too long to keep is of no form a name written
    // elsewhere matches.
    std::string shown = raw_unicode_ || raw_name_.size() > kWordKept ? std::string(kNoForm) : written_form(raw_name_);
    if (statement_forms_.size() < kRefsKept) statement_forms_[key] = shown;
    if (shown != kNoForm) note_form(std::move(key), std::move(shown));
  }
  // Keeps `shown` as the form `key` is written in; a key written in two
  // forms is shown as its key, for either may be the one meant.
  void note_form(std::string key, std::string shown) {
    const auto kept = written_->find(key);
    if (kept != written_->end()) {
      if (kept->second != shown) kept->second = kNoForm;
    } else if (written_->size() < kWrittenNamesKept) {
      written_->emplace(std::move(key), std::move(shown));
    }
  }
  // `raw` as the server prints a name: as it is when it holds only
  // lower-case letters, digits and _ (and starts with no digit), else
  // quoted. Other characters than ASCII are shown as they were.
  static std::string written_form(std::string_view raw) {
    const bool plain = !raw.empty() && !digit(static_cast<unsigned char>(raw.front())) &&
                       std::all_of(raw.begin(), raw.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || digit(static_cast<unsigned char>(c)) || c == '_' ||
                                static_cast<unsigned char>(c) >= 0x80;
                       });
    if (plain) return std::string(raw);
    std::string shown = "\"";
    for (const char c : raw) shown += c == '"' ? std::string("\"\"") : std::string(1, c);
    shown += '"';
    return shown;
  }
  // Whether the statement at hand writes `word` (a name, quoted or not) as
  // the target writes what it holds under that key: a quoted "T" is not
  // the target's t, nor t its "T", though both fold to one key, so what
  // the statement drops or turns off under that spelling is not the
  // target's. A key the target holds no object of is of any spelling.
  bool spelt_as_target(const std::string& word) const {
    const std::string key = unquoted(word);
    const auto held = target_forms_.find(key);
    if (held == target_forms_.end()) return true;
    std::string form = key;
    if (!word.empty() && word.front() == '"') {
      const auto at = statement_forms_.find(key);
      form = at == statement_forms_.end() ? std::string(kNoForm) : at->second;
    }
    return held->second.size() == 1 && *held->second.begin() == form;
  }
  // The text after a U&"…" name, up to `c`: its UESCAPE 'c' read whole,
  // or what it is instead read as any text is.
  void look_uescape(unsigned char c) {
    look_ += static_cast<char>(c);
    constexpr std::string_view kWord = "uescape";
    const auto space = [](char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\f'; };
    std::size_t k = 0;
    while (k < look_.size() && space(look_[k])) ++k;
    std::size_t w = 0;
    while (w < kWord.size() && k < look_.size() && lower_char(look_[k]) == kWord[w]) ++k, ++w;
    bool may = k == look_.size() && look_.size() < 256;
    if (w == kWord.size() && k < look_.size()) {
      while (k < look_.size() && space(look_[k])) ++k;
      may = k == look_.size() && look_.size() < 256;
      if (k < look_.size() && look_[k] == '\'') {
        // One character, not a hex digit, +, a quote or blank space.
        const std::size_t left = look_.size() - k;
        const char e = left > 1 ? look_[k + 1] : 0;
        const bool fits = left < 2 || (hex_value(static_cast<unsigned char>(e)) < 0 && e != '+' && e != '\'' &&
                                       e != '"' && !space(e) && static_cast<unsigned char>(e) < 0x80);
        if (left == 3 && fits && look_[k + 2] == '\'') return end_uescape_look(e);
        may = fits && left < 3;
      }
    }
    if (!may) end_uescape_look(std::nullopt);
  }
  // The name ends, spelt with the escape character `escape` where UESCAPE
  // gave one (and the text after it read), else with \ and the text
  // after it read again as it comes.
  void end_uescape_look(std::optional<char> escape) {
    std::string after = std::exchange(look_, std::string());
    decode_unicode_name(escape.value_or('\\'));
    end_word();
    unicode_name_before_ = !escape;
    state_ = State::normal;
    if (escape) return;
    for (const char b : after) {
      if (done()) return;
      step(static_cast<unsigned char>(b));
    }
  }
  // A name spelt U&"…": its escapes (\XXXX, \+XXXXXX, and the escape
  // character twice) are the characters the server names it by.
  void decode_unicode_name(char escape = '\\') {
    escape = lower_char(escape);
    std::string out;
    std::size_t k = 1;
    out += word_.front();
    const auto hex = [&](std::size_t from, std::size_t count) -> std::optional<std::uint32_t> {
      if (from + count > word_.size()) return std::nullopt;
      std::uint32_t value = 0;
      for (std::size_t j = from; j < from + count; ++j) {
        const int digit = hex_value(static_cast<unsigned char>(word_[j]));
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
      }
      return value;
    };
    while (k < word_.size()) {
      if (word_[k] != escape) {
        out += word_[k++];
        continue;
      }
      if (k + 1 < word_.size() && word_[k + 1] == escape) {
        out += escape;
        k += 2;
        continue;
      }
      const bool wide = k + 1 < word_.size() && word_[k + 1] == '+';
      const std::optional<std::uint32_t> code = hex(k + (wide ? 2 : 1), wide ? 6 : 4);
      if (!code) {
        out += word_[k++];
        continue;
      }
      std::string bytes;
      append_utf8(bytes, *code <= 0x10FFFF ? static_cast<char32_t>(*code) : U'\uFFFD');
      for (const char b : bytes) out += lower_char(b);
      k += wide ? 8 : 5;
    }
    word_ = std::move(out);
  }

  // The next byte of the body or string a scanner above this one reads.
  void take(unsigned char c) {
    if (!done()) step(c);
  }
  // The body or string ends: so do its last word and statement.
  void flush() {
    // A format() call the body ends inside is read as far as it went.
    if (exec_ == Exec::format_in || exec_ == Exec::format_after || exec_ == Exec::format_args ||
        exec_ == Exec::format_arg_in) {
      if (exec_ != Exec::format_in) judge_template();
      dynamic_ = true;
      exec_ = Exec::none;
    }
    take(' ');
    settle();
    drop_body();
    // A body that ends within an EXECUTE of joined strings: what they spell
    // so far, else what they would build.
    const bool joining = exec_ == Exec::join_bar || exec_ == Exec::join_operand || exec_ == Exec::join_word ||
                         exec_ == Exec::join_call || exec_ == Exec::join_args;
    if (!done() && exec_ == Exec::join_after) judge_joined();
    if (joining) dynamic_ = true;
    if (joining || exec_ == Exec::join_after) exec_ = Exec::none;
    if (!done()) end_statement();
  }

  void found_server(std::string text, std::string_view effect, bool program = false) {
    found_ = ScriptCommand{words_.empty() ? line_ : statement_line_, std::move(text), false, program,
                           std::string(effect)};
  }
  // In a function's body, what runs only once the function is called: kept
  // as the function's, for the statements that call it.
  void found_or_held(std::string text, std::string_view effect, bool program = false) {
    if (runs_now_ || level_ == 0) return found_server(std::move(text), effect, program);
    if (!held_reach_) {
      held_reach_ = ScriptCommand{statement_line_, std::move(text), false, program, std::string(effect)};
    }
  }

  // A string or body starts: its own scanner reads it, as the server would
  // once a function runs it, EXECUTE or dblink hands it over.
  // The values an INSERT stores and the text of a COMMENT are data: no
  // server runs them but through a call.
  void open_body() {
    joined_ = false;
    const bool data = !words_.empty() && (words_.front() == "comment" ||
                                          (words_.front() == "insert" && depth_ > 0 && !calls_.empty() &&
                                           !calls_.back()));
    // format()'s template is read once filled in.
    if (level_ < kDeepestBody && !data && exec_ != Exec::format_in) new_body();
  }
  void new_body() {
    body_ = std::make_unique<PsqlScanner>(level_ + 1);
    // What a function or view holds runs only once called; a DO block's
    // body and the strings dblink hands over run now.
    body_->runs_now_ = runs_now_ && !(!words_.empty() &&
                                      (words_.front() == "create" || words_.front() == "alter" ||
                                       words_.front() == "comment"));
    body_->database_ = database_;
    body_->check_database_ = check_database_;
    body_->names_ = names_;
    body_->written_ = written_;
  }
  // What a body or string read tells of the statement that holds it.
  void absorb(const PsqlScanner& ended) {
    body_dynamic_ = body_dynamic_ || ended.dynamic_ || ended.body_dynamic_;
    setting_named_ = setting_named_ || ended.setting_named_;
    // A body made now (a function's) runs later, if ever: what it says of
    // the client encoding is no change of this session's.
    encoding_named_ = encoding_named_ || (ended.runs_now_ && ended.encoding_named_);
    if (!held_reach_ && ended.held_reach_) held_reach_ = ended.held_reach_;
    for (const std::string& ref : ended.refs_) add_ref(ref);
  }
  void add_ref(const std::string& word) {
    if (refs_.size() < kRefsKept) refs_.insert(word);
  }
  void to_body(unsigned char c) {
    if (!body_) return;
    body_->take(c);
    if (body_->found_) {
      ScriptCommand found = std::move(*body_->found_);
      found_server(std::move(found.text), found.server_effect, found.server_program);
      body_.reset();
    }
  }
  void drop_body() {
    if (!body_) return;
    std::unique_ptr<PsqlScanner> ended = std::move(body_);
    ended->flush();
    absorb(*ended);
    if (ended->found_) found_server(std::move(ended->found_->text), ended->found_->server_effect,
                                    ended->found_->server_program);
  }

  void normal(unsigned char c) {
    // U& before a quote is the prefix of a Unicode name or string, not the
    // word u (a table U&"…" is written into, not u); before anything else,
    // it is the word and the operator &.
    if (std::exchange(uamp_pending_, false)) {
      if (c == '"' || c == '\'') {
        word_.clear();
        word_length_ = 0;
        uamp_armed_ = true;
      } else {
        end_word();
        if (done()) return;
        normal('&');
        if (done()) return;
      }
    }
    const bool unicode_quote = c == '\'' && uamp_armed_;
    const bool unicode_name = c == '"' && uamp_armed_;
    uamp_armed_ = false;
    // Strings joined by || are one to the server: 'PRO' || 'GRAM'.
    if (body_ && joined_) {
      if (c == '|') {
        ++bars_;
      } else if (c == '\'' && bars_ == 2 && word_length_ == 0) {
        joined_ = false;
        state_ = State::quote;
        escapes_ = !std_strings_;
        word_ = "'";
        return;
      } else if (!blank_char(c)) {
        drop_body();
        if (done()) return;
      }
    }
    if (word_length_ > 0) {
      if (ident_cont(c)) {
        ++word_length_;
        keep(c);
        return;
      }
      const bool escape_prefix = word_length_ == 1 && (first_ == 'e' || first_ == 'E') && !after_number_;
      const bool unicode_prefix = word_length_ == 1 && (first_ == 'u' || first_ == 'U') && !after_number_ && c == '&';
      if (unicode_prefix) {
        uamp_pending_ = true;
        return;
      }
      end_word();
      if (c == '\'') return open_quote(escape_prefix);
    }
    if (level_ > 0 && exec_ != Exec::none && !blank_char(c)) exec_token(c);
    // A variable given a statement (`q := format(…)`, `stmt text := '…'`)
    // is read as an EXECUTE of it would be, for the EXECUTE of the variable.
    if (level_ > 0 && c == '=' && colon_ && exec_ == Exec::none && depth_ == 0 && !words_.empty()) {
      assigned_ = words_.front();
      dynamic_before_ = dynamic_;
      exec_ = Exec::after_word;
    }
    colon_ = c == ':';
    if (operator_char(c)) {
      if (symbol_.size() < kWordKept) symbol_ += static_cast<char>(c);
    } else if (!symbol_.empty()) {
      end_symbol();
    }
    const char mark = mark_;
    mark_ = 0;
    if (mark == '-' && c == '-') {
      state_ = State::line_comment;
      return;
    }
    if (mark == '/' && c == '*') {
      state_ = State::block_comment;
      comment_depth_ = 1;
      comment_mark_ = 0;
      return;
    }
    if (number_ && (digit(c) || c == '.' || c == '_')) return;
    if (ident_start(c)) {
      // Letters run into a number are junk of its, no string's prefix.
      after_number_ = number_;
      number_ = false;
      word_length_ = 1;
      first_ = static_cast<char>(c);
      word_.assign(1, lower_char(static_cast<char>(c)));
      return;
    }
    number_ = false;
    if (digit(c)) {
      number_ = true;
      return;
    }
    // A name called: the last word, before its parenthesis. A blank keeps
    // it; any other character ends it.
    if (c == '(') {
      const std::string called = std::exchange(last_word_, std::string());
      if (one_of(called, kServerFileFunctions)) {
        return found_server(called + "(…)", "reads or writes a file on the server's machine");
      }
      if (called == "options") options_ = true;
      if (!called.empty()) note_call(called);
      // Whether a parenthesis opens a call's arguments, or a list such as
      // an INSERT's values.
      if (calls_.size() < 64) calls_.push_back(!called.empty() && called != "values");
    } else if (!blank_char(c)) {
      last_word_.clear();
    }
    switch (c) {
      case '\\':
        if (level_ > 0) return;
        state_ = State::backslash;
        command_line_ = line_;
        return;
      case '\'':
        open_quote(false);
        unicode_ = unicode_quote && state_ == State::quote;
        return;
      case '"':
        state_ = State::name;
        word_ = "\"";
        raw_name_.clear();
        raw_unicode_ = unicode_name;
        unicode_name_ = unicode_name;
        return;
      case '$':
        state_ = State::dollar_tag;
        tag_ = "$";
        return;
      case '-':
      case '/': mark_ = static_cast<char>(c); return;
      case '(':
        if (region_next_) {
          region_depth_ = depth_;
          region_next_ = false;
        }
        if (level_ == 0) open_parenthesis();
        ++depth_;
        return;
      case ')':
        if (depth_ > 0) --depth_;
        if (depth_ == region_depth_) region_depth_ = -1;
        if (!calls_.empty()) calls_.pop_back();
        if (level_ == 0) close_parenthesis();
        return;
      case ',':
        if (level_ == 0) comma();
        return;
      case ';':
        if (depth_ == 0) end_statement();
        return;
      default: return;
    }
  }

  void open_quote(bool escape_prefix) {
    drop_body();
    if (done()) return;
    capturing_ = depth_ == 0 && creates_function() &&
                 ((prev_word_ == "as" && !as_string_) || (symbol_next_ && !as_symbol_));
    literal_.clear();
    state_ = State::quote;
    escapes_ = escape_prefix || !std_strings_;
    word_ = "'";
    // A DO block's body, a function's: code.
    code_literal_ = !words_.empty() && (words_.front() == "do" || (creates_function() && prev_word_ == "as"));
    open_body();
  }

  // Whether the statement at hand makes an object of the kind `what`
  // ("function", "materialized view", "event trigger", ...).
  bool creates(std::string_view what) const {
    return !words_.empty() && words_[0] == "create" && creates_after_create(what);
  }
  bool creates_after_create(std::string_view what) const {
    std::size_t at = 1;
    if (at + 1 < words_.size() && words_[at] == "or" && words_[at + 1] == "replace") at += 2;
    while (at < words_.size() &&
           (words_[at] == "constraint" || words_[at] == "unique" || words_[at] == "temporary" ||
            words_[at] == "temp" || words_[at] == "unlogged" || words_[at] == "recursive")) {
      ++at;
    }
    const std::size_t space = what.find(' ');
    if (space == std::string_view::npos) return at < words_.size() && words_[at] == what;
    return at + 1 < words_.size() && words_[at] == what.substr(0, space) &&
           words_[at + 1] == what.substr(space + 1);
  }
  bool creates_function() const { return creates("function") || creates("procedure"); }

  // A function's language, library and symbol may stand in dollar quotes
  // too.
  void start_dollar_capture() {
    capturing_ = depth_ == 0 && creates_function() &&
                 (prev_word_ == "language" || (prev_word_ == "as" && !as_string_) ||
                  (symbol_next_ && !as_symbol_));
    literal_.clear();
  }
  void end_dollar_capture() {
    if (!capturing_) return;
    capturing_ = false;
    if (prev_word_ == "language") {
      language_ = lower(literal_);
      prev_word_ = "'";
      return;
    }
    (as_string_ ? as_symbol_ : as_string_) = literal_;
    symbol_next_ = !as_symbol_;
  }

  void capture(unsigned char c) {
    if (capturing_ && literal_.size() < 4096) literal_ += static_cast<char>(c);
    if (exec_ == Exec::format_in) {
      if (template_.size() < kTemplateKept) {
        template_ += static_cast<char>(c);
      } else if (!body_ && level_ < kDeepestBody) {
        // A template too long to fill in is read as it stands.
        new_body();
        for (const char k : template_) to_body(static_cast<unsigned char>(k));
      }
    }
    if (exec_ == Exec::format_arg_in) {
      if (format_arg_.size() < kTemplateKept) {
        format_arg_ += static_cast<char>(c);
      } else {
        format_kind_ = Arg::run_time;
      }
    }
    if ((exec_ == Exec::in_literal || exec_ == Exec::join_operand) && joined_text_.size() <= kTemplateKept)
      joined_text_ += static_cast<char>(c);
  }

  // A name called with a parenthesis after it.
  void note_call(const std::string& called) {
    for (const auto& [name, effect] : kServerActions) {
      if (called == name && server_action_.empty()) server_action_ = name;
    }
    const bool connects = one_of(called, kDblinkFunctions);
    const bool runs_text = one_of(called, kStatementTextFunctions);
    if (level_ > 0) {
      // Code that hands a statement over as text builds what it runs.
      if (connects || runs_text) dynamic_ = true;
      if (runs_now_ && connects && reach_call_.empty()) reach_call_ = called;
      return;
    }
    if (connects && reach_call_.empty()) reach_call_ = called;
    if (runs_text && text_call_.empty()) text_call_ = called;
    if (depth_ > 0) return;
    last_called_ = called;
    if (created_name_.empty() && (creates_function() || creates("aggregate"))) created_name_ = called;
  }

  // The characters an operator's name is made of.
  static bool operator_char(unsigned char c) {
    switch (c) {
      case '+': case '-': case '*': case '/': case '<': case '>': case '=': case '~': case '!':
      case '@': case '#': case '%': case '^': case '&': case '|': case '`': case '?': return true;
      default: return false;
    }
  }

  // An operator's symbol ends: a name the statement reaches, as a
  // function's, or the name of the operator the statement makes.
  void end_symbol() {
    std::string symbol = std::exchange(symbol_, std::string());
    for (const std::string_view opener : {"--", "/*"}) {
      const std::size_t at = symbol.find(opener);
      if (at != std::string::npos) symbol.resize(at);
    }
    if (symbol.empty()) return;
    if (level_ > 0) return add_ref(symbol);
    if (depth_ == 0 && created_name_.empty() && creates("operator") &&
        (words_.size() == 2 || (words_.size() == 3 && words_[2] != "class" && words_[2] != "family"))) {
      created_name_ = std::move(symbol);
      return;
    }
    if (own_words_.size() < kRefsKept) own_words_.insert(symbol);
    if (region_depth_ >= 0 && depth_ > region_depth_ && region_words_.size() < kRefsKept)
      region_words_.insert(symbol);
    if (default_depth_ >= 0 && depth_ >= default_depth_) note_default(symbol);
  }

  // A name in a column's default: run by the rows written without it, or
  // at once where a column is added with it.
  void note_default(std::string_view name) {
    std::set<std::string>& words = statement_defaults_[column_];
    if (words.size() < kRefsKept) words.emplace(name);
    if (default_now_ && now_defaults_.size() < kRefsKept) now_defaults_.emplace(name);
  }

  // A table the statement names as its parent, its partition or the
  // table its key references ends where a name can no longer go on.
  void close_link() {
    if (!link_part_.empty() && links_.size() < kRefsKept)
      links_.emplace_back(link_references_, std::exchange(link_part_, std::string()));
    link_depth_ = -1;
  }

  // Parentheses and commas at the top: where a table's column, a default,
  // a linked table's name and an INSERT's or COPY's column list begin and end.
  bool creates_table() const { return !words_.empty() && words_[0] == "create" && creates("table"); }
  void open_parenthesis() {
    if (depth_ == 0 && creates_table()) column_next_ = true;
    if (link_depth_ >= 0 && depth_ == link_depth_) close_link();
    if (depth_ == 0 && !columns_seen_ && !words_.empty() &&
        (words_[0] == "copy" || words_[0] == "insert")) {
      columns_seen_ = true;
      const bool source = std::any_of(words_.begin(), words_.end(), [](const std::string& w) {
        return w == "values" || w == "select" || w == "default" || w == "overriding";
      });
      columns_reading_ = !source && words_.size() >= (words_[0] == "copy" ? 2u : 3u);
    }
  }
  void close_parenthesis() {
    if (default_depth_ > depth_) default_depth_ = -1;
    if (link_depth_ > depth_) close_link();
    if (depth_ == 0) columns_reading_ = false;
  }
  void comma() {
    if (depth_ == 1 && creates_table()) column_next_ = true;
    if (default_depth_ == depth_) default_depth_ = -1;
    if (link_depth_ == depth_) {
      const int depth = link_depth_;
      close_link();
      // INHERITS lists its parents one after another.
      if (!link_references_) link_depth_ = depth;
    }
  }

  // ALTER … RENAME TO: the object's name and its new one. A partition's
  // bound, computed as the partition is made or attached. The table a
  // LIKE copies.
  void note_rename_bound_like(std::string_view bare) {
    if (words_.empty()) return;
    const std::string& first = words_.front();
    if (first == "alter" && depth_ == 0) {
      if (rename_state_ == 2) {
        rename_to_.assign(bare);
        rename_state_ = 3;
      } else if (rename_state_ == 1) {
        rename_state_ = bare == "to" ? 2 : 0;
      } else if (bare == "rename" && rename_state_ == 0) {
        rename_from_ = depth0_word_;
        rename_state_ = 1;
      }
      depth0_word_.assign(bare);
    }
    const bool table = creates_table() || (words_.size() > 1 && first == "alter" && words_[1] == "table");
    if (!table) return;
    if (bound_open_ && depth_ == 0 && bare != "to" && bare != "from" && bare != "in" && bare != "with") {
      bound_open_ = false;
    }
    if (bound_open_ && depth_ > 0 && bound_words_.size() < kRefsKept) bound_words_.emplace(bare);
    if (depth_ == 0 && bare == "values" && prev_word_ == "for") bound_open_ = true;
    if (like_next_ && (depth_ != 1 || bare == "including" || bare == "excluding")) like_next_ = false;
    if (like_next_) like_source_.assign(bare);
    if (creates_table() && depth_ == 1 && bare == "like" && like_source_.empty()) like_next_ = true;
  }

  // A renamed function, table, view or type keeps what was known of it
  // under its new name.
  void follow_rename() {
    if (rename_state_ != 3 || rename_from_.empty() || rename_to_.empty() || rename_from_ == rename_to_) return;
    const std::string from = unquoted(rename_from_);
    const std::string to = unquoted(rename_to_);
    if (const auto it = objects_.find(from); it != objects_.end()) {
      Object copy = it->second;
      Object& kept = objects_[to];
      if (kept.reason.empty()) kept.reason = copy.reason;
      kept.refs.merge(copy.refs);
      kept.domain = kept.domain || copy.domain;
      kept.type = kept.type || copy.type;
      kept.table = kept.table || copy.table;
      kept.reaches = kept.reaches || copy.reaches;
      kept.opclass = kept.opclass || copy.opclass;
      kept.server_file = kept.server_file || copy.server_file;
      kept.remote = kept.remote || copy.remote;
      kept.view = kept.view || copy.view;
      kept.foreign = kept.foreign || copy.foreign;
    }
    const auto copy_keyed = [&](auto& links) {
      const auto [b, e] = links.equal_range(from);
      std::vector<typename std::decay_t<decltype(links)>::mapped_type> values;
      for (auto k = b; k != e; ++k) values.push_back(k->second);
      for (auto& v : values) links.emplace(to, std::move(v));
    };
    copy_keyed(trigger_tables_);
    copy_keyed(defaults_);
    copy_keyed(kin_);
    copy_keyed(children_);
    copy_keyed(referrers_);
    for (auto* links : {&kin_, &children_}) {
      std::vector<std::string> kin_of;
      for (const auto& [a, b] : *links) {
        if (b == from) kin_of.push_back(a);
      }
      for (const std::string& a : kin_of) links->emplace(a, to);
    }
    if (catalogue_views_.contains(from)) catalogue_views_.insert(to);
    if (written_tables_.contains(from) && written_tables_.size() < kWrittenKept) written_tables_.insert(to);
    if (const auto d = domain_defaults_.find(from); d != domain_defaults_.end()) {
      const std::string key = d->second;
      domain_defaults_[to] = key;
    }
  }

  // What a word of the statement at the top tells of the roads by which
  // its rows reach code: a column's default, the table's parents and
  // partitions and the tables its keys reference, a rule's table and
  // event, a cast's types, a write inside another statement.
  void note_road(std::string_view bare) {
    if (words_.empty()) return;
    if (columns_reading_ && depth_ == 1 && listed_columns_.size() < kRefsKept) listed_columns_.emplace(bare);
    const std::string& first = words_.front();
    if (first != "create" && first != "alter") {
      if ((first == "with" || first == "prepare" || first == "explain" || first == "declare") &&
          words_.size() > 1 && (bare == "insert" || bare == "update" || bare == "delete" || bare == "merge")) {
        nested_write_ = true;
      }
      return;
    }
    const bool making = first == "create";
    // A view's column may have a default too, which an INSERT into the
    // view fills.
    const bool alters_table = words_.size() > 1 && words_[0] == "alter" && (words_[1] == "table" || words_[1] == "view");
    const bool table = alters_table || (making && (creates("table") || creates("foreign table")));
    if (link_depth_ >= 0 && depth_ == link_depth_) {
      constexpr std::string_view kAfterLink[] = {"for",        "default", "with",  "using",     "tablespace",
                                                 "partition",  "on",      "match", "deferrable", "not",
                                                 "initially", "without", "no"};
      if (one_of(bare, kAfterLink)) {
        close_link();
      } else {
        link_part_ = bare;
      }
    }
    if (table) {
      if (default_depth_ >= 0 && depth_ >= default_depth_) note_default(bare);
      if (column_next_ && depth_ == 1) {
        column_ = bare;
        column_next_ = false;
      }
      if (depth_ == 0 && alters_table) {
        if (bare == "type" && !column_.empty() && prev_word_ == column_) retypes_ = true;
        if (bare == "using") converts_ = true;
        if ((prev_word_ == "column" || prev_word_ == "exists" ||
             (prev_word_ == "add" && bare != "constraint") ||
             (prev_word_ == "alter" && bare != "table" && bare != "constraint")) &&
            bare != "if" && bare != "column") {
          column_ = bare;
        }
      }
      // (A partition's bound DEFAULT is none: it stands where no column is.)
      const bool bound_default = depth_ == 0 && column_.empty() && (making || own_words_.contains("attach"));
      if (bare == "default" && default_depth_ < 0 && !bound_default) {
        default_depth_ = depth_;
        // SET DEFAULT keeps the expression for later rows; ADD COLUMN
        // computes it for the rows the table holds.
        default_now_ = alters_table && depth_ == 0 && prev_word_ != "set";
      }
      // A typed table (CREATE TABLE … OF type) checks its rows as the
      // type's domains do.
      const bool kin =
          depth_ == 0 && ((bare == "of" && (prev_word_ == "partition" || creates_table())) ||
                          (bare == "partition" && prev_word_ == "attach") ||
                          (alters_table && bare == "inherit" && prev_word_ != "no"));
      if (kin || (depth_ == 0 && bare == "inherits")) {
        link_depth_ = bare == "inherits" ? 1 : 0;
        link_references_ = false;
        inherits_ = bare == "inherits" || bare == "inherit";
      } else if (bare == "references") {
        link_depth_ = depth_;
        link_references_ = true;
      }
    }
    // A domain's default fills the columns of it that a row leaves out.
    const bool domain_default_later =
        words_.size() > 1 && first == "alter" && words_[1] == "domain" && (default_depth_ >= 0 ||
                                                                          (bare == "default" && prev_word_ == "set"));
    if ((making && creates("domain")) || domain_default_later) {
      if (default_depth_ >= 0) {
        note_default(bare);
      } else if (bare == "default" && depth_ == 0) {
        default_depth_ = 0;
        column_.clear();
      }
    }
    if (making && depth_ == 1 && words_.size() == 2 && words_[1] == "cast") {
      if (bare == "as") {
        cast_as_ = true;
      } else {
        (cast_as_ ? cast_target_ : cast_source_) = bare;
      }
    }
    if (making && depth_ == 0 && creates("rule")) {
      if (prev_word_ == "rule" && rule_name_.empty()) rule_name_ = bare;
      if (prev_word_ == "on" && rule_event_.empty()) rule_event_ = bare;
    }
  }

  // After EXECUTE in a body: a string alone is read as it stands; anything
  // else is built as the body runs.
  void exec_token(unsigned char c) {
    switch (exec_) {
      case Exec::after_word:
        if (c == '\'' || c == '$') {
          exec_ = Exec::in_literal;
          joined_text_.clear();
          joined_seen_ = false;
        } else if (!ident_start(c)) {
          dynamic_ = true;
          exec_ = Exec::none;
        }
        return;
      case Exec::in_literal:
        dynamic_ = true;
        exec_ = Exec::none;
        return;
      case Exec::after_literal:
      case Exec::join_after:
        if (std::exchange(variable_operand_, false) && c == '|') {
          dynamic_ = true;
          exec_ = Exec::none;
          return;
        }
        // A string joined to strings and to quoted values is read as the
        // statement it spells once it ends.
        if (c == '|') {
          exec_ = Exec::join_bar;
          return;
        }
        if (exec_ == Exec::join_after) judge_joined();
        exec_ = Exec::none;
        return;
      case Exec::join_bar:
        if (c == '|') {
          exec_ = Exec::join_operand;
          joined_seen_ = true;
          return;
        }
        dynamic_ = true;
        exec_ = Exec::none;
        return;
      case Exec::join_operand:
        if (c == '\'') {
          exec_ = Exec::in_literal;
        } else if (ident_start(c)) {
          exec_ = Exec::join_word;
        } else {
          dynamic_ = true;
          exec_ = Exec::none;
        }
        return;
      case Exec::join_args:
        if (c == ')' && depth_ == format_depth_) {
          // A quoted value stands as a value does; a quoted name only in a
          // list, where it picks neither the statement's kind nor target.
          const std::size_t end = joined_text_.find_last_not_of(" \t\r\n");
          const bool listed = end != std::string::npos && (joined_text_[end] == ',' || joined_text_[end] == '(');
          if (!join_value_ && !listed) {
            dynamic_ = true;
            exec_ = Exec::none;
            return;
          }
          joined_text_ += join_value_ ? std::string("'") + kRunTimeText + "'" : std::string("x");
          exec_ = Exec::join_after;
        }
        return;
      case Exec::join_word:
        return;
      case Exec::join_call:
      case Exec::format_open:
        if (c == '(') {
          exec_ = exec_ == Exec::join_call ? Exec::join_args : Exec::format_template;
          format_depth_ = depth_ + 1;
          return;
        }
        dynamic_ = true;
        exec_ = Exec::none;
        return;
      case Exec::format_template:
        if (c == '\'' && std_strings_) {
          exec_ = Exec::format_in;
          template_.clear();
          return;
        }
        dynamic_ = true;
        exec_ = Exec::none;
        return;
      case Exec::format_in:
        return;
      case Exec::format_after:
        if (c == ',' || c == ')') {
          format_args_.clear();
          format_kind_ = Arg::none;
          format_arg_.clear();
          if (c == ')') {
            judge_template();
            exec_ = Exec::format_called;
          } else {
            exec_ = Exec::format_args;
          }
          return;
        }
        dynamic_ = true;
        exec_ = Exec::none;
        return;
      case Exec::format_args:
        format_arg_token(c);
        return;
      case Exec::format_arg_in:
        return;
      case Exec::format_called:
        // More joined to the statement format() made builds another.
        if (c == '|') dynamic_ = true;
        exec_ = Exec::none;
        return;
      case Exec::none:
        return;
    }
  }

  // A token of format()'s arguments: a comma or the closing parenthesis
  // ends one; a string, a number or a word alone may be a constant.
  void format_arg_token(unsigned char c) {
    if (depth_ == format_depth_ && (c == ',' || c == ')')) {
      const Arg kind = format_kind_ == Arg::none || format_kind_ == Arg::word ? Arg::run_time : format_kind_;
      if (format_args_.size() < kFormatArgsKept) format_args_.push_back({kind, std::exchange(format_arg_, {})});
      format_kind_ = Arg::none;
      if (c == ')') {
        judge_template();
        exec_ = Exec::format_called;
      }
      return;
    }
    if (format_kind_ == Arg::none && depth_ == format_depth_) {
      if (c == '\'' && std_strings_) {
        exec_ = Exec::format_arg_in;
        format_arg_.clear();
        return;
      }
      if (digit(c)) {
        format_kind_ = Arg::number;
        return;
      }
      if (ident_start(c)) {
        format_kind_ = Arg::word;
        return;
      }
    }
    if (format_kind_ == Arg::number && (digit(c) || c == '.' || c == '_')) return;
    format_kind_ = Arg::run_time;
  }

  static std::string quoted_name(std::string_view name) {
    const bool plain = !name.empty() && !digit(static_cast<unsigned char>(name.front())) &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                       });
    if (plain) return std::string(name);
    std::string out = "\"";
    for (const char c : name) {
      out += c;
      if (c == '"') out += '"';
    }
    return out + '"';
  }

  // EXECUTE of strings joined to quoted values ('… VALUES (' ||
  // quote_literal(v) || ')'): read as the statement it spells, each value
  // filled in.
  void judge_joined() {
    if (joined_text_.size() > kTemplateKept) {
      dynamic_ = true;
      return;
    }
    read_built(joined_text_);
  }
  // A statement built of constant parts, read as the server would read it
  // once run.
  void read_built(const std::string& statement) {
    PsqlScanner filled(level_ + 1);
    filled.written_ = written_;
    filled.runs_now_ = runs_now_;
    filled.database_ = database_;
    filled.check_database_ = check_database_;
    for (const char c : statement) filled.take(static_cast<unsigned char>(c));
    filled.flush();
    absorb(filled);
    if (filled.found_) found_server(std::move(filled.found_->text), filled.found_->server_effect,
                                    filled.found_->server_program);
  }

  // EXECUTE format('template', ...) runs the template with each
  // placeholder filled in by its argument: a constant name (%I) or value
  // (%L) is read as the statement spells it with that constant. A name
  // known only as the code runs may name anything the script made, but
  // for a NOTIFY's channel; text put in (%s), or a name where a function
  // called or a statement's keyword stands, makes anything.
  void judge_template() {
    constexpr std::string_view kKeywordBefore[] = {"create", "alter",  "drop",    "grant",    "revoke",
                                                   "do",     "call",   "execute", "perform",  "set",
                                                   "reset",  "load",   "explain", "security", "import",
                                                   "comment"};
    const std::string_view t = template_;
    const std::string spelt = lower(t.substr(0, t.find_first_of(" \t\r\n(")));
    const bool channel = spelt == "notify" || spelt == "listen" || spelt == "unlisten";
    std::string statement;
    bool known = t.size() < kTemplateKept;
    std::size_t next_arg = 0;
    const auto argument = [&](std::size_t at) -> const FormatArg* {
      return at < format_args_.size() && format_args_.size() < kFormatArgsKept ? &format_args_[at] : nullptr;
    };
    // Filled in as far as it is known: a placeholder of no constant stays
    // as it is spelt.
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] != '%') {
        statement += t[i];
        continue;
      }
      const std::size_t spelt_from = i;
      if (++i < t.size() && t[i] == '%') {
        statement += '%';
        continue;
      }
      // %[position$][-][width or *[position$]]type
      const auto position = [&]() -> std::optional<std::size_t> {
        std::size_t j = i;
        std::size_t n = 0;
        while (j < t.size() && digit(static_cast<unsigned char>(t[j])))
          n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(t[j++] - '0'), kFormatArgsKept);
        if (j == i || j >= t.size() || t[j] != '$') return std::nullopt;
        i = j + 1;
        return n == 0 ? kFormatArgsKept : n - 1;
      };
      const std::optional<std::size_t> value_at = position();
      while (i < t.size() && t[i] == '-') ++i;
      if (i < t.size() && t[i] == '*') {
        ++i;
        const std::optional<std::size_t> width_at = position();
        next_arg = (width_at ? *width_at : next_arg) + 1;
      } else {
        while (i < t.size() && digit(static_cast<unsigned char>(t[i]))) ++i;
      }
      if (i >= t.size()) {
        known = false;
        statement += t.substr(spelt_from);
        break;
      }
      if (value_at) next_arg = *value_at;
      const FormatArg* arg = argument(next_arg++);
      const bool constant = arg && arg->kind != Arg::run_time;
      // Shown as a name of its own, not as the letter of its placeholder.
      const auto unknown = [&] {
        known = false;
        statement += "\"…\"";
      };
      if (t[i] == 'L') {
        if (!constant) {
          statement += std::string("'") + kRunTimeText + "'";
        } else if (arg->kind == Arg::null) {
          statement += "NULL";
        } else if (arg->kind == Arg::number || arg->text.find('\\') != std::string::npos) {
          statement += "'0'";
        } else {
          statement += '\'';
          for (const char c : arg->text) statement += c == '\'' ? std::string("''") : std::string(1, c);
          statement += '\'';
        }
      } else if (t[i] == 'I') {
        const std::size_t after = t.find_first_not_of(" \t\r\n", i + 1);
        std::size_t end = statement.find_last_not_of(" \t\r\n");
        std::size_t begin = end == std::string::npos ? 0 : end + 1;
        while (begin > 0 && ident_cont(static_cast<unsigned char>(statement[begin - 1]))) --begin;
        const std::string before = lower(std::string_view(statement).substr(begin, end == std::string::npos ? 0 : end + 1 - begin));
        const bool keyword_place = end == std::string::npos || statement[end] == ';' || one_of(before, kKeywordBefore);
        // A table's name before its column list is no call: the word
        // before the (qualified) name tells.
        std::string lead = before;
        if (end != std::string::npos && statement[end] == '.') {
          std::size_t k = end;
          while (k > 0 && (ident_cont(static_cast<unsigned char>(statement[k - 1])) || statement[k - 1] == '.' ||
                           statement[k - 1] == '"'))
            --k;
          while (k > 0 && blank_char(static_cast<unsigned char>(statement[k - 1]))) --k;
          std::size_t b = k;
          while (b > 0 && ident_cont(static_cast<unsigned char>(statement[b - 1]))) --b;
          lead = lower(std::string_view(statement).substr(b, k - b));
        }
        constexpr std::string_view kNameBeforeColumns[] = {"into", "table", "references", "on", "exists"};
        const bool columns_after = one_of(lead, kNameBeforeColumns);
        if ((after != std::string_view::npos && t[after] == '(' && !columns_after) || keyword_place) known = false;
        if (constant && arg->kind != Arg::null) {
          statement += quoted_name(arg->kind == Arg::number ? std::string("0") : arg->text);
        } else if (channel) {
          statement += "x";
        } else {
          unknown();
        }
      } else if (t[i] == 's' && constant) {
        // Text put in builds the statement: read with it, but as anything.
        known = false;
        if (arg->kind != Arg::null) statement += arg->kind == Arg::number ? std::string("0") : arg->text;
      } else {
        unknown();
      }
    }
    // A template that makes anything is still read, for what it names
    // whatever fills it.
    if (!known) dynamic_ = true;
    read_built(statement);
  }

  // A word of the statement ends (`bare`: what a quote holds): what it
  // tells of the objects the statement makes and the names it reaches.
  void note_word(const std::string& word, std::string_view bare) {
    const bool literal = !word.empty() && word.front() == '\'';
    // A C function's AS names its library, then the symbol in it.
    const bool captured = capturing_ && literal;
    if (captured) {
      (as_string_ ? as_symbol_ : as_string_) = literal_;
      capturing_ = false;
    }
    symbol_next_ = captured && !as_symbol_;
    // SELECT … INTO (a WITH's too) makes a table, as CREATE TABLE AS does.
    if (word == "into" && level_ == 0 && depth_ == 0 && !words_.empty() &&
        (words_.front() == "select" || words_.front() == "with") && write_prev_ != "insert" &&
        write_prev_ != "merge") {
      select_into_ = true;
    }
    if (!literal) note_write_target(bare);
    if (level_ > 0) {
      if (exec_ == Exec::join_word && !literal &&
          (bare == "quote_literal" || bare == "quote_nullable" || bare == "quote_ident")) {
        exec_ = Exec::join_call;
        join_value_ = bare != "quote_ident";
      } else if ((exec_ == Exec::in_literal || exec_ == Exec::join_operand) && literal && joined_seen_) {
        exec_ = Exec::join_after;
      } else if (exec_ == Exec::in_literal) {
        exec_ = literal ? Exec::after_literal : Exec::none;
        if (!literal) dynamic_ = true;
      } else if (exec_ == Exec::after_word) {
        if (!literal && bare == "format") {
          exec_ = Exec::format_open;
        } else if (!literal && known_statements_.contains(std::string(bare))) {
          // As the statement it holds; joined to more, built as it runs.
          if (assigned_.empty()) executed_.insert(std::string(bare));
          exec_ = Exec::after_literal;
          variable_operand_ = true;
        } else {
          if (bare != "function" && bare != "procedure") dynamic_ = true;
          exec_ = Exec::none;
        }
      } else if (exec_ == Exec::format_in && literal) {
        exec_ = Exec::format_after;
      } else if (exec_ == Exec::format_arg_in) {
        exec_ = Exec::format_args;
        if (format_kind_ == Arg::none) format_kind_ = Arg::text;
      } else if (exec_ == Exec::format_args) {
        // A word alone is a constant only as NULL.
        format_kind_ = format_kind_ == Arg::word && bare == "null" ? Arg::null : Arg::run_time;
      } else if (exec_ == Exec::format_called) {
        exec_ = Exec::none;
      } else if (exec_ != Exec::none && exec_ != Exec::after_literal && exec_ != Exec::join_args &&
                 exec_ != Exec::join_after) {
        dynamic_ = true;
        exec_ = Exec::none;
      }
      if (!literal && bare == "execute") exec_ = Exec::after_word;
    }
    if (!literal) {
      if (level_ > 0) {
        add_ref(std::string(bare));
      } else if (own_words_.size() < kRefsKept) {
        own_words_.insert(std::string(bare));
      }
    }
    if (options_ && depth_ > 0 &&
        (creates("server") ||
         (words_.size() > 1 && words_[0] == "alter" && words_[1] == "server"))) {
      // A foreign server's options name where postgres_fdw connects.
      if (literal && option_name_ == "dbname" && lower(bare) != database_) server_reach_ = "dbname";
      if (literal &&
          (option_name_ == "host" || option_name_ == "hostaddr" || option_name_ == "service")) {
        server_reach_ = option_name_;
      }
      option_name_ = literal ? std::string() : std::string(bare);
    }
    if (!literal && bare == "postgres_fdw") postgres_fdw_ = true;
    if (level_ == 0 && !literal) {
      // What a check or a generated column computes runs on every row
      // written; a column of a domain type runs the domain's checks.
      if (region_depth_ >= 0 && depth_ > region_depth_ && region_words_.size() < kRefsKept)
        region_words_.insert(std::string(bare));
      // So does a type's input function, or a cast to or from it.
      const bool making = !words_.empty() && words_[0] == "create";
      const bool alters_table = words_.size() > 1 && words_[0] == "alter" && words_[1] == "table";
      if ((making && depth_ == 1 && creates("table")) ||
          (depth_ == 0 && (alters_table || (making && creates("domain"))))) {
        const auto domain = objects_.find(std::string(bare));
        if (domain != objects_.end() && (domain->second.domain || domain->second.type))
          region_words_.insert(domain->first);
        // A column of a domain with a default is filled by it, at once
        // where the column is added to a table's rows.
        const auto fills = domain_defaults_.find(std::string(bare));
        if (fills != domain_defaults_.end() && !creates("domain") && !column_.empty() && !retypes_ && !converts_) {
          statement_defaults_[column_].insert(fills->second);
          if (alters_table && now_defaults_.size() < kRefsKept) now_defaults_.insert(fills->second);
        } else if (fills != domain_defaults_.end() && alters_table && retypes_ && !column_.empty()) {
          // A column moved onto the domain takes its default for later rows.
          statement_defaults_[column_].insert(fills->second);
        }
        // A domain over a domain takes the base's default.
        // (its name's last part: the words after AS until a keyword).
        if (making && creates("domain")) {
          if (domain_base_open_ && (bare == "default" || bare == "not" || bare == "null" || bare == "check" ||
                                    bare == "constraint" || bare == "collate")) {
            domain_base_open_ = false;
          }
          if (prev_word_ == "as" && domain_base_.empty()) domain_base_open_ = true;
          if (domain_base_open_) domain_base_.assign(bare);
        }
      }
      // A range type's multirange: named by multirange_type_name, else by
      // the server from the range's name.
      if (making && creates("type")) {
        if (depth_ == 0 && bare == "range" && prev_word_ == "as") range_type_ = true;
        constexpr std::string_view kRangeOptions[] = {"subtype", "subtype_opclass", "collation", "canonical",
                                                      "subtype_diff"};
        if (depth_ == 1 && bare == "multirange_type_name") {
          multirange_open_ = true;
        } else if (multirange_open_ && one_of(bare, kRangeOptions)) {
          multirange_open_ = false;
        } else if (multirange_open_) {
          multirange_name_.assign(bare);
        }
      }
      if ((bare == "check" || bare == "generated" || (bare == "when" && depth_ == 0 && creates("trigger"))) &&
          region_words_.size() < kRefsKept)
        region_next_ = true;
      // A partition key runs its operator class on every row routed or
      // checked against a partition's bound.
      if ((bare == "hash" || bare == "range" || bare == "list") && prev_word_ == "by" && depth_ == 0 &&
          creates_table() && region_words_.size() < kRefsKept)
        region_next_ = true;
      note_operator_class(bare);
      note_foreign_table(bare);
      note_rename_bound_like(bare);
      note_road(bare);
    }
    // The commands an event trigger's WHEN TAG IN (…) names.
    if (literal && level_ == 0 && depth_ > 0 && creates("event trigger") && event_tags_.size() < kRefsKept) {
      std::string tag = upper_words({bare});
      // One blank between its words, as the server compares them.
      std::string spaced;
      for (const char c : tag) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
          if (!spaced.empty() && spaced.back() != ' ') spaced += ' ';
        } else {
          spaced += c;
        }
      }
      while (!spaced.empty() && spaced.back() == ' ') spaced.pop_back();
      event_tags_.push_back(std::move(spaced));
    }
    if (depth_ != 0) return;
    const std::string_view first =
        words_.empty() ? std::string_view() : std::string_view(words_.front());
    if (prev_word_ == "language") language_.assign(bare);
    // LANGUAGE E'c' and U&'c' name it by the string after the prefix.
    if (literal && (prev_word_ == "e" || prev_word_ == "u") && language_ == prev_word_)
      language_.assign(bare);
    if (view_open_ && !literal) {
      if (bare == "as" || bare == "with") {
        view_open_ = false;
      } else if (bare != "if" && bare != "not" && bare != "exists") {
        view_name_.assign(bare);
      }
    }
    if (!literal && bare == "view" && (creates("view") || creates("materialized view")))
      view_open_ = true;
    // A foreign table's server (its name: note_foreign_table).
    if (!literal && depth_ == 0 && creates("foreign table")) {
      if (std::exchange(foreign_server_next_, false)) {
        foreign_server_.assign(bare);
      } else if (bare == "server") {
        foreign_server_next_ = true;
      }
    }
    if (on_open_) {
      if (bare == "for" || bare == "referencing" || bare == "from" || bare == "not" ||
          bare == "deferrable" || bare == "initially" || bare == "when" || bare == "execute") {
        on_open_ = false;
      } else {
        on_table_.assign(bare);
      }
    }
    if (!literal && bare == "on") {
      has_on_ = true;
      if (on_table_.empty() && creates("trigger")) on_open_ = true;
    }
    if (!literal && bare == "as" && creates("table")) table_as_ = true;
    // The table or domain a statement makes or changes, by its name's
    // last part.
    const bool alters_table = words_.size() > 1 && words_[0] == "alter" && words_[1] == "table";
    if (table_open_ && !literal) {
      constexpr std::string_view kAfterName[] = {
          "add",        "alter",    "drop",   "rename",  "owner",    "set",       "enable",
          "disable",    "attach",   "detach", "inherit", "no",       "cluster",   "replica",
          "force",      "validate", "of",     "as",      "inherits", "partition", "with",
          "tablespace", "using",    "on",     "without", "default",   "where",  "do"};
      if (one_of(bare, kAfterName)) {
        table_open_ = false;
      } else if (bare != "only" && bare != "if" && bare != "not" && bare != "exists") {
        table_name_.assign(bare);
        table_written_ = word;
      }
    }
    const bool alters_view = words_.size() > 1 && words_[0] == "alter" && words_[1] == "view";
    if (!literal && table_name_.empty() &&
        ((bare == "table" && (creates("table") || creates("foreign table") || alters_table)) ||
         (bare == "view" && alters_view) ||
         (bare == "domain" && (creates("domain") || (words_.size() > 1 && words_[0] == "alter" &&
                                                     words_[1] == "domain"))) ||
         (bare == "type" && creates("type")) ||
         (bare == "to" && creates("rule")))) {
      table_open_ = true;
    }
    if (db_next_ && bare != "if" && bare != "exists") {
      db_named_.assign(bare);
      db_next_ = false;
    }
    // DATABASE as the statement's kind of object, not a column so named
    // (a view over pg_locks, COMMENT ON COLUMN t.database).
    if (!literal && bare == "database" && db_named_.empty() &&
        (((first == "create" || first == "drop" || first == "alter") && words_.size() == 2 &&
          words_[1] == "database") ||
         ((first == "comment" || first == "grant" || first == "revoke" || first == "security") &&
          prev_word_ == "on"))) {
      db_next_ = true;
    }
    if (!literal) {
      tail_[0].swap(tail_[1]);
      tail_[1].assign(bare);
    }
    if (literal) {
      prev_word_.assign(1, '\'');
    } else {
      prev_word_.assign(bare);
    }
  }

  void forget_statement() {
    statement_forms_.clear();
    if (level_ == 0) {
      refs_.clear();
      body_dynamic_ = false;
      held_reach_.reset();
    }
    own_words_.clear();
    language_.clear();
    as_string_.reset();
    as_symbol_.reset();
    symbol_next_ = false;
    write_verb_.clear();
    catalogue_write_.clear();
    server_action_.clear();
    capturing_ = false;
    created_name_.clear();
    view_name_.clear();
    view_open_ = false;
    last_called_.clear();
    on_table_.clear();
    on_open_ = false;
    db_named_.clear();
    db_next_ = false;
    has_on_ = table_as_ = false;
    tail_[0].clear();
    tail_[1].clear();
    reach_call_.clear();
    text_call_.clear();
    prev_word_.clear();
    option_name_.clear();
    server_reach_.clear();
    postgres_fdw_ = false;
    foreign_name_.clear();
    foreign_server_.clear();
    event_tags_.clear();
    foreign_open_ = foreign_server_next_ = false;
    table_name_.clear();
    table_written_.clear();
    table_open_ = false;
    region_words_.clear();
    region_next_ = false;
    region_depth_ = -1;
    default_depth_ = -1;
    default_now_ = false;
    statement_defaults_.clear();
    now_defaults_.clear();
    column_.clear();
    column_next_ = converts_ = retypes_ = false;
    link_depth_ = -1;
    link_part_.clear();
    links_.clear();
    inherits_ = false;
    cast_as_ = false;
    cast_source_.clear();
    cast_target_.clear();
    rule_name_.clear();
    rule_event_.clear();
    file_option_ = false;
    opclass_name_.clear();
    opclass_type_.clear();
    opclass_part_ = 0;
    opclass_default_ = false;
    nested_write_ = columns_seen_ = columns_reading_ = false;
    listed_columns_.clear();
    domain_base_.clear();
    domain_base_open_ = false;
    range_type_ = multirange_open_ = false;
    multirange_name_.clear();
    rename_from_.clear();
    rename_to_.clear();
    rename_state_ = 0;
    depth0_word_.clear();
    bound_open_ = false;
    bound_words_.clear();
    like_source_.clear();
    like_next_ = false;
  }

  // Keeps the function or view `name` the statement at hand makes, with
  // `reason` and the names its words and bodies read. Objects of one name
  // are one: any of them may be run. Past the names kept for all objects,
  // one that reads others is kept as one that cannot be followed.
  void remember(const std::string& name, std::string reason) {
    std::set<std::string> refs = std::move(refs_);
    for (const std::string& word : own_words_) {
      if (refs.size() < kRefsKept) refs.insert(word);
    }
    remember(name, std::move(reason), std::move(refs));
  }
  void remember(const std::string& name, std::string reason, std::set<std::string> refs) {
    if (name.empty()) return;
    refs.erase(name);
    Object& kept = objects_[name];
    if (kept.reason.empty()) kept.reason = std::move(reason);
    if (refs_kept_ + refs.size() > kAllRefsKept) {
      if (kept.reason.empty() && !refs.empty()) {
        kept.reason =
            "reads more code than a restore follows, so no reading of the file can tell what it "
            "runs";
      }
      return;
    }
    refs_kept_ += refs.size();
    kept.refs.merge(refs);
  }

  struct Culprit {
    std::string function;
    std::string reason;
  };
  // The function made earlier in the script that running `name` runs and
  // that may do what no reading of the script can tell, through the
  // functions and views it names and the tables it writes. A write
  // through a view over a catalogue is blamed on the function that makes
  // it (none: the code at hand's own).
  std::optional<Culprit> risky(const std::string& name) const {
    // Most words name nothing the script made.
    if (!name.starts_with(kWrites) && !objects_.contains(name)) return std::nullopt;
    std::set<std::string> seen;
    std::map<std::string, std::string> writer;
    std::vector<std::string> todo{name};
    while (!todo.empty()) {
      const std::string at = std::move(todo.back());
      todo.pop_back();
      if (!seen.insert(at).second) continue;
      const auto it = objects_.find(at);
      if (at.starts_with(kWrites)) {
        const std::string table = at.substr(kWrites.size());
        if (catalogue_views_.contains(table)) {
          const auto by = writer.find(at);
          return Culprit{by == writer.end() ? std::string() : by->second,
                         fmt::format("writes the server's system catalogues through the view {}, which may change "
                                     "other databases and the server's roles",
                                     table)};
        }
        // Rows written into a parent may go to any partition or child.
        if (const auto kin = foreign_partition(table)) {
          const auto by = writer.find(at);
          return Culprit{by == writer.end() ? std::string() : by->second,
                         fmt::format("writes rows into {}, whose partition or child {} {}", table, kin->first,
                                     kin->second)};
        }
        push_written(table, todo);
        // A view writes through to the relations its query reads.
        if (const auto view = objects_.find(table); view != objects_.end() && view->second.view) {
          const auto by = writer.find(at);
          for (const std::string& ref : view->second.refs) {
            if (ref.starts_with(kWrites) || ref == table) continue;
            const std::string base = std::string(kWrites) + ref;
            if (seen.contains(base)) continue;
            if (by != writer.end()) writer.emplace(base, by->second);
            todo.push_back(base);
          }
        }
        continue;
      }
      if (it == objects_.end() || (at != name && it->second.table)) continue;
      if (!it->second.reason.empty()) return Culprit{at, it->second.reason};
      for (const std::string& ref : it->second.refs) {
        if (seen.contains(ref)) continue;
        if (ref.starts_with(kWrites)) {
          writer.emplace(ref, at);
        } else if (!objects_.contains(ref)) {
          continue;
        }
        todo.push_back(ref);
      }
    }
    return std::nullopt;
  }
  // What a write into `table` runs: the triggers, defaults and checks of
  // the tables it reaches.
  void push_written(const std::string& table, std::vector<std::string>& todo) const {
    for (const std::string& reached : reached_tables(table, true)) {
      const auto [from, to] = trigger_tables_.equal_range(reached);
      for (auto it = from; it != to; ++it) todo.push_back(it->second);
      const auto [first_default, last_default] = defaults_.equal_range(reached);
      for (auto it = first_default; it != last_default; ++it) todo.push_back(it->second.second);
      const auto object = objects_.find(reached);
      if (object != objects_.end() && object->second.table)
        todo.insert(todo.end(), object->second.refs.begin(), object->second.refs.end());
    }
  }

  // The function among those `names` reach (through functions and
  // domains, not tables) that changes another database or a role.
  std::optional<Culprit> reaching(const std::set<std::string>& names) const {
    std::set<std::string> seen;
    std::vector<std::string> todo(names.begin(), names.end());
    while (!todo.empty()) {
      const std::string at = std::move(todo.back());
      todo.pop_back();
      const auto it = objects_.find(at);
      if (it == objects_.end() || it->second.table || !seen.insert(at).second) continue;
      if (it->second.reaches) return Culprit{at, it->second.reason};
      todo.insert(todo.end(), it->second.refs.begin(), it->second.refs.end());
    }
    return std::nullopt;
  }
  std::optional<Culprit> risky_among(const std::set<std::string>& names) const {
    for (const std::string& name : names) {
      if (auto found = risky(name)) return found;
    }
    return std::nullopt;
  }

  // Statements that reach past the database restored into: another
  // database, the server's roles, another server.
  void judge_reach() {
    const std::string& first = words_.front();
    if (check_database_ && !db_named_.empty() && db_named_ != database_) {
      const bool after =
          first == "grant" || first == "revoke" || first == "comment" || first == "security";
      return found_server(upper_words({first, after ? "… DATABASE" : "DATABASE"}) + " " + db_named_,
                          fmt::format("changes the database {}, not {}", db_named_, database_));
    }
    const std::string_view second =
        words_.size() > 1 ? std::string_view(words_[1]) : std::string_view();
    if (!catalogue_write_.empty()) {
      return found_server(catalogue_write_, kWritesCatalogues);
    }
    if (first == "copy" && words_.size() > 1 &&
        std::find(words_.begin(), words_.end(), "from") != words_.end()) {
      std::string table = unquoted(words_[1]);
      if (catalogue_name(table)) {
        if ((table == "pg_catalog" || table == "pg_toast") && words_.size() > 2)
          table += "." + unquoted(words_[2]);
        return found_server("COPY " + table, kWritesCatalogues);
      }
    }
    for (const auto& [name, effect] : kServerActions) {
      if (server_action_ == name) return found_server(std::string(name) + "(…)", effect);
    }
    if ((first == "reassign" || first == "drop") && second == "owned") {
      const std::string name = words_.size() > 3 ? unquoted(words_[3]) : std::string();
      return found_server(
          upper_words({first, "owned by"}) + (name.empty() ? "" : " " + name),
          first == "reassign"
              ? "gives what the role owns to another in the whole server, other databases among it"
              : "drops what the role owns and takes away its privileges in the whole server, "
                "other databases' among them");
    }
    const bool mapping = words_.size() > 2 && words_[2] == "mapping";
    if ((first == "create" || first == "alter" || first == "drop") &&
        (second == "role" || second == "user" || second == "group") && !mapping) {
      std::string name = words_.size() > 2 ? words_[2] : std::string();
      if (!name.empty() && name.front() == '"') name.erase(0, 1);
      return found_server(upper_words({first, second}) + (name.empty() ? "" : " " + name),
                          "changes the server's roles");
    }
    if ((first == "grant" || first == "revoke") && !has_on_) {
      return found_server(upper_words({first}) + (first == "grant" ? " … TO …" : " … FROM …"),
                          "changes the server's roles");
    }
    // A tablespace is the whole server's, as roles are; a checkpoint and
    // a prepared transaction act past the database and the restore.
    if ((first == "create" || first == "alter" || first == "drop") && second == "tablespace") {
      std::string name = words_.size() > 2 ? unquoted(words_[2]) : std::string();
      if (name == "if" && words_.size() > 4) name = unquoted(words_[4]);
      return found_server(upper_words({first, second}) + (name.empty() ? "" : " " + name),
                          "changes a tablespace, which the whole server shares");
    }
    if (first == "checkpoint" && words_.size() == 1) {
      return found_server("CHECKPOINT", "forces a checkpoint of the whole server");
    }
    if (first == "prepare" && second == "transaction") {
      return found_server(
          "PREPARE TRANSACTION",
          "prepares a transaction that outlives the restore and keeps its locks until it is ended");
    }
    // A view's query runs only where the view is read.
    const bool keeps_query = creates("view") || (creates("materialized view") && tail_[0] == "no" && tail_[1] == "data");
    if (!reach_call_.empty() && !(level_ == 0 && keeps_query)) {
      return found_server(reach_call_ + "(…)", "connects to a database through dblink");
    }
    if (!server_reach_.empty() && (postgres_fdw_ || first == "alter")) {
      const std::string_view effect = check_database_ || server_reach_ != "dbname"
                                          ? "connects to another database or server through postgres_fdw"
                                          : "connects to another database through postgres_fdw";
      // A server's definition connects to nothing: its foreign tables do,
      // when read or written.
      if (level_ == 0) return note_remote_server(effect);
      return found_server(upper_words({first, "server"}) + " … OPTIONS (" + server_reach_ + " …)", effect);
    }
    if (first == "import" && second == "foreign") {
      return found_server("IMPORT FOREIGN SCHEMA", "reads the tables of another server");
    }
    // A subscription connects to the server its connection names and
    // copies that server's tables into this database.
    const std::string_view third = words_.size() > 3 ? std::string_view(words_[3]) : std::string_view();
    if (second == "subscription" &&
        (first == "create" || (first == "alter" && (third == "connection" || third == "enable" ||
                                                    third == "refresh")))) {
      std::string name = words_.size() > 2 ? words_[2] : std::string();
      if (!name.empty() && name.front() == '"') name.erase(0, 1);
      return found_server(upper_words({first, second}) + (name.empty() ? "" : " " + name) +
                              (first == "alter" ? " " + upper_words({third}) : std::string()),
                          "subscribes this database to the tables of another server, which a dump made with "
                          "--no-subscriptions leaves out");
    }
  }

  // A foreign server that connects elsewhere, kept by its name for the
  // foreign tables made of it.
  void note_remote_server(std::string_view effect) {
    std::size_t at = 2;
    while (at < words_.size() && (words_[at] == "if" || words_[at] == "not" || words_[at] == "exists")) ++at;
    if (at >= words_.size()) return;
    const std::string name = unquoted(words_[at]);
    std::string reason = fmt::format("{} ({} {} … OPTIONS ({} …))", effect, upper_words({words_[0], "server"}), name,
                                     server_reach_);
    remember(name, reason, {});
    objects_[name].reaches = objects_[name].remote = objects_[name].server = true;
    if (remote_servers_.size() < kRefsKept) remote_servers_.emplace(name, std::move(reason));
  }
  // A foreign table of such a server, and a view over dblink, connect
  // where they are read or written: kept for the statements that do.
  void note_remote_relations() {
    if (creates("foreign table") && !foreign_name_.empty() && !foreign_server_.empty()) {
      const auto remote = remote_servers_.find(foreign_server_);
      if (remote == remote_servers_.end()) {
        remember(foreign_name_, {}, {foreign_server_});
      } else {
        remember(foreign_name_, remote->second, {});
        objects_[foreign_name_].reaches = objects_[foreign_name_].remote = true;
      }
      objects_[foreign_name_].foreign = true;
    }
    if (!reach_call_.empty() && !view_name_.empty() && (creates("view") || creates("materialized view"))) {
      remember(view_name_, fmt::format("connects to a database through dblink ({}(…))", reach_call_), {});
      objects_[view_name_].reaches = objects_[view_name_].remote = true;
    }
  }
  // An object a refusal names, by its kind.
  std::string named(const std::string& name) const {
    const auto it = objects_.find(name);
    if (it == objects_.end()) return "the function " + name;
    if (it->second.server) return "the foreign server " + name;
    if (it->second.foreign) return "the foreign table " + name;
    if (it->second.view) return "the view " + name;
    if (it->second.table) return "the table " + name;
    return "the function " + name;
  }
  // What running code does with the object `name`: calls a function,
  // reaches any other.
  std::string calling(const std::string& name) const {
    const std::string object = named(name);
    return (object.starts_with("the function ") ? "calls " : "reaches ") + object;
  }
  // What computes a value with the object `name`.
  std::string with(const std::string& name) const {
    const std::string object = named(name);
    return (object.starts_with("the function ") ? "with " : "through ") + object;
  }
  // What running `word` (a name the statement reads or calls) does, where
  // `culprit` is what it reaches.
  std::string reach_effect(const std::string& word, const Culprit& culprit) const {
    const auto own = objects_.find(word);
    if (own != objects_.end() && own->second.remote) {
      const bool written = !words_.empty() && (words_[0] == "insert" || words_[0] == "update" ||
                                               words_[0] == "delete" || words_[0] == "merge");
      return fmt::format("{} {}, which {}", written ? "writes" : "reads", named(word), culprit.reason);
    }
    const auto found = objects_.find(culprit.function);
    if (found != objects_.end() && found->second.remote) {
      const bool view = own != objects_.end() && own->second.view;
      return fmt::format("{} {}, which reads {}, which {}", view ? "reads" : "calls", named(word),
                         named(culprit.function), culprit.reason);
    }
    return fmt::format("{}, which {}", calling(culprit.function), culprit.reason);
  }

  // A function of compiled code: a library outside the server's own is
  // loaded as the function is made; any other binds a symbol of the
  // server's or its libraries' (dblink's, a file writer's) to a name of
  // the script's, which no reading can judge by its name.
  void judge_compiled() {
    const auto shown = [](const std::string& text) {
      return url::utf8_with_replacement(text.size() > kShown ? text.substr(0, kShown) + "…" : text);
    };
    if (language_ == "c" && as_string_ && !installed_library(*as_string_)) {
      return found_server("LANGUAGE C AS '" + shown(*as_string_) + "'",
                          "loads a library of code into the server");
    }
    std::string text = language_ == "c" ? "LANGUAGE C" : "LANGUAGE " + language_;
    if (as_string_) text += " AS '" + shown(*as_string_) + "'";
    if (as_symbol_) text += ", '" + shown(*as_symbol_) + "'";
    found_server(std::move(text),
                 "makes a function of compiled code under a name of the script's own, which may do "
                 "anything the server can and no reading of the file can follow");
  }

  static std::string unquoted(std::string word) {
    if (!word.empty() && word.front() == '"') word.erase(0, 1);
    return word;
  }
  // A name the server looks up in pg_catalog first, or one of its schemas:
  // no table of a dump's is written by it. The session's own temporary
  // schema is not the server's.
  static bool catalogue_name(std::string_view name) {
    return name.starts_with("pg_") && !name.starts_with("pg_temp");
  }
  // The target of a write among the words at any depth (a WITH's UPDATE
  // too): one in the system catalogues changes what only the server's own
  // statements change, another database's row or a role's.
  void note_write_target(std::string_view bare) {
    // In code, the table written (a schema's name and the table's after
    // it) is kept, for the triggers and defaults the write runs once the
    // code is.
    if (write_words_ > 0 && bare != "only" && bare != "table") {
      --write_words_;
      // A rule's action writes as the rule runs, a function's standard
      // body (BEGIN ATOMIC) as the function does.
      if (level_ > 0 || creates("rule") || creates_function()) add_ref(std::string(kWrites) + std::string(bare));
    }
    if (!write_verb_.empty() && catalogue_write_.empty()) {
      if (!catalogue_schema_.empty()) {
        catalogue_write_ = write_verb_ + " " + catalogue_schema_ + "." + std::string(bare);
      } else if (bare == "only" || bare == "table") {
        return;
      } else if (catalogue_name(bare)) {
        if (bare == "pg_catalog" || bare == "pg_toast") {
          catalogue_schema_.assign(bare);
          return;
        }
        catalogue_write_ = write_verb_ + " " + std::string(bare);
      }
    }
    write_verb_.clear();
    catalogue_schema_.clear();
    if (bare == "update" || bare == "truncate") {
      write_verb_ = upper_words({bare});
    } else if (bare == "into" && (write_prev_ == "insert" || write_prev_ == "merge")) {
      write_verb_ = upper_words({write_prev_, "into"});
    } else if (bare == "from" && write_prev_ == "delete") {
      write_verb_ = "DELETE FROM";
    }
    if (!write_verb_.empty()) write_words_ = 2;
    write_prev_.assign(bare);
  }

  // An event trigger runs its function at every later command that
  // makes, changes or drops an object.
  void judge_event_triggers(const std::string& first) {
    const bool ddl = first == "create" || first == "alter" || first == "drop" ||
                     first == "comment" || first == "grant" || first == "revoke" ||
                     first == "refresh" || first == "security" || first == "import" || select_into_;
    if (!ddl) return;
    for (const auto& [name, function] : event_triggers_) {
      if (disabled_event_triggers_.contains(name) || !fires_at(name, first)) continue;
      if (auto culprit = risky(function)) {
        found_server(select_into_ ? std::string("SELECT … INTO …")
                                  : upper_words({first, words_.size() > 1 ? words_[1] : ""}) + " …",
                     fmt::format("fires the event trigger {}, whose function {} {}", name, culprit->function,
                                 culprit->reason));
        found_->event_trigger = unquoted(name);
        found_->view_function = culprit->function;
        return;
      }
    }
  }

  // Whether the event trigger `name` fires at the statement at hand: at a
  // command its WHEN TAG names (by its first two words), at any for none;
  // on sql_drop, only where the statement may drop something.
  bool fires_at(const std::string& name, const std::string& first) const {
    const auto it = event_trigger_tags_.find(name);
    if (it == event_trigger_tags_.end()) return true;
    const auto& [event, tags] = it->second;
    if (event == "sql_drop" && (first == "create" || first == "refresh" || first == "grant" || first == "comment" ||
                                first == "security" || first == "import" || select_into_)) {
      return false;
    }
    if (tags.empty()) return true;
    if (select_into_) return std::find(tags.begin(), tags.end(), "SELECT INTO") != tags.end();
    // The command's words, without those that leave its tag as it is.
    constexpr std::string_view kModifiers[] = {"or",     "replace",  "unique",     "temporary", "temp",
                                               "unlogged", "recursive", "constraint", "trusted",  "procedural",
                                               "global", "local",    "concurrently"};
    std::vector<std::string> command{upper_words({first})};
    for (std::size_t k = 1; k < words_.size() && command.size() < 2; ++k) {
      if (!one_of(words_[k], kModifiers)) command.push_back(upper_words({words_[k]}));
    }
    // CREATE TABLE … AS has a tag of its own, not CREATE TABLE's.
    const bool table_as = creates("table") && table_as_;
    for (const std::string& tag : tags) {
      if (tag == "CREATE TABLE AS" || (table_as && tag == "CREATE TABLE")) {
        if (table_as == (tag == "CREATE TABLE AS")) return true;
        continue;
      }
      const std::size_t space = tag.find(' ');
      const std::string_view verb = std::string_view(tag).substr(0, space);
      if (verb != command[0]) continue;
      if (space == std::string::npos) return true;
      const std::size_t next = tag.find(' ', space + 1);
      const std::string_view kind = std::string_view(tag).substr(space + 1, next == std::string::npos ? next : next - space - 1);
      if (command.size() < 2 || kind == command[1]) return true;
    }
    return false;
  }

  // The objects through which later statements reach code: an operator,
  // an aggregate, a cast (kept under both of its types), a type (its input
  // and output functions), a rule, a column's default, a table's kin and
  // the tables whose keys reference it; and an ALTER TABLE that computes
  // a default or a conversion over the rows a table holds.
  void judge_roads(const std::string& first) {
    const bool alters_table = words_.size() > 1 && first == "alter" && (words_[1] == "table" || words_[1] == "view");
    judge_operator_class();
    if (creates("operator") || creates("aggregate")) remember(created_name_, {});
    if (creates("cast")) {
      for (const std::string* type : {&cast_source_, &cast_target_}) remember(*type, {}, own_words_);
    }
    if (creates("type") && !table_name_.empty()) {
      remember(table_name_, {}, own_words_);
      objects_[table_name_].type = true;
      // A multirange's values are its range's: they run the range's
      // subtype, operator class and functions.
      if (range_type_) {
        std::string multirange = multirange_name_;
        if (multirange.empty()) {
          const std::size_t at = table_name_.find("range");
          multirange = at == std::string::npos ? table_name_ + "_multirange"
                                               : table_name_.substr(0, at) + "multi" + table_name_.substr(at);
        }
        remember(multirange, {}, {table_name_});
        objects_[multirange].type = true;
      }
    }
    if (creates("rule") && !table_name_.empty()) {
      // A rule ON SELECT runs whenever the table is read, as a view.
      if (rule_event_ == "select") {
        remember(table_name_, {}, own_words_);
      } else {
        const std::string key = "rule " + rule_name_ + " on " + table_name_;
        std::set<std::string> words = own_words_;
        for (const std::string& ref : refs_) {
          if (ref.starts_with(kWrites)) words.insert(ref);
        }
        remember(key, {}, std::move(words));
        trigger_tables_.emplace(table_name_, key);
      }
    }
    if (!(creates("table") || creates("foreign table") || alters_table) || table_name_.empty()) return;
    if (link_depth_ >= 0) close_link();
    // A partition's bound is computed as it is made or attached.
    if (!bound_words_.empty()) {
      if (auto culprit = risky_among(bound_words_)) {
        return found_server(upper_words({first, "table"}) + " " + table_name_ + " … FOR VALUES …",
                            fmt::format("computes a partition bound {}, which {}",
                                        with(culprit->function), culprit->reason));
      }
    }
    // LIKE … INCLUDING copies the table's defaults, checks and generated
    // columns.
    if (!like_source_.empty() && own_words_.contains("including")) {
      const std::string source = unquoted(like_source_);
      if (own_words_.contains("defaults") || own_words_.contains("all")) {
        std::vector<std::pair<std::string, std::string>> copied;
        const auto [b, e] = defaults_.equal_range(source);
        for (auto k = b; k != e; ++k) copied.push_back(k->second);
        for (auto& d : copied) defaults_.emplace(table_name_, std::move(d));
      }
      const auto it = objects_.find(source);
      if (it != objects_.end() && it->second.table && source != table_name_) {
        std::set<std::string> refs = it->second.refs;
        remember(table_name_, {}, std::move(refs));
        objects_[table_name_].table = true;
      }
    }
    for (const auto& [column, words] : statement_defaults_) {
      // A default can call only what exists when it is set: one naming
      // nothing the script made (nextval, now()) runs none of its code.
      if (std::none_of(words.begin(), words.end(), [&](const std::string& w) { return objects_.contains(w); }))
        continue;
      const std::string key = "default " + table_name_ + "." + column;
      remember(key, {}, words);
      defaults_.emplace(table_name_, std::pair{column, key});
    }
    for (const auto& [references, name] : links_) {
      if (references) {
        referrers_.emplace(name, table_name_);
      } else {
        kin_.emplace(name, table_name_);
        kin_.emplace(table_name_, name);
        // ALTER TABLE p ATTACH PARTITION c names the child; the others
        // (PARTITION OF, INHERITS, INHERIT) the parent.
        if (alters_table && own_words_.contains("attach")) {
          children_.emplace(table_name_, name);
          inherited_.erase({table_name_, name});
        } else {
          children_.emplace(name, table_name_);
          // The rows an INSERT or COPY writes into a plain parent stay
          // there. (The database restored into describes its partitions
          // as children too.)
          if (inherits_ && !target_) {
            inherited_.emplace(name, table_name_);
          } else {
            inherited_.erase({name, table_name_});
          }
        }
      }
    }
    // A partition attached is checked against its bound, row by row,
    // through the parent's partition key.
    if (alters_table && own_words_.contains("attach")) {
      for (const auto& [references, name] : links_) {
        if (references || !written_tables_.contains(name)) continue;
        if (auto culprit = risky(table_name_)) {
          return found_checking("ALTER TABLE " + table_name_ + " ATTACH …", name, *culprit);
        }
      }
    }
    if (alters_table && !now_defaults_.empty()) {
      if (auto culprit = risky_among(now_defaults_)) {
        return found_server("ALTER TABLE " + table_name_ + " ADD …",
                            fmt::format("fills the column {} of the rows in {} {}, which {}",
                                        column_, table_name_, with(culprit->function), culprit->reason));
      }
    }
    // A constraint's index built over the rows runs its operator class.
    if (alters_table && written_tables_.contains(table_name_)) {
      for (const std::string& word : own_words_) {
        const auto it = objects_.find(word);
        if (it == objects_.end() || !it->second.opclass) continue;
        if (auto culprit = risky(word)) {
          return found_checking("ALTER TABLE " + table_name_ + " ADD …", table_name_, *culprit);
        }
      }
    }
    if (alters_table && (converts_ || retypes_)) {
      for (const std::string& word : own_words_) {
        const auto it = objects_.find(word);
        if (word == table_name_ || (it != objects_.end() && it->second.table)) continue;
        if (auto culprit = risky(word)) {
          return found_server("ALTER TABLE " + table_name_ + " ALTER … " + (converts_ ? "USING" : "TYPE"),
                              fmt::format("converts the rows of {} {}, which {}", table_name_,
                                          with(culprit->function), culprit->reason));
        }
      }
    }
  }

  // The relations the query of the view `view` reads (through the views it
  // reads), which a write into it writes; none where it is no view.
  std::vector<std::string> view_bases(const std::string& view) const {
    const auto top = objects_.find(view);
    if (top == objects_.end() || !top->second.view) return {};
    std::set<std::string> seen{view};
    std::vector<std::string> todo{view};
    std::vector<std::string> bases;
    while (!todo.empty() && seen.size() < kWrittenKept) {
      const auto it = objects_.find(std::exchange(todo.back(), {}));
      todo.pop_back();
      for (const std::string& ref : it->second.refs) {
        if (ref.starts_with(kWrites) || !seen.insert(ref).second) continue;
        const auto o = objects_.find(ref);
        if (o != objects_.end() && o->second.view) {
          todo.push_back(ref);
        } else {
          bases.push_back(ref);
        }
      }
    }
    return bases;
  }

  // The tables a write into `table` writes too: its partitions, parents
  // and children, and (`cascades`) the tables whose keys reference it.
  std::set<std::string> reached_tables(const std::string& table, bool cascades) const {
    // Most tables are of no family and referenced by none.
    if (!kin_.contains(table) && !(cascades && referrers_.contains(table))) return {table};
    std::set<std::string> reached{table};
    std::vector<std::string> todo{table};
    while (!todo.empty() && reached.size() < kWrittenKept) {
      const std::string at = std::move(todo.back());
      todo.pop_back();
      const auto follow = [&](const std::multimap<std::string, std::string>& links) {
        const auto [from, to] = links.equal_range(at);
        for (auto it = from; it != to; ++it) {
          if (reached.insert(it->second).second) todo.push_back(it->second);
        }
      };
      follow(kin_);
      if (cascades) follow(referrers_);
    }
    return reached;
  }

  // A partition or child of `table` (however deep) that is a foreign
  // table reaching another database or server, or reading a file of the
  // server's machine: a statement on the parent reaches it.
  std::optional<std::pair<std::string, std::string>> foreign_kin(const std::string& table) const {
    if (!kin_.contains(table)) return std::nullopt;
    for (const std::string& member : reached_tables(table, false)) {
      if (member == table) continue;
      const auto it = objects_.find(member);
      if (it != objects_.end() && (it->second.remote || it->second.server_file) && !it->second.reason.empty()) {
        return std::pair{member, it->second.reason};
      }
    }
    return std::nullopt;
  }

  // What a read of `word` (a table, or a view over tables) reaches of a
  // foreign partition or child, in the words of a refusal.
  std::optional<std::string> foreign_read(const std::string& word) const {
    if (const auto kin = foreign_kin(word)) {
      return fmt::format("{}, whose partition or child {} {}", word, kin->first, kin->second);
    }
    for (const std::string& base : view_bases(word)) {
      if (const auto kin = foreign_kin(base)) {
        return fmt::format("the view {} over {}, whose partition or child {} {}", word, base, kin->first,
                           kin->second);
      }
    }
    return std::nullopt;
  }

  // A partition or child of `table` however deep (not a parent or a
  // sibling) that is a foreign table of another database, server or a
  // file: rows written into the table may be routed into it.
  // (`routed`: reached by the rows an INSERT or COPY routes, not by an
  // inheritance's children.)
  std::optional<std::pair<std::string, std::string>> foreign_partition(const std::string& table,
                                                                       bool routed = false) const {
    if (!children_.contains(table)) return std::nullopt;
    std::set<std::string> reached{table};
    std::vector<std::string> todo{table};
    while (!todo.empty() && reached.size() < kWrittenKept) {
      const std::string at = std::move(todo.back());
      todo.pop_back();
      const auto [from, to] = children_.equal_range(at);
      for (auto it = from; it != to; ++it) {
        if (routed && inherited_.contains(*it)) continue;
        if (!reached.insert(it->second).second) continue;
        const auto o = objects_.find(it->second);
        if (o != objects_.end() && (o->second.remote || o->second.server_file) && !o->second.reason.empty()) {
          return std::pair{it->second, o->second.reason};
        }
        todo.push_back(it->second);
      }
    }
    return std::nullopt;
  }

  // Whether what the rows of `table` run is its own checks and generated
  // columns, with no operator class, type or domain among them (which no
  // check's removal leaves out).
  bool checks_only(const std::string& table) const {
    const auto it = objects_.find(table);
    if (it == objects_.end()) return false;
    return std::none_of(it->second.refs.begin(), it->second.refs.end(), [&](const std::string& ref) {
      const auto o = objects_.find(ref);
      return o != objects_.end() && (o->second.opclass || o->second.type || o->second.domain);
    });
  }

  // ALTER TABLE … DISABLE TRIGGER ALL (or USER), which a dump made with
  // --disable-triggers writes before a table's rows: its triggers fire at
  // nothing until an ENABLE TRIGGER ALL (or USER) turns them on again.
  void note_triggers_switched() {
    for (std::size_t k = 2; k + 2 < words_.size(); ++k) {
      if (words_[k + 1] != "trigger" || (words_[k + 2] != "all" && words_[k + 2] != "user")) continue;
      if (words_[k] == "disable" && triggers_off_.size() < kRefsKept && spelt_as_target(table_written_)) {
        triggers_off_.insert(table_name_);
      }
      if (words_[k] == "enable") triggers_off_.erase(table_name_);
    }
  }

  // A write into `table` by the statement at hand: the triggers and rules
  // it fires and the defaults it fills, of every table it reaches.
  // (`view_written`: the view the statement writes, through which it
  // reaches `table`.)
  void judge_write(const std::string& first, const std::string& table, const std::string& view_written = {}) {
    const std::string shown = upper_words({first}) + " … " + (view_written.empty() ? table : view_written);
    const std::string into =
        view_written.empty() ? "into " + table : "through the view " + view_written + " into " + table;
    // A DELETE, UPDATE or TRUNCATE of a parent reaches every partition; the
    // rows a COPY or INSERT routes go where their values fall, which may be
    // a foreign partition of any bound.
    if (first == "insert" || first == "copy") {
      if (const auto kin = foreign_partition(table, true)) {
        return found_server(shown,
                            fmt::format("writes rows {}, whose partition or child {} {}", into, kin->first,
                                        kin->second));
      }
    }
    if (first == "delete" || first == "update" || first == "truncate" || first == "merge") {
      if (const auto kin = foreign_kin(table)) {
        return found_server(shown,
                            fmt::format("changes the rows of {}, whose partition or child {} {}",
                                        view_written.empty() ? table : table + " through the view " + view_written,
                                        kin->first, kin->second));
      }
    }
    // A simple view over a catalogue writes the catalogue's rows.
    if (catalogue_views_.contains(table)) return found_server(upper_words({first}) + " " + table, kWritesCatalogues);
    // A view writes through to the relations its query reads (the tables
    // of views over views), with their partitions, triggers and defaults.
    for (const std::string& base : view_bases(table)) {
      judge_write(first, base, view_written.empty() ? table : view_written);
      if (done()) return;
    }
    const bool cascades = first != "insert" && first != "copy";
    const bool fills = first == "insert" || first == "copy" || first == "merge" ||
                       first == "with" || first == "prepare" || first == "explain" ||
                       own_words_.contains("default");
    const bool listed = columns_seen_ && !listed_columns_.empty() &&
                        !listed_columns_.contains("select") && !listed_columns_.contains("values");
    // The tables the write reaches: most often the table alone.
    const auto each_reached = [&](const auto& family) {
      for (const std::string& reached : family) {
        const auto [from, to] = trigger_tables_.equal_range(reached);
        const bool off = triggers_off_.contains(reached);
        for (auto trigger = from; trigger != to; ++trigger) {
          // A rule runs whatever the triggers are.
          if (off && !trigger->second.starts_with("rule ")) continue;
          if (auto culprit = risky(trigger->second)) {
            const std::string effect =
                trigger->second.starts_with("rule ") || trigger->second.starts_with("condition ")
                    ? fmt::format("runs the {}, which {}, which {}",
                                  trigger->second, calling(culprit->function), culprit->reason)
                : culprit->function == trigger->second
                    ? fmt::format("fires the trigger function {} on {}, which {}",
                                  trigger->second, reached, culprit->reason)
                    : fmt::format("fires the trigger function {} on {}, which {}, which {}",
                                  trigger->second, reached, calling(culprit->function), culprit->reason);
            return found_server(shown, effect);
          }
        }
        if (reached != table && first != "delete" && first != "truncate") {
          const auto it = objects_.find(reached);
          if (it != objects_.end() && it->second.table) {
            if (auto culprit = risky(reached)) {
              found_server(shown,
                           fmt::format("writes rows into {}, whose checks or generated columns call the "
                                       "function {}, which {}",
                                       reached, culprit->function, culprit->reason));
              if (found_ && checks_only(reached)) {
                found_->checked_table = reached;
                found_->check_function = culprit->function;
              }
              return;
            }
          }
        }
        // An archive's data names every column its table had.
        if (!fills || (first == "copy" && archive_data_)) continue;
        const auto [first_default, last_default] = defaults_.equal_range(reached);
        for (auto it = first_default; it != last_default; ++it) {
          const auto& [column, key] = it->second;
          if (listed && listed_columns_.contains(column) &&
              (first == "copy" || !own_words_.contains("default")))
            continue;
          if (auto culprit = risky(key)) {
            return found_server(
                shown,
                fmt::format("fills the column {} of {} {}, which {}", column,
                            reached, with(culprit->function), culprit->reason));
          }
        }
      }
    };
    if (!kin_.contains(table) && !(cascades && referrers_.contains(table)))
      return each_reached(std::span<const std::string>(&table, 1));
    each_reached(reached_tables(table, cascades));
  }

  // The refusal of a statement that runs a check over the rows `table`
  // already holds.
  void found_checking(std::string text, const std::string& table, const Culprit& culprit) {
    found_server(
        std::move(text),
        fmt::format("checks the rows already written into {} {}, which {}", table,
                    with(culprit.function), culprit.reason));
  }

  // A table written earlier with a column of the domain `domain`.
  std::string written_table_of_domain(const std::string& domain) const {
    for (const auto& [name, object] : objects_) {
      if (object.table && object.refs.contains(domain) && written_tables_.contains(name)) return name;
    }
    return {};
  }

  // VALIDATE CONSTRAINT runs a check added NOT VALID over the rows the
  // table, or the tables with a column of the domain, hold.
  void judge_validation(const std::string& first, bool alters_table, bool alters_domain) {
    if (!(alters_table || alters_domain) || table_name_.empty() || !own_words_.contains("validate")) return;
    const std::string table = alters_table ? (written_tables_.contains(table_name_) ? table_name_ : std::string())
                                           : written_table_of_domain(table_name_);
    if (table.empty()) return;
    if (auto culprit = risky(table_name_)) {
      found_checking(upper_words({first, words_[1]}) + " " + table_name_ + " VALIDATE …", table, *culprit);
    }
  }

  // The domain's default the statement gives it, where it calls code the
  // script made: kept, for the columns of the domain.
  bool keep_domain_default() {
    const auto fills = statement_defaults_.find(std::string());
    if (fills == statement_defaults_.end() ||
        std::none_of(fills->second.begin(), fills->second.end(),
                     [&](const std::string& w) { return objects_.contains(w); }))
      return false;
    const std::string key = "default of the domain " + table_name_;
    remember(key, {}, fills->second);
    domain_defaults_[table_name_] = key;
    return true;
  }

  // What the statement at hand has the server run of the code the
  // script made, and what it makes that a later statement may run.
  void judge_statement() {
    if (words_.empty()) return;
    const std::string first = words_.front();
    if (first == "load") return found_server("LOAD", "loads a library of code into the server");
    if (creates_function() && (language_ == "c" || language_ == "internal"))
      return judge_compiled();
    if (runs_now_) {
      judge_reach();
      if (done()) return;
    } else if (level_ > 0 && !held_reach_) {
      // A body that runs only once called keeps what it would reach for
      // the statements that call it.
      judge_reach();
      if (found_) held_reach_ = std::exchange(found_, std::nullopt);
    }
    if (level_ > 0) return;
    note_remote_relations();
    if (creates_function()) {
      std::string reason;
      if (!language_.empty() && !one_of(language_, kReadLanguages)) {
        reason = fmt::format("is written in {}, whose code no reading of the file can follow",
                             language_);
      } else if (held_reach_) {
        reason = fmt::format("runs {}, which {}", held_reach_->text, held_reach_->server_effect);
      } else if (body_dynamic_) {
        reason = std::string(kBuildsStatements);
      }
      remember(created_name_, std::move(reason));
      if (held_reach_ && !created_name_.empty()) objects_[created_name_].reaches = true;
      return judge_event_triggers(first);
    }
    const bool alters_table = words_.size() > 1 && first == "alter" && words_[1] == "table";
    const bool alters_domain = words_.size() > 1 && first == "alter" && words_[1] == "domain";
    if (creates("domain") && !table_name_.empty()) {
      // Every domain is kept: a check added later runs on the rows of the
      // tables with a column of it.
      objects_[table_name_].domain = true;
      if (!keep_domain_default()) {
        if (const auto base = domain_defaults_.find(domain_base_); base != domain_defaults_.end()) {
          const std::string key = base->second;
          domain_defaults_[table_name_] = key;
        }
      }
    }
    if (alters_domain && !table_name_.empty() && keep_domain_default()) {
      // A default given to the domain later fills the columns of it the
      // tables already have.
      const std::string key = domain_defaults_[table_name_];
      std::vector<std::string> tables;
      for (const auto& [name, object] : objects_) {
        if (object.table && object.refs.contains(table_name_)) tables.push_back(name);
      }
      for (const std::string& table : tables) defaults_.emplace(table, std::pair{"of the domain " + table_name_, key});
    }
    if (alters_table && !table_name_.empty()) note_triggers_switched();
    judge_validation(first, alters_table, alters_domain);
    if (done()) return;
    if (file_option_ && !foreign_name_.empty()) {
      remember(foreign_name_, "reads a file on the server's machine", {});
      objects_[foreign_name_].server_file = objects_[foreign_name_].foreign = true;
    }
    if ((creates("table") || alters_table || creates("domain") || alters_domain) && !region_words_.empty()) {
      remember(table_name_, {}, region_words_);
      if (creates("domain") || alters_domain) {
        objects_[table_name_].domain = true;
      } else if (!table_name_.empty()) {
        objects_[table_name_].table = true;
      }
      // A check or stored generated column added without NOT VALID is
      // computed at once over the rows the table holds.
      const bool not_valid = tail_[0] == "not" && tail_[1] == "valid";
      if (alters_table && !not_valid && written_tables_.contains(table_name_)) {
        if (auto culprit = risky_among(region_words_)) {
          return found_checking("ALTER TABLE " + table_name_ + " ADD …", table_name_, *culprit);
        }
      }
      if (alters_domain && !not_valid) {
        if (auto culprit = risky_among(region_words_)) {
          if (const std::string table = written_table_of_domain(table_name_); !table.empty()) {
            return found_checking("ALTER DOMAIN " + table_name_ + " ADD …", table, *culprit);
          }
        }
      }
      // Code that changes another database or a role runs on the rows of
      // an archive's data too, which the statements read here do not show:
      // the table is refused as it is made.
      if (!creates("domain") && !alters_domain && !(alters_table && not_valid)) {
        if (auto culprit = reaching(region_words_)) {
          return found_server(
              upper_words({first, "table"}) + " " + table_name_,
              fmt::format("checks every row written into {} {}, which {}",
                          table_name_, with(culprit->function), culprit->reason));
        }
      }
    }
    judge_roads(first);
    if (done()) return;
    if (first == "do") {
      if (!language_.empty() && language_ != "plpgsql") {
        return found_server(
            "DO LANGUAGE " + language_,
            fmt::format("runs code in {}, which no reading of the file can follow", language_));
      }
      if (body_dynamic_) {
        return found_server("DO … EXECUTE …",
                            fmt::format("runs a DO block that {}", kBuildsStatements));
      }
      if (auto culprit = risky_among(refs_)) {
        return found_server("DO", culprit->function.empty()
                                      ? fmt::format("runs a DO block that {}", culprit->reason)
                                      : fmt::format("runs a DO block that {}, which {}",
                                                    calling(culprit->function), culprit->reason));
      }
      return;
    }
    const bool about_event_trigger = [&] {
      for (std::size_t k = 0; k + 1 < words_.size(); ++k) {
        if (words_[k] == "event" && words_[k + 1] == "trigger") return true;
      }
      return false;
    }();
    if (about_event_trigger && words_.size() > 4 && first == "alter" && words_[1] == "event") {
      // A disabled event trigger fires at nothing until enabled again.
      if (words_[4] == "disable" && spelt_as_target(words_[3])) disabled_event_triggers_.insert(words_[3]);
      if (words_[4] == "enable") disabled_event_triggers_.erase(words_[3]);
    }
    if (!about_event_trigger) judge_event_triggers(first);
    if (done()) return;
    if (creates("event trigger")) {
      if (!last_called_.empty()) {
        event_triggers_.emplace_back(words_.size() > 3 ? words_[3] : std::string(), last_called_);
        if (words_.size() > 5 && event_trigger_tags_.size() < kRefsKept) {
          event_trigger_tags_[words_[3]] = {words_[5], std::move(event_tags_)};
        }
      }
      return;
    }
    if (creates("trigger")) {
      if (!on_table_.empty() && !last_called_.empty())
        trigger_tables_.emplace(on_table_, last_called_);
      // The trigger's WHEN runs on every row before its function.
      if (!on_table_.empty() && !region_words_.empty()) {
        const auto named = std::find(words_.begin(), words_.end(), "trigger");
        const std::string name = named + 1 < words_.end() ? unquoted(*(named + 1)) : std::string();
        const std::string key = "condition of the trigger " + name + " on " + on_table_;
        remember(key, {}, region_words_);
        trigger_tables_.emplace(on_table_, key);
      }
      return;
    }
    const bool with_no_data = tail_[0] == "no" && tail_[1] == "data";
    if (creates("view") || creates("materialized view")) {
      if (creates("view") && std::any_of(own_words_.begin(), own_words_.end(), [&](const std::string& w) {
            return w != view_name_ && (catalogue_name(w) || catalogue_views_.contains(w));
          })) {
        catalogue_views_.insert(view_name_);
      }
      remember(view_name_, {});
      if (creates("view") && !view_name_.empty()) objects_[view_name_].view = true;
      if (creates("view") || with_no_data) return;
    }
    if (first == "refresh") {
      for (std::size_t k = 3; k < words_.size(); ++k) {
        std::string view = words_[k];
        if (!view.empty() && view.front() == '"') view.erase(0, 1);
        if (!objects_.contains(view)) continue;
        if (auto culprit = risky(view)) {
          const auto reached = objects_.find(culprit->function);
          found_server("REFRESH MATERIALIZED VIEW " + view,
                       reached != objects_.end() && reached->second.remote
                           ? fmt::format("refreshes the materialized view {}, which reads {}, which {}", view,
                                         culprit->function, culprit->reason)
                           : fmt::format("refreshes the materialized view {}, which calls the function {}, which {}",
                                         view, culprit->function, culprit->reason));
          found_->view_data = view;
          found_->view_function = culprit->function;
          found_->view_reads_remote = reached != objects_.end() && reached->second.remote;
          return;
        }
        // Its query reads the tables it names anew, with their partitions
        // and children.
        for (const std::string& ref : objects_.at(view).refs) {
          const auto read = foreign_read(ref);
          if (!read) continue;
          found_server("REFRESH MATERIALIZED VIEW " + view,
                       fmt::format("refreshes the materialized view {}, which reads {}", view, *read));
          found_->view_data = view;
          found_->view_function = ref;
          found_->view_reads_remote = true;
          return;
        }
      }
      return;
    }
    // ANALYZE, REINDEX, VACUUM and CLUSTER compute a table's index
    // expressions and statistics over the rows it holds: each table named,
    // or every one where none is.
    if (first == "analyze" || first == "analyse" || first == "reindex" || first == "vacuum" ||
        first == "cluster") {
      bool named = false;
      const auto judge = [&](const std::string& table) {
        if (auto culprit = risky(table)) {
          found_server(
              upper_words({first}) + " " + table,
              fmt::format(
                  "computes the indexes and statistics of the rows in {}, which call the function "
                  "{}, which {}",
                  table, culprit->function, culprit->reason));
        }
      };
      for (std::size_t k = 1; k < words_.size() && !done(); ++k) {
        std::string table = unquoted(words_[k]);
        if (table == "schema" || table == "database" || table == "system") break;
        const auto it = objects_.find(table);
        if (it == objects_.end() || !it->second.table) continue;
        named = true;
        judge(table);
      }
      if (named || done()) return;
      for (const auto& [name, object] : objects_) {
        if (!object.table || !written_tables_.contains(name)) continue;
        judge(name);
        if (done()) return;
      }
      return;
    }
    // Rows written into a table run the functions of its triggers.
    const bool copies_in =
        first == "copy" && std::find(words_.begin(), words_.end(), "from") != words_.end();
    if (copies_in || first == "insert" || first == "update" || first == "delete" ||
        first == "merge" || first == "truncate") {
      for (std::size_t k = 1; k < words_.size(); ++k) {
        std::string table = words_[k];
        if (!table.empty() && table.front() == '"') table.erase(0, 1);
        if (first != "delete" && first != "truncate" && written_tables_.size() < kWrittenKept) {
          written_tables_.insert(table);
        }
        if (first == "copy" && objects_.contains(table)) {
          if (auto culprit = risky(table)) {
            found_server("COPY … " + table,
                         fmt::format("writes rows into {}, whose checks or generated columns call the "
                                     "function {}, which {}",
                                     table, culprit->function, culprit->reason));
            if (checks_only(table)) {
              found_->checked_table = table;
              found_->check_function = culprit->function;
            }
            return;
          }
        }
        judge_write(first, table);
        if (done()) return;
      }
    }
    // A write inside another statement (a WITH's INSERT, a prepared one)
    // may be into any table the statement names.
    if (nested_write_) {
      for (const std::string& table : own_words_) {
        judge_write(first, table);
        if (done()) return;
      }
    }
    if (!text_call_.empty()) {
      return found_server(text_call_ + "(…)",
                          "hands the server a statement as text, which no reading of the file "
                          "can follow");
    }
    // A prepared statement and a cursor's query run at EXECUTE and FETCH;
    // they are judged where they are made.
    const bool runs = first == "select" || first == "call" || first == "values" ||
                      first == "insert" || first == "update" || first == "delete" ||
                      first == "merge" || first == "with" || first == "table" ||
                      first == "explain" || first == "prepare" || first == "execute" || first == "declare" ||
                      (first == "copy" && !copies_in) || creates("index") || (creates("table") && table_as_) ||
                      creates("materialized view") || creates("statistics");
    if (!runs) return;
    for (const std::string& word : own_words_) {
      if (word == view_name_) continue;
      // (An INSERT's rows go where their values fall, as a COPY's.)
      if (const auto read = first == "insert" ? std::nullopt : foreign_read(word)) {
        return found_server(upper_words({first}) + " … " + word, "reads " + *read);
      }
      if (auto culprit = risky(word)) {
        const auto it = objects_.find(word);
        if (objects_.at(culprit->function).server_file) {
          return found_server(
              upper_words({first}) + " … " + (it->second.server_file ? word : word + "(…)"),
              fmt::format("reads a file on the server's machine through the foreign table {}", culprit->function));
        }
        const std::string shown = operator_char(static_cast<unsigned char>(word.front())) ? "OPERATOR(" + word + ")"
                                  : it != objects_.end() && (it->second.type || it->second.remote) ? word
                                  : it != objects_.end() && it->second.opclass ? "OPERATOR CLASS " + word
                                                                               : word + "(…)";
        return found_server(upper_words({first}) + " … " + shown, reach_effect(word, *culprit));
      }
    }
  }

  bool about_foreign_table() const {
    return words_.size() > 2 && (words_[0] == "create" || words_[0] == "alter") && words_[1] == "foreign" &&
           words_[2] == "table";
  }
  // The name of the foreign table the statement makes or changes: its
  // last word before its columns or its other clauses.
  void note_foreign_table(std::string_view bare) {
    if (!about_foreign_table()) return;
    constexpr std::string_view kAfterName[] = {"options", "server", "partition", "inherits", "add",   "alter",
                                               "drop",    "rename", "owner",     "set",      "of",    "no",
                                               "enable",  "disable", "inherit",  "validate", "cluster"};
    if (words_.size() == 3 && bare == "table") {
      foreign_open_ = true;
    } else if (foreign_open_ && (depth_ > 0 || one_of(bare, kAfterName))) {
      foreign_open_ = false;
    } else if (foreign_open_ && bare != "if" && bare != "not" && bare != "exists" && bare != "only") {
      foreign_name_ = bare;
    }
  }

  // An operator class or family made or given members: its name, and for
  // a class its type's default, the type of every column without a class
  // named.
  bool about_operator_class() const {
    return words_.size() > 2 && (words_[0] == "create" || words_[0] == "alter") && words_[1] == "operator" &&
           (words_[2] == "class" || words_[2] == "family");
  }
  void note_operator_class(std::string_view bare) {
    if (depth_ != 0 || !about_operator_class()) return;
    if (words_.size() == 3 && (bare == "class" || bare == "family")) {
      opclass_part_ = 1;
    } else if (bare == "default" || bare == "for" || bare == "using") {
      if (opclass_part_ == 1) opclass_part_ = 0;
      if (bare == "default") opclass_default_ = true;
      if (bare == "using" && opclass_part_ == 2) opclass_part_ = 0;
    } else if (bare == "type" && opclass_default_ && prev_word_ == "for") {
      opclass_part_ = 2;
    } else if (opclass_part_ == 1) {
      opclass_name_ = bare;
    } else if (opclass_part_ == 2) {
      opclass_type_ = bare;
    }
  }
  void judge_operator_class() {
    if (!about_operator_class() || opclass_name_.empty()) return;
    remember(opclass_name_, {}, own_words_);
    objects_[opclass_name_].opclass = true;
    if (opclass_default_ && !opclass_type_.empty()) {
      remember(opclass_type_, {}, {opclass_name_});
      objects_[opclass_type_].type = true;
    }
  }

  // A word of the statement at hand ends: its first words tell a SET of
  // standard_conforming_strings, and FROM STDIN a COPY's data to come.
  void end_word() {
    word_length_ = 0;
    // The buffer of a word read serves the one after next: a long word or
    // string costs no allocation each.
    std::string word = std::exchange(word_, std::move(spare_word_));
    word_.clear();
    read_word(word);
    spare_word_ = std::move(word);
  }
  void read_word(const std::string& word) {
    const bool after_unicode_name = std::exchange(unicode_name_before_, false);
    // A quoted name or a string is compared by what it holds.
    const std::string_view bare =
        !word.empty() && (word.front() == '"' || word.front() == '\'') ? std::string_view(word).substr(1) : word;
    // What may change the setting that decides how strings end.
    if (bare.find(kStandardStrings) != std::string_view::npos ||
        ((word.empty() || word.front() != '\'') && (bare == "set_config" || bare == "pg_settings"))) {
      setting_named_ = true;
    }
    // And what may change the client encoding psql reads the lines after in.
    if (bare.find("client_encoding") != std::string_view::npos ||
        ((word.empty() || word.front() != '\'') && (bare == "names" || bare == "set_config" || bare == "pg_settings"))) {
      encoding_named_ = true;
    }
    if (word.empty() || word.front() != '\'') {
      last_word_.assign(bare);
      if (names_ != nullptr && !bare.empty() && names_->size() < kNamesKept) names_->emplace(bare);
    }
    if (!word.empty() && word.front() == '"' && !after_unicode_name) {
      note_written(std::string(bare));
    } else if (!written_->empty() && !word.empty() && word.front() != '\'') {
      // A name written quoted elsewhere, here as its key.
      if (const auto kept = written_->find(std::string(bare)); kept != written_->end() && kept->second != bare)
        kept->second = kNoForm;
    }
    // plpgsql's block words stand before a statement of a body.
    if (level_ > 0 && depth_ == 0 &&
        (word == "begin" || word == "then" || word == "else" || word == "loop" || word == "declare")) {
      words_.clear();
      after_from_ = after_direction_ = alter_system_ = false;
      forget_statement();
      return;
    }
    if (depth_ == 0) {
      if (words_.empty()) {
        statement_line_ = line_;
        // The statement's text starts at its first word, past the comments
        // before it; the byte that ended the word is the last one kept.
        if (level_ == 0 && !word.empty() && word.front() != '\'' && word.front() != '"') {
          statement_text_ = word;
          statement_text_ += last_text_byte_;
          statement_cut_ = false;
        }
      }
      if (words_.size() < 8) words_.push_back(word);
      if (words_.size() == 2 && words_[0] == "alter" && words_[1] == "system") alter_system_ = true;
      if (!words_.empty() && words_.front() == "copy") {
        copy_stdin_ = copy_stdin_ || (after_from_ && word == "stdin");
        if (after_direction_ && word == "program") {
          return found_or_held(after_from_ ? "COPY … FROM PROGRAM" : "COPY … TO PROGRAM", kRunsProgram, true);
        }
        // pg_dump's COPY reads its data from the script; one with a file
        // name has the server open that file on its own machine.
        if (after_direction_ && word.starts_with('\'')) {
          return found_or_held(after_from_ ? "COPY … FROM a file" : "COPY … TO a file",
                               after_from_ ? "reads a file on the server's machine"
                                           : "writes a file on the server's machine");
        }
        // E'...' and U&'...' are strings too.
        if (!(after_direction_ && (word == "e" || word == "u"))) {
          after_from_ = word == "from";
          after_direction_ = after_from_ || word == "to";
        }
      }
    }
    if (options_ && !word.empty() && word.front() != '\'' && bare == "program") {
      return found_server("OPTIONS (program …)", kRunsProgram, true);
    }
    // A foreign table of a file reads the server's file once read.
    if (options_ && !word.empty() && word.front() != '\'' && bare == "filename" && about_foreign_table()) {
      file_option_ = true;
    }
    // A Unicode string's own escape character: what it spells is not read.
    if (!word.empty() && word.front() != '\'' && bare == "uescape") {
      // A name spelt so is not read here: no dump spells one so, and the
      // name it is may be any.
      if (after_unicode_name) {
        return found_server("UESCAPE",
                            "spells a name with an escape character of its own, which the restore "
                            "does not read");
      }
      (level_ > 0 ? dynamic_ : body_dynamic_) = true;
    }
    note_word(word, bare);
    // Shown only once found: most words are none of these.
    const auto shown = [&] { return alter_system_ ? "ALTER SYSTEM SET " + std::string(bare) : std::string(bare); };
    if (one_of(bare, kCommandSettings)) return found_server(shown(), "sets a command for the server to run");
    if (one_of(bare, kLibrarySettings)) return found_server(shown(), "has the server load a library of code");
  }

  // The variable given a statement: known when what it was given is read
  // as it stands, unknown (and the code built as it runs where an EXECUTE
  // of it came first) otherwise.
  void end_assignment() {
    if (assigned_.empty()) return;
    const std::string name = unquoted(std::exchange(assigned_, std::string()));
    if (exec_ == Exec::format_open || exec_ == Exec::format_template || exec_ == Exec::in_literal) dynamic_ = true;
    exec_ = Exec::none;
    if (dynamic_ && !dynamic_before_) {
      dynamic_ = executed_.contains(name);
      known_statements_.erase(name);
    } else if (known_statements_.size() < kRefsKept) {
      known_statements_.insert(name);
    }
  }

  void end_statement() {
    if (level_ > 0) end_assignment();
    if (alter_system_) return found_server("ALTER SYSTEM", "changes the server's configuration");
    judge_statement();
    if (target_ && level_ == 0) keep_target_finding();
    if (done()) return;
    if (level_ == 0 && !words_.empty() && words_.front() == "drop") forget_dropped();
    if (level_ == 0) follow_rename();
    forget_statement();
    options_ = false;
    last_word_.clear();
    calls_.clear();
    if (copy_stdin_ && level_ == 0) ++pending_copies_;
    std::size_t at = 0;
    auto next = [&](std::initializer_list<std::string_view> any) {
      for (const auto w : any) {
        if (at < words_.size() && words_[at] == w) {
          ++at;
          return true;
        }
      }
      return false;
    };
    if (level_ == 0) judge_setting(next);
    words_.clear();
    after_from_ = false;
    after_direction_ = false;
    copy_stdin_ = false;
    select_into_ = false;
  }

  // A statement that may change standard_conforming_strings: psql reads
  // the lines after it as the server then does. A change of unknown value
  // is taken as this reading's choice; a ROLLBACK may take back any.
  template <typename Next>
  void judge_setting(Next& next) {
    const bool named = std::exchange(setting_named_, false);
    const bool encoding_named = std::exchange(encoding_named_, false);
    const bool cut = std::exchange(statement_cut_, false);
    const std::string text = std::exchange(statement_text_, std::string());
    SettingChange change = SettingChange::none;
    SettingValue encoding;
    if (words_.size() == 2 && words_[1] == "all" && (words_[0] == "discard" || words_[0] == "reset")) {
      change = SettingChange::session;
      encoding.kind = SettingValue::Kind::session;
    } else if (next({"rollback", "abort"})) {
      if (setting_changed_) change = SettingChange::unsure;
      if (encoding_changed_) encoding.kind = SettingValue::Kind::unsure;
    } else {
      if (named) change = cut ? SettingChange::unsure : setting_change(text);
      // A COMMENT, or a function or procedure made, changes nothing as it
      // runs: its text naming the client encoding is none of the session's.
      const bool makes_code =
          !words_.empty() &&
          (words_[0] == "comment" ||
           (words_[0] == "create" &&
            std::any_of(words_.begin() + 1, words_.begin() + std::min<std::size_t>(words_.size(), 4),
                        [](const std::string& w) { return w == "function" || w == "procedure"; })));
      if (encoding_named && !makes_code) {
        encoding = cut ? SettingValue{SettingValue::Kind::unsure, {}} : setting_value(text, "client_encoding");
      }
    }
    judge_encoding(encoding);
    switch (change) {
      case SettingChange::none: return;
      case SettingChange::on: pending_standard_ = true; break;
      case SettingChange::off: pending_standard_ = false; break;
      case SettingChange::session: pending_standard_ = session_standard_; break;
      case SettingChange::unsure:
        pending_standard_ = unsure_standard_;
        setting_unsure_ = true;
        break;
    }
    setting_changed_ = true;
  }
  // psql reads the lines after a change of the client encoding in the new
  // one (the session's own, ours, after a RESET): only the families whose
  // later bytes may read as ASCII matter.
  void judge_encoding(const SettingValue& change) {
    switch (change.kind) {
      case SettingValue::Kind::none: return;
      case SettingValue::Kind::value: pending_multibyte_ = multibyte_of(change.value); break;
      case SettingValue::Kind::session: pending_multibyte_ = Multibyte::none; break;
      case SettingValue::Kind::unsure:
        pending_multibyte_ = unsure_multibyte_;
        encoding_unsure_ = true;
        break;
    }
    encoding_changed_ = true;
  }
  // The text of the statement at hand, as far as a setting's is read.
  void keep_statement_text(std::string_view piece) {
    if (!piece.empty()) last_text_byte_ = piece.back();
    if (statement_cut_) return;
    if (statement_text_.size() + piece.size() > kSettingTextKept) {
      statement_cut_ = true;
      return;
    }
    statement_text_.append(piece);
  }

  // What a function the target holds would do once called is its own;
  // anything else found there runs nowhere.
  void keep_target_finding() {
    if (!found_) return;
    if (creates_function() && !created_name_.empty()) {
      remember(created_name_, fmt::format("runs {}, which {}", found_->text, found_->server_effect), {});
      objects_[created_name_].reaches = true;
    }
    found_.reset();
  }

  // A table of the target dropped by its schema and name takes its
  // triggers, rules, defaults and kin with it.
  void forget_dropped() {
    // An event trigger dropped fires no more.
    if (words_.size() > 3 && words_[1] == "event" && words_[2] == "trigger") {
      std::size_t at = 3;
      while (at < words_.size() && (words_[at] == "if" || words_[at] == "exists")) ++at;
      if (at < words_.size() && spelt_as_target(words_[at])) {
        const std::string name = unquoted(words_[at]);
        std::erase_if(event_triggers_, [&](const auto& t) { return unquoted(t.first) == name; });
      }
      return;
    }
    if (target_tables_.empty() || words_.size() < 4 || words_[1] != "table") return;
    std::size_t at = 2;
    while (at < words_.size() && (words_[at] == "if" || words_[at] == "exists")) ++at;
    if (at + 2 != words_.size() && !(at + 3 == words_.size() && (words_[at + 2] == "cascade" ||
                                                                   words_[at + 2] == "restrict")))
      return;
    if (!spelt_as_target(words_[at]) || !spelt_as_target(words_[at + 1])) return;
    const auto it = target_tables_.find(unquoted(words_[at]) + "." + unquoted(words_[at + 1]));
    if (it == target_tables_.end()) return;
    const std::string table = it->second;
    const auto drop_pairs = [&](auto& kept, const auto& held, const std::string& key) {
      const auto [from, to] = held.equal_range(key);
      for (auto h = from; h != to; ++h) {
        const auto [first, last] = kept.equal_range(key);
        for (auto k = first; k != last; ++k) {
          if (k->second == h->second) {
            kept.erase(k);
            break;
          }
        }
      }
    };
    drop_pairs(trigger_tables_, target_triggers_, table);
    drop_pairs(defaults_, target_defaults_, table);
    const auto [from, to] = target_kin_.equal_range(table);
    for (auto k = from; k != to; ++k) {
      std::multimap<std::string, std::string> one{{k->second, table}};
      drop_pairs(kin_, one, k->second);
    }
    drop_pairs(kin_, target_kin_, table);
    drop_pairs(children_, target_children_, table);
    for (const auto& [parent, child] : target_children_) {
      if (child != table) continue;
      std::multimap<std::string, std::string> one{{parent, table}};
      drop_pairs(children_, one, parent);
    }
    target_tables_.erase(it);
  }

  // The bytes of a word kept to compare it.
  static constexpr std::size_t kWordKept = 40;
  std::string spare_word_;

  // The code of a body: EXECUTE read (`after_word`), then its string.
  enum class Exec {
    none,
    after_word,
    in_literal,
    after_literal,
    // EXECUTE format( read, its template string, what follows it.
    format_open,
    format_template,
    format_in,
    format_after,
    format_args,
    format_arg_in,
    format_called,
    // EXECUTE 'text' || …: the bars, what follows them, a word there, a
    // quote function's call and its arguments, what follows them.
    join_bar,
    join_operand,
    join_word,
    join_call,
    join_args,
    join_after
  };
  std::string template_;
  int format_depth_ = 0;
  // format()'s arguments read so far: each a constant (a string as it
  // stands, a number, NULL) or a value known only as the code runs.
  enum class Arg { none, text, number, word, null, run_time };
  struct FormatArg {
    Arg kind = Arg::run_time;
    std::string text;
  };
  std::vector<FormatArg> format_args_;
  static constexpr std::size_t kFormatArgsKept = 256;
  Arg format_kind_ = Arg::none;
  std::string format_arg_;
  // The statement an EXECUTE of joined strings spells so far; whether the
  // quote function at hand quotes a value (else a name); whether a string
  // was joined to the first.
  std::string joined_text_;
  bool join_value_ = false;
  bool joined_seen_ = false;
  static constexpr std::size_t kTemplateKept = 4096;
  Exec exec_ = Exec::none;
  // This body builds statements as it runs; at the top, one of the bodies
  // of the statement at hand does.
  bool dynamic_ = false;
  bool body_dynamic_ = false;
  // The names a body reads (at the top: those the statement's bodies
  // read), and the statement's own words at the top.
  std::set<std::string> refs_;
  std::set<std::string> own_words_;
  // The code at hand runs during the restore, not only once called.
  bool runs_now_ = true;
  std::string database_;
  bool check_database_ = false;
  // What the statement at hand's words told so far.
  std::string prev_word_;
  std::string language_;
  bool capturing_ = false;
  std::string literal_;
  std::optional<std::string> as_string_;
  std::optional<std::string> as_symbol_;
  bool symbol_next_ = false;
  std::string created_name_;
  std::string view_name_;
  bool view_open_ = false;
  std::string last_called_;
  std::string on_table_;
  bool on_open_ = false;
  std::string db_named_;
  bool db_next_ = false;
  bool has_on_ = false;
  bool table_as_ = false;
  std::array<std::string, 2> tail_;
  std::string reach_call_;
  std::string text_call_;
  // A write read (`write_verb_`, after `write_prev_`) whose target may be
  // a catalogue, and the catalogue it wrote; a function acting on other
  // sessions or the server.
  std::string write_verb_;
  std::string write_prev_;
  // The statement is a SELECT … INTO, which makes a table.
  bool select_into_ = false;
  // The tables whose triggers the script turned off.
  std::set<std::string> triggers_off_;
  int write_words_ = 0;
  std::string catalogue_schema_;
  std::string catalogue_write_;
  std::string server_action_;
  // In code run only once called, the first statement that reaches past
  // the database restored into; at the top, that of the statement's bodies.
  std::optional<ScriptCommand> held_reach_;
  // A foreign server's option read last, the one that names a host or
  // another database, and whether the server is postgres_fdw's.
  std::string option_name_;
  std::string server_reach_;
  // A foreign table the statement makes, and its server; the script's
  // foreign servers that connect elsewhere, with why.
  std::string foreign_name_;
  std::string foreign_server_;
  bool foreign_open_ = false;
  bool foreign_server_next_ = false;
  std::map<std::string, std::string> remote_servers_;
  bool postgres_fdw_ = false;
  // The table or domain the statement makes or changes, and the words of
  // its checks and generated columns (a region opened at `region_depth_`).
  std::string table_name_;
  std::string table_written_;
  bool table_open_ = false;
  std::set<std::string> region_words_;
  bool region_next_ = false;
  int region_depth_ = -1;
  // The functions and views the script made, each with why running it
  // may do what no reading tells (empty: nothing) and the names it reads;
  // the tables whose triggers run a function; the event triggers.
  struct Object {
    std::string reason;
    std::set<std::string> refs;
    bool domain = false;
    // A type whose values run code: its input and output, its casts.
    bool type = false;
    // A table's checks and generated columns run on the rows written into
    // it, never when a view or function reads it.
    bool table = false;
    // A function that changes another database or a role once run.
    bool reaches = false;
    // An operator class or family: its support functions run where an
    // index, a partition key or the server's statistics use it.
    bool opclass = false;
    // A foreign table that reads a file of the server's machine.
    bool server_file = false;
    // A foreign server, a foreign table or a view that connects to another
    // database or server where it is read.
    bool remote = false;
    // A view: a write into it writes the relations its query reads.
    bool view = false;
    // A foreign server; a foreign table.
    bool server = false;
    bool foreign = false;
  };
  std::map<std::string, Object> objects_;
  std::multimap<std::string, std::string> trigger_tables_;
  // The names that may be tables the script wrote rows into.
  std::set<std::string> written_tables_;
  // The views that read a system catalogue.
  std::set<std::string> catalogue_views_;
  std::vector<std::pair<std::string, std::string>> event_triggers_;
  std::set<std::string> disabled_event_triggers_;
  // Of each event trigger by name: its event and the tags of its WHEN TAG.
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> event_trigger_tags_;
  std::vector<std::string> event_tags_;
  // Each table's columns with a default (and the default's object), the
  // tables of one family (partitions, parents, children) both ways, and
  // the tables whose keys reference each table.
  std::multimap<std::string, std::pair<std::string, std::string>> defaults_;
  // The domains with a default that calls code, and the default's object.
  std::map<std::string, std::string> domain_defaults_;
  std::multimap<std::string, std::string> kin_;
  // Each table's partitions and children, by the parent.
  std::multimap<std::string, std::string> children_;
  std::multimap<std::string, std::string> referrers_;
  // Reading what the database restored into holds; the names of its
  // objects read so; its tables by schema and name, with the roads into
  // code they had before the script, which a DROP of the table ends.
  bool target_ = false;
  bool archive_data_ = false;
  std::set<std::string> target_names_;
  std::map<std::string, std::string> target_tables_;
  std::multimap<std::string, std::string> target_triggers_;
  std::multimap<std::string, std::pair<std::string, std::string>> target_defaults_;
  std::multimap<std::string, std::string> target_kin_;
  std::multimap<std::string, std::string> target_children_;
  // Where the names the script uses go, if anywhere.
  std::set<std::string>* names_ = nullptr;
  static constexpr std::size_t kNamesKept = 1u << 16;
  // The statement at hand: an operator's symbol being read; its columns'
  // defaults (the one open from `default_depth_`, computed at once for
  // `default_now_`); its column at hand; the tables it links to; a
  // cast's types; a rule's name and event; a write inside it; an INSERT's
  // or COPY's column list.
  std::string symbol_;
  int default_depth_ = -1;
  bool default_now_ = false;
  std::map<std::string, std::set<std::string>> statement_defaults_;
  std::set<std::string> now_defaults_;
  std::string column_;
  bool column_next_ = false;
  bool converts_ = false;
  bool retypes_ = false;
  int link_depth_ = -1;
  bool link_references_ = false;
  std::string link_part_;
  std::vector<std::pair<bool, std::string>> links_;
  // The statement's parents are an inheritance's, not a partitioning's.
  bool inherits_ = false;
  // Parent and child of the file's inheritances, of the pairs in children_.
  std::set<std::pair<std::string, std::string>> inherited_;
  bool cast_as_ = false;
  std::string cast_source_;
  std::string cast_target_;
  std::string rule_name_;
  std::string rule_event_;
  // An operator class's or family's name, and the type it is the default
  // of (`opclass_part_`: 1 while its name, 2 while its type is read).
  std::string opclass_name_;
  std::string opclass_type_;
  // Whether the foreign table's statement gives it a file.
  bool file_option_ = false;
  int opclass_part_ = 0;
  bool opclass_default_ = false;
  bool nested_write_ = false;
  // A domain's base type; an object renamed (its name, its new name, how
  // far RENAME TO was read, the last word at the top); a partition bound's
  // words; a LIKE's table.
  std::string domain_base_;
  bool domain_base_open_ = false;
  // A range type made, and its multirange's name where the statement
  // gives one.
  bool range_type_ = false;
  bool multirange_open_ = false;
  std::string multirange_name_;
  std::string rename_from_;
  std::string rename_to_;
  int rename_state_ = 0;
  std::string depth0_word_;
  bool bound_open_ = false;
  std::set<std::string> bound_words_;
  std::string like_source_;
  bool like_next_ = false;
  bool columns_seen_ = false;
  bool columns_reading_ = false;
  std::set<std::string> listed_columns_;
  std::size_t refs_kept_ = 0;
  static constexpr std::size_t kRefsKept = 4096;
  static constexpr std::size_t kAllRefsKept = 1u << 20;
  static constexpr std::size_t kWrittenKept = 1u << 16;

  int level_ = 0;
  // The names written quoted in a form the server keeps apart from the
  // folded one each key is ("M Odd" for m odd), as the server prints
  // them; shared with the scanners of bodies and strings.
  std::shared_ptr<std::map<std::string, std::string>> written_ = std::make_shared<std::map<std::string, std::string>>();
  static constexpr std::size_t kWrittenNamesKept = 4096;
  // The quoted name at hand as written, and whether it is a U&"…" one
  // (whose escapes it shows undecoded).
  std::string raw_name_;
  bool raw_unicode_ = false;
  // The form each quoted name of the statement at hand is written in,
  // by its key; the forms the target writes its tables, schemas and
  // event triggers in (two of one key: it holds both).
  std::map<std::string, std::string> statement_forms_;
  std::map<std::string, std::set<std::string>> target_forms_;
  static constexpr std::string_view kNoForm = "\x01";
  // The scanner of the string or body at hand, or of the string just
  // ended while a || may join another to it (`joined_`, `bars_` of it read).
  std::unique_ptr<PsqlScanner> body_;
  bool joined_ = false;
  int bars_ = 0;
  // The word before, while only blank space followed it: a name called
  // where a parenthesis comes.
  std::string last_word_;
  // The statement at hand is an ALTER SYSTEM, or has an OPTIONS list.
  bool alter_system_ = false;
  bool options_ = false;
  // For each parenthesis open (the first 64), whether it opened a call.
  std::vector<bool> calls_;

  State state_ = State::normal;
  std::uint64_t line_ = 1;
  std::optional<ScriptCommand> found_;
  bool too_long_ = false;
  bool skip_line_ = false;
  // The command found, from its backslash.
  std::uint64_t command_line_ = 0;
  std::string command_;
  // A '-' or '/' just read, which a second character makes a comment.
  char mark_ = 0;
  int comment_depth_ = 0;
  char comment_mark_ = 0;
  bool std_strings_ = true;
  // What the database's sessions start with, which RESET goes back to.
  bool session_standard_ = true;
  std::optional<bool> pending_standard_;
  // A statement or body at hand names what may change the setting; the
  // text of the statement at hand (cut: too long to read a setting of).
  bool setting_named_ = false;
  bool encoding_named_ = false;
  std::string statement_text_;
  bool statement_cut_ = false;
  char last_text_byte_ = ' ';
  static constexpr std::size_t kSettingTextKept = 512;
  // This reading's value for a change it cannot read, whether one came,
  // and whether any change came that a ROLLBACK could take back.
  bool unsure_standard_ = true;
  bool setting_unsure_ = false;
  bool setting_changed_ = false;
  // The client encoding's family psql reads the lines in, from the next
  // line on, the one taken for a change of unknown value, whether one came
  // or any change that a ROLLBACK could take back; the later bytes of the
  // character at hand still to come (GB18030: its second, which tells).
  Multibyte multibyte_ = Multibyte::none;
  std::optional<Multibyte> pending_multibyte_;
  Multibyte unsure_multibyte_ = Multibyte::none;
  bool encoding_unsure_ = false;
  bool encoding_changed_ = false;
  int trail_ = 0;
  bool gb_second_ = false;
  // A backslash escapes in the string at hand; it is a Unicode one
  // (U&'...'), whose escapes are \XXXX and \+XXXXXX; the escape read so
  // far; the blank space after a string read so far.
  bool escapes_ = false;
  bool unicode_ = false;
  bool code_literal_ = false;
  // In a body: a ':' just read; the variable being given a value, and
  // whether the body built statements before; the variables holding a
  // statement read as it stands, and those an EXECUTE ran.
  bool colon_ = false;
  bool variable_operand_ = false;
  std::string assigned_;
  bool dynamic_before_ = false;
  std::set<std::string> known_statements_;
  std::set<std::string> executed_;
  bool uamp_armed_ = false;
  // The word u was read, and & after it: a prefix if a quote comes next.
  bool uamp_pending_ = false;
  // The quoted name read is spelt U&"…"; the word before is such a name.
  bool unicode_name_ = false;
  bool unicode_name_before_ = false;
  std::string look_;
  char code_kind_ = 0;
  std::uint32_t code_ = 0;
  int code_digits_ = 0;
  bool gap_newline_ = false;
  bool gap_dash_ = false;
  bool gap_comment_ = false;
  std::string tag_;
  std::size_t matched_ = 0;
  // The word at hand: its length, its first byte and its first bytes.
  std::size_t word_length_ = 0;
  char first_ = 0;
  std::string word_;
  bool number_ = false;
  bool after_number_ = false;
  int depth_ = 0;
  std::vector<std::string> words_;
  bool after_from_ = false;
  // The word before was a COPY's TO or FROM.
  bool after_direction_ = false;
  // The line of the statement at hand's first word.
  std::uint64_t statement_line_ = 0;
  bool copy_stdin_ = false;
  int pending_copies_ = 0;
  int copy_blocks_ = 0;
  std::string copy_head_;
  std::uint64_t copy_length_ = 0;
};

}  // namespace

namespace {

// Feeds the script at `path` to `scanner`, as psql reads it.
Result<void> feed_psql_script(PsqlScanner& scanner, const std::string& path, std::size_t piece_bytes) {
  Result<UserFileHandle> file = open_user_file_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  PsqlDumpPairFilter pair;
  std::string passed;
  std::vector<char> chunk(std::clamp<std::size_t>(piece_bytes, 1, 64 * 1024));
  while (!scanner.done()) {
    const ssize_t n = ::read(file->fd(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(AppError::storage(
          fmt::format("Cannot read {}: {}", url::utf8_with_replacement(path), std::strerror(errno))));
    }
    passed.clear();
    if (n == 0) {
      pair.finish(passed);
      scanner.feed(passed);
      break;
    }
    pair.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), passed);
    scanner.feed(passed);
  }
  if (scanner.too_long()) {
    return std::unexpected(too_long_to_check(scanner.line(), path));
  }
  return {};
}

}  // namespace

namespace {

// The scanner of a restore into `database`, having read what it holds.
void start_scanner(PsqlScanner& scanner, std::string_view database, const TargetObjects* target,
                   std::set<std::string>* names) {
  scanner.restore_into(database);
  if (target != nullptr && !target->definitions.empty()) scanner.read_target(*target);
  scanner.collect_names(names);
}

std::optional<ScriptCommand> scanner_found(const PsqlScanner& scanner) {
  std::optional<ScriptCommand> found = scanner.found();
  if (found) {
    found->target_object = scanner.as_written(scanner.target_named(*found));
    // Matched by their keys, shown as written.
    for (std::string* shown : {&found->text, &found->server_effect, &found->view_data, &found->view_function,
                               &found->checked_table, &found->check_function, &found->event_trigger}) {
      *shown = scanner.as_written(*shown);
    }
  }
  return found;
}

}  // namespace

Result<std::optional<ScriptCommand>> find_psql_command(const std::string& path,
                                                       std::size_t piece_bytes,
                                                       std::string_view database,
                                                       const TargetObjects* target,
                                                       std::set<std::string>* names,
                                                       ServerBackslash backslash) {
  // A reading of the script, and whether it met a change of the setting
  // or of the client encoding whose value only the run tells.
  struct Unsure {
    bool setting = false;
    bool encoding = false;
  };
  const auto read = [&](bool standard_strings, bool unsure_as, Multibyte encoding_as,
                        std::set<std::string>* collected, Unsure* unsure) -> Result<std::optional<ScriptCommand>> {
    PsqlScanner scanner;
    start_scanner(scanner, database, target, collected);
    scanner.start_standard_strings(standard_strings);
    scanner.read_unsure_setting_as(unsure_as);
    scanner.read_unsure_encoding_as(encoding_as);
    if (auto fed = feed_psql_script(scanner, path, piece_bytes); !fed) return std::unexpected(std::move(fed.error()));
    if (!scanner.done()) scanner.finish();
    *unsure = Unsure{scanner.setting_unsure(), scanner.encoding_unsure()};
    return scanner_found(scanner);
  };
  // Read each way the session may start, each way a change the check
  // cannot read may go, and, where the script changes the client encoding
  // so, in each family whose characters may hide ASCII: the earliest
  // finding is the one psql would meet.
  std::vector<bool> starts;
  if (backslash != ServerBackslash::escapes) starts.push_back(true);
  if (backslash != ServerBackslash::plain) starts.push_back(false);
  std::vector<Multibyte> encodings{Multibyte::none};
  std::optional<ScriptCommand> earliest;
  for (std::size_t e = 0; e < encodings.size(); ++e) {
    for (const bool start : starts) {
      for (const bool unsure_as : {start, !start}) {
        Unsure unsure;
        Result<std::optional<ScriptCommand>> found = read(start, unsure_as, encodings[e], names, &unsure);
        if (!found) return found;
        if (*found && (!earliest || (*found)->line < earliest->line)) earliest = std::move(*found);
        if (unsure.encoding && encodings.size() == 1) {
          encodings.insert(encodings.end(),
                           {Multibyte::sjis, Multibyte::double_byte, Multibyte::gb18030, Multibyte::johab});
        }
        if (!unsure.setting) break;
      }
    }
  }
  return earliest;
}

std::set<std::string> psql_text_names(std::string_view sql) {
  std::set<std::string> names;
  PsqlScanner scanner;
  scanner.collect_names(&names);
  // What it would find is of no matter here.
  scanner.read_names(sql);
  return names;
}

Result<std::optional<ScriptCommand>> find_psql_archive_command(const std::string& before_data,
                                                               const ScriptPieces& data,
                                                               const std::string& after_data,
                                                               std::string_view database,
                                                               const TargetObjects* target,
                                                               std::set<std::string>* names) {
  PsqlScanner scanner;
  start_scanner(scanner, database, target, names);
  if (auto fed = feed_psql_script(scanner, before_data, 64 * 1024); !fed) {
    return std::unexpected(std::move(fed.error()));
  }
  if (!scanner.done()) {
    PsqlDumpPairFilter pair;
    std::string passed;
    const auto take = [&](std::string_view piece) {
      if (scanner.done()) return false;
      passed.clear();
      pair.feed(piece, passed);
      scanner.feed_archive_data(passed);
      return !scanner.done();
    };
    if (auto fed = data(take); !fed) return std::unexpected(std::move(fed.error()));
    if (!scanner.done()) {
      passed.clear();
      pair.finish(passed);
      scanner.feed_archive_data(passed);
    }
    if (scanner.too_long()) return std::unexpected(too_long_to_check(scanner.line(), before_data));
  }
  if (!scanner.done()) {
    if (auto fed = feed_psql_script(scanner, after_data, 64 * 1024); !fed) {
      return std::unexpected(std::move(fed.error()));
    }
  }
  if (!scanner.done()) scanner.finish();
  return scanner_found(scanner);
}

ScriptServer script_server(std::string_view version_text) {
  ScriptServer out;
  const std::string lowered = lower(version_text);
  out.mariadb = lowered.find("mariadb") != std::string::npos;
  // An older MariaDB puts 5.5.5- before its own version, for old clients.
  // A session names its server before the numbers ("MariaDB 10.11.6").
  while (!version_text.empty() && !digit(static_cast<unsigned char>(version_text[0]))) version_text.remove_prefix(1);
  if (out.mariadb && version_text.starts_with("5.5.5-")) version_text.remove_prefix(6);
  std::uint32_t parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (std::size_t part = 0; part < 3; ++part) {
    const std::size_t from = i;
    while (i < version_text.size() && digit(static_cast<unsigned char>(version_text[i])) && parts[part] < 100000) {
      parts[part] = parts[part] * 10 + static_cast<std::uint32_t>(version_text[i] - '0');
      ++i;
    }
    if (i == from) {
      if (part == 0) return ScriptServer{0, out.mariadb};
      break;
    }
    if (i >= version_text.size() || version_text[i] != '.') break;
    ++i;
  }
  if (parts[1] > 99 || parts[2] > 99) return ScriptServer{0, out.mariadb};
  out.version = parts[0] * 10000 + parts[1] * 100 + parts[2];
  return out;
}

namespace {

// The findings of a script whose changes of the client character set of
// unknown value are taken as `unsure_as`; whether it made one.
Result<ScriptFindings> script_findings_as(const std::string& path, std::string_view database,
                                          std::size_t piece_bytes, const ScriptServer& server,
                                          const ClientReading& client, MysqlCharset unsure_as, bool* unsure) {
  // A server whose sessions start without backslash escapes keeps its
  // client reading so until the script changes sql_mode: such a script is
  // read as the server starts only where it cannot have changed the mode
  // yet, and again once its last change may have given the server's own
  // mode back (a dump's SQL_MODE=@OLD_SQL_MODE). A script that names no
  // sql_mode is read as the server starts, and both ways when that is not
  // known.
  std::optional<ModeLines> mode_lines;
  if (server.backslash != ServerBackslash::escapes) {
    Result<std::optional<ModeLines>> named = sql_mode_lines(path);
    if (!named) return std::unexpected(std::move(named.error()));
    mode_lines = *named;
  }
  const bool escapes_first = server.backslash != ServerBackslash::plain || mode_lines;
  Result<ScriptScan> scanned =
      scan_script(path, piece_bytes, escapes_first, database, server, {}, unsure_as, client);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  *unsure = scanned->charset_unsure;
  if (scanned->local) return ScriptFindings{scanned->local, std::nullopt};
  if (scanned->error && !scanned->first) return std::unexpected(std::move(*scanned->error));
  std::optional<ScriptCommand> other = std::move(scanned->other_database);
  std::optional<ScriptCommand> statement = std::move(scanned->statement);
  // Read both ways, the script hides nothing that either reading sees:
  // which one the client follows is known only as it runs.
  const auto read_plain = [&](const ScriptSpan& span, bool whole) -> Result<std::optional<ScriptFindings>> {
    Result<ScriptScan> plain = scan_script(path, piece_bytes, false, database, server, span, unsure_as, client);
    if (!plain) return std::unexpected(std::move(plain.error()));
    if (plain->local) return ScriptFindings{plain->local, std::nullopt};
    if (plain->error && !scanned->first && !plain->first) return std::unexpected(std::move(*plain->error));
    if (plain->first && (!scanned->first || plain->first->line < scanned->first->line)) {
      scanned->first = std::move(plain->first);
    }
    if (!other) other = std::move(plain->other_database);
    // The statements' own lines and offsets count from the span's start:
    // only a reading of the whole script gives them.
    if (!whole) return std::nullopt;
    if (!statement) statement = std::move(plain->statement);
    for (ScriptCommand& off : plain->events_off) {
      const auto same = [&](const ScriptCommand& made) { return made.event_off->offset == off.event_off->offset; };
      if (std::none_of(scanned->events_off.begin(), scanned->events_off.end(), same)) {
        scanned->events_off.push_back(std::move(off));
      }
    }
    return std::nullopt;
  };
  std::vector<std::pair<ScriptSpan, bool>> plain_spans;
  if (escapes_first && (scanned->may_turn_off_backslash_escapes ||
                        (server.backslash == ServerBackslash::unknown && !mode_lines))) {
    plain_spans.emplace_back(ScriptSpan{}, true);
  } else if (mode_lines) {
    plain_spans.emplace_back(mode_lines->before_first, false);
    // From where the script gives the server's mode back between its own
    // changes, which takes in what follows its last.
    if (const auto& from = scanned->start_mode_from) {
      plain_spans.emplace_back(ScriptSpan{from->first, std::numeric_limits<std::uint64_t>::max(), from->second}, false);
    } else {
      plain_spans.emplace_back(mode_lines->after_last, false);
    }
  }
  for (const auto& [span, whole] : plain_spans) {
    Result<std::optional<ScriptFindings>> local = read_plain(span, whole);
    if (!local) return std::unexpected(std::move(local.error()));
    if (*local) return std::move(**local);
  }
  return ScriptFindings{scanned->first, std::move(other), std::move(statement), std::move(scanned->events_off),
                        scanned->objects_made};
}

}  // namespace

std::string mysql_dump_charset(const std::string& path) {
  Result<UserFileHandle> file = open_user_file_for_reading(path);
  if (!file) return {};
  // A dump sets its names within its first lines, after its comments and
  // the SET lines that save the session's settings.
  std::string head(16 * 1024, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(file->fd(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const bool cut = got == head.size();
  head.resize(got);
  return mysql_dump_charset_in(head, cut);
}

std::string mysql_dump_charset_in(std::string_view head, bool cut) {
  const auto trimmed = [](std::string_view text) {
    while (!text.empty() && blank_char(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    return without_trailing_blanks(text);
  };
  const auto starts_with_word = [](std::string_view text, std::string_view upper) {
    return text.size() >= upper.size() && sql_text::iequals(text.substr(0, upper.size()), upper);
  };
  std::string_view rest(head);
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    // A line the read cut may name the set only in part.
    if (newline == std::string_view::npos && cut) return {};
    std::string_view line = trimmed(rest.substr(0, newline));
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (line.empty() || line.starts_with("--") || line.starts_with("#")) continue;
    // An executable comment holds the statement (`/*!40101 SET NAMES cp932 */;`).
    bool in_comment = false;
    for (const std::string_view marker : {"/*!", "/*M!"}) {
      if (!line.starts_with(marker)) continue;
      line.remove_prefix(marker.size());
      while (!line.empty() && line.front() >= '0' && line.front() <= '9') line.remove_prefix(1);
      if (line.ends_with(";")) line.remove_suffix(1);
      line = trimmed(line);
      if (!line.ends_with("*/")) return {};
      line = trimmed(line.substr(0, line.size() - 2));
      in_comment = true;
      break;
    }
    if (!in_comment && line.ends_with(";")) line = trimmed(line.substr(0, line.size() - 1));
    if (starts_with_word(line, "SET NAMES") && line.size() > 9 && blank_char(static_cast<unsigned char>(line[9]))) {
      std::string_view named = trimmed(line.substr(9));
      named = named.substr(0, std::min(named.find(' '), named.find('\t')));
      if (named.size() >= 2 && (named.front() == '\'' || named.front() == '`' || named.front() == '"') &&
          named.back() == named.front()) {
        named = named.substr(1, named.size() - 2);
      }
      if (mysql_charset_of(named) == MysqlCharset::none) return {};
      return lower(named);
    }
    // Only the SET lines of a dump's opening stand before its names.
    if (!in_comment && !starts_with_word(line, "SET ")) return {};
  }
  return {};
}

Result<ScriptFindings> find_script_findings(const std::string& path, std::string_view database,
                                            std::size_t piece_bytes, const ScriptServer& server) {
  bool unsure = false;
  const ClientReading client{mysql_charset_of(mysql_dump_charset(path))};
  Result<ScriptFindings> found =
      script_findings_as(path, database, piece_bytes, server, client, MysqlCharset::none, &unsure);
  if (!found) return found;
  const auto take_earlier = [&](ScriptFindings& other) {
    const auto earlier = [](const std::optional<ScriptCommand>& a, const std::optional<ScriptCommand>& b) {
      return a && (!b || a->line < b->line);
    };
    if (earlier(other.command, found->command)) found->command = std::move(other.command);
    if (earlier(other.other_database, found->other_database)) found->other_database = std::move(other.other_database);
    if (earlier(other.statement, found->statement)) found->statement = std::move(other.statement);
  };
  // The client's own set parts the statements the server runs: they are
  // read in it too, where the script's changes would read them otherwise.
  if (client.charset != MysqlCharset::none) {
    bool again = false;
    Result<ScriptFindings> parted = script_findings_as(path, database, piece_bytes, server,
                                                       ClientReading{client.charset, true}, MysqlCharset::none, &again);
    if (!parted) return parted;
    take_earlier(*parted);
  }
  if (!unsure) return found;
  // A change of the client character set whose value only the run tells
  // is read in each set whose characters may end in ASCII: the earliest
  // finding is the one the client would meet.
  for (const MysqlCharset as : {MysqlCharset::sjis, MysqlCharset::gbk, MysqlCharset::big5}) {
    bool again = false;
    Result<ScriptFindings> other = script_findings_as(path, database, piece_bytes, server, client, as, &again);
    if (!other) return other;
    take_earlier(*other);
  }
  return found;
}

Result<std::optional<ScriptCommand>> find_script_command(const std::string& path,
                                                         std::size_t piece_bytes) {
  Result<ScriptFindings> found = find_script_findings(path, {}, piece_bytes);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->command);
}

AppError client_command_refused(std::string_view file, const ScriptCommand& found) {
  return AppError::invalid_input(fmt::format("Line {} of {} holds the client command {}, which a "
                                             "restore never runs; nothing was restored.",
                                             found.line, file, found.text))
      .with_action("Remove the line from the file, then restore it again.");
}

AppError script_command_error(BackupTool tool, std::string_view version_word,
                              const std::string& path, const ScriptCommand& found,
                              std::string_view needed) {
  const std::filesystem::path chosen(path);
  const std::string file = chosen.has_filename() ? url::utf8_with_replacement(chosen.filename().string())
                                                 : url::utf8_with_replacement(path);
  const std::string_view name = backup_tool_name(tool);
  return AppError::invalid_input(
             fmt::format("Line {} of {} holds the client command {}, which {} {} would run on "
                         "this computer.",
                         found.line, file, found.text, name, version_word))
      .with_action(fmt::format(
          "Restore it with {} {} or later (choose it in Settings → Engines), which runs no "
          "commands from a file, or remove the line.",
          name, needed));
}

}  // namespace cv::backup
