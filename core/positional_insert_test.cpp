// The rows of an INSERT without a column list, read by position against the
// table's columns: the values given credential columns are masked and
// every other byte stays.
#include "core/positional_insert.hpp"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/redact_statements.hpp"
#include "core/testing/credential_columns.hpp"

namespace cv {
namespace {

std::string masked(std::string_view statement,
                   const std::optional<std::vector<std::string>>& columns,
                   std::vector<std::string>* values = nullptr) {
  std::vector<std::string> found;
  std::string out = mask_positional_credentials(
      statement, [&](const PositionalInsert&) { return columns; }, found);
  if (values != nullptr) *values = found;
  return out;
}

TEST(PositionalInsert, TheValuesOfCredentialColumnsAreMaskedByPosition) {
  const std::vector<std::string> m8 = {"id", "password"};
  const std::vector<std::string> acc = {"id", "password", "note", "api_key"};
  const struct {
    std::string statement;
    std::vector<std::string> columns;
    std::string expected;
  } cases[] = {
      {"insert into m8 values (2,'Nn8secretQQ')", m8, "insert into m8 values (2,'***')"},
      {"insert into acc values (2,'SECz1')", acc, "insert into acc values (2,'***')"},
      {"insert into acc values (3,'SECz2','n','x')", acc,
       "insert into acc values (3,'***','n','***')"},
      {"INSERT IGNORE INTO db.m8 VALUES (1, 'a'), (2, md5('b')) ON DUPLICATE KEY UPDATE id = 3", m8,
       "INSERT IGNORE INTO db.m8 VALUES (1, '***'), (2, md5('***')) ON DUPLICATE KEY UPDATE id = "
       "3"},
      {"REPLACE m8 VALUE (1, 'it''s, (x)')", m8, "REPLACE m8 VALUE (1, '***')"},
      {"insert into \"s\".\"acc\" as a values (1, E'p\\'w', /* c, */ 'n', 1234)", acc,
       "insert into \"s\".\"acc\" as a values (1, E'***', /* c, */ 'n', ***)"},
      {"INSERT OR REPLACE INTO acc VALUES (1, 'pw' || 'x', 'n', NULL)", acc,
       "INSERT OR REPLACE INTO acc VALUES (1, '***' || '***', 'n', NULL)"},
      // A column list, a query or an ordinary table: nothing positional.
      {"insert into acc (id, note) values (1, 'n')", acc,
       "insert into acc (id, note) values (1, 'n')"},
      {"insert into acc select 1, 'n', 'n', 'n'", acc, "insert into acc select 1, 'n', 'n', 'n'"},
      {"insert into notes values (1, 'kept')",
       {"id", "body"},
       "insert into notes values (1, 'kept')"},
      {"insert into acc default values", acc, "insert into acc default values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(masked(c.statement, c.columns), c.expected);
  }
}

// Where the table's columns cannot be read, every literal of its rows is
// taken as the credential; a number stays.
TEST(PositionalInsert, UnreadColumnsMaskEveryLiteralOfTheRows) {
  std::vector<std::string> values;
  EXPECT_EQ(masked("insert into acc values (3,'SECz2','n'), (4, 'Q')", std::nullopt, &values),
            "insert into acc values (3,'***','***'), (4, '***')");
  EXPECT_EQ(values, (std::vector<std::string>{"SECz2", "n", "Q"}));
  EXPECT_EQ(masked("insert into acc values (3, 'SECz2", std::nullopt),
            "insert into acc values (3, 'SECz2");
}

// Generated tables: credential and descriptive names at random places, a
// value in each literal form a dialect reads at each; only the credential
// columns' values go, and the rest of the statement stays byte for byte.
TEST(PositionalInsert, GeneratedRowsLoseOnlyTheCredentialColumnsValues) {
  using namespace testing::credential_columns;
  std::mt19937_64 random(20270104);
  for (int round = 0; round < 400; ++round) {
    const std::size_t width = 1 + random() % 5;
    std::vector<std::string> columns;
    std::string written = "INSERT INTO t VALUES ";
    std::string expected = written;
    for (std::size_t k = 0; k < width; ++k) {
      const bool credential = random() % 2 == 0;
      std::string name = std::string(kWords[random() % std::size(kWords)]);
      name += credential ? std::string(kSuffixes[random() % std::size(kSuffixes)])
                         : std::string(kAbout[random() % std::size(kAbout)]);
      columns.push_back(spelt(name, random));
    }
    const std::size_t rows = 1 + random() % 3;
    for (std::size_t row = 0; row < rows; ++row) {
      written += row ? ", (" : "(";
      expected += row ? ", (" : "(";
      for (std::size_t k = 0; k < width; ++k) {
        if (k) {
          written += ", ";
          expected += ", ";
        }
        const LiteralForm form = kLiteralForms[random() % std::size(kLiteralForms)];
        const std::string value = fmt::format("Qz{}v{}{}Jx", round, row, k);
        const std::string text =
            replaced(replaced(std::string(form.written), "{S}", value), "{H}", hex(value));
        written += text;
        expected += credential_column_name(columns[k]) ? std::string(form.masked) : text;
      }
      written += ")";
      expected += ")";
    }
    SCOPED_TRACE(fmt::format("{} with columns {}", written, fmt::join(columns, ", ")));
    EXPECT_EQ(masked(written, columns), expected);
  }
}

}  // namespace
}  // namespace cv
