// Paging the Documents view against the fake server, whose values compare
// in the server's order of BSON types.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "engines/mongodb/session.hpp"
#include "engines/mongodb/session_test_util.hpp"

namespace cv::mongodb {
namespace {

using testing::FakeMongo;
using testing::open_ok;

// _id values of every type a key may have, ascending in the server's order:
// numbers of each width compare by value, strings by their UTF-8 bytes,
// binary data by length before bytes.
constexpr const char* kAscendingIds[] = {
    "MinKey()",
    "null",
    "NaN",
    "NumberLong('-5')",
    "NumberInt(1)",
    "NumberDecimal('1.5')",
    "2.5",
    "NumberLong('3')",
    "NumberDecimal('1E+3')",
    "Infinity",
    "''",
    "'A'",
    "'a'",
    "'\xC3\xA9'",
    "{ a: 1 }",
    "{ a: 2 }",
    "BinData(0, 'Ag==')",
    "BinData(0, 'AQI=')",
    "ObjectId('000000000000000000000001')",
    "ObjectId('ffffffffffffffffffffffff')",
    "false",
    "true",
    "ISODate('1969-12-31T00:00:00Z')",
    "ISODate('2024-01-01T00:00:00Z')",
    "Timestamp(1, 1)",
    "Timestamp(1, 2)",
    "Code('a')",
    "MaxKey()",
};
// Also bounds the page loop and sets the expected count, so a new _id only has to be added at its
// sorted place above.
constexpr int kIdCount = static_cast<int>(std::size(kAscendingIds));

// The positions of the documents as the pages of `sort` show them, each
// page at most `limit` documents.
std::vector<int> paged_positions(Session& s, const std::string& sort, std::uint32_t limit) {
  // Each document stores its place in kAscendingIds as n, and the test reads it back from the
  // displayed text. The word boundary avoids a match inside a longer field name ending in n.
  static const std::regex kPosition(R"(\bn: (\d+))");
  std::vector<int> seen;
  FindRequest request;
  request.object = ObjectRef{ObjectKind::table, "app", std::nullopt, "mixed", std::nullopt};
  request.sort = sort;
  request.limit = limit;
  // Even pages of one document need only 28 rounds, so the bound stops a cursor that never ends
  // and lets the comparison fail instead of hanging the test. Documents shown twice stay in the
  // list for the same reason.
  for (int pages = 0; pages <= kIdCount; ++pages) {
    auto page = s.find(request);
    EXPECT_TRUE(page.has_value()) << page.error().message;
    if (!page) break;
    EXPECT_LE(page->documents.size(), limit);
    for (const DocumentItem& item : page->documents) {
      std::smatch m;
      if (std::regex_search(item.text, m, kPosition)) {
        seen.push_back(std::stoi(m[1].str()));
      } else {
        // Reported at once, since a document left out silently would look like a paging error
        // later.
        ADD_FAILURE() << "no position in " << item.text;
      }
    }
    if (!page->next) break;
    request.cursor = page->next;
  }
  return seen;
}

// Follows the cursors through the whole collection and compares the sequence with the sorted list,
// so a lost, repeated or misplaced document fails the case.
TEST(MongoDocuments, KeysetPagesOverMixedIdTypesSeeEachDocumentOnceInTheServersOrder) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  // Inserted out of order: every other one from each end.
  std::string docs;
  for (int k = 0; k < kIdCount; ++k) {
    // With 28 values, k = 0, 1, 2, 3 gives the positions 0, 27, 1, 26, so the insertion order
    // matches neither expected order.
    const int i = k % 2 == 0 ? k / 2 : kIdCount - 1 - k / 2;
    docs += (k ? ", " : "") + std::string("{ _id: ") + kAscendingIds[i] + ", n: " + std::to_string(i) + " }";
  }
  auto inserted = s->execute("db.mixed.insertMany([" + docs + "])", {}, 10, 0);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  ASSERT_EQ(inserted->affected_rows, static_cast<std::uint64_t>(kIdCount));

  std::vector<int> ascending;
  for (int i = 0; i < kIdCount; ++i) ascending.push_back(i);
  const std::vector<int> descending(ascending.rbegin(), ascending.rend());
  struct Case {
    const char* sort;
    std::uint32_t limit;
    // Only refers to the two vectors above, which outlive the cases.
    const std::vector<int>& expected;
  };
  // The page sizes decide which _id values end a page and so become bounds. Pages of 3 going up
  // first end at NaN, which forces the fallback to skipping; pages of 2 first end at null; pages
  // of 1 make every value except the last a bound. The empty sort also covers the path that asks
  // for the collection's options.
  const Case cases[] = {
      {"", 3, ascending},
      {"{ _id: 1 }", 2, ascending},
      {"{ _id: -1 }", 3, descending},
      {"{ _id: -1 }", 1, descending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("sort '") + c.sort + "', pages of " + std::to_string(c.limit));
    EXPECT_EQ(paged_positions(*s, c.sort, c.limit), c.expected);
  }
}

// The keys of the documents of one page, as the Documents view lists them.
std::vector<std::string> keys_found(Session& s, const std::string& filter, const std::string& projection = "") {
  FindRequest request;
  request.object = ObjectRef{ObjectKind::table, "app", std::nullopt, "orders", std::nullopt};
  request.filter = filter;
  request.projection = projection;
  // More than the three documents of the test, so one page holds every match.
  request.limit = 50;
  auto page = s.find(request);
  // A failed find also returns an empty list, which one case expects; this check keeps the two
  // apart.
  EXPECT_TRUE(page.has_value()) << filter << ": " << page.error().message;
  std::vector<std::string> keys;
  if (page) {
    for (const DocumentItem& item : page->documents) keys.push_back(item.key);
  }
  return keys;
}

// Runs each filter over three small documents and compares the _id keys found, in _id order
// because no sort is given.
TEST(MongoDocuments, FiltersReachIntoArraysAndCompareFields) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  auto inserted = s->execute(
      "db.orders.insertMany([{ _id: 1, items: [{ sku: 'a', q: 1 }, { sku: 'b', q: 5 }], lo: 1, hi: 2 }, "
      "{ _id: 2, items: [{ sku: 'a', q: 7 }], lo: 3, hi: 2 }, { _id: 3, tags: ['x', 'y'], lo: 5, hi: 5 }])",
      {}, 10, 0);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  struct Case {
    const char* filter;
    std::vector<std::string> keys;
  };
  // Document 3 has no items, which is why $ne 'b' finds it along with document 2, while document 1
  // drops out because one of its elements is 'b'. The path 'items.0.q' looks only at the first
  // element: 1 in document 1 and 7 in document 2. The $expr cases compare two fields of the same
  // document, and hi exceeds lo only in document 1.
  const Case cases[] = {
      {"{ 'items.sku': 'b' }", {"1"}},
      {"{ 'items.q': { $gt: 6 } }", {"2"}},
      {"{ 'items.0.q': 1 }", {"1"}},
      // Each condition may hold on another element; $elemMatch wants one.
      {"{ 'items.sku': 'a', 'items.q': 5 }", {"1"}},
      {"{ items: { $elemMatch: { sku: 'a', q: { $gt: 5 } } } }", {"2"}},
      {"{ items: { $elemMatch: { sku: 'a', q: 5 } } }", {}},
      {"{ tags: { $elemMatch: { $gte: 'y' } } }", {"3"}},
      {"{ 'items.sku': { $ne: 'b' } }", {"2", "3"}},
      {"{ $expr: { $gt: ['$hi', '$lo'] } }", {"1"}},
      {"{ $expr: { $and: [{ $eq: ['$hi', '$lo'] }, { $gte: ['$lo', 5] }] } }", {"3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(keys_found(*s, c.filter), c.keys);
  }

  // Separately checks that a projection removes the other fields from the displayed text; lo is in
  // all three documents, so its absence shows the projection worked.
  FindRequest ids;
  ids.object = ObjectRef{ObjectKind::table, "app", std::nullopt, "orders", std::nullopt};
  ids.projection = "{ _id: 1 }";
  ids.limit = 50;
  auto page = s->find(ids);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->documents.size(), 3u);
  for (const DocumentItem& item : page->documents) {
    EXPECT_EQ(item.text.find("lo"), std::string::npos) << item.text;
  }
}

}  // namespace
}  // namespace cv::mongodb
