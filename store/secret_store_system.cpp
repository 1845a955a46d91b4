// The system secret store on the Secret Service (libsecret over D-Bus).
//
// libsecret's blocking calls have no time limit, and a keyring that waits
// for an unlock prompt or a bus peer that never answers would hold the
// calling thread for ever. So every call here is libsecret's asynchronous
// form, run on a GMainContext of the calling thread's own, with a deadline:
// when it passes, the call is cancelled and, should even the cancellation
// not wind up within a grace second, abandoned. Each operation opens its own
// SecretService proxy rather than libsecret's shared one, whose signal
// handlers would otherwise belong to a context nobody runs any more.
#include <libsecret/secret.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "store/secret_store.hpp"

namespace cv::store {
namespace {

// Items are filed under (service, account). The schema name keeps other
// programs' items with the same attributes out of our lookups.
const SecretSchema kEntrySchema = {
    "corvalith.Entry",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr std::chrono::milliseconds kCancelGrace{1000};
constexpr int kFlushRounds = 100;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using OwnedError = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using OwnedResult = std::unique_ptr<GAsyncResult, GObjectUnref>;
using OwnedService = std::unique_ptr<SecretService, GObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using OwnedAttributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using OwnedValue = std::unique_ptr<SecretValue, SecretValueUnref>;

// Where one asynchronous call delivers its result. It lives on the heap and
// the completion callback owns it, so an abandoned call can still complete
// safely later, if anything ever runs its context again.
struct PendingCall {
  GAsyncResult* result = nullptr;
  bool finished = false;
  bool abandoned = false;
};

void on_call_finished(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  if (call->abandoned) {
    delete call;
    return;
  }
  call->result = G_ASYNC_RESULT(g_object_ref(result));
  call->finished = true;
}

gboolean on_deadline(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// A private main context for one operation, thread-default while it lives,
// and the operation's overall deadline.
class CallContext {
 public:
  explicit CallContext(std::chrono::milliseconds budget)
      : context_(g_main_context_new()),
        deadline_(std::chrono::steady_clock::now() + budget),
        budget_(budget) {
    g_main_context_push_thread_default(context_);
  }
  ~CallContext() {
    // Releasing a proxy hands the clean-up of its signal subscriptions to
    // idle callbacks on this context; run what is ready before it goes.
    for (int round = 0; round < kFlushRounds && g_main_context_iteration(context_, FALSE);
         ++round) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  // Starts one call with `start(cancellable, callback, data)` and waits for
  // its result until the deadline.
  template <class Start>
  Result<OwnedResult> run(Start&& start) {
    GCancellable* cancellable = g_cancellable_new();
    auto* call = new PendingCall;
    std::forward<Start>(start)(cancellable, &on_call_finished, call);

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    bool in_time = wait(*call, std::max(left, std::chrono::milliseconds(0)));
    if (!in_time) {
      g_cancellable_cancel(cancellable);
      wait(*call, kCancelGrace);
    }
    g_object_unref(cancellable);
    if (!call->finished) {
      // The callback owns the call from now on; the context it would run on
      // is never iterated again, so nothing of it is touched after this.
      call->abandoned = true;
      return std::unexpected(timed_out());
    }
    OwnedResult result(call->result);
    delete call;
    if (!in_time) return std::unexpected(timed_out());
    return result;
  }

 private:
  // Iterates the context until the call finishes or `limit` passes.
  bool wait(const PendingCall& call, std::chrono::milliseconds limit) {
    bool expired = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(timer, &on_deadline, &expired, nullptr);
    g_source_attach(timer, context_);
    while (!call.finished && !expired) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    return call.finished;
  }

  AppError timed_out() const {
    return keychain_error(fmt::format("no answer within {} ms", budget_.count()));
  }

  GMainContext* context_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds budget_;
};

AppError keychain_error_from(const GError* error) {
  return keychain_error(error != nullptr && error->message != nullptr ? error->message
                                                                      : "unknown failure");
}

bool is_entry_name(std::string_view name) {
  return name.find('\0') == std::string_view::npos &&
         g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
}

// Everything one call needs: its context, a Secret Service proxy and the
// attributes that address the entry.
class EntryCall {
 public:
  EntryCall(std::chrono::milliseconds timeout, const std::string& service, std::string_view name)
      : context_(timeout), service_name_(service), account_(name) {}

  Result<void> open(SecretServiceFlags flags) {
    if (!is_entry_name(account_)) {
      return std::unexpected(keychain_error("the entry name is not valid UTF-8 text"));
    }
    auto result = context_.run([&](GCancellable* cancellable, GAsyncReadyCallback done,
                                   gpointer data) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, flags, cancellable, done, data);
    });
    if (!result) return std::unexpected(std::move(result.error()));
    GError* error = nullptr;
    service_.reset(secret_service_open_finish(result->get(), &error));
    OwnedError owned_error(error);
    if (!service_) return std::unexpected(keychain_error_from(error));
    attributes_.reset(secret_attributes_build(&kEntrySchema, "service", service_name_.c_str(),
                                              "account", account_.c_str(), nullptr));
    if (!attributes_) return std::unexpected(keychain_error("cannot build the item attributes"));
    return {};
  }

  Result<std::optional<std::string>> lookup() {
    auto result = context_.run([&](GCancellable* cancellable, GAsyncReadyCallback done,
                                   gpointer data) {
      secret_service_lookup(service_.get(), &kEntrySchema, attributes_.get(), cancellable, done,
                            data);
    });
    if (!result) return std::unexpected(std::move(result.error()));
    GError* error = nullptr;
    OwnedValue value(secret_service_lookup_finish(service_.get(), result->get(), &error));
    OwnedError owned_error(error);
    if (error != nullptr) return std::unexpected(keychain_error_from(error));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  Result<void> store(std::string_view secret) {
    OwnedValue value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                      "text/plain"));
    std::string label = fmt::format("Corvalith: {}", account_);
    auto result = context_.run([&](GCancellable* cancellable, GAsyncReadyCallback done,
                                   gpointer data) {
      secret_service_store(service_.get(), &kEntrySchema, attributes_.get(),
                           SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), cancellable,
                           done, data);
    });
    if (!result) return std::unexpected(std::move(result.error()));
    GError* error = nullptr;
    gboolean stored = secret_service_store_finish(service_.get(), result->get(), &error);
    OwnedError owned_error(error);
    if (!stored) return std::unexpected(keychain_error_from(error));
    return {};
  }

  Result<void> clear() {
    auto result = context_.run([&](GCancellable* cancellable, GAsyncReadyCallback done,
                                   gpointer data) {
      secret_service_clear(service_.get(), &kEntrySchema, attributes_.get(), cancellable, done,
                           data);
    });
    if (!result) return std::unexpected(std::move(result.error()));
    GError* error = nullptr;
    // FALSE without an error: there was nothing to delete.
    secret_service_clear_finish(service_.get(), result->get(), &error);
    OwnedError owned_error(error);
    if (error != nullptr) return std::unexpected(keychain_error_from(error));
    return {};
  }

 private:
  // Declared first so the proxy is released while its context still exists.
  CallContext context_;
  std::string service_name_;
  std::string account_;
  OwnedService service_;
  OwnedAttributes attributes_;
};

}  // namespace

SystemSecretStore::SystemSecretStore(std::string service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {}

Result<std::optional<std::string>> SystemSecretStore::get(std::string_view name) {
  EntryCall call(timeout_, service_, name);
  CV_TRY(call.open(SECRET_SERVICE_OPEN_SESSION));
  return call.lookup();
}

Result<void> SystemSecretStore::set(std::string_view name, std::string_view value) {
  EntryCall call(timeout_, service_, name);
  CV_TRY(call.open(SECRET_SERVICE_OPEN_SESSION));
  return call.store(value);
}

Result<void> SystemSecretStore::remove(std::string_view name) {
  EntryCall call(timeout_, service_, name);
  CV_TRY(call.open(SECRET_SERVICE_NONE));
  return call.clear();
}

SecretStoreStatus SystemSecretStore::status() {
  auto probe = get(kProbeEntryName);
  if (!probe) return SecretStoreStatus{false, std::string(kSystemBackend), probe.error().message};
  return SecretStoreStatus{true, std::string(kSystemBackend), std::nullopt};
}

}  // namespace cv::store
