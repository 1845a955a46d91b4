// The text of a user's statement as it is sent to the server: the client
// interface takes one statement without its closing semicolon, except a
// PL/SQL unit, whose final semicolon belongs to it; a closing "/" line (the
// SQL*Plus run command) never goes to the server.
#pragma once

#include <string_view>

namespace cv::oracle {

// A part of `text`: trailing white space and one final "/" dropped, then the
// final ";" of a statement that is no PL/SQL unit. The upper-cased copy made
// to decide is never sent.
std::string_view normalize_oracle_statement(std::string_view text);

// Whether the statement (its first words, upper-cased) is a PL/SQL unit: a
// CALL/EXEC, an anonymous block, or CREATE [OR REPLACE]
// [EDITIONABLE|NONEDITIONABLE|EDITIONING] PROCEDURE, FUNCTION, PACKAGE,
// TRIGGER or TYPE.
bool is_plsql_unit_text(std::string_view upper);

}  // namespace cv::oracle
