#pragma once
// Counting uploads to the service at the upload queue's seams: every try (the queue's senders and the
// spool's replay both send through the queue's send hook) by result, and every retry the queue waits for.
#include "common/queue/memory_request_queue.h"
#include "ostrel/metrics/agent_metrics.h"

namespace ostrel {

UploadResult UploadResultOf(const common::utils::Result<common::ssl::Response>& sent);

// The queue's hooks that count into Metrics(): the send of the queue's shared client for `bypassSSL`
// and a real-time retry pause, as the queue uses without hooks.
common::queue::QueueHooks CountingUploadHooks(bool bypassSSL);

}  // namespace ostrel
