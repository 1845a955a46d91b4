// The statement time-out the user set, carried to an engine's reads that
// take none of their own: a look at a table's structure, its definition, a
// schema's model. A command opens the scope on the thread that reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace cv {

// The scope's reads end together within its time-out, counted from the
// scope's start, on the server too where the engine can. A scope of 0 s
// (no time-out) leaves the engine's own bounds, as outside every scope. A
// scope within another never ends later than the outer one.
class ReadTimeoutScope {
 public:
  explicit ReadTimeoutScope(std::uint32_t timeout_secs);
  ~ReadTimeoutScope();
  ReadTimeoutScope(const ReadTimeoutScope&) = delete;
  ReadTimeoutScope& operator=(const ReadTimeoutScope&) = delete;

  struct Bound {
    std::chrono::steady_clock::time_point until;
    std::chrono::seconds timeout;
  };
  // The innermost scope's bound on the calling thread.
  static std::optional<Bound> current();
  // When work held to `timeout_secs` (more than 0) and begun now must end:
  // then, or at the innermost scope's end where that comes first, so that
  // a command that waited for reads of its own keeps one budget.
  static std::chrono::steady_clock::time_point end_of(std::uint32_t timeout_secs);

 private:
  std::optional<Bound> bound_;
  const ReadTimeoutScope* outer_;
};

}  // namespace cv
