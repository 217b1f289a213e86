/*
 * Splits URL text into its parts, writes the parts back as text, and does the same for query
 * strings and host:port pairs. ParseURL cuts off the fragment first; parse then takes scheme,
 * query, authority and path in that order, decoding the host, userinfo and path by the rules of an
 * Encoding mode. A path or fragment keeps its written spelling only when encoding the decoded
 * value again would give other text, and the writers use that spelling only while it still matches
 * the decoded value. Where even that cannot reproduce the input, the ProcessURL functions carry
 * the raw path in Opaque. Failures come back beside the value, and the functions share no mutable
 * state.
 */
#include "common/utils/url.h"

#include <algorithm>

#include "common/log/arg.h"

namespace common::utils {
namespace {

// Which part of a URL a byte is escaped or unescaped for (RFC 3986 sections 2 and 3).
enum class Encoding { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Gives the value of one hex digit, so 'b' is 11. A non-digit gives 0, which looks like a real
// digit, so unescape checks with isHex first.
unsigned char unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

std::string quote(std::string_view s) { return common::log::Format("%q", s); }

// Decides for both directions: escape asks which bytes to encode, and unescape asks which literal
// bytes a host may hold. Letters and digits never need escaping; a byte that no rule below lets
// through does.
bool shouldEscape(unsigned char c, Encoding mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Encoding::Host || mode == Encoding::Zone) {
    // Sub-delims of reg-name, ":" and "[ ]" because the host keeps its port and IPv6 brackets, and the few
    // bytes a host may hold that could not be written escaped.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // The same byte can be data in one part and a separator in another: "a/b" stays as it is in
      // Path but becomes "a%2Fb" in PathSegment, and "&" is escaped only in a query component.
      // Host and Zone reach the default with "/", "?" or "@", which end up escaped.
      switch (mode) {
        case Encoding::Path: return c == '?';
        case Encoding::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::QueryComponent: return true;
        case Encoding::Fragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

Error escapeError(std::string_view s) { return MakeError(ErrorKind::Url, "invalid URL escape " + quote(s)); }

// Works in two passes. The first checks every escape and literal byte and counts the escapes; the
// second decodes without further checks, so it relies on the first having returned on any bad
// input. On failure the value stays empty.
Result<std::string> unescape(std::string_view s, Encoding mode) {
  Result<std::string> r;
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      ++n;
      // An escape cut short by the end of the text is as bad as a wrong digit. The message shows
      // at most three bytes, so "%4" at the end is quoted as just that.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        r.err = escapeError(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return r;
      }
      // A host may escape only non-ASCII bytes, and "%25" for the IPv6 zone (RFC 6874).
      if (mode == Encoding::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        r.err = escapeError(s.substr(i, 3));
        return r;
      }
      if (mode == Encoding::Zone) {
        const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // A zone may escape "%", a blank, or a byte that a host could also hold unescaped. So
        // "%20" passes, while "%2F" is refused because "/" may not stand in a host.
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Encoding::Host)) {
          r.err = escapeError(s.substr(i, 3));
          return r;
        }
      }
      i += 3;
    } else {
      // Literal bytes from 0x80 up are let through, so a host may be written in UTF-8; an ASCII
      // byte such as a blank is refused.
      if ((mode == Encoding::Host || mode == Encoding::Zone) && static_cast<unsigned char>(c) < 0x80 &&
          shouldEscape(static_cast<unsigned char>(c), mode)) {
        r.err = MakeError(ErrorKind::Url, "invalid character " + quote(s.substr(i, 1)) + " in host name");
        return r;
      }
      ++i;
    }
  }
  std::string& out = r.value;
  // Each escape shrinks from three bytes to one: "a%20b" has five bytes and one escape, giving 5 -
  // 2 = 3.
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // The first digit fills the high four bits: "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 3;
    } else if (s[i] == '+' && mode == Encoding::QueryComponent) {
      // Only form encoding writes a blank as "+"; in the other modes a plus sign is ordinary data
      // and must survive.
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return r;
}

// Works byte by byte, so a UTF-8 character becomes one escape for each of its bytes ("é" gives
// "%C3%A9"). The unsigned copy keeps the index c >> 4 within 0 to 15 for bytes from 0x80 up.
std::string escape(std::string_view s, Encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Encoding::QueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A raw path or fragment that may be kept as written: only bytes that need no escaping, escapes and the
// RFC 3986 pchar sub-delims.
bool validEncoded(std::string_view s, Encoding mode) {
  // A "%" passes without a look at its digits: the callers run unescape next, which refuses a
  // broken escape. Brackets pass too, so "/a[1]" can be kept as written although escape would turn
  // it into "/a%5B1%5D".
  for (const char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Takes the text from the colon on. Nothing at all and a lone ":" both count as valid, and only
// digits are required: the number's range is not checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char b) { return b >= '0' && b <= '9'; });
}

bool containsCTLByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control bytes
    // without this cast.
    const auto b = static_cast<unsigned char>(ch);
    return b < ' ' || b == 0x7f;
  });
}

// `rest` is a view into the text given to getScheme and must not outlive it.
struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
  Error err;
};

// Having no scheme is not an error: the whole text then comes back as `rest`. "mailto:x" gives
// "mailto" and "x", "/a:b" stops at the slash and has no scheme, and only a leading colon fails.
SchemeSplit getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so "1a:b" has none; parse later refuses it for the
      // colon in its first path segment.
      if (i == 0) return {"", raw, {}};
      continue;
    }
    if (c == ':') {
      if (i == 0) return {"", {}, OtherError("missing protocol scheme")};
      return {std::string(raw.substr(0, i)), raw.substr(i + 1), {}};
    }
    return {"", raw, {}};
  }
  return {"", raw, {}};
}

// Checks the port while the host is still encoded, then decodes the whole text. The result keeps
// the port and brackets, which Hostname and Port take apart later.
Result<std::string> parseHost(std::string_view host) {
  Result<std::string> r;
  if (!host.empty() && host[0] == '[') {
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) {
      r.err = OtherError("missing ']' in host");
      return r;
    }
    const std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      r.err = OtherError("invalid port " + quote(colonPort) + " after host");
      return r;
    }
    // The zone is decoded separately because it allows more escapes than the address:
    // "[fe80::1%25en0]:80" is cut into "[fe80::1", "%25en0" and "]:80", and joined again as
    // "[fe80::1%en0]:80".
    const size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Encoding::Host);
      if (h1.err) return h1;
      auto h2 = unescape(host.substr(zone, i - zone), Encoding::Zone);
      if (h2.err) return h2;
      auto h3 = unescape(host.substr(i), Encoding::Host);
      if (h3.err) return h3;
      r.value = h1.value + h2.value + h3.value;
      return r;
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      r.err = OtherError("invalid port " + quote(colonPort) + " after host");
      return r;
    }
  }
  return unescape(host, Encoding::Host);
}

// Checks the encoded text only. "%" passes because unescape checks the digits afterwards, and "@"
// passes because the authority is split at its last one.
bool validUserinfo(std::string_view s) {
  for (const char r : s) {
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) continue;
    switch (r) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        if (static_cast<unsigned char>(r) < 0x80) return false;
    }
  }
  return true;
}

Error parseAuthority(std::string_view authority, URL& u) {
  // The last "@" ends the userinfo, so "a@b@h" has the user "a@b" and the host "h"; the user is
  // then stored as "a%40b".
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (host.err) return host.err;
  // The host is stored before the userinfo is checked, so a failure below leaves `u` half filled;
  // ParseURL replaces it with an empty URL.
  u.Host = std::move(host.value);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return OtherError("net/url: invalid userinfo");
  // The first colon splits name from password, so a password may hold more: "u:p:q" is stored as
  // "u:p%3Aq". Decoding and encoding again gives one spelling, "%7Eme" becoming "~me".
  const size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Encoding::UserPassword);
  if (name.err) return name.err;
  u.HasUser = true;
  u.User = escape(name.value, Encoding::UserPassword);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Encoding::UserPassword);
    if (password.err) return password.err;
    u.User += ":" + escape(password.value, Encoding::UserPassword);
  }
  return {};
}

Error setPath(URL& u, std::string_view p) {
  auto path = unescape(p, Encoding::Path);
  if (path.err) return path.err;
  u.Path = std::move(path.value);
  // "/a%2Fb" decodes to "/a/b", which would be written back with a plain slash, so the raw text is
  // kept. "/a%20b" comes back unchanged and needs no raw copy.
  u.RawPath = escape(u.Path, Encoding::Path) == p ? "" : std::string(p);
  return {};
}

Error setFragment(URL& u, std::string_view f) {
  auto frag = unescape(f, Encoding::Fragment);
  if (frag.err) return frag.err;
  u.Fragment = std::move(frag.value);
  u.RawFragment = escape(u.Fragment, Encoding::Fragment) == f ? "" : std::string(f);
  return {};
}

// Expects a freshly made URL, since it sets fields but does not clear them. The query is cut off
// before the authority and path are sought, so a "/" or "@" inside it cannot be taken for a
// delimiter.
Error parse(std::string_view raw, URL& url) {
  if (containsCTLByte(raw)) return OtherError("net/url: invalid control character in URL");
  if (raw == "*") {
    url.Path = "*";
    return {};
  }
  auto split = getScheme(raw);
  if (split.err) return split.err;
  url.Scheme = split.scheme;
  std::transform(url.Scheme.begin(), url.Scheme.end(), url.Scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string_view rest = split.rest;
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!url.Scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      url.Opaque = std::string(rest);
      return {};
    }
    // A relative path's first segment may not hold a colon, or it would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return OtherError("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (Error err = parseAuthority(authority, url)) return err;
  } else if (!url.Scheme.empty() && !rest.empty() && rest[0] == '/') {
    url.OmitHost = true;
  }
  return setPath(url, rest);
}

Error urlError(std::string_view raw, const Error& inner) {
  // A URL failure reads `parse "<url>": <failure>`; the kind of the inner failure is kept.
  return MakeError(inner.kind, "parse " + quote(raw) + ": " + inner.text);
}

}  // namespace

// The text after the last colon goes only if it looks like a port: "[::1]:80" loses ":80" and then
// its brackets, while in "[::1]" the tail ":1]" is no port and only the brackets go.
std::string URL::Hostname() const {
  std::string_view host = Host;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string URL::Port() const {
  const size_t colon = Host.rfind(':');
  if (colon != std::string::npos && validOptionalPort(std::string_view(Host).substr(colon))) {
    return Host.substr(colon + 1);
  }
  return "";
}

std::string URL::EscapedPath() const {
  // RawPath must still decode to Path, so a caller that changes Path alone gets the new path
  // rather than the old spelling.
  if (!RawPath.empty() && validEncoded(RawPath, Encoding::Path)) {
    auto p = unescape(RawPath, Encoding::Path);
    if (!p.err && p.value == Path) return RawPath;
  }
  // Escaping would turn the lone "*" that parse accepts into "%2A".
  if (Path == "*") return "*";
  return escape(Path, Encoding::Path);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && validEncoded(RawFragment, Encoding::Fragment)) {
    auto f = unescape(RawFragment, Encoding::Fragment);
    if (!f.err && f.value == Fragment) return RawFragment;
  }
  return escape(Fragment, Encoding::Fragment);
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    // An opaque part that begins with "//" carries a host, so the scheme is put in front to make
    // the request text absolute.
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) buf += Scheme + ":";
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUser) {
      if (!(OmitHost && Host.empty() && !HasUser)) {
        if (!Host.empty() || !Path.empty() || HasUser) buf += "//";
        if (HasUser) buf += User + "@";
        if (!Host.empty()) buf += escape(Host, Encoding::Host);
      }
    }
    const std::string path = EscapedPath();
    // Without the slash, a path "a" set on the host "h" would run together as "ha".
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
    if (buf.empty()) {
      // "./" keeps a first segment with a colon from reading as a scheme (RFC 3986 section 4.2).
      if (std::string_view(path).substr(0, path.find('/')).find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) buf += "?" + RawQuery;
  if (!Fragment.empty()) buf += "#" + EscapedFragment();
  return buf;
}

Result<URL> ParseURL(std::string_view raw) {
  Result<URL> r;
  // The fragment goes first because it may hold a "?": in "/a#b?c" the fragment is "b?c" and there
  // is no query.
  const size_t hash = raw.find('#');
  const std::string_view u = raw.substr(0, hash);
  if (Error err = parse(u, r.value)) {
    r.err = urlError(u, err);
    r.value = URL{};
    return r;
  }
  // A lone "#" at the end counts as no fragment, so String does not write it back.
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return r;
  if (Error err = setFragment(r.value, raw.substr(hash + 1))) {
    r.err = urlError(raw, err);
    r.value = URL{};
  }
  return r;
}

Result<Values> ParseQuery(std::string_view query) {
  Result<Values> r;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view key = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Tested on the encoded piece, so "%3B" is accepted as data. Only this piece is dropped:
    // "a;b&c=1" still yields c, beside the error.
    if (key.find(';') != std::string_view::npos) {
      if (!r.err) r.err = OtherError("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    const size_t eq = key.find('=');
    // "a" and "a=" both give an empty value, and "a=b=c" gives "b=c". A repeated name adds to its
    // list in the order read.
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : key.substr(eq + 1);
    key = key.substr(0, eq);
    auto k = QueryUnescape(key);
    if (k.err) {
      if (!r.err) r.err = k.err;
      continue;
    }
    auto v = QueryUnescape(value);
    if (v.err) {
      if (!r.err) r.err = v.err;
      continue;
    }
    r.value[k.value].push_back(std::move(v.value));
  }
  return r;
}

std::string EncodeValues(const Values& v) {
  std::string out;
  for (const auto& [key, values] : v) {  // std::map: keys already sorted
    const std::string k = QueryEscape(key);
    for (const auto& value : values) {
      // Each piece written holds at least "=", so `out` is empty only before the first one. A name
      // with an empty list writes nothing.
      if (!out.empty()) out += '&';
      out += k + "=" + QueryEscape(value);
    }
  }
  return out;
}

// The two pairs differ in the blank and the plus sign: "a b+c" is "a+b%2Bc" for a query and
// "a%20b+c" for a path segment.
std::string QueryEscape(std::string_view s) { return escape(s, Encoding::QueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Encoding::QueryComponent); }
std::string PathEscape(std::string_view s) { return escape(s, Encoding::PathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Encoding::PathSegment); }

URL ProcessURLForEscapedPathURL(const URL& parsed, std::string_view raw) {
  URL u = parsed;
  if (u.String() == raw) return u;
  size_t n = u.Scheme.size() + 3 + u.Host.size() + 1;  // scheme "://" host "/"
  // Userinfo stands between "://" and the host in the raw text; without counting it the raw path would be
  // taken from the middle of the authority.
  if (u.HasUser && raw.size() > u.Scheme.size() + 3) {
    const std::string_view authority = raw.substr(u.Scheme.size() + 3);
    const size_t at = authority.substr(0, authority.find_first_of("/?#")).rfind('@');
    if (at != std::string_view::npos) n += at + 1;
  }
  if (n < raw.size() && raw[n - 1] != '/') --n;
  size_t e = raw.find('?');
  if (e == std::string_view::npos) e = raw.size();
  // A "#" ahead of the "?" ends the path, since that "?" belongs to the fragment.
  if (const size_t f = raw.find('#'); f != std::string_view::npos && f < e && e > n) e = f;
  if (n < raw.size()) {
    if (n > e) return u;
    u.Opaque = "//" + u.Host + "/" + std::string(raw.substr(n, e - n));
  } else {
    u.Opaque = std::string(raw);
  }
  // Opaque now holds the path, and String and RequestURI read it first; a leftover Path would only
  // contradict it.
  u.Path.clear();
  u.RawPath.clear();
  return u;
}

std::string ProcessURLForEscapedPath(const URL& parsed, std::string_view raw) {
  const URL u = ProcessURLForEscapedPathURL(parsed, raw);
  const std::string query = (u.ForceQuery || !u.RawQuery.empty()) ? "?" + u.RawQuery : "";
  // Without a scheme or host no absolute URL can be built, so the text is written back as it is,
  // less the fragment.
  if (u.Scheme.empty() || u.Host.empty()) {
    URL noFragment = u;
    noFragment.Fragment.clear();
    noFragment.RawFragment.clear();
    return noFragment.String();
  }
  std::string out = u.Scheme + "://";
  // The opaque form holds only host and path, so the userinfo has to be added from its own field.
  if (u.HasUser) out += u.User + "@";
  if (u.Opaque.starts_with("//")) {
    // The opaque form carries host and raw path; the wire text is that form made absolute again.
    out += std::string_view(u.Opaque).substr(2);
    return out + query;
  }
  out += escape(u.Host, Encoding::Host);
  if (!u.Opaque.empty()) return out + "/" + query;  // the whole text was shorter than scheme://host/
  std::string path = u.EscapedPath();
  if (path.empty()) path = "/";
  if (path[0] != '/') path.insert(path.begin(), '/');
  return out + path + query;
}

// Only splits and does not check the port. "[::1]:80" gives "::1" and "80"; an unclosed bracket
// makes the whole text the host.
std::pair<std::string, std::string> SplitHostPort(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return {std::string(hostport), ""};
    std::string_view port = close + 1 < hostport.size() && hostport[close + 1] == ':' ? hostport.substr(close + 2) : "";
    return {std::string(hostport.substr(1, close - 1)), std::string(port)};
  }
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos || hostport.find(':') != colon) return {std::string(hostport), ""};
  return {std::string(hostport.substr(0, colon)), std::string(hostport.substr(colon + 1))};
}

// Expects the host unbracketed, as SplitHostPort returns it: a colon inside adds brackets, so
// "[::1]" would get a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (port.empty()) return std::string(host);
  std::string out = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return out + ":" + std::string(port);
}

}  // namespace common::utils
