// What PostgreSQL's activity view (pg_stat_activity, pg_stat_get_activity)
// shows of every session of the server, this program's or not: the text of
// the statement each runs, which may be one that sets a password, and the
// name each gave itself, which a session may set from anything it read. The
// statement masking finds a credential in a statement's text only while the
// text around it is whole.
#pragma once

#include <string_view>

#include "core/engine_kind.hpp"

namespace cv {

// Whether `statement` reads the activity view in a way that may hand a
// credential to a value a refusal quotes: the statement text (query) as an
// argument of a function, which may cut a password's literal out of the
// words that tell it is one (split_part, substr, regexp_match); any session's
// application_name. A query column read whole (query::int) stays with the
// statement masking, which masks the literal in it. PostgreSQL only.
bool reads_activity_carrier(std::string_view statement, Flavor flavor);

}  // namespace cv
