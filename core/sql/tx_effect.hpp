// What one statement does to the session's explicit transaction, read from
// its first words, so the core knows whether a transaction is open without
// asking the server. Statements that commit implicitly count as ending it.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/engine_kind.hpp"

namespace cv {

enum class TxEffect : std::uint8_t {
  begin = 0,                  // opens a transaction
  end = 1,                    // commits, rolls back, or commits implicitly
  rollback_to_savepoint = 2,  // the transaction stays open
  none = 3,
};

// Pure and never fails; an empty or comment-only statement gives none.
TxEffect transaction_effect(std::string_view statement, Flavor flavor);

}  // namespace cv
