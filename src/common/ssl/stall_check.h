#pragma once
// The watch kept over a running exchange: it has stalled when it moved no byte for the client's stall
// limit, or when the agent's stop has reached the deadline every service exchange ends by
// (BeginServiceStop in client.h); and how long the exchange may wait before it looks again.
#include <curl/curl.h>

#include <chrono>

namespace common::ssl {

// Bytes moved so far in either direction, and connection steps taken, as libcurl counts them.
struct Progress {
  curl_off_t counted = -1;
  std::chrono::steady_clock::time_point at;  // when `counted` last changed
};

// The exchange on `h` has moved no byte for `limit`, or the stop's deadline has come. Updates `p`.
bool Stalled(CURL* h, Progress& p, std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit);

// When the stall check can next come true: `limit` after the last progress, or the stop's deadline.
std::chrono::steady_clock::time_point StallCheckAt(const Progress& p, std::chrono::milliseconds limit);

// The longest single wait of an exchange; libcurl's own timers shorten it further inside the poll.
inline constexpr std::chrono::milliseconds kLongestWait{10000};

// Milliseconds from `now` to `wakeAt`, rounded up so the wait never ends just before its deadline, and
// at most kLongestWait.
int WaitMillis(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point wakeAt);

}  // namespace common::ssl
