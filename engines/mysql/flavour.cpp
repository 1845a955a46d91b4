// Flavour detection and the flavour-specific SQL texts.
#include "engines/mysql/flavour.hpp"

#include <cctype>
#include <limits>

#include <fmt/format.h>

namespace cv::mysql {
namespace {

// Sorts a server into one of three flavours by its version texts and supplies the SQL that fits
// each. The flavour from detect_flavour is the value on which the other functions branch, and
// catalog_setup_statements builds on time_limit_statement. Nothing here keeps state, so calls may
// come in any order and from several threads.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// std::isspace is undefined for negative values other than EOF, which a byte above 127 becomes
// where char is signed; hence the cast.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string_view flavour_display_name(MySqlFlavour flavour) {
  switch (flavour) {
    case MySqlFlavour::mysql: return "MySQL";
    case MySqlFlavour::mariadb: return "MariaDB";
    case MySqlFlavour::singlestore: return "SingleStore";
  }
  // Reached only by a value that is none of the enumerators.
  return "MySQL";
}

MySqlFlavour detect_flavour(std::string_view version,
                            const std::optional<std::string>& version_comment) {
  const std::string comment = ascii_lower(version_comment.value_or(""));
  // Tested before the version, so "5.7.32-MariaDB" with the comment "memsql" is SingleStore.
  if (comment.find("singlestore") != std::string::npos ||
      comment.find("memsql") != std::string::npos) {
    return MySqlFlavour::singlestore;
  }
  if (ascii_lower(version).find("mariadb") != std::string::npos) return MySqlFlavour::mariadb;
  return MySqlFlavour::mysql;
}

std::string server_version_text(MySqlFlavour flavour, std::string_view version) {
  // Without a dash, find gives npos and substr keeps the whole text.
  return fmt::format("{} {}", flavour_display_name(flavour), version.substr(0, version.find('-')));
}

std::optional<std::string> time_limit_statement(MySqlFlavour flavour, std::uint32_t seconds) {
  switch (flavour) {
    case MySqlFlavour::mysql:
      // Widened before the multiplication: from 4294968 seconds on, the milliseconds no longer fit
      // in 32 bits.
      return fmt::format("SET SESSION max_execution_time = {}",
                         static_cast<std::uint64_t>(seconds) * 1000);
    case MySqlFlavour::mariadb:
      return fmt::format("SET SESSION max_statement_time = {}", seconds);
    case MySqlFlavour::singlestore:
      return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> catalog_setup_statements(MySqlFlavour flavour) {
  std::vector<std::string> out{std::string(kReadOnlyStatement)};
  if (auto limit = time_limit_statement(flavour, kCatalogTimeLimitSecs)) {
    out.push_back(std::move(*limit));
  }
  return out;
}

std::string_view system_schema_list(MySqlFlavour flavour) {
  if (flavour == MySqlFlavour::singlestore) return "('information_schema','memsql','cluster')";
  return "('information_schema','mysql','performance_schema','sys')";
}

std::string_view table_column_list(MySqlFlavour flavour) {
  if (flavour == MySqlFlavour::singlestore) {
    // CONCAT_WS skips NULL arguments, so a distributed table without a comment shows its storage
    // type alone, with no stray separator.
    return "TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, TABLE_ROWS, CONCAT_WS(' \u00b7 ', "
           "REPLACE(LOWER(STORAGE_TYPE), 'inmemory_', ''), IF(DISTRIBUTED = 0, 'reference', "
           "NULL), NULLIF(TABLE_COMMENT, ''))";
  }
  return "TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, TABLE_ROWS, TABLE_COMMENT";
}

bool mysql_supports_roles(MySqlFlavour flavour, std::string_view version_text) {
  if (flavour == MySqlFlavour::mariadb) return true;
  if (flavour == MySqlFlavour::singlestore) return false;
  std::size_t pos = 0;
  while (pos < version_text.size()) {
    while (pos < version_text.size() && is_space(version_text[pos])) ++pos;
    std::size_t end = pos;
    while (end < version_text.size() && !is_space(version_text[end])) ++end;
    const std::string_view word = version_text.substr(pos, end - pos);
    pos = end;
    // Passes over "MySQL" in "MySQL 8.0.36", and over the empty word left by trailing spaces.
    if (word.empty() || word.front() < '0' || word.front() > '9') continue;
    const std::string_view major = word.substr(0, word.find('.'));
    std::uint64_t value = 0;
    for (char c : major) {
      // A word such as "8a.0" settles the answer as no; later words are not tried.
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so the 64-bit value cannot overflow however long the number is.
      if (value > std::numeric_limits<std::uint32_t>::max()) return false;
    }
    return value >= 8;
  }
  return false;
}

}  // namespace cv::mysql
