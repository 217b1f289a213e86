// Whole work-fetch reply bodies (envelope and items) as the service, or anything between it and the
// agent, could send them: decoded as the API client decodes them, then every item taken through request
// construction (nothing is sent), its log text and its wire form. Every input must end in a reply, a
// refusal or a work-item fault, never a crash, a hang or any other exception.
// fuzz-sources: src/common/api/api.cpp src/ostrel/worker/create_request.cpp src/ostrel/worker/work_item.cpp
// fuzz-sources: src/ostrel/cookies/cookie_jar.cpp src/ostrel/cookies/cookie_parse.cpp
// fuzz-sources: src/ostrel/cookies/cookie_time.cpp src/ostrel/cookies/cookies.cpp src/common/hosts/hosts.cpp
// fuzz-sources: src/common/utils/*.cpp src/common/log/*.cpp src/common/ssl/*.cpp fuzz/fake_file_bodies.cpp
// fuzz-libs: -lcurl -lssl -lcrypto -lpsl -lz -lpthread
#include <cstdint>
#include <string>

#include "common/api/api.h"
#include "common/hosts/hosts.h"
#include "common/log/log.h"
#include "common/utils/json.h"
#include "ostrel/file_store/file_body.h"
#include "ostrel/worker/work_item.h"
#include "ostrel/worker/worker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    common::log::SetOutput([](std::string_view) {});
    // No name ever leaves the process: every lookup answers from here.
    common::hosts::lookupIPAddr = [](const std::string& host) -> common::utils::Result<std::vector<common::hosts::IPAddr>> {
      if (host.size() % 2) return {{}, common::utils::MakeError(common::utils::ErrorKind::Dns, "no such host")};
      return {{{93, 184, 216, 34}, {10, 0, 0, 1}}, {}};
    };
    return true;
  }();
  (void)once;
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
    worker.TeamId = "team";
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
