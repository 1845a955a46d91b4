// Server errors, cells, parameters and the small text rules of the engine.
#include "engines/vertica/values.hpp"

#include <gtest/gtest.h>

namespace cv::vertica {
namespace {

using namespace std::string_literals;

// Feeds fixed server fields, cell bytes and parameter texts to the conversion functions and
// compares the results with exact values, so no server or session is needed. The first two tests
// run a table of cases through one call and then probe single points such as limits and surplus
// values; the third checks the small text rules call by call. The tests share no state. The tables
// stream the code or the type oid into a failure, because the row that failed could not be told
// otherwise.
TEST(VerticaErrors, TheCodeAndTheMessagePickKindAndAction) {
  struct Case {
    Fields fields;
    ErrorKind kind;
    std::optional<std::string> action;
  };
  const std::string auth = "Check the username and password. The saved password was not changed.";
  // Neither code nor message decides alone. 25006 is a permission error with either message but
  // carries the read-only action only when the text speaks of a read-only transaction, while XX000
  // with a similar text stays a plain server error. The code "2" with that text does become a
  // permission error.
  const Case cases[] = {
      {{{'C', "28P01"}, {'M', "bad password"}}, ErrorKind::auth, auth},
      {{{'C', "25006"}, {'M', "cannot write in a read-only transaction"}}, ErrorKind::permission, "This connection is read-only."},
      {{{'C', "25006"}, {'M', "something else"}}, ErrorKind::permission, std::nullopt},
      {{{'C', "40001"}, {'M', "m"}}, ErrorKind::server, std::nullopt},
      {{{'C', "08006"}, {'M', "m"}}, ErrorKind::network, "Check the host, port and that the server is reachable from this machine."},
      {{{'C', "22012"}, {'M', "division by zero"}}, ErrorKind::syntax, std::nullopt},
      {{{'C', "53000"}, {'M', "m"}}, ErrorKind::server, "The server has too few resources for this statement. Narrow it or try later."},
      {{{'C', "XX000"}, {'M', "in a Read-only transaction"}}, ErrorKind::server, std::nullopt},
      {{{'C', "42V01"}, {'M', "no t"}}, ErrorKind::not_found, "Check the table name and the schema it lives in."},
      {{{'C', "3D000"}}, ErrorKind::not_found, "Check the database name."},
      {{{'C', "42501"}}, ErrorKind::permission, "Your role lacks the privilege for this action."},
      {{{'C', "57014"}}, ErrorKind::cancelled, std::nullopt},
      {{{'C', "2"}, {'M', "in a read-only transaction"}}, ErrorKind::permission, "This connection is read-only."},
      {{{'M', "no code"}}, ErrorKind::server, std::nullopt},
  };
  for (const Case& c : cases) {
    const AppError e = server_error(c.fields);
    EXPECT_EQ(e.kind, c.kind) << e.code.value_or("?") << " " << e.message;
    EXPECT_EQ(e.action, c.action) << e.code.value_or("?");
  }
  // Of two 'C' fields the first one counts, so 42601 wins over 99999. The position accepts a
  // leading plus sign: "+17" reads as 17.
  const AppError full = server_error({{'C', "42601"}, {'C', "99999"}, {'M', "syntax"}, {'D', "near x"}, {'H', "quote it"}, {'P', "+17"}});
  EXPECT_EQ(full.code, "42601");
  EXPECT_EQ(full.detail, "near x");
  EXPECT_EQ(full.hint, "quote it");
  EXPECT_EQ(full.position, 17u);
  // A position that is no number is dropped rather than reported. Without any fields the code is
  // present but empty, which differs from nullopt.
  EXPECT_EQ(server_error({{'P', "x"}}).position, std::nullopt);
  EXPECT_EQ(server_error({}).code, "");
  EXPECT_EQ(server_error({}).message, "");

  EXPECT_EQ(connection_error({IoFailure::Kind::timed_out, "slow"}).kind, ErrorKind::timeout);
  EXPECT_EQ(connection_error({IoFailure::Kind::tls, "bad cert"}).kind, ErrorKind::tls);
  const AppError refused = connection_error({IoFailure::Kind::other, "refused"});
  EXPECT_EQ(refused.kind, ErrorKind::network);
  EXPECT_EQ(refused.message, "Connection to the server failed: refused");
  EXPECT_EQ(parameter_count_error(2, 1), "The statement has 2 parameter(s) but 1 value(s) were given.");
}

TEST(VerticaCells, ValuesFollowTheColumnType) {
  const auto col = [](std::uint32_t oid, std::optional<std::string> udt = std::nullopt) {
    return Column{"c", 0, oid, std::move(udt), -1, true};
  };
  struct Case {
    Column column;
    std::optional<Bytes> value;
    Cell cell;
  };
  // The oid 13 row gains a T and full offset minutes, "+02" to "+02:00", while oid 15 keeps its
  // short offset. A user type name turns the int oid 6 into plain text. In the binary rows the
  // escaped backslash and \001 give the four bytes 61 5c 62 01, but \400 is octal for 256, too big
  // for a byte, so its four characters stay literal.
  const Case cases[] = {
      {col(6), std::nullopt, Cell::null()},
      {col(5), "t", Cell::boolean(true)},
      {col(5), "f", Cell::boolean(false)},
      {col(6), "-42", Cell::number("-42")},
      {col(16), "12.50", Cell::number("12.50")},
      {col(10), "2024-05-01", Cell::temporal("2024-05-01", false)},
      {col(13), "2024-05-01 10:20:30.5+02", Cell::temporal("2024-05-01T10:20:30.5+02:00", true)},
      {col(15), "10:20:30+02", Cell::temporal("10:20:30+02", true)},
      {col(9), "abc", Cell::text("abc")},
      {col(20), "6f1e", Cell::text("6f1e")},
      {col(1501), "[1,2]", Cell::json("[1,2]")},
      {col(2705), "[1]", Cell::json("[1]")},
      {col(6, "my_int"), "7", Cell::text("7")},
      {col(9999), "opaque", Cell::unsupported("unknown", "opaque")},
      {col(17), "a\\\\b\\001", Cell::Binary{4, "615c6201"}},
      {col(17), "\\400", Cell::Binary{4, "5c343030"}},
      {col(117), "", Cell::Binary{0, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_cell(c.column, c.value, 262144, 32), c.cell) << c.column.type_oid << " " << c.value.value_or("NULL");
  }
  // The accented letter takes two bytes, so the text is five bytes long. A limit of 4 would cut
  // through the letter; the result falls back to "abc" and is marked as cut. A limit of 5 keeps it
  // whole.
  const Bytes accented = "abc\xc3\xa9";
  EXPECT_EQ(decode_cell(col(9), accented, 4, 32), Cell::text("abc", true));
  EXPECT_EQ(decode_cell(col(9), accented, 5, 32), Cell::text(accented));
  // The binary cell reports the full size of 6 although only the first two bytes are kept as hex.
  EXPECT_EQ(decode_cell(col(17), "abcdef", 262144, 2), (Cell::Binary{6, "6162"}));
  EXPECT_EQ(column_type_name(col(1550)), "array");
  EXPECT_EQ(column_type_name(col(6, "")), "");
  // Two columns meet three values: the row follows the columns and the surplus value is dropped.
  const Column cols[] = {col(6), col(9)};
  const std::optional<Bytes> values[] = {Bytes("1"), Bytes("x"), Bytes("extra")};
  EXPECT_EQ(row_cells(cols, values, 262144, 32).size(), 2u);
  EXPECT_EQ(column_metas(cols)[0], (ColumnMeta{"c", "int", true}));
}

TEST(VerticaTexts, TimestampsParametersCountsAndVersions) {
  EXPECT_EQ(iso_timestamptz_text("2024-05-01 10:20:30+05:30"), "2024-05-01T10:20:30+05:30");
  // Without an offset the text comes back unchanged, space included.
  EXPECT_EQ(iso_timestamptz_text("2024-05-01 10:20:30"), "2024-05-01 10:20:30");
  EXPECT_EQ(iso_timestamptz_text("2024-05-01 10:20:30-08"), "2024-05-01T10:20:30-08:00");

  // Boolean words are matched without regard to case or surrounding spaces. A word that is not
  // recognised, such as "maybe", passes through as typed.
  EXPECT_EQ(parameter_wire_text("  YES ", 5), "1");
  EXPECT_EQ(parameter_wire_text("f", 5), "0");
  EXPECT_EQ(parameter_wire_text("Off", 5), "0");
  EXPECT_EQ(parameter_wire_text("maybe", 5), "maybe");
  // Hex input is decoded only when its digits are valid and come in pairs; otherwise the text is
  // taken literally and its backslash is sent as the octal escape \134. A decoded 5c is itself a
  // backslash and is escaped the same way. For the oid 9 backslashes stay untouched.
  EXPECT_EQ(parameter_wire_text("\\x41", 17), "A");
  EXPECT_EQ(parameter_wire_text("\\x4", 17), "\\134x4");
  EXPECT_EQ(parameter_wire_text("\\x5c", 117), "\\134");
  EXPECT_EQ(parameter_wire_text("\\xzz", 17), "\\134xzz");
  EXPECT_EQ(parameter_wire_text("\\x", 17), "");
  EXPECT_EQ(parameter_wire_text("a\\b", 9), "a\\b");
  const std::optional<std::string> texts[] = {std::nullopt, "yes", "extra"};
  const std::uint32_t oids[] = {6, 5};
  const std::vector<std::optional<Bytes>> bound = parameter_values(texts, oids);
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_FALSE(bound[0]);
  EXPECT_EQ(bound[1], Bytes("1"));

  // A count needs a column called OUTPUT, a fitting keyword and an unsigned number; each
  // expectation below that yields nullopt breaks one of the three.
  const Column output[] = {Column{"OUTPUT", 0, 6, std::nullopt, -1, false}};
  const std::vector<std::optional<Bytes>> three[] = {{Bytes("3")}};
  EXPECT_EQ(output_row_count(output, three, "INSERT"), 3u);
  EXPECT_EQ(output_row_count(output, three, "SELECT"), std::nullopt);
  const std::vector<std::optional<Bytes>> odd[] = {{Bytes("-3")}};
  EXPECT_EQ(output_row_count(output, odd, "DELETE"), std::nullopt);
  const Column named[] = {Column{"rows", 0, 6, std::nullopt, -1, false}};
  EXPECT_EQ(output_row_count(named, three, "INSERT"), std::nullopt);

  // The last text has no number after a "v", so it is kept whole behind the product name, which
  // then appears twice.
  EXPECT_EQ(version_text("Vertica Analytic Database v24.1.0-0"), "Vertica 24.1.0-0");
  EXPECT_EQ(version_text("Vertica Analytic Database v9.3.1-0"), "Vertica 9.3.1-0");
  EXPECT_EQ(version_text("Vertica version x"), "Vertica Vertica version x");
}

}  // namespace
}  // namespace cv::vertica
