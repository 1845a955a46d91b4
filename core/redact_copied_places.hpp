// Which places of a row a PostgreSQL INSERT gives a value that may carry
// what it read: a refusal of the row (Failing row contains (…), a key's
// Key (…)=(…)) then masks only those, where the statement reads a
// credential it may have copied into any of them. A constant the statement
// wrote (42, 'hello') holds nothing it read.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

struct EchoedTable;

// For each of `places` (the columns of an echo's row or key, by name as the
// server quotes them; empty names where only their order is known: a whole
// row's), whether the value PostgreSQL's `statement` gives it may be one it
// read: false only for a constant of the one INSERT … VALUES row, or of
// every such row, or of the INSERT … SELECT list the statement is. The
// places are told by the statement's column list, else by the table's
// columns among `tables` (the one it writes), else by their order. True
// for every place where the statement is no such INSERT (a WITH, a UNION,
// more than one statement), the echo's `relation` (where named) is not
// the one it writes, or its places cannot be told.
std::vector<bool> copied_places(std::string_view statement, std::span<const std::string> places,
                                std::span<const EchoedTable> tables,
                                std::string_view relation = {});

}  // namespace cv
