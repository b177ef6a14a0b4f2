#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace tarvane_embed::testing {

// A certificate authority, a server certificate for localhost and 127.0.0.1, and a device
// certificate (CN = the device id) with its P-256 key, all made with the openssl tool at test
// time in a temporary directory. Nothing of it is kept.
class TestPki {
public:
    explicit TestPki(std::string device_id = "67e55044-10b1-426f-9247-bb680e5fe0c8");

    std::filesystem::path ca_cert() const { return dir_ / "ca.pem"; }
    std::filesystem::path ca_key() const { return dir_ / "ca.key"; }
    std::filesystem::path server_cert() const { return dir_ / "server.pem"; }
    std::filesystem::path server_key() const { return dir_ / "server.key"; }
    std::filesystem::path client_cert() const { return dir_ / "client.pem"; }
    std::filesystem::path client_key() const { return dir_ / "client.key"; }
    // A second, unrelated authority with a server certificate of its own.
    std::filesystem::path other_ca_cert() const { return dir_ / "other-ca.pem"; }
    std::filesystem::path other_server_cert() const { return dir_ / "other-server.pem"; }
    std::filesystem::path other_server_key() const { return dir_ / "other-server.key"; }
    // An intermediate authority issued by the test authority, and a server certificate (for
    // localhost and 127.0.0.1) that it issued; the chain file holds that certificate, then the
    // intermediate.
    std::filesystem::path intermediate_ca_cert() const { return dir_ / "int-ca.pem"; }
    std::filesystem::path intermediate_server_chain() const { return dir_ / "int-server-chain.pem"; }
    std::filesystem::path intermediate_server_key() const { return dir_ / "int-server.key"; }
    // Issued by the test authority for another name only (elsewhere.example).
    std::filesystem::path wrong_name_cert() const { return dir_ / "wrong-name.pem"; }
    std::filesystem::path wrong_name_key() const { return dir_ / "wrong-name.key"; }
    const TempDir& dir() const { return dir_; }

    // Issues a device certificate (CN = the device id unless `cn` is given) from the test authority
    // with the given validity, and its new P-256 key, as <name>.pem and <name>.key (PKCS#8).
    // Returns the certificate's path.
    std::filesystem::path issue_client(const std::string& name, std::chrono::sys_seconds not_before,
                                       std::chrono::sys_seconds not_after, std::string cn = {}) const;
    std::filesystem::path key_of(const std::string& name) const { return dir_ / (name + ".key"); }

    // Runs one shell command in the PKI directory; throws when it fails.
    void run(const std::string& command) const;

private:
    TempDir dir_;
    std::string device_id_;
};

}  // namespace tarvane_embed::testing
