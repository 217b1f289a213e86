#pragma once
// RAII owners for the C handles of libcurl and OpenSSL: each handle is wrapped once, here.
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace common::ssl {

template <auto Free>
struct CFree {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

using CurlEasy = std::unique_ptr<CURL, CFree<curl_easy_cleanup>>;
using CurlMulti = std::unique_ptr<CURLM, CFree<curl_multi_cleanup>>;
using CurlShare = std::unique_ptr<CURLSH, CFree<curl_share_cleanup>>;
using CurlSlist = std::unique_ptr<curl_slist, CFree<curl_slist_free_all>>;
using CurlUrl = std::unique_ptr<CURLU, CFree<curl_url_cleanup>>;
using X509Ptr = std::unique_ptr<X509, CFree<X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, CFree<X509_STORE_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, CFree<X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, CFree<BIO_free_all>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, CFree<EVP_PKEY_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, CFree<GENERAL_NAMES_free>>;

// Memory that OpenSSL hands out to be released with OPENSSL_free (a macro, so wrapped in a function).
inline void OpenSslFree(void* p) noexcept { OPENSSL_free(p); }
using OpenSslString = std::unique_ptr<char, CFree<OpenSslFree>>;
using OpenSslBytes = std::unique_ptr<unsigned char, CFree<OpenSslFree>>;

// Appends one line to a header list. When libcurl cannot grow it (out of memory) the list stays whole
// and owned, so nothing leaks and the request goes out without that line.
inline void AppendSlist(CurlSlist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return;
  (void)list.release();  // the same list, possibly with a new head
  list.reset(grown);
}

}  // namespace common::ssl
