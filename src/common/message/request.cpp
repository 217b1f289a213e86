/*
 * Turns an HTTP request into one JSON object: URL pieces, headers, body, form values, files and
 * addresses. TransformRequest fills in the URL and header fields, then passes the object on to be
 * completed from the body, which is a stream and can be read only once. Multipart bodies are
 * walked part by part, with file content going to the optional worker and a shortened copy kept
 * for display; other bodies are read whole up to a limit. Body failures are logged and recorded in
 * the object, so the caller still gets a result.
 */
#include "common/message/request.h"

#include <unistd.h>

#include <climits>

#include "common/log/log.h"
#include "common/message/headers_json.h"
#include "common/message/limited_read_closer.h"
#include "common/message/media_type.h"
#include "common/message/multipart_writer.h"
#include "common/utils/strings.h"
#include "common/utils/url.h"

namespace common::message {

using cabinet::ReadCloser;
using utils::Error;
using utils::ErrorKind;
using utils::Value;

namespace {

constexpr std::string_view kMaxBodyText = "Maximum body size of 1MB reached";

std::string requestText(const ssl::Request& req) { return "&{Method:" + req.method + " URL:" + req.url + "}"; }


// Unsigned decimal within 16 bits; the failure texts are the ones the service shows for a bad port.
utils::Result<uint16_t> parsePort(std::string_view s) {
  utils::Result<uint16_t> r{0, {}};
  const std::string prefix = "strconv.ParseUint: parsing " + common::log::Format("%q", s) + ": ";
  if (s.empty()) {
    r.err = utils::OtherError(prefix + "invalid syntax");
    return r;
  }
  uint64_t v = 0;
  bool overflow = false;
  for (const char c : s) {
    if (c < '0' || c > '9') {
      r.err = utils::OtherError(prefix + "invalid syntax");
      return r;
    }
    // Accumulation stops once the value passes 65535, so v cannot wrap however long the input is.
    // The scan still goes on, because a later bad character takes precedence: "70000" is out of
    // range, but "70000x" is invalid syntax.
    if (!overflow) v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 65535) overflow = true;
  }
  if (overflow) {
    r.err = utils::OtherError(prefix + "value out of range");
    return r;
  }
  r.value = static_cast<uint16_t>(v);
  return r;
}

Value valuesJson(const utils::Values& values) {
  Value out = Value::object();
  // Values stay lists even when single: a=1&a=2 becomes {"a": ["1", "2"]}.
  for (const auto& [k, vs] : values) out[k] = vs;
  return out;
}

const std::string& hostName() {
  // Looked up once per process and then reused; a failed lookup is remembered as an empty name.
  // The zeroed buffer and the reserved last byte keep the text terminated.
  static const std::string name = [] {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

// Reads at most `limit` bytes of the part (nothing when limit <= 0).
utils::Result<std::string> readUpTo(cabinet::Reader& r, int64_t limit) {
  utils::Result<std::string> out;
  char buf[16 * 1024];
  while (limit > 0) {
    cabinet::ReadResult res = r.Read(buf, static_cast<size_t>(std::min<int64_t>(limit, sizeof buf)));
    // Bytes are kept before the error is checked, since one read may deliver both. Reaching the
    // limit is not reported as a failure, so the caller has to compare sizes itself.
    out.value.append(buf, res.n);
    limit -= static_cast<int64_t>(res.n);
    if (res.err) {
      if (!cabinet::IsEof(res.err)) out.err = res.err;
      break;
    }
  }
  return out;
}

// The multipart layer's failure in the words the service shows.
std::string multipartFailureText(std::string text) {
  if (text.starts_with("multipart: ")) text.erase(0, 11);
  // With the prefix already cut, "multipart: NextPart: EOF" ends up as just the sentence below; 13
  // is the length of "NextPart: EOF".
  if (const size_t at = text.find("NextPart: EOF"); at != std::string::npos) {
    text.replace(at, 13, "unable to locate next part boundary; reached end of body");
  }
  return text;
}

}  // namespace

// Plain text split of the header, giving the names that are reported, while Part's own FormName
// and FileName decide how a part is handled. For form-data; name="a"; filename="b.txt" the pieces
// are form-data, name="a" and filename="b.txt", which yields a and b.txt. A repeated parameter
// takes its last value, and a missing one stays empty.
std::pair<std::string, std::string> parseContentDisposition(const Part& part) {
  const std::string value = part.HeaderGet("Content-Disposition");
  std::string formName, fileName;
  auto trimmed = [](std::string_view piece) {
    // The view starts at the equals sign, which the loops then strip together with quotes and
    // semicolons: ="a" becomes a.
    std::string_view v = piece.substr(piece.find('='));
    auto junk = [](char c) { return c == '=' || c == '"' || c == ';'; };
    while (!v.empty() && junk(v.front())) v.remove_prefix(1);
    while (!v.empty() && junk(v.back())) v.remove_suffix(1);
    return std::string(v);
  };
  std::string_view rest = value;
  for (;;) {
    const size_t sep = rest.find("; ");
    const std::string_view piece = rest.substr(0, sep);
    if (piece.starts_with("name=")) formName = trimmed(piece);
    if (piece.starts_with("filename=")) fileName = trimmed(piece);
    if (sep == std::string_view::npos) break;
    rest = rest.substr(sep + 2);
  }
  return {formName, fileName};
}

// Reads the parts through mr, which must be reading from this same body, then closes the body
// itself. Form and files gathered before a failure are still stored in reqMap.
Error parseMultipartBody(MultipartReader& mr, Value& reqMap, const ssl::Request& req, ReadCloser& body,
                         std::string_view bucketId, std::string_view organizationId,
                         const cabinet::FileWorker* cabWorker) {
  namespace log = common::log;
  std::string boundary;
  // The reader already has its boundary; it is looked up again here so that the display copy uses
  // the same one.
  if (auto [mt, err] = ParseMediaType(ssl::HeaderGet(req.headers, "Content-Type")); !err) {
    if (auto it = mt.params.find("boundary"); it != mt.params.end()) boundary = it->second;
  }
  if (boundary.empty()) log::Error("Couldn't find boundary parameter in multipart form?");

  MultipartWriter truncdBody;
  (void)truncdBody.SetBoundary(boundary);  // an unusable boundary leaves the writer's own
  utils::Values form;
  Value files = Value::array();
  // Shared by all form fields together; file content does not count against it. A field costs its
  // name, one more byte and its value: with 10 left, a field "ab" leaves 7 for the value. Six
  // bytes are kept, while seven or more bring the allowance to 0 and count as exceeded.
  int64_t allowance = MaxBytes;
  bool doneWithForms = false;
  Error failure;

  for (;;) {
    // This call invalidates the previous part and drains what is left of it, so the branches below
    // may continue without reading a part to its end.
    auto [part, err] = mr.NextPart();
    log::Debug("Got next part");
    if (cabinet::IsEof(err)) {
      log::Debug("Discarding EOF error");
      break;
    }
    if (err || part == nullptr) {
      log::Debug("Next part was nil!?");
      failure = err;
      break;
    }
    const std::string fileName = part->FileName();
    const std::string formName = part->FormName();

    // A part with neither name falls through to the file branch, where it is skipped unless the
    // plain split finds a file name.
    if (fileName.empty() && !formName.empty()) {
      if (doneWithForms) {
        log::Debug("Got form part, exceeded maxBytes allowed");
        if (auto [n, derr] = cabinet::Discard(*part); derr) {
          log::Debug(log::Format("Unable to read entire part '%s' value: ", formName), derr, " ", requestText(req));
        }
        continue;
      }
      log::Debug("Got form value: ", formName);
      allowance -= static_cast<int64_t>(formName.size()) + 1;
      auto [value, rerr] = readUpTo(*part, allowance);
      allowance -= static_cast<int64_t>(value.size());
      if (rerr) {
        failure = rerr;
        break;
      }
      if (allowance <= 0) {
        log::Debug("Unable to finish reading form value: ", formName, " ", requestText(req));
        (void)cabinet::Discard(*part);
        // From here on further fields are discarded, but the loop continues so that later files
        // are still processed.
        doneWithForms = true;
        continue;
      }
      truncdBody.CreateFormField(formName);
      truncdBody.Write(value);
      form[formName].push_back(std::move(value));
      continue;
    }

    log::Debug("Got file: ", fileName);
    const std::string contentType = part->HeaderGet("Content-Type");
    auto [simpleName, simpleFile] = parseContentDisposition(*part);
    if (fileName.empty() && simpleFile.empty()) {
      log::Debug("File missing or File contents cannot be extracted");
      continue;
    }
    if (fileName.empty()) log::Debug("Got large file:", simpleFile);
    int64_t bytes = 0;
    // Without a worker the content is left for the next NextPart call to drain, and the file is
    // listed with length 0.
    if (cabWorker != nullptr) {
      cabinet::ProcessFileResult res = cabWorker->ProcessFile(*part, simpleFile, bucketId, organizationId, contentType);
      bytes = res.bytes;
      if (res.err) {
        log::Debug("There was an error saving file part ", res.err);
        // The rest is drained so that the walk can go on. The file stays in the list after a
        // failed save, and is left out only if draining fails too.
        auto [n, derr] = cabinet::Discard(*part);
        bytes = n;
        log::Debugf("Discarded %d bytes of file data from multipart request", n);
        if (derr) {
          log::Error(log::Format("Unable to read entire part '%s' value: ", fileName), derr, " ", requestText(req));
          continue;
        }
      }
    }
    log::Debugf("Read %d bytes for file", bytes);
    files.push_back(Value{{"content_type", contentType},
                          {"form_name", simpleName},
                          {"filename", simpleFile},
                          {"content_length", static_cast<double>(bytes)}});
    std::vector<std::pair<std::string, std::string>> header{
        {"Content-Disposition", log::Format("form-data; name=\"%s\"; filename=\"%s\"", escapeQuotes(simpleName),
                                            escapeQuotes(simpleFile))}};
    if (!contentType.empty()) header.emplace_back("Content-Type", contentType);
    truncdBody.CreatePart(std::move(header));
    truncdBody.Write(log::Format("File contents from '%s' omitted for display purposes", simpleFile));
    log::Debug("Closed part");
  }

  Error outcome;
  if (failure) {
    log::Warn(failure, " ", requestText(req));
    outcome = utils::OtherError(multipartFailureText(failure.text));
  }
  // On a failure the returned error makes TransformRequest replace this body_error with the
  // failure's own text and empty the body, so the size message lasts only when the form allowance
  // ran out.
  if (outcome || doneWithForms) {
    reqMap["body_removed"] = true;
    reqMap["body_error"] = kMaxBodyText;
    (void)cabinet::Discard(body);
  }
  // Once the allowance is exceeded, the fields that did fit are dropped too, though they remain in
  // the display body.
  reqMap["form"] = doneWithForms ? Value::object() : valuesJson(form);
  reqMap["files"] = std::move(files);
  // The closing delimiter has to be written before the text is moved out on the next line.
  truncdBody.Close();
  reqMap["body"] = std::move(truncdBody.Body());
  (void)body.Close();
  return outcome;
}

Error processRequestBody(Value& reqMap, const ssl::Request& req, ReadCloser& body, std::string_view bucketId,
                         std::string_view organizationId, const cabinet::FileWorker* cabWorker) {
  namespace log = common::log;
  // Set first so that both keys exist on the early return below as well.
  reqMap["form"] = Value::object();
  reqMap["files"] = Value::array();

  const std::string contentType = ssl::HeaderGet(req.headers, "Content-Type");
  auto [mt, mtErr] = ParseMediaType(contentType);
  // Other multipart subtypes, and a Content-Type that fails to parse, take the plain path below.
  if (!contentType.empty() && !mtErr && (mt.type == "multipart/form-data" || mt.type == "multipart/mixed")) {
    auto it = mt.params.find("boundary");
    if (it == mt.params.end()) {
      (void)body.Close();
      return utils::MakeError(ErrorKind::Protocol, "no multipart boundary param in Content-Type");
    }
    MultipartReader mr(body, it->second);
    return parseMultipartBody(mr, reqMap, req, body, bucketId, organizationId, cabWorker);
  }

  LimitedReadCloser limited(body, MaxBytes);
  auto [data, rerr] = cabinet::ReadAll(limited);
  if (mt.type == "application/x-www-form-urlencoded") {
    if (rerr) {
      log::Error("Unable to read entire contents of request body: ", rerr);
      // A null form marks a failed read, as opposed to an empty object for no fields; the bytes
      // read so far are still kept as the body.
      reqMap["form"] = nullptr;
    } else {
      reqMap["form"] = valuesJson(utils::ParseQuery(data).value);
    }
    reqMap["body"] = std::move(data);
  } else if (rerr) {
    log::Debug("Hit a snag reading the body: ", rerr);
    reqMap["body"] = "";
  } else {
    reqMap["body"] = std::move(data);
  }
  // Checked after the branches above because it overrides what they stored: a body at the limit is
  // reported as removed, not shown cut off, and the function still returns success.
  if (limited.N <= 0) {
    log::Debug("Hit max size for body");
    reqMap["body_removed"] = true;
    reqMap["body_error"] = kMaxBodyText;
    reqMap["body"] = "";
    reqMap["form"] = Value::object();
  }
  (void)limited.Close();
  return {};
}

Value TransformRequest(ssl::Request& req, ReadCloser* body, std::string_view dnsHost, std::string_view destinationIp,
                       double ts, std::string_view bucketId, std::string_view organizationId,
                       const cabinet::FileWorker* cabWorker, std::string_view remoteAddr) {
  namespace log = common::log;
  Value m = Value::object();
  m["url"] = req.url;
  const utils::URL u = utils::ParseURL(req.url).value;  // a URL that does not parse shows empty parts

  // "example.com:8080" gives host example.com and port 8080. Without a colon the whole text is the
  // host, and port is absent, as it is when the number does not parse.
  const size_t colon = u.Host.find(':');
  m["host"] = u.Host.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string piece = u.Host.substr(colon + 1);
    if (auto [port, err] = parsePort(utils::TrimSpace(piece)); !err) {
      m["port"] = static_cast<double>(port);
    } else {
      log::Warn(log::Format("Error parsing request port number '%s' ", piece), err);
    }
  }
  m["path"] = u.Path;
  m["fragment"] = u.Fragment;
  m["scheme"] = u.Scheme;
  m["params"] = valuesJson(utils::ParseQuery(u.RawQuery).value);
  m["method"] = req.method;

  // The Host value wins over a Host header field of another value (the URL's host when none was set).
  const std::string host = req.host.empty() ? u.Host : req.host;
  if (!host.empty()) {
    const std::vector<std::string> current = ssl::HeaderValues(req.headers, "Host");
    // Changes the caller's request, and has to happen before the headers are copied into the
    // result below.
    if (current.empty() || current.front() != host) ssl::HeaderSet(req.headers, "Host", host);
  }
  m["headers"] = HeadersJson(req.headers);
  m["timestamp"] = ts;

  if (body != nullptr) {
    if (Error err = processRequestBody(m, req, *body, bucketId, organizationId, cabWorker)) {
      // A missing boundary parameter is the client's mistake and only warrants a warning; failures
      // while reading parts arrive as another kind and are logged as errors.
      if (err.kind == ErrorKind::Protocol) {
        log::Warn("Protocol error processing request body: ", err, " ", requestText(req));
      } else {
        log::Error("Error processing request body: ", err, " ", requestText(req));
      }
      m["body_error"] = err.text;
      m["body"] = "";
    }
  }

  // The header takes precedence over the connection's address; with neither, source_ip is absent.
  if (const std::string realIp = ssl::HeaderGet(req.headers, "X-Real-Ip"); !realIp.empty()) {
    m["source_ip"] = realIp;
  } else if (!remoteAddr.empty()) {
    m["source_ip"] = utils::SplitHostPort(remoteAddr).first;
  }
  if (!destinationIp.empty()) m["destination_ip"] = destinationIp;
  if (!dnsHost.empty()) m["dns_host"] = dnsHost;
  m["tessvale_host"] = hostName();
  return m;
}

Value TransformRequest(ssl::Request& req, std::string_view dnsHost, std::string_view destinationIp, double ts,
                       std::string_view bucketId, std::string_view organizationId,
                       const cabinet::FileWorker* cabWorker) {
  if (!req.body) {
    // A missing body is passed as null, which leaves out the form, files and body keys; an empty
    // body would still produce them.
    return TransformRequest(req, nullptr, dnsHost, destinationIp, ts, bucketId, organizationId, cabWorker);
  }
  cabinet::StringReadCloser body(req.body);
  return TransformRequest(req, &body, dnsHost, destinationIp, ts, bucketId, organizationId, cabWorker);
}

}  // namespace common::message
