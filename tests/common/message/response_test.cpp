/*
 * Checks two things: naming a content type from the first bytes of some data, and turning a
 * received response into a Value with status, headers, times and a body stored as text or base64.
 * Resp is a short description of a response, makeResponse expands it, and run passes it on with
 * fixed times and a small limit. The two parts are linked, because the sniffed type helps decide
 * how a body is stored and labelled.
 */
#include "common/message/response.h"

#include <gtest/gtest.h>

#include "common/message/settings.h"
#include "common/message/sniff.h"

using common::message::DetectContentType;
using common::message::TransformLargeResponse;
using common::utils::Value;
using namespace std::string_literals;

namespace {

// The size is separate from the body because the counted bytes can exceed the bytes kept.
struct Resp {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t size = -1;  // bodySize; -1: the body's length
};

common::ssl::Response makeResponse(const Resp& r) {
  common::ssl::Response resp;
  resp.statusCode = 200;
  resp.status = "200 OK";
  resp.body = r.body;
  resp.bodySize = r.size < 0 ? static_cast<int64_t>(r.body.size()) : r.size;
  for (const auto& [k, v] : r.headers) resp.headers.push_back({k, v});
  return resp;
}

// The stamps are 1.5 seconds apart. A limit of 1000 lets the boundary be tested with small bodies.
Value run(const Resp& r, int64_t maxBytes = 1000) {
  auto resp = makeResponse(r);
  return TransformLargeResponse(&resp, 100, 101.5, "TLS v1.3", maxBytes);
}

}  // namespace

// Leading white space is skipped and tag names match in either case, but a tag needs a blank or
// ">" after it, so "<ab>" is no "<a". A signature wins over plain text, as the all-ASCII PDF
// shows, and a byte order mark makes the data text even when a control byte follows.
TEST(DetectContentType, Signatures) {
  // Data with zero bytes needs the s suffix, or the string would end at the first zero. Some
  // literals are split in two, as in "\x00" "asm", because a hex escape would otherwise swallow
  // the letter "a" as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"plain text with \x1b escape\r\n\t\f", "text/plain; charset=utf-8"},
      {"\x01", "application/octet-stream"},
      {"ab\x0b", "application/octet-stream"},
      {" \n<HtMl><bOdY>blah</body></html>", "text/html; charset=utf-8"},
      {"<!DOCTYPE HTML>", "text/html; charset=utf-8"},
      {"<a href='x'>", "text/html; charset=utf-8"},
      {"<ab>", "text/plain; charset=utf-8"},
      {"<!--", "text/plain; charset=utf-8"},  // needs a terminating byte after the tag
      {"\t<?xml version='1.0'?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4 all ascii", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xfe\xff\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xff\xfe\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbf\x01", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"BMtext", "image/bmp"},
      {"GIF89a", "image/gif"},
      {"RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {".snd", "audio/basic"},
      {"FORM\x00\x00\x00\x00" "AIFF"s, "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"RIFF\x00\x00\x00\x00" "AVI "s, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"s, "audio/wave"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"\x1a\x45\xdf\xa3", "video/webm"},
      {std::string(34, '\x07') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"s, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1a\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1a\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00" "asm"s, "application/wasm"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(DetectContentType(data), want) << data;
}

TEST(TransformLargeResponse, LimitBoundary) {
  // The transport keeps limit+1 bytes and counts them all.
  const struct {
    std::string body;
    int64_t size;
    bool dropped;
  } cases[] = {
      {std::string(999, 'a'), 999, false},
      {std::string(1000, 'a'), 1000, true},
      {std::string(1001, 'a'), 6291456, true},
  };
  // With the limit at 1000, 999 bytes are kept and exactly 1000 are dropped. In the last row 1001
  // bytes are held, but the reported size is the full count of 6291456.
  for (const auto& c : cases) {
    Value m = run({c.body, {}, c.size});
    EXPECT_EQ(m["size_bytes"], static_cast<double>(c.size));
    EXPECT_EQ(m.value("body_removed", false), c.dropped);
    EXPECT_EQ(m["body"], c.dropped ? "" : c.body);
    if (c.dropped) {
      // The text says 1MB although the limit in this run is 1000 bytes.
      EXPECT_EQ(m["body_error"], "Maximum body size of 1MB reached");
    }
  }
}

TEST(TransformLargeResponse, BodyDecisions) {
  // Starts with the gzip mark 1f 8b. The rows expect these same bytes in base64, so nothing is
  // unpacked.
  const std::string gz = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\xfe"s;
  const std::string b64gz = "H4sIAAAAAAAAA//+";
  const std::string binary = "\x01\x02\x03\xff"s;
  // An unset column means the key must be absent. Compressed data goes to "raw_body" and other
  // data to "body", never both. A zip archive gets the same "base64+gzip" label as gzip data.
  const struct {
    std::string name;
    Resp resp;
    std::optional<std::string> body, rawBody, encoding;
  } cases[] = {
      {"gzip coding", {gz, {{"Content-Encoding", "gzip"}}}, {}, b64gz, "base64+gzip"},
      {"GZIP sniffed", {gz, {{"Content-Encoding", "GZIP"}}}, {}, b64gz, "base64+gzip"},
      {"gzip list sniffed", {gz, {{"Content-Encoding", "gzip, br"}}}, {}, b64gz, "base64+gzip"},
      {"zip archive", {"PK\x03\x04zz", {}}, {}, "UEsDBHp6", "base64+gzip"},
      {"deflate coding", {"x\x9c\x01", {{"Content-Encoding", "deflate"}}}, {}, "eJwB", "base64+deflate"},
      {"br json", {binary, {{"Content-Encoding", "br"}, {"Content-Type", "application/json"}}}, binary, {}, {}},
      {"br alone", {binary, {{"Content-Encoding", "br"}}}, "AQID/w==", {}, "base64"},
      {"csv text", {"a,b\x01\n", {{"Content-Type", "text/csv"}}}, "a,b\x01\n", {}, {}},
      {"csv not utf8", {"a\x01\xff", {{"Content-Type", "text/csv"}}}, "YQH/", {}, "base64"},
      {"json control bytes", {"{\x01}", {{"Content-Type", "Application/JSON; charset=utf-8"}}}, "{\x01}", {}, {}},
      {"vendor json", {"{\x01}", {{"Content-Type", "application/vnd.api+json"}}}, "ewF9", {}, "base64"},
      {"base64 text kept", {"dGVz\r\ndGVzdA==", {{"Content-Encoding", "identity"}}}, "dGVz\r\ndGVzdA==", {},
       "base64"},
      {"base64 with control bytes", {"dGVzdA==\x01", {{"Content-Encoding", "identity"}}}, "ZEdWemRBPT0B", {}, "base64"},
      {"html", {"<html>x</html>", {{"Content-Type", "application/octet-stream"}}}, "<html>x</html>", {}, {}},
      {"pdf not text", {"%PDF-1.4", {}}, "JVBERi0xLjQ=", {}, "base64"},
  };
  // A declared JSON type keeps even binary bytes as they are, ignoring case and parameters, but
  // "application/vnd.api+json" does not count as JSON. CSV is kept only while it is valid UTF-8.
  // Text that is already base64 is kept and labelled, and one control byte in it causes a second
  // encoding. Sniffed HTML wins over a declared octet-stream.
  for (const auto& c : cases) {
    Value m = run(c.resp);
    SCOPED_TRACE(c.name);
    if (c.body) {
      EXPECT_EQ(m["body"], *c.body);
    } else {
      EXPECT_FALSE(m.contains("body"));
    }
    if (c.rawBody) {
      EXPECT_EQ(m["raw_body"], *c.rawBody);
    } else {
      EXPECT_FALSE(m.contains("raw_body"));
    }
    if (c.encoding) {
      EXPECT_EQ(m["body_encoding"], *c.encoding);
    } else {
      EXPECT_FALSE(m.contains("body_encoding"));
    }
  }
  // A dropped deflate body: nothing kept, still labelled.
  Value m = run({"x\x9c" + std::string(2000, 'q'), {{"Content-Encoding", "deflate"}}, 5000});
  EXPECT_EQ(m["raw_body"], "");
  EXPECT_EQ(m["body_encoding"], "base64+deflate");
}

TEST(TransformLargeResponse, StatusTimesAndFailures) {
  // The delay header holds milliseconds and is subtracted from the elapsed time: 101.5 - 100 -
  // 0.25 = 1.25. The repeated X-A header collects both values in order.
  auto resp = makeResponse({"body", {{"Tessvale-Ostrel-Request-Delay-Ms", "250"}, {"X-A", "1"}, {"X-A", "2"}}});
  resp.statusCode = 404;
  resp.status = "404 Not Found";
  Value m = TransformLargeResponse(&resp, 100, 101.5, "TLS v1.2", 1000);
  EXPECT_EQ(m["status"], 404.0);
  EXPECT_EQ(m["reason"], "Not Found");
  EXPECT_EQ(m["timestamp"], 101.5);
  EXPECT_DOUBLE_EQ(m["response_time"].get<double>(), 1.25);
  EXPECT_EQ(m["tls_version_name"], "TLS v1.2");
  EXPECT_EQ(m["headers"]["X-A"], Value::array({"1", "2"}));

  // A delay that is no finite number is ignored, including "1e400", which overflows a double, so
  // the full 1.5 seconds remain. A status without text after the code is used whole as the reason.
  for (const std::string delay : {"abc", "", "inf", "1e400"}) {
    resp = makeResponse({"b", {{"Tessvale-Ostrel-Request-Delay-Ms", delay}}});
    resp.status = "200";
    m = TransformLargeResponse(&resp, 100, 101.5, "", 1000);
    EXPECT_DOUBLE_EQ(m["response_time"].get<double>(), 1.5) << delay;
    EXPECT_EQ(m["reason"], "200");
  }

  // A response time stamp before the request's means "now".
  resp = makeResponse({"b", {}});
  m = TransformLargeResponse(&resp, 100, 0, "", 1000);
  EXPECT_GT(m["timestamp"].get<double>(), 1.7e9);

  // Read failure: dropped with the support address; the size counts every byte read.
  resp = makeResponse({"partial", {}, 7});
  resp.bodyErr = common::utils::MakeError(common::utils::ErrorKind::UnexpectedEof, "unexpected EOF");
  m = TransformLargeResponse(&resp, 100, 101, "", 1000);
  EXPECT_EQ(m["body_error"], "unexpected EOF.  Please contact support " + common::message::SupportEmail());
  EXPECT_EQ(m["body_removed"], true);
  EXPECT_EQ(m["size_bytes"], 7.0);
  EXPECT_EQ(m["body"], "");

  // A body closed before it was read is empty, without failure.
  resp = makeResponse({"", {}});
  resp.bodyClosed = true;
  resp.bodyErr = common::utils::OtherError("http: read on closed response body");
  m = TransformLargeResponse(&resp, 100, 101, "", 1000);
  EXPECT_EQ(m["body"], "");
  EXPECT_FALSE(m.contains("body_error"));

  // No response at all gives a null Value, not an empty object.
  EXPECT_TRUE(TransformLargeResponse(nullptr, 1, 2, "", 10).is_null());
}
