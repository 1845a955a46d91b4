// The small reply records shared by structure and monitoring replies.
#include <gtest/gtest.h>

#include "core/engine/records.hpp"
#include "core/json/writer.hpp"

namespace cv {
namespace {

const ObjectRef kOrders{ObjectKind::table, "shop", "public", "orders", std::nullopt};

TEST(StructureReplies, DependencyListsEmptyOrFull) {
  std::string out;
  json::Writer w(out);
  const ObjectDependencies deps{{DependencyEntry{kOrders, "reads"}}, {}};
  w.begin_object().field("uses", deps.uses).field("used_by", deps.used_by).end_object();
  EXPECT_EQ(out, R"({"uses":[{"object":{"kind":"table","database":"shop","schema":"public",)"
                 R"("name":"orders"},"relation":"reads"}],"used_by":[]})");
}

TEST(StructureReplies, LocksWriteEveryKey) {
  const std::vector<LockInfo> locks = {
      {-42, "relation", "AccessExclusiveLock", false, std::nullopt},
      {7, "advisory", "ExclusiveLock", true, "public.orders"},
  };
  std::string out;
  json::Writer w(out);
  w.begin_object().field("locks", locks).end_object();
  EXPECT_EQ(out, R"({"locks":[{"pid":-42,"lock_type":"relation","mode":"AccessExclusiveLock",)"
                 R"("granted":false,"object":null},{"pid":7,"lock_type":"advisory",)"
                 R"("mode":"ExclusiveLock","granted":true,"object":"public.orders"}]})");
}

TEST(StructureReplies, SizeNullWhenUnknown) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("foreign_keys", std::vector<ForeignKeyInfo>{});
  w.field("size", std::optional<TableSize>{});
  w.field("size", std::optional<TableSize>{TableSize{-1, 8192, 9223372036854775807}});
  w.end_object();
  EXPECT_EQ(out, R"({"foreign_keys":[],"size":null,"size":{"total_bytes":-1,"table_bytes":8192,)"
                 R"("index_bytes":9223372036854775807}})");
}

}  // namespace
}  // namespace cv
