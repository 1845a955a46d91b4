// Account change statements. Checks run in the order the statement reads,
// so the first bad part of a change is the one reported.
#include "core/admin/account_statements.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/dialect/white_space.hpp"
#include "core/text.hpp"

namespace cv {
namespace {

// Limits count code points, not bytes. This one covers every identifier that goes through
// checked_quote: accounts, databases, schemas and tables. Hosts have their own limit below.
constexpr std::size_t kNameLimit = 128;
constexpr std::size_t kHostLimit = 255;

// Indexed by the numeric value of RoleFlag, so the order must follow that enum. kFlagOff holds the
// negated keyword at the same index; a new flag needs an entry in both.
constexpr std::string_view kFlagOn[] = {"LOGIN",      "SUPERUSER",   "CREATEDB", "CREATEROLE",
                                        "INHERIT",    "REPLICATION", "BYPASSRLS"};
constexpr std::string_view kFlagOff[] = {"NOLOGIN",      "NOSUPERUSER",   "NOCREATEDB",
                                         "NOCREATEROLE", "NOINHERIT",     "NOREPLICATION",
                                         "NOBYPASSRLS"};

AppError no_feature(std::string_view feature) {
  return AppError::unsupported(fmt::format("This server has no {}.", feature));
}

// The next code point of well-formed UTF-8 (JSON texts are); a stray byte
// counts as one character of its own.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  // The lead byte gives the sequence length. For the bytes C3 A9 the length is 2, the mask 0x7F >>
  // 2 keeps 3 from the lead byte, and (3 << 6) | 0x29 gives U+00E9.
  std::size_t length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // A continuation byte in lead position would pass the test for length 2 above, so it is put back
  // to one character.
  if (b0 >= 0x80 && b0 < 0xC0) length = 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // inside the text. pos moves on by at least one in every case, so callers' loops end.
  if (pos + length > text.size()) length = 1;
  char32_t cp = length == 1 ? b0 : (b0 & (0x7Fu >> length));
  for (std::size_t i = 1; i < length; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3Fu);
  }
  pos += length;
  return cp;
}

Result<void> check_name_text(std::string_view text, std::string_view label, std::size_t limit) {
  std::size_t characters = 0;
  bool control = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = next_code_point(text, pos);
    ++characters;
    // Covers the C0 controls, DEL and the C1 controls, so a tab or line break in a name is
    // refused.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) control = true;
  }
  // Trimming only serves to detect a blank text. Spaces around a real name are kept and counted,
  // so " bob " passes as five characters.
  if (trim_unicode_white_space(text).empty() || characters > limit || control) {
    return std::unexpected(AppError::invalid_input(fmt::format(
        "{} must be 1\u2013{} characters, without control characters.", label, limit)));
  }
  return {};
}

// The route by which names reach a statement: checked first, then quoted by the dialect with the
// text unchanged. The label opens the error message, so it must read as a subject, such as "The
// schema".
Result<std::string> checked_quote(const SqlDialect& dialect, std::string_view text,
                                  std::string_view label) {
  if (auto ok = check_name_text(text, label, kNameLimit); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return dialect.quote_identifier(text);
}

// Asks whether the server has roles at all. That is a different question from roles_model(), which
// asks whether accounts themselves are roles; a server with separate users may still have roles to
// grant.
Result<void> require_roles(const AccountModel& model) {
  if (!model.roles) {
    return std::unexpected(AppError::unsupported("This server version has no roles."));
  }
  return {};
}

bool has_flag(const AccountModel& model, RoleFlag flag) {
  return std::find(model.flags.begin(), model.flags.end(), flag) != model.flags.end();
}

// Filters characters and does not check the calendar: "2025-01-31 12:00:00+02" passes, and so does
// "2025-99-99", while "tomorrow" and "-infinity" fail on their first character. Whether the date
// exists is for the server to decide.
bool valid_expiry(std::string_view text) {
  if (sql_text::iequals(text, "INFINITY")) return true;
  if (text.empty() || text.size() > 40 || !sql_text::is_digit(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return sql_text::is_digit(static_cast<unsigned char>(c)) ||
           std::string_view(" -:+.T").find(c) != std::string_view::npos;
  });
}

// The builder's view of one change: its dialect, model and password text.
class Builder {
 public:
  // Only references are kept, so the dialect, the model and the password function must outlive the
  // builder.
  Builder(const SqlDialect& dialect, const AccountModel& model, const PasswordText& password_text)
      : dialect_(dialect), model_(model), password_text_(password_text) {}

  Result<std::vector<std::string>> build(const UserChange::Create& c) const;
  Result<std::vector<std::string>> build(const UserChange::Alter& c) const;
  Result<std::vector<std::string>> build(const UserChange::SetPassword& c) const;
  Result<std::vector<std::string>> build(const UserChange::Rename& c) const;
  Result<std::vector<std::string>> build(const UserChange::Drop& c) const;
  Result<std::vector<std::string>> build(const UserChange::Grant& c) const;
  Result<std::vector<std::string>> build(const UserChange::Revoke& c) const;
  Result<std::vector<std::string>> build(const UserChange::GrantRole& c) const;
  Result<std::vector<std::string>> build(const UserChange::RevokeRole& c) const;

 private:
  // The main switch between the two statement families: true gives CREATE ROLE, ALTER ROLE and
  // hostless names, false gives CREATE USER, ALTER USER and name@host.
  bool roles_model() const { return model_.model == AccountModelKind::role; }

  Result<std::string> quote_account(const AccountRef& account) const {
    auto name = checked_quote(dialect_, account.name, "The account name");
    if (!name) return name;
    // A host is written only where accounts are users, and an empty host counts as none. In the
    // role model a given host is ignored without an error. With backtick quoting, name app and
    // host % become `app`@`%`.
    if (roles_model() || !account.host || account.host->empty()) return name;
    if (auto ok = check_name_text(*account.host, "The host", kHostLimit); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return fmt::format("{}@{}", *name, dialect_.quote_identifier(*account.host));
  }

  // The password first goes through the caller's function, and its result is what gets quoted into
  // the statement. No length or character check is made here.
  std::string password_literal(std::string_view password) const {
    return dialect_.string_literal(password_text_(password));
  }

  // Turns the attributes that are set into clauses, in a fixed order after the flags. Each one is
  // checked against the model before its value is looked at, so an unsupported feature is reported
  // ahead of a bad value. An empty result means nothing was set, which Alter relies on.
  Result<std::vector<std::string>> attribute_clauses(const AccountAttributes& a) const {
    std::vector<std::string> out;
    for (const FlagSetting& setting : a.flags) {
      const auto index = static_cast<std::size_t>(setting.flag);
      if (!has_flag(model_, setting.flag)) return std::unexpected(no_feature(kFlagOn[index]));
      // Flags keep the caller's order, and off is written out rather than left out: CREATEDB set
      // to off gives NOCREATEDB.
      out.emplace_back(setting.on ? kFlagOn[index] : kFlagOff[index]);
    }
    if (a.connection_limit) {
      if (!model_.connection_limit) return std::unexpected(no_feature("connection limit"));
      if (*a.connection_limit < -1) {
        return std::unexpected(
            AppError::invalid_input("The connection limit must be -1 (none) or more."));
      }
      out.push_back(fmt::format("CONNECTION LIMIT {}", *a.connection_limit));
    }
    if (a.valid_until) {
      if (!model_.valid_until) return std::unexpected(no_feature("password expiry time"));
      // The trimmed text is both checked and written, so surrounding white space never reaches the
      // literal.
      const std::string_view trimmed = trim_unicode_white_space(*a.valid_until);
      if (!valid_expiry(trimmed)) {
        return std::unexpected(
            AppError::invalid_input("Enter the expiry as YYYY-MM-DD [HH:MM:SS], or infinity."));
      }
      out.push_back(fmt::format("VALID UNTIL {}", dialect_.string_literal(trimmed)));
    }
    if (a.limits) {
      if (!model_.resource_limits) return std::unexpected(no_feature("resource limits"));
      const ResourceLimits& l = *a.limits;
      if (l.max_queries_per_hour < 0 || l.max_updates_per_hour < 0 ||
          l.max_connections_per_hour < 0 || l.max_user_connections < 0) {
        return std::unexpected(AppError::invalid_input("Limits must be 0 (unlimited) or more."));
      }
      // The four limits are written together, so a change to one also sets the other three to the
      // values passed in, with 0 meaning unlimited.
      out.push_back(fmt::format(
          "WITH MAX_QUERIES_PER_HOUR {} MAX_UPDATES_PER_HOUR {} MAX_CONNECTIONS_PER_HOUR {} "
          "MAX_USER_CONNECTIONS {}",
          l.max_queries_per_hour, l.max_updates_per_hour, l.max_connections_per_hour,
          l.max_user_connections));
    }
    // Three states: unset adds nothing, true locks, and false writes an explicit ACCOUNT UNLOCK.
    if (a.locked) {
      if (!model_.lock) return std::unexpected(no_feature("account lock"));
      out.emplace_back(*a.locked ? "ACCOUNT LOCK" : "ACCOUNT UNLOCK");
    }
    if (a.expire_password) {
      if (!model_.expire_password) return std::unexpected(no_feature("password expiry"));
      out.emplace_back("PASSWORD EXPIRE");
    }
    return out;
  }

  // The result starts with its own space, or is empty, so callers append it straight after the
  // account. LOGIN and CREATEDB give " WITH LOGIN CREATEDB" in the role model. In the user model
  // there is no WITH here, because the resource limits clause carries its own.
  std::string options_clause(const std::vector<std::string>& clauses) const {
    if (clauses.empty()) return "";
    const std::string joined = fmt::format("{}", fmt::join(clauses, " "));
    return roles_model() ? " WITH " + joined : " " + joined;
  }

  // Writes what follows ON. The same target reads differently in the two models: a database is
  // DATABASE "shop" for roles but `shop`.* for users, given dialects that quote that way.
  Result<std::string> object_clause(const GrantTarget& target) const {
    const auto quote = [&](std::string_view text, std::string_view label) {
      return checked_quote(dialect_, text, label);
    };
    return std::visit(
        [&](const auto& t) -> Result<std::string> {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, GrantTarget::Server>) {
            return std::string("*.*");
          } else if constexpr (std::is_same_v<T, GrantTarget::Database>) {
            auto db = quote(t.database, "The database");
            if (!db) return db;
            return roles_model() ? "DATABASE " + *db : *db + ".*";
          } else if constexpr (std::is_same_v<T, GrantTarget::Schema> ||
                               std::is_same_v<T, GrantTarget::SchemaTables>) {
            auto schema = quote(t.schema, "The schema");
            if (!schema) return schema;
            constexpr bool all_tables = std::is_same_v<T, GrantTarget::SchemaTables>;
            return (all_tables ? "ALL TABLES IN SCHEMA " : "SCHEMA ") + *schema;
          } else {
            // The table case. In the role model the qualifier is the schema, which must be given;
            // in the user model it is the database, and any schema is ignored.
            if (roles_model()) {
              if (!t.schema) {
                return std::unexpected(AppError::invalid_input("Choose the table's schema."));
              }
              auto schema = quote(*t.schema, "The schema");
              if (!schema) return schema;
              auto table = quote(t.table, "The table");
              if (!table) return table;
              return fmt::format("TABLE {}.{}", *schema, *table);
            }
            auto db = quote(t.database, "The database");
            if (!db) return db;
            auto table = quote(t.table, "The table");
            if (!table) return table;
            return fmt::format("{}.{}", *db, *table);
          }
        },
        target.target);
  }

  Result<std::string> privilege_list(const GrantTarget& target,
                                     const std::vector<std::string>& privileges) const {
    // The position of the target in its variant is taken as the privilege level, so the variant's
    // alternatives and the PrivilegeLevel values must stay in the same order.
    const auto level = static_cast<PrivilegeLevel>(target.target.index());
    const auto entry = std::find_if(model_.levels.begin(), model_.levels.end(),
                                    [&](const LevelPrivileges& l) { return l.level == level; });
    if (entry == model_.levels.end()) {
      return std::unexpected(
          AppError::unsupported("Privileges cannot be granted at this level on this server."));
    }
    if (privileges.empty()) {
      return std::unexpected(AppError::invalid_input("Choose at least one privilege."));
    }
    std::vector<std::string> asked;
    for (const std::string& name : privileges) {
      // Words are upper-cased and joined by single spaces, so "  create   view " compares equal to
      // "CREATE VIEW".
      std::string normal;
      std::size_t pos = 0;
      while (pos < name.size()) {
        std::size_t space = 0;
        while ((space = sql_text::space_length_at(name, pos)) > 0) pos += space;
        if (pos >= name.size()) break;
        const std::size_t start = pos;
        while (pos < name.size() && sql_text::space_length_at(name, pos) == 0) ++pos;
        if (!normal.empty()) normal += ' ';
        normal += sql_text::ascii_upper(std::string_view(name).substr(start, pos - start));
      }
      // ALL wins over the rest of the list and returns at once. The other names, before or after
      // it, are then not checked against the level.
      if (normal == "ALL" || normal == "ALL PRIVILEGES") return std::string("ALL PRIVILEGES");
      asked.push_back(std::move(normal));
    }
    // Names are written into the statement unquoted, so only exact matches with the model's own
    // list may go on.
    for (const std::string& name : asked) {
      if (std::find(entry->privileges.begin(), entry->privileges.end(), name) ==
          entry->privileges.end()) {
        return std::unexpected(
            AppError::invalid_input(fmt::format("{} cannot be granted at this level.", name)));
      }
    }
    // Walking the model's list instead of the request gives a fixed order and drops duplicates:
    // with SELECT, INSERT, UPDATE on offer, a request for UPDATE, SELECT, SELECT gives "SELECT,
    // UPDATE". The views point into the model, which outlives the join.
    std::vector<std::string_view> ordered;
    for (const std::string& name : entry->privileges) {
      if (std::find(asked.begin(), asked.end(), name) != asked.end()) ordered.push_back(name);
    }
    return fmt::format("{}", fmt::join(ordered, ", "));
  }

  const SqlDialect& dialect_;
  const AccountModel& model_;
  const PasswordText& password_text_;
};

// Evaluates expr once, then either returns its error from the calling method or declares name with
// the value. It expands to several statements and declares two variables, so it needs a braced
// scope and a name not yet used there.
#define CV_BUILD_ASSIGN(name, expr)                                               \
  auto name##_result_ = (expr);                                                   \
  if (!name##_result_) return std::unexpected(std::move(name##_result_).error()); \
  auto name = std::move(*name##_result_)

Result<std::vector<std::string>> Builder::build(const UserChange::Create& c) const {
  CV_BUILD_ASSIGN(acct, quote_account(c.account));
  CV_BUILD_ASSIGN(clauses, attribute_clauses(c.attributes));
  std::vector<std::string> members;
  // Memberships are quoted before any statement is built, so a bad role name fails the whole
  // change and no partial list is returned.
  for (const AccountRef& member : c.member_of) {
    CV_BUILD_ASSIGN(quoted, quote_account(member));
    members.push_back(std::move(quoted));
  }
  if (!members.empty()) {
    if (auto ok = require_roles(model_); !ok) return std::unexpected(std::move(ok.error()));
  }
  std::vector<std::string> out;
  if (roles_model()) {
    // In the role model the password is one more option, placed last: CREATE ROLE "app" WITH LOGIN
    // PASSWORD '...'. Adding it can also be what makes the WITH appear.
    if (c.password) clauses.push_back(fmt::format("PASSWORD {}", password_literal(*c.password)));
    out.push_back(fmt::format("CREATE ROLE {}{}", acct, options_clause(clauses)));
  } else if (c.role) {
    if (auto ok = require_roles(model_); !ok) return std::unexpected(std::move(ok.error()));
    // Outside the role model, a role here takes no attributes, so they are refused rather than
    // silently dropped.
    if (c.password || !clauses.empty()) {
      return std::unexpected(AppError::invalid_input(
          "A role has no password, limits or lock; set them on the users."));
    }
    out.push_back(fmt::format("CREATE ROLE {}", acct));
  } else {
    // IDENTIFIED BY has to stand between the account and the other options, so it is kept apart
    // from the clauses.
    const std::string identified =
        c.password ? fmt::format(" IDENTIFIED BY {}", password_literal(*c.password)) : "";
    out.push_back(fmt::format("CREATE USER {}{}{}", acct, identified, options_clause(clauses)));
  }
  // The grants follow the CREATE because the account must exist first. Each membership is a
  // statement of its own, with the role before TO and the new account after it.
  for (const std::string& member : members) {
    out.push_back(fmt::format("GRANT {} TO {}", member, acct));
  }
  return out;
}

Result<std::vector<std::string>> Builder::build(const UserChange::Alter& c) const {
  CV_BUILD_ASSIGN(clauses, attribute_clauses(c.attributes));
  // Without this check an ALTER with no options would be sent. It runs before the account name is
  // checked, so an empty change is reported first.
  if (clauses.empty()) return std::unexpected(AppError::invalid_input("Nothing to change."));
  CV_BUILD_ASSIGN(acct, quote_account(c.account));
  return std::vector<std::string>{fmt::format(
      "{} {}{}", roles_model() ? "ALTER ROLE" : "ALTER USER", acct, options_clause(clauses))};
}

Result<std::vector<std::string>> Builder::build(const UserChange::SetPassword& c) const {
  CV_BUILD_ASSIGN(acct, quote_account(c.account));
  if (roles_model()) {
    // In the role model, no password means removing the stored one with PASSWORD NULL. In the user
    // model below, a missing password is an error instead.
    if (!c.password) return std::vector<std::string>{fmt::format("ALTER ROLE {} PASSWORD NULL", acct)};
    return std::vector<std::string>{
        fmt::format("ALTER ROLE {} PASSWORD {}", acct, password_literal(*c.password))};
  }
  if (!c.password) return std::unexpected(AppError::invalid_input("Enter the new password."));
  return std::vector<std::string>{
      fmt::format("ALTER USER {} IDENTIFIED BY {}", acct, password_literal(*c.password))};
}

Result<std::vector<std::string>> Builder::build(const UserChange::Rename& c) const {
  if (!model_.rename) {
    return std::unexpected(AppError::unsupported("This server cannot rename accounts."));
  }
  CV_BUILD_ASSIGN(old_name, quote_account(c.account));
  // The new name takes over the old host, so a rename changes only the name part, and the new name
  // passes the same checks as the old one.
  CV_BUILD_ASSIGN(new_name, quote_account(AccountRef{c.new_name, c.account.host}));
  if (roles_model()) {
    return std::vector<std::string>{fmt::format("ALTER ROLE {} RENAME TO {}", old_name, new_name)};
  }
  return std::vector<std::string>{fmt::format("RENAME USER {} TO {}", old_name, new_name)};
}

Result<std::vector<std::string>> Builder::build(const UserChange::Drop& c) const {
  CV_BUILD_ASSIGN(acct, quote_account(c.account));
  std::vector<std::string> out;
  if (c.reassign_to || c.drop_owned) {
    if (!model_.owned_objects) {
      return std::unexpected(
          AppError::unsupported("This server has no REASSIGN OWNED or DROP OWNED."));
    }
    if (c.reassign_to) {
      // The new owner is a bare name without a host, so it is quoted directly and not through
      // quote_account.
      CV_BUILD_ASSIGN(owner, checked_quote(dialect_, *c.reassign_to, "The account name"));
      out.push_back(fmt::format("REASSIGN OWNED BY {} TO {}", acct, owner));
    }
    // Must come after REASSIGN OWNED: the objects then already belong to the new owner and
    // survive. The other way round, they would be dropped before they could be handed over.
    if (c.drop_owned) out.push_back(fmt::format("DROP OWNED BY {}", acct));
  }
  // The drop comes last because PostgreSQL refuses to drop a role that still owns objects or holds
  // privileges. In the user model, c.role decides between ROLE and USER.
  out.push_back(fmt::format("DROP {} {}", roles_model() || c.role ? "ROLE" : "USER", acct));
  return out;
}

Result<std::vector<std::string>> Builder::build(const UserChange::Grant& c) const {
  // Privileges, object and account are checked in the order they appear in the GRANT, which
  // decides the error shown when several are wrong.
  CV_BUILD_ASSIGN(privileges, privilege_list(c.target, c.privileges));
  CV_BUILD_ASSIGN(object, object_clause(c.target));
  CV_BUILD_ASSIGN(acct, quote_account(c.account));
  return std::vector<std::string>{fmt::format("GRANT {} ON {} TO {}{}", privileges, object, acct,
                                              c.grant_option ? " WITH GRANT OPTION" : "")};
}

Result<std::vector<std::string>> Builder::build(const UserChange::Revoke& c) const {
  CV_BUILD_ASSIGN(object, object_clause(c.target));
  CV_BUILD_ASSIGN(acct, quote_account(c.account));
  CV_BUILD_ASSIGN(privileges, privilege_list(c.target, c.privileges));
  // In MySQL's grammar GRANT OPTION is revoked as a whole for the object, not per privilege. The
  // chosen privileges are therefore checked above but not written.
  if (!roles_model() && c.grant_option_only) {
    return std::vector<std::string>{
        fmt::format("REVOKE GRANT OPTION ON {} FROM {}", object, acct)};
  }
  // GRANT OPTION FOR takes away only the right to pass the privileges on; the account keeps the
  // privileges themselves.
  return std::vector<std::string>{fmt::format("REVOKE {}{} ON {} FROM {}",
                                              c.grant_option_only ? "GRANT OPTION FOR " : "",
                                              privileges, object, acct)};
}

Result<std::vector<std::string>> Builder::build(const UserChange::GrantRole& c) const {
  // Role support is checked before either name, so a server without roles gives that message even
  // when a name is bad too.
  if (auto ok = require_roles(model_); !ok) return std::unexpected(std::move(ok.error()));
  CV_BUILD_ASSIGN(role, quote_account(c.role));
  CV_BUILD_ASSIGN(acct, quote_account(c.account));
  return std::vector<std::string>{
      fmt::format("GRANT {} TO {}{}", role, acct, c.admin_option ? " WITH ADMIN OPTION" : "")};
}

Result<std::vector<std::string>> Builder::build(const UserChange::RevokeRole& c) const {
  if (auto ok = require_roles(model_); !ok) return std::unexpected(std::move(ok.error()));
  CV_BUILD_ASSIGN(role, quote_account(c.role));
  CV_BUILD_ASSIGN(acct, quote_account(c.account));
  return std::vector<std::string>{fmt::format("REVOKE {} FROM {}", role, acct)};
}

#undef CV_BUILD_ASSIGN

}  // namespace

// The type held in the change picks the build overload, so a new kind of change does not compile
// until Builder has one for it. The statements are only returned, in the order they must run; an
// error returns none of them.
Result<std::vector<std::string>> build_account_statements(const SqlDialect& dialect,
                                                          const AccountModel& model,
                                                          const UserChange& change,
                                                          const PasswordText& password_text) {
  const Builder builder(dialect, model, password_text);
  return std::visit([&](const auto& c) { return builder.build(c); }, change.change);
}

// Warns only about changes that take access away: drops and the two kinds of revoke. An empty list
// means there is nothing to warn about.
std::vector<std::string> account_change_warnings(const UserChange& change) {
  if (const auto* drop = std::get_if<UserChange::Drop>(&change.change)) {
    std::vector<std::string> out{"Dropping the account ends its access to the server."};
    if (drop->drop_owned) out.emplace_back("DROP OWNED drops every object the role owns in this database.");
    return out;
  }
  if (std::holds_alternative<UserChange::Revoke>(change.change) ||
      std::holds_alternative<UserChange::RevokeRole>(change.change)) {
    return {"Revoking privileges can break applications that use this account."};
  }
  return {};
}

std::string join_account_statements(const std::vector<std::string>& statements) {
  std::string out;
  for (const std::string& statement : statements) {
    // Each statement already ends with a line break, so this one leaves a blank line between two:
    // A and B give "A;\n\nB;\n". An empty list gives an empty text.
    if (!out.empty()) out += '\n';
    out.append(statement).append(";\n");
  }
  return out;
}

// Names the database a change belongs to, or gives an empty text when it is tied to none.
std::string change_target_database(const UserChange& change) {
  const auto target_database = [](const GrantTarget& target) {
    return std::visit(
        [](const auto& t) -> std::string {
          using T = std::decay_t<decltype(t)>;
          // A server target has no database, and a database target already names its own in the
          // statement. Schema and table targets fall to the other branch, as the role model's text
          // for them does not mention the database.
          if constexpr (std::is_same_v<T, GrantTarget::Server> ||
                        std::is_same_v<T, GrantTarget::Database>) {
            return "";
          } else {
            return t.database;
          }
        },
        target.target);
  };
  if (const auto* grant = std::get_if<UserChange::Grant>(&change.change)) {
    return target_database(grant->target);
  }
  if (const auto* revoke = std::get_if<UserChange::Revoke>(&change.change)) {
    return target_database(revoke->target);
  }
  // REASSIGN OWNED and DROP OWNED act on the objects of the connected database, so a drop may
  // carry one. Without it the result is empty.
  if (const auto* drop = std::get_if<UserChange::Drop>(&change.change)) {
    return drop->database.value_or("");
  }
  return "";
}

}  // namespace cv
