#pragma once
// Counting one finished step: its outcome and protocol, and the durations of its trace phases, read
// from the dns_info and conn_info the result item carries (Unix seconds with fraction).
#include <string_view>

#include "common/ssl/http.h"
#include "common/utils/json.h"
#include "ostrel/metrics/agent_metrics.h"

namespace ostrel {

// The outcome from what the step gave: a response, else the failure kind of its result item
// ("timeout", "ssl", ...), a file that could not be read being a file error.
StepOutcome StepOutcomeOf(const common::ssl::Response* resp, std::string_view errorKind, bool fileError);
// The protocol the response came in ("HTTP/1.0", "HTTP/1.1", "HTTP/2.0"); None without a response.
StepProtocol StepProtocolOf(const common::ssl::Response* resp);

// Counts the step into `into` and observes each phase whose two ends the trace holds. TLS is the time
// from the end of the TCP connect to the connection being ready, observed only when a handshake ran;
// first byte and total run from the start of the exchange.
void RecordStep(AgentMetrics& into, const common::utils::Value& meta, const common::ssl::Response* resp,
                std::string_view errorKind, bool fileError);

}  // namespace ostrel
