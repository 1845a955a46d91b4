// Console-form REST requests.
#include "core/sql/rest_request.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

// Each case gives the raw editor text and the complete request expected from it. In the first one
// the two comments and the blank line are skipped, "get" becomes "GET", and the path gains its
// leading slash.
TEST(ParseRestRequest, ReadsMethodPathAndBody) {
  struct Case {
    const char* name;
    const char* text;
    RestRequest request;
  };
  const Case cases[] = {
      {"comments and blank lines first, lower-case method, path without slash",
       "# search orders\r\n// newest first\n\n  get orders/_search\n{\"size\": 1}\n",
       {"GET", "/orders/_search", "{\"size\": 1}"}},
      {"no body", "DELETE /old", {"DELETE", "/old", ""}},
      {"comment line inside the body, trailing blank lines trimmed",
       "POST /i/_doc\n{\n  # the id\n  \"a\": 1,\n\n  // more\n  \"b\": 2\n}\n\n\n",
       {"POST", "/i/_doc", "{\n  \"a\": 1,\n\n  \"b\": 2\n}"}},
      {"query string kept", "HEAD /i?pretty=true", {"HEAD", "/i?pretty=true", ""}},
      {"spaces around the words", "   PATCH    /x   ", {"PATCH", "/x", ""}},
      {"carriage returns end lines", "PUT /x\r\n{}\r\n", {"PUT", "/x", "{}"}},
      {"tab between method and path", "DELETE\t/orders", {"DELETE", "/orders", ""}},
      {"run of tabs and spaces around the words", "\t GET \t\t /x\t", {"GET", "/x", ""}},
      {"every index", "DELETE /*", {"DELETE", "/*", ""}},
      {"wildcard under a path", "DELETE /logs/*\n", {"DELETE", "/logs/*", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = parse_rest_request(c.text);
    // Stops the test before the result is dereferenced, since it holds no request after a failure.
    // The parser's own message is printed, but later cases do not run.
    ASSERT_TRUE(request.has_value()) << request.error().message;
    // Compares method, path and body together through the defaulted operator==, so a field added
    // to the request is checked here as well.
    EXPECT_EQ(*request, c.request);
  }
}

// The cases follow the order of the parser's checks: no usable request line, then too many words,
// then a refused path. A text with several faults reports the first of these.
TEST(ParseRestRequest, Refusals) {
  const char* kStart = "Start the request with a method and a path, e.g. GET /orders/_search.";
  const char* kPath = "The path contains characters that are not allowed.";
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  // A tab and a vertical tab end differently. The tab separates words, so "/x\ty" makes a third
  // word and gets the body message, whereas the vertical tab stays inside the path and gets the
  // path message.
  const Case cases[] = {
      {"empty text", "", kStart},
      {"only comments", "# a\n// b\n\n", kStart},
      {"method alone", "GET", kStart},
      {"method alone with blanks", "GET   \n{}", kStart},
      {"unknown method OPTIONS", "OPTIONS /x", kStart},
      {"unknown method CONNECT", "CONNECT /x", kStart},
      {"body on the request line", "POST /x/_search {\"size\": 1}",
       "Put the request body on the lines after the method and path."},
      {"dot-dot segment", "GET /x/../_cluster", kPath},
      {"tab splits the path into a third word", "GET /x\ty",
       "Put the request body on the lines after the method and path."},
      {"vertical tab in the path", "GET /x\vy", kPath},
      {"no-break space in the path", "GET /x\u00a0y", kPath},
      {"control character in the path", "GET /x\x01y", kPath},
      {"C1 control character in the path", "GET /x\u0085y", kPath},
      {"delete character in the path", "GET /x\x7fy", kPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = parse_rest_request(c.text);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().kind, ErrorKind::invalid_input);
    // The exact wording is part of what is tested, so a reworded message in the parser has to be
    // changed here too.
    EXPECT_EQ(request.error().message, c.message);
  }
}

TEST(IsRestRequestLine, MethodAndASecondWord) {
  EXPECT_TRUE(is_rest_request_line("GET /"));
  EXPECT_TRUE(is_rest_request_line("  delete index"));
  // Extra words do not matter to this function, although parse_rest_request refuses such a line
  // with the message about the request body.
  EXPECT_TRUE(is_rest_request_line("Post /x body"));
  EXPECT_TRUE(is_rest_request_line("DELETE\t/orders"));
  EXPECT_TRUE(is_rest_request_line("DELETE /*"));
  // The trailing tab is trimmed and leaves the method as the only word.
  EXPECT_FALSE(is_rest_request_line("DELETE\t"));
  EXPECT_FALSE(is_rest_request_line("GET"));
  // The method must match as a whole word, not as a prefix.
  EXPECT_FALSE(is_rest_request_line("GETS /x"));
  EXPECT_FALSE(is_rest_request_line("OPTIONS /x"));
  EXPECT_FALSE(is_rest_request_line(""));
  EXPECT_FALSE(is_rest_request_line("{\"query\": 1}"));
}

TEST(RequestPathSegments, NonEmptySegmentsBeforeTheQuery) {
  struct Case {
    const char* path;
    std::vector<std::string> segments;
  };
  // "%2F" decodes to a slash inside one segment because splitting comes first, and malformed
  // escapes such as "%zz" or a cut-off "%5" are kept as typed.
  const Case cases[] = {
      {"/orders/_search?q=a/b", {"orders", "_search"}}, {"/", {}},   {"/a//b/", {"a", "b"}},
      {"/_cluster/health", {"_cluster", "health"}},     {"/?x", {}},
      // Decoded as the server reads them, each segment on its own.
      {"/logs/%5Fdelete_by_query", {"logs", "_delete_by_query"}},
      {"/_data%5fstream/x", {"_data_stream", "x"}},
      {"/a%2Fb/%5Fclose", {"a/b", "_close"}},
      {"/a%zz/%5", {"a%zz", "%5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Only the path is read, so the method and the empty body are fillers.
    EXPECT_EQ(request_path_segments(RestRequest{"GET", c.path, ""}), c.segments);
  }
}

}  // namespace
}  // namespace cv
