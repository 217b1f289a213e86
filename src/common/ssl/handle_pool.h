#pragma once
// The handle pool: a multi handle with the easy handle it drives, kept between exchanges (a fresh multi
// costs a socket pair, a fresh easy handle its buffers). Pairs whose exchanges leave no connection behind
// in them (closed after use, or kept in a client's shared pool) are shared by every client; a client that
// keeps its own connections keeps its own pairs, so no other client is ever handed one of them. Reused
// easy handles are reset to defaults; they hold no TLS sessions (the session cache is off) and no DNS
// entries that a later exchange could use (cache time-out 0; pins are connect-to mappings, or address
// lists under a name that only pinned exchanges use, each with its own list; see kPinnedSetName in
// client.cpp).
#include <utility>

#include "common/ssl/handles.h"
#include "common/ssl/internal.h"

namespace common::ssl {

using Handles = std::pair<CurlMulti, CurlEasy>;

// An idle pair, reset to defaults, from the shared pairs (`global`) or the client's own; a new pair when
// none is idle. Any thread.
Handles TakeHandles(Client::Impl* impl, bool global);
// Keeps the pair for a later exchange (at most 64 idle pairs per pool; beyond that it is freed).
void ReturnHandles(Client::Impl* impl, bool global, Handles hs);

}  // namespace common::ssl
