// What the connection editor sends (a draft: settings plus what to do with
// each stored secret), the replies of the import commands and of reading
// another tool's connection files, and the connection list of export files.
// The settings and imported connections themselves are in
// core/records/connection.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/read.hpp"
#include "core/records/connection.hpp"

namespace cv {

namespace json {
class Writer;
}

// What happens to one saved secret (the database password or one SSH hop's
// secret); tagged by "action".
struct PasswordChange {
  struct Keep {
    bool operator==(const Keep&) const = default;
  };
  struct Set {
    std::string value;
    bool operator==(const Set&) const = default;
  };
  struct Clear {
    bool operator==(const Clear&) const = default;
  };

  // The alternatives stand in the order of kPasswordChangeActions.
  std::variant<Keep, Set, Clear> change;

  bool operator==(const PasswordChange&) const = default;
};

inline constexpr std::array<std::string_view, 3> kPasswordChangeActions = {"keep", "set", "clear"};

// A connection as the editor sends it for saving, testing or listing its
// databases. No id: a connection not saved yet.
struct ConnectionDraft {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> folder_id;  // none: the top level
  Environment environment = Environment::local;
  bool favorite = false;
  ConnConfig config;
  PasswordChange password;
  // One change per hop of config.ssh in chain order (jump hosts, then the
  // SSH host); the secret of hop i is stored as "{id}:ssh:{i}".
  std::vector<PasswordChange> ssh_secrets;

  bool operator==(const ConnectionDraft&) const = default;
};

// The reply of both import commands.
struct ImportSummary {
  std::uint32_t imported = 0;
  std::uint32_t with_password = 0;  // of those imported
  // "{name}: {reason}" for each connection not saved.
  std::vector<std::string> skipped;

  bool operator==(const ImportSummary&) const = default;
};

// One connection file of another tool found on this machine.
struct DetectedSource {
  ConnectionSourceApp app = ConnectionSourceApp::tableplus;
  std::string path;
  std::string label;

  bool operator==(const DetectedSource&) const = default;
};

// One connection found in another tool's file.
struct FoundConnection {
  ConnectionImport connection;
  std::optional<std::string> problem;       // why it may not import as it is
  std::optional<std::string> duplicate_of;  // the saved connection it repeats
  // What the user may type to clear the problem, when nothing else is
  // wrong: "username" and "ssh_username:{i}" (hop i in chain order).
  std::vector<std::string> missing;

  bool operator==(const FoundConnection&) const = default;
};

// The reply of read_connection_source.
struct ConnectionSourceRead {
  ConnectionSourceApp app = ConnectionSourceApp::tableplus;
  std::vector<FoundConnection> connections;
  std::vector<std::string> skipped;
  // "{name}: {note}" of connections offered with a setting the file wrote in
  // a way not understood here (taken at its strictest).
  std::vector<std::string> notes;

  bool operator==(const ConnectionSourceRead&) const = default;
};

// "action" first: {"action":"keep"}, {"action":"set","value":...},
// {"action":"clear"}. Keys beside a unit action are ignored.
void write_json(json::Writer& w, const PasswordChange& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, PasswordChange& out);

// {"id","name","folder_id","environment","favorite","config","password",
// "ssh_secrets"}: id and folder_id optional, ssh_secrets defaulting to
// none, the rest required (the first missing one in that order reported).
void write_json(json::Writer& w, const ConnectionDraft& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ConnectionDraft& out);

// {"imported","with_password","skipped"}.
void write_json(json::Writer& w, const ImportSummary& v);
std::string write_import_summary_json(const ImportSummary& v);

// {"app","path","label"}.
void write_json(json::Writer& w, const DetectedSource& v);
// {"connection","problem","duplicate_of","missing"}.
void write_json(json::Writer& w, const FoundConnection& v);
// {"app","connections","skipped","notes"}.
void write_json(json::Writer& w, const ConnectionSourceRead& v);

// The key "app" with the tool's name.
void write_source_app_field(json::Writer& w, ConnectionSourceApp app);

// The "connections" array of an export file, in the layout of `w` (the
// export file uses an indented writer).
void write_connection_import_list_pretty(json::Writer& w,
                                         std::span<const ConnectionImport> connections);

// The reply of save_connection and duplicate_connection.
std::string write_saved_connection_json(const SavedConnection& v);

}  // namespace cv
