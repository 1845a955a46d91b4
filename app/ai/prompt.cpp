#include "app/ai/prompt.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <span>

#include <fmt/format.h>

#include "app/ai/providers.hpp"
#include "core/dialect/white_space.hpp"
#include "core/positional_insert.hpp"
#include "core/sql/split_statements.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"

namespace cv::app {
namespace {

bool is_word_character(UChar32 c) {
  if (c < 0) return false;
  if (c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string table_text(const ObjectRef& object) {
  return object.schema ? *object.schema + "." + object.name : object.name;
}

std::string table_line(const SchemaTable& table) {
  std::string line = table_text(table.object) + "(";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const SchemaColumn& c = table.columns[i];
    if (i) line += ", ";
    line += c.name;
    line += ' ';
    line += c.data_type;
    if (!c.nullable) line += " not null";
    if (c.primary_key) line += " pk";
  }
  line += ")\n";
  return line;
}

constexpr std::string_view kSystemTemplate =
    "You help a developer working in a {} database ({}) inside a desktop SQL client. Use only the "
    "tables and columns in the schema below. When you write SQL, put exactly one statement in a "
    "```sql block; the user reviews it and runs it themselves. Prefer read-only queries unless "
    "asked to change data, and say so clearly when a statement writes or deletes. Keep "
    "explanations short.\n\nSchema:\n{}";

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// Redis script commands, whose quoted script comes first.
bool is_script_command(std::string_view word) {
  for (std::string_view w : {"EVAL", "EVAL_RO", "EVALSHA", "EVALSHA_RO", "FCALL", "FCALL_RO"}) {
    if (word == w) return true;
  }
  return false;
}

// A command the masking reads only where it begins its statement. AUTH and
// the script commands count in capitals only ("auth" is common prose); a
// CONNECT needs its user/password shape to mask anything, in any case.
bool begins_its_statement(std::string_view word) {
  const std::string lower = lower_ascii(word);
  return word == "AUTH" || is_script_command(word) || lower == "connect" || lower == "conn";
}

// The end of the Redis argument at `at` of `line`: a quoted one at its
// closing quote, a bare one at a blank.
std::size_t argument_end(std::string_view line, std::size_t at) {
  if (at < line.size() && (line[at] == '"' || line[at] == '\'')) {
    const char quote = line[at];
    std::size_t i = at + 1;
    while (i < line.size() && line[i] != quote) i += (quote == '"' && line[i] == '\\') ? 2 : 1;
    return std::min(line.size(), i + 1);
  }
  while (at < line.size() && !is_blank_or_tab(line[at])) ++at;
  return at;
}

// A bare word that reads as a user name: letters, "_" and "-" only.
bool reads_as_user_name(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// A word that is no word of prose: a digit, a capital past its first letter
// or a sign in it (a sentence's closing mark aside).
bool reads_as_secret(std::string_view word) {
  while (!word.empty() && std::string_view(".,;:!?)").find(word.back()) != std::string_view::npos) {
    word.remove_suffix(1);
  }
  for (std::size_t i = 0; i < word.size(); ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    if (std::isdigit(c) || (i > 0 && std::isupper(c)) || !std::isalnum(c)) return true;
  }
  return false;
}

// Whether every AUTH {user} of `original` is followed by a word that
// reads as a secret (and at least one stands there): the masking before
// may have masked that word already.
bool password_follows(std::string_view original, std::string_view user) {
  bool found = false;
  for (std::size_t at = original.find("AUTH"); at != std::string_view::npos; at = original.find("AUTH", at + 4)) {
    std::size_t p = at + 4;
    const std::size_t blanks = p;
    while (p < original.size() && is_blank_or_tab(original[p])) ++p;
    if (p == blanks || original.substr(p, user.size()) != user) continue;
    std::size_t q = p + user.size();
    if (q < original.size() && !is_blank_or_tab(original[q])) continue;
    while (q < original.size() && is_blank_or_tab(original[q])) ++q;
    const std::size_t end = argument_end(original, q);
    const std::string_view word = original.substr(q, end - q);
    if (word.empty() || word.front() == '"' || word.front() == '\'' || !reads_as_secret(word)) return false;
    found = true;
  }
  return found;
}

// AUTH quoted in a sentence: where its arguments end is not known, so both
// words after it are masked (a password alone, or a user and a password),
// save a user name before a word that can only be the password
// (AUTH admin S3cret9), judged in the question as typed (`original`).
std::string mask_auth_arguments(std::string_view piece, std::string_view original) {
  std::string out(piece.substr(0, 4));
  std::size_t at = 4;
  for (int word = 0; word < 2; ++word) {
    const std::size_t begin = at;
    while (at < piece.size() && is_blank_or_tab(piece[at])) ++at;
    out += piece.substr(begin, at - begin);
    if (at >= piece.size()) break;
    const std::size_t end = argument_end(piece, at);
    const bool quoted = piece[at] == '"' || piece[at] == '\'';
    if (word == 0 && !quoted && reads_as_user_name(piece.substr(at, end - at))) {
      std::size_t second = end;
      while (second < piece.size() && is_blank_or_tab(piece[second])) ++second;
      if (second < piece.size() && password_follows(original, piece.substr(at, end - at))) {
        out += piece.substr(at, end - at);
        at = end;
        continue;
      }
    }
    if (quoted) out += piece[at];
    out += kMask;
    if (quoted && end - at >= 2 && piece[end - 1] == piece[at]) out += piece[at];
    at = end;
  }
  out += piece.substr(at);
  return out;
}

// A command that must begin its statement, quoted within a line of prose
// (please run AUTH admin pw for me), is masked from its word on as on a
// line of its own: up to a closing backtick where one opened it, else up to
// the next such command or the line's end.
std::string mask_commands_in_sentence(std::string_view line, std::span<const std::string> saved_secrets,
                                      std::string_view original) {
  struct Piece {
    std::size_t begin;
    std::size_t end;
    bool closed;
  };
  std::vector<Piece> pieces;
  bool text_before = false;
  for (std::size_t at = 0; at < line.size();) {
    const char before = at > 0 ? line[at - 1] : ' ';
    std::size_t end = at;
    while (end < line.size() && (std::isalpha(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
    const std::string_view word = line.substr(at, end - at);
    const bool opens = (is_blank_or_tab(before) || std::string_view("`(\"'").find(before) != std::string_view::npos);
    if (text_before && opens && !word.empty() && end < line.size() && is_blank_or_tab(line[end]) &&
        begins_its_statement(word)) {
      if (!pieces.empty() && !pieces.back().closed) pieces.back().end = std::min(pieces.back().end, at);
      std::size_t next = end;
      if (is_script_command(word)) {
        while (next < line.size() && is_blank_or_tab(line[next])) ++next;
        next = argument_end(line, next);
      }
      // A quote that opened the command closes it, past a script's own
      // quoted text; the words after it are prose.
      const bool backticked = before == '`';
      const bool quoted = before == '"' || before == '\'';
      const std::size_t quote_close = quoted ? line.find(before, next) : std::string_view::npos;
      const bool closed = backticked || quote_close != std::string_view::npos;
      const std::size_t close =
          backticked ? std::min(line.find('`', end), line.size()) : std::min(quote_close, line.size());
      pieces.push_back({at, close, closed});
      at = closed ? close : next;
      continue;
    }
    if (!is_blank_or_tab(line[at])) text_before = true;
    at = std::max(end, at + 1);
  }
  if (pieces.empty()) return std::string(line);
  std::string out(line.substr(0, pieces.front().begin));
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& piece = pieces[k];
    const std::string_view text = line.substr(piece.begin, piece.end - piece.begin);
    if (text.substr(0, 4) == "AUTH" && !piece.closed) {
      out += mask_auth_arguments(text, original);
    } else {
      out += redact_statement_run(text, std::nullopt, saved_secrets).statement;
    }
    const std::size_t next = k + 1 < pieces.size() ? pieces[k + 1].begin : line.size();
    out += line.substr(piece.end, next - piece.end);
  }
  return out;
}

}  // namespace

std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::vector<std::string> question_words(std::string_view text) {
  std::vector<std::string> words;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int32_t start = 0;
  auto close_piece = [&](int32_t end) {
    if (end - start >= 3) words.push_back(lower_ascii(text.substr(start, end - start)));
  };
  while (i < length) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (!is_word_character(c)) {
      close_piece(at);
      start = i;
    }
  }
  close_piece(length);
  return words;
}

std::size_t table_relevance(std::string_view table_name, const std::vector<std::string>& words) {
  const std::string name = lower_ascii(table_name);
  std::size_t score = 0;
  for (const std::string& word : words) {
    std::string_view stem = word;
    while (stem.ends_with('s')) stem.remove_suffix(1);
    if (name.find(stem) != std::string::npos || word.find(name) != std::string::npos) ++score;
  }
  return score;
}

std::string ai_language_label(Flavor flavor, std::string_view version) {
  switch (flavor) {
    case Flavor::postgres:
      if (version.starts_with("CockroachDB")) return "CockroachDB (PostgreSQL-compatible)";
      if (version.starts_with("Amazon Redshift")) {
        return "Amazon Redshift (PostgreSQL 8.0-based; no RETURNING, sequences or indexes)";
      }
      if (version.starts_with("Greenplum") || version.find("Cloudberry") != version.npos) {
        return "Greenplum / Apache Cloudberry (PostgreSQL-based MPP)";
      }
      return "PostgreSQL";
    case Flavor::mysql: return "MySQL/MariaDB";
    case Flavor::sqlserver: return "SQL Server T-SQL";
    case Flavor::oracle: return "Oracle SQL";
    case Flavor::clickhouse: return "ClickHouse SQL";
    case Flavor::duckdb: return "DuckDB SQL";
    case Flavor::sqlite: return "SQLite";
    case Flavor::snowflake: return "Snowflake SQL";
    case Flavor::bigquery: return "BigQuery GoogleSQL (backtick `project.dataset.table` names)";
    case Flavor::vertica: return "Vertica SQL";
    case Flavor::mongodb: return "MongoDB shell (mongosh) syntax, e.g. db.orders.find({ … })";
    case Flavor::partiql: return "DynamoDB PartiQL";
    case Flavor::redis: return "Redis commands (one per line, redis-cli syntax)";
    case Flavor::cql: return "Cassandra CQL (restrict the partition key; avoid ALLOW FILTERING)";
    case Flavor::query_dsl:
      return "Elasticsearch requests in Kibana Dev Tools form (a `GET /index/_search` line, then "
             "the JSON body)";
    case Flavor::cypher: return "Neo4j Cypher";
  }
  return "SQL";
}

namespace {

// `sql` with the literals its positional INSERTs give credential columns
// masked, each statement of the editor's text read on its own (an INSERT
// after a BEGIN or a USE is one too), its table's columns read by
// `positional`, else from the schema the prompt is built on (a table it
// does not hold has every literal of its rows masked); their values
// appended to `values`.
std::string with_positional_credentials_masked(std::string_view sql, Flavor flavor,
                                               const SchemaModel& model,
                                               const PositionalMasker* positional,
                                               std::vector<std::string>& values) {
  const auto columns_of = [&](const PositionalInsert& insert) -> std::optional<std::vector<std::string>> {
    const std::string name = sql_text::ascii_upper(insert.name);
    for (const SchemaTable& table : model.tables) {
      if (!sql_text::iequals(table.object.name, name)) continue;
      std::vector<std::string> columns;
      for (const SchemaColumn& column : table.columns) columns.push_back(column.name);
      return columns;
    }
    return std::nullopt;
  };
  std::string out;
  std::size_t done = 0;
  for (const StatementInfo& statement : analyze_statements(sql, flavor)) {
    const auto start = static_cast<std::size_t>(statement.start);
    const auto end = static_cast<std::size_t>(statement.end);
    out.append(sql.substr(done, start - done));
    const std::string_view text = sql.substr(start, end - start);
    out += positional != nullptr ? (*positional)(text, values) : mask_positional_credentials(text, columns_of, values);
    done = end;
  }
  out.append(sql.substr(done));
  return out;
}

// A name of the schema as a prompt carries it. A plain word stays: a
// column named like a saved password (test) is a name the user chose, as
// a bare name in a statement is. Any other that holds a spelling of a saved
// secret (a quoted "S4ved-pass", reversed) is masked like any echo.
std::string schema_name(const std::string& name, std::span<const std::string> saved) {
  const bool plain = !name.empty() &&
                     !sql_text::is_digit(static_cast<unsigned char>(name.front())) &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       const auto b = static_cast<unsigned char>(c);
                       return sql_text::is_letter(b) || sql_text::is_digit(b) || c == '_';
                     });
  return plain ? name : mask_saved_secrets(name, saved);
}

SchemaModel with_names_masked(SchemaModel model, std::span<const std::string> saved) {
  // A type's text quotes the members of an ENUM or SET as literals: a
  // stored hash or a saved password written as one is masked as in a
  // statement.
  for (SchemaTable& table : model.tables) {
    for (SchemaColumn& column : table.columns) {
      if (column.data_type.find_first_of("'\"") == std::string::npos) continue;
      column.data_type =
          mask_saved_secrets(mask_stored_credential_literals(column.data_type), saved);
    }
  }
  if (saved.empty()) return model;
  const auto masked = [&](ObjectRef& object) {
    object.name = schema_name(object.name, saved);
    if (object.schema) object.schema = schema_name(*object.schema, saved);
  };
  for (SchemaTable& table : model.tables) {
    masked(table.object);
    for (SchemaColumn& column : table.columns) column.name = schema_name(column.name, saved);
  }
  for (ForeignKeyInfo& fk : model.foreign_keys) {
    masked(fk.source);
    masked(fk.target);
    for (std::string& column : fk.columns) column = schema_name(column, saved);
    for (std::string& column : fk.target_columns) column = schema_name(column, saved);
  }
  return model;
}

}  // namespace

SchemaSummary summarize_schema(const SchemaModel& model, const std::vector<std::string>& words) {
  std::vector<std::pair<std::size_t, const SchemaTable*>> ranked;
  ranked.reserve(model.tables.size());
  for (const SchemaTable& t : model.tables) {
    ranked.emplace_back(table_relevance(t.object.name, words), &t);
  }
  std::ranges::stable_sort(ranked, [](const auto& a, const auto& b) { return a.first > b.first; });
  SchemaSummary summary;
  for (const auto& [score, table] : ranked) {
    const std::string line = table_line(*table);
    if (summary.text.size() + line.size() > kAiSummaryLimit) break;
    summary.text += line;
    summary.tables.push_back(table_text(table->object));
  }
  for (const ForeignKeyInfo& fk : model.foreign_keys) {
    const std::string line =
        fmt::format("fk {}.{}({}) -> {}({})\n", fk.source.schema.value_or(""), fk.source.name,
                    join(fk.columns, ","), fk.target.name, join(fk.target_columns, ","));
    if (summary.text.size() + line.size() > kAiSummaryLimit) break;
    summary.text += line;
  }
  return summary;
}

Result<AiPrompt> build_ai_prompt(const Settings& settings, Flavor flavor,
                                 std::string_view server_version, const SchemaModel& model,
                                 const AiRequest& request,
                                 std::span<const std::string> saved_secrets,
                                 const PositionalMasker* positional) {
  const std::string language = ai_language_label(flavor, server_version);
  AiPrompt prompt;
  std::vector<std::string> task_items;
  std::vector<std::string> words;
  if (const auto* sql = std::get_if<AiRequest::Sql>(&request.task)) {
    if (trim_unicode_white_space(sql->question).empty()) {
      return std::unexpected(AppError::invalid_input("Ask a question first."));
    }
    // A question may quote a statement, misspelt keywords and all: masked as
    // the editor's SQL is for the other tasks, whole and line by line, since
    // a statement quoted on a line of its own begins there, and a command
    // quoted mid-line from its own word on.
    std::string question;
    const std::string whole =
        redact_statement_run(sql->question, std::nullopt, saved_secrets, flavor).statement;
    for (std::size_t at = 0; at <= whole.size();) {
      const std::size_t end = std::min(whole.find('\n', at), whole.size());
      if (at > 0) question += '\n';
      question += mask_commands_in_sentence(
          redact_statement_run(std::string_view(whole).substr(at, end - at), std::nullopt,
                               saved_secrets, flavor)
              .statement,
          saved_secrets, sql->question);
      at = end + 1;
    }
    question = redact_secrets_with_all(question, saved_secrets);
    prompt.user_prompt = fmt::format("Write one {} query that answers:\n{}", language,
                                     cut_at_char_boundary(question, kAiQuestionLimit));
    words = question_words(question);
    task_items = {"Your question"};
  } else if (const auto* query = std::get_if<AiRequest::ExplainQuery>(&request.task)) {
    std::vector<std::string> values;
    const std::string sql =
        with_positional_credentials_masked(query->sql, flavor, model, positional, values);
    const MaskedRun masked = redact_statement_run(sql, std::nullopt, saved_secrets, flavor);
    const std::string& text = masked.statement;
    prompt.user_prompt = fmt::format(
        "Explain what this query does, step by step, and point out problems:\n```sql\n{}\n```",
        cut_at_char_boundary(text, kAiQuestionLimit));
    words = question_words(text);
    task_items = {"The SQL in the editor"};
  } else if (const auto* error = std::get_if<AiRequest::ExplainError>(&request.task)) {
    // The server's error echoes the statement's words (near 'pw'), so it is
    // masked together with the statement.
    std::vector<std::string> values;
    const std::string sql =
        with_positional_credentials_masked(error->sql, flavor, model, positional, values);
    const MaskedRun masked = redact_statement_run(
        sql, mask_statement_values(error->error, sql, values), saved_secrets, flavor);
    const std::string& text = masked.statement;
    const std::string message = masked.error.value_or("");
    prompt.user_prompt =
        fmt::format("Explain this error and suggest a fix.\n```sql\n{}\n```\nError: {}",
                    cut_at_char_boundary(text, kAiQuestionLimit),
                    cut_at_char_boundary(message, kAiErrorLimit));
    words = question_words(text);
    task_items = {"The SQL in the editor", "The error message"};
  } else {
    prompt.user_prompt =
        "Summarize this schema: the main entities, how they relate, and anything unusual.";
  }

  SchemaSummary summary = summarize_schema(with_names_masked(model, saved_secrets), words);
  prompt.system_prompt = fmt::format(fmt::runtime(kSystemTemplate), language, server_version,
                                     summary.text);

  const AiProviderInfo& row = ai_provider_info(settings.ai_provider);
  AiDisclosure& d = prompt.disclosure;
  d.provider = settings.ai_provider == AiProvider::custom
                   ? fmt::format("Custom endpoint {}", trim_unicode_white_space(settings.ai_endpoint))
                   : std::string(row.name);
  const std::string_view model_id = trim_unicode_white_space(settings.ai_model);
  if (!model_id.empty()) {
    d.model = std::string(model_id);
  } else if (row.default_model) {
    d.model = std::string(*row.default_model);
  } else {
    return std::unexpected(AppError::invalid_input(
        "Choose a model in Settings → AI assistant (Load models lists the ones your key can use)."));
  }
  const std::size_t count = summary.tables.size();
  d.sent.push_back(
      fmt::format("Column names and types for {} table{}", count, count == 1 ? "" : "s"));
  d.sent.insert(d.sent.end(), task_items.begin(), task_items.end());
  d.not_sent = {"Credentials and connection details", "Row data", "Query results"};
  d.tables = std::move(summary.tables);
  d.characters = prompt.system_prompt.size() + prompt.user_prompt.size();
  return prompt;
}

std::optional<std::string> extract_sql_block(std::string_view answer) {
  std::size_t open = answer.find("```sql");
  std::size_t start = 0;
  if (open != std::string_view::npos) {
    start = open + 6;
  } else {
    open = answer.find("```");
    if (open == std::string_view::npos) return std::nullopt;
    start = open + 3;
  }
  const std::size_t close = answer.find("```", start);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view block = trim_unicode_white_space(answer.substr(start, close - start));
  if (block.empty()) return std::nullopt;
  return std::string(block);
}

}  // namespace cv::app
