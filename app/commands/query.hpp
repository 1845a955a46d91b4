// Running the editor's text, paging, cancel, transactions, plans, query
// advice and the session's own options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/json/writer.hpp"
#include "core/records/guarded.hpp"
#include "core/records/library.hpp"

namespace cv::app {

class AppState;

// With `database`, the statements run on that database or not at all: the
// session is switched to it where one session reaches every database, and
// refused before anything runs where it is bound to another one. With
// `schema`, unqualified names are looked up in that schema first.
Result<json::RawJson> run_sql(AppState& state, const std::string& session_id, const std::string& sql,
                            const std::vector<ParamValue>& params,
                            const std::optional<Confirmation>& confirmation,
                            const std::optional<std::string>& database,
                            const std::optional<std::string>& schema);
Result<json::RawJson> fetch_more(AppState& state, const std::string& session_id, std::uint32_t limit);
Result<json::RawJson> cancel_query(AppState& state, const std::string& session_id);
Result<json::RawJson> transaction(AppState& state, const std::string& session_id, TxAction action);
Result<json::RawJson> explain(AppState& state, const std::string& session_id, const std::string& sql,
                            const std::vector<ParamValue>& params, bool analyze,
                            const std::optional<std::string>& database,
                            const std::optional<std::string>& schema);
Result<json::RawJson> query_analysis(AppState& state, const std::string& session_id,
                                   const std::string& sql);
Result<json::RawJson> session_options(AppState& state, const std::string& session_id);
Result<json::RawJson> set_session_option(AppState& state, const std::string& session_id,
                                       const std::string& name, const std::string& value);

}  // namespace cv::app
