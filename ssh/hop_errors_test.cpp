/*
 * Checks the translation of libssh texts into ClientFailure values and the AppError records built
 * from them, without opening a connection. The first test feeds raw texts to failure_from_libssh;
 * the others hand failures or reasons directly to the error builders, so a parsing fault does not
 * show up there. Nearly all comparisons are of whole strings, which means that a changed wording
 * in the builders has to be changed here too. Each test takes its hop from one helper, whose host,
 * port and username reappear in the expected messages.
 */
#include "ssh/hop_errors.hpp"

#include <gtest/gtest.h>

namespace cv::ssh {
namespace {

// Port 2222 rather than SSH's usual 22 makes a message that ignored the hop's port fail. The
// username matters only to the authentication errors.
SshHop bastion() {
  SshHop hop;
  hop.host = "bastion.example.com";
  hop.port = 2222;
  hop.username = "deploy";
  return hop;
}

TEST(HopErrors, LibsshTextsBecomeTheUsersFailures) {
  using Category = ClientFailure::Category;
  struct Case {
    const char* name;
    const char* libssh;
    // Compared with the defaulted operator==, so category, text and reason must all match. A row
    // that gives no third value therefore also requires an empty reason.
    ClientFailure failure;
  };
  // Rows with channel 43 and code 1 or 2 show that the number in brackets is read and not the
  // channel's. The expected 104 is Linux's number for a reset connection, found by its
  // description, so that row depends on the platform's error texts. In the cipher row the method
  // itself contains "server:", which must not end the method name early, and the expected text
  // lists the client's algorithms first although libssh puts the server's first.
  const Case cases[] = {
      {"end of stream",
       "Socket error: disconnected",
       {Category::closed_by_remote, "Connection closed by the remote side"}},
      {"socket error",
       "Socket error: Connection reset by peer",
       {Category::io, "Connection reset by peer (os error 104)"}},
      {"disconnect",
       "Received SSH_MSG_DISCONNECT: 2:Too many authentication failures",
       {Category::disconnect, "Disconnected"}},
      {"channel refused",
       "Channel opening failure: channel 43 error (2) open failed",
       {Category::channel_open_refused, "Failed to open channel (connect failed)", "open failed"}},
      {"channel refused with the server's reason",
       "Channel opening failure: channel 43 error (2) Connection refused",
       {Category::channel_open_refused, "Failed to open channel (connect failed)",
        "Connection refused"}},
      {"channel prohibited",
       "Channel opening failure: channel 43 error (1) administratively prohibited",
       {Category::channel_open_refused, "Failed to open channel (administratively prohibited)",
        "administratively prohibited"}},
      {"no common cipher",
       "kex error : no match for method encryption client->server: server [aes128-cbc], client "
       "[aes256-ctr,aes128-ctr]",
       {Category::other,
        "No common cipher algorithm - ours: aes256-ctr,aes128-ctr, theirs: aes128-cbc"}},
      {"no common key exchange",
       "kex error : no match for method kex algos: server [diffie-hellman-group1-sha1], client "
       "[curve25519-sha256]",
       {Category::other,
        "No common key exchange algorithm - ours: curve25519-sha256, theirs: "
        "diffie-hellman-group1-sha1"}},
      {"anything else keeps its text",
       "Could not verify server signature",
       {Category::other, "Could not verify server signature"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row,
    // labelled by the trace above.
    EXPECT_EQ(failure_from_libssh(c.libssh), c.failure);
  }
}

TEST(HopErrors, NetworkFailuresSayCheckTheHost) {
  using Category = ClientFailure::Category;
  // The same text goes through four categories, which shows that kind and action follow from the
  // category and not from the wording.
  for (Category category : {Category::io, Category::channel_open_refused, Category::disconnect, Category::closed_by_remote}) {
    const AppError error = ssh_error(bastion(), {category, "Connection refused (os error 111)"});
    EXPECT_EQ(error.kind, ErrorKind::network);
    EXPECT_EQ(error.code, "SSH");
    EXPECT_EQ(error.message, "SSH bastion.example.com:2222: Connection refused (os error 111)");
    EXPECT_EQ(error.action, "Check the host, port and that the server is reachable from this machine.");
    // ssh_error sets no detail, in contrast to channel_refused_error, which stores the failure's
    // text there.
    EXPECT_EQ(error.detail, std::nullopt);
  }
  // The remaining category turns into a server error without an action, since checking the host
  // and port would not help once the two sides are talking.
  const AppError server = ssh_error(bastion(), {Category::other, "Keepalive timeout"});
  EXPECT_EQ(server.kind, ErrorKind::server);
  EXPECT_EQ(server.code, "SSH");
  EXPECT_EQ(server.message, "SSH bastion.example.com:2222: Keepalive timeout");
  EXPECT_EQ(server.action, std::nullopt);
}

// A refused channel names the address the SSH server could not reach, in
// its own words where it gave any, and the step to take from there.
TEST(HopErrors, ARefusedChannelNamesTheAddressTheSshServerCouldNotReach) {
  using Category = ClientFailure::Category;
  struct Case {
    const char* name;
    ClientFailure failure;
    const char* message;
  };
  // Both rows share code text and address and differ only in the reason. "Connection refused" is
  // shown as given, while "open failed" says nothing of the cause and gives way to the failure's
  // text. The closing full stop comes from the message format, not from the reason.
  const Case cases[] = {
      {"the server's reason",
       {Category::channel_open_refused, "Failed to open channel (connect failed)",
        "Connection refused"},
       "The SSH server bastion.example.com:2222 could not open a connection to db.internal:5432: "
       "Connection refused."},
      {"no reason of its own",
       {Category::channel_open_refused, "Failed to open channel (connect failed)", "open failed"},
       "The SSH server bastion.example.com:2222 could not open a connection to db.internal:5432: "
       "Failed to open "
       "channel (connect failed)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError error = channel_refused_error(bastion(), "db.internal", 5432, c.failure);
    EXPECT_EQ(error.kind, ErrorKind::network);
    EXPECT_EQ(error.code, "SSH");
    EXPECT_EQ(error.message, c.message);
    // The same for both rows: the detail holds the failure's text whichever wording the message
    // chose.
    EXPECT_EQ(error.detail, "Failed to open channel (connect failed)");
    EXPECT_EQ(error.action,
              "Check the database host and port as the SSH host bastion.example.com sees them: "
              "nothing may listen "
              "there, or the name may not resolve from it.");
  }
}

TEST(HopErrors, AuthAndTimeoutErrors) {
  const AppError auth = ssh_auth_error(bastion(), "The SSH server rejected the credentials.");
  EXPECT_EQ(auth.kind, ErrorKind::auth);
  EXPECT_EQ(auth.code, "SSH");
  EXPECT_EQ(auth.message, "SSH deploy@bastion.example.com:2222: The SSH server rejected the credentials.");
  EXPECT_EQ(auth.action, "Check the username and password. The saved password was not changed.");
  // A given action replaces the credentials advice entirely; the two are not joined.
  const AppError key = ssh_auth_error(bastion(), "The SSH server did not accept this key.", "Choose another key.");
  EXPECT_EQ(key.action, "Choose another key.");

  const AppError timeout = hop_timeout_error(bastion());
  EXPECT_EQ(timeout.kind, ErrorKind::timeout);
  // A time-out carries no code, and its message names host and port but not the username.
  EXPECT_EQ(timeout.code, std::nullopt);
  EXPECT_EQ(timeout.message, "Timed out connecting to SSH host bastion.example.com:2222.");
  EXPECT_EQ(timeout.action, "The server did not answer in time. Try again or raise the timeout.");
}

// The builders pass their text on unmasked, so these expectations rest on what AppError does with
// a message. One case goes through the server kind and one through auth, with "=" and ": " as
// separators; the label stays readable and only the value becomes "***".
TEST(HopErrors, MessagesAreMasked) {
  const AppError error = ssh_error(bastion(), {ClientFailure::Category::other, "password=hunter22"});
  EXPECT_EQ(error.message, "SSH bastion.example.com:2222: password=***");
  const AppError auth = ssh_auth_error(bastion(), "token: abc123secret");
  EXPECT_EQ(auth.message, "SSH deploy@bastion.example.com:2222: token: ***");
}

}  // namespace
}  // namespace cv::ssh
