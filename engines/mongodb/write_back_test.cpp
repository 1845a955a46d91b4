// Each document the Documents view shows, written back as its editor sends
// it (the whole document read again by its key, then replaced by that key
// with the shown text), leaves the stored document as it was: judged in the
// fake's store by another client (Debian's python3-pymongo), BSON bytes and
// types alike.
#include <cstdio>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engines/mongodb/session.hpp"
#include "engines/mongodb/session_test_util.hpp"

namespace cv::mongodb {
namespace {

using testing::FakeMongo;
using testing::open_ok;

// Seeds app.edge with pymongo ("seed"), or prints each stored document
// ("dump"), ordered by _id, as canonical extended JSON and its BSON bytes.
constexpr const char* kPeer = R"PY(
import datetime, sys
import pymongo
from bson import (Binary, Code, Decimal128, Int64, MaxKey, MinKey, ObjectId, Regex, Timestamp, json_util)
from bson.codec_options import CodecOptions
from bson.binary import UuidRepresentation
from bson.raw_bson import RawBSONDocument
UTC = datetime.timezone.utc
client = pymongo.MongoClient("127.0.0.1", int(sys.argv[1]), directConnection=True, serverSelectionTimeoutMS=5000)
edge = client.app.get_collection("edge", codec_options=CodecOptions(
    document_class=RawBSONDocument, uuid_representation=UuidRepresentation.UNSPECIFIED))
if sys.argv[2] == "seed":
    values = [
        Int64(2**63 - 1), Int64(-2**63), Int64(0), Int64(5), 2**31 - 1, -2**31, 0,
        -0.0, 0.1, 1.7976931348623157e308, 5e-324, float("nan"), float("inf"), float("-inf"),
        9007199254740993.0, 1e21, 1e-7, 123456789012345680.0, 3.0, -2.5e-300,
        Decimal128("9.999999999999999999999999999999999E+6144"), Decimal128("-0"), Decimal128("NaN"),
        Decimal128("1E-6176"), Decimal128("0.10"), Decimal128("-Infinity"), Decimal128("1.000000000000000000000000000000000"),
        Decimal128("12345678901234567890"),
        "NumberLong(5)", "ObjectId('5f0000000000000000000000')", "null", "NULL", "", "h\u00e9llo \u2603 \U0001d11e",
        "\x00", "a\r\nb", "'", '"', "\\", "\\x00", "$oid", "</script>", "\u2028", "\t\x7f", "ISODate('2024-01-01')",
        "9223372036854775808", "true",
        None, True, False,
        Binary(b"", 0), Binary(b"\x00\xff", 0), Binary(bytes(range(16)), 4), Binary(bytes(range(16)), 3),
        Binary(b"x", 5), Binary(b"\x01", 128),
        ObjectId("000000000000000000000001"), ObjectId("ffffffffffffffffffffffff"),
        datetime.datetime(1970, 1, 1, tzinfo=UTC), datetime.datetime(1, 1, 1, tzinfo=UTC),
        datetime.datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=UTC),
        datetime.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC),
        datetime.datetime(2024, 2, 29, 12, 0, 0, 123000, tzinfo=UTC),
        Timestamp(4294967295, 4294967295), Timestamp(1, 1),
        Regex("a.*b", "imsx"), Regex("a/b", ""), Regex("\\d+\\\\", "u"),
        Code("function () { return 1; }"), Code("x + a", {"a": Int64(1)}),
        MinKey(), MaxKey(),
        {}, [], [[]], {"nested": {"deep": [1, Int64(2), 3.0, "4", None]}}, {"\u00e9": 1, "a b": 2},
        [Decimal128("-0"), -0.0, Int64(-1)],
    ]
    docs = [{"_id": i, "v": v} for i, v in enumerate(values)]
    keys = [Int64(9007199254740993), Int64(-2**63), 2.5, -0.5, "5", "NumberInt(1)", "", "h\u00e9",
            ObjectId("5f0000000000000000000001"), Decimal128("1.5"), Binary(b"\x00\x01", 0),
            Binary(bytes(range(16)), 4), {"a": 1, "b": Int64(2)},
            datetime.datetime(2000, 1, 1, tzinfo=UTC), True, Timestamp(7, 8), MinKey(), MaxKey()]
    docs += [{"_id": k, "v": "key %d" % i} for i, k in enumerate(keys)]
    client.app.edge.insert_many(docs)
else:
    for doc in edge.find().sort("_id", 1):
        print(json_util.dumps(doc, json_options=json_util.CANONICAL_JSON_OPTIONS), doc.raw.hex())
)PY";

// Runs kPeer under the system Python against the fake's port and returns what it printed. Errors
// come back in the same string rather than by a separate path, so a caller that expects silence
// compares with "", and one that expects lines sees the traceback among them.
std::string peer(std::uint16_t port, const char* mode) {
  char name[] = "/tmp/cv-mongo-peer-XXXXXX.py";
  // The 3 is the length of ".py": mkstemps fills in the six X's before that suffix and writes the
  // finished path back into name, which must therefore be a writable array.
  const int fd = ::mkstemps(name, 3);
  (void)!::write(fd, kPeer, std::strlen(kPeer));
  ::close(fd);
  std::string out;
  // Joining stderr to stdout lets a Python traceback reach the test's failure message.
  FILE* pipe = ::popen(fmt::format("/usr/bin/python3 {} {} {} 2>&1", name, port, mode).c_str(), "r");
  if (pipe != nullptr) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    // pclose waits for the script to end, so the file is removed only after Python is done with
    // it. The status is a wait status, not the bare exit code: a script that exits with 1 shows as
    // 256.
    const int status = ::pclose(pipe);
    if (status != 0) out += fmt::format("\n(the peer ended with {})", status);
  }
  ::unlink(name);
  return out;
}

// Splits at each newline, which is dropped. A final newline adds no empty line, so "a\nb\n" gives
// "a" and "b", while an empty line in the middle is kept. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

TEST(MongoWriteBack, EachShownDocumentWrittenBackByItsKeyLeavesItAsItWas) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  // Seeding prints nothing when it works, so any output at all is a failure and is shown by the
  // comparison.
  ASSERT_EQ(peer(fake.port(), "seed"), "");
  const std::vector<std::string> before = lines_of(peer(fake.port(), "dump"));
  // The seed makes 96 documents, 78 by value and 18 by key. A short error text in place of the
  // dump stops here instead of serving as the baseline.
  ASSERT_GT(before.size(), 90u) << before.front();

  const ObjectRef edge{ObjectKind::table, "app", std::nullopt, "edge", std::nullopt};
  FindRequest request;
  request.object = edge;
  // Above the 96 seeded documents, so one page holds them all and the size check below can ask for
  // equality.
  request.limit = 500;
  auto page = s->find(request);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->documents.size(), before.size());
  for (const DocumentItem& shown : page->documents) {
    SCOPED_TRACE(shown.text);
    // The key is text to be pasted into a filter, so even the document whose _id is the empty
    // string needs a key that is not empty.
    ASSERT_FALSE(shown.key.empty());
    // As the editor opens it: the whole document, found by its key.
    FindRequest whole;
    whole.object = edge;
    // The key must read back as the same value and type. The _id 9007199254740993, taken as a
    // double, would round to 9007199254740992 and no longer name its document.
    whole.filter = "{ _id: " + shown.key + " }";
    whole.limit = 1;
    auto found = s->find(whole);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->documents.size(), 1u) << whole.filter;
    ASSERT_FALSE(found->documents[0].truncated);
    // The text comes from the second read, checked above as not truncated, and not from the page's
    // own text.
    auto saved = s->replace(edge, shown.key, found->documents[0].text);
    EXPECT_TRUE(saved) << saved.error().message;
  }
  // Dumped once after all the replacements, so a write that landed on another document shows as
  // well.
  const std::vector<std::string> after = lines_of(peer(fake.port(), "dump"));
  ASSERT_EQ(after.size(), before.size());
  // Both dumps are sorted by _id, so equal indexes mean the same document. The hex half of a line
  // exposes a changed type: a 0 stored in 32 bits and one stored in 64 differ in their bytes.
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]);
}

}  // namespace
}  // namespace cv::mongodb
