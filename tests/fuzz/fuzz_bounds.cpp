// Heap counting through a replaced operator new, and the per-input checks.
#include "fuzz_bounds.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Counts usable block sizes, which can exceed the sizes asked for. Both counters are shared by all
// threads; relaxed order is enough because no other data is published through them.
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void* counted(void* p) {
  if (p == nullptr) return nullptr;
  // fetch_add returns the count before the addition, so the block's size is added again to get the
  // total that includes it.
  const std::size_t now = g_in_use.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
                          malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends as soon as another thread has stored a value
  // at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  // The size has to be read before free, and by the same measure counted() used, or the count
  // would drift.
  g_in_use.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

void* allocate(std::size_t size) {
  // malloc(0) may return null, which would pass for exhausted memory here, so at least one byte is
  // requested.
  if (void* p = counted(std::malloc(size == 0 ? 1 : size))) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  // Rounds up to a multiple of the alignment for aligned_alloc: 100 bytes at 64 become 163 / 64 *
  // 64 = 128, and 0 bytes become 64.
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + a - 1) / a * a;
  if (void* p = counted(std::aligned_alloc(a, rounded))) return p;
  throw std::bad_alloc();
}

extern "C" void on_alarm(int) {
  // Only async-signal-safe calls belong here, since the signal may interrupt code that holds a
  // stdio or heap lock.
  static const char kNote[] = "fuzz_bounds: one input ran far past its time\n";
  const ssize_t noted = ::write(2, kNote, sizeof kNote - 1);
  (void)noted;
  std::abort();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace fuzz {

std::size_t heap_in_use() { return g_in_use.load(std::memory_order_relaxed); }

// With the default bounds, a 1 MiB input gets 2 + 20 = 22 seconds and 32 + 256 = 288 MiB.
InputBudget::InputBudget(const char* harness, std::size_t input_size, const Bounds& bounds)
    : harness_(harness),
      input_size_(input_size),
      seconds_(bounds.base_seconds + bounds.seconds_per_mib * static_cast<double>(input_size) / (1 << 20)),
      bytes_(bounds.base_bytes + bounds.bytes_per_input_byte * input_size),
      start_bytes_(heap_in_use()),
      start_(std::chrono::steady_clock::now()) {
  // Restarting the peak at the current level drops earlier inputs' peaks and keeps the
  // destructor's subtraction from wrapping. Peak and alarm are process-wide, so budgets must not
  // overlap.
  g_peak.store(start_bytes_, std::memory_order_relaxed);
  std::signal(SIGALRM, on_alarm);
  // The alarm only catches a hang; the measured time below is the bound.
  alarm(static_cast<unsigned>(std::ceil(seconds_ * 5)) + 5);
}

InputBudget::~InputBudget() {
  // Cancels the pending alarm first, so it can't fire during a later input.
  alarm(0);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::size_t held = g_peak.load(std::memory_order_relaxed) - start_bytes_;
  if (took > seconds_) {
    std::fprintf(stderr, "%s: an input of %zu bytes took %.2f s (bound %.2f s)\n", harness_, input_size_,
                 took, seconds_);
    std::abort();
  }
  if (held > bytes_) {
    std::fprintf(stderr, "%s: an input of %zu bytes held %zu bytes of heap (bound %zu)\n", harness_,
                 input_size_, held, bytes_);
    std::abort();
  }
}

}  // namespace fuzz
