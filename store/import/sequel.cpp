// Sequel Ace and Sequel Pro favourites.
#include "store/import/import_text.hpp"
#include "store/import/readers.hpp"

namespace cv::store {
namespace {

// Bounds the recursion. A folder found when the path already holds 32 names is skipped with all it
// contains, while its siblings are still read.
constexpr std::size_t kMaxFolderLevels = 32;

// The path of `key` unless its "{key}Enabled" companion says it is off.
std::optional<std::string> read_enabled_path(const DocValue& node, std::string_view key, const std::string& home) {
  const std::string companion = std::string(key) + "Enabled";
  // A missing companion counts as on. For "sslKeyFileLocation", only a "sslKeyFileLocationEnabled"
  // that is present and does not read as true drops the path.
  if (node.member(companion) != nullptr && !json_flag_field(node, companion)) return std::nullopt;
  const std::string value = text_member(node, key);
  if (value.empty()) return std::nullopt;
  return expand_path_macros(home, value);
}

// Joins the names from the outermost folder inwards and leaves out empty ones: "Ops", "", "EU"
// gives "Ops / EU". An unnamed folder still uses up a level of the path.
std::string folder_text(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& name : path) {
    if (name.empty()) continue;
    if (!out.empty()) out += " / ";
    out += name;
  }
  return out;
}

void read_favorite(const DocValue& node, const std::vector<std::string>& folder_path, const std::string& home,
                   ForeignImport& collector) {
  const std::string name = text_member(node, "name");
  const std::int64_t type = json_int_field(node, "type").value_or(0);
  // A socket connection adds a note in place of a record. A missing type reads as 0 and is
  // imported without a tunnel.
  if (type == 1) {
    add_import_note(collector, name, kSocketNote);
    return;
  }
  ForeignConnection record;
  record.name = name;
  record.type_text = "MySQL";
  record.engine = EngineKind::mysql;
  record.host = text_member(node, "host");
  record.database = text_member(node, "database");
  record.username = text_member(node, "user");
  record.port = port_member(node, "port");
  // Without this flag the record keeps its default ssl_mode and gets no TLS files, even where the
  // favourite names some.
  if (json_flag_field(node, "useSSL")) {
    record.ssl_mode = SslMode::require;
    record.ca_file = read_enabled_path(node, "sslCACertFileLocation", home);
    record.client_cert_file = read_enabled_path(node, "sslCertificateFileLocation", home);
    record.client_key_file = read_enabled_path(node, "sslKeyFileLocation", home);
    checked_against_its_ca(record);
    static constexpr std::string_view kUsed[] = {
        "useSSL", "sslCACertFileLocation", "sslCACertFileLocationEnabled", "sslCertificateFileLocation",
        "sslCertificateFileLocationEnabled", "sslKeyFileLocation", "sslKeyFileLocationEnabled"};
    note_unused_tls_members(node, kUsed, false, record);
  }
  if (type == 2) {
    std::optional<std::string> key_path = read_enabled_path(node, "sshKeyLocation", home);
    if (key_path) key_path = resolve_ssh_key_path(home, *key_path);
    record.ssh = build_ssh_hop(text_member(node, "sshHost"), port_member(node, "sshPort"), text_member(node, "sshUser"),
                               key_path, false);
  }
  const std::string folder = folder_text(folder_path);
  if (!folder.empty()) record.folder = folder;
  // A missing colour becomes -1, which matches no case, so it ends as local just like an index
  // that is not listed, such as 2.
  switch (json_int_field(node, "colorIndex").value_or(-1)) {
    case 0:
      record.environment = Environment::production;
      break;
    case 1:
      record.environment = Environment::staging;
      break;
    case 3:
      record.environment = Environment::development;
      break;
    default:
      record.environment = Environment::local;
      break;
  }
  collector.connections.push_back(std::move(record));
}

}  // namespace

void read_sequel_favorites(const std::vector<DocValue>& nodes, std::vector<std::string>& folder_path,
                           const std::string& home, ForeignImport& collector) {
  for (const auto& node : nodes) {
    if (!node.is_dict()) continue;
    // Having "Children" is what makes a node a folder. If that member is not an array the folder
    // is read as empty, never as a favourite.
    if (const DocValue* children = node.member("Children")) {
      if (folder_path.size() >= kMaxFolderLevels) continue;
      folder_path.push_back(text_member(node, "Name"));
      static const std::vector<DocValue> kNone;
      read_sequel_favorites(children->is_array() ? children->items : kNone, folder_path, home, collector);
      // Undoes the push above, so the next sibling starts from the same path; the vector is shared
      // by all levels of the recursion.
      folder_path.pop_back();
      continue;
    }
    read_favorite(node, folder_path, home, collector);
  }
}

}  // namespace cv::store
