// The statements that make a compare's target match its source, read back
// from the compare journal: the selected kinds, DELETEs first, then
// UPDATEs, then INSERTs in multi-row batches. One stream serves the apply
// (values bound as parameters) and the two script commands (values written
// as literals). The journal is never loaded whole: each pass holds one line,
// an insert pass one batch of rows.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/buffered_file.hpp"
#include "core/compare_journal_line.hpp"
#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/compare_request.hpp"
#include "core/records/grid.hpp"
#include "core/records/object_ref.hpp"
#include "core/sql/multi_insert.hpp"

namespace cv {

class SqlDialect;

enum class SyncKind : std::uint8_t { insert = 0, update = 1, remove = 2 };

// The selected kinds in the order delete, update, insert.
std::vector<SyncKind> ordered_sync_kinds(const SyncKinds& kinds);

// A compared column whose updates are first parked on a value no row of
// the target holds nor takes, because a unique key of the target holds it
// and the updates move its values between rows that a NULL cannot park.
struct SwapStaging {
  std::size_t position = 0;
  // An integer column parks on one more than the larger of its largest
  // value and `above` (the largest value the updates write); a text column
  // on a token of its own.
  bool integer = false;
  std::string above;
  // Where the column's type has bounds: its largest and smallest values,
  // and the smallest value the updates write. With the top taken the
  // column parks one below the smaller of its smallest value and `below`.
  std::optional<std::string> top;
  std::optional<std::string> bottom;
  std::string below;
  // The most characters a text column holds, where its type says.
  std::optional<std::size_t> length;
  // How many rows park on it (each on a value of its own).
  std::uint64_t rows = 0;
  // A text column parks on lower-case letters alone, where a CHECK of the
  // target refuses other tokens.
  bool letters = false;
  // The column parks on NULL (nullable, its keys' NULLs distinct); where the
  // target refuses NULL there it parks on a value as above, unless its type
  // has none, which `no_value` says.
  bool null = false;
  std::optional<std::string> no_value;
  // A uuid column parks on a fresh random uuid.
  bool uuid = false;
  // A MySQL-family set parks as the integer of its members' bits (0 the
  // empty set), its values read as those integers.
  bool set_bits = false;
  // The column parks on values sought on the target before the apply (a
  // value between or past those held, a label, a short text): each parked
  // row takes the next of `values`, SQL of the column's type. `written`:
  // the values the updates write there, as the source gives them.
  bool listed = false;
  std::vector<std::string> values;
  std::vector<std::string> written;
  // The fewest leading characters (bytes of a binary column) of the column
  // a unique key of the target reads, where one reads a prefix only: the
  // values parked on differ there.
  std::optional<std::size_t> prefix;
  // The letters after a parked row's number in its token, fixed for one
  // compare so that its script and its apply park on the same values;
  // empty, the stream draws its own.
  std::string token;
  // Where the rows' cycles are known: the rows that park (their key cells
  // as text), one for each cycle, the others made in an order that gives
  // each a value already given up (SyncTarget::update_levels). Empty: every
  // row but the first parks.
  std::set<std::vector<std::string>> parked_rows;
  // Of those, the update level each parks at, where the cycles go one
  // after another: a cycle parks once the one before it has taken its
  // values, so one free value serves them all. Absent: the row parks
  // before any update is made.
  std::map<std::vector<std::string>, std::uint32_t> parking_levels;
  // Of the parked rows, the value each parks on, where a CHECK judges it
  // with the row's other values; the others take the next of `values`, or
  // the first where they park one cycle at a time.
  std::map<std::vector<std::string>, std::string> row_values;
  // Rows (their key cells as text) whose values of the column are free by
  // the time the rows park, though held when the compare read them: rows
  // of chains made before the cycles park, each giving up a value no row
  // takes, and rows the deletes remove, which go before the updates.
  std::vector<std::vector<std::string>> freed_rows;
  std::vector<std::vector<std::string>> deleted_rows;
};

// The text row `row` of a parked column parks on: its number and the random
// letters, cut to `length` characters; of letters a..z alone where `letters`.
std::string parking_token(std::uint64_t row, std::string_view random, std::optional<std::size_t> length,
                          bool letters);

// The leading characters (bytes of a binary column) of column `name` that
// unique key `x` reads, where it reads a prefix of it only: MySQL's
// "v(3)", or an expression LEFT(v, 3), SUBSTR(v, 1, 3), SUBSTRING(v, 1, 3).
// `unread` is set where the key reads a part of the column otherwise (a
// RIGHT, a SUBSTR from elsewhere): which values it holds apart is unknown.
std::optional<std::size_t> key_prefix_read(const IndexInfo& x, std::string_view name, bool* unread = nullptr);

// Whether `text` (an index's definition, a computed column's expression, a
// CHECK) names column `name` as a word of its own, bare or quoted.
bool names_column(std::string_view text, std::string_view name);

// The words refusing a difference in compared column `name` (of the
// target's `type`) that no sync writes, as the compare warns and the
// apply refuses.
std::string unwritable_column_text(std::string_view name, std::string_view type);

// What the statements are built for: the kept compare's target.
struct SyncTarget {
  ObjectRef object;
  // row_identity holds the target names of the key columns.
  TableStructure structure;
  // Target names of the compared columns in plan order (keys first).
  std::vector<std::string> column_names;
  std::vector<bool> synced;
  std::size_t key_count = 0;
  const SqlDialect* dialect = nullptr;
  std::string journal_path;
  std::vector<SwapStaging> swap_staging;
  // PostgreSQL foreign keys referring to parked columns, DEFERRABLE (their
  // qualified names as SQL): they are checked at the commit, when the
  // parked rows hold their new values.
  std::vector<std::string> deferred_constraints;
  // Per compared column (plan order), the character set of a MySQL-family
  // column of text whose source holds bytes, where it is no UTF-8 one: the
  // bytes are written as the text they spell in it. Empty: UTF-8.
  std::vector<std::string> text_charsets;
  // Where a foreign key of the target refers to the table itself: each
  // insert's place in the order (by its place among the journal's
  // inserts), rows referring to a row inserted too after it. Empty, or
  // short of an insert: 0, the journal's order.
  std::vector<std::uint32_t> insert_levels;
  // The same for the deletes (by their place among the journal's deletes),
  // rows referred to by a row deleted too after it.
  std::vector<std::uint32_t> delete_levels;
  // The rows (their key cells as text) whose updates are made before the
  // deletes: they move a reference of the table to itself off a row the
  // sync deletes, which no row then refers to when it goes.
  std::set<std::vector<std::string>> early_updates;
  // Where parking follows the rows' cycles (SwapStaging::parked_rows): the
  // rows (their key cells as text) whose updates wait for others, each
  // after those of lower levels; the rest go first, as the journal gives
  // them.
  std::map<std::vector<std::string>, std::uint32_t> update_levels;
  // A PostgreSQL table that other tables inherit from: its updates and
  // deletes name ONLY it, so they leave the rows of those tables alone.
  bool only = false;
  // The rows (their key cells as text) whose updates are made by deleting
  // them before any update and inserting them again, with the held values
  // the updates leave, after the others: values of a key no order or
  // parking can move between them. Their journal lines hold the whole row.
  std::set<std::vector<std::string>> reinserted_rows;
};

// The level of inserted rows that refer to one another round a cycle: they
// go after all others, in one INSERT of their own, up to
// `rows_in_one_insert`, since PostgreSQL checks a key at the statement's end.
// The rows referring to them follow at the next level, in any number of
// INSERTs; from here on every other level is again one of cycles' rows.
inline constexpr std::uint32_t kCycleInsertLevel = 0x80000000;

// Whether the inserts of `level` go in one INSERT of their own.
inline bool cycle_insert_level(std::uint32_t level) {
  return level >= kCycleInsertLevel && (level - kCycleInsertLevel) % 2 == 0;
}

// The most rows one INSERT of the sync's columns can send.
std::size_t rows_in_one_insert(const SyncTarget& target);

// The levels of deleted rows that refer to one another round a cycle (and
// of those referring to them), from kCycleDeleteLevel up, one for each
// group of them that no reference joins to another: they go first, each
// group in one DELETE of its own, up to `rows_in_one_delete`, for the same
// reason. On MariaDB only a cycle its key deletes by cascade gets here. The
// levels of the other deletes start at kOrderedDeleteLevel.
inline constexpr std::uint32_t kCycleDeleteLevel = 1;
inline constexpr std::uint32_t kOrderedDeleteLevel = 0x80000000;

// Whether the deletes of `level` go in one DELETE of their own.
inline bool cycle_delete_level(std::uint32_t level) {
  return level >= kCycleDeleteLevel && level < kOrderedDeleteLevel;
}

// The most rows one DELETE by the target's key can name.
std::size_t rows_in_one_delete(const SyncTarget& target);

// Rows whose updates take values of a unique key of the target that other
// updated rows still hold: the compare finds them as it merges.
struct UniqueSwap {
  std::string unique;
  std::vector<std::string> columns;
  // What the key reads: its columns, or the expressions of its definition;
  // and the compared columns among them, which the swapping rows change.
  std::string read;
  std::vector<std::string> written;
  // Each such row's key as the failures show it ("('1')"), the first ones.
  std::vector<std::string> rows;
  std::uint64_t row_count = 0;
  // Some rows take each other's values (no order of the updates helps).
  bool cycle = false;
  // Whether the rows can be parked (SwapStaging); otherwise why not.
  std::optional<std::string> unstageable;
};

class UniqueSwapFinder {
 public:
  // The target's unique keys over synced columns; those a NULL parks
  // (nullable columns, NULLs distinct) are no swaps to refuse, but are
  // staged on NULL.
  explicit UniqueSwapFinder(const SyncTarget& target);
  // One pair of rows found different (plan order cells).
  void add(const std::vector<Cell>& source, const std::vector<Cell>& target,
           const std::vector<std::uint32_t>& changed);
  // Those an order of the updates settles (a chain ending at a free value)
  // are none, unless keep_journal_order was called.
  std::vector<UniqueSwap> swaps() const;
  // The parking of the columns of the swaps that can be parked: the
  // columns of the key that the swapping rows change.
  std::vector<SwapStaging> staging() const;
  // The order of the updates that staging()'s parked_rows asks for; empty
  // where every row but the first parks.
  std::map<std::vector<std::string>, std::uint32_t> update_levels() const;
  // The rows (their key cells as text) whose updates move values of the
  // keys of swaps(), or of key `key` alone; none where more rows moved them
  // than are followed, or a row's cells were read shortened.
  std::optional<std::set<std::vector<std::string>>> swapping_rows() const;
  std::optional<std::set<std::vector<std::string>>> moving_rows(const std::string& key) const;
  // The updates go in the journal's order (some go before the deletes):
  // every row that takes a held value but the first parks, those of a
  // chain too.
  void keep_journal_order() { journal_order_ = true; }
  // The unique key `key` over compared position `position` alone, through
  // an expression of it: its rows' values are followed as the engine
  // computes the key's value of each (match_as_engine, hold_equal), so that
  // their cycles are known. Called before the rows are added.
  void follow_key_values(const std::string& key, std::size_t position);
  // Compared position `position`, of a type whose values are not stepped
  // through (a float), parks all the same on values sought on the target:
  // the numbers the target's CHECKs name. Called before the rows are added.
  void park_on_named_values(std::size_t position);

  // The unique keys of `keys` that read a leading part of one compared
  // column of text alone (LEFT(v, 3), SUBSTR(v, 1, 3)) and compare it by
  // its characters (no collation folds them): their rows' values are
  // followed cut to that part, so that their cycles are known. Called
  // before the rows are added.
  void follow_prefix_keys(const std::set<std::string>& keys);
  // Values of compared position `position` meet where the target's engine
  // holds them equal (a collation), not where their texts are: called
  // before the rows are added. Until hold_equal() says how, any two rows
  // that move a key over it may meet.
  void match_as_engine(std::size_t position);
  // The same for the unique key `key` alone: keys over one column may
  // compare it apart (an index's own collation, a prefix).
  void match_as_engine(std::size_t position, const std::string& key);
  // The values of `position` that rows moving a key over it held and take.
  std::set<std::string> values_to_match(std::size_t position) const;
  std::set<std::string> values_to_match(std::size_t position, const std::string& key) const;
  // Each value of `position` to a text alike for all values the engine
  // holds equal; none where the engine could not tell.
  void hold_equal(std::size_t position, std::optional<std::map<std::string, std::string>> classes);
  void hold_equal(std::size_t position, const std::string& key,
                  std::optional<std::map<std::string, std::string>> classes);

 private:
  struct Watched {
    std::string name;
    std::vector<std::string> columns;
    std::string read;
    std::vector<std::string> written;
    // Where the key reads the leading characters of its one exact
    // position only: how many.
    std::optional<std::size_t> cut;
    // Compared positions whose values make the key's value; empty where the
    // key holds an expression or a computed column.
    std::vector<std::size_t> exact;
    std::vector<std::size_t> touched;
    // Of those, the ones some row's update changes.
    std::set<std::size_t> moved;
    bool nulls_equal = false;
    bool by_null = false;
    std::optional<std::string> unstageable;
    std::vector<std::string> keys;
    std::vector<std::vector<std::string>> key_cells;
    std::vector<std::string> old_values;
    std::vector<std::string> new_values;
    // Where a position of `exact` is matched as the engine holds values
    // equal: each row's cells there, old and new (none for NULL).
    bool by_engine = false;
    // The key's value is the engine's computation of `exact`'s one column.
    bool computed = false;
    std::vector<std::vector<std::optional<std::string>>> old_cells;
    std::vector<std::vector<std::optional<std::string>>> new_cells;
    bool overflow = false;
    // A row moving the key held a value read shortened.
    bool shortened = false;
  };
  std::optional<std::set<std::vector<std::string>>> rows_of(const Watched& w) const;
  // The key text of `cells` (of `w.exact`) with each engine-matched value
  // by its class; "" where it has a NULL that parks it, none where a value
  // has no class.
  std::optional<std::string> engine_tuple(const Watched& w,
                                          const std::vector<std::optional<std::string>>& cells) const;
  // The rows of `w` that take values other rows hold; none where none do.
  std::optional<UniqueSwap> swap_of(const Watched& w) const;
  // Each row of `w` to the row whose value it takes, where the rows'
  // values are followed; none where any two rows may meet.
  std::optional<std::vector<std::optional<std::size_t>>> holders_taken(const Watched& w) const;
  // Where one key alone has rows that take held values and its values are
  // followed: the rows that park, one for each cycle, with the level each
  // parks at, and the level of each row that waits for another to give up
  // its value. A plan that parks no row settles the swap by its order.
  // The rows of chains, which go before the cycles, whose values no row
  // takes: free once they are made, where the key is of one column.
  struct CyclePlan {
    std::map<std::size_t, std::uint32_t> parked;
    std::map<std::size_t, std::uint32_t> levels;
    std::set<std::size_t> freed;
    const Watched* key = nullptr;
  };
  std::optional<CyclePlan> cycle_plan() const;
  // Why key `x` cannot park compared position `i`; none where it can.
  std::optional<std::string> unstageable_at(const IndexInfo& x, std::size_t i) const;
  // Whether the plan's order alone makes the updates of `w`.
  bool settled_by_order(const Watched& w) const;
  std::vector<Watched> watched_;
  bool journal_order_ = false;
  std::size_t key_count_;
  TableStructure structure_;
  std::vector<std::string> column_names_;
  const SqlDialect* dialect_ = nullptr;
  // Per compared position: integer, and the largest value an update writes.
  std::vector<bool> integer_;
  std::vector<std::optional<std::string>> largest_;
  std::vector<std::optional<std::string>> smallest_;
  std::vector<std::optional<std::pair<std::string, std::string>>> bounds_;
  std::vector<std::optional<std::size_t>> length_;
  std::vector<bool> uuid_;
  std::vector<bool> listed_;
  // Per compared position: the column keeps each value's storage class
  // (SQLite, no type or BLOB), so 1 and '1' are values apart.
  std::vector<bool> classed_;
  // Per compared position: the fewest leading characters of it a unique
  // key reads, where one reads a prefix only.
  std::vector<std::optional<std::size_t>> prefix_;
  // Per compared position of a watched key: the values updates write, the
  // first ones.
  std::vector<std::set<std::string>> written_;
  // A MySQL-family set's members, in their bits' order.
  std::vector<std::optional<std::vector<std::string>>> set_members_;
  // Per key and compared position matched as the engine holds values
  // equal: each value's class, once told (none: the engine could not tell).
  using KeyPosition = std::pair<std::string, std::size_t>;
  std::map<KeyPosition, std::optional<std::map<std::string, std::string>>> classes_;
  std::set<KeyPosition> by_engine_;
};

// The names of the columns a sync writes, in plan order.
std::vector<std::string> synced_column_names(const SyncTarget& target);

struct SyncStatement {
  PlannedStatement statement;
  std::uint64_t rows = 0;  // an INSERT's batch size, 1 otherwise
  SyncKind kind = SyncKind::insert;
  // Where the stream counts matches: a SELECT COUNT(*) of the rows an
  // UPDATE or DELETE of one row matches, run before it.
  std::optional<PlannedStatement> matching;
};

// The mode a sync's writes add to a MySQL-family session's own: a value the
// column cannot take (a day that does not exist among them) is refused, never
// stored converted. A zero date stays one the source may hold.
inline constexpr std::string_view kMysqlStrictModes = ",STRICT_ALL_TABLES";

class SyncStatementStream {
 public:
  SyncStatementStream(const SyncTarget& target, const SyncKinds& kinds, bool inline_literals);

  // The next statement, none at the end; after an error the stream is
  // not used again.
  Result<std::optional<SyncStatement>> next();

  const SqlDialect& dialect() const { return *target_.dialect; }
  const SyncTarget& target() const { return target_; }
  // Each INSERT writes one row: where a target keeps what a refused
  // statement of several rows wrote before the refusal.
  void one_row_per_insert() { rows_per_insert_ = 1; }
  // Each statement runs in a strict mode on MariaDB: a value the column
  // cannot take is refused there, never stored converted.
  void strict_values();
  // Each UPDATE and DELETE of one row matches it only while it holds the
  // values the compare read (the journal's held cells) in the columns the
  // server compares by value exactly as read; a row changed since then
  // matches none, which the expected row count refuses.
  void guard_held_values() { guard_ = true; }
  // Each UPDATE and DELETE of one row comes with its `matching` count: a
  // server that counts only the rows an UPDATE changes cannot tell one
  // that matched none.
  void count_matches() { count_ = true; }

 private:
  Result<std::optional<SyncChange>> next_record();
  // The next insert in the target's insert order: those of level 0 as the
  // journal gives them, the others held until it ends.
  Result<std::optional<SyncChange::Insert>> next_insert();
  // The next delete in the target's delete order, held the same way.
  Result<std::optional<SyncChange::Delete>> next_delete();
  // The next change of type `Change` of the journal, those of a level
  // above 0 in `levels` held in `held` until it ends; sets level_.
  template <typename Change>
  Result<std::optional<Change>> next_held(const std::vector<std::uint32_t>& levels, std::size_t& read,
                                          std::map<std::uint32_t, std::deque<Change>>& held);
  // The text bound for the cell at plan position `position`; a binary
  // target column gets "\x" and the hex digits of the bytes.
  Result<std::optional<std::string>> value_at(std::size_t position, const Cell& cell) const;
  Result<std::vector<ColumnValue>> key_pairs(const std::vector<Cell>& key) const;
  // Whether the delete being built is of a cycle MariaDB deletes by its key's
  // cascade (one that refuses it is named before the apply): the server
  // counts only the rows the statement removes itself, not those its own
  // cascade took first, so the statement has no exact count.
  bool cascaded_cycle() const;
  // One DELETE of the rows of these keys.
  // The target as its updates and deletes name it.
  std::string written_table() const;
  // `sql`, an UPDATE or DELETE of the target, naming it so.
  std::string written_only(std::string sql) const;
  Result<PlannedStatement> keys_delete_sql(const std::vector<std::vector<ColumnValue>>& keys, bool instants) const;
  // The refusal of a difference in a compared column no sync writes; none
  // for a new row's value the server computes itself.
  std::optional<AppError> unwritable(std::size_t position, bool new_row) const;
  // The update that parks the row's staged columns (NULL, or a value no
  // row holds) before the updates are made; none where it has none.
  // `at_level`: the parking of a row of a cycle at its level
  // (SwapStaging::parking_levels), which parks its values' columns alone.
  Result<std::optional<SyncStatement>> staging_statement(const SyncChange::Update& update, bool at_level);
  // The level a row of a cycle parks at, where the cycles go one by one.
  std::optional<std::uint32_t> parking_level(const std::vector<std::string>& key_cells) const;
  // Marks the INSERT as one that gives its own values to the columns that
  // number rows: PostgreSQL's GENERATED ALWAYS identities, and MariaDB's
  // auto-increment columns given 0; and as one in UTC where it writes
  // `instants` (zoned times) to MariaDB.
  std::string own_numbering(std::string sql, bool instants) const;
  // The change's statement, its key led by the held values the row must
  // still have where guard_held_values; `matching` set where count_matches.
  // `parked_too`: the columns the staging pass parks are guarded too (the
  // staging statement runs before they move).
  // The values an INSERT writes of `row` (plan order cells), and their
  // kinds; sets `instants` where one is a zoned time.
  Result<std::pair<InsertRow, InsertKinds>> insert_values(const std::vector<Cell>& row,
                                                          bool& instants) const;
  // One INSERT of the held updates of rows inserted again, as many as one
  // statement takes.
  Result<SyncStatement> reinsert_statement();
  Result<SyncStatement> held_row_statement(RowChange change, const std::vector<Cell>& held, bool instants,
                                           bool parked_too);

  const SyncTarget& target_;
  std::vector<SyncKind> kinds_;
  std::size_t next_kind_ = 0;
  std::optional<SyncKind> current_;
  std::unique_ptr<ByteReader> pass_;
  std::vector<std::string> synced_names_;
  // What an insert writes: the synced columns and the identity columns
  // that take an insert's own value only when it says so.
  std::vector<bool> inserted_;
  std::vector<std::string> inserted_names_;
  bool overriding_ = false;
  bool zero_numbered_ = false;
  bool strict_ = false;
  // Zoned times are written as their UTC times.
  bool utc_instants_ = false;
  std::vector<bool> binary_;
  // Of those, a MySQL-family BIT: a number goes as its bits.
  std::vector<bool> bits_;
  // Columns of text, which take bytes as the text they spell.
  std::vector<bool> text_;
  // A MySQL-family FLOAT, which refuses a text whose double is past
  // FLT_MAX though the float nearest it is FLT_MAX.
  std::vector<bool> single_floats_;
  // Columns of the target's unique keys that an update may move a value
  // into while another row still holds it (two rows swapping values): each
  // such update is first staged as NULL there, then made, so no row meets a
  // value another is about to give up. Only nullable columns are staged.
  std::vector<bool> staged_;
  std::map<std::size_t, SwapStaging> parked_;
  // The next of a listed column's values.
  std::map<std::size_t, std::size_t> listed_next_;
  // Whether the first update that moves a parked column was passed over.
  bool first_parked_ = false;
  std::uint64_t parked_rows_ = 0;
  std::string token_;
  bool guard_ = false;
  bool count_ = false;
  // Per compared column, whether its held value guards a change: a type
  // the server compares by value, read whole as the server writes it
  // (no float, JSON, geometry, array or BIT).
  std::vector<bool> guardable_;
  // The target's structure whose row identity is the guarded key of the
  // statement being built.
  TableStructure guarded_structure_;
  bool stage_pending_ = false;
  bool staging_ = false;
  // A pass of the early updates comes before the deletes; the updates'
  // own pass leaves them out.
  bool early_split_ = false;
  bool early_pending_ = false;
  bool early_ = false;
  bool deferred_ = false;
  std::size_t rows_per_insert_;
  std::size_t inserts_read_ = 0;
  std::map<std::uint32_t, std::deque<SyncChange::Insert>> held_;
  std::size_t deletes_read_ = 0;
  std::map<std::uint32_t, std::deque<SyncChange::Delete>> held_deletes_;
  std::map<std::uint32_t, std::deque<SyncChange::Update>> held_updates_;
  // The parkings of rows of cycles, each made before the updates of its
  // level.
  std::map<std::uint32_t, std::deque<SyncChange::Update>> held_parkings_;
  // A pass before the updates deletes the rows inserted again
  // (SyncTarget::reinserted_rows); the updates' own pass holds their
  // updates here until it ends.
  bool reinsert_pending_ = false;
  bool removing_ = false;
  std::deque<SyncChange::Update> reinserted_;
  // The level of the insert next_insert gave last, and one it gave that
  // the statement left to the next.
  std::uint32_t level_ = 0;
  std::optional<SyncChange::Insert> put_back_;
  bool inline_;
  std::string line_;
};

// Where a script goes.
class ScriptWriter {
 public:
  virtual ~ScriptWriter() = default;
  virtual IoResult<void> write(std::string_view bytes) = 0;
  virtual IoResult<void> flush() = 0;
};

// "-- {line}\n" per header line, then "{sql};\n" per statement, the
// statements in one transaction where the engine has them; answers the
// number of statements. Write failures are "File error: {}".
Result<std::uint64_t> write_sync_script(SyncStatementStream& stream, std::string_view header,
                                        ScriptWriter& writer);

// The failure of an apply with the column and the row it was about, when
// the server's message quotes a value the kinds write and names neither.
AppError name_failed_value(const SyncTarget& target, const SyncKinds& kinds, AppError error);

// The script in memory; none when it would be longer than `limit` bytes.
Result<std::optional<std::string>> sync_script_text(SyncStatementStream& stream,
                                                    std::string_view header, std::size_t limit);

}  // namespace cv
