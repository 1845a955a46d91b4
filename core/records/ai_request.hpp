// What the assistant is asked to do: the "request" of ai_ask and
// ai_disclosure. The provider names are in core/records/library.hpp.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/read.hpp"

namespace cv {

namespace json {
class Writer;
}

// Tagged by "task"; every key is a required string.
struct AiRequest {
  // Write a statement that answers the question.
  struct Sql {
    std::string question;
    bool operator==(const Sql&) const = default;
  };
  struct ExplainQuery {
    std::string sql;
    bool operator==(const ExplainQuery&) const = default;
  };
  // Explain the error that `sql` produced.
  struct ExplainError {
    std::string sql;
    std::string error;
    bool operator==(const ExplainError&) const = default;
  };
  struct SummarizeSchema {
    bool operator==(const SummarizeSchema&) const = default;
  };

  // The alternatives stand in the order of kAiTasks.
  std::variant<Sql, ExplainQuery, ExplainError, SummarizeSchema> task;

  bool operator==(const AiRequest&) const = default;
};

inline constexpr std::array<std::string_view, 4> kAiTasks = {"sql", "explain_query",
                                                             "explain_error", "summarize_schema"};

// "task" first, then the variant's keys.
void write_json(json::Writer& w, const AiRequest& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, AiRequest& out);

// Reads the command argument; the failure is the reading message.
std::expected<AiRequest, std::string> read_ai_request(const json::Value& v);

}  // namespace cv
