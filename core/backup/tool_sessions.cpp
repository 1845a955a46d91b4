#include "core/backup/tool_sessions.hpp"

#include <cstdint>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/cell.hpp"
#include "core/dialect/sql_dialect.hpp"

namespace cv::backup {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr CellLimits kIdLimits{64, 1};

// Statement time-out of each look, in whole seconds, within what is left.
std::uint32_t look_timeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
  return static_cast<std::uint32_t>(std::max<std::int64_t>(left, 1));
}

// The ids of the sessions carrying `mark` (PostgreSQL: terminated as they
// are read, so a session is asked to end once per look until it is gone).
Result<std::vector<std::string>> marked_sessions(EngineSession& engine, BackupFamily family,
                                                 std::string_view mark, Clock::time_point deadline) {
  const SqlDialect& dialect = engine.dialect();
  const ParamValue name{std::string(mark)};
  // Terminated, not cancelled: a cancel ends only the statement, and a
  // script's next one would start; a terminated session rolls back its
  // open transaction.
  const std::string sql =
      family == BackupFamily::postgres
          // In the select list, so that only the rows the filter keeps are
          // terminated, whatever order the planner tests the filter in.
          // The pid as it is: a cast to text would be the database's own
          // where it made one (the server's is no cast, but its output).
          ? fmt::format("SELECT pid, pg_catalog.pg_terminate_backend(pid) "
                        "FROM pg_catalog.pg_stat_activity WHERE application_name OPERATOR(pg_catalog.=) "
                        "CAST({} AS pg_catalog.text) "
                        "AND pid OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid()",
                        dialect.placeholder(1))
          : fmt::format("SELECT CAST(IS_USED_LOCK({}) AS CHAR)", dialect.placeholder(1));
  Result<ResultPage> page =
      engine.query_page_within("", sql, Params(&name, 1), kIdLimits, look_timeout(deadline));
  if (!page) return std::unexpected(std::move(page.error()));
  std::vector<std::string> ids;
  for (const CellRow& row : page->rows) {
    if (row.empty()) continue;
    if (std::optional<std::string> id = cell_display_text(row.front())) ids.push_back(std::move(*id));
  }
  return ids;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string new_tool_session_mark(std::string_view job_kind) {
  std::random_device device;
  const std::uint64_t bits = (std::uint64_t{device()} << 32) ^ device();
  return fmt::format("Corvalith {} {:016x}", job_kind, bits);
}

bool marks_tool_sessions(EngineKind engine) {
  return engine == EngineKind::mongodb || ends_marked_sessions(engine);
}

bool ends_marked_sessions(EngineKind engine) {
  switch (engine) {
    case EngineKind::postgres:
    case EngineKind::greenplum:
    case EngineKind::mysql:
    case EngineKind::mariadb:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> mysql_mark_statement(EngineKind engine, std::string_view mark) {
  // The mark is ours: letters, digits and spaces, no quote to escape.
  const std::string lock = fmt::format("DO GET_LOCK('{}', 0)", mark);
  if (engine == EngineKind::mysql) return lock;
  if (engine == EngineKind::mariadb) {
    return fmt::format(
        "BEGIN NOT ATOMIC DECLARE CONTINUE HANDLER FOR SQLEXCEPTION BEGIN END; {}; END", lock);
  }
  return std::nullopt;
}

Result<void> end_marked_sessions(EngineSession& engine, BackupFamily family, std::string_view mark,
                                 std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (true) {
    Result<std::vector<std::string>> found = marked_sessions(engine, family, mark, deadline);
    if (!found) return std::unexpected(std::move(found.error()));
    const std::vector<std::string>& ids = *found;
    if (ids.empty()) return {};
    if (family != BackupFamily::postgres) {
      for (const std::string& id : ids) {
        if (!all_digits(id)) continue;
        // One that ended meanwhile is "unknown": the next look tells.
        (void)engine.execute(fmt::format("KILL CONNECTION {}", id), {}, 1, look_timeout(deadline));
      }
    }
    if (Clock::now() >= deadline) {
      return std::unexpected(AppError::timeout(fmt::format(
          "The server still runs {} session{} of the stopped tool.", ids.size(),
          ids.size() == 1 ? "" : "s")));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace cv::backup
