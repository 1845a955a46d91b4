// Reductions of a column's declared type name, as a server spells it (with
// lengths, precisions, element types, wrappers and any letter case), to what
// the dialects test.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace cv {

// The type cut before its first "(" or "[", trimmed of white space and with
// ASCII letters in lower case: " Character Varying(20) " gives
// "character varying", "int[]" gives "int".
std::string lower_base_type_name(std::string_view declared_type);

// The type trimmed, cut before its first "<", blank or "(", with ASCII
// letters in upper case: "ARRAY<INT64>" gives "ARRAY", "numeric(10, 2)"
// gives "NUMERIC".
std::string base_type_name(std::string_view declared_type);

// The type trimmed, without one outer LowCardinality(...) and then one outer
// Nullable(...), trimmed again inside each. The wrapper names are matched
// with their letter case. The result is a part of the argument.
std::string_view strip_clickhouse_type_wrappers(std::string_view declared_type);

// Whether the type holds text: its lower_base_type_name is one of set, text,
// char, enum, name, nchar, ntext, citext, bpchar, varchar, nvarchar,
// varchar2, tinytext, longtext, character, nvarchar2, mediumtext and
// character varying.
bool is_text_type(std::string_view declared_type);

// Whether the type holds numbers: its lower_base_type_name, cut before a
// blank and after ClickHouse's wrappers, is an integer, decimal or floating
// type of one of the engines ("int unsigned", "NUMBER(10)", "Nullable(Int32)",
// "double precision"). An array of them is not.
bool is_number_type(std::string_view declared_type);

// Whether the type holds bytes: its base, cut before a blank or "(", is one
// of binary, varbinary, blob, tinyblob, mediumblob, longblob, bytea, raw and
// image, in any letter case. An array of them ("bytea[]") is not.
bool is_binary_type(std::string_view declared_type);

// Whether a sync writes the column from the bytes of its values: a binary
// type, or a MySQL BIT, which stores the bytes it is given as its bits.
bool takes_bytes(bool mysql, std::string_view declared_type);

// Whether the type holds dates with a year: its base, cut before a blank or
// "(", is date, datetime, datetime2, datetimeoffset, smalldatetime, timestamp
// or timestamptz, in any letter case. An array of them ("date[]") is not.
bool is_dated_type(std::string_view declared_type);

// Whether the type holds JSON documents: its base, cut before a blank or
// "(", is json or jsonb, in any letter case. An array of them is not.
bool is_json_type(std::string_view declared_type);

// The smallest and largest values of a fixed-width integer type
// ("tinyint", "int4", "bigint unsigned"), as decimal text; none for
// another type.
std::optional<std::pair<std::string, std::string>> integer_type_bounds(std::string_view declared_type);

// Whether decimal integer text `a` is larger than `b`.
bool larger_integer_text(std::string_view a, std::string_view b);

// Whether integer type `from` holds values integer type `to` cannot.
bool integer_type_wider(std::string_view from, std::string_view to);

// The quoted labels of a MySQL-family enum or set type, in order, each
// unquoted ("enum('a','it''s')" gives a and it's).
std::vector<std::string> quoted_type_labels(std::string_view declared_type);

}  // namespace cv
