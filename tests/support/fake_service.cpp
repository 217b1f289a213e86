/*
 * Runs an HTTP server on a thread of its own and answers from scripted queues, settings and custom
 * routes. Each request is turned into a record, stored, and only then answered by the newest
 * matching custom route or else by the built-in ones. One mutex guards the records and scripts
 * shared by the test and the server threads; it is not recursive, so code holding it must not call
 * a member that locks it. One condition variable announces arrivals, the other ends stalled and
 * trickling bodies.
 */
#include "support/fake_service.h"

#include <zlib.h>

namespace testsupport {

namespace {

Reply jsonReply(int status, const nlohmann::json& body) { return Reply{status, body.dump()}; }

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// "Basic <base64(user:password)>" -> "user:password"; "" when malformed.
std::string basicCredentials(const std::string& header) {
  if (header.size() < 6 || strncasecmp(header.c_str(), "Basic ", 6) != 0) return "";
  std::string in = header.substr(6), out;
  // `bits` is the number of collected bits beyond one full byte, so -8 means none yet. Each
  // character adds 6, and a byte goes out once `bits` reaches 0. For "YTpi", "Y" (24) and "T" (19)
  // make 1555 with `bits` at 4, and 1555 >> 4 is 97, "a"; the next two characters give ":" and
  // "b".
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else break;  // "=" padding or the end
    val = (val << 6) | d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

std::string RecordedRequest::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

FakeService::FakeService() {
  // One handler takes every path, so routing happens in dispatch and routes can be added while the
  // server runs.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  // An idle keep-alive connection holds its server thread until the keep-alive time-out, and stop() waits
  // for it: keep idle connections only for a moment so that tearing down takes milliseconds, not seconds.
  // Zero would also close a fresh connection whose first request has not arrived yet (seen under load).
  server.set_keep_alive_timeout(1);
  // Binding happens here and not on the thread, so the port is known, and a failure can throw,
  // before there is a thread to join.
  port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("fake service: cannot bind 127.0.0.1");
  // Connections wait in the listen backlog until the loop runs, so the service is usable at once.
  thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "fake-service");
    server.listen_after_bind();
  });
  // stop() only acts on a running loop: wait (bounded) until it runs, so the destructor can always stop it.
  for (int n = 0; n < 5000 && !server.is_running(); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  // Must come before stop(): a stalled body holds its server thread until released, and the join
  // below would wait for it.
  ReleaseStalls();
  server.stop();
  if (thread.joinable()) thread.join();
}

std::string FakeService::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port); }

void FakeService::QueueFetchReply(Reply r) {
  std::lock_guard lock(mu);
  fetchReplies.push_back(std::move(r));
}

void FakeService::QueueWorkItems(const std::vector<nlohmann::json>& items) {
  nlohmann::json body = {{"data", {{"items", nlohmann::json(items)}}}};
  QueueFetchReply(jsonReply(200, body));
}

void FakeService::SetDefaultFetchReply(Reply r) {
  std::lock_guard lock(mu);
  defaultFetch = std::move(r);
}

void FakeService::QueueUploadReply(Reply r) {
  std::lock_guard lock(mu);
  uploadReplies.push_back(std::move(r));
}

std::vector<nlohmann::json> FakeService::UploadedItems() const {
  std::vector<nlohmann::json> items;
  // Requests returns a copy, so the parsing runs without the lock.
  for (const auto& rec : Requests("PUT", "/sdk/ostrel/")) {
    // With exceptions off, a malformed body parses to a discarded value, which is no array and is
    // skipped.
    auto parsed = nlohmann::json::parse(rec.body, nullptr, false);
    if (!parsed.is_array()) continue;
    for (auto& item : parsed) items.push_back(item);
  }
  return items;
}

void FakeService::SetTeams(nlohmann::json t) {
  std::lock_guard lock(mu);
  teams = std::move(t);
}

void FakeService::SetAccountReply(Reply r) {
  std::lock_guard lock(mu);
  accountReply = std::move(r);
}

void FakeService::SetCredentials(std::string e, std::string p, std::string token) {
  std::lock_guard lock(mu);
  email = std::move(e);
  password = std::move(p);
  signinToken = std::move(token);
}

void FakeService::SetFile(const std::string& teamId, const std::string& fileId, nlohmann::json details, int status) {
  std::lock_guard lock(mu);
  files[teamId + "/" + fileId] = jsonReply(status, details);
}

void FakeService::RequireToken(std::string token) {
  std::lock_guard lock(mu);
  requiredToken = std::move(token);
}

void FakeService::Handle(const std::string& method, const std::string& pathRegex, Handler handler) {
  std::lock_guard lock(mu);
  // Inserting at the front makes the latest route win when several match, which is how a test
  // replaces an earlier one.
  routes.insert(routes.begin(), Route{method, std::regex(pathRegex), std::move(handler)});
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard lock(mu);
  return records;
}

std::vector<RecordedRequest> FakeService::Requests(const std::string& method, const std::string& pathPrefix) const {
  std::vector<RecordedRequest> out;
  std::lock_guard lock(mu);
  for (const auto& r : records) {
    if ((method.empty() || r.method == method) && startsWith(r.path, pathPrefix)) out.push_back(r);
  }
  return out;
}

size_t FakeService::Count(const std::string& method, const std::string& pathPrefix) const {
  return Requests(method, pathPrefix).size();
}

bool FakeService::WaitForRequests(const std::string& method, const std::string& pathPrefix, size_t n,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu);
  // The predicate counts stored records, so requests that came before this call count too, unless
  // ClearRequests has dropped them.
  return arrived.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& r : records) {
      if ((method.empty() || r.method == method) && startsWith(r.path, pathPrefix)) ++count;
    }
    return count >= n;
  });
}

void FakeService::ClearRequests() {
  std::lock_guard lock(mu);
  records.clear();
}

// Locks `mu` itself, so builtIn has to call it before taking the lock.
bool FakeService::authorized(const RecordedRequest& rec) {
  std::lock_guard lock(mu);
  return requiredToken.empty() || rec.Header("Authorization") == "bearer " + requiredToken;
}

Reply FakeService::builtIn(const RecordedRequest& rec) {
  // Both patterns must match the whole path: "/sdk/ostrel/t1" is a work route, "/sdk/ostrel/t1/x"
  // is not.
  static const std::regex work("/sdk/ostrel/[^/]+");
  static const std::regex file("/remote/files/([^/]+)/([^/]+)");
  std::smatch m;

  // Sign-in comes before the token check because a client signing in has no token yet. Until an
  // email is set, every attempt gets 401.
  if (rec.method == "POST" && rec.path == "/signin/oauth/authorize") {
    std::lock_guard lock(mu);
    if (!email.empty() && basicCredentials(rec.Header("Authorization")) == email + ":" + password) {
      return jsonReply(200, {{"token", signinToken}});
    }
    return jsonReply(401, {{"error", "invalid credentials"}, {"token", nullptr}});
  }
  if (!authorized(rec)) return jsonReply(401, {{"error", "unauthorized"}});

  std::lock_guard lock(mu);
  if (std::regex_match(rec.path, work)) {
    if (rec.method == "GET") {
      // The default reply is not used up, so further fetches keep getting it until something is
      // queued.
      if (fetchReplies.empty()) return defaultFetch;
      Reply r = fetchReplies.front();
      fetchReplies.pop_front();
      return r;
    }
    if (rec.method == "PUT") {
      // A default Reply is status 200 with body "{}".
      if (uploadReplies.empty()) return Reply{};
      Reply r = uploadReplies.front();
      uploadReplies.pop_front();
      return r;
    }
  }
  if (rec.method == "GET" && rec.path == "/account") {
    if (accountReply) return *accountReply;
    return jsonReply(200, {{"data", {{"teams", teams}}}});
  }
  if (rec.method == "GET" && std::regex_match(rec.path, m, file)) {
    auto it = files.find(m[1].str() + "/" + m[2].str());
    if (it != files.end()) return it->second;
  }
  // Also reached by a known path with another method, such as POST on a work route.
  return jsonReply(404, {{"error", "not found"}});
}

void FakeService::dispatch(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  auto q = req.target.find('?');
  if (q != std::string::npos) rec.rawQuery = req.target.substr(q + 1);
  for (const auto& [k, v] : req.params) rec.params.emplace(k, v);
  rec.headers = req.headers;
  rec.body = req.body;
  // The header alone does not tell whether the body is still compressed, so the two gzip magic
  // bytes are checked as well. If inflating fails, the body is recorded as it came.
  if (rec.Header("Content-Encoding") == "gzip" && rec.body.size() >= 2 && static_cast<unsigned char>(rec.body[0]) == 0x1f &&
      static_cast<unsigned char>(rec.body[1]) == 0x8b) {
    if (auto plain = Gunzip(rec.body)) rec.body = *plain;
  }
  rec.at = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    // Recorded before any delay or stall, so a test can wait for a request whose answer is still
    // held back.
    records.push_back(rec);
  }
  arrived.notify_all();

  std::optional<Reply> reply;
  Handler custom;
  {
    std::lock_guard lock(mu);
    for (const auto& route : routes) {
      if ((route.method == "*" || route.method == rec.method) && std::regex_match(rec.path, route.path)) {
        // The handler is copied under the lock and called after it is released, so it may call
        // this object's locking members and a slow one does not block other requests.
        custom = route.handler;
        break;
      }
    }
  }
  reply = custom ? custom(rec) : builtIn(rec);

  if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
  res.status = reply->status;
  for (const auto& [k, v] : reply->headers) res.set_header(k.c_str(), v);
  // Trickling is tested first, so it wins over `stallAfter` when both are set.
  if (reply->trickleEvery.count() > 0) {
    // The provider runs after dispatch has returned, so it shares ownership of the body.
    auto body = std::make_shared<std::string>(std::move(reply->body));
    res.set_content_provider(body->size(), reply->contentType.c_str(),
                             [this, body, every = reply->trickleEvery](size_t offset, size_t, httplib::DataSink& sink) {
                               std::unique_lock lock(mu);
                               // The wait is both the pause and the way out: a time-out sends the
                               // next byte, a release returns false and closes the connection. At
                               // 50 ms, a 3-byte body goes out at about 50, 100 and 150 ms.
                               if (stallEnd.wait_for(lock, every, [this] { return stallsReleased; })) return false;
                               // Unlocked before writing, so a slow client does not hold up the
                               // whole service.
                               lock.unlock();
                               return sink.write(body->data() + offset, 1);
                             });
    return;
  }
  if (!reply->stallAfter) {
    res.set_content(reply->body, reply->contentType.c_str());
    return;
  }
  auto body = std::make_shared<std::string>(std::move(reply->body));
  // Clamped to the body size: a limit of 10 on a 4-byte body sends all 4 bytes and the reply
  // completes without stalling.
  size_t sendFirst = std::min(*reply->stallAfter, body->size());
  res.set_content_provider(body->size(), reply->contentType.c_str(),
                           [this, body, sendFirst](size_t offset, size_t, httplib::DataSink& sink) {
                             // With 10 bytes and a limit of 4, the first call sends bytes 0 to 3;
                             // the next comes with offset 4 and stalls below.
                             if (offset < sendFirst) return sink.write(body->data() + offset, sendFirst - offset);
                             std::unique_lock lock(mu);
                             ++stalled;
                             // Waiting gives up `mu`, so other requests go on and Stalled() can
                             // see the count raised above.
                             stallEnd.wait(lock, [this] { return stallsReleased; });
                             --stalled;
                             return false;  // closes the connection with the body unfinished
                           });
}

size_t FakeService::Stalled() const {
  std::lock_guard lock(mu);
  return stalled;
}

void FakeService::ReleaseStalls() {
  {
    std::lock_guard lock(mu);
    // Set under the lock so that a waiter between its check and its sleep cannot miss the wake-up.
    // It is never reset, so later stalls end at once.
    stallsReleased = true;
  }
  stallEnd.notify_all();
}

}  // namespace testsupport
