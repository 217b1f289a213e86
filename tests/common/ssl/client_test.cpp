/*
 * Exercises the HTTP client of common::ssl over real sockets, against small in-process servers and
 * against nginx, nghttpd and OpenSSL. Client::Do takes a Request and returns a response together
 * with an error; the tests look at both, and at the request head the server received. Two kinds of
 * client are compared: the one from TestClient, which reports what the server sent without
 * following or unpacking it, and the service clients, which keep cookies, follow redirects within
 * their origin and unpack gzip. The TLS tests share one certificate set.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <future>

#include "ostrel/worker/raw_server.h"
#include "support/gzip.h"
#include "support/log_capture.h"
#include "support/ssl_test_env.h"

using namespace common::ssl;
using namespace std::chrono_literals;
using common::utils::ErrorKind;
using testsupport::SocketServer;

namespace {


// Answers every request with the reply set last and keeps the request heads it saw. A client may end an
// exchange before the server has written the whole reply, so the next reply can be set while one is sent.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> heads;  // guarded by mu
  std::string reply;               // guarded by mu
  // Declared last so that the mutex and strings exist before the first connection and outlive the
  // handler, which reaches them through this.
  SocketServer server{[this](int& fd, const std::atomic<bool>&) {
    std::string head = testsupport::ReadRequestHead(fd);
    std::string out;
    {
      std::lock_guard lock(mu);
      // The head is stored before the reply is written, so once a client has its reply, lastHead()
      // already shows that request.
      heads.push_back(head);
      out = reply;
    }
    // The write happens after the lock is released, so a slow client cannot block SetReply.
    testsupport::WriteAll(fd, out);
  }};
  void SetReply(std::string r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
  }
  std::string url(const std::string& path = "/") { return "http://127.0.0.1:" + std::to_string(server.port) + path; }
  std::string lastHead() {
    std::lock_guard lock(mu);
    return heads.empty() ? "" : heads.back();
  }
};

}  // namespace

TEST(HttpModel, CanonicalKeysAndHeaderHelpers) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-FOO-bar"), "X-Foo-Bar");
  // A space is not allowed in a header name, so the key is returned unchanged instead of being
  // capitalised.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  Headers h = {{"A", "1"}, {"b", "2"}, {"a", "3"}};
  EXPECT_EQ(HeaderValues(h, "a"), (std::vector<std::string>{"1", "3"}));
  // Setting replaces every entry whose name matches in any case, here both "A" and "a", and puts
  // the new one after the rest. That leaves "b" at the front.
  HeaderSet(h, "A", "9");
  EXPECT_EQ(HeaderValues(h, "a"), (std::vector<std::string>{"9"}));
  EXPECT_EQ(h.front().name, "b");
}

TEST(Client, GetFromNginxOverHttpAndHttps) {
  auto& cs = ssltest::TestCertSet();
  testsupport::NginxServer nginx(cs.dir, cs.certs);
  auto client = ssltest::TestClient();
  // Both schemes must give the same response. The https URL uses localhost because that name is
  // checked against the certificate.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(nginx.httpPort) + "/",
                                "https://localhost:" + std::to_string(nginx.httpsPort) + "/"}) {
    auto [resp, err] = client->Do(ssltest::Get(url));
    ASSERT_FALSE(err) << url << ": " << URLErrorText(err);
    EXPECT_EQ(resp.statusCode, 200);
    EXPECT_EQ(resp.status, "200 OK");
    EXPECT_EQ(resp.proto, "HTTP/1.1");
    EXPECT_EQ(resp.body, "hello\n");
    // Five letters and the newline.
    EXPECT_EQ(resp.contentLength, 6);
    EXPECT_EQ(HeaderGet(resp.headers, "Content-Type"), "text/html");
    EXPECT_EQ(resp.headers.front().name, "Server");
  }
}

TEST(Client, SendsPathHeadersAndBodyExactlyAsGiven) {
  Recorder rec;
  // The reply has a reason phrase of several words, a lower-case header name and a repeated
  // header, each of which a parser could shorten, keep unchanged or merge.
  rec.SetReply(
      "HTTP/1.1 201 Created Just Fine\r\nx-lower: a\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 2\r\n\r\nok");
  auto client = ssltest::TestClient();
  // Encoded and raw forms of the same characters stand side by side, so decoding or escaping
  // anything on the way would alter the request line.
  Request req = ssltest::Get(rec.url("/a%2Fb|c?x=1|2&y=%7C"));
  req.method = "POST";
  req.headers = {{"X-B", "1"}, {"x-a", "2"}, {"X-B", "3"}, {"X-Empty", ""}};
  req.body = std::make_shared<const std::string>("payload");
  auto [resp, err] = client->Do(req);
  ASSERT_FALSE(err) << URLErrorText(err);
  std::string head = rec.lastHead();
  EXPECT_EQ(head.rfind("POST /a%2Fb|c?x=1|2&y=%7C HTTP/1.1\r\n", 0), 0u) << head;
  // Order, case, duplicates and the empty value must reach the wire as listed; sorting or merging
  // the headers would break this one substring.
  EXPECT_NE(head.find("X-B: 1\r\nx-a: 2\r\nX-B: 3\r\nX-Empty:"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 7\r\n"), std::string::npos);
  // None of these was set on the request, so the client must not add them by itself.
  for (const char* absent : {"Accept:", "Content-Type:", "Expect:", "Transfer-Encoding:"}) {
    EXPECT_EQ(head.find(absent), std::string::npos) << absent << " in " << head;
  }
  EXPECT_EQ(resp.status, "201 Created Just Fine");
  EXPECT_EQ(HeaderValues(resp.headers, "Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // Response names are put into canonical form, whereas the request name "x-a" above was sent as
  // written.
  EXPECT_EQ(resp.headers.front().name, "X-Lower");

  // HEAD returns at once without a body; a method that is not a token never reaches the wire.
  req.method = "HEAD";
  // The server still answers with Content-Length: 2, so a client that waited for a body after HEAD
  // would misread the exchange.
  req.body = nullptr;
  auto head2 = client->Do(req);
  EXPECT_FALSE(head2.err) << URLErrorText(head2.err);
  EXPECT_EQ(rec.lastHead().rfind("HEAD ", 0), 0u);
  req.method = "GE T";
  auto bad = client->Do(req);
  EXPECT_EQ(bad.err.kind, ErrorKind::ClientProtocol);
  EXPECT_EQ(bad.err.text, "net/http: invalid method \"GE T\"");
}

TEST(Client, BodyKeptUpToLimitAndCounted) {
  Recorder rec;
  rec.SetReply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
  auto client = ssltest::TestClient();
  // A limit of 3 keeps four bytes, one more than the limit, so a caller can tell a body that is
  // too long from one that just fits. bodySize still counts all 10.
  auto [resp, err] = client->Do(ssltest::Get(rec.url()), DoOptions{3});
  ASSERT_FALSE(err);
  EXPECT_EQ(resp.body, "0123");
  EXPECT_EQ(resp.bodySize, 10);
}

TEST(Client, RedirectsOfTheTestClient) {
  Recorder rec;
  rec.SetReply("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved");
  auto client = ssltest::TestClient();
  auto [resp, err] = client->Do(ssltest::Get(rec.url()));
  // A redirect that is not followed comes back as an error of kind Other with no text, next to a
  // filled-in response. Callers have to look at the response too, since the error alone says
  // nothing.
  EXPECT_EQ(err.kind, ErrorKind::Other);
  EXPECT_EQ(err.text, "");
  EXPECT_EQ(resp.statusCode, 302);
  EXPECT_TRUE(resp.bodyClosed);
  // The server did send "moved", but the body of an unfollowed redirect is closed and not handed
  // over.
  EXPECT_EQ(resp.body, "");
  // A second connection would mean that the Location had been followed.
  EXPECT_EQ(rec.server.accepted.load(), 1);
  EXPECT_NE(rec.lastHead().find("Connection: close\r\n"), std::string::npos);
  Request head = ssltest::Get(rec.url());
  head.method = "HEAD";
  auto h = client->Do(head);
  EXPECT_EQ(h.err.kind, ErrorKind::Other);
  EXPECT_TRUE(h.value.bodyClosed);

  // Without a Location there is nothing to follow, so the 302 is an ordinary response with its
  // body and no error.
  rec.SetReply("HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\nmoved");
  auto noLoc = client->Do(ssltest::Get(rec.url()));
  EXPECT_FALSE(noLoc.err);
  EXPECT_EQ(noLoc.value.body, "moved");
}

TEST(Client, ServiceClientsKeepACookieJarAndFollowRedirects) {
  // Only /start redirects and sets the cookie; any other path answers 200. The requests therefore
  // arrive as /start, /landed, /api/work and /api/other, which is the order the indexes below rely
  // on.
  testsupport::RawServer service([](const testsupport::RawRequest& r) {
    if (r.requestLine.starts_with("GET /start ")) {
      return std::string("HTTP/1.1 302 Found\r\nLocation: /landed\r\nSet-Cookie: affinity=node-2; Path=/\r\n"
                         "Content-Length: 0\r\nConnection: close\r\n\r\n");
    }
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  auto client = BuildInsecureClient(5, true, true);
  // This single call makes two requests, the second to /landed, so three have arrived after the
  // next call.
  auto first = client->Do(ssltest::Get(service.URL("/start")));
  ASSERT_FALSE(first.err) << URLErrorText(first.err);
  EXPECT_EQ(first.value.statusCode, 200);
  auto later = client->Do(ssltest::Get(service.URL("/api/work")));
  ASSERT_FALSE(later.err);
  ASSERT_TRUE(service.WaitFor(3));
  auto seen = service.Requests();
  EXPECT_EQ(seen[1].requestLine, "GET /landed HTTP/1.1");
  EXPECT_EQ(seen[1].Header("Cookie"), "affinity=node-2");
  EXPECT_EQ(seen[2].Header("Cookie"), "affinity=node-2");
  // Each client has a jar of its own; the test client keeps none.
  auto other = BuildInsecureClient(5, true, true)->Do(ssltest::Get(service.URL("/api/other")));
  ASSERT_FALSE(other.err);
  ASSERT_TRUE(service.WaitFor(4));
  EXPECT_EQ(service.Requests()[3].Count("Cookie"), 0);
}

TEST(Client, ServiceClientsFollowRedirectsOnlyWithinTheirOrigin) {
  // Answers 200, so a redirect wrongly followed to this server would look like a success. That is
  // why its request list is checked at the end.
  testsupport::RawServer elsewhere([](const testsupport::RawRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  // Read by the handler on the server's side and changed between cases, so both hold mu. It is
  // declared before the server so that it outlives the handler.
  std::string location;
  std::mutex mu;
  testsupport::RawServer service([&](const testsupport::RawRequest& r) {
    std::lock_guard lock(mu);
    // The space after the path keeps /sdk/ostrel/t2 from matching, so a followed redirect ends in
    // the 200 below instead of looping. A 307 keeps the method and the body, so following it would
    // send the results again.
    if (r.requestLine.starts_with("PUT /sdk/ostrel/t "))
      return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  const std::string otherPort = std::to_string(elsewhere.port), ownPort = std::to_string(service.port);
  struct Case {
    std::string location;
    bool followed;
  };
  const Case cases[] = {
      {"/sdk/ostrel/t2", true},                                        // same origin, relative
      {"http://127.0.0.1:" + ownPort + "/sdk/ostrel/t2", true},        // same origin, absolute
      {"HTTP://127.0.0.1:" + ownPort + "/sdk/ostrel/t2", true},        // scheme case does not matter
      {"http://127.0.0.1:" + otherPort + "/sdk/ostrel/t", false},      // another port
      {"//127.0.0.1:" + otherPort + "/sdk/ostrel/t", false},           // another port, scheme-relative
      {"http://localhost:" + ownPort + "/sdk/ostrel/t", false},        // another host name
      {"https://127.0.0.1:" + ownPort + "/sdk/ostrel/t", false},       // another scheme
  };
  auto client = BuildInsecureClient(5, true, true);
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      location = c.location;
    }
    Request put = ssltest::Get(service.URL("/sdk/ostrel/t"));
    put.method = "PUT";
    put.body = std::make_shared<const std::string>("results");
    // A new capture for each case keeps the count of refusals at one per request.
    testsupport::LogCapture logs(nullptr);
    auto [resp, err] = client->Do(put);
    if (c.followed) {
      ASSERT_FALSE(err) << c.location << ": " << URLErrorText(err);
      EXPECT_EQ(resp.statusCode, 200) << c.location;
      EXPECT_EQ(logs.Count("[ERROR]"), 0u) << c.location;
    } else {
      EXPECT_TRUE(err) << c.location;
      // A refusal is an error of its own kind, so the caller does not mistake the 307 for a
      // finished request.
      EXPECT_EQ(err.kind, ErrorKind::Protocol) << c.location;
      EXPECT_EQ(logs.Count("[ERROR]", "Refused to follow the redirect of PUT"), 1u) << c.location << logs.All();
    }
  }
  EXPECT_TRUE(elsewhere.Requests().empty());  // nothing, least of all the token and the results, went there
  // The test client's own policy is untouched: it never follows.
  EXPECT_FALSE(ssltest::TestClient()->redirectsWithinOrigin);
}

TEST(Client, TransparentGzipOnlyWhenCompressing) {
  Recorder rec;
  std::string packed = testsupport::Gzip("unpacked body");
  // Content-Length is the size of the packed bytes, as it would be from a server that compresses.
  rec.SetReply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) +
               "\r\n\r\n" + packed);
  auto raw = ssltest::TestClient();
  auto a = raw->Do(ssltest::Get(rec.url()));
  ASSERT_FALSE(a.err);
  // This client did not ask for gzip, so it passes the packed bytes and their header through
  // untouched.
  EXPECT_EQ(a.value.body, packed);
  EXPECT_EQ(HeaderGet(a.value.headers, "Content-Encoding"), "gzip");
  EXPECT_EQ(rec.lastHead().find("Accept-Encoding"), std::string::npos);

  auto service = BuildInsecureClient(5, true, true);
  auto b = service->Do(ssltest::Get(rec.url()));
  ASSERT_FALSE(b.err);
  EXPECT_EQ(b.value.body, "unpacked body");
  // After unpacking, the encoding header and the length would describe bytes the caller never
  // sees, so the header is removed and the length becomes -1, meaning unknown.
  EXPECT_FALSE(HeaderHas(b.value.headers, "Content-Encoding"));
  EXPECT_EQ(b.value.contentLength, -1);
}

TEST(Client, HostOverrideDrivesHostHeaderAndCertificateName) {
  auto& cs = ssltest::TestCertSet();
  Recorder rec;
  rec.SetReply("HTTP/1.1 204 No Content\r\n\r\n");
  auto client = ssltest::TestClient();
  Request req = ssltest::Get(rec.url());
  // The connection still goes to the address in the URL; only the Host header, port included,
  // takes the override.
  req.host = "api.example.test:8080";
  ASSERT_FALSE(client->Do(req).err);
  EXPECT_NE(rec.lastHead().find("Host: api.example.test:8080\r\n"), std::string::npos) << rec.lastHead();

  testsupport::NginxServer nginx(cs.dir, cs.certs);
  std::string url = "https://127.0.0.1:" + std::to_string(nginx.httpsPort) + "/";
  Request ok = ssltest::Get(url);
  // The URL holds an IP address, yet the certificate is checked against this name, which it
  // covers.
  ok.host = "localhost";
  auto good = client->Do(ok);
  EXPECT_FALSE(good.err) << URLErrorText(good.err);
  EXPECT_EQ(good.value.remoteAddr, "127.0.0.1:" + std::to_string(nginx.httpsPort));
  Request wrong = ssltest::Get(url);
  wrong.host = "wrong.example.test";
  // Same address and certificate as before, so only the name check can fail.
  auto bad = client->Do(wrong);
  EXPECT_EQ(bad.err.kind, ErrorKind::CertHostname);
  EXPECT_NE(bad.err.text.find("not wrong.example.test"), std::string::npos) << bad.err.text;
}

TEST(Client, PinnedAddressesReplaceTheLookup) {
  Recorder rec;
  rec.SetReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto client = ssltest::TestClient();
  // Names under .invalid are reserved and do not resolve, so success shows that the pinned address
  // was used. The Host header keeps the name.
  Request req = ssltest::Get("http://pinned.invalid:" + std::to_string(rec.server.port) + "/");
  req.pinnedAddresses = {"127.0.0.1"};
  auto [resp, err] = client->Do(req);
  EXPECT_FALSE(err) << URLErrorText(err);
  EXPECT_NE(rec.lastHead().find("Host: pinned.invalid:"), std::string::npos);
}

TEST(Client, Http2OnlyWhenListed) {
  auto& cs = ssltest::TestCertSet();
  testsupport::NghttpdServer h2(cs.dir, cs.certs, false);
  std::string url = "https://localhost:" + std::to_string(h2.port) + "/";
  // Entries of the list are trimmed and compared without regard to case, so " H2 " counts as h2.
  auto yes = ssltest::TestClient(" H2 , http/1.1")->Do(ssltest::Get(url));
  ASSERT_FALSE(yes.err) << URLErrorText(yes.err);
  EXPECT_EQ(yes.value.proto, "HTTP/2.0");
  EXPECT_EQ(yes.value.status, "200 OK");
  EXPECT_EQ(yes.value.body, "hello h2\n");
  // nghttpd refuses a client that does not offer h2.
  for (const char* list : {"h2c", "", "http/1.1"}) {
    auto no = ssltest::TestClient(list)->Do(ssltest::Get(url));
    EXPECT_TRUE(no.err) << list;
  }
}

TEST(Client, H2cPriorKnowledge) {
  auto& cs = ssltest::TestCertSet();
  testsupport::NghttpdServer h2c(cs.dir, cs.certs, true);
  auto client = ssltest::TestClient();
  // Changes the client in place, so it has to come before Do. A plain http URL has no TLS
  // handshake in which to agree on HTTP/2, so the client speaks it from the first byte.
  BuildH2cTransport(*client, 5);
  auto [resp, err] = client->Do(ssltest::Get("http://127.0.0.1:" + std::to_string(h2c.port) + "/"));
  ASSERT_FALSE(err) << URLErrorText(err);
  EXPECT_EQ(resp.proto, "HTTP/2.0");
  EXPECT_EQ(resp.body, "hello h2\n");
}

TEST(Client, OldTlsVersionsNegotiable) {
  auto& cs = ssltest::TestCertSet();
  for (auto [flag, name] : {std::pair{"-tls1", "TLS v1.0"}, {"-tls1_1", "TLS v1.1"}, {"-tls1_2", "TLS v1.2"}}) {
    // Security level 0 lets the OpenSSL server accept TLS 1.0 and 1.1, which higher levels can
    // rule out.
    testsupport::OpenSSLServer server(cs.certs, {flag, "-cipher", "DEFAULT:@SECLEVEL=0"});
    auto client = ssltest::TestClient();
    auto req = ssltest::Get("https://localhost:" + std::to_string(server.port) + "/");
    auto [resp, err] = client->Do(req);
    ASSERT_FALSE(err) << flag << ": " << URLErrorText(err);
    EXPECT_EQ(GetTLSVersionName(resp.tlsVersion), name);
    // The version name is also left as a string in the values of the request's context, so the
    // request is kept in a variable to read it after Do.
    auto v = req.ctx->Values()->Get("TLSVersionUsed");
    ASSERT_TRUE(v);
    EXPECT_EQ(std::get<std::string>(*v), name);
  }
}

TEST(Client, ClientCertificateRequiredByServer) {
  auto& cs = ssltest::TestCertSet();
  // With a capital V, s_server demands a client certificate and ends the handshake when none is
  // given.
  testsupport::OpenSSLServer server(cs.certs, {"-Verify", "1"});
  std::string url = "https://localhost:" + std::to_string(server.port) + "/";
  auto client = ssltest::TestClient();
  auto without = client->Do(ssltest::Get(url));
  EXPECT_TRUE(without.err);
  // Set on the same client after a failed call, which shows that a certificate added later is used
  // for the next connection.
  client->tlsConfig->clientCertPem = cs.certs.client.certPem;
  client->tlsConfig->clientKeyPem = cs.certs.client.keyPem;
  auto with = client->Do(ssltest::Get(url));
  EXPECT_FALSE(with.err) << URLErrorText(with.err);
  EXPECT_EQ(with.value.statusCode, 200);
}

TEST(Client, CancellingTheStepAbortsTheExchange) {
  // Accepts the connection and never replies, so without the cancel the client would wait for up
  // to 10 seconds.
  SocketServer silent([](int&, const std::atomic<bool>& stopping) {
    testsupport::SleepUnlessStopping(10s, stopping);
  });
  auto client = ssltest::TestClient();
  auto req = ssltest::Get("http://127.0.0.1:" + std::to_string(silent.port) + "/");
  // A second handle on the context, so this thread can cancel while the other one is inside Do.
  auto ctx = req.ctx;
  auto fut = std::async(std::launch::async, [&] { return client->Do(req); });
  // Gives the exchange time to get under way, so that the cancel interrupts a waiting client.
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  ctx->Cancel();
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  // Far below the 10 seconds of the silent server, so passing means the wait was interrupted
  // rather than run out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  auto r = fut.get();
  EXPECT_EQ(r.err.kind, ErrorKind::Canceled);
  EXPECT_EQ(r.err.text, "context canceled");
  // Ends the handler's sleep early, so the test does not sit out the rest of it.
  silent.Stop();
}

TEST(Client, PooledServiceClientSharedAcrossThreads) {
  auto& cs = ssltest::TestCertSet();
  testsupport::NginxServer nginx(cs.dir, cs.certs);
  auto client = BuildTLSClient(5, true, true);
  std::string url = "https://localhost:" + std::to_string(nginx.httpsPort) + "/";
  std::vector<std::future<int>> futs;
  for (int t = 0; t < 4; t++) {
    // The threads share one client but build their own Request objects. Each returns its number of
    // good replies, and the main thread does the checking.
    futs.push_back(std::async(std::launch::async, [&] {
      int ok = 0;
      for (int i = 0; i < 10; i++) {
        Request r;
        r.url = url;
        auto [resp, err] = client->Do(r);
        if (!err && resp.body == "hello\n") ok++;
      }
      return ok;
    }));
  }
  for (auto& f : futs) EXPECT_EQ(f.get(), 10);
  // The insecure service client accepts what the verifying one refuses.
  testsupport::OpenSSLServer self(cs.certs, {}, &cs.certs.selfSigned);
  Request r;
  r.url = "https://127.0.0.1:" + std::to_string(self.port) + "/";
  // The verifying client refuses with a kind that names the cause, an unknown authority, and not
  // with a general TLS failure.
  EXPECT_EQ(client->Do(r).err.kind, ErrorKind::CertUnknownAuthority);
  EXPECT_FALSE(BuildInsecureClient(5, true, true)->Do(r).err);
}
