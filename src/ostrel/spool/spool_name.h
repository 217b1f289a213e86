#pragma once
// The names of spooled batches. A name says everything needed to send the batch again besides its body:
//   <created: 20-digit Unix nanoseconds>-<6-digit sequence>.<team, escaped>.gz
// so the oldest batch sorts first, and an operator reads a batch with zcat. The team id is escaped
// (every byte but letters, digits, "-" and "_" as %XX), so no team id can turn a name into another path.
// The agent only ever opens names that it could have made itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct SpoolName {
  int64_t createdNanos = 0;  // when the batch was spooled, Unix nanoseconds
  uint32_t seq = 0;          // below 1,000,000: orders batches spooled within one nanosecond
  std::string team;          // the team the batch belongs to, unescaped
};

// The file name of `n`; nothing when the escaped team would make the name too long for a file system.
std::optional<std::string> SpoolFileName(const SpoolName& n);
// The parts of a name that SpoolFileName made; nothing for any other name.
std::optional<SpoolName> ParseSpoolFileName(std::string_view name);
// "/sdk/ostrel/<team>": the upload path a batch of `team` goes to.
std::string SpoolUploadPath(const std::string& team);

}  // namespace ostrel
