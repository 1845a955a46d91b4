// The key view of a key-value session (the Redis family): the keys of one
// numbered database page by page, one key's details and a page of its value,
// key counts, key edits, the command console and a key list for export. The
// key commands reach engines only through this interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/grid.hpp"
#include "core/records/keys.hpp"

namespace cv {

class KeyBrowser {
 public:
  virtual ~KeyBrowser() = default;

  // The number of logical databases and whether one key's memory use can be
  // read, as found at connect. No I/O.
  virtual std::pair<std::uint32_t, bool> keyspace() const = 0;
  // Each read waits for the server no longer than `timeout_secs`, the
  // statement time-out; 0 s leaves the browsing bound.
  virtual Result<ScanPage> scan(const ScanRequest& request, std::uint32_t timeout_secs) = 0;
  virtual Result<std::uint64_t> count_keys(std::uint32_t database, std::uint32_t timeout_secs) = 0;
  virtual Result<ValuePage> read_value(const ValueRequest& request, std::uint32_t timeout_secs) = 0;
  virtual Result<void> write_key(const KeyWrite& write) = 0;
  // One command line on the console's connection; 0 s is no time-out.
  virtual Result<ConsoleOutput> run_console(std::string_view line, std::uint32_t timeout_secs) = 0;
  // The database the console's connection is on now (a SELECT it ran moves
  // it); none where that is not followed. No I/O.
  virtual std::optional<std::uint32_t> console_database() const { return std::nullopt; }
  // Every key matching the request (its cursor is not used), as rows of
  // key, type and ttl_ms handed to `sink` in batches; the rows handed over.
  virtual Result<std::uint64_t> export_keys(const ScanRequest& request, const RowSink& sink) = 0;
};

}  // namespace cv
