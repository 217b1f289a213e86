#pragma once
// Content sniffing per the WHATWG MIME Sniffing standard, in the form HTTP servers use to pick a default
// Content-Type (the signature tables for HTML, XML, PDF/PostScript, byte-order marks, images, audio/video,
// fonts and archives, then the binary-byte text rule). Written by hand: no C++ library implements the
// standard's tables.
#include <string>
#include <string_view>

namespace common::message {

// Looks at no more than the first 512 bytes. Always returns a type; "application/octet-stream" when nothing
// matches.
std::string DetectContentType(std::string_view data);

}  // namespace common::message
