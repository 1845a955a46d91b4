/*
 * Checks how the owning table is derived from an index or trigger address, and that other
 * addresses give none.
 */
#include "core/records/object_ref_util.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(OwningTableRef, IsTheParentTableOfAnIndexOrTrigger) {
  const ObjectRef index{ObjectKind::index, "app", "public", "users_pkey", "users"};
  EXPECT_EQ(owning_table_ref(index),
            (ObjectRef{ObjectKind::table, "app", "public", "users", std::nullopt}));
  // Without a schema the result has none either, and the parent's capital letter is kept.
  const ObjectRef trigger{ObjectKind::trigger, "shop", std::nullopt, "audit", "T"};
  EXPECT_EQ(owning_table_ref(trigger),
            (ObjectRef{ObjectKind::table, "shop", std::nullopt, "T", std::nullopt}));
}

TEST(OwningTableRef, IsAbsentWithoutParentOrForOtherKinds) {
  struct Case {
    const char* name;
    ObjectRef ref;
  };
  // The first two rows lack the parent, the others have the wrong kind. The function and table
  // rows do carry a parent, so they show that the kind decides and a filled parent alone is not
  // enough.
  const Case cases[] = {
      {"index without parent", {ObjectKind::index, "app", "public", "i", std::nullopt}},
      {"trigger without parent", {ObjectKind::trigger, "app", std::nullopt, "t", std::nullopt}},
      {"view", {ObjectKind::view, "app", "public", "v", std::nullopt}},
      {"function with a parent text", {ObjectKind::function, "app", "public", "f", "integer"}},
      {"table with a parent", {ObjectKind::table, "app", "public", "t", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(owning_table_ref(c.ref), std::nullopt);
  }
}

}  // namespace
}  // namespace cv
