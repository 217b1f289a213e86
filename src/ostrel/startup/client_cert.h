#pragma once
// The agent's own client certificate for two-way HTTPS, loaded once at start-up.
#include <optional>
#include <string>

#include "common/ssl/client.h"

namespace ostrel {

// Loads the certificate chain and private key (PKCS #1, PKCS #8 or SEC 1; legacy DEK-Info encryption
// decrypted with `pass`) and checks that the key matches the certificate. None when `cert` is empty.
// Any problem: the message on standard error and exit status 2. The returned key PEM is unencrypted.
std::optional<common::ssl::CertKeyPair> BuildClientKeyPair(const std::string& cert, const std::string& key,
                                                           const std::string& pass);

}  // namespace ostrel
