#include "core/engine/read_timeout.hpp"

namespace cv {
namespace {

thread_local const ReadTimeoutScope* innermost = nullptr;

}  // namespace

ReadTimeoutScope::ReadTimeoutScope(std::uint32_t timeout_secs) : outer_(innermost) {
  if (timeout_secs > 0) {
    bound_ = Bound{std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs),
                   std::chrono::seconds(timeout_secs)};
  }
  // A look within a command that has waited already (the structure read
  // before a page) ends with what is left of the command's time-out.
  if (outer_ != nullptr && outer_->bound_ && (!bound_ || outer_->bound_->until < bound_->until)) {
    bound_ = outer_->bound_;
  }
  innermost = this;
}

ReadTimeoutScope::~ReadTimeoutScope() { innermost = outer_; }

std::optional<ReadTimeoutScope::Bound> ReadTimeoutScope::current() {
  return innermost != nullptr ? innermost->bound_ : std::nullopt;
}

std::chrono::steady_clock::time_point ReadTimeoutScope::end_of(std::uint32_t timeout_secs) {
  const std::chrono::steady_clock::time_point own =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
  const std::optional<Bound> within = current();
  return within && within->until < own ? within->until : own;
}

}  // namespace cv
