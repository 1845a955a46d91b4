// The statement classifier: whether one statement writes, its kind, and the
// reason that makes it destructive. The read-only guard and the confirmation
// of destructive statements act on its answer.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/engine_kind.hpp"
#include "core/sql/statement_kind.hpp"
#include "core/sql/tokenizer.hpp"

namespace cv {

struct StatementClass {
  bool writes = true;
  StatementKind kind = StatementKind::other;
  std::optional<DestructiveReason> destructive;

  bool operator==(const StatementClass&) const = default;
};

// `tokens` are the statement's significant tokens in order (at least one),
// with offsets into `script`. Pure and never fails: what it does not
// recognise is a write of kind other.
StatementClass classify_statement(std::string_view script, std::span<const Token> tokens,
                                  Flavor flavor);

}  // namespace cv
