// Routing of page requests and the shell facilities behind them.
#include "app/shell/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <vector>

#include "app/commands/command_test_util.hpp"
#include "app/dispatcher.hpp"
#include "app/shell/facilities.hpp"
#include "app/shell/updater.hpp"
#include "core/json/writer.hpp"

namespace cv::app {
namespace {

// Drives the channel with fakes that record what reached them and answer at once, so a test can
// compare the page's answer with the side effects. The fixture wires the fakes into one channel,
// and its route helper collects the answer through recorder. One test puts the real dispatcher
// behind the channel instead and waits on a future. The tests of reply_once and of the browser
// dialogs use no channel at all.
struct Answer {
  bool ok = false;
  std::string json;
  int calls = 0;
};

// Keeps a reference, so the Answer must outlive the last use of the reply. Each call overwrites ok
// and json and raises calls, which makes a second reply visible.
Reply recorder(Answer& answer) {
  return [&answer](bool ok, std::string json) {
    answer.ok = ok;
    answer.json = std::move(json);
    ++answer.calls;
  };
}

// Answers before call returns and with a fixed text, so a reply of "from host" shows which side
// served the request.
class RecordingHost final : public CommandHost {
 public:
  void call(std::string command, std::string args_json, Reply reply) override {
    calls.push_back({command, args_json});
    reply(true, "\"from host\"");
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

// Holds just the latest request; an empty `last` means no dialog was asked for.
class FakeDialogs final : public DialogProvider {
 public:
  void show(const DialogRequest& request, Reply reply) override {
    last = request;
    reply(true, "\"/chosen/file.sql\"");
  }
  std::optional<DialogRequest> last;
};

// Notes the request and returns, so the test process lives on to check it.
class FakeProcess final : public ProcessControl {
 public:
  void exit(int code) override { exits.push_back(code); }
  void restart() override { ++restarts; }
  std::vector<int> exits;
  int restarts = 0;
};

// Reports success whatever the URL, so a refusal seen by a test comes from the code in front of
// it.
class FakeOpener final : public UrlOpener {
 public:
  Result<void> open(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

class ChannelTest : public ::testing::Test {
 protected:
  // Works for replies given before route returns: `answer` is a local, and a later reply would
  // write to a dead object. The count catches both a missing and a doubled reply.
  Answer route(const std::string& command, const std::string& args) {
    Answer answer;
    channel.route(command, args, recorder(answer));
    EXPECT_EQ(answer.calls, 1) << command;
    return answer;
  }

  // Declaration order matters: facilities and channel refer to the members above them, which are
  // therefore built first and destroyed last.
  RecordingHost host;
  FakeDialogs dialogs;
  FakeProcess process;
  FakeOpener opener;
  std::shared_ptr<Updater> updater = std::make_shared<Updater>(UpdaterConfig{"", "", "0.3.2", "/nonexistent"});
  Facilities facilities{dialogs, updater, process, &opener};
  PermissionSet permissions = PermissionSet::main();
  Channel channel{host, permissions, &facilities};
};

TEST_F(ChannelTest, CommandsReachTheHostWithTheirArgumentsUntouched) {
  // The numbers are chosen to suffer from parsing and rewriting: 1.0e400 is beyond a double's
  // range, and 12345678901234567890 exceeds a signed 64-bit integer. Only passing the text through
  // leaves them equal.
  const std::string args = R"({"sessionId":"s1","sql":"select 1.0e400","n":12345678901234567890})";
  Answer answer = route("run_sql", args);
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].first, "run_sql");
  EXPECT_EQ(host.calls[0].second, args);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "\"from host\"");
}

// The window hands the page's arguments on as the text the bridge wrote,
// or, for a page that posts a value, the value written out. Either way a
// payload that is no object reaches the dispatcher as such and is refused:
// read as "no arguments" it cleared every connection's history.
TEST(ChannelToDispatcher, ArgumentsThatAreNoObjectClearNoHistory) {
  testing::CommandFixture commands;
  commands.add_history({"c1", "c1"});
  Dispatcher dispatcher(std::make_shared<Application>(commands.app));
  const PermissionSet permissions = PermissionSet::main();
  // Null facilities are enough here, since clear_history goes to the dispatcher.
  Channel channel(dispatcher, permissions, nullptr);
  const struct {
    const char* posted;  // as on_message hands it over
    const char* fault;
  } cases[] = {
      {"c1", "expected value at line 1 column 1"},
      {R"({"connectionId":"c1")", "EOF while parsing an object at line 1 column 21"},
      {R"(["c1"])", "invalid type: sequence, expected a map"},
      {"5", "invalid type: integer `5`, expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.posted);
    std::promise<std::pair<bool, std::string>> answered;
    // The promise carries the answer across threads, as the dispatcher need not reply before route
    // returns.
    channel.route("clear_history", c.posted,
                  [&](bool ok, std::string json) { answered.set_value({ok, std::move(json)}); });
    auto future = answered.get_future();
    // A bounded wait turns a lost reply into a failure instead of a hang in get().
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::string rejection;
    // The rejection is itself a JSON string, so the expected text is quoted and escaped before it
    // is compared.
    json::append_quoted(rejection,
                        std::string("invalid args `args` for command `clear_history`: ") + c.fault);
    EXPECT_EQ(future.get(), std::make_pair(false, rejection));
  }
  // Both entries added at the start must survive the four refused calls.
  EXPECT_EQ(commands.history_size(), 2);
}

TEST_F(ChannelTest, RequestsOutsideThePermissionSetAreRefusedUnrun) {
  struct Case {
    const char* command;
    const char* rejection;
  };
  // The empty command shows that the name is put in front as it stands: with nothing there, the
  // message begins with a space.
  const Case cases[] = {
      {"fs:read_file", R"("fs:read_file is not allowed by the permission set main.")"},
      {"dialog:ask", R"("dialog:ask is not allowed by the permission set main.")"},
      {"shell:execute", R"("shell:execute is not allowed by the permission set main.")"},
      {"", R"(" is not allowed by the permission set main.")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Answer answer = route(c.command, "{}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, c.rejection);
  }
  // A refusal must come before routing, so neither the host nor the dialogs may have seen a
  // request.
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(dialogs.last.has_value());
}

TEST_F(ChannelTest, DialogRequestsAreReadIntoTheRequest) {
  Answer answer = route("dialog:open", R"({"title":"Open script","multiple":true,"defaultPath":"/home/u",)"
                                       R"("filters":[{"name":"SQL","extensions":["sql","txt"]}]})");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "\"/chosen/file.sql\"");
  ASSERT_TRUE(dialogs.last.has_value());
  EXPECT_EQ(dialogs.last->kind, DialogKind::open);
  EXPECT_EQ(dialogs.last->title, "Open script");
  EXPECT_TRUE(dialogs.last->multiple);
  EXPECT_EQ(dialogs.last->default_path, "/home/u");
  ASSERT_EQ(dialogs.last->filters.size(), 1u);
  EXPECT_EQ(dialogs.last->filters[0].name, "SQL");
  EXPECT_EQ(dialogs.last->filters[0].extensions, (std::vector<std::string>{"sql", "txt"}));
  // The request did not send confirmReplace, so this checks its default.
  EXPECT_TRUE(dialogs.last->confirm_replace);

  // A save dialog whose file is opened as it is, not written over, asks nothing about replacing it.
  ASSERT_TRUE(route("dialog:save", R"({"title":"New database file","confirmReplace":false})").ok);
  // `last` still holds the open request from above; the kind check below proves that the save
  // replaced it.
  ASSERT_TRUE(dialogs.last.has_value());
  EXPECT_EQ(dialogs.last->kind, DialogKind::save);
  EXPECT_FALSE(dialogs.last->confirm_replace);
}

TEST_F(ChannelTest, MalformedFacilityArgumentsAreRejected) {
  struct Case {
    const char* command;
    const char* args;
    const char* rejection;
  };
  // The rows cover a missing key, an unknown variant, a wrong type, an array in place of an
  // object, and a number out of range: 300 against a limit of 255.
  const Case cases[] = {
      {"dialog:confirm", "{}",
       R"("invalid args `args` for command `dialog:confirm`: command dialog:confirm missing required key message")"},
      {"dialog:message", R"({"message":"m","level":"loud"})",
       R"("invalid args `args` for command `dialog:message`: unknown variant `loud`, expected one of `info`, `warning`, `error`")"},
      {"dialog:open", R"({"multiple":"yes"})",
       R"("invalid args `args` for command `dialog:open`: invalid type: string \"yes\", expected a boolean")"},
      {"dialog:save", "[1]", R"("invalid args `args` for command `dialog:save`: invalid type: sequence, expected a map")"},
      {"process:exit", R"({"code":300})",
       R"("invalid args `args` for command `process:exit`: invalid value: integer `300`, expected an exit code 0-255")"},
      {"opener:open_url", "{}",
       R"("invalid args `args` for command `opener:open_url`: command opener:open_url missing required key url")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Answer answer = route(c.command, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, c.rejection);
  }
  // The arguments are checked before the facility acts, so a bad request opens no dialog and ends
  // no process.
  EXPECT_FALSE(dialogs.last.has_value());
  EXPECT_TRUE(process.exits.empty());
}

TEST_F(ChannelTest, ProcessRequestsAnswerBeforeTheyAct) {
  Answer exit_answer = route("process:exit", R"({"code":3})");
  EXPECT_TRUE(exit_answer.ok);
  EXPECT_EQ(exit_answer.json, "null");
  EXPECT_EQ(process.exits, std::vector<int>{3});
  // Without a code the exit code is 0, added after the 3 from the first request.
  route("process:exit", "{}");
  EXPECT_EQ(process.exits, (std::vector<int>{3, 0}));
  route("process:restart", "{}");
  EXPECT_EQ(process.restarts, 1);
}

TEST_F(ChannelTest, OnlyHttpsLinksOpen) {
  Answer opened = route("opener:open_url", R"({"url":"https://example.com/keys"})");
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://example.com/keys"});
  for (const char* url : {"http://example.com/", "file:///etc/passwd", "javascript:alert(1)", "https://", "https://a b"}) {
    SCOPED_TRACE(url);
    Answer refused = route("opener:open_url", std::string(R"({"url":")") + url + "\"}");
    EXPECT_FALSE(refused.ok);
    // This refusal is looked up by its message field, unlike the plain string a permission refusal
    // gives.
    EXPECT_NE(refused.json.find("\"message\":\"Only https links can be opened.\""), std::string::npos) << refused.json;
  }
  // Still the one link accepted at the start.
  EXPECT_EQ(opener.opened.size(), 1u);
}

// The two replies differ in both flag and text, so a second one getting through would change ok,
// json and the count.
TEST(ReplyOnce, OnlyTheFirstAnswerReachesThePage) {
  Answer answer;
  Reply reply = reply_once(recorder(answer), "echo");
  reply(true, "1");
  reply(false, "2");
  EXPECT_EQ(answer.calls, 1);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "1");
}

TEST(BrowserDialogs, RefuseEveryDialogWhateverTheEnvironmentHolds) {
  // A variable that once answered the file dialogs for tests must not reach
  // a path into a page that a user could not have typed.
  setenv("CORVALITH_TEST_DIALOG_PATH", "/tmp/in put.sql", 1);
  struct Case {
    const char* name;
    DialogKind kind;
    bool multiple;
  };
  const Case cases[] = {
      {"open", DialogKind::open, false},       {"open several", DialogKind::open, true},
      {"save", DialogKind::save, false},       {"folder", DialogKind::folder, false},
      {"message", DialogKind::message, false}, {"confirm", DialogKind::confirm, false},
  };
  BrowserDialogs dialogs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each case keeps one case's settings out of the next.
    DialogRequest request;
    request.kind = c.kind;
    request.multiple = c.multiple;
    request.message = "Sure?";
    Answer answer;
    dialogs.show(request, recorder(answer));
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.json.find("\"message\":\"Native dialogs are not available when Corvalith runs in a browser.\""),
              std::string::npos)
        << answer.json;
  }
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("CORVALITH_TEST_DIALOG_PATH");
}

}  // namespace
}  // namespace cv::app
