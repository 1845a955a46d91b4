// What a long job (a transfer, a backup, a restore) receives from the
// command that runs it: the job's cancel flag and the sink of its progress
// reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cv {

// One progress report of a job.
struct TransferProgress {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> detail;

  bool operator==(const TransferProgress&) const = default;
};

// The job's shared cancel flag (set by another command to ask the job to
// stop; the job polls it between units of work) and its progress sink (may
// drop reports it receives too often). Either may be empty: no cancel, no
// reports. Copies share the flag.
struct JobContext {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::function<void(const TransferProgress&)> progress;

  bool cancelled() const { return cancel && cancel->load(); }
  void report(const TransferProgress& report) const {
    if (progress) progress(report);
  }
};

}  // namespace cv
