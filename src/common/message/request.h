#pragma once
// The `request` member of a result item: a sent request written out for the service, with its URL parts,
// header fields, a display copy of its body capped at 1 MiB, its form fields and the list of its file parts
// (file contents are counted and discarded, never kept).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "cabinet/file_worker.h"
#include "cabinet/reader.h"
#include "common/message/multipart_reader.h"
#include "common/ssl/http.h"
#include "common/utils/json.h"

namespace common::message {

// Display limit for request bodies, and the allowance shared by the form fields of a multipart body.
inline constexpr int64_t MaxBytes = 1048576;

// Builds the request object. `body` is the request's body stream (null: the request has none); it is read
// to its end and closed. Sets the request's Host header field to its Host value when they differ.
// `cabWorker` may be null. `remoteAddr` is the peer address of a received request ("" for sent ones).
// Never fails: body problems are reported in `body_error`/`body_removed` and in the log.
utils::Value TransformRequest(ssl::Request& req, cabinet::ReadCloser* body, std::string_view dnsHost,
                              std::string_view destinationIp, double ts, std::string_view bucketId,
                              std::string_view organizationId, const cabinet::FileWorker* cabWorker,
                              std::string_view remoteAddr = "");

// The same, with the body stream read from req.body (no stream when req.body is null).
utils::Value TransformRequest(ssl::Request& req, std::string_view dnsHost, std::string_view destinationIp, double ts,
                              std::string_view bucketId, std::string_view organizationId,
                              const cabinet::FileWorker* cabWorker);

// Adds `form`, `files`, `body` and the cut markers for the body; returns the failure to report.
utils::Error processRequestBody(utils::Value& reqMap, const ssl::Request& req, cabinet::ReadCloser& body,
                                std::string_view bucketId, std::string_view organizationId,
                                const cabinet::FileWorker* cabWorker);

// Walks the parts of a multipart body (boundary taken from the request's Content-Type).
utils::Error parseMultipartBody(MultipartReader& mr, utils::Value& reqMap, const ssl::Request& req,
                                cabinet::ReadCloser& body, std::string_view bucketId, std::string_view organizationId,
                                const cabinet::FileWorker* cabWorker);

// The form name and file name of a part as the service lists them: the Content-Disposition value split at
// every "; ", a "name=" or "filename=" piece taken from its "=" on with "=", '"' and ";" trimmed from both
// ends. No escapes are undone; a later piece wins.
std::pair<std::string, std::string> parseContentDisposition(const Part& part);

}  // namespace common::message
