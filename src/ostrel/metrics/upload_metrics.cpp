/*
 * Sorts upload tries by result and supplies the queue hooks that count them: send performs the
 * request, counts its result and hands it back unchanged, while pause counts a retry and then
 * blocks the calling thread for the delay.
 */
#include "ostrel/metrics/upload_metrics.h"

#include <thread>

namespace ostrel {

UploadResult UploadResultOf(const common::utils::Result<common::ssl::Response>& sent) {
  if (sent.err) return UploadResult::NoReply;
  // Redirects count as success too: 302 lands here, 404 is Refused and 503 ServerError.
  if (sent.value.statusCode < 400) return UploadResult::Success;
  if (sent.value.statusCode < 500) return UploadResult::Refused;
  return UploadResult::ServerError;
}

common::queue::QueueHooks CountingUploadHooks(bool bypassSSL) {
  common::queue::QueueHooks hooks;
  hooks.send = [bypassSSL](const common::ssl::Request& req) {
    auto client = bypassSSL ? common::queue::QUEUE_INSECURE_HTTP_CLIENT() : common::queue::QUEUE_SECURE_HTTP_CLIENT();
    auto sent = client->Do(req);
    Metrics().CountUpload(UploadResultOf(sent));
    return sent;
  };
  hooks.pause = [](std::chrono::milliseconds d) {
    Metrics().CountUploadRetry();
    std::this_thread::sleep_for(d);
  };
  return hooks;
}

}  // namespace ostrel
