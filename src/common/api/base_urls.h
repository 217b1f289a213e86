#pragma once
// The API base URLs of the service's deployments, compared as exact strings. Start-up takes the production
// one when no host is given; the file store picks its object-storage bucket by them.

namespace common::api {

inline constexpr const char* kProductionBaseUrl = "https://api.tessvale.com";
inline constexpr const char* kStagingBaseUrl = "https://api.staging.tessvale.com";
inline constexpr const char* kPerformanceBaseUrl = "https://api.perf.tessvale.com";
inline constexpr const char* kQaBaseUrl = "https://api.qa.tessvale.com";
inline constexpr const char* kTestBaseUrl = "https://api.test.tessvale.com";

}  // namespace common::api
