// The document view of a session: pages, counts and pipelines over a
// collection, its indexes and validation rules, single-document writes, the
// statement a page stands for, and batches of imported rows. The document
// commands reach document engines only through this interface.
//
// Texts (filters, projections, sorts, documents, keys) are in the engine's
// own text format, which the profile names. A store is a view of its
// session: it lives as long as the session and may be called from several
// threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/grid.hpp"
#include "core/records/object_ref.hpp"
#include "core/records/pages.hpp"
#include "core/records/session_info.hpp"

namespace cv {

namespace json {
class Writer;
}

// One index of a collection.
struct DocumentIndex {
  std::string name;
  std::string keys;  // the key specification in the engine's syntax
  bool unique = false;
  PropertyPairs props;  // label and text of each further property
  std::optional<std::int64_t> size_bytes;

  bool operator==(const DocumentIndex&) const = default;
};

// {"name","keys","unique","props","size_bytes"}.
void write_json(json::Writer& w, const DocumentIndex& index);

// A column of imported rows: the target field and the type it converts to.
struct ImportColumn {
  std::string name;
  std::string type_name;
};
// One imported row: one optional text per column, none for an empty cell.
using ImportRow = std::vector<std::optional<std::string>>;

class DocumentStore {
 public:
  virtual ~DocumentStore() = default;

  // What the view may offer; fixed for the session's life.
  virtual DocumentProfile profile() const = 0;
  // One page of documents; `request.cursor` continues a previous page.
  virtual Result<DocumentPage> find(const FindRequest& request) = 0;
  virtual Result<RowCount> count(const ObjectRef& object, std::string_view filter) = 0;
  // The document browser's find and count, their whole wait held to the
  // statement time-out (0: none, until a cancel) as a statement's is. An
  // engine whose reads have no such bound of their own keeps its other bounds.
  virtual Result<DocumentPage> find_within(const FindRequest& request, std::uint32_t timeout_secs) {
    (void)timeout_secs;
    return find(request);
  }
  virtual Result<RowCount> count_within(const ObjectRef& object, std::string_view filter,
                                        std::uint32_t timeout_secs) {
    (void)timeout_secs;
    return count(object, filter);
  }
  // Default: unsupported "Aggregation pipelines are not available for this
  // engine.".
  virtual Result<DocumentPage> aggregate(const ObjectRef& object, std::string_view pipeline,
                                         std::uint32_t limit);
  virtual Result<std::vector<DocumentIndex>> indexes(const ObjectRef& object) = 0;
  // The validation rules as text. Default: none.
  virtual Result<std::optional<std::string>> validation(const ObjectRef& object);
  // Gives the key text of the new document.
  virtual Result<std::string> insert(const ObjectRef& object, std::string_view text) = 0;
  [[nodiscard]] virtual Result<void> replace(const ObjectRef& object, std::string_view key,
                                             std::string_view text) = 0;
  [[nodiscard]] virtual Result<void> remove(const ObjectRef& object, std::string_view key) = 0;
  // The statement in the engine's own language that reads the same page.
  virtual Result<std::string> find_statement(const FindRequest& request) = 0;
  // Writes one batch of imported rows; gives the number of documents written.
  virtual Result<std::uint64_t> import_rows(const ObjectRef& object,
                                            std::span<const ImportColumn> columns,
                                            std::span<const ImportRow> rows) = 0;
};

}  // namespace cv
