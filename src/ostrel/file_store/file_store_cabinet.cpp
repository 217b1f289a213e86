#include "common/api/api.h"
#include "common/log/log.h"
#include "ostrel/file_store/file_store.h"

namespace ostrel {

namespace {

// The one call into the service API client: a GET over the verifying client.
common::api::ApiReply fileCabinetGet(const std::string& url) {
  return common::api::MakeTessvaleApiRequest(url, "GET", "", false);
}

}  // namespace

FileCabinetAnswer DiskCachedS3Store::MakeFileCabinetRequest(const std::string& uuid, const std::string& teamId,
                                                            const std::string& region, const std::string& host,
                                                            bool isRemoteOstrel) const {
  std::string url;
  if (isRemoteOstrel) {
    common::log::Info("Running from remote ostrel agent");
    url = host + "/remote/files/" + teamId + "/" + uuid;
  } else {
    url = host + "/internal/files/" + region + "/" + uuid;
    common::log::Info("making request to ", url);
  }
  common::api::ApiReply reply = fileCabinetGet(url);
  if (!reply.err && reply.reply && reply.reply->is_object() && reply.status == 200) {
    return {std::move(reply.reply), 200, {}};
  }
  // The caller treats every failure alike, so the real status is not passed on.
  return {std::nullopt, 500, std::move(reply.err)};
}

}  // namespace ostrel
