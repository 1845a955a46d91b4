// Saving imported connections: the records of a connection export file and
// the list the user confirmed from another tool's file.
#pragma once

#include <span>

#include "core/error.hpp"
#include "core/records/connection.hpp"
#include "core/records/connection_draft.hpp"

namespace cv::store {

class LocalStore;
class SecretStore;

// Saves each record as a new connection with a new id, in order. A record
// that cannot be saved (its settings, its name, its folder, a refused
// secret, the row write) is skipped with "{name}: {reason}" and leaves no
// secret behind; the others are saved. Folders are found by their exact
// trimmed name or created once. Fails only when the folder list cannot be
// read, before anything is saved.
Result<ImportSummary> save_connection_imports(LocalStore& local, std::span<const ConnectionImport> records,
                                              SecretStore& secrets);

}  // namespace cv::store
