#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sink/cloud/pem.hpp"
#include "sink/cloud/tls.hpp"
#include "support/test_pki.hpp"

namespace tarvane_embed::sink::cloud {
namespace {

TEST(Base64, StrictDecoding) {
    EXPECT_EQ(*decode_base64("aGVsbG8="), (SecretBytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(*decode_base64("aGVs\nbG8h"), (SecretBytes{'h', 'e', 'l', 'l', 'o', '!'}));
    EXPECT_TRUE(decode_base64("").has_value());
    for (const char* bad : {"aGVsbG8", "aGV*bG8=", "aG=sbG8=", "a==="}) EXPECT_FALSE(decode_base64(bad)) << bad;
}

TEST(PemSections, LabelsInOrderWithUndecodableOnesReported) {
    auto sections = pem_sections(
        "junk before\n-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n"
        "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\ntext\n"
        "-----BEGIN EC PRIVATE KEY-----\nAwQF\n-----END EC PRIVATE KEY-----\n"
        "-----BEGIN CERTIFICATE-----\nAAEC\n");
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[0].label, "CERTIFICATE");
    EXPECT_EQ(*sections[0].der, (SecretBytes{0, 1, 2}));
    EXPECT_EQ(sections[1].label, "PRIVATE KEY");
    EXPECT_FALSE(sections[1].der);
    EXPECT_EQ(sections[2].label, "EC PRIVATE KEY");
    EXPECT_EQ(*sections[2].der, (SecretBytes{3, 4, 5}));
    EXPECT_FALSE(sections[3].der);  // no END line
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TlsConfigTest : public ::testing::Test {
protected:
    config::CloudConfig cloud() const {
        config::CloudConfig c;
        c.ca_cert = pki_.ca_cert().string();
        c.client_cert = pki_.client_cert().string();
        c.client_key = pki_.client_key().string();
        return c;
    }
    std::string write(const std::string& name, const std::string& content) const {
        return pki_.dir().write(name, content).string();
    }

    testing::TestPki pki_;
};

TEST_F(TlsConfigTest, GoodCredentialsBuild) {
    auto built = build_tls_config(cloud());
    ASSERT_TRUE(built) << built.error().full_text();
    EXPECT_NE((*built)->native(), nullptr);
}

TEST_F(TlsConfigTest, KeyFileSectionsAreWalkedToTheFirstKey) {
    pki_.run("openssl pkey -in client.key -traditional -out client-sec1.key");
    pki_.run("openssl genrsa -traditional -out rsa.key 2048 && openssl pkcs8 -topk8 -in client.key -passout pass:x -out enc.key");
    auto key = slurp(pki_.client_key());
    auto cert = slurp(pki_.client_cert());
    struct Case {
        std::string content;
        bool builds;
    };
    const Case cases[] = {
        {cert + "-----BEGIN PRIVATE KEY-----\n%%%\n-----END PRIVATE KEY-----\n" + key, true},
        {slurp(pki_.dir() / "client-sec1.key"), true},
        {slurp(pki_.dir() / "enc.key"), false},
        // The first key is an RSA key that does not match the certificate: it is the one taken.
        {slurp(pki_.dir() / "rsa.key") + key, false},
    };
    for (const auto& c : cases) {
        auto config = cloud();
        config.client_key = write("case.key", c.content);
        auto built = build_tls_config(config);
        EXPECT_EQ(built.has_value(), c.builds) << (built ? "" : built.error().full_text());
    }
    auto config = cloud();
    config.client_key = write("case.key", slurp(pki_.dir() / "enc.key"));
    EXPECT_EQ(build_tls_config(config).error().full_text(), "no private key in " + config.client_key);
    config.client_key = write("case.key", slurp(pki_.dir() / "rsa.key") + key);
    EXPECT_TRUE(build_tls_config(config).error().message().starts_with("build ClientConfig: "));
}

TEST_F(TlsConfigTest, FailuresNameTheFileAndTheStep) {
    auto key = slurp(pki_.client_key());
    auto ca = slurp(pki_.ca_cert());
    struct Case {
        std::string ca, cert, key;
        std::string message_prefix;
        bool has_cause;
    };
    auto missing = (pki_.dir() / "missing.pem").string();
    const Case cases[] = {
        {missing, "", "", "read ca_cert " + missing, true},
        {write("ca-key-only.pem", key), "", "", "no certificates in ", false},
        {write("ca-broken.pem", "-----BEGIN CERTIFICATE-----\n%%%\n-----END CERTIFICATE-----\n"), "", "",
         "parse CA PEM: ", false},
        {write("ca-bad-der.pem", "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n"), "", "",
         "add CA cert: ", false},
        {"", write("empty.pem", ""), "", "no client certificate in ", false},
        {"", missing, "", "read client_cert " + missing, true},
        {"", "", missing, "read client_key " + missing, true},
    };
    for (const auto& c : cases) {
        auto config = cloud();
        if (!c.ca.empty()) config.ca_cert = c.ca;
        if (!c.cert.empty()) config.client_cert = c.cert;
        if (!c.key.empty()) config.client_key = c.key;
        auto built = build_tls_config(config);
        ASSERT_FALSE(built) << c.message_prefix;
        EXPECT_TRUE(built.error().message().starts_with(c.message_prefix)) << built.error().full_text();
        EXPECT_EQ(!built.error().causes().empty(), c.has_cause) << built.error().full_text();
    }
    // A certificate section whose content is no certificate is refused where the client
    // configuration is built, not where the PEM text is decoded.
    {
        auto config = cloud();
        config.client_cert = write("client-bad-der.pem", "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n");
        auto built = build_tls_config(config);
        ASSERT_FALSE(built);
        EXPECT_TRUE(built.error().message().starts_with("build ClientConfig: ")) << built.error().full_text();
    }
    // A key before the certificate in the CA file is skipped.
    auto config = cloud();
    config.ca_cert = write("ca-key-first.pem", key + ca);
    EXPECT_TRUE(build_tls_config(config));
}

std::vector<std::string> der_chain(const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (auto& section : pem_sections(slurp(path))) {
        if (section.label == "CERTIFICATE" && section.der) out.emplace_back(section.der->begin(), section.der->end());
    }
    return out;
}

// Every certificate of the CA file is an anchor, whether it is a root or not; the host dialled
// must be named by the server's certificate.
TEST_F(TlsConfigTest, ServerChainsVerifyAgainstEveryAnchorOfTheCaFile) {
    auto issue_for = [&](const std::string& name, const std::string& dns) {
        pki_.run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " + name +
                 ".csr -subj '/CN=" + name + "' && printf 'subjectAltName=DNS:" + dns + "\\n' > " + name +
                 ".ext && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 " +
                 "-extfile " + name + ".ext -out " + name + ".pem");
        return pki_.dir() / (name + ".pem");
    };
    const auto whole_label = issue_for("wild", "*.example.com");
    const auto partial_label = issue_for("partial", "f*.example.com");
    struct Case {
        const char* what;
        std::filesystem::path ca_file;
        std::filesystem::path server_chain;
        std::string host;
        bool verifies;
    };
    const Case cases[] = {
        {"root anchor, server of the root", pki_.ca_cert(), pki_.server_cert(), "127.0.0.1", true},
        {"root anchor, server of the intermediate with it", pki_.ca_cert(), pki_.intermediate_server_chain(), "localhost",
         true},
        {"only the intermediate", pki_.intermediate_ca_cert(), pki_.intermediate_server_chain(), "127.0.0.1", true},
        {"only the intermediate, server sends no intermediate", pki_.intermediate_ca_cert(),
         pki_.dir() / "int-server.pem", "localhost", true},
        {"another authority", pki_.other_ca_cert(), pki_.server_cert(), "127.0.0.1", false},
        {"the intermediate does not vouch for the root's servers", pki_.intermediate_ca_cert(), pki_.server_cert(),
         "localhost", false},
        {"another name", pki_.ca_cert(), pki_.server_cert(), "elsewhere.example", false},
        {"another address", pki_.ca_cert(), pki_.server_cert(), "127.0.0.2", false},
        {"a wildcard label", pki_.ca_cert(), whole_label, "foo.example.com", true},
        {"a partial wildcard label", pki_.ca_cert(), partial_label, "foo.example.com", false},
    };
    for (const auto& c : cases) {
        auto config = cloud();
        config.ca_cert = c.ca_file.string();
        auto tls = build_tls_config(config);
        ASSERT_TRUE(tls) << c.what << ": " << tls.error().full_text();
        auto verified = verify_server_chain(**tls, der_chain(c.server_chain), c.host);
        EXPECT_EQ(verified.has_value(), c.verifies) << c.what << (verified ? "" : ": " + verified.error().full_text());
    }
}

}  // namespace
}  // namespace tarvane_embed::sink::cloud
