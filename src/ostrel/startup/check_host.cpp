// The self-check's host checks: directories the agent writes, the diagnostic tools, listening ports.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/utils/unique_fd.h"
#include "common/utils/utils.h"
#include "ostrel/metrics/listen_address.h"
#include "ostrel/startup/self_check_rows.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using common::utils::ErrnoText;
using common::utils::UniqueFd;

// Creates and removes a file in `dir`; "" when that worked, otherwise why not.
std::string probeWrite(const fs::path& dir) {
  std::string name = (dir / ".ostrel-check-XXXXXX").string();
  UniqueFd fd(mkstemp(name.data()));
  if (!fd) return ErrnoText(errno);
  ::unlink(name.c_str());
  return "";
}


// Binds and listens on host:port as the agent's servers would (address reuse, no port sharing); ""
// when that worked, otherwise why not.
std::string tryListen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::string("cannot resolve \"") + host + "\": " + gai_strerror(rc);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  std::string why = "no address to listen on";
  // Every interface means both families: the IPv6 wildcard first (it takes IPv4 too), as the servers do.
  for (int family : {AF_INET6, AF_INET}) {
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family != family) continue;
      UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
      if (!fd) {
        why = ErrnoText(errno);
        continue;
      }
      int yes = 1;
      setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (::bind(fd.Get(), a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd.Get(), 1) == 0) return "";
      why = ErrnoText(errno);
    }
  }
  return why;
}

}  // namespace

CheckRow CheckWritableDir(const std::string& name, const std::string& dir) {
  CheckRow row{name, false, dir, ""};
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  if (ec) p = dir;
  // The agent creates a missing directory with its parents: the nearest existing ancestor must take it.
  fs::path existing = p;
  while (!fs::exists(existing, ec) && existing.has_parent_path() && existing != existing.parent_path()) {
    existing = existing.parent_path();
  }
  if (!fs::is_directory(existing, ec)) {
    row.value = dir + ": " + existing.string() + " is not a directory";
    row.advice = "point " + name + " at a directory (or remove the file " + existing.string() + ")";
    return row;
  }
  if (std::string why = probeWrite(existing); !why.empty()) {
    row.value = dir + ": cannot write in " + existing.string() + ": " + why;
    row.advice = "give the agent's user write access to " + existing.string() + ", or choose another " + name;
    return row;
  }
  row.ok = true;
  if (existing != p) row.value = dir + " (created at start, below " + existing.string() + ")";
  else row.value = dir + " (writable)";
  return row;
}

CheckRow CheckTool(const std::string& tool, const std::string& package, const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";  // an empty PATH entry means the current directory
    std::string candidate = dir + "/" + tool;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return {"tool " + tool, true, candidate, ""};
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {"tool " + tool, false, "not found on PATH",
          "install " + package + " (or put " + tool + " on the agent's PATH): test steps' network diagnostics use it"};
}

std::vector<CheckRow> CheckPortsFree(const std::vector<NamedAddress>& addresses) {
  std::vector<CheckRow> rows;
  for (const auto& [name, address] : addresses) {
    auto [parsed, bad] = ParseListenAddress(address);
    if (bad) {
      rows.push_back({name, false, address + ": " + bad.text, "give the address as host:port, e.g. 127.0.0.1:9464"});
      continue;
    }
    const int port = parsed.port;
    if (std::string why = tryListen(parsed.host, port); !why.empty()) {
      rows.push_back({name, false, address + ": " + why,
                      "stop what listens there (ss -ltnp 'sport = :" + std::to_string(port) +
                          "') or choose another port"});
      continue;
    }
    rows.push_back({name, true, address + " free", ""});
  }
  return rows;
}

}  // namespace ostrel
