#include "core/redact_row_echoes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"

namespace cv {
namespace {

const std::vector<EchoedTable> kUsers = {
    {"users",
     {"id", "name", "password"},
     {{"users_pkey", {"id"}}, {"uniq_login", {"name", "password"}}}},
};

struct EchoCase {
  const char* name;
  std::string text;
  std::string expected;
  std::vector<EchoedTable> tables = {};
};

// The words each server refuses a row in, with the value of a credential
// column in them; the other values and every other word stay.
TEST(RowEchoes, CredentialColumnValuesAreMaskedInEveryRefusal) {
  const std::vector<EchoCase> cases = {
      {"a unique key of one column", "Key (password)=(hunter2) already exists.",
       "Key (password)=(***) already exists."},
      {"a unique key of two columns, the other's value kept",
       "Key (name, api_key)=(bob, sk-9f) already exists.",
       "Key (name, api_key)=(bob, ***) already exists."},
      {"a value that holds the separator: the key's values masked whole",
       "Key (name, password)=(bob, x, y) already exists.",
       "Key (name, password)=(***) already exists."},
      {"a foreign key", "Key (api_key)=(sk-77) is not present in table \"keys\".",
       "Key (api_key)=(***) is not present in table \"keys\"."},
      {"a key still referenced", "Key (token)=(t-1) is still referenced from table \"s\".",
       "Key (token)=(***) is still referenced from table \"s\"."},
      {"an exclusion constraint, both keys",
       "Key (secret)=(a1) conflicts with existing key (secret)=(b2).",
       "Key (secret)=(***) conflicts with existing key (secret)=(***)."},
      {"an index over an expression", "Key (lower(password::text))=(hunter2) already exists.",
       "Key (lower(password::text))=(***) already exists."},
      {"a quoted column name", "Key (\"User Password\")=(x y) already exists.",
       "Key (\"User Password\")=(***) already exists."},
      {"a value that holds the words after it",
       "Key (password)=(a) already exists b) already exists.",
       "Key (password)=(***) already exists."},
      {"a partition key", "Partition key of the failing row contains (pwd)=(p1).",
       "Partition key of the failing row contains (pwd)=(***)."},
      {"a row of a known table", "Failing row contains (7, null, hunter2).",
       "Failing row contains (7, null, ***).", kUsers},
      {"a row of an unknown table", "Failing row contains (7, null, hunter2).",
       "Failing row contains (***)."},
      {"a row whose count differs from the table's", "Failing row contains (7, a, b, hunter2).",
       "Failing row contains (***).", kUsers},
      {"a row the user may read only partly", "Failing row contains (id, password) = (7, hunter2).",
       "Failing row contains (id, password) = (7, ***)."},
      {"a duplicate entry of a key named for a credential",
       "Duplicate entry 'hunter2' for key 'password'", "Duplicate entry '***' for key 'password'"},
      {"a duplicate entry of MySQL's table.key",
       "Duplicate entry 'hunter2' for key 'users.api_key'",
       "Duplicate entry '***' for key 'users.api_key'"},
      {"a duplicate entry of two columns, the key's columns known",
       "Duplicate entry 'bob-hunter2' for key 'uniq_login'",
       "Duplicate entry 'bob-***' for key 'uniq_login'", kUsers},
      {"a duplicate entry whose value holds the separator",
       "Duplicate entry 'bob-hun-ter2' for key 'uniq_login'",
       "Duplicate entry '***' for key 'uniq_login'", kUsers},
      {"a value refused for a credential column's type",
       "Incorrect integer value: 'hunter2' for column `db`.`users`.`api_token` at row 1",
       "Incorrect integer value: '***' for column `db`.`users`.`api_token` at row 1"},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_row_echoes(c.text, c.tables), c.expected);
  }
}

struct KeptCase {
  const char* name;
  std::string text;
  std::vector<EchoedTable> tables = {};
};

// Refusals that quote no credential keep every word.
TEST(RowEchoes, OtherValuesStayWhole) {
  const std::vector<KeptCase> cases = {
      {"a key of other columns", "Key (id, email)=(1, a@b.c) already exists."},
      {"a column that only tells of a credential",
       "Key (password_hint)=(pet's name) already exists."},
      {"a row of a table without credential columns",
       "Failing row contains (7, null, x).",
       {{"t", {"id", "name", "note"}, {}}}},
      {"a duplicate entry of another key", "Duplicate entry 'bob' for key 'PRIMARY'"},
      {"a value refused for another column",
       "Incorrect integer value: 'abc' for column `db`.`t`.`n` at row 1"},
      {"MariaDB's check constraint", "CONSTRAINT `pw_len` failed for `db`.`users`"},
      {"no echo", "syntax error at or near \"password\""},
  };
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_row_echoes(c.text, c.tables), c.text);
  }
}

// The whole row's table is the one the message names: a table of another
// name with as many columns decides nothing.
TEST(RowEchoes, AWholeRowIsReadByTheTableTheMessageNames) {
  const std::vector<EchoedTable> tables = {{"notes", {"id", "name", "body"}, {}}, kUsers[0]};
  AppError users =
      AppError::constraint("new row for relation \"users\" violates check constraint \"c\"")
          .with_detail("Failing row contains (7, bob, hunter2).");
  EXPECT_EQ(mask_row_echoes(users, tables).detail, "Failing row contains (7, bob, ***).");
  EXPECT_EQ(row_echo_relation(users), "users");
  AppError notes = AppError::constraint(
                       "null value in column \"name\" of relation \"notes\" violates not-null "
                       "constraint")
                       .with_detail("Failing row contains (7, null, hunter2).");
  EXPECT_EQ(mask_row_echoes(notes, tables).detail, "Failing row contains (7, null, hunter2).");
  AppError other =
      AppError::constraint("new row for relation \"other\" violates check constraint \"c\"")
          .with_detail("Failing row contains (7, bob, hunter2).");
  EXPECT_EQ(mask_row_echoes(other, tables).detail, "Failing row contains (***).");
  EXPECT_EQ(row_echo_relation(
                AppError::constraint("relation \"t\"").with_detail("Key (id)=(1) already exists.")),
            "");
}

}  // namespace
}  // namespace cv
