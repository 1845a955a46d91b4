// The commands on kept compare results and stopping a transfer, through the
// command table.
#include "app/commands/data_compare.hpp"

#include <gtest/gtest.h>

#include "app/commands/command_test_util.hpp"
#include "app/state/app_state.hpp"

namespace cv::app {
namespace {

using testing::CommandFixture;

const std::string kGone = serialize_error_reply(
    AppError::not_found("This compare is no longer available. Compare again."));
const std::string kChooseFile =
    serialize_error_reply(AppError::invalid_input("Choose a file with the file dialog."));

TEST(KeptCompares, AnIdThatIsNotKeptIsAnsweredAsNoLongerAvailable) {
  CommandFixture commands;
  EXPECT_EQ(commands.call("data_compare_sql", R"({"compareId":"c1","kinds":[true,true,true]})").json,
            kGone);
  EXPECT_EQ(commands.call("data_compare_save",
                          R"({"compareId":"c1","kinds":[true,true,true],"path":"/tmp/x.sql"})")
                .json,
            kGone);
  EXPECT_EQ(commands.call("data_compare_apply",
                          R"({"compareId":"c1","kinds":{"insert":true,"update":false,"delete":false},"jobId":"j"})")
                .json,
            kGone);
  // Discarding it twice answers null both times.
  EXPECT_EQ(commands.call("data_compare_discard", R"({"compareId":"c1"})").json, "null");
  EXPECT_EQ(commands.call("data_compare_discard", R"({"compareId":"c1"})").json, "null");
}

TEST(KeptCompares, SaveChecksThePathBeforeTheRegistry) {
  CommandFixture commands;
  for (std::string_view path : {"", "x.sql", "tmp/x.sql"}) {
    SCOPED_TRACE(path);
    std::string args = R"({"compareId":"c1","kinds":[false,false,false],"path":")";
    args += path;
    args += "\"}";
    EXPECT_EQ(commands.call("data_compare_save", args).json, kChooseFile);
  }
}

TEST(KeptCompares, SaveIntoAFolderThatIsMissingNamesTheChosenPath) {
  CommandFixture commands;
  commands.app.compares->insert("c1", std::make_shared<CompareEntry>());
  const std::string path = "/nonexistent-cv-folder/sync.sql";
  const std::string reply =
      commands.call("data_compare_save",
                    R"({"compareId":"c1","kinds":[true,true,true],"path":")" + path + "\"}")
          .json;
  EXPECT_EQ(reply, serialize_error_reply(AppError::storage(
                       "Cannot write " + path + ": No such file or directory")));
}

TEST(KeptCompares, DiscardLetsGoOfTheKeptEntry) {
  CommandFixture commands;
  commands.app.compares->insert("c1", std::make_shared<CompareEntry>());
  ASSERT_TRUE(commands.app.compares->get("c1").has_value());
  EXPECT_EQ(commands.call("data_compare_discard", R"({"compareId":"c1"})").json, "null");
  EXPECT_FALSE(commands.app.compares->get("c1").has_value());
}

TEST(CancelTransfer, SetsTheFlagOfARegisteredJobOnly) {
  CommandFixture commands;
  TransferRegistration job = commands.fixture.state->transfers().register_transfer("job-1").value();
  EXPECT_EQ(commands.call("cancel_transfer", R"({"jobId":"job-2"})").json, "false");
  EXPECT_FALSE(job.cancel->load());
  EXPECT_EQ(commands.call("cancel_transfer", R"({"jobId":"job-1"})").json, "true");
  EXPECT_TRUE(job.cancel->load());
  commands.fixture.state->transfers().finish_transfer("job-1");
  EXPECT_EQ(commands.call("cancel_transfer", R"({"jobId":"job-1"})").json, "false");
}

}  // namespace
}  // namespace cv::app
