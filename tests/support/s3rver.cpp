/*
 * Runs an s3rver child process and learns about it from its log file: the constructor spawns it
 * with stdout and stderr sent to the log, then polls that log for the line that gives the port.
 * Put and PutStream send HTTP requests to that port, while Served, WaitServed and Settle rely on
 * the response lines in the same log. The destructor and the constructor's time-out path share
 * stop to end the child.
 */
#include "support/s3rver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"

extern char** environ;

namespace testsupport {

namespace {

std::string s3rverBinary() { return std::string(OSTREL_SOURCE_DIR) + "/tools/node_modules/.bin/s3rver"; }

}  // namespace

bool S3rver::Installed() { return ::access(s3rverBinary().c_str(), X_OK) == 0; }

S3rver::S3rver(const std::vector<std::string>& buckets)
    : logPath(dir.File("s3rver.log")), firstBucket(buckets.empty() ? "" : buckets.front()) {
  std::filesystem::create_directory(dir.path() / "data");
  // Port 0 lets the system pick a free port, so servers running side by side do not collide; the
  // real number comes from the log below.
  std::vector<std::string> args = {s3rverBinary(), "-d", (dir.path() / "data").string(), "-a", "127.0.0.1", "-p",
                                   "0"};
  for (const auto& b : buckets) {
    args.push_back("--configure-bucket");
    args.push_back(b);
  }
  // posix_spawn wants a null-terminated array of mutable pointers. These point into the strings of
  // args, so args must not change between here and the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so this must follow the open of stdout. Both
  // streams then land in the log, and the failure message below can quote errors.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself. The pid is unspecified after a failure, so it
  // goes back to -1, which stop takes as nothing to end.
  if (rc != 0) {
    pid = -1;
    throw std::runtime_error("cannot start s3rver (run tools/setup.sh): " + std::string(strerror(rc)));
  }

  // It reports the port it bound; once that line is there it answers.
  const std::regex listening(R"(S3rver listening on 127\.0\.0\.1:(\d+))");
  bool up = Eventually([&] {
    std::smatch m;
    std::string log = ReadFile(logPath);
    if (!std::regex_search(log, m, listening)) return false;
    port = std::stoi(m[1]);
    return true;
  }, std::chrono::seconds(30), std::chrono::milliseconds(20));
  if (!up) {
    // No destructor runs when a constructor throws, so the child must be stopped here or it would
    // live on.
    std::string log = ReadFile(logPath);
    stop();
    throw std::runtime_error("s3rver did not start: " + log);
  }
}

S3rver::~S3rver() { stop(); }

void S3rver::stop() {
  // Makes a second call harmless, and keeps 0 and -1 away from kill, where they would signal a
  // whole group of processes.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it is reaped. After
  // five seconds without that, SIGKILL follows and the last wait may block.
  bool reaped = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(5),
                           std::chrono::milliseconds(20));
  if (!reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  pid = -1;
}

std::string S3rver::Endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }

bool S3rver::Put(const std::string& bucket, const std::string& key, const std::string& data) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Put("/" + bucket + "/" + key, data, "application/octet-stream");
  return res && res->status == 200;
}

bool S3rver::PutStream(const std::string& bucket, const std::string& key, uint64_t size,
                       const std::function<void(uint64_t, char*, size_t)>& fill) {
  httplib::Client client("127.0.0.1", port);
  client.set_write_timeout(120, 0);
  client.set_read_timeout(120, 0);
  auto res = client.Put(
      "/" + bucket + "/" + key, static_cast<size_t>(size),
      [&](size_t offset, size_t length, httplib::DataSink& sink) {
        // Each call sends at most 64 KiB, and httplib calls again with the next offset until size
        // is reached: 150000 bytes go out as 65536, 65536 and 18928.
        char buf[64 * 1024];
        size_t n = std::min(length, sizeof buf);
        fill(offset, buf, n);
        return sink.write(buf, n);
      },
      "application/octet-stream");
  return res && res->status == 200;
}

size_t S3rver::Served(const std::string& key) const {
  // Its log line per response ends with the path, the status, the time and the size: ".../<key> 200 ...".
  std::istringstream log(ReadFile(logPath));
  // The slash and the status fence the key in: for "abc", a line with "/abc 200 " counts, while
  // "/abcd 200 " and "/abc 404 " do not.
  const std::string needle = "/" + key + " 200 ";
  size_t n = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

size_t S3rver::WaitServed(const std::string& key, size_t n, std::chrono::milliseconds limit) const {
  size_t got = 0;
  // The predicate stores each count in got, so the caller gets the last one even after a time-out,
  // and it may exceed n.
  Eventually([&] { return (got = Served(key)) >= n; }, limit, std::chrono::milliseconds(20));
  return got;
}

bool S3rver::Settle() {
  // A fresh key per call is needed: a reused marker would already be in the log, and the wait
  // would end before the new response was logged.
  const std::string marker = "settle-marker-" + std::to_string(++settles);
  if (firstBucket.empty() || !Put(firstBucket, marker, "")) return false;
  return WaitServed(marker, 1, std::chrono::seconds(10)) == 1;
}

}  // namespace testsupport
