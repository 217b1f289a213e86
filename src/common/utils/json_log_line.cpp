#include "common/utils/json_log_line.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/utils/json.h"

namespace common::utils {
namespace {

// Members every line has; a field of the same name would hide them from a reader that keeps the last
// duplicate, so such a field stays in the message only.
constexpr std::string_view kFixed[] = {"time", "level", "pid", "msg"};

void appendValue(const log::Arg& a, std::string& out) {
  switch (a.kind) {
    case log::Arg::Kind::Int: out += std::to_string(a.i); return;
    case log::Arg::Kind::Uint: out += std::to_string(a.u); return;
    case log::Arg::Kind::Bool: out += a.b ? "true" : "false"; return;
    case log::Arg::Kind::Float:
      // JSON has no NaN or infinity: those go as the text the message shows.
      if (std::isfinite(a.f)) AppendJsonNumber(a.f, out);
      else AppendJsonString(a.text, out);
      return;
    default: AppendJsonString(a.text, out); return;
  }
}

}  // namespace

std::string Rfc3339Millis(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(at.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {  // before 1970: the second below, plus a positive fraction
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03ldZ", frac);
  return buf;
}

std::string JsonLogLineAt(std::chrono::system_clock::time_point at, long pid, std::string_view level,
                          std::string_view message, const std::vector<log::Arg>& values) {
  std::string out;
  out.reserve(message.size() + 96);
  out += "{\"time\":\"";
  out += Rfc3339Millis(at);
  out += "\",\"level\":";
  AppendJsonString(level, out);
  out += ",\"pid\":";
  out += std::to_string(pid);
  out += ",\"msg\":";
  AppendJsonString(message, out);
  std::vector<std::string_view> seen(std::begin(kFixed), std::end(kFixed));
  for (const log::Arg& a : values) {
    if (a.key == nullptr) continue;
    std::string_view key(a.key);
    bool taken = false;
    for (std::string_view s : seen) taken = taken || s == key;
    if (taken) continue;  // a repeated key: the first value stays, every value is in the message
    seen.push_back(key);
    out += ',';
    AppendJsonString(key, out);
    out += ':';
    appendValue(a, out);
  }
  out += '}';
  return out;
}

std::string JsonLogLine(std::string_view level, std::string_view message, const std::vector<log::Arg>& values) {
  return JsonLogLineAt(std::chrono::system_clock::now(), static_cast<long>(getpid()), level, message, values);
}

}  // namespace common::utils
