// The AI assistant: asking and what a request would disclose, the models of
// the chosen provider, and the provider keys.
#include "app/commands/ai.hpp"

#include "app/ai/client.hpp"
#include "app/ai/keys.hpp"
#include "app/ai/prompt.hpp"
#include "app/commands/positional_columns.hpp"
#include "app/commands/query_support.hpp"
#include "app/state/app_state.hpp"
#include "core/catalogue.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/engine.hpp"
#include "core/json/writer.hpp"
#include "core/redact.hpp"
#include "core/redact_mariadb_hashes.hpp"
#include "store/secret_store.hpp"

namespace cv::app {
namespace {

// `request` with every stored password hash or verifier in the error it
// asks about masked, as the session masks its server's errors: the text
// comes from the caller, who may have pasted it or taken it from a path
// that masked nothing. MariaDB's hash shapes are read only where its
// server stores them.
AiRequest with_stored_shapes_masked(AiRequest request, EngineKind engine) {
  if (auto* error = std::get_if<AiRequest::ExplainError>(&request.task)) {
    if (flavor_for_kind(engine) == Flavor::mysql)
      error->error = mariadb_hash_forms_masked(error->error);
    error->error = mask_postgres_verifiers(error->error);
  }
  return request;
}

struct PreparedAiRequest {
  Settings settings;
  AiPrompt prompt;
};

// The assistant must be on; then the session's schema and the prompt texts.
// Nothing has left the machine when this returns.
Result<PreparedAiRequest> prepare_ai_request(AppState& state, const std::string& session_id,
                                             const AiRequest& request) {
  CV_QUERY_ASSIGN(settings, state.load_settings());
  if (!settings.ai_enabled) {
    return std::unexpected(
        AppError::invalid_input("The AI assistant is off. Turn it on in Settings → AI assistant."));
  }
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  EngineSession& engine = lease.engine();
  const ServerInfo& info = engine.server_info();
  CV_QUERY_ASSIGN(whole, engine.schema_model(info.database, std::nullopt));
  const SchemaModel model = lease->schema_for_prompts(std::move(whole));
  // The tables an INSERT writes by position are found where a run of the
  // statements would find them, as the history found them.
  PositionalColumns columns(engine, info.database, lease->search_path());
  columns.set_prepared_lookup(remembered_prepared(*lease));
  const PositionalMasker positional = [&columns](std::string_view statement,
                                                 std::vector<std::string>& values) {
    return columns.masked(statement, values);
  };
  // The session's saved secrets are masked wherever they were typed.
  CV_QUERY_ASSIGN(prompt, build_ai_prompt(settings, engine.dialect().flavor(), info.version, model,
                                          with_stored_shapes_masked(request, info.engine),
                                          lease->saved_secrets(), &positional));
  return PreparedAiRequest{std::move(settings), std::move(prompt)};
}

}  // namespace

Result<json::RawJson> ai_ask(AppState& state, const std::string& session_id,
                             const AiRequest& request) {
  // The provider's key is a secret of its own: known before the prompt is
  // built, so that the key typed into the editor or echoed in an error is
  // masked in it.
  CV_QUERY_ASSIGN(settings, state.load_settings());
  CV_QUERY_ASSIGN(key, load_ai_key(*state.secrets(), settings.ai_provider));
  if (key) state.known_secrets()->set(ai_key_entry_name(settings.ai_provider), *key);
  CV_QUERY_ASSIGN(prepared, prepare_ai_request(state, session_id, request));
  CV_QUERY_ASSIGN(target, resolve_ai_target(prepared.settings, key));
  const AiPrompt& prompt = prepared.prompt;
  CV_QUERY_ASSIGN(answer, ask_provider(target, prompt.disclosure.model, prompt.system_prompt,
                                       prompt.user_prompt));
  const std::optional<std::string> sql = extract_sql_block(answer);
  return json_reply([&](json::Writer& w) {
    w.begin_object().field("text", answer).field("sql", sql).field("model", prompt.disclosure.model);
    w.key("disclosure");
    write_json(w, prompt.disclosure);
    w.end_object();
  });
}

Result<json::RawJson> ai_disclosure(AppState& state, const std::string& session_id,
                                    const AiRequest& request) {
  CV_QUERY_ASSIGN(prepared, prepare_ai_request(state, session_id, request));
  return json_reply([&](json::Writer& w) { write_json(w, prepared.prompt.disclosure); });
}

Result<json::RawJson> ai_models(AppState& state) {
  CV_QUERY_ASSIGN(settings, state.load_settings());
  CV_QUERY_ASSIGN(key, load_ai_key(*state.secrets(), settings.ai_provider));
  CV_QUERY_ASSIGN(target, resolve_ai_target(settings, key));
  CV_QUERY_ASSIGN(names, list_models(target));
  return json_reply([&](json::Writer& w) { write_json(w, names); });
}

Result<bool> ai_key_status(AppState& state, AiProvider provider) {
  auto key = load_ai_key(*state.secrets(), provider);
  if (!key) return std::unexpected(std::move(key.error()));
  return key->has_value();
}

Result<void> ai_set_key(AppState& state, AiProvider provider,
                        const std::optional<std::string>& key) {
  if (auto saved = save_ai_key(*state.secrets(), provider, key); !saved) return saved;
  // A key removed stays masked for the sessions of this run: it may still
  // be echoed.
  if (auto stored = load_ai_key(*state.secrets(), provider); stored && *stored) {
    state.known_secrets()->set(ai_key_entry_name(provider), *stored);
  }
  return {};
}

void remember_stored_secrets(AppState& state) {
  if (state.known_secrets()->stored_read()) return;
  // A passphrase typed into a statement is as much the installation's
  // secret as a provider's key.
  auto passphrase = state.secrets()->get(store::kSyncPassphraseEntryName);
  bool all_read = passphrase.has_value();
  if (passphrase && *passphrase) state.known_secrets()->keep(**passphrase);
  for (std::size_t k = 0; k < kAiProviderNames.size(); ++k) {
    const auto provider = static_cast<AiProvider>(k);
    // A store that cannot be read now leaves the keys known so far, and is
    // asked again at the next connect.
    auto key = load_ai_key(*state.secrets(), provider);
    if (!key) {
      all_read = false;
    } else if (*key) {
      state.known_secrets()->set(ai_key_entry_name(provider), **key);
    }
  }
  if (all_read) state.known_secrets()->mark_stored_read();
}

}  // namespace cv::app
