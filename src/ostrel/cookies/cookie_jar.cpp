// The per-step cookie jar, written by hand after RFC 6265 sections 5.1.2 to 5.4; public suffixes come
// from libpsl.
#include "ostrel/cookies/cookie_jar.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>
#include <cctype>

#include "common/utils/url.h"

namespace ostrel {
namespace {

// The newer of the list compiled into libpsl and the one the system's publicsuffix package keeps
// current; loaded once and only read afterwards, which libpsl allows from any thread.
const psl_ctx_t* publicSuffixes() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return ctx;
}

bool isIP(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Non-ASCII names are lowered as UTF-8, the form libpsl takes.
std::string lowerName(std::string host) {
  bool ascii = true;
  for (auto& c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!ascii) {
    char* lower = nullptr;
    if (psl_str_to_utf8lower(host.c_str(), "utf-8", nullptr, &lower) == PSL_SUCCESS && lower) host = lower;
    psl_free_string(lower);
  }
  return host;
}

// RFC 6265 section 5.1.2: lower case, without a trailing dot.
std::string canonicalHost(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  return lowerName(std::move(host));
}

bool hasDotSuffix(const std::string& s, const std::string& suffix) {
  return s.size() > suffix.size() && s[s.size() - suffix.size() - 1] == '.' &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// RFC 6265 section 5.1.3.
bool domainMatch(const std::string& host, const std::string& domain) {
  return host == domain || (hasDotSuffix(host, domain) && !isIP(host));
}

// RFC 6265 section 5.1.4.
std::string defaultPath(const std::string& uriPath) {
  if (uriPath.empty() || uriPath[0] != '/') return "/";
  size_t last = uriPath.rfind('/');
  if (last == 0) return "/";
  return uriPath.substr(0, last);
}

bool pathMatch(const std::string& requestPath, const std::string& cookiePath) {
  if (requestPath == cookiePath) return true;
  if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0 || requestPath.size() < cookiePath.size())
    return false;
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// A name or value that could break the Cookie header line it will be sent in.
bool unsafeForHeader(const HttpCookie& c) {
  auto bad = [](std::string_view s, bool name) {
    for (unsigned char ch : s)
      if ((ch < 0x20 && ch != '\t') || ch == 0x7F || ch == ';' || (name && ch == '=')) return true;
    return false;
  };
  return bad(c.Name, true) || bad(c.Value, false);
}

struct Target {
  std::string host, path;
  bool https = false;
};

// Only http and https URLs with a host take part in cookie handling.
std::optional<Target> target(std::string_view url) {
  auto [u, err] = common::utils::ParseURL(url);
  if (err || (u.Scheme != "http" && u.Scheme != "https")) return std::nullopt;
  Target t;
  t.host = canonicalHost(u.Hostname());
  if (t.host.empty()) return std::nullopt;
  t.path = u.Path;
  t.https = u.Scheme == "https";
  return t;
}

}  // namespace

CookieJar::CookieJar(Clock c) : clock(std::move(c)) { publicSuffixes(); }

CookieTime CookieJar::now() const {
  return CookieTime::FromSystem(clock ? clock() : std::chrono::system_clock::now());
}

void CookieJar::SetCookies(std::string_view url, const std::vector<HttpCookie>& cookies) {
  auto t = target(url);
  if (!t) return;
  const CookieTime at = now();
  for (const auto& c : cookies) {
    if (unsafeForHeader(c)) continue;
    Entry e;
    e.name = c.Name;
    e.value = c.Value;
    e.secure = c.Secure;
    e.httpOnly = c.HttpOnly;
    e.sameSite = c.SameSite;

    // Domain (RFC 6265 section 5.3 steps 4 to 6).
    std::string domain = c.Domain;
    if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
    if (!domain.empty() && domain.back() == '.') continue;  // "example.com." domain-matches no canonical host
    domain = lowerName(std::move(domain));
    if (domain.empty()) {
      e.hostOnly = true;
      e.domain = t->host;
    } else if (psl_is_public_suffix2(publicSuffixes(), domain.c_str(), PSL_TYPE_ANY)) {
      if (domain != t->host) continue;  // a site may not set cookies for a whole public suffix
      e.hostOnly = true;
      e.domain = t->host;
    } else if (!domainMatch(t->host, domain)) {
      continue;
    } else if (isIP(t->host)) {
      e.hostOnly = true;  // an address names itself only
      e.domain = t->host;
    } else {
      e.domain = domain;
    }

    e.path = c.Path.empty() || c.Path[0] != '/' ? defaultPath(t->path) : c.Path;

    // Max-Age wins over Expires; either in the past removes the stored cookie.
    bool expired = false;
    if (c.MaxAge < 0) {
      expired = true;
    } else if (c.MaxAge > 0) {
      e.persistent = true;
      e.expires = at;
      e.expires.unixSeconds += std::min<int64_t>(c.MaxAge, int64_t{1} << 40);
    } else if (!c.Expires.IsZero()) {
      if (!Before(at, c.Expires)) {
        expired = true;
      } else {
        e.persistent = true;
        e.expires = c.Expires;
      }
    }

    auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& old) {
      return old.name == e.name && old.domain == e.domain && old.path == e.path;
    });
    if (expired) {
      if (same != entries.end()) entries.erase(same);
      continue;
    }
    if (same != entries.end()) {
      e.creation = same->creation;
      e.seq = same->seq;
      *same = std::move(e);
    } else {
      e.creation = at;
      e.seq = nextSeq++;
      entries.push_back(std::move(e));
    }
  }
}

std::vector<HttpCookie> CookieJar::Cookies(std::string_view url) {
  auto t = target(url);
  if (!t) return {};
  const CookieTime at = now();
  std::erase_if(entries, [&](const Entry& e) { return e.persistent && !Before(at, e.expires); });
  const std::string path = t->path.empty() ? "/" : t->path;
  std::vector<const Entry*> hits;
  for (const auto& e : entries) {
    if (e.hostOnly ? t->host != e.domain : !domainMatch(t->host, e.domain)) continue;
    if (!pathMatch(path, e.path)) continue;
    if (e.secure && !t->https) continue;
    hits.push_back(&e);
  }
  // RFC 6265 section 5.4 step 2: longer paths first, then earlier creation, then order of storing.
  std::sort(hits.begin(), hits.end(), [](const Entry* a, const Entry* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    if (!(a->creation == b->creation)) return Before(a->creation, b->creation);
    return a->seq < b->seq;
  });
  std::vector<HttpCookie> out;
  out.reserve(hits.size());
  for (const Entry* e : hits) {
    HttpCookie c;
    c.Name = e->name;
    c.Value = e->value;
    out.push_back(std::move(c));
  }
  return out;
}

std::string CookieJar::CookieHeader(std::string_view url) {
  std::string header;
  for (const auto& c : Cookies(url)) {
    if (!header.empty()) header += "; ";
    header += c.Name + "=" + c.Value;
  }
  return header;
}

}  // namespace ostrel
