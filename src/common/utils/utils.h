#pragma once
// Small shared helpers: identifiers, time stamps and the duration text form.
#include <chrono>
#include <string>

#include "common/log/arg.h"

namespace common::utils {

// Random version-4 UUID, 8-4-4-4-12 lower-case hex, from the OS CSPRNG; "" when that fails.
std::string UUID();

// Fills `n` bytes from the OS CSPRNG; false when it fails.
bool SecureRandom(void* buf, size_t n);
// `n` bytes from the OS CSPRNG as 2n lower-case hex digits; "" when that fails.
std::string RandomHex(size_t n);

// Floating-point seconds since the Unix epoch with fraction (nanoseconds / 1e9).
double UnixSeconds(std::chrono::system_clock::time_point t);
double NowUnixSeconds();
int64_t NowUnixNanos();

// The system's text for an errno value in the agent's lower-case form ("no such file or directory",
// "inappropriate ioctl for device"); the network failures that the service classifies have fixed texts.
std::string ErrnoText(int err);
// The resolver's text for a getaddrinfo failure code, in the same lower-case form.
std::string ResolverErrorText(int code);
// "open /path: permission denied"
std::string PathErrorText(const std::string& op, const std::string& path, int err);

// "0s", "250ms", "1.5ms", "45s", "1m30.5s", "2h0m0s".
using common::log::DurationText;

}  // namespace common::utils
