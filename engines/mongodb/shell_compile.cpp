// The command compiler of the shell language: database methods, show,
// explain and tagging, and the collection methods (reads, writes, indexes
// and administration).
#include "engines/mongodb/shell_compile.hpp"

#include <bson/bson.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "engines/mongodb/shell_format.hpp"

namespace cv::mongodb {
namespace {

using Args = std::vector<Value>;
using Names = std::initializer_list<std::string_view>;

// The result converts to the error side of any Result<T>, so helpers with different return types
// can all end in `return fail(...)`. Each refusal made through it is a syntax error raised before
// anything reaches the server.
std::unexpected<AppError> fail(std::string message) {
  return std::unexpected(AppError::syntax(message));
}

bool one_of(std::string_view name, Names names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

ResultShape shape(ShapeKind kind) { return ResultShape{kind, {}, {}, {}}; }
// `field` names the reply field that holds the answer and `label` is the name to show for it.
// count() uses ("n", "count") and getName() uses ("db", "name").
ResultShape value_shape(std::string field, std::string label) {
  return ResultShape{ShapeKind::value, std::move(field), std::move(label), {}};
}

// Copies the database name into the command, so the views passed around during compilation need to
// live only until this returns.
ShellCommand command(std::string_view database, Document cmd, ResultShape s) {
  return ShellCommand{std::move(s), std::string(database), std::move(cmd)};
}

// ---- argument rules shared by the collection methods ----

Result<std::optional<Document>> optional_object_arg(const Args& args, std::size_t position,
                                                    std::string_view method,
                                                    std::string_view what) {
  // Three outcomes have to stay apart: a missing or null argument is a success holding an empty
  // optional, an object is a success holding a copy, and anything else is an error. Callers
  // therefore test the Result first and the optional inside it second. Passing null skips a
  // position, as in find(null, { a: 1 }), which sends a projection but no filter.
  if (position >= args.size() || args[position].is_nullish()) return std::optional<Document>{};
  if (const Document* d = args[position].get_if<Document>()) return std::optional<Document>{*d};
  return fail(std::string(method) + "(): the " + std::string(what) + " must be an object.");
}

// Looks at the first argument only. Null counts as missing, so sort() and sort(null) both end in
// the "needs the" error, while an empty object is accepted. This is why deleteMany() without
// arguments is refused and deleting every document takes an explicit {}.
Result<Document> required_object_arg(const Args& args, std::string_view method,
                                      std::string_view what) {
  auto d = optional_object_arg(args, 0, method, what);
  if (!d) return std::unexpected(std::move(d.error()));
  if (!*d) return fail(std::string(method) + "() needs the " + std::string(what) + ".");
  return std::move(**d);
}

// Accepts either integer type, or a double without a fractional part: 5.0 gives 5, while 2.5, NaN
// and the infinities fail. A number in quotes fails too, as nothing is parsed from text.
Result<std::int64_t> whole_number_arg(const Args& args, std::string_view name) {
  if (!args.empty()) {
    if (auto* i = args[0].get_if<std::int32_t>()) return *i;
    if (auto* l = args[0].get_if<std::int64_t>()) return *l;
    if (auto* d = args[0].get_if<double>(); d && std::isfinite(*d) && std::trunc(*d) == *d) {
      // As a double this literal rounds up to 2^63, one more than an int64 can hold, and casting
      // such a value would be undefined behaviour. The test has to be >= so that 2^63 itself is
      // clamped as well.
      if (*d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
      if (*d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(*d);
    }
  }
  return fail("." + std::string(name) + "() needs a whole number.");
}

// Copies options under their own names, so `allowed` must list only names the server knows at the
// level of `cmd`. The list also keeps options from touching fields the compiler builds itself,
// such as `pipeline`. On an unknown name the function stops with earlier options already copied,
// so a caller has to drop `cmd` when this fails.
Result<void> copy_allowed_options(Document& cmd, const std::optional<Document>& options,
                                  Names allowed) {
  if (!options) return {};
  for (const Field& f : *options) {
    if (!one_of(f.name, allowed)) return fail("The option `" + f.name + "` is not supported here.");
    cmd.set(f.name, f.value);
  }
  return {};
}

// Only the first field decides. { $set: { a: 1 } } has operators, { a: 1 } has none, and neither
// has {}. An empty document is therefore refused by updateOne() but accepted by replaceOne().
bool has_operators(const Document& d) { return !d.empty() && d.fields().front().name.starts_with('$'); }

// A null context makes libbson use its default one. The 12 bytes copied are the full length of an
// ObjectId.
Value new_object_id() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  ObjectId id;
  std::memcpy(id.bytes.data(), oid.bytes, 12);
  return id;
}

// ---- reads ----

Result<ShellCommand> compile_find(const CallStatement& st, std::string_view coll,
                                  std::string_view database) {
  // Arguments and chained calls are gathered into one find command first. Only after the whole
  // chain is read is it turned into a count, a findOne or a plain cursor, so the order of calls in
  // the chain does not change which of these comes out.
  const std::string& method = st.method.name;
  Document find = doc1("find", std::string(coll));
  auto filter = optional_object_arg(st.method.args, 0, method, "filter");
  if (!filter) return std::unexpected(std::move(filter.error()));
  if (*filter) find.append("filter", std::move(**filter));
  auto projection = optional_object_arg(st.method.args, 1, method, "projection");
  if (!projection) return std::unexpected(std::move(projection.error()));
  if (*projection) find.append("projection", std::move(**projection));

  bool count_mode = false;
  for (const ShellCall& mod : st.chain) {
    const std::string& name = mod.name;
    if (name == "sort") {
      auto d = required_object_arg(mod.args, "sort", "sort order");
      if (!d) return std::unexpected(std::move(d.error()));
      // Chained calls write with set() where the arguments above used append(), since a field may
      // already be present, for example a projection given both as the second argument and through
      // .projection().
      find.set("sort", std::move(*d));
    } else if (name == "project" || name == "projection") {
      auto d = required_object_arg(mod.args, name, "projection");
      if (!d) return std::unexpected(std::move(d.error()));
      find.set("projection", std::move(*d));
    } else if (one_of(name, {"skip", "limit", "batchSize", "maxTimeMS"})) {
      auto n = whole_number_arg(mod.args, name);
      if (!n) return std::unexpected(std::move(n.error()));
      find.set(name, *n);
    } else if (one_of(name, {"hint", "comment", "collation", "min", "max"})) {
      if (mod.args.empty()) return fail("." + name + "() needs a value.");
      find.set(name, mod.args[0]);
    } else if (name == "allowDiskUse") {
      find.set("allowDiskUse", true);
    } else if (one_of(name, {"count", "size", "itcount"})) {
      // Only noted here, because skip() or limit() may still follow in the chain and must reach
      // the count command too.
      count_mode = true;
    } else if (!one_of(name, {"pretty", "toArray", "explain"})) {
      // pretty and toArray pass without changing the command. explain passes as well, because
      // apply_explain() looks for it in the chain once the command is complete.
      return fail("." + name + "() is not supported after find().");
    }
  }
  if (count_mode) {
    // The count command calls its filter `query`; skip, limit and hint keep their names. find({ a:
    // 1 }).limit(10).count() on orders becomes { count: "orders", query: { a: 1 }, limit: 10 }.
    Document count = doc1("count", std::string(coll));
    if (const Value* f = find.find("filter")) count.append("query", *f);
    for (std::string_view field : {"skip", "limit", "hint"}) {
      if (const Value* v = find.find(field)) count.append(std::string(field), *v);
    }
    return command(database, std::move(count), value_shape("n", "count"));
  }
  if (method == "findOne") {
    // Set after the chain has been read, so findOne() asks for one document whatever limit was
    // chained. singleBatch makes the server close the cursor after the first batch, which fits a
    // shape that reads that batch alone.
    find.set("limit", std::int32_t{1});
    find.set("singleBatch", true);
    return command(database, std::move(find), shape(ShapeKind::first_batch));
  }
  return command(database, std::move(find), shape(ShapeKind::cursor));
}

// Handles the counting methods, distinct and aggregate. The last part runs for any name not
// matched before it, so it relies on compile_collection_method() passing in no other method.
Result<ShellCommand> compile_read(const CallStatement& st, std::string_view coll,
                                  std::string_view database) {
  const std::string& method = st.method.name;
  const Args& args = st.method.args;
  if (method == "count" || method == "estimatedDocumentCount") {
    Document count = doc1("count", std::string(coll));
    // estimatedDocumentCount() sends no query, which lets the server answer from collection
    // metadata instead of scanning documents.
    if (method == "count") {
      auto filter = optional_object_arg(args, 0, method, "filter");
      if (!filter) return std::unexpected(std::move(filter.error()));
      if (*filter) count.append("query", std::move(**filter));
    }
    return command(database, std::move(count), value_shape("n", "count"));
  }
  if (method == "countDocuments") {
    auto filter = optional_object_arg(args, 0, method, "filter");
    if (!filter) return std::unexpected(std::move(filter.error()));
    auto options = optional_object_arg(args, 1, method, "options");
    if (!options) return std::unexpected(std::move(options.error()));
    // countDocuments() counts by aggregation. With { a: 1 } and { skip: 5, limit: 10 } the stages
    // are $match { a: 1 }, $skip 5, $limit 10, then a $group adding 1 per document into `n`. The
    // loop goes over the fixed names rather than the options, so skip precedes limit however the
    // user wrote them; the other order would count a different set.
    Array pipeline{doc1("$match", filter->value_or(Document{}))};
    for (std::string_view name : {"skip", "limit"}) {
      if (*options) {
        if (const Value* v = (*options)->find(name)) pipeline.push_back(doc1("$" + std::string(name), *v));
      }
    }
    // The constant _id puts all documents into one group. When nothing matches, $group emits no
    // document at all, so the reply has an empty batch and not one with n: 0.
    Document group = doc1("_id", std::int32_t{1});
    group.append("n", doc1("$sum", std::int32_t{1}));
    pipeline.push_back(doc1("$group", std::move(group)));
    Document cmd = doc1("aggregate", std::string(coll));
    cmd.append("pipeline", std::move(pipeline));
    cmd.append("cursor", Document{});
    return command(database, std::move(cmd), shape(ShapeKind::count));
  }
  if (method == "distinct") {
    if (args.empty() || !args[0].is<std::string>()) {
      return fail("distinct() needs a field name in quotes.");
    }
    Document cmd = doc1("distinct", std::string(coll));
    cmd.append("key", args[0]);
    auto filter = optional_object_arg(args, 1, method, "filter");
    if (!filter) return std::unexpected(std::move(filter.error()));
    if (*filter) cmd.append("query", std::move(**filter));
    return command(database, std::move(cmd), shape(ShapeKind::distinct_values));
  }
  // aggregate
  Array pipeline;
  std::optional<Document> options;
  // Two call forms are accepted: an array of stages with options after it, or the stages as
  // separate arguments. In the second form each object up to the first argument of another type is
  // a stage, so options can be given only with the array. aggregate() with no arguments sends an
  // empty pipeline, which returns the documents unchanged.
  if (!args.empty() && args[0].is<Array>()) {
    pipeline = *args[0].get_if<Array>();
    auto o = optional_object_arg(args, 1, method, "options");
    if (!o) return std::unexpected(std::move(o.error()));
    options = std::move(*o);
  } else if (!args.empty() && args[0].is<Document>()) {
    for (const Value& stage : args) {
      if (!stage.is<Document>()) break;
      pipeline.push_back(stage);
    }
  } else if (!args.empty()) {
    return fail("aggregate() needs a pipeline: an array of stages.");
  }
  Document cmd = doc1("aggregate", std::string(coll));
  cmd.append("pipeline", std::move(pipeline));
  // The server refuses an aggregate without a `cursor` field unless it is an explain; the empty
  // document asks for the default batch size.
  cmd.append("cursor", Document{});
  CV_TRY(copy_allowed_options(cmd, options,
                              {"allowDiskUse", "collation", "hint", "let", "maxTimeMS", "comment",
                               "bypassDocumentValidation"}));
  return command(database, std::move(cmd), shape(ShapeKind::cursor));
}

// ---- writes ----

Result<ShellCommand> compile_insert(const CallStatement& st, std::string_view coll,
                                    std::string_view database) {
  // The documents are copied out of the statement, completed with an _id where needed, and sent in
  // their original order. insertOne() takes just an object, insertMany() just an array, and
  // insert() either.
  const std::string& method = st.method.name;
  const Args& args = st.method.args;
  const std::string needs = method == "insertMany" ? "an array of documents" : "a document";
  std::vector<Document> docs;
  if (!args.empty() && args[0].is<Array>() && method != "insertOne") {
    for (const Value& item : *args[0].get_if<Array>()) {
      const Document* d = item.get_if<Document>();
      if (!d) return fail("Every inserted document must be an object.");
      docs.push_back(*d);
    }
    // The server does not accept an insert with no documents, so an empty array is answered here.
    if (docs.empty()) return fail("There is nothing to insert.");
  } else if (!args.empty() && args[0].is<Document>() && method != "insertMany") {
    docs.push_back(*args[0].get_if<Document>());
  } else {
    return fail(method + "() needs " + needs + ".");
  }
  ResultShape s = shape(ShapeKind::inserted);
  Array documents;
  for (Document& d : docs) {
    // The insert reply carries a count but no ids, so a missing _id is made here to be able to
    // report it. It goes in front of the other fields: { a: 1 } is sent as { _id: ObjectId(…), a:
    // 1 }. An _id the user supplied is kept, whatever its type.
    if (!d.contains("_id")) {
      Document with_id = doc1("_id", new_object_id());
      for (Field& f : d.fields()) with_id.append(std::move(f.name), std::move(f.value));
      d = std::move(with_id);
    }
    // The id has to be read before `d` is moved on the next line. inserted_ids stays parallel to
    // `documents`, entry i belonging to document i.
    s.inserted_ids.push_back(*d.find("_id"));
    documents.push_back(std::move(d));
  }
  Document cmd = doc1("insert", std::string(coll));
  cmd.append("documents", std::move(documents));
  auto options = optional_object_arg(args, 1, method, "options");
  if (!options) return std::unexpected(std::move(options.error()));
  CV_TRY(copy_allowed_options(cmd, *options, {"ordered", "bypassDocumentValidation", "writeConcern"}));
  return command(database, std::move(cmd), std::move(s));
}

// Builds an update command with a single statement. The method name decides what the second
// argument may be: replaceOne() takes a whole document, the others take operators or a pipeline
// array. Checking here keeps updateOne(filter, { a: 1 }) from being sent as a replacement.
Result<ShellCommand> compile_update(const CallStatement& st, std::string_view coll,
                                    std::string_view database) {
  const std::string& method = st.method.name;
  const Args& args = st.method.args;
  auto filter = required_object_arg(args, method, "filter");
  if (!filter) return std::unexpected(std::move(filter.error()));
  const std::string needs_update = method + "() needs an update document.";
  if (args.size() < 2) return fail(needs_update);
  const Value& update = args[1];
  if (update.is<Array>()) {
    if (method == "replaceOne") return fail(needs_update);
  } else if (const Document* d = update.get_if<Document>()) {
    const bool operators = has_operators(*d);
    if (method == "replaceOne" && operators) {
      return fail(
          "replaceOne() takes a whole document without update operators; use updateOne() for "
          "$set.");
    }
    if (method != "replaceOne" && !operators) {
      return fail(method +
                  "() needs update operators such as { $set: { … } }; use replaceOne() to replace "
                  "a document.");
    }
  } else {
    return fail(needs_update);
  }
  auto options = optional_object_arg(args, 2, method, "options");
  if (!options) return std::unexpected(std::move(options.error()));
  // updateMany() always touches every match, and updateOne() and replaceOne() only one. Just the
  // older update() lets its `multi` option decide, and only when that is a boolean; otherwise it
  // stays false.
  bool multi = method == "updateMany";
  if (method == "update" && *options) {
    if (const Value* m = (*options)->find("multi"); m && m->is<bool>()) multi = *m->get_if<bool>();
  }
  Document statement = doc1("q", std::move(*filter));
  statement.append("u", update);
  statement.append("multi", multi);
  std::optional<Value> let;
  if (*options) {
    // Options belong at two levels, so copy_allowed_options() does not fit here: most go into the
    // statement, while `let` is held back for the command. `multi` is passed over because its
    // value was settled above, and any other name fails rather than being dropped unnoticed.
    for (const Field& f : **options) {
      if (one_of(f.name, {"hint", "upsert", "collation", "arrayFilters"})) {
        statement.set(f.name, f.value);
      } else if (f.name == "let") {
        let = f.value;
      } else if (f.name != "multi") {
        return fail("The option `" + f.name + "` is not supported here.");
      }
    }
  }
  Document cmd = doc1("update", std::string(coll));
  cmd.append("updates", Array{std::move(statement)});
  // The server reads let only beside the statements.
  if (let) cmd.append("let", std::move(*let));
  return command(database, std::move(cmd), shape(ShapeKind::updated));
}

// The filter must be given, even if it is {}. Options go into the statement and not the command,
// because hint and collation belong to each delete statement.
Result<ShellCommand> compile_delete(const CallStatement& st, std::string_view coll,
                                    std::string_view database) {
  const std::string& method = st.method.name;
  auto filter = required_object_arg(st.method.args, method, "filter");
  if (!filter) return std::unexpected(std::move(filter.error()));
  auto options = optional_object_arg(st.method.args, 1, method, "options");
  if (!options) return std::unexpected(std::move(options.error()));
  Document statement = doc1("q", std::move(*filter));
  // The server takes 1 for the first match and 0 for all matches, so remove() deletes everything
  // that matches, just as deleteMany() does.
  statement.append("limit", std::int32_t{method == "deleteOne" ? 1 : 0});
  CV_TRY(copy_allowed_options(statement, *options, {"hint", "collation"}));
  Document cmd = doc1("delete", std::string(coll));
  cmd.append("deletes", Array{std::move(statement)});
  return command(database, std::move(cmd), shape(ShapeKind::deleted));
}

// Serves the three findOneAnd… methods with one server command. A delete sends `remove` and has
// its options second; the other two send `update` and have their options third, which `options_at`
// keeps track of.
Result<ShellCommand> compile_find_and_modify(const CallStatement& st, std::string_view coll,
                                             std::string_view database) {
  const std::string& method = st.method.name;
  const Args& args = st.method.args;
  Document cmd = doc1("findAndModify", std::string(coll));
  auto filter = required_object_arg(args, method, "filter");
  if (!filter) return std::unexpected(std::move(filter.error()));
  cmd.append("query", std::move(*filter));
  std::size_t options_at = 1;
  if (method == "findOneAndDelete") {
    cmd.append("remove", true);
  } else {
    if (args.size() < 2) return fail(method + "() needs an update.");
    // Only an object can be tested for operators. An update in another form, such as a pipeline
    // array, goes on as given and is judged by the server.
    if (const Document* d = args[1].get_if<Document>()) {
      const bool operators = has_operators(*d);
      if (method == "findOneAndUpdate" && !operators) {
        return fail("findOneAndUpdate() needs update operators such as { $set: { … } }.");
      }
      if (method == "findOneAndReplace" && operators) {
        return fail("findOneAndReplace() takes a whole document without update operators.");
      }
    }
    cmd.append("update", args[1]);
    options_at = 2;
  }
  auto options = optional_object_arg(args, options_at, method, "options");
  if (!options) return std::unexpected(std::move(options.error()));
  if (*options) {
    for (const Field& f : **options) {
      if (one_of(f.name, {"let", "sort", "hint", "upsert", "collation", "arrayFilters",
                          "bypassDocumentValidation"})) {
        cmd.set(f.name, f.value);
      } else if (f.name == "projection") {
        // findAndModify uses older names than the shell methods: projection is `fields`, and the
        // choice of the returned version is the boolean `new`. returnDocument: 'after' gives new:
        // true, and any other value gives false, the state before the change.
        cmd.set("fields", f.value);
      } else if (f.name == "returnDocument") {
        const auto* s = f.value.get_if<std::string>();
        cmd.set("new", s && *s == "after");
      } else if (f.name == "returnNewDocument") {
        cmd.set("new", f.value);
      } else {
        return fail("The option `" + f.name + "` is not supported here.");
      }
    }
  }
  return command(database, std::move(cmd), shape(ShapeKind::found_document));
}

// ---- indexes and administration ----

std::string index_value_text(const Value& v) {
  // Makes the value part of a default index name. A string goes in without quotes, so { loc:
  // '2dsphere' } leads to loc_2dsphere and not a name with quotation marks in it.
  if (auto* s = v.get_if<std::string>()) return *s;
  if (auto* i = v.get_if<std::int32_t>()) return std::to_string(*i);
  if (auto* l = v.get_if<std::int64_t>()) return std::to_string(*l);
  if (auto* d = v.get_if<double>()) return format_shell_double(*d);
  return shell_text(v);
}

// The server requires a name for each index, so one is derived from the keys when the options
// bring none: { a: 1, b: -1 } becomes a_1_b_-1. The order of the keys matters, in the name as in
// the index. `key` is set last so that the pattern from the arguments stands even if the options
// hold a field of that name.
Document build_index_spec(const Document& keys, const std::optional<Document>& options) {
  Document spec = options.value_or(Document{});
  if (!spec.contains("name")) {
    std::string name;
    for (const Field& f : keys) {
      if (!name.empty()) name += '_';
      name += f.name + "_" + index_value_text(f.value);
    }
    spec.append("name", std::move(name));
  }
  spec.set("key", keys);
  return spec;
}

// Each method returns from its own branch, and whatever is left at the end is treated as
// renameCollection. A new administration method needs a branch above that point as well as an
// entry in compile_collection_method().
Result<ShellCommand> compile_admin(const CallStatement& st, std::string_view coll,
                                   std::string_view database) {
  const std::string& method = st.method.name;
  const Args& args = st.method.args;
  const std::string c(coll);
  if (method == "createIndex") {
    auto keys = required_object_arg(args, method, "index keys");
    if (!keys) return std::unexpected(std::move(keys.error()));
    auto options = optional_object_arg(args, 1, method, "options");
    if (!options) return std::unexpected(std::move(options.error()));
    Document cmd = doc1("createIndexes", c);
    cmd.append("indexes", Array{build_index_spec(*keys, *options)});
    return command(database, std::move(cmd), shape(ShapeKind::acknowledged));
  }
  if (method == "createIndexes") {
    if (args.empty() || !args[0].is<Array>()) {
      return fail("createIndexes() needs an array of index keys.");
    }
    auto options = optional_object_arg(args, 1, method, "options");
    if (!options) return std::unexpected(std::move(options.error()));
    Array specs;
    for (const Value& key : *args[0].get_if<Array>()) {
      const Document* k = key.get_if<Document>();
      if (!k) return fail("Every index key must be an object.");
      // The one options object applies to every index in the call, but the default name is worked
      // out for each from its own keys.
      specs.push_back(build_index_spec(*k, *options));
    }
    Document cmd = doc1("createIndexes", c);
    cmd.append("indexes", std::move(specs));
    return command(database, std::move(cmd), shape(ShapeKind::acknowledged));
  }
  if (method == "dropIndex" || method == "dropIndexes") {
    // "*" tells the server to drop all indexes except the one on _id. Only dropIndexes() without
    // arguments gets there by default; dropIndex() insists on an argument, so leaving it out
    // cannot clear the collection's indexes.
    Value index = std::string("*");
    if (!args.empty()) {
      if (!(args[0].is<std::string>() || args[0].is<Document>() || args[0].is<Array>())) {
        return fail(method + "() needs an index name or key pattern.");
      }
      index = args[0];
    } else if (method == "dropIndex") {
      return fail(method + "() needs an index name or key pattern.");
    }
    Document cmd = doc1("dropIndexes", c);
    cmd.append("index", std::move(index));
    return command(database, std::move(cmd), shape(ShapeKind::acknowledged));
  }
  if (method == "hideIndex" || method == "unhideIndex") {
    if (args.empty()) return fail(method + "() needs an index name.");
    // collMod finds the index by `name` or by `keyPattern`, so the type of the argument picks the
    // field. Hiding and unhiding differ only in the value of `hidden`.
    Document index = doc1(args[0].is<std::string>() ? "name" : "keyPattern", args[0]);
    index.append("hidden", method == "hideIndex");
    Document cmd = doc1("collMod", c);
    cmd.append("index", std::move(index));
    return command(database, std::move(cmd), shape(ShapeKind::reply));
  }
  if (one_of(method, {"getIndexes", "indexes", "getIndexKeys"})) {
    Document cmd = doc1("listIndexes", c);
    cmd.append("cursor", Document{});
    return command(database, std::move(cmd), shape(ShapeKind::cursor));
  }
  if (one_of(method, {"stats", "dataSize", "storageSize", "totalIndexSize"})) {
    Document cmd = doc1("aggregate", c);
    // $collStats has to be the first stage of a pipeline. All four size methods compile to this
    // same command.
    cmd.append("pipeline", Array{doc1("$collStats", doc1("storageStats", Document{}))});
    cmd.append("cursor", Document{});
    return command(database, std::move(cmd), shape(ShapeKind::cursor));
  }
  if (method == "validate") return command(database, doc1("validate", c), shape(ShapeKind::reply));
  if (method == "drop") return command(database, doc1("drop", c), shape(ShapeKind::acknowledged));
  // renameCollection
  if (args.empty() || !args[0].is<std::string>()) {
    return fail("renameCollection() needs the new name in quotes.");
  }
  const std::string db(database);
  // The server takes this command only on admin and wants full namespaces. Renaming orders to old
  // in shop sends renameCollection: "shop.orders" and to: "shop.old", so the collection stays in
  // its database. dropTarget is true only for a literal true as second argument; a value such as 1
  // leaves it false.
  Document cmd = doc1("renameCollection", db + "." + c);
  cmd.append("to", db + "." + *args[0].get_if<std::string>());
  cmd.append("dropTarget", args.size() > 1 && args[1].is<bool>() && *args[1].get_if<bool>());
  return command("admin", std::move(cmd), shape(ShapeKind::acknowledged));
}

// ---- database methods ----

Result<ShellCommand> compile_db_call(const CallStatement& st, std::string_view database) {
  const std::string& m = st.method.name;
  const Args& args = st.method.args;
  // A method that needs nothing but a command name with the value 1. Those with arguments, another
  // database or a special shape have their own branches below.
  struct Simple {
    std::string_view method;
    std::string_view command;
    ShapeKind kind;
  };
  static constexpr Simple kSimple[] = {
      {"stats", "dbStats", ShapeKind::reply},           {"hello", "hello", ShapeKind::reply},
      {"isMaster", "isMaster", ShapeKind::reply},       {"hostInfo", "hostInfo", ShapeKind::reply},
      {"getUsers", "usersInfo", ShapeKind::reply},      {"getRoles", "rolesInfo", ShapeKind::reply},
      {"serverStatus", "serverStatus", ShapeKind::reply},
      {"dropDatabase", "dropDatabase", ShapeKind::acknowledged},
  };
  for (const Simple& s : kSimple) {
    if (m == s.method) return command(database, doc1(s.command, std::int32_t{1}), shape(s.kind));
  }
  if (m == "currentOp") return command("admin", doc1("currentOp", std::int32_t{1}), shape(ShapeKind::reply));
  if (m == "version") {
    return command(database, doc1("buildInfo", std::int32_t{1}), value_shape("version", "version"));
  }
  if (m == "getName") {
    // The name is taken from the reply: dbStats returns the database's name in its `db` field.
    Document cmd = doc1("dbStats", std::int32_t{1});
    cmd.append("scale", std::int32_t{1});
    return command(database, std::move(cmd), value_shape("db", "name"));
  }
  if (m == "getCollectionNames") {
    Document cmd = doc1("listCollections", std::int32_t{1});
    cmd.append("nameOnly", true);
    // Together with nameOnly this lets a user who may not list all collections still see those
    // they have rights on.
    cmd.append("authorizedCollections", true);
    return command(database, std::move(cmd), shape(ShapeKind::cursor));
  }
  if (m == "getCollectionInfos" || m == "listCollections") {
    Document cmd = doc1("listCollections", std::int32_t{1});
    cmd.append("authorizedCollections", true);
    auto filter = optional_object_arg(args, 0, m, "filter");
    if (!filter) return std::unexpected(std::move(filter.error()));
    if (*filter) cmd.append("filter", std::move(**filter));
    return command(database, std::move(cmd), shape(ShapeKind::cursor));
  }
  if (m == "runCommand" || m == "adminCommand") {
    Document cmd;
    if (!args.empty() && args[0].is<std::string>()) {
      // A bare name is short for the command with value 1: runCommand("ping") sends { ping: 1 }.
      // An object is sent with its fields in the order written, which matters because the server
      // reads the command name from the first one.
      cmd = doc1(*args[0].get_if<std::string>(), std::int32_t{1});
    } else if (!args.empty() && args[0].is<Document>() && !args[0].get_if<Document>()->empty()) {
      cmd = *args[0].get_if<Document>();
    } else {
      return fail(m + "() needs a command such as { ping: 1 }.");
    }
    // A command with a `cursor` field, such as an aggregate, is answered with a cursor, so its
    // first batch is shown. Other replies are shown as they come.
    const ShapeKind kind = cmd.contains("cursor") ? ShapeKind::first_batch : ShapeKind::reply;
    return command(m == "adminCommand" ? std::string_view("admin") : database, std::move(cmd),
                   shape(kind));
  }
  // Unlike copy_allowed_options() this checks no names, so an option that `create` does not know
  // is turned down by the server. `at` is the position of the options: 1 for createCollection(), 3
  // for createView().
  auto add_options = [&](Document& cmd, std::size_t at) -> Result<void> {
    auto options = optional_object_arg(args, at, m, "options");
    if (!options) return std::unexpected(std::move(options.error()));
    if (*options) {
      for (const Field& f : **options) cmd.set(f.name, f.value);
    }
    return {};
  };
  if (m == "createCollection") {
    if (args.empty() || !args[0].is<std::string>()) return fail("createCollection() needs a name in quotes.");
    Document cmd = doc1("create", args[0]);
    CV_TRY(add_options(cmd, 1));
    return command(database, std::move(cmd), shape(ShapeKind::acknowledged));
  }
  if (m == "createView") {
    if (args.size() < 2 || !args[0].is<std::string>() || !args[1].is<std::string>()) {
      return fail("createView() needs a name, a source collection and a pipeline.");
    }
    Value pipeline = Array{};
    if (args.size() > 2) {
      if (!args[2].is<Array>()) return fail("createView(): the pipeline must be an array.");
      pipeline = args[2];
    }
    Document cmd = doc1("create", args[0]);
    cmd.append("viewOn", args[1]);
    cmd.append("pipeline", std::move(pipeline));
    CV_TRY(add_options(cmd, 3));
    return command(database, std::move(cmd), shape(ShapeKind::acknowledged));
  }
  return fail("`db." + m + "()` is not supported. Name a collection, e.g. db.orders.find().");
}

// Wraps a finished command if the chain holds an explain, and otherwise leaves it alone. It needs
// the complete command because explain nests it whole: find().limit(5).explain() becomes {
// explain: { find: …, limit: 5 }, verbosity: "queryPlanner" }. The shape changes too, since the
// reply is now a plan and no longer a cursor, a count or a write result.
Result<void> apply_explain(ShellCommand& compiled, const CallStatement& st) {
  auto it = std::find_if(st.chain.begin(), st.chain.end(),
                         [](const ShellCall& c) { return c.name == "explain"; });
  if (it == st.chain.end()) return {};
  if (!is_explainable_command(compiled.command)) return fail(st.method.name + "() cannot be explained.");
  std::string verbosity = "queryPlanner";
  if (!it->args.empty()) {
    if (auto* s = it->args[0].get_if<std::string>()) {
      verbosity = *s;
    } else if (auto* b = it->args[0].get_if<bool>()) {
      // Booleans are the shell's older spelling of the verbosity.
      verbosity = *b ? "allPlansExecution" : "queryPlanner";
    } else {
      return fail(".explain() takes a verbosity such as 'executionStats'.");
    }
  }
  Document wrapped = doc1("explain", std::move(compiled.command));
  wrapped.append("verbosity", std::move(verbosity));
  compiled.command = std::move(wrapped);
  compiled.shape = shape(ShapeKind::reply);
  return {};
}

// Adds the tag and the default time limit only to commands listed as taking them, and never over a
// value already present, so .comment() and .maxTimeMS() win. Plain writes and createIndexes get
// the tag but no time limit; findAndModify gets both. Commands passed to runCommand() go through
// here too. A limit of 0 adds no field.
void apply_tags(Document& cmd, std::string_view tag, bool apply_time_limit, std::uint64_t limit_ms) {
  const std::string name(command_name(cmd));  // a copy: appending moves the fields
  if (one_of(name, {"find", "count", "insert", "update", "delete", "explain", "distinct",
                    "aggregate", "findAndModify", "createIndexes"}) &&
      !cmd.contains("comment")) {
    cmd.append("comment", std::string(tag));
  }
  if (apply_time_limit && limit_ms != 0 &&
      one_of(name, {"find", "count", "explain", "distinct", "aggregate", "findAndModify"}) &&
      !cmd.contains("maxTimeMS")) {
    // maxTimeMS is sent as a signed 64-bit number, so a larger unsigned limit is capped first; a
    // plain cast could make it negative.
    cmd.append("maxTimeMS", static_cast<std::int64_t>(
                                std::min<std::uint64_t>(limit_ms, 9223372036854775807ull)));
  }
}

}  // namespace

// The first field names the command, which is why the builders start from doc1() and append the
// rest. The view points into the document and must not be used after its fields change. An empty
// document gives an empty name, which matches no command.
std::string_view command_name(const Document& command) {
  return command.empty() ? std::string_view() : std::string_view(command.fields().front().name);
}

// Works from a list of reading commands, so an unknown name counts as writing. Names are compared
// exactly, hence both spellings of isMaster. An aggregate is judged by its stages: [{ $match: … },
// { $out: "x" }] writes, and a missing pipeline does not. An explain counts as reading whatever it
// wraps.
bool is_read_only_command(const Document& command) {
  const std::string_view name = command_name(command);
  if (name == "aggregate") {
    const Value* pipeline = command.find("pipeline");
    const Array* stages = pipeline ? pipeline->get_if<Array>() : nullptr;
    return !stages || std::none_of(stages->begin(), stages->end(), [](const Value& stage) {
      const Document* d = stage.get_if<Document>();
      return d && (d->contains("$out") || d->contains("$merge"));
    });
  }
  return one_of(name, {"find", "count", "distinct", "listCollections", "listIndexes", "listDatabases",
                       "dbStats", "collStats", "explain", "buildInfo", "hello", "isMaster", "ismaster",
                       "serverStatus", "hostInfo", "connectionStatus", "usersInfo", "rolesInfo",
                       "currentOp", "ping", "getParameter", "validate"});
}

// apply_explain() asks this about the unwrapped command. An insert or an administrative command is
// not in the list, so explaining one fails with a message and is never sent.
bool is_explainable_command(const Document& command) {
  return one_of(command_name(command),
                {"find", "count", "update", "delete", "distinct", "aggregate", "findAndModify"});
}

// Sorts methods into families, each compiled by one function. compile_read() and compile_admin()
// treat their last method as the remaining case, so a name added to one of these lists without a
// branch of its own there would compile as aggregate or renameCollection.
Result<ShellCommand> compile_collection_method(const CallStatement& st, std::string_view coll,
                                               std::string_view database) {
  const std::string& m = st.method.name;
  if (m == "find" || m == "findOne") return compile_find(st, coll, database);
  if (one_of(m, {"count", "estimatedDocumentCount", "countDocuments", "distinct", "aggregate"})) {
    return compile_read(st, coll, database);
  }
  if (one_of(m, {"insert", "insertOne", "insertMany"})) return compile_insert(st, coll, database);
  if (one_of(m, {"update", "updateOne", "updateMany", "replaceOne"})) {
    return compile_update(st, coll, database);
  }
  if (one_of(m, {"remove", "deleteOne", "deleteMany"})) return compile_delete(st, coll, database);
  if (one_of(m, {"findOneAndUpdate", "findOneAndReplace", "findOneAndDelete"})) {
    return compile_find_and_modify(st, coll, database);
  }
  if (one_of(m, {"createIndex", "createIndexes", "dropIndex", "dropIndexes", "hideIndex",
                 "unhideIndex", "getIndexes", "indexes", "getIndexKeys", "stats", "dataSize",
                 "storageSize", "totalIndexSize", "validate", "drop", "renameCollection"})) {
    return compile_admin(st, coll, database);
  }
  return fail("`" + m + "()` is not supported on a collection.");
}

// A database named in the statement takes precedence over the current one. The order of the steps
// counts: explain wraps the command first, so that the tag and time limit then land on the outer
// explain command instead of inside the one being explained. An error from either of the first two
// steps returns before any tagging.
Result<ShellCommand> compile_db_method(const CallStatement& st, std::string_view current_database,
                                       std::string_view comment_tag, bool apply_time_limit,
                                       std::uint64_t time_limit_ms) {
  const std::string_view database = st.database ? std::string_view(*st.database) : current_database;
  auto compiled = st.collection ? compile_collection_method(st, *st.collection, database)
                                : compile_db_call(st, database);
  if (!compiled) return compiled;
  CV_TRY(apply_explain(*compiled, st));
  apply_tags(compiled->command, comment_tag, apply_time_limit, time_limit_ms);
  return compiled;
}

// Any word but "dbs" lists collections, so the caller has to reject unknown words beforehand.
// These commands do not pass through apply_tags() and carry neither tag nor time limit.
ShellCommand compile_show_statement(std::string_view what, std::string_view current_database) {
  if (what == "dbs") {
    Document cmd = doc1("listDatabases", std::int32_t{1});
    // With false the server reports the size of each database along with its name.
    cmd.append("nameOnly", false);
    return command("admin", std::move(cmd), shape(ShapeKind::databases));
  }
  Document cmd = doc1("listCollections", std::int32_t{1});
  cmd.append("nameOnly", true);
  cmd.append("authorizedCollections", true);
  return command(current_database, std::move(cmd), shape(ShapeKind::cursor));
}

}  // namespace cv::mongodb
