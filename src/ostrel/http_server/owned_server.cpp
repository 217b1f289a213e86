/*
 * Binding and serving are separate steps: Bind claims the address and records the port, and Serve
 * then runs the accept loop on the owned thread. Whether that thread is joinable is the state
 * Serve and Stop both test, so a second Serve or a Stop without a Serve does nothing. When binding
 * fails, ListenErrorText repeats the socket calls itself to recover the system's reason.
 */
#include "ostrel/http_server/owned_server.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>

#include "common/utils/thread_name.h"
#include "common/utils/unique_fd.h"
#include "common/utils/utils.h"

namespace ostrel {

OwnedServer::OwnedServer() : server(std::make_unique<httplib::Server>()) {}

OwnedServer::~OwnedServer() { Stop(); }

common::utils::Result<int> OwnedServer::Bind(const std::string& host, int wanted) {
  // Both library calls are reduced to one result, the bound port or a negative number: wanted 8080
  // gives 8080 or -1, wanted 0 gives the port picked.
  auto bind = [&](const std::string& h) {
    if (wanted != 0) return server->bind_to_port(h, wanted) ? wanted : -1;
    return server->bind_to_any_port(h);
  };
  int bound = host.empty() ? bind("::") : bind(host);
  if (bound < 0 && host.empty()) bound = bind("0.0.0.0");
  if (bound < 0) return {0, common::utils::OtherError(ListenErrorText(host, wanted))};
  port = bound;
  return {bound, {}};
}

void OwnedServer::Serve(std::string threadName, std::function<void(bool clean)> ended) {
  if (thread.joinable()) return;
  thread = std::jthread([this, threadName = std::move(threadName), ended = std::move(ended)] {
    common::utils::NameThisThread(threadName);
    const bool clean = server->listen_after_bind();
    // The callback runs on the serving thread, so it must not call Stop, which would make the
    // thread join itself.
    if (!stopping.load() && ended) ended(clean);
  });
  // A stop that came before the serving loop began would go unnoticed by it: wait (briefly) until it runs.
  for (int i = 0; i < 5000 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void OwnedServer::Stop() {
  if (!thread.joinable()) return;
  // Set before the server is told to stop, so the serving thread sees it when the loop returns and
  // skips the callback.
  stopping.store(true);
  server->stop();
  thread.join();
}

std::string ListenErrorText(const std::string& host, int port) {
  const std::string addr = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return "listen tcp " + addr + ": lookup " + host + ": " + common::utils::ResolverErrorText(rc);
  }
  // Frees the address list on return, so the loop may walk it through the raw pointer.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  std::string reason = "unknown failure";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    const common::utils::UniqueFd fd(socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!fd) {
      reason = "socket: " + common::utils::ErrnoText(errno);
      continue;
    }
    int yes = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      reason = "bind: " + common::utils::ErrnoText(errno);
    } else if (listen(fd.Get(), 1) != 0) {
      reason = "listen: " + common::utils::ErrnoText(errno);
    }
    // The first address that yields a socket settles the reason; later ones are tried only when
    // socket creation fails. If bind and listen both succeed here, the text stays "unknown
    // failure".
    break;
  }
  return "listen tcp " + addr + ": " + reason;
}

}  // namespace ostrel
