#include "core/compare/compare_merge.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace cv {
namespace {

CellRow row(std::initializer_list<Cell> cells) { return CellRow(cells); }

// A merge over one key column and one value column whose changes are kept
// as their journal lines.
struct Merge {
  explicit Merge(DataCompareOptions options = {}, std::size_t k = 1, std::size_t j = 2)
      : state(k, j, options, [this](const SyncChange& c) -> Result<void> {
          lines.push_back(json::to_json(c));
          return {};
        }) {}

  // Feeds both sides whole, in batches of one row, and merges.
  Result<void> run(std::vector<CellRow> source, std::vector<CellRow> target) {
    std::size_t s = 0, t = 0;
    for (;;) {
      if (s < source.size()) {
        std::vector<CellRow> batch{source[s++]};
        if (auto st = state.add_rows(CompareSideId::source, std::move(batch)); !st) return st;
      } else if (!state.side_done(CompareSideId::source)) {
        state.finish_side(CompareSideId::source);
      }
      if (t < target.size()) {
        std::vector<CellRow> batch{target[t++]};
        if (auto st = state.add_rows(CompareSideId::target, std::move(batch)); !st) return st;
      } else if (!state.side_done(CompareSideId::target)) {
        state.finish_side(CompareSideId::target);
      }
      if (auto st = state.merge_step(); !st) return st;
      if (state.complete()) return {};
    }
  }

  std::vector<std::string> lines;
  CompareState state;
};

Cell n(const char* v) { return Cell::number(v); }
Cell t(const char* v) { return Cell::text(v); }

TEST(KeyedMerge, ClassesEveryKeyAndJournalsEachDifference) {
  Merge m;
  ASSERT_TRUE(m.run({row({n("1"), t("a")}), row({n("2"), t("b")}), row({n("3"), t("c")})},
                    {row({n("2"), t("b")}), row({n("3"), t("C")}), row({n("4"), t("d")})}));
  const DiffCounts& c = m.state.counts();
  EXPECT_EQ(c.identical, 1u);
  EXPECT_EQ(c.only_in_source, 1u);
  EXPECT_EQ(c.only_in_target, 1u);
  EXPECT_EQ(c.different, 1u);
  EXPECT_EQ(m.lines, (std::vector<std::string>{
                         R"({"op":"insert","row":[{"kind":"number","value":"1"},{"kind":"text","value":"a"}]})",
                         R"({"op":"update","key":[{"kind":"number","value":"3"}],"columns":[1],"values":[{"kind":"text","value":"c"}]})",
                         R"({"op":"delete","key":[{"kind":"number","value":"4"}]})"}));
  ASSERT_EQ(m.state.examples().size(), 3u);
  EXPECT_EQ(m.state.examples()[1].changed, std::vector<std::uint32_t>{1});
  EXPECT_EQ(json::to_json(m.state.examples()[0]),
            R"({"kind":"only_in_source","source":[{"kind":"number","value":"1"},{"kind":"text","value":"a"}],"target":[],"changed":[]})");
  EXPECT_FALSE(m.state.examples_truncated());
  EXPECT_EQ(m.state.rows_taken(), 6u);
}

TEST(KeyedMerge, AnUpdateCarriesTheTargetKeyAndTheSourceValues) {
  // Number keys match by value whatever their spelling.
  Merge same;
  ASSERT_TRUE(same.run({row({n("42"), t("new")})}, {row({n("0042"), t("old")})}));
  ASSERT_EQ(same.lines.size(), 1u);
  EXPECT_EQ(same.lines[0],
            R"({"op":"update","key":[{"kind":"number","value":"0042"}],"columns":[1],"values":[{"kind":"text","value":"new"}]})");
}

// Keys the engine matches (each row carries the engine's match cell after
// its columns) pair by that cell: one spelt otherwise is an update of the
// key itself, one alike is identical, and none is deleted and inserted.
TEST(KeyedMerge, KeysTheEngineHoldsEqualPairByItsMatchCell) {
  Merge m;
  m.state.match_keys_by_engine({true});
  ASSERT_TRUE(m.run({row({t("a"), t("1"), t("41")}), row({t("B"), t("2"), t("42")}), row({t("c"), t("3"), t("43")})},
                    {row({t("A"), t("1"), t("41")}), row({t("B"), t("9"), t("42")}), row({t("d"), t("4"), t("44")})}));
  const DiffCounts& c = m.state.counts();
  EXPECT_EQ(c.identical, 0u);
  EXPECT_EQ(c.different, 2u);
  EXPECT_EQ(c.only_in_source, 1u);
  EXPECT_EQ(c.only_in_target, 1u);
  EXPECT_EQ(m.lines, (std::vector<std::string>{
                         R"({"op":"update","key":[{"kind":"text","value":"A"}],"columns":[0],"values":[{"kind":"text","value":"a"}]})",
                         R"({"op":"update","key":[{"kind":"text","value":"B"}],"columns":[1],"values":[{"kind":"text","value":"2"}]})",
                         R"({"op":"insert","row":[{"kind":"text","value":"c"},{"kind":"text","value":"3"}]})",
                         R"({"op":"delete","key":[{"kind":"text","value":"d"}]})"}));
  // The match cell is the engine's alone: examples hold the row's own cells.
  ASSERT_FALSE(m.state.examples().empty());
  EXPECT_EQ(m.state.examples()[0].source.size(), 2u);
  // A row without its match cell is refused.
  Merge short_row;
  short_row.state.match_keys_by_engine({true});
  EXPECT_FALSE(short_row.run({row({t("a"), t("1")})}, {}));
}

// A match that is the value the target holds for the key (a text read
// into the target's type): a pair spelt otherwise is the same key, and
// only its other columns can differ.
TEST(KeyedMerge, KeysHeldEqualByTheirMatchAreNoChange) {
  Merge m;
  m.state.match_keys_by_engine({true});
  m.state.hold_matched_keys_equal({true});
  ASSERT_TRUE(m.run({row({t("6CCD"), t("1"), t("6ccd")}), row({t("7ABC"), t("2"), t("7abc")})},
                    {row({t("6ccd"), t("1"), t("6ccd")}), row({t("7abc"), t("9"), t("7abc")})}));
  const DiffCounts& c = m.state.counts();
  EXPECT_EQ(c.identical, 1u);
  EXPECT_EQ(c.different, 1u);
  EXPECT_EQ(
      m.lines,
      (std::vector<std::string>{
          R"({"op":"update","key":[{"kind":"text","value":"7abc"}],"columns":[1],"values":[{"kind":"text","value":"2"}]})"}));
}

TEST(KeyedMerge, KeyOrderCases) {
  struct Case {
    const char* name;
    std::vector<CellRow> source;
    std::vector<CellRow> target;
    std::string expected;  // the failure, or the counts "identical/src/tgt/diff"
  };
  const auto k = [](Cell key) { return row({std::move(key), t("v")}); };
  const Case cases[] = {
      {"out of order", {k(n("1")), k(n("3")), k(n("2"))}, {},
       "The source returned key ('2') out of order, so its sort order differs from the other side's. "
       "Choose key columns of matching types."},
      {"duplicate", {}, {k(t("a")), k(t("a"))},
       "The target has more than one row with key ('a'). Choose key columns that identify a row."},
      {"numbers by value", {k(n("9")), k(n("10")), k(n("10.5"))}, {k(n("9")), k(n("10")), k(n("10.5"))}, "3/0/0/0"},
      {"negatives", {k(n("-10")), k(n("-9.5")), k(n("0"))}, {k(n("-10")), k(n("-9.5")), k(n("0"))}, "3/0/0/0"},
      {"spellings of one number", {k(n("7")), k(n("1e3"))}, {k(n("007")), k(n("1000"))}, "2/0/0/0"},
      {"null before number before text", {k(Cell::null()), k(n("5")), k(t("5"))},
       {k(Cell::null()), k(n("5")), k(t("5"))}, "3/0/0/0"},
      {"a number key never meets a text key", {k(n("5"))}, {k(t("5"))}, "0/1/1/0"},
      {"texts byte-wise", {k(t("B")), k(t("a")), k(t("ab")), k(t("abc"))},
       {k(t("B")), k(t("a")), k(t("ab")), k(t("abc"))}, "4/0/0/0"},
      {"both empty", {}, {}, "0/0/0/0"},
      {"target ends first", {k(n("1")), k(n("2"))}, {}, "0/2/0/0"},
      {"source ends first", {}, {k(n("1")), k(n("2"))}, "0/0/2/0"},
      {"booleans as numbers", {k(Cell::boolean(false)), k(Cell::boolean(true))}, {k(n("0")), k(n("1"))}, "2/0/0/0"},
      {"zoned key against naive", {k(Cell::temporal("2024-03-01T10:00:00+02:00", true))},
       {k(Cell::temporal("2024-03-01 08:00:00", false))}, "1/0/0/0"},
      {"shortened key", {k(Cell::text("abc", true))}, {},
       "The source returned a shortened key value; the compare needs whole values."},
  };
  for (const auto& c : cases) {
    Merge m;
    auto st = m.run(c.source, c.target);
    std::string got;
    if (st) {
      const DiffCounts& d = m.state.counts();
      got = std::to_string(d.identical) + "/" + std::to_string(d.only_in_source) + "/" +
            std::to_string(d.only_in_target) + "/" + std::to_string(d.different);
    } else {
      got = st.error().message;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(KeyedMerge, ExamplesAreBoundedAndCut) {
  DataCompareOptions none;
  none.max_examples = 0;
  Merge m(none);
  ASSERT_TRUE(m.run({row({n("1"), t("a")})}, {}));
  EXPECT_TRUE(m.state.examples().empty());
  EXPECT_TRUE(m.state.examples_truncated());

  DataCompareOptions many;
  many.max_examples = 4000000;
  Merge capped(many);
  std::vector<CellRow> rows;
  for (int i = 0; i < 10001; ++i) rows.push_back(row({n(std::to_string(i + 1000000).c_str()), t("x")}));
  ASSERT_TRUE(capped.run(rows, {}));
  EXPECT_EQ(capped.state.examples().size(), 10000u);
  EXPECT_TRUE(capped.state.examples_truncated());

  const CellRow cut = example_cells(row({Cell::text(std::string(1023, 'a') + "é"), Cell::Binary{100, std::string(200, 'f')}}));
  EXPECT_EQ(std::get<Cell::Text>(cut[0].data).value.size(), 1023u);
  EXPECT_EQ(std::get<Cell::Text>(cut[0].data).truncated, true);
  EXPECT_EQ(std::get<Cell::Binary>(cut[1].data).head_hex.size(), 64u);
  EXPECT_EQ(std::get<Cell::Binary>(cut[1].data).length, 100u);
}

TEST(KeyedMerge, RefusesRowsOfTheWrongWidthAndStopsAtAFailingSink) {
  Merge m;
  std::vector<CellRow> wide{row({n("1"), t("a"), t("b")})};
  auto st = m.state.add_rows(CompareSideId::source, std::move(wide));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "compare row width does not match the column list");

  CompareState failing(1, 1, {}, [](const SyncChange&) -> Result<void> {
    return std::unexpected(AppError::storage("File error: No space left on device"));
  });
  std::vector<CellRow> one{row({n("1")})};
  ASSERT_TRUE(failing.add_rows(CompareSideId::source, std::move(one)));
  failing.finish_side(CompareSideId::target);
  auto merged = failing.merge_step();
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message, "File error: No space left on device");
}

TEST(KeyedMerge, OnlyKeysComparedCountsPairsIdentical) {
  Merge m({}, 1, 1);
  ASSERT_TRUE(m.run({row({n("1")})}, {row({n("1")})}));
  EXPECT_EQ(m.state.counts().identical, 1u);
}

// Keys arrive as the server sorts them: dates from -infinity through years
// before 1 AD (astronomical, negative) and past 9999 to infinity, and, in a
// SQLite column without a type, numbers, then texts, then bytes. The merge
// reads that order as ascending and pairs the equal keys.
TEST(KeyedMerge, KeysInTheServersOrderOfDatesAndStorageClasses) {
  const auto date = [](const char* v) { return Cell::temporal(v, false); };
  const std::vector<std::vector<Cell>> orders = {
      {date("-infinity"), date("-4712-01-01"), date("-4712-06-01"), date("-0043-03-15"), date("0001-01-01"),
       date("9999-12-31"), date("10000-01-01"), date("294276-12-31"), date("infinity")},
      // PostgreSQL shows a year before 1 AD in its own form.
      {date("-infinity"), date("4713-01-01 BC"), date("0044-03-15 BC"), date("0001-01-01 BC"), date("0001-01-01")},
      {Cell::temporal("0044-03-15T12:00:00+00:00 BC", true), Cell::temporal("0001-01-01T00:00:00+00:00", true)},
      {Cell::temporal("-0043-03-15 12:00:00+00:00", true), Cell::temporal("1999-12-31 23:59:59.5+00:00", true),
       Cell::temporal("2000-01-01 12:00:00+05:30", true)},
      {n("-5"), n("2.5"), n("5"), t(""), t("5"), t("\\x00"), Cell::Binary{0, ""}, Cell::Binary{1, "00"},
       Cell::Binary{2, "5c78"}},
      // Floats as PostgreSQL orders them, each engine's spelling.
      {n("-Infinity"), n("-100000"), n("0"), n("1.5"), n("Infinity"), n("NaN")},
      {n("-inf"), n("-2"), n("inf"), n("nan")},
  };
  for (const auto& keys : orders) {
    std::vector<CellRow> source, target;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      source.push_back(row({keys[i], t("v")}));
      if (i % 2 == 0) target.push_back(row({keys[i], t("v")}));
    }
    Merge m;
    const Result<void> done = m.run(source, target);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(m.state.counts().identical, (keys.size() + 1) / 2);
    EXPECT_EQ(m.state.counts().only_in_source, keys.size() / 2);
  }
}

// A date or timestamp key on one side and the same value kept as text on
// the other (SQLite has no date type) are one key.
TEST(KeyedMerge, TemporalKeysMeetTheSameTextOnTheOtherSide) {
  const std::vector<const char*> keys = {"0001-01-01", "1999-12-31 23:59:59.5", "2024-02-29", "2024-02-29 12:34:56.123456",
                                         "9999-12-31"};
  std::vector<CellRow> source, target;
  for (const char* k : keys) {
    source.push_back(row({Cell::temporal(k, false), t("v")}));
    target.push_back(row({t(k), t("v")}));
  }
  Merge m;
  const Result<void> done = m.run(source, target);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(m.state.counts().identical, keys.size());
  EXPECT_EQ(m.state.counts().only_in_source + m.state.counts().only_in_target, 0u);
}

// Times shown in a known zone without saying so take its offset, on
// either side: they meet the other side's zoned instants as instants, and
// what the journal keeps for the target says the zone (a row only the
// target has is deleted by its instant). Zoned and untouched columns stay.
TEST(KeyedMerge, TimesOfAKnownZoneMeetZonedInstants) {
  const Cell shown = Cell::temporal("2000-01-01 06:30:00", false);
  const Cell instant = Cell::temporal("2000-01-01 12:00:00+05:30", true);
  const Cell later = Cell::temporal("2024-02-29 23:59:59.5", false);
  struct Case {
    const char* name;
    bool source_zoned;  // else the target's times are
    std::size_t keys, columns;
    std::vector<std::string> offsets;
    std::vector<CellRow> source, target;
    std::uint64_t identical, only_in_source, only_in_target;
  };
  const Case cases[] = {
      {"source times", true, 1, 3, {"", "+00:00", ""},
       {row({n("1"), shown, shown}), row({n("2"), later, Cell::null()})}, {row({n("1"), instant, shown})}, 1, 1, 0},
      {"target times, keys too", false, 1, 2, {"+00:00", ""},
       {row({instant, n("1")})}, {row({shown, n("1")}), row({later, n("2")})}, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Merge m({}, c.keys, c.columns);
    if (c.source_zoned) {
      m.state.zone_source_times(c.offsets);
    } else {
      m.state.zone_target_times(c.offsets);
    }
    ASSERT_TRUE(m.run(c.source, c.target));
    EXPECT_EQ(m.state.counts().identical, c.identical);
    EXPECT_EQ(m.state.counts().only_in_source, c.only_in_source);
    EXPECT_EQ(m.state.counts().only_in_target, c.only_in_target);
    ASSERT_EQ(m.lines.size(), 1u);
    EXPECT_NE(m.lines[0].find(R"({"kind":"temporal","value":"2024-02-29 23:59:59.5+00:00","zoned":true})"),
              std::string::npos)
        << m.lines[0];
  }
}

}  // namespace
}  // namespace cv
