/*
 * Tests the disk cache that sits in front of object storage: filling it from a stream, reading it
 * back, pruning it by size and age, and choosing the bucket. Add pulls chunks from a source into a
 * temporary file that gets its final name, the digest, once the source has succeeded; Get then
 * finds it by that name. Failures of the source and of the filesystem are reported in separate
 * fields. Pruning deletes the oldest files until usage is at most 80 percent of the limit, either
 * by a direct call or on the store's background thread.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/file_store/file_store.h"
#include "ostrel/file_store/file_store_cache.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using common::utils::Error;
using namespace std::chrono_literals;

// 64 hex digits, so it passes as a digest and can serve directly as a file name.
const std::string kDigest(64, 'a');

// A directory that does not exist yields an empty list, as the error code is dropped. The names
// are sorted because directory iteration has no fixed order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file of `size` bytes that takes no disk space, last modified `age` ago.
void sparseFile(const std::string& path, int64_t size, std::chrono::seconds age) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Growing the file with ftruncate sets its length without writing data, which is what lets the
  // pruning tests use files of hundreds of megabytes.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  // Set last, since changing the length updates the modification time and would undo the chosen
  // age.
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// Builds a source that hands over its parts in order and then returns end. A default Error means
// success, so passing an error imitates a download that breaks after those bytes.
FileSource chunks(std::vector<std::string> parts, Error end = {}) {
  return [parts = std::move(parts), end](const ByteSink& sink) {
    for (const auto& p : parts) {
      if (!sink(p)) return common::utils::OtherError("sink refused");
    }
    return end;
  };
}

// Sets or clears REALM for one scope. The destructor clears the variable and does not restore an
// earlier value, so guards must not be nested.
class RealmGuard {
 public:
  explicit RealmGuard(const char* value) {
    if (value) ::setenv("REALM", value, 1);
    else ::unsetenv("REALM");
  }
  ~RealmGuard() { ::unsetenv("REALM"); }
};

TEST(CacheDigest, AcceptsOnlySha256Hex) {
  // Digests become file names, so besides wrong lengths the rejected keys include path characters
  // at the full length of 64, which a check of the length alone would let through.
  const std::pair<std::string, bool> cases[] = {
      {std::string(64, 'a'), true},
      {"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", true},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true},
      {"", false},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {"../../etc/x", false},
      {"../" + std::string(61, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(32, 'a') + "/" + std::string(31, 'a'), false},
  };
  for (const auto& [key, valid] : cases) EXPECT_EQ(IsValidDigest(key), valid) << key;
}

TEST(Cache, AddStreamsIntoAnOwnerOnlyFileAndGetReadsIt) {
  testsupport::TempDir tmp;
  Cache cache{tmp.path().string(), 1000, false};
  EXPECT_TRUE(cache.Get(kDigest).err);  // a miss

  // The empty chunk in the middle must not be taken for the end of the stream.
  CacheFill fill = cache.Add(kDigest, chunks({"hello ", "", "world"}));
  ASSERT_FALSE(fill.fetchErr) << fill.fetchErr.text;
  ASSERT_FALSE(fill.cacheErr) << fill.cacheErr.text;
  // The returned handle reads from the start of the file, although the file has just been written.
  auto [bytes, err] = fill.file.ReadAll();
  EXPECT_FALSE(err);
  EXPECT_EQ(bytes, "hello world");

  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{kDigest});  // no temporary file left behind
  struct stat st {};
  ASSERT_EQ(::stat(tmp.File(kDigest).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto [again, getErr] = cache.Get(kDigest);
  ASSERT_FALSE(getErr);
  EXPECT_EQ(again.ReadAll().value, "hello world");
}

TEST(Cache, EmptyObjectIsCached) {
  testsupport::TempDir tmp;
  Cache cache{tmp.path().string(), 1000, false};
  // A source that succeeds without sending a byte must still leave a file, or an empty object
  // would be fetched again each time.
  CacheFill fill = cache.Add(kDigest, chunks({}));
  ASSERT_FALSE(fill.fetchErr || fill.cacheErr);
  EXPECT_EQ(fill.file.ReadAll().value, "");
  EXPECT_FALSE(cache.Get(kDigest).err);
}

TEST(Cache, FailedFetchLeavesNothingBehind) {
  testsupport::TempDir tmp;
  Cache cache{tmp.path().string(), 1000, false};
  // Bytes first, then the connection breaks: the partial download must not become a cache file.
  CacheFill fill = cache.Add(kDigest, chunks({"partial"}, common::utils::OtherError("connection reset")));
  // The source's error arrives unchanged in fetchErr and cacheErr stays empty, so a caller can
  // tell a failed download from a failing disk.
  EXPECT_EQ(fill.fetchErr.text, "connection reset");
  EXPECT_FALSE(fill.cacheErr);
  EXPECT_FALSE(fill.file);
  EXPECT_TRUE(entries(tmp.path()).empty());
  EXPECT_TRUE(cache.Get(kDigest).err);
}

TEST(Cache, GetFailureText) {
  testsupport::TempDir tmp;
  Cache cache{tmp.path().string(), 1000, false};
  std::string path = tmp.File(kDigest);
  EXPECT_EQ(cache.Get(kDigest).err.text, "Could not retrieve file from cache: Could not open file : " + path +
                                             ", open " + path + ": no such file or directory");
}

TEST(Cache, MissingDirectoryIsCreatedOnlyOnRemoteAgentOrInDevelopment) {
  struct Case {
    bool remote;
    const char* realm;
    bool created;
  };
  // Either condition is enough: the remote flag, or REALM being exactly "local". With neither, an
  // unset REALM and "prod" behave alike.
  const Case cases[] = {{true, nullptr, true}, {false, "local", true}, {false, nullptr, false}, {false, "prod", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("remote=") + (c.remote ? "true" : "false") + " realm=" + (c.realm ? c.realm : "-"));
    RealmGuard realm(c.realm);
    testsupport::TempDir tmp;
    // Three levels are missing, so creation has to work through the parents as well.
    std::string dir = tmp.File("a/b/cache");
    Cache cache{dir, 1000, c.remote};
    CacheFill fill = cache.Add(kDigest, chunks({"x"}));
    if (c.created) {
      ASSERT_FALSE(fill.cacheErr) << fill.cacheErr.text;
      EXPECT_EQ(fill.file.ReadAll().value, "x");
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      // rfind with position 0 tests for a prefix; the rest of the message is left open.
      EXPECT_EQ(fill.cacheErr.text.rfind("Couldn't cache file to filesystem: Couldn't open cached file open " + dir, 0),
                0u)
          << fill.cacheErr.text;
      EXPECT_FALSE(fs::exists(dir));
    }
  }
}

TEST(Cache, FetchFailureDoesNotTouchAMissingDirectory) {
  testsupport::TempDir tmp;
  Cache cache{tmp.File("missing"), 1000, false};
  // This directory could not be opened and would not be created, so an empty cacheErr shows that
  // the source's failure is noticed before the cache touches the disk.
  CacheFill fill = cache.Add(kDigest, chunks({}, common::utils::OtherError("NoSuchKey")));
  EXPECT_EQ(fill.fetchErr.text, "NoSuchKey");
  EXPECT_FALSE(fill.cacheErr);
}

TEST(CachePrune, DeletesOldestFirstDownToEightyPercent) {
  struct Case {
    const char* what;
    std::vector<int64_t> sizes;  // oldest first
    int64_t maxUsage;
    size_t kept;  // the youngest files that remain
  };
  // The trigger is 80 percent of maxUsage, not maxUsage itself. In the first case 900 MB is under
  // the 1 GB limit but over 800 MB, so one file goes and 600 MB remain. In the fourth,
  // 1,500,000,100 bytes drop to 1,000,000,100 and then to 500,000,100, where pruning stops.
  const Case cases[] = {
      {"300+300+300 MB, 1 GB limit: only the oldest goes", {300'000'000, 300'000'000, 300'000'000}, 1'000'000'000, 2},
      {"exactly 80% stays", {400'000'000, 400'000'000}, 1'000'000'000, 2},
      {"one byte over 80% prunes the oldest", {400'000'000, 400'000'001}, 1'000'000'000, 1},
      {"far over the limit prunes until under", {500'000'000, 500'000'000, 500'000'000, 100}, 1'000'000'000, 2},
      {"a single file above the target goes too", {900'000'000}, 1'000'000'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir tmp;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      names.push_back(std::string(63, 'a') + std::to_string(i));
      // Ages run 1000, 990, 980 seconds and so on, which makes index 0 the oldest and leaves no
      // ties in the deletion order.
      sparseFile(tmp.File(names.back()), c.sizes[i], std::chrono::seconds(1000 - 10 * static_cast<int>(i)));
    }
    Cache{tmp.path().string(), c.maxUsage, false}.prune();
    // The digit at the end makes names sort in order of age, so the expected survivors are simply
    // the last entries of the list.
    std::vector<std::string> want(names.end() - static_cast<long>(c.kept), names.end());
    EXPECT_EQ(entries(tmp.path()), want);
  }
}

TEST(CachePrune, LeavesFillsInProgressAloneButClearsStaleOnes) {
  testsupport::TempDir tmp;
  const std::string active = "." + kDigest + ".part-0001";
  const std::string stale = "." + std::string(64, 'b') + ".part-0002";
  sparseFile(tmp.File(active), 900, std::chrono::seconds(1));
  sparseFile(tmp.File(stale), 900, std::chrono::hours(2));
  sparseFile(tmp.File(kDigest), 100, std::chrono::seconds(5));
  // The target is 800 bytes. Counting 900 + 100 = 1000, deleting the stale file leaves 100. Had
  // the active file been counted, 1000 would still remain after that and the finished file would
  // be deleted too.
  Cache{tmp.path().string(), 1000, false}.prune();
  // The stale leftover (900) is counted and deleted; the file being written is neither.
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{active, kDigest}));
}

TEST(PruneCache, RunsInTheBackgroundOnANamedThread) {
  testsupport::TempDir tmp;
  sparseFile(tmp.File("old"), 600'000'000, std::chrono::seconds(100));
  sparseFile(tmp.File("new"), 600'000'000, std::chrono::seconds(10));
  // Created after both files, so the first pass already sees 1.2 GB against a target of 800 MB and
  // removes "old". The argument 1 means one gigabyte of 10^9 bytes.
  auto store = NewDiskCachedS3Store(tmp.path().string(), 1, false, "https://example.invalid");
  EXPECT_EQ(store->cache.MaxUsage, 1'000'000'000);
  EXPECT_TRUE(testsupport::Eventually([&] { return !fs::exists(tmp.File("old")); }, 10s, 20ms));
  EXPECT_TRUE(fs::exists(tmp.File("new")));

  bool named = false;
  // Linux lists a process's threads here, and each comm file holds the thread's name followed by a
  // newline, hence the "\n" in the comparison.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    named = named || testsupport::ReadFile((task.path() / "comm").string()) == "ostrel-prune\n";
  }
  EXPECT_TRUE(named);

  // A file added later is found by a later pass (every 3 seconds).
  sparseFile(tmp.File("third"), 600'000'000, std::chrono::seconds(0));
  // With "third" added the total is 1.2 GB again, and "new" is now the oldest file.
  EXPECT_TRUE(testsupport::Eventually([&] { return !fs::exists(tmp.File("new")); }, 10s, 20ms));
  EXPECT_TRUE(fs::exists(tmp.File("third")));
}

TEST(DiskCachedS3Store, BucketFollowsTheApiBaseUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.tessvale.com", "tessvale-file-cabinet-prod"},
      {"https://api.staging.tessvale.com", "tessvale-file-cabinet-prod"},
      {"https://api.perf.tessvale.com", "tessvale-file-cabinet-perf"},
      {"https://api.qa.tessvale.com", "tessvale-file-cabinet-qa"},
      {"https://api.test.tessvale.com", "tessvale-file-cabinet-test"},
      {"https://api.tessvale.com/", "tessvale-file-cabinet-local"},  // exact strings only
      {"http://127.0.0.1:8080", "tessvale-file-cabinet-local"},
  };
  testsupport::TempDir tmp;
  for (const auto& [host, bucket] : cases) {
    // The bucket is fixed when the store is built. Staging shares the production bucket, and a URL
    // outside the list, even one that differs by a trailing slash, gets the local one.
    EXPECT_EQ(NewDiskCachedS3Store(tmp.path().string(), 1, true, host)->S3Bucket, bucket) << host;
  }
}

}  // namespace
}  // namespace ostrel
