#include "core/backup/dump_end.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/backup/directory_backup.hpp"
#include "core/backup/script_guard.hpp"
#include "core/fs/user_file.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/text.hpp"
#include "core/url/percent.hpp"

namespace cv::backup {
namespace {

// How much of each end is read: the tools write their header in the first
// lines and nothing long after their last one.
constexpr std::size_t kEnd = 8 * 1024;
// Far past the table of contents of any real schema.
constexpr std::uint64_t kLongestToc = std::uint64_t{1} << 30;
// How much of the end of a member's COPY data is read for its closing line.
constexpr std::uint64_t kCopyEnd = 4096;

struct DumpKind {
  std::string_view what;
  // The whole first line, or its start when `header_prefix`.
  std::string_view header;
  bool header_prefix;
  // The last line, or its start when `trailer_prefix` (a date follows).
  std::string_view trailer;
  bool trailer_prefix;
};

constexpr DumpKind kPostgres[] = {
    {"PostgreSQL dump", "-- PostgreSQL database dump", false, "-- PostgreSQL database dump complete", false},
    {"PostgreSQL cluster dump", "-- PostgreSQL database cluster dump", false,
     "-- PostgreSQL database cluster dump complete", false},
};
constexpr DumpKind kMysql[] = {
    {"MariaDB dump", "-- MariaDB dump ", true, "-- Dump completed", true},
    {"MySQL dump", "-- MySQL dump ", true, "-- Dump completed", true},
};

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

bool matches(std::string_view line, std::string_view expected, bool prefix) {
  return prefix ? line.starts_with(expected) : line == expected;
}

Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t size, const std::string& path) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(AppError::storage(
          fmt::format("Cannot read {}: {}", url::utf8_with_replacement(path), std::strerror(errno))));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string shown_name(const std::string& path) {
  const std::filesystem::path chosen(path);
  return chosen.has_filename() ? url::utf8_with_replacement(chosen.filename().string())
                               : url::utf8_with_replacement(path);
}

Result<std::uint64_t> file_size(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return std::unexpected(AppError::storage(
        fmt::format("Cannot read {}: {}", url::utf8_with_replacement(path), std::strerror(errno))));
  }
  return static_cast<std::uint64_t>(info.st_size);
}

// A member's size: octal digits, or a big-endian number after a first
// byte with its top bit set; none when neither.
std::optional<std::uint64_t> tar_size(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < field.size(); ++i) {
      if (value >> 55) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  std::uint64_t value = 0;
  bool digits = false;
  for (const char c : field) {
    if (c == ' ' && !digits) continue;
    if (c < '0' || c > '7') break;
    if (value >> 60) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  return value;
}

bool tar_checksum_holds(std::string_view block) {
  const std::optional<std::uint64_t> stored = tar_size(block.substr(148, 8));
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum == *stored;
}

}  // namespace

Result<void> check_tar_complete(const std::string& path) {
  Result<UserFileHandle> file = open_user_file_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const Result<std::uint64_t> measured = file_size(file->fd(), path);
  if (!measured) return std::unexpected(measured.error());
  const std::uint64_t size = *measured;
  auto refuse = [&](std::string_view why) -> Result<void> {
    return std::unexpected(
        AppError::invalid_input(fmt::format("{} is cut short or damaged: {}, so nothing was restored.",
                                            shown_name(path), why))
            .with_action("Restore a complete copy of the backup."));
  };
  constexpr std::uint64_t kBlock = 512;
  struct Member {
    std::uint64_t at = 0;
    std::uint64_t size = 0;
  };
  std::map<std::string, Member, std::less<>> members;
  std::uint64_t at = 0;
  while (true) {
    if (at + kBlock > size) return refuse("its tar archive ends before the blocks that close it");
    Result<std::string> block = read_at(file->fd(), at, kBlock, path);
    if (!block) return std::unexpected(std::move(block.error()));
    if (block->size() < kBlock) return refuse("its tar archive ends before the blocks that close it");
    if (block->find_first_not_of('\0') == std::string::npos) break;
    if (!tar_checksum_holds(*block)) return refuse(fmt::format("the tar header at byte {} is broken", at));
    const std::optional<std::uint64_t> member = tar_size(std::string_view(*block).substr(124, 12));
    if (!member || *member > size) return refuse(fmt::format("the tar member at byte {} ends after the file", at));
    const std::string_view field = std::string_view(*block).substr(0, 100);
    members.insert_or_assign(std::string(field.substr(0, field.find('\0'))), Member{at + kBlock, *member});
    at += kBlock + (*member + kBlock - 1) / kBlock * kBlock;
  }
  // pg_restore loads a table's member as it finds it, so each must hold
  // its COPY data to the line that closes them.
  const auto toc = members.find("toc.dat");
  if (toc == members.end()) return refuse("it holds no toc.dat, the table of contents pg_dump writes first");
  if (toc->second.size > kLongestToc) return refuse("its toc.dat is too large to check");
  Result<std::string> toc_bytes = read_at(file->fd(), toc->second.at, static_cast<std::size_t>(toc->second.size), path);
  if (!toc_bytes) return std::unexpected(std::move(toc_bytes.error()));
  Result<std::vector<CopyDataFile>> data = copy_data_files(*toc_bytes, std::filesystem::path(shown_name(path)) / "toc.dat", "tar backup");
  if (!data) return std::unexpected(std::move(data.error()));
  for (const CopyDataFile& copy : *data) {
    const auto found = members.find(copy.file);
    if (found == members.end()) {
      return refuse(fmt::format("its table of contents names the member {} (the data of the table {}), which it does not hold",
                                url::utf8_with_replacement(copy.file), copy.table));
    }
    const std::uint64_t kept = std::min<std::uint64_t>(found->second.size, kCopyEnd);
    Result<std::string> end = read_at(file->fd(), found->second.at + found->second.size - kept, static_cast<std::size_t>(kept), path);
    if (!end) return std::unexpected(std::move(end.error()));
    if (!copy_data_closed(*end)) {
      return refuse(fmt::format("its member {}, the data of the table {}, ends without the line \\. that closes them",
                                url::utf8_with_replacement(copy.file), copy.table));
    }
  }
  return {};
}

namespace {

// The last line of the file that `skip` does not pass over; none when
// every line is skipped. The end is read in growing pieces while it holds
// only skipped lines.
template <typename Skip>
Result<std::optional<std::string>> last_line(int fd, std::uint64_t size, const std::string& path, Skip skip) {
  for (std::uint64_t window = kEnd;; window *= 8) {
    const std::uint64_t from = size > window ? size - window : 0;
    Result<std::string> tail = read_at(fd, from, static_cast<std::size_t>(size - from), path);
    if (!tail) return std::unexpected(std::move(tail.error()));
    const std::vector<std::string_view> lines = lines_of(*tail);
    // The first line of a piece that does not start the file may be cut.
    const std::size_t whole_from = from == 0 ? 0 : 1;
    std::size_t i = lines.size();
    while (i > whole_from && skip(lines[i - 1])) --i;
    if (i > whole_from) return std::optional<std::string>(std::string(lines[i - 1]));
    if (from == 0) return std::optional<std::string>();
  }
}

// What mariadb-dump and mysqldump write at the start of a dump (unless
// told to be compact), comments or not, and the line that puts it back
// as their last statement: a dump that opened with the one and does not
// end with the other was cut after some of its DROP TABLE and CREATE
// TABLE statements.
constexpr std::string_view kMysqlOpening = "SET @OLD_SQL_NOTES=@@SQL_NOTES";
constexpr std::string_view kMysqlClosing = "/*!40111 SET SQL_NOTES=@OLD_SQL_NOTES */;";
// How far from the end the closing statement is looked for.
constexpr std::uint64_t kClosingWithin = 1024 * 1024;

}  // namespace

bool whole_dump(std::string_view script) {
  const std::vector<std::string_view> lines = lines_of(script);
  const auto first = lines.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(lines.size(), 8));
  for (const std::span<const DumpKind> kinds : {std::span<const DumpKind>(kPostgres), std::span<const DumpKind>(kMysql)}) {
    for (const DumpKind& kind : kinds) {
      const auto is = [](std::string_view expected, bool prefix) {
        return [=](std::string_view line) { return matches(line, expected, prefix); };
      };
      if (std::any_of(lines.begin(), first, is(kind.header, kind.header_prefix)) &&
          std::ranges::any_of(lines, is(kind.trailer, kind.trailer_prefix))) {
        return true;
      }
    }
  }
  return false;
}

Result<void> check_script_complete(const std::string& path, BackupFamily family) {
  std::span<const DumpKind> kinds;
  if (family == BackupFamily::postgres) kinds = kPostgres;
  else if (family == BackupFamily::mysql) kinds = kMysql;
  else return {};
  Result<UserFileHandle> file = open_user_file_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const Result<std::uint64_t> measured = file_size(file->fd(), path);
  if (!measured) return std::unexpected(measured.error());
  const std::uint64_t size = *measured;
  Result<std::string> head = read_at(file->fd(), 0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kEnd)), path);
  if (!head) return std::unexpected(std::move(head.error()));
  // The header stands within the first lines; a newer mariadb-dump puts
  // its sandbox line before it.
  const std::vector<std::string_view> first = lines_of(*head);
  const DumpKind* kind = nullptr;
  for (std::size_t i = 0; i < first.size() && i < 8 && kind == nullptr; ++i) {
    for (const DumpKind& k : kinds) {
      if (matches(first[i], k.header, k.header_prefix)) kind = &k;
    }
  }
  const auto cut_short = [&](std::string_view what, std::string_view line) -> Result<void> {
    return std::unexpected(
        AppError::invalid_input(fmt::format("{} is cut short: it begins as a {} but lacks the line \"{}\" that "
                                            "ends one, so nothing was restored.",
                                            shown_name(path), what, line))
            .with_action("Restore a complete copy of the backup."));
  };
  // The tool writes that line last: a copy cut short lacks it, and so does
  // one that goes on after it (two dumps joined, the second cut). Only what
  // the tools write after it may follow.
  const auto may_follow = [](std::string_view line) {
    return line.empty() || line == "--" || line.starts_with("\\unrestrict ");
  };
  // The MySQL client runs a command of its own (system, \!, \. and the
  // like) to the end of its line, with no delimiter: a last line that is
  // one is named as that command, not as the end of a dump cut short.
  const auto command_on = [&](const std::optional<std::string>& line) -> std::optional<AppError> {
    if (family != BackupFamily::mysql || !line) return std::nullopt;
    Result<std::optional<ScriptCommand>> command = find_script_command(path);
    if (!command || !*command || (*command)->local_file) return std::nullopt;
    const auto trimmed = [](std::string_view text) {
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
      return text;
    };
    if (trimmed(*line) != trimmed((*command)->text)) return std::nullopt;
    return client_command_refused(shown_name(path), **command);
  };
  if (kind != nullptr) {
    Result<std::optional<std::string>> last = last_line(file->fd(), size, path, may_follow);
    if (!last) return std::unexpected(std::move(last.error()));
    if (!*last || !matches(**last, kind->trailer, kind->trailer_prefix)) {
      if (std::optional<AppError> command = command_on(*last)) return std::unexpected(std::move(*command));
      return cut_short(kind->what, kind->trailer);
    }
  }
  if (family != BackupFamily::mysql) return {};
  // Without comments (--skip-comments) there is no header nor end line to
  // go by; the statements that open and close the dump are kept.
  const bool opened = std::ranges::any_of(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(first.size(), 40)),
                                          [](std::string_view line) { return line.find(kMysqlOpening) != std::string_view::npos; });
  if (!opened) return {};
  Result<std::optional<std::string>> statement =
      last_line(file->fd(), size, path, [&](std::string_view line) { return may_follow(line) || line.starts_with("--"); });
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Statements added after it by hand are the user's; the last must be
  // whole, and the closing one there before them.
  if (*statement) {
    const std::uint64_t from = size > kClosingWithin ? size - kClosingWithin : 0;
    Result<std::string> tail = read_at(file->fd(), from, static_cast<std::size_t>(size - from), path);
    if (!tail) return std::unexpected(std::move(tail.error()));
    if (tail->find(kMysqlClosing) != std::string::npos) {
      if ((*statement)->ends_with(';')) return {};
      if (std::optional<AppError> command = command_on(*statement)) return std::unexpected(std::move(*command));
    }
  }
  return cut_short(kind != nullptr ? kind->what : std::string_view("MariaDB or MySQL dump"), kMysqlClosing);
}

namespace {

// Whether a quoted token that runs to the end of the text is closed there;
// the lexer runs an open one to the end, so only the last token can be.
// `escapes`: a backslash escapes the byte after it.
bool quote_closed(std::string_view text, char open, char close, bool escapes) {
  const std::size_t first = text.find(open);
  if (first == std::string_view::npos) return false;
  for (std::size_t i = first + 1; i < text.size(); ++i) {
    if (escapes && text[i] == '\\') {
      ++i;
    } else if (text[i] == close) {
      if (i + 1 < text.size() && text[i + 1] == close) {
        ++i;
      } else {
        return i + 1 == text.size();
      }
    }
  }
  return false;
}

// What the last token, reaching the end of the script, is left open in;
// empty when it is closed.
std::string_view open_token(std::string_view text, TokenKind kind, Flavor flavor) {
  switch (kind) {
    case TokenKind::comment: {
      if (!text.starts_with("/*")) return {};
      // PostgreSQL nests block comments.
      int depth = 0;
      for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text.substr(i, 2) == "/*") {
          ++depth;
          ++i;
        } else if (text.substr(i, 2) == "*/") {
          --depth;
          ++i;
          if (depth == 0 || flavor != Flavor::postgres) {
            return i + 1 == text.size() ? "" : "inside a comment";
          }
        }
      }
      return "inside a comment";
    }
    case TokenKind::quoted_ident: {
      // After a prefix, as PostgreSQL's U&"…".
      const std::size_t quote = text.find_first_of("\"`");
      return quote != std::string_view::npos && quote_closed(text, text[quote], text[quote], false)
                 ? ""
                 : "inside a quoted name";
    }
    case TokenKind::string_lit: {
      if (text.front() == '$') {
        const std::size_t tag_end = text.find('$', 1);
        const std::string_view tag = text.substr(0, tag_end + 1);
        return tag_end != std::string_view::npos && text.size() >= 2 * tag.size() &&
                       text.ends_with(tag)
                   ? ""
                   : "inside a dollar-quoted body";
      }
      const std::size_t quote = text.find_first_of("'\"");
      if (quote == std::string_view::npos) return {};
      const bool escapes = flavor == Flavor::mysql ||
                           (quote > 0 && (text[quote - 1] == 'e' || text[quote - 1] == 'E'));
      return quote_closed(text, text[quote], text[quote], escapes) ? "" : "inside a string";
    }
    default:
      return {};
  }
}

// How a script ends: where its open statement begins and what it is left
// open in; nothing when no statement is open.
struct OpenEnd {
  std::uint64_t start = 0;
  std::string where;
};

// The line after the one that holds `at`, or the end.
std::size_t next_line(std::string_view script, std::size_t at) {
  const std::size_t feed = script.find('\n', at);
  return feed == std::string_view::npos ? script.size() : feed + 1;
}

std::optional<OpenEnd> open_end(std::string_view script, Flavor flavor, ScriptRules rules) {
  // The open statement, kept across a psql command's line and a COPY's
  // rows, after which the lexer starts again.
  std::optional<std::uint64_t> start;
  int depth = 0;
  // COPY ... FROM STDIN: its rows follow the line of its semicolon.
  bool copy = false;
  bool after_from = false;
  bool from_stdin = false;
  std::size_t base = 0;
  while (base < script.size()) {
    const std::string_view rest = script.substr(base);
    SqlLexer lexer(rest, flavor, rules);
    Token token;
    Token last;
    std::size_t resume = script.size();
    bool restart = false;
    while (lexer.next(token)) {
      last = token;
      if (!is_significant(token)) continue;
      const std::string_view text = token_text(rest, token);
      if (token.kind == TokenKind::semicolon) {
        if (copy && from_stdin) {
          const std::size_t rows = next_line(script, base + token.end);
          std::size_t line = rows;
          for (; line < script.size(); line = next_line(script, line)) {
            std::string_view row = script.substr(line, next_line(script, line) - line);
            while (!row.empty() && (row.back() == '\n' || row.back() == '\r')) row.remove_suffix(1);
            if (row == "\\.") break;
          }
          if (line >= script.size()) {
            return OpenEnd{*start, "inside the rows of its COPY, which no line \\. closes"};
          }
          resume = next_line(script, line);
          restart = true;
          start.reset();
          depth = 0;
          copy = after_from = from_stdin = false;
          break;
        }
        start.reset();
        depth = 0;
        copy = after_from = from_stdin = false;
        continue;
      }
      // A psql command runs to the end of its line; \g sends the query.
      if (flavor == Flavor::postgres && text == "\\") {
        const std::size_t end = next_line(script, base + token.start);
        const std::string_view command = script.substr(base + token.end, end - base - token.end);
        if (command.starts_with('g')) start.reset();
        resume = end;
        restart = true;
        break;
      }
      if (!start) start = base + token.start;
      if (token.kind == TokenKind::open_paren) ++depth;
      if (token.kind == TokenKind::close_paren && depth > 0) --depth;
      if (token.kind == TokenKind::word) {
        if (base + token.start == *start) copy = sql_text::iequals(text, "COPY");
        from_stdin = from_stdin || (after_from && sql_text::iequals(text, "STDIN"));
        after_from = sql_text::iequals(text, "FROM");
      }
    }
    if (restart) {
      base = resume;
      continue;
    }
    if (last.end == rest.size()) {
      if (const std::string_view where = open_token(token_text(rest, last), last.kind, flavor);
          !where.empty()) {
        return OpenEnd{start ? *start : base + last.start, std::string(where)};
      }
    }
    break;
  }
  if (!start) return std::nullopt;
  // The MySQL client takes "--" at the very end for a comment, as it takes
  // one before a blank.
  if (flavor == Flavor::mysql && script.substr(*start).starts_with("--") &&
      script.substr(*start + 2).find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::nullopt;
  }
  if (depth > 0) return OpenEnd{*start, "inside its parentheses"};
  return OpenEnd{*start, "without the delimiter that closes it"};
}

}  // namespace

Result<void> check_script_ends_whole(const std::string& path, BackupFamily family) {
  if (family != BackupFamily::mysql && family != BackupFamily::postgres) return {};
  const Flavor flavor = family == BackupFamily::mysql ? Flavor::mysql : Flavor::postgres;
  Result<UserFileHandle> file = open_user_file_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const Result<std::uint64_t> size = file_size(file->fd(), path);
  if (!size) return std::unexpected(size.error());
  if (*size == 0) return {};
  // Mapped, not read: a dump may be far larger than memory.
  void* mapped =
      ::mmap(nullptr, static_cast<std::size_t>(*size), PROT_READ, MAP_PRIVATE, file->fd(), 0);
  if (mapped == MAP_FAILED) {
    return std::unexpected(AppError::storage(
        fmt::format("Cannot read {}: {}", url::utf8_with_replacement(path), std::strerror(errno))));
  }
  const std::string_view script(static_cast<const char*>(mapped), static_cast<std::size_t>(*size));
  struct Unmap {
    void* mapped;
    std::size_t size;
    ~Unmap() { ::munmap(mapped, size); }
  } unmap{mapped, static_cast<std::size_t>(*size)};
  const auto open_in = [flavor](std::string_view text) {
    std::optional<OpenEnd> open = open_end(text, flavor, ScriptRules::client);
    // Before the restore the server's sql_mode, and the set the script names
    // (whose characters may end in a backslash byte), are not read: a script
    // whole when read without backslash escapes may be whole as it runs.
    if (open && flavor == Flavor::mysql &&
        open_end(text, flavor, ScriptRules::client_plain_backslash) == std::nullopt) {
      open.reset();
    }
    return open;
  };
  const auto line_of = [&](std::uint64_t offset) {
    return 1 + static_cast<std::uint64_t>(std::count(
                   script.begin(), script.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
  };
  std::optional<OpenEnd> open = open_in(script);
  if (!open) return {};
  std::uint64_t line = line_of(open->start);
  // The MySQL client runs a command of its own (system, \!, \. and the
  // like) to the end of its line, with no delimiter: a statement that
  // seems open from such a line on is that command, and what follows the
  // line is judged alone.
  if (flavor == Flavor::mysql) {
    Result<std::optional<ScriptCommand>> command = find_script_command(path);
    if (!command) return std::unexpected(std::move(command.error()));
    if (*command && !(*command)->local_file && (*command)->line == line) {
      const std::size_t after = next_line(script, static_cast<std::size_t>(open->start));
      std::optional<OpenEnd> rest = open_in(script.substr(after));
      if (!rest) return std::unexpected(client_command_refused(shown_name(path), **command));
      open = OpenEnd{after + rest->start, std::move(rest->where)};
      line = line_of(open->start);
    }
  }
  return std::unexpected(
      AppError::invalid_input(
          fmt::format("{} is cut short: its last statement, which begins on line {}, ends {}, so "
                      "nothing was restored.",
                      shown_name(path), line, open->where))
          .with_action("Restore a complete copy of the backup."));
}

}  // namespace cv::backup
