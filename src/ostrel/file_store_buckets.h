#pragma once
// Which object-storage bucket holds the stored files of a service deployment, chosen by the deployment's
// API base URL (compared as exact strings). The base URLs are settings of the build.
#include <string>

#include "ostrel/options.h"

namespace ostrel {

inline constexpr const char* kProductionApiBaseUrl = kDefaultApiHost;
inline constexpr const char* kStagingApiBaseUrl = "https://api.staging.tessvale.com";
inline constexpr const char* kPerformanceApiBaseUrl = "https://api.perf.tessvale.com";
inline constexpr const char* kQaApiBaseUrl = "https://api.qa.tessvale.com";
inline constexpr const char* kTestApiBaseUrl = "https://api.test.tessvale.com";

inline std::string bucketForApiHost(const std::string& host) {
  if (host == kProductionApiBaseUrl || host == kStagingApiBaseUrl) return "tessvale-file-cabinet-prod";
  if (host == kPerformanceApiBaseUrl) return "tessvale-file-cabinet-perf";
  if (host == kQaApiBaseUrl) return "tessvale-file-cabinet-qa";
  if (host == kTestApiBaseUrl) return "tessvale-file-cabinet-test";
  return "tessvale-file-cabinet-local";
}

}  // namespace ostrel
