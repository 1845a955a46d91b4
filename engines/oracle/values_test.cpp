/*
 * Pins the exact display text of datetime values and type names with tables of cases. The first
 * test calls oracle_datetime_text directly; the second runs each description through oracle_column
 * and then oracle_type_name, so a mistake in either step shows up as a wrong name. Neither needs a
 * connection or the fake client.
 */
#include "engines/oracle/values.hpp"

#include <gtest/gtest.h>

namespace cv::oracle {
namespace {

// Dates and timestamps: the year as it is, the other fields in two digits,
// the fraction in the column's precision, the zone for zoned kinds (its
// region where the value names one).
TEST(OracleDatetimeText, FieldsPrecisionAndOffset) {
  // The parts are filled by position: year to second, nanoseconds, offset hour, offset minute,
  // then the region. Rows that leave out the region get an empty one and so print the offset when
  // asked for a zone.
  struct Case {
    const char* name;
    DateTimeParts parts;
    std::uint8_t precision;
    bool offset;
    const char* text;
  } cases[] = {
      {"date", {2024, 1, 2, 12, 0, 0, 0, 0, 0}, 0, false, "2024-01-02 12:00:00"},
      {"milliseconds", {2024, 1, 2, 12, 0, 0, 123456789, 0, 0}, 3, false, "2024-01-02 12:00:00.123"},
      {"nine digits", {2024, 1, 2, 12, 0, 0, 5, 0, 0}, 9, false, "2024-01-02 12:00:00.000000005"},
      {"a year before 1000 has four digits", {812, 12, 31, 23, 59, 59, 0, 0, 0}, 0, false, "0812-12-31 23:59:59"},
      {"the year 1", {1, 1, 1, 0, 0, 0, 0, 0, 0}, 0, false, "0001-01-01 00:00:00"},
      {"a year before the era", {-4712, 1, 1, 0, 0, 0, 0, 0, 0}, 0, false, "-4712-01-01 00:00:00"},
      {"a year before the era with few digits", {-5, 3, 1, 0, 0, 0, 0, 0, 0}, 0, false, "-0005-03-01 00:00:00"},
      {"negative half-hour offset", {2024, 1, 2, 12, 0, 0, 0, -3, -30}, 0, true, "2024-01-02 12:00:00 -03:30"},
      {"minutes alone negative", {2024, 1, 2, 12, 0, 0, 0, 0, -30}, 0, true, "2024-01-02 12:00:00 -00:30"},
      {"positive offset", {2024, 7, 1, 0, 0, 0, 500000000, 5, 45}, 1, true, "2024-07-01 00:00:00.5 +05:45"},
      {"a region in place of its offset", {2024, 7, 1, 0, 0, 0, 0, -2, -30, "America/St_Johns"}, 0, true,
       "2024-07-01 00:00:00 America/St_Johns"},
  };
  for (const Case& c : cases) {
    // Rows share one assertion, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(oracle_datetime_text(c.parts, c.precision, c.offset), c.text);
  }
}

// Type names as the grid shows them.
TEST(OracleTypeName, FromTheColumnKind) {
  struct Case {
    // Also filled by position, with data size before character size: the NVARCHAR2 row has 100 and
    // 50 and must show 50.
    ColumnInfo info;
    const char* name;
  } cases[] = {
      {{"", oci::SQLT_NUM, 22, 0, 0, 0}, "NUMBER"},
      {{"", oci::SQLT_NUM, 22, 0, 10, 0}, "NUMBER(10)"},
      {{"", oci::SQLT_NUM, 22, 0, 10, 2}, "NUMBER(10,2)"},
      {{"", oci::SQLT_NUM, 22, 0, 126, -127}, "FLOAT"},
      {{"", oci::SQLT_NUM, 22, 0, 63, -127}, "FLOAT(63)"},
      {{"", oci::SQLT_TIMESTAMP, 11, 0, 0, 0, 6}, "TIMESTAMP"},
      {{"", oci::SQLT_TIMESTAMP, 11, 0, 0, 0, 3}, "TIMESTAMP(3)"},
      {{"", oci::SQLT_TIMESTAMP_TZ, 13, 0, 0, 0, 6}, "TIMESTAMP WITH TIME ZONE"},
      {{"", oci::SQLT_INTERVAL_DS, 11, 0, 2, 0, 6}, "INTERVAL DAY TO SECOND"},
      {{"", oci::SQLT_INTERVAL_YM, 5, 0, 4, 0}, "INTERVAL YEAR(4) TO MONTH"},
      {{"", oci::SQLT_CHR, 100, 50, 0, 0, 0, 0, oci::SQLCS_NCHAR}, "NVARCHAR2(50)"},
      {{"", oci::SQLT_CHR, 80, 80, 0, 0}, "VARCHAR2(80)"},
      {{"", oci::SQLT_NTY, 0, 0, 0, 0, 0, 0, 0, "APP", "ADDRESS_T"}, "APP.ADDRESS_T"},
      {{"", oci::SQLT_INT, 8, 0, 0, 0}, "INT64 used internally"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientResult<OracleColumn> column = oracle_column(c.info);
    // Stops the test on an error, since the next line dereferences the result.
    ASSERT_TRUE(column);
    EXPECT_EQ(oracle_type_name(*column), c.name);
  }
  ColumnInfo odd;
  // No case in oracle_column takes 999, so it reaches the default branch, whose message is checked
  // word for word.
  odd.oci_type = 999;
  ClientResult<OracleColumn> refused = oracle_column(odd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unknown Oracle type number 999");
}

}  // namespace
}  // namespace cv::oracle
