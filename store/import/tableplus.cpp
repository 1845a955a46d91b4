// TablePlus connection lists and exports, plain or protected by a password.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/connection_url.hpp"
#include "store/import/file_access.hpp"
#include "store/import/import_text.hpp"
#include "store/import/readers.hpp"

namespace cv::store {
namespace {

// Used for both derived keys. It has to equal the count the export was written with, or the keys
// differ and the right password is reported as wrong.
constexpr int kIterations = 10'000;
// Bytes before the ciphertext: 2 leading bytes, two salts of 8 and an IV of 16.
constexpr std::size_t kHeader = 34;
constexpr std::size_t kMac = 32;

AppError not_tableplus() {
  return AppError::invalid_input("This is not a TablePlus connection list or export.");
}
AppError no_connections() { return AppError::invalid_input("This file has no TablePlus connections."); }
// Shared by a failed MAC, a failed decryption and bad padding, so the caller sees one error and
// one code for all of them.
AppError wrong_password() {
  return AppError::auth("The password is wrong, or the file was changed after it was exported.")
      .with_code("wrong_password")
      .with_action("Check the username and password. The saved password was not changed.");
}

bool is_protected_export(std::string_view bytes) {
  // The smallest size is 34 header bytes, one cipher block of 16 and 32 MAC bytes, which is 82.
  // The ciphertext is whole blocks and 34 + 32 leaves 2 when divided by 16, so the next size that
  // fits is 98. The slicing in open_protected_export depends on this check.
  return bytes.size() >= 82 && bytes.size() % 16 == 2 && static_cast<unsigned char>(bytes[0]) == 3 &&
         static_cast<unsigned char>(bytes[1]) == 1;
}

// Overwrites a buffer with zeros when it goes.
struct Wiped {
  std::string bytes;
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
  // away.
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Taking the key as a reference to an array keeps `sizeof key` at 32; a pointer parameter would
// make it the size of a pointer.
bool derive_key(const std::string& password, std::string_view salt, unsigned char (&key)[32]) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                           kIterations, EVP_sha1(), sizeof key, key) == 1;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Needs bytes that passed is_protected_export. In an 82-byte file the salts are at 2 and 10, the
// IV at 18, the ciphertext at 34 and the MAC at 50. The MAC is checked before anything is
// decrypted, with a key derived from its own salt. An error means the file could not be opened; an
// inner nullopt means it opened but its text is not a readable document.
Result<std::optional<DocValue>> open_protected_export(std::string_view bytes, const std::string& password) {
  const std::string_view encryption_salt = bytes.substr(2, 8);
  const std::string_view hmac_salt = bytes.substr(10, 8);
  const std::string_view iv = bytes.substr(18, 16);
  const std::string_view ciphertext = bytes.substr(kHeader, bytes.size() - kHeader - kMac);
  const std::string_view mac = bytes.substr(bytes.size() - kMac);

  unsigned char hmac_key[32];
  if (!derive_key(password, hmac_salt, hmac_key)) return std::unexpected(AppError::internal("Key derivation failed."));
  unsigned char computed[EVP_MAX_MD_SIZE];
  unsigned int computed_length = 0;
  const bool hashed = HMAC(EVP_sha256(), hmac_key, sizeof hmac_key,
                           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size() - kMac, computed,
                           &computed_length) != nullptr;
  // Cleared before the result is looked at, so the failing path clears it too.
  OPENSSL_cleanse(hmac_key, sizeof hmac_key);
  if (!hashed || computed_length != kMac) return std::unexpected(AppError::internal("HMAC failed."));
  // All 32 bytes are compared whatever the first difference.
  if (CRYPTO_memcmp(computed, mac.data(), kMac) != 0) return std::unexpected(wrong_password());

  unsigned char key[32];
  if (!derive_key(password, encryption_salt, key)) return std::unexpected(AppError::internal("Key derivation failed."));
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  const bool ready = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key,
                                               reinterpret_cast<const unsigned char*>(iv.data())) == 1;
  // The context holds its own key schedule by now, so the local copy can go whether or not the
  // set-up worked.
  OPENSSL_cleanse(key, sizeof key);
  if (!ready) return std::unexpected(AppError::internal("The cipher could not be set up."));
  // The padding is checked here, so a bad one reads as a wrong password.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Wiped plain;
  // The update call may need room for one block beyond its input. Sizing the buffer once, before
  // decryption, also means no reallocation leaves an unwiped copy of the plain text.
  plain.bytes.resize(ciphertext.size() + 16);
  int written = 0;
  int final_written = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.bytes.data()), &written,
                        reinterpret_cast<const unsigned char*>(ciphertext.data()),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.bytes.data()) + written,
                          &final_written) != 1) {
    return std::unexpected(wrong_password());
  }
  const std::size_t length = static_cast<std::size_t>(written + final_written);
  // Without this, `length - 1` below would wrap around.
  if (length == 0) return std::unexpected(wrong_password());
  const auto pad = static_cast<unsigned char>(plain.bytes[length - 1]);
  // The last byte gives the padding length, and that many bytes must all hold the same value.
  // Sixteen bytes ending in 3, 3, 3 leave 13 bytes of document.
  if (pad < 1 || pad > 16 || pad > length) return std::unexpected(wrong_password());
  for (std::size_t i = length - pad; i < length; ++i) {
    if (static_cast<unsigned char>(plain.bytes[i]) != pad) return std::unexpected(wrong_password());
  }
  return read_document_value(std::string_view(plain.bytes).substr(0, length - pad));
}

// Maps group id to group name. An entry lacking either is left out, and a repeated id keeps the
// last name.
std::map<std::string, std::string> read_tableplus_groups(const std::vector<DocValue>& items) {
  std::map<std::string, std::string> groups;
  for (const auto& item : items) {
    if (!item.is_dict()) continue;
    std::string id = text_member(item, "ID");
    std::string name = text_member(item, "Name");
    if (!id.empty() && !name.empty()) groups[std::move(id)] = std::move(name);
  }
  return groups;
}

// One matching entry is enough. This lets the caller tell a connection list from a group list by
// its contents, whatever key it is stored under.
bool holds_member(const DocValue& array, std::string_view key) {
  for (const auto& item : array.items) {
    if (item.is_dict() && item.member(key) != nullptr) return true;
  }
  return false;
}

// Used for secrets: the text is returned as written, without trimming, as spaces can be part of a
// password. Empty text counts as no secret.
std::optional<std::string> non_empty_text(const DocValue& node, std::string_view key) {
  const DocValue* value = node.member(key);
  if (value == nullptr || !value->is_string() || value->text.empty()) return std::nullopt;
  return value->text;
}

void read_connection(const DocValue& node, const std::map<std::string, std::string>& groups, const std::string& home,
                     ForeignImport& collector) {
  const std::string name = text_member(node, "ConnectionName");
  if (json_flag_field(node, "isUseSocket")) {
    add_import_note(collector, name, kSocketNote);
    return;
  }
  ForeignConnection record;
  record.name = name;
  record.type_text = text_member(node, "Driver");
  record.engine = engine_from_driver_name(record.type_text);
  if (const DocValue* paths = node.member("TlsKeyPaths"); paths != nullptr && paths->is_array()) {
    // The position decides the meaning: CA, client certificate, client key. An empty first entry
    // leaves the CA unset without shifting the others. This has to run before the TLS mode is
    // read, because mode 0 looks at `ca_file`.
    std::optional<std::string>* targets[] = {&record.ca_file, &record.client_cert_file, &record.client_key_file};
    for (std::size_t i = 0; i < 3 && i < paths->items.size(); ++i) {
      const DocValue& item = paths->items[i];
      const std::string text = item.is_string() ? trimmed(item.text) : std::string();
      if (!text.empty()) *targets[i] = expand_path_macros(home, text);
    }
  }
  record.host = text_member(node, "DatabaseHost");
  record.port = port_member(node, "DatabasePort");
  record.username = text_member(node, "DatabaseUser");
  const bool file_engine = record.engine == EngineKind::sqlite || record.engine == EngineKind::duckdb;
  // SQLite and DuckDB connections are files, so their database is a path with macros expanded. An
  // unrecognised driver has no engine and takes the name branch.
  record.database = file_engine ? expand_path_macros(home, text_member(node, "DatabasePath"))
                                : text_member(node, "DatabaseName");
  const std::optional<std::int64_t> tls_mode = json_int_field(node, "tLSMode");
  // A missing or unreadable mode becomes -1 and lands in the default branch, which looks at
  // `tls_mode` again to tell it from an unknown number. If the member is absent altogether,
  // ssl_mode keeps its default.
  switch (tls_mode.value_or(-1)) {
    case 0:
      record.ssl_mode = SslMode::prefer;
      // A CA file is there for the server's certificate to be checked, which
      // prefer never does: where a CA makes the driver check the chain (as
      // it makes require do), the CA's check is kept.
      if (record.ca_file && record.engine && require_with_ca_checks_chain(*record.engine)) {
        record.ssl_mode = SslMode::verify_ca;
        record.tls_notes.emplace_back(
            "its TLS mode is preferred (tLSMode=0) but it names a CA file, which only a check of the server's "
            "certificate uses, so it was imported as verify-ca.");
      }
      break;
    case 1:
      record.ssl_mode = SslMode::require;
      break;
    case 2:
      record.ssl_mode = SslMode::verify_ca;
      break;
    case 3:
      record.ssl_mode = SslMode::verify_full;
      break;
    default:
      if (tls_mode) {
        record.ssl_mode = unknown_tls_setting(record, fmt::format("tLSMode={}", *tls_mode));
      } else if (const DocValue* raw = node.member("tLSMode"); raw != nullptr) {
        // A mode written in a form this reader does not take (a word, a flag).
        const std::string written = raw->kind == DocValue::Kind::string    ? raw->text
                                    : raw->kind == DocValue::Kind::boolean ? (raw->flag ? "true" : "false")
                                                                           : "(not a number)";
        record.ssl_mode = unknown_tls_setting(record, "tLSMode=" + written);
      }
      break;
  }
  checked_against_its_ca(record);
  static constexpr std::string_view kUsed[] = {"tLSMode", "TlsKeyPaths"};
  note_unused_tls_members(node, kUsed, false, record);
  // Decides two things that must agree: whether a key path is set for the hop, and whether the
  // hop's secret is the key's passphrase or the server password.
  const bool use_key = json_flag_field(node, "isUsePrivateKey");
  if (json_flag_field(node, "isOverSSH")) {
    std::optional<std::string> key_path;
    if (use_key) key_path = resolve_ssh_key_path(home, text_member(node, "ServerPrivateKeyName"));
    record.ssh = build_ssh_hop(text_member(node, "ServerAddress"), port_member(node, "ServerPort"),
                               text_member(node, "ServerUser"), key_path, false);
  }
  if (!groups.empty()) {
    if (auto found = groups.find(text_member(node, "GroupID")); found != groups.end()) record.folder = found->second;
  }
  std::string label = text_member(node, "Enviroment");
  // Read only when the first spelling gives nothing. A label that is not recognised ends as local.
  if (label.empty()) label = text_member(node, "Environment");
  record.environment = environment_from_label(label).value_or(Environment::local);
  record.password = non_empty_text(node, "DatabasePassword");
  // Added even when there is no secret, so that entry 0 stands for the single hop.
  if (record.ssh) record.ssh_secrets.push_back(non_empty_text(node, use_key ? "PrivateKeyPassword" : "ServerPassword"));
  collector.connections.push_back(std::move(record));
}

}  // namespace

Result<void> read_tableplus_connections(const std::string& path, const std::optional<std::string>& password,
                                        const std::string& home, ForeignImport& collector) {
  const std::string file = locate_in_folder(path, {"Connections.plist"});
  auto bytes = read_import_file(file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::optional<DocValue> root;
  if (is_protected_export(*bytes)) {
    // An empty password is treated like none, so the caller is told to ask for one instead of
    // hearing that it is wrong. For a plain file the password is not looked at.
    if (!password || password->empty()) {
      return std::unexpected(AppError::auth("This TablePlus export is protected by a password.")
                                 .with_code("password_required")
                                 .with_action("Enter the password chosen when the connections were exported."));
    }
    auto opened = open_protected_export(*bytes, *password);
    if (!opened) return std::unexpected(std::move(opened.error()));
    root = std::move(*opened);
  } else {
    root = read_document_value(*bytes);
  }
  if (!root) return std::unexpected(not_tableplus());

  // Points into `root`, so `root` must not be changed or moved from until the loop at the end is
  // done.
  const DocValue* list = nullptr;
  std::map<std::string, std::string> groups;
  if (root->is_array()) {
    if (root->items.empty()) return std::unexpected(no_connections());
    list = &*root;
  } else if (root->is_dict()) {
    const DocValue* group_list = nullptr;
    bool has_connections_member = false;
    for (const auto& member : root->members) {
      if (ascii_lower(member.key) == "connections") has_connections_member = true;
      if (!member.value.is_array()) continue;
      // The first array with a "ConnectionName" entry is the connection list; the first array with
      // a "Name" entry and no "ConnectionName" is the group list. Their order in the document does
      // not matter.
      const bool named = holds_member(member.value, "ConnectionName");
      if (list == nullptr && named) list = &member.value;
      if (group_list == nullptr && !named && holds_member(member.value, "Name")) group_list = &member.value;
    }
    if (group_list != nullptr) groups = read_tableplus_groups(group_list->items);
    if (list == nullptr) {
      // A "Connections" member with no recognisable entry, such as an empty array, is a valid
      // export of nothing; without that member the file is refused.
      if (has_connections_member) return {};
      return std::unexpected(no_connections());
    }
  } else {
    return std::unexpected(no_connections());
  }
  // Groups may be in a file beside the list. If that file is absent or cannot be read, the import
  // goes on and the connections simply get no folder.
  if (groups.empty()) {
    const std::string sibling = parent_folder(file) + "/ConnectionGroups.plist";
    if (is_regular_file(sibling)) {
      if (auto group_bytes = read_import_file(sibling)) {
        auto group_root = read_document_value(*group_bytes);
        if (group_root && group_root->is_array()) groups = read_tableplus_groups(group_root->items);
      }
    }
  }
  for (const auto& node : list->items) {
    if (node.is_dict()) read_connection(node, groups, home, collector);
  }
  return {};
}

}  // namespace cv::store
