/*
 * Draws random bytes from the kernel and shapes them into hex strings and UUIDs, turns errno and
 * resolver codes into message texts, and reads the system clock. Both identifier makers fill their
 * buffer through SecureRandom and return an empty string when it fails, so a caller must check for
 * that before using the result. No state is kept between calls.
 */
#include "common/utils/utils.h"

#include <netdb.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace common::utils {

bool SecureRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // One call may be interrupted by a signal or deliver fewer bytes than asked, so the loop
    // advances by what came and asks for the rest.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::string RandomHex(size_t n) {
  std::string raw(n, '\0');
  if (!SecureRandom(raw.data(), n)) return "";
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before the table.
  // Byte 0xA7 gives "a7".
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string UUID() {
  unsigned char b[16];
  if (!SecureRandom(b, sizeof b)) return "";
  // The high nibble becomes the version, 4, and the top two bits of b[8] the variant, 10: 0xAB
  // turns into 0x4B here, 0xFF into 0xBF there.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

namespace {

// Every text of the agent starts in lower case; a leading abbreviation ("RPC ...") keeps its capitals.
std::string lowerFirst(std::string s) {
  const auto upper = [&](size_t i) { return i < s.size() && std::isupper(static_cast<unsigned char>(s[i])) != 0; };
  if (upper(0) && !upper(1)) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::string ErrnoText(int err) {
  // Fixed whatever the C library says: these texts reach the service in failed-response objects.
  switch (err) {
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case EPIPE: return "broken pipe";
    case ETIMEDOUT: return "connection timed out";
    case EHOSTUNREACH: return "no route to host";
    case ENETUNREACH: return "network is unreachable";
    case ECONNABORTED: return "software caused connection abort";
    default: return lowerFirst(std::strerror(err));
  }
}

std::string ResolverErrorText(int code) { return lowerFirst(gai_strerror(code)); }

std::string PathErrorText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + ErrnoText(err);
}

double UnixSeconds(std::chrono::system_clock::time_point t) {
  // Present-day counts exceed 2^53, so the double is good to roughly a quarter of a microsecond;
  // NowUnixNanos keeps the integer.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return static_cast<double>(ns) / 1e9;
}

double NowUnixSeconds() { return UnixSeconds(std::chrono::system_clock::now()); }

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace common::utils
