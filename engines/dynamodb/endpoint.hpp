// Where a DynamoDB connection sends its requests and how one attempt's
// headers are built and signed. No I/O: the HTTP client takes these as they
// are.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/conn_config.hpp"
#include "engines/dynamodb/signing.hpp"

namespace cv::dynamodb {

enum class CertificateCheck : std::uint8_t { none, chain, full };

struct DynamoEndpoint {
  std::string scheme;
  std::string host;
  std::uint16_t port = 443;
  // The host, bracketed when it holds ':', with ":port" unless the port is
  // the scheme's default; sent and signed as Host.
  std::string host_part;
  std::string url;
  CertificateCheck check = CertificateCheck::full;
  // The user gave exactly localhost, 127.0.0.1 or ::1.
  bool local = false;
};

// The service's own host for a region; China regions live under .com.cn.
std::string regional_host(std::string_view region);

// A user's endpoint host with its port, else the regional host on 443 over
// fully verified https whatever the SSL mode.
DynamoEndpoint dynamo_endpoint(const ConnConfig& config, std::string_view region);

// "%Y%m%dT%H%M%SZ" in UTC.
std::string amz_date(std::chrono::system_clock::time_point when);

// The headers of one attempt in sending order, Authorization included.
std::vector<std::pair<std::string, std::string>> request_headers(
    const DynamoEndpoint& endpoint, std::string_view operation, std::string_view body,
    const AwsCredentials& credentials, std::string_view region, std::string_view date);

}  // namespace cv::dynamodb
