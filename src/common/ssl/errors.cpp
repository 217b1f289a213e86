// Every libcurl/OpenSSL failure of an exchange becomes one Error here, and only here. The texts follow
// the forms users of the service already know from the agent's reports ("dial tcp 127.0.0.1:1: connect:
// connection refused", "x509: certificate signed by unknown authority", "EOF", ...); the kinds and fields
// are what the error classification reads.
//
// | libcurl result                          | condition                         | kind / text                                  |
// |-----------------------------------------|-----------------------------------|----------------------------------------------|
// | 6 COULDNT_RESOLVE_HOST                  |                                   | Dns "lookup <name>: no such host"            |
// | 5 COULDNT_RESOLVE_PROXY                 |                                   | Dns, op "proxyconnect"                       |
// | any failure                             | proxy refused CONNECT (not 2xx)   | Other, the status text ("Forbidden")         |
// | 7 COULDNT_CONNECT                       | errno                             | Network dial "dial tcp A: connect: <errno>"  |
// | 28 OPERATION_TIMEDOUT / own deadline    | not connected                     | Network dial "dial tcp A: i/o timeout"       |
// |                                         | connected                         | Network read/write "... L->R: i/o timeout"   |
// |                                         | (a stalled TLS handshake reads)   |                                              |
// | 35 SSL_CONNECT_ERROR, 55/56 SEND/RECV   | errno ECONNRESET/EPIPE            | Network read/write "...: connection reset"   |
// |                                         | EOF during the handshake          | Eof "EOF"                                    |
// |                                         | fatal alert from the peer         | Tls "remote error: tls: <alert>"             |
// |                                         | other local handshake failure     | Tls "tls: <reason>"                          |
// | 60 PEER_FAILED_VERIFICATION             | unknown issuer / self-signed      | CertUnknownAuthority                         |
// |                                         | name mismatch                     | CertHostname                                 |
// |                                         | expired, not yet valid, other     | CertInvalid                                  |
// | 52 GOT_NOTHING                          |                                   | Eof "EOF"                                    |
// | 18 PARTIAL_FILE                         |                                   | UnexpectedEof "unexpected EOF"               |
// | 1 UNSUPPORTED_PROTOCOL, 8 WEIRD_REPLY   | malformed response                | Protocol "net/http: ... malformed ..."       |
// | 16/92 HTTP2, HTTP2_STREAM               |                                   | Protocol "http2: ..."                        |
// | 42 ABORTED_BY_CALLBACK                  | step cancelled                    | Canceled "context canceled"                  |
// | 47 TOO_MANY_REDIRECTS                   |                                   | Other "stopped after 10 redirects"           |
// | 58 SSL_CERTPROBLEM                      | client certificate refused        | Tls "tls: ..."                               |
// | anything else                           |                                   | Other, libcurl's text                        |
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/ssl/internal.h"
#include "common/utils/utils.h"

namespace common::ssl {

namespace {

using utils::Error;
using utils::ErrorKind;

bool temporaryErrno(long e) {
  return e == EINTR || e == EMFILE || e == ENFILE || e == ECONNRESET || e == ECONNABORTED || e == EAGAIN ||
         e == ETIMEDOUT;
}

Error networkError(const FailureFacts& f, const std::string& op, const std::string& cause, bool timeout,
                   bool temporary) {
  Error e;
  e.kind = ErrorKind::Network;
  e.op = op;
  e.addr = f.remoteAddr.empty() ? f.dialAddr : f.remoteAddr;
  e.timeout = timeout;
  e.temporary = temporary;
  std::string where = op == "dial" || f.localAddr.empty() ? e.addr : f.localAddr + "->" + e.addr;
  e.text = op + " tcp " + where + ": " + cause;
  return e;
}

// The TLS alerts' names (RFC 8446 section 6) as results and log lines show them.
std::string alertText(int alert) {
  switch (alert) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 21: return "decryption failed";
    case 22: return "record overflow";
    case 30: return "decompression failure";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 60: return "export restriction";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 100: return "no renegotiation";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 115: return "unknown PSK identity";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return "alert(" + std::to_string(alert) + ")";
  }
}

std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Error certificateError(const FailureFacts& f) {
  const long v = f.verifyResult;
  if (v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || v == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
      v == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
      v == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE) {
    return utils::MakeError(ErrorKind::CertUnknownAuthority, "x509: certificate signed by unknown authority");
  }
  if (v == X509_V_ERR_CERT_HAS_EXPIRED) {
    return utils::MakeError(ErrorKind::CertInvalid, "x509: certificate has expired or is not yet valid: current time " +
                                                        nowRFC3339() + " is after " + f.certNotAfter);
  }
  if (v == X509_V_ERR_CERT_NOT_YET_VALID) {
    return utils::MakeError(ErrorKind::CertInvalid, "x509: certificate has expired or is not yet valid: current time " +
                                                        nowRFC3339() + " is before " + f.certNotBefore);
  }
  if (v == X509_V_OK || f.errbuf.find("subject name") != std::string::npos ||
      f.errbuf.find("does not match") != std::string::npos) {
    // The chain verified; the name check failed.
    std::string text;
    if (f.certNames.empty()) {
      text = "x509: certificate is not valid for any names, but wanted to match " + f.verifyHost;
    } else {
      std::string names;
      for (const auto& n : f.certNames) names += (names.empty() ? "" : ", ") + n;
      text = "x509: certificate is valid for " + names + ", not " + f.verifyHost;
    }
    return utils::MakeError(ErrorKind::CertHostname, text);
  }
  return utils::MakeError(ErrorKind::CertInvalid, std::string("x509: ") + X509_verify_cert_error_string(v));
}

// A failure while the TLS handshake or a TLS read/write ran.
Error tlsTransportError(const FailureFacts& f) {
  if (f.tlsAlertReceived >= 0) {
    return utils::MakeError(ErrorKind::Tls, "remote error: tls: " + alertText(f.tlsAlertReceived));
  }
  // OpenSSL saw the end of the stream in the middle of the handshake (a reset that follows it, when the
  // client still writes an alert, is not the failure).
  if (f.errbuf.find("SSL_ERROR_SYSCALL") != std::string::npos ||
      f.errbuf.find("unexpected eof") != std::string::npos) {
    return utils::MakeError(ErrorKind::Eof, "EOF");
  }
  if (f.osErrno == ECONNRESET || f.osErrno == ECONNABORTED) {
    return networkError(f, "read", "read: " + utils::ErrnoText(static_cast<int>(f.osErrno)), false, true);
  }
  if (f.osErrno == EPIPE) return networkError(f, "write", "write: broken pipe", false, false);
  std::string reason = f.errbuf;
  if (size_t colon = reason.rfind(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
  return utils::MakeError(ErrorKind::Tls, "tls: " + reason);
}

}  // namespace

Error MapCurlFailure(const FailureFacts& f) {
  if (f.rc != CURLE_OK && f.proxyConnectCode != 0 && (f.proxyConnectCode < 200 || f.proxyConnectCode > 299)) {
    // The proxy refused the tunnel: the exchange failed before the target was reached. The text is the
    // proxy's status without its code, as users see it from this agent.
    std::string text = StatusText(static_cast<int>(f.proxyConnectCode));
    return utils::MakeError(ErrorKind::Other, text.empty() ? "unknown status code" : text);
  }
  switch (f.rc) {
    case CURLE_OK:
      return {};
    case CURLE_COULDNT_RESOLVE_HOST: {
      Error e = utils::MakeError(ErrorKind::Dns, "lookup " + f.dnsName + ": no such host");
      e.dnsName = f.dnsName;
      return e;
    }
    case CURLE_COULDNT_RESOLVE_PROXY: {
      std::string name = f.proxyHost;
      if (size_t s = name.find("://"); s != std::string::npos) name = name.substr(s + 3);
      if (size_t c = name.rfind(':'); c != std::string::npos) name = name.substr(0, c);
      Error e = utils::MakeError(ErrorKind::Dns, "lookup " + name + ": no such host");
      e.dnsName = name;
      e.op = "proxyconnect";
      return e;
    }
    case CURLE_COULDNT_CONNECT: {
      long err = f.osErrno ? f.osErrno : ECONNREFUSED;
      return networkError(f, "dial", "connect: " + utils::ErrnoText(static_cast<int>(err)), false,
                          temporaryErrno(err) && err != ETIMEDOUT);
    }
    case CURLE_OPERATION_TIMEDOUT: {
      if (!f.connected) return networkError(f, "dial", "i/o timeout", true, true);
      // A handshake that stalls waits for the server's answer, as a request that got no response does.
      bool reading = f.requestWritten || (f.tlsStarted && !f.tlsDone);
      return networkError(f, reading ? "read" : "write", "i/o timeout", true, true);
    }
    case CURLE_ABORTED_BY_CALLBACK:
      if (f.cancelled) return utils::MakeError(ErrorKind::Canceled, "context canceled");
      return utils::MakeError(ErrorKind::Other, f.errbuf);
    case CURLE_PEER_FAILED_VERIFICATION:
      return certificateError(f);
    case CURLE_SSL_CONNECT_ERROR:
      return tlsTransportError(f);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      if (f.tlsStarted && !f.tlsDone) return tlsTransportError(f);
      if (f.osErrno == ECONNRESET || f.osErrno == ECONNABORTED) {
        std::string op = f.rc == CURLE_SEND_ERROR ? "write" : "read";
        return networkError(f, op, op + ": " + utils::ErrnoText(static_cast<int>(f.osErrno)), false, true);
      }
      if (f.osErrno == EPIPE) return networkError(f, "write", "write: broken pipe", false, false);
      if (f.rc == CURLE_RECV_ERROR && f.osErrno == 0) return utils::MakeError(ErrorKind::UnexpectedEof, "unexpected EOF");
      std::string op = f.rc == CURLE_SEND_ERROR ? "write" : "read";
      return networkError(f, op, op + ": " + utils::ErrnoText(static_cast<int>(f.osErrno)), false, temporaryErrno(f.osErrno));
    }
    case CURLE_GOT_NOTHING:
      return utils::MakeError(ErrorKind::Eof, "EOF");
    case CURLE_PARTIAL_FILE:
      return utils::MakeError(ErrorKind::UnexpectedEof, "unexpected EOF");
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY: {
      std::string what = "malformed HTTP response";
      if (f.errbuf.find("response code") != std::string::npos) what = "malformed HTTP status code";
      if (f.errbuf.find("without colon") != std::string::npos) what = "malformed MIME header line";
      std::string text = "net/http: HTTP/1.x transport connection broken: " + what;
      if (!f.firstLine.empty()) text += " \"" + f.firstLine + "\"";
      return utils::MakeError(ErrorKind::Protocol, text);
    }
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return utils::MakeError(ErrorKind::Protocol, "http2: " + f.errbuf);
    case CURLE_TOO_MANY_REDIRECTS:
      return utils::MakeError(ErrorKind::Other, "stopped after 10 redirects");
    case CURLE_SSL_CERTPROBLEM:
      return utils::MakeError(ErrorKind::Tls, "tls: " + f.errbuf);
    case CURLE_URL_MALFORMAT:
      return utils::MakeError(ErrorKind::ClientProtocol, "net/http: invalid URL: " + f.errbuf);
    default:
      return utils::MakeError(ErrorKind::Other, f.errbuf.empty() ? curl_easy_strerror(f.rc) : f.errbuf);
  }
}

}  // namespace common::ssl
