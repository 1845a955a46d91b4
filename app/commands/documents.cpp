// Document collections of a session: find, count, aggregate, indexes,
// validation, the statement of a find, and document writes.
//
// Replies: documents_find and documents_aggregate a document page;
// documents_count {"count","exact"}; documents_indexes an array of indexes;
// documents_validation a text or null; documents_statement a text;
// documents_write {"status":"done","value":text} or
// {"status":"needs_confirmation","request":{...}}.
#include "app/commands/documents.hpp"

#include "app/commands/query_support.hpp"
#include "app/state/app_state.hpp"
#include "app/state/command_checks.hpp"
#include "app/state/guards.hpp"
#include "app/state/live_session.hpp"
#include "core/engine/document_store.hpp"
#include "core/engine/engine.hpp"
#include "core/records/pages.hpp"

namespace cv::app {
namespace {

// The largest document the editor may save, as the server stores it.
constexpr std::size_t kMaxDocumentTextBytes = 16u * 1024u * 1024u;

// Runs `call` on the document store of the session's engine. The lease is a local here, so it is
// held until `call` has returned; callers therefore build their JSON reply inside the callback and
// let no reference to the store escape. These reads are not announced as running statements,
// unlike those of `with_running_store`.
template <class F>
Result<json::RawJson> with_store(AppState& state, const std::string& session_id, F&& call) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(store, require_documents(lease.engine()));
  return call(*store);
}

// A read known as running, so that cancel_query reaches it as it does the
// editor's statement.
template <class F>
Result<json::RawJson> with_running_store(AppState& state, const std::string& session_id, F&& call) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(store, require_documents(lease.engine()));
  // Declared outside the block so that the reply outlives `running`, whose scope ends before the
  // function returns.
  Result<json::RawJson> reply;
  {
    RunningStatement running(*lease);
    reply = call(*store);
    // A failure is passed through `running` while that object still exists, so this line has to
    // stay inside the block. A successful reply is left as it is.
    if (!reply) reply = std::unexpected(running.failure(std::move(reply.error())));
  }
  return reply;
}

}  // namespace

// The browser's page and count wait as long as a statement may: a slow but
// healthy collection can be browsed under the time-out the user set.
Result<json::RawJson> documents_find(AppState& state, const std::string& session_id,
                                     const FindRequest& request) {
  // Settings are loaded before the session is leased, so a failure to read them ends the command
  // without touching the session.
  CV_QUERY_ASSIGN(settings, state.load_settings());
  return with_running_store(state, session_id, [&](DocumentStore& store) -> Result<json::RawJson> {
    CV_QUERY_ASSIGN(page, store.find_within(request, effective_timeout_secs(settings)));
    return raw_reply(page);
  });
}

Result<json::RawJson> documents_count(AppState& state, const std::string& session_id,
                                      const ObjectRef& object, const std::string& filter) {
  CV_QUERY_ASSIGN(settings, state.load_settings());
  return with_running_store(state, session_id, [&](DocumentStore& store) -> Result<json::RawJson> {
    CV_QUERY_ASSIGN(count, store.count_within(object, filter, effective_timeout_secs(settings)));
    return raw_reply(count);
  });
}

// Loads no settings and hands the store no time-out, unlike find and count. It still runs as a
// running statement, so `cancel_query` can reach it.
Result<json::RawJson> documents_aggregate(AppState& state, const std::string& session_id,
                                          const ObjectRef& object, const std::string& pipeline,
                                          std::uint32_t limit) {
  return with_running_store(state, session_id, [&](DocumentStore& store) -> Result<json::RawJson> {
    CV_QUERY_ASSIGN(page, store.aggregate(object, pipeline, limit));
    return raw_reply(page);
  });
}

Result<json::RawJson> documents_indexes(AppState& state, const std::string& session_id,
                                        const ObjectRef& object) {
  return with_store(state, session_id, [&](DocumentStore& store) -> Result<json::RawJson> {
    CV_QUERY_ASSIGN(indexes, store.indexes(object));
    return raw_reply(indexes);
  });
}

Result<json::RawJson> documents_validation(AppState& state, const std::string& session_id,
                                           const ObjectRef& object) {
  return with_store(state, session_id, [&](DocumentStore& store) -> Result<json::RawJson> {
    CV_QUERY_ASSIGN(rules, store.validation(object));
    return raw_reply(rules);
  });
}

// Takes the same `FindRequest` as `documents_find`, so the text is made from the very request that
// fills the page.
Result<json::RawJson> documents_statement(AppState& state, const std::string& session_id,
                                          const FindRequest& request) {
  return with_store(state, session_id, [&](DocumentStore& store) -> Result<json::RawJson> {
    CV_QUERY_ASSIGN(statement, store.find_statement(request));
    return raw_reply(statement);
  });
}

// Works in a fixed order: size check, session, confirmation, then the write. When confirmation is
// needed the call returns with nothing written, and the caller repeats it with `confirmation`
// filled in.
Result<json::RawJson> documents_write(AppState& state, const std::string& session_id,
                                      const ObjectRef& object, const DocumentChange& change,
                                      const std::optional<Confirmation>& confirmation) {
  // Stays null for a delete, which carries no text, so the size check is skipped for it.
  const std::string* text = nullptr;
  if (const auto* insert = std::get_if<DocumentChange::Insert>(&change.change)) text = &insert->text;
  if (const auto* replace = std::get_if<DocumentChange::Replace>(&change.change)) text = &replace->text;
  // The size is counted in bytes, not characters. A text of exactly 16,777,216 bytes passes and
  // one byte more is refused, before any session is looked up.
  if (text && text->size() > kMaxDocumentTextBytes) {
    return std::unexpected(
        AppError::invalid_input("Documents larger than 16 MB cannot be saved from the editor."));
  }
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  // The connection is taken from the lease, so the guard judges the one this session really uses
  // and not one named by the caller.
  CV_QUERY_ASSIGN(inputs, load_guard_inputs(state, lease->connection_id()));
  const auto& [connection, settings] = inputs;
  WriteCheck check{true, {}};
  // Only a delete adds a reason of its own. With the label `42` and the object `users` it reads
  // "Deletes the document 42 from users."
  if (const auto* del = std::get_if<DocumentChange::Delete>(&change.change)) {
    check.reasons.push_back("Deletes the document " + del->label + " from " + object.name + ".");
  }
  CV_QUERY_ASSIGN(guard, require_write_confirmation(connection, settings, check, confirmation));
  // This return has to come before the store is used, as each branch below changes data at once.
  if (!guard.proceed()) return needs_confirmation_reply(*guard.needs_confirmation);
  CV_QUERY_ASSIGN(store, require_documents(lease.engine()));

  std::string value;
  if (const auto* insert = std::get_if<DocumentChange::Insert>(&change.change)) {
    // The key of a new document is known only after the insert, so the store's answer becomes the
    // reply's value; a replace echoes the key it was given.
    CV_QUERY_ASSIGN(key, store->insert(object, insert->text));
    value = std::move(key);
  } else if (const auto* replace = std::get_if<DocumentChange::Replace>(&change.change)) {
    CV_TRY(store->replace(object, replace->key, replace->text));
    value = replace->key;
  } else {
    // This branch counts on delete being the only alternative left. A further kind of change would
    // make `std::get` throw here, so it needs a branch of its own above.
    CV_TRY(store->remove(object, std::get<DocumentChange::Delete>(change.change).key));
  }
  return json_reply([&](json::Writer& w) {
    w.begin_object();
    w.field("status", "done");
    // Written for every kind of change; after a delete `value` was never set and goes out as an
    // empty string.
    w.field("value", value);
    w.end_object();
  });
}

}  // namespace cv::app
