#pragma once
// Which object-storage bucket holds the stored files of a service deployment, chosen by the deployment's
// API base URL (compared as exact strings).
#include <string>

#include "common/api/base_urls.h"

namespace ostrel {

inline std::string bucketForApiHost(const std::string& host) {
  namespace api = common::api;
  if (host == api::kProductionBaseUrl || host == api::kStagingBaseUrl) return "tessvale-file-cabinet-prod";
  if (host == api::kPerformanceBaseUrl) return "tessvale-file-cabinet-perf";
  if (host == api::kQaBaseUrl) return "tessvale-file-cabinet-qa";
  if (host == api::kTestBaseUrl) return "tessvale-file-cabinet-test";
  return "tessvale-file-cabinet-local";
}

}  // namespace ostrel
