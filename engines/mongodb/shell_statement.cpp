// The statement parser of the shell language.
#include "engines/mongodb/shell_statement.hpp"

#include "core/text.hpp"

namespace cv::mongodb {
namespace {

struct Property {
  std::string name;
};
struct End {};
using ChainElement = std::variant<Property, ShellCall, End>;

std::unexpected<AppError> fail_at(const LiteralCursor& c, std::size_t offset, std::string message) {
  return std::unexpected(syntax_error_at(c.text, offset, message));
}

Result<ChainElement> parse_chain_element(LiteralCursor& c) {
  if (eat_char(c, '[')) {
    auto name = parse_string(c);
    if (!name) return std::unexpected(std::move(name.error()));
    if (!eat_char(c, ']')) return fail_at(c, c.offset, "Expected `]` here.");
    return Property{std::move(*name)};
  }
  if (!eat_char(c, '.')) return End{};
  auto name = read_identifier(c);
  if (!name) return fail_at(c, c.offset, "Expected a name after `.`.");
  if (!eat_char(c, '(')) return Property{std::move(*name)};
  ShellCall call{std::move(*name), {}};
  while (true) {
    if (eat_char(c, ')')) break;
    auto arg = parse_value(c, 0);
    if (!arg) return std::unexpected(std::move(arg.error()));
    call.args.push_back(std::move(*arg));
    if (eat_char(c, ',')) continue;
    if (eat_char(c, ')')) break;
    return fail_at(c, c.offset, "Expected `)` here.");
  }
  return call;
}

Result<ShellStatement> parse_db_chain(LiteralCursor& c) {
  CallStatement statement;
  while (true) {
    auto element = parse_chain_element(c);
    if (!element) return std::unexpected(std::move(element.error()));
    if (auto* property = std::get_if<Property>(&*element)) {
      statement.collection = statement.collection ? *statement.collection + "." + property->name
                                                  : std::move(property->name);
      continue;
    }
    if (std::holds_alternative<End>(*element)) {
      skip_blank(c);
      return fail_at(c, c.offset, "Expected a collection and a method, e.g. db.orders.find().");
    }
    auto& call = std::get<ShellCall>(*element);
    if (!statement.collection && (call.name == "getSiblingDB" || call.name == "getCollection")) {
      if (call.args.size() != 1 || !call.args[0].is<std::string>()) {
        return fail_at(c, c.offset, call.name + "() takes one name in quotes.");
      }
      std::string name = std::move(*call.args[0].get_if<std::string>());
      if (call.name == "getSiblingDB") {
        statement.database = std::move(name);
      } else {
        statement.collection = std::move(name);
      }
      continue;
    }
    statement.method = std::move(call);
    break;
  }
  while (true) {
    auto element = parse_chain_element(c);
    if (!element) return std::unexpected(std::move(element.error()));
    if (std::holds_alternative<End>(*element)) break;
    if (auto* property = std::get_if<Property>(&*element)) {
      skip_blank(c);
      return fail_at(c, c.offset,
                     "`." + property->name + "` must be called, e.g. ." + property->name + "().");
    }
    statement.chain.push_back(std::move(std::get<ShellCall>(*element)));
  }
  return statement;
}

}  // namespace

std::string trim_quotes(std::string_view text) {
  const std::size_t begin = text.find_first_not_of("'\"");
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of("'\"");
  return std::string(text.substr(begin, end - begin + 1));
}

Result<ShellStatement> parse_shell_statement(std::string_view raw) {
  std::string_view text = sql_text::trim_spaces(raw);
  while (text.ends_with(';')) text.remove_suffix(1);
  text = sql_text::trim_spaces(text);
  LiteralCursor c{text, 0};
  auto word = read_identifier(c);
  if (!word) {
    return fail_at(c, c.offset,
                   "Statements start with `db.`, `show` or `use`, e.g. db.orders.find({ status: "
                   "'paid' }).");
  }
  ShellStatement statement;
  if (*word == "db") {
    auto chain = parse_db_chain(c);
    if (!chain) return chain;
    statement = std::move(*chain);
  } else if (*word == "show") {
    auto what = read_identifier(c);
    if (!what) return fail_at(c, c.offset, "Use `show dbs` or `show collections`.");
    if (*what == "dbs" || *what == "databases") {
      statement = ShowStatement{"dbs"};
    } else if (*what == "collections" || *what == "tables") {
      statement = ShowStatement{"collections"};
    } else {
      return fail_at(c, 0, "Use `show dbs` or `show collections`.");
    }
  } else if (*word == "use") {
    skip_blank(c);
    const std::string_view rest = sql_text::trim_spaces(text.substr(c.offset));
    if (rest.empty() || sql_text::find_space(rest, 0) != rest.size()) {
      return fail_at(c, c.offset, "Name one database: `use app`.");
    }
    return UseStatement{trim_quotes(rest)};
  } else if (sql_text::iequals(*word, "BEGIN")) {
    statement = BeginStatement{};
  } else if (sql_text::iequals(*word, "COMMIT")) {
    statement = CommitStatement{};
  } else if (sql_text::iequals(*word, "ROLLBACK")) {
    statement = RollbackStatement{};
  } else {
    return fail_at(c, 0,
                   "`" + *word + "` is not supported here. Start with `db.`, `show` or `use`.");
  }
  skip_blank(c);
  if (!c.at_end()) return fail_at(c, c.offset, "Unexpected text. Run one statement at a time.");
  return statement;
}

}  // namespace cv::mongodb
