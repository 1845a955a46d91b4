// The error record: kinds, standard actions and the seven-member reply.
#include "core/error.hpp"

#include "core/engine/file_backup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace cv {
namespace {

// The table follows the numeric order of ErrorKind, because the loop casts each index to a kind
// and expects names[i] for it: index 3 must be timeout. The array is read up to kErrorKindCount
// without a bound check, so a new kind needs its name here at the position of its number.
TEST(ErrorKind, NamesRoundTripInTheirNumberOrder) {
  const char* names[] = {"auth",       "network",       "tls",         "timeout",  "cancelled",
                         "syntax",     "permission",    "not_found",   "constraint", "invalid_input",
                         "unsupported", "server",       "storage",     "keychain", "internal"};
  for (int i = 0; i < kErrorKindCount; ++i) {
    SCOPED_TRACE(names[i]);
    auto kind = static_cast<ErrorKind>(i);
    EXPECT_EQ(error_kind_name(kind), names[i]);
    EXPECT_EQ(error_kind_from_name(names[i]), kind);
  }
  EXPECT_EQ(error_kind_from_name("Auth"), std::nullopt);
}

// Comparing the whole string pins the member order as well as the values, and shows that an unset
// member is written as null, not left out.
TEST(ErrorReply, WritesAllSevenMembersInOrder) {
  auto e = AppError::not_found("The connection is closed. Connect again.");
  EXPECT_EQ(serialize_error_reply(e),
            R"({"kind":"not_found","code":null,"message":"The connection is closed. Connect again.",)"
            R"("detail":null,"hint":null,"action":null,"position":null})");
  // Position 0 must come out as 0 and not as null, so what counts is whether it was set, not its
  // value. The code stays a quoted string although it is all digits.
  auto full = AppError::syntax("bad").with_code("42601").with_detail("d").with_hint("h")
                  .with_action("a").with_position(0);
  EXPECT_EQ(serialize_error_reply(full),
            R"({"kind":"syntax","code":"42601","message":"bad","detail":"d","hint":"h",)"
            R"("action":"a","position":0})");
}

TEST(ErrorReply, StandardActionsOnlyForFourKinds) {
  for (int i = 0; i < kErrorKindCount; ++i) {
    auto kind = static_cast<ErrorKind>(i);
    SCOPED_TRACE(std::string(error_kind_name(kind)));
    auto e = error_with_kind_hint(kind, "x");
    // The kinds are spelled out by hand, so a newly added kind is expected to have no action until
    // it is listed here. For cancelled, has is false and the action must be unset; an empty string
    // would fail.
    bool has = kind == ErrorKind::auth || kind == ErrorKind::network || kind == ErrorKind::tls ||
               kind == ErrorKind::timeout;
    EXPECT_EQ(e.action.has_value(), has);
  }
  EXPECT_EQ(error_with_kind_hint(ErrorKind::auth, "x").action,
            "Check the username and password. The saved password was not changed.");
  EXPECT_EQ(error_with_kind_hint(ErrorKind::tls, "x").action,
            "Check the SSL mode and the server certificate.");
}

TEST(ErrorReply, MessagesAreMaskedWhenBuilt) {
  auto e = AppError::network("could not reach postgres://bob:hunter2@db:5432/app");
  EXPECT_EQ(e.message, "could not reach postgres://bob:***@db:5432/app");
  auto bearer = AppError::auth("Authorization: bearer abc.def-1");
  EXPECT_EQ(bearer.message, "Authorization: bearer ***");
  // Masking applies in with_detail too, not only where the message is set, so text added later in
  // the chain is masked as well.
  auto d = AppError::server("x").with_detail("password=secret1");
  EXPECT_EQ(d.detail, "password=***");
}

TEST(ErrorReply, AiNetworkErrorCarriesCodeAndAction) {
  auto e = ai_network_error("Cannot reach OpenAI: timeout");
  EXPECT_EQ(e.kind, ErrorKind::network);
  EXPECT_EQ(e.code, "AI");
  EXPECT_EQ(e.action, "Check the host, port and that the server is reachable from this machine.");
}

// A session offers its own restore only through its facility; without one
// the restore is refused in the program's words.
TEST(ErrorReply, RestoreNeedsTheSessionsOwnFacility) {
  // The test looks at no result of either override. What counts is the object's address: the
  // success value is compared with &facility, so it must point to the very object passed in.
  struct Facility : FileBackup {
    Result<std::uint64_t> backup_to(std::string_view, std::string_view, const JobContext&) override {
      return 0;
    }
    Result<FileRestore> restore_from(std::string_view, std::string_view,
                                     const JobContext&) override {
      return FileRestore{};
    }
  } facility;
  auto found = cannot_restore_itself_error(&facility);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, &facility);

  // A null pointer is how a caller says that there is no facility; it gives an unsupported error
  // without an action.
  auto missing = cannot_restore_itself_error(nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(serialize_error_reply(missing.error()),
            R"({"kind":"unsupported","code":null,"message":"This connection cannot restore itself.",)"
            R"("detail":null,"hint":null,"action":null,"position":null})");
}

// Only a loss before sending is told apart: any other loss, and any network
// failure met before sending, becomes one; everything else stays as it was.
TEST(ConnectionLost, TheLossBeforeSendingIsTheOnlyOneKnownNotToHaveRun) {
  struct Case {
    const char* name;
    AppError error;
    bool lost;
    // The code expected after lost_before_sending, whereas lost describes the error as it was
    // built. The two part ways for a network failure, which is not yet a connection loss but
    // becomes one.
    std::optional<std::string> code_before_sending;
  };
  const Case cases[] = {
      {"may have run", connection_lost_error("reset"), true, "CONNECTION_LOST_UNSENT"},
      {"never sent", connection_lost_unsent_error("reset"), true, "CONNECTION_LOST_UNSENT"},
      {"a cancel unanswered", connection_lost_cancel_unanswered_error("no answer"), true,
       "CONNECTION_LOST_UNSENT"},
      {"a network failure", AppError::network("could not send data"), false, "CONNECTION_LOST_UNSENT"},
      {"a syntax error", AppError::syntax("near x").with_code("42601"), false, "42601"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_connection_lost(c.error), c.lost);
    // The expectation comes from the error's own code, not from a column of the table, so
    // predicate and code must agree in every row.
    EXPECT_EQ(is_lost_before_sending(c.error), c.error.code == kConnectionLostUnsentCode);
    const AppError unsent = lost_before_sending(c.error);
    EXPECT_EQ(unsent.code, c.code_before_sending);
    EXPECT_EQ(unsent.kind, c.error.kind);
  }
  // A network failure keeps its words as the detail of the loss.
  EXPECT_EQ(lost_before_sending(AppError::network("could not send data")).detail,
            std::optional<std::string>("could not send data"));
}

// A COMMIT whose answer never came: the next step offered never invites a
// second save of changes that may already be on the server.
TEST(UnansweredCommit, OnlyABatchKnownRolledBackIsOfferedAgain) {
  struct Case {
    UnansweredCommit fate;
    const char* said;
    const char* action;  // "" keeps the error's own
  };
  const Case cases[] = {
      {UnansweredCommit::saved, "The changes were saved on the server",
       "Reconnect and read the table: the changes are there, so saving them again would write them twice."},
      {UnansweredCommit::unseen, "may have been saved", "Reconnect and read the table again before saving again."},
      {UnansweredCommit::gone, "may have been saved, or rolled back",
       "Reconnect and read the table again before saving again."},
      {UnansweredCommit::rolled_back, "nothing of this batch was saved", ""},
  };
  for (const Case& c : cases) {
    // Each round starts from a fresh error with an action of its own, so the rolled_back row has
    // something to keep and the other rows show that theirs replaces it.
    AppError lost = AppError::timeout("The server did not answer for 8 s.");
    lost.action = "Try again; check that the server is running and reachable.";
    const AppError told = with_unanswered_commit_fate(lost, c.fate);
    SCOPED_TRACE(told.message);
    EXPECT_NE(told.message.find(c.said), std::string::npos);
    // *c.action reads the first character, which is the terminator for "", so that row is compared
    // with lost.action. In the other rows the action must match the table exactly, while the
    // message need only contain said.
    EXPECT_EQ(told.action, *c.action ? std::optional<std::string>(c.action) : lost.action);
    EXPECT_EQ(told.message.find("before saving again"), std::string::npos) << "said once, as the next step";
  }
}

}  // namespace
}  // namespace cv
