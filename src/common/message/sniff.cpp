/*
 * Guesses a MIME type from the opening bytes of some data by comparing them with constant
 * signature tables in a fixed order. HTML and XML are looked for after leading white space, the
 * binary signatures at the very first byte, and the first match wins. Data that matches none is
 * called plain text if it has no binary control bytes, else an octet stream. The compile-time
 * checks on the tables guard the lengths that the matching relies on.
 */
#include "common/message/sniff.h"

#include <array>
#include <cstdint>

namespace common::message {
namespace {

// Bounds the work for large bodies; a control byte beyond this point does not stop data from being
// called text.
constexpr size_t kSniffLen = 512;

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }  // tag-terminating byte

// An HTML tag: case-insensitive letters after leading white space, then a tag-terminating byte.
bool htmlMatch(std::string_view data, std::string_view tag) {
  // One byte more than the tag is needed for the terminator: "<b>" matches "<B", while "<html" at
  // the very end of the data does not match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    auto db = static_cast<unsigned char>(data[i]);
    const auto b = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
    // letter, since '<' (0x3C) would become 0x1C and stop matching.
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  return isTT(static_cast<unsigned char>(data[tag.size()]));
}

// The mask is applied to the data but not to the pattern, so the pattern must hold 0 wherever the
// mask does. The mask must be at least as long as the pattern, as it is indexed by the pattern's
// length.
bool maskedMatch(std::string_view data, std::string_view mask, std::string_view pat) {
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

// ISO base media file with an "ftyp" box naming an mp4 brand.
bool mp4Match(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t boxSize = static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
                           static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
                           static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  // The box must lie wholly inside the data, which the caller has already cut to 512 bytes; this
  // also keeps the brand reads below in range.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // A box of 24 bytes has its brands read at offsets 8, 16 and 20. A size of 8 or less leaves
  // nothing to read and gives no match.
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// No byte that marks binary data (control bytes other than TAB, LF, FF, CR and ESC).
bool textMatch(std::string_view data) {
  for (const char ch : data) {
    const auto b = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass, so text in UTF-8 or a single-byte encoding counts as text; so does
    // empty data.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// Letters must be upper case here because htmlMatch folds only the data. Order does not matter:
// all give the same type, and the terminator keeps "<B" from matching "<body>".
constexpr std::array kHtmlTags = {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
                                  "<DIV"sv,           "<FONT"sv, "<TABLE"sv, "<A"sv,      "<STYLE"sv,  "<TITLE"sv,
                                  "<B"sv,             "<BODY"sv, "<BR"sv,    "<P"sv,      "<!--"sv};

struct Masked {
  std::string_view mask, pat, type;
};
struct Exact {
  std::string_view prefix, type;
};

// Tested in this order after the HTML and XML signatures.
constexpr std::array kEarly = {Exact{"%PDF-"sv, "application/pdf"}, Exact{"%!PS-Adobe-"sv, "application/postscript"}};
// The short marks are padded to four bytes with a zero mask, so at least four bytes of data are
// needed. They must be tried before the text check, which would refuse the zero bytes common in
// UTF-16.
constexpr std::array kBoms = {
    Masked{"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    Masked{"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
    Masked{"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
};
// The sv suffix keeps the zero bytes. Built from a plain literal, a prefix starting with \x00
// would be empty and match everything.
constexpr std::array kImages = {
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"}, Exact{"\x00\x00\x02\x00"sv, "image/x-icon"},
    Exact{"BM"sv, "image/bmp"},                   Exact{"GIF87a"sv, "image/gif"},
    Exact{"GIF89a"sv, "image/gif"},
};
constexpr Masked kWebp{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
                       "image/webp"};
constexpr std::array kImages2 = {Exact{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
                                 Exact{"\xFF\xD8\xFF"sv, "image/jpeg"}};
// Zero mask bytes skip the size field at offsets 4 to 7, so the RIFF forms are told apart by the
// four letters after it.
constexpr std::array kAudioVideo = {
    Masked{"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"},
    Masked{"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    Masked{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    Masked{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
};
constexpr std::array kAfterMp4 = {Exact{"\x1A\x45\xDF\xA3"sv, "video/webm"}};
// 34 bytes of anything, then "LP".
constexpr Masked kEot{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
                      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
                      "application/vnd.ms-fontobject"};
// TransformLargeResponse searches the returned name for "text" and "zip"; renaming
// application/x-gzip would change how such bodies are written.
constexpr std::array kFontsArchives = {
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"},
    Exact{"OTTO"sv, "font/otf"},
    Exact{"ttcf"sv, "font/collection"},
    Exact{"wOFF"sv, "font/woff"},
    Exact{"wOF2"sv, "font/woff2"},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"},
    Exact{"PK\x03\x04"sv, "application/zip"},
    // RAR as RAR Labs defines its signatures (v1.5-4.0, then v5).
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    Exact{"\x00\x61\x73\x6D"sv, "application/wasm"},
};

// A hex escape runs on over following hex letters ("\x00A" is one byte), so the tables are checked here.
template <size_t N>
constexpr bool masksFit(const std::array<Masked, N>& sigs) {
  for (const auto& s : sigs) {
    if (s.mask.size() != s.pat.size()) return false;
  }
  return true;
}
static_assert(masksFit(kBoms) && masksFit(kAudioVideo) && kWebp.mask.size() == kWebp.pat.size() &&
              kWebp.pat.size() == 14 && kEot.pat.size() == 36 && kEot.mask.size() == 36);
// Without the split literal, "\x00AVI " would read \x00A as one byte and the pattern would have 11
// bytes, not 12.
static_assert(kAudioVideo[1].pat.size() == 12 && kAudioVideo[5].pat.size() == 12 && kAudioVideo[6].pat.size() == 12);

// An empty view means no match, so a signature's type must not be empty.
template <size_t N>
std::string_view firstExact(std::string_view data, const std::array<Exact, N>& sigs) {
  for (const auto& s : sigs) {
    if (data.starts_with(s.prefix)) return s.type;
  }
  return {};
}
template <size_t N>
std::string_view firstMasked(std::string_view data, const std::array<Masked, N>& sigs) {
  for (const auto& s : sigs) {
    if (maskedMatch(data, s.mask, s.pat)) return s.type;
  }
  return {};
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  const std::string_view afterWS = data.substr(firstNonWS);

  for (const auto tag : kHtmlTags) {
    if (htmlMatch(afterWS, tag)) return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags, this is case-sensitive and needs no terminating byte.
  if (maskedMatch(afterWS, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv)) return "text/xml; charset=utf-8";
  std::string_view t;
  // Binary signatures are compared with the uncut start, where a leading blank already rules them
  // out.
  if (!(t = firstExact(data, kEarly)).empty()) return std::string(t);
  if (!(t = firstMasked(data, kBoms)).empty()) return std::string(t);
  if (!(t = firstExact(data, kImages)).empty()) return std::string(t);
  if (maskedMatch(data, kWebp.mask, kWebp.pat)) return std::string(kWebp.type);
  if (!(t = firstExact(data, kImages2)).empty()) return std::string(t);
  if (!(t = firstMasked(data, kAudioVideo)).empty()) return std::string(t);
  // Needs its own function because the brand may stand at several offsets within a box of varying
  // size.
  if (mp4Match(data)) return "video/mp4";
  if (!(t = firstExact(data, kAfterMp4)).empty()) return std::string(t);
  if (maskedMatch(data, kEot.mask, kEot.pat)) return std::string(kEot.type);
  if (!(t = firstExact(data, kFontsArchives)).empty()) return std::string(t);
  // Skipping the white space changes nothing here, since those bytes count as text; data that is
  // all blanks, or empty, ends up as plain text.
  if (textMatch(afterWS)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace common::message
