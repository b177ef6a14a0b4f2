/*
 * Turns PEM credential files into a client-side TLS configuration and checks server identities,
 * either within a connection's handshake or on a chain handed over separately. The PEM text is
 * split into labelled sections, the certificates and key are decoded into OpenSSL objects, and
 * these end up in one SSL_CTX that TlsConfig owns. Both host checks use the same wildcard rule and
 * tell IP literals from names in the same way. OpenSSL keeps its errors in a per-thread queue, so
 * the operations that report them empty it before they start.
 */
#include "sink/cloud/tls.hpp"

#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "runtime/file.hpp"
#include "sink/cloud/handles.hpp"
#include "sink/cloud/key.hpp"
#include "sink/cloud/pem.hpp"

namespace tarvane_embed::sink::cloud {
namespace {


// Every certificate in the CA file is an anchor, root or not: a file holding only the issuing
// intermediate must be enough to verify the server.
constexpr unsigned long anchor_flags = X509_V_FLAG_PARTIAL_CHAIN;
// "*.example.com" matches a name; "f*.example.com" does not.
constexpr unsigned int host_check_flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

std::string openssl_error() { return last_openssl_error(); }

// The CERTIFICATE sections of a file, decoded.
// A section whose base64 is broken fails with `parse_context`; one whose content is not a
// certificate becomes a null entry, for the caller to report at its own step.
Result<std::vector<X509Ptr>> certificates(std::string_view text, std::string_view parse_context) {
    // Sections with another label are passed over, so a private key in the same file does no harm.
    // A text without certificates gives an empty vector, not an error; the caller decides what
    // that means.
    std::vector<X509Ptr> out;
    for (auto& section : pem_sections(text)) {
        if (section.label != "CERTIFICATE") continue;
        if (!section.der) return err(std::string(parse_context) + section.der.error().message());
        out.push_back(parse_certificate(*section.der));
    }
    return out;
}

}  // namespace

// Gives back one reference. A connection that still holds its own keeps the context alive after
// this object is gone.
TlsConfig::~TlsConfig() { SSL_CTX_free(context_); }

// The match is exact: "ENCRYPTED PRIVATE KEY" is not in the list, so a key that needs a passphrase
// counts as no key at all.
bool is_private_key_label(std::string_view label) {
    return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// The label selects the decoder, and whatever is neither RSA nor EC is taken as PKCS#8, so callers
// check it with is_private_key_label first. Null means the bytes did not decode.
KeyPtr parse_private_key(std::string_view label, std::span<const std::uint8_t> der) {
    // The d2i functions advance the pointer they are given, hence a local copy.
    const unsigned char* p = der.data();
    auto length = static_cast<long>(der.size());
    if (label == "RSA PRIVATE KEY") return KeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length));
    if (label == "EC PRIVATE KEY") return KeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length));
    // PKCS#8 names the algorithm inside its wrapper, so no key type is passed: the wrapper is
    // decoded first and the key is then taken out of it.
    Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
    if (!info) return nullptr;
    return KeyPtr(EVP_PKCS82PKEY(info.get()));
}

// A key section with broken base64 is skipped, but the first one that decodes settles the result:
// if its content is not a key, null is returned and later sections are not tried.
KeyPtr first_private_key(std::string_view pem) {
    for (auto& section : pem_sections(pem)) {
        if (section.der && is_private_key_label(section.label)) return parse_private_key(section.label, *section.der);
    }
    return nullptr;
}

std::string last_openssl_error() {
    std::string text = "unknown error";
    // ERR_get_error removes the oldest entry first, so overwriting the text on each pass leaves
    // the newest one and an empty queue.
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    return text;
}

Result<std::shared_ptr<const TlsConfig>> build_tls_config(const config::CloudConfig& cloud) {
    ERR_clear_error();
    // Every credential file is read as if it held the key: any of them may (one file for all three).
    auto ca_text = read_secret_file(cloud.ca_cert);
    if (!ca_text) return err("read ca_cert " + cloud.ca_cert, std::move(ca_text.error()));
    std::vector<X509Ptr> anchors;
    for (auto& section : pem_sections(*ca_text)) {
        if (section.label != "CERTIFICATE") continue;
        if (!section.der) return err("parse CA PEM: " + section.der.error().message());
        anchors.push_back(parse_certificate(*section.der));
    }
    // Counts sections, not usable certificates: a file whose only certificate is malformed gets
    // past this and fails in the loop below on its null entry.
    if (anchors.empty()) return err("no certificates in " + cloud.ca_cert);
    StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_set_flags(store.get(), anchor_flags) != 1) return err("add CA cert: " + openssl_error());
    for (auto& anchor : anchors) {
        if (!anchor || X509_STORE_add_cert(store.get(), anchor.get()) != 1) return err("add CA cert: " + openssl_error());
    }

    auto cert_text = read_secret_file(cloud.client_cert);
    if (!cert_text) return err("read client_cert " + cloud.client_cert, std::move(cert_text.error()));
    auto chain = certificates(*cert_text, "parse client cert PEM: ");
    if (!chain) return std::unexpected(std::move(chain.error()));
    if (chain->empty()) return err("no client certificate in " + cloud.client_cert);

    auto key_text = read_secret_file(cloud.client_key);
    if (!key_text) return err("read client_key " + cloud.client_key, std::move(key_text.error()));
    SecretBytes key_der;
    std::optional<std::string> key_label;
    // The first key section that decodes wins and later ones are ignored. Its label is kept with
    // the bytes because parse_private_key needs it to choose the format.
    for (auto& section : pem_sections(*key_text)) {
        if (section.der && is_private_key_label(section.label) && !key_label) {
            key_label = section.label;
            key_der = std::move(*section.der);
        }
    }
    if (!key_label) return err("no private key in " + cloud.client_key);

    ContextPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context) return err("build ClientConfig: " + openssl_error());
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // A TLS 1.2 server may not renegotiate: it could ask for the client certificate again under
    // other terms in the middle of a connection.
    SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
    // The client chain on the wire is the client certificate file and nothing else; the trust
    // store must not be used to complete it.
    SSL_CTX_set_mode(context.get(), SSL_MODE_NO_AUTO_CHAIN);
    // The context takes over the store, so it is released here; freeing it again would be a double
    // free.
    SSL_CTX_set_cert_store(context.get(), store.release());
    // For a client, SSL_VERIFY_PEER makes a failed verification end the handshake; with no
    // callback, the library's verdict stands.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(context.get()), host_check_flags);
    auto key = parse_private_key(*key_label, key_der);
    if (!key) return err("build ClientConfig: " + openssl_error());
    // Null entries left by certificates() must be caught before the chain is dereferenced below.
    for (const auto& member : *chain) {
        if (!member) return err("build ClientConfig: " + openssl_error());
    }
    // The first certificate in the file is the client's own, the one the key must match. With
    // three in the file, entry 0 goes here and entries 1 and 2 follow as the chain, in file order.
    if (SSL_CTX_use_certificate(context.get(), (*chain)[0].get()) != 1) return err("build ClientConfig: " + openssl_error());
    for (std::size_t i = 1; i < chain->size(); ++i) {
        // The add1 form takes a reference of its own, so the vector can still free its entries.
        if (SSL_CTX_add1_chain_cert(context.get(), (*chain)[i].get()) != 1) {
            return err("build ClientConfig: " + openssl_error());
        }
    }
    // The check compares the key with the certificate already loaded, so it must come after
    // SSL_CTX_use_certificate. A key from another pair is found here and not at the first
    // connection.
    if (SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
        return err("build ClientConfig: " + openssl_error());
    }
    return std::shared_ptr<const TlsConfig>(std::make_shared<TlsConfig>(context.release()));
}

// Must run before the handshake, which sends the server name and applies the check.
Result<void> set_server_name(ssl_st* ssl, const std::string& host) {
    ERR_clear_error();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, host_check_flags);
    boost::system::error_code address_ec;
    boost::asio::ip::make_address(host, address_ec);
    // A literal returns before the name calls: SNI does not carry IP addresses, and a DNS name
    // check set as well would have to pass too.
    if (!address_ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
            return err("set TLS server address check: " + openssl_error());
        }
        return {};
    }
    if (SSL_set1_host(ssl, host.c_str()) != 1) return err("set TLS server name check: " + openssl_error());
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return err("set TLS server name: " + openssl_error());
    return {};
}

Result<void> verify_server_chain(const TlsConfig& tls, const std::vector<std::string>& chain, const std::string& host) {
    ERR_clear_error();
    if (chain.empty()) return err("no server certificate to verify");
    std::vector<X509Ptr> certificates;
    for (const auto& der : chain) {
        auto certificate = parse_certificate({reinterpret_cast<const unsigned char*>(der.data()), der.size()});
        if (!certificate) return err("server certificate does not parse: " + openssl_error());
        certificates.push_back(std::move(certificate));
    }
    // Entry 0 is the certificate being verified, so the stack starts at entry 1. These
    // certificates only help to build a path; trust still has to come from the store.
    StackPtr untrusted(sk_X509_new_null());
    if (!untrusted) return err(openssl_error());
    for (std::size_t i = 1; i < certificates.size(); ++i) {
        // The extra reference is taken only once the push has succeeded, so a failed push leaves
        // the count as it was.
        if (sk_X509_push(untrusted.get(), certificates[i].get()) <= 0) return err(openssl_error());
        X509_up_ref(certificates[i].get());
    }
    // The store context borrows the certificates and the stack. Declared after them, it is
    // destroyed before them.
    StoreContextPtr context(X509_STORE_CTX_new());
    if (!context ||
        X509_STORE_CTX_init(context.get(), SSL_CTX_get_cert_store(tls.native()), certificates[0].get(),
                            untrusted.get()) != 1) {
        return err(openssl_error());
    }
    // The same checks as a handshake: the context's parameters, a TLS server, the host dialled.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set1(param, SSL_CTX_get0_param(tls.native()));
    // The partial-chain flag was set on the store, not on the SSL context whose parameters were
    // just copied, so it is set here as well.
    X509_VERIFY_PARAM_set_flags(param, anchor_flags);
    X509_STORE_CTX_set_default(context.get(), "ssl_server");
    X509_VERIFY_PARAM_set_hostflags(param, host_check_flags);
    boost::system::error_code address_ec;
    boost::asio::ip::make_address(host, address_ec);
    // Length 0 makes OpenSSL measure the name itself.
    int named = !address_ec ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (named != 1) return err(openssl_error());
    // The reason for a failed verification is held in the store context, so the text is taken from
    // there and not from the error queue.
    if (X509_verify_cert(context.get()) != 1) {
        return err(X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
    }
    return {};
}

}  // namespace tarvane_embed::sink::cloud
