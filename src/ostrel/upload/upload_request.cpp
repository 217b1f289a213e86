#include "ostrel/upload/upload_request.h"

#include <zlib.h>

#include "common/log/log.h"
#include "common/utils/url.h"

namespace ostrel {

namespace log = common::log;
using common::utils::Error;
using common::utils::Result;
using common::utils::Value;

namespace {

// The upload URL must parse, and be absolute: without a scheme or host it could never be sent, and
// every retry would only fail the same way.
Error checkUploadUrl(const std::string& url) {
  auto [parsed, err] = common::utils::ParseURL(url);
  if (err) return err;
  if (parsed.Scheme.empty()) return common::utils::OtherError("parse \"" + url + "\": missing protocol scheme");
  if (parsed.Host.empty()) return common::utils::OtherError("parse \"" + url + "\": missing host");
  return {};
}

// One compressor per thread, reset between bodies. Setting one up costs more than compressing a batch
// of ten results (its quarter-megabyte state is allocated, zeroed and handed back to the system each
// time), and a reset compressor writes exactly the bytes a new one would.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
  // The stream, ready for a new body; null when it cannot be set up.
  z_stream* Fresh() {
    if (ready) return deflateReset(&zs) == Z_OK ? &zs : nullptr;
    // 15 window bits + 16: zlib writes the gzip (RFC 1952) header and trailer instead of the zlib ones.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
    ready = true;
    return &zs;
  }

 private:
  z_stream zs{};
  bool ready = false;
};

}  // namespace

// Item by item, so the items are never copied into an array value.
// The buffer is sized once up front: a batch can carry megabytes of response bodies.
Result<std::string> EncodeArray(const std::vector<Value>& batch) {
  size_t hint = 2;
  for (const auto& item : batch) hint += common::utils::JsonSizeHint(item) + 1;
  std::string out;
  out.reserve(hint);
  out += '[';
  for (size_t n = 0; n < batch.size(); ++n) {
    if (n) out += ',';
    // A failed item drops the whole batch, so its partial text is never used.
    if (Error err = common::utils::EncodeJson(batch[n], out)) return {{}, err};
  }
  out += ']';
  return {std::move(out), {}};
}

std::string JoinArray(const std::vector<std::string>& encodedItems) {
  size_t size = 2;
  for (const auto& item : encodedItems) size += item.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t n = 0; n < encodedItems.size(); ++n) {
    if (n) out += ',';
    out += encodedItems[n];
  }
  out += ']';
  return out;
}

Result<std::string> Gzip(std::string_view data) {
  thread_local Deflater deflater;
  z_stream* zs = deflater.Fresh();
  if (!zs) return {{}, common::utils::OtherError("gzip: cannot start the compressor")};
  // Reserved, not resized: only the compressed bytes are ever written, so the pages of the worst-case
  // bound are never zero-filled or faulted in. Output goes through a small chunk that stays in cache.
  std::string out;
  out.reserve(deflateBound(zs, static_cast<uLong>(data.size())));
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs->avail_in = static_cast<uInt>(data.size());
  unsigned char chunk[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs->next_out = chunk;
    zs->avail_out = sizeof chunk;
    rc = deflate(zs, Z_FINISH);  // Z_OK: the chunk filled up and more output follows
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - zs->avail_out);
  }
  if (rc != Z_STREAM_END) return {{}, common::utils::OtherError("gzip: compression failed")};
  return {std::move(out), {}};
}

Result<std::shared_ptr<const std::string>> EncodeBatch(const std::vector<Value>& batch) {
  auto [json, err] = EncodeArray(batch);
  if (err) return {nullptr, err};
  auto [gz, gzErr] = Gzip(json);
  if (gzErr) return {nullptr, gzErr};
  return {std::make_shared<const std::string>(std::move(gz)), {}};
}

Result<common::ssl::Request> NewUploadRequest(const std::string& host, const std::string& teamId,
                                              const std::string& token, std::shared_ptr<const std::string> body) {
  common::ssl::Request req;
  req.method = "PUT";
  req.url = log::Format("%s/sdk/ostrel/%s", host, teamId);
  if (Error err = checkUploadUrl(req.url)) return {{}, err};
  req.body = std::move(body);  // its size is the content length
  common::ssl::HeaderSet(req.headers, "Authorization", log::Format("bearer %s", token));
  common::ssl::HeaderSet(req.headers, "Content-Type", "application/json");
  common::ssl::HeaderSet(req.headers, "User-Agent", log::Format("ostreld-agent v%s", OSTREL_VERSION_TEXT));
  common::ssl::HeaderSet(req.headers, "Content-Encoding", "gzip");
  return {std::move(req), {}};
}

}  // namespace ostrel
