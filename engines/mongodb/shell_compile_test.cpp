// Compiling statements into server commands. Each case shows the command in
// one-line shell text, which keeps field order and BSON types visible.
#include "engines/mongodb/shell_compile.hpp"

#include <gtest/gtest.h>

#include "engines/mongodb/shell_format.hpp"

namespace cv::mongodb {
namespace {

// Pins what the statement compiler produces without a server: a line of shell text is parsed and
// compiled, and the resulting command is printed back as shell text and compared as a string.
// Tables of cases go through one helper, which looks at the command, shape and database on success
// and at the error otherwise. Two tests stand apart from the tables, because generated ids differ
// from run to run and the read-only check gives a plain yes or no. The tag below appears in the
// expected text of each command that takes a comment.
constexpr std::string_view kTag = "corvalith-test";

// Runs the same two steps for each case, parse and then compile, with "app" as the current
// database. A parser error is handed on unchanged, so a case may expect a message from either
// step. The time limit is switched on in each call, so a `limit_ms` of 0 alone is what keeps
// maxTimeMS out.
Result<ShellCommand> compile(std::string_view text, std::uint64_t limit_ms = 0) {
  auto st = parse_shell_statement(text);
  // The two Result types differ in their value, so the error has to be wrapped anew.
  if (!st) return std::unexpected(st.error());
  // Show statements take neither tag nor limit, which is why their expected commands have no
  // comment field. This test must come before the std::get below, which throws if the statement is
  // not a call.
  if (auto* show = std::get_if<ShowStatement>(&*st)) return compile_show_statement(show->what, "app");
  return compile_db_method(std::get<CallStatement>(*st), "app", kTag, true, limit_ms);
}

// One row of a table. The tables fill it by position, so the order of the fields matters, and a
// row may stop early and take the defaults for shape and database.
struct Case {
  std::string text;
  std::string command;  // shell text, or empty for an error
  // Decides which way the row is checked: empty means that compiling must succeed, other text is
  // the exact message expected. With a message, the command, shape and database of the row are not
  // looked at.
  std::string error;
  ShapeKind shape = ShapeKind::reply;
  // The same name that compile() passes as current database, so a row names one only when the
  // statement moves elsewhere, as getSiblingDB('shop') or a command for admin does.
  std::string database = "app";
};

// Checks the rows in order. A failed ASSERT returns from this function and leaves the later rows
// unchecked, while a failed EXPECT carries on with the next check.
void check(const std::vector<Case>& cases, std::uint64_t limit_ms = 0) {
  for (const Case& c : cases) {
    // The rows share the assertion lines below, so the statement's text is what tells a failing
    // row from the others.
    SCOPED_TRACE(c.text);
    auto compiled = compile(c.text, limit_ms);
    if (c.error.empty()) {
      // Has to be an ASSERT: the lines after it read the compiled value, which does not exist when
      // there is an error. The message after << is evaluated only on failure, when error() is
      // valid.
      ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
      // An exact string match, so a changed field order or number type fails too: 2, 2.0 and
      // Long('2') are three different texts.
      EXPECT_EQ(shell_text(compiled->command), c.command);
      EXPECT_EQ(compiled->shape.kind, c.shape);
      EXPECT_EQ(compiled->database, c.database);
    } else {
      // The mirror case: error() may be read below only once it is known that there is no value,
      // and the unexpected command is printed if there is one.
      ASSERT_FALSE(compiled.has_value()) << shell_text(compiled->command);
      EXPECT_EQ(compiled.error().kind, ErrorKind::syntax);
      EXPECT_EQ(compiled.error().message, c.error);
      // An error that carried a place in the text would fail here even if its message matched.
      EXPECT_EQ(compiled.error().position, std::nullopt);
    }
  }
}

using K = ShapeKind;

// Covers calls on db itself and the show statements. The database column matters here:
// getSiblingDB('shop') moves stats() to shop, while currentOp(), adminCommand() and show dbs go to
// admin whatever the current database is.
TEST(ShellCompile, DatabaseMethodsAndShow) {
  // Some rows fix rules that are easy to break. A string given to runCommand becomes { ping: 1 },
  // but an empty object is refused, having no first field to name a command. A comment the user
  // wrote ('mine') is kept instead of the tag. In createCollection('c', { capped: true, create:
  // 'd' }) the option replaces the name yet `create` stays first, as the server needs. An
  // aggregate sent through adminCommand is read as first_batch, not as a cursor.
  check({
      {"db.getSiblingDB('shop').stats()", "{ dbStats: 1 }", "", K::reply, "shop"},
      {"db.currentOp()", "{ currentOp: 1 }", "", K::reply, "admin"},
      {"db.runCommand('ping')", "{ ping: 1 }", "", K::reply},
      {"db.runCommand({})", "", "runCommand() needs a command such as { ping: 1 }."},
      {"db.runCommand(5)", "", "runCommand() needs a command such as { ping: 1 }."},
      {"db.adminCommand({ aggregate: 1, pipeline: [], cursor: {} })",
       "{ aggregate: 1, pipeline: [], cursor: {}, comment: 'corvalith-test' }", "", K::first_batch,
       "admin"},
      {"db.runCommand({ find: 'orders', comment: 'mine' })", "{ find: 'orders', comment: 'mine' }",
       "", K::reply},
      {"db.version()", "{ buildInfo: 1 }", "", K::value},
      {"db.getName()", "{ dbStats: 1, scale: 1 }", "", K::value},
      {"db.getCollectionNames()", "{ listCollections: 1, nameOnly: true, authorizedCollections: true }",
       "", K::cursor},
      {"db.getCollectionInfos({ name: 'a' })",
       "{ listCollections: 1, authorizedCollections: true, filter: { name: 'a' } }", "", K::cursor},
      {"db.listCollections(5)", "", "listCollections(): the filter must be an object."},
      {"db.createCollection('c', { capped: true, create: 'd' })", "{ create: 'd', capped: true }", "",
       K::acknowledged},
      {"db.createCollection(1)", "", "createCollection() needs a name in quotes."},
      {"db.createView('v', 'orders')", "{ create: 'v', viewOn: 'orders', pipeline: [] }", "",
       K::acknowledged},
      {"db.createView('v', 'orders', {})", "", "createView(): the pipeline must be an array."},
      {"db.createView('v')", "", "createView() needs a name, a source collection and a pipeline."},
      {"db.dropDatabase()", "{ dropDatabase: 1 }", "", K::acknowledged},
      {"db.hello(1, 2).sort({ a: 1 })", "{ hello: 1 }", "", K::reply},
      {"db.fsync()", "", "`db.fsync()` is not supported. Name a collection, e.g. db.orders.find()."},
      {"show dbs", "{ listDatabases: 1, nameOnly: false }", "", K::databases, "admin"},
      {"show collections", "{ listCollections: 1, nameOnly: true, authorizedCollections: true }", "",
       K::cursor},
  });
}

// Shows where the tag and the limit end up. With explain they go on the outer command, beside
// verbosity, and the wrapped find stays bare. The limit is written as a 64-bit Long.
TEST(ShellCompile, ExplainAndTimeLimit) {
  // With a limit of 1500, find gets both additions, insert and createIndexes get the tag but no
  // maxTimeMS, and drop gets neither. A maxTimeMS of 10 already in the command wins over 1500.
  // explain(true) stands for allPlansExecution, while explain(1) is refused, so the argument's
  // type counts and not just its truth.
  check(
      {
          {"db.orders.find().explain(true)",
           "{ explain: { find: 'orders' }, verbosity: 'allPlansExecution', comment: 'corvalith-test', "
           "maxTimeMS: Long('1500') }",
           "", K::reply},
          {"db.orders.find({ a: 1 })",
           "{ find: 'orders', filter: { a: 1 }, comment: 'corvalith-test', maxTimeMS: Long('1500') }",
           "", K::cursor},
          {"db.runCommand({ find: 'orders', maxTimeMS: 10 })",
           "{ find: 'orders', maxTimeMS: 10, comment: 'corvalith-test' }", "", K::reply},
          {"db.orders.insertOne({ _id: 1 })",
           "{ insert: 'orders', documents: [ { _id: 1 } ], comment: 'corvalith-test' }", "",
           K::inserted},
          {"db.orders.createIndex({ a: 1 })",
           "{ createIndexes: 'orders', indexes: [ { name: 'a_1', key: { a: 1 } } ], comment: "
           "'corvalith-test' }",
           "", K::acknowledged},
          {"db.orders.drop()", "{ drop: 'orders' }", "", K::acknowledged},
          {"db.orders.find().explain('executionStats')",
           "{ explain: { find: 'orders' }, verbosity: 'executionStats', comment: 'corvalith-test', "
           "maxTimeMS: Long('1500') }",
           "", K::reply},
          {"db.orders.find().explain(1)", "", ".explain() takes a verbosity such as 'executionStats'."},
          {"db.orders.drop().explain('queryPlanner')", "", "drop() cannot be explained."},
          {"db.orders.insertOne({}).explain()", "", "insertOne() cannot be explained."},
      },
      1500);
  // No limit: no maxTimeMS.
  check({{"db.orders.count()", "{ count: 'orders', comment: 'corvalith-test' }", "", K::value}});
}

// Covers find with its chained calls, aggregate, the counting methods and distinct. Chained calls
// edit the command built so far, so setting something twice replaces the value where it stands:
// limit(5).skip(1).limit(7) leaves limit 7 ahead of skip 1.
TEST(ShellCompile, Reads) {
  // Numbers for limit() must be whole but not integers by type: 2.0 becomes Long('2'), 2.5 is
  // refused, and 1e300 is clamped to the largest 64-bit value, 9223372036854775807. count() after
  // find() turns filter into query, keeps skip and drops sort. In countDocuments the order of the
  // stages carries the meaning: with skip 5 and limit 10, five matches are passed over first and
  // then at most ten are counted. Stages may also be given to aggregate as separate arguments.
  check({
      {"db.orders.find(null, { a: 1 })",
       "{ find: 'orders', projection: { a: 1 }, comment: 'corvalith-test' }", "", K::cursor},
      {"db.orders.find({}, 5)", "", "find(): the projection must be an object."},
      {"db.orders.find().limit(2.0)", "{ find: 'orders', limit: Long('2'), comment: 'corvalith-test' }",
       "", K::cursor},
      {"db.orders.find().limit(2.5)", "", ".limit() needs a whole number."},
      {"db.orders.find().limit('2')", "", ".limit() needs a whole number."},
      {"db.orders.find().limit()", "", ".limit() needs a whole number."},
      {"db.orders.find().limit(1e300)",
       "{ find: 'orders', limit: Long('9223372036854775807'), comment: 'corvalith-test' }", "",
       K::cursor},
      {"db.orders.find().limit(5).skip(1).limit(7)",
       "{ find: 'orders', limit: Long('7'), skip: Long('1'), comment: 'corvalith-test' }", "", K::cursor},
      {"db.orders.findOne({ a: 1 }).limit(5)",
       "{ find: 'orders', filter: { a: 1 }, limit: 1, singleBatch: true, comment: 'corvalith-test' }",
       "", K::first_batch},
      {"db.orders.find({ a: 1 }).sort({ b: 1 }).skip(10).count()",
       "{ count: 'orders', query: { a: 1 }, skip: Long('10'), comment: 'corvalith-test' }", "",
       K::value},
      {"db.orders.find().sort()", "", "sort() needs the sort order."},
      {"db.orders.find().sort('b')", "", "sort(): the sort order must be an object."},
      {"db.orders.find().allowDiskUse(false)",
       "{ find: 'orders', allowDiskUse: true, comment: 'corvalith-test' }", "", K::cursor},
      {"db.orders.find().hint()", "", ".hint() needs a value."},
      {"db.orders.find().hint('a_1')", "{ find: 'orders', hint: 'a_1', comment: 'corvalith-test' }",
       "", K::cursor},
      {"db.orders.find().forEach()", "", ".forEach() is not supported after find()."},
      {"db.orders.find().map()", "", ".map() is not supported after find()."},
      {"db.orders.aggregate({ $match: {} }, { $limit: 5 }, 3)",
       "{ aggregate: 'orders', pipeline: [ { $match: {} }, { $limit: 5 } ], cursor: {}, comment: "
       "'corvalith-test' }",
       "", K::cursor},
      {"db.orders.aggregate([], { cursor: {} })", "", "The option `cursor` is not supported here."},
      {"db.orders.aggregate('x')", "", "aggregate() needs a pipeline: an array of stages."},
      {"db.orders.countDocuments({}, { skip: 5, limit: 10, hint: 'x' })",
       "{ aggregate: 'orders', pipeline: [ { $match: {} }, { $skip: 5 }, { $limit: 10 }, { $group: { "
       "_id: 1, n: { $sum: 1 } } } ], cursor: {}, comment: 'corvalith-test' }",
       "", K::count},
      {"db.orders.distinct(5)", "", "distinct() needs a field name in quotes."},
      {"db.orders.distinct('a', 'x')", "", "distinct(): the filter must be an object."},
      {"db.orders.distinct('a', { b: 1 })",
       "{ distinct: 'orders', key: 'a', query: { b: 1 }, comment: 'corvalith-test' }", "",
       K::distinct_values},
      {"db.orders.estimatedDocumentCount({ a: 1 })", "{ count: 'orders', comment: 'corvalith-test' }",
       "", K::value},
      {"db.orders.Find()", "", "`Find()` is not supported on a collection."},
  });
}

// Covers inserts, updates, deletes and the findOneAnd methods. Successful inserts here bring their
// own _id, since a generated one could not be written into the expected text.
TEST(ShellCompile, Writes) {
  // The update document is checked against the method: updateOne refuses { b: 2 } and {}, which
  // replaceOne would treat as a whole new document, and replaceOne refuses $set. A pipeline array
  // is fine for updateOne alone of the two. The method also beats the options, so updateOne with
  // multi: true still sends multi: false. Options such as upsert and hint go inside the update or
  // delete entry, while let goes on the command itself. A delete's limit is 1 for one document and
  // 0 for no limit.
  check({
      {"db.orders.insertOne({ a: 1, _id: 5 })",
       "{ insert: 'orders', documents: [ { a: 1, _id: 5 } ], comment: 'corvalith-test' }", "",
       K::inserted},
      {"db.orders.insertMany([])", "", "There is nothing to insert."},
      {"db.orders.insertMany([{ a: 1 }, 2])", "", "Every inserted document must be an object."},
      {"db.orders.insertMany({ a: 1 })", "", "insertMany() needs an array of documents."},
      {"db.orders.insertOne([{ a: 1 }])", "", "insertOne() needs a document."},
      {"db.orders.insert([{ _id: 1 }, { _id: 2 }], { ordered: false })",
       "{ insert: 'orders', documents: [ { _id: 1 }, { _id: 2 } ], ordered: false, comment: "
       "'corvalith-test' }",
       "", K::inserted},
      {"db.orders.insert({ _id: 1 }, { w: 1 })", "", "The option `w` is not supported here."},
      {"db.orders.updateOne({ a: 1 }, { b: 2 })", "",
       "updateOne() needs update operators such as { $set: { … } }; use replaceOne() to replace a "
       "document."},
      {"db.orders.updateOne({ a: 1 }, {})", "",
       "updateOne() needs update operators such as { $set: { … } }; use replaceOne() to replace a "
       "document."},
      {"db.orders.replaceOne({ a: 1 }, {})",
       "{ update: 'orders', updates: [ { q: { a: 1 }, u: {}, multi: false } ], comment: "
       "'corvalith-test' }",
       "", K::updated},
      {"db.orders.replaceOne({ a: 1 }, { $set: { b: 1 } })", "",
       "replaceOne() takes a whole document without update operators; use updateOne() for $set."},
      {"db.orders.updateOne({ a: 1 }, [{ $set: { b: 2 } }])",
       "{ update: 'orders', updates: [ { q: { a: 1 }, u: [ { $set: { b: 2 } } ], multi: false } ], "
       "comment: 'corvalith-test' }",
       "", K::updated},
      {"db.orders.replaceOne({ a: 1 }, [])", "", "replaceOne() needs an update document."},
      {"db.orders.updateOne({ a: 1 })", "", "updateOne() needs an update document."},
      {"db.orders.update({}, { $set: { a: 1 } }, { multi: true, upsert: true })",
       "{ update: 'orders', updates: [ { q: {}, u: { $set: { a: 1 } }, multi: true, upsert: true } ], "
       "comment: 'corvalith-test' }",
       "", K::updated},
      {"db.orders.updateOne({}, { $set: { a: 1 } }, { multi: true, upsert: true, let: { x: 1 } })",
       "{ update: 'orders', updates: [ { q: {}, u: { $set: { a: 1 } }, multi: false, upsert: true } ], "
       "let: { x: 1 }, comment: 'corvalith-test' }",
       "", K::updated},
      {"db.orders.updateMany({}, { $set: { a: 1 } }, { w: 1 })", "",
       "The option `w` is not supported here."},
      {"db.orders.deleteOne({ a: 1 })",
       "{ delete: 'orders', deletes: [ { q: { a: 1 }, limit: 1 } ], comment: 'corvalith-test' }", "",
       K::deleted},
      {"db.orders.deleteMany({}, { hint: 'a_1' })",
       "{ delete: 'orders', deletes: [ { q: {}, limit: 0, hint: 'a_1' } ], comment: 'corvalith-test' }",
       "", K::deleted},
      {"db.orders.remove({ a: 1 })",
       "{ delete: 'orders', deletes: [ { q: { a: 1 }, limit: 0 } ], comment: 'corvalith-test' }", "",
       K::deleted},
      {"db.orders.deleteOne()", "", "deleteOne() needs the filter."},
      {"db.orders.deleteOne(1)", "", "deleteOne(): the filter must be an object."},
      {"db.orders.findOneAndUpdate({ a: 1 }, { $inc: { n: 1 } }, { returnDocument: 'after', "
       "projection: { n: 1 } })",
       "{ findAndModify: 'orders', query: { a: 1 }, update: { $inc: { n: 1 } }, new: true, fields: { "
       "n: 1 }, comment: 'corvalith-test' }",
       "", K::found_document},
      {"db.orders.findOneAndUpdate({ a: 1 }, { $inc: { n: 1 } }, { returnDocument: 'before' })",
       "{ findAndModify: 'orders', query: { a: 1 }, update: { $inc: { n: 1 } }, new: false, comment: "
       "'corvalith-test' }",
       "", K::found_document},
      {"db.orders.findOneAndDelete({ a: 1 }, { sort: { b: -1 } })",
       "{ findAndModify: 'orders', query: { a: 1 }, remove: true, sort: { b: -1 }, comment: "
       "'corvalith-test' }",
       "", K::found_document},
      {"db.orders.findOneAndUpdate({ a: 1 }, { n: 1 })", "",
       "findOneAndUpdate() needs update operators such as { $set: { … } }."},
      {"db.orders.findOneAndReplace({ a: 1 }, { $set: { n: 1 } })", "",
       "findOneAndReplace() takes a whole document without update operators."},
      {"db.orders.findOneAndReplace({ a: 1 })", "", "findOneAndReplace() needs an update."},
      {"db.orders.findOneAndDelete({ a: 1 }, { w: 1 })", "", "The option `w` is not supported here."},
  });
}

// One document without an _id and one with: the first gets a new ObjectId ahead of its own fields,
// the second keeps its 5.
TEST(ShellCompile, InsertedDocumentsGetAnIdFirst) {
  auto compiled = compile("db.orders.insertMany([{ a: 1 }, { _id: 5, b: 2 }])");
  ASSERT_TRUE(compiled.has_value());
  // Refers into the compiled command, so `compiled` has to outlive it.
  const auto& docs = *compiled->command.find("documents")->get_if<Array>();
  ASSERT_EQ(docs.size(), 2u);
  const Document& first = *docs[0].get_if<Document>();
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first.fields()[0].name, "_id");
  // Just the type is checked, because the value is new on each run.
  EXPECT_TRUE(first.fields()[0].value.is<ObjectId>());
  EXPECT_EQ(first.fields()[1].name, "a");
  ASSERT_EQ(compiled->shape.inserted_ids.size(), 2u);
  // The id reported to the user must be the very one sent in the document. Generating it twice
  // would pass the type check above and fail here.
  EXPECT_EQ(compiled->shape.inserted_ids[0], first.fields()[0].value);
  // The type is part of the comparison: a plain 5 in the shell text is expected as a 32-bit
  // integer.
  EXPECT_EQ(compiled->shape.inserted_ids[1], Value(std::int32_t{5}));
}

// Covers indexes, validate and renameCollection. An index without a name gets one made by joining
// fields and values with underscores, so { a: 1, b: -1 } gives a_1_b_-1. The values are printed as
// shell text, so a double shows its point: a_1.0.
TEST(ShellCompile, IndexesAndAdministration) {
  // A name in the options is used as it is. dropIndexes() without an argument means '*', but
  // dropIndex() needs a name or key pattern, so that a forgotten argument does not drop more than
  // one index. renameCollection runs on admin and therefore spells out both full names, with the
  // new one in the same database. Its dropTarget is true for a real true; the string 'yes' gives
  // false.
  check({
      {"db.orders.createIndex({ a: 1, b: -1 }, { unique: true })",
       "{ createIndexes: 'orders', indexes: [ { unique: true, name: 'a_1_b_-1', key: { a: 1, b: -1 } } "
       "], comment: 'corvalith-test' }",
       "", K::acknowledged},
      {"db.orders.createIndex({ a: 1 }, { name: 'by_a' })",
       "{ createIndexes: 'orders', indexes: [ { name: 'by_a', key: { a: 1 } } ], comment: "
       "'corvalith-test' }",
       "", K::acknowledged},
      {"db.orders.createIndex({ a: 1.0, t: 'hashed' })",
       "{ createIndexes: 'orders', indexes: [ { name: 'a_1.0_t_hashed', key: { a: 1.0, t: 'hashed' } "
       "} ], comment: 'corvalith-test' }",
       "", K::acknowledged},
      {"db.orders.createIndex()", "", "createIndex() needs the index keys."},
      {"db.orders.createIndexes([{ a: 1 }, { b: 1 }])",
       "{ createIndexes: 'orders', indexes: [ { name: 'a_1', key: { a: 1 } }, { name: 'b_1', key: { "
       "b: 1 } } ], comment: 'corvalith-test' }",
       "", K::acknowledged},
      {"db.orders.createIndexes({ a: 1 })", "", "createIndexes() needs an array of index keys."},
      {"db.orders.createIndexes([{ a: 1 }, 'b'])", "", "Every index key must be an object."},
      {"db.orders.dropIndexes()", "{ dropIndexes: 'orders', index: '*' }", "", K::acknowledged},
      {"db.orders.dropIndex({ a: 1 })", "{ dropIndexes: 'orders', index: { a: 1 } }", "",
       K::acknowledged},
      {"db.orders.dropIndex()", "", "dropIndex() needs an index name or key pattern."},
      {"db.orders.dropIndex(5)", "", "dropIndex() needs an index name or key pattern."},
      {"db.orders.hideIndex('a_1')", "{ collMod: 'orders', index: { name: 'a_1', hidden: true } }",
       "", K::reply},
      {"db.orders.unhideIndex({ a: 1 })",
       "{ collMod: 'orders', index: { keyPattern: { a: 1 }, hidden: false } }", "", K::reply},
      {"db.orders.hideIndex()", "", "hideIndex() needs an index name."},
      {"db.orders.getIndexes()", "{ listIndexes: 'orders', cursor: {} }", "", K::cursor},
      {"db.orders.totalIndexSize()",
       "{ aggregate: 'orders', pipeline: [ { $collStats: { storageStats: {} } } ], cursor: {}, "
       "comment: 'corvalith-test' }",
       "", K::cursor},
      {"db.orders.validate()", "{ validate: 'orders' }", "", K::reply},
      {"db.getSiblingDB('shop').orders.renameCollection('orders2', true)",
       "{ renameCollection: 'shop.orders', to: 'shop.orders2', dropTarget: true }", "",
       K::acknowledged, "admin"},
      {"db.orders.renameCollection('orders2', 'yes')",
       "{ renameCollection: 'app.orders', to: 'app.orders2', dropTarget: false }", "",
       K::acknowledged, "admin"},
      {"db.orders.renameCollection(2)", "", "renameCollection() needs the new name in quotes."},
  });
}

// Checks the classification on compiled commands, not on method names, so runCommand is judged by
// the command inside it: listCollections reads, insert does not.
TEST(ShellCompile, ReadOnlyCommands) {
  // Hides the outer Case inside this test, as neither an expected text nor a shape is needed.
  struct Case {
    const char* text;
    bool read_only;
  };
  // The aggregate rows differ in their stages alone. $out is tried behind another stage and $merge
  // as the sole one, so looking at just the first stage would not pass. An explained find still
  // counts as reading, though its command name is explain.
  for (const Case& c : {Case{"db.orders.find()", true}, Case{"db.orders.aggregate([{ $match: {} }])", true},
                        Case{"db.orders.aggregate([{ $match: {} }, { $out: 'x' }])", false},
                        Case{"db.orders.aggregate([{ $merge: { into: 'x' } }])", false},
                        Case{"db.runCommand({ insert: 'orders', documents: [] })", false},
                        Case{"db.runCommand({ listCollections: 1 })", true}, Case{"db.orders.drop()", false},
                        Case{"db.orders.find().explain()", true}, Case{"db.dropDatabase()", false}}) {
    SCOPED_TRACE(c.text);
    auto compiled = compile(c.text);
    // Without a compiled command there is nothing to classify, so the test ends here.
    ASSERT_TRUE(compiled.has_value());
    EXPECT_EQ(is_read_only_command(compiled->command), c.read_only);
  }
}

}  // namespace
}  // namespace cv::mongodb
