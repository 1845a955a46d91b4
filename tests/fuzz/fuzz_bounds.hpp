// Per-input bounds for fuzz harnesses: the time one input may take and the
// heap it may hold at its peak, both growing linearly with the input. A
// harness that links fuzz_bounds.cpp counts every allocation made through
// operator new; an input past a bound aborts, so the driver keeps it.
#pragma once

#include <chrono>
#include <cstddef>

namespace fuzz {

struct Bounds {
  // Wall time: `base_seconds` plus `seconds_per_mib` for each MiB of input.
  double base_seconds = 2.0;
  double seconds_per_mib = 20.0;
  // Peak heap above what was held when the input started.
  std::size_t base_bytes = std::size_t{32} << 20;
  std::size_t bytes_per_input_byte = 256;
};

// Bytes held through operator new now (for tests of the harness itself).
std::size_t heap_in_use();

// Watches one input from construction to destruction. An input that runs
// far past its time is stopped by an alarm, so a hang is caught too.
class InputBudget {
 public:
  InputBudget(const char* harness, std::size_t input_size, const Bounds& bounds = {});
  InputBudget(const InputBudget&) = delete;
  InputBudget& operator=(const InputBudget&) = delete;
  // Aborts with a message when the input went past a bound.
  ~InputBudget();

 private:
  const char* harness_;
  std::size_t input_size_;
  double seconds_;
  std::size_t bytes_;
  std::size_t start_bytes_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace fuzz
