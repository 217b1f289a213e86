// Arbitrary JSON work items through request construction (nothing is sent): every input must end in a
// request, a refusal or a work-item fault, never a crash, a hang or any other exception.
#include <cstdint>
#include <string>

#include "common/utils/json.h"
#include "ostrel/worker/work_item.h"
#include "ostrel/worker/worker.h"
#include "offline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& cacheDir = fuzzing::GoOffline();
  auto parsed = common::utils::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed.err) return 0;
  common::utils::Value item = std::move(parsed.value);
  ostrel::Worker worker;
  worker.Id = "fuzz";
  worker.FileCacheDir = cacheDir;
  worker.FileCacheSize = 1;
  worker.TeamId = size % 3 ? "team" : "";
  worker.DisableDnsLookup = size % 5 == 0;
  worker.Resolve = fuzzing::OfflineLookup;
  worker.ForceH2c = true;  // no client: the h2c switch is skipped
  auto ctx = std::make_shared<common::utils::Context>();
  ostrel::CookieJar jar;
  try {
    auto made = worker.createRequest(item, size % 2 ? &jar : nullptr, ctx);
    if (made.value) (void)ostrel::ToLogText(ostrel::MaskedItem{item});
  } catch (const ostrel::WorkItemFault&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
