// One statement of the shell language, parsed: a call chain on `db`, a show
// or use statement, or a transaction word. The parser does not judge
// whether a method exists; the compiler does. Errors have kind syntax and a
// position counted in characters from the first non-blank character.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "engines/mongodb/literal.hpp"
#include "engines/mongodb/value.hpp"

namespace cv::mongodb {

struct ShellCall {
  std::string name;
  std::vector<Value> args;
  bool operator==(const ShellCall&) const = default;
};

// db[.getSiblingDB('x')][.collection].method(...)[.chain(...)...]; without a
// collection the method is called on db itself.
struct CallStatement {
  std::optional<std::string> database;
  std::optional<std::string> collection;
  ShellCall method;
  std::vector<ShellCall> chain;
  bool operator==(const CallStatement&) const = default;
};
struct ShowStatement {
  std::string what;  // "dbs" or "collections"
  bool operator==(const ShowStatement&) const = default;
};
struct UseStatement {
  std::string database;
  bool operator==(const UseStatement&) const = default;
};
struct BeginStatement {
  bool operator==(const BeginStatement&) const = default;
};
struct CommitStatement {
  bool operator==(const CommitStatement&) const = default;
};
struct RollbackStatement {
  bool operator==(const RollbackStatement&) const = default;
};

using ShellStatement = std::variant<CallStatement, ShowStatement, UseStatement, BeginStatement,
                                    CommitStatement, RollbackStatement>;

Result<ShellStatement> parse_shell_statement(std::string_view text);

// The text without any leading and trailing ' and " characters.
std::string trim_quotes(std::string_view text);

}  // namespace cv::mongodb
