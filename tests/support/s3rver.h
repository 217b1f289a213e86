#pragma once
// A real S3-compatible object store for tests: the s3rver npm package (installed into tools/ by the
// set-up script), run on 127.0.0.1 at a port it picks itself, with its data in a fresh temporary
// directory. It accepts unsigned requests and requests signed by the access key "S3RVER" (any secret).
//
//   testsupport::S3rver s3({"tessvale-file-cabinet-local"});   // answering when the constructor returns
//   s3.Put("tessvale-file-cabinet-local", "org-1/abc", "bytes");
//   setenv("AWS_ENDPOINT_URL_S3", s3.Endpoint().c_str(), 1);
//   size_t before = s3.Served("org-1/abc"); ... s3.WaitServed("org-1/abc", before + 1, 5s);
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

class S3rver {
 public:
  // Starts the server with `buckets` created. Throws std::runtime_error when it does not come up.
  explicit S3rver(const std::vector<std::string>& buckets);
  ~S3rver();  // stops the server by its PID and reaps it
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  // True when the s3rver package is installed (tools/setup.sh).
  static bool Installed();

  int Port() const { return port; }
  std::string Endpoint() const;  // "http://127.0.0.1:<port>"

  // Stores an object (unsigned PUT); true on success.
  bool Put(const std::string& bucket, const std::string& key, const std::string& data);
  // Stores `size` bytes produced chunk by chunk by `fill(offset, buf, len)` without holding them in memory.
  bool PutStream(const std::string& bucket, const std::string& key, uint64_t size,
                 const std::function<void(uint64_t offset, char* buf, size_t len)>& fill);

  // Successful requests for `key` that the server has logged so far (a PUT counts too: take a baseline
  // after storing).
  size_t Served(const std::string& key) const;
  // Waits until Served(key) reaches `n`, at most `limit`; the last count.
  size_t WaitServed(const std::string& key, size_t n, std::chrono::milliseconds limit) const;
  // Stores a marker object of its own and waits until the server has logged it. The server logs each
  // response as it ends, so every response that ended before this call is counted by Served afterwards:
  // a check that no further request came needs no grace period. True when the marker was logged.
  bool Settle();

 private:
  void stop();
  TempDir dir;
  std::string logPath;
  std::string firstBucket;
  int settles = 0;
  pid_t pid = -1;
  int port = 0;
};

}  // namespace testsupport
