#pragma once
// Pieces of result assembly that read the step's trace values and the work item: the timing objects
// written into the step's metadata, the file entries of a multipart request, and which network probes
// follow a failure. Worker::assembleItemHelper (assemble.cpp) puts them together.
#include <memory>
#include <optional>
#include <string>

#include "common/ssl/http.h"
#include "common/utils/context.h"
#include "common/utils/json.h"

namespace ostrel {

// The time stored under a trace-value name as Unix seconds with fraction; nothing when absent or not a time.
std::optional<double> contextValue_s(const std::shared_ptr<common::utils::Context>& ctx, const std::string& name);

// Writes `dns_info` and `conn_info` into requestObj["meta"] (replacing any there) from the trace values;
// the two validation times are Unix seconds (0 when the validation never ran).
void assembleHttpTraceInfo(const std::shared_ptr<common::utils::Context>& ctx, common::utils::Value& requestObj,
                           const common::ssl::Response* resp, double validationStart, double validationDone);

// The `files` entries of a transformed multipart request, linked to the stored files of the work item's
// `multipart_form` (is_team_file, file_uuid) when both lists agree in length.
common::utils::Value assembleFileData(const common::utils::Value& requestObj, const common::utils::Value& itemRequest);

// Which probes follow a failure of error kind `kind`.
bool shouldPing(const std::string& kind);
bool shouldNetcat(const std::string& kind, const common::utils::Value& item);
bool shouldDig(const std::string& kind);

// The port probe's target: (address, port) from the remote address "ip:port", or the whole address with
// 80 for "http" and 443 otherwise.
std::pair<std::string, std::string> netcatTarget(const std::string& remoteAddr, const std::string& scheme);

// Unix nanoseconds in decimal text (a scratch entry of the work item) as Unix seconds; 0 when absent,
// not text or not a number.
double nanosTextToSeconds(const common::utils::Value& item, const std::string& key);

}  // namespace ostrel
