#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/secret.hpp"
#include "sink/cloud/renew/renew.hpp"

namespace tarvane_embed::sink::cloud::renew {

// An RFC 3339 date-time with any offset ("Z" or +hh:mm / -hh:mm; "T" may also be "t" or a space),
// converted to UTC. Fractions finer than a microsecond are cut.
Result<Instant> parse_rfc3339(std::string_view text);

struct GeneratedCsr {
    std::string request_pem;      // PKCS#10, "CERTIFICATE REQUEST"
    SecretText private_key_pem;   // PKCS#8, unencrypted; wiped when it goes
};

// A fresh P-256 key and a SHA-256 signed request whose subject is CN = the device id only.
Result<GeneratedCsr> generate_csr(const Uuid& device_id);

// The whole answer of the renewal endpoint: status line, headers (only Transfer-Encoding counts),
// body, chunked or not.
Result<RenewResponse> parse_renew_response(std::string_view bytes);
// Chunked transfer coding (RFC 9112) of a body; trailers are ignored.
Result<std::string> decode_chunked(std::string_view body);

// The request as written: head and JSON body.
std::string renew_request_head(const config::CloudConfig& cloud, std::size_t body_length);
Result<std::string> renew_request_body(std::string_view csr_pem);

// POST /devices/renew over mutual TLS with the current client identity; one connection, one request.
boost::asio::awaitable<Result<RenewResponse>> post_renew(const config::CloudConfig& cloud, const cloud::TlsConfig& tls,
                                                         std::string csr_pem, RenewLimits limits = {});

}  // namespace tarvane_embed::sink::cloud::renew
