// Result assembly: the outcome of one step becomes its five-key result item for the batcher.
#include "ostrel/worker/assemble.h"

#include <charconv>

#include "common/dig/dig.h"
#include "common/log/log.h"
#include "common/message/request.h"
#include "common/message/response.h"
#include "common/message/response_error.h"
#include "common/netcat/netcat.h"
#include "common/ping/ping.h"
#include "common/ssl/client.h"
#include "common/utils/url.h"
#include "common/utils/utils.h"
#include "ostrel/cookies/cookies.h"
#include "ostrel/metrics/step_metrics.h"
#include "ostrel/worker/work_item.h"
#include "ostrel/worker/worker.h"

namespace ostrel {

namespace log = common::log;
using common::ssl::Headers;
using common::ssl::Request;
using common::ssl::Response;
using common::utils::Error;

// Reads one value straight from the context's store, while assembleHttpTraceInfo takes all its
// fields from one snapshot.
std::optional<double> contextValue_s(const std::shared_ptr<common::utils::Context>& ctx, const std::string& name) {
  auto t = ctx->Values()->Time(name);
  if (!t) return std::nullopt;
  return common::utils::UnixSeconds(*t);
}

void assembleHttpTraceInfo(const std::shared_ptr<common::utils::Context>& ctx, Value& requestObj,
                           const Response* resp, double validationStart, double validationDone) {
  // Every lookup below uses this one snapshot, so the timing fields come from a single reading of
  // the trace values.
  auto values = ctx->Values()->Snapshot();
  auto timeOf = [&](const std::string& name) -> std::optional<double> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    // An entry that holds something other than a time counts as absent.
    if (auto* t = std::get_if<std::chrono::system_clock::time_point>(&it->second)) {
      return common::utils::UnixSeconds(*t);
    }
    return std::nullopt;
  };
  // An absent time leaves its key out instead of writing 0: without a "DialStart" entry, conn_info
  // has no dial_start_ts.
  auto put = [&](Value& obj, const char* key, const std::string& name) {
    if (auto t = timeOf(name)) obj[key] = *t;
  };

  Value dnsInfo = Value::object();
  put(dnsInfo, "start_ts", "DNSStartTs");
  put(dnsInfo, "done_ts", "DNSDoneTs");
  // Unlike the traced times, these two keys are always written, so a reader must take 0 as "not
  // measured".
  dnsInfo["whitelist_dns_check_start_ts"] = validationStart;
  dnsInfo["whitelist_dns_check_done_ts"] = validationDone;

  Value connInfo = Value::object();
  put(connInfo, "get_conn_start_ts", "GetConnStart");
  // This entry is a struct, not a time, so `put` cannot read it. The remote address goes in only
  // when known; assembleItemHelper reads a missing remote_ip as an empty string, and probeTarget
  // then falls back to other addresses.
  if (auto it = values.find("GotConnInfo"); it != values.end()) {
    if (auto* got = std::get_if<common::utils::GotConnInfoValues>(&it->second)) {
      connInfo["get_conn_end_ts"] = common::utils::UnixSeconds(got->Timestamp);
      if (!got->RemoteAddrStr.empty()) connInfo["remote_ip"] = got->RemoteAddrStr;
    }
  }
  put(connInfo, "dial_start_ts", "DialStart");
  put(connInfo, "dial_end_ts", "DialDone");
  put(connInfo, "request_header_done_ts", "WroteHeaders");
  put(connInfo, "request_body_done_ts", "WroteRequest");
  put(connInfo, "first_response_byte_ts", "FirstResponseByte");
  put(connInfo, "conn_end_ts", "ConnEnd");
  if (auto it = values.find("TLSVersionUsed"); it != values.end()) {
    if (auto* name = std::get_if<std::string>(&it->second)) connInfo["tls_version_used"] = *name;
  }
  // Without a response no protocol version is known, and the key stays out.
  if (resp) {
    connInfo["http_protocol_version"] = resp->proto;
    log::Debugf("HTTP protocol version negotiated with server - %s", resp->proto);
  }

  // Both objects are assigned whole and drop what stood there before. This must therefore run
  // before probeFailure, whose ping, netcat and dig results are added to conn_info.
  Value& meta = requestObj["meta"];
  meta["dns_info"] = std::move(dnsInfo);
  meta["conn_info"] = std::move(connInfo);
}

// Links the two lists by position. Form entries with the hashes "a", "" and "b" leave "a" and "b"
// as stored files; if `files` has two entries, they get file_uuid "a" and "b" in that order. The
// work is done on a copy, so the caller has to put the result back.
Value assembleFileData(const Value& requestObj, const Value& itemRequest) {
  Value files = requestObj.contains("files") ? requestObj["files"] : Value::array();
  std::vector<const Value*> stored;
  if (const Value* form = ArrayOrAbsent(itemRequest, "multipart_form")) {
    for (const auto& entry : *form) {
      if (!entry.is_object()) ThrowTypeFault("multipart_form", "object", entry);
      const Value* hash = Member(entry, "hash");
      // Only an empty text hash takes an entry out of the count. An entry with no hash, or one
      // that is not text, still counts as a stored file.
      if (hash && hash->is_string() && hash->get<std::string>().empty()) continue;
      stored.push_back(&entry);
    }
  }
  // Position is the only link between the lists, so with different lengths a hash could land on
  // the wrong file. The entries then go back unlinked, and the step is still reported.
  if (!files.is_array() || files.size() != stored.size()) {
    log::Error("Found different number of files while assembling file info?");
    return files;
  }
  for (size_t i = 0; i < stored.size(); ++i) {
    files[i]["is_team_file"] = true;
    const Value* hash = Member(*stored[i], "hash");
    // A stored entry without a hash gets a null file_uuid, so the key is present on every linked
    // file.
    files[i]["file_uuid"] = hash ? *hash : Value();
  }
  return files;
}

// These kinds and the one in shouldDig do not overlap, so one failure leads to ping or dig but not
// both.
bool shouldPing(const std::string& kind) { return kind == "timeout" || kind == "network"; }

// Netcat only ever accompanies a ping. The flag must be a real boolean true; the text "true" or
// the number 1 does not switch it on.
bool shouldNetcat(const std::string& kind, const Value& item) {
  const Value* advanced = Member(item, "advanced_diagnostics");
  return shouldPing(kind) && advanced && advanced->is_boolean() && advanced->get<bool>();
}

bool shouldDig(const std::string& kind) { return kind == "dns"; }

// What the probes aim at: the address the step was connected to; without a connection (refused, or a
// connect time-out) the address it tried to reach, which is the validated destination or, when there is
// none, the URL's host. Each comes with its port when it has one.
std::string probeTarget(const std::string& remoteAddr, const Value& item, const std::string& urlHost) {
  if (!remoteAddr.empty()) return remoteAddr;
  if (const Value* destination = Member(item, "destination_ip"); destination && destination->is_string()) {
    const std::string& text = destination->get_ref<const std::string&>();
    // destination_ip can hold one of these two notes instead of an address; probing such a text
    // would be pointless, so the URL's host is used.
    if (!text.empty() && text != "DNS lookup disabled" && text != "DNS lookup error") return text;
  }
  // Empty when the request URL did not parse, as the caller then passes an empty host.
  return urlHost;
}

std::pair<std::string, std::string> netcatTarget(const std::string& target, const std::string& scheme) {
  auto [host, port] = common::utils::SplitHostPort(target);
  if (port.empty()) port = scheme == "http" ? "80" : "443";
  return {host, port};
}

// "1700000000500000000" gives 1700000000.5. At that size a double resolves about a quarter of a
// microsecond, so the last nanosecond digits are lost.
double nanosTextToSeconds(const Value& item, const std::string& key) {
  const Value* v = Member(item, key);
  if (!v || !v->is_string()) return 0;
  const std::string& text = v->get_ref<const std::string&>();
  int64_t nanos = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), nanos);
  // The whole text must be consumed, so "12ab" gives 0 and not 12. Empty text and a number beyond
  // 64 bits also end here.
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return static_cast<double>(nanos) / 1e9;
}

namespace {

// The reported request's header checks use the canonical spelling only, as the test's own spelling is kept.
const common::ssl::HeaderField* exactField(const Headers& h, std::string_view name) {
  for (const auto& f : h) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Removes every field with exactly this name and appends a single one at the end, so the field's
// position can change. A field spelled "accept-encoding" survives a call for "Accept-Encoding".
void setExact(Headers& h, std::string_view name, std::string value) {
  std::erase_if(h, [&](const auto& f) { return f.name == name; });
  h.push_back({std::string(name), std::move(value)});
}

// The host of "host:port" or "[v6]:port"; a bare IPv6 literal stays whole.
std::string hostOf(const std::string& s) { return common::utils::SplitHostPort(s).first; }

// The request as reported: what the agent's transport adds on the wire.
void addTransportHeaders(Request& req) {
  // A non-empty value chosen by the test is kept; only a missing or empty one is replaced.
  if (const auto* ae = exactField(req.headers, "Accept-Encoding"); !ae || ae->value.empty()) {
    setExact(req.headers, "Accept-Encoding", "gzip");
  }
  if (const auto* conn = exactField(req.headers, "Connection"); !conn || conn->value != "close") {
    setExact(req.headers, "Connection", "close");
  }
  // The length must be taken before useWrittenBody swaps the body: it counts the bytes of the body
  // in the request at this point, not those of the text the test wrote. Without a body it is "0".
  if (req.method != "HEAD" && req.method != "GET") {
    setExact(req.headers, "Content-Length", std::to_string(req.body ? req.body->size() : 0));
  }
}

// Where the item's step metadata lives, with the bucket every result item names.
struct ItemMeta {
  // Points into the work item, so it is valid only while that item lives, and writes through it
  // change the item.
  Value* request;
  std::string bucketId;
};

// The item's request member with its metadata and bucket; nothing (and a log line) when either is missing.
std::optional<ItemMeta> findItemMeta(Value& item) {
  Value* request = ObjectOrAbsent(item, "request");
  Value* meta = request ? ObjectOrAbsent(*request, "meta") : nullptr;
  if (!meta) {
    log::Error("Got nil meta data for request item, can't determine bucket.", MaskedItem{item});
    return std::nullopt;
  }
  auto bucketId = StringOrAbsent(*meta, "bucket_id");
  if (!bucketId) {
    log::Error("Unable to process request. Nil bucket_id in item: ", MaskedItem{item});
    return std::nullopt;
  }
  return ItemMeta{request, std::move(*bucketId)};
}

// The body as the test wrote it (base64 text stays base64).
void useWrittenBody(Request& req, const Value& request) {
  // With no text or an empty one, the request keeps the body it already has.
  if (auto text = StringOrAbsent(request, "body"); text && !text->empty()) {
    req.body = std::make_shared<const std::string>(std::move(*text));
  } else {
    log::Debug("No request body or form values");
  }
}

// The organisation the step belongs to; a fault when the metadata has none.
std::string organizationOf(const Value& meta, const Value& item) {
  if (!Member(meta, "organization_id")) log::Debug("Missing organization_id on item: ", MaskedItem{item});
  const Value* org = Member(meta, "organization_id");
  // A missing id and one that is not text both raise the fault, which leaves assembleItemHelper
  // before anything reaches the batcher.
  if (!org || !org->is_string()) ThrowTypeFault("organization_id", "string", org ? *org : Value());
  return org->get<std::string>();
}

// Absent and non-text members both read as empty text, so callers need to test for one case only.
std::string stringMember(const Value& obj, const char* key) {
  const Value* v = Member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// The request object as reported: a multipart form's stored files are named by their hash, any other
// body goes through the file cabinet.
Value reportedRequest(Request& req, const Value& request, const ItemMeta& where, const std::string& organizationId,
                      const std::string& urlHost, const std::string& remoteAddr, double requestTime,
                      const cabinet::FileWorker* cab) {
  const Value* form = ArrayOrAbsent(request, "multipart_form");
  if (!form || form->empty()) {
    return common::message::TransformRequest(req, urlHost, remoteAddr, requestTime, where.bucketId, organizationId,
                                             cab);
  }
  Value requestObj = common::message::TransformRequest(req, urlHost, remoteAddr, requestTime, where.bucketId,
                                                       organizationId, nullptr);
  // The transform result is checked before it is indexed; one that is not an object goes back as
  // it is, and assembleItemHelper then drops the step.
  if (requestObj.is_object() && requestObj.contains("files")) {
    requestObj["files"] = assembleFileData(requestObj, request);
  }
  return requestObj;
}

// The response member of an exchange that gave a response, with the step's cookies merged in.
Value responseReport(Response& resp, double requestTime, const std::string& tlsVersionName, CookieMap* cookies) {
  Value response = common::message::TransformLargeResponse(&resp, requestTime, 0, tlsVersionName, MaxResponseBodyBytes);
  // Stands in when the step brings no cookie map, so the response's own cookies are still
  // reported. With a map, the merge goes into the caller's map and outlasts this call.
  CookieMap none;
  CookieMap& map = cookies ? *cookies : none;
  mergeResponseCookies(map, resp);
  if (!map.empty() && response.is_object()) response["cookies"] = CookiesToValue(convertCookiesToList(map));
  return response;
}

// The failure of an exchange without a response as the response member, with its kind.
std::pair<Value, std::string> failureReport(const Request& req, const Error& err, double requestTime,
                                            double responseTime, const FileErrorMap* fileErrors) {
  // Null and an empty map take the same path, so a multipart step without file errors is reported
  // like a plain one.
  if (!fileErrors || fileErrors->empty()) {
    return common::message::TransformResponseErrorWithRequest(&req, err, "", "", requestTime, responseTime, "ostrel");
  }
  return common::message::transformResponseError(err, req.url, "", "", requestTime, responseTime, "ostrel",
                                                 fileErrors, nullptr);
}

// Network and DNS failures are probed (ping, netcat when the item asks for advanced diagnostics, dig);
// each probe that succeeds goes into the step's connection info.
void probeFailure(const std::string& kind, const Value& item, Value& meta, const Value& requestObj,
                  const std::string& target, const std::string& scheme,
                  const std::shared_ptr<common::utils::Context>& ctx) {
  auto store = [&](const char* key, const common::utils::Result<std::string>& probe) {
    // A failed probe leaves no key and does not disturb the step's own failure report.
    if (probe.err) return;
    Value& info = meta["conn_info"];
    if (!info.is_object()) info = Value::object();
    info[key] = probe.value;
  };
  if (shouldPing(kind)) store("ping_results", common::ping::Ping(ctx, hostOf(target), 5));
  if (shouldNetcat(kind, item)) {
    auto [address, port] = netcatTarget(target, scheme);
    store("nc_results", common::netcat::Netcat(ctx, address, port));
  }
  // Dig takes the host of the reported request, not `target`, which may be an IP address with no
  // name to look up.
  if (shouldDig(kind)) store("dig_results", common::dig::Dig(ctx, hostOf(stringMember(requestObj, "host"))));
}

// The step's metadata, with the trace and probe results, into the request object.
void mergeMeta(Value& requestObj, const Value& meta) {
  log::Debug("Finishing Item");
  if (!requestObj.contains("meta") || !requestObj["meta"].is_object()) requestObj["meta"] = Value::object();
  log::Debug("meta:", MaskedItem{meta});
  // Copied key by key: the step's value wins where both have a key, and keys that only the
  // transform wrote stay.
  for (const auto& [key, value] : meta.items()) requestObj["meta"][key] = value;
}

// The five-key result item: request, response, note, id and step.
Value resultItem(const Value& item, Value requestObj, Value response) {
  Value result = Value::object();
  result["request"] = std::move(requestObj);
  result["response"] = std::move(response);
  result["note"] = StringOrAbsent(item, "note").value_or("");
  result["id"] = item.contains("id") ? item["id"] : Value();
  result["step"] = item.contains("step") ? item["step"] : Value();
  return result;
}

}  // namespace

void Worker::assembleItem(Value& item, Request& req, std::optional<Response> resp, const Error& err,
                          CookieMap* cookies, std::string tlsVersionName, double requestTime, double responseTime,
                          const std::shared_ptr<common::utils::Context>& ctx) {
  assembleItemHelper(item, req, std::move(resp), err, cookies, std::move(tlsVersionName), requestTime, responseTime,
                     ctx, nullptr);
}

void Worker::assembleMultipartItem(Value& item, Request& req, std::optional<Response> resp,
                                   const Error& err, CookieMap* cookies, std::string tlsVersionName,
                                   double requestTime, double responseTime,
                                   const std::shared_ptr<common::utils::Context>& ctx,
                                   const FileErrorMap& fileErrors) {
  assembleItemHelper(item, req, std::move(resp), err, cookies, std::move(tlsVersionName), requestTime, responseTime,
                     ctx, &fileErrors);
}

// Changes both the item and the request in place. The probes run inside this call, so a failed
// step reaches the batcher only after they return. Two early returns send nothing: one for missing
// metadata or bucket, one for a request that could not be transformed.
void Worker::assembleItemHelper(Value& item, Request& req, std::optional<Response> resp, Error err,
                                CookieMap* cookies, std::string tlsVersionName, double requestTime,
                                double responseTime, const std::shared_ptr<common::utils::Context>& ctx,
                                const FileErrorMap* fileErrors) {
  addTransportHeaders(req);
  const auto where = findItemMeta(item);
  if (!where) return;
  Value& request = *where->request;
  assembleHttpTraceInfo(ctx, request, resp ? &*resp : nullptr, nanosTextToSeconds(item, "whitelist_dns_check_start_ts"),
                        nanosTextToSeconds(item, "whitelist_dns_check_done_ts"));
  // References into the item, not copies: what probeFailure adds to conn_info is seen by mergeMeta
  // and RecordStep through them.
  Value& meta = request["meta"];
  const Value& connInfo = meta["conn_info"];
  // The handshake's own report wins over the attempt's name.
  if (const Value* used = Member(connInfo, "tls_version_used"); used && used->is_string()) {
    tlsVersionName = used->get<std::string>();
  }
  useWrittenBody(req, request);
  const std::string organizationId = organizationOf(meta, item);
  const std::string remoteAddr = stringMember(connInfo, "remote_ip");
  auto parsedURL = common::utils::ParseURL(req.url);
  // A URL that does not parse still gives a report, only with an empty host and scheme.
  const std::string urlHost = parsedURL.err ? "" : parsedURL.value.Host;
  const std::string scheme = parsedURL.err ? "" : parsedURL.value.Scheme;

  Value requestObj = reportedRequest(req, request, *where, organizationId, urlHost, remoteAddr, requestTime,
                                     FileCabWorker.get());
  if (!requestObj.is_object()) {
    log::Error("Unable to transform request for sending to API: ", req.url);
    return;
  }
  requestObj["source"] = TeamId.empty() ? "ostrel" : "ostrel-agent";

  Value response;
  std::string kind;  // the failure's kind; empty when the exchange gave a response
  if (resp) {
    response = responseReport(*resp, requestTime, tlsVersionName, cookies);
  } else {
    // Unwrapped first, because both the reported response and the kind that selects the probes are
    // derived from this error.
    err = common::ssl::UnwrapURLError(std::move(err));
    std::tie(response, kind) = failureReport(req, err, requestTime, responseTime, fileErrors);
    probeFailure(kind, item, meta, requestObj, probeTarget(remoteAddr, item, urlHost), scheme, ctx);
  }

  mergeMeta(requestObj, meta);
  Value result = resultItem(item, std::move(requestObj), std::move(response));
  // Refers into `result`, so it may be used only until the result is moved into the batcher. A
  // step that is not a number is logged as 0.
  const Value& step = result["step"];
  log::Debugf("Attempting to send step %0.0f for %s to Batcher", step.is_number() ? step.get<double>() : 0.0,
              ItemText(item, "id"));
  // `meta` is still intact here, since only the request object and the response were moved into
  // the result.
  RecordStep(Metrics(), meta, resp ? &*resp : nullptr, kind, fileErrors && !fileErrors->empty());
  Batcher->Batch(std::move(result));
  log::Debug("Finished sending to batcher");
}

}  // namespace ostrel
