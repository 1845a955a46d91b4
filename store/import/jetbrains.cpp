// DataGrip and the other JetBrains IDEs: data sources, their per-user half,
// SSH configurations, settings archives and copied data-source text.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "store/import/file_access.hpp"
#include "store/import/import_text.hpp"
#include "store/import/jdbc.hpp"
#include "store/import/readers.hpp"
#include "store/import/xml.hpp"

namespace cv::store {
namespace {

// SSH configurations by id, first definition kept.
using SshConfigMap = std::map<std::string, SshHop>;

constexpr std::size_t kMaxListedEntries = 200;

SshConfigMap read_jetbrains_ssh_configs(const XmlElement& document, const std::string& home,
                                        const std::optional<std::string>& project) {
  SshConfigMap configs;
  for (const XmlElement* element : descendants_named(document.children, "sshConfig")) {
    const std::string id = element->attribute("id").value_or("");
    if (id.empty()) continue;
    const std::string auth_type = sql_text::ascii_upper(element->attribute("authType").value_or(""));
    std::optional<std::string> key_path;
    const std::string key = element->attribute("keyPath").value_or("");
    if (!key.empty() && auth_type != "PASSWORD" && auth_type != "OPEN_SSH") {
      // A key below the project folder is written with its macro.
      key_path = key.find("$PROJECT_DIR$") != std::string::npos ? expand_path_macros(home, key, project)
                                                                 : resolve_ssh_key_path(home, key);
    }
    auto hop = build_ssh_hop(element->attribute("host").value_or(""),
                             parse_port_text(element->attribute("port").value_or("")),
                             element->attribute("username").value_or(""), key_path, auth_type == "OPEN_SSH");
    if (!hop) continue;
    configs.try_emplace(id, std::move(*hop));
  }
  return configs;
}

void add_missing(SshConfigMap& into, const SshConfigMap& from) {
  for (const auto& [id, hop] : from) into.try_emplace(id, hop);
}

SshConfigMap collect_jetbrains_ssh_configs(const ImportRoots& roots, const std::optional<std::string>& project) {
  SshConfigMap configs;
  for (const auto& folder : jetbrains_config_dirs(roots)) {
    auto document = read_optional_xml_file(join_path(folder, "options/sshConfigs.xml"));
    if (document) add_missing(configs, read_jetbrains_ssh_configs(*document, roots.home, project));
  }
  return configs;
}

// The key that joins the halves of one data source.
std::string data_source_key(const XmlElement& element) {
  std::string key = element.attribute("uuid").value_or("");
  if (key.empty()) key = element.attribute("name").value_or("");
  return key;
}

const XmlElement* first_child(const XmlElement& element, std::string_view name) {
  for (const auto& child : element.children) {
    if (child.name == name) return &child;
  }
  return nullptr;
}

ForeignConnection read_data_source(const std::vector<const XmlElement*>& elements, const SshConfigMap& ssh_configs,
                                   const std::string& home, const std::optional<std::string>& project) {
  std::optional<std::string> driver;
  std::optional<JdbcUrlParts> url;
  bool url_seen = false;
  ForeignConnection record;
  bool name_set = false;
  bool user_set = false;
  bool folder_set = false;
  bool ssh_decided = false;
  std::vector<ForeignConnection> tls_blocks;
  std::optional<std::string> driver_properties;
  for (const XmlElement* element : elements) {
    if (!driver) driver = child_value(element->children, "driver-ref");
    if (!url_seen) {
      if (auto text = child_value(element->children, "jdbc-url")) {
        url_seen = true;
        url = parse_jdbc_url(*text, driver ? engine_from_driver_name(*driver) : std::nullopt);
      }
    }
    if (!name_set) {
      if (auto name = element->attribute("name"); name && !name->empty()) {
        record.name = *name;
        name_set = true;
      }
    }
    if (!user_set) {
      if (auto user = child_value(element->children, "user-name")) {
        record.username = *user;
        user_set = true;
      }
    }
    if (!folder_set) {
      if (auto group = element->attribute("group-name"); group && !group->empty()) {
        folder_set = true;
        const std::string folder = join_folder_segments(*group);
        if (!folder.empty()) record.folder = folder;
      }
    }
    if (!ssh_decided) {
      if (const XmlElement* ssh = first_child(*element, "ssh-properties")) {
        ssh_decided = true;
        const auto enabled = child_value(ssh->children, "enabled");
        const auto id = child_value(ssh->children, "ssh-config-id");
        if (enabled == "true" && id) {
          if (auto found = ssh_configs.find(*id); found != ssh_configs.end()) record.ssh = found->second;
        }
      }
    }
    if (!driver_properties) {
      if (const XmlElement* properties = first_child(*element, "driver-properties")) {
        std::string pieces;
        for (const XmlElement& property : properties->children) {
          if (property.name != "property") continue;
          pieces += fmt::format("{}={}\n", property.attribute("name").value_or(""), property.attribute("value").value_or(""));
        }
        driver_properties = std::move(pieces);
      }
    }
    // The shared file and the local one may each hold an ssl-config; each
    // is read, and the stronger stands.
    if (const XmlElement* ssl = first_child(*element, "ssl-config")) {
      ForeignConnection& tls = tls_blocks.emplace_back();
      // The settings are written as child elements; one written another
      // way is named in the preview and read as the strictest.
      for (const auto& [key, value] : ssl->attributes) {
        tls.ssl_mode = unknown_tls_setting(record, fmt::format("ssl-config {}=\"{}\"", key, value));
      }
      const auto enabled = child_value(ssl->children, "enabled");
      const std::optional<bool> on = enabled ? flag_text(*enabled) : std::optional<bool>(false);
      // A value no reader takes counts as on, the stronger reading.
      if (!on) tls.unknown_tls.push_back("enabled=" + *enabled);
      if (on.value_or(true)) {
        const auto mode = child_value(ssl->children, "mode");
        tls.ssl_mode = std::max(tls.ssl_mode.value_or(SslMode::require), SslMode::require);
        if (mode && !trim_spaces(*mode).empty()) {
          const std::optional<SslMode> named = parse_ssl_mode(trim_spaces(*mode));
          tls.ssl_mode = std::max(*tls.ssl_mode, named ? *named : unknown_tls_setting(record, "mode=" + *mode));
        }
        auto path_of = [&](std::string_view name) -> std::optional<std::string> {
          auto value = child_value(ssl->children, name);
          if (!value) return std::nullopt;
          return expand_path_macros(home, *value, project);
        };
        tls.ca_file = path_of("ca-cert");
        tls.client_cert_file = path_of("client-cert");
        tls.client_key_file = path_of("client-key");
        // Its other children (a cipher list, a key's passphrase) are
        // named, never dropped unseen.
        static constexpr std::string_view kUsed[] = {"enabled", "mode", "ca-cert", "client-cert", "client-key"};
        for (const XmlElement& child : ssl->children) {
          if (child.name.empty() || std::ranges::find(kUsed, std::string_view(child.name)) != std::end(kUsed)) continue;
          const std::string value = child_value(ssl->children, child.name).value_or("");
          if (!value.empty()) tls.unused_tls.push_back(unused_tls_note(child.name, value));
        }
      }
    }
  }
  if (!tls_blocks.empty()) {
    const auto strongest = std::ranges::max_element(tls_blocks, {}, [](const ForeignConnection& tls) {
      return tls.ssl_mode.value_or(SslMode::prefer);
    });
    for (ForeignConnection& tls : tls_blocks) {
      std::ranges::move(tls.unknown_tls, std::back_inserter(record.unknown_tls));
      std::ranges::move(tls.tls_notes, std::back_inserter(record.tls_notes));
      std::ranges::move(tls.unused_tls, std::back_inserter(record.unused_tls));
      if (tls.ssl_mode.value_or(SslMode::prefer) != strongest->ssl_mode.value_or(SslMode::prefer)) {
        record.tls_notes.push_back(fmt::format(
            "its shared and local TLS settings disagree ({} and {}), so it was imported as the stronger, {}.",
            ssl_mode_name(tls.ssl_mode.value_or(SslMode::prefer)),
            ssl_mode_name(strongest->ssl_mode.value_or(SslMode::prefer)),
            ssl_mode_name(strongest->ssl_mode.value_or(SslMode::prefer))));
      }
    }
    record.ssl_mode = strongest->ssl_mode;
    record.ca_file = strongest->ca_file;
    record.client_cert_file = strongest->client_cert_file;
    record.client_key_file = strongest->client_key_file;
  }
  if (driver && !driver->empty()) {
    record.type_text = *driver;
    record.engine = engine_from_driver_name(*driver);
  } else if (url) {
    record.type_text = url->scheme;
  }
  if (url) apply_jdbc_url(*url, record);
  // The driver's properties reach it beside the URL's; the stronger TLS wins.
  if (driver_properties) {
    JdbcUrlParts from_properties;
    from_properties.scheme = url ? url->scheme : std::string();
    from_properties.driver_properties = true;
    apply_jdbc_properties(*driver_properties, "\n", from_properties, tls_dialect(from_properties.scheme, record.engine));
    take_property_tls(from_properties, record);
  }
  checked_against_its_ca(record);
  if (record.engine == EngineKind::sqlite || record.engine == EngineKind::duckdb) {
    record.database = expand_path_macros(home, record.database, project);
  }
  return record;
}

Result<void> read_datagrip_data_sources(const XmlElement& main, const XmlElement* local,
                                        const SshConfigMap& ssh_configs, const std::string& home,
                                        const std::optional<std::string>& project, ForeignImport& collector) {
  const auto main_sources = descendants_named(main.children, "data-source");
  if (main_sources.empty()) return std::unexpected(AppError::invalid_input("This file has no DataGrip data sources."));
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<const XmlElement*>> groups;
  auto add = [&](const XmlElement* element) {
    std::string key = data_source_key(*element);
    if (key.empty()) return;
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) order.push_back(key);
    it->second.push_back(element);
  };
  for (const XmlElement* element : main_sources) add(element);
  if (local != nullptr) {
    for (const XmlElement* element : descendants_named(local->children, "data-source")) add(element);
  }
  for (const auto& key : order) {
    collector.connections.push_back(read_data_source(groups[key], ssh_configs, home, project));
  }
  return {};
}

Result<void> read_settings_archive(std::string_view bytes, const ImportRoots& roots, ForeignImport& collector) {
  auto entries = scan_import_archive(bytes, [](std::string_view name) {
    const auto slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    return last == "dataSources.xml" || last == "dataSources.local.xml" || last == "sshConfigs.xml";
  });
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::map<std::string, XmlElement> documents;
  for (const auto& entry : *entries) {
    auto text = decode_import_text(entry.bytes);
    if (!text) return std::unexpected(std::move(text.error()));
    auto document = read_xml_document(*text);
    if (!document) return std::unexpected(std::move(document.error()));
    documents.try_emplace(base_name(entry.name), std::move(*document));
  }
  auto main = documents.find("dataSources.xml");
  if (main == documents.end()) {
    return std::unexpected(AppError::invalid_input(
        "This settings archive has no data sources. Export them with \"Database: global data sources\" selected."));
  }
  SshConfigMap ssh_configs;
  if (auto ssh = documents.find("sshConfigs.xml"); ssh != documents.end()) {
    ssh_configs = read_jetbrains_ssh_configs(ssh->second, roots.home, std::nullopt);
  }
  add_missing(ssh_configs, collect_jetbrains_ssh_configs(roots, std::nullopt));
  auto local = documents.find("dataSources.local.xml");
  return read_datagrip_data_sources(main->second, local != documents.end() ? &local->second : nullptr, ssh_configs,
                                    roots.home, std::nullopt, collector);
}

Result<void> read_clipboard_text(std::string_view text, const ImportRoots& roots, ForeignImport& collector) {
  std::string kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    const std::size_t first = sql_text::skip_spaces(line, 0);
    if (first < line.size() && line[first] == '#') continue;
    if (!kept.empty()) kept += '\n';
    kept += line;
  }
  auto document = read_xml_document(kept);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_datagrip_data_sources(*document, nullptr, collect_jetbrains_ssh_configs(roots, std::nullopt),
                                    roots.home, std::nullopt, collector);
}

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int compare_versions(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::vector<std::string> list_subfolders(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& name : list_folder_names(folder, kMaxListedEntries)) {
    std::string path = join_path(folder, name);
    if (is_folder(path)) out.push_back(std::move(path));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<ProductFolderName> parse_product_folder_name(std::string_view name) {
  const auto digit = name.find_first_of("0123456789");
  if (digit == std::string_view::npos || digit == 0) return std::nullopt;
  ProductFolderName out;
  out.product = std::string(name.substr(0, digit));
  std::string_view rest = name.substr(digit);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t dot = rest.find('.', start);
    if (dot == std::string_view::npos) dot = rest.size();
    const std::string_view part = rest.substr(start, dot - start);
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > UINT32_MAX) return std::nullopt;
    }
    out.version.push_back(static_cast<std::uint32_t>(value));
    start = dot + 1;
  }
  return out;
}

std::vector<std::string> jetbrains_config_dirs(const ImportRoots& roots) {
  std::string base;
  switch (roots.platform) {
    case ImportPlatform::macos:
      base = join_path(roots.home, "Library/Application Support");
      break;
    case ImportPlatform::windows:
      base = windows_roaming_folder(roots);
      break;
    case ImportPlatform::linux_family:
      base = roots.xdg_config_home ? *roots.xdg_config_home : join_path(roots.home, ".config");
      break;
  }
  struct Newest {
    std::string path;
    std::vector<std::uint32_t> version;
  };
  std::map<std::string, Newest> by_product;
  for (const auto& folder : list_subfolders(join_path(base, "JetBrains"))) {
    auto parsed = parse_product_folder_name(base_name(folder));
    if (!parsed) continue;
    auto [it, inserted] = by_product.try_emplace(parsed->product, Newest{folder, parsed->version});
    // Folders come in path order, so on a tie the first stays.
    if (!inserted && compare_versions(parsed->version, it->second.version) > 0) {
      it->second = Newest{folder, parsed->version};
    }
  }
  std::vector<std::string> out;
  for (auto& [product, newest] : by_product) out.push_back(std::move(newest.path));
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> read_datagrip_file(const std::string& path, const ImportRoots& roots, ForeignImport& collector) {
  const std::string file = locate_in_folder(path, {"dataSources.xml", ".idea/dataSources.xml"});
  auto bytes = read_import_file(file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (is_zip_archive(*bytes)) return read_settings_archive(*bytes, roots, collector);
  auto text = decode_import_text(*bytes);
  if (!text) return std::unexpected(std::move(text.error()));
  if (trim_spaces(*text).starts_with("#DataSourceSettings#")) return read_clipboard_text(*text, roots, collector);

  auto document = read_xml_document(*text);
  if (!document) return std::unexpected(std::move(document.error()));
  const std::string folder = parent_folder(file);
  const auto local = read_optional_xml_file(join_path(folder, "dataSources.local.xml"));
  std::optional<std::string> project;
  if (base_name(folder) == ".idea") project = parent_folder(folder);
  SshConfigMap ssh_configs;
  if (auto ssh = read_optional_xml_file(join_path(folder, "sshConfigs.xml"))) {
    ssh_configs = read_jetbrains_ssh_configs(*ssh, roots.home, project);
  }
  add_missing(ssh_configs, collect_jetbrains_ssh_configs(roots, project));
  return read_datagrip_data_sources(*document, local ? &*local : nullptr, ssh_configs, roots.home, project,
                                    collector);
}

}  // namespace cv::store
