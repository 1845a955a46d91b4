/*
 * Checks form_urlencoded against a table of pairs and expected strings, with an empty list,
 * reserved characters, a two-byte UTF-8 character and an empty value among the cases.
 */
#include "core/url/form_urlencoded.hpp"

#include <gtest/gtest.h>

namespace cv::url {
namespace {

TEST(FormUrlencoded, EncodesPairsByTheStandardsSet) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"per_page", "100"}, {"page", "1"}}, "per_page=100&page=1"},
      {{{"name", "my db"}}, "name=my+db"},
      {{{"name", "a&b=c+d/e?"}}, "name=a%26b%3Dc%2Bd%2Fe%3F"},
      {{{"name", "*-._~"}}, "name=*-._%7E"},
      {{{"name", "\xc3\xa9"}}, "name=%C3%A9"},
      {{{"a b", ""}}, "a+b="},
  };
  for (const Case& c : cases) {
    // Names the failing row by its expected string.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(form_urlencoded(c.pairs), c.expected);
  }
}

}  // namespace
}  // namespace cv::url
