// Writers and readers of account changes.
#include "core/records/account_change.hpp"

#include "core/records/field_list.hpp"

namespace cv {

// Field lists in table order (see field_list.hpp).
static void fields(AccountRef& v, auto& f) { f.required("name", v.name).optional("host", v.host); }
// The list takes a mutable reference and a generic visitor, so this one chain serves both
// write_record and read_record; a key renamed here changes in both directions at once.
static void fields(FlagSetting& v, auto& f) { f.required("flag", v.flag).required("on", v.on); }
// All four limits are required, so a caller that wants to cap only one still sends the others,
// with 0 for unlimited.
static void fields(ResourceLimits& v, auto& f) {
  f.required("max_queries_per_hour", v.max_queries_per_hour)
      .required("max_updates_per_hour", v.max_updates_per_hour)
      .required("max_connections_per_hour", v.max_connections_per_hour)
      .required("max_user_connections", v.max_user_connections);
}
// The optional entries are the std::optional members, where absence means "leave unchanged". The
// flags list and expire_password have no such state, so they must be sent even when empty or
// false.
static void fields(AccountAttributes& v, auto& f) {
  f.required("flags", v.flags)
      .optional("connection_limit", v.connection_limit)
      .optional("valid_until", v.valid_until)
      .optional("locked", v.locked)
      .required("expire_password", v.expire_password)
      .optional("limits", v.limits);
}

// Server has nothing to list, but the overload must exist because the variant code needs a field
// list for every alternative; the "level" tag alone carries the meaning.
static void fields(GrantTarget::Server&, auto&) {}
static void fields(GrantTarget::Database& v, auto& f) { f.required("database", v.database); }
static void fields(GrantTarget::Schema& v, auto& f) {
  f.required("database", v.database).required("schema", v.schema);
}
// These are the same two keys as for Schema, so only the "level" tag tells a grant on a schema
// from one on its tables.
static void fields(GrantTarget::SchemaTables& v, auto& f) {
  f.required("database", v.database).required("schema", v.schema);
}
static void fields(GrantTarget::Table& v, auto& f) {
  f.required("database", v.database).optional("schema", v.schema).required("table", v.table);
}

static void fields(UserChange::Create& v, auto& f) {
  f.required("account", v.account)
      .required("role", v.role)
      .optional("password", v.password)
      .required("attributes", v.attributes)
      .required("member_of", v.member_of);
}
static void fields(UserChange::Alter& v, auto& f) {
  f.required("account", v.account).required("attributes", v.attributes);
}
// A null password is a real request here, to remove the password, and not a missing input.
static void fields(UserChange::SetPassword& v, auto& f) {
  f.required("account", v.account).optional("password", v.password);
}
static void fields(UserChange::Rename& v, auto& f) {
  f.required("account", v.account).required("new_name", v.new_name);
}
// "role" is a bool here, as in Create, and says what kind of account is dropped; in GrantRole and
// RevokeRole the same key holds an account reference.
static void fields(UserChange::Drop& v, auto& f) {
  f.required("account", v.account)
      .required("role", v.role)
      .optional("reassign_to", v.reassign_to)
      .required("drop_owned", v.drop_owned)
      .optional("database", v.database);
}
// The target is a tagged record of its own, so its "level" sits inside the "target" object, apart
// from the outer "op".
static void fields(UserChange::Grant& v, auto& f) {
  f.required("account", v.account)
      .required("target", v.target)
      .required("privileges", v.privileges)
      .required("grant_option", v.grant_option);
}
static void fields(UserChange::Revoke& v, auto& f) {
  f.required("account", v.account)
      .required("target", v.target)
      .required("privileges", v.privileges)
      .required("grant_option_only", v.grant_option_only);
}
static void fields(UserChange::GrantRole& v, auto& f) {
  f.required("account", v.account)
      .required("role", v.role)
      .required("admin_option", v.admin_option);
}
static void fields(UserChange::RevokeRole& v, auto& f) {
  f.required("account", v.account).required("role", v.role);
}

namespace {

// Entries are matched by position with kGrantTargetLevels and the alternatives of
// GrantTarget::target, so a new level goes in at the same index in all three.
constexpr std::array<std::string_view, 5> kGrantTargetVariants = {"Server", "Database", "Schema",
                                                                  "SchemaTables", "Table"};
constexpr std::array<std::string_view, 9> kUserChangeVariants = {
    "Create", "Alter",  "SetPassword", "Rename",    "Drop",
    "Grant",  "Revoke", "GrantRole",   "RevokeRole"};
// This stops the build when an alternative is added without an op tag. It compares counts only:
// two swapped entries would still compile and pair a tag with the wrong alternative.
static_assert(std::variant_size_v<UserChange::Variant> == kUserChangeOps.size());

}  // namespace

// The enumerator's value is the index, so RoleFlag::createdb (2) is written as "createdb". The
// value must be one of the seven enumerators, since operator[] does not check the range.
void write_json(json::Writer& w, RoleFlag v) {
  w.value(kRoleFlagNames[static_cast<std::size_t>(v)]);
}
json::ReadStatus read_json(const json::Value& v, RoleFlag& out) {
  return json::read_enum(v, kRoleFlagNames, out);
}

void write_json(json::Writer& w, const AccountRef& v) { record_fields::write_record(w, v); }
json::ReadStatus read_json(const json::Value& v, AccountRef& out) {
  return record_fields::read_record(v, "AccountRef", out);
}

void write_json(json::Writer& w, const FlagSetting& v) { record_fields::write_record(w, v); }
json::ReadStatus read_json(const json::Value& v, FlagSetting& out) {
  return record_fields::read_record(v, "FlagSetting", out);
}

void write_json(json::Writer& w, const ResourceLimits& v) { record_fields::write_record(w, v); }
json::ReadStatus read_json(const json::Value& v, ResourceLimits& out) {
  return record_fields::read_record(v, "ResourceLimits", out);
}

void write_json(json::Writer& w, const AccountAttributes& v) { record_fields::write_record(w, v); }
json::ReadStatus read_json(const json::Value& v, AccountAttributes& out) {
  return record_fields::read_record(v, "AccountAttributes", out);
}

void write_json(json::Writer& w, const GrantTarget& v) {
  record_fields::write_tagged(w, "level", kGrantTargetLevels, v.target);
}
json::ReadStatus read_json(const json::Value& v, GrantTarget& out) {
  return record_fields::read_tagged(v, "GrantTarget", "level", kGrantTargetLevels,
                                    kGrantTargetVariants, out.target);
}

// The tag follows the alternative held: SetPassword is at index 2, so it goes out with "op" set to
// "set_password", followed by the fields of its own list.
void write_json(json::Writer& w, const UserChange& v) {
  record_fields::write_tagged(w, "op", kUserChangeOps, v.change);
}
json::ReadStatus read_json(const json::Value& v, UserChange& out) {
  return record_fields::read_tagged(v, "UserChange", "op", kUserChangeOps, kUserChangeVariants,
                                    out.change);
}

// Wraps the status-and-out-parameter reader in one result, so callers must test it before using
// the change.
std::expected<UserChange, std::string> read_user_change(const json::Value& v) {
  return json::from_value<UserChange>(v);
}

}  // namespace cv
