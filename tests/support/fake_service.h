#pragma once
// A fake Tessvale service for tests: a cpp-httplib server on 127.0.0.1 at a free port, serving the
// exchanges the agent has with the service, from scripted replies, and recording every request.
//
//   testsupport::FakeService svc;                      // listening when the constructor returns
//   svc.QueueWorkItems({item1, item2});                // the next work fetch hands out two items
//   svc.QueueFetchReply({500, "<html>oops</html>"});   // the one after that fails
//   ... agent with api-host = svc.BaseUrl() ...
//   svc.WaitForRequests("GET", "/sdk/ostrel/", 3, 5s); // wait (bounded) until three fetches came
//   auto fetches = svc.Requests("GET", "/sdk/ostrel/");
//
// Built-in routes (each can be replaced with Handle):
//   GET  /sdk/ostrel/<team>                  work fetch: queued fetch replies in order, then the default
//                                            ({"data":{"items":[]}}, 200)
//   PUT  /sdk/ostrel/<team>                  result upload: queued upload replies, then 200 "{}"; the
//                                            recorded body is the gunzipped JSON array
//   GET  /account                            {"data":{"teams":[...]}} from SetTeams
//   POST /signin/oauth/authorize             Basic credentials from SetCredentials -> {"token":...};
//                                            wrong ones -> 401 {"error":"invalid credentials","token":null}
//   GET  /remote/files/<team>/<file>         the details set with SetFile, else 404 {"error":"not found"}
//   anything else                            404 {"error":"not found"}
// With RequireToken(t), every route but sign-in answers 401 {"error":"unauthorized"} unless the request
// carries "Authorization: bearer <t>".
//
// Replies may carry a delay (applied on the server thread before answering; keep it short, the
// destructor waits for running handlers) and any body, including malformed envelopes; they may also
// stall part-way (Reply::stallAfter). Bodies a hostile service would send are in hostile_replies.h.
// Idle keep-alive connections are closed after about 10 ms, so the destructor never waits on clients.
// All members are safe to call from any thread while the server runs.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/gzip.h"

namespace testsupport {

// One request as the fake service received it.
struct RecordedRequest {
  std::string method;
  std::string path;      // without the query
  std::string rawQuery;  // as sent, without "?" ("" when none)
  std::multimap<std::string, std::string> params;  // decoded query parameters
  httplib::Headers headers;  // names case-insensitive (httplib's map)
  // The body. httplib already inflates gzip request bodies (Content-Encoding stays in `headers`); a gzip
  // body it left alone is inflated here.
  std::string body;
  std::chrono::steady_clock::time_point at;  // arrival

  // First value of a header, "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
  // First value of a query parameter, "" when absent.
  std::string Param(const std::string& name) const;
};

// A scripted answer.
struct Reply {
  Reply() = default;
  Reply(int status, std::string body = "{}", std::string contentType = "application/json",
        std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : status(status), body(std::move(body)), contentType(std::move(contentType)), delay(delay) {}

  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
  httplib::Headers headers;  // extra header fields
  // A stalled exchange: the head announces the whole body, but only its first `stallAfter` bytes are
  // sent; then the connection stays open without another byte until the service is destroyed or
  // ReleaseStalls is called (the connection is then closed).
  std::optional<size_t> stallAfter;
  // A trickling exchange: the body goes out one byte per `trickleEvery` (zero: all at once), never
  // stalled for long; ReleaseStalls or the destructor ends it early by closing the connection.
  std::chrono::milliseconds trickleEvery{0};
};

class FakeService {
 public:
  // A custom route handler: gets the recorded request, returns the reply.
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int Port() const { return port; }
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"

  // --- Work fetch ---
  void QueueFetchReply(Reply r);
  // Queues {"data":{"items":[...]}} with status 200.
  void QueueWorkItems(const std::vector<nlohmann::json>& items);
  // What fetches get once the queue is empty.
  void SetDefaultFetchReply(Reply r);

  // --- Result upload ---
  void QueueUploadReply(Reply r);
  // Every result item uploaded so far, in arrival order (each upload body parsed as a JSON array).
  std::vector<nlohmann::json> UploadedItems() const;

  // --- Account, sign-in, File Cabinet ---
  // `teams`: a JSON array of {"id","name"}; answered as {"data":{"teams":teams}}.
  void SetTeams(nlohmann::json teams);
  // Replaces the whole /account reply.
  void SetAccountReply(Reply r);
  void SetCredentials(std::string email, std::string password, std::string token);
  // File details for GET /remote/files/<team>/<file>: `details` is the reply body (status `status`).
  void SetFile(const std::string& teamId, const std::string& fileId, nlohmann::json details, int status = 200);

  void RequireToken(std::string token);

  // --- Extension point ---
  // Adds or replaces a route: `method` ("GET", ...; "*" for any) and a full-match regex over the path.
  // Routes added later are tried first, before the built-ins.
  void Handle(const std::string& method, const std::string& pathRegex, Handler handler);

  // --- Records ---
  std::vector<RecordedRequest> Requests() const;
  // Requests of `method` ("" for any) whose path starts with `pathPrefix`.
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& pathPrefix) const;
  size_t Count(const std::string& method, const std::string& pathPrefix) const;
  // Waits until at least `n` matching requests have arrived, at most `timeout`; true when they did.
  bool WaitForRequests(const std::string& method, const std::string& pathPrefix, size_t n,
                       std::chrono::milliseconds timeout) const;
  void ClearRequests();

  // --- Stalled replies ---
  // Replies currently holding a connection stalled.
  size_t Stalled() const;
  // Ends every stall, now and for later replies.
  void ReleaseStalls();

 private:
  struct Route {
    std::string method;
    std::regex path;
    Handler handler;
  };
  void dispatch(const httplib::Request& req, httplib::Response& res);
  Reply builtIn(const RecordedRequest& rec);
  bool authorized(const RecordedRequest& rec);

  httplib::Server server;
  int port = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<RecordedRequest> records;  // guarded by mu
  std::vector<Route> routes;             // guarded by mu
  std::deque<Reply> fetchReplies;        // guarded by mu
  Reply defaultFetch{200, R"({"data":{"items":[]}})"};
  std::deque<Reply> uploadReplies;       // guarded by mu
  std::optional<Reply> accountReply;     // guarded by mu
  nlohmann::json teams = nlohmann::json::array();
  std::string email, password, signinToken;
  std::map<std::string, Reply> files;    // "<team>/<file>" -> reply; guarded by mu
  std::string requiredToken;             // guarded by mu
  size_t stalled = 0;                    // guarded by mu
  bool stallsReleased = false;           // guarded by mu
  std::condition_variable stallEnd;
};

}  // namespace testsupport
