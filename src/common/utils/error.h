#pragma once
// One failure type for the whole agent. Errors are values beside results; exceptions mean faults.
#include <map>
#include <string>

namespace common::utils {

enum class ErrorKind {
  None,
  Timeout,      // a time-out that is not a network operation failure (context deadline and the like)
  Dns,          // name lookup failed: dnsName, text is the resolver's text
  CertUnknownAuthority,  // certificate signed by an unknown authority
  CertHostname,          // certificate not valid for the host name
  CertInvalid,           // certificate invalid otherwise (expired, not yet valid, ...)
  Tls,          // other TLS failures (handshake, alerts, record layer)
  Network,      // a network operation failure: op, addr, timeout, temporary
  Protocol,     // malformed HTTP from the peer (transport side)
  ClientProtocol,  // the request could not be sent as given (client side)
  Url,          // malformed percent-escape in a URL
  Host,         // HostError of host validation
  Eof,          // the bare end-of-stream
  UnexpectedEof,
  Canceled,     // the step context was cancelled
  File,         // a file system operation failed
  FileLibrary,  // a step's stored files could not be had: MultipartError / BinaryFileError
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::None;
  std::string text;  // the failure's text, as log lines and error objects quote it

  // Network operation failures.
  std::string op;          // "dial", "read", "write"
  std::string addr;        // remote address, "192.0.2.7:443"
  bool timeout = false;    // the operation reported a time-out
  bool temporary = false;
  // DNS failures.
  std::string dnsName;
  // Host validation failures (HostError): the host that was refused.
  std::string host;
  // The failure was wrapped in a URL-level error naming method and URL ("Get \"...\": ...");
  // the worker unwraps it, the error classification reads the inner failure.
  std::string urlOp;
  std::string url;
  // MultipartError / BinaryFileError: file (or field, or "ERROR") to failure text.
  std::map<std::string, std::string> filenameErrorMap;

  explicit operator bool() const { return kind != ErrorKind::None; }
};

template <class T>
struct [[nodiscard]] Result {
  T value;
  Error err;
};

inline Error MakeError(ErrorKind kind, std::string text) {
  Error e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}
inline Error OtherError(std::string text) { return MakeError(ErrorKind::Other, std::move(text)); }

// "MULTIPART_FILE_ERROR" / "BINARY_FILE_ERROR" carrying the per-file failures.
Error MultipartError(std::map<std::string, std::string> files);
Error BinaryFileError(std::map<std::string, std::string> files);

// Errors print as their text in log lines.
inline std::string ToLogText(const Error& e) { return e.text; }
// ... and JSON log lines show it as their "error" member too.
inline const char* LogFieldName(const Error&) { return "error"; }

}  // namespace common::utils
