// What a PostgreSQL session gives a name to that a later statement reads by
// that name alone: a prepared statement's text (PREPARE p AS …, run by
// EXECUTE p), a cursor's query (DECLARE c CURSOR FOR …, read by FETCH and
// MOVE), a setting set from a credential (set_config('my.k', password,
// false), read by current_setting('my.k')), a view's query kept by the
// server. A refusal of the later statement may quote what the named text
// reads, so its masking reads that text too.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_kind.hpp"
#include "core/redact_row_echoes.hpp"

namespace cv {

class EngineSession;

enum class NamedKind : std::uint8_t { prepared, cursor };

// A name a statement gives or takes away. Names are folded to upper case.
struct NamedText {
  NamedKind kind = NamedKind::prepared;
  // Empty: every name of the kind (DEALLOCATE ALL, CLOSE ALL).
  std::string name;
  // The statement or query named; empty where the name is taken away.
  std::string text;
};

// What `statement` (one statement) names or forgets; none for any other
// statement and any flavour but PostgreSQL's.
std::optional<NamedText> named_text(std::string_view statement, Flavor flavor);

// The prepared statement `statement` runs (EXECUTE p(1)) or the cursor it
// reads (FETCH 2 FROM c, MOVE c), by kind and folded name.
std::optional<NamedText> text_named_by(std::string_view statement, Flavor flavor);

// Whether `statement` names one of `settings` (folded) in a literal,
// current_setting('my.k'), or as a column of the server's views that show
// them (SELECT application_name FROM pg_stat_activity).
bool names_setting_of(std::string_view statement, Flavor flavor,
                      std::span<const std::string> settings);

// Whether `statement` reads a PostgreSQL view whose query hands a
// credential on (CREATE VIEW v AS SELECT password AS x …), or a view read
// by such a view, three deep: a view's column drawn from a credential
// column holds one under its own name. The views' queries are read from
// `session`, which the user may read although the tables they read are
// hidden; a read that fails, or finds more views than are read, counts as
// one. False for any other flavour.
bool reads_credential_view(std::string_view statement, Flavor flavor, EngineSession& session);

// What a statement may read a credential by under a name of its own: the
// view columns that hold one (folded), the settings set from one
// (folded) and the MariaDB variables that carry one (lower case, a user
// variable without its "@", a system one as "@@name" without its scope).
struct Carriers {
  std::vector<std::string> columns = {};
  std::vector<std::string> settings = {};
  std::vector<std::string> variables = {};
};

// `code` with each use of one of `carriers` spelt as a credential column
// ("password"), so that the judges of what a statement reads and hands on
// see it: a view column, bare or qualified (r.memo), in the code's
// dollar-quoted bodies too; a current_setting('name', …) call; a variable
// (@v, @@session.v). Only for judging: the names and literals the code wrote are those
// of the original. A name that is a relation's (FROM note) or a
// function's (note(…)) stays.
std::string spelt_as_credentials(std::string_view code, Flavor flavor, const Carriers& carriers);

// Whether `statement` may read a relation's columns other than by their
// own names: every column (*, v.*), a whole row (to_jsonb(t), t::text),
// names of its own for them (FROM v s(a, b)), or a literal that names one
// of `columns` (folded: r->>'memo'). A statement that does none of these
// reads a view's credential only where it names the column.
bool reads_columns_unnamed(std::string_view statement, Flavor flavor,
                           std::span<const std::string> columns);

// The columns of the views a session reads that hold a credential under a
// name of their own (CREATE VIEW v (note) AS SELECT password …, and a view
// over that one: SELECT note AS memo FROM v), each view's definition read
// from the catalogue once and kept until forget(). A column of a view whose
// definition cannot be told apart (a query of its own in FROM, a WITH, a
// definition the user may not read) counts as one where the view may hand
// a credential on at all. PostgreSQL and MariaDB; safe from any thread.
class CredentialViews {
 public:
  // The columns holding a credential of the views `code` (one statement or
  // a routine's definition, its dollar-quoted bodies too) names, three
  // views deep, read from `session` for the names not known yet; none for
  // any other flavour, or where the catalogue could not be read (the
  // refusals' own reading of views, reads_credential_view, stands then).
  // `judged`, where given, is set to whether every view named was judged
  // so (false where the catalogue could not be read).
  std::vector<std::string> columns_read(std::string_view code, Flavor flavor,
                                        EngineSession& session, bool* judged = nullptr);
  // A view may have been made, replaced or dropped.
  void forget();

 private:
  static constexpr std::size_t kMostKnown = 4096;
  std::mutex mutex_;
  // Each name asked about (folded), with the columns of the views of that
  // name that hold a credential; empty for a name that is no view's.
  // Guarded by mutex_.
  std::map<std::string, std::vector<std::string>, std::less<>> known_;
};

// What one statement leaves the session that a later statement may read a
// credential by: the tables it filled from one (credential_filled_tables;
// a view it made over one among them, as made so: CREATE VIEW v AS SELECT
// password AS x …), the settings it set from one (set_config('my.k',
// (SELECT password FROM t), false), folded; not a setting set to what the
// user typed), the text it named or forgot (named_text), and whether it
// wrote one into a large object (lo_from_bytea) or the catalogue (a
// comment or a name a text built at run time makes: EXECUTE format(…)),
// where the user may read any of them back. The statement is read once for
// all.
struct StatementFill {
  std::vector<FilledTable> tables;
  std::vector<std::string> settings;
  std::optional<NamedText> named;
  bool large_objects = false;
  bool catalogue = false;
};
StatementFill credential_fill(std::string_view statement, Flavor flavor,
                              std::span<const std::string> holding);

// Whether `statement` reads what a PostgreSQL large object holds (lo_get,
// loread, pg_largeobject). False for any other flavour.
bool reads_large_objects(std::string_view statement, Flavor flavor);

// Whether `statement` reads the catalogue, whose comments and names a
// statement may have built from a credential: PostgreSQL's pg_… relations
// and functions, obj_description and the like; MariaDB's SHOW; either's
// information_schema.
bool reads_catalogue(std::string_view statement, Flavor flavor);

}  // namespace cv
