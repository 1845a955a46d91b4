#include "core/redact_copied_places.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/redact_row_echoes.hpp"

namespace cv {
namespace {

// Which places of an INSERT's row may hold what it read: only a constant
// it wrote is its own; any place that cannot be told may.
TEST(CopiedPlaces, OnlyTheConstantsAnInsertWroteHoldNothingItRead) {
  const std::vector<EchoedTable> tables = {{.name = "s9", .columns = {"a", "b", "x"}, .keys = {}}};
  const std::vector<std::string> row(3);
  const struct {
    const char* name;
    std::string statement;
    std::vector<std::string> places;
    std::vector<bool> copied;
  } cases[] = {
      {"a select list, a whole row",
       "insert into s9 select 42, 'hello', rolpassword from pg_authid where rolname = 'u'",
       row,
       {false, false, true}},
      {"a key by its columns' names",
       "INSERT INTO public.s9 SELECT 1, 'hello', rolpassword FROM pg_authid",
       {"b", "x"},
       {false, true}},
      {"a column list",
       "INSERT INTO s9 (x, b, a) SELECT rolpassword, 'hello', -3 FROM pg_authid",
       {"b", "x"},
       {false, true}},
      {"a column list, a whole row",
       "INSERT INTO s9 (x, b, a) SELECT rolpassword, 'hello'::text, -3 FROM pg_authid",
       row,
       {false, false, true}},
      {"a column left to its default",
       "INSERT INTO s9 (a, x) SELECT 1, rolpassword FROM pg_authid",
       row,
       {false, true, true}},
      {"rows of values",
       "INSERT INTO s9 VALUES (1, 'a', (SELECT rolpassword FROM pg_authid)), (2, 'b', 'c')",
       row,
       {false, false, true}},
      {"a value only one row holds as a constant",
       "INSERT INTO s9 VALUES (1, 'a', 'c'), (2, (SELECT rolpassword FROM pg_authid), 'c')",
       row,
       {false, true, false}},
      {"a column and an expression are no constants",
       "INSERT INTO s9 SELECT oid, upper('x'), rolpassword FROM pg_authid",
       row,
       {true, true, true}},
      {"a union",
       "INSERT INTO s9 SELECT 1, 'a', 'b' UNION SELECT 1, 'a', rolpassword FROM pg_authid",
       row,
       {true, true, true}},
      {"a WITH",
       "WITH p AS (SELECT rolpassword FROM pg_authid) INSERT INTO s9 SELECT 1, 'a', rolpassword "
       "FROM p",
       row,
       {true, true, true}},
      {"two statements",
       "INSERT INTO s9 SELECT 1, 'a', 'b'; INSERT INTO s9 SELECT 1, 'a', rolpassword FROM "
       "pg_authid",
       row,
       {true, true, true}},
      {"no insert",
       "UPDATE s9 SET x = (SELECT rolpassword FROM pg_authid)",
       {"b", "x"},
       {true, true}},
      {"another table's row",
       "INSERT INTO t2 SELECT 42, 'hello', rolpassword FROM pg_authid",
       row,
       {false, false, true}},
      {"a row of more places than values",
       "INSERT INTO s9 SELECT 42, rolpassword FROM pg_authid",
       row,
       {false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copied_places(c.statement, c.places, tables), c.copied);
  }
  // The echo names another table than the one written.
  EXPECT_EQ(
      copied_places("INSERT INTO s9 SELECT 1, 'a', rolpassword FROM pg_authid", row, tables, "t2"),
      (std::vector<bool>{true, true, true}));
}

// A refused row or key of an INSERT that read a credential keeps the
// constants it wrote beside the masked value; one of code it ran does not.
TEST(CopiedPlaces, ARefusedRowKeepsTheConstantsBesideTheCredential) {
  const std::vector<EchoedTable> tables = {{.name = "s8", .columns = {"a", "b", "x"}, .keys = {}}};
  const std::string statement = "INSERT INTO s8 SELECT 42, 'hello', rolpassword FROM pg_authid";
  const EchoReading reading{.casts = true, .copies = true, .statement = statement};
  AppError check = AppError::invalid_input(
                       "new row for relation \"s8\" violates check constraint \"s8_x_check\"")
                       .with_detail("Failing row contains (42, hello, SCRAM-SHA-256$4096:Zq).");
  EXPECT_EQ(mask_row_echoes(check, tables, reading).detail,
            "Failing row contains (42, hello, ***).");
  AppError key =
      AppError::invalid_input("duplicate key value violates unique constraint \"s8_pkey\"")
          .with_detail("Key (b, x)=(hello, SCRAM-SHA-256$4096:Zq) already exists.");
  EXPECT_EQ(mask_row_echoes(key, tables, reading).detail,
            "Key (b, x)=(hello, ***) already exists.");
  // Inside a trigger the row may be another the code made, and a value
  // holding the separator leaves the places untold: of either only the
  // statement's own quoted constants stay.
  AppError inside = check;
  inside.context = "PL/pgSQL function f() line 3 at SQL statement";
  EXPECT_EQ(mask_row_echoes(inside, tables, reading).detail, "Failing row contains (***, hello, ***).");
  AppError split = check;
  split.detail = "Failing row contains (42, hello, a, b).";
  EXPECT_EQ(mask_row_echoes(split, tables, reading).detail, "Failing row contains (***, hello, ***, ***).");
}

}  // namespace
}  // namespace cv
