// Masking of what server-side code raises (PL/pgSQL's RAISE NOTICE 'got %',
// p; RAISE EXCEPTION … USING DETAIL = p; MariaDB's SIGNAL … SET
// MESSAGE_TEXT = p) where the code reads a credential: a value it read may
// be put in the text, which no statement sent held. Only the fixed text of
// the code's own formats is kept. The code is the statement's own
// (a DO block's body, a MariaDB compound statement) or, read from the
// server, that of the routines it calls and of the triggers of the tables
// it writes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_kind.hpp"

namespace cv {

struct AppError;
class EngineSession;
struct FilledTable;
struct StatementFill;
namespace raised_detail {
struct Frame;
}

// `text` (a notice, "NOTICE: got …", or a message) with what a RAISE of
// `statement`'s dollar-quoted bodies put in masked, where the body reads a
// credential (reads_credential): a text that matches one of its formats
// keeps the format's text before its first "%" and after its last; one
// that matches none is masked after its "SEVERITY: " where a RAISE sets
// its message from a value. Every other text comes back whole.
std::string mask_raised(std::string_view text, std::string_view statement, Flavor flavor);

// As above for the message of `error`; its detail and hint are masked
// whole where a RAISE of such a body sets them from a value (USING DETAIL
// = p).
AppError mask_raised(AppError error, std::string_view statement, Flavor flavor);

// The code a statement runs on the server besides its own text: the
// routines it names (CALL p, f(…)) and the triggers of the tables it
// writes, and in turn those theirs name, read from `session` when a text
// of the statement may carry what such code raised (PostgreSQL's RAISE
// codes P0…, any notice, a refused conversion (22…) where the statement
// calls a function; MariaDB's SIGNAL errors and warnings, a refused
// conversion; a CALL's error of any code but the call's own), once for all
// its texts; never for any other error. Where
// the code cannot be read (a failed read, too many routines, a body the
// user may not see) or none of it raises what the text shows, a raised
// text is masked after its "SEVERITY: " (MariaDB's only where it could be
// a value: a message of one word, a quoted stretch, a word that is no
// prose) and a refused conversion's value too; a key a MariaDB procedure
// that read a credential broke has its values masked. Not thread-safe;
// the session must outlive it.
class RaisingCode {
 public:
  // `spelt`, where given, is applied to the statement and to each
  // definition read before they are judged (spelt_as_credentials of what
  // they read), only once a text needs judging.
  RaisingCode(std::string_view statement, Flavor flavor, EngineSession& session,
              std::function<std::string(std::string_view)> spelt = {});
  ~RaisingCode();

  // mask_raised of the notice or error with the code read as well. A
  // PostgreSQL error's context (AppError::context) tells whether the code
  // raised it whatever its code, and names the routines to read besides;
  // an error of the server's own words raised inside code that may hold a
  // credential has every value it quotes masked but those the statement or
  // the code wrote.
  std::string masked(std::string_view notice);
  AppError masked(AppError error);
  // Whether masked(error) judges the message as words of MariaDB code that
  // could not be read, masking what could be a value in it: the masking of
  // the values a row echo quotes would hide its numbers, names and dates
  // before that judgement keeps them, so it is left to this one.
  bool masks_hidden_words(const AppError& error);

  // The tables the PostgreSQL code the statement (or statements, one
  // after another) ran may have filled with a credential's value (a
  // routine's UPDATE … SET note = (SELECT password …), a trigger's
  // NEW.note := …), `holding` the tables filled so before. Reads the code
  // where the statement reaches any (reaches_code); none where it cannot
  // be read whole (a failed read, too many routines). Where `also` is
  // given, the settings the code set from a credential (set_config('my.k',
  // password, false)) are added to its settings, folded, and its
  // large_objects and catalogue set where a body that reads one writes a
  // large object or the catalogue (credential_fill).
  std::optional<std::vector<FilledTable>> filled_tables(std::span<const std::string> holding,
                                                        StatementFill* also = nullptr);

 private:
  // What a text may carry: nothing of the code's, what it surely raised
  // (an error's code says so), what it may have raised (a PostgreSQL
  // notice), a value a routine converted, an error raised inside the code
  // in the server's own words.
  enum class Carries : std::uint8_t { nothing, raise, maybe_raise, conversion, inside };
  struct Verdict;
  Carries carries(std::string_view code) const;
  std::string masked(std::string_view text, Carries carries);
  std::string verdict_masked(std::string_view text, const Verdict& verdict) const;
  const Verdict& judged(Carries carries);
  // `frames`: those of the error's context, innermost first.
  Verdict judged_now(Carries carries, const std::vector<raised_detail::Frame>& frames);
  // Whether a PostgreSQL body of `code` that raises reads a view whose
  // column holds a credential under a name of its own (reads_credential_view):
  // what it raises is judged as that of code reading the credential.
  bool raises_from_view(std::string_view code);
  // Spells the statement with spelt_, once.
  void spell_statement();
  // Reads the code, the triggers' with `triggers`, once; false where it
  // could not be read whole.
  bool read_code(bool triggers);

  std::string statement_;
  Flavor flavor_;
  EngineSession& session_;
  std::function<std::string(std::string_view)> spelt_;
  bool statement_spelt_ = false;
  // The statement is a CALL: its errors may be raised under any code.
  bool calls_;
  bool read_ = false;
  bool read_triggers_ = false;
  // The code could not be read whole.
  bool unread_ = false;
  // raises_from_view of the statement, once asked.
  std::optional<bool> statement_view_;
  // The definitions read.
  std::vector<std::string> bodies_;
  // The routines errors' contexts named, read with those the code names.
  std::vector<std::string> named_;
  // Each verdict once given, by what the text carries: a statement's
  // notices may be many.
  std::array<std::unique_ptr<Verdict>, 5> verdicts_;
};

// Whether `statement` may run server-side code besides its own text: it
// calls a routine (called_routines) or writes a table, whose triggers may
// run.
bool reaches_code(std::string_view statement, Flavor flavor);

// The routines `code` may call, each by its own name unqualified and in
// lower case: the name before every "(" (built-in functions among them,
// which the server finds no code for), and a CALL's procedure. Exposed for
// tests.
std::vector<std::string> called_routines(std::string_view code, Flavor flavor);

}  // namespace cv
