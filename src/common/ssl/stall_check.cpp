#include "common/ssl/stall_check.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

#include "common/ssl/client.h"

namespace common::ssl {

using Clock = std::chrono::steady_clock;

namespace {

// Steady-clock time by which every service exchange ends once the agent is stopping; 0 before the stop.
// Process-wide: the stop is the whole agent's, and every client's exchanges honour it.
std::atomic<int64_t> serviceStopDeadlineNs{0};

}  // namespace

void BeginServiceStop(Clock::time_point deadline) {
  // 0 means "no stop": a deadline at the clock's epoch is taken one nanosecond later.
  serviceStopDeadlineNs.store(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                       deadline.time_since_epoch()).count()));
}

std::optional<Clock::time_point> ServiceStopDeadline() {
  const int64_t ns = serviceStopDeadlineNs.load();
  if (ns == 0) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(ns));
}

bool ServiceStopPassed() {
  const auto stopAt = ServiceStopDeadline();
  return stopAt && Clock::now() >= *stopAt;
}

bool Stalled(CURL* h, Progress& p, Clock::time_point now, std::chrono::milliseconds limit) {
  curl_off_t sum = 0, v = 0;
  for (CURLINFO info : {CURLINFO_SIZE_DOWNLOAD_T, CURLINFO_SIZE_UPLOAD_T, CURLINFO_CONNECT_TIME_T,
                        CURLINFO_APPCONNECT_TIME_T}) {
    if (curl_easy_getinfo(h, info, &v) == CURLE_OK) sum += v;
  }
  long headerBytes = 0, requestBytes = 0;
  curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &headerBytes);
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestBytes);
  sum += headerBytes + requestBytes;
  if (sum != p.counted) {
    p.counted = sum;
    p.at = now;
  }
  if (now - p.at >= limit) return true;
  const auto stopAt = ServiceStopDeadline();
  return stopAt && now >= *stopAt;
}

Clock::time_point StallCheckAt(const Progress& p, std::chrono::milliseconds limit) {
  auto at = p.at + limit;
  if (const auto stopAt = ServiceStopDeadline()) at = std::min(at, *stopAt);
  return at;
}

int WaitMillis(Clock::time_point now, Clock::time_point wakeAt) {
  if (wakeAt <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
  return static_cast<int>(std::min<int64_t>(ms, kLongestWait.count()));
}

}  // namespace common::ssl
