// The client requests after login, built whole as message payloads: a SQL
// batch, sp_executesql with its parameters as Unicode texts, and the
// Attention that stops what runs. Framing into packets is frame_message's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/sqlserver/packets.hpp"

namespace cv::sqlserver {

// The transaction a request runs in, as the server named it in its last
// begin-transaction environment change; all zeros outside one.
using TransactionDescriptor = std::array<std::uint8_t, 8>;

// ALL_HEADERS with the transaction descriptor and one outstanding request.
Bytes all_headers(const TransactionDescriptor& transaction);

std::expected<Bytes, std::string> build_sql_batch(std::string_view sql, const TransactionDescriptor& transaction);

// sp_executesql by its procedure id: the statement, then, when there are
// parameters, their declaration and values as @P1, @P2 and so on. Texts of up
// to 4000 UTF-16 units travel as nvarchar(4000), longer ones as
// nvarchar(max); an absent value is a NULL of the declared type.
std::expected<Bytes, std::string> build_executesql(std::string_view sql,
                                                   const std::vector<std::optional<std::string>>& params,
                                                   const TransactionDescriptor& transaction);

// The declaration sp_executesql is given: "@P1 nvarchar(4000),@P2 nvarchar(max)".
std::string parameter_declaration(const std::vector<std::optional<std::string>>& params);

// The whole Attention message: one header-only packet.
Bytes attention_message();

}  // namespace cv::sqlserver
