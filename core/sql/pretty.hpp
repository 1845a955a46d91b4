// The SQL pretty printer behind the editor's format command: keywords
// upper-cased where they are used as keywords, each main clause on its own
// line, indentation by bracket depth, one space between tokens and an empty
// line after every statement. The output is at most a constant times longer
// than the input: indentation stops growing after 16 levels.
#pragma once

#include <string>
#include <string_view>

#include "core/engine_kind.hpp"

namespace cv {

// The laid-out text, ending with a line feed (unless a quote the text
// leaves open at its end would take the line feed in). The flavour chooses the
// lexical rules; the layout is the same for every language but where a blank
// changes what the server reads (a function's "(" on the MySQL family). Only
// blanks are replaced: no token is dropped or changed but keywords' case, and
// operators of several symbols stay whole. A listed word where a name may
// stand (a table, a column, an alias: "from full", "as status", "t.view")
// keeps the case it was written in unless it is a keyword that can open
// that place ("WHERE NOT", "AS SELECT", "FROM LATERAL ("). On the MySQL
// family and SQLite, whose result columns take the exact spelling of an
// unaliased select item (of a VALUES row and a RETURNING list too), such
// an item keeps its text as written.
//
// Scripts are read as their clients read them: a MySQL-family DELIMITER
// line stays a line of its own as written and the text up to the delimiter
// it sets is one statement; the data after a PostgreSQL COPY ... FROM STDIN
// (to its "\." line) and a line of psql's commands stay as written. A
// statement whose quotes the session's settings decide (a backslash in a
// quoted text under NO_BACKSLASH_ESCAPES or ANSI_QUOTES, or with
// standard_conforming_strings off) keeps its text. The result is checked
// against the editor's run path: a statement that it would send otherwise
// keeps its text too, and failing that the whole script comes back as it
// was given (then without a line feed added).
std::string pretty_print_sql(std::string_view script, Flavor flavor);

}  // namespace cv
