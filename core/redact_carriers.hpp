// What a MariaDB statement hands on to the later statements of its session
// besides tables: the user variables it sets (SET @v = …, SELECT … INTO @v,
// @v := …) and the texts it runs as statements of their own (PREPARE …
// FROM, EXECUTE IMMEDIATE), so that a credential it read can be followed
// into the refusals of those that use them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cv {

// The user variables `statement` names (@q, @`q`, @'q'), each in lower
// case without its "@", once each in each list; apart from them the system
// variables it names (@@sql_mode, @@session.sql_mode, SET SESSION sql_mode
// = …), each in lower case without its "@@" and scope.
struct VariableUses {
  // Those it sets: the targets of SET, of INTO and of ":=".
  std::vector<std::string> assigned;
  // Those whose value it uses.
  std::vector<std::string> read;
  // The system variables a SET that begins a statement sets, and those
  // whose value it uses.
  std::vector<std::string> system_assigned = {};
  std::vector<std::string> system_read = {};
};
VariableUses variable_uses(std::string_view statement);

// The texts `statement` runs as statements of their own, as the server
// builds them from literals (texts_run); none where one is built at run time.
std::vector<std::string> texts_it_runs(std::string_view statement);

// The statements of a MariaDB routine's or trigger's body (BEGIN … END,
// with its IF … THEN and loops) that write rows, each from its INSERT,
// REPLACE or UPDATE to its ";": those that may fill a table from what the
// body read.
std::vector<std::string> writing_statements(std::string_view body);

}  // namespace cv
