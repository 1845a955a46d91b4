// What a Vertica server sends, in the program's model: server errors and
// failed reads or writes as errors, row descriptions as columns, row values
// as cells; and the texts a user types as statement parameters as the
// values of a Bind message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "engines/vertica/protocol.hpp"

namespace cv::vertica {

AppError server_error(const Fields& fields);

// A failed socket or TLS operation.
struct IoFailure {
  enum class Kind : std::uint8_t { timed_out, tls, unexpected_eof, invalid_data, other };
  Kind kind = Kind::other;
  std::string text;
};
AppError connection_error(const IoFailure& failure);

std::string parameter_count_error(std::size_t parameters, std::size_t values);

std::string column_type_name(const Column& column);
std::vector<ColumnMeta> column_metas(std::span<const Column> columns);
Cell decode_cell(const Column& column, const std::optional<Bytes>& value, std::uint64_t text_limit,
                 std::uint64_t binary_head);
CellRow row_cells(std::span<const Column> columns, std::span<const std::optional<Bytes>> values,
                  std::uint64_t text_limit, std::uint64_t binary_head);
std::string iso_timestamptz_text(std::string_view text);

Bytes parameter_wire_text(std::string_view text, std::uint32_t type_oid);
std::vector<std::optional<Bytes>> parameter_values(std::span<const std::optional<std::string>> values,
                                                   std::span<const std::uint32_t> type_oids);

// The count of an OUTPUT result of COPY, MERGE, INSERT, UPDATE or DELETE.
std::optional<std::uint64_t> output_row_count(std::span<const Column> columns,
                                              std::span<const std::vector<std::optional<Bytes>>> rows,
                                              std::string_view leading_keyword);
std::string version_text(std::string_view server_version);

}  // namespace cv::vertica
