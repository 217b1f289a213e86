// Arbitrary response bodies and content headers: sniffing, the text/base64 decisions and the limit handling
// must produce a complete object for any bytes.
#include <cstdint>
#include <string>

#include "common/message/response.h"
#include "common/message/sniff.h"
#include "common/utils/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  (void)common::message::DetectContentType(data);
  // The base64 test and the decoder follow one rule.
  if (common::utils::IsStdBase64(data) != common::utils::DecodeStdBase64(data).has_value()) __builtin_trap();
  if (size < 3) return 0;
  // Byte 0 picks the content headers, byte 1 the limit; the rest is the body.
  static const char* const kTypes[] = {"", "application/json", "text/csv", "text/plain; charset=x", "TEXT", "zip"};
  static const char* const kCodings[] = {"", "gzip", "GZIP", "deflate", "identity", "br"};
  common::ssl::Response resp;
  resp.statusCode = 200;
  resp.status = std::string(data.substr(0, 3));
  const std::string_view body = data.substr(2);
  const int64_t limit = bytes[1] % 2 == 0 ? static_cast<int64_t>(body.size()) + 1 : bytes[1];
  resp.body = std::string(body.substr(0, static_cast<size_t>(std::min<int64_t>(limit + 1, body.size()))));
  resp.bodySize = static_cast<int64_t>(body.size());
  resp.headers.push_back({"Content-Type", kTypes[bytes[0] % 6]});
  resp.headers.push_back({"Content-Encoding", kCodings[(bytes[0] / 6) % 6]});
  resp.headers.push_back({"Tessvale-Ostrel-Request-Delay-Ms", std::string(data.substr(0, 4))});
  if (bytes[0] & 0x80) resp.bodyErr = common::utils::OtherError("unexpected EOF");
  (void)common::message::TransformLargeResponse(&resp, 10, 5, "TLS v1.3", limit);
  return 0;
}
