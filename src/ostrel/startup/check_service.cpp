// The self-check's settings and service checks: credentials, trusted roots, the proxy, and the account
// request with the clock difference it reveals.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "common/api/api.h"
#include "common/log/log.h"
#include "common/ssl/client.h"
#include "common/ssl/handles.h"
#include "common/ssl/http.h"
#include "common/ssl/pem.h"
#include "common/ssl/roots.h"
#include "common/utils/read_file.h"
#include "common/utils/strings.h"
#include "common/utils/url.h"
#include "ostrel/startup/self_check_rows.h"

namespace ostrel {
namespace {

namespace log = common::log;

// A difference beyond this makes TLS validity checks and the service's time stamps disagree with the
// agent's; NTP keeps hosts well within a second.
constexpr long long kClockToleranceSeconds = 30;

// Counts blocks by their PEM label without parsing the certificate inside, so other blocks in the
// same file add nothing: two certificates and a private key give 2.
size_t countCertificates(std::string_view pem) {
  size_t n = 0;
  for (const auto& block : common::ssl::PemBlocks(pem)) {
    if (block.type == "CERTIFICATE" || block.type == "TRUSTED CERTIFICATE" || block.type == "X509 CERTIFICATE") ++n;
  }
  return n;
}

// The system store's roots: the default bundle file (or SSL_CERT_FILE), counted. The agent trusts the
// same roots, found by name in the hashed directory when that has them.
size_t countSystemCertificates(std::string& file) {
  // `file` is set before anything can fail, because the caller names this path in its row even
  // when the count is 0.
  file = X509_get_default_cert_file();
  if (const char* env = std::getenv(X509_get_default_cert_file_env())) file = env;
  common::ssl::X509StorePtr store(X509_STORE_new());
  size_t n = 0;
  std::error_code ec;
  if (store && std::filesystem::exists(file, ec) && X509_STORE_load_file(store.get(), file.c_str()) == 1) {
    // Unlike countCertificates, this counts what the store holds after OpenSSL has parsed the
    // file. A missing file or a failed load leaves n at 0.
    n = static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())));
  }
  // A failed load leaves entries in the thread's OpenSSL error queue, where a later TLS call that
  // consults the queue could take them for its own.
  ERR_clear_error();
  return n;
}

// A proxy URL for display: a password in it is replaced by "xxxxx".
std::string maskedProxy(const std::string& proxy) {
  auto parsed = common::utils::ParseURL(proxy);
  if (parsed.err || !parsed.value.HasUser) return proxy;
  const std::string& user = parsed.value.User;
  size_t colon = user.find(':');
  if (colon == std::string::npos) return proxy;
  size_t at = proxy.find(user);
  if (at == std::string::npos) return proxy;
  // For a user part "bob:pw1" found at position 7, this keeps the 7 characters before it, then
  // "bob", then the text from position 14 on. The fixed ":xxxxx" does not show how long the
  // password is.
  return proxy.substr(0, at) + user.substr(0, colon) + ":xxxxx" + proxy.substr(at + user.size());
}

CheckRow failed(std::string name, std::string value, std::string advice) {
  return {std::move(name), false, std::move(value), std::move(advice)};
}

}  // namespace

// Checks just that both settings are present; whether the service accepts the token is found out
// by CheckService. The token is tested first, so when both are missing the row names the token
// alone.
CheckRow CheckCredentials(const Options& o) {
  if (o.token.empty()) {
    return failed("credentials", "no token",
                  "set OSTREL_TOKEN in the service environment or token= in the config file (ostrel without "
                  "--check signs in and offers to save it)");
  }
  if (o.teamId.empty()) {
    return failed("credentials", "token " + common::api::maskString(o.token) + ", no team id",
                  "set OSTREL_TEAM_ID in the service environment or team-id= in the config file");
  }
  return {"credentials", true, "token " + common::api::maskString(o.token) + ", team " + o.teamId, ""};
}

// Returns the service's time minus the local time, so a positive result means the service is
// ahead. A header that does not match the format, an empty one included, gives no value.
std::optional<long long> ClockOffsetSeconds(const std::string& dateHeader, long long localUnixSeconds) {
  // The preferred form of an HTTP date, the only one the service sends: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  const char* end = strptime(dateHeader.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // A null end means the text did not match; anything left after "GMT" is refused too, so a
  // half-matched date is not taken for a time.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the host's time zone. The date above
  // is 784111777, so a local clock at 784111780 gives -3: the service is 3 seconds behind.
  return static_cast<long long>(timegm(&tm)) - localUnixSeconds;
}

// Makes one request and judges two things from it, the service's answer and the clock. Both rows
// are filled on each way out: when no reply came, the clock row says that it was not measured and
// points to what must be fixed first.
ServiceFindings CheckService(const Options& o, bool bypassSSL, const std::string& versionString) {
  ServiceFindings f;
  f.service.name = "service";
  f.clock.name = "clock";
  const std::string url = o.apiHost + "/account";
  if (o.token.empty()) {
    f.service = failed("service", "not asked: no token", "set the token first (see credentials)");
    f.clock = failed("clock", "not measured: the service was not asked", "set the token first (see credentials)");
    return f;
  }
  // Set before the request is built; the version given here is read back below for the User-Agent
  // header. A threads setting below 1 is passed as 1.
  common::api::WithConfig({o.token, versionString, static_cast<int>(o.threads < 1 ? 1 : o.threads),
                           std::chrono::seconds(30)});
  auto [req, buildErr] = common::api::buildTessvaleApiRequest(url, "GET");
  if (buildErr) {
    f.service = failed("service", url + ": " + buildErr.text, "fix api-host: it must be the service's base URL");
    f.clock = failed("clock", "not measured: the service was not reached", "fix the service check first");
    return f;
  }
  common::ssl::HeaderSet(req.headers, "User-Agent", common::api::ConfiguredVersion());
  auto client = bypassSSL ? common::api::API_INSECURE_HTTP_CLIENT() : common::api::API_SECURE_HTTP_CLIENT();
  const auto start = std::chrono::steady_clock::now();
  common::ssl::DoOptions opts;
  // 1 << 20 is 1048576 bytes, so the limit on the reply body is 1 MiB.
  opts.maxBodyBytes = 1 << 20;
  auto [resp, err] = client->Do(req, opts);
  // Measured on the steady clock, so that a step of the system time during the request cannot
  // distort the duration.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (err) {
    // The advice speaks of the proxy and the CA roots "above", so the rows of CheckServiceProxy
    // and CheckRootCAs have to be shown before this one.
    f.service = failed("service", common::ssl::URLErrorText(err),
                       "check api-host, that this host reaches it (DNS, firewall, the proxy above) and its "
                       "certificate (CA roots above, verify-ssl)");
    f.clock = failed("clock", "not measured: the service was not reached", "fix the service check first");
    return f;
  }
  // Read as soon as the reply is in. Taken before the request, it would make a slow connection
  // look like a clock difference.
  const long long now = static_cast<long long>(std::time(nullptr));
  auto reply = common::api::decodeTessvaleApiReply(resp.body, resp.statusCode);
  const std::string answered = "status " + std::to_string(resp.statusCode) + " in " + log::Format("%s", took);
  // The order of these tests matters. A 401 or 403 is reported as a refused token whatever the
  // body holds. A 502 whose body gives neither an envelope nor a decoding error passes the second
  // test by and is reported by the third, with its status line.
  if (resp.statusCode == 401 || resp.statusCode == 403) {
    // The service's own error text when it sent its envelope; the status line when something else answered.
    f.service = failed("service", "the token was refused: " + answered + ": " +
                                      (reply.err && reply.reply ? reply.err.text : resp.status),
                       "put a current token in place (the account's API token, for this team)");
  } else if (!reply.reply && (reply.err || resp.statusCode < 400)) {
    // The service always answers with its JSON envelope; anything else came from another server, most
    // often a web page or a proxy's answer, whatever its status says.
    std::string type = common::ssl::HeaderGet(resp.headers, "Content-Type");
    f.service = failed("service",
                       url + ": " + answered + ", but the reply is not the service's JSON (" +
                           (type.empty() ? "no Content-Type" : type) + ", " + std::to_string(resp.body.size()) +
                           " bytes)",
                       "check that api-host is the service's API base URL, not a web page or a proxy");
  } else if (reply.err || resp.statusCode >= 400) {
    // The service's envelope with an error, or a failing status: api-host names a wrong path or server.
    f.service = failed("service", url + ": " + answered + ": " + (reply.err ? reply.err.text : resp.status),
                       "check that api-host is the service's API base URL");
  } else {
    // Reached only with an envelope, no error in it and a status below 400.
    f.service = {"service", true, url + ": token accepted, " + answered, ""};
  }
  // The clock is judged from the header alone, so it is measured even when the reply was a refusal
  // or an error.
  std::string date = common::ssl::HeaderGet(resp.headers, "Date");
  auto offset = ClockOffsetSeconds(date, now);
  if (!offset) {
    f.clock = failed("clock", date.empty() ? "no Date header in the reply" : "unreadable Date header \"" + date + "\"",
                     "check that api-host is the service itself, not a proxy or load balancer page");
  } else {
    // The sign is printed for both directions, as in "+5 s (service ahead)"; zero has no direction
    // and is written plainly.
    std::string value = *offset == 0 ? "0 s"
                        : log::Format("%+d s (%s)", *offset, *offset > 0 ? "service ahead" : "service behind");
    // The limit itself still passes: 30 or -30 is accepted, 31 or -31 fails.
    if (std::llabs(*offset) > kClockToleranceSeconds) {
      f.clock = failed("clock", value,
                       "synchronise this host's clock (timedatectl set-ntp true, or chrony/ntpd)");
    } else {
      f.clock = {"clock", true, value, ""};
    }
  }
  return f;
}

// Nothing is sent here: the row is good once the proxy settings can be read, and whether the proxy
// really answers shows in CheckService.
CheckRow CheckServiceProxy(const std::string& apiHost) {
  auto [proxy, err] = common::ssl::ProxyForRequestURL(apiHost);
  if (err) {
    return failed("service proxy", err.text,
                  "fix HTTPS_PROXY / HTTP_PROXY (host:port or http://host:port) or NO_PROXY in the agent's "
                  "environment");
  }
  if (proxy.empty()) return {"service proxy", true, "none (direct connection)", ""};
  return {"service proxy", true, maskedProxy(proxy), ""};
}

// Takes the first source the options name: the cafile, then the system bundle, then the download.
// A source that yields no certificate fails the row instead of trying the next one, and
// ConfigureRootCA is reached only after certificates were counted.
CheckRow CheckRootCAs(const Options& o) {
  // A cafile of nothing but blanks counts as not set.
  const std::string cafile(common::utils::TrimSpace(o.cafile));
  if (!cafile.empty()) {
    auto [text, err] = common::utils::ReadWholeFile(cafile);
    if (err) {
      return failed("CA roots", "cafile " + cafile + ": " + err.text,
                    "fix the cafile path or its permissions (the agent would fall back to other roots)");
    }
    size_t n = countCertificates(text);
    if (n == 0) {
      return failed("CA roots", "cafile " + cafile + ": no PEM certificate in it",
                    "give a PEM bundle (-----BEGIN CERTIFICATE----- blocks)");
    }
    common::ssl::ConfigureRootCA(o.cafile, o.useSystemCerts);
    return {"CA roots", true, std::to_string(n) + " certificates from " + cafile, ""};
  }
  if (o.useSystemCerts) {
    std::string file;
    size_t n = countSystemCertificates(file);
    if (n == 0) {
      return failed("CA roots", "no certificate in the system bundle " + file,
                    "install the ca-certificates package, or give --cafile");
    }
    common::ssl::ConfigureRootCA("", true);
    return {"CA roots", true, std::to_string(n) + " certificates from the system bundle " + file, ""};
  }
  const std::string url = common::ssl::kCABundleURL;
  auto bytes = common::ssl::getCABundleFromUrl(url);
  // A failed download and a bundle without certificates both give 0 and share the row below.
  size_t n = bytes ? countCertificates(*bytes) : 0;
  if (n == 0) {
    return failed("CA roots", "no certificate downloaded from " + url,
                  "give --cafile, or use-system-certs=true, or let this host reach the bundle URL");
  }
  common::ssl::ConfigureRootCA("", false);
  return {"CA roots", true, std::to_string(n) + " certificates downloaded from " + url, ""};
}

}  // namespace ostrel
