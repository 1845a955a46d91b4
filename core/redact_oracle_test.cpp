// The masking held to generated credential statements: no secret token may
// come through, whatever its quoting, wrapping or the keyword's spelling,
// and statements without credentials come back unchanged.
#include <cctype>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/redact.hpp"
#include "core/testing/credential_columns.hpp"
#include "core/testing/credential_statements.hpp"
#include "core/testing/encoded_echoes.hpp"
#include "core/testing/placed_credentials.hpp"
#include "core/testing/redis_commands.hpp"

namespace cv {
namespace {

// A fixed sample in every run; CV_CREDENTIAL_ORACLE_CASES asks for more.
std::size_t case_count() {
  if (const char* more = std::getenv("CV_CREDENTIAL_ORACLE_CASES")) return std::strtoull(more, nullptr, 10);
  return 3000;
}

struct Leak {
  std::string where;
  std::string name;
  std::string text;
};

void report(const std::vector<Leak>& leaks, std::size_t total) {
  std::string shown;
  for (std::size_t i = 0; i < leaks.size() && i < 40; ++i) {
    shown += fmt::format("\n  [{}] {}\n      {}", leaks[i].where, leaks[i].name, leaks[i].text);
  }
  ADD_FAILURE() << leaks.size() << " leaks in " << total << " cases:" << shown;
}

TEST(CredentialOracle, NoGeneratedSecretGetsThrough) {
  const auto cases = testing::credential_cases(20261230, case_count());
  std::vector<Leak> leaks;
  for (const auto& c : cases) {
    auto check = [&](std::string_view where, const std::string& text) {
      if (text.find(c.token) != std::string::npos) leaks.push_back({std::string(where), c.name, text});
    };
    if (!c.misspelt && !c.copied) {
      check("statement", redact_secrets(c.statement));
      check("statement's error", redact_statement_error(c.error, c.statement));
    }
    // A typed statement's misspelt keyword is masked without the server's
    // refusal too: the assistant's "explain this query" has none.
    check("statement run without an error", redact_statement_run(c.statement, std::nullopt, std::nullopt).statement);
    const MaskedRun run = redact_statement_run(c.statement, c.error, std::nullopt);
    check("refused statement", run.statement);
    ASSERT_TRUE(run.error.has_value());
    check("refusal", *run.error);
  }
  if (!leaks.empty()) report(leaks, cases.size());
}

// The session's saved passwords, typed as plain literals or echoed encoded,
// are masked wherever the masking is told of them.
TEST(CredentialOracle, NoSavedSecretGetsThroughInAnyForm) {
  const auto cases = testing::saved_secret_cases(20261231, case_count() / 3);
  std::vector<Leak> leaks;
  for (const auto& c : cases) {
    auto check = [&](std::string_view where, const std::string& text) {
      if (text.find(c.token) != std::string::npos) leaks.push_back({std::string(where), c.name, text});
    };
    const MaskedRun run = redact_statement_run(c.statement, c.error, c.saved);
    check("statement", run.statement);
    ASSERT_TRUE(run.error.has_value());
    check("error", *run.error);
    check("statement run without an error", redact_statement_run(c.statement, std::nullopt, c.saved).statement);
    check("text", redact_secrets_with_all(c.statement + "\n" + c.error, c.saved));
  }
  if (!leaks.empty()) report(leaks, cases.size());
}

// A saved password that is an ordinary word is masked where the statement
// sends it (a literal, a comment) and never where the statement names a
// column, alias or table with it: what the history keeps, what the store
// keeps of a history entry and what the assistant is sent.
TEST(CredentialOracle, ASavedPasswordThatIsAWordHidesItsValuesAndNoName) {
  const auto cases = testing::saved_word_cases(20270104, case_count() / 10);
  std::vector<Leak> changed;
  for (const auto& c : cases) {
    const std::string saved[] = {c.saved};
    auto check = [&](std::string_view where, const std::string& masked) {
      if (masked != c.expected)
        changed.push_back({std::string(where), c.name, c.statement + "\n      " + masked});
    };
    check("statement run", redact_statement_run(c.statement, std::nullopt, saved).statement);
    check("history entry", mask_saved_secrets_in_statement(c.statement, saved, saved));
    check("stored history entry",
          redact_statement_run(mask_saved_secrets_in_statement(c.statement, saved, saved),
                               std::nullopt, std::nullopt)
              .statement);
  }
  if (!changed.empty()) report(changed, cases.size());
}

// Every HTTP engine's credential in every form a reply echoes it in,
// through the masking the engines' error replies and logs share.
TEST(CredentialOracle, NoEchoedHttpCredentialGetsThroughTheSharedMasking) {
  std::vector<Leak> leaks;
  std::size_t total = 0;
  for (const testing::HttpEngineCredential& row : testing::kHttpEngineCredentials) {
    const auto cases = testing::http_echo_cases(20261231, case_count() / 10, row.how);
    total += cases.size();
    const auto found = testing::echo_leaks(
        cases, [](const testing::HeaderEcho& c) { return redact_secrets_with_saved(c.body, c.saved); });
    for (const std::string& leak : found) leaks.push_back({std::string(row.engine), leak, {}});
  }
  if (!leaks.empty()) report(leaks, total);
}

// The same credentials echoed in a dump of the request's header line.
TEST(CredentialOracle, NoHttpCredentialGetsThroughADumpOfItsRequest) {
  std::vector<Leak> leaks;
  std::size_t total = 0;
  for (const testing::HttpEngineCredential& row : testing::kHttpEngineCredentials) {
    const auto cases = testing::http_dump_echo_cases(20270101, case_count() / 10, row.how);
    total += cases.size();
    const auto found = testing::echo_leaks(
        cases, [](const testing::HeaderEcho& c) { return redact_secrets_with_saved(c.body, c.saved); });
    for (const std::string& leak : found) leaks.push_back({std::string(row.engine), leak, {}});
  }
  if (!leaks.empty()) report(leaks, total);
}

// The saved password in the dump tools' layouts and other encodings: no
// four of its bytes in a row get through, and the same forms of other bytes
// come back whole.
TEST(CredentialOracle, NoSavedSecretGetsThroughADumpLayoutOrARareEncoding) {
  const auto cases = testing::encoded_echo_cases(20270102, case_count() / 5);
  const auto found = testing::encoded_echo_leaks(cases, [](const testing::EncodedEcho& c) {
    return redact_secrets_with_saved(c.body, c.secret);
  });
  std::vector<Leak> leaks;
  for (const std::string& leak : found) leaks.push_back({"masked text", leak, {}});
  if (!leaks.empty()) report(leaks, cases.size());
}

// A credential command quoted where a statement only holds it as text, and
// prose that holds a credential's words: no secret gets through, and every
// byte that is no secret stays (the quotes, the statements, the prose).
// A secret's own quotes doubled inside another text may go with it
// (''pw'' masked as '***' or ***); quotes written once stay, so that a
// masked statement is still one the server would read the same way.
std::string own_quotes_dropped(std::string text) {
  for (std::size_t at = text.find("***"); at != std::string::npos; at = text.find("***", at + 1)) {
    if (at < 2 || at + 4 >= text.size()) continue;
    const char quote = text[at - 1];
    if ((quote != '\'' && quote != '"') || text[at + 3] != quote) continue;
    if (text[at - 2] != quote || text[at + 4] != quote) continue;
    text.erase(at + 3, 2);
    text.erase(at - 2, 2);
    at -= 2;
  }
  return text;
}

TEST(CredentialOracle, QuotedCommandsLoseTheirSecretAndNothingElse) {
  const auto cases = testing::placed_credential_cases(20270102, case_count() / 3);
  std::vector<Leak> leaks;
  std::vector<Leak> changed;
  for (const auto& c : cases) {
    auto check = [&](std::string_view where, const std::string& text) {
      if (!c.secret.empty() && text.find(c.secret) != std::string::npos) {
        leaks.push_back({std::string(where), c.name, text});
      } else if (own_quotes_dropped(text) != own_quotes_dropped(c.expected)) {
        changed.push_back({std::string(where), c.name, text});
      }
    };
    check("statement", redact_secrets(c.text));
    check("statement run", redact_statement_run(c.text, std::nullopt, std::nullopt).statement);
    const MaskedRun refused = redact_statement_run(c.text, "syntax error at or near \"x\"", std::nullopt);
    check("refused statement", refused.statement);
  }
  if (!leaks.empty()) report(leaks, cases.size());
  if (!changed.empty()) {
    ADD_FAILURE() << "over-masked:";
    report(changed, cases.size());
  }
}

// Whether a literal's body ends in PASSWORD or IDENTIFIED BY and holds no
// copy of `token`: statement text that a built credential is joined to.
bool frames_credential(std::string_view body, std::string_view token) {
  if (body.find(token) != std::string_view::npos) return false;
  std::string upper_body;
  for (char c : body)
    upper_body.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  while (!upper_body.empty() && upper_body.back() == ' ') upper_body.pop_back();
  return upper_body.ends_with(" PASSWORD") || upper_body.ends_with(" IDENTIFIED BY");
}

// The judge of a masked statement: it must be `statement` with some
// stretches replaced by the mask and nothing else changed, each stretch a
// whole literal's body or a run of one word (no blank, quote, operator or
// separator of the statement eaten), and every copy of `token` inside one.
// Empty when it holds; else what is wrong.
std::string judged(const std::string& statement, const std::string& masked,
                   const std::string& token) {
  std::vector<std::string> pieces;
  for (std::size_t from = 0;;) {
    const std::size_t at = masked.find("***", from);
    pieces.push_back(masked.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 3;
  }
  // Where each mask stands in the statement: between one piece's end and
  // the next piece, matched from the left.
  std::vector<std::pair<std::size_t, std::size_t>> stretches;
  if (!statement.starts_with(pieces.front())) return "the text before the first mask changed";
  std::size_t at = pieces.front().size();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    const std::size_t next =
        last ? (statement.ends_with(pieces[i]) && statement.size() - pieces[i].size() >= at
                    ? statement.size() - pieces[i].size()
                    : std::string::npos)
             : statement.find(pieces[i], at);
    if (next == std::string::npos || next < at)
      return fmt::format("the text after mask {} changed", i);
    stretches.emplace_back(at, next);
    at = next + pieces[i].size();
  }
  if (pieces.size() == 1 && statement != masked) return "changed without a mask";
  constexpr std::string_view kQuotes = "'\"`";
  // A command line's argument is a word, its quotes part of it (AUTH u
  // E'pw', CONNECT u/'pw'@db).
  bool words = false;
  for (std::string_view command : {"AUTH ", "CONFIG ", "EVAL", "FCALL", "ACL ", "CONNECT "}) {
    words =
        words || (statement.size() >= command.size() &&
                  std::equal(command.begin(), command.end(), statement.begin(), [](char a, char b) {
                    return a == std::toupper(static_cast<unsigned char>(b));
                  }));
  }
  for (const auto& [begin, end] : stretches) {
    const std::string_view stretch = std::string_view(statement).substr(begin, end - begin);
    // A literal's whole body, between its own quotes; not the text a
    // credential statement is built around ('ALTER ROLE u PASSWORD ' ||
    // quote_literal(pw)), whose value is joined on after it.
    if (begin > 0 && end < statement.size() &&
        kQuotes.find(statement[begin - 1]) != std::string_view::npos &&
        statement[end] == statement[begin - 1]) {
      if (frames_credential(stretch, token))
        return fmt::format("a mask took the statement text \"{}\"", stretch);
      continue;
    }
    // A value that one of the readings of an unknown dialect cannot close
    // ('it\'s…' read with doubled quotes only) is masked to the end.
    if (end == statement.size() && statement.find("\\'") != std::string::npos) continue;
    if (words && stretch.find_first_of(" \t\n") == std::string_view::npos) continue;
    // CONNECT's password is what stands between its "/" and "@".
    if (words && statement[begin - 1] == '/' && end < statement.size() && statement[end] == '@')
      continue;
    // Else one word: quotes inside it only as the literal escapes them.
    std::string bare;
    for (std::size_t k = 0; k < stretch.size(); ++k) {
      if ((stretch[k] == '\\' || kQuotes.find(stretch[k]) != std::string_view::npos) &&
          k + 1 < stretch.size() && kQuotes.find(stretch[k + 1]) != std::string_view::npos) {
        ++k;
        continue;
      }
      bare += stretch[k];
    }
    if (bare.find_first_of(" \t\n'\"`=(),;:|+<>") != std::string::npos) {
      return fmt::format("a mask took \"{}\"", stretch);
    }
  }
  for (std::size_t copy = statement.find(token); copy != std::string::npos;
       copy = statement.find(token, copy + 1)) {
    const bool hidden = std::any_of(stretches.begin(), stretches.end(), [&](const auto& s) {
      return s.first <= copy && copy + token.size() <= s.second;
    });
    if (!hidden) return "a copy of the secret is not masked whole";
  }
  return {};
}

// The history keeps each generated statement as typed with only its
// secret's characters replaced: no mask eats a name, an operator or a
// quote, nothing else moves. A statement refused as a syntax error at a
// misspelt credential keyword is masked from the keyword on by design, so
// its refusal is left out.
TEST(CredentialOracle, AMaskedStatementIsTheStatementWithOnlyItsSecretReplaced) {
  const auto cases = testing::credential_cases(20261230, case_count());
  std::vector<Leak> changed;
  for (const auto& c : cases) {
    auto check = [&](std::string_view where, const std::string& masked) {
      if (const std::string wrong = judged(c.statement, masked, c.token); !wrong.empty()) {
        changed.push_back(
            {std::string(where), c.name, wrong + ":\n      " + c.statement + "\n      " + masked});
      }
    };
    check("statement run", redact_statement_run(c.statement, std::nullopt, std::nullopt).statement);
    if (!c.misspelt)
      check("refused statement",
            redact_statement_run(c.statement, c.error, std::nullopt).statement);
  }
  if (!changed.empty()) report(changed, cases.size());
}

TEST(CredentialOracle, StatementsWithoutCredentialsStayWhole) {
  const std::string refusal = "syntax error at or near \"x\"";
  for (const std::string& text : testing::plain_statements()) {
    SCOPED_TRACE(text);
    EXPECT_EQ(redact_secrets(text), text);
    EXPECT_EQ(redact_statement_run(text, std::nullopt, std::nullopt).statement, text);
    EXPECT_EQ(redact_statement_run(text, refusal, std::nullopt).statement, text);
  }
}

// A column, field or key named for a credential by any part of its name
// loses its value in every shape a statement or command writes or compares
// one in, and nothing else of the statement changes; a name that only tells
// something of a credential keeps its value.
// `same` reads a masked text and the expected one alike where they may
// differ in what does not matter.
void expect_masked_as(
    const std::vector<testing::ColumnCase>& cases, std::uint64_t seed,
    std::string (*same)(std::string) = [](std::string text) { return text; }) {
  const std::string missing = "relation \"t\" does not exist";
  std::vector<Leak> leaks;
  std::vector<Leak> changed;
  for (const testing::ColumnCase& c : cases) {
    auto check = [&](std::string_view where, const std::string& text, bool whole) {
      if (!c.secret.empty() && text.find(c.secret) != std::string::npos) {
        leaks.push_back({std::string(where), c.name, text});
      } else if (whole && same(text) != same(c.expected)) {
        changed.push_back({std::string(where), c.name, text});
      }
    };
    check("statement", redact_secrets(c.statement), true);
    check("statement run", redact_statement_run(c.statement, std::nullopt, std::nullopt).statement, true);
    check("statement refused", redact_statement_run(c.statement, missing, std::nullopt).statement, true);
    check("statement's values", mask_statement_values(c.statement, c.statement), true);
    if (!c.secret.empty()) {
      const MaskedRun syntax = redact_statement_run(c.statement, "syntax error at or near \"t\"", std::nullopt);
      check("statement refused as a syntax error", syntax.statement, false);
    }
  }
  if (!leaks.empty()) {
    ADD_FAILURE() << "seed " << seed << ":";
    report(leaks, cases.size());
  }
  if (!changed.empty()) {
    ADD_FAILURE() << "seed " << seed << ", masked otherwise than expected:";
    report(changed, cases.size());
  }
}

// A credential's column in double quotes handed to a call may be masked:
// MySQL reads PASSWORD("pw") as a string, which may be spelt like a name.
std::string quoted_names_alike(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 ||
                                   text[end] == '_' || text[end] == '*')) {
        ++end;
      }
      if (end < text.size() && text[end] == '"' && end > i + 1) {
        out += "\"\"";
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

TEST(CredentialOracle, CredentialColumnsLoseTheirValueInEveryShape) {
  const std::uint64_t seed = 20270103;
  expect_masked_as(testing::credential_column_cases(seed, case_count() / 3), seed, quoted_names_alike);
}

TEST(CredentialOracle, DescriptiveColumnsKeepTheirValueInEveryShape) {
  const std::uint64_t seed = 20270104;
  expect_masked_as(testing::descriptive_column_cases(seed, case_count() / 3), seed);
}

// A masked password's own quotes may go with it (AUTH "a b" as AUTH ***).
std::string quotes_of_masks_dropped(std::string text) {
  for (const std::string_view quoted : {"\"***\"", "'***'"}) {
    for (std::size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at)) {
      text.replace(at, quoted.size(), "***");
    }
  }
  return text;
}

TEST(CredentialOracle, RedisCommandsLoseTheirCredentialAndNothingElse) {
  const std::uint64_t seed = 20270105;
  expect_masked_as(testing::redis_command_cases(seed, case_count() / 3, false), seed,
                   quotes_of_masks_dropped);
}

TEST(CredentialOracle, RedisValuesOfOrdinaryKeysStayWhole) {
  const std::uint64_t seed = 20270106;
  expect_masked_as(testing::redis_command_cases(seed, case_count() / 3, true), seed);
}

}  // namespace
}  // namespace cv
