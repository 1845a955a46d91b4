// Where an SQL statement names things: the bare words outside its literals,
// quoted text and comments, which are its columns, aliases, tables and
// keywords, never a value it sends.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace cv {

// Whether `text` opens as an SQL statement whose bare words are names
// (SELECT, INSERT, UPDATE, CREATE, ...), after blanks, comments and "(".
// SET is left out: a key store's SET key value gives values bare.
bool opens_naming_statement(std::string_view text);

// The bare words of `statement`, [begin, end) each, that start with a letter
// or "_": not a number, not the prefix of a literal (E'', _utf8mb4''), not a
// word inside a literal, a quoted name or a comment, and not the word after a
// credential keyword (PASSWORD pw, IDENTIFIED BY pw: there a bare word is a
// value).
// A literal read one way by the standard rules and another by backslash
// escapes covers what either reading covers. Sorted. Empty for a text that
// does not open as a naming statement (opens_naming_statement).
std::vector<std::pair<std::size_t, std::size_t>> bare_names(std::string_view statement);

// The bodies of the quoted names of `statement` that stand where only a
// name can, [begin, end) each, quotes left out: an alias (AS "x", AS `x`)
// and a part of a qualified name ("s"."x"). A body of a routine (AS $$...$$,
// DO $$...$$) is read as statement text for these and bare_names. Sorted.
// Empty for a text that does not open as a naming statement.
std::vector<std::pair<std::size_t, std::size_t>> quoted_names(std::string_view statement);

// Whether `name` stands in `statement` as one of its bare names, in any
// ASCII letter case.
bool bare_name_of(std::string_view statement, std::string_view name);

}  // namespace cv
