// The catalog details of a MongoDB session: the structure of a collection
// or view (fields inferred from a sample of its documents), the shell
// statements that recreate it, views and their sources, a database's model
// and the estimated count. Every access is a catalog command on a client of
// its own, outside the editor's transaction.
#include <algorithm>
#include <future>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/redact.hpp"
#include "engines/mongodb/catalog.hpp"
#include "engines/mongodb/result_tables.hpp"
#include "engines/mongodb/checked_stream.hpp"
#include "engines/mongodb/session.hpp"
#include "engines/mongodb/shell_format.hpp"

namespace cv::mongodb {
namespace {

// Builds tree nodes, table structures, model tables and shell text from the replies of a few
// catalog commands. The free functions mostly send one command each and hand back its documents or
// one value; the Session methods take a call_bound() first, then combine those answers into a
// record. Whether an object shows as a view is read from its listCollections entry rather than
// from the caller's reference. Work over many collections or databases runs in groups of up to
// sixteen threads, and each group's futures are read in index order, so the output order does not
// depend on which answer arrives first.
constexpr std::int64_t kSampleSize = 100;
constexpr std::int64_t kSampleTimeLimitMs = 30000;
// describe_object draws a random sample only above this count. A collection of exactly 1000
// documents still gives its first 100.
constexpr std::int64_t kSampleAboveCount = 1000;
// schema_model cuts its list here and sets truncated. Exactly 2000 entries are not truncated.
constexpr std::size_t kMaxModelEntries = 2000;
constexpr std::size_t kSamplesAtOnce = 16;
// MongoDB allows 64 indexes per collection, so this cap does not cut a real list.
constexpr std::size_t kMaxIndexes = 10000;
// Only this many collections in name order get a count in the tree. Views do not use up a place.
constexpr std::size_t kMaxCounted = 200;
constexpr std::size_t kCountsAtOnce = 16;
constexpr std::size_t kListingsAtOnce = 16;

// The view source a collection entry names, when it is a view.
const std::string* view_on(const Document& entry) {
  // The returned pointer leads into the entry, so it must not outlive it. A collection without
  // options gives null, like one whose options name no source.
  const Document* options = document_field(entry, "options");
  return options ? string_field(*options, "viewOn") : nullptr;
}

// An entry with no type, or with a type other than "view", counts as a collection.
bool is_view_entry(const Document& entry) {
  const std::string* type = string_field(entry, "type");
  return type && *type == "view";
}

// The kind comes from the server's entry, so a reference rebuilt here corrects a caller who took a
// view for a table.
ObjectRef entry_ref(const std::string& database, const Document& entry) {
  ObjectRef ref;
  ref.database = database;
  if (const std::string* name = string_field(entry, "name")) ref.name = *name;
  ref.kind = is_view_entry(entry) ? ObjectKind::view : ObjectKind::table;
  return ref;
}

// A missing field and a value without an integer form both give 0, which the caller cannot tell
// from a real 0.
std::int64_t number_or_zero(const Document& d, std::string_view name) {
  const Value* v = d.find(name);
  return v ? integer_value(*v).value_or(0) : 0;
}

// $limit lets the server stop after 100 documents. $sample behind a view's pipeline would have to
// read the whole output of that pipeline first, so views take this form.
Array sample_pipeline_first() { return Array{doc1("$limit", kSampleSize)}; }

}  // namespace

Result<std::vector<Document>> list_collection_entries(Session& session, const std::string& database,
                                                      Document filter) {
  // The server takes the first field of a command document as the command's name, so the options
  // must be appended after it.
  Document cmd = doc1("listCollections", std::int32_t{1});
  cmd.append("filter", std::move(filter));
  cmd.append("authorizedCollections", true);
  // No cap here: schema_model compares the full size with its own limit to set truncated, and a
  // silent cut would hide that.
  auto entries = session.collect_cursor_documents(database, cmd, std::numeric_limits<std::size_t>::max());
  if (!entries) return entries;
  // Unnamed answers, system collections and the hidden buckets of
  // time-series collections never show.
  std::erase_if(*entries, [](const Document& e) {
    const std::string* name = string_field(e, "name");
    const std::string* type = string_field(e, "type");
    // Dropping unnamed entries is a guarantee to callers: list_children dereferences the name of
    // each entry without a check.
    return !name || name->starts_with("system.") || (type && *type == "timeseries-buckets");
  });
  return entries;
}

Result<std::vector<ObjectNode>> list_database_nodes(Session& session, const std::string& current) {
  Document cmd = doc1("listDatabases", std::int32_t{1});
  // With names only, the server need not work out the size of each database.
  cmd.append("nameOnly", true);
  cmd.append("authorizedDatabases", true);
  // The server accepts listDatabases only on the admin database.
  auto reply = session.run_command("admin", cmd);
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::vector<std::string> names;
  if (const Value* dbs = reply->find("databases"); dbs && dbs->is<Array>()) {
    for (const Value& v : *dbs->get_if<Array>()) {
      const Document* d = v.get_if<Document>();
      if (const std::string* name = d ? string_field(*d, "name") : nullptr) names.push_back(*name);
    }
  }
  // MongoDB creates a database at its first write, so the session's own may not be listed yet. It
  // is added before the sort so that it lands in its place.
  if (std::find(names.begin(), names.end(), current) == names.end()) names.push_back(current);
  std::stable_sort(names.begin(), names.end());
  std::vector<ObjectNode> out;
  for (std::string& name : names) {
    ObjectNode node;
    node.ref.kind = ObjectKind::database;
    // This copy must come before the move in the next statement, which leaves name unspecified.
    // For the same reason the current mark compares node.ref.name.
    node.ref.database = name;
    node.ref.name = std::move(name);
    node.expandable = true;
    node.current = node.ref.name == current;
    out.push_back(std::move(node));
  }
  return out;
}

Result<Document> lookup_collection(Session& session, const ObjectRef& object) {
  // A plain string filter is an equality test, so characters special to a regex match themselves.
  // Names are unique within a database, so at most one entry comes back.
  auto entries = list_collection_entries(session, object.database, doc1("name", object.name));
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (entries->empty()) {
    return std::unexpected(AppError::not_found(
        redact_secrets(fmt::format("{}.{} no longer exists.", object.database, object.name))));
  }
  return std::move(entries->front());
}

// A count without a query is answered from the collection's metadata, which is quick at any size
// but can be off after an unclean shutdown. On a view the server has to run the pipeline instead,
// so describe_object and list_children do not count views. A reply without n gives 0.
Result<std::int64_t> estimated_count(Session& session, const std::string& database, const std::string& name) {
  auto reply = session.run_command(database, doc1("count", name));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return number_or_zero(*reply, "n");
}

std::optional<Document> collection_storage_stats(Session& session, const std::string& database,
                                                 const std::string& name) {
  Document cmd = doc1("aggregate", name);
  cmd.append("pipeline", Array{doc1("$collStats", doc1("storageStats", Document{}))});
  // The aggregate command requires a cursor option; an empty document asks for the default batch
  // size.
  cmd.append("cursor", Document{});
  auto docs = session.collect_cursor_documents(database, cmd, 1);
  // An error is swallowed on purpose: describe_object then still answers, only without sizes, for
  // a user who may not read statistics.
  if (!docs || docs->empty()) return std::nullopt;
  const Document* stats = document_field(docs->front(), "storageStats");
  if (!stats) return std::nullopt;
  // Returned as a copy, because stats points into docs, which ends with this function.
  return *stats;
}

Result<std::vector<Document>> sample_collection(Session& session, const std::string& database,
                                                const std::string& name, Array pipeline) {
  Document cmd = doc1("aggregate", name);
  cmd.append("pipeline", std::move(pipeline));
  cmd.append("cursor", Document{});
  // Past this time the server ends the command with an error. describe_object passes that error
  // on, while schema_model keeps the table without columns.
  cmd.append("maxTimeMS", kSampleTimeLimitMs);
  return session.collect_cursor_documents(database, cmd, static_cast<std::size_t>(kSampleSize));
}

Result<std::vector<Document>> list_indexes(Session& session, const ObjectRef& object) {
  // The server refuses listIndexes on a view, so no command is sent. The test uses the kind in the
  // reference.
  if (object.kind == ObjectKind::view) return std::vector<Document>{};
  Document cmd = doc1("listIndexes", object.name);
  cmd.append("cursor", Document{});
  return session.collect_cursor_documents(object.database, cmd, kMaxIndexes);
}

PropertyPairs index_properties(const Document& index) {
  PropertyPairs out;
  for (const Field& f : index) {
    // Only these fields are left out, so an option this code does not know, such as
    // partialFilterExpression, still shows. An index with v, key, name and expireAfterSeconds 3600
    // gives the single pair ("ttl", "3600").
    if (f.name == "v" || f.name == "ns" || f.name == "key" || f.name == "name" || f.name == "unique") continue;
    const std::string label = f.name == "expireAfterSeconds" ? "ttl" : f.name;
    out.emplace_back(label, f.value.is<std::string>() ? *f.value.get_if<std::string>() : shell_text(f.value));
  }
  return out;
}

Result<TableStructure> Session::describe_object(const ObjectRef& object) {
  // The object needs a name to live until the method returns; an unnamed temporary would end at
  // the semicolon.
  const StreamDeadline bound = call_bound();
  auto entry = lookup_collection(*this, object);
  if (!entry) return std::unexpected(std::move(entry.error()));
  TableStructure out;
  out.object = entry_ref(object.database, *entry);
  const bool view = out.object.kind == ObjectKind::view;

  Array pipeline = sample_pipeline_first();
  if (!view) {
    // A failed count is no error here: the pipeline stays on the first documents.
    if (auto count = estimated_count(*this, object.database, out.object.name); count && *count > kSampleAboveCount) {
      pipeline = Array{doc1("$sample", doc1("size", kSampleSize))};
    }
  }
  auto sample = sample_collection(*this, object.database, out.object.name, std::move(pipeline));
  if (!sample) return std::unexpected(std::move(sample.error()));
  out.columns = infer_collection_fields(*sample);
  // An empty collection gives nothing to infer from, yet each document it receives will have an
  // _id, so that one column is shown. A view gets no such column, as its pipeline may drop the
  // _id.
  if (out.columns.empty() && !view) {
    const Document empty = doc1("_id", Value{});
    out.columns = infer_collection_fields(std::span(&empty, 1));
    // The field was inferred from a null, so its type is replaced by the one generated ids have.
    for (StructureColumn& c : out.columns) c.data_type = "ObjectId";
  }

  std::optional<Document> index_sizes;
  if (auto stats = collection_storage_stats(*this, object.database, out.object.name)) {
    const std::int64_t storage = number_or_zero(*stats, "storageSize");
    const std::int64_t indexes = number_or_zero(*stats, "totalIndexSize");
    // The total comes first: storage of 8192 and indexes of 4096 give {12288, 8192, 4096}.
    out.size = TableSize{storage + indexes, storage, indexes};
    if (const Value* count = stats->find("count")) {
      // A negative count leaves the estimate unset, since the cast would turn -1 into a huge
      // unsigned number.
      if (auto n = integer_value(*count); n && *n >= 0) out.row_estimate = static_cast<std::uint64_t>(*n);
    }
    // Copied, because stats ends with this block and the index loop below needs the sizes.
    if (const Document* sizes = document_field(*stats, "indexSizes")) index_sizes = *sizes;
  }

  // Passes out.object, whose kind comes from the server, so a view that the caller called a table
  // is not asked for indexes.
  auto specs = list_indexes(*this, out.object);
  if (!specs) return std::unexpected(std::move(specs.error()));
  for (const Document& spec : *specs) {
    IndexInfo index;
    if (const std::string* name = string_field(spec, "name")) index.name = *name;
    const Document* key = document_field(spec, "key");
    if (key) {
      // The order of the key's fields is the order of the columns in the index, so it must be
      // kept.
      for (const Field& f : *key) index.columns.push_back(f.name);
    }
    index.definition = shell_text(key ? Value(*key) : Value(Document{}));
    const Value* unique = spec.find("unique");
    // The server enforces uniqueness on _id but does not report a unique flag for its index, so
    // the name decides.
    index.unique = (unique && unique->is<bool>() && *unique->get_if<bool>()) || index.name == "_id_";
    index.primary = index.name == "_id_";
    if (index_sizes) {
      if (const Value* size = index_sizes->find(index.name)) index.size_bytes = integer_value(*size);
    }
    out.indexes.push_back(std::move(index));
  }
  if (!view) out.row_identity = {"_id"};
  if (const std::string* source = view_on(*entry)) out.comment = fmt::format("view on {}", *source);
  return out;
}

Result<std::string> Session::object_definition(const ObjectRef& object) {
  const StreamDeadline bound = call_bound();
  auto entry = lookup_collection(*this, object);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const std::string name = shell_string_literal(object.name);
  const Document* options = document_field(*entry, "options");
  if (is_view_entry(*entry)) {
    const std::string* source = view_on(*entry);
    const Value* pipeline = options ? options->find("pipeline") : nullptr;
    // A missing source or pipeline becomes '' or [], which keeps the statement at three arguments.
    // The flag true spreads the pipeline over several lines.
    return fmt::format("db.createView({}, {}, {})", name, shell_string_literal(source ? *source : ""),
                       shell_text(pipeline ? *pipeline : Value(Array{}), true));
  }
  std::string out = options && !options->empty()
                        ? fmt::format("db.createCollection({}, {})", name, shell_text(Value(*options), true))
                        : fmt::format("db.createCollection({})", name);
  auto specs = list_indexes(*this, object);
  if (!specs) return std::unexpected(std::move(specs.error()));
  for (const Document& spec : *specs) {
    const std::string* index_name = string_field(spec, "name");
    // The server creates this index together with the collection, so a statement for it would be
    // redundant.
    if (index_name && *index_name == "_id_") continue;
    const Value* key = spec.find("key");
    // Works on a copy with the key taken out, as that is the first argument. The rest, name
    // included, becomes the options: key { email: 1 }, name 'email_1', unique true and v 2 give
    // createIndex({ email: 1 }, { name: 'email_1', unique: true }).
    Document rest = spec;
    for (std::string_view drop : {"key", "v", "ns"}) rest.erase(drop);
    out += fmt::format("\ndb.getCollection({}).createIndex({}, {})", name,
                       shell_text(key ? *key : Value(Document{})), shell_text(Value(rest)));
  }
  return out;
}

// One listing answers both directions. Only direct viewOn links count: a view on another view
// names that view, not the collection beneath, and collections a pipeline joins are not looked
// for.
Result<ObjectDependencies> Session::object_dependencies(const ObjectRef& object) {
  const StreamDeadline bound = call_bound();
  auto entries = list_collection_entries(*this, object.database, Document{});
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto named = [&](const std::string& name) -> const Document* {
    for (const Document& e : *entries) {
      if (const std::string* n = string_field(e, "name"); n && *n == name) return &e;
    }
    return nullptr;
  };
  ObjectDependencies out;
  if (const Document* self = named(object.name)) {
    if (const std::string* source = view_on(*self)) {
      // A view can outlive its source, and a source can be hidden from the listing; either way
      // uses stays empty.
      if (const Document* found = named(*source)) {
        out.uses.push_back({entry_ref(object.database, *found), "view source"});
      }
    }
  }
  for (const Document& e : *entries) {
    if (const std::string* source = view_on(e); source && *source == object.name) {
      out.used_by.push_back({entry_ref(object.database, e), "view"});
    }
  }
  return out;
}

Result<SchemaModel> Session::schema_model(const std::optional<std::string>& database,
                                          const std::optional<std::string>&) {
  const StreamDeadline bound = call_bound();
  const std::string db = database && !database->empty() ? *database : info_.database;
  auto entries = list_collection_entries(*this, db, Document{});
  if (!entries) return std::unexpected(std::move(entries.error()));
  SchemaModel out;
  // Must be read before the resize, which loses the real size.
  out.truncated = entries->size() > kMaxModelEntries;
  if (out.truncated) entries->resize(kMaxModelEntries);
  // Sized in advance so that tables[i] belongs to entries[i], whichever thread finishes first.
  out.tables.resize(entries->size());
  auto model_one = [this, &db](const Document& entry) {
    SchemaTable table;
    table.object = entry_ref(db, entry);
    // $sample returns documents in random order, so the sort gives the field inference a sample in
    // _id order. A view may have no _id and takes its first documents.
    Array pipeline = table.object.kind == ObjectKind::view
                         ? sample_pipeline_first()
                         : Array{doc1("$sample", doc1("size", kSampleSize)), doc1("$sort", doc1("_id", std::int32_t{1}))};
    // A failed sample leaves this table without columns instead of failing the whole model.
    if (auto sample = sample_collection(*this, db, table.object.name, std::move(pipeline))) {
      for (const StructureColumn& c : infer_collection_fields(*sample)) {
        table.columns.push_back({c.name, c.data_type, c.nullable, c.primary_key});
      }
    }
    return table;
  };
  for (std::size_t first = 0; first < entries->size(); first += kSamplesAtOnce) {
    const std::size_t last = std::min(entries->size(), first + kSamplesAtOnce);
    std::vector<std::future<SchemaTable>> running;
    for (std::size_t i = first; i < last; ++i) {
      // std::async copies its arguments, so std::cref hands over the entry itself. That holds
      // because entries is not changed while threads run and the group is read to its end below.
      running.push_back(std::async(std::launch::async, carrying_deadline(model_one), std::cref((*entries)[i])));
    }
    for (std::size_t i = first; i < last; ++i) out.tables[i] = running[i - first].get();
  }
  return out;
}

Result<ObjectSummary> Session::object_summary(const ObjectRef& object) {
  const StreamDeadline bound = call_bound();
  auto count = estimated_count(*this, object.database, object.name);
  if (!count) return std::unexpected(std::move(count.error()));
  ObjectSummary out;
  // Clamped at 0 before the cast, which would make a huge number of a negative count.
  out.row_estimate = static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
  return out;
}

Result<std::vector<ObjectNode>> Session::list_children(const std::optional<ObjectRef>& parent) {
  const StreamDeadline bound = call_bound();
  if (!parent) return list_database_nodes(*this, info_.database);
  // Collections and views are leaves of the tree.
  if (parent->kind != ObjectKind::database) return std::vector<ObjectNode>{};
  const std::string& db = parent->name;
  auto entries = list_collection_entries(*this, db, Document{});
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::stable_sort(entries->begin(), entries->end(), [](const Document& a, const Document& b) {
    // std::string compares by bytes, so upper case sorts before lower: Zeta comes before c000.
    return *string_field(a, "name") < *string_field(b, "name");
  });
  // Filled completely before the threads start, because they hold references to its elements and a
  // later push_back could move them.
  std::vector<std::string> counted;
  for (const Document& e : *entries) {
    if (counted.size() == kMaxCounted) break;
    if (!is_view_entry(e)) counted.push_back(*string_field(e, "name"));
  }
  std::map<std::string, std::int64_t, std::less<>> counts;
  // 200 names make thirteen groups: twelve of sixteen and a last one of eight.
  for (std::size_t first = 0; first < counted.size(); first += kCountsAtOnce) {
    const std::size_t last = std::min(counted.size(), first + kCountsAtOnce);
    std::vector<std::future<Result<std::int64_t>>> running;
    for (std::size_t i = first; i < last; ++i) {
      running.push_back(std::async(std::launch::async, carrying_deadline([this, &db, &name = counted[i]] {
                                     return estimated_count(*this, db, name);
                                   })));
    }
    for (std::size_t i = first; i < last; ++i) {
      // A failed count is left out of the map, so its node shows without an estimate and the list
      // still succeeds.
      if (auto n = running[i - first].get()) counts[counted[i]] = *n;
    }
  }
  std::vector<ObjectNode> out;
  for (const Document& e : *entries) {
    ObjectNode node;
    node.ref = entry_ref(db, e);
    if (auto found = counts.find(node.ref.name); found != counts.end() && found->second >= 0) {
      node.row_estimate = static_cast<std::uint64_t>(found->second);
    }
    if (const std::string* source = view_on(e)) node.comment = fmt::format("view on {}", *source);
    out.push_back(std::move(node));
  }
  return out;
}

Result<std::vector<ObjectNode>> Session::search_objects(std::string_view text, std::uint32_t limit) {
  const StreamDeadline bound = call_bound();
  auto dbs = list_database_nodes(*this, info_.database);
  if (!dbs) return std::unexpected(std::move(dbs.error()));
  std::vector<ObjectNode> out;
  // Tested after the database listing, so a limit of 0 still reports a connection that fails.
  if (limit == 0) return out;
  // The text is escaped so that it matches literally, and "i" ignores case.
  const Regex pattern{escape_regex(text), "i"};
  auto listing = [this, &pattern](const std::string& db) {
    return list_collection_entries(*this, db, doc1("name", pattern));
  };
  for (std::size_t first = 0; first < dbs->size(); first += kListingsAtOnce) {
    const std::size_t last = std::min(dbs->size(), first + kListingsAtOnce);
    std::vector<std::future<Result<std::vector<Document>>>> running;
    for (std::size_t i = first; i < last; ++i) {
      running.push_back(std::async(std::launch::async, carrying_deadline(listing), std::cref((*dbs)[i].ref.name)));
    }
    for (std::size_t i = first; i < last; ++i) {
      auto entries = running[i - first].get();
      if (!entries) continue;  // a database that cannot be listed adds nothing
      for (const Document& e : *entries) {
        ObjectNode node;
        node.ref = entry_ref((*dbs)[i].ref.name, e);
        out.push_back(std::move(node));
        if (out.size() >= limit) {
          // The rest of the group still refers to dbs and pattern, so it is waited for before they
          // go. With first 16 and i 18, position 2 has been read and the wait starts at 3.
          for (std::size_t j = i + 1 - first; j < running.size(); ++j) running[j].wait();
          return out;
        }
      }
    }
  }
  return out;
}

}  // namespace cv::mongodb
