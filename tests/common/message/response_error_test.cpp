/*
 * Checks how a failed request becomes an error object with a code, message and details, together
 * with a short kind such as "dns" or "timeout". Most tests build Error values by hand and compare
 * the exact texts; classify wraps the call that takes a request, and transformResponseError is
 * called directly where a test needs its own URL, a different source or a map of file failures.
 * The last test gets its failures from real connections, which shows that the hand-built errors
 * have the shape the client produces.
 */
#include "common/message/response_error.h"

#include <gtest/gtest.h>

#include "support/ssl_test_env.h"
#include "common/log/log.h"
#include "common/message/settings.h"
#include "common/utils/utils.h"

using common::message::transformResponseError;
using common::message::TransformResponseErrorWithRequest;
using common::utils::Error;
using common::utils::ErrorKind;
using common::utils::MakeError;
using common::utils::Value;
using namespace std::chrono_literals;

namespace {

// Shorter than 255 characters, so the messages show it whole.
const std::string kUrl = "https://api.example.org/v1/items?x=1";

Error netError(std::string op, std::string addr, std::string text, bool timeout, bool temporary) {
  Error e = MakeError(ErrorKind::Network, std::move(text));
  e.op = std::move(op);
  e.addr = std::move(addr);
  e.timeout = timeout;
  e.temporary = temporary;
  return e;
}

Error dnsError(std::string name) {
  // The text is built first, since the next line moves the name away.
  Error e = MakeError(ErrorKind::Dns, "lookup " + name + ": no such host");
  e.dnsName = std::move(name);
  return e;
}

// The default stamps are 30.4 seconds apart, which the timeout row shows as "30 seconds". The last
// argument, "ostrel", selects the wording of kHint; another source gets a different hint.
std::pair<Value, std::string> classify(const Error& e, double reqTs = 100, double respTs = 130.4) {
  common::ssl::Request req;
  req.url = kUrl;
  return TransformResponseErrorWithRequest(&req, e, "", "", reqTs, respTs, "ostrel");
}

const std::string kHint = "To turn off SSL verification for this test, change your test's Behaviors -> Validate SSL. "
                          "Learn more: " + common::message::WebBaseUrl() + "/support/kb/ssl-error.";

}  // namespace

TEST(ResponseError, Rows) {
  // The kind of the error does not settle the row by itself. A Network error splits by its flags
  // into timeout, temporary and plain network rows. Tls splits by text: a leading "tls: " is cut
  // off and the row is "ssl", "remote error: tls: " becomes a network row, and other text is shown
  // unchanged as "ssl". Other splits by text as well, as the header timeout and the missing
  // Location header show. The details column is a Value because file errors expect an array there.
  const struct {
    Error err;
    std::string kind, code, message;
    Value details;
  } cases[] = {
      {MakeError(ErrorKind::CertUnknownAuthority, "x509: certificate signed by unknown authority"), "ssl", "50001",
       "Error contacting host SSL: certificate signed by unknown authority", kHint},
      {MakeError(ErrorKind::CertHostname, "x509: certificate is valid for a, not b"), "ssl", "50001",
       "Error contacting host SSL: certificate is valid for a, not b", kHint},
      {netError("dial", "10.0.0.1:443", "dial tcp 10.0.0.1:443: i/o timeout", true, false), "timeout", "50000",
       "Timeout communicating with " + kUrl + " during dial operation after 30 seconds",
       "Error trying to dial 10.0.0.1:443: i/o timeout"},
      {netError("read", "10.0.0.1:443", "read tcp 10.0.0.2:5000->10.0.0.1:443: read: connection reset by peer", false,
                true),
       "error", "50000", "Unable to complete request to " + kUrl,
       "Temporary error connecting to " + kUrl + ": read: connection reset by peer"},
      {netError("dial", "127.0.0.1:1", "dial tcp 127.0.0.1:1: connect: connection refused", false, false), "network",
       "50000", "Error communicating with host: " + kUrl, "Network error: connect: connection refused"},
      {MakeError(ErrorKind::Url, "parse \"http://h/%zz\": invalid URL escape \"%zz\""), "url", "50000",
       "Error communicating with " + kUrl, "Error parsing url: invalid URL escape \"%zz\""},
      {MakeError(ErrorKind::Protocol, "malformed HTTP status code \"abc\""), "protocol", "50000",
       "Error communicating with " + kUrl, "Protocol error reading response: malformed HTTP status code \"abc\""},
      {dnsError("api.example.org"), "dns", "50000", "Error communicating with " + kUrl,
       "DNS error resolving host api.example.org: no such host"},
      {MakeError(ErrorKind::Host, "Host is not allowed: 10.0.0.1"), "url", "50000", "Error communicating with " + kUrl,
       "Host is not allowed: 10.0.0.1"},
      {MakeError(ErrorKind::Eof, "EOF"), "error", "50000",
       "Connection error with remote server: EOF when reading response from " + kUrl, "Error: EOF"},
      {MakeError(ErrorKind::UnexpectedEof, "unexpected EOF"), "error", "50000",
       "Connection error with remote server: EOF when reading response from " + kUrl, "Error: unexpected EOF"},
      {MakeError(ErrorKind::Other, "net/http: timeout awaiting response headers"), "protocol", "50005",
       "HTTP protocol error communicating with " + kUrl, "timeout awaiting response headers"},
      {MakeError(ErrorKind::ClientProtocol, "http: no Host in request URL"), "protocol", "50001",
       "HTTP protocol error communicating with " + kUrl, "no Host in request URL"},
      {MakeError(ErrorKind::Tls, "tls: failed to verify certificate: x509: certificate signed by unknown authority"),
       "ssl", "50001", "SSL protocol error communicating with " + kUrl,
       "failed to verify certificate: x509: certificate signed by unknown authority"},
      {MakeError(ErrorKind::Tls, "remote error: tls: handshake failure"), "network", "50000",
       "Error communicating with host: " + kUrl, "Network error: tls: handshake failure"},
      {MakeError(ErrorKind::Tls, "OpenSSL: odd failure"), "ssl", "50001", "SSL protocol error communicating with " + kUrl,
       "OpenSSL: odd failure"},
      {MakeError(ErrorKind::Other, "302 response missing Location header"), "error", "50005",
       "Location header not provided for " + kUrl, "response missing Location header"},
      {common::utils::MultipartError({{"a.txt", "gone"}}), "error", "50009",
       "Error retrieving files from file library, please refer to Response tab below for more details.",
       Value::array()},
      {MakeError(ErrorKind::Canceled, "context canceled"), "error", "50005", "Couldn't complete request to " + kUrl,
       "context canceled"},
  };
  for (const auto& c : cases) {
    auto [obj, kind] = classify(c.err);
    SCOPED_TRACE(c.err.text);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(obj["status"], "failed");
    // The stamp comes from the current clock, not from the 130.4 passed as the response time.
    EXPECT_GT(obj["timestamp"].get<double>(), 1.7e9);
    const Value& e = obj["error"];
    EXPECT_EQ(e["error_code"], c.code);
    EXPECT_EQ(e["message"], c.message);
    EXPECT_EQ(e["details"], c.details);
    EXPECT_EQ(e["more_info"], common::message::WebBaseUrl() + "/docs/errors");
    // The original URL was passed as an empty string, which leaves its key out.
    EXPECT_FALSE(e.contains("original_url"));
  }
}

TEST(ResponseError, NoFailureUrlShorteningAndTimes) {
  // With neither a request nor a failure the message is generic, names no URL and has no details,
  // but a given original URL is still recorded.
  auto [obj, kind] = TransformResponseErrorWithRequest(nullptr, Error{}, "http://orig", "", 1, 2, "ostrel");
  EXPECT_EQ(kind, "error");
  EXPECT_EQ(obj["error"]["message"], "Connection error with remote server");
  EXPECT_EQ(obj["error"]["error_code"], "50000");
  EXPECT_EQ(obj["error"]["original_url"], "http://orig");
  EXPECT_FALSE(obj["error"].contains("details"));

  const Error refused = netError("dial", "127.0.0.1:1", "dial tcp 127.0.0.1:1: connect: connection refused", false,
                                 false);
  for (size_t len : {255u, 300u}) {
    const std::string url = "http://h/" + std::string(len - 9, 'p');
    auto [o, k] = transformResponseError(refused, url, "", "", 1, 2, "ostrel", nullptr, nullptr);
    const std::string shown = len > 255 ? url.substr(0, 255) + "..." : url;
    EXPECT_EQ(o["error"]["message"], "Error communicating with host: " + shown);
  }

  // Elapsed seconds round half to even; a response stamp before the request's means now.
  const Error timeout = netError("read", "10.0.0.1:80", "read tcp 10.0.0.2:1->10.0.0.1:80: i/o timeout", true, false);
  // 2.5 and 3.5 are exact in binary, so they are true ties: one goes down to 2 and the other up to
  // 4. Rounding halves upward would give 3 for the first.
  const std::tuple<double, double, std::string> times[] = {{100, 130.4, "30"}, {100, 100, "0"}, {100, 102.5, "2"},
                                                           {100, 103.5, "4"}};
  for (const auto& [req, resp, want] : times) {
    auto [o, k] = classify(timeout, req, resp);
    EXPECT_EQ(o["error"]["message"],
              "Timeout communicating with " + kUrl + " during read operation after " + want + " seconds");
  }
  // The response stamp 0 lies before the request, so the time runs from five seconds ago until
  // now; rounding absorbs the short delay of the call itself.
  auto [late, k] = classify(timeout, common::utils::NowUnixSeconds() - 5, 0);
  EXPECT_EQ(late["error"]["message"], "Timeout communicating with " + kUrl + " during read operation after 5 seconds");

  // File errors with their map: one "name : failure" per entry; the other SSL hint for other sources.
  const std::map<std::string, std::string> files{{"a.txt", "not found"}, {"b.bin", "too big"}};
  // The lines come from the map argument, in key order. The same kind of error in Rows is given no
  // map and yields an empty array.
  auto [f, fk] = transformResponseError(common::utils::MultipartError(files), kUrl, "", "", 1, 1, "ostrel", &files,
                                        nullptr);
  EXPECT_EQ(f["error"]["details"], Value::array({"a.txt : not found", "b.bin : too big"}));
  // The source "api" gets the hint about bucket settings where "ostrel" gets the one about the
  // test's own settings.
  auto [s, sk] = transformResponseError(MakeError(ErrorKind::CertInvalid, "x509: certificate has expired"), kUrl, "",
                                        "", 1, 1, "api", nullptr, nullptr);
  const std::string& base = common::message::WebBaseUrl();
  EXPECT_EQ(s["error"]["details"], "To turn off SSL verification, change your bucket settings at: " + base +
                                       "/configure. Learn more: " + base + "/support/kb/ssl-error.");
}

// Failures produced by the real transport land on their rows.
TEST(ResponseError, RealTransportFailures) {
  auto client = ssltest::TestClient();
  // Returns the request next to the failure because the transform reads the URL from it.
  auto send = [&](const std::string& url) {
    common::ssl::Request req;
    req.url = url;
    auto [resp, err] = client->Do(req);
    return std::make_pair(req, err);
  };
  // The refusal depends on nothing listening on this port when the request goes out.
  const int closedPort = testsupport::FreePort();
  auto [r1, refused] = send("http://127.0.0.1:" + std::to_string(closedPort) + "/");
  auto [o1, k1] = TransformResponseErrorWithRequest(&r1, refused, "", "", 1, 1, "ostrel");
  EXPECT_EQ(k1, "network");
  EXPECT_EQ(o1["error"]["details"], "Network error: connect: connection refused");

  // The top-level domain "invalid" is reserved and never resolves, so the lookup fails on any
  // network.
  auto [r2, dns] = send("http://no-such-host.invalid/");
  auto [o2, k2] = TransformResponseErrorWithRequest(&r2, dns, "", "", 1, 1, "ostrel");
  EXPECT_EQ(k2, "dns");
  EXPECT_EQ(o2["error"]["details"], "DNS error resolving host no-such-host.invalid: no such host");

  auto& certs = ssltest::TestCertSet().certs;
  // The server presents a certificate that no authority known to the client has signed, so the
  // handshake fails during verification.
  testsupport::OpenSSLServer selfSigned(certs, {}, &certs.selfSigned);
  auto [r3, x509] = send("https://127.0.0.1:" + std::to_string(selfSigned.port) + "/");
  auto [o3, k3] = TransformResponseErrorWithRequest(&r3, x509, "", "", 1, 1, "ostrel");
  EXPECT_EQ(k3, "ssl");
  EXPECT_EQ(o3["error"]["message"], "Error contacting host SSL: certificate signed by unknown authority");
  EXPECT_EQ(o3["error"]["details"], kHint);

  // The handler sends no reply. The request has to be read before the connection ends: closing a
  // TCP socket with unread bytes resets it, and the client would then report a reset instead of
  // EOF.
  testsupport::SocketServer closer([](int& fd, const std::atomic<bool>&) { testsupport::DrainFor(fd, 100ms); });
  auto [r4, eof] = send("http://127.0.0.1:" + std::to_string(closer.port) + "/");
  auto [o4, k4] = TransformResponseErrorWithRequest(&r4, eof, "", "", 1, 1, "ostrel");
  EXPECT_EQ(k4, "error");
  EXPECT_EQ(o4["error"]["details"], "Error: EOF");
}
