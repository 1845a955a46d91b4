// The command table: every command the interface can call, in name order,
// one row each with its argument keys in the order they are read. The
// shared state objects a command takes are its handler's leading
// parameters. Each handler lives with its family in app/commands/.
#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "app/ai/providers.hpp"
#include "app/command_adapter.hpp"
#include "app/commands/ai.hpp"
#include "app/commands/backup.hpp"
#include "app/commands/connections.hpp"
#include "app/commands/data_compare.hpp"
#include "app/commands/documents.hpp"
#include "app/commands/explorer.hpp"
#include "app/commands/history.hpp"
#include "app/commands/keys.hpp"
#include "app/commands/monitor.hpp"
#include "app/commands/query.hpp"
#include "app/commands/schema.hpp"
#include "app/commands/session.hpp"
#include "app/commands/settings.hpp"
#include "app/commands/sync.hpp"
#include "app/commands/system.hpp"
#include "app/commands/table.hpp"
#include "app/commands/transfer.hpp"
#include "app/commands/users.hpp"
#include "app/sync/folder_sync.hpp"

namespace cv::app {
namespace {

// A command that changes the saved connections or folders: once it
// succeeded, the sync status says a change is waiting and a sync writes it,
// as a change in the sync folder does.
template <auto Handler>
struct NotesSync;
// Matching on the handler's pointer type takes it apart: R is what the handler returns and A... is
// every parameter after AppState&. The primary template is declared without a body, so wrapping a
// handler whose first parameter is not AppState& stops the build instead of compiling to something
// that skips the note.
template <class R, class... A, R (*Handler)(AppState&, A...)>
struct NotesSync<Handler> {
  // FolderSync& stands beside AppState& because shared state objects lead the parameter list, and
  // the row's keys fill only what comes after them. So a wrapped row lists the same keys as the
  // bare handler would: create_folder gives the one key "name", although run takes the state, the
  // sync and that name. A... repeats the handler's own parameter types, so the arguments are read
  // exactly as for an unwrapped command.
  static R run(AppState& state, FolderSync& sync, A... args) {
    // A holds the declared parameter types and is not deduced from this call, so the forward moves
    // a parameter taken by value and passes a const reference on as it is. A plain args... would
    // copy each value, and would not compile for a move-only one. The arguments may be moved from
    // after this line, so nothing below may read them. The handler also has to finish first, since
    // its outcome decides whether the sync hears of it.
    R result = Handler(state, std::forward<A>(args)...);
    // This tests whether the handler succeeded, not the value it answered with: a Result<bool>
    // holding false still counts as a success and is noted. A failed handler leaves the sync state
    // alone. The handler is not asked whether anything really changed, so a save that writes the
    // same values again is noted as well.
    if (result) sync.note_local_change(state);
    // The handler's own result goes back untouched, error included, so wrapping a command in
    // NotesSync changes neither its reply nor its messages for the caller.
    return result;
  }
};

// Keys bind to handler parameters by position, after the state objects: ai_set_key's "provider"
// and "key" fill the second and third parameters of ai_set_key(state, provider, key). Two
// neighbouring keys of the same type can be swapped without a build error, so compare the order
// with the handler's declaration. The keys are also the full set a call may carry: any other
// member is refused, with the keys listed in this order. A handler that takes only state, such as
// ai_models, gives no list. A new command that changes saved connections or folders needs the
// NotesSync wrapper, or its change is not noted for the sync.
constexpr CommandRow kCommands[] = {
    {"ai_ask", command<&ai_ask>({"sessionId", "request"})},
    {"ai_disclosure", command<&ai_disclosure>({"sessionId", "request"})},
    {"ai_key_status", command<&ai_key_status>({"provider"})},
    {"ai_models", command<&ai_models>()},
    {"ai_providers", answered_at_once(&ai_providers_json)},
    {"ai_set_key", command<&ai_set_key>({"provider", "key"})},
    {"analyze_sql", command<&analyze_sql>({"sql", "flavor"})},
    {"app_info", command<&app_info>()},
    {"apply_changes", command<&apply_changes>({"sessionId", "object", "changes", "fullRow", "confirmation"})},
    {"apply_history_retention", command<&apply_history_retention>()},
    {"apply_schema_changes", command<&apply_schema_changes>({"sessionId", "changes", "confirmation"})},
    {"apply_user_change", command<&apply_user_change>({"sessionId", "change", "confirmation"})},
    {"backup_database", command<&backup_database>({"sessionId", "options", "path", "jobId"})},
    {"backup_plan", command<&backup_plan>({"sessionId"})},
    {"backup_tools", command<&backup_tools>()},
    {"cancel_query", command<&cancel_query>({"sessionId"})},
    {"cancel_transfer", command<&cancel_transfer>({"jobId"})},
    {"cell_value", command<&cell_value>({"sessionId", "object", "key", "column"})},
    {"clear_history", command<&clear_history>({"connectionId"})},
    {"connect", command<&connect>({"connectionId", "database"})},
    {"create_folder", command<&NotesSync<&create_folder>::run>({"name"})},
    {"create_object_sql", command<&create_object_sql>({"sessionId", "kind", "name"})},
    {"data_compare", command<&data_compare>({"source", "target", "options", "jobId"})},
    {"data_compare_apply", command<&data_compare_apply>({"compareId", "kinds", "jobId", "confirmation"})},
    {"data_compare_discard", command<&data_compare_discard>({"compareId"})},
    {"data_compare_plan", command<&data_compare_plan>({"source", "target", "options"})},
    {"data_compare_save", command<&data_compare_save>({"compareId", "kinds", "path", "replace"})},
    {"data_compare_sql", command<&data_compare_sql>({"compareId", "kinds"})},
    {"delete_connection", command<&NotesSync<&delete_connection>::run>({"id"})},
    {"delete_folder", command<&NotesSync<&delete_folder>::run>({"id"})},
    {"delete_script", command<&delete_script>({"id"})},
    {"delete_snippet", command<&delete_snippet>({"id"})},
    {"detect_connection_sources", command<&detect_connection_sources>()},
    {"disconnect", command<&disconnect>({"sessionId"})},
    {"documents_aggregate", command<&documents_aggregate>({"sessionId", "object", "pipeline", "limit"})},
    {"documents_count", command<&documents_count>({"sessionId", "object", "filter"})},
    {"documents_find", command<&documents_find>({"sessionId", "request"})},
    {"documents_indexes", command<&documents_indexes>({"sessionId", "object"})},
    {"documents_statement", command<&documents_statement>({"sessionId", "request"})},
    {"documents_validation", command<&documents_validation>({"sessionId", "object"})},
    {"documents_write", command<&documents_write>({"sessionId", "object", "change", "confirmation"})},
    {"draft_databases", command<&draft_databases>({"draft"})},
    {"duplicate_connection", command<&NotesSync<&duplicate_connection>::run>({"id"})},
    {"explain", command<&explain>({"sessionId", "sql", "params", "analyze", "database", "schema"})},
    {"export_connections", command<&export_connections>({"path", "ids", "replace"})},
    {"export_data", command<&export_data>({"sessionId", "source", "format", "options", "path", "jobId", "replace"})},
    {"fetch_more", command<&fetch_more>({"sessionId", "limit"})},
    {"forget_host_key", command<&forget_host_key>({"host", "port"})},
    {"format_sql", command<&format_sql>({"sql", "flavor"})},
    {"framework_migrations", command<&framework_migrations>({"sessionId", "database", "schema"})},
    {"generate_sql", command<&generate_sql>({"sessionId", "object", "kind"})},
    {"get_settings", command<&get_settings>()},
    {"get_ui_state", command<&get_ui_state>({"key"})},
    {"import_connection_list", command<&NotesSync<&import_connection_list>::run>({"connections"})},
    {"import_connections", command<&NotesSync<&import_connections>::run>({"path"})},
    {"import_data", command<&import_data>({"sessionId", "object", "source", "mapping", "options", "jobId", "confirmation"})},
    {"import_preview", command<&import_preview>({"source"})},
    {"key_roles", command<&key_roles>({"sessionId", "object"})},
    {"keychain_status", command<&keychain_status>()},
    {"keys_console", command<&keys_console>({"sessionId", "line", "confirmation"})},
    {"keys_count", command<&keys_count>({"sessionId", "database"})},
    {"keys_scan", command<&keys_scan>({"sessionId", "request"})},
    {"keys_value", command<&keys_value>({"sessionId", "request"})},
    {"keys_write", command<&keys_write>({"sessionId", "write", "confirmation"})},
    {"kill_process", command<&kill_process>({"sessionId", "pid", "user", "terminate", "confirmation"})},
    {"largest_tables", command<&largest_tables>({"sessionId", "database", "limit"})},
    {"list_children", command<&list_children>({"sessionId", "parent"})},
    {"list_connections", command<&list_connections>()},
    {"list_engines", command<&list_engines>()},
    {"list_history", command<&list_history>({"query"})},
    {"list_scripts", command<&list_scripts>()},
    {"list_snippets", command<&list_snippets>()},
    {"monitor_snapshot", command<&monitor_snapshot>({"sessionId", "longRunningSecs"})},
    {"object_dependencies", command<&object_dependencies>({"sessionId", "object"})},
    {"parse_url", command<&parse_url>({"url"})},
    {"preview_changes", command<&preview_changes>({"sessionId", "object", "changes", "fullRow"})},
    {"qualified_name", command<&qualified_name>({"sessionId", "object"})},
    {"query_analysis", command<&query_analysis>({"sessionId", "sql"})},
    {"read_connection_source", command<&read_connection_source>({"app", "path", "password"})},
    {"read_sql_file", command<&read_sql_file>({"path"})},
    {"reconnect", command<&reconnect>({"sessionId", "connectionId", "database"})},
    {"rename_folder", command<&NotesSync<&rename_folder>::run>({"id", "name"})},
    {"restore_database", command<&restore_database>({"sessionId", "options", "path", "jobId", "confirmation"})},
    {"row_count", command<&row_count>({"sessionId", "object", "rows"})},
    {"run_sql", command<&run_sql>({"sessionId", "sql", "params", "confirmation", "database", "schema"})},
    {"running_transfers", command<&running_transfers>()},
    {"save_cell", command<&save_cell>({"sessionId", "object", "key", "column", "path", "replace"})},
    {"save_connection", command<&NotesSync<&save_connection>::run>({"draft"})},
    {"save_script", command<&save_script>({"draft"})},
    {"save_settings", command<&save_settings>({"settings"})},
    {"save_snippet", command<&save_snippet>({"draft"})},
    {"schema_change_preview", command<&schema_change_preview>({"sessionId", "changes"})},
    {"schema_diff", command<&schema_diff>({"source", "target", "jobId"})},
    {"schema_model", command<&schema_model>({"sessionId", "database", "schema"})},
    {"scripts_folder_status", command<&scripts_folder_status>()},
    {"scripts_folder_sync", command<&scripts_folder_sync>()},
    {"search_objects", command<&search_objects>({"sessionId", "query"})},
    {"server_settings", command<&server_settings>({"sessionId", "search"})},
    {"session_options", command<&session_options>({"sessionId"})},
    {"set_favorite", command<&NotesSync<&set_favorite>::run>({"id", "favorite"})},
    {"set_scripts_folder", command<&set_scripts_folder>({"folder"})},
    {"set_session_option", command<&set_session_option>({"sessionId", "name", "value"})},
    {"set_ui_state", command<&set_ui_state>({"key", "value"})},
    {"stored_secrets", command<&stored_secrets>({"id"})},
    {"sync_cancel", command<&sync_cancel>()},
    {"sync_configure", command<&sync_configure>({"folder", "passphrase"})},
    {"sync_disable", command<&sync_disable>()},
    {"sync_now", command<&sync_now>()},
    {"sync_status", command<&sync_status>()},
    {"table_ddl", command<&table_ddl>({"sessionId", "object"})},
    {"table_page", command<&table_page>({"sessionId", "request"})},
    {"table_structure", command<&table_structure>({"sessionId", "object"})},
    {"test_connection", command<&test_connection>({"draft"})},
    {"transaction", command<&transaction>({"sessionId", "action"})},
    {"trust_host_key", command<&trust_host_key>({"host", "port", "fingerprint"})},
    {"update_script_sql", command<&update_script_sql>({"id", "sql", "base"})},
    {"user_accounts", command<&user_accounts>({"sessionId"})},
    {"user_change_preview", command<&user_change_preview>({"sessionId", "change"})},
    {"user_privileges", command<&user_privileges>({"sessionId", "account", "database"})},
    {"write_sql_file", command<&write_sql_file>({"path", "contents", "replace"})},
};

// A row added or dropped without touching this number stops the build, so a row lost in a merge is
// noticed although the remaining rows are still sorted and unique. Change it in the same edit as
// the table.
static_assert(std::size(kCommands) == 120);
// is_sorted with less accepts equal neighbours, so a second pass looks for them; in a sorted table
// two rows of the same name can only stand side by side, which makes the adjacent check enough.
// The order is by character code, where the underscore comes before the lowercase letters:
// key_roles precedes keychain_status, because '_' is less than 'c', and run_sql precedes
// running_transfers. A name that begins another comes first, as data_compare does before
// data_compare_apply. Both checks run while compiling, which the constexpr table allows.
static_assert(std::ranges::is_sorted(kCommands, std::ranges::less{}, &CommandRow::name) &&
                  std::ranges::adjacent_find(kCommands, std::ranges::equal_to{},
                                             &CommandRow::name) == std::end(kCommands),
              "one row per command, in name order");

}  // namespace

// The array has static storage, so the span stays valid for the whole run and callers may keep it
// or pointers to its rows. The array itself is private to this source file, which leaves this
// function as the way to reach it, and the const element type keeps callers from changing a row.
std::span<const CommandRow> command_table() { return kCommands; }

}  // namespace cv::app
