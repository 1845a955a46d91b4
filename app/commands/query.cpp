// Running the editor's text, paging, cancel, transactions, plans, query
// advice and the session's own options.
#include "app/commands/query.hpp"

#include "app/commands/not_built.hpp"

namespace cv::app {

Result<json::Value> run_sql(AppState&, const std::string&, const std::string&,
                            const std::vector<ParamValue>&, const std::optional<Confirmation>&) {
  return not_built_yet();
}

Result<json::Value> fetch_more(AppState&, const std::string&, std::uint32_t) {
  return not_built_yet();
}

Result<json::Value> cancel_query(AppState&, const std::string&) { return not_built_yet(); }

Result<json::Value> transaction(AppState&, const std::string&, TxAction) { return not_built_yet(); }

Result<json::Value> explain(AppState&, const std::string&, const std::string&,
                            const std::vector<ParamValue>&, bool) {
  return not_built_yet();
}

Result<json::Value> query_analysis(AppState&, const std::string&, const std::string&) {
  return not_built_yet();
}

Result<json::Value> session_options(AppState&, const std::string&) { return not_built_yet(); }

Result<json::Value> set_session_option(AppState&, const std::string&, const std::string&,
                                       const std::string&) {
  return not_built_yet();
}

}  // namespace cv::app
