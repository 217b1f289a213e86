/*
 * Holds the misbehaving or observing peers for HTTP client tests, each a handler run by a
 * SocketServer. The proxy handler reads one request head, records it, and then refuses, tunnels or
 * forwards, with relay copying the raw bytes afterwards. Heads are shared between handler threads
 * and the test under `mu`, and `cv` tells WaitFor of new ones. Handlers that wait for traffic poll
 * in 20 ms steps so that they notice `stopping` soon.
 */
#include "support/recording_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/loopback_listener.h"

namespace testsupport {

namespace {

// The port of "name:port" or "[v6]:port"; `fallback` when none is given.
int portOf(const std::string& authority, int fallback) {
  size_t colon = authority.rfind(':');
  // A "]" after the last colon means the colon is part of an IPv6 address: "[::1]" takes the
  // fallback, "[::1]:8443" gives 8443.
  if (colon == std::string::npos || authority.find(']', colon) != std::string::npos) return fallback;
  try {
    // stoi throws on an empty or non-numeric port, so "name:" ends in the fallback as well.
    return std::stoi(authority.substr(colon + 1));
  } catch (...) {
    return fallback;
  }
}

// Copies bytes both ways until one side has closed and what it sent is passed on, the proxy stops, or
// nothing moved for 10 s.
void relay(int a, int b, const std::atomic<bool>& stopping) {
  auto idleSince = std::chrono::steady_clock::now();
  while (!stopping && std::chrono::steady_clock::now() - idleSince < std::chrono::seconds(10)) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 20) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      // Hang-up and error count as readable, so that the read below reports the close and ends the
      // relay.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[16384];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      // Either side closing ends both directions; a half-closed connection is not kept going for
      // the other side's answer.
      if (n <= 0) return;
      WriteAll(i == 0 ? b : a, std::string(buf, static_cast<size_t>(n)));
      idleSince = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace

RecordingProxy::RecordingProxy(std::string refuseConnectStatus)
    : refuseStatus(std::move(refuseConnectStatus)),
      server([this](int& fd, const std::atomic<bool>& stopping) { handle(fd, stopping); }) {}

std::vector<std::string> RecordingProxy::Heads() {
  std::lock_guard lock(mu);
  return heads;
}

std::vector<std::string> RecordingProxy::RequestLines() {
  std::vector<std::string> lines;
  for (const auto& h : Heads()) lines.push_back(h.substr(0, h.find("\r\n")));
  return lines;
}

bool RecordingProxy::WaitFor(size_t n) {
  std::unique_lock lock(mu);
  // The predicate is tested before waiting, so heads that arrived before the call count and a
  // spurious wake-up does not.
  return cv.wait_for(lock, std::chrono::seconds(5), [&] { return heads.size() >= n; });
}

void RecordingProxy::handle(int& fd, const std::atomic<bool>& stopping) {
  std::string got = ReadRequestHead(fd);
  size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return;
  std::string head = got.substr(0, end);
  std::string rest = got.substr(end + 4);  // body bytes that came with the head
  {
    std::lock_guard lock(mu);
    // Recorded before anything is answered or forwarded, so a client that has its reply can
    // already find its request in Heads().
    heads.push_back(head);
  }
  cv.notify_all();

  std::string line = head.substr(0, head.find("\r\n"));
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);

  if (method == "CONNECT") {
    if (!refuseStatus.empty()) {
      std::string body = "refused by test proxy\n";
      WriteAll(fd, "HTTP/1.1 " + refuseStatus + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      return;
    }
    // The host part of the target is dropped; just its port matters, with 443 when it names none.
    const common::utils::UniqueFd upstream = ConnectLoopback(portOf(target, 443));
    const int up = upstream.Get();
    if (!upstream) {
      WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    // These bytes have already been taken off the client socket, so relay would not see them and
    // the tunnel would lose its start.
    if (!rest.empty()) WriteAll(up, rest);
    relay(fd, up, stopping);
    return;
  }

  // Absolute form: "GET http://name:port/path HTTP/1.1" goes upstream as "GET /path HTTP/1.1".
  size_t schemeEnd = target.find("://");
  if (schemeEnd == std::string::npos) {
    WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  size_t pathStart = target.find_first_of("/?", schemeEnd + 3);
  std::string authority = target.substr(schemeEnd + 3, pathStart == std::string::npos ? std::string::npos
                                                                                       : pathStart - schemeEnd - 3);
  std::string path = pathStart == std::string::npos ? "/" : target.substr(pathStart);
  if (path.front() == '?') path.insert(path.begin(), '/');
  const common::utils::UniqueFd upstream = ConnectLoopback(portOf(authority, 80));
  const int up = upstream.Get();
  if (!upstream) {
    WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // `line.substr(sp2)` starts with the space before the version, and the rest of the head starts
  // with its own CRLF. The blank line cut off above is put back before the body bytes. relay
  // carries what follows unread, so a later request on this connection is neither recorded nor
  // rewritten.
  WriteAll(up, method + " " + path + line.substr(sp2) + head.substr(line.size()) + "\r\n\r\n" + rest);
  relay(fd, up, stopping);
}

ProxyEnv::ProxyEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
  // Starting from a clean slate keeps the machine's own proxy settings out of the test. Those
  // values are not saved, so they stay gone afterwards.
  Clear();
  for (const auto& [k, v] : vars) setenv(k, v.c_str(), 1);
}

ProxyEnv::~ProxyEnv() { Clear(); }

void ProxyEnv::Clear() {
  for (const char* k : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                        "ALL_PROXY", "all_proxy"}) {
    unsetenv(k);
  }
}

TLSAlertPeer::TLSAlertPeer(unsigned char alert)
    : server([alert](int& fd, const std::atomic<bool>&) {
        (void)DrainFor(fd, std::chrono::milliseconds(50));  // the ClientHello
        // A TLS record: type alert (21), version 3.1, length 2, level fatal (2), description.
        const char record[] = {21, 3, 1, 0, 2, 2, static_cast<char>(alert)};
        // The explicit size is needed because the record holds a zero byte, at which a plain C
        // string would end after three of the seven bytes.
        WriteAll(fd, std::string(record, sizeof record));
        (void)DrainFor(fd, std::chrono::milliseconds(50));  // let the client read it before the close
      }) {}

TLSStallPeer::TLSStallPeer()
    : server([](int& fd, const std::atomic<bool>& stopping) {
        // Reads whatever comes and never answers; ends when the client closes or the peer stops.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stopping && std::chrono::steady_clock::now() < until) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 20) <= 0) continue;
          char buf[4096];
          // What arrives is thrown away, but it has to be read for the client's close to show up
          // as a read of 0.
          if (::read(fd, buf, sizeof buf) <= 0) return;
        }
      }) {}

}  // namespace testsupport
