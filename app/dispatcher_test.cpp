// The dispatcher: the command table against the list of commands, name
// matching, argument reading and its rejection texts, the two reply shapes,
// replies answered once, and the task pool.
#include "app/dispatcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/ai/providers.hpp"
#include "app/commands/command_test_util.hpp"
#include "app/dispatcher_test_session.hpp"
#include "core/json/value.hpp"
#include "core/records/arguments.hpp"
#include "core/records/settings.hpp"

namespace cv::app {
namespace {

// What "answers at once" allows: far below the alternatives these tests rule
// out (a command held forever, a file read given up after 30 seconds), and far
// above what a loaded machine under the sanitizers takes.
constexpr std::chrono::seconds kAnswersAtOnce{15};

using testing::CommandFixture;
using testing::show;

// The commands as the interface knows them: name, argument keys in order,
// shared state taken.
struct ExpectedRow {
  // Rows are compared with command_table() by position, not looked up by name, so a row must stand
  // at the same index here as in the table.
  std::string_view name;
  // Written exactly as joined_keys builds it, with commas and no spaces, in the order the handler
  // reads its arguments. Empty means the command takes none.
  std::string_view keys;
  // Written exactly as joined_states builds it, with a comma and a space between kinds. "none" is
  // a handler that takes no shared state; "none (dispatcher)" is a command with no handler run at
  // all, answered by the dispatcher itself.
  std::string_view states;
};

// A command that is added, renamed, moved or given another argument needs the same change here.
// One row inserted in the wrong place fails that row and the shifted ones after it, so the first
// failing trace is the one to look at.
constexpr ExpectedRow kExpected[] = {
    {"ai_ask", "sessionId,request", "AppState"},
    {"ai_disclosure", "sessionId,request", "AppState"},
    {"ai_key_status", "provider", "AppState"},
    {"ai_models", "", "AppState"},
    {"ai_providers", "", "none (dispatcher)"},
    {"ai_set_key", "provider,key", "AppState"},
    {"analyze_sql", "sql,flavor", "none"},
    {"app_info", "", "none"},
    {"apply_changes", "sessionId,object,changes,fullRow,confirmation", "AppState"},
    {"apply_history_retention", "", "AppState"},
    {"apply_schema_changes", "sessionId,changes,confirmation", "AppState"},
    {"apply_user_change", "sessionId,change,confirmation", "AppState"},
    {"backup_database", "sessionId,options,path,jobId", "AppState"},
    {"backup_plan", "sessionId", "AppState"},
    {"backup_tools", "", "AppState"},
    {"cancel_query", "sessionId", "AppState"},
    {"cancel_transfer", "jobId", "AppState"},
    {"cell_value", "sessionId,object,key,column", "AppState"},
    {"clear_history", "connectionId", "AppState"},
    {"connect", "connectionId,database", "AppState"},
    {"create_folder", "name", "AppState, FolderSync"},
    {"create_object_sql", "sessionId,kind,name", "AppState"},
    {"data_compare", "source,target,options,jobId", "AppState, CompareRegistry"},
    {"data_compare_apply", "compareId,kinds,jobId,confirmation", "AppState, CompareRegistry"},
    {"data_compare_discard", "compareId", "CompareRegistry"},
    {"data_compare_plan", "source,target,options", "AppState"},
    {"data_compare_save", "compareId,kinds,path,replace", "AppState, CompareRegistry"},
    {"data_compare_sql", "compareId,kinds", "CompareRegistry"},
    {"delete_connection", "id", "AppState, FolderSync"},
    {"delete_folder", "id", "AppState, FolderSync"},
    {"delete_script", "id", "AppState, Application"},
    {"delete_snippet", "id", "AppState"},
    {"detect_connection_sources", "", "none"},
    {"disconnect", "sessionId", "AppState"},
    {"documents_aggregate", "sessionId,object,pipeline,limit", "AppState"},
    {"documents_count", "sessionId,object,filter", "AppState"},
    {"documents_find", "sessionId,request", "AppState"},
    {"documents_indexes", "sessionId,object", "AppState"},
    {"documents_statement", "sessionId,request", "AppState"},
    {"documents_validation", "sessionId,object", "AppState"},
    {"documents_write", "sessionId,object,change,confirmation", "AppState"},
    {"draft_databases", "draft", "AppState"},
    {"duplicate_connection", "id", "AppState, FolderSync"},
    {"explain", "sessionId,sql,params,analyze,database,schema", "AppState"},
    {"export_connections", "path,ids,replace", "AppState"},
    {"export_data", "sessionId,source,format,options,path,jobId,replace", "AppState"},
    {"fetch_more", "sessionId,limit", "AppState"},
    {"forget_host_key", "host,port", "AppState"},
    {"format_sql", "sql,flavor", "none"},
    {"framework_migrations", "sessionId,database,schema", "AppState"},
    {"generate_sql", "sessionId,object,kind", "AppState"},
    {"get_settings", "", "AppState"},
    {"get_ui_state", "key", "AppState"},
    {"import_connection_list", "connections", "AppState, FolderSync"},
    {"import_connections", "path", "AppState, FolderSync"},
    {"import_data", "sessionId,object,source,mapping,options,jobId,confirmation", "AppState"},
    {"import_preview", "source", "none"},
    {"key_roles", "sessionId,object", "AppState"},
    {"keychain_status", "", "AppState"},
    {"keys_console", "sessionId,line,confirmation", "AppState"},
    {"keys_count", "sessionId,database", "AppState"},
    {"keys_scan", "sessionId,request", "AppState"},
    {"keys_value", "sessionId,request", "AppState"},
    {"keys_write", "sessionId,write,confirmation", "AppState"},
    {"kill_process", "sessionId,pid,user,terminate,confirmation", "AppState"},
    {"largest_tables", "sessionId,database,limit", "AppState"},
    {"list_children", "sessionId,parent", "AppState"},
    {"list_connections", "", "AppState"},
    {"list_engines", "", "AppState"},
    {"list_history", "query", "AppState"},
    {"list_scripts", "", "AppState"},
    {"list_snippets", "", "AppState"},
    {"monitor_snapshot", "sessionId,longRunningSecs", "AppState"},
    {"object_dependencies", "sessionId,object", "AppState"},
    {"parse_url", "url", "none"},
    {"preview_changes", "sessionId,object,changes,fullRow", "AppState"},
    {"qualified_name", "sessionId,object", "AppState"},
    {"query_analysis", "sessionId,sql", "AppState"},
    {"read_connection_source", "app,path,password", "AppState"},
    {"read_sql_file", "path", "none"},
    {"reconnect", "sessionId,connectionId,database", "AppState"},
    {"rename_folder", "id,name", "AppState, FolderSync"},
    {"restore_database", "sessionId,options,path,jobId,confirmation", "AppState"},
    {"row_count", "sessionId,object,rows", "AppState"},
    {"run_sql", "sessionId,sql,params,confirmation,database,schema", "AppState"},
    {"running_transfers", "", "AppState"},
    {"save_cell", "sessionId,object,key,column,path,replace", "AppState"},
    {"save_connection", "draft", "AppState, FolderSync"},
    {"save_script", "draft", "AppState, Application"},
    {"save_settings", "settings", "AppState"},
    {"save_snippet", "draft", "AppState"},
    {"schema_change_preview", "sessionId,changes", "AppState"},
    {"schema_diff", "source,target,jobId", "AppState"},
    {"schema_model", "sessionId,database,schema", "AppState"},
    {"scripts_folder_status", "", "FolderSync"},
    {"scripts_folder_sync", "", "Application"},
    {"search_objects", "sessionId,query", "AppState"},
    {"server_settings", "sessionId,search", "AppState"},
    {"session_options", "sessionId", "AppState"},
    {"set_favorite", "id,favorite", "AppState, FolderSync"},
    {"set_scripts_folder", "folder", "Application"},
    {"set_session_option", "sessionId,name,value", "AppState"},
    {"set_ui_state", "key,value", "AppState"},
    {"stored_secrets", "id", "AppState"},
    {"sync_cancel", "", "FolderSync"},
    {"sync_configure", "folder,passphrase", "Application"},
    {"sync_disable", "", "Application"},
    {"sync_now", "", "Application"},
    {"sync_status", "", "FolderSync"},
    {"table_ddl", "sessionId,object", "AppState"},
    {"table_page", "sessionId,request", "AppState"},
    {"table_structure", "sessionId,object", "AppState"},
    {"test_connection", "draft", "AppState"},
    {"transaction", "sessionId,action", "AppState"},
    {"trust_host_key", "host,port,fingerprint", "AppState"},
    {"update_script_sql", "id,sql,base", "AppState, Application"},
    {"user_accounts", "sessionId", "AppState"},
    {"user_change_preview", "sessionId,change", "AppState"},
    {"user_privileges", "sessionId,account,database", "AppState"},
    {"write_sql_file", "path,contents,replace", "AppState"},
};

// Flattens a row's argument keys to the notation of kExpected: the keys id and name become
// "id,name". A comma goes in front of every key after the first, and no keys give an empty string.
std::string joined_keys(const CommandSpec& spec) {
  std::string out;
  for (std::string_view key : spec.keys()) {
    if (!out.empty()) out += ',';
    out += key;
  }
  return out;
}

std::string joined_states(const CommandSpec& spec) {
  // Tested before the states, so an answer given by the dispatcher is told apart from a handler
  // without state: ai_providers reads "none (dispatcher)" where analyze_sql reads "none".
  if (spec.immediate != nullptr) return "none (dispatcher)";
  if (spec.states().empty()) return "none";
  std::string out;
  for (StateKind kind : spec.states()) {
    if (!out.empty()) out += ", ";
    // There is no default case: a kind added to StateKind without a case here contributes no name,
    // and the row that uses it then fails its comparison.
    switch (kind) {
      case StateKind::app_state:
        out += "AppState";
        break;
      case StateKind::folder_sync:
        out += "FolderSync";
        break;
      case StateKind::compare_registry:
        out += "CompareRegistry";
        break;
      case StateKind::application:
        out += "Application";
        break;
    }
  }
  return out;
}

// Builds the JSON string a rejection is sent as, with the writer command_not_found uses. Expected
// texts can therefore be written plain: a rejection holding "yes" in quotes is compared with the
// quotes escaped.
std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

TEST(CommandTable, MatchesTheListOfCommandsRowByRow) {
  const auto table = command_table();
  // An ASSERT, because the loop below indexes kExpected with positions of the table: one row more
  // in the table would read past the end of the array.
  ASSERT_EQ(table.size(), std::size(kExpected));
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(kExpected[i].name);
    EXPECT_EQ(table[i].name, kExpected[i].name);
    EXPECT_EQ(joined_keys(table[i].spec), kExpected[i].keys);
    EXPECT_EQ(joined_states(table[i].spec), kExpected[i].states);
    // Compares two truth values that must differ, so exactly one of the two is set. A row with
    // both null would leave run_command nothing to call; one with both would never reach its
    // handler, since immediate is looked at first.
    EXPECT_NE(table[i].spec.run == nullptr, table[i].spec.immediate == nullptr);
  }
}

// find_command gives up at once on names shorter than 6 or longer than 25 bytes, and its index has
// buckets for those lengths only. A new command with a name outside that range would sit in the
// table and yet be unreachable, so the bounds in the dispatcher and here must move together.
TEST(CommandTable, NamesAreUniqueAndSixToTwentyFiveBytesButNeverTwentyFour) {
  std::set<std::string_view> seen;
  for (const CommandRow& row : command_table()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(seen.insert(row.name).second);
    EXPECT_GE(row.name.size(), 6u);
    EXPECT_LE(row.name.size(), 25u);
    EXPECT_NE(row.name.size(), 24u);
    // Compares addresses, not names. With two rows of the same name the lookup would return the
    // earlier one for both, and the later row would fail here. It also relies on command_table()
    // handing out the same row objects on each call.
    EXPECT_EQ(find_command(row.name), &row);
  }
}

TEST(FindCommand, OnlyTheExactNameMatches) {
  // The names probe the edges of the lookup. "ai_as" has 5 bytes and falls below the lower bound,
  // while "run_sq" has 6 and is searched. "detect_connection_sourcez" has 25 bytes and shares the
  // bucket of the real command, so only its last byte tells them apart; the form with a trailing
  // underscore has 26 and is refused by length.
  const std::string_view kNoCommand[] = {
      "Run_sql", "RUN_SQL", "run_sql ", " run_sql", "run-sql", "run_sq", "run_sqll", "", "ai_as",
      "detect_connection_sourcez", "detect_connection_sources_"};
  for (std::string_view name : kNoCommand) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_command(name), nullptr);
  }
  // A NUL inside the name is a byte like any other.
  EXPECT_EQ(find_command(std::string_view("run_sql\0", 8)), nullptr);
}

// Replies of dispatched calls, collected from the pool's threads.
class Replies {
 public:
  // The returned callback keeps a pointer to this object, so the object must outlive every call
  // given one. In the fixture it does: the dispatcher is a local of the test body, and its
  // destructor waits for the tasks before the fixture's members go.
  Reply reply(std::string tag) {
    return [this, tag](bool ok, std::string json) {
      std::lock_guard lock(mutex_);
      // Answers are stored in the order they arrive, which for pooled commands need not be the
      // order of the calls. The tag is what links an answer to its call.
      answers_.push_back({tag, ok, std::move(json)});
      done_.notify_all();
    };
  }
  struct Answer {
    std::string tag;
    bool ok;
    std::string json;
  };
  // Waits until `n` answers came (or a generous time passed).
  std::vector<Answer> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The result of the wait is dropped on purpose: after 20 seconds the caller gets whatever has
    // come, so each caller has to check the size itself. The answers are returned as a copy made
    // under the lock, and later arrivals do not disturb it.
    done_.wait_for(lock, std::chrono::seconds(20), [&] { return answers_.size() >= n; });
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Answer> answers_;
};

// The dispatcher wants a shared Application, so the fixture's own is copied into one. A pointer
// reset in commands.app during a test is therefore not seen by a dispatcher built on app, whereas
// sessions added to the state both copies point to are.
struct DispatcherFixture : ::testing::Test {
  CommandFixture commands;
  std::shared_ptr<Application> app = std::make_shared<Application>(commands.app);
  Replies replies;
};

TEST_F(DispatcherFixture, ANameThatIsNoCommandIsNotHandledAndTheHostRejectsIt) {
  Dispatcher dispatcher(app);
  for (std::string name : {"Run_sql", "run_sql ", "run-sql", "nothing"}) {
    SCOPED_TRACE(name);
    bool called = false;
    // The flag needs no lock: for an unknown name dispatch returns false before it posts anything,
    // so no other thread could run this callback.
    CommandCall call{name, "{}", [&](bool, std::string) { called = true; }};
    EXPECT_FALSE(dispatcher.dispatch(call));
    EXPECT_FALSE(called);
    EXPECT_EQ(call.command, name);  // left untouched

    // The rejection of an unknown name is given on the calling thread before call returns. That is
    // why the answers below can be checked by index, in the order of the names, which would not
    // hold for commands that go through a pool.
    dispatcher.call(name, "{}", replies.reply(name));
  }
  const auto answers = replies.wait_for(4);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_FALSE(answers[0].ok);
  EXPECT_EQ(answers[0].json, "\"Command Run_sql not found\"");
  // Two spaces are right here: the first is the last byte of the name "run_sql ", the second
  // belongs to the message. The name is echoed as sent, without trimming.
  EXPECT_EQ(answers[1].json, "\"Command run_sql  not found\"");
  EXPECT_EQ(answers[2].json, "\"Command run-sql not found\"");
  EXPECT_EQ(answers[3].json, "\"Command nothing not found\"");
}

TEST_F(DispatcherFixture, AiProvidersIsAnsweredBeforeDispatchReturns) {
  Dispatcher dispatcher(app);
  // Payloads that are no JSON or no object must not matter, because a command answered at once
  // does not have its arguments looked at.
  for (std::string args : {"{}", "{\"x\":1}", "not json", "[1,2]"}) {
    SCOPED_TRACE(args);
    // Written by the callback and read right after dispatch with no lock or wait. This is only
    // sound while the reply runs on this thread; if the command were queued instead, the optional
    // could still be empty at the ASSERT below.
    std::optional<std::pair<bool, std::string>> answer;
    CommandCall call{"ai_providers", args,
                     [&](bool ok, std::string json) { answer.emplace(ok, std::move(json)); }};
    EXPECT_TRUE(dispatcher.dispatch(call));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->first);
    EXPECT_EQ(answer->second, ai_providers_json());
  }
}

// Over 40 calls, 14 go to app_info and 13 to each of the other two commands. app_info and
// cancel_query run on the control lane and data_compare_sql on the command pool, so both pools
// answer at the same time.
TEST_F(DispatcherFixture, EachCallIsAnsweredOnceFromItsOwnTask) {
  Dispatcher dispatcher(app);
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::atomic<int> answers{0};
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) {
    // Half succeed, half fail in their handler, some fail their inputs.
    std::string command = i % 3 == 0 ? "app_info" : i % 3 == 1 ? "data_compare_sql" : "cancel_query";
    // One payload serves all three commands. app_info takes no arguments and ignores it,
    // data_compare_sql reads it and fails in its handler because no compare "x" exists, and
    // cancel_query is refused for its missing sessionId.
    dispatcher.call(command, R"({"compareId":"x","kinds":[true,true,true]})",
                    [&](bool, std::string) {
                      {
                        std::lock_guard lock(mutex);
                        threads.push_back(std::this_thread::get_id());
                      }
                      // Raised only after the thread id is stored. Once the loop below has seen 40
                      // answers, the list is known to hold their 40 ids.
                      answers.fetch_add(1);
                    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answers.load() < kCalls && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Time for a second answer that should not come.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answers.load(), kCalls);
  std::lock_guard lock(mutex);
  for (std::thread::id id : threads) EXPECT_NE(id, caller);
}

// Names with odd Unicode, echoed by the server cut inside a sequence or with
// bytes that are no UTF-8: every explorer call is answered once, with one
// line of valid JSON, whether it succeeds or fails.
TEST_F(DispatcherFixture, RepliesEchoingOddNamesAreOneLineOfJsonEachAnsweredOnce) {
  auto odd = std::make_shared<testing::OddNamesSession>();
  // The calls below name this session as "odd"; without it they would fail for want of a
  // connection, and no odd name would be echoed.
  commands.fixture.state->insert_session(
      "odd", new_live_session("conn-odd", odd, nullptr, 0, *commands.fixture.clock));
  // JSON escapes, as a page would send them.
  const std::vector<std::string> names = {
      R"(\u00e9\u00e9\u00e9\u00e9\u00e9)", R"(line\u2028sep)", R"(next\u0085line)", R"(para\u2029)",
      R"(\ud83d\ude00\ud83d\ude00)", R"(odd\u00e9)", R"(\u0000nul)", R"(tab\tand\nnewline)", "x"};
  // These four take the same "object" argument, so their calls can be built in one loop. With the
  // three calls built separately that makes 7 calls for each of the 9 names, 63 in all, and the
  // call at index 7 starts the second name.
  const std::vector<std::string> commands_with_object = {"table_structure", "object_dependencies",
                                                         "table_ddl", "generate_sql"};
  std::vector<std::string> calls;
  for (const std::string& name : names) {
    const std::string object = R"({"kind":"table","database":"d\u2028b","schema":null,"name":")" + name + "\"}";
    for (const std::string& command : commands_with_object) {
      // Only generate_sql takes a kind; any other command refuses the key.
      const std::string kind = command == "generate_sql" ? R"("kind":"select",)" : "";
      calls.push_back(command + "|" + R"({"sessionId":"odd",)" + kind + R"("object":)" + object + "}");
    }
    calls.push_back(R"(list_children|{"sessionId":"odd","parent":)" + object + "}");
    calls.push_back(R"(search_objects|{"sessionId":"odd","query":")" + name + "\"}");
    calls.push_back(R"(schema_model|{"sessionId":"odd","database":")" + name + R"(","schema":")" + name + "\"}");
  }
  {
    Dispatcher dispatcher(app);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Each entry is the command and its payload joined by a bar. Splitting at the first bar is
      // enough because command names contain none, so a bar inside the payload would stay there.
      const std::size_t bar = calls[i].find('|');
      dispatcher.call(calls[i].substr(0, bar), calls[i].substr(bar + 1), replies.reply(std::to_string(i)));
    }
  }  // every task has ended: no later answer can come
  // The dispatcher is already gone, so all answers are in and this returns at once. Only if a call
  // went unanswered does it take the full 20 seconds, and then the size check below fails.
  const auto answers = replies.wait_for(calls.size());
  ASSERT_EQ(answers.size(), calls.size());
  std::set<std::string> answered;
  for (const auto& answer : answers) {
    // The tag is the call's index in the list, so a failure shows the command and payload that
    // caused it.
    SCOPED_TRACE(calls[std::stoul(answer.tag)]);
    EXPECT_TRUE(answered.insert(answer.tag).second) << "answered twice";
    EXPECT_TRUE(testing::is_one_line_of_json(answer.json)) << answer.json;
  }
  // The name the server cut after seven bytes reads back with U+FFFD for
  // each broken part (the table_structure of "ééééé" is the first call).
  for (const auto& answer : answers) {
    // Picks the first call by its tag, since its answer may stand anywhere in the list.
    if (answer.tag != "0") continue;
    auto reply = json::parse(answer.json);
    ASSERT_TRUE(reply.has_value());
    const std::string fffd = "\xEF\xBF\xBD";
    // Three whole é take six bytes, so a cut after seven leaves a lone C3, which is no valid
    // sequence and becomes U+FFFD. U+0085, U+2028 and U+2029 are valid and must survive. The
    // comparison is on the parsed string, so it does not matter whether the reply escaped them.
    EXPECT_EQ(reply->find("columns")->as_array().front().find("name")->as_string(),
              "\xC3\xA9\xC3\xA9\xC3\xA9" + fffd + fffd + "|" + fffd + "|\xC2\x85|\xE2\x80\xA8|\xE2\x80\xA9");
  }
}

// An engine whose page fetch holds its command thread until the statement
// is cancelled.
class StuckSession : public testing::FakeSession {
 public:
  // Counts itself before it waits, so the test can tell how many calls have reached the engine.
  // The count is not lowered when a call ends: it is the number of calls that ever came in, which
  // equals the number held only until the cancel.
  Result<RowsPage> fetch_more(std::uint32_t) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // The held fetches and the test wait on the same condition variable with different predicates.
    // notify_one could wake a fetch, which would go back to sleep while the test missed its
    // signal.
    changed_.notify_all();
    changed_.wait(lock, [&] { return cancelled_; });
    return RowsPage{};
  }
  Result<void> cancel() override {
    std::lock_guard lock(mutex_);
    // Stays set for the life of the session. Fetches still queued when the cancel comes therefore
    // return as soon as they start, and the thousands of waiting calls can drain without another
    // cancel.
    cancelled_ = true;
    changed_.notify_all();
    return {};
  }
  bool wait_until_waiting(std::size_t n) {
    std::unique_lock lock(mutex_);
    // False when fewer than n calls arrived within a minute, so a pool that starts too few threads
    // fails the test and does not hang it here.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_ >= n; });
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t waiting_ = 0;
  bool cancelled_ = false;
};

// Threads of this process now.
std::size_t os_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Five thousand calls at once, every command thread held by a statement,
// some calls waiting on the blocking pool: the threads stay within the
// pools' bounds, a cancel and the cheap commands answer at once from their
// lane, and once cancelled every call is answered.
TEST_F(DispatcherFixture, AFloodOfCallsStaysBoundedAndACancelStillAnswers) {
  // Held here as well as by the session, so that the test can ask how many statements reached the
  // engine.
  auto engine = std::make_shared<StuckSession>();
  commands.fixture.add("stuck", 0, engine);
  constexpr std::size_t kCalls = 5000;
  const DispatcherLimits limits;
  // Taken before the dispatcher exists. Its pools start threads only when tasks are posted, so
  // what is added later comes from the calls. Blocking pool threads left by earlier tests are in
  // this number and also in the bound below, which makes the bound looser but not wrong.
  const std::size_t threads_before = os_threads();
  std::size_t threads_during = 0;
  {
    Dispatcher dispatcher(app, limits);
    for (std::size_t i = 0; i < kCalls; ++i) {
      // Every tenth call is a get_settings: 500 of the 5000, against 4500 fetches. They share the
      // command pool with the fetches, so most of them sit in the queue until the cancel frees the
      // threads.
      if (i % 10 == 9) {
        dispatcher.call("get_settings", "{}", replies.reply("settings"));
      } else {
        dispatcher.call("fetch_more", R"({"sessionId":"stuck","limit":5})", replies.reply("fetch"));
      }
    }
    // Each get_settings ends by itself and frees its thread for the next task, while a fetch keeps
    // its thread. In time every command thread is held by a fetch, and only then do the checks
    // below mean anything.
    ASSERT_TRUE(engine->wait_until_waiting(limits.command_threads));
    // Measured while every command thread is held. No command of the file lane is sent in this
    // test, so that pool has started no thread and the bound at the end needs no term for it.
    threads_during = os_threads();

    for (const char* command : {"app_info", "cancel_transfer", "list_engines"}) {
      SCOPED_TRACE(command);
      std::promise<bool> answered;
      // Only cancel_transfer reads the jobId; the other two take no arguments. No job "none"
      // exists, yet the call still succeeds with the value false, so all three are expected to be
      // ok.
      dispatcher.call(command, R"({"jobId":"none"})",
                      [&](bool ok, std::string) { answered.set_value(ok); });
      auto future = answered.get_future();
      // Checked before get(), which would block without limit if the answer did not come.
      ASSERT_EQ(future.wait_for(kAnswersAtOnce), std::future_status::ready);
      EXPECT_TRUE(future.get());
    }
    // Nothing more started while the command threads are held.
    EXPECT_EQ(engine->waiting(), limits.command_threads);

    std::promise<std::string> cancelled;
    // Travels on the control lane; on the command pool it would queue behind the very fetches it
    // has to stop, and nothing would ever move again.
    dispatcher.call("cancel_query", R"({"sessionId":"stuck"})",
                    [&](bool, std::string json) { cancelled.set_value(std::move(json)); });
    auto future = cancelled.get_future();
    ASSERT_EQ(future.wait_for(kAnswersAtOnce), std::future_status::ready);
    EXPECT_EQ(future.get(), "true");

    const auto answers = replies.wait_for(kCalls);
    ASSERT_EQ(answers.size(), kCalls);
    for (const auto& answer : answers) {
      // The fetches count as successful although they were cancelled. The dispatcher turns a
      // finished result into a cancelled error only for row_count, table_ddl, table_page and
      // table_structure, and fetch_more is not among them.
      if (!answer.ok) ADD_FAILURE() << answer.tag << " " << answer.json;
    }
  }
  // The two pools and the blocking pool's threads, nothing per call.
  EXPECT_LE(threads_during, threads_before + limits.command_threads + limits.control_threads +
                                blocking_pool().thread_count());
}

// A FIFO no one writes to, for the commands that read a user's file; a
// reader that did open it blocking is let go when the test ends.
class Fifo {
 public:
  Fifo() {
    // mkdtemp writes the generated name over the six X, so this has to be a writable array and not
    // a pointer to a literal. The name is read back from it only after the call.
    char pattern[] = "/tmp/cv-fifo-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << std::strerror(errno);
    dir_ = pattern;
    path_ = dir_ + "/pipe";
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << std::strerror(errno);
  }
  ~Fifo() {
    // Each open for writing lets every reader waiting in open() go on to
    // an empty read; after a while no reader is left.
    for (int i = 0; i < 50; ++i) {
      // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader is there, where a
      // plain open would wait for one. A negative descriptor is thus the normal case. The 50
      // rounds of 10 ms make the destructor take at least half a second.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Comes after the loop because the loop opens the FIFO by its path: a reader still waiting in
    // open() could no longer be reached once the name is gone.
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  // Only builds a path beside the FIFO; the caller creates the file. Whatever is put there is
  // removed with the folder.
  std::string file(std::string_view name) const { return dir_ + "/" + std::string(name); }

 private:
  std::string dir_;
  std::string path_;
};

// The calls of the commands that read a file the user names, each with
// `path` as that file.
std::vector<std::pair<std::string, std::string>> file_calls(const std::string& path) {
  const std::string quoted = "\"" + path + "\"";  // a /tmp path needs no escapes
  std::vector<std::pair<std::string, std::string>> calls = {
      {"import_preview", R"({"source":{"type":"csv","path":)" + quoted + R"(,"options":{}}})"},
      {"import_preview", R"({"source":{"type":"json","path":)" + quoted + "}}"},
      {"import_connections", R"({"path":)" + quoted + "}"},
      {"read_sql_file", R"({"path":)" + quoted + "}"},
  };
  for (const char* source : {"tableplus", "dbeaver", "sequel_ace", "sequel_pro", "datagrip", "navicat",
                             "beekeeper"}) {
    // The password key is left out as an optional argument. Were it required, the call would be
    // refused with a plain string before any file was looked at, and the FIFO test would fail on
    // the shape of the reply.
    calls.emplace_back("read_connection_source",
                       std::string(R"({"app":")") + source + R"(","path":)" + quoted + "}");
  }
  return calls;
}

TEST_F(DispatcherFixture, EveryCommandThatReadsAUsersFileRefusesAFifoAtOnce) {
  // Declared before the dispatcher and so destroyed after it: the path still exists while the
  // dispatcher's destructor waits for its tasks.
  Fifo fifo;
  Dispatcher dispatcher(app);
  const auto calls = file_calls(fifo.path());
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command + " " + args);
    std::promise<std::pair<bool, std::string>> answered;
    dispatcher.call(command, args, [&](bool ok, std::string json) {
      answered.set_value({ok, std::move(json)});
    });
    auto future = answered.get_future();
    // The 15 seconds lie below the 30 after which a file read is given up, so a command that
    // opened the FIFO and was merely timed out does not pass as one that refused it.
    ASSERT_EQ(future.wait_for(kAnswersAtOnce), std::future_status::ready);
    const auto [ok, json] = future.get();
    EXPECT_FALSE(ok);
    auto error = json::parse(json);
    // A refusal by the handler is an error object, while bad arguments give a plain JSON string.
    // This check keeps a mistake in the payload from passing as the refusal of the FIFO.
    ASSERT_TRUE(error && error->is_object()) << json;
    EXPECT_EQ(error->find("kind")->as_string(), "invalid_input") << json;
    EXPECT_EQ(error->find("message")->as_string(), fifo.path() + " is not a regular file.") << json;
  }
}

TEST_F(DispatcherFixture, CommandsStuckOnFilesNeverHoldUpTheOthers) {
  Fifo fifo;
  std::ofstream(fifo.file("rows.csv")) << "a,b\n1,2\n";
  Dispatcher dispatcher(app);
  // Every thread of the file pool stuck, as on a drive that does not answer.
  std::promise<void> release;
  // Each job captures its own copy of the shared future, so one set_value lets all of them go, and
  // no job refers to a local of the test.
  std::shared_future<void> released = release.get_future().share();
  constexpr int kStuck = 64;
  for (int i = 0; i < kStuck; ++i) file_pool().detach([released] { released.wait(); }, nullptr);
  // And as many calls again waiting on a file each.
  const auto fifo_calls = file_calls(fifo.path());
  const auto stuck_calls = file_calls(fifo.file("rows.csv"));
  std::size_t sent = 0;
  // Each round sends one call on the FIFO and one on the real file, 128 in all. The index wraps
  // around the 11 calls: 64 is 5 times 11 plus 9, so the first nine of each list are sent six
  // times and the last two five times.
  for (int i = 0; i < kStuck; ++i) {
    for (const auto* calls : {&fifo_calls, &stuck_calls}) {
      const auto& [command, args] = (*calls)[static_cast<std::size_t>(i) % calls->size()];
      dispatcher.call(command, args, replies.reply(command));
      ++sent;
    }
  }
  // app_info runs on the control lane and the other three on the command pool, so the stuck file
  // lane is checked against both.
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, std::string>>{
           {"format_sql", R"({"sql":"select 1","flavor":{"postgres":null}})"},
           {"list_connections", "{}"},
           {"get_settings", "{}"},
           {"app_info", "{}"},
       }) {
    SCOPED_TRACE(command);
    std::promise<bool> answered;
    dispatcher.call(command, args, [&](bool ok, std::string) { answered.set_value(ok); });
    auto future = answered.get_future();
    // An EXPECT and not an ASSERT, so that a late answer still lets the test reach set_value
    // below. For the same reason get() is called only when the answer is there, since it would
    // otherwise block.
    EXPECT_EQ(future.wait_for(kAnswersAtOnce), std::future_status::ready);
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      EXPECT_TRUE(future.get());
    }
  }
  release.set_value();
  // Only the number of answers matters. The calls on rows.csv go to every reader, including those
  // for other formats, so some may well be errors.
  EXPECT_EQ(replies.wait_for(sent).size(), sent);
}

// Up to its bound every task runs at once; past it tasks wait and no
// thread is added.
TEST(TaskPool, RunsUpToItsBoundAtOnceAndQueuesTheRest) {
  constexpr int kThreads = 4;
  constexpr int kQueued = 200;
  std::latch all_running(kThreads);
  std::latch release(1);
  std::atomic<int> finished{0};
  {
    TaskPool pool(kThreads, std::chrono::milliseconds(200));
    // No thread is idle at any of these posts, since each one started is kept by its task. The
    // queue is then longer than the idle count every time, and post starts a thread for each task
    // up to the bound.
    for (int i = 0; i < kThreads; ++i) {
      pool.post([&] {
        // With fewer threads than these tasks this never ends.
        all_running.count_down();
        // Keeps all four threads busy until the checks on the queue are done. Both latches stand
        // outside the block, so they outlive the pool's threads.
        release.wait();
        finished.fetch_add(1);
      });
    }
    all_running.wait();
    // With four threads alive post cannot start a fifth, so it leaves the task in the queue and
    // returns. None of these 200 can run before the release.
    for (int i = 0; i < kQueued; ++i) {
      pool.post([&] { finished.fetch_add(1); });
    }
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(kThreads));
    // Exactly 200, because the first four tasks are no longer in the queue: all_running opened
    // only after a thread had taken each of them.
    EXPECT_EQ(pool.queued(), static_cast<std::size_t>(kQueued));
    EXPECT_EQ(finished.load(), 0);
    // The destructor sets the stop flag, but a thread leaves only when it finds the queue empty.
    // The queued tasks are therefore run and not dropped, which gives 4 + 200 = 204 below.
    release.count_down();
  }  // the destructor waits for them
  EXPECT_EQ(finished.load(), kThreads + kQueued);
}

// A thread that waits 20 ms without work lowers the thread count and ends. Going down to no thread
// at all is allowed, so the next post must start one and not count on a waiting thread.
TEST(TaskPool, IdleThreadsEndAndNewWorkStartsNewOnes) {
  TaskPool pool(2, std::chrono::milliseconds(20));
  std::atomic<int> ran{0};
  pool.post([&] { ran.fetch_add(1); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((ran.load() < 1 || pool.thread_count() > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pool.thread_count(), 0u);
  // The queue now holds one task and no thread is idle, so post starts a new thread. If it only
  // signalled the condition variable, nobody would be there to hear it.
  pool.post([&] { ran.fetch_add(1); });
  // Shares the deadline of the first loop: both waits together have 10 seconds.
  while (ran.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ran.load(), 2);
}

// Argument reading, through the table's own rows.
struct ArgumentCase {
  std::string_view command;
  std::string_view args;
  std::string_view rejection;  // the plain string, unquoted
};

// Two tests use these cases, one with a full run and one that only reads the inputs. Each case
// must therefore name a command of the table and fail while its inputs are read; one that failed
// in the handler would break both.
constexpr ArgumentCase kArgumentCases[] = {
    {"run_sql", R"({"sql":"select 1","params":[]})",
     "invalid args `sessionId` for command `run_sql`: command run_sql missing required key "
     "sessionId"},
    // The first bad argument in the order of the table is the one reported.
    {"run_sql", R"({"sessionId":1})",
     "invalid args `sessionId` for command `run_sql`: invalid type: integer `1`, expected a "
     "string"},
    {"run_sql", R"({"sessionId":"s","params":[]})",
     "invalid args `sql` for command `run_sql`: command run_sql missing required key sql"},
    {"run_sql", R"({"sessionId":"s","sql":"x","params":{}})",
     "invalid args `params` for command `run_sql`: invalid type: map, expected a sequence"},
    {"run_sql", R"({"sessionId":"s","sql":"x","params":[],"confirmation":{"typed_name":"a"}})",
     "invalid args `confirmation` for command `run_sql`: missing field `acknowledged`"},
    {"run_sql", R"({"sessionId":"s","sql":"x","params":[],"confirmation":[true]})",
     "invalid args `confirmation` for command `run_sql`: invalid length 1, expected struct "
     "Confirmation with 2 elements"},
    // Null is refused for a required argument.
    {"cancel_transfer", R"({"jobId":null})",
     "invalid args `jobId` for command `cancel_transfer`: invalid type: null, expected a string"},
    // A payload that is no argument object is refused as a whole, naming
    // the fault; an absent one is a call without arguments.
    {"cancel_transfer", "not json",
     "invalid args `args` for command `cancel_transfer`: expected ident at line 1 column 2"},
    {"cancel_transfer", R"(["j"])",
     "invalid args `args` for command `cancel_transfer`: invalid type: sequence, expected a map"},
    {"cancel_transfer", "",
     "invalid args `jobId` for command `cancel_transfer`: command cancel_transfer missing required "
     "key jobId"},
    {"cancel_transfer", " \n",
     "invalid args `jobId` for command `cancel_transfer`: command cancel_transfer missing required "
     "key jobId"},
    {"set_favorite", R"({"id":"c","favorite":"yes"})",
     "invalid args `favorite` for command `set_favorite`: invalid type: string \"yes\", expected "
     "a boolean"},
    {"format_sql", R"({"sql":"select 1","flavor":"sql"})",
     "invalid args `flavor` for command `format_sql`: unknown variant `sql`, expected one of "
     "`postgres`, `mysql`, `sqlserver`, `oracle`, `clickhouse`, `duckdb`, `sqlite`, "
     "`snowflake`, `bigquery`, `vertica`, `mongodb`, `partiql`, `redis`, `cql`, `query_dsl`, "
     "`cypher`"},
    {"keys_count", R"({"sessionId":"s","database":-1})",
     "invalid args `database` for command `keys_count`: invalid value: integer `-1`, expected "
     "u32"},
    {"list_history", R"({"query":{}})",
     "invalid args `query` for command `list_history`: missing field `limit`"},
    {"save_snippet", R"({"draft":{"name":"n","prefix":null,"body":"b"}})",
     "invalid args `draft` for command `save_snippet`: invalid type: null, expected a string"},
};

// The comparison itself shows that the handler did not run: a failure from a handler is an error
// object, and these are plain strings.
TEST(ArgumentReading, RefusesWithThePlainStringAndNeverRunsTheHandler) {
  CommandFixture commands;
  for (const ArgumentCase& c : kArgumentCases) {
    SCOPED_TRACE(::testing::Message() << c.command << " " << c.args);
    CommandOutcome outcome = commands.call(c.command, c.args);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.json, quoted(c.rejection));
  }
}

// Reading the inputs alone refuses exactly as a run does, and with good
// inputs stops before the handler.
TEST(ArgumentReading, ReadingTheInputsAloneRefusesAlikeAndRunsNothing) {
  CommandFixture commands;
  for (const ArgumentCase& c : kArgumentCases) {
    SCOPED_TRACE(::testing::Message() << c.command << " " << c.args);
    // find_command returns null for an unknown name, so a misspelt command in the cases would be a
    // null dereference here and not a failed check.
    CommandOutcome outcome = read_command_inputs(commands.app, *find_command(c.command), c.command, c.args);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.json, quoted(c.rejection));
  }
  const std::string_view good = R"({"sessionId":"s","sql":"x","params":[]})";
  EXPECT_FALSE(commands.call("run_sql", good).ok);  // the handler finds no session
  // The same payload that fails in a full run succeeds here. The difference is the handler, which
  // is the part that looks for the session.
  CommandOutcome read = read_command_inputs(commands.app, *find_command("run_sql"), "run_sql", good);
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.json, "null");
  // The state objects are inputs too.
  commands.app.compares = nullptr;
  EXPECT_FALSE(read_command_inputs(commands.app, *find_command("data_compare_discard"),
                                   "data_compare_discard", R"({"compareId":"x"})")
                   .ok);
}

TEST(ArgumentReading, AnOptionalArgumentMayBeAbsentOrNull) {
  CommandFixture commands;
  // No session "s" exists, so this is what the handler of run_sql answers. Getting exactly this
  // reply proves that every argument was accepted before it.
  const std::string no_session =
      serialize_error_reply(AppError::not_found("The connection is closed. Connect again."));
  // A confirmation may be absent, null, an object, or an array with its two fields in order. The
  // typed name may be missing from the object or null, but acknowledged may not, and an array of
  // one element is refused; the cases above cover those two.
  for (std::string_view args : {R"({"sessionId":"s","sql":"x","params":[]})",
                                R"({"sessionId":"s","sql":"x","params":[],"confirmation":null})",
                                R"({"sessionId":"s","sql":"x","params":[null,1,"a"],"confirmation":{"acknowledged":true}})",
                                R"({"sessionId":"s","sql":"x","params":[],"confirmation":[false,null]})"}) {
    SCOPED_TRACE(args);
    // The inputs were taken: the handler itself answers.
    CommandOutcome outcome = commands.call("run_sql", args);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.json, no_session);
  }
}

// A payload that is no argument object once read as "no arguments", so a
// command whose arguments are all optional ran as if asked for everything:
// a cut-short clear_history cleared every connection's history, and a
// set_scripts_folder given a bare string turned the folder off.
TEST(ArgumentReading, APayloadThatIsNoObjectRunsNoCommandThatTakesArguments) {
  CommandFixture commands;
  // Two entries for each of two connections, so the test can tell a history left alone (4) from
  // one connection cleared (2) and from all cleared (0).
  commands.add_history({"a", "b", "a", "b"});
  testing::TempFolder scripts;
  const std::string folder = scripts.path().string();
  // A folder has to be set beforehand: only then can the end of the test notice that a refused
  // set_scripts_folder turned it off.
  ASSERT_TRUE(commands.fixture.state->store()
                  ->update_settings([&](Settings& settings) { settings.scripts_folder = folder; })
                  .has_value());
  struct Payload {
    const char* name;
    std::string text;
    // The JSON fault named after the command; empty: the reader's own message.
    std::string_view fault;
  };
  const Payload payloads[] = {
      {"cut short", R"({"connectionId":"b")", ""},
      {"a byte that is no UTF-8", "{\"connectionId\":\"b\xFF\"}", ""},
      {"bare text", "b", ""},
      {"a trailing brace", R"({"connectionId":"b"}})", ""},
      {"a string", R"("b")", "invalid type: string \"b\", expected a map"},
      {"an array", R"(["b"])", "invalid type: sequence, expected a map"},
      {"a number", "5", "invalid type: integer `5`, expected a map"},
      {"a boolean", "true", "invalid type: boolean `true`, expected a map"},
      {"null", "null", "invalid type: null, expected a map"},
  };
  // Commands whose arguments are all optional, and some with a required
  // one beside optional ones.
  for (std::string_view command : {"clear_history", "set_scripts_folder", "export_connections",
                                   "list_children", "connect"}) {
    for (const Payload& p : payloads) {
      SCOPED_TRACE(::testing::Message() << command << ", " << p.name);
      std::string fault(p.fault);
      // Text that does not parse is refused with the parser's own message, so the expected text is
      // taken from the parser here. A rewording there does not break this test; the faults written
      // out belong to payloads that parse but are no object.
      if (fault.empty()) {
        auto parsed = json::parse(p.text);
        // Must stop here if the text did parse, since error() below may only be called on a failed
        // result.
        ASSERT_FALSE(parsed.has_value());
        fault = parsed.error().message;
      }
      // Qualified because the argument is a std::string: an unqualified call also searches std,
      // where std::quoted, if its header is in, takes a string without conversion and would be
      // preferred.
      const std::string rejection = app::quoted(invalid_args_message("args", command, fault));
      EXPECT_EQ(commands.call(command, p.text).json, rejection);
      EXPECT_EQ(read_command_inputs(commands.app, *find_command(command), command, p.text).json,
                rejection);
    }
  }
  EXPECT_EQ(commands.history_size(), 4);
  EXPECT_EQ(commands.fixture.state->store()->read_settings()->scripts_folder, folder);

  // The object forms still clear one connection's history, then all of it.
  EXPECT_EQ(show(commands.call("clear_history", R"({"connectionId":"b"})")), "ok null");
  EXPECT_EQ(commands.history_size(), 2);
  // An empty payload means a call without arguments, so connectionId is absent and the command
  // clears the history of every connection. A payload cut short must not be read this way, which
  // is what the loop above rules out.
  EXPECT_EQ(show(commands.call("clear_history", "")), "ok null");
  EXPECT_EQ(commands.history_size(), 0);
}

// Nothing is read, so nothing can be misread: an absent payload, {} and
// null are all calls without arguments, and so is anything else.
TEST(ArgumentReading, ACommandWithoutArgumentsIgnoresWhatTheCallCarries) {
  CommandFixture commands;
  // app_info has no argument keys, so run_command does not parse the payload and even "not json"
  // cannot fail.
  for (std::string_view args : {"", "{}", "null", R"({"sessionId":5,"x":[1]})", "not json", "[1]"}) {
    SCOPED_TRACE(args);
    CommandOutcome outcome = commands.call("app_info", args);
    EXPECT_TRUE(outcome.ok) << show(outcome);
  }
}

TEST(ReplyShapes, SuccessHandlerFailureAndInputFailure) {
  CommandFixture commands;
  // Success: the value as JSON.
  CommandOutcome cancelled = commands.call("cancel_transfer", R"({"jobId":"none"})");
  // ok tells whether the command ran, not what it found: cancelling a job that does not exist is a
  // success whose value is false.
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json, "false");
  CommandOutcome removed = commands.call("data_compare_discard", R"({"compareId":"x"})");
  EXPECT_TRUE(removed.ok);
  EXPECT_EQ(removed.json, "null");
  // Handler failure: the error reply object.
  CommandOutcome failed =
      commands.call("data_compare_sql", R"({"compareId":"x","kinds":[true,false,true]})");
  // A compare that is gone is found by the handler, after the inputs were read, so the reply is an
  // object whose fields are all present, null where they have nothing to say.
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json,
            R"({"kind":"not_found","code":null,"message":"This compare is no longer available. Compare again.","detail":null,"hint":null,"action":null,"position":null})");
  // Input failure: a plain JSON string.
  CommandOutcome refused = commands.call("data_compare_sql", R"({"compareId":"x"})");
  // The same command without its kinds does not get as far as the handler, and the reply is a
  // string. The shape of the JSON alone tells the two kinds of failure apart.
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json,
            quoted("invalid args `kinds` for command `data_compare_sql`: command data_compare_sql "
                   "missing required key kinds"));
}

TEST(SharedState, AMissingStateObjectIsRefusedWithAPlainString) {
  CommandFixture commands;
  commands.app.compares = nullptr;
  CommandOutcome outcome = commands.call("data_compare_discard", R"({"compareId":"x"})");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.json,
            quoted("state not managed for field `registry` on command `data_compare_discard`. You "
                   "must call `.manage()` before using this command"));
  // The state comes before the arguments.
  outcome = commands.call("data_compare_discard", "{}");
  // This payload also lacks compareId. The reply still speaks of the state, which shows that state
  // is taken before the arguments are read.
  EXPECT_EQ(outcome.json,
            quoted("state not managed for field `registry` on command `data_compare_discard`. You "
                   "must call `.manage()` before using this command"));
}

// Handlers of the test's own, run through the adapter.
Result<std::string> echo_optional(AppState&, const std::optional<std::uint32_t>& n,
                                  const std::string& text) {
  // Shows in its result whether the optional arrived: 7 with "a" gives "a:7", and an absent or
  // null number gives "a:none".
  return text + ":" + (n ? std::to_string(*n) : std::string("none"));
}
Result<void> throws(Application&) { throw std::runtime_error("boom"); }

TEST(Adapter, ReadsEachParameterIntoItsTypeInOrder) {
  CommandFixture commands;
  // This row is not in the command table, so it is passed to run_command directly and find_command
  // is not involved. The names stand for the parameters after the state, in their order: "n" is
  // the optional number and "text" the string.
  const CommandRow row{"echo_optional", command<&echo_optional>({"n", "text"})};
  EXPECT_EQ(run_command(commands.app, row, row.name, R"({"text":"a"})").json, "\"a:none\"");
  EXPECT_EQ(run_command(commands.app, row, row.name, R"({"n":null,"text":"a"})").json,
            "\"a:none\"");
  EXPECT_EQ(run_command(commands.app, row, row.name, R"({"n":7,"text":"a"})").json, "\"a:7\"");
  // The string "7" is not turned into a number. The optional makes absence and null acceptable,
  // not a value of another type.
  EXPECT_EQ(run_command(commands.app, row, row.name, R"({"n":"7","text":"a"})").json,
            quoted("invalid args `n` for command `echo_optional`: invalid type: string \"7\", "
                   "expected u32"));
}

TEST(Adapter, AnExceptionFromAHandlerIsAnsweredAsAFailedTask) {
  CommandFixture commands;
  const CommandRow row{"throwing", command<&throws>()};
  // run_command catches what the handler throws, so the exception does not reach the pool, whose
  // tasks must not throw. The text of the exception ends up in the message of an ordinary error
  // object.
  CommandOutcome outcome = run_command(commands.app, row, row.name, "{}");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.json, serialize_error_reply(AppError::internal("background task failed: boom")));
}

}  // namespace
}  // namespace cv::app
