#pragma once

#include <memory>
#include <span>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace tarvane_embed::sink::cloud {

// Releases every OpenSSL object the cloud sink holds; one deleter for all, so that each handle is
// a unique_ptr from the line that creates it.
struct OpenSslFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

using ContextPtr = std::unique_ptr<SSL_CTX, OpenSslFree>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree>;
using StorePtr = std::unique_ptr<X509_STORE, OpenSslFree>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, OpenSslFree>;
using RequestPtr = std::unique_ptr<X509_REQ, OpenSslFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;
using StackPtr = std::unique_ptr<STACK_OF(X509), OpenSslFree>;

// A certificate from its DER bytes; null when they do not parse.
inline X509Ptr parse_certificate(std::span<const unsigned char> der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace tarvane_embed::sink::cloud
