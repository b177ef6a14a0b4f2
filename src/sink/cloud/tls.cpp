#include "sink/cloud/tls.hpp"

#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "runtime/file.hpp"
#include "sink/cloud/pem.hpp"

namespace tarvane_embed::sink::cloud {
namespace {

struct Free {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, Free>;
using X509Ptr = std::unique_ptr<X509, Free>;
using StorePtr = std::unique_ptr<X509_STORE, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free>;

std::string openssl_error() { return last_openssl_error(); }

X509Ptr parse_certificate(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

KeyPtr parse_key(const std::string& label, const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    auto length = static_cast<long>(der.size());
    if (label == "RSA PRIVATE KEY") return KeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length));
    if (label == "EC PRIVATE KEY") return KeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length));
    Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
    if (!info) return nullptr;
    return KeyPtr(EVP_PKCS82PKEY(info.get()));
}

// The CERTIFICATE sections of a file, decoded.
Result<std::vector<X509Ptr>> certificates(const std::string& text, std::string_view parse_context) {
    std::vector<X509Ptr> out;
    for (auto& section : pem_sections(text)) {
        if (section.label != "CERTIFICATE") continue;
        if (!section.der) return err(std::string(parse_context) + section.der.error().message());
        auto certificate = parse_certificate(*section.der);
        if (!certificate) return err(std::string(parse_context) + openssl_error());
        out.push_back(std::move(certificate));
    }
    return out;
}

}  // namespace

TlsConfig::~TlsConfig() { SSL_CTX_free(context_); }

std::string last_openssl_error() {
    std::string text = "unknown error";
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    return text;
}

Result<std::shared_ptr<const TlsConfig>> build_tls_config(const config::CloudConfig& cloud) {
    ERR_clear_error();
    auto ca_text = read_file(cloud.ca_cert);
    if (!ca_text) return err("read ca_cert " + cloud.ca_cert, std::move(ca_text.error()));
    std::vector<X509Ptr> anchors;
    for (auto& section : pem_sections(*ca_text)) {
        if (section.label != "CERTIFICATE") continue;
        if (!section.der) return err("parse CA PEM: " + section.der.error().message());
        anchors.push_back(parse_certificate(*section.der));
    }
    if (anchors.empty()) return err("no certificates in " + cloud.ca_cert);
    StorePtr store(X509_STORE_new());
    for (auto& anchor : anchors) {
        if (!anchor || X509_STORE_add_cert(store.get(), anchor.get()) != 1) return err("add CA cert: " + openssl_error());
    }

    auto cert_text = read_file(cloud.client_cert);
    if (!cert_text) return err("read client_cert " + cloud.client_cert, std::move(cert_text.error()));
    auto chain = certificates(*cert_text, "parse client cert PEM: ");
    if (!chain) return std::unexpected(std::move(chain.error()));
    if (chain->empty()) return err("no client certificate in " + cloud.client_cert);

    auto key_text = read_file(cloud.client_key);
    if (!key_text) return err("read client_key " + cloud.client_key, std::move(key_text.error()));
    std::optional<PemSection> key_section;
    for (auto& section : pem_sections(*key_text)) {
        if (!section.der) continue;  // undecodable sections are skipped in the key file
        if (section.label == "RSA PRIVATE KEY" || section.label == "PRIVATE KEY" || section.label == "EC PRIVATE KEY") {
            key_section = std::move(section);
            break;
        }
    }
    if (!key_section) return err("no private key in " + cloud.client_key);

    ContextPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context) return err("build ClientConfig: " + openssl_error());
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_cert_store(context.get(), store.release());
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    auto key = parse_key(key_section->label, *key_section->der);
    if (!key) return err("build ClientConfig: " + openssl_error());
    if (SSL_CTX_use_certificate(context.get(), (*chain)[0].get()) != 1) return err("build ClientConfig: " + openssl_error());
    for (std::size_t i = 1; i < chain->size(); ++i) {
        if (SSL_CTX_add1_chain_cert(context.get(), (*chain)[i].get()) != 1) {
            return err("build ClientConfig: " + openssl_error());
        }
    }
    if (SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
        return err("build ClientConfig: " + openssl_error());
    }
    return std::shared_ptr<const TlsConfig>(std::make_shared<TlsConfig>(context.release()));
}

}  // namespace tarvane_embed::sink::cloud
