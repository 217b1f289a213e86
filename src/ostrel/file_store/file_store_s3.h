#pragma once
// Object storage for stored files: one GET per object, streamed into a sink, through libcurl.
// Requests against AWS are signed with AWS Signature Version 4 unless the agent is remote or in
// development mode; the endpoint can be pointed at any S3-compatible store.
#include <optional>
#include <string>

#include "common/utils/error.h"
#include "ostrel/file_store/file_store_cache.h"

namespace ostrel {

struct AwsCredentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty for long-term keys
};

// The standard lookup: AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (/ AWS_SESSION_TOKEN), then the shared
// credentials file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials) under the profile AWS_PROFILE
// (else "default"). Fails with "NoCredentialProviders: ..." when neither holds a key pair.
common::utils::Result<AwsCredentials> lookupAwsCredentials();

// The object key of a storage location: its last two "/"-separated segments joined by "/"
// ("files/org-1/abc" -> "org-1/abc"). A location without "/" has no key: an error.
common::utils::Result<std::string> getKeyFromPath(const std::string& path);

// Where and how the object is fetched.
struct ObjectRequest {
  std::string url;      // the object's URL
  bool signedRequest;   // AWS Signature V4 with the looked-up credentials
};

// Development mode without a team: the local store on port 7777, bucket in lower case, unsigned.
// Otherwise AWS S3 in us-east-1 (virtual-hosted style), or, when AWS_ENDPOINT_URL_S3 or else
// AWS_ENDPOINT_URL is set, that endpoint in path style; signed unless remote or development mode.
ObjectRequest objectRequestFor(const std::string& bucket, const std::string& key, bool isRemoteOstrel);

// Fetches the object at storage `path` from `bucket` into `sink`. Errors read "Couldn't connect to bucket:
// ..." (no credentials) or "Couldn't retrieve key from <path>: ..." (transport, missing object, ...).
// A sink that refuses bytes aborts the transfer; the caller knows why. Safe from any thread.
common::utils::Error getFileFromS3(const std::string& bucket, const std::string& path, bool isRemoteOstrel,
                                   const ByteSink& sink);

}  // namespace ostrel
