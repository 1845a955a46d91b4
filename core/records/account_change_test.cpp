/*
 * Pins the JSON form of account changes and grant targets: records are matched with their text in
 * both directions, lenient inputs with the record they must give, and bad inputs with the exact
 * wording of the refusal. The tests are tables of cases handed to the helpers of grid_testing, so
 * a new case is normally one more table row. The texts fix key names, key order and the tag that
 * selects a variant, so renaming or reordering a field in the records means changing them here as
 * well.
 */
#include "core/records/account_change.hpp"

#include <gtest/gtest.h>

#include "core/records/grid_test_util.hpp"

namespace cv {
namespace {

using grid_testing::expect_round_trip;
using grid_testing::read_ok;
using grid_testing::ReadErrorCase;

// The record and its JSON text describe the same account, and the round trip cases splice the text
// into their expected output, so a change to one needs the same change to the other.
const AccountRef kApp{"app", "%"};
constexpr const char* kAppJson = R"({"name":"app","host":"%"})";

// Covers the nine operations of UserChange and the five levels of GrantTarget. The server level
// appears only inside the revoke case.
TEST(UserChangeJson, RoundTripsEveryVariant) {
  // The values are positional, so their order is that of the fields. Locked is false and
  // expire_password true, which makes a swap of the two neighbours show up. The optional members
  // are set here, so that false and 0 are seen to be written as values and not as null.
  AccountAttributes attrs{
      {FlagSetting{RoleFlag::login, true}, FlagSetting{RoleFlag::bypassrls, false}},
      -1,
      "infinity",
      false,
      true,
      ResourceLimits{10, 20, 30, 0}};
  // The keys follow the field order. The raw strings are joined by the compiler with nothing
  // between them, so the commas at the seams belong to the JSON.
  const std::string attrs_json =
      R"({"flags":[{"flag":"login","on":true},{"flag":"bypassrls","on":false}],)"
      R"("connection_limit":-1,"valid_until":"infinity","locked":false,"expire_password":true,)"
      R"("limits":{"max_queries_per_hour":10,"max_updates_per_hour":20,)"
      R"("max_connections_per_hour":30,"max_user_connections":0}})";
  // The text of a default AccountAttributes: unset optionals are written as null, not left out,
  // while the flags give an empty array and expire_password, which has no unset state, gives
  // false.
  const std::string bare_attrs_json =
      R"({"flags":[],"connection_limit":null,"valid_until":null,"locked":null,)"
      R"("expire_password":false,"limits":null})";
  // A std::string is needed because the cases join it to raw literals with +, which does not work
  // between two character pointers.
  const std::string app = kAppJson;
  const std::string reader = R"({"name":"reader","host":null})";
  // The missing schema must come out as null. The last check of this test has the same level with
  // a schema set.
  const GrantTarget table{GrantTarget::Table{"shop", std::nullopt, "orders"}};
  const std::string table_json =
      R"({"level":"table","database":"shop","schema":null,"table":"orders"})";

  // Holds the record beside its text. In the rows below, the outer braces build the Case and the
  // next pair the UserChange around its variant.
  struct Case {
    UserChange change;
    std::string text;
  };
  // Variants with an optional member are tried with it empty or filled: set_password has a null
  // password, while create carries one. The role key also changes meaning with the operation: a
  // boolean in create and drop, an account object in grant_role and revoke_role.
  const Case cases[] = {
      {{UserChange::Create{kApp, false, "s3cret", attrs, {AccountRef{"reader", std::nullopt}}}},
       R"({"op":"create","account":)" + app + R"(,"role":false,"password":"s3cret","attributes":)" +
           attrs_json + R"(,"member_of":[)" + reader + "]}"},
      {{UserChange::Alter{kApp, AccountAttributes{}}},
       R"({"op":"alter","account":)" + app + R"(,"attributes":)" + bare_attrs_json + "}"},
      {{UserChange::SetPassword{kApp, std::nullopt}},
       R"({"op":"set_password","account":)" + app + R"(,"password":null})"},
      {{UserChange::Rename{kApp, "svc"}},
       R"({"op":"rename","account":)" + app + R"(,"new_name":"svc"})"},
      {{UserChange::Drop{kApp, true, "postgres", true, "shop"}},
       R"({"op":"drop","account":)" + app +
           R"(,"role":true,"reassign_to":"postgres","drop_owned":true,"database":"shop"})"},
      {{UserChange::Grant{kApp, table, {"SELECT", "INSERT"}, true}},
       R"({"op":"grant","account":)" + app + R"(,"target":)" + table_json +
           R"(,"privileges":["SELECT","INSERT"],"grant_option":true})"},
      {{UserChange::Revoke{kApp, GrantTarget{GrantTarget::Server{}}, {"ALL"}, false}},
       R"({"op":"revoke","account":)" + app +
           R"(,"target":{"level":"server"},"privileges":["ALL"],"grant_option_only":false})"},
      {{UserChange::GrantRole{kApp, AccountRef{"reader", std::nullopt}, true}},
       R"({"op":"grant_role","account":)" + app + R"(,"role":)" + reader +
           R"(,"admin_option":true})"},
      {{UserChange::RevokeRole{kApp, AccountRef{"reader", std::nullopt}}},
       R"({"op":"revoke_role","account":)" + app + R"(,"role":)" + reader + "}"},
  };
  for (const auto& c : cases) expect_round_trip(c.change, c.text);

  // Targets are also read and written alone, without a change around them. Schema and
  // schema_tables carry the same keys, so just the level tells them apart.
  expect_round_trip(GrantTarget{GrantTarget::Database{"shop"}},
                    R"({"level":"database","database":"shop"})");
  expect_round_trip(GrantTarget{GrantTarget::Schema{"shop", "sales"}},
                    R"({"level":"schema","database":"shop","schema":"sales"})");
  expect_round_trip(GrantTarget{GrantTarget::SchemaTables{"shop", "sales"}},
                    R"({"level":"schema_tables","database":"shop","schema":"sales"})");
  expect_round_trip(GrantTarget{GrantTarget::Table{"shop", "sales", "orders"}},
                    R"({"level":"table","database":"shop","schema":"sales","table":"orders"})");
}

// These inputs are valid but differ from what the writer produces, so they are checked in the
// reading direction only. Absent optional keys read as unset, and records may come as arrays with
// their values in field order.
TEST(UserChangeJson, ReadsTheDocumentedForms) {
  struct Case {
    const char* name;
    const char* input;
    UserChange expected;
  };
  // In the array form the tag is the first item and the fields follow:
  // ["grant_role",["a","h"],["r",null],false] gives account a at host h, role r without a host,
  // and no admin option. An optional field keeps its place in an array as null, whereas an object
  // may drop the key.
  const Case cases[] = {
      {"set password without one removes it",
       R"({"op":"set_password","account":{"name":"app"}})",
       {UserChange::SetPassword{AccountRef{"app", std::nullopt}, std::nullopt}}},
      {"create with only the required attributes",
       R"({"op":"create","account":{"name":"r"},"role":true,)"
       R"("attributes":{"flags":[],"expire_password":false},"member_of":[]})",
       {UserChange::Create{
           AccountRef{"r", std::nullopt}, true, std::nullopt, AccountAttributes{}, {}}}},
      {"drop without reassignment or database",
       R"({"op":"drop","account":{"name":"a"},"role":false,"drop_owned":true})",
       {UserChange::Drop{AccountRef{"a", std::nullopt}, false, std::nullopt, true, std::nullopt}}},
      {"grant on a table without schema",
       R"({"op":"grant","account":{"name":"a"},"target":{"level":"table","database":"shop",)"
       R"("table":"orders"},"privileges":["SELECT"],"grant_option":false})",
       {UserChange::Grant{AccountRef{"a", std::nullopt},
                          GrantTarget{GrantTarget::Table{"shop", std::nullopt, "orders"}},
                          {"SELECT"},
                          false}}},
      {"server level ignores other keys",
       R"({"op":"revoke","account":{"name":"a"},"target":{"level":"server","database":"x"},)"
       R"("privileges":[],"grant_option_only":true})",
       {UserChange::Revoke{
           AccountRef{"a", std::nullopt}, GrantTarget{GrantTarget::Server{}}, {}, true}}},
      {"array forms",
       R"(["grant_role",["a","h"],["r",null],false])",
       {UserChange::GrantRole{AccountRef{"a", "h"}, AccountRef{"r", std::nullopt}, false}}},
  };
  // The trace adds the case name to a failure message, and since EXPECT_EQ does not stop the test,
  // the remaining cases still run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_ok<UserChange>(c.input), c.expected);
  }
  // A negative limit is read as it stands, with no range check. The other three limits keep their
  // defaults, which this comparison requires to be 0.
  ResourceLimits negative;
  negative.max_user_connections = -1;
  EXPECT_EQ(read_ok<ResourceLimits>(R"({"max_queries_per_hour":0,"max_updates_per_hour":0,)"
                                    R"("max_connections_per_hour":0,"max_user_connections":-1})"),
            negative);
  // The position of a name in the table must equal the value of its enumerator, so "login" at
  // index 0 reads as the flag with value 0. The added quotes turn the bare name into a JSON
  // string.
  for (std::size_t i = 0; i < kRoleFlagNames.size(); ++i) {
    SCOPED_TRACE(kRoleFlagNames[i]);
    EXPECT_EQ(read_ok<RoleFlag>("\"" + std::string(kRoleFlagNames[i]) + "\""),
              static_cast<RoleFlag>(i));
  }
}

// These wrappers fix the type argument of read_message. They share one signature, which lets a
// single table of cases mix readers for different records.
std::string read_change(std::string_view t) { return grid_testing::read_message<UserChange>(t); }
std::string read_target(std::string_view t) { return grid_testing::read_message<GrantTarget>(t); }
std::string read_flag(std::string_view t) { return grid_testing::read_message<FlagSetting>(t); }
std::string read_limits(std::string_view t) {
  return grid_testing::read_message<ResourceLimits>(t);
}
std::string read_attrs(std::string_view t) {
  return grid_testing::read_message<AccountAttributes>(t);
}
std::string read_account(std::string_view t) { return grid_testing::read_message<AccountRef>(t); }

// Each row gives a case name, the reader, the input and the expected message. The alter case also
// lacks the connection limit, the expiry, the lock and the limits, yet the message names
// expire_password, because the others are optional.
TEST(UserChangeJson, Refusals) {
  // Lengths in the messages leave out the tag: the create array holds five items but counts as 4
  // of 5 fields, and ["table","shop",null] as 2 of 3. Records without a tag count each item, so
  // ["login"] is 1 of 2. An empty array is reported as a missing op and not as a wrong length,
  // since the tag is needed before the expected length is known.
  const ReadErrorCase cases[] = {
      {"alter without expire_password", read_change,
       R"({"op":"alter","account":{"name":"app","host":"%"},)"
       R"("attributes":{"flags":[{"flag":"login","on":false}]}})",
       "missing field `expire_password`"},
      {"grant_role with a boolean role", read_change,
       R"({"op":"grant_role","account":{"name":"a"},"role":true,"admin_option":false})",
       "invalid type: boolean `true`, expected struct AccountRef"},
      {"no op", read_change, R"({"account":{"name":"a"}})", "missing field `op`"},
      {"unknown op", read_change, R"({"op":"lock","account":{"name":"a"}})",
       "unknown variant `lock`, expected one of `create`, `alter`, `set_password`, `rename`, "
       "`drop`, `grant`, `revoke`, `grant_role`, `revoke_role`"},
      {"no account", read_change, R"({"op":"rename","new_name":"b"})", "missing field `account`"},
      {"not an object", read_change, "[]", "missing field `op`"},
      {"not a record", read_change, "3",
       "invalid type: integer `3`, expected internally tagged enum UserChange"},
      {"short create array", read_change,
       R"(["create",["a",null],true,null,{"flags":[],)"
       R"("expire_password":false}])",
       "invalid length 4, expected struct variant UserChange::Create with 5 elements"},
      {"schema target without schema", read_target, R"({"level":"schema","database":"shop"})",
       "missing field `schema`"},
      {"database target without database", read_target, R"({"level":"database"})",
       "missing field `database`"},
      {"target without level", read_target, R"({"database":"shop"})", "missing field `level`"},
      {"unknown level", read_target, R"({"level":"column"})",
       "unknown variant `column`, expected one of `server`, `database`, `schema`, "
       "`schema_tables`, `table`"},
      {"short table target array", read_target, R"(["table","shop",null])",
       "invalid length 2, expected struct variant GrantTarget::Table with 3 elements"},
      {"flag in capitals", read_flag, R"({"flag":"Login","on":true})",
       "unknown variant `Login`, expected one of `login`, `superuser`, `createdb`, "
       "`createrole`, `inherit`, `replication`, `bypassrls`"},
      {"short flag array", read_flag, R"(["login"])",
       "invalid length 1, expected struct FlagSetting with 2 elements"},
      {"fractional limit", read_limits,
       R"({"max_queries_per_hour":1.5,"max_updates_per_hour":0,"max_connections_per_hour":0,)"
       R"("max_user_connections":0})",
       "invalid type: floating point `1.5`, expected i64"},
      {"limit as text", read_limits,
       R"({"max_queries_per_hour":"10","max_updates_per_hour":0,"max_connections_per_hour":0,)"
       R"("max_user_connections":0})",
       "invalid type: string \"10\", expected i64"},
      {"short limits array", read_limits, "[1,2,3]",
       "invalid length 3, expected struct ResourceLimits with 4 elements"},
      {"short attributes array", read_attrs, R"([[],null,null,null,false])",
       "invalid length 5, expected struct AccountAttributes with 6 elements"},
      {"short account array", read_account, R"(["app"])",
       "invalid length 1, expected struct AccountRef with 2 elements"},
  };
  // Numbers are not converted on the way in: both 1.5 and the text "10" are refused for an i64
  // limit. Names are compared with case, so "Login" is unknown.
  grid_testing::expect_read_errors(cases);
}

}  // namespace
}  // namespace cv
