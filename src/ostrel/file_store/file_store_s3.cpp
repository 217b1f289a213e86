/*
 * Downloads one object from S3 or a compatible store and passes its bytes to a sink as they
 * arrive. getFileFromS3 takes the object key from the storage location, lets objectRequestFor
 * choose the URL and whether to sign, and looks up credentials only for signed requests. During
 * the transfer libcurl calls onBody, which shares a Transfer with it: bytes of a 200 answer go to
 * the sink, those of another answer are kept for the error text. Nothing is retried here.
 */
#include "ostrel/file_store/file_store_s3.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "common/ssl/handles.h"
#include "common/utils/strings.h"
#include "ostrel/file_store/file_store_cache.h"

namespace ostrel {

namespace {

using common::utils::Error;
using common::utils::ErrorKind;
using common::utils::MakeError;

constexpr const char* kRegion = "us-east-1";
constexpr const char* kDevelopmentEndpoint = "http://localhost:7777";
// SHA-256 of the empty payload: S3 insists on the x-amz-content-sha256 header in signed requests, and
// libcurl's SigV4 signer does not add it by itself.
constexpr const char* kEmptyPayloadSha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The error document of a failed GET is kept only for its code and message.
constexpr size_t kMaxErrorBody = 64 * 1024;

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

std::string trim(std::string_view s) {
  auto notSpace = [](char c) { return !std::isspace(static_cast<unsigned char>(c)); };
  auto b = std::find_if(s.begin(), s.end(), notSpace);
  // base() of the reverse iterator points just past the last non-space character. For blank text
  // `b` is the end and `e` the beginning, so the test below yields an empty string.
  auto e = std::find_if(s.rbegin(), s.rend(), notSpace).base();
  return b < e ? std::string(b, e) : std::string();
}

// The shared credentials file is INI text; read by hand because no library here reads INI:
// "[profile]" lines open a section, "key = value" lines fill it, "#" and ";" start comments.
std::optional<AwsCredentials> credentialsFromFile(const std::string& file, const std::string& profile) {
  // Keys outside the wanted section are ignored, and a repeated key takes its last value. A
  // missing file and an incomplete key pair both give nullopt.
  std::ifstream in(file);
  if (!in) return std::nullopt;
  AwsCredentials creds;
  bool inProfile = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // The two brackets differ, so a match has at least two characters and the length below cannot
    // wrap.
    if (t.front() == '[' && t.back() == ']') {
      inProfile = trim(std::string_view(t).substr(1, t.size() - 2)) == profile;
      continue;
    }
    if (!inProfile) continue;
    // Splits at the first equals sign, so a value may contain more of them: "k = ab=cd" gives
    // "ab=cd".
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(t).substr(0, eq));
    std::string value = trim(std::string_view(t).substr(eq + 1));
    if (key == "aws_access_key_id") creds.accessKeyId = value;
    else if (key == "aws_secret_access_key") creds.secretAccessKey = value;
    else if (key == "aws_session_token") creds.sessionToken = value;
  }
  if (creds.accessKeyId.empty() || creds.secretAccessKey.empty()) return std::nullopt;
  return creds;
}

// S3 object keys are sent URI-encoded, "/" kept (the same form the signature's canonical URI uses).
std::string escapeKey(std::string_view key) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that those above 127 give valid indexes into `hex`. The key "a
  // b/c" becomes "a%20b/c".
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}


// The text of one element of an S3 error document ("<Code>NoSuchKey</Code>").
std::string xmlElement(const std::string& doc, const std::string& name) {
  auto open = doc.find("<" + name + ">");
  if (open == std::string::npos) return "";
  // The 2 stands for the angle brackets: for "Code" the position moves 6 characters, past
  // "<Code>".
  open += name.size() + 2;
  auto close = doc.find("</" + name + ">", open);
  return close == std::string::npos ? "" : doc.substr(open, close - open);
}

// What getFileFromS3 and its callback share during one transfer. `status` stays at -1 until the
// first body bytes arrive.
struct Transfer {
  CURL* handle = nullptr;
  const ByteSink* sink = nullptr;
  long status = -1;
  std::string errorBody;
  bool sinkFailed = false;
};

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * count;
  // The status line has been received by the time body bytes come, so the code is read once, at
  // the first chunk.
  if (t->status < 0) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
  // An error document must not reach the sink, or it would be cached as the file's content.
  if (t->status != 200) {
    // Appends only what still fits: with 65000 bytes held, 536 of the next 1000 are kept. The full
    // length is returned all the same, so the transfer runs to its end.
    t->errorBody.append(data, std::min(len, kMaxErrorBody - std::min(kMaxErrorBody, t->errorBody.size())));
    return len;
  }
  if (!(*t->sink)(std::string_view(data, len))) {
    t->sinkFailed = true;
    return 0;  // aborts the transfer
  }
  return len;
}

Error retrieveError(const std::string& path, const std::string& cause) {
  return MakeError(ErrorKind::Other, "Couldn't retrieve key from " + path + ": " + cause);
}

}  // namespace

common::utils::Result<AwsCredentials> lookupAwsCredentials() {
  AwsCredentials env{envOr("AWS_ACCESS_KEY_ID"), envOr("AWS_SECRET_ACCESS_KEY"), envOr("AWS_SESSION_TOKEN")};
  // Both halves of the pair are needed; an access key alone is passed over and the credentials
  // file is tried.
  if (!env.accessKeyId.empty() && !env.secretAccessKey.empty()) return {env, {}};
  std::string file = envOr("AWS_SHARED_CREDENTIALS_FILE");
  if (file.empty()) {
    std::string home = envOr("HOME");
    if (!home.empty()) file = home + "/.aws/credentials";
  }
  if (!file.empty()) {
    if (auto creds = credentialsFromFile(file, envOr("AWS_PROFILE", "default"))) return {*creds, {}};
  }
  return {{}, MakeError(ErrorKind::Other, "NoCredentialProviders: no valid providers in chain")};
}

common::utils::Result<std::string> getKeyFromPath(const std::string& path) {
  auto last = path.rfind('/');
  if (last == std::string::npos) {
    return {"", MakeError(ErrorKind::Other, "no object key in storage location \"" + path + "\"")};
  }
  // The key is the last two segments: "a/b/c/d" gives "c/d", and "c/d" is returned whole. A slash
  // at position 0 is handled apart because last - 1 would wrap around and make rfind search the
  // whole string.
  auto before = last == 0 ? std::string::npos : path.rfind('/', last - 1);
  size_t start = before == std::string::npos ? 0 : before + 1;
  return {path.substr(start), {}};
}

ObjectRequest objectRequestFor(const std::string& bucket, const std::string& key, bool isRemoteOstrel) {
  const bool development = IsDevelopmentMode();
  // Development mode and remote agents both send plain requests without credentials. A remote
  // agent in development mode still goes on to the endpoint choice below.
  const bool signedRequest = !development && !isRemoteOstrel;
  if (development && !isRemoteOstrel) {
    return {std::string(kDevelopmentEndpoint) + "/" + common::utils::AsciiLower(bucket) + "/" + escapeKey(key), false};
  }
  // As AWS tools do: the service-specific override first, then the general one. S3-compatible stores
  // expect path-style addressing; AWS itself is addressed virtual-hosted style.
  std::string endpoint = envOr("AWS_ENDPOINT_URL_S3", envOr("AWS_ENDPOINT_URL"));
  // Trailing slashes are dropped so that the joined URL has no empty segment before the bucket.
  if (!endpoint.empty()) {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return {endpoint + "/" + bucket + "/" + escapeKey(key), signedRequest};
  }
  return {"https://" + bucket + ".s3.amazonaws.com/" + escapeKey(key), signedRequest};
}

Error getFileFromS3(const std::string& bucket, const std::string& path, bool isRemoteOstrel, const ByteSink& sink) {
  auto [key, keyErr] = getKeyFromPath(path);
  if (keyErr) return retrieveError(path, keyErr.text);
  ObjectRequest target = objectRequestFor(bucket, key, isRemoteOstrel);

  AwsCredentials creds;
  if (target.signedRequest) {
    auto [found, credErr] = lookupAwsCredentials();
    if (credErr) return MakeError(ErrorKind::Other, "Couldn't connect to bucket: " + credErr.text);
    creds = std::move(found);
  }

  common::ssl::CurlEasy handle(curl_easy_init());
  if (!handle) return retrieveError(path, "cannot create a transfer handle");
  CURL* h = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.handle = h;
  transfer.sink = &sink;

  curl_easy_setopt(h, CURLOPT_URL, target.url.c_str());
  // The endpoint can come from the environment; this keeps libcurl from following it to other
  // schemes such as file.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which does not work in a process with many
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  // libcurl stores just the pointer to this list, so the list has to live until the transfer is
  // over.
  common::ssl::CurlSlist headers;
  if (target.signedRequest) {
    // Gives "aws:amz:us-east-1:s3". libcurl's signer takes the access key id and the secret from
    // the user name and password options.
    std::string sigv4 = std::string("aws:amz:") + kRegion + ":s3";
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, creds.accessKeyId.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, creds.secretAccessKey.c_str());
    common::ssl::AppendSlist(headers, std::string("x-amz-content-sha256: ") + kEmptyPayloadSha256);
    if (!creds.sessionToken.empty()) common::ssl::AppendSlist(headers, "x-amz-security-token: " + creds.sessionToken);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }

  CURLcode rc = curl_easy_perform(h);
  // Comes before `rc`, which would report a mere write error. Cache::Add replaces this text with
  // the cache's own failure.
  if (transfer.sinkFailed) return MakeError(ErrorKind::Other, "Couldn't store the object's bytes");
  if (rc != CURLE_OK) return retrieveError(path, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  long status = 0;
  // Asked again because an answer without a body never calls onBody and leaves transfer.status at
  // -1. HTTP errors arrive here with CURLE_OK, and redirects are not followed, so they count as
  // failures too.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    std::string code = xmlElement(transfer.errorBody, "Code");
    std::string message = xmlElement(transfer.errorBody, "Message");
    // A missing object gives "NoSuchKey: <message>, status code: 404"; without a readable error
    // document just "status code: 404" remains.
    std::string cause = code.empty() ? "" : code + ": " + message + ", ";
    return retrieveError(path, cause + "status code: " + std::to_string(status));
  }
  return {};
}

}  // namespace ostrel
