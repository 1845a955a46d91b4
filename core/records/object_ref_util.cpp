// Owning table of an index or trigger.
#include "core/records/object_ref_util.hpp"

namespace cv {

std::optional<ObjectRef> owning_table_ref(const ObjectRef& ref) {
  if (ref.kind != ObjectKind::index && ref.kind != ObjectKind::trigger) return std::nullopt;
  if (!ref.parent) return std::nullopt;
  return ObjectRef{ObjectKind::table, ref.database, ref.schema, *ref.parent, std::nullopt};
}

}  // namespace cv
