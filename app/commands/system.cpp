// The program and the machine, the SQL text tools without a session, and
// SQL files.
#include "app/commands/system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/commands/query_support.hpp"
#include "app/commands/write_targets.hpp"
#include "app/state/app_state.hpp"
#include "app/state/blocking_pool.hpp"
#include "core/catalogue.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/atomic_write.hpp"
#include "core/fs/user_file.hpp"
#include "core/json/writer.hpp"
#include "core/sql/pretty.hpp"
#include "core/utf8.hpp"
#include "store/secret_store.hpp"

namespace cv::app {
namespace {

// The processor architecture the build targets, under the names programs
// commonly report for it.
constexpr std::string_view target_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "x86";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loongarch64";
#else
  return "unknown";
#endif
}

// The longest record of one statement in the analysis reply, and a little.
constexpr std::size_t kRecordBytes = 160;
// The room asked for in advance is bounded: a script of "SELECT 1;" lines
// fits, denser ones grow the reply as they go.
constexpr std::size_t kReservedBytesPerScriptByte = 16;
constexpr std::size_t kMostReservedBytes = std::size_t{1} << 30;

AppError choose_file() { return AppError::invalid_input("Choose a file with the file dialog."); }

bool dialog_path(const std::string& path) { return !path.empty() && path.front() == '/'; }

AppError cannot_read(const std::string& path, std::string_view reason) {
  return AppError::storage(fmt::format("Cannot read {}: {}", path, reason));
}

AppError too_large_to_open() {
  return AppError::invalid_input("SQL files larger than 8 MB cannot be opened in the editor.");
}

// The text tools refuse what no editor holds before any work, so one call
// cannot take the machine's memory and minutes of a thread.
constexpr std::size_t kMaxSqlTextBytes = std::size_t{16} << 20;

Result<void> check_text_size(const std::string& sql, std::string_view doing) {
  if (sql.size() <= kMaxSqlTextBytes) return {};
  return std::unexpected(
      AppError::invalid_input(fmt::format("SQL text larger than 16 MiB cannot be {}.", doing)));
}

Result<std::string> read_file(const std::string& path) {
  Result<std::uint64_t> size = user_file_size(path);
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size > kMaxSqlFileBytes) return std::unexpected(too_large_to_open());
  Result<UserFileHandle> file = open_user_file_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The size was only the file system's word: a file that grows meanwhile
  // is read no further than the limit allows.
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file->fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(cannot_read(path, std::strerror(errno)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxSqlFileBytes) return std::unexpected(too_large_to_open());
  }
  if (!is_valid_utf8(text)) return std::unexpected(AppError::invalid_input("The file is not UTF-8 text."));
  return text;
}

}  // namespace

void write_json(json::Writer& w, const AppInfo&) {
  w.begin_object();
  w.field("name", "Corvalith");
  w.field("version", "0.3.2");
  w.field("os", "linux");
  w.field("arch", target_arch());
  w.field("license", "Proprietary");
  w.end_object();
}

void write_json(json::Writer& w, const EngineListing& listing) {
  const EngineInfo& info = engine_info(listing.kind);
  w.begin_object();
  write_engine_info_members(w, info);
  w.field("available", listing.available);
  w.field("beta", listing.kind == EngineKind::redshift || listing.kind == EngineKind::dynamodb);
  w.field("file_based", listing.kind == EngineKind::sqlite || listing.kind == EngineKind::duckdb);
  w.field("capabilities", listing.capabilities);
  w.end_object();
}

void write_json(json::Writer& w, const KeychainStatus& status) {
  w.begin_object();
  w.field("available", status.available);
  w.field("backend", status.backend);
  w.field("detail", status.detail);
  w.end_object();
}

Result<AppInfo> app_info() { return AppInfo{}; }

Result<std::vector<EngineListing>> list_engines(AppState& state) {
  std::vector<EngineListing> listings;
  listings.reserve(engine_catalogue().size());
  for (const EngineInfo& info : engine_catalogue()) {
    EngineListing listing;
    listing.kind = info.engine;
    if (auto factory = state.engines().find(info.engine)) {
      listing.available = true;
      listing.capabilities = (*factory)->capabilities();
    }
    listings.push_back(listing);
  }
  return listings;
}

Result<KeychainStatus> keychain_status(AppState& state) {
  return run_blocking([secrets = state.secrets()]() -> Result<KeychainStatus> {
    store::SecretStoreStatus status = secrets->status();
    return KeychainStatus{status.available, std::move(status.backend), std::move(status.detail)};
  });
}

Result<ParsedConnectionUrl> parse_url(const std::string& url) { return parse_connection_url(url); }

Result<std::string> format_sql(const std::string& sql, Flavor flavor) {
  CV_TRY(check_text_size(sql, "formatted"));
  return pretty_print_sql(sql, flavor);
}

Result<json::RawJson> analyze_sql(const std::string& sql, Flavor flavor) {
  CV_TRY(check_text_size(sql, "analysed"));
  // A script of many short statements makes a reply several times its own
  // size: no list of records is kept beside it.
  json::RawJson reply;
  // Room for a record per separator a statement can end at, so the reply is
  // written once rather than copied as it grows; pages never written cost
  // nothing.
  const auto separators = static_cast<std::size_t>(std::count(sql.begin(), sql.end(), ';') +
                                                   std::count(sql.begin(), sql.end(), '\n'));
  reply.text.reserve(
      std::min({(separators + 1) * kRecordBytes, sql.size() * kReservedBytesPerScriptByte, kMostReservedBytes}) + 2);
  reply.text += '[';
  visit_statements(sql, flavor, [&reply](const StatementInfo& info) {
    if (reply.text.size() > 1) reply.text += ',';
    append_json(reply.text, info);
  });
  reply.text += ']';
  return reply;
}

Result<std::string> read_sql_file(const std::string& path) {
  if (!dialog_path(path)) return std::unexpected(choose_file());
  return run_file_work([path] { return read_file(path); });
}

Result<void> write_sql_file(AppState& state, const std::string& path, const std::string& contents,
                            const std::optional<bool>& replace) {
  if (!dialog_path(path)) return std::unexpected(choose_file());
  CV_QUERY_ASSIGN(target, hold_write_target(state, path, replace.value_or(false)));
  // Replaced whole through a temporary file, so a failure part-way leaves
  // the user's earlier file as it was; in place only where the folder takes
  // no new file.
  return run_blocking([&target, &contents] {
    return write_file_atomic(target, contents, AtomicWriteOptions{.allow_in_place = true});
  });
}

}  // namespace cv::app
