#include "core/backup/tool_output.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/cli/child_process.hpp"
#include "core/dialect/white_space.hpp"
#include "core/redact.hpp"

namespace cv::backup {
namespace {

enum class LineKind { error, warning, progress, other };

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

LineKind classify(std::optional<BackupFamily> family, std::string_view trimmed,
                  std::string_view lower, std::string_view& message) {
  message = trimmed;
  if (!family || *family == BackupFamily::sqlite) return LineKind::other;
  switch (*family) {
    case BackupFamily::postgres: {
      for (std::string_view prefix : {"pg_dump: ", "pg_restore: ", "psql: "}) {
        if (message.starts_with(prefix)) {
          message.remove_prefix(prefix.size());
          break;
        }
      }
      if (contains(lower, "error:") || contains(lower, "fatal:")) return LineKind::error;
      if (contains(lower, "warning:")) return LineKind::warning;
      if (message.starts_with("dumping contents of table")) return LineKind::progress;
      if (trimmed.starts_with("pg_restore: ") &&
          (message.starts_with("processing data for table") || message.starts_with("creating "))) {
        return LineKind::progress;
      }
      return LineKind::other;
    }
    case BackupFamily::mysql:
      while (message.starts_with("-- ")) message.remove_prefix(3);
      if (lower.starts_with("error") || contains(lower, ": got error") ||
          contains(lower, "[error]")) {
        return LineKind::error;
      }
      if (contains(lower, "[warning]")) return LineKind::warning;
      if (message.starts_with("Retrieving table structure for table")) return LineKind::progress;
      return LineKind::other;
    case BackupFamily::mongodb: {
      if (const std::size_t tab = trimmed.rfind('\t'); tab != std::string_view::npos) {
        message = trim_unicode_white_space(trimmed.substr(tab + 1));
      }
      if (contains(lower, "failed:") || contains(lower, "error")) return LineKind::error;
      if (message.starts_with("done dumping") || message.starts_with("finished restoring")) {
        return LineKind::progress;
      }
      if (contains(message, "document(s) failed to restore")) {
        return message.starts_with("0 document") ? LineKind::other : LineKind::warning;
      }
      return LineKind::other;
    }
    case BackupFamily::sqlite:
      break;
  }
  return LineKind::other;
}

constexpr std::array<std::string_view, 1> kVersionMismatch = {"server version mismatch"};
constexpr std::array<std::string_view, 4> kAuth = {"password authentication failed",
                                                   "access denied", "authentication failed",
                                                   "auth error"};
constexpr std::array<std::string_view, 4> kTls = {"ssl", "tls", "certificate", "x509"};
constexpr std::array<std::string_view, 8> kNetwork = {
    "could not connect",        "connection refused",        "can't connect",
    "could not translate host", "unknown mysql server host", "server selection",
    "no reachable servers",     "timed out"};
constexpr std::array<std::string_view, 5> kPermission = {
    "permission denied", "must be owner", "insufficient privilege", "not authorized",
    "command denied"};
constexpr std::array<std::string_view, 2> kStorage = {"no space left", "disk full"};

template <std::size_t N>
bool any_of(std::string_view lower, const std::array<std::string_view, N>& patterns) {
  for (std::string_view p : patterns) {
    if (contains(lower, p)) return true;
  }
  return false;
}

}  // namespace

std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    std::size_t at = 0;
    while ((at = out.find(secret, at)) != std::string::npos) {
      out.replace(at, secret.size(), kMask);
      at += kMask.size();
    }
  }
  return out;
}

std::string_view tool_line_head(std::string_view line, const std::vector<std::string>& secrets) {
  std::size_t cut = std::min(line.size(), kToolLineBytes);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // The first occurrence that reaches past the cut starts before it.
    const std::size_t from = cut >= secret.size() ? cut - secret.size() + 1 : 0;
    for (std::size_t at = line.find(secret, from); at != std::string_view::npos && at < cut;
         at = line.find(secret, at + 1)) {
      if (at + secret.size() > cut) {
        cut = at;
        break;
      }
    }
  }
  return line.substr(0, cut);
}

void classify_tool_line(ToolLog& log, std::optional<BackupFamily> family, std::string_view line,
                        const std::vector<std::string>& secrets) {
  const std::string_view trimmed = trim_unicode_white_space(line);
  if (trimmed.empty()) return;
  const std::string lower = ascii_lower(trimmed);
  std::string_view message;
  const LineKind kind = classify(family, trimmed, lower, message);
  std::string masked = cli::escape_control_characters(mask_secrets(message, secrets));
  switch (kind) {
    case LineKind::progress:
      ++log.progress;
      if (!(family == BackupFamily::postgres && message.starts_with("creating "))) ++log.objects;
      log.last = std::move(masked);
      break;
    case LineKind::other:
      log.last = std::move(masked);
      break;
    case LineKind::warning:
      if (log.warnings.size() < kToolLogWarnings) {
        log.warnings.push_back(std::move(masked));
      } else {
        log.last = std::move(masked);
      }
      break;
    case LineKind::error:
      if (log.warnings.size() < kToolLogWarnings) log.warnings.push_back(masked);
      log.error = std::move(masked);
      break;
  }
  if (log.tail.size() == kToolLogTail) log.tail.pop_front();
  log.tail.push_back(cli::escape_control_characters(mask_secrets(trimmed, secrets)));
}

FailureClass classify_tool_failure(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (any_of(lower, kVersionMismatch)) {
    return {ErrorKind::unsupported,
            "Use a pg_dump at least as new as the server: install it, or choose it in Settings → "
            "Engines."};
  }
  if (any_of(lower, kAuth)) return {ErrorKind::auth, std::nullopt};
  if (any_of(lower, kTls)) return {ErrorKind::tls, std::nullopt};
  if (any_of(lower, kNetwork)) return {ErrorKind::network, std::nullopt};
  if (any_of(lower, kPermission)) return {ErrorKind::permission, std::nullopt};
  if (any_of(lower, kStorage)) return {ErrorKind::storage, std::nullopt};
  return {ErrorKind::server, std::nullopt};
}

AppError tool_failure_error(std::string_view label, int status, const ToolLog& log) {
  const std::string status_text =
      (status & 0x7F) != 0 ? std::string("it was stopped")
                           : fmt::format("exit code {}", (status >> 8) & 0xFF);
  std::optional<std::string> line = log.error;
  if (!line && !log.tail.empty()) line = log.tail.back();
  if (!line) {
    return AppError::server(
        fmt::format("{} failed ({}) without a message.", label, status_text));
  }
  const FailureClass cls = classify_tool_failure(*line);
  std::string detail;
  for (const auto& tail_line : log.tail) {
    if (!detail.empty()) detail += '\n';
    detail += tail_line;
  }
  // The tool quotes the statement the server refused (psql's "LINE 1: …"):
  // what its masking takes out is masked wherever the error echoes it.
  const std::string quoted = detail + "\n" + *line;
  AppError error = AppError::make(cls.kind, mask_statement_values(fmt::format("{} failed ({}): {}", label,
                                                                              status_text, *line),
                                                                  quoted))
                       .with_detail(mask_statement_values(detail, quoted));
  if (cls.hint) return std::move(error).with_hint(*cls.hint);
  const std::string_view standard = standard_action(cls.kind);
  if (!standard.empty()) return std::move(error).with_hint(standard);
  return error;
}

}  // namespace cv::backup
