// The plaintext sealed in the sync file: every synced folder and connection
// with the stamp of its last change, and the tombstones of deleted ones.
// Connection settings travel; passwords and SSH secrets never do.
//
// Written as compact JSON with members in a fixed order; read by lenient
// rules (unknown keys skipped, array forms for the document and tombstones,
// a repeated key refused). A document that breaks a rule is refused whole.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/json/read.hpp"
#include "core/records/connection.hpp"

namespace cv::json {
class Writer;
}

namespace cv::store {

inline constexpr std::string_view kSyncFormat = "corvalith-sync";
inline constexpr std::uint32_t kSyncVersion = 1;

// Who changed a record last, and when (ms since the epoch).
struct Stamp {
  std::int64_t updated_at = 0;
  std::string device;

  bool operator==(const Stamp&) const = default;
};

struct SyncedFolder {
  std::string id;
  std::string name;
  Stamp stamp;

  bool operator==(const SyncedFolder&) const = default;
};

struct SyncedConnection {
  std::string id;
  std::string name;
  std::optional<std::string> folder_id;
  Environment environment = Environment::local;
  bool favorite = false;
  ConnConfig config;
  Stamp stamp;

  bool operator==(const SyncedConnection&) const = default;
};

// Folder orders before connection.
enum class TombstoneKind : std::uint8_t { folder = 0, connection = 1 };
inline constexpr std::array<std::string_view, 2> kTombstoneKindNames = {"folder", "connection"};

struct Tombstone {
  TombstoneKind kind = TombstoneKind::folder;
  std::string id;
  std::int64_t deleted_at = 0;
  std::string device;

  bool operator==(const Tombstone&) const = default;
};

// What one installation found when its change and another's met: the
// installation addressed (`to`) learns of it on its next run, so both sides
// say which change was kept. `what` is told from the addressee's side.
enum class NoticeWhat : std::uint8_t {
  edit_replaced,   // its edit was replaced by the other's newer edit
  edit_won,        // its edit replaced the other's
  edit_deleted,    // its edit was dropped: the other deleted the record
  delete_won,      // its deletion dropped the other's edit
  delete_undone,   // its deletion was undone by the other's later edit
  edit_undeleted,  // its edit brought back what the other deleted
};
inline constexpr std::array<std::string_view, 6> kNoticeWhatNames = {
    "edit_replaced", "edit_won", "edit_deleted", "delete_won", "delete_undone", "edit_undeleted"};

struct SyncNotice {
  std::string to;         // device id of the installation told
  std::string from;       // device id of the other side
  std::string from_name;  // the other side's installation name; may be empty
  TombstoneKind kind = TombstoneKind::connection;
  std::string id;
  std::string name;
  NoticeWhat what = NoticeWhat::edit_replaced;
  std::int64_t at = 0;

  auto operator<=>(const SyncNotice&) const = default;
};

// The sentence the addressee shows.
std::string notice_sentence(const SyncNotice& notice);

struct SyncPayload {
  std::string format{kSyncFormat};
  std::uint32_t version = kSyncVersion;
  std::string written_by;
  std::int64_t written_at = 0;
  std::vector<SyncedFolder> folders;
  std::vector<SyncedConnection> connections;
  std::vector<Tombstone> tombstones;
  // Not part of the content: an installation that does not know these keys
  // skips them. Written only when set.
  std::string written_by_name;
  std::vector<SyncNotice> notices;

  bool operator==(const SyncPayload&) const = default;
};

// 64-bit FNV-1a as 16 lower-case hexadecimal digits.
std::string fnv1a_hex(std::string_view bytes);

// The record writers and readers; the readers follow the rules above.
void write_sync_folder(json::Writer& w, const SyncedFolder& folder);
void write_sync_connection(json::Writer& w, const SyncedConnection& connection);
void write_tombstone(json::Writer& w, const Tombstone& tombstone);
void write_sync_folders(json::Writer& w, const std::vector<SyncedFolder>& folders);
void write_sync_connections(json::Writer& w, const std::vector<SyncedConnection>& connections);
void write_tombstones(json::Writer& w, const std::vector<Tombstone>& tombstones);
json::ReadStatus read_json(const json::Value& v, TombstoneKind& out);
json::ReadStatus read_json(const json::Value& v, Tombstone& out);
json::ReadStatus read_json(const json::Value& v, SyncedFolder& out);
json::ReadStatus read_json(const json::Value& v, SyncedConnection& out);
json::ReadStatus read_json(const json::Value& v, NoticeWhat& out);
json::ReadStatus read_json(const json::Value& v, SyncNotice& out);
json::ReadStatus read_json(const json::Value& v, SyncPayload& out);

// The compact document text.
std::string write_sync_payload(const SyncPayload& payload);
// Parses and reads a document; invalid_input "The sync file content is
// invalid: {}" with the reader's message and position. Format and version
// are not checked here.
Result<SyncPayload> read_sync_payload(std::string_view text);

}  // namespace cv::store
