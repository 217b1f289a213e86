// Hostile multipart bodies: the streaming reader, the media-type parser and the whole request transform must
// end cleanly (no crash, no read past a buffer, bounded memory) on any bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "cabinet/file_worker.h"
#include "common/log/log.h"
#include "common/message/media_type.h"
#include "common/message/multipart_reader.h"
#include "common/message/request.h"

namespace {

// Hands the body out in pieces of a fuzzer-chosen size so that delimiters straddle reads.
class ChunkReader : public cabinet::ReadCloser {
 public:
  ChunkReader(std::string_view data, size_t chunk) : data(data), chunk(chunk) {}
  cabinet::ReadResult Read(char* buf, size_t len) override {
    cabinet::ReadResult r;
    if (off >= data.size()) {
      r.err = cabinet::EofError();
      return r;
    }
    r.n = std::min({len, chunk, data.size() - off});
    std::memcpy(buf, data.data() + off, r.n);
    off += r.n;
    return r;
  }
  common::utils::Error Close() override { return {}; }

 private:
  std::string_view data;
  size_t chunk;
  size_t off = 0;
};

}  // namespace

// The transform logs every malformed body at ERROR; the fuzzer's own output is what matters here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::log::SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2) return 0;
  // Byte 0: read size; byte 1: boundary length; then the boundary, then the body.
  const size_t chunk = static_cast<size_t>(bytes[0] % 64) + 1;
  const size_t blen = std::min<size_t>(bytes[1] % 80, size - 2);
  const std::string_view boundary(reinterpret_cast<const char*>(bytes) + 2, blen);
  const std::string_view body(reinterpret_cast<const char*>(bytes) + 2 + blen, size - 2 - blen);

  {
    ChunkReader in(body, chunk);
    common::message::MultipartReader mr(in, boundary);
    char buf[257];
    for (int parts = 0; parts < 1000; ++parts) {
      auto [part, err] = mr.NextPart();
      if (err) break;
      (void)part->FormName();
      (void)part->FileName();
      (void)common::message::parseContentDisposition(*part);
      (void)common::message::ParseMediaType(part->HeaderGet("Content-Type"));
      if (parts % 2 == 0) continue;  // leave some parts unread: NextPart drains them
      for (int reads = 0; reads < 100000; ++reads) {
        if (part->Read(buf, 1 + (reads % sizeof buf)).err) break;
      }
    }
  }

  // The whole transform with the boundary as the request's Content-Type parameter.
  common::ssl::Request req;
  req.method = "POST";
  req.url = "http://fuzz.invalid/upload";
  req.headers.push_back({"Content-Type", "multipart/form-data; boundary=\"" + std::string(boundary) + "\""});
  static const auto worker = cabinet::NewFileWorker("ostrel", "");
  ChunkReader in(body, chunk);
  (void)common::message::TransformRequest(req, &in, "", "", 0, "b", "o", worker.get());
  return 0;
}
