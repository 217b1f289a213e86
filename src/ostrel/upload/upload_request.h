#pragma once
// What one result batch becomes on the wire: the gzip-compressed JSON array and the upload request
// that carries it. The batcher builds it for a fresh batch, the spool again for a batch it replays.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ssl/http.h"
#include "common/utils/error.h"
#include "common/utils/json.h"

namespace ostrel {

// The upload body: the batch as one JSON array (wire form), gzip-compressed. Built once per batch and
// shared by every retry. Fails when an item cannot be encoded (a NaN, an infinity).
common::utils::Result<std::shared_ptr<const std::string>> EncodeBatch(const std::vector<common::utils::Value>& batch);
// The batch as one compact JSON array (wire form); fails when an item cannot be encoded.
common::utils::Result<std::string> EncodeArray(const std::vector<common::utils::Value>& batch);
// The same array from items already encoded each on its own (EncodeJson of each item).
std::string JoinArray(const std::vector<std::string>& encodedItems);
// RFC 1952 gzip of `data` at zlib's default level.
common::utils::Result<std::string> Gzip(std::string_view data);
// The upload request PUT "<host>/sdk/ostrel/<teamId>" with its four header fields; fails when the URL
// does not parse.
common::utils::Result<common::ssl::Request> NewUploadRequest(const std::string& host, const std::string& teamId,
                                                             const std::string& token,
                                                             std::shared_ptr<const std::string> body);

}  // namespace ostrel
