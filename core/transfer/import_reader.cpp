// Import file readers: decoding, CSV records, JSON objects with the raw
// text of their members, the preview and the mapped rows.
#include "core/transfer/import_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <unordered_map>

#include <fmt/format.h>

#include "core/buffered_file.hpp"
#include "core/cut_text.hpp"
#include "core/float_text.hpp"
#include "core/fs/user_file.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/transfer/csv_writer.hpp"
#include "core/transfer/text_encoding.hpp"
#include "core/utf8.hpp"

namespace cv {
namespace {

constexpr std::size_t kReadSize = 8192;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::size_t kKeepAll = SIZE_MAX;

// Appends `c` while `text` holds at most `keep` bytes: the one byte past the
// limit tells whether the limit falls on a character boundary.
void keep_byte(std::string& text, char c, std::size_t keep) {
  if (text.size() <= keep) text.push_back(c);
}

// keep_byte for each byte of `run`.
void keep_bytes(std::string& text, std::string_view run, std::size_t keep) {
  if (text.size() > keep) return;
  const std::size_t room = keep - text.size();
  text.append(run.size() <= room ? run : run.substr(0, room + 1));
}

// A kept text that outgrew `keep` bytes is cut there and marked.
void end_kept(std::string& text, std::size_t keep) {
  if (text.size() > keep && cut_to_boundary(text, keep)) text += kCutMark;
}

// The bytes at which a run of plain characters stops.
using StopBytes = std::array<bool, 256>;

StopBytes stop_bytes(std::initializer_list<char> stops) {
  StopBytes out{};
  for (const char c : stops) out[static_cast<unsigned char>(c)] = true;
  return out;
}

// Appends the valid UTF-8 of `in`, a U+FFFD for each malformed piece, and
// answers the bytes used: an incomplete character at the end waits for the
// next read unless the file has ended.
std::size_t decode_utf8(std::string_view in, bool final, std::string& out) {
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      const std::size_t j = i + ascii_prefix_length(in.substr(i));
      out.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    const Utf8Lead rule = utf8_lead(lead);
    const std::size_t length = rule.length;
    if (length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < length && i + k < n; ++k) {
      const auto c = static_cast<unsigned char>(in[i + k]);
      if (c < (k == 1 ? rule.lower : 0x80) || c > (k == 1 ? rule.upper : 0xBF)) break;
    }
    if (k == length) {
      out.append(in.substr(i, length));
      i += length;
    } else if (i + k >= n && !final) {
      break;
    } else {
      out.append(kReplacement);
      i += k;
    }
  }
  return i;
}

std::size_t decode_utf16le(std::string_view in, bool final, std::string& out) {
  const std::size_t n = in.size();
  std::size_t i = 0;
  auto unit = [&](std::size_t at) {
    return static_cast<char32_t>(static_cast<unsigned char>(in[at]) |
                                 (static_cast<unsigned char>(in[at + 1]) << 8));
  };
  while (i + 1 < n) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= n) {
        if (!final) break;
        out.append(kReplacement);
        i += 2;
        continue;
      }
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 4;
      } else {
        out.append(kReplacement);
        i += 2;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out.append(kReplacement);
      i += 2;
    } else {
      append_utf8(out, u);
      i += 2;
    }
  }
  if (final && i < n) {
    out.append(kReplacement);
    i = n;
  }
  return i;
}

std::size_t decode_windows1252(std::string_view in, std::string& out) {
  for (const char c : in) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      append_utf8(out, windows1252_code_point(byte));
    }
  }
  return in.size();
}

class FileDecodedText final : public DecodedText {
 public:
  FileDecodedText(UserFileHandle file, TextEncoding encoding, const StopFlag* stop)
      : file_(std::move(file)), encoding_(encoding), stop_(stop) {}

  Result<std::string_view> next_chunk() override {
    out_.clear();
    while (out_.empty() && !(eof_ && raw_.empty())) {
      if (stop_ != nullptr && stop_->load()) {
        return std::unexpected(AppError::cancelled("The reading of the file was stopped."));
      }
      if (!eof_) {
        const std::size_t had = raw_.size();
        raw_.resize(had + kReadSize);
        ssize_t got;
        do {
          got = ::read(file_.fd(), raw_.data() + had, kReadSize);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
          const int code = errno;
          raw_.resize(had);
          return std::unexpected(file_error(IoError::from_errno(code)));
        }
        raw_.resize(had + static_cast<std::size_t>(got));
        if (got == 0) eof_ = true;
      }
      if (!sniffed_) {
        if (raw_.size() < 3 && !eof_) continue;
        sniff();
      }
      const std::size_t used = decode(raw_, eof_);
      raw_.erase(0, used);
      if (eof_ && !raw_.empty()) raw_.clear();  // nothing more can come
    }
    return std::string_view(out_);
  }

 private:
  void sniff() {
    sniffed_ = true;
    const std::string_view head(raw_);
    if (head.starts_with("\xEF\xBB\xBF")) {
      encoding_ = TextEncoding::utf8;
      raw_.erase(0, 3);
    } else if (head.starts_with("\xFF\xFE")) {
      encoding_ = TextEncoding::utf16le;
      raw_.erase(0, 2);
    }
  }

  std::size_t decode(std::string_view in, bool final) {
    switch (encoding_) {
      case TextEncoding::utf16le:
        return decode_utf16le(in, final, out_);
      case TextEncoding::windows1252:
      case TextEncoding::latin1:
        return decode_windows1252(in, out_);
      default:
        return decode_utf8(in, final, out_);
    }
  }

  UserFileHandle file_;
  TextEncoding encoding_;
  const StopFlag* stop_;
  bool sniffed_ = false;
  bool eof_ = false;
  std::string raw_;  // bytes read and not yet decoded
  std::string out_;
};

// "256 MiB", or the bytes of a size that is no whole number of MiB.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMib = 1u << 20;
  return bytes % kMib == 0 ? fmt::format("{} MiB", bytes / kMib) : fmt::format("{} bytes", bytes);
}

// Characters of a decoded text one at a time, with the place of the next
// one. A failure of the text ends it; `failure` then holds the error.
class CharStream {
 public:
  explicit CharStream(std::unique_ptr<DecodedText> text) : text_(std::move(text)) {}

  static constexpr int kEnd = -1;

  int peek() {
    if (pos_ >= end_ && !refill()) return kEnd;
    return static_cast<unsigned char>(chunk_[pos_]);
  }
  int get() {
    if (pos_ >= end_ && !refill()) return kEnd;
    const char c = chunk_[pos_++];
    if (capture_ != nullptr) keep_byte(*capture_, c, capture_keep_);
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column_;
    }
    return static_cast<unsigned char>(c);
  }

  // The characters before the next one that `stops` marks (or the end),
  // taken at once from the text at hand: perhaps fewer, perhaps none. The
  // stops must hold '\n', which is counted one at a time.
  std::string_view take_until(const StopBytes& stops) {
    if (pos_ >= end_ && !refill()) return {};
    const std::size_t from = pos_;
    const std::size_t n = end_;
    std::size_t at = pos_;
    while (at < n && !stops[static_cast<unsigned char>(chunk_[at])]) ++at;
    pos_ = at;
    const std::string_view run = chunk_.substr(from, at - from);
    if (count_columns_) {
      for (const char c : run) column_ += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    if (capture_ != nullptr) keep_bytes(*capture_, run, capture_keep_);
    return run;
  }

  std::optional<AppError>& failure() { return failure_; }
  std::uint64_t line() const { return line_; }
  // A reader that names only lines (CSV) spares the count of characters
  // in each run that take_until reads; column() is then not kept.
  void count_columns(bool on) { count_columns_ = on; }
  std::uint64_t column() const { return column_; }
  // Consumed characters are appended to `target` while it is set, up to
  // one past `keep` bytes.
  void capture(std::string* target, std::size_t keep = kKeepAll) {
    capture_ = target;
    capture_keep_ = keep;
  }

  // From the next character on, at most `bytes` more are read: the one
  // past them is never taken from the text but ends the stream with the
  // error of a record too long, named by `syntax` ("CSV"), its number (these
  // calls count the records from 1) and the line it starts on.
  void start_record(std::string_view syntax, std::size_t bytes) {
    syntax_ = syntax;
    record_line_ = line_;
    record_bytes_ = bytes;
    ++records_;
    limit_ = bytes < kNoLimit - offset() ? offset() + bytes : kNoLimit;
    cut_end();
  }
  // Lifts the limit of start_record.
  void end_record() {
    limit_ = kNoLimit;
    cut_end();
  }

 private:
  static constexpr std::uint64_t kNoLimit = UINT64_MAX;

  std::uint64_t offset() const { return before_ + pos_; }

  // The part of the chunk at hand that the limit lets be read.
  void cut_end() {
    end_ = limit_ - before_ < chunk_.size() ? static_cast<std::size_t>(limit_ - before_)
                                            : chunk_.size();
  }

  bool refill() {
    if (ended_) return false;
    if (end_ < chunk_.size()) return over_limit();
    auto chunk = text_->next_chunk();
    if (!chunk) {
      failure_ = std::move(chunk.error());
      ended_ = true;
      return false;
    }
    if (chunk->empty()) {
      ended_ = true;
      return false;
    }
    before_ += chunk_.size();
    chunk_ = *chunk;
    pos_ = 0;
    cut_end();
    if (end_ == 0) return over_limit();
    return true;
  }

  // No resynchronising after a record too long: its end is unknown.
  bool over_limit() {
    // CSV records are named by line, as its other errors name them (a header
    // would make a record number differ from the row numbers); JSON ones by
    // number too, since an array may hold many on one line.
    failure_ = AppError::invalid_input(
        syntax_ == "CSV"
            ? fmt::format("CSV error: the record that starts on line {} is longer than {}; a quote may be "
                          "left open.",
                          record_line_, size_text(record_bytes_))
            : fmt::format("{} error: record {} (from line {}) is longer than {}; a quote may be left open.",
                          syntax_, records_, record_line_, size_text(record_bytes_)));
    ended_ = true;
    return false;
  }

  std::unique_ptr<DecodedText> text_;
  std::string_view chunk_;
  std::size_t pos_ = 0;
  // The end of what may be read of the chunk, and the offset of its start
  // in the text.
  std::size_t end_ = 0;
  std::uint64_t before_ = 0;
  std::uint64_t limit_ = kNoLimit;
  std::string_view syntax_;
  std::uint64_t record_line_ = 0;
  std::size_t record_bytes_ = 0;
  std::uint64_t records_ = 0;
  bool ended_ = false;
  std::optional<AppError> failure_;
  std::string* capture_ = nullptr;
  std::size_t capture_keep_ = kKeepAll;
  std::uint64_t line_ = 1;
  std::uint64_t column_ = 1;
  bool count_columns_ = true;
};

bool json_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

Result<std::unique_ptr<DecodedText>> open_decoded_file(const std::string& path,
                                                       TextEncoding encoding,
                                                       const StopFlag* stop) {
  auto file = open_user_file_for_reading(path);
  // A FIFO or a device is refused in the words of every file command.
  if (!file && file.error().kind == ErrorKind::invalid_input) {
    return std::unexpected(std::move(file.error()));
  }
  if (!file) return std::unexpected(file_error(file.error().message));
  return std::make_unique<FileDecodedText>(std::move(*file), encoding, stop);
}

// --- CSV -------------------------------------------------------------------

struct CsvRecordReader::State {
  State(std::unique_ptr<DecodedText> text, char delimiter, char quote, std::size_t max_record_bytes)
      : in(std::move(text)),
        delimiter(delimiter),
        quote(quote),
        max_record_bytes(max_record_bytes),
        plain_stops(stop_bytes({delimiter, quote, '\n', '\r'})),
        quoted_stops(stop_bytes({quote, '\n'})) {
    in.count_columns(false);
  }

  CharStream in;
  char delimiter;
  char quote;
  std::size_t max_record_bytes;
  std::size_t keep = kKeepAll;
  std::size_t record_keep = kKeepAll;
  // Flags of a byte each, not packed bits: they are read and written for
  // every field of every record.
  std::vector<std::uint8_t> wanted;  // empty: every field
  std::vector<std::uint8_t> quoted;  // which fields of the last record opened with a quote
  bool one_column = false;   // the last record had one field
  bool too_wide = false;
  // Leading empty lines: whether they may be records, whether a record has
  // been read, and those still to be given before the held first record.
  bool leading_empty_records = false;
  bool started = false;
  std::uint64_t empty_records = 0;
  std::optional<std::vector<std::string>> held;
  std::vector<std::uint8_t> held_quoted;
  // The fields past kMaxRecordFields are read into this, keeping nothing.
  std::string past;
  // What ends a run of a field's characters outside quotes and inside them.
  StopBytes plain_stops;
  StopBytes quoted_stops;
};

CsvRecordReader::CsvRecordReader(std::unique_ptr<DecodedText> text, char delimiter, char quote,
                                 std::size_t max_record_bytes)
    : state_(std::make_unique<State>(std::move(text), delimiter, quote, max_record_bytes)) {}
CsvRecordReader::~CsvRecordReader() = default;
CsvRecordReader::CsvRecordReader(CsvRecordReader&&) noexcept = default;
CsvRecordReader& CsvRecordReader::operator=(CsvRecordReader&&) noexcept = default;

void CsvRecordReader::keep_at_most(std::size_t bytes, std::size_t record_bytes) {
  state_->keep = bytes;
  state_->record_keep = record_bytes;
}

void CsvRecordReader::keep_only(std::vector<bool> wanted) {
  state_->wanted.assign(wanted.begin(), wanted.end());
}

void CsvRecordReader::read_leading_empty_lines() { state_->leading_empty_records = true; }

bool CsvRecordReader::too_wide() const { return state_->too_wide; }

bool CsvRecordReader::quoted(std::size_t field) const {
  return field < state_->quoted.size() && state_->quoted[field] != 0;
}

Result<bool> CsvRecordReader::next(std::vector<std::string>& fields) {
  State& state = *state_;
  CharStream& in = state.in;
  const int delimiter = static_cast<unsigned char>(state.delimiter);
  const int quote = static_cast<unsigned char>(state.quote);
  state.too_wide = false;
  const auto empty_record = [&] {
    fields.resize(1);
    fields[0].clear();
    state.quoted.assign(1, 0);
    state.one_column = true;
    return true;
  };
  if (state.empty_records > 0) {
    --state.empty_records;
    return empty_record();
  }
  if (state.held) {
    fields.swap(*state.held);
    state.held.reset();
    state.quoted.swap(state.held_quoted);
    state.one_column = true;
    return true;
  }
  // In a file of one column an empty line is a record of one empty field:
  // the NULL of a one-column export.
  if (state.one_column && (in.peek() == '\n' || in.peek() == '\r')) {
    in.start_record("CSV", state.max_record_bytes);
    if (in.get() == '\r' && in.peek() == '\n') in.get();
    in.end_record();
    return empty_record();
  }
  std::uint64_t empty_lines = 0;
  while (in.peek() == '\n' || in.peek() == '\r') {
    if (in.get() == '\r' && in.peek() == '\n') in.get();
    ++empty_lines;
  }
  const bool leading = state.leading_empty_records && !state.started && empty_lines > 0;
  state.started = true;
  if (in.peek() == CharStream::kEnd) {
    fields.clear();
    if (in.failure()) return std::unexpected(*in.failure());
    if (leading) {
      state.empty_records = empty_lines - 1;
      return empty_record();
    }
    return false;
  }
  if (leading) {
    // The first record tells whether the lines before it were records.
    auto first = next(fields);
    if (!first || !*first || !state.one_column) return first;
    state.held = fields;
    state.held_quoted = state.quoted;
    state.empty_records = empty_lines - 1;
    return empty_record();
  }
  in.start_record("CSV", state.max_record_bytes);
  // The fields reuse the strings of the record before, so that a record
  // allocates nothing once the first ones have been read.
  std::size_t count = 0;
  std::size_t record_left = state.record_keep;
  std::size_t keep = 0;
  bool wanted = true;
  std::string* field = nullptr;
  const auto start_field = [&] {
    if (count == kMaxRecordFields) {
      state.too_wide = true;
      state.past.clear();
      field = &state.past;
      keep = 0;
      wanted = false;
      return;
    }
    if (count == fields.size()) fields.emplace_back();
    if (count == state.quoted.size()) state.quoted.push_back(0);
    state.quoted[count] = 0;
    wanted = state.wanted.empty() || (count < state.wanted.size() && state.wanted[count] != 0);
    field = &fields[count++];
    field->clear();
    keep = wanted ? std::min(state.keep, record_left) : 0;
  };
  // A field read past (unwanted, beyond the limit or beyond the record's
  // budget) holds at most one byte, which only tells whether it had text.
  const auto end_field = [&] {
    if (keep == 0) {
      const bool cut = wanted && !field->empty();
      field->clear();
      if (cut) *field = kCutMark;
      return;
    }
    end_kept(*field, keep);
    record_left -= std::min(record_left, field->size());
  };
  start_field();
  bool at_start = true;
  for (;;) {
    if (const std::string_view run = in.take_until(state.plain_stops); !run.empty()) {
      keep_bytes(*field, run, keep);
      at_start = false;
    }
    int c = in.get();
    if (c == quote && at_start) {
      at_start = false;
      if (field != &state.past) state.quoted[count - 1] = 1;
      const std::uint64_t opened = in.line();
      for (;;) {
        keep_bytes(*field, in.take_until(state.quoted_stops), keep);
        const int d = in.get();
        if (d == CharStream::kEnd) {
          if (in.failure()) return std::unexpected(*in.failure());
          return std::unexpected(AppError::invalid_input(fmt::format(
              "CSV error: the quoted field that starts on line {} has no closing quote.", opened)));
        }
        if (d == quote) {
          if (in.peek() != quote) break;
          in.get();
        }
        keep_byte(*field, static_cast<char>(d), keep);
      }
      continue;  // text after the closing quote is kept as it stands
    }
    if (c == delimiter) {
      end_field();
      start_field();
      at_start = true;
      continue;
    }
    if (c == '\n' || c == '\r' || c == CharStream::kEnd) {
      in.end_record();
      if (c == '\r' && in.peek() == '\n') in.get();
      if (c == CharStream::kEnd && in.failure()) return std::unexpected(*in.failure());
      end_field();
      fields.resize(count);
      state.quoted.resize(count);
      state.one_column = count == 1;
      return true;
    }
    keep_byte(*field, static_cast<char>(c), keep);
    at_start = false;
  }
}

Result<CsvRecordReader> open_csv_reader(const std::string& path, const CsvOptions& options,
                                        const StopFlag* stop) {
  auto delimiter = csv_option_byte(options.delimiter, "delimiter");
  if (!delimiter) return std::unexpected(std::move(delimiter.error()));
  auto quote = csv_option_byte(options.quote, "quote");
  if (!quote) return std::unexpected(std::move(quote.error()));
  if (*delimiter == *quote) {
    return std::unexpected(AppError::invalid_input("The delimiter and the quote must differ."));
  }
  auto text = open_decoded_file(path, options.encoding, stop);
  if (!text) return std::unexpected(std::move(text.error()));
  CsvRecordReader reader(std::move(*text), *delimiter, *quote);
  if (!options.has_header) reader.read_leading_empty_lines();
  return reader;
}

ImportCell csv_cell(std::string_view field, bool quoted, const CsvOptions& options) {
  if (csv_cell_is_null(field, quoted, options)) return std::nullopt;
  return std::string(field);
}

// --- JSON ------------------------------------------------------------------

struct JsonRecordReader::State {
  enum class Layout : std::uint8_t { unknown, array, objects, done };

  State(std::unique_ptr<DecodedText> text, std::size_t max_record_bytes)
      : in(std::move(text)), max_record_bytes(max_record_bytes) {}

  CharStream in;
  std::size_t max_record_bytes;
  Layout layout = Layout::unknown;
  bool first = true;
  std::size_t keep = kKeepAll;
  std::size_t record_keep = kKeepAll;
  std::size_t record_left = kKeepAll;
  std::unordered_set<std::string> wanted;  // empty: every key
  std::size_t most_keys = kKeepAll;
  std::string raw;
  // The place of each key of the record being read, once it is large.
  std::unordered_map<std::string, std::size_t> places;

  AppError error(std::string_view what) {
    layout = Layout::done;
    if (in.peek() == CharStream::kEnd) {
      if (in.failure()) return *in.failure();
      what = "unexpected end of the file";
    }
    return AppError::invalid_input(
        fmt::format("JSON error: {} at line {} column {}", what, in.line(), in.column()));
  }
  AppError unexpected_char() { return error("unexpected character"); }

  void skip_space() {
    while (json_space(in.peek())) in.get();
  }

  bool expect(char c) {
    if (in.peek() != static_cast<unsigned char>(c)) return false;
    in.get();
    return true;
  }

  // A string at the next character; its content is appended to `decoded`
  // when given.
  Result<void> string(std::string* decoded) {
    if (!expect('"')) return std::unexpected(unexpected_char());
    for (;;) {
      const int c = in.peek();
      if (c < 0x20) return std::unexpected(error("control character in a string"));
      in.get();
      if (c == '"') return {};
      if (c != '\\') {
        if (decoded != nullptr) keep_byte(*decoded, static_cast<char>(c), keep);
        continue;
      }
      const int e = in.peek();
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return std::unexpected(error("invalid escape in a string"));
      }
      in.get();
      if (plain != 0) {
        if (decoded != nullptr) keep_byte(*decoded, plain, keep);
        continue;
      }
      auto unit = hex4();
      if (!unit) return std::unexpected(std::move(unit.error()));
      char32_t cp = *unit;
      if (cp >= 0xD800 && cp <= 0xDBFF && in.peek() == '\\') {
        in.get();
        if (!expect('u')) return std::unexpected(error("invalid escape in a string"));
        auto low = hex4();
        if (!low) return std::unexpected(std::move(low.error()));
        cp = (*low >= 0xDC00 && *low <= 0xDFFF) ? 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00)
                                                : 0xFFFD;
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      if (decoded != nullptr && decoded->size() <= keep) append_utf8(*decoded, cp);
    }
  }

  Result<char32_t> hex4() {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = in.peek();
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::unexpected(error("invalid \\u escape in a string"));
      }
      in.get();
      value = value * 16 + static_cast<char32_t>(digit);
    }
    return value;
  }

  bool digits() {
    bool any = false;
    while (in.peek() >= '0' && in.peek() <= '9') {
      in.get();
      any = true;
    }
    return any;
  }

  Result<void> number() {
    expect('-');
    if (expect('0')) {
      if (in.peek() >= '0' && in.peek() <= '9') {
        return std::unexpected(error("a number cannot start with 0"));
      }
    } else if (!digits()) {
      return std::unexpected(error("invalid number"));
    }
    if (expect('.') && !digits()) return std::unexpected(error("invalid number"));
    if (in.peek() == 'e' || in.peek() == 'E') {
      in.get();
      if (!expect('+')) expect('-');
      if (!digits()) return std::unexpected(error("invalid number"));
    }
    return {};
  }

  Result<void> word(std::string_view text) {
    for (const char c : text) {
      if (!expect(c)) return std::unexpected(unexpected_char());
    }
    return {};
  }

  // Any value at the next character, up to its last character. The arrays
  // and objects open around the position are kept on a stack of their own,
  // so that a document of any depth (the servers keep them) is read.
  Result<void> value() {
    std::string closes;
    for (;;) {
      switch (in.peek()) {
        case '{':
        case '[': {
          const bool object = in.get() == '{';
          const char close = object ? '}' : ']';
          skip_space();
          if (expect(close)) break;
          closes.push_back(close);
          if (object) {
            if (auto st = key_of_member(); !st) return st;
          }
          continue;
        }
        case '"':
          if (auto st = string(nullptr); !st) return st;
          break;
        case 't':
          if (auto st = word("true"); !st) return st;
          break;
        case 'f':
          if (auto st = word("false"); !st) return st;
          break;
        case 'n':
          if (auto st = word("null"); !st) return st;
          break;
        default:
          if (in.peek() == '-' || (in.peek() >= '0' && in.peek() <= '9')) {
            if (auto st = number(); !st) return st;
            break;
          }
          return std::unexpected(unexpected_char());
      }
      // After a value: the ends of what closes here, then the next element.
      for (;;) {
        if (closes.empty()) return {};
        skip_space();
        if (expect(closes.back())) {
          closes.pop_back();
          continue;
        }
        if (!expect(',')) {
          return std::unexpected(error(closes.back() == '}' ? "expected `,` or `}`" : "expected `,` or `]`"));
        }
        skip_space();
        if (closes.back() == '}') {
          if (auto st = key_of_member(); !st) return st;
        }
        break;
      }
    }
  }

  // A member's key and its colon inside a document, up to its value.
  Result<void> key_of_member() {
    if (auto st = string(nullptr); !st) return st;
    skip_space();
    if (!expect(':')) return std::unexpected(error("expected `:`"));
    skip_space();
    return {};
  }

  // The value of a member at the next character, into `raw`. A string cut
  // at `keep` is read by its content, so its head stays a JSON string.
  Result<void> member_value() {
    raw.clear();
    const std::size_t limit = std::min(keep, record_left);
    if (limit != kKeepAll && in.peek() == '"') {
      std::string content;
      const std::size_t cell_keep = std::exchange(keep, limit);
      auto st = string(&content);
      keep = cell_keep;
      if (!st) return st;
      end_kept(content, limit);
      if (record_left != kKeepAll) record_left -= std::min(record_left, content.size());
      json::append_quoted(raw, content);
      return {};
    }
    in.capture(&raw, limit);
    auto st = value();
    in.capture(nullptr);
    if (!st) return st;
    end_kept(raw, limit);
    if (record_left != kKeepAll) record_left -= std::min(record_left, raw.size());
    return {};
  }

  // The place of `key` in the record, if it is there. Small records are
  // searched; past kSearched members, the keys go into a hash, so a record
  // of many keys is read in linear work.
  std::optional<std::size_t> place_of(const JsonRecord& out, const std::string& key) {
    static constexpr std::size_t kSearched = 16;
    if (out.size() < kSearched) {
      auto same = std::find_if(out.begin(), out.end(), [&](const auto& m) { return m.first == key; });
      if (same == out.end()) return std::nullopt;
      return static_cast<std::size_t>(same - out.begin());
    }
    if (places.empty()) {
      for (std::size_t i = 0; i < out.size(); ++i) places.emplace(out[i].first, i);
    }
    auto at = places.find(key);
    if (at == places.end()) return std::nullopt;
    return at->second;
  }

  // Puts `key` with `raw` into the record: a repeated key takes its first
  // place.
  void keep_member(JsonRecord& out, const std::string& key) {
    if (auto at = place_of(out, key)) {
      out[*at].second = raw;
      return;
    }
    if (!places.empty()) places.emplace(key, out.size());
    out.emplace_back(key, raw);
  }

  // One object at the next character, as a record, read no further than
  // the most a record may take.
  Result<void> record(JsonRecord& out) {
    in.start_record("JSON", max_record_bytes);
    auto st = record_members(out);
    in.end_record();
    return st;
  }

  Result<void> record_members(JsonRecord& out) {
    out.clear();
    places.clear();
    record_left = record_keep;
    if (!expect('{')) return std::unexpected(error("the value is not an object"));
    skip_space();
    if (expect('}')) return {};
    std::string key;
    for (;;) {
      key.clear();
      if (auto st = string(&key); !st) return st;
      end_kept(key, keep);
      skip_space();
      if (!expect(':')) return std::unexpected(error("expected `:`"));
      skip_space();
      const bool unwanted = !wanted.empty() && !wanted.contains(key);
      if (unwanted || (out.size() >= most_keys && !place_of(out, key))) {
        if (auto st = value(); !st) return st;
      } else {
        if (auto st = member_value(); !st) return st;
        keep_member(out, key);
      }
      skip_space();
      if (expect('}')) return {};
      if (!expect(',')) return std::unexpected(error("expected `,` or `}`"));
      skip_space();
    }
  }

  Result<bool> next(JsonRecord& out) {
    switch (layout) {
      case Layout::done:
        return false;
      case Layout::unknown:
        skip_space();
        if (expect('[')) {
          layout = Layout::array;
        } else if (in.peek() == '{') {
          layout = Layout::objects;
        } else if (in.peek() == CharStream::kEnd) {
          layout = Layout::done;
          if (in.failure()) return std::unexpected(*in.failure());
          return false;
        } else {
          layout = Layout::done;
          return std::unexpected(AppError::invalid_input(
              "The JSON file must hold an array of objects or one object per line."));
        }
        return next(out);
      case Layout::array:
        skip_space();
        if (!first || in.peek() == ']') {
          if (expect(']')) {
            skip_space();
            if (in.peek() != CharStream::kEnd) {
              return std::unexpected(error("unexpected text after the array"));
            }
            layout = Layout::done;
            if (in.failure()) return std::unexpected(*in.failure());
            return false;
          }
          if (!expect(',')) return std::unexpected(error("expected `,` or `]`"));
          skip_space();
        }
        first = false;
        if (in.peek() != '{') {
          return std::unexpected(error("an element of the array is not an object"));
        }
        if (auto st = record(out); !st) return std::unexpected(std::move(st.error()));
        return true;
      case Layout::objects:
        skip_space();
        if (in.peek() == CharStream::kEnd) {
          layout = Layout::done;
          if (in.failure()) return std::unexpected(*in.failure());
          return false;
        }
        if (in.peek() != '{') return std::unexpected(error("expected an object"));
        if (auto st = record(out); !st) return std::unexpected(std::move(st.error()));
        return true;
    }
    return false;
  }
};

JsonRecordReader::JsonRecordReader(std::unique_ptr<DecodedText> text,
                                   std::size_t max_record_bytes)
    : state_(std::make_unique<State>(std::move(text), max_record_bytes)) {}
JsonRecordReader::~JsonRecordReader() = default;
JsonRecordReader::JsonRecordReader(JsonRecordReader&&) noexcept = default;
JsonRecordReader& JsonRecordReader::operator=(JsonRecordReader&&) noexcept = default;

Result<bool> JsonRecordReader::next(JsonRecord& record) { return state_->next(record); }

void JsonRecordReader::keep_at_most(std::size_t bytes, std::size_t record_bytes) {
  state_->keep = bytes;
  state_->record_keep = record_bytes;
}

void JsonRecordReader::keep_first_keys(std::size_t most) { state_->most_keys = most; }

void JsonRecordReader::keep_only(std::unordered_set<std::string> keys) {
  state_->wanted = std::move(keys);
}

Result<JsonRecordReader> open_json_records(const std::string& path, const StopFlag* stop) {
  auto text = open_decoded_file(path, TextEncoding::utf8, stop);
  if (!text) return std::unexpected(std::move(text.error()));
  return JsonRecordReader(std::move(*text));
}

std::string json_number_class_text(std::string_view token) {
  if (token.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t whole = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), whole);
    if (ec == std::errc() && end == token.data() + token.size()) return std::to_string(whole);
  }
  const double value = std::strtod(std::string(token).c_str(), nullptr);
  if (!std::isfinite(value)) return value < 0 ? "-inf" : "inf";
  std::string text = double_text(value);
  if (value == std::trunc(value)) text += ".0";
  return text;
}

ImportCell raw_json_cell_text(std::string_view raw) {
  if (raw == "null") return std::nullopt;
  if (raw.starts_with('"')) {
    if (auto parsed = json::parse(raw); parsed && parsed->is_string()) {
      return std::string(parsed->as_string());
    }
  }
  return std::string(raw);
}

// --- Preview and mapped rows -----------------------------------------------

namespace {

AppError too_wide_error(std::uint64_t record) {
  return AppError::invalid_input(
      fmt::format("Row {} has more than {} fields.", record, kMaxRecordFields));
}

AppError too_wide_header_error() {
  return AppError::invalid_input(
      fmt::format("The header row has more than {} fields.", kMaxRecordFields));
}

Result<ImportPreview> preview_csv(const ImportSource::Csv& source, std::size_t limit,
                                  std::size_t cell_bytes, std::size_t record_bytes,
                                  const StopFlag* stop) {
  auto reader = open_csv_reader(source.path, source.options, stop);
  if (!reader) return std::unexpected(std::move(reader.error()));
  reader->keep_at_most(cell_bytes, record_bytes);
  ImportPreview preview;
  std::vector<std::string> fields;
  if (source.options.has_header) {
    auto more = reader->next(fields);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return preview;
    if (reader->too_wide()) return std::unexpected(too_wide_header_error());
    preview.headers = fields;
  }
  std::size_t widest = 0;
  while (preview.rows.size() < limit) {
    auto more = reader->next(fields);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (reader->too_wide()) return std::unexpected(too_wide_error(preview.rows.size() + 1));
    ImportCells row;
    row.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      row.push_back(csv_cell(fields[i], reader->quoted(i), source.options));
    }
    widest = std::max(widest, row.size());
    preview.rows.push_back(std::move(row));
  }
  if (!source.options.has_header) {
    for (std::size_t i = 1; i <= widest; ++i) preview.headers.push_back(fmt::format("column_{}", i));
  }
  return preview;
}

Result<ImportPreview> preview_json(const ImportSource::Json& source, std::size_t limit,
                                   std::size_t cell_bytes, std::size_t record_bytes,
                                   const StopFlag* stop) {
  auto reader = open_json_records(source.path, stop);
  if (!reader) return std::unexpected(std::move(reader.error()));
  reader->keep_at_most(cell_bytes, record_bytes);
  // No more keys than the headers can show, so that an object of millions
  // of keys takes no more memory than a sheet's width of them.
  reader->keep_first_keys(kMaxRecordFields);
  std::vector<JsonRecord> records;
  ImportPreview preview;
  // The headers stop at a record's field limit: keys past it are read, not
  // shown.
  std::unordered_map<std::string, std::size_t> header_at;
  JsonRecord record;
  while (records.size() < limit) {
    auto more = reader->next(record);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    JsonRecord shown;
    for (auto& [key, raw] : record) {
      auto at = header_at.find(key);
      if (at == header_at.end()) {
        if (preview.headers.size() == kMaxRecordFields) continue;
        at = header_at.emplace(key, preview.headers.size()).first;
        preview.headers.push_back(key);
      }
      shown.emplace_back(std::move(key), std::move(raw));
    }
    records.push_back(std::move(shown));
  }
  for (const JsonRecord& r : records) {
    ImportCells row(preview.headers.size());
    for (const auto& [key, raw] : r) row[header_at.at(key)] = raw_json_cell_text(raw);
    preview.rows.push_back(std::move(row));
  }
  return preview;
}

class CsvImportRows final : public ImportRows {
 public:
  CsvImportRows(CsvRecordReader reader, std::vector<std::uint32_t> positions, CsvOptions options)
      : reader_(std::move(reader)), positions_(std::move(positions)), options_(std::move(options)) {
    std::vector<bool> wanted;
    for (const std::uint32_t position : positions_) {
      if (position >= kMaxRecordFields) continue;
      if (position >= wanted.size()) wanted.resize(position + 1);
      wanted[position] = true;
    }
    reader_.keep_only(std::move(wanted));
  }

  std::optional<Result<ImportCells>> next() override {
    if (ended_) return std::nullopt;
    if (!header_read_ && options_.has_header) {
      header_read_ = true;
      auto more = reader_.next(fields_);
      if (!more || !*more) return end_with(std::move(more));
      // The file is then not the one whose header the preview showed.
      if (reader_.too_wide()) return end_with(std::unexpected(too_wide_header_error()));
    }
    auto more = reader_.next(fields_);
    if (!more || !*more) return end_with(std::move(more));
    ++record_;
    if (reader_.too_wide()) return std::unexpected(too_wide_error(record_));
    ImportCells cells = std::move(spare_);
    cells.resize(positions_.size());
    for (std::size_t i = 0; i < positions_.size(); ++i) {
      const std::uint32_t position = positions_[i];
      if (position >= fields_.size()) {
        spare_ = std::move(cells);
        return std::unexpected(AppError::invalid_input(
            fmt::format("Row {} has no field {}.", record_, std::uint64_t{position} + 1)));
      }
      // A recycled cell keeps its buffer: csv_cell without an allocation.
      const std::string_view field = fields_[position];
      if (!csv_cell_is_null(field, reader_.quoted(position), options_)) {
        if (cells[i]) {
          cells[i]->assign(field);
        } else {
          cells[i].emplace(field);
        }
      } else {
        cells[i].reset();
      }
    }
    return cells;
  }

  void recycle(ImportCells&& cells) override { spare_ = std::move(cells); }

 private:
  std::optional<Result<ImportCells>> end_with(Result<bool> more) {
    ended_ = true;
    if (!more) return std::unexpected(std::move(more.error()));
    return std::nullopt;
  }

  CsvRecordReader reader_;
  const std::vector<std::uint32_t> positions_;
  const CsvOptions options_;
  std::vector<std::string> fields_;
  ImportCells spare_;
  std::uint64_t record_ = 0;
  bool header_read_ = false;
  bool ended_ = false;
};

class JsonImportRows final : public ImportRows {
 public:
  JsonImportRows(JsonRecordReader reader, const std::vector<std::string>& keys,
                 std::span<const JsonMemberText> member_texts)
      : reader_(std::move(reader)), width_(keys.size()), member_texts_(keys.size(), JsonMemberText::value) {
    for (std::size_t i = 0; i < keys.size(); ++i) cells_of_[keys[i]].push_back(i);
    std::copy_n(member_texts.begin(), std::min(member_texts.size(), keys.size()), member_texts_.begin());
    reader_.keep_only({keys.begin(), keys.end()});
  }

  std::optional<Result<ImportCells>> next() override {
    if (ended_) return std::nullopt;
    auto more = reader_.next(record_);
    if (!more || !*more) {
      ended_ = true;
      if (!more) return std::unexpected(std::move(more.error()));
      return std::nullopt;
    }
    ImportCells cells(width_);
    for (const auto& [key, raw] : record_) {
      const auto found = cells_of_.find(key);
      if (found == cells_of_.end()) continue;
      for (const std::size_t i : found->second) {
        const JsonMemberText how = member_texts_[i];
        if (how == JsonMemberText::document) {
          cells[i] = raw;
        } else if (how == JsonMemberText::classed && !raw.empty() &&
                   (raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9'))) {
          cells[i] = json_number_class_text(raw);
        } else {
          cells[i] = raw_json_cell_text(raw);
        }
      }
    }
    return cells;
  }

 private:
  JsonRecordReader reader_;
  const std::size_t width_;
  std::vector<JsonMemberText> member_texts_;
  // The cells each mapped key fills (a key may be mapped more than once).
  std::unordered_map<std::string, std::vector<std::size_t>> cells_of_;
  JsonRecord record_;
  bool ended_ = false;
};

}  // namespace

Result<ImportPreview> read_import_preview(const ImportSource& source, std::size_t limit,
                                          std::size_t cell_bytes, std::size_t record_bytes,
                                          const StopFlag* stop) {
  if (const auto* csv = std::get_if<ImportSource::Csv>(&source.source)) {
    return preview_csv(*csv, limit, cell_bytes, record_bytes, stop);
  }
  return preview_json(std::get<ImportSource::Json>(source.source), limit, cell_bytes, record_bytes,
                      stop);
}

Result<std::unique_ptr<ImportRows>> open_import_rows(const ImportSource& source,
                                                     std::span<const MappingSource> fields,
                                                     std::span<const JsonMemberText> member_texts) {
  if (const auto* csv = std::get_if<ImportSource::Csv>(&source.source)) {
    std::vector<std::uint32_t> positions;
    for (const MappingSource& field : fields) {
      const auto* position = std::get_if<std::uint32_t>(&field);
      if (position == nullptr) {
        return std::unexpected(AppError::invalid_input("CSV columns are mapped by position."));
      }
      positions.push_back(*position);
    }
    auto reader = open_csv_reader(csv->path, csv->options);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return std::make_unique<CsvImportRows>(std::move(*reader), std::move(positions), csv->options);
  }
  const auto& json_source = std::get<ImportSource::Json>(source.source);
  std::vector<std::string> keys;
  for (const MappingSource& field : fields) {
    const auto* key = std::get_if<std::string>(&field);
    if (key == nullptr) {
      return std::unexpected(AppError::invalid_input("JSON fields are mapped by key."));
    }
    keys.push_back(*key);
  }
  auto reader = open_json_records(json_source.path);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return std::make_unique<JsonImportRows>(std::move(*reader), keys, member_texts);
}

}  // namespace cv
