// The catalog details and imported batches against the fake server.
#include "engines/mongodb/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <optional>

#include "engines/mongodb/session_test_util.hpp"
#include "engines/mongodb/session.hpp"
#include "engines/mongodb/value_test_util.hpp"

namespace cv::mongodb {
namespace {

using testing::doc_of;
using testing::FakeMongo;
using testing::open_ok;

// Drives real sessions against a fake MongoDB server that each test starts for itself. Data is set
// up through shell statements with run_ok, then the catalog, import, page, stream and change-set
// methods are called and their records or exact error texts compared. The fakeLog command returns
// the commands the server received, which lets tests count inserts and getMores, while fakeFault
// and fakeReplay make it lose a connection or repeat a batch. The assertion inside run_ok leaves
// only run_ok, so a test goes on after a failed setup statement and shows later errors too.
void run_ok(Session& s, std::string_view text) {
  auto r = s.execute(text, {}, 100, 0);
  ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
}

// The database is fixed to app, so tests elsewhere need a reference of their own. For a database
// node the name is what list_children reads, as in ref("app", ObjectKind::database).
ObjectRef ref(std::string name, ObjectKind kind = ObjectKind::table) {
  return ObjectRef{kind, "app", std::nullopt, std::move(name), std::nullopt};
}

TEST(MongoCatalog, StructureIsInferredFromASampleWithIndexesAndSizes) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  std::string docs;
  // Ids 0 to 5 get a string as email and 6 to 9 an integer, so the type is decided by majority.
  // The field gone is null in all ten, which leaves no other type to infer.
  for (int i = 0; i < 10; ++i) {
    docs += (i ? ", " : "") + std::string("{ _id: ") + std::to_string(i) +
            (i < 6 ? ", email: 'a" + std::to_string(i) + "'" : ", email: " + std::to_string(i)) +
            ", gone: null }";
  }
  run_ok(*s, "db.orders.insertMany([" + docs + "])");
  // The unique index can be built because the ten emails differ: 'a0' to 'a5' and the numbers 6 to
  // 9.
  run_ok(*s, "db.orders.createIndex({ email: 1 }, { name: 'email_1', unique: true })");
  run_ok(*s, "db.createView('paid', 'orders', [{ $match: { paid: true } }])");
  // Stays without documents, for the case where no field can be inferred.
  run_ok(*s, "db.createCollection('capped', { capped: true, size: 4096 })");

  auto structure = s->describe_object(ref("orders"));
  ASSERT_TRUE(structure.has_value()) << structure.error().message;
  // The columns are _id, email and gone, in the order the documents have them.
  ASSERT_EQ(structure->columns.size(), 3u);
  EXPECT_EQ(structure->columns[0].name, "_id");
  EXPECT_TRUE(structure->columns[0].primary_key);
  EXPECT_FALSE(structure->columns[0].nullable);
  EXPECT_EQ(structure->columns[1].data_type, "String");  // 6 strings against 4 integers
  EXPECT_EQ(structure->columns[2].data_type, "Null");
  EXPECT_EQ(structure->row_identity, (std::vector<std::string>{"_id"}));
  ASSERT_EQ(structure->indexes.size(), 2u);
  // The first index is _id_, recognised by its name as both primary and unique.
  EXPECT_TRUE(structure->indexes[0].primary);
  EXPECT_TRUE(structure->indexes[0].unique);
  EXPECT_EQ(structure->indexes[1].name, "email_1");
  EXPECT_EQ(structure->indexes[1].definition, "{ email: 1 }");
  EXPECT_EQ(structure->indexes[1].columns, (std::vector<std::string>{"email"}));
  ASSERT_TRUE(structure->size.has_value());
  // This estimate comes from the count in the storage statistics, not from the sample, though both
  // would say 10 here.
  EXPECT_EQ(structure->row_estimate, 10u);
  EXPECT_EQ(structure->indexes[0].size_bytes, 4096);

  auto empty = s->describe_object(ref("capped"));
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  ASSERT_EQ(empty->columns.size(), 1u);
  // An empty collection shows one _id column with the default type, not the type of the null it
  // was inferred from.
  EXPECT_EQ(empty->columns[0].data_type, "ObjectId");
  EXPECT_TRUE(empty->columns[0].primary_key);

  // The reference calls the view a table on purpose, to see the kind corrected.
  auto view = s->describe_object(ref("paid", ObjectKind::table));
  ASSERT_TRUE(view.has_value()) << view.error().message;
  EXPECT_EQ(view->object.kind, ObjectKind::view);  // the server's answer decides
  EXPECT_TRUE(view->indexes.empty());
  EXPECT_TRUE(view->row_identity.empty());
  EXPECT_EQ(view->comment, "view on orders");

  auto missing = s->describe_object(ref("nope"));
  ASSERT_FALSE(missing.has_value());
  // The error comes from the lookup at the start of describe_object, before any sample or index
  // command is sent.
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().message, "app.nope no longer exists.");
}

TEST(MongoCatalog, DefinitionsDependenciesModelAndSummary) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  run_ok(*s, "db.orders.insertMany([{ _id: 1, paid: true }, { _id: 2, paid: false }])");
  run_ok(*s, "db.orders.createIndex({ email: 1 }, { name: 'email_1', unique: true })");
  run_ok(*s, "db.createView('paid', 'orders', [{ $match: { paid: true } }])");
  run_ok(*s, "db.createCollection('capped', { capped: true, size: 4096 })");

  auto orders = s->object_definition(ref("orders"));
  ASSERT_TRUE(orders.has_value()) << orders.error().message;
  // The text also proves what is left out: no statement for the _id_ index, and no v or key among
  // the options of email_1.
  EXPECT_EQ(*orders,
            "db.createCollection('orders')\n"
            "db.getCollection('orders').createIndex({ email: 1 }, { name: 'email_1', unique: true })");
  auto capped = s->object_definition(ref("capped"));
  ASSERT_TRUE(capped.has_value());
  // Options are spread over lines, so a line break follows the brace. Only the start and one
  // option are compared, which leaves room for other options the server reports.
  EXPECT_THAT(*capped, ::testing::StartsWith("db.createCollection('capped', {\n"));
  EXPECT_THAT(*capped, ::testing::HasSubstr("capped: true"));
  auto paid = s->object_definition(ref("paid", ObjectKind::view));
  ASSERT_TRUE(paid.has_value());
  EXPECT_THAT(*paid, ::testing::StartsWith("db.createView('paid', 'orders', [\n"));

  auto view_deps = s->object_dependencies(ref("paid", ObjectKind::view));
  ASSERT_TRUE(view_deps.has_value());
  // The view names its source under uses; below, the same link seen from the collection appears
  // under used_by.
  ASSERT_EQ(view_deps->uses.size(), 1u);
  EXPECT_EQ(view_deps->uses[0].object.name, "orders");
  EXPECT_EQ(view_deps->uses[0].relation, "view source");
  auto source_deps = s->object_dependencies(ref("orders"));
  ASSERT_TRUE(source_deps.has_value());
  ASSERT_EQ(source_deps->used_by.size(), 1u);
  EXPECT_EQ(source_deps->used_by[0].object.kind, ObjectKind::view);
  EXPECT_EQ(source_deps->used_by[0].relation, "view");

  auto model = s->schema_model(std::string{}, std::nullopt);  // empty: the session's database
  ASSERT_TRUE(model.has_value()) << model.error().message;
  // These are capped, orders and paid. schema_model does not sort, so the positions tested below
  // follow the order in which the fake lists them.
  ASSERT_EQ(model->tables.size(), 3u);
  EXPECT_FALSE(model->truncated);
  const SchemaTable& first = model->tables[0];
  EXPECT_EQ(first.object.name, "capped");
  EXPECT_TRUE(first.columns.empty());  // no _id default in the model
  // The two columns are _id and paid. The indexed email is in no document, and the model reads
  // fields from documents only.
  EXPECT_EQ(model->tables[1].columns.size(), 2u);

  auto summary = s->object_summary(ref("orders"));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->row_estimate, 2u);

  // v, key and name are left out, and expireAfterSeconds is shown under the label ttl.
  EXPECT_EQ(index_properties(doc_of("{ v: 2, key: { a: 1 }, name: 'a_1', expireAfterSeconds: 3600 }")),
            (PropertyPairs{{"ttl", "3600"}}));
}

TEST(MongoCatalog, ImportedBatchesAreOneOrderedInsertOrNothing) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  const ImportColumn columns[] = {{"_id", "Int32"}, {"name", ""}, {"joined", "Date"}};
  std::vector<ImportRow> rows;
  // The values arrive as text, and the import turns them into the types named in columns.
  for (int i = 0; i < 500; ++i) rows.push_back({std::to_string(i), "n" + std::to_string(i), "2024-03-01"});
  auto written = s->import_rows(ref("people"), columns, rows);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(*written, 500u);
  auto log = s->run_command("admin", doc_of("{ fakeLog: 1 }"));
  ASSERT_TRUE(log.has_value());
  std::size_t inserts = 0;
  // The log holds each command the fake received, so counting the inserts shows whether 500 rows
  // went out together or one by one.
  for (const Value& entry : *log->find("log")->get_if<Array>()) {
    const Value* command = entry.get_if<Document>()->find("command");
    if (command && *command == Value("insert")) ++inserts;
  }
  EXPECT_EQ(inserts, 1u);

  // Only the third row has a date in the wrong form. The two good rows before it show that the
  // whole batch is converted before anything is sent.
  std::vector<ImportRow> bad = {{"900", "a", "2024-03-01"}, {"901", "b", "2024-03-01"}, {"902", "c", "03/01/2024"}};
  auto refused = s->import_rows(ref("people"), columns, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "`03/01/2024` is not an ISO 8601 date.");
  auto count = s->count(ref("people"), "");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->count, 500);  // nothing of the failed batch was sent

  // The id 1 exists since the first import, so here the server refuses the row, not the
  // conversion.
  std::vector<ImportRow> duplicate = {{"1", "again", std::nullopt}};
  auto clash = s->import_rows(ref("people"), columns, duplicate);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind, ErrorKind::constraint);

  // The fallback 99 makes a failed import differ from one that wrote 0 rows.
  EXPECT_EQ(s->import_rows(ref("people"), columns, {}).value_or(99), 0u);
  run_ok(*s, "db.createView('v', 'people', [])");
  // The batch is empty, so the refusal depends on the view alone and not on a row.
  auto to_view = s->import_rows(ref("v", ObjectKind::view), columns, {});
  ASSERT_FALSE(to_view.has_value());
  EXPECT_EQ(to_view.error().message, "Views are read-only; change the documents in the source collection.");

  // A second session on the same server, read-only this time. Even an empty import is refused.
  ConnectRequest r = fake.request();
  r.config.read_only = true;
  auto ro = open_ok(r);
  ASSERT_TRUE(ro);
  auto read_only = ro->import_rows(ref("people"), columns, {});
  ASSERT_FALSE(read_only.has_value());
  EXPECT_EQ(read_only.error().kind, ErrorKind::permission);
}

TEST(MongoRows, PagesAndStreamsRunOneReadStatementOutsideTheEditor) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  std::string docs;
  // 2500 documents are more than one buffer of the stream and do not divide evenly by it, so there
  // is a short last batch.
  for (int i = 0; i < 2500; ++i) docs += (i ? ", " : "") + std::string("{ _id: ") + std::to_string(i) + " }";
  run_ok(*s, "db.orders.insertMany([" + docs + "])");
  // The text is longer than the default cell limit tested below. The 400 base64 characters decode
  // to 300 bytes, three for every four characters.
  run_ok(*s, "db.big.insertOne({ _id: 1, text: '" + std::string(300000, 'x') + "', bin: BinData(0, '" +
                 std::string(400, 'A') + "') })");
  run_ok(*s, "use other");  // the editor's database is not the page's

  auto page = s->query_page("", "db.orders.find().sort({ _id: 1 }).skip(100).limit(50)", {}, CellLimits{});
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->rows.size(), 50u);
  // Ids start at 0, so after skip(100) the first row is number 100.
  EXPECT_EQ(page->rows[0][0], Cell::number("100"));
  auto all = s->query_page("app", "db.orders.find()", {}, CellLimits{});
  ASSERT_TRUE(all.has_value());
  // query_page adds no limit of its own to a statement without one.
  EXPECT_EQ(all->rows.size(), 2500u);
  auto shown = s->query_page("app", "show collections", {}, CellLimits{});
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  // The two rows are orders and big. The database app is named in the call, as the editor has
  // moved to another.
  EXPECT_EQ(shown->rows.size(), 2u);

  std::vector<std::size_t> batches;
  std::size_t rows = 0;
  // Notes the size of each batch, so both the total and the way it was divided can be compared.
  const RowSink counting = [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
    batches.push_back(batch.size());
    rows += batch.size();
    return {};
  };
  ASSERT_TRUE(s->stream_rows("", "db.orders.find()", {}, counting).has_value());
  // 2500 rows make two full buffers and a rest of 500.
  EXPECT_EQ(batches, (std::vector<std::size_t>{1000, 1000, 500}));
  batches.clear();
  ASSERT_TRUE(s->stream_rows("", "db.orders.find().limit(1000)", {}, counting).has_value());
  EXPECT_EQ(batches, (std::vector<std::size_t>{1000}));  // the empty last buffer writes nothing

  // Exports get every byte; pages the cut texts.
  std::optional<CellRow> whole;
  // The row is copied out, since the stream owns the buffer and may fill it again after the call.
  const RowSink keep = [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
    if (!batch.empty()) whole = batch[0];
    return {};
  };
  ASSERT_TRUE(s->stream_rows("", "db.big.find()", {}, keep).has_value());
  ASSERT_TRUE(whole.has_value());
  ASSERT_NE((*whole)[1].get_if<Cell::Text>(), nullptr);
  EXPECT_EQ((*whole)[1].get_if<Cell::Text>()->value.size(), 300000u);
  ASSERT_NE((*whole)[2].get_if<Cell::Binary>(), nullptr);
  // Two hex digits stand for one byte, so 300 bytes give 600 digits.
  EXPECT_EQ((*whole)[2].get_if<Cell::Binary>()->head_hex.size(), 600u);  // all 300 bytes
  auto cut = s->query_page("", "db.big.find()", {}, CellLimits{});
  ASSERT_TRUE(cut.has_value());
  ASSERT_NE(cut->rows[0][1].get_if<Cell::Text>(), nullptr);
  // The page cuts the text of 300000 characters at 262144, which is 256 times 1024.
  EXPECT_EQ(cut->rows[0][1].get_if<Cell::Text>()->value.size(), 262144u);
  // 64 hex digits are the first 32 of the 300 bytes.
  EXPECT_EQ(cut->rows[0][2].get_if<Cell::Binary>()->head_hex.size(), 64u);

  struct Refusal {
    std::string text;
    std::string message;
  };
  const Refusal refusals[] = {
      {"db.orders.deleteMany({})", "Only read-only statements can run here."},
      {"use app", "Use a db.… statement here."},
  };
  // The page and the stream must refuse the same statement with the same words.
  for (const Refusal& r : refusals) {
    auto refused = s->query_page("", r.text, {}, CellLimits{});
    ASSERT_FALSE(refused.has_value()) << r.text;
    EXPECT_EQ(refused.error().message, r.message);
    auto streamed = s->stream_rows("", r.text, {}, counting);
    ASSERT_FALSE(streamed.has_value()) << r.text;
    EXPECT_EQ(streamed.error().message, r.message);
  }
  // One empty parameter is enough for the refusal, even though the statement itself is valid.
  const ParamValue param{};
  auto with_param = s->query_page("", "db.orders.find()", std::span(&param, 1), CellLimits{});
  ASSERT_FALSE(with_param.has_value());
  EXPECT_EQ(with_param.error().message, "MongoDB statements take no parameters.");
  auto count = s->count(ref("orders"), "");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->count, 2500);  // the refused delete sent nothing
}

// Batches after the first are read straight from the encoding into rows the
// stream fills again: they give the rows the first batch gives the same
// documents, whether the sink copied the rows, took them away or kept them.
TEST(MongoRows, LaterBatchesGiveTheRowsOfTheFirst) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  Document inner;
  inner.append("x", std::int32_t{1});
  // One millisecond before 1970, so a negative time is also tried inside a nested value.
  inner.append("when", DateTime{-1});
  ObjectId oid;
  oid.bytes[11] = 7;
  std::vector<Document> kinds;
  for (int i = 0; i < 6; ++i) {
    Document d;
    d.append("_id", std::int32_t{i});
    // The text grows from 0 to 10000 characters and then starts again at 0, so a cell that is
    // filled again must both grow and shrink without keeping old characters.
    d.append("text", std::string(i * 2000, 't'));
    // Negative zero and NaN are values that a shortcut in number formatting easily gets wrong. The
    // other documents hold i / 3.0, which mixes whole numbers and long fractions.
    d.append("num", i == 1 ? Value(-0.0) : i == 2 ? Value(std::numeric_limits<double>::quiet_NaN()) : Value(i / 3.0));
    // From 2 to the power 53 on, a double cannot hold every integer: that number plus 1 would
    // round back to it. A reader that went through a double would show here.
    d.append("big", (std::int64_t{1} << 53) + i);
    // Document 3 lies one millisecond more than a full day before 1970, where dividing a negative
    // time must round down to reach the right date.
    d.append("at", DateTime{i == 3 ? -86400001 : 1700000000000 + i});
    d.append("oid", oid);
    d.append("nested", Array{inner, std::string("s"), Decimal128{1, 0x3040000000000000ull}});
    d.append("bin", Binary{0, std::string(static_cast<std::size_t>(i), 'b')});
    d.append("dec", Decimal128{static_cast<std::uint64_t>(i), 0x3040000000000000ull});
    d.append("re", Regex{"a+", "i"});
    if (i == 4) d.append("late", true);  // every other document lacks it
    if (i == 5) {                        // the fields out of their order
      Document swapped;
      // Reverses the fields, so the last kind begins with re and ends with _id. Cells must be
      // placed by field name, not by position.
      for (auto it = d.fields().rbegin(); it != d.fields().rend(); ++it) swapped.append(it->name, it->value);
      d = swapped;
    }
    kinds.push_back(d);
  }
  Array batch;
  // The six kinds follow one another, so neighbouring rows differ in text length, field order and
  // the presence of late.
  for (int i = 0; i < 1000; ++i) batch.emplace_back(kinds[static_cast<std::size_t>(i) % kinds.size()]);
  Document replay = doc1("fakeReplay", std::int32_t{1});
  replay.append("collection", std::string("docs"));
  replay.append("documents", batch);
  // The same thousand documents are sent four times, so row r of each batch comes from an equal
  // document and the batches can be compared directly.
  replay.append("batches", std::int32_t{4});
  ASSERT_TRUE(s->run_command("app", replay).has_value());

  std::vector<std::vector<CellRow>> seen;
  const RowSink sink = [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) -> Result<void> {
    // Ten fields are common to the documents, and late is the eleventh.
    EXPECT_EQ(columns.size(), 11u);
    // The second call moves the rows away and the others copy them. The stream must cope with both
    // when it fills its buffer for the third batch.
    if (seen.size() == 1) {
      seen.push_back(std::move(rows));
    } else {
      seen.push_back(rows);
    }
    return {};
  };
  auto streamed = s->stream_rows("app", "db.docs.find()", {}, sink);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t b = 1; b < seen.size(); ++b) {
    SCOPED_TRACE(b);
    // Sizes are compared first with an ASSERT, so that the loop below cannot index past the end of
    // a shorter batch.
    ASSERT_EQ(seen[b].size(), seen[0].size());
    for (std::size_t r = 0; r < seen[0].size(); ++r) {
      ASSERT_EQ(seen[b][r], seen[0][r]) << "row " << r;
    }
  }

  // A field the first batch lacked still stops the stream at its document.
  std::string docs;
  // Odd ids put _id first and even ids put a first, so the order of fields changes with each
  // document while the set of names stays the same.
  for (int i = 0; i < 1500; ++i) {
    docs += (i ? ", " : "") + (i % 2 ? fmt::format("{{ _id: {}, a: 1 }}", i) : fmt::format("{{ a: 2, _id: {} }}", i));
  }
  // Ids start at 0, so the document with _id 1500 is number 1501, the number the message gives.
  run_ok(*s, "db.later.insertMany([" + docs + ", { _id: 1500, a: 3, z: 1 }])");
  std::size_t rows = 0;
  const RowSink counting = [&](std::span<const ColumnMeta>, std::vector<CellRow>& b) -> Result<void> {
    rows += b.size();
    return {};
  };
  auto refused = s->stream_rows("app", "db.later.find()", {}, counting);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "Document 1501 has the field `z`, which the first 1500 documents do not have. Name the fields "
            "with a projection to export every document.");
  // The failing document lies in the second thousand. The sink gets the first thousand and none of
  // the 500 good rows before the failure.
  EXPECT_EQ(rows, 1000u);
}

// On Linux, /proc/self/task has one entry per thread of the process. The count includes the
// threads of the fake server if it runs in this process, so only a comparison of two counts has a
// meaning.
std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The log grows for as long as the fake lives, so a caller takes the difference of two calls.
// EXPECT is used with an early return because ASSERT cannot stand in a function that returns a
// value.
std::size_t get_mores(Session& s) {
  auto log = s.run_command("admin", doc_of("{ fakeLog: 1 }"));
  EXPECT_TRUE(log.has_value());
  std::size_t n = 0;
  if (!log) return n;
  for (const Value& entry : *log->find("log")->get_if<Array>()) {
    const Value* command = entry.get_if<Document>()->find("command");
    if (command && *command == Value("getMore")) ++n;
  }
  return n;
}

// A stream's rows reach the sink in the cursor's order, a thousand at a
// time whatever the server's batches, though two thousands are made at
// once. A failure (the connection lost, a document the first thousand do
// not fit) in either of them ends it at the document where it comes, after
// the rows of the thousands before; a sink that stops it (a cancel, a
// refusal) stops the reading too. No thread is left behind.
TEST(MongoRows, StreamsKeepTheCursorsOrderAndStopWhereTheyFail) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  // The fake's insert is quadratic: few documents, in five server batches.
  constexpr int kDocs = 4321;
  std::string docs;
  // The extra fields sit at ids 1234 and 2500, which are documents 1235 and 2501 counted from 1.
  // One lies in the second thousand and the other in the third.
  for (int i = 0; i < kDocs; ++i) docs += fmt::format("{}{{ _id: {}, n: {}{} }}", i ? ", " : "", i, i * 3, i == 1234 ? ", z: 1" : i == 2500 ? ", y: 1" : "");
  run_ok(*s, "db.many.insertMany([" + docs + "])");
  const std::string projected = "db.many.find({}, { n: 1 })";  // without the late field
  const std::string lost =
      "Network error: Failed to send \"getMore\" command with database \"app\": Failed to read 4 bytes: socket "
      "error or timeout";
  // One run of the stream with the outcome it must have. The counter in the sink is raised before
  // it is compared, so it starts at 1 and a stop_at of 0 never stops the stream.
  struct Case {
    std::string name;
    std::string statement;
    std::string fault;        // a fakeFault command run first, if any
    std::size_t stop_at = 0;  // the sink's call that fails, if any
    std::optional<AppError> sink_error;
    std::string message;  // empty: the stream succeeds
    std::size_t rows;
  };
  // The expected rows are those the sink accepted. They come in whole thousands unless the stream
  // reaches its end: a failure at document 1235 leaves 1000 and one at 2501 leaves 2000.
  const std::vector<Case> cases = {
      {"every document", projected, "", 0, std::nullopt, "", kDocs},
      {"the connection lost after two server batches", projected,
       "{ fakeFault: 1, fault: 'drop_after_batches', command: 'find', count: 2 }", 0, std::nullopt, lost, 2000},
      {"the connection lost after three server batches", projected,
       "{ fakeFault: 1, fault: 'drop_after_batches', command: 'find', count: 3 }", 0, std::nullopt, lost, 3000},
      {"a field the first thousand lack", "db.many.find()", "", 0, std::nullopt,
       "Document 1235 has the field `z`, which the first 1234 documents do not have. Name the fields with a "
       "projection to export every document.",
       1000},
      // The third thousand is made on the caller's thread while the helper
      // makes the second: its documents are still numbered from the 2000
      // before them, never from what the helper counted meanwhile.
      {"a field the first two thousand lack", "db.many.find({}, { z: 0 })", "", 0, std::nullopt,
       "Document 2501 has the field `y`, which the first 2500 documents do not have. Name the fields with a "
       "projection to export every document.",
       2000},
      {"cancelled at the second thousand", projected, "", 2, AppError::cancelled("The transfer was cancelled."),
       "The transfer was cancelled.", 1000},
      {"refused at the first thousand", projected, "", 1, AppError::storage("The disk is full."),
       "The disk is full.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.empty()) {
      // The fault is set before the log is read, so its own command does not disturb the count of
      // getMores.
      ASSERT_TRUE(s->run_command("admin", doc_of(c.fault)).has_value());
    }
    const std::size_t get_mores_before = get_mores(*s);
    // Threads of the statements before may still be ending: none more after.
    const std::size_t threads = thread_count();
    std::size_t calls = 0;
    std::size_t rows = 0;
    bool in_order = true;
    const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
      // A refused batch is not counted, so a stop at the second call leaves 1000 rows and a stop
      // at the first leaves 0.
      if (++calls == c.stop_at) return std::unexpected(*c.sink_error);
      // A batch may differ from 1000 rows only when it ends exactly at document 4321, which makes
      // the last one 321 rows long.
      if (batch.size() != 1000 && rows + batch.size() != kDocs) in_order = false;
      for (const CellRow& row : batch) {
        const auto* id = row.at(0).get_if<Cell::Number>();
        // Ids run from 0 without gaps, so the number of rows seen so far is also the id the next
        // row must have. A batch out of order, lost or given twice breaks this.
        in_order = in_order && id && id->value == std::to_string(rows);
        ++rows;
      }
      return {};
    };
    auto streamed = s->stream_rows("app", c.statement, {}, sink);
    // Compared right after the stream returns, with no wait, so a helper thread that ends later
    // would be counted.
    EXPECT_LE(thread_count(), threads);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(rows, c.rows);
    if (c.message.empty()) {
      EXPECT_TRUE(streamed.has_value()) << streamed.error().message;
      // A stream that succeeds has no error to read, so the checks below are for the failing
      // cases.
      continue;
    }
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().message, c.message);
    if (c.sink_error) {
      // The sink's own error must come back unchanged in kind, not wrapped as a failure of the
      // stream.
      EXPECT_EQ(streamed.error().kind, c.sink_error->kind);
      // The reading stopped with the sink: at most the two thousand read
      // ahead and the server batch under way, of the five the cursor has.
      EXPECT_LE(get_mores(*s) - get_mores_before, c.stop_at + 3);
    }
  }
}

// A change set runs in a transaction of its own and commits only when every
// statement matched what it had to.
TEST(MongoRows, ChangeSetsCommitWholeOrNotAtAll) {
  // MongoDB runs transactions only on a replica set or a sharded cluster, so the fake has to
  // present itself as one.
  FakeMongo fake(R"({"replica_set": "rs0"})");
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  run_ok(*s, "db.t.insertMany([{ _id: 1, a: 1 }, { _id: 2, a: 2 }])");
  // Gives the items one at a time and then nullopt for the end. The list and the position are held
  // by shared pointers, so a copy of the source goes on where the other stands instead of starting
  // again.
  auto source = [](std::vector<PlannedItem> items) {
    auto shared = std::make_shared<std::vector<PlannedItem>>(std::move(items));
    auto next = std::make_shared<std::size_t>(0);
    return PlannedSource([shared, next]() -> std::optional<PlannedItem> {
      if (*next >= shared->size()) return std::nullopt;
      return (*shared)[(*next)++];
    });
  };
  // The expected number is how many rows the statement must match. nullopt leaves the count
  // unchecked, as for a find.
  auto statement = [](std::string sql, std::optional<std::uint64_t> expected) {
    return PlannedItem(PlannedStatement{std::move(sql), {}, expected});
  };
  // Reads through query_page, outside the change set and the editor's transaction, so it sees
  // committed values only. Column 1 is the field a; a missing row gives a null cell.
  auto a_of = [&](int id) {
    auto page = s->query_page("", "db.t.find({ _id: " + std::to_string(id) + " })", {}, CellLimits{});
    EXPECT_TRUE(page.has_value());
    return page && !page->rows.empty() ? page->rows[0][1] : Cell::null();
  };

  // A source that ends at once is a success, not an error.
  EXPECT_TRUE(s->apply_changes("", source({})).has_value());
  // Three kinds of statement in one set: an update and an insert that must each change one row,
  // and a read without an expectation.
  auto applied = s->apply_changes("", source({statement("db.t.updateOne({ _id: 1 }, { $set: { a: 10 } })", 1),
                                              statement("db.t.insertOne({ _id: 3 })", 1),
                                              statement("db.t.find()", std::nullopt)}));
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ(a_of(1), Cell::number("10"));

  // The editor's open transaction is neither used nor ended.
  run_ok(*s, "BEGIN");
  // The first update matches its row, but id 99 does not exist, so the second matches 0 instead of
  // 1 and the whole set is undone.
  auto stale = s->apply_changes("", source({statement("db.t.updateOne({ _id: 2 }, { $set: { a: 20 } })", 1),
                                            statement("db.t.updateOne({ _id: 99 }, { $set: { a: 1 } })", 1)}));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, ErrorKind::constraint);
  EXPECT_EQ(stale.error().message,
            "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have been changed or "
            "deleted by someone else.");
  // The value is still 2 although the update to 20 had succeeded within the transaction.
  EXPECT_EQ(a_of(2), Cell::number("2"));
  // ROLLBACK succeeds only if the editor's transaction is still open. On an error the fallback
  // result would not have this tag.
  EXPECT_EQ(s->execute("ROLLBACK", {}, 10, 0).value_or(StatementResult{}).command_tag, "ROLLBACK");

  // A wrong statement, a statement with a parameter and an item that is itself an error. Each
  // comes after a valid update, so the set fails midway.
  const std::pair<PlannedItem, std::string> refusals[] = {
      {statement("use other", std::nullopt), "Only db.… statements can run in a transaction."},
      {PlannedItem(PlannedStatement{"db.t.find()", {ParamValue{}}, std::nullopt}), "MongoDB statements take no parameters."},
      {PlannedItem(std::unexpected(AppError::invalid_input("no statement"))), "no statement"},
  };
  for (const auto& [item, message] : refusals) {
    auto refused = s->apply_changes("", source({statement("db.t.updateOne({ _id: 2 }, { $set: { a: 30 } })", 1), item}));
    ASSERT_FALSE(refused.has_value()) << message;
    EXPECT_EQ(refused.error().message, message);
    // The update to 30 stood before the refused item and must leave no trace.
    EXPECT_EQ(a_of(2), Cell::number("2"));
  }

  ConnectRequest r = fake.request();
  r.config.read_only = true;
  auto ro = open_ok(r);
  ASSERT_TRUE(ro);
  // The set is empty, so the refusal depends on the session being read-only and not on a
  // statement.
  auto read_only = ro->apply_changes("", source({}));
  ASSERT_FALSE(read_only.has_value());
  EXPECT_EQ(read_only.error().kind, ErrorKind::permission);
}

TEST(MongoCatalog, TheTreeListsDatabasesAndCollectionsWithEstimates) {
  FakeMongo fake;
  auto s = open_ok(fake.request("fresh"));  // a database the server does not list yet
  ASSERT_TRUE(s);
  auto top = s->list_children(std::nullopt);
  ASSERT_TRUE(top.has_value()) << top.error().message;
  // The server lists admin, and fresh is added by the client because the session is connected to
  // it.
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].ref.name, "admin");
  EXPECT_EQ((*top)[1].ref.name, "fresh");
  EXPECT_TRUE((*top)[1].current);
  EXPECT_TRUE((*top)[1].expandable);

  // These three lines create a system collection that must stay hidden, a name in upper case for
  // the sort, and a view.
  for (const std::string& line : {std::string("db.getSiblingDB('app').getCollection('system.profile').insertOne({ _id: 1 })"),
                                  std::string("db.getSiblingDB('app').Zeta.insertMany([{ _id: 1 }, { _id: 2 }])"),
                                  std::string("db.getSiblingDB('app').createView('v', 'Zeta', [])")}) {
    run_ok(*s, line);
  }
  // The width of three digits makes byte order equal to number order, c000 to c249. The doubled
  // braces are fmt's way to write a single one.
  for (int i = 0; i < 250; ++i) run_ok(*s, fmt::format("db.getSiblingDB('app').getCollection('c{:03}').insertOne({{ _id: 1 }})", i));
  auto children = s->list_children(ref("app", ObjectKind::database));
  ASSERT_TRUE(children.has_value()) << children.error().message;
  // 250 numbered collections, Zeta and the view v.
  ASSERT_EQ(children->size(), 252u);  // no system.profile
  EXPECT_EQ((*children)[0].ref.name, "Zeta");  // bytes: upper case first
  EXPECT_EQ((*children)[0].row_estimate, 2u);
  // Zeta is at position 0, so position k holds collection k - 1. The 200 counts go to Zeta and
  // c000 to c198.
  EXPECT_TRUE((*children)[199].row_estimate.has_value());  // c198
  EXPECT_FALSE((*children)[200].row_estimate.has_value());  // c199, past the first 200
  const ObjectNode& view = children->back();
  // The view sorts last because v follows c, and it has no estimate because views are not counted.
  EXPECT_EQ(view.ref.name, "v");
  EXPECT_EQ(view.ref.kind, ObjectKind::view);
  EXPECT_EQ(view.comment, "view on Zeta");
  EXPECT_FALSE(view.row_estimate.has_value());
  // A collection is a leaf: it gives an empty list, not an error.
  auto leaf = s->list_children(ref("Zeta"));
  ASSERT_TRUE(leaf.has_value());
  EXPECT_TRUE(leaf->empty());

  // The case is mixed on purpose, as the search ignores it.
  auto found = s->search_objects("zET", 50);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].ref.name, "Zeta");
  // Taken as a regex, the text would match c100 to c199; escaped, it matches no name.
  auto metachar = s->search_objects("c1.", 50);  // the dot is a dot, not any character
  ASSERT_TRUE(metachar.has_value());
  EXPECT_TRUE(metachar->empty());
  // 250 names match, so the search has to stop in the middle of one database's entries.
  auto cut = s->search_objects("c", 7);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), 7u);
  // The fallback holds one node, so an error would make this fail instead of passing as an empty
  // list.
  EXPECT_TRUE(s->search_objects("c", 0).value_or(std::vector<ObjectNode>{ObjectNode{}}).empty());
}

TEST(MongoCatalog, ImportedBatchesFollowTheServersWriteLimits) {
  // The fake accepts at most two documents in one insert, so a larger batch has to be sent in
  // parts.
  FakeMongo fake(R"({"max_write_batch": 2})");
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  run_ok(*s, "db.people.insertOne({ _id: 4 })");
  const ImportColumn columns[] = {{"_id", "Int32"}};
  // The id 4 is taken by the document inserted above, so the clash comes in the second part, after
  // 1, 2 and 3 are written.
  const std::vector<ImportRow> rows = {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}};
  auto clash = s->import_rows(ref("people"), columns, rows);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind, ErrorKind::constraint);
  // Parts already sent are not undone, so the error has to say how many documents stay: two from
  // the first part and one from the second.
  EXPECT_EQ(clash.error().detail, "3 documents of this batch were inserted before this error.");
  auto log = s->run_command("admin", doc_of("{ fakeLog: 1 }"));
  ASSERT_TRUE(log.has_value());
  std::size_t inserts = 0;
  for (const Value& entry : *log->find("log")->get_if<Array>()) {
    const Value* command = entry.get_if<Document>()->find("command");
    if (command && *command == Value("insert")) ++inserts;
  }
  EXPECT_EQ(inserts, 3u);  // the seed, then parts of two: 1-2 and 3-4, where 4 stops the batch
  const std::vector<ImportRow> more = {{"6"}, {"7"}, {"8"}};
  // Three rows go out as a part of two and a part of one, and the result is the sum of both.
  EXPECT_EQ(s->import_rows(ref("people"), columns, more).value_or(0), 3u);
}

}  // namespace
}  // namespace cv::mongodb
