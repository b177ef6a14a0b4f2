/*
 * Builds the keys and certificates for TLS tests in a temporary directory. The constructor runs
 * the openssl tool to make two unrelated authorities, an intermediate one and the certificates
 * below them, in an order where each signer's files exist before they are used. issue_client calls
 * the OpenSSL library instead, reads the first authority back from those files and sets both
 * validity times to the second. Either way a failed step ends in a runtime_error.
 */
#include "support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace tarvane_embed::testing {

void TestPki::run(const std::string& command) const {
    // The braces group the whole command, so the redirection silences every part of a chain joined
    // with &&. The cd affects only the shell that std::system starts, not the test process.
    auto line = fmt::format("cd '{}' && {{ {} ; }} >/dev/null 2>&1", dir_.path().string(), command);
    if (std::system(line.c_str()) != 0) throw std::runtime_error("PKI command failed: " + command);
}

TestPki::TestPki(std::string device_id) : device_id_(device_id) {
    auto authority = [&](const std::string& name, const std::string& cn) {
        run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {0}.key "
                        "-out {0}.pem -days 30 -subj '/CN={1}' -addext basicConstraints=critical,CA:TRUE "
                        "-addext keyUsage=critical,keyCertSign,cRLSign",
                        name, cn));
    };
    // Makes a key and a request, writes the extensions to a file, then signs with the named
    // authority. The doubled backslashes in the callers' text leave \n for the shell's printf,
    // which turns it into line breaks.
    auto issue = [&](const std::string& name, const std::string& ca, const std::string& cn, const std::string& ext) {
        run(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {0}.key -out {0}.csr "
                        "-subj '/CN={2}' && printf '{3}' > {0}.ext && "
                        "openssl x509 -req -in {0}.csr -CA {1}.pem -CAkey {1}.key -CAcreateserial -days 30 "
                        "-extfile {0}.ext -out {0}.pem",
                        name, ca, cn, ext));
    };
    authority("ca", "tarvane test CA");
    issue("server", "ca", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n");
    issue("client", "ca", device_id, "extendedKeyUsage=clientAuth\\n");
    // Signed by the same authority as the server certificate, but its name does not match
    // localhost.
    issue("wrong-name", "ca", "elsewhere.example", "subjectAltName=DNS:elsewhere.example\\n");
    issue("int-ca", "ca", "tarvane test intermediate CA",
          "basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign,cRLSign\\n");
    issue("int-server", "int-ca", "localhost",
          "subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n");
    // The server's own certificate has to come first, followed by its issuer, which is the order
    // TLS expects in a chain.
    run("cat int-server.pem int-ca.pem > int-server-chain.pem");
    authority("other-ca", "unrelated CA");
    // Carries the same names as the server certificate, so the name matches while the issuer is
    // the unrelated authority.
    issue("other-server", "other-ca", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1\\n");
}

namespace {

// The free function is part of the type, so the owning pointer does not have to store it.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

void write_pem(const std::filesystem::path& path, const std::function<int(FILE*)>& write) {
    // unique_ptr does not call its deleter on null, so a failed fopen only reaches the check
    // below.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "w"), &std::fclose);
    check(file != nullptr, "cannot create file");
    check(write(file.get()) == 1, "cannot write PEM");
}

}  // namespace

std::filesystem::path TestPki::issue_client(const std::string& name, std::chrono::sys_seconds not_before,
                                            std::chrono::sys_seconds not_after, std::string cn) const {
    if (cn.empty()) cn = device_id_;
    std::unique_ptr<FILE, int (*)(FILE*)> ca_key_file(std::fopen(ca_key().c_str(), "r"), &std::fclose);
    std::unique_ptr<FILE, int (*)(FILE*)> ca_cert_file(std::fopen(ca_cert().c_str(), "r"), &std::fclose);
    check(ca_key_file && ca_cert_file, "cannot open the authority's files");
    Owned<EVP_PKEY, EVP_PKEY_free> authority_key(PEM_read_PrivateKey(ca_key_file.get(), nullptr, nullptr, nullptr));
    Owned<X509, X509_free> authority(PEM_read_X509(ca_cert_file.get(), nullptr, nullptr, nullptr));
    check(authority_key && authority, "cannot read the authority");

    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    Owned<X509, X509_free> cert(X509_new());
    check(key && cert, "out of memory");
    unsigned char serial_bytes[8];
    check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "no randomness");
    // Joins eight random bytes into one number; the shift then clears the top bit and the OR sets
    // the lowest. All zero bytes become 1, all 0xFF bytes become 0x7FFFFFFFFFFFFFFF.
    std::uint64_t serial = 0;
    for (auto b : serial_bytes) serial = serial << 8 | b;
    serial = (serial >> 1) | 1;  // positive and never zero
    // The chain stops at the first call that fails. The issuer name is copied from the authority's
    // subject, because verification finds the issuer by that match. The times may lie in the past
    // or the future, which gives expired or not yet valid certificates.
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
              ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) == 1 &&
              ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before.time_since_epoch().count()) != nullptr &&
              ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after.time_since_epoch().count()) != nullptr &&
              X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), X509_get_subject_name(authority.get())) == 1 &&
              X509_set_pubkey(cert.get(), key.get()) == 1,
          "cannot fill in the certificate");
    Owned<X509_EXTENSION, X509_EXTENSION_free> usage(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, "clientAuth"));
    check(usage && X509_add_ext(cert.get(), usage.get(), -1) == 1, "cannot add the key usage");
    // Comes after every field and extension is set, since the signature covers them. X509_sign
    // returns the signature's length, hence the test for more than zero.
    check(X509_sign(cert.get(), authority_key.get(), EVP_sha256()) > 0, "cannot sign");

    auto cert_path = dir_ / (name + ".pem");
    write_pem(cert_path, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
    // No cipher is passed, so the key is stored unencrypted. Files are opened for overwriting:
    // issuing again under the same name replaces the earlier pair.
    write_pem(key_of(name), [&](FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return cert_path;
}

}  // namespace tarvane_embed::testing
