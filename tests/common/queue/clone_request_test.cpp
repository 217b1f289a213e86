/*
 * Checks what CloneRequest copies from a request and what it leaves out. Method, URL, host and
 * headers carry over, while the body follows rules that depend on its size and on the
 * Content-Length header. The function returns an optional, empty for a null request, and reports
 * problems through the log, so a LogCapture is set up before those calls.
 */
#include "common/queue/clone_request.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using common::ssl::Request;

TEST(CloneRequest, NullRequest) {
  testsupport::LogCapture logs;
  // A null request gives an empty optional and one log line, so callers have to test the result
  // before using it.
  EXPECT_FALSE(common::queue::CloneRequest(nullptr).has_value());
  EXPECT_EQ(logs.Count("[ERROR]", "Can't clone nil request"), 1u);
}

TEST(CloneRequest, BodyRules) {
  struct Case {
    const char* name;
    const char* body;  // nullptr: no body
    const char* contentLength;  // nullptr: no header
    bool clonedBody;
    bool errorLogged;
  };
  // The clone loses its body when there is none, or when it is empty and the header is absent or
  // 0. With "" and "12" the clone gets an empty body that is not null, since the header promises
  // more. With "" and "twelve" the same happens, plus an error line.
  const Case cases[] = {
      {"body of known length", "abc", nullptr, true, false},
      {"empty body, no header", "", nullptr, false, false},
      {"no body", nullptr, nullptr, false, false},
      {"empty body, header 0", "", "0", false, false},
      {"empty body, header says more", "", "12", true, false},
      {"header not a number, with body", "xyz", "twelve", true, false},
      {"header not a number, empty body", "", "twelve", true, true},
      {"header not a number, no body", nullptr, "1x", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    Request req;
    req.method = "PUT";
    req.url = "https://api.example.invalid/sdk/ostrel/team";
    // Differs from the host in the URL, so a clone that took its host from there would fail.
    req.host = "override.example.invalid";
    // "" makes a body object of zero bytes, while nullptr leaves the request without one; the
    // table treats them as different cases.
    if (c.body) req.body = std::make_shared<const std::string>(c.body);
    common::ssl::HeaderSet(req.headers, "Authorization", "bearer t");
    if (c.contentLength) common::ssl::HeaderSet(req.headers, "Content-Length", c.contentLength);

    auto clone = common::queue::CloneRequest(&req);
    ASSERT_TRUE(clone.has_value());
    EXPECT_EQ(clone->method, "PUT");
    EXPECT_EQ(clone->url, req.url);
    EXPECT_EQ(clone->host, req.host);
    EXPECT_EQ(common::ssl::HeaderGet(clone->headers, "Authorization"), "bearer t");
    EXPECT_EQ(clone->ctx, nullptr);
    if (c.clonedBody) {
      ASSERT_NE(clone->body, nullptr);
      EXPECT_EQ(*clone->body, c.body);
    } else {
      EXPECT_EQ(clone->body, nullptr);
    }
    // The source still holds its body, ready to be sent.
    if (c.body) {
      EXPECT_EQ(*req.body, c.body);
    }
    // A header value that is not a number is only consulted (and reported) when the body looks empty.
    EXPECT_EQ(logs.Count("[ERROR]", "Error parsing Content-Length header value when cloning request"),
              c.errorLogged ? 1u : 0u);
  }
}

TEST(CloneRequest, EscapedPathSurvives) {
  // Each pair is the source URL and the URL expected in the clone. %2F must not turn into a slash,
  // which would split a path segment, and a raw | must stay next to an encoded %7C. Only the empty
  // path changes, to "/".
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080/a%2Fb%7Cc/d|e?x=%41&y", "http://127.0.0.1:8080/a%2Fb%7Cc/d|e?x=%41&y"},
      {"https://h.example.invalid/%2F%2f/x?q", "https://h.example.invalid/%2F%2f/x?q"},
      {"https://h.example.invalid/%zz/%2F?q", "https://h.example.invalid/%zz/%2F?q"},  // does not parse: kept
      {"http://h.example.invalid", "http://h.example.invalid/"},                      // same request line
  };
  for (const auto& [url, want] : cases) {
    Request req;
    req.url = url;
    auto clone = common::queue::CloneRequest(&req);
    ASSERT_TRUE(clone.has_value());
    EXPECT_EQ(clone->url, want);
  }
  // A copy goes on the same request line and is reported with the same URL.
  Request kept;
  kept.url = "http://h.example.invalid/a|b";
  kept.absoluteForm = true;
  // Differs from url by the fragment, so a clone that filled it from url would fail the
  // comparison.
  kept.displayURL = "http://h.example.invalid/a|b#part";
  auto clone = common::queue::CloneRequest(&kept);
  ASSERT_TRUE(clone.has_value());
  EXPECT_TRUE(clone->absoluteForm);
  EXPECT_EQ(clone->displayURL, kept.displayURL);
}

}  // namespace
