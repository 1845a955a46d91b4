// DuckDB failure texts to error records.
#include "engines/duckdb/errors.hpp"

#include <gtest/gtest.h>

namespace cv::duckdb {
namespace {

// Checks classify_duckdb_error against a table of messages and one text that holds a password. The
// table runs through the known error types, an unknown type, a text without a colon, blanks around
// the type and a change of case. A row's text serves as input and as expected message, except that
// a cancelled error carries the program's own sentence and keeps the library's text as detail.
TEST(ClassifyDuckDbError, TheTypeBeforeTheFirstColonDecides) {
  struct Case {
    const char* text;
    ErrorKind kind;
    // nullopt stands for no action at all, which does not compare equal to an empty string.
    std::optional<std::string> action;
  };
  const Case cases[] = {
      {"IO Error: Cannot open file \"/x\": No such file or directory", ErrorKind::storage,
       "Check that the file exists and that no other program holds a write lock on it."},
      {"Parser Error: syntax error at or near \"SELEC\"", ErrorKind::syntax, std::nullopt},
      {"Binder Error: Referenced column \"y\" not found", ErrorKind::syntax, std::nullopt},
      {"Catalog Error: Table with name nope does not exist!", ErrorKind::not_found,
       "Check the name and its schema."},
      {"INTERRUPT Error: Interrupted!", ErrorKind::cancelled, std::nullopt},
      {"Conversion Error: Could not convert string 'x' to INT32", ErrorKind::syntax, std::nullopt},
      {"Constraint Error: Duplicate key \"id: 1\"", ErrorKind::constraint, std::nullopt},
      {"Permission Error: Cannot write in read-only mode", ErrorKind::permission,
       "The database was opened read-only."},
      {"Invalid Input Error: bad", ErrorKind::invalid_input, std::nullopt},
      {"TransactionContext Error: Current transaction is aborted", ErrorKind::server,
       "Roll back the failed transaction to continue."},
      {"Out of Memory Error: could not allocate", ErrorKind::server, std::nullopt},
      {"something failed without a type", ErrorKind::server, std::nullopt},
      {"  Catalog Error  : blanks around the type", ErrorKind::not_found,
       "Check the name and its schema."},
      // The comparison keeps case.
      {"catalog error: lower case", ErrorKind::server, std::nullopt},
  };
  for (const Case& c : cases) {
    const AppError error = classify_duckdb_error(c.text);
    EXPECT_EQ(error.kind, c.kind) << c.text;
    // A stop asked of the library is told in the program's words, the
    // library's kept beside them.
    const bool stopped = c.kind == ErrorKind::cancelled;
    EXPECT_EQ(error.message, stopped ? std::string("The statement was cancelled.") : std::string(c.text));
    EXPECT_EQ(error.action, c.action) << c.text;
    EXPECT_FALSE(error.code);
    // Outside a cancel the detail must stay unset, since the message already holds the whole text.
    EXPECT_EQ(error.detail, stopped ? std::optional<std::string>(c.text) : std::nullopt);
    EXPECT_FALSE(error.hint);
    EXPECT_FALSE(error.position);
  }
}

// The classifier does no masking of its own: the text passes through AppError::make, and this
// checks that the password is gone from the message that comes out.
TEST(ClassifyDuckDbError, MasksCredentialsInTheText) {
  const AppError error =
      classify_duckdb_error("IO Error: could not open postgres://bob:hunter2@db/x");
  EXPECT_EQ(error.message.find("hunter2"), std::string::npos) << error.message;
}

}  // namespace
}  // namespace cv::duckdb
