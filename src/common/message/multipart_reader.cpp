/*
 * Splits a multipart body into parts while reading it through one fixed buffer. NextPart looks for
 * a delimiter line, reads the header block and hands out a Part, whose Read serves content until
 * scanUntilBoundary meets the next delimiter. The reader and its current part share the same
 * BufReader, so only one part is usable at a time and NextPart first drains the previous one.
 * Views returned by Peek and ReadSlice point into that buffer and are good only until it is filled
 * again.
 */
#include "common/ssl/http.h"
#include "common/message/multipart_reader.h"

#include <algorithm>
#include <cstring>

#include "common/log/arg.h"
#include "common/message/media_type.h"

namespace common::message {

using cabinet::ReadResult;
using utils::Error;
using utils::ErrorKind;
using utils::MakeError;
using utils::OtherError;

namespace {

Error bufferFull() { return OtherError("bufio: buffer full"); }
Error tooLarge() { return OtherError("multipart: message too large"); }

constexpr int64_t kMaxHeaderBytes = 10 << 20;  // per part: a bound on one part's header block
constexpr int64_t kMaxHeaders = 10000;

bool isLWSP(char c) { return c == ' ' || c == '\t'; }

std::string_view skipLWSP(std::string_view s) {
  while (!s.empty() && isLWSP(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimLine(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool validHeaderValueByte(unsigned char c) { return c >= 0x80 || (c >= 0x20 && c < 0x7f) || c == '\t'; }

// "content-type" -> "Content-Type"; a name with a blank is kept as it is, one with other bytes is refused.
bool canonicalKey(std::string_view k, std::string& out) {
  if (k.empty()) return false;
  bool noCanon = false;
  for (const char ch : k) {
    const auto c = static_cast<unsigned char>(ch);
    if (common::ssl::IsTokenChar(c)) continue;
    if (c == ' ') {
      noCanon = true;
      continue;
    }
    return false;
  }
  // Names containing a blank are copied before this return and keep their case; for others each
  // hyphen starts a new capital, so x-tOKEN becomes X-Token.
  out.assign(k);
  if (noCanon) return true;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return true;
}

const char* findBytes(std::string_view hay, std::string_view needle) {
  if (needle.empty() || hay.size() < needle.size()) return nullptr;
  return static_cast<const char*>(memmem(hay.data(), hay.size(), needle.data(), needle.size()));
}

// -1: the prefix is not a delimiter; 0: more bytes are needed to tell; +1: a delimiter (or the final one).
int matchAfterPrefix(std::string_view buf, std::string_view prefix, bool haveReadErr) {
  // Nothing follows the prefix yet. If reading has failed, no more can come and the prefix counts
  // as a delimiter; otherwise the answer waits for another byte.
  if (buf.size() == prefix.size()) return haveReadErr ? +1 : 0;
  const char c = buf[prefix.size()];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-') {
    // A single dash may be the first half of the final "--". With no more bytes to come it is
    // ordinary content.
    if (buf.size() == prefix.size() + 1) return haveReadErr ? -1 : 0;
    if (buf[prefix.size() + 1] == '-') return +1;
  }
  return -1;
}

// How many bytes of buf are content for sure, and whether the content ends there (Eof) or the read failure
// stands. The delimiter is "\n--boundary" (CR LF form first); at the very start "--boundary" alone counts.
std::pair<size_t, Error> scanUntilBoundary(std::string_view buf, std::string_view dashBoundary,
                                           std::string_view nlDashBoundary, int64_t total, const Error& readErr) {
  const bool haveErr = static_cast<bool>(readErr);
  // Only before the first content byte may a delimiter stand without a line end in front, because
  // the header block's empty line has already consumed it. This is how an empty part ends.
  if (total == 0) {
    if (buf.starts_with(dashBoundary)) {
      switch (matchAfterPrefix(buf, dashBoundary, haveErr)) {
        // The text merely starts like the delimiter, as --abcX does for the boundary abc, so the
        // prefix itself is content.
        case -1: return {dashBoundary.size(), {}};
        case 0: return {0, {}};
        default: return {0, cabinet::EofError()};
      }
    }
    if (dashBoundary.starts_with(buf)) return {0, readErr};
  }
  if (const char* at = findBytes(buf, nlDashBoundary)) {
    const size_t i = static_cast<size_t>(at - buf.data());
    switch (matchAfterPrefix(buf.substr(i), nlDashBoundary, haveErr)) {
      case -1: return {i + nlDashBoundary.size(), {}};
      // The bytes before i can go out now; the undecided delimiter stays at the front of the
      // buffer for the next scan.
      case 0: return {i, {}};
      default: return {i, cabinet::EofError()};
    }
  }
  if (nlDashBoundary.starts_with(buf)) return {0, readErr};
  // Everything before the last possible start of a delimiter is content.
  const size_t i = buf.rfind(nlDashBoundary[0]);
  // With the delimiter "\r\n--abc", the buffer "hello\r\n-" gives i = 5: hello is content, and the
  // last three bytes are held back because they may begin a delimiter.
  if (i != std::string_view::npos && nlDashBoundary.starts_with(buf.substr(i))) return {i, {}};
  return {buf.size(), readErr};
}

}  // namespace

// ---- BufReader ----

void BufReader::fill() {
  // Moves the unread bytes to the front to make room at the end. This shifts the data under views
  // returned earlier, so they must not be used after a fill.
  if (start > 0) {
    std::memmove(buf.data(), buf.data() + start, end - start);
    end -= start;
    start = 0;
  }
  for (int i = 0; i < 100; ++i) {
    // Callers fill only while fewer bytes are buffered than the buffer holds, so there is room for
    // at least one byte here.
    ReadResult r = rd.Read(buf.data() + end, buf.size() - end);
    end += std::min(r.n, buf.size() - end);
    // Bytes that arrive together with a failure are kept in the buffer, and the failure waits in
    // err until a caller runs out of data.
    if (r.err) {
      err = r.err;
      return;
    }
    if (r.n > 0) return;
  }
  // A reader that keeps returning neither data nor a failure is given up after 100 tries instead
  // of looping forever.
  err = OtherError("multiple Read calls return no data or error");
}

// Hands the stored failure out once and clears it, so a later call may try the reader again.
Error BufReader::takeErr() {
  Error e = std::move(err);
  err = Error{};
  return e;
}

// Shows the next n bytes without consuming them. A stored failure is returned only when fewer than
// n bytes are there, and a request larger than the buffer gets what is buffered with the
// buffer-full failure.
std::pair<std::string_view, Error> BufReader::Peek(size_t n) {
  while (Buffered() < n && Buffered() < buf.size() && !err) fill();
  if (n > buf.size()) return {std::string_view(buf.data() + start, Buffered()), bufferFull()};
  Error e;
  if (Buffered() < n) {
    n = Buffered();
    e = takeErr();
    if (!e) e = bufferFull();
  }
  return {std::string_view(buf.data() + start, n), e};
}

// Returns the bytes up to and including delim. At a failure or a full buffer it returns everything
// buffered beside the error, so callers must look at the bytes too.
std::pair<std::string_view, Error> BufReader::ReadSlice(char delim) {
  size_t s = 0;
  for (;;) {
    const char* base = buf.data() + start;
    if (const void* p = std::memchr(base + s, delim, Buffered() - s)) {
      const size_t i = static_cast<size_t>(static_cast<const char*>(p) - base);
      start += i + 1;
      return {std::string_view(base, i + 1), {}};
    }
    if (err) {
      std::string_view line(base, Buffered());
      start = end;
      return {line, takeErr()};
    }
    if (Buffered() >= buf.size()) {
      std::string_view line(base, Buffered());
      start = end;
      return {line, bufferFull()};
    }
    // Bytes already searched are not searched again. The offset counts from start, so it stays
    // right when fill moves the data.
    s = Buffered();
    fill();
  }
}

ReadResult BufReader::Read(char* out, size_t len) {
  ReadResult r;
  if (len == 0) return r;
  if (Buffered() == 0) {
    if (err) {
      r.err = takeErr();
      return r;
    }
    fill();
    // Data and failure are never returned together: a failure is reported only once nothing is
    // buffered.
    if (Buffered() == 0) {
      r.err = takeErr();
      return r;
    }
  }
  r.n = std::min(len, Buffered());
  std::memcpy(out, buf.data() + start, r.n);
  start += r.n;
  return r;
}

// ---- Part ----

std::string Part::HeaderGet(std::string_view canonicalName) const {
  for (const auto& [k, v] : Header) {
    if (k == canonicalName) return v;
  }
  return "";
}

void Part::parseDisposition() {
  if (dispositionParsed) return;
  // Set before parsing, so a header that cannot be parsed is not tried again on each call.
  dispositionParsed = true;
  auto [mt, err] = ParseMediaType(HeaderGet("Content-Disposition"));
  // Taken before the failure check, since the type survives a bad parameter list.
  disposition = mt.type;
  if (err) return;  // unparsable parameters count as none
  if (auto it = mt.params.find("name"); it != mt.params.end()) dispName = it->second;
  if (auto it = mt.params.find("filename"); it != mt.params.end()) dispFilename = it->second;
}

std::string Part::FormName() {
  parseDisposition();
  return disposition == "form-data" ? dispName : "";
}

std::string Part::FileName() {
  parseDisposition();
  if (dispFilename.empty()) return "";
  // RFC 7578 section 4.2: directory parts of a file name are not to be used (the last element, as a
  // path's base name: trailing slashes dropped, "/" for only slashes).
  std::string_view f = dispFilename;
  while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
  if (f == "/") return "/";
  // Keeps the last path element: a/b/c.txt becomes c.txt, and dir/ has already lost its slash
  // above.
  if (const size_t slash = f.rfind('/'); slash != std::string_view::npos) f = f.substr(slash + 1);
  return f.empty() ? "." : std::string(f);
}

// Here n counts bytes known to be content but not yet handed out, and err is what follows them.
// The loop scans and fetches until one of the two is set, so the caller never gets an empty result
// without an error from it.
ReadResult Part::Read(char* out, size_t len) {
  BufReader& br = mr.br;
  while (n == 0 && !err) {
    // Asks for exactly what is buffered, so this peek never reads from the body.
    auto [peek, unused] = br.Peek(br.Buffered());
    (void)unused;
    auto [count, e] = scanUntilBoundary(peek, mr.dashBoundary, mr.nlDashBoundary, total, readErr);
    n = count;
    err = e;
    if (n == 0 && !err) {
      // One byte more than was just seen forces a fill, giving the next scan something new to
      // decide on.
      auto [more, rerr] = br.Peek(peek.size() + 1);
      (void)more;
      readErr = rerr;
      // Eof is reserved for a delimiter that was found; a body ending before one is reported as
      // cut short.
      if (cabinet::IsEof(readErr)) readErr = cabinet::UnexpectedEofError();
    }
  }
  ReadResult r;
  if (n == 0) {
    r.err = err;
    return r;
  }
  // The limit n keeps the read from running into the delimiter, which NextPart still has to see.
  r = br.Read(out, std::min(len, n));
  r.err = Error{};
  // Once total is above 0, scanUntilBoundary no longer accepts a delimiter without a line end
  // before it.
  total += static_cast<int64_t>(r.n);
  n -= r.n;
  if (n == 0) r.err = err;
  return r;
}

// Reads the unread content away, which leaves the buffer standing in front of the delimiter.
void Part::Close() { (void)cabinet::Discard(*this); }

// ---- MultipartReader ----

MultipartReader::MultipartReader(cabinet::Reader& body, std::string_view boundary)
    : br(body),
      nlDashBoundary("\r\n--" + std::string(boundary)),
      dashBoundaryDash("--" + std::string(boundary) + "--"),
      dashBoundary("--" + std::string(boundary)) {}

bool MultipartReader::isBoundaryDelimiterLine(std::string_view line) {
  if (!line.starts_with(dashBoundary)) return false;
  std::string_view rest = skipLWSP(line.substr(dashBoundary.size()));
  // Bodies written with bare LF line ends are taken too: the first delimiter line decides.
  if (partsRead == 0 && rest == "\n") {
    nl = "\n";
    // Drops the CR, turning "\r\n--b" into "\n--b". It must change together with nl, as Part::Read
    // searches with one and the line checks compare with the other.
    nlDashBoundary = nlDashBoundary.substr(1);
  }
  return rest == nl;
}

bool MultipartReader::isFinalBoundary(std::string_view line) const {
  if (!line.starts_with(dashBoundaryDash)) return false;
  std::string_view rest = skipLWSP(line.substr(dashBoundaryDash.size()));
  // An empty rest covers a body whose last bytes are the final delimiter itself.
  return rest.empty() || rest == nl;
}

namespace {

// One header line without its line end; lines longer than the buffer are joined. Limit < 0: none.
Error readLine(BufReader& br, int64_t lim, std::string& line) {
  line.clear();
  for (;;) {
    auto [l, err] = br.ReadSlice('\n');
    bool more = false;
    // Failures are told apart by their text, so this string must match the one in bufferFull, just
    // as readHeader relies on the text returned below.
    if (err && err.text == "bufio: buffer full") {
      // A CR at the buffer's end may start the CR LF of this line: leave it for the next slice.
      if (!l.empty() && l.back() == '\r') {
        br.UnreadByte();
        l.remove_suffix(1);
      }
      more = true;
    } else if (l.empty()) {
      // Only an empty slice passes the failure on; a last line that lacks its line feed still
      // counts as a line.
      line.clear();
      return err;
    } else if (l.back() == '\n') {
      l.remove_suffix(1);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    }
    // Checked before each append, so an endless line cannot grow past the limit.
    if (lim >= 0 && static_cast<int64_t>(line.size() + l.size()) > lim) {
      line.clear();
      return OtherError("message too large");
    }
    line.append(l);
    if (!more) return {};
  }
}

}  // namespace

Error MultipartReader::readHeader(Part& p) {
  // A leading blank marks a continuation, and the first line has nothing to continue. At most 80
  // bytes of it are read for the message.
  if (auto [b, err] = br.Peek(1); !err && (b[0] == ' ' || b[0] == '\t')) {
    std::string line;
    if (Error e = readLine(br, 80, line)) return e.text == "message too large" ? tooLarge() : e;
    return MakeError(ErrorKind::Protocol, "malformed MIME header initial line: " + line);
  }
  // This budget is shared by the whole block. Each field costs its name, its value and 200 bytes:
  // Content-Type with text/plain takes 12 + 10 + 200 = 222.
  int64_t maxMemory = kMaxHeaderBytes - 400;
  int64_t maxHeaders = kMaxHeaders;
  std::string kv, line;
  for (;;) {
    Error lineErr = readLine(br, maxMemory, kv);
    if (lineErr && lineErr.text == "message too large") return tooLarge();
    if (kv.empty()) {
      // The block ends with an empty line. A body that ends inside the block is cut short.
      if (cabinet::IsEof(lineErr)) return cabinet::UnexpectedEofError();
      // After a plain empty line lineErr is unset, so this return is also the successful end.
      return lineErr;
    }
    if (kv.find(':') == std::string::npos) {
      return MakeError(ErrorKind::Protocol, "malformed MIME header: missing colon: " + common::log::Format("%q", kv));
    }
    kv = std::string(trimLine(kv));
    // Continuation lines (obsolete line folding) join with one blank.
    for (;;) {
      size_t spaces = 0;
      for (;;) {
        auto [b, err] = br.Peek(1);
        if (err || !isLWSP(b[0])) break;
        br.Discard(1);
        ++spaces;
      }
      if (spaces == 0) break;
      kv += ' ';
      if (readLine(br, maxMemory, line)) break;
      // "A: x" followed by "  y" becomes "A: x y".
      kv += trimLine(line);
    }
    const size_t colon = kv.find(':');
    const std::string_view k(kv.data(), colon);
    std::string_view v = std::string_view(kv).substr(colon + 1);
    std::string key;
    if (!canonicalKey(k, key) ||
        !std::all_of(v.begin(), v.end(), [](char c) { return validHeaderValueByte(static_cast<unsigned char>(c)); })) {
      return MakeError(ErrorKind::Protocol, "malformed MIME header line: " + kv);
    }
    if (--maxHeaders < 0) return tooLarge();
    while (!v.empty() && isLWSP(v.front())) v.remove_prefix(1);
    maxMemory -= static_cast<int64_t>(key.size()) + 200 + static_cast<int64_t>(v.size());
    if (maxMemory < 0) return tooLarge();
    p.Header.emplace_back(std::move(key), std::string(v));
  }
}

// The returned pointer belongs to this reader and dies with the next call. A proper end of the
// body is reported as Eof, other failures as different kinds.
utils::Result<Part*> MultipartReader::NextPart() {
  utils::Result<Part*> r{nullptr, {}};
  if (current) {
    // Unread content must go first, or the search below would take the old part's lines for
    // delimiters or stray text.
    current->Close();
    current.reset();
  }
  if (dashBoundary == "--") {
    r.err = OtherError("multipart: boundary is empty");
    return r;
  }
  bool expectNewPart = false;
  for (;;) {
    auto [slice, err] = br.ReadSlice('\n');
    const std::string line(slice);
    if (cabinet::IsEof(err) && isFinalBoundary(line)) {
      // "--boundary--" without its line end is still a proper end.
      r.err = cabinet::EofError();
      return r;
    }
    if (err) {
      // Eof is changed to another kind so that a body without its final delimiter is not mistaken
      // for a complete one.
      r.err = MakeError(err.kind == ErrorKind::Eof ? ErrorKind::Other : err.kind, "multipart: NextPart: " + err.text);
      return r;
    }
    if (isBoundaryDelimiterLine(line)) {
      ++partsRead;
      current.reset(new Part(*this));
      if (Error e = readHeader(*current)) {
        current.reset();
        r.err = e;
        return r;
      }
      r.value = current.get();
      return r;
    }
    if (isFinalBoundary(line)) {
      r.err = cabinet::EofError();
      return r;
    }
    // A blank line after a part has been seen, so only a delimiter may follow.
    if (expectNewPart) {
      r.err = OtherError("multipart: expecting a new Part; got line " + common::log::Format("%q", line));
      return r;
    }
    if (partsRead == 0) continue;  // preamble
    // Part::Read stops before the line end that belongs to the delimiter, so that line end arrives
    // here first as an empty line.
    if (line == nl) {
      expectNewPart = true;
      continue;
    }
    r.err = OtherError("multipart: unexpected line in Next(): " + common::log::Format("%q", line));
    return r;
  }
}

}  // namespace common::message
