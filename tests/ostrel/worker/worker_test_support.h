#pragma once
// Shared pieces of the worker tests: a batcher that keeps what it gets, a log capture, and a helper that
// runs one step on its own thread and checks that "done" arrives exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/utils/json.h"
#include "ostrel/batcher/batcher.h"
#include "ostrel/worker/worker.h"
#include "support/log_capture.h"

namespace testsupport {

using testsupport::LogCapture;

class CollectingBatcher : public ostrel::Batcher {
 public:
  void Batch(common::utils::Value item) override {
    std::lock_guard lock(mu);
    items.push_back(std::move(item));
  }
  std::vector<common::utils::Value> Items() {
    std::lock_guard lock(mu);
    return items;
  }

 private:
  std::mutex mu;
  std::vector<common::utils::Value> items;  // guarded by mu
};

inline common::utils::Value ParseOrDie(const std::string& text) {
  auto v = common::utils::ParseJson(text);
  EXPECT_FALSE(v.err) << v.err.text << " in " << text;
  return v.value;
}

// Runs worker.process(item) on a thread of its own, as the manager does, and takes its "done". Fails the
// test when "done" does not come within `limit` or comes twice.
inline void RunStep(ostrel::Worker& worker, const common::utils::Value& item,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::thread t([&] { worker.process(item); });
  auto done = worker.FinishedSignal->ReceiveFor(limit);
  if (!done) {
    t.detach();  // the step is stuck; the test fails and the process ends soon
    FAIL() << "no done signal";
  }
  EXPECT_EQ(*done, "done");
  t.join();
  EXPECT_FALSE(worker.FinishedSignal->ReceiveFor(std::chrono::milliseconds(20)).has_value()) << "second done";
  EXPECT_TRUE(worker.Finished);
}

}  // namespace testsupport
