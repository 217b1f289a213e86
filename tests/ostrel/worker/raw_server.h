#pragma once
// A loopback HTTP/1.1 server for worker tests that records every request exactly as its bytes arrived
// (request line, header lines in order and spelling, body) and answers with a scripted reply.
// Plain sockets on purpose: an HTTP library would normalise what the tests must see raw.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace testsupport {

struct RawRequest {
  std::string requestLine;                                  // "GET /a%2Fb HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::string Header(const std::string& name) const {  // first value, exact spelling
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "";
  }
  int Count(const std::string& name) const {
    int n = 0;
    for (const auto& h : headers) n += h.first == name;
    return n;
  }
};

class RawServer {
 public:
  // Builds the whole reply (status line, headers, body) for a request.
  using Reply = std::function<std::string(const RawRequest&)>;

  RawServer() : RawServer(Ok("hello", "")) {}
  explicit RawServer(Reply reply) : reply(std::move(reply)) {
    port = listener.Port();
    thread = std::thread([this] { loop(); });
  }
  // On another loopback address ("::1", "127.0.0.2") and, unless 0, a given port.
  RawServer(Reply reply, const std::string& address, int atPort)
      : reply(std::move(reply)), listener(address, atPort) {
    port = listener.Port();
    thread = std::thread([this] { loop(); });
  }
  ~RawServer() {
    listener.Shutdown();
    thread.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  static Reply Ok(std::string body, std::string extraHeaders = "") {
    return [body, extraHeaders](const RawRequest&) {
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
             "Connection: close\r\n\r\n" + body;
    };
  }

  std::string URL(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::vector<RawRequest> Requests() {
    std::lock_guard lock(mu);
    return requests;
  }
  // Waits up to 5 s for at least `n` requests.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return requests.size() >= n; });
  }

  int port = 0;

 private:
  void loop() {
    while (common::utils::UniqueFd c = listener.Accept()) serve(c.Get());
  }
  void serve(int c) {
    std::string data;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t headEnd = std::string::npos;
    size_t want = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos) {
        headEnd = data.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        RawRequest probe = parseHead(data.substr(0, headEnd));
        for (const auto& [name, value] : probe.headers) {
          std::string lowered;
          for (char ch : name) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (lowered == "content-length") want = std::stoul(value);
        }
      }
      if (data.size() >= headEnd + 4 + want) break;
    }
    if (headEnd == std::string::npos) return;
    RawRequest r = parseHead(data.substr(0, headEnd));
    r.body = data.substr(headEnd + 4, want);
    std::string out = reply(r);
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
    }
    cv.notify_all();
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  static RawRequest parseHead(const std::string& head) {
    RawRequest r;
    size_t pos = head.find("\r\n");
    r.requestLine = head.substr(0, pos);
    while (pos != std::string::npos && pos < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    return r;
  }

  Reply reply;
  LoopbackListener listener;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RawRequest> requests;  // guarded by mu
};

}  // namespace testsupport
