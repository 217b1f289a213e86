/*
 * Converts between batch identities and file names in both directions. The builders escape the
 * team and refuse names over the length limit; the parsers accept only the exact spelling the
 * builders produce, so a parsed name builds back to itself. Batch names start with a digit and
 * pending names with a letter, so neither parser accepts the other's names.
 */
#include "ostrel/spool/spool_name.h"

#include <charconv>
#include <cstdio>

namespace ostrel {

namespace {

constexpr size_t kMaxNameBytes = 255;  // NAME_MAX of the usual file systems
constexpr std::string_view kSuffix = ".gz";

// Compares ASCII ranges directly so the result doesn't depend on the locale. Dots and slashes are
// not plain and get escaped.
bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is never written, so it never reads back
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Only the escaping that SpoolFileName writes reads back, so each team has exactly one name.
std::optional<std::string> unescapeTeam(std::string_view escaped) {
  std::string team;
  for (size_t i = 0; i < escaped.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(escaped[i]);
    if (plain(c)) {
      team += static_cast<char>(c);
      continue;
    }
    // Two characters must follow the '%': "%2" at the end is refused, while "%2F" gives 2 * 16 +
    // 15 = 47, a slash.
    if (c != '%' || i + 2 >= escaped.size()) return std::nullopt;
    const int hi = hexValue(escaped[i + 1]), lo = hexValue(escaped[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(hi * 16 + lo);
    // "%41" is refused because its byte, 'A', is written unescaped; accepting it would give one
    // team two names.
    if (plain(byte)) return std::nullopt;
    team += static_cast<char>(byte);
    i += 2;
  }
  return team;
}

void appendEscapedTeam(std::string& name, const std::string& team) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Unsigned, so that bytes above 127 give hex indexes from 8 to 15 rather than negative ones.
  for (unsigned char c : team) {
    if (plain(c)) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 15];
    }
  }
}

constexpr std::string_view kPendingPrefix = "pending.";

}  // namespace

std::optional<std::string> SpoolFileName(const SpoolName& n) {
  // These bounds keep the number fields at fixed width, which both sorting by name and the
  // parser's offsets rely on.
  if (n.createdNanos < 0 || n.seq >= 1000000 || n.team.empty()) return std::nullopt;
  char head[32];
  // Always 28 characters plus the terminator. Time 5, sequence 7 and team "a/b" give
  // "00000000000000000005-000007.a%2Fb.gz".
  std::snprintf(head, sizeof head, "%020lld-%06u.", static_cast<long long>(n.createdNanos), n.seq);
  std::string name = head;
  appendEscapedTeam(name, n.team);
  name += kSuffix;
  if (name.size() > kMaxNameBytes) return std::nullopt;
  return name;
}

std::optional<std::string> PendingFileName(const std::string& team) {
  if (team.empty()) return std::nullopt;
  std::string name(kPendingPrefix);
  appendEscapedTeam(name, team);
  name += kSuffix;
  if (name.size() > kMaxNameBytes) return std::nullopt;
  return name;
}

std::optional<std::string> ParsePendingFileName(std::string_view name) {
  // Requires at least one team character and stops prefix and suffix from overlapping:
  // "pending.gz" has both, sharing a dot, but is only 10 bytes long.
  if (name.size() <= kPendingPrefix.size() + kSuffix.size() || name.size() > kMaxNameBytes) return std::nullopt;
  if (name.substr(0, kPendingPrefix.size()) != kPendingPrefix) return std::nullopt;
  if (name.substr(name.size() - kSuffix.size()) != kSuffix) return std::nullopt;
  auto team = unescapeTeam(name.substr(kPendingPrefix.size(), name.size() - kPendingPrefix.size() - kSuffix.size()));
  if (!team || team->empty()) return std::nullopt;
  return team;
}

std::optional<SpoolName> ParseSpoolFileName(std::string_view name) {
  // 20 digits, "-", 6 digits, ".", at least one team byte, ".gz"
  if (name.size() < 28 + 1 + kSuffix.size() || name.size() > kMaxNameBytes) return std::nullopt;
  if (name.substr(name.size() - kSuffix.size()) != kSuffix) return std::nullopt;
  if (name[20] != '-' || name[27] != '.') return std::nullopt;
  const std::string_view created = name.substr(0, 20), seq = name.substr(21, 6);
  // Checked before from_chars, which would accept a minus sign and stop quietly at the first
  // non-digit.
  if (!allDigits(created) || !allDigits(seq)) return std::nullopt;
  auto team = unescapeTeam(name.substr(28, name.size() - 28 - kSuffix.size()));
  if (!team || team->empty()) return std::nullopt;
  SpoolName out;
  // Twenty digits can exceed int64_t, so an overflowing time is refused; six digits always fit the
  // sequence, which needs no such check.
  if (std::from_chars(created.data(), created.data() + created.size(), out.createdNanos).ec != std::errc())
    return std::nullopt;
  std::from_chars(seq.data(), seq.data() + seq.size(), out.seq);
  out.team = std::move(*team);
  return out;
}

// The team goes in unescaped, unlike in file names. With an empty team this yields the bare
// prefix, which SpooledRequestQueue uses to recognise upload URLs.
std::string SpoolUploadPath(const std::string& team) { return "/sdk/ostrel/" + team; }

}  // namespace ostrel
