#include "core/records/table_actions.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace cv {
namespace {

TEST(TableActionsJson, WritesEveryKeyNoteNullWhenAbsent) {
  const TableActions actions{
      {true, std::nullopt},          true, false, true, {false, "Not offered for views."},
      {true, "Copies \"rows\" too."}};
  EXPECT_EQ(json::to_json(actions),
            R"({"truncate":{"available":true,"note":null},"truncate_restart_identity":true,)"
            R"("truncate_cascade":false,"truncate_disable_foreign_keys":true,)"
            R"("empty":{"available":false,"note":"Not offered for views."},)"
            R"("duplicate":{"available":true,"note":"Copies \"rows\" too."}})");
  EXPECT_EQ(json::to_json(TableActionInfo{}), R"({"available":false,"note":null})");
}

}  // namespace
}  // namespace cv
