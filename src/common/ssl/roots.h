#pragma once
// The trusted-root set of every verifying client: a bundle file, the system store, or a downloaded bundle.
#include <mutex>
#include <optional>
#include <string>

#include "common/utils/error.h"

namespace common::ssl {

// Serialises bundle downloads.
extern std::mutex DownloadLock;

// Where the CA bundle is downloaded from when neither a file nor the system store is used.
inline constexpr const char* kCABundleURL = "https://mkcert.org/generate";

// Sets the roots to a copy of the system store, or stops the agent (exit status 2).
void doUseSystemCertPool();
// Stops the agent (exit status 2) when the data holds no PEM block.
void validateCABundleAsPEM(const std::string& caBundleBytes);
// Downloads the bundle under DownloadLock (5 attempts, 5 s); nullopt when every attempt failed.
std::optional<std::string> getCABundleFromUrl(const std::string& caBundleUrl);
utils::Result<std::optional<std::string>> doCABundleFromUrlDownload(const std::string& caBundleUrl, int numOfRetries,
                                                                    std::chrono::seconds timeout);

}  // namespace common::ssl
