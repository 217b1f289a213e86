/*
 * Checks how TransformRequest turns an HTTP request into a JSON-like Value holding URL pieces,
 * headers, body text, form fields and a list of files. One call form takes the body from the
 * request itself, the other from a separate stream, which lets a test make reading fail.
 * makeRequest builds the request, and transform fixes the remaining arguments so that the body
 * tests vary just the content type and the bytes. The multipart tests also cover the display body,
 * a rebuilt text in which file contents are replaced by a notice.
 */
#include "common/message/request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "common/log/log.h"
#include "support/log_capture.h"

using common::message::MaxBytes;
using common::message::TransformRequest;
using common::utils::Value;

namespace {

using testsupport::LogCapture;

// Owned here for the whole run; transform borrows the raw pointer as its default worker.
const auto kWorker = cabinet::NewFileWorker("ostrel", "");

// An absent body differs from an empty one: nullopt leaves req.body null and the result has no
// body or form keys, while an empty string gives an empty "body" along with empty "form" and
// "files".
common::ssl::Request makeRequest(std::string url, std::string contentType, std::optional<std::string> body) {
  common::ssl::Request req;
  req.method = "POST";
  req.url = std::move(url);
  if (!contentType.empty()) req.headers.push_back({"Content-Type", contentType});
  if (body) req.body = std::make_shared<const std::string>(std::move(*body));
  return req;
}

Value transform(const std::string& contentType, std::string body, const cabinet::FileWorker* worker = kWorker.get()) {
  auto req = makeRequest("http://example.org/up", contentType, std::move(body));
  return TransformRequest(req, "", "", 1.5, "bucket", "org", worker);
}

// A body stream that fails after handing out its bytes.
class FailingBody : public cabinet::ReadCloser {
 public:
  // Suits short data only: the first Read hands out what fits into the caller's buffer and the
  // next one fails, so bytes beyond that buffer would be lost.
  explicit FailingBody(std::string data) : data(std::move(data)) {}
  cabinet::ReadResult Read(char* buf, size_t len) override {
    cabinet::ReadResult r;
    if (done) {
      r.err = common::utils::OtherError("read tcp: connection reset by peer");
      return r;
    }
    r.n = std::min(len, data.size());
    std::memcpy(buf, data.data(), r.n);
    done = true;
    return r;
  }
  common::utils::Error Close() override { return {}; }

 private:
  std::string data;
  bool done = false;
};

const std::string kMultipartType = "multipart/form-data; boundary=XB";

}  // namespace

TEST(TransformRequest, UrlParts) {
  struct Case {
    std::string url;
    std::string host;
    std::optional<double> port;
  };
  // No default port is filled in from the scheme: both a URL without a port and one with a bare
  // colon leave the "port" key out.
  const Case cases[] = {
      {"https://example.org:8443/a%20b/c?x=1&x=2&y=3;z&w=%zz#sec%20one", "example.org", 8443},
      {"http://example.org/", "example.org", std::nullopt},
      {"http://example.org:/", "example.org", std::nullopt},
      {"http://[::1]:8080/", "[", std::nullopt},
  };
  for (const auto& c : cases) {
    auto req = makeRequest(c.url, "", std::nullopt);
    Value m = TransformRequest(req, "example.org:8443", "10.0.0.5:8443", 12.25, "b", "o", nullptr);
    EXPECT_EQ(m["url"], c.url);
    EXPECT_EQ(m["host"], c.host) << c.url;
    if (c.port) {
      EXPECT_EQ(m["port"], *c.port) << c.url;
    } else {
      EXPECT_FALSE(m.contains("port")) << c.url;
    }
    EXPECT_FALSE(m.contains("body"));  // no body stream: no body keys
    EXPECT_FALSE(m.contains("form"));
    EXPECT_EQ(m["timestamp"], 12.25);
    EXPECT_EQ(m["dns_host"], "example.org:8443");
    EXPECT_EQ(m["destination_ip"], "10.0.0.5:8443");
    EXPECT_TRUE(m["tessvale_host"].is_string());
  }
  // The path and fragment are percent-decoded, "a%20b" becoming "a b", while "url" above keeps its
  // escapes. Empty address arguments leave their keys out instead of storing empty strings.
  auto req = makeRequest(cases[0].url, "", std::nullopt);
  Value m = TransformRequest(req, "", "", 0, "b", "o", nullptr);
  EXPECT_EQ(m["path"], "/a b/c");
  EXPECT_EQ(m["fragment"], "sec one");
  EXPECT_EQ(m["scheme"], "https");
  // ";" pieces and bad escapes are dropped, the rest kept in order.
  EXPECT_EQ(m["params"], (Value{{"x", {"1", "2"}}}));
  EXPECT_FALSE(m.contains("destination_ip"));
  EXPECT_FALSE(m.contains("dns_host"));
}

TEST(TransformRequest, HostValueReplacesHostHeader) {
  // Runs once with a Host header already present and once without; both must end with exactly one
  // value, so the override replaces the old header and is not appended to it.
  for (const auto& existing : {std::optional<std::string>("other.example"), std::optional<std::string>()}) {
    auto req = makeRequest("http://10.0.0.1:81/", "", std::nullopt);
    req.host = "api.example";
    if (existing) req.headers.push_back({"Host", *existing});
    req.headers.push_back({"X-Real-Ip", "192.0.2.9"});
    Value m = TransformRequest(req, "", "", 0, "b", "o", nullptr);
    EXPECT_EQ(m["headers"]["Host"], Value::array({"api.example"}));
    EXPECT_EQ(m["source_ip"], "192.0.2.9");
  }
  // Without an override the URL's host is the Host value.
  auto req = makeRequest("http://10.0.0.1:81/", "", std::nullopt);
  Value m = TransformRequest(req, "", "", 0, "b", "o", nullptr);
  EXPECT_EQ(m["headers"]["Host"], Value::array({"10.0.0.1:81"}));
  EXPECT_FALSE(m.contains("source_ip"));
}

TEST(TransformRequest, PlainBodyLimit) {
  // The limit itself is already too much: MaxBytes - 1 bytes are kept whole and MaxBytes bytes are
  // dropped whole, never shortened. A non-form body still gets an empty "form" object and "files"
  // array.
  const struct {
    size_t size;
    bool cut;
  } cases[] = {{0, false}, {100, false}, {MaxBytes - 1, false}, {MaxBytes, true}, {3 * MaxBytes, true}};
  for (const auto& c : cases) {
    Value m = transform("application/json", std::string(c.size, 'j'));
    EXPECT_EQ(m.value("body_removed", false), c.cut) << c.size;
    EXPECT_EQ(m["body"].get<std::string>().size(), c.cut ? 0 : c.size) << c.size;
    EXPECT_EQ(m["form"], Value::object());
    EXPECT_EQ(m["files"], Value::array());
    if (c.cut) {
      EXPECT_EQ(m["body_error"], "Maximum body size of 1MB reached");
    }
  }
}

TEST(TransformRequest, UrlencodedForm) {
  // The repeated key collects its values in order, "1" then "3", and "x+y%21" decodes to "x y!".
  // The pieces "bad=%z" and "semi=1;2" are missing from the form but stay in "body", which is the
  // text as it was sent.
  Value m = transform("application/x-www-form-urlencoded; charset=utf-8", "a=1&b=2&a=3&c=x+y%21&bad=%z&semi=1;2");
  EXPECT_EQ(m["form"], (Value{{"a", {"1", "3"}}, {"b", {"2"}}, {"c", {"x y!"}}}));
  EXPECT_EQ(m["body"], "a=1&b=2&a=3&c=x+y%21&bad=%z&semi=1;2");
  // A form over the limit is dropped like any body.
  m = transform("application/x-www-form-urlencoded", "a=" + std::string(MaxBytes, 'x'));
  EXPECT_EQ(m["form"], Value::object());
  EXPECT_EQ(m["body"], "");
}

// The same kind of failure leaves different results: a plain body loses the bytes already read,
// and no error text is set, while a form body keeps them and its "form" becomes null rather than
// an empty object.
TEST(TransformRequest, ReadFailures) {
  auto req = makeRequest("http://h/", "text/plain", std::nullopt);
  FailingBody plain("partial");
  Value m = TransformRequest(req, &plain, "", "", 0, "b", "o", nullptr);
  EXPECT_EQ(m["body"], "");
  EXPECT_FALSE(m.contains("body_error"));

  req = makeRequest("http://h/", "application/x-www-form-urlencoded", std::nullopt);
  FailingBody form("a=1");
  m = TransformRequest(req, &form, "", "", 0, "b", "o", nullptr);
  EXPECT_TRUE(m["form"].is_null());
  EXPECT_EQ(m["body"], "a=1");
}

TEST(TransformRequest, MultipartFieldAndFile) {
  // One plain field, one file with a content type, and one empty file whose quoted name contains
  // an escaped quote.
  const std::string body =
      "--XB\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"report.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n%PDF-binary\r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"q\"; filename=\"a\\\"b.txt\"\r\n\r\n\r\n"
      "--XB--\r\n";
  Value m = transform(kMultipartType, body);
  EXPECT_EQ(m["form"], (Value{{"field", {"value"}}}));
  ASSERT_EQ(m["files"].size(), 2u);
  // The length is the number of content bytes, stored as a floating-point number: "%PDF-binary"
  // has 11.
  EXPECT_EQ(m["files"][0], (Value{{"content_type", "application/pdf"},
                                  {"form_name", "upload"},
                                  {"filename", "report.pdf"},
                                  {"content_length", 11.0}}));
  // The simple parser keeps the escape; the display body escapes backslash and quote again.
  EXPECT_EQ(m["files"][1]["filename"], "a\\\"b.txt");
  EXPECT_EQ(m["files"][1]["content_length"], 0.0);
  // The field value is shown as sent. In the last header the kept backslash becomes two and the
  // quote gains one, so three backslashes stand before the quote, while the notice shows the name
  // without this second escaping. That part had no Content-Type, so no such line is added.
  EXPECT_EQ(m["body"],
            "--XB\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n"
            "--XB\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"report.pdf\"\r\n"
            "Content-Type: application/pdf\r\n\r\nFile contents from 'report.pdf' omitted for display purposes\r\n"
            "--XB\r\nContent-Disposition: form-data; name=\"q\"; filename=\"a\\\\\\\"b.txt\"\r\n\r\n"
            "File contents from 'a\\\"b.txt' omitted for display purposes\r\n--XB--\r\n");
  EXPECT_FALSE(m.contains("body_error"));

  // Without a file worker nothing is counted.
  m = transform(kMultipartType, body, nullptr);
  EXPECT_EQ(m["files"][0]["content_length"], 0.0);
  EXPECT_EQ(m["files"].size(), 2u);
}

TEST(TransformRequest, SimpleDispositionParser) {
  // A part can be listed as a file even when this parser finds no names, as the first row shows.
  // Directories stay in the name, unlike with MultipartReader's FileName, the value ="x;" is
  // reduced to x, and of two filename parameters the last one wins.
  const struct {
    std::string disposition;
    std::string formName, fileName;
    bool listed;
  } cases[] = {
      {"form-data;name=\"n\";filename=\"f.bin\"", "", "", true},  // no blank: the simple parser finds nothing
      {"form-data; name=\"n\"; filename=\"dir/f.bin\"", "n", "dir/f.bin", true},
      {"form-data; name=n; filename==\"x;\"", "n", "x", true},
      {"form-data; name=\"n\"; filename=\"\"", "", "", false},  // a field? no: filename empty, name set -> field
      {"attachment; name=\"n\"", "n", "", false},             // neither file name: skipped
      {"form-data; filename=\"a\"; filename=\"b\"", "", "b", true},
  };
  for (const auto& c : cases) {
    const std::string body = "--XB\r\nContent-Disposition: " + c.disposition + "\r\n\r\ncontent\r\n--XB--\r\n";
    Value m = transform(kMultipartType, body);
    // Rows that are not listed check just the empty array, so their name columns are not compared.
    if (!c.listed) {
      EXPECT_EQ(m["files"].size(), 0u) << c.disposition;
      continue;
    }
    ASSERT_EQ(m["files"].size(), 1u) << c.disposition;
    EXPECT_EQ(m["files"][0]["form_name"], c.formName) << c.disposition;
    EXPECT_EQ(m["files"][0]["filename"], c.fileName) << c.disposition;
    // "content" is 7 bytes long in each listed row.
    EXPECT_EQ(m["files"][0]["content_length"], 7.0);
  }
}

TEST(TransformRequest, MultipartFailures) {
  // The same cut gives a different text depending on the part: a file reports the missing
  // boundary, a field reports "unexpected EOF". The multipart/mixed row shows that this path is
  // not limited to form-data.
  const struct {
    std::string contentType, body, error;
  } cases[] = {
      {kMultipartType,
       "--XB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\nbytes",
       "unable to locate next part boundary; reached end of body"},
      {kMultipartType, "--XB\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nhalf a val", "unexpected EOF"},
      {kMultipartType, "--XB\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--XB\r\nbroken\r\n\r\n",
       "malformed MIME header: missing colon: \"broken\""},
      {"multipart/form-data", "--XB--\r\n", "no multipart boundary param in Content-Type"},
      {"multipart/mixed; boundary=\"\"", "--\r\n", "boundary is empty"},
  };
  for (const auto& c : cases) {
    Value m = transform(c.contentType, c.body);
    EXPECT_EQ(m["body_error"], c.error) << c.body;
    // A failed multipart body shows nothing, and a file that was being read when it failed is not
    // listed either.
    EXPECT_EQ(m["body"], "") << c.body;
    EXPECT_EQ(m["files"], Value::array());
  }
  // The missing boundary is a protocol failure: a WARN, and no body keys beyond the empty ones.
  LogCapture log("WARN");
  Value m = transform("multipart/form-data", "x");
  EXPECT_EQ(m["form"], Value::object());
  EXPECT_FALSE(m.contains("body_removed"));
  EXPECT_NE(log.All().find("[WARN] Protocol error processing request body: no multipart boundary param"),
            std::string::npos)
      << log.All();
  // Fields read before a failure stay.
  m = transform(kMultipartType, "--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XB\r\n");
  EXPECT_EQ(m["form"], (Value{{"a", {"1"}}}));
  EXPECT_EQ(m["body_removed"], true);
}

TEST(TransformRequest, MultipartFormAllowance) {
  // Ten bytes below MaxBytes, so this value would pass as a plain body, yet as a form field next
  // to "small" it goes over what a form may hold.
  const std::string big(MaxBytes - 10, 'v');
  for (bool morePartsFollow : {false, true}) {
    std::string body = "--XB\r\nContent-Disposition: form-data; name=\"small\"\r\n\r\nok\r\n"
                       "--XB\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n" + big + "\r\n";
    if (morePartsFollow) {
      // Parts after the overflow are still walked through: the late field is ignored, but the late
      // file is listed with its 5 bytes counted.
      body += "--XB\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\nx\r\n"
              "--XB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"late.bin\"\r\n\r\n12345\r\n";
    }
    body += "--XB--\r\n";
    Value m = transform(kMultipartType, body);
    // The overflow clears the whole form, including "small", which had been read without trouble.
    // The display body still shows "small" and leaves out the field that was too big and the one
    // after it.
    EXPECT_EQ(m["form"], Value::object());
    EXPECT_EQ(m["body_removed"], true);
    EXPECT_EQ(m["body_error"], "Maximum body size of 1MB reached");
    const std::string display = m["body"];
    EXPECT_NE(display.find("name=\"small\"\r\n\r\nok\r\n"), std::string::npos);
    EXPECT_EQ(display.find("name=\"big\""), std::string::npos);
    EXPECT_EQ(display.find("name=\"late\""), std::string::npos);
    EXPECT_EQ(m["files"].size(), morePartsFollow ? 1u : 0u);
    if (morePartsFollow) {
      EXPECT_EQ(m["files"][0]["content_length"], 5.0);
    }
  }
}
