#pragma once
// One test step: a Worker is created per work item, runs `process` on a thread of its own and signals
// "done" on FinishedSignal when the step has ended, however it ended.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/hosts/hosts.h"
#include "common/ssl/client.h"
#include "common/ssl/http.h"
#include "common/utils/context.h"
#include "common/utils/error.h"
#include "common/utils/handoff.h"
#include "common/utils/json.h"
#include "ostrel/batcher/batcher.h"
#include "ostrel/cookies/cookies.h"

namespace cabinet {
class FileWorker;
}

namespace ostrel {

// The largest response body reported to the service; longer bodies are counted and dropped.
inline constexpr int64_t MaxResponseBodyBytes = 5242880;

// What one exchange gave: the response (a refused redirect gives both a response and a failure with
// empty text), the moments around it and the failure.
struct SendResult {
  std::optional<common::ssl::Response> response;
  int64_t start = 0, end = 0;              // Unix nanoseconds
  double requestTime = 0, responseTime = 0;  // start / 1e9, end / 1e9
  common::utils::Error err;
};

using FileErrorMap = std::map<std::string, std::string>;

struct Worker {
  // Guards startTime, FinishedTime and BucketKey, which the statistics read from other threads.
  mutable std::mutex mu;
  std::string Id;
  std::chrono::system_clock::time_point startTime;
  std::string BucketKey;
  std::shared_ptr<common::utils::Handoff<common::utils::Value>> FinishedSignal =
      std::make_shared<common::utils::Handoff<common::utils::Value>>();
  std::string TeamId;
  std::string Region;
  std::string Host;
  std::shared_ptr<common::ssl::Client> Client;
  std::shared_ptr<common::ssl::TLSConfig> TLSConfig;
  std::shared_ptr<ostrel::Batcher> Batcher;
  std::atomic<bool> Finished{false};
  std::chrono::system_clock::time_point FinishedTime;
  std::string FileCacheDir;
  int64_t FileCacheSize = 0;
  std::shared_ptr<cabinet::FileWorker> FileCabWorker;
  bool DisableDnsLookup = false;
  // Looks up the target's name for host validation, on the step's thread: the system resolver unless a
  // test or a fuzz target gives one that answers names itself.
  common::hosts::Resolver Resolve = common::hosts::SystemLookup;
  std::string HttpVersionSupport;
  bool ForceH2c = false;
  bool IgnoreEnvProxy = false;
  bool UseSystemCertPool = false;
  std::optional<common::ssl::CertKeyPair> LocalClientCertKeyPair;
  // Connect time-out of the step's client in seconds; reads and writes get three times as long.
  // Always 90 in the agent; tests shorten it.
  int64_t StepTimeoutSeconds = 90;

  // Runs the whole step for `item`; ends with recover(), which sends "done" on FinishedSignal.
  void process(common::utils::Value item);

  // Reads the item's transport options and builds this step's own client and TLS settings.
  void buildClient(const common::utils::Value& item);

  // Turns the item's `request` into the request to send. Writes `BucketKey` and the scratch entries
  // destination_ip, whitelist_dns_check_start_ts and whitelist_dns_check_done_ts into `item`. A request
  // and a failure may come together (the failure is reported in the request's result item, as for a
  // refused destination); no request means no result item.
  // Throws WorkItemFault for a wrong JSON type.
  common::utils::Result<std::optional<common::ssl::Request>> createRequest(
      common::utils::Value& item, CookieJar* jar, const std::shared_ptr<common::utils::Context>& ctx);

  // One exchange with the step's client; writes "ConnEnd" into the trace values.
  SendResult sendRequest(const std::shared_ptr<common::utils::Context>& ctx, const common::ssl::Request& req);

  // Builds the result item of the step and hands it to Batcher (nothing when meta or bucket_id is missing).
  void assembleItem(common::utils::Value& item, common::ssl::Request& req,
                    std::optional<common::ssl::Response> resp, const common::utils::Error& err,
                    CookieMap* cookies, std::string tlsVersionName, double requestTime, double responseTime,
                    const std::shared_ptr<common::utils::Context>& ctx);
  void assembleMultipartItem(common::utils::Value& item, common::ssl::Request& req,
                             std::optional<common::ssl::Response> resp, const common::utils::Error& err,
                             CookieMap* cookies, std::string tlsVersionName, double requestTime,
                             double responseTime, const std::shared_ptr<common::utils::Context>& ctx,
                             const FileErrorMap& fileErrors);
  void assembleItemHelper(common::utils::Value& item, common::ssl::Request& req,
                          std::optional<common::ssl::Response> resp, common::utils::Error err,
                          CookieMap* cookies, std::string tlsVersionName, double requestTime,
                          double responseTime, const std::shared_ptr<common::utils::Context>& ctx,
                          const FileErrorMap* fileErrors);

  // Closes every step: logs a fault (when `fault` is set), marks the worker finished and sends "done".
  void recover(const std::optional<std::string>& fault);

 private:
  // The whole step except the closing recover(); faults propagate out of it.
  void run(common::utils::Value item);
  // The result of a step that sent nothing: the request could not be built or its client certificate
  // could not be loaded.
  void reportUnsent(common::utils::Value& item, common::ssl::Request reported, const common::utils::Error& err,
                    const std::shared_ptr<common::utils::Context>& ctx);
  // The step's TLS settings: every version from TLS 1.0 to 1.3, the target's name, verification as the
  // item asks, and the client certificate (the item's own, else the agent's in remote mode). Fails only
  // when the item's certificate cannot be loaded.
  common::utils::Error configureTLS(const common::utils::Value& item, const common::ssl::Request& stepReq,
                                    bool verifySSL);
  // The exchange of `first` (a bound copy of the step's request), sent again once when the connection
  // could not be set up in time.
  SendResult sendWithConnectRetry(const std::shared_ptr<common::utils::Context>& ctx,
                                  const common::ssl::Request& stepReq, common::ssl::Request first);
  // While an https target refuses the handshake in a way an older version may pass, lowers the highest
  // offered version and tries again; `tlsVersionName` follows the last version tried.
  void stepDownTLS(const std::shared_ptr<common::utils::Context>& ctx, const common::ssl::Request& stepReq,
                   SendResult& sent, std::string& tlsVersionName);
};

}  // namespace ostrel
