// The files a session of a file engine holds open. Kept apart from the
// session interface, which the server engines have no use for; the guard
// over chosen write targets finds it on the engine's own session.
#pragma once

#include <string>
#include <vector>

#include "core/fs/write_guard.hpp"

namespace cv {

class OpenDatabaseFiles {
 public:
  virtual ~OpenDatabaseFiles() = default;
  // The files of every database the session holds open: its own and each
  // one attached since, as the engine names them, with the file each name
  // reached when the session first held it. A write over one of them (or a
  // file the engine keeps beside it) would destroy it.
  virtual std::vector<HeldDatabaseFile> open_database_files() = 0;
};

}  // namespace cv
