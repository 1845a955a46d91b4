// The schema diff judged by MariaDB itself over retypes of the target's
// columns: what the target's rows refuse, what a type refuses whatever the
// rows hold and what a retype rounds is said before the script, in words
// of the program's own, and the script stops before it changes anything;
// routines are made with the character sets the source's were made with.
#include "app/commands/schema_diff_servers_support.hpp"

namespace cv::app {
namespace {

class SchemaDiffMariaDbRetypes : public SchemaDiffServers {};

// One column c of table t retyped from the target's type to the source's
// over one row, beside a table a1 the script changes first, and what the
// first compare must say of c ("type", "rows" or "value"; "" for nothing).
struct Retype {
  std::string name;
  std::string target_type;
  std::string source_type;
  std::string value;
  std::string said;
};

const std::vector<Retype>& retypes() {
  static const std::vector<Retype> cases = {
      // Geometries go to and from no number, day or bit, on an empty
      // column too.
      {"int_to_point", "int", "point", "5", "type"},
      {"point_to_int", "point", "int", "null", "type"},
      {"int_to_geometry", "int", "geometry", "null", "type"},
      {"geometry_to_decimal", "geometry", "decimal(5,2)", "point(1, 2)", "type"},
      {"date_to_polygon", "date", "polygon", "null", "type"},
      {"point_to_bit", "point", "bit(8)", "null", "type"},
      {"point_to_text_is_taken", "point", "blob", "point(1, 2)", ""},
      // Bits number the labels of an enum.
      {"bits_past_the_labels_to_enum", "bit(8)", "enum('a','b')", "b'11'", "rows"},
      {"bits_of_no_label_to_enum", "bit(8)", "enum('a','b')", "0", "rows"},
      {"bits_numbering_a_label_to_enum", "bit(8)", "enum('a','b')", "b'10'", ""},
      // A year is no day, nor a day or time a year.
      {"year_to_date", "year", "date", "2020", "rows"},
      {"year_to_datetime", "year", "datetime", "1901", "rows"},
      {"null_year_to_date", "year", "date", "null", ""},
      {"datetime_to_year", "datetime", "year", "'2020-05-05 00:00:00'", "rows"},
      {"date_to_year", "date", "year", "'2020-05-05'", "rows"},
      {"time_to_year", "time", "year", "'00:20:20'", "rows"},
      // Text spells a year, or bits, as a number.
      {"text_of_no_number_to_year", "varchar(20)", "year", "'abc'", "rows"},
      {"text_past_the_years_to_year", "varchar(20)", "year", "'3000'", "rows"},
      {"text_of_a_year_to_year", "varchar(20)", "year", "' 2020 '", ""},
      {"text_of_two_digits_to_year", "varchar(20)", "year", "'99'", ""},
      {"text_of_no_number_to_bit", "varchar(20)", "bit(4)", "'abc'", "rows"},
      {"text_past_the_bits_to_bit", "varchar(20)", "bit(4)", "'16'", "rows"},
      {"text_of_a_fraction_to_bit", "varchar(20)", "bit(4)", "'1.5'", "rows"},
      {"text_of_a_negative_to_bit", "varchar(20)", "bit(4)", "'-1'", "rows"},
      {"text_of_the_largest_to_bit", "varchar(20)", "bit(4)", "'15'", ""},
      // A timestamp's range holds for a day and time of more digits of a
      // second too.
      {"datetime_of_more_digits_before_1970_to_timestamp", "datetime(6)", "timestamp",
       "'1960-01-01 00:00:00'", "rows"},
      {"datetime_of_more_digits_after_2038_to_timestamp", "datetime(3)", "timestamp(1)",
       "'2040-01-01 00:00:00'", "rows"},
      {"datetime_of_more_digits_in_range_to_timestamp", "datetime(6)", "timestamp",
       "'1980-01-01 00:00:00'", ""},
      // A float or double of so many digits after the point rounds to them,
      // and refuses a number past its digits.
      {"double_rounded_to_float_of_fixed_digits", "double", "float(7,3)", "1.23456", "value"},
      {"float_rounded_to_float_of_fixed_digits", "float", "float(7,3)", "1.2345", "value"},
      {"decimal_rounded_to_double_of_fixed_digits", "decimal(10,4)", "double(10,2)", "1.2345",
       "value"},
      {"double_rounded_to_double_of_fixed_digits", "double", "double(10,4)", "0.12345", "value"},
      {"fixed_digits_rounded_to_fewer", "float(7,3)", "float(7,2)", "1.235", "value"},
      {"double_past_the_digits_of_a_float", "double", "float(7,3)", "12345.6", "rows"},
      {"double_rounding_past_the_digits_of_a_float", "double", "float(7,3)", "9999.9996", "rows"},
      {"integer_past_the_digits_of_a_double", "int", "double(10,2)", "123456789", "rows"},
      {"double_kept_by_float_of_fixed_digits", "double", "float(7,3)", "1.5", ""},
      {"float_kept_by_float_of_fixed_digits", "float", "float(7,3)", "1.1", ""},
      {"integer_kept_by_double_of_fixed_digits", "bigint", "double(10,2)", "5", ""},
  };
  return cases;
}

DiffCase retype_case(const Retype& r) {
  DiffCase c;
  c.name = r.name;
  c.source = fmt::format(
      "create table {{s}}.a1 (id int primary key, n bigint);"
      "create table {{s}}.t (id int primary key, c {});",
      r.source_type);
  c.target = fmt::format(
      "create table {{s}}.a1 (id int primary key, n int);"
      "create table {{s}}.t (id int primary key, c {});",
      r.target_type);
  c.target_rows = fmt::format(
      "insert into {{s}}.a1 values (1, 1); insert into {{s}}.t values (1, {});", r.value);
  const bool refused = r.said == "type" || r.said == "rows";
  c.script_fails = refused;
  c.refused_whole = refused;
  // What the rows allow the script makes, and nothing excuses a refusal.
  c.must_agree = !refused;
  for (const std::string property : {"type", "rows", "value"}) {
    c.first_names.push_back(
        fmt::format("{}column t c {}", property == r.said ? "" : "!", property));
  }
  return c;
}

std::vector<DiffCase> retype_cases() {
  std::vector<DiffCase> out;
  for (const Retype& r : retypes()) out.push_back(retype_case(r));
  return out;
}

TEST_F(SchemaDiffMariaDbRetypes, WhatTheRowsOrTypesRefuseOrRoundIsSaidBeforeTheScript) {
  run_mariadb(retype_cases(), [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// A refused script stops on its own words, before its first change: never
// on a check of its own the server cannot run, nor on the server's words
// from the trial copy.
TEST_F(SchemaDiffMariaDbRetypes, ARefusedRetypeStopsOnTheProgramsOwnWords) {
  if (env_text("CV_MARIADB_HOST").empty() || env_text("CV_MARIADB_PORT").empty()) {
    CV_SKIP_OR_FAIL("no MariaDB test server");
  }
  const std::string connection =
      maria_connection(env_text("CV_MARIADB_USER"), env_text("CV_MARIADB_PASSWORD"));
  const std::string s = fmt::format("cvsd_{}_words_src", ::getpid());
  const std::string t = fmt::format("cvsd_{}_words_dst", ::getpid());
  for (const Retype& r : retypes()) {
    if (r.said != "type" && r.said != "rows") continue;
    SCOPED_TRACE(r.name);
    const DiffCase c = retype_case(r);
    maria_databases(
        {{s, with_side(c.source, s)}, {t, with_side(c.target, t) + with_side(c.target_rows, t)}});
    const json::Value reply = maria_diff(connection, s, t);
    ASSERT_TRUE(reply.find("sql") != nullptr) << json::to_json(reply);
    const std::string script = reply.find("sql")->as_string();
    const Shell ran = shell(maria_client() + " -D " + s, script, dir());
    EXPECT_NE(ran.rc, 0) << script;
    const bool own_words =
        ran.output.find(" cannot become ") != std::string::npos ||
        ran.output.find("so the script stops before changing anything") != std::string::npos;
    EXPECT_TRUE(own_words) << ran.output << "\n" << script;
  }
}

// Routines made in a target database of another default character set
// take the source's for what names none (their parameters, variables):
// the first compare names them, the script makes them so, and the next
// compare is empty.
const std::string kUtf8Routines =
    "create procedure {s}.p(x varchar(5)) select x;"
    "create function {s}.f(x varchar(5)) returns varchar(5) deterministic return x;\ndelimiter //\n"
    "create function {s}.g(x int) returns int deterministic begin declare v varchar(5) default x; "
    "set v = '中'; return char_length(v); end//\ndelimiter ;\n";

const std::vector<DiffCase>& routine_character_set_cases() {
  static const std::vector<DiffCase> cases = {
      {"routines_made_in_a_database_of_another_character_set",
       "alter database {s} character set utf8mb4 collate utf8mb4_unicode_ci;" + kUtf8Routines,
       "alter database {s} character set latin1;",
       "",
       {"select {s}.f('中')", "call {s}.p('中')", "select {s}.g(1)"},
       false,
       true},
      // Made alike in databases of two character sets, they differ.
      {"routines_the_target_made_under_its_own_character_set",
       "alter database {s} character set utf8mb4 collate utf8mb4_unicode_ci;" + kUtf8Routines,
       "alter database {s} character set latin1;" + kUtf8Routines,
       "",
       {"select {s}.f('中')", "call {s}.p('中')", "select {s}.g(1)"},
       false,
       true},
  };
  return cases;
}

TEST_F(SchemaDiffMariaDbRetypes, RoutinesKeepTheCharacterSetsOfTheSourcesDatabase) {
  run_mariadb(routine_character_set_cases(),
              [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

}  // namespace
}  // namespace cv::app
