/*
 * Finds the local address the system would use towards a peer, and the directory the program was
 * started from. Each has an inner function that takes its inputs as arguments and returns an
 * error, and a wrapper that supplies the process's real values and turns failure into a fatal log
 * line. Paths are resolved as text, so links survive, except in the last fallback through
 * /proc/self/exe. The start directory is captured during static initialization, ahead of any
 * directory change by start-up code.
 */
#include "ostrel/startup/host_identity.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log/log.h"
#include "common/utils/unique_fd.h"
#include "common/utils/utils.h"

namespace ostrel {
namespace {

using common::utils::OtherError;

// Doubles the buffer when the path does not fit, from 4096 to at most 524288 bytes in eight tries.
// An empty result means unknown, which installDir reports for relative paths.
std::string currentDir() {
  std::vector<char> buf(4096);
  for (int i = 0; i < 8; ++i) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  return "";
}

// The working directory the process had when it started: relative executable paths are relative to it,
// even if start-up changes directory later.
const std::string startDir = currentDir();

// Lexical path cleaning: repeated separators, "." and ".." elements resolved without touching the
// file system (links stay as they are).
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The `<=` gives the text after the last slash its own pass, even when empty; `i` then moves
  // past the end and stops the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
    } else if (elem == "..") {
      // ".." removes the element before it: "/a/./b/../c" becomes "/a/c". With nothing to remove
      // it is dropped at the root ("/../a" is "/a") but kept in a relative path ("a/../../b" is
      // "../b").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  // A relative path that cancels out, such as "a/..", is the current directory.
  return out.empty() ? "." : out;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  return dir + "/" + name;
}

// Keeps the slash when cutting, so "/ostreld" gives "/" and not an empty path.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

// The regular-file test is needed because directories usually carry the execute permission too.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// argv[0] of this process as the kernel keeps it.
std::string processArgv0() {
  // Arguments in this file are separated by zero bytes, so reading up to the first one gives
  // argv[0]. If the file cannot be opened the result is empty, and installDir returns an error.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(in, argv0, '\0');
  return argv0;
}

}  // namespace

common::utils::Result<std::string> outboundIP(const std::string& host, int port) {
  std::string where = "dial udp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // Numeric-only lookup keeps DNS out of this: a host name fails at once instead of being queried.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0) {
    return {"", OtherError(where + ": " + common::utils::ResolverErrorText(rc))};
  }
  // Frees the address list on every return below, and must stay alive until connect has used
  // `res`.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  common::utils::UniqueFd fd(::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return {"", OtherError(where + ": socket: " + common::utils::ErrnoText(errno))};
  // Connecting a datagram socket sends nothing: the system only picks the route and the local address.
  if (::connect(fd.Get(), res->ai_addr, res->ai_addrlen) != 0) {
    return {"", OtherError(where + ": connect: " + common::utils::ErrnoText(errno))};
  }
  // Large enough for either address family; ss_family then tells which layout to read.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return {"", OtherError(where + ": getsockname: " + common::utils::ErrnoText(errno))};
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = local.ss_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
  if (::inet_ntop(local.ss_family, addr, text, sizeof text) == nullptr) {
    return {"", OtherError(where + ": " + common::utils::ErrnoText(errno))};
  }
  return {text, {}};
}

std::string GetOutboundIP() {
  auto [ip, err] = outboundIP("8.8.8.8", 80);
  if (err) common::log::Fatal(err.text);
  return ip;
}

// For "./bin/../ostreld" started in "/opt/t", the "./" goes, the join gives
// "/opt/t/bin/../ostreld", and dirOf returns "/opt/t". The startDir parameter hides the constant
// of the same name.
common::utils::Result<std::string> installDir(const std::string& argv0, const std::string& startDir,
                                              const std::string& pathEnv) {
  if (argv0.empty()) return {"", OtherError("executable path unknown")};
  if (argv0.find('/') != std::string::npos) {
    std::string path = argv0;
    if (path.front() != '/') {
      if (startDir.empty()) return {"", OtherError("start directory unknown")};
      while (path.starts_with("./")) path.erase(0, 2);
      path = joinPath(startDir, path);
    }
    return {dirOf(path), {}};
  }
  // Started by a bare name: the shell found it on PATH (an empty element means the current directory).
  size_t i = 0;
  while (i <= pathEnv.size()) {
    size_t j = pathEnv.find(':', i);
    if (j == std::string::npos) j = pathEnv.size();
    std::string dir = pathEnv.substr(i, j - i);
    if (dir.empty()) dir = ".";
    std::string candidate = joinPath(dir, argv0);
    // The candidate contains a slash, so the inner call takes the branch above and recursion stops
    // after one level; its PATH argument is not used.
    if (isExecutableFile(candidate)) return installDir(candidate.front() == '/' ? candidate : "./" + candidate, startDir, "");
    i = j + 1;
  }
  return {"", OtherError("exec: \"" + argv0 + "\": executable file not found in $PATH")};
}

std::string GetPath() {
  const char* pathEnv = std::getenv("PATH");
  // getenv returns null for an unset PATH, which must not reach a std::string.
  auto [dir, err] = installDir(processArgv0(), startDir, pathEnv ? pathEnv : "");
  if (!err) return dir;
  // Last resort: the kernel's record of the executable (links resolved).
  std::vector<char> buf(4096);
  // readlink adds no terminator, so the length comes from `n`. If this fails as well, the fatal
  // line carries the error of the argv[0] search.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n > 0) return dirOf(std::string(buf.data(), static_cast<size_t>(n)));
  common::log::Fatal(err.text);
}

}  // namespace ostrel
