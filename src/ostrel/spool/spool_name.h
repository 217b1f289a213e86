#pragma once
// The names of spooled batches. A name says everything needed to send the batch again besides its body:
//   <created: 20-digit Unix nanoseconds>-<6-digit sequence>.<team, escaped>.gz
// so the oldest batch sorts first, and an operator reads a batch with zcat. The team id is escaped
// (every byte but letters, digits, "-" and "_" as %XX), so no team id can turn a name into another path.
// The agent only ever opens names that it could have made itself. Besides the batches, one file per team
// keeps the results the batcher holds (see PendingFileName).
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
// "pending.<team, escaped>.gz": the results the batcher holds and has not cut into a batch yet, as one
// batch body; nothing when the name would be too long.
std::optional<std::string> PendingFileName(const std::string& team);
// The team of a name that PendingFileName made; nothing for any other name.
std::optional<std::string> ParsePendingFileName(std::string_view name);
// "/sdk/ostrel/<team>": the upload path a batch of `team` goes to.
std::string SpoolUploadPath(const std::string& team);

}  // namespace ostrel
