// Beekeeper Studio: its app.db (SQLite) or a connection export of it.
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "store/import/import_text.hpp"
#include "store/import/jdbc.hpp"
#include "store/import/readers.hpp"

namespace cv::store {
namespace {

// The columns read_app_db selects, as far as the file has them. A column missing here never
// reaches read_connection from an app.db, though an export would still carry it, so a field newly
// read there must be added here as well.
constexpr std::string_view kWantedColumns[] = {
    "name",           "connectionType",        "host",        "port",
    "username",       "defaultDatabase",       "socketPathEnabled", "options",
    "ssl",            "sslCaFile",             "sslCertFile", "sslKeyFile",
    "sslRejectUnauthorized", "trustServerCertificate", "sshEnabled", "sshHost",
    "sshPort",        "sshUsername",           "sshMode",     "sshKeyfile",
    "sshBastionHost", "sshBastionHostPort",    "sshBastionUsername", "sshBastionMode",
    "sshBastionKeyfile", "readOnlyMode",       "connectionFolderId", "url",
};

// A query of a hostile file may not run longer than this.
constexpr std::chrono::seconds kQueryLimit{5};

AppError not_beekeeper() {
  return AppError::invalid_input("This is not a Beekeeper Studio app.db file or connection export.");
}

AppError cannot_read_database(std::string_view text) {
  return AppError::storage(fmt::format("Cannot read the Beekeeper Studio database: {}", text));
}

// sqlite3_close_v2 may be called while statements are still open; the connection is then freed
// once the last of them is finalized.
struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// Shared by query_rows_as_maps, which sets it, and the progress handler, which SQLite calls with
// its address. It must therefore stay in place for as long as queries run on the connection.
struct Deadline {
  std::chrono::steady_clock::time_point until;
  bool expired = false;
};

// SQLite calls this from inside a running statement; a result other than 0 aborts that statement
// with an error. The flag lets the caller tell this abort from other failures.
int interrupt_after_deadline(void* user) {
  auto* deadline = static_cast<Deadline*>(user);
  if (std::chrono::steady_clock::now() < deadline->until) return 0;
  deadline->expired = true;
  return 1;
}

// Every row as a dictionary; NULL and blob values are left out.
Result<std::vector<DocValue>> query_rows_as_maps(sqlite3* db, const std::string& sql, Deadline& deadline) {
  // Each query gets its own five seconds and a cleared flag, so the three queries of read_app_db
  // may together take about fifteen.
  deadline = Deadline{std::chrono::steady_clock::now() + kQueryLimit};
  sqlite3_stmt* raw = nullptr;
  // The message belongs to the connection and may change with the next SQLite call, so it is
  // copied into a string at once.
  auto error_text = [&] {
    return deadline.expired ? std::string("interrupted") : std::string(sqlite3_errmsg(db));
  };
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    return std::unexpected(cannot_read_database(error_text()));
  }
  std::unique_ptr<sqlite3_stmt, StatementFinalize> statement(raw);
  // SQLite reads a parameter that was never bound as NULL instead of failing, so a statement that
  // has any is refused.
  if (sqlite3_bind_parameter_count(raw) != 0) return std::unexpected(cannot_read_database("parameters are not allowed"));
  std::vector<DocValue> rows;
  while (true) {
    // Anything but a row or the end is an error, the abort by the deadline included. The rows
    // gathered up to then are discarded, so a caller never gets a partial result.
    const int step = sqlite3_step(raw);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return std::unexpected(cannot_read_database(error_text()));
    DocValue row;
    row.kind = DocValue::Kind::dict;
    const int columns = sqlite3_column_count(raw);
    for (int i = 0; i < columns; ++i) {
      DocValue value;
      // SQLite types each value, not each column, so the type is asked anew for every row. In the
      // default branch `continue` goes on with the column loop, so a NULL adds no member at all;
      // read_connection relies on this to tell an unset sslRejectUnauthorized from one set to 0.
      switch (sqlite3_column_type(raw, i)) {
        case SQLITE_INTEGER:
          value.kind = DocValue::Kind::integer;
          value.integer = sqlite3_column_int64(raw, i);
          break;
        case SQLITE_FLOAT:
          value.kind = DocValue::Kind::real;
          value.real = sqlite3_column_double(raw, i);
          break;
        case SQLITE_TEXT: {
          // The text is fetched before its length is asked, because fetching may convert it to
          // UTF-8 and the length must be that of the converted form. The pointer lasts only until
          // the next step.
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
          value.text = replace_invalid_utf8(
              std::string_view(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, i))));
          break;
        }
        default:
          continue;
      }
      const char* name = sqlite3_column_name(raw, i);
      row.members.push_back(DocMember{name != nullptr ? name : "", std::move(value)});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Both readers fill this one shape, so the steps after them need not know whether an app.db or an
// export was read.
struct Source {
  std::vector<DocValue> connections;
  std::vector<DocValue> folders;
};

Result<Source> read_app_db(const std::string& path) {
  // Read-only by URI; a hostile file can neither run the program's
  // functions from its views nor keep the read waiting.
  std::string escaped;
  // In a URI "?" starts the parameters, "#" starts a fragment and "%" starts an escape, so a path
  // holding one would name another file. For example, "a#1.db" becomes "a%231.db".
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      escaped += fmt::format("%{:02x}", static_cast<unsigned char>(c));
    } else {
      escaped += c;
    }
  }
  const std::string uri = fmt::format("file:{}?mode=ro", escaped);
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // SQLite usually hands out a connection even when opening fails, and it must still be closed.
  // Taking ownership before the check covers that case, and the error message is read from the
  // same handle.
  std::unique_ptr<sqlite3, SqliteClose> db(raw);
  if (opened != SQLITE_OK) {
    return std::unexpected(cannot_read_database(raw != nullptr ? sqlite3_errmsg(raw) : "out of memory"));
  }
  // These settings come before the first query, so that the file's schema is already read under
  // them. query_only refuses writes in addition to the read-only open.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_exec(raw, "PRAGMA query_only = ON", nullptr, nullptr, nullptr);
  Deadline deadline;
  // The handler runs about every 1000 steps of SQLite's virtual machine, so a query ends shortly
  // after its deadline, not exactly on it.
  sqlite3_progress_handler(raw, 1000, interrupt_after_deadline, &deadline);

  auto columns = query_rows_as_maps(raw, "SELECT name FROM pragma_table_info('saved_connection')", deadline);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (columns->empty()) return std::unexpected(AppError::invalid_input("This is not a Beekeeper Studio app.db file."));
  std::vector<std::string> present;
  for (const auto& row : *columns) present.push_back(text_member(row, "name"));
  std::string select;
  // Only names from the fixed list go into the SQL, never names from the file. The check for
  // presence matters because SQLite may take a double-quoted name it cannot resolve as a string: a
  // missing "port" would yield the text port in every row.
  for (auto wanted : kWantedColumns) {
    bool has = false;
    for (const auto& name : present) has = has || name == wanted;
    if (!has) continue;
    if (!select.empty()) select += ", ";
    select += fmt::format("\"{}\"", wanted);
  }
  // One row beyond the limit is read, so that an excess still shows in the count without loading
  // the whole table.
  auto connections = query_rows_as_maps(
      raw, fmt::format("SELECT {} FROM saved_connection ORDER BY id LIMIT {}", select, kMaxForeignConnections + 1),
      deadline);
  if (!connections) return std::unexpected(std::move(connections.error()));
  Source source;
  source.connections = std::move(*connections);
  // Folders are optional: if this query fails, for instance because the table does not exist, the
  // connections are imported without them.
  auto folders = query_rows_as_maps(raw, "SELECT id, name, parentId FROM connection_folder", deadline);
  if (folders) source.folders = std::move(*folders);
  return source;
}

// Accepts a bare array of connections, which carries no folders, or an object with both. Folders
// found under either spelling of the key are joined into one list.
Result<Source> read_export(std::string_view bytes) {
  auto root = read_document_value(bytes);
  if (!root) return std::unexpected(not_beekeeper());
  Source source;
  if (root->is_array()) {
    source.connections = std::move(root->items);
  } else if (root->is_dict()) {
    for (auto key : {"connection_folders", "connectionFolders"}) {
      if (const DocValue* folders = root->member(key); folders != nullptr && folders->is_array()) {
        source.folders.insert(source.folders.end(), folders->items.begin(), folders->items.end());
      }
    }
    if (const DocValue* connections = root->member("connections"); connections != nullptr && connections->is_array()) {
      source.connections = connections->items;
    }
  } else {
    return std::unexpected(not_beekeeper());
  }
  // One entry with a connectionType is enough to accept the document; without this check any JSON
  // array would pass as an export. An empty list is refused too, unlike an app.db whose table has
  // no rows.
  bool any = false;
  for (const auto& connection : source.connections) {
    any = any || (connection.is_dict() && !text_member(connection, "connectionType").empty());
  }
  if (!any) return std::unexpected(not_beekeeper());
  return source;
}

// Gives each folder id its full path from the root. With folder 1 "Work" and folder 2 "EU" whose
// parent is 1, id 2 maps to "Work / EU". Folders without an id are skipped, and of two with the
// same id the later one counts.
std::map<std::int64_t, std::string> beekeeper_folder_paths(const std::vector<DocValue>& folders) {
  struct Folder {
    std::optional<std::int64_t> parent;
    std::string name;
  };
  std::map<std::int64_t, Folder> table;
  for (const auto& folder : folders) {
    auto id = json_int_field(folder, "id");
    if (!id) continue;
    table[*id] = Folder{json_int_field(folder, "parentId"), text_member(folder, "name")};
  }
  std::map<std::int64_t, std::string> paths;
  for (const auto& [id, folder] : table) {
    std::vector<std::string> names;
    std::optional<std::int64_t> at = id;
    // The walk goes from the folder up to its root. The limit of 16 names ends it when parents
    // form a loop, and a parent that is not in the table ends the path there.
    while (at && names.size() < 16) {
      auto found = table.find(*at);
      if (found == table.end()) break;
      names.push_back(found->second.name);
      at = found->second.parent;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!path.empty()) path += " / ";
      path += *it;
    }
    paths[id] = std::move(path);
  }
  return paths;
}

// Reads the SSH host or the bastion, depending on `prefix`. The port and mode columns are passed
// in full because the bastion's port breaks the pattern: sshBastionHostPort, not sshBastionPort. A
// key path counts only in "keyfile" mode, so one left over from another mode is ignored.
std::optional<SshHop> ssh_hop_from_columns(const DocValue& row, const std::string& home, const std::string& prefix,
                                           std::string_view port_column, std::string_view mode_column) {
  const std::string mode = text_member(row, mode_column);
  std::optional<std::string> key_path;
  bool agent = false;
  if (mode == "keyfile") {
    key_path = resolve_ssh_key_path(home, text_member(row, prefix + "Keyfile"));
  } else if (mode == "agent") {
    agent = true;
  }
  return build_ssh_hop(text_member(row, prefix + "Host"), port_member(row, port_column),
                       text_member(row, prefix + "Username"), key_path, agent);
}

std::optional<std::string> tls_path(const DocValue& row, std::string_view key, const std::string& home) {
  const std::string value = text_member(row, key);
  if (value.empty()) return std::nullopt;
  return expand_path_macros(home, value);
}

void read_connection(const DocValue& row, const std::map<std::int64_t, std::string>& folders, const std::string& home,
                     ForeignImport& collector) {
  const std::string name = text_member(row, "name");
  if (json_flag_field(row, "socketPathEnabled")) {
    add_import_note(collector, name, kSocketNote);
    return;
  }
  // An app.db holds the options as JSON text, an export may hold them as an object. The parsed
  // value is declared out here because `options` points into it afterwards. Text that cannot be
  // parsed counts as no options.
  std::optional<DocValue> parsed_options;
  const DocValue* options = row.member("options");
  if (options != nullptr && options->is_string()) {
    parsed_options = read_json_document(options->text);
    options = parsed_options ? &*parsed_options : nullptr;
  }
  if (options != nullptr && options->is_dict() && text_member(*options, "connectionMethod") == "connectionString") {
    add_import_note(collector, name, "uses a connection string, which Beekeeper Studio keeps encrypted.");
    return;
  }
  ForeignConnection record;
  record.name = name;
  record.type_text = text_member(row, "connectionType");
  record.engine = engine_from_driver_name(record.type_text);
  record.host = text_member(row, "host");
  record.port = port_member(row, "port");
  // For these engines the database is a file path, so its macros are expanded; for a server it is
  // a plain name and stays as written.
  const bool file_engine = record.engine == EngineKind::sqlite || record.engine == EngineKind::duckdb;
  record.database = file_engine ? expand_path_macros(home, text_member(row, "defaultDatabase"))
                                : text_member(row, "defaultDatabase");
  record.username = text_member(row, "username");
  if (auto folder_id = json_int_field(row, "connectionFolderId")) {
    if (auto found = folders.find(*folder_id); found != folders.end()) record.folder = found->second;
  }
  record.read_only = json_flag_field(row, "readOnlyMode");
  if (json_flag_field(row, "sshEnabled")) {
    record.ssh = ssh_hop_from_columns(row, home, "ssh", "sshPort", "sshMode");
    // The bastion is looked at only while SSH is on, and becomes a jump besides the main SSH host.
    if (auto bastion = ssh_hop_from_columns(row, home, "sshBastion", "sshBastionHostPort", "sshBastionMode")) {
      record.jumps.push_back(std::move(*bastion));
    }
  }
  // A TLS flag the file wrote in a form no reader takes counts as on, the
  // stronger reading, and is named in the notes.
  auto tls_flag = [&](std::string_view key) {
    // Each call may add a note, so a key should be asked once. A string is noted with its text,
    // any other kind of value as in "ssl=?".
    if (const std::optional<bool> flag = json_flag_member(row, key)) return *flag;
    const DocValue* value = row.member(key);
    record.unknown_tls.push_back(
        fmt::format("{}={}", key, value != nullptr && value->is_string() ? value->text : "?"));
    return true;
  };
  if (tls_flag("ssl")) {
    record.ca_file = tls_path(row, "sslCaFile", home);
    record.client_cert_file = tls_path(row, "sslCertFile", home);
    record.client_key_file = tls_path(row, "sslKeyFile", home);
    // Node's TLS with rejectUnauthorized checks the chain against the CA
    // file or the system's roots, and the host name, CA file or not; the SQL
    // Server driver checks unless the certificate is trusted. Either check
    // asked for is kept. A connection that leaves "reject unauthorized"
    // unset (NULL in app.db) has Beekeeper's default, which rejects them;
    // the SQL Server driver goes by trustServerCertificate alone.
    const bool reject_unauthorized = row.member("sslRejectUnauthorized") == nullptr
                                         ? record.engine != EngineKind::sqlserver
                                         : tls_flag("sslRejectUnauthorized");
    const bool verify = reject_unauthorized ||
                        (record.engine == EngineKind::sqlserver && !json_flag_field(row, "trustServerCertificate"));
    record.ssl_mode = verify ? SslMode::verify_full : SslMode::require;
    // Its other TLS fields (a key's passphrase, ciphers, versions) are
    // named, never dropped unseen.
    static constexpr std::string_view kUsed[] = {"ssl", "sslCaFile", "sslCertFile", "sslKeyFile",
                                                 "sslRejectUnauthorized"};
    note_unused_tls_members(row, kUsed, false, record);
  }
  // A connection saved by its URL keeps host, user, database and TLS there;
  // the columns, where set, stand.
  if (const std::string url = text_member(row, "url"); !trim_spaces(url).empty()) {
    if (auto parts = parse_jdbc_url(url)) {
      apply_jdbc_url(*parts, record);
    } else {
      record.tls_notes.emplace_back("its connection URL could not be read, so only its other settings were imported.");
    }
  }
  collector.connections.push_back(std::move(record));
}

}  // namespace

// `bytes` decides the kind of file and is itself parsed only for an export; a database is opened
// again through `path`. On an error the collector is left untouched, since the source is read in
// full before the first connection is added.
Result<void> read_beekeeper_connections(std::string_view bytes, const std::string& path, const std::string& home,
                                        ForeignImport& collector) {
  // The header of a SQLite file is 16 bytes with the closing NUL. The length is given explicitly
  // because a view made from the literal alone would stop at that NUL, after 15.
  const bool is_sqlite = bytes.size() >= 16 && bytes.substr(0, 16) == std::string_view("SQLite format 3\0", 16);
  auto source = is_sqlite ? read_app_db(path) : read_export(bytes);
  if (!source) return std::unexpected(std::move(source.error()));
  const auto folders = beekeeper_folder_paths(source->folders);
  for (const auto& row : source->connections) {
    // An export's array may hold entries that are not objects; they are passed over without a
    // note.
    if (row.is_dict()) read_connection(row, folders, home, collector);
  }
  return {};
}

}  // namespace cv::store
