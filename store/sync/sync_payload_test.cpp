/*
 * Pins the JSON text of the sync document and the rules for reading it back. The tests build a
 * payload, write it, compare the text or parts of it, and read it again expecting an equal
 * payload. The reading cases start from hand-written text instead, which one helper wraps in a
 * complete document so that a case spells out just the part it is about. Refusals are matched by
 * fragments of the reader's message, so rewording those messages breaks the tests here.
 */
#include "store/sync/sync_payload.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace cv::store {
namespace {

// Fills the single {} after the config key in the fmt::format calls below, where the outer braces
// are doubled to stay literal.
constexpr std::string_view kConfig =
    R"({"engine":"postgres","host":"db","port":5432,"database":"app","username":"u","ssl_mode":"prefer","connect_timeout_secs":10})";

// The parameters run connections, tombstones, folders, while the text places folders first as the
// member order asks. The arguments are inserted as they are, so braces inside them need no
// doubling.
std::string document(std::string_view connections, std::string_view tombstones = "[]",
                     std::string_view folders = "[]") {
  return fmt::format(
      R"({{"format":"corvalith-sync","version":1,"written_by":"d1","written_at":5,"folders":{},"connections":{},"tombstones":{}}})",
      folders, connections, tombstones);
}

TEST(SyncPayload, EmptyPayloadIsOneLineInMemberOrderAndReadsBack) {
  SyncPayload payload;
  payload.written_by = "d1";
  payload.written_at = 5;
  const std::string text = write_sync_payload(payload);
  EXPECT_EQ(text,
            R"({"format":"corvalith-sync","version":1,"written_by":"d1","written_at":5,"folders":[],"connections":[],"tombstones":[]})");
  auto read = read_sync_payload(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, payload);
}

// The installation's name and the notices for other installations come
// after the seven members, only when set; a reader that knows them keeps
// them, and a document without them reads as before.
TEST(SyncPayload, NoticesAndTheWritersNameFollowTheMembersWhenSet) {
  SyncPayload payload;
  payload.written_by = "d1";
  payload.written_at = 5;
  payload.written_by_name = "north";
  // `what` speaks from the side of d2: its deletion of folder f1 dropped the edit made by d1.
  payload.notices.push_back(SyncNotice{"d2", "d1", "north", TombstoneKind::folder, "f1", "Work",
                                       NoticeWhat::delete_won, 7});
  const std::string text = write_sync_payload(payload);
  EXPECT_EQ(text,
            R"({"format":"corvalith-sync","version":1,"written_by":"d1","written_at":5,"folders":[],"connections":[],"tombstones":[],)"
            R"("written_by_name":"north","notices":[{"to":"d2","from":"d1","from_name":"north","kind":"folder","id":"f1","name":"Work","what":"delete_won","at":7}]})");
  auto read = read_sync_payload(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, payload);

  // Without the two late keys the document still reads, leaving both members empty instead of
  // reporting a missing field.
  auto plain = read_sync_payload(document("[]"));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_TRUE(plain->notices.empty());
  EXPECT_TRUE(plain->written_by_name.empty());

  // Swaps the ten characters of delete_won for a name the reader does not know. An unknown key is
  // skipped, but an unknown value under a known key refuses the whole document.
  std::string unknown = text;
  unknown.replace(unknown.find("delete_won"), 10, "lost_it");
  auto refused = read_sync_payload(unknown);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("The sync file content is invalid: ")) << refused.error().message;
}

TEST(SyncPayload, RecordsRoundTripWithStampsAfterTheirOwnKeys) {
  SyncPayload payload;
  payload.written_by = "d1";
  payload.folders.push_back({"f1", "Work", {10, "d1"}});
  SyncedConnection c;
  c.id = "c1";
  // The quotes must be escaped in the text and come back unescaped, or the final comparison fails.
  c.name = "Main \"db\"";
  c.environment = Environment::production;
  c.favorite = true;
  c.config.host = "db";
  c.stamp = {11, "d2"};
  payload.connections.push_back(c);
  payload.tombstones.push_back({TombstoneKind::connection, "c0", 9, "d3"});
  const std::string text = write_sync_payload(payload);
  EXPECT_NE(text.find(R"({"id":"f1","name":"Work","updated_at":10,"device":"d1"})"), std::string::npos);
  // An unset folder_id is written as null, not left out; ReadingRules shows that the reader
  // accepts its absence too.
  EXPECT_NE(text.find(R"("folder_id":null,"environment":"Production","favorite":true,"config":{)"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"kind":"connection","id":"c0","deleted_at":9,"device":"d3"})"),
            std::string::npos);
  auto read = read_sync_payload(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, payload);
}

// The reading rules: what is tolerated and what fails the whole document.
TEST(SyncPayload, ReadingRules) {
  const std::string connection = fmt::format(
      R"({{"id":"c1","name":"n","environment":"Local","favorite":false,"config":{},"updated_at":1,"device":"d"}})",
      kConfig);
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // null: reads
  };
  // The array form is accepted for the document and for a tombstone, but not for a connection. The
  // last time, 9223372036854775808, is one above the largest std::int64_t and must be refused, not
  // wrapped or rounded.
  const std::vector<Case> cases = {
      {"connection without folder_id", document("[" + connection + "]"), nullptr},
      {"folder with an extra key",
       document("[]", "[]", R"([{"id":"f","name":"n","updated_at":1,"device":"d","colour":"red"}])"),
       nullptr},
      {"tombstone as an array", document("[]", R"([["folder","f",1,"d"]])"), nullptr},
      {"document as an array",
       R"(["corvalith-sync",1,"d",0,[],[],[]])", nullptr},
      {"unknown tombstone kind", document("[]", R"([{"kind":"script","id":"s","deleted_at":1,"device":"d"}])"),
       "unknown variant `script`, expected `folder` or `connection`"},
      {"connection without favorite",
       document(fmt::format(
           R"([{{"id":"c1","name":"n","environment":"Local","config":{},"updated_at":1,"device":"d"}}])",
           kConfig)),
       "missing field `favorite`"},
      {"connection without device",
       document(fmt::format(
           R"([{{"id":"c1","name":"n","environment":"Local","favorite":false,"config":{},"updated_at":1}}])",
           kConfig)),
       "missing field `device`"},
      {"lower-case environment",
       document(fmt::format(
           R"([{{"id":"c1","name":"n","environment":"production","favorite":false,"config":{},"updated_at":1,"device":"d"}}])",
           kConfig)),
       "unknown variant `production`"},
      {"connection as an array", document(R"([["c1","n",null,"Local",false,{},1,"d"]])"),
       "invalid type"},
      {"repeated id",
       document(fmt::format(
           R"([{{"id":"c1","id":"c2","name":"n","environment":"Local","favorite":false,"config":{},"updated_at":1,"device":"d"}}])",
           kConfig)),
       "duplicate field `id`"},
      {"missing tombstones",
       R"({"format":"corvalith-sync","version":1,"written_by":"d","written_at":0,"folders":[],"connections":[]})",
       "missing field `tombstones`"},
      {"time beyond 64 bits", document("[]", R"([{"kind":"folder","id":"f","deleted_at":9223372036854775808,"device":"d"}])"),
       "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_sync_payload(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << read.error().message;
      continue;
    }
    // ASSERT leaves the test at the first document wrongly accepted, since the lines below need an
    // error to look at; the cases after it then do not run.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::invalid_input);
    EXPECT_TRUE(read.error().message.starts_with("The sync file content is invalid: "));
    EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    // Broken rules such as a missing field must report a position too, not just JSON syntax
    // errors.
    EXPECT_NE(read.error().message.find(" at line "), std::string::npos) << read.error().message;
  }
}

// Published 64-bit FNV-1a values. The one for abc also fixes the order of steps: xor the byte
// first, then multiply, which plain FNV-1 does the other way round.
TEST(SyncPayload, FnvHashOfKnownInputs) {
  EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a_hex("abc"), "e71fa2190541574b");
}

}  // namespace
}  // namespace cv::store
