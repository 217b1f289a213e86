#pragma once
#include <optional>

#include "common/ssl/http.h"

namespace common::queue {

// A copy of `req` that can be sent again: same method, URL (escaped path kept as written), Host and
// header fields; the body is shared (it is immutable) unless the content length rules say there is none.
// The clone carries no context of its own: a caller resending a step request attaches the step's
// context. Null `req`: logs at ERROR and returns nothing.
std::optional<ssl::Request> CloneRequest(const ssl::Request* req);

}  // namespace common::queue
