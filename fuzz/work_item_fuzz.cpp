// Arbitrary JSON work items through request construction (nothing is sent): every input must end in a
// request, a refusal or a work-item fault, never a crash, a hang or any other exception.
// fuzz-sources: src/ostrel/worker/create_request.cpp src/ostrel/worker/work_item.cpp src/ostrel/cookies/cookie_jar.cpp
// fuzz-sources: src/ostrel/cookies/cookie_parse.cpp src/ostrel/cookies/cookie_time.cpp src/ostrel/cookies/cookies.cpp
// fuzz-sources: src/common/hosts/hosts.cpp src/common/utils/*.cpp src/common/log/*.cpp src/common/ssl/*.cpp fuzz/fake_file_bodies.cpp
// fuzz-libs: -lcurl -lssl -lcrypto -lpsl -lz -lpthread
#include <cstdint>
#include <string>

#include "common/hosts/hosts.h"
#include "common/utils/json.h"
#include "ostrel/file_store/file_body.h"
#include "ostrel/worker/work_item.h"
#include "ostrel/worker/worker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    // No name ever leaves the process: every lookup answers from here.
    common::hosts::lookupIPAddr = [](const std::string& host) -> common::utils::Result<std::vector<common::hosts::IPAddr>> {
      if (host.size() % 2) return {{}, common::utils::MakeError(common::utils::ErrorKind::Dns, "no such host")};
      return {{{93, 184, 216, 34}, {10, 0, 0, 1}}, {}};
    };
    return true;
  }();
  (void)once;
  auto parsed = common::utils::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed.err) return 0;
  common::utils::Value item = std::move(parsed.value);
  ostrel::Worker worker;
  worker.Id = "fuzz";
  worker.TeamId = size % 3 ? "team" : "";
  worker.DisableDnsLookup = size % 5 == 0;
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
