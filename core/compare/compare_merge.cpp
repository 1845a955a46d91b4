/*
 * Pairs two key-sorted row streams and turns each difference between them into a SyncChange for
 * the sink. add_rows adjusts cells, builds a comparable key for each row and queues both;
 * merge_step compares the two queue fronts and pops them through take_row, which checks that each
 * side's keys strictly ascend. The rows must arrive in the order compare_keys defines, or the
 * merge stops with an error. Callers repeat add_rows, finish_side and merge_step until complete()
 * holds. Offsets, bit columns and matched keys are read while rows are added, so they must be set
 * before the first batch.
 */
#include "core/compare/compare_merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/json/writer.hpp"

namespace cv {
namespace {

constexpr std::size_t kExampleTextBytes = 1024;
// Two digits a byte, so an example shows at most the first 32 bytes.
constexpr std::size_t kExampleHexDigits = 64;

std::string_view side_word(CompareSideId side) {
  return side == CompareSideId::source ? "source" : "target";
}

// A temporal text that sorts as the server sorts the value: -infinity
// first, then years as signed numbers (astronomical years before 1 AD are
// negative, years past 9999 have more digits), then the rest of the text,
// then infinity. Years 0 to 9999 keep their text, which sorts as they do
// and meets the same date another engine keeps as text; the others sort
// before or after every digit. A text that starts with no year stays as
// it is. A year past 9999 may come signed ('+10000-01-01'), as ISO 8601
// writes a year of more than four digits.
std::string temporal_order_text(const std::string& text) {
  // Below the \x02 that opens a negative year, and below every digit.
  if (text == "-infinity") return std::string("\x01");
  // Above the \x7e that opens a year past 9999.
  if (text == "infinity") return std::string("\x7f");
  const bool negative = text.starts_with('-');
  const bool signed_year = negative || text.starts_with('+');
  std::size_t end = signed_year ? 1 : 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const std::size_t digits = end - (signed_year ? 1 : 0);
  // The limit of nine digits keeps stoll in range and the sum below positive: the lowest year,
  // -999999999, gives 1.
  if (digits < 4 || digits > 9 || end >= text.size() || text[end] != '-') return text;
  // Only a plus is skipped; a minus stays in the parsed text, so stoll returns a signed year.
  const std::size_t from = signed_year && !negative ? 1 : 0;
  if (!negative && digits == 4) return text.substr(from);
  const long long year = std::stoll(text.substr(from, end - from));
  // The added constant makes every year a positive number of ten padded digits, so byte order is
  // numeric order: -4712 becomes 0999995288, which sorts before 0999999957 for -43. The leading
  // byte puts negative years below plain four-digit ones and long years above them.
  return fmt::format("{}{:010}{}", negative ? '\x02' : '\x7e', year + 1000000000LL, text.substr(end));
}

// The spellings of the numbers that are no decimal, which sort as the
// servers sort them: -infinity first, then the finite ones, infinity, NaN.
constexpr std::string_view kNegativeInfinity = "-inf";
constexpr std::string_view kInfinity = "inf";
constexpr std::string_view kNotANumber = "nan";

// Rank 1 stands for all finite decimals, the only rank within which two different values can meet.
int non_finite_rank(std::string_view value) {
  if (value == kNegativeInfinity) return 0;
  if (value == kInfinity) return 2;
  if (value == kNotANumber) return 3;
  return 1;
}

// Reduces a cell to a kind and a string, so that cells of different types can share a key. A
// boolean true becomes the number 1 and pairs with a numeric 1, while a number 5 and a text '5'
// differ in kind and never pair.
KeyPart key_part(const Cell& cell) {
  if (cell.is_null()) return {};
  if (const auto* n = cell.get_if<Cell::Number>()) {
    if (auto canonical = canonical_number(n->value)) return {KeyPart::Kind::number, *canonical};
    if (is_non_finite_text(n->value)) {
      // Spellings of infinity hold an n as well, so it is the absence of an i that marks NaN.
      const bool nan = n->value.find_first_of("nN") != std::string::npos &&
                       n->value.find_first_of("iI") == std::string::npos;
      return {KeyPart::Kind::number, std::string(nan                         ? kNotANumber
                                                 : n->value.starts_with('-') ? kNegativeInfinity
                                                                             : kInfinity)};
    }
    // A number text that is neither a decimal nor non-finite is ordered among the texts, after all
    // numbers.
    return {KeyPart::Kind::text, n->value};
  }
  if (const auto* b = cell.get_if<Cell::Bool>()) return {KeyPart::Kind::number, b->value ? "1" : "0"};
  if (const auto* t = cell.get_if<Cell::Temporal>()) {
    // Canonical form comes first, so a zoned 10:00+02:00 and a plain 08:00 of the same day give
    // one key. A text cell takes neither step and pairs only if its display text already equals
    // this result.
    return {KeyPart::Kind::text, temporal_order_text(canonical_temporal(t->value))};
  }
  // Lower-case hex digits of equal width sort as the bytes do.
  if (const auto* b = cell.get_if<Cell::Binary>()) return {KeyPart::Kind::bytes, b->head_hex};
  return {KeyPart::Kind::text, cell_display_text(cell).value_or(std::string())};
}

// Unsigned canonical decimals: the longer integer part is larger, then
// digits byte-wise, then the fraction with the shorter lower on a prefix.
int compare_magnitudes(std::string_view a, std::string_view b) {
  // With no point, find returns npos and min turns it into the full length, so the whole value is
  // the integer part.
  const std::size_t da = std::min(a.find('.'), a.size());
  const std::size_t db = std::min(b.find('.'), b.size());
  // Length decides before digits do: 10 beats 9 here, though '1' sorts below '9'. This holds only
  // without leading zeros.
  if (da != db) return da < db ? -1 : 1;
  if (const int c = a.substr(0, da).compare(b.substr(0, db)); c != 0) return c < 0 ? -1 : 1;
  const std::string_view fa = da < a.size() ? a.substr(da + 1) : std::string_view{};
  const std::string_view fb = db < b.size() ? b.substr(db + 1) : std::string_view{};
  // Byte order is right for fractions, which align at the point: "5" is above "25", as .5 is above
  // .25.
  const int c = fa.compare(fb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int compare_key_parts(const KeyPart& a, const KeyPart& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  switch (a.kind) {
    case KeyPart::Kind::null:
      return 0;
    case KeyPart::Kind::number: {
      const int ra = non_finite_rank(a.value);
      const int rb = non_finite_rank(b.value);
      // Different ranks settle the order. Equal ranks other than 1 are the same special value and
      // give 0, so NaN pairs with NaN; only two finite numbers go on.
      if (ra != rb || ra != 1) return ra < rb ? -1 : (ra > rb ? 1 : 0);
      const bool na = a.value.starts_with('-');
      const bool nb = b.value.starts_with('-');
      if (na != nb) return na ? -1 : 1;
      // Among negatives the larger magnitude is the smaller number: 10 against 9.5 gives 1, turned
      // to -1 for -10 against -9.5.
      if (na) return -compare_magnitudes(std::string_view(a.value).substr(1), std::string_view(b.value).substr(1));
      return compare_magnitudes(a.value, b.value);
    }
    // Texts and bytes: string comparison treats chars as unsigned, so this is plain byte order.
    default: {
      const int c = a.value.compare(b.value);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
}

int compare_keys(const std::vector<KeyPart>& a, const std::vector<KeyPart>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare_key_parts(a[i], b[i]); c != 0) return c;
  }
  // Keys from add_rows all have key_count_ parts; for other callers a key that is a prefix of
  // another sorts first.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string key_text(const CellRow& cells, std::size_t key_count, const std::vector<bool>& masked) {
  std::string out = "(";
  for (std::size_t i = 0; i < key_count && i < cells.size(); ++i) {
    if (i > 0) out += ", ";
    const auto text = cell_display_text(cells[i]);
    // Null is tested before the mask, so a masked key column still shows NULL. Keys beyond the end
    // of `masked` are shown in full.
    out += !text                            ? std::string("NULL")
           : i < masked.size() && masked[i] ? std::string("'***'")
                                            : fmt::format("'{}'", *text);
  }
  out += ")";
  return out;
}

CellRow example_cells(const CellRow& cells) {
  CellRow out = cells;
  const auto cut = [](std::string& value, std::optional<bool>& truncated) {
    // A flag that holds any value, even false, leaves the cell as it is.
    if (truncated.has_value() || value.size() <= kExampleTextBytes) return;
    // Steps back over UTF-8 continuation bytes so that no character is split. With 1023 letters
    // and a two-byte é, byte 1024 is the second half of the é, so the cut moves to 1023.
    std::size_t end = kExampleTextBytes;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    value.resize(end);
    truncated = true;
  };
  for (auto& cell : out) {
    if (auto* t = std::get_if<Cell::Text>(&cell.data)) cut(t->value, t->truncated);
    else if (auto* j = std::get_if<Cell::Json>(&cell.data)) cut(j->value, j->truncated);
    else if (auto* b = std::get_if<Cell::Binary>(&cell.data)) {
      // Only the digits shrink; the cell's length still tells the size of the whole value.
      if (b->head_hex.size() > kExampleHexDigits) b->head_hex.resize(kExampleHexDigits);
    }
  }
  return out;
}

CompareState::CompareState(std::size_t key_count, std::size_t column_count,
                           const DataCompareOptions& options, ChangeSink sink)
    : key_count_(key_count),
      column_count_(column_count),
      max_examples_(std::min(options.max_examples, kMaxCompareExamples)),
      sink_(std::move(sink)) {
  // A NaN, infinite, zero or negative tolerance becomes 0.
  const double t = options.float_tolerance;
  values_.tolerance = std::isfinite(t) && t > 0 ? t : 0.0;
  values_.ignore_whitespace = options.ignore_whitespace;
  values_.ignore_case = options.ignore_case;
}

Result<void> CompareState::add_rows(CompareSideId side, std::vector<CellRow>&& rows) {
  Side& s = sides_[index(side)];
  const std::size_t matched = static_cast<std::size_t>(std::count(matched_keys_.begin(), matched_keys_.end(), true));
  for (auto& row : rows) {
    // This check also keeps the reads of match cells below inside the row.
    if (row.size() != column_count_ + matched) {
      return std::unexpected(AppError::internal("compare row width does not match the column list"));
    }
    // Runs before the key is built and the cells are stored, so key, comparison and journal all
    // see the zoned value: '2000-01-01 06:30:00' with offset '+00:00' becomes '2000-01-01
    // 06:30:00+00:00'. Times already zoned stay as they are.
    const std::vector<std::string>& offsets = side == CompareSideId::source ? source_offsets_ : target_offsets_;
    for (std::size_t i = 0; i < offsets.size() && i < row.size(); ++i) {
      const auto* time = row[i].get_if<Cell::Temporal>();
      if (time != nullptr && !time->zoned && !offsets[i].empty()) {
        row[i] = Cell::temporal(time->value + offsets[i], true);
      }
    }
    const std::vector<bool>& bits = bits_[index(side)];
    for (std::size_t i = 0; i < bits.size() && i < row.size(); ++i) {
      if (const auto* b = row[i].get_if<Cell::Binary>(); bits[i] && b != nullptr) {
        // If no number comes back, the cell stays binary and is keyed as bytes.
        if (std::optional<std::string> number = bits_number(*b)) row[i] = Cell::number(std::move(*number));
      }
    }
    BufferedRow buffered;
    buffered.key.reserve(key_count_);
    std::size_t match = column_count_;
    for (std::size_t i = 0; i < key_count_; ++i) {
      const bool by_engine = i < matched_keys_.size() && matched_keys_[i];
      // Match cells follow the columns in key order, and the cursor moves only for keys matched by
      // the engine. With three columns and matched keys {false, true}, the first key reads row[0]
      // and the second row[3].
      const Cell& cell = by_engine ? row[match++] : row[i];
      // The row's own key cell is checked even when a match cell replaces it, because updates and
      // deletes name the target row by that cell.
      if (is_shortened(row[i]) || is_shortened(cell)) {
        return std::unexpected(AppError::internal(fmt::format(
            "The {} returned a shortened key value; the compare needs whole values.", side_word(side))));
      }
      buffered.key.push_back(key_part(cell));
    }
    // The match cells have served their purpose. From here each row has exactly column_count_
    // cells, which merge_step relies on when it indexes them.
    row.resize(column_count_);
    buffered.cells = std::move(row);
    s.queue.push_back(std::move(buffered));
  }
  return {};
}

bool CompareState::complete() const {
  return sides_[0].done && sides_[1].done && sides_[0].queue.empty() && sides_[1].queue.empty();
}

// Pops the front row and compares its key with the one taken before it on the same side. The merge
// needs strict ascent: a late key would find its partner already passed, and one row would be
// reported as missing on both sides.
Result<CompareState::BufferedRow> CompareState::take_row(CompareSideId side) {
  Side& s = sides_[index(side)];
  if (s.queue.empty()) return std::unexpected(AppError::internal("merge read past the end"));
  BufferedRow row = std::move(s.queue.front());
  s.queue.pop_front();
  ++s.taken;
  if (s.previous) {
    const int c = compare_keys(*s.previous, row.key);
    const bool by_engine = std::find(matched_keys_.begin(), matched_keys_.end(), true) != matched_keys_.end();
    // Applies to the source only; equal neighbours in the target get the general message below.
    if (c == 0 && by_engine && side == CompareSideId::source) {
      // Keys the source tells apart that the target's collation holds equal.
      return std::unexpected(AppError::invalid_input(fmt::format(
          "The source has two rows whose keys the target holds as one (key {}, by the target's "
          "collation), so the "
          "target cannot take both. Change one of them in the source, or choose other key columns.",
          key_text(row.cells, key_count_, masked_keys_))));
    }
    if (c == 0) {
      return std::unexpected(AppError::invalid_input(fmt::format(
          "The {} has more than one row with key {}. Choose key columns that identify a row.",
          side_word(side), key_text(row.cells, key_count_, masked_keys_))));
    }
    if (c > 0) {
      return std::unexpected(AppError::invalid_input(fmt::format(
          "The {} returned key {} out of order, so its sort order differs from the other side's. "
          "Choose key columns of matching types.",
          side_word(side), key_text(row.cells, key_count_, masked_keys_))));
    }
  }
  s.previous = row.key;
  return row;
}

void CompareState::push_example(DiffExample example) {
  if (examples_.size() < max_examples_) {
    examples_.push_back(std::move(example));
  } else {
    // Set once the first example is dropped, so with a limit of 0 the first difference sets it.
    truncated_ = true;
  }
}

Result<void> CompareState::take_unmatched_row(CompareSideId side) {
  auto row = take_row(side);
  if (!row) return std::unexpected(std::move(row.error()));
  if (side == CompareSideId::source) {
    ++counts_.only_in_source;
    // The example copies the cells, so it must come before the move into the insert.
    push_example({DiffKind::only_in_source, example_cells(row->cells), {}, {}});
    return sink_(SyncChange{SyncChange::Insert{std::move(row->cells)}});
  }
  ++counts_.only_in_target;
  push_example({DiffKind::only_in_target, {}, example_cells(row->cells), {}});
  if (target_only_watch_) target_only_watch_(row->cells);
  // The key is copied from the row's own leading cells, as the target spells them, before the
  // cells may be moved into `held`.
  CellRow key(row->cells.begin(), row->cells.begin() + static_cast<std::ptrdiff_t>(key_count_));
  SyncChange::Delete remove{std::move(key), {}};
  if (keep_held_) remove.held = std::move(row->cells);
  return sink_(SyncChange{std::move(remove)});
}

namespace {

// Two texts equal but for their trailing spaces.
bool padded_equal(const ValueCompareOptions& options, const Cell& a, const Cell& b) {
  // A shortened text could differ in the part left out, so it never counts as equal here.
  if (a.kind() != CellKind::text || b.kind() != CellKind::text || is_shortened(a) || is_shortened(b)) return false;
  std::optional<std::string> ta = cell_display_text(a);
  std::optional<std::string> tb = cell_display_text(b);
  if (!ta || !tb) return false;
  // Strips local copies, so the cells keep their spaces for the journal.
  for (std::string* text : {&*ta, &*tb}) {
    while (text->ends_with(' ')) text->pop_back();
  }
  return texts_equal(options.ignore_whitespace, options.ignore_case, *ta, *tb);
}

// Two intervals of one span.
bool spans_equal(const Cell& a, const Cell& b) {
  if (a.kind() != CellKind::text || b.kind() != CellKind::text || is_shortened(a) ||
      is_shortened(b))
    return false;
  const std::optional<std::string> ta = cell_display_text(a);
  const std::optional<std::string> tb = cell_display_text(b);
  if (!ta || !tb) return false;
  const std::optional<IntervalSpan> sa = interval_span(*ta);
  // A text that is no interval ends the test here; otherwise two such texts would be equal by both
  // having no span.
  return sa && sa == interval_span(*tb);
}

}  // namespace

// Loops until a queue that is still open runs empty. Undecided rows stay queued, so the next call
// resumes where this one stopped.
Result<void> CompareState::merge_step() {
  Side& source = sides_[0];
  Side& target = sides_[1];
  for (;;) {
    if (!source.queue.empty() && !target.queue.empty()) {
      const int c = compare_keys(source.queue.front().key, target.queue.front().key);
      if (c < 0) {
        if (auto st = take_unmatched_row(CompareSideId::source); !st) return st;
        continue;
      }
      if (c > 0) {
        if (auto st = take_unmatched_row(CompareSideId::target); !st) return st;
        continue;
      }
      auto s = take_row(CompareSideId::source);
      if (!s) return std::unexpected(std::move(s.error()));
      auto t = take_row(CompareSideId::target);
      if (!t) return std::unexpected(std::move(t.error()));
      std::vector<std::uint32_t> changed;
      // Only engine-matched keys are compared again, since they were paired by their match cell
      // and may be spelt differently. Other keys were paired by normalised value, so 42 against
      // 0042 is no change.
      for (std::size_t i = 0; i < key_count_ && i < matched_keys_.size(); ++i) {
        const bool spanned = i < spans_.size() && spans_[i];
        const bool held_equal = i < held_equal_.size() && held_equal_[i];
        if (matched_keys_[i] && !held_equal && !cells_equal(values_, s->cells[i], t->cells[i]) &&
            !(spanned && spans_equal(s->cells[i], t->cells[i]))) {
          changed.push_back(static_cast<std::uint32_t>(i));
        }
      }
      for (std::size_t i = key_count_; i < column_count_; ++i) {
        // Decided ahead of the comparisons below, so none of them can make such a pair equal.
        const bool apart = i < numbers_apart_.size() && numbers_apart_[i] &&
                           s->cells[i].kind() == CellKind::number && t->cells[i].kind() == CellKind::text &&
                           is_non_finite_text(cell_display_text(s->cells[i]).value_or(""));
        // Columns held as stored text use that comparison alone. For the rest, the padding and
        // interval tests run only after cells_equal fails, and can only turn a difference into
        // equality.
        const bool equal =
            !apart &&
            (i < as_stored_text_.size() && as_stored_text_[i]
                 ? stored_texts_equal(values_, s->cells[i], t->cells[i])
                 : cells_equal(values_, s->cells[i], t->cells[i]) ||
                       (i < padded_.size() && padded_[i] &&
                        padded_equal(values_, s->cells[i], t->cells[i])) ||
                       (i < spans_.size() && spans_[i] && spans_equal(s->cells[i], t->cells[i])));
        if (!equal) changed.push_back(static_cast<std::uint32_t>(i));
      }
      if (changed.empty()) {
        ++counts_.identical;
        continue;
      }
      ++counts_.different;
      if (update_watch_) update_watch_(s->cells, t->cells, changed);
      SyncChange::Update update;
      // The target's spelling of the key, since the update has to name the row there: source 42
      // against target 0042 is journaled under 0042.
      update.key.assign(t->cells.begin(), t->cells.begin() + static_cast<std::ptrdiff_t>(key_count_));
      update.columns = changed;
      // Values run parallel to columns: the n-th value is the source's cell for the n-th changed
      // position.
      for (auto position : changed) update.values.push_back(s->cells[position]);
      // Moves `changed`, so the watch and the update must have used it by now; it also copies the
      // target cells before the next line may move them.
      push_example({DiffKind::different, example_cells(s->cells), example_cells(t->cells), std::move(changed)});
      if (keep_held_) update.held = std::move(t->cells);
      if (auto st = sink_(SyncChange{std::move(update)}); !st) return st;
      continue;
    }
    if (!source.queue.empty()) {
      // The target may still deliver a smaller or an equal key, so the row waits. With 5 at the
      // source's front, a later target 3 or 5 would change the outcome.
      if (!target.done) return {};
      if (auto st = take_unmatched_row(CompareSideId::source); !st) return st;
      continue;
    }
    if (!target.queue.empty()) {
      // The same wait with the sides exchanged.
      if (!source.done) return {};
      if (auto st = take_unmatched_row(CompareSideId::target); !st) return st;
      continue;
    }
    return {};
  }
}

void write_json(json::Writer& w, const DiffCounts& counts) {
  w.begin_object();
  w.field("identical", counts.identical);
  w.field("only_in_source", counts.only_in_source);
  w.field("only_in_target", counts.only_in_target);
  w.field("different", counts.different);
  w.end_object();
}

void write_json(json::Writer& w, const DiffExample& example) {
  static constexpr std::string_view kNames[] = {"only_in_source", "only_in_target", "different"};
  w.begin_object();
  // Indexed by DiffKind's values 0 to 2, so the names must keep the enum's order.
  w.field("kind", kNames[static_cast<std::size_t>(example.kind)]);
  // A one-sided example has no cells for the other side, which is written as an empty array.
  write_cells_field(w, "source", example.source);
  write_cells_field(w, "target", example.target);
  w.field("changed", example.changed);
  w.end_object();
}

}  // namespace cv
