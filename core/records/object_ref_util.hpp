// Operations on object addresses shared by the engines' catalog code.
#pragma once

#include <optional>

#include "core/records/object_ref.hpp"

namespace cv {

// The table an index or trigger belongs to: kind table, the same database
// and schema, the parent as its name, no parent. None for any other kind
// and for an index or trigger without a parent; callers turn that into
// their own message.
std::optional<ObjectRef> owning_table_ref(const ObjectRef& ref);

}  // namespace cv
