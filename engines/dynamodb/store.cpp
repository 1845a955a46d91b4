// The document view of a DynamoDB session: items found by PartiQL pages,
// written one at a time with conditional PutItem and DeleteItem, edited in
// the grid as one transaction and imported in batches.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/engine/param_text.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "engines/dynamodb/catalog.hpp"
#include "engines/dynamodb/documents.hpp"
#include "engines/dynamodb/item_codec.hpp"
#include "engines/dynamodb/session.hpp"
#include "engines/dynamodb/transaction.hpp"

namespace cv::dynamodb {
namespace {

// parse_key and insert return this for an empty key list, so the code after them can take the
// front element as the partition key.
AppError no_key_attributes() {
  return AppError::invalid_input("DynamoDB reported no key attributes for this table.");
}

// Only the part below a second is kept, from 0 to 999999999: a clock at 1.25 s past the epoch
// gives 250000000.
std::int64_t wall_clock_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() %
         1000000000;
}

// The document view's writes and an import's run beside the editor: its
// cancel must not leave their outcome open.
CallOptions write_options() {
  CallOptions options;
  options.write = true;
  options.outcome_matters = true;
  options.apart = true;
  return options;
}

}  // namespace

// The writing methods call this before anything else, so a read-only session is refused without a
// key lookup or a request.
Result<void> DynamoSession::writable() const {
  if (!info_.read_only) return {};
  return std::unexpected(AppError::permission("This connection is read-only.")
                             .with_action("Edit the connection and turn off Read-only to change data."));
}

// Answers from key_cache_ when it can and otherwise describes the table. The mutex covers only the
// map accesses, not the request, so a slow describe does not block other lookups. Two callers may
// therefore miss at once and both describe; the later one overwrites the entry. A failed describe
// is not stored, so the next call tries again.
Result<std::vector<std::string>> DynamoSession::key_attribute_names(const std::string& table) {
  {
    std::lock_guard lock(key_cache_mutex_);
    if (auto it = key_cache_.find(table); it != key_cache_.end()) return it->second;
  }
  Result<json::Value> description = describe_table(table);
  if (!description) return std::unexpected(std::move(description.error()));
  std::vector<std::string> names = key_names(*description);
  std::lock_guard lock(key_cache_mutex_);
  key_cache_[table] = names;
  return names;
}

// Turns key text into an item and returns it with the table's key names, which are not empty on
// success.
Result<std::pair<json::Value, std::vector<std::string>>> DynamoSession::parse_key(const std::string& table,
                                                                                 std::string_view key) {
  Result<std::vector<std::string>> names = key_attribute_names(table);
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->empty()) return std::unexpected(no_key_attributes());
  Result<json::Value> item = parse_item_json(key);
  if (!item) return std::unexpected(std::move(item.error()));
  // Equal counts together with every name found mean that nothing is missing and nothing is extra.
  // For a table keyed by pk and sk, {"pk":...} fails on the count and {"pk":...,"x":...} fails on
  // the lookup of sk.
  bool matches = item->as_object().size() == names->size();
  for (const std::string& name : *names) matches = matches && item->find(name);
  if (!matches) return std::unexpected(AppError::invalid_input("The key does not match the table's key attributes."));
  return std::pair{std::move(*item), std::move(*names)};
}

// PutItem writes the whole item whether or not one is there, so the condition separates the two
// uses: insert passes false and must not overwrite, replace passes true and must not create.
// Testing the partition key is enough, because the condition is checked against the item with the
// same full key.
Result<void> DynamoSession::put_item(const std::string& table, const std::string& hash_key, json::Value item,
                                     bool must_exist) {
  json::Value body = json::Value::object();
  body.add("TableName", table);
  body.add("Item", std::move(item));
  body.add("ConditionExpression", must_exist ? "attribute_exists(#k)" : "attribute_not_exists(#k)");
  json::Value names = json::Value::object();
  // The placeholder lets the attribute have a name that an expression could not spell out, such as
  // a reserved word or one with a dot.
  names.add("#k", hash_key);
  body.add("ExpressionAttributeNames", std::move(names));
  Result<json::Value> reply = client_->call("PutItem", body, write_options());
  // Cleared before the reply is looked at, because an error does not prove that the write was not
  // applied.
  grid_cursors_.clear();
  if (reply) return {};
  // For an insert the failed condition means that the key is taken, which gets its own message.
  // For a replace the service's error is passed on unchanged.
  if (!must_exist && reply.error().code == "ConditionalCheckFailedException") {
    return std::unexpected(AppError::constraint("An item with this key already exists."));
  }
  return std::unexpected(std::move(reply.error()));
}

DocumentProfile DynamoSession::profile() const { return dynamo_document_profile(); }

// find builds its statement with the same function, so the text returned here is the one a find
// for the same request runs.
Result<std::string> DynamoSession::find_statement(const FindRequest& request) { return find_statement_text(request); }

// The key names are fetched before the query because document_item needs them for each result, and
// a failure there then costs no read. The reported duration covers that lookup as well as the
// requests.
Result<DocumentPage> DynamoSession::find(const FindRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> statement = find_statement_text(request);
  if (!statement) return std::unexpected(std::move(statement.error()));
  Result<std::vector<std::string>> keys = key_attribute_names(request.object.name);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // A limit of 0 becomes 1, and one above kMaxFindItems is brought down to it.
  const std::uint32_t wanted = std::clamp<std::uint32_t>(request.limit, 1, kMaxFindItems);
  Result<CollectedItems> collected =
      run_statement_guarded(*statement, {}, request.cursor, wanted, false, 0, kFindRequestCap, false);
  if (!collected) return std::unexpected(std::move(collected.error()));
  DocumentPage page;
  for (const json::Value& item : collected->items) page.documents.push_back(document_item(item, *keys));
  page.next = std::move(collected->next_token);
  page.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return page;
}

// The count comes from the table's description and reads no items, so it cannot honour a filter;
// one that is only spaces counts as none.
Result<RowCount> DynamoSession::count(const ObjectRef& object, std::string_view filter) {
  if (!sql_text::trim_spaces(filter).empty()) {
    return std::unexpected(AppError::unsupported("DynamoDB counts whole tables only."));
  }
  Result<json::Value> description = describe_table(object.name);
  if (!description) return std::unexpected(std::move(description.error()));
  // The service refreshes ItemCount only from time to time, so recent writes may not show in it.
  const auto items = json_integer(member(&*description, "ItemCount"));
  if (!items) return std::unexpected(AppError::server("DynamoDB reported no item count for this table."));
  return RowCount{*items, false};
}

Result<std::vector<DocumentIndex>> DynamoSession::indexes(const ObjectRef& object) {
  Result<json::Value> description = describe_table(object.name);
  if (!description) return std::unexpected(std::move(description.error()));
  return document_indexes(*description);
}

Result<std::string> DynamoSession::insert(const ObjectRef& object, std::string_view text) {
  CV_TRY(writable());
  Result<std::vector<std::string>> keys = key_attribute_names(object.name);
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (keys->empty()) return std::unexpected(no_key_attributes());
  Result<json::Value> item = parse_item_json(text);
  if (!item) return std::unexpected(std::move(item.error()));
  // Taken before the item is moved into put_item, and returned only once the write has succeeded.
  std::optional<std::string> key = item_key_text(*item, *keys);
  if (!key) {
    std::string names;
    for (const std::string& k : *keys) names += (names.empty() ? "" : ", ") + k;
    return std::unexpected(AppError::invalid_input(fmt::format("The item needs its key attributes: {}.", names)));
  }
  CV_TRY(put_item(object.name, keys->front(), std::move(*item), false));
  return *key;
}

// PutItem finds its target by the key inside the item. A text with a changed key would aim at
// another item and leave the old one in place, so each key attribute must equal the one in the
// given key.
Result<void> DynamoSession::replace(const ObjectRef& object, std::string_view key, std::string_view text) {
  CV_TRY(writable());
  auto parsed_key = parse_key(object.name, key);
  if (!parsed_key) return std::unexpected(std::move(parsed_key.error()));
  const auto& [key_item, names] = *parsed_key;
  Result<json::Value> item = parse_item_json(text);
  if (!item) return std::unexpected(std::move(item.error()));
  for (const std::string& name : names) {
    const json::Value* value = item->find(name);
    if (!value || !(*value == *key_item.find(name))) {
      return std::unexpected(AppError::invalid_input("To change the key, insert a new item and delete this one."));
    }
  }
  return put_item(object.name, names.front(), std::move(*item), true);
}

Result<void> DynamoSession::remove(const ObjectRef& object, std::string_view key) {
  CV_TRY(writable());
  auto parsed_key = parse_key(object.name, key);
  if (!parsed_key) return std::unexpected(std::move(parsed_key.error()));
  json::Value body = json::Value::object();
  body.add("TableName", object.name);
  body.add("Key", std::move(parsed_key->first));
  // DeleteItem succeeds on a key that matches nothing; with the condition, deleting an item that
  // is already gone is reported as an error.
  body.add("ConditionExpression", "attribute_exists(#k)");
  json::Value names = json::Value::object();
  // parse_key has refused an empty list, so front() has an element. Only the first half of the
  // pair was moved from above.
  names.add("#k", parsed_key->second.front());
  body.add("ExpressionAttributeNames", std::move(names));
  body.add("ReturnValues", "NONE");
  Result<json::Value> reply = client_->call("DeleteItem", body, write_options());
  grid_cursors_.clear();
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// The whole plan is gathered before anything is sent, so an error from the source, a bad row
// expectation or one statement too many leaves the table untouched. The gathered writes then go
// out as one request that applies whole or not at all.
Result<void> DynamoSession::apply_changes(std::string_view, const PlannedSource& statements) {
  CV_TRY(writable());
  std::vector<json::Value> writes;
  while (std::optional<PlannedItem> next = statements()) {
    if (!*next) return std::unexpected(std::move(next->error()));
    // Tested when another statement has arrived and the list is already full, so a plan of exactly
    // the maximum goes through.
    if (writes.size() == kMaxTransactionStatements) {
      return std::unexpected(AppError::invalid_input("DynamoDB transactions hold at most 100 statements."));
    }
    // A grid statement names one item by its whole key.
    CV_TRY(check_rows_matched((*next)->expected_rows, 1));
    std::vector<json::Value> parameters;
    for (const ParamValue& value : (*next)->params) parameters.push_back(attribute_from_text(param_value_text(value)));
    writes.push_back(queued_write((*next)->sql, parameters));
  }
  // An empty plan succeeds without a request.
  if (writes.empty()) return {};
  // One token is drawn per call. It lets the service recognise the same transaction if the request
  // reaches it twice, instead of applying it again.
  auto token = random_uuid_text();
  if (!token) return std::unexpected(AppError::internal("Could not draw a request token for the transaction."));
  Result<json::Value> body = json::parse(execute_transaction_body(writes, *token));
  if (!body) return std::unexpected(std::move(body.error()));
  // Unlike write_options, this sets neither write nor apart.
  CallOptions options;
  options.outcome_matters = true;
  Result<json::Value> reply = client_->call("ExecuteTransaction", *body, options);
  grid_cursors_.clear();
  if (!reply) {
    AppError error = std::move(reply.error());
    // A cancel ends the wait, not the transaction: one that may have been
    // sent is applied whole or not at all, unseen from here.
    if (error.kind == ErrorKind::cancelled) {
      // Whether a detail is present decides the wording: with one the outcome is open, without one
      // nothing was sent. The kind stays cancelled either way.
      error.message =
          error.detail
              ? "The changes were cancelled here, but their transaction had been sent: DynamoDB "
                "applies all of it or none, and may have applied it."
              : "The changes were cancelled; nothing was saved.";
    }
    return std::unexpected(std::move(error));
  }
  return {};
}

// All rows become requests before the first batch is sent, so a row that cannot be converted stops
// the import with nothing written. After that the batches stand alone: a later failure leaves the
// earlier ones in the table. BatchWriteItem takes no conditions, so unlike insert this does not
// ask whether an item already exists.
Result<std::uint64_t> DynamoSession::import_rows(const ObjectRef& object, std::span<const ImportColumn> columns,
                                                 std::span<const ImportRow> rows) {
  CV_TRY(writable());
  Result<std::vector<std::string>> keys = key_attribute_names(object.name);
  if (!keys) return std::unexpected(std::move(keys.error()));
  Result<std::vector<json::Value>> requests = import_requests(columns, rows, *keys);
  if (!requests) return std::unexpected(std::move(requests.error()));
  std::uint64_t written = 0;
  // written is captured by reference, so the detail gives the count at the moment of failure. It
  // replaces any detail the error came with.
  const auto failed = [&](AppError error) {
    error.detail = fmt::format("{} items were written before this error.", written);
    return std::unexpected(std::move(error));
  };
  // The last batch may be shorter: with a batch size of 25, 60 requests go out as 25, 25 and 10.
  for (std::size_t first = 0; first < requests->size(); first += kBatchWriteItems) {
    const std::size_t last = std::min(requests->size(), first + kBatchWriteItems);
    json::Value pending = json::Value::array(
        std::vector<json::Value>(requests->begin() + static_cast<std::ptrdiff_t>(first),
                                 requests->begin() + static_cast<std::ptrdiff_t>(last)));
    for (int attempt = 1;; ++attempt) {
      // Counted now because pending is moved into the body two lines on.
      const std::size_t sent = pending.as_array().size();
      json::Value items = json::Value::object();
      items.add(object.name, std::move(pending));
      json::Value body = json::Value::object();
      body.add("RequestItems", std::move(items));
      Result<json::Value> reply = client_->call("BatchWriteItem", body, write_options());
      grid_cursors_.clear();
      if (!reply) return failed(std::move(reply.error()));
      // The service may accept a batch in part and hand back the rest, which becomes the next
      // pending list. If left is null or not an array, the whole batch counts as written.
      const json::Value* left = member(member(&*reply, "UnprocessedItems"), object.name);
      pending = left && left->is_array() ? *left : json::Value::array();
      // If 25 were sent and 4 came back, this adds 21; the next pass sends those 4 and adds what
      // is then accepted.
      written += sent - pending.as_array().size();
      if (pending.as_array().empty()) break;
      std::this_thread::sleep_for(unprocessed_wait(attempt, wall_clock_nanos()));
      // attempt starts at 1 for each batch, so one batch is sent at most kBatchWriteAttempts
      // times, and trouble with one does not use up the tries of the next.
      if (attempt == kBatchWriteAttempts) {
        return failed(AppError::server(fmt::format("DynamoDB kept {} items unprocessed (throughput exceeded).",
                                                   pending.as_array().size())));
      }
    }
  }
  return written;
}

}  // namespace cv::dynamodb
