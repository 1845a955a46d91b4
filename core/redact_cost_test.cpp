// What masking a long text with a session's saved passwords holds in memory
// at its peak, against the text's own size.
#include "core/redact.hpp"

#include <atomic>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/testing/growth_timer.hpp"
#include "core/testing/word_texts.hpp"


#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own hooks; its header does not ship with this
// compiler.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                          void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
#endif

namespace cv {
namespace {

// The bytes allocated and not yet freed while counting, and their peak.
std::atomic<bool> g_counting{false};
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
// And how many of them were of `g_large_from` bytes or more.
std::atomic<std::size_t> g_large_from{~std::size_t{0}};
std::atomic<long long> g_large{0};

#if defined(__SANITIZE_ADDRESS__)
void on_malloc(const volatile void*, std::size_t size) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  if (size >= g_large_from.load(std::memory_order_relaxed)) g_large.fetch_add(1, std::memory_order_relaxed);
  const long long now = g_live.fetch_add(static_cast<long long>(size), std::memory_order_relaxed) +
                        static_cast<long long>(size);
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void on_free(const volatile void* p) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  g_live.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}
#endif

// Whether allocations can be counted: only the sanitizer's allocator says
// each one's size.
bool can_count_allocations() {
#if defined(__SANITIZE_ADDRESS__)
  // Once per process: each call would add the hooks again.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
#else
  return false;
#endif
}

// The most bytes `work` held allocated at once.
template <class Work>
long long peak_allocated(Work&& work) {
  g_live = 0;
  g_peak = 0;
  g_large = 0;
  g_counting = true;
  work();
  g_counting = false;
  return g_peak.load();
}

const std::string kSaved[] = {"Es!pw9-Lg7aZ3kQ9x", "ssh-Pa55:w\xC3\xB6rd"};

// How many plain reads of a text masking it may cost: some seventy in a
// debug build with the sanitizer, twice that allowed for a busy machine.
constexpr double kMostPlainReads = 150;

// The readings of the text share one set of buffers, with four bytes of
// origin per byte of a reading: the peak stays some fifteen times the text,
// however many readings there are.
TEST(MaskSavedSecretsCost, APeakOfMemoryOfAFewTimesTheText) {
  if (!can_count_allocations()) GTEST_SKIP() << "allocations are counted only under the address sanitizer";
  const std::string text = cv::testing::long_script(512 << 10, 671);
  ASSERT_EQ(mask_saved_secrets(text, kSaved), text);
  const long long peak = peak_allocated([&] { (void)mask_saved_secrets(text, kSaved); });
  const double times = static_cast<double>(peak) / static_cast<double>(text.size());
  EXPECT_LT(times, 24) << times << " times the text at the peak";
}

// Each reading of the text is a copy of it, but the copies share the same
// few buffers, so a long text is not allocated anew for every reading (two
// dozen of them, each with its origins): the work of copying stays that of
// the readings themselves.
TEST(MaskSavedSecretsCost, TheReadingsOfALongTextShareTheirBuffers) {
  if (!can_count_allocations()) GTEST_SKIP() << "allocations are counted only under the address sanitizer";
  const std::string text = cv::testing::long_script(512 << 10, 673);
  ASSERT_EQ(mask_saved_secrets(text, kSaved), text);
  g_large_from = text.size() / 2;
  (void)peak_allocated([&] { (void)mask_saved_secrets(text, kSaved); });
  g_large_from = ~std::size_t{0};
  EXPECT_LT(g_large.load(), 40) << g_large.load() << " buffers of half the text or more allocated";
}

// A plain read of the text for the secrets: each byte copied and looked up
// in a table of the secrets' bytes, as a search of it does at the least.
std::size_t read_plainly(std::string_view text, std::span<const std::string> secrets, std::string& copy) {
  bool held[256] = {};
  for (const std::string& secret : secrets) {
    for (const char c : secret) held[static_cast<unsigned char>(c)] = true;
  }
  copy.clear();
  std::size_t count = 0;
  for (const char c : text) {
    copy.push_back(c);
    count += held[static_cast<unsigned char>(c)] ? 1 : 0;
  }
  return count;
}

// A script dense with escapes, literals and hexadecimal words starts a
// reading of it at nearly every word: masking it costs some dozens of plain
// reads of it, not hundreds (the searches skip what no secret's encoding
// can hold, the decoders pass over what starts no run).
TEST(MaskSavedSecretsCost, AScriptOfEscapesCostsSomeDozensOfPlainReads) {
  const std::string text = cv::testing::long_script(256 << 10, 677);
  ASSERT_EQ(mask_saved_secrets(text, kSaved), text);
  std::string copy;
  std::size_t count = 0;
  const cv::testing::Growth growth = cv::testing::timed_growth(
      [&] { count += read_plainly(text, kSaved, copy); },
      [&] { (void)mask_saved_secrets(text, kSaved); }, kMostPlainReads, cv::testing::thread_cpu_seconds, 5);
  EXPECT_GT(count, 0u);
  EXPECT_LT(growth.ratio(), kMostPlainReads) << growth.small * 1000 << " ms a plain read, " << growth.large * 1000
                                             << " ms masking";
}

}  // namespace
}  // namespace cv
