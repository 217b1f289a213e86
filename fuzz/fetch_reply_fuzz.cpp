// Whole work-fetch reply bodies (envelope and items) as the service, or anything between it and the
// agent, could send them: decoded as the API client decodes them, then every item taken through request
// construction (nothing is sent), its log text and its wire form. Every input must end in a reply, a
// refusal or a work-item fault, never a crash, a hang or any other exception.
#include <cstdint>
#include <string>

#include "common/api/api.h"
#include "common/utils/json.h"
#include "ostrel/worker/work_item.h"
#include "ostrel/worker/worker.h"
#include "offline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& cacheDir = fuzzing::GoOffline();
  auto r = common::api::decodeTessvaleApiReply(std::string(reinterpret_cast<const char*>(data), size), 200);
  if (!r.reply) return 0;
  auto d = r.reply->find("data");
  if (d == r.reply->end() || !d->is_object()) return 0;
  auto items = d->find("items");
  if (items == d->end() || !items->is_array()) return 0;
  for (auto& item : *items) {
    if (!item.is_object()) continue;
    ostrel::Worker worker;
    worker.Id = "fuzz";
    worker.FileCacheDir = cacheDir;
    worker.FileCacheSize = 1;
    worker.TeamId = "team";
    worker.Resolve = fuzzing::OfflineLookup;
    worker.ForceH2c = true;  // no client: the h2c switch is skipped
    auto ctx = std::make_shared<common::utils::Context>();
    ostrel::CookieJar jar;
    try {
      (void)worker.createRequest(item, &jar, ctx);
    } catch (const ostrel::WorkItemFault&) {
    } catch (const nlohmann::json::exception&) {
    }
    (void)ostrel::ToLogText(ostrel::MaskedItem{item});
    (void)common::utils::EncodeJson(item);
  }
  return 0;
}
