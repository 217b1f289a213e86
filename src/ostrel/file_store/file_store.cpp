/*
 * Returns stored files by digest, downloading each missing one into the disk cache first. GetFile
 * tries the cache, then registers the digest in `filling` and streams the object through
 * Cache::Add, while other callers for that digest sleep on `filled`. `mu` guards that set but is
 * not held during the download. A background thread, started by NewDiskCachedS3Store and joined by
 * the destructor, prunes the same cache directory without taking `mu`.
 */
#include "ostrel/file_store/file_store.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>

#include "common/log/log.h"
#include "ostrel/file_store/file_store_buckets.h"
#include "ostrel/file_store/file_store_s3.h"

namespace ostrel {

namespace {

constexpr auto kPruneInterval = std::chrono::seconds(3);
constexpr int64_t kBytesPerGigabyte = 1000 * 1000 * 1000;

// An unusable cache directory leaves the agent unable to run any file test: stop it.
[[noreturn]] void cacheWriteFailed(const Cache& cache, const common::utils::Error& err) {
  // The _exit below runs no static destructors, so the process ends without joining the pruning
  // thread or waiting for other workers.
  common::log::Error(err);
  common::log::Errorf("Accessing/Creating file cache at directory %s failed ", cache.dir);
  ::_exit(1);
}

}  // namespace

DiskCachedS3Store::~DiskCachedS3Store() {
  if (pruner.joinable()) {
    // The stop request also wakes the timed wait in PruneCache, so the join waits for a running
    // pass at most, not for the rest of the interval.
    pruner.request_stop();
    pruner.join();
  }
}

common::utils::Result<FileReader> DiskCachedS3Store::GetFile(const std::string& path, const std::string& hash,
                                                             bool isRemoteOstrel) {
  if (!IsValidDigest(hash)) {
    auto err = common::utils::OtherError("invalid file digest \"" + hash + "\": want 64 hexadecimal digits");
    common::log::Error(err);
    return {FileReader(), err};
  }
  // This look needs no lock, because files appear under their digest by rename. A failed open of
  // whatever cause counts as a miss.
  if (auto [file, err] = cache.Get(hash); !err) {
    common::log::Info("Retrieved file from cache");
    return {std::move(file), {}};
  }

  // One download per digest: whoever finds neither the file nor a fill in progress becomes the filler;
  // the others wait for it and then open the cached file.
  {
    std::unique_lock lock(mu);
    filled.wait(lock, [&] { return !filling.contains(hash); });
    // Another thread may have finished the fill since the first look, so look again before
    // downloading. After a failed fill the woken waiters find nothing here, and one of them
    // becomes the next filler.
    if (auto [file, err] = cache.Get(hash); !err) {
      common::log::Info("Retrieved file from cache");
      return {std::move(file), {}};
    }
    filling.insert(hash);
  }
  // Runs on every way out, exceptions included; a digest left in `filling` would block its waiters
  // forever. It wakes all waiters because threads waiting for different digests share one
  // condition variable.
  struct FillDone {
    DiskCachedS3Store& store;
    const std::string& hash;
    ~FillDone() {
      {
        std::lock_guard lock(store.mu);
        store.filling.erase(hash);
      }
      store.filled.notify_all();
    }
  } done{*this, hash};

  common::log::Infof("Getting data from %s", path);
  CacheFill fill = cache.Add(hash, [&](const ByteSink& sink) { return getFileFromS3(S3Bucket, path, isRemoteOstrel, sink); });
  if (fill.cacheErr) cacheWriteFailed(cache, fill.cacheErr);
  if (fill.fetchErr) {
    common::log::Error(fill.fetchErr);
    return {FileReader(), fill.fetchErr};
  }
  common::log::Info("Retrieved file from cache");
  return {std::move(fill.file), {}};
}

void DiskCachedS3Store::PruneCache(std::stop_token stop) {
  while (!stop.stop_requested()) {
    cache.prune();
    std::unique_lock lock(pruneMu);
    // The predicate is constantly false, so a spurious wake-up does not cut the interval short.
    pruneWake.wait_for(lock, stop, kPruneInterval, [] { return false; });
  }
}

std::unique_ptr<DiskCachedS3Store> NewDiskCachedS3Store(const std::string& CacheDir, int64_t CacheSize,
                                                        bool IsRemoteOstrel, const std::string& host) {
  auto store = std::make_unique<DiskCachedS3Store>(
      bucketForApiHost(host), Cache{CacheDir, CacheSize * kBytesPerGigabyte, IsRemoteOstrel});
  // Started once the store has its final heap address, since the thread keeps a raw pointer to it.
  store->pruner = std::jthread([s = store.get()](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "ostrel-prune");
    s->PruneCache(stop);
  });
  return store;
}

DiskCachedS3Store& FileStore(const std::string& CacheDir, int64_t CacheSize, bool IsRemoteOstrel,
                             const std::string& host) {
  // Built once by whichever worker comes first; destroyed at the orderly end of the process.
  static std::unique_ptr<DiskCachedS3Store> store = NewDiskCachedS3Store(CacheDir, CacheSize, IsRemoteOstrel, host);
  return *store;
}

}  // namespace ostrel
