#include "common/ssl/handle_pool.h"

#include <mutex>
#include <vector>

namespace common::ssl {

namespace {

// The pairs every client shares. Process-wide: they hold no connection and no state of any client.
std::mutex globalHandlesMu;
std::vector<Handles> globalHandles;  // guarded by globalHandlesMu

}  // namespace

Handles TakeHandles(Client::Impl* impl, bool global) {
  {
    std::lock_guard lock(global ? globalHandlesMu : impl->multiMu);
    auto& idle = global ? globalHandles : impl->idleHandles;
    if (!idle.empty()) {
      Handles hs = std::move(idle.back());
      idle.pop_back();
      curl_easy_reset(hs.second.get());
      return hs;
    }
  }
  return {CurlMulti(curl_multi_init()), CurlEasy(curl_easy_init())};
}

void ReturnHandles(Client::Impl* impl, bool global, Handles hs) {
  std::lock_guard lock(global ? globalHandlesMu : impl->multiMu);
  auto& idle = global ? globalHandles : impl->idleHandles;
  if (idle.size() < 64) idle.push_back(std::move(hs));
}

}  // namespace common::ssl
