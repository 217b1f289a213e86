/*
 * Fetches a CA bundle over HTTP with a bounded number of attempts. The outer function serialises
 * downloads and turns a failure into a log entry and an empty result; the inner one runs the
 * attempts and reports the error.
 */
#include "common/log/log.h"
#include "common/ssl/internal.h"
#include "common/ssl/roots.h"

namespace common::ssl {

std::optional<std::string> getCABundleFromUrl(const std::string& caBundleUrl) {
  // Held through all five attempts, so with 5 s to connect and 5 s to answer, another caller may
  // wait roughly 50 s.
  std::lock_guard lock(DownloadLock);
  auto [bytes, err] = doCABundleFromUrlDownload(caBundleUrl, 5, std::chrono::seconds(5));
  if (err) {
    log::Error(err);
    return std::nullopt;
  }
  return bytes;
}

utils::Result<std::optional<std::string>> doCABundleFromUrlDownload(const std::string& caBundleUrl, int numOfRetries,
                                                                    std::chrono::seconds timeout) {
  // A client of its own: environment proxy, the TLS stack's defaults (system roots), a dial time-out and
  // one deadline for the whole answer after connecting, redirects followed.
  Client client;
  client.timeout = timeout.count();
  client.connectionDeadline = timeout.count();
  client.followRedirects = true;
  // No share, so each attempt looks the host name up again.
  client.impl = NewClientImpl(false, 1, std::chrono::seconds(30));
  // The count includes the first request, and attempts follow each other without a pause.
  for (int attempt = 1; attempt <= numOfRetries; attempt++) {
    log::Noticef("Downloading certificate authority bundle from %s - attempt %d of %d", caBundleUrl, attempt,
                 numOfRetries);
    Request req;
    req.url = caBundleUrl;
    auto [resp, err] = client.Do(req);
    if (!err && resp.statusCode == 200) {
      if (resp.bodyErr) {
        log::Error(log::Format("Unable to read downloaded certificate authority bundle from %s", caBundleUrl),
                   resp.bodyErr);
        // A 200 whose body breaks off is final: the remaining attempts are not used.
        return {std::nullopt, resp.bodyErr};
      }
      validateCABundleAsPEM(resp.body);
      log::Noticef("Successfully downloaded certificate authority bundle from %s - using it for all HTTPS communication",
                   caBundleUrl);
      return {resp.body, {}};
    }
    log::Errorf("Error downloading certificate authority bundle from %s", caBundleUrl);
    // An error here means no usable response head arrived; otherwise the server answered with a
    // status other than 200.
    if (err) {
      log::Error(URLErrorText(err));
    } else {
      log::Error(resp.body);
    }
  }
  return {std::nullopt, utils::OtherError(log::Sprintf("Unable to download certificate authority bundle from %s after %d attempts",
                                                       {log::Arg(caBundleUrl), log::Arg(numOfRetries)}))};
}

}  // namespace common::ssl
