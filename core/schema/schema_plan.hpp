// The planning step shared by the schema change preview and apply: the
// batch limits, the table action check with the session's real engine, the
// structures and definitions each change needs, and the statements of every
// change in order.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/records/schema_change.hpp"

namespace cv {

class EngineSession;

inline constexpr std::size_t kMaxSchemaChanges = 200;

// The statements of `changes`, the first change's first. Fails without
// asking the engine anything when the list is empty, longer than 200 or
// spans more than one database; a refused table action, a failed structure
// or definition request or a builder error ends the planning.
Result<std::vector<std::string>> schema_change_statements(EngineSession& session,
                                                          std::span<const SchemaChange> changes);

}  // namespace cv
