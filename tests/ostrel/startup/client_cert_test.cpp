#include "ostrel/startup/client_cert.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/cert_factory.h"
#include "support/temp_dir.h"

namespace {

using testsupport::TempDir;

// Keys and certificates made with the openssl command once for the whole suite.
class ClientCert : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    const std::string d = dir->path().string();
    const std::string cmds[] = {
        // SEC 1 EC key and its certificate; PKCS #8 and legacy-encrypted forms of the same key.
        "openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/ec.key",
        "openssl req -x509 -new -key " + d + "/ec.key -subj /CN=agent -days 2 -out " + d + "/ec.crt",
        "openssl pkcs8 -topk8 -nocrypt -in " + d + "/ec.key -out " + d + "/ec8.key",
        "openssl ec -in " + d + "/ec.key -aes256 -passout pass:s3cret -out " + d + "/ec_enc.key",
        // PKCS #1 RSA key, its certificate and a legacy (DEK-Info) encrypted copy.
        "openssl genrsa -traditional -out " + d + "/rsa.key 2048",
        "openssl req -x509 -new -key " + d + "/rsa.key -subj /CN=agent-rsa -days 2 -out " + d + "/rsa.crt",
        "openssl rsa -in " + d + "/rsa.key -aes128 -traditional -passout pass:s3cret -out " + d + "/rsa_enc.key",
        // A second key that matches no certificate.
        "openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/other.key",
    };
    for (const auto& cmd : cmds) ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd;
    // A wrong passphrase decrypts about one key in 300 to bytes whose padding happens to look right;
    // the key then fails as unparsable instead of as a wrong passphrase. The copy used below is one
    // that "wrong" fails to decrypt.
    const std::string reencrypt =
        "openssl rsa -in " + d + "/rsa.key -aes128 -traditional -passout pass:s3cret -out " + d + "/rsa_enc.key";
    const std::string wrongFailsPadding =
        "openssl rsa -in " + d + "/rsa_enc.key -passin pass:wrong -noout 2>&1 | grep -q 'bad decrypt'";
    int tries = 0;
    while (std::system(wrongFailsPadding.c_str()) != 0 && ++tries < 20) {
      ASSERT_EQ(std::system((reencrypt + " 2>/dev/null").c_str()), 0) << reencrypt;
    }
    ASSERT_LT(tries, 20) << "no encrypted copy that the wrong passphrase fails to decrypt";
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string F(const std::string& name) { return dir->File(name); }

  static TempDir* dir;
};
TempDir* ClientCert::dir = nullptr;

// The returned pair must be usable by the TLS stack: a certificate and an unencrypted matching key.
void ExpectUsablePair(const common::ssl::CertKeyPair& pair) {
  auto cert = testsupport::ReadCertPem(pair.certPem);
  auto key = testsupport::ReadKeyPem(pair.keyPem);
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(pair.keyPem.find("ENCRYPTED"), std::string::npos);
}

TEST_F(ClientCert, NoCertificateFileMeansNone) { EXPECT_FALSE(ostrel::BuildClientKeyPair("", "", "").has_value()); }

TEST_F(ClientCert, LoadsEveryKeyForm) {
  struct Case {
    const char* cert;
    const char* key;
    const char* pass;
  };
  const Case cases[] = {
      {"ec.crt", "ec.key", ""},             // SEC 1
      {"ec.crt", "ec8.key", ""},            // PKCS #8
      {"ec.crt", "ec_enc.key", "s3cret"},   // SEC 1, legacy encrypted
      {"rsa.crt", "rsa.key", ""},           // PKCS #1
      {"rsa.crt", "rsa_enc.key", "s3cret"}, // PKCS #1, legacy encrypted
      {"rsa.crt", "rsa.key", "ignored"},    // a passphrase for a plain key is ignored
  };
  for (const auto& c : cases) {
    auto pair = ostrel::BuildClientKeyPair(F(c.cert), F(c.key), c.pass);
    ASSERT_TRUE(pair.has_value()) << c.key;
    ExpectUsablePair(*pair);
  }
}

TEST_F(ClientCert, KeepsTheWholeChain) {
  std::string chain = testsupport::ReadFile(F("ec.crt")) + testsupport::ReadFile(F("rsa.crt"));
  auto pair = ostrel::BuildClientKeyPair(dir->Write("chain.crt", chain), F("ec.key"), "");
  ASSERT_TRUE(pair.has_value());
  size_t first = pair->certPem.find("BEGIN CERTIFICATE");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(pair->certPem.find("BEGIN CERTIFICATE", first + 1), std::string::npos);
  ExpectUsablePair(*pair);
}

// Each stop: the message on standard error and exit status 2; some log an ERROR line first.
TEST_F(ClientCert, StopsWithStatus2) {
  const std::string notPem = dir->Write("junk.txt", "this is not PEM\n");
  struct Case {
    std::string cert, key, pass, stderrPattern;
  };
  const Case cases[] = {
      {F("ec.crt"), "", "", "No local client key file specified - this is required when using a local client certificate file"},
      {F("missing.crt"), F("ec.key"), "",
       "Unable to read local client certificate file .*missing.crt.*open .*missing.crt: no such file or directory"},
      {notPem, F("ec.key"), "", "Unable to read local client certificate file .*junk.txt - not in a valid PEM format!"},
      {F("ec.crt"), F("missing.key"), "", "Unable to read local client key file .*missing.key"},
      {F("ec.crt"), notPem, "", "Unable to read local client key file .*junk.txt - not in a valid PEM format!"},
      {F("rsa.crt"), F("rsa_enc.key"), "",
       "^Unable to decrypt encrypted local client key file .*rsa_enc.key - no passphrase provided\n$"},
      {F("rsa.crt"), F("rsa_enc.key"), "wrong",
       "\\[ERROR\\] Unable to decrypted encrypted local client key file .*rsa_enc.key - passphrase incorrect"},
      {F("ec.crt"), F("other.key"), "",
       "\\[ERROR\\] Unable to build X509 key pair from cert file .*ec.crt and key file .*other.key.*\n"
       "tls: private key does not match public key"},
      {F("ec.key"), F("ec.key"), "", "tls: failed to find certificate PEM data in certificate input"},
      {F("ec.crt"), F("ec.crt"), "", "tls: found a certificate rather than a key in the PEM for the private key"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(ostrel::BuildClientKeyPair(c.cert, c.key, c.pass), testing::ExitedWithCode(2), c.stderrPattern)
        << c.cert << " " << c.key;
  }
}

}  // namespace
