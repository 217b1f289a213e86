#pragma once
// The agent's access to files stored with the service: File Cabinet details from the service API, file
// bytes from the disk cache or, on a miss, from object storage (filling the cache), and a background task
// that keeps the cache under its size limit.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/utils/error.h"
#include "common/utils/json.h"
#include "ostrel/file_store/file_store_cache.h"

namespace ostrel {

// A File Cabinet answer: the details object (with `location`, `sha256`, `filename`) and status 200, or
// no object, status 500 and the failure if there was one.
struct FileCabinetAnswer {
  std::optional<common::utils::Value> details;
  int status = 0;
  common::utils::Error err;
};

class DiskCachedS3Store {
 public:
  DiskCachedS3Store(std::string bucket, Cache cache) : S3Bucket(std::move(bucket)), cache(std::move(cache)) {}
  ~DiskCachedS3Store();  // stops and joins the pruning task
  DiskCachedS3Store(const DiskCachedS3Store&) = delete;
  DiskCachedS3Store& operator=(const DiskCachedS3Store&) = delete;

  // Asks the service for the details of file `uuid`: "<host>/remote/files/<teamId>/<uuid>" on a remote
  // agent, "<host>/internal/files/<region>/<uuid>" otherwise. Any thread.
  FileCabinetAnswer MakeFileCabinetRequest(const std::string& uuid, const std::string& teamId,
                                           const std::string& region, const std::string& host,
                                           bool isRemoteOstrel) const;

  // The bytes of the stored file with digest `hash` at storage location `path`, at the start of an open
  // file the caller owns. Served from the cache when present; otherwise fetched once (concurrent callers
  // for the same digest wait for that one download; different digests download in parallel). A digest
  // that is not 64 hexadecimal digits and fetch failures are errors. A cache that cannot be written ends
  // the agent with exit status 1. Any thread.
  common::utils::Result<FileReader> GetFile(const std::string& path, const std::string& hash, bool isRemoteOstrel);

  // The pruning loop: a pass now, then one every 3 seconds, until `stop` is requested.
  void PruneCache(std::stop_token stop);

  const std::string S3Bucket;
  const Cache cache;

 private:
  friend std::unique_ptr<DiskCachedS3Store> NewDiskCachedS3Store(const std::string&, int64_t, bool,
                                                                 const std::string&);
  std::mutex mu;
  std::set<std::string> filling;  // digests being downloaded; guarded by mu
  std::condition_variable filled;
  std::mutex pruneMu;
  std::condition_variable_any pruneWake;
  std::jthread pruner;  // last: stopped and joined before the members above go away
};

// A store for `CacheDir` limited to `CacheSize` gigabytes (10^9 bytes each), with the bucket chosen by
// `host` (the API base URL), and its pruning task started on a thread of its own.
std::unique_ptr<DiskCachedS3Store> NewDiskCachedS3Store(const std::string& CacheDir, int64_t CacheSize,
                                                        bool IsRemoteOstrel, const std::string& host);

// The agent's one store, made on first use from the first caller's arguments (every worker of the agent
// passes the same ones) and kept until the process ends. Any thread.
DiskCachedS3Store& FileStore(const std::string& CacheDir, int64_t CacheSize, bool IsRemoteOstrel,
                             const std::string& host);

}  // namespace ostrel
