// Which whole-table actions (truncate, empty, duplicate) a session's engine
// offers and what the user should know about each; carried in the session
// information. Pure text, no server contact.
#pragma once

#include <optional>

#include "core/engine_kind.hpp"
#include "core/records/table_actions.hpp"

namespace cv {

// The notes for `flavor`. `engine` refines the postgres flavor (Amazon
// Redshift, CockroachDB); with none it is treated as plain PostgreSQL.
TableActions table_action_notes(Flavor flavor, std::optional<EngineKind> engine);

}  // namespace cv
