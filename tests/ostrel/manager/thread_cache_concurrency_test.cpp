#include "ostrel/manager/thread_cache.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

TEST(ThreadCache, ReusesAnIdleThreadAndStartsOneOnlyWhenAllAreBusy) {
  ostrel::ThreadCache cache;
  std::promise<pthread_t> first;
  cache.Run([&] { first.set_value(pthread_self()); });
  const pthread_t a = first.get_future().get();
  ASSERT_TRUE(testsupport::Eventually([&] { return cache.Threads() == 1; }));

  // The finished thread takes the next task. It may still be on its way to idle, so retry a few times.
  bool reused = false;
  for (int i = 0; i < 20 && !reused; ++i) {
    std::this_thread::sleep_for(5ms);
    std::promise<pthread_t> next;
    cache.Run([&] { next.set_value(pthread_self()); });
    reused = pthread_equal(next.get_future().get(), a);
  }
  EXPECT_TRUE(reused);

  // Ten tasks that wait for each other need ten threads at once.
  std::atomic<int> arrived{0};
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  for (int i = 0; i < 10; ++i) {
    cache.Run([&, go] {
      ++arrived;
      go.wait();
    });
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return arrived == 10; }));
  EXPECT_GE(cache.Threads(), 10);
  release.set_value();
}

TEST(ThreadCache, IdleThreadsLeaveAfterTheLimit) {
  ostrel::ThreadCache cache(50ms);
  for (int i = 0; i < 3; ++i) cache.Run([] {});
  EXPECT_TRUE(testsupport::Eventually([&] { return cache.Threads() == 0; }));
  // And the cache still works afterwards.
  std::promise<void> ran;
  cache.Run([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(ThreadCache, DestructionWaitsForBusyTasks) {
  std::atomic<bool> finished{false};
  {
    ostrel::ThreadCache cache;
    cache.Run([&] {
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished);
}

}  // namespace
