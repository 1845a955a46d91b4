// The assistant's prompts: the task texts, the schema summary ranked by the
// question's words, the system prompt, what the request discloses, and the
// SQL of an answer. Pure computation; the assistant never runs SQL.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/engine_kind.hpp"
#include "core/error.hpp"
#include "core/records/ai_request.hpp"
#include "core/records/library.hpp"
#include "core/records/settings.hpp"

namespace cv::app {

inline constexpr std::size_t kAiQuestionLimit = 20000;  // also the SQL text
inline constexpr std::size_t kAiErrorLimit = 4000;
inline constexpr std::size_t kAiSummaryLimit = 60000;

struct AiPrompt {
  std::string system_prompt;
  std::string user_prompt;
  AiDisclosure disclosure;
};

// The longest prefix of at most `limit` bytes that ends on a character
// boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit);

// Pieces of letters, numbers and "_" of at least 3 bytes, ASCII lowered,
// in order with repeats.
std::vector<std::string> question_words(std::string_view text);

// How many words point at the table name.
std::size_t table_relevance(std::string_view table_name, const std::vector<std::string>& words);

// The name of the query language in the prompts.
std::string ai_language_label(Flavor flavor, std::string_view server_version);

// The schema lines in ranked order, at most kAiSummaryLimit bytes, and the
// tables they hold.
struct SchemaSummary {
  std::string text;
  std::vector<std::string> tables;
};
SchemaSummary summarize_schema(const SchemaModel& model, const std::vector<std::string>& words);

// Masks one statement of the editor's text, given in their order, where
// it writes credential columns by position (an INSERT without a column
// list); the values it masks appended to the vector.
using PositionalMasker = std::function<std::string(std::string_view, std::vector<std::string>&)>;

// The prompt pair and the disclosure. Question, SQL and error texts are
// masked as the history masks them (redact_statement_run), and every
// occurrence of the session's saved secrets (database and SSH passwords)
// and of their encoded forms besides, so no credential in the editor or the
// server's echo of one is sent. `positional`, where given, reads the
// columns of the tables written by position as the history does; else they
// are read from `model`.
Result<AiPrompt> build_ai_prompt(const Settings& settings, Flavor flavor,
                                 std::string_view server_version, const SchemaModel& model,
                                 const AiRequest& request,
                                 std::span<const std::string> saved_secrets,
                                 const PositionalMasker* positional = nullptr);

// The trimmed text of the answer's first fenced block, or none.
std::optional<std::string> extract_sql_block(std::string_view answer);

}  // namespace cv::app
