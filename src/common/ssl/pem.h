#pragma once
// PEM texts: walking their blocks, legacy (RFC 1423) key decryption and loading a certificate chain with its
// private key. Every copy of key bytes made here is wiped when dropped.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ssl/client.h"
#include "common/utils/error.h"

namespace common::ssl {

// Overwrites a string's bytes in place before it is dropped (key material).
void WipeBytes(std::string& s);

// One PEM block as the parser gives it: type ("CERTIFICATE", "RSA PRIVATE KEY" ...), header lines
// (Proc-Type, DEK-Info ...) and the decoded bytes, which are wiped when the block is dropped.
struct PemBlock {
  std::string type;
  std::string headers;
  std::string der;
  PemBlock() = default;
  PemBlock(const PemBlock&) = default;
  PemBlock& operator=(const PemBlock&) = default;
  ~PemBlock() { WipeBytes(der); }
};

// Every PEM block of `text` that decodes, in order (RFC 7468: a "-----BEGIN <label>-----" line, optional
// RFC 1421 header lines, a base64 body, the matching END line). Text between blocks, and a block whose body
// is not valid base64 or that has no matching END line, is passed over.
std::vector<PemBlock> PemBlocks(std::string_view text);

// The first block of `text` that decodes.
std::optional<PemBlock> FirstPemBlock(std::string_view text);

// The block re-encoded as PEM, without header lines.
std::string EncodePem(const std::string& type, const std::string& der);

// A block's decrypted bytes under legacy PEM encryption (its DEK-Info header) with `pass`. Errors (kind
// Other): "x509: <reason>" for an unsupported cipher, "x509: decryption password incorrect".
utils::Result<std::string> DecryptLegacyBlock(const PemBlock& block, const std::string& pass);

// The chain (every CERTIFICATE block of `certText`, the first being the leaf) with the first "... PRIVATE KEY"
// block of `keyText` (PKCS #1, PKCS #8 or SEC 1, unencrypted), checked to belong together. The pair comes back
// as PEM with the key unencrypted. Errors (kind Other) are the "tls: ..." / "x509: ..." texts results show.
utils::Result<CertKeyPair> LoadKeyPair(std::string_view certText, std::string_view keyText);

}  // namespace common::ssl
