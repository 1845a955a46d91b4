// The two ordered reads of a data compare and the merge that consumes them.
// Each side streams on a thread of its own and hands its batches over
// through a channel of 4 batches, waiting while the channel is full, so
// memory holds at most a few batches per side whatever the table sizes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/compare/compare_merge.hpp"
#include "core/engine/records.hpp"
#include "core/error.hpp"

namespace cv {

class EngineSession;

// One side's ordered read.
struct SideRead {
  EngineSession* session = nullptr;
  std::string database;
  std::string sql;
  std::vector<ParamValue> params;
  // The statement time-out the read's waits are held to (0: none), each
  // slice of rows the server hands out included.
  std::uint32_t timeout_secs = 0;
  // The table read, as the words of a failure name it.
  std::string table;
};

struct MergeControl {
  // Looked at before every wait for a side, at least every 200 ms.
  std::function<bool()> cancelled;
  // Rows taken from both sides so far, after every merge step.
  std::function<void(std::uint64_t rows)> progress;
  // The side whose failed read the merge returns, told before it returns:
  // when both fail, the other may have failed first.
  std::function<void(CompareSideId side)> read_failed;
};

// Streams both sides into `state` until every row is decided. A cancel
// fails with "The transfer was cancelled."; a read whose rows did not
// arrive within the time-out with words naming its table and the time-out;
// any other failing read with the engine's error; the merge's own failures
// unchanged. On every failure both
// reads are stopped (the server asked to stop a statement still running)
// before it returns.
[[nodiscard]] Result<void> run_keyed_merge(const SideRead& source, const SideRead& target,
                                           CompareState& state, const MergeControl& control);

}  // namespace cv
