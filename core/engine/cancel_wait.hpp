// How long a cancel waits for the server to hear it before the statement's
// connection is given up. A server nearby hears a request at once, so the
// engine's own short bound holds; across a slow link (a distant server, an
// SSH hop) the request itself takes a few round trips (a connection of its
// own, the request, the answer), so the bound follows the round trip
// measured on the session's connection, up to a cap past which a server is
// taken as not listening.
#pragma once

#include <algorithm>
#include <chrono>

namespace cv {

inline constexpr int kCancelRoundTrips = 5;
inline constexpr std::chrono::milliseconds kCancelHearCap{3000};

constexpr std::chrono::milliseconds cancel_hear_bound(std::chrono::milliseconds local,
                                                      std::chrono::milliseconds round_trip,
                                                      int round_trips = kCancelRoundTrips) {
  return std::max(local, std::min(round_trip * round_trips, kCancelHearCap));
}

}  // namespace cv
