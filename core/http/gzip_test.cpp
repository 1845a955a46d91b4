/*
 * Runs gunzip over one table of whole, damaged and oversized streams, then checks the signature
 * test on a few short inputs. The streams come from gzip_bytes, so both directions are exercised
 * together.
 */
#include "core/http/gzip.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cv::http {
namespace {

std::string gzip(std::string_view text) { return gzip_bytes(text); }

TEST(Gunzip, AWholeStreamInflatesAndABrokenOneIsRefused) {
  // Repeated text packs very small, so inflating it makes the output buffer grow several times.
  // The differing tail shows that the last bytes arrive too.
  const std::string text(100000, 'r');
  const std::string whole = gzip(text + "end");
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t cap;
    bool ok;
  };
  const Case cases[] = {
      {"whole", whole, 1u << 20, true},
      {"empty content", gzip(""), 16, true},
      {"cut before its end", whole.substr(0, whole.size() - 6), 1u << 20, false},
      {"cut in the header", whole.substr(0, 5), 1u << 20, false},
      {"bytes after the end", whole + "x", 1u << 20, false},
      {"a second member", whole + gzip("more"), 1u << 20, false},
      {"not gzip", "plain text", 1u << 20, false},
      {"inflates past the cap", whole, 50000, false},
  };
  for (const Case& c : cases) {
    auto out = gunzip(c.bytes, c.cap);
    EXPECT_EQ(out.has_value(), c.ok) << c.name << ": " << (out ? "" : out.error());
    if (c.ok && std::string(c.name) == "whole") {
      EXPECT_EQ(*out, text + "end");
    }
  }
  EXPECT_TRUE(looks_gzipped(whole));
  // A single byte is too short for the signature, even though it matches the first half.
  EXPECT_FALSE(looks_gzipped("\x1f"));
  EXPECT_FALSE(looks_gzipped("[1]"));
}

}  // namespace
}  // namespace cv::http
