#include "engines/neo4j/query_api.hpp"

#include <openssl/evp.h>

#include <iterator>

#include <fmt/format.h>

#include "core/json/cursor.hpp"
#include "core/json/writer.hpp"
#include "core/sql/params.hpp"
#include "engines/neo4j/values.hpp"

namespace cv::neo4j {

std::string query_api_base_url(bool tls, std::string_view host, std::uint16_t port,
                               std::optional<std::uint16_t> tunnel_port) {
  const bool ipv6 = host.find(':') != std::string_view::npos;
  return fmt::format("{}://{}{}{}:{}", tls ? "https" : "http", ipv6 ? "[" : "", host, ipv6 ? "]" : "",
                     tunnel_port.value_or(port));
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> basic_authorization(const QueryApiClient& client) {
  if (client.user.empty() && !client.password) return std::nullopt;
  const std::string plain = client.user + ":" + client.password.value_or("");
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return "Basic " + encoded;
}

QueryApiRequest build_query_api_request(const QueryApiClient& client, QueryStep step,
                                        std::string_view database, std::string_view transaction_id,
                                        const std::optional<std::string>& affinity) {
  const std::string tx = encode_path_segment(transaction_id);
  std::string suffix;
  switch (step) {
    case QueryStep::autocommit: break;
    case QueryStep::open_transaction: suffix = "/tx"; break;
    case QueryStep::in_transaction:
    case QueryStep::rollback: suffix = "/tx/" + tx; break;
    case QueryStep::commit: suffix = "/tx/" + tx + "/commit"; break;
  }
  QueryApiRequest request;
  request.method = step == QueryStep::rollback ? "DELETE" : "POST";
  request.url = fmt::format("{}/db/{}/query/v2{}", client.base_url, encode_path_segment(database), suffix);
  request.headers.emplace_back("Accept", kQueryMediaType);
  request.headers.emplace_back("Content-Type", kQueryMediaType);
  if (auto auth = basic_authorization(client)) request.headers.emplace_back("Authorization", std::move(*auth));
  if (affinity) request.headers.emplace_back(kAffinityHeader, *affinity);
  return request;
}

std::string statement_body(std::string_view statement, const json::Value& parameters, bool write) {
  json::Value body = json::Value::object();
  body.add("statement", json::Value(statement));
  body.add("includeCounters", json::Value(true));
  if (parameters.is_object() && !parameters.as_object().empty()) body.add("parameters", parameters);
  if (!write) body.add("accessMode", json::Value("READ"));
  return json::to_json(body);
}

std::optional<std::string> reply_affinity(const std::optional<std::string>& header,
                                          const std::optional<std::string>& sent) {
  if (header) {
    bool printable = true;
    for (const char ch : *header) {
      const auto c = static_cast<unsigned char>(ch);
      if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) printable = false;
    }
    if (printable) return header;
  }
  return sent;
}

namespace {

AppError reply_error(std::string message) { return AppError::make(ErrorKind::internal, message); }

// A row that is no array becomes an empty one, as reply_from_json makes it.
bool read_cell_row(json::Cursor& cursor, const CellLimits& limits, ReplyCells& cells) {
  // Rows are mostly as wide as the one before; the widest before them may
  // be one row of many values, so room for it is not taken for every row.
  const std::size_t width = cells.rows.empty() ? 0 : cells.rows.back().size();
  CellRow& row = cells.rows.emplace_back();
  if (cursor.peek_kind() != json::Cursor::Kind::array) return cursor.skip_value();
  if (!cursor.begin_array()) return false;
  row.reserve(width);
  std::size_t col = 0;
  while (cursor.next_item()) {
    std::string_view type;
    if (!read_value_cell(cursor, limits.max_text_bytes, limits.binary_head_bytes, row.emplace_back(), type)) {
      return false;
    }
    if (col == cells.types.size()) cells.types.push_back("Null");
    if (cells.types[col] == "Null") cells.types[col] = type;
    ++col;
  }
  return !cursor.failed();
}

bool read_values(json::Cursor& cursor, std::size_t row_cap, const CellLimits* cell_limits, json::Value& values,
                 ParsedReply& reply) {
  if (cursor.peek_kind() != json::Cursor::Kind::array) return false;
  cursor.begin_array();
  values = json::Value::array();
  json::Value::Array& rows = values.as_array();
  std::size_t kept = 0;
  while (cursor.next_item()) {
    if (kept < row_cap) {
      ++kept;
      // Read in place, saving a move of every row.
      if (cell_limits != nullptr) {
        if (!read_cell_row(cursor, *cell_limits, reply.cells)) return true;
      } else if (!cursor.read_value(rows.emplace_back())) {
        return true;
      }
    } else {
      if (!cursor.skip_value()) return true;
      reply.truncated = true;
    }
  }
  return true;
}

}  // namespace

Result<ParsedReply> parse_reply_body(std::string_view body, std::size_t row_cap, const CellLimits* cell_limits) {
  json::Cursor cursor(body);
  if (cursor.peek_kind() != json::Cursor::Kind::object) {
    return std::unexpected(reply_error("Expected a Query API reply object"));
  }
  ParsedReply reply;
  reply.object = json::Value::object();
  cursor.begin_object();
  std::string key;
  while (cursor.next_member(key)) {
    if (key == "data" && cursor.peek_kind() == json::Cursor::Kind::object) {
      json::Value data = json::Value::object();
      cursor.begin_object();
      std::string inner;
      while (cursor.next_member(inner)) {
        json::Value member;
        if (inner == "values") {
          if (!read_values(cursor, row_cap, cell_limits, member, reply)) {
            return std::unexpected(reply_error("Expected an array of rows"));
          }
        } else if (!cursor.read_value(member)) {
          break;
        }
        if (cursor.failed()) break;
        data.add(inner, std::move(member));
      }
      if (cursor.failed()) break;
      reply.object.add(key, std::move(data));
      continue;
    }
    json::Value member;
    if (!cursor.read_value(member)) break;
    reply.object.add(key, std::move(member));
  }
  if (cursor.failed() || !cursor.finish()) {
    // A cell reading meets the same faults but may word them another way.
    if (cell_limits != nullptr) return parse_reply_body(body, row_cap);
    return std::unexpected(reply_error(cursor.error()));
  }
  return reply;
}

namespace {

std::string member_text(const json::Value& object, std::string_view key, std::string_view fallback) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string(fallback);
}

std::string trimmed(std::string text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

QueryApiReply reply_from_json(json::Value object) {
  QueryApiReply reply;
  if (!object.is_object()) return reply;
  for (json::Member& m : object.as_object()) {
    if (m.key == "data" && m.value.is_object()) {
      for (json::Member& d : m.value.as_object()) {
        if (d.key == "fields" && d.value.is_array()) {
          for (const json::Value& f : d.value.as_array()) {
            if (f.is_string()) reply.fields.push_back(f.as_string());
          }
        } else if (d.key == "values" && d.value.is_array()) {
          json::Value::Array& rows = d.value.as_array();
          for (json::Value& row : rows) {
            if (!row.is_array()) row = json::Value::array();
          }
          // The rows are taken whole rather than moved one by one.
          if (reply.rows.empty()) {
            reply.rows = std::move(rows);
          } else {
            reply.rows.insert(reply.rows.end(), std::make_move_iterator(rows.begin()),
                              std::make_move_iterator(rows.end()));
          }
        }
      }
    }
  }
  if (const json::Value* notes = object.find("notifications"); notes != nullptr && notes->is_array()) {
    for (const json::Value& n : notes->as_array()) {
      if (!n.is_object()) continue;
      reply.notices.push_back(trimmed(fmt::format("{}: {} {}", member_text(n, "severity", "INFORMATION"),
                                                  member_text(n, "title", ""), member_text(n, "description", ""))));
    }
  }
  if (const json::Value* plan = object.find("profiledQueryPlan")) {
    reply.plan = *plan;
    reply.plan_profiled = true;
  } else if (const json::Value* plain = object.find("queryPlan")) {
    reply.plan = *plain;
  }
  if (const json::Value* tx = object.find("transaction"); tx != nullptr && tx->is_object()) {
    if (const json::Value* id = tx->find("id"); id != nullptr && id->is_string()) reply.transaction_id = id->as_string();
  }
  if (const json::Value* counters = object.find("counters"); counters != nullptr && counters->is_object()) {
    reply.counters = *counters;
  }
  return reply;
}

Result<json::Value> bind_cypher_parameters(std::string_view statement,
                                           const std::vector<std::optional<std::string>>& values) {
  json::Value params = json::Value::object();
  if (values.empty()) return params;
  const std::vector<std::string> names = named_parameters(statement, Flavor::cypher);
  if (names.size() != values.size()) {
    return std::unexpected(AppError::invalid_input(fmt::format(
        "The statement has {} parameter(s) but {} value(s) were given.", names.size(), values.size())));
  }
  for (std::size_t i = 0; i < names.size(); ++i) params.add(names[i], infer_tagged_value(values[i]));
  return params;
}

}  // namespace cv::neo4j
