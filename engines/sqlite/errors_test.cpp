// Failures as error records, by code and by text.
#include "engines/sqlite/errors.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace cv::sqlite {
namespace {

// The primary code decides kind and action first, whatever the message.
TEST(SqliteAppError, KindAndActionByPrimaryCode) {
  struct Case {
    int code;
    ErrorKind kind;
    std::optional<std::string_view> action;
  };
  // The table mixes primary codes with extended ones (SQLITE_BUSY_SNAPSHOT, SQLITE_IOERR_READ,
  // SQLITE_CONSTRAINT_UNIQUE). The extended rows pass only if the code is cut to its low byte
  // before the lookup.
  const Case cases[] = {
      {SQLITE_PERM, ErrorKind::storage, kFileAccessAction},
      {SQLITE_BUSY, ErrorKind::server, kBusyAction},
      {SQLITE_BUSY_SNAPSHOT, ErrorKind::server, kBusyAction},
      {SQLITE_LOCKED, ErrorKind::server, kBusyAction},
      {SQLITE_READONLY, ErrorKind::permission, kReadOnlyFileAction},
      {SQLITE_INTERRUPT, ErrorKind::cancelled, std::nullopt},
      {SQLITE_IOERR_READ, ErrorKind::storage, std::nullopt},
      {SQLITE_CORRUPT, ErrorKind::storage, std::nullopt},
      {SQLITE_FULL, ErrorKind::storage, std::nullopt},
      {SQLITE_CANTOPEN, ErrorKind::storage, kFileAccessAction},
      {SQLITE_CONSTRAINT_UNIQUE, ErrorKind::constraint, std::nullopt},
      {SQLITE_NOTADB, ErrorKind::storage, kNotADatabaseAction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The text is chosen to mislead: by the message rules it would give not_found and
    // kNotFoundAction. A row therefore fails as soon as the message is asked before the code, also
    // where no action is expected.
    const AppError error = sqlite_app_error(library_failure(c.code, "no such table: t"));
    EXPECT_EQ(error.kind, c.kind);
    // The record keeps the extended code, so the unique constraint row expects 2067 and not 19.
    EXPECT_EQ(error.code, std::to_string(c.code));
    // A stop asked of the library is told in the program's words, the
    // library's kept beside them.
    const bool stopped = c.kind == ErrorKind::cancelled;
    EXPECT_EQ(error.message, stopped ? "The statement was cancelled." : "no such table: t");
    EXPECT_EQ(error.action, c.action ? std::optional<std::string>(*c.action) : std::nullopt);
    EXPECT_EQ(error.detail, stopped ? std::optional<std::string>("no such table: t") : std::nullopt);
    EXPECT_EQ(error.hint, std::nullopt);
  }
}

// Covers library codes that class_of_code leaves open, and the input and access shapes, for which
// the code is not consulted.
TEST(SqliteAppError, OtherFailuresByMessage) {
  struct Case {
    SqliteFailure failure;
    ErrorKind kind;
    std::optional<std::string> code;
    std::optional<std::string> action;
  };
  // SQLITE_MISMATCH and SQLITE_RANGE have texts that match no rule, so they show the two fallbacks
  // by code: invalid_input for the first, server for the second. The input rows are matched on the
  // text with the statement and offset appended, and "no such column: z in SELECT z at offset 7"
  // still starts with "no such ".
  const Case cases[] = {
      {library_failure(SQLITE_ERROR, "no such table: t"), ErrorKind::not_found, "1",
       std::string(kNotFoundAction)},
      {library_failure(SQLITE_ERROR, "near \"x\": syntax error"), ErrorKind::syntax, "1",
       std::nullopt},
      {library_failure(SQLITE_ERROR, "incomplete input"), ErrorKind::syntax, "1", std::nullopt},
      {library_failure(SQLITE_ERROR, "SQL logic error"), ErrorKind::server, "1", std::nullopt},
      {library_failure(SQLITE_MISMATCH, "datatype mismatch"), ErrorKind::invalid_input, "20",
       std::nullopt},
      {library_failure(SQLITE_RANGE, "column index out of range"), ErrorKind::server, "25",
       std::nullopt},
      // "no such " must start the message.
      {library_failure(SQLITE_ERROR, "there is no such thing"), ErrorKind::server, "1",
       std::nullopt},
      {input_failure("unknown thing", "SELEC 1", 0), ErrorKind::invalid_input, std::nullopt,
       std::nullopt},
      {input_failure("near \"SELEC\": syntax error", "SELEC 1", 0), ErrorKind::syntax,
       std::nullopt, std::nullopt},
      {input_failure("no such column: z", "SELECT z", 7), ErrorKind::not_found, std::nullopt,
       std::string(kNotFoundAction)},
      {access_failure("Multiple statements provided"), ErrorKind::invalid_input, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Reads the text without a check, so each row must have one. A failure without text is tested
    // separately in SizeGuardHasNoSqliteText.
    SCOPED_TRACE(*c.failure.text);
    const AppError error = sqlite_app_error(c.failure);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.action, c.action);
  }
}

TEST(SqliteAppError, InputErrorsNameTheStatementAndOffset) {
  // "SELECT 1 " takes 9 bytes, so offset 9 is the F of FORM. The message shows this byte offset as
  // given, while the position in the record counts from 1.
  const AppError error = sqlite_app_error(input_failure("near \"FORM\": syntax error",
                                                        "SELECT 1 FORM t", 9));
  EXPECT_EQ(error.message, "near \"FORM\": syntax error in SELECT 1 FORM t at offset 9");
  EXPECT_EQ(error.code, std::nullopt);
}

// The offset SQLite gives is a byte offset; the record counts characters,
// and without an offset the token a `near "x"` names is looked up.
TEST(SqliteAppError, PositionsComeFromTheOffsetOrTheNamedToken) {
  struct Case {
    const char* name;
    std::string_view statement;
    int offset;
    std::string_view message;
    std::optional<std::uint32_t> position;
  };
  // In the two-byte row, byte 10 is the closing quote. Nine characters stand before it, since the
  // accented letter counts once, so the position is 10 where counting bytes would give 11. The
  // rows with offset -1 reach the rules on the message; in the incomplete one the trailing space
  // is cut off before the end is taken.
  const Case cases[] = {
      {"an offset", "SELECT 1 FORM t", 9, "near \"FORM\": syntax error", 10},
      {"an offset after a two-byte character", "SELECT '\xc3\xa9' FORM t", 10,
       "near \"FORM\": syntax error", 10},
      {"no offset: the named token", "SELECT 1 FORM t", -1, "near \"FORM\": syntax error", 10},
      {"no offset, a token that is not there", "SELECT 1", -1, "near \"FORM\": syntax error",
       std::nullopt},
      {"incomplete input: the end", "SELECT (1 ", -1, "incomplete input", 10},
      {"no offset and no token", "SELECT 1", -1, "no such table: t", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sqlite_error_position(c.statement, c.offset, c.message), c.position);
  }
  // Checks the whole path: input_failure computes the position and sqlite_app_error carries it
  // into the record.
  EXPECT_EQ(sqlite_app_error(input_failure("near \"FORM\": syntax error", "SELECT 1 FORM t", 9))
                .position,
            10u);
  // library_failure sets no position, and the conversion does not look for one in the text.
  EXPECT_EQ(sqlite_app_error(library_failure(SQLITE_ERROR, "SQL logic error")).position,
            std::nullopt);
}

TEST(SqliteAppError, SizeGuardHasNoSqliteText) {
  // The missing text makes sqlite_app_error build the message from the code and its description.
  const AppError error = sqlite_app_error(library_failure(SQLITE_TOOBIG, std::nullopt));
  EXPECT_EQ(error.message, "Error code 18: String or BLOB exceeds size limit");
  // class_of_code has no case for SQLITE_TOOBIG and the built text matches no message rule, so
  // this kind comes from the later check of the primary code.
  EXPECT_EQ(error.kind, ErrorKind::invalid_input);
  EXPECT_EQ(error.code, "18");
}

TEST(SqliteAppError, MessagesAreMasked) {
  // sqlite_app_error passes the text on unchanged to AppError::make, so this test depends on the
  // masking done there. A change that fills the message some other way would show up here.
  const AppError error =
      sqlite_app_error(library_failure(SQLITE_ERROR, "bad url postgres://u:hunter22@h/db"));
  EXPECT_EQ(error.message.find("hunter22"), std::string::npos);
}

// The odd capitals in many rows check that matching ignores case. The last row matches no rule and
// gets the default, a server error without an action.
TEST(ClassifySqliteError, TextRulesInOrder) {
  struct Case {
    const char* message;
    ErrorKind kind;
    std::optional<std::string_view> action;
  };
  const Case cases[] = {
      {"UNIQUE constraint failed: t.a", ErrorKind::constraint, std::nullopt},
      {"SQLite_Constraint: bad", ErrorKind::constraint, std::nullopt},
      {"No Such Table: x", ErrorKind::not_found, kNotFoundAction},
      {"near x: Syntax Error", ErrorKind::syntax, std::nullopt},
      {"Parse error at 3", ErrorKind::syntax, std::nullopt},
      {"attempt to write a READONLY database", ErrorKind::permission, std::nullopt},
      {"Not Authorized", ErrorKind::permission, std::nullopt},
      {"interrupted", ErrorKind::cancelled, std::nullopt},
      {"Database Is Locked", ErrorKind::server, kBusyAction},
      {"database is busy", ErrorKind::server, kBusyAction},
      {"something else", ErrorKind::server, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The extra parentheses are needed: without them the preprocessor would split the macro
    // argument at the comma inside the braces. The comparison covers kind and action together
    // through the defaulted operator.
    EXPECT_EQ(classify_sqlite_error(c.message), (ErrorClass{c.kind, c.action}));
  }
}

// Compares the full wording, so a change to either sentence in read_only_error has to be made here
// as well.
TEST(ReadOnlyError, FixedTexts) {
  const AppError error = read_only_error();
  EXPECT_EQ(error.kind, ErrorKind::permission);
  EXPECT_EQ(error.message, "This connection is read-only.");
  EXPECT_EQ(error.action, "Edit the connection and turn off Read-only to change data.");
}

}  // namespace
}  // namespace cv::sqlite
