// The state of a session's own connection, guarded by the statement lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "engines/mysql/internal/client.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {

// A result left open for fetch_more: its rows arrive from the network as
// they are read, and one row is read ahead to tell whether more follow.
struct OpenResult {
  std::unique_ptr<ResultStream> stream;
  std::vector<ColumnMeta> columns;
  std::optional<CellRow> lookahead;
};

struct MySqlSession::SessionState {
  std::unique_ptr<Connection> connection;
  // Destroyed before the connection it reads from.
  std::optional<OpenResult> open;
  // The statement time limit last set on the connection; none at first, so
  // the first statement always sets it.
  std::optional<std::uint32_t> applied_time_limit;
};

}  // namespace cv::mysql
