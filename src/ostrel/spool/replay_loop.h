#pragma once
// Sends parked batches of the result spool again, oldest first, one at a time. While the service keeps
// failing, the delay between tries doubles up to a cap; once it answers, batches go at a bounded rate,
// so that a backlog never crowds out the live uploads of the request queue. Each batch also keeps a
// doubling delay of its own: one the service keeps failing waits it out while the batches after it go.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/ssl/http.h"
#include "common/utils/error.h"
#include "ostrel/spool/result_spool.h"

namespace ostrel {

struct ReplayPacing {
  std::chrono::milliseconds firstDelay{1000};  // after the first failed try of a spell
  std::chrono::milliseconds maxDelay{60000};   // the doubling stops here
  std::chrono::milliseconds gap{100};          // between two batches while the service answers
  std::chrono::milliseconds limitsEvery{60000};  // how often the age limit is applied
};

// The upload request of a spooled batch, and one try of sending it (no retries, nothing logged).
using ReplayRequest =
    std::function<common::utils::Result<common::ssl::Request>(const SpooledBatch&, std::shared_ptr<const std::string>)>;
using ReplaySend = std::function<common::utils::Result<common::ssl::Response>(const common::ssl::Request&)>;

class ReplayLoop {
 public:
  // Starts the loop; batches parked already (from an earlier run) go at once.
  ReplayLoop(std::shared_ptr<ResultSpool> spool, ReplayRequest request, ReplaySend send, ReplayPacing pacing = {});
  ~ReplayLoop();
  ReplayLoop(const ReplayLoop&) = delete;
  ReplayLoop& operator=(const ReplayLoop&) = delete;

  // A batch was parked: replay it now unless a back-off is running. Any thread.
  void Wake();
  // A live upload got through: the service answers again, so any back-off ends now. Any thread.
  void ServiceAnswered();
  // Ends the loop once the try in hand (if any) is over; parked batches stay on disk. Any thread.
  void Stop();

 private:
  void run();
  // One try of the oldest parked batch; false when none was parked.
  bool replayOne();
  void failed(const std::string& why);
  // The doubling delay after `failures` failed tries in a row, capped.
  std::chrono::milliseconds delayAfter(int failures) const;

  std::shared_ptr<ResultSpool> spool;
  ReplayRequest request;
  ReplaySend send;
  const ReplayPacing pacing;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // guarded by mu
  bool woken = false;     // guarded by mu
  bool answered = false;  // guarded by mu
  int failures = 0;       // guarded by mu; failed tries in a row
  bool waitingForDue = false;  // guarded by mu; nextTry is when the next parked batch's own delay ends
  std::chrono::steady_clock::time_point nextTry;  // guarded by mu

  std::jthread thread;  // last member: starts after everything above exists
};

}  // namespace ostrel
