// Masking of the stored values a server quotes when it refuses a row: the
// key of a unique or foreign key (PostgreSQL's Key (password)=(…) already
// exists, MariaDB's Duplicate entry '…' for key 'password'), the whole row
// of a failed check (Failing row contains (…)), a value refused for its
// column's type. The value may be one the statement never held (a row read
// by INSERT … SELECT, a parameter of a grid's save), so the credential is
// found by the column it sits in, named as the statement masking names a
// credential column (credential_column_name) or generated from one; and
// where the statement reads a credential, in any column it may have
// reached.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine_kind.hpp"

namespace cv {

struct AppError;
struct TableStructure;

// What is known of a table a refusal may quote a row of.
struct EchoedTable {
  // The table's own name, unqualified.
  std::string name;
  // Every column, in the table's order.
  std::vector<std::string> columns;
  // Each unique key's (and index's) name with its columns in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> keys;
  // The generated columns whose expression reads a credential
  // (concat('p-', password), a JSON key of one): a key over one holds it.
  std::vector<std::string> derived = {};
};

EchoedTable echoed_table(const TableStructure& structure);

// What a caller knows of a refusal besides the tables.
struct EchoReading {
  // The refused statement reads a credential (reads_credential): the value
  // a refused conversion quotes (invalid input syntax for type integer:
  // "…") is masked too, whatever column it came from.
  bool casts = false;
  // The tables given are all those whose key the refusal may name alone:
  // a key found in none of them has columns that cannot be told, so its
  // values are masked whole.
  bool all_keys = false;
  // The statement reads a credential's value where it may reach a column
  // other than its own (reads_credential_value): every value a key or a
  // whole row quotes is masked, since which of them came from it cannot be
  // told.
  bool copies = false;
  // Where `casts`, the refused statement as the server got it (empty: not
  // known) and its flavour. Every other value its refusal quotes ("…" of
  // PostgreSQL, '…' of the MySQL family: relation "…" does not exist,
  // could not open file "…") may then be a credential's and is masked; a
  // name, a literal or a stretch the statement itself wrote is kept, so a
  // misspelt table stays readable.
  std::string_view statement = {};
  Flavor flavor = Flavor::postgres;
};

// `text` with the value of every credential column a row echo in it quotes
// replaced by the mask, the rest kept byte for byte. A key's columns are
// named in the echo (PostgreSQL) or by the key, its name or, from `tables`,
// its columns (MariaDB). A whole row (Failing row contains) is masked where
// it sits in a credential column of the tables named `relation` (each of
// `tables` when empty) that have as many columns as the row has values; the
// whole row where no such table is known, since its positions cannot be
// told. A value may hold line feeds: it runs to the words the server puts
// after it. A text without an echo comes back whole.
std::string mask_row_echoes(std::string_view text, std::span<const EchoedTable> tables = {},
                            std::string_view relation = {}, EchoReading reading = {});

// As above for message, detail and hint of `error`; the relation its
// message names ("new row for relation \"t\"") picks the table.
AppError mask_row_echoes(AppError error, std::span<const EchoedTable> tables = {},
                         EchoReading reading = {});

// Whether `statement`, read as `flavor` reads it, names a credential column
// (password, "api_key") or a JSON key of one (cfg->>'password',
// cfg#>>'{auth,token}'). A statement that names none reads no credential a
// refusal could quote.
// A dollar-quoted body (a DO block's, a function's) is read as statements
// too, and a JSON path ('$.password', '$.creds.api_key') names a key.
bool reads_credential(std::string_view statement, Flavor flavor);

// As reads_credential, the names it only writes into left out (an INSERT's
// column list, the columns an UPDATE's SET assigns): whether a credential's
// value may reach another column or a key of another column.
bool reads_credential_value(std::string_view statement, Flavor flavor);

// As reads_credential (reads_credential_value where `into_values`), the
// credentials whose value goes nowhere a refusal could quote it from left
// out: a column a plain SELECT returns as it is (SELECT id::int, password
// FROM t), one only tested (password IS NOT NULL, password = 'x').
bool hands_credential_on(std::string_view statement, Flavor flavor, bool into_values);

// Whether `error` quotes a key's values under its columns' names
// (PostgreSQL's Key (v)=(…)), so that the written tables tell which of those
// columns are generated from a credential.
bool quotes_key_columns(const AppError& error);

// The name of the key whose values `error` quotes by that name alone
// (MariaDB's Duplicate entry '…' for key 'k1'), so that only the key's
// table tells whether they are a credential's; empty where it quotes none.
std::string key_named_alone(const AppError& error);

// The tables `statement` writes rows of or changes, each by its own name
// unqualified, in order, once each (INSERT INTO db.t, UPDATE t, ALTER
// TABLE t): those whose keys a refusal of it may quote.
std::vector<std::string> written_tables(std::string_view statement, Flavor flavor);

// A table a statement may have filled with a credential's value.
struct FilledTable {
  // Its own name, unqualified.
  std::string name;
  // Made by the statement from what it read (CREATE TABLE … AS, SELECT …
  // INTO), so any of its columns may hold the credential; else rows were
  // added to a table of its own columns (INSERT … SELECT, UPDATE), whose
  // credential columns its structure tells.
  bool created = false;
};

// The tables `statement` may fill with a credential's value: those it
// writes (written_tables) where it reads a credential's value
// (reads_credential_value) or names a table of `holding`, those filled so
// before. Empty for any other.
std::vector<FilledTable> credential_filled_tables(std::string_view statement, Flavor flavor,
                                                  std::span<const std::string> holding);
// As above, whether the statement hands a credential's value on
// (hands_credential_on) already known.
std::vector<FilledTable> credential_filled_tables(std::string_view statement, Flavor flavor,
                                                  std::span<const std::string> holding,
                                                  bool hands_on);

// Whether `statement` names one of `tables` (each unqualified), case
// ignored, in any part of a name (db.t, "t").
bool names_table_of(std::string_view statement, Flavor flavor, std::span<const std::string> tables);

// The relation whose whole row `error` quotes (PostgreSQL's "Failing row
// contains", the table named in its message); empty when it quotes none or
// names no table, so a caller reads a table's columns only where they
// decide what is masked.
std::string row_echo_relation(const AppError& error);

}  // namespace cv
