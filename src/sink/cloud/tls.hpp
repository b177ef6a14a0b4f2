#pragma once

#include <memory>
#include <string>

#include "config/config.hpp"
#include "runtime/error.hpp"

struct ssl_ctx_st;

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

}  // namespace tarvane_embed::sink::cloud
