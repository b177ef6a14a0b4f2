#pragma once

#include <chrono>

#include "config/config.hpp"
#include "runtime/error.hpp"
#include "sink/cloud/resolve.hpp"

namespace tarvane_embed::sink::cloud::renew {

// A renewed identity is tried before it replaces the working one: one mutual-TLS connection to the
// cloud host with the staged key and certificate, up to the answer to a WebSocket upgrade. The
// cloud refuses it when the TLS server sends an alert about the certificate, or the upgrade is
// answered 400, 401 or 403; that is an error, with the server's reason. Anything else (the upgrade
// accepted, no connection, a 5xx answer, no answer within `limit`) says nothing about the
// certificate and is not an error. Runs on the calling thread (a blocking one) on an I/O context
// of its own; the host is looked up there too.
Result<void> prove_renewed_identity(const config::CloudConfig& staged, const NameResolution& names,
                                    std::chrono::steady_clock::duration limit);

}  // namespace tarvane_embed::sink::cloud::renew
