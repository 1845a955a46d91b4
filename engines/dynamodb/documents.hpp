// The pure parts of the document view of DynamoDB tables: the profile, the
// statement a find page stands for, and what a page, an index list and an
// import batch are made of.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/engine/document_store.hpp"
#include "core/json/value.hpp"

namespace cv::dynamodb {

inline constexpr std::uint32_t kMaxFindItems = 1000;
inline constexpr std::uint32_t kFindRequestCap = 20;
inline constexpr std::size_t kBatchWriteItems = 25;
inline constexpr int kBatchWriteAttempts = 8;
inline constexpr std::size_t kDocumentTextLimit = 4194304;

DocumentProfile dynamo_document_profile();

// SELECT {projection or *} FROM "table" [WHERE filter].
Result<std::string> find_statement_text(const FindRequest& request);

DocumentItem document_item(const json::Value& item, const std::vector<std::string>& key_names);

std::vector<DocumentIndex> document_indexes(const json::Value& description);

// The PutRequests of imported rows, every cell converted before anything
// is written.
Result<std::vector<json::Value>> import_requests(std::span<const ImportColumn> columns,
                                                 std::span<const ImportRow> rows,
                                                 const std::vector<std::string>& key_names);

// The wait after a batch attempt left items unprocessed (attempts from 1).
std::chrono::milliseconds unprocessed_wait(int attempt, std::int64_t wall_clock_nanos);

}  // namespace cv::dynamodb
