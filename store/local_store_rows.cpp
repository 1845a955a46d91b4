// Row readers of the local store.
#include "store/local_store_rows.hpp"

#include <fmt/format.h>

#include "core/json/value.hpp"
#include "store/local_store_sql.hpp"
#include "store/store_errors.hpp"

namespace cv::store {
namespace {

// Positions in kConnectionColumns.
namespace column {
// Builds a SavedConnection from the current row of a query, one column at a time, and gives up at
// the first column that cannot be read. These numbers must follow the order of the selected column
// list; the compiler cannot notice if the two drift apart. Errors of the Statement getters pass
// through unchanged, while a settings text that fails to parse is wrapped in a storage error
// naming its column.
constexpr int id = 0;
constexpr int name = 1;
constexpr int folder_id = 2;
constexpr int environment = 3;
constexpr int favorite = 4;
constexpr int config = 5;
constexpr int has_password = 6;
constexpr int created_at = 7;
constexpr int last_used_at = 8;
constexpr int ssh_secrets = 9;
}  // namespace column

// The comparison is exact, so "production" in lower case falls through to local, as does an empty
// text.
Environment environment_from_text(std::string_view text) {
  if (text == "Development") return Environment::development;
  if (text == "Staging") return Environment::staging;
  if (text == "Production") return Environment::production;
  return Environment::local;
}

// Anything but a JSON array of booleans gives no hops.
std::vector<bool> ssh_flags_from_text(std::string_view text) {
  auto parsed = json::parse(text);
  std::vector<bool> flags;
  // Returns a new empty vector rather than flags, so elements read before a failure cannot get out
  // as a shorter list of hops.
  if (!parsed || !json::read_json(*parsed, flags)) return {};
  return flags;
}

}  // namespace

Result<SavedConnection> read_connection_row(const Statement& row) {
  SavedConnection out;

  // The settings are read before the other columns, so a row with several bad columns reports the
  // settings first.
  auto config_text = row.text(column::config);
  if (!config_text) return std::unexpected(std::move(config_text.error()));
  auto config_value = read_conn_config(*config_text);
  if (!config_value) {
    return std::unexpected(storage_error(
        fmt::format("column config ({}) cannot be read: {}", column::config,
                    config_value.error().message)));
  }
  out.config = std::move(*config_value);

  auto id_text = row.text(column::id);
  if (!id_text) return std::unexpected(std::move(id_text.error()));
  out.id = std::move(*id_text);
  auto name_text = row.text(column::name);
  if (!name_text) return std::unexpected(std::move(name_text.error()));
  out.name = std::move(*name_text);
  // Two layers: the outer result fails on a read error, while the inner optional is empty for
  // NULL, which is a valid row without a folder.
  auto folder = row.optional_text(column::folder_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  out.folder_id = std::move(*folder);

  auto environment_text = row.text(column::environment);
  if (!environment_text) return std::unexpected(std::move(environment_text.error()));
  out.environment = environment_from_text(*environment_text);

  auto favorite_flag = row.boolean(column::favorite);
  if (!favorite_flag) return std::unexpected(std::move(favorite_flag.error()));
  out.favorite = *favorite_flag;
  auto password_flag = row.boolean(column::has_password);
  if (!password_flag) return std::unexpected(std::move(password_flag.error()));
  out.has_password = *password_flag;
  auto created = row.int64(column::created_at);
  if (!created) return std::unexpected(std::move(created.error()));
  out.created_at = *created;
  auto last_used = row.optional_int64(column::last_used_at);
  if (!last_used) return std::unexpected(std::move(last_used.error()));
  out.last_used_at = *last_used;

  // Only the content of the text is treated leniently. A column that cannot be read as text still
  // fails the row.
  auto flags_text = row.text(column::ssh_secrets);
  if (!flags_text) return std::unexpected(std::move(flags_text.error()));
  out.ssh_secrets = ssh_flags_from_text(*flags_text);
  return out;
}

}  // namespace cv::store
