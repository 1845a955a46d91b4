// Server family detection and the version text of ServerInfo.
#include "engines/postgres/family.hpp"

#include <fmt/format.h>

namespace cv::postgres {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's storage, so it lives no longer than that text. Blank
// input gives an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The first white-space-separated word, empty when there is none.
std::string_view first_word(std::string_view text) {
  text = trim(text);
  std::size_t end = 0;
  while (end < text.size() && !is_space(text[end])) ++end;
  return text.substr(0, end);
}

// Leading zeros are harmless because the value is computed rather than the digits counted: "00009"
// gives 9 and passes. A lone "+" is empty once the sign is removed and fails.
bool below_ten(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit accumulator far from wrapping, however long the
    // digit run is. "4294967296" is refused at its last digit.
    if (value > 0xFFFFFFFFull) return false;
  }
  return value < 10;
}

}  // namespace

FamilyDetection detect_server_family(std::string_view text) {
  FamilyDetection out;
  if (text.find("CockroachDB") != std::string_view::npos) {
    out.family = ServerFamily::cockroachdb;
  } else if (text.find("Redshift") != std::string_view::npos) {
    out.family = ServerFamily::redshift;
  } else if (text.find("Greenplum") != std::string_view::npos ||
             text.find("Cloudberry") != std::string_view::npos) {
    out.family = ServerFamily::greenplum;
  }
  constexpr std::string_view kPrefix = "PostgreSQL ";
  if (text.starts_with(kPrefix)) {
    std::string_view rest = text.substr(kPrefix.size());
    // Without a dot, find gives npos and substr keeps the whole rest, so "PostgreSQL 9" still
    // counts as legacy.
    out.legacy_server = below_ten(rest.substr(0, rest.find('.')));
  }
  return out;
}

std::string server_version_text(ServerFamily family, std::string_view text,
                                std::optional<std::string_view> server_version) {
  // An absent setting and a blank one both become an empty word, which the branches below treat
  // alike.
  const std::string_view setting_word = server_version ? first_word(*server_version) : "";
  switch (family) {
    case ServerFamily::postgres:
      return fmt::format("PostgreSQL {}", setting_word);
    case ServerFamily::cockroachdb: {
      std::string_view rest = text;
      while (!rest.empty()) {
        const std::string_view word = first_word(rest);
        if (word.empty()) break;
        // The first word starting with "v" wins: "CockroachDB CCL v23.1.11 (x86_64" skips two
        // words and yields "23.1.11".
        if (word.starts_with('v')) {
          std::string_view version = word;
          while (version.starts_with('v')) version.remove_prefix(1);
          return fmt::format("CockroachDB {}", version);
        }
        // Only white space can precede the word in rest, so find hits the word itself. Each pass
        // therefore shortens rest and the loop ends.
        rest = rest.substr(rest.find(word) + word.size());
      }
      return "CockroachDB ";
    }
    case ServerFamily::redshift: {
      const std::size_t at = text.rfind("Redshift");
      const std::string_view tail = at == std::string_view::npos
                                        ? text
                                        : text.substr(at + std::string_view("Redshift").size());
      return fmt::format("Amazon Redshift {}", trim(tail));
    }
    case ServerFamily::greenplum: {
      std::string_view part = text;
      // The parenthesis is cut before " build" is searched, so only text after it can end the
      // name. "PostgreSQL 12.12 (Greenplum Database 7.1.0 build commit:1234)" leaves "Greenplum
      // Database 7.1.0".
      if (const std::size_t open = part.find('('); open != std::string_view::npos) {
        part = part.substr(open + 1);
      }
      if (const std::size_t build = part.find(" build"); build != std::string_view::npos) {
        part = part.substr(0, build);
      }
      std::string name;
      constexpr std::string_view kDatabase = " Database";
      // Copies the pieces between occurrences of " Database", dropping each one: "Greenplum
      // Database 7.1.0" becomes "Greenplum 7.1.0".
      for (std::size_t pos = 0; pos < part.size();) {
        const std::size_t hit = part.find(kDatabase, pos);
        if (hit == std::string_view::npos) {
          name.append(part.substr(pos));
          break;
        }
        name.append(part.substr(pos, hit - pos));
        pos = hit + kDatabase.size();
      }
      const std::string_view trimmed = trim(name);
      if (!setting_word.empty()) return fmt::format("{} (PostgreSQL {})", trimmed, setting_word);
      return std::string(trimmed);
    }
  }
  // Every enumerator returns inside the switch, so only a value outside the enum gets here.
  return std::string(text);
}

}  // namespace cv::postgres
