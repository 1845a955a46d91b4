// Masking of what a PL/pgSQL block raises (RAISE NOTICE 'got %', p; RAISE
// EXCEPTION … USING DETAIL = p) where the block reads a credential: a value
// it read may be put in the text, which no statement sent held. Only the
// fixed text of the block's own formats is kept.
#pragma once

#include <string>
#include <string_view>

#include "core/engine_kind.hpp"

namespace cv {

struct AppError;

// `text` (a notice, "NOTICE: got …", or a message) with what a RAISE of
// `statement`'s dollar-quoted bodies put in masked, where the body reads a
// credential (reads_credential): a text that matches one of its formats
// keeps the format's text before its first "%" and after its last; one
// that matches none is masked after its "SEVERITY: " where a RAISE sets
// its message from a value. Every other text comes back whole.
std::string mask_raised(std::string_view text, std::string_view statement, Flavor flavor);

// As above for the message of `error`; its detail and hint are masked
// whole where a RAISE of such a body sets them from a value (USING DETAIL
// = p).
AppError mask_raised(AppError error, std::string_view statement, Flavor flavor);

}  // namespace cv
