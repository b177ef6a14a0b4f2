#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "runtime/error.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace tarvane_embed::sink::cloud {

// An immutable TLS client configuration: trust anchors from cloud.ca_cert only, the client chain
// and key, TLS 1.2 and 1.3. Connections take their own reference to the context.
class TlsConfig {
public:
    explicit TlsConfig(ssl_ctx_st* context) : context_(context) {}
    ~TlsConfig();
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;

    ssl_ctx_st* native() const { return context_; }

private:
    ssl_ctx_st* context_;
};

// The TLS library's most recent error text ("unknown error" when it has none); its queue is emptied.
std::string last_openssl_error();

// Reads the three credential files afresh and builds the configuration.
Result<std::shared_ptr<const TlsConfig>> build_tls_config(const config::CloudConfig& cloud);

// Sets up the check of the server's certificate against the host dialled on one connection: an IP
// literal against the certificate's addresses, a name against its DNS names (and sent as SNI).
Result<void> set_server_name(ssl_st* ssl, const std::string& host);

// Verifies a chain a server presented (DER, its own certificate first) against the trust anchors
// of `tls`, for `host`, as a handshake with that configuration would.
Result<void> verify_server_chain(const TlsConfig& tls, const std::vector<std::string>& chain, const std::string& host);

}  // namespace tarvane_embed::sink::cloud
