#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sink/cloud/renew/exchange.hpp"

namespace tarvane_embed::sink::cloud::renew {
namespace {

using namespace std::chrono;

Instant utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0, int us = 0) {
    return Instant(sys_days(year(y) / month(m) / day(d))) + hours(h) + minutes(min) + seconds(s) + microseconds(us);
}

const std::string json_body =
    R"({"cert":"-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n","ca_chain":["one","two"],)"
    R"("not_before":"2026-01-01T00:00:00Z","not_after":"2026-03-01T01:00:00+01:00",)"
    R"("renew_after":"2026-01-30T21:29:59.25-02:30","extra":{"ignored":[1,2]}})";

std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

TEST(ParseRenewResponse, AcceptedAnswers) {
    const std::string half = json_body.substr(0, 40), rest = json_body.substr(40);
    const std::string chunked_body = chunk(half) + chunk(rest) + "0\r\n\r\n";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"plain with a Content-Length that plays no part",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n" + json_body},
        {"white space after the object", "HTTP/1.1 200 OK\r\n\r\n" + json_body + "\r\n \n"},
        {"no reason phrase", "HTTP/1.1 200\r\n\r\n" + json_body},
        {"other members of any kind", "HTTP/1.1 200 OK\r\n\r\n{\"extra\":{\"a\":[1,{\"b\":null}],\"c\":true},\"n\":2.5," +
                                          json_body.substr(1)},
        {"status with a plus sign", "HTTP/1.1 +200 OK\r\n\r\n" + json_body},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body},
        {"header name in any case, value in any case", "HTTP/1.1 200 OK\r\ntransfer-ENCODING: Chunked\r\n\r\n" + chunked_body},
        {"chunked last in a list", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body},
        {"chunk extensions and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x};name=value\r\n{}\r\n", half.size(), half) +
             fmt::format("+{:X} \r\n{}\r\n", rest.size(), rest) + "0\r\nX-Trailer: 1\r\n\r\nanything"},
    };
    for (const auto& c : cases) {
        auto response = parse_renew_response(c.bytes);
        ASSERT_TRUE(response) << c.what << ": " << response.error().full_text();
        EXPECT_EQ(response->cert, "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n") << c.what;
        EXPECT_EQ(response->ca_chain, (std::vector<std::string>{"one", "two"})) << c.what;
        EXPECT_EQ(response->not_before, utc(2026, 1, 1)) << c.what;
        EXPECT_EQ(response->not_after, utc(2026, 3, 1)) << c.what;
        EXPECT_EQ(response->renew_after, utc(2026, 1, 31, 0, 0, 0, 0) - milliseconds(750)) << c.what;
    }
}

TEST(ParseRenewResponse, RefusedAnswersNameTheirFault) {
    const std::string ok_head = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    auto without = [](const char* member) {
        auto json = nlohmann::json::parse(json_body);
        json.erase(member);
        return json.dump();
    };
    auto with = [](const char* member, nlohmann::json value) {
        auto json = nlohmann::json::parse(json_body);
        json[member] = std::move(value);
        return json.dump();
    };
    struct Case {
        std::string bytes;
        std::string message;
        std::string cause;  // the next message down, when it matters
    };
    const Case cases[] = {
        {"", "renewal response missing HTTP header terminator", ""},
        {"\r\n\r", "renewal response missing HTTP header terminator", ""},
        {"HTTP/1.1 200 OK\r\n\n" + json_body, "renewal response missing HTTP header terminator", ""},
        {"HTTP/1.1 200 \xff\r\n\r\n", "decode renewal headers", ""},
        {"HTTP/1.1\r\n\r\n", "renewal response malformed status line: HTTP/1.1", ""},
        {"\r\n\r\n", "renewal response malformed status line: ", ""},
        {"HTTP/1.1 abc Bad\r\n\r\n", "parse renewal response status", "invalid digit found in string"},
        {"HTTP/1.1 65536 Big\r\n\r\n", "parse renewal response status", "number too large to fit in target type"},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied", "renewal endpoint returned HTTP 403: denied", ""},
        {"HTTP/1.1 500 Oops\r\n\r\nbad \xff byte", "renewal endpoint returned HTTP 500: bad \xef\xbf\xbd byte", ""},
        {"HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n6\r\ndenied\r\n0\r\n\r\n",
         "renewal endpoint returned HTTP 403: denied", ""},
        // A header name with white space before the colon is not the transfer coding header.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n" + chunk(json_body) + "0\r\n\r\n",
         "decode renewal response JSON", "invalid JSON"},
        {chunked_head + chunk(json_body), "decode chunked renewal response", "chunk missing size line"},
        {chunked_head + "5\r\nab", "decode chunked renewal response", "chunk shorter than declared size"},
        {chunked_head + "2\r\nab", "decode chunked renewal response", "chunk shorter than declared size"},
        {chunked_head + "2\r\nabXY0\r\n\r\n", "decode chunked renewal response", "chunk missing trailing CRLF"},
        {chunked_head + "zz\r\nab\r\n", "decode chunked renewal response", "parse chunk size"},
        {chunked_head + ";ext\r\nab\r\n", "decode chunked renewal response", "parse chunk size"},
        {chunked_head + "\xff\r\nab\r\n", "decode chunked renewal response", "decode chunk size line"},
        {chunked_head + "fffffffffffffffff\r\n", "decode chunked renewal response", "parse chunk size"},
        {chunked_head + "ffffffffffffffff\r\nab\r\n", "decode chunked renewal response", "chunk size overflow"},
        {ok_head + "not json", "decode renewal response JSON", "invalid JSON"},
        {ok_head + json_body + " {}", "decode renewal response JSON", "invalid JSON"},
        {ok_head + "[]", "decode renewal response JSON", "expected a JSON object"},
        {ok_head + without("renew_after"), "decode renewal response JSON", "missing field `renew_after`"},
        {ok_head + without("cert"), "decode renewal response JSON", "missing field `cert`"},
        {ok_head + with("ca_chain", "one"), "decode renewal response JSON", "field `ca_chain` is not an array"},
        {ok_head + with("ca_chain", {"one", 2}), "decode renewal response JSON", "field `ca_chain` holds a non-string"},
        {ok_head + with("cert", 5), "decode renewal response JSON", "field `cert` is not a string"},
        {ok_head + with("not_after", "2026-02-30T00:00:00Z"), "decode renewal response JSON", "field `not_after`"},
        {ok_head + "{\"cert\":\"\xff\"}", "decode renewal response JSON", "invalid JSON"},
        // Nesting is refused as it is read, not built first (a megabyte of brackets).
        {ok_head + "{\"x\":" + std::string(1 << 20, '['), "decode renewal response JSON", "JSON nested too deeply"},
        {ok_head + std::string(1 << 20, '['), "decode renewal response JSON", "expected a JSON object"},
        {ok_head + with("extra", nlohmann::json::parse(std::string(20, '[') + "1" + std::string(20, ']'))),
         "decode renewal response JSON", "JSON nested too deeply"},
    };
    for (const auto& c : cases) {
        auto response = parse_renew_response(c.bytes);
        ASSERT_FALSE(response) << c.bytes;
        EXPECT_EQ(response.error().message(), c.message) << c.bytes;
        if (!c.cause.empty()) {
            ASSERT_FALSE(response.error().causes().empty()) << c.bytes;
            EXPECT_EQ(response.error().causes().front(), c.cause) << c.bytes;
        }
    }
}

TEST(Rfc3339, OffsetsFractionsAndRelaxations) {
    struct Case {
        const char* text;
        Instant expected;
    };
    const Case good[] = {
        {"2025-07-02T00:00:00Z", utc(2025, 7, 2)},
        {"2025-07-02t00:00:00z", utc(2025, 7, 2)},
        {"2025-07-02 00:00:00Z", utc(2025, 7, 2)},
        {"2025-07-02T02:00:00+02:00", utc(2025, 7, 2)},
        {"2025-07-01T19:30:00-04:30", utc(2025, 7, 2)},
        {"2025-07-02T00:00:00.1Z", utc(2025, 7, 2, 0, 0, 0, 100000)},
        {"2025-07-02T00:00:00.123456789Z", utc(2025, 7, 2, 0, 0, 0, 123456)},
        {"2016-12-31T23:59:60Z", utc(2016, 12, 31, 23, 59, 59)},
        {"2024-02-29T12:00:00Z", utc(2024, 2, 29, 12)},
        {"9999-12-31T23:59:59Z", utc(9999, 12, 31, 23, 59, 59)},
    };
    for (const auto& c : good) {
        auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
    for (const char* bad : {"", "2025-07-02", "2025-07-02T00:00:00", "2025-07-02T00:00:00+0200", "2025-07-02T24:00:00Z",
                            "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z", "2025-07-02T00:00:00.Z",
                            "2025-07-02T00:00:00+24:00", "2025-07-02X00:00:00Z", "+025-07-02T00:00:00Z",
                            "2025-07-02T00:00:00Z "}) {
        auto parsed = parse_rfc3339(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().message(), std::string("invalid RFC 3339 date-time: ") + bad);
    }
    EXPECT_EQ(format_instant(utc(2025, 7, 2)), "2025-07-02T00:00:00Z");
    EXPECT_EQ(format_instant(utc(2025, 7, 2, 3, 4, 5, 60)), "2025-07-02T03:04:05.000060Z");
    EXPECT_EQ(format_instant(utc(9999, 12, 31, 23, 59, 59)), "9999-12-31T23:59:59Z");
}

TEST(RenewRequest, HeadAndBodyAsWritten) {
    config::CloudConfig cloud;
    cloud.host = "cloud.example";
    cloud.port = 443;
    const std::string expected_443 =
        "POST /devices/renew HTTP/1.1\r\nHost: cloud.example\r\nUser-Agent: tarvane-embed/0.1.0\r\n"
        "Content-Type: application/json\r\nAccept: application/json\r\nContent-Length: 17\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(renew_request_head(cloud, 17), expected_443);
    cloud.port = 8443;
    auto head = renew_request_head(cloud, 1234);
    EXPECT_NE(head.find("\r\nHost: cloud.example:8443\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 1234\r\n"), std::string::npos) << head;

    auto body = renew_request_body("-----BEGIN CERTIFICATE REQUEST-----\nAB/\"C\n-----END CERTIFICATE REQUEST-----\n");
    ASSERT_TRUE(body);
    EXPECT_EQ(*body,
              R"({"csr":"-----BEGIN CERTIFICATE REQUEST-----\nAB/\"C\n-----END CERTIFICATE REQUEST-----\n"})");
}

struct Free {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

TEST(GenerateCsr, P256KeySha256SignatureAndTheDeviceIdAsSoleSubject) {
    auto device = *Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
    auto first = generate_csr(device);
    auto second = generate_csr(device);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->private_key_pem, second->private_key_pem);  // a fresh key every time

    EXPECT_TRUE(first->private_key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8";
    EXPECT_TRUE(first->request_pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));

    std::unique_ptr<BIO, Free> request_bio(BIO_new_mem_buf(first->request_pem.data(), -1));
    std::unique_ptr<X509_REQ, Free> request(PEM_read_bio_X509_REQ(request_bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(request);
    std::unique_ptr<BIO, Free> key_bio(BIO_new_mem_buf(first->private_key_pem.data(), -1));
    std::unique_ptr<EVP_PKEY, Free> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);

    EVP_PKEY* request_key = X509_REQ_get0_pubkey(request.get());
    ASSERT_NE(request_key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(request_key, key.get()), 1);
    EXPECT_EQ(X509_REQ_verify(request.get(), request_key), 1);
    char group[64] = {};
    std::size_t group_length = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &group_length), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_ecdsa_with_SHA256);

    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<std::size_t>(ASN1_STRING_length(value))),
              "67e55044-10b1-426f-9247-bb680e5fe0c8");
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request.get());
    EXPECT_TRUE(extensions == nullptr || sk_X509_EXTENSION_num(extensions) == 0) << "no subject alternative names";
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}

}  // namespace
}  // namespace tarvane_embed::sink::cloud::renew
