// Navicat connection exports (.ncx).
#include <algorithm>

#include <fmt/format.h>

#include "store/import/file_access.hpp"
#include "store/import/import_text.hpp"
#include "store/import/readers.hpp"
#include "store/import/xml.hpp"

namespace cv::store {
namespace {

std::optional<std::string> tls_file(const XmlElement& element, std::string_view name, const std::string& home) {
  const std::string value = element.attribute(name).value_or("");
  if (value.empty()) return std::nullopt;
  return expand_path_macros(home, value);
}

}  // namespace

Result<void> read_navicat_connections(std::string_view bytes, const std::string& home, ForeignImport& collector) {
  auto text = decode_import_text(bytes);
  if (!text) return std::unexpected(std::move(text.error()));
  auto document = read_xml_document(*text);
  if (!document) return std::unexpected(std::move(document.error()));
  std::vector<const XmlElement*> elements;
  for (const XmlElement* element : descendants_named(document->children, "Connection")) {
    if (!element->attribute("ConnType").value_or("").empty()) elements.push_back(element);
  }
  if (elements.empty()) return std::unexpected(AppError::invalid_input("This is not a Navicat connection export (.ncx)."));
  for (const XmlElement* element : elements) {
    auto attr = [&](std::string_view name) { return element->attribute(name).value_or(""); };
    ForeignConnection record;
    record.type_text = attr("ConnType");
    record.engine = engine_from_driver_name(record.type_text);
    record.name = attr("ConnectionName");
    record.host = attr("Host");
    record.username = attr("UserName");
    record.port = parse_port_text(attr("Port"));
    const bool file_engine = record.engine == EngineKind::sqlite || record.engine == EngineKind::duckdb;
    record.database = file_engine ? expand_path_macros(home, attr("DatabaseFileName")) : attr("Database");
    if (ascii_lower(attr("SSH")) == "true") {
      std::optional<std::string> key_path;
      if (ascii_lower(attr("SSH_AuthenMethod")) != "password") {
        key_path = resolve_ssh_key_path(home, attr("SSH_PrivateKey"));
      }
      record.ssh = build_ssh_hop(attr("SSH_Host"), parse_port_text(attr("SSH_Port")), attr("SSH_UserName"), key_path,
                                 false);
    }
    // A switch of a spelling no reader takes is named in the preview and
    // read as on, so the import is never weaker than the file may have asked.
    auto switch_on = [&](std::string_view name) {
      const std::string written = attr(name);
      const std::string_view value = trim_spaces(written);
      if (value.empty()) return false;
      if (auto on = tls_switch_value(value)) return *on;
      unknown_tls_setting(record, fmt::format("{}={}", name, written));
      return true;
    };
    if (switch_on("SSL")) {
      const std::string mode = attr("SSL_PGSSLMode");
      if (trim_spaces(mode).empty()) {
        record.ssl_mode = record.unknown_tls.empty() ? SslMode::require : SslMode::verify_full;
      } else {
        record.ssl_mode = parse_ssl_mode(trim_spaces(mode));
        if (!record.ssl_mode) record.ssl_mode = unknown_tls_setting(record, "SSL_PGSSLMode=" + mode);
      }
      // "Verify CA certificate" checks the chain, against the system's roots
      // when no CA file is given.
      const std::size_t unknown_before = record.unknown_tls.size();
      if (switch_on("SSL_VerifyCACert")) {
        const bool unknown = record.unknown_tls.size() != unknown_before;
        record.ssl_mode = std::max(*record.ssl_mode, unknown ? SslMode::verify_full : SslMode::verify_ca);
      }
      // MongoDB's drivers check the certificate and the host name unless
      // told to allow invalid ones.
      bool any_certificate = false;
      if (record.engine == EngineKind::mongodb && trim_spaces(mode).empty()) {
        any_certificate = switch_on("SSL_WeakCertValidation");
        const bool any_host = switch_on("SSL_AllowInvalidHostName");
        record.ssl_mode = std::max(*record.ssl_mode, any_certificate ? SslMode::require
                                                     : any_host      ? SslMode::verify_ca
                                                                     : SslMode::verify_full);
      }
      // Oracle over TCPS checks the server's chain against the wallet.
      if (record.engine == EngineKind::oracle && trim_spaces(mode).empty()) {
        record.ssl_mode = std::max(*record.ssl_mode, SslMode::verify_ca);
      }
      record.ca_file = tls_file(*element, "SSL_CACert", home);
      record.client_cert_file = tls_file(*element, "SSL_ClientCert", home);
      record.client_key_file = tls_file(*element, "SSL_ClientKey", home);
      // Where the file says outright not to check, a CA file checks nothing.
      if (!any_certificate) checked_against_its_ca(record);
      // The other SSL settings (a cipher list, a key's passphrase) are named,
      // never dropped unseen.
      static constexpr std::string_view kUsed[] = {"ssl_pgsslmode", "ssl_verifycacert", "ssl_cacert", "ssl_clientcert",
                                                   "ssl_clientkey"};
      static constexpr std::string_view kUsedByMongo[] = {"ssl_weakcertvalidation", "ssl_allowinvalidhostname"};
      for (const auto& [key, value] : element->attributes) {
        const std::string lower = ascii_lower(key);
        if (!lower.starts_with("ssl_") || std::ranges::find(kUsed, std::string_view(lower)) != std::end(kUsed)) continue;
        if (record.engine == EngineKind::mongodb &&
            std::ranges::find(kUsedByMongo, std::string_view(lower)) != std::end(kUsedByMongo)) {
          continue;
        }
        if (trim_spaces(value).empty()) continue;
        // A check switched on under a name no reader takes asked for more
        // than TLS alone: it counts as the strictest check.
        const bool asks_a_check = lower.find("verif") != std::string::npos || lower.find("validat") != std::string::npos;
        if (asks_a_check && tls_switch_value(trim_spaces(value)).value_or(true)) {
          record.ssl_mode =
              std::max(*record.ssl_mode, unknown_tls_setting(record, fmt::format("{}={}", key, trim_spaces(value))));
          continue;
        }
        record.unused_tls.push_back(unused_tls_note(key, trim_spaces(value)));
      }
    }
    collector.connections.push_back(std::move(record));
  }
  return {};
}

}  // namespace cv::store
