// The pieces of the catalog other parts of the engine share: columns of a
// table in key order, size estimates, and the CQL texts of keys and names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"

namespace cv::cassandra {

class CassandraSession;

struct CqlColumn {
  std::string name;
  std::string kind;  // partition_key, clustering, static or regular
  std::string type;
  std::int64_t position = -1;
  bool descending = false;
};

struct SizeEstimate {
  std::int64_t partitions = 0;
  std::int64_t bytes = 0;
};

// Partition key, clustering, static, then regular columns; keys by position,
// the others by name. A table without columns is not found.
Result<std::vector<CqlColumn>> read_table_columns(CassandraSession& session, const std::string& keyspace,
                                                  const std::string& table);
// Per table of the keyspace; empty when the server has no estimates.
std::map<std::string, SizeEstimate> read_size_estimates(CassandraSession& session, const std::string& keyspace);

// Rows of table name, partitions count and mean partition size summed per
// table; the products saturate at the 64-bit limits.
std::map<std::string, SizeEstimate> fold_size_estimates(const std::vector<std::vector<std::optional<std::string>>>& rows);

std::vector<KeyRole> key_roles_from_columns(const std::vector<CqlColumn>& columns);
std::string primary_key_clause(const std::vector<KeyRole>& keys, bool mark_descending);
std::vector<std::string> clustering_order_items(const std::vector<KeyRole>& keys);
std::string cql_qualified_name(std::string_view keyspace, std::string_view name);
std::string create_table_text(std::string_view keyspace, std::string_view name, const std::vector<CqlColumn>& columns);
// A materialized view rebuilt from the schema tables: its columns (or * when
// it takes them all), base table, filter and key.
std::string create_view_text(std::string_view keyspace, std::string_view name, std::string_view base,
                             std::string_view where, bool all_columns, const std::vector<CqlColumn>& columns);
// A JSON array of strings; anything else reads as empty.
std::vector<std::string> parse_json_text_list(const std::optional<std::string>& text);

}  // namespace cv::cassandra
