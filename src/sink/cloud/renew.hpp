#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "runtime/error.hpp"
#include "types/types.hpp"

namespace tarvane_embed::sink::cloud {

class TlsConfig;

// Wall-clock instants of the renewal schedule. Microseconds reach far beyond any certificate's
// validity (a certificate may run to the year 9999).
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// "YYYY-MM-DDTHH:MM:SS[.ffffff]Z".
std::string format_instant(Instant instant);
// An RFC 3339 date-time with any offset ("Z" or +hh:mm / -hh:mm; "T" may also be "t" or a space),
// converted to UTC. Fractions finer than a microsecond are cut.
Result<Instant> parse_rfc3339(std::string_view text);

// ---- The exchange ----

struct GeneratedCsr {
    std::string request_pem;      // PKCS#10, "CERTIFICATE REQUEST"
    std::string private_key_pem;  // PKCS#8, unencrypted
};

// A fresh P-256 key and a SHA-256 signed request whose subject is CN = the device id only.
Result<GeneratedCsr> generate_csr(const Uuid& device_id);

struct RenewResponse {
    std::string cert;
    std::vector<std::string> ca_chain;
    Instant not_before;
    Instant not_after;
    Instant renew_after;
    // Not part of the answer: the certificates the endpoint's TLS server presented (DER, its own
    // first), so that a renewed CA file can be checked against the server before it is used.
    std::vector<std::string> server_chain;
};

// The whole answer of the renewal endpoint: status line, headers (only Transfer-Encoding counts),
// body, chunked or not.
Result<RenewResponse> parse_renew_response(std::string_view bytes);
// Chunked transfer coding (RFC 9112) of a body; trailers are ignored.
Result<std::string> decode_chunked(std::string_view body);

// The request as written: head and JSON body.
std::string renew_request_head(const config::CloudConfig& cloud, std::size_t body_length);
Result<std::string> renew_request_body(std::string_view csr_pem);

// Bounds of one exchange: a time limit for all of it (connect, handshake, request, answer) and a
// size limit for the answer. Either ends the exchange as a failure.
struct RenewLimits {
    std::chrono::steady_clock::duration exchange = std::chrono::seconds(60);
    std::size_t answer_bytes = 1024 * 1024;
};

// POST /devices/renew over mutual TLS with the current client identity; one connection, one request.
boost::asio::awaitable<Result<RenewResponse>> post_renew(const config::CloudConfig& cloud, const TlsConfig& tls,
                                                         std::string csr_pem, RenewLimits limits = {});

// ---- Persistence ----

struct StagedWrite {
    std::filesystem::path staged;
    std::filesystem::path target;
};

struct RenewalWrite {
    std::filesystem::path target;
    std::string content;
    bool secret = false;

    // A secret's bytes are overwritten when the write goes.
    ~RenewalWrite();

    // Writes the content completely under the staged name next to the target and flushes it.
    Result<StagedWrite> stage() const;
};

// The staged name of a target: ".<name>.renewing-<pid>" in the target's directory.
Result<std::filesystem::path> staged_path(const std::filesystem::path& target);

// Called with the name of each step as persistence reaches it ("staged key", "committed",
// "replaced cert", ...), so tests can stop the process there.
using PersistStep = std::function<void(std::string_view step)>;

// Replaces key, certificate and CA files with the renewed set. The answer's certificate must parse
// and hold the new key's public key, and the staged set must load and its CA file verify the
// server the answer came from, or nothing is touched. Settings that name one file get one write
// holding their parts. All files are staged and flushed before any target changes; every target
// is kept as a second link first; a record of the commit lets an interrupted replacement be
// completed at the next start; a failed rename puts the replaced targets back.
Result<void> persist_renewal(const config::CloudConfig& cloud, const std::string& private_key_pem,
                             const RenewResponse& response, const PersistStep& step = {});

enum class Recovery {
    nothing,       // no interrupted replacement
    completed,     // the new set is in place
    rolled_back,   // it could not be completed; the old set is back
    inconsistent,  // neither: logged as an error, the record is kept; the files must not be used
};

// Completes a replacement that a crash interrupted after its commit (or puts the old set back if
// it cannot be completed). An error means the record could not be read or is not trusted; it is
// then left alone, and so are the files.
Result<Recovery> recover_interrupted_renewal(const config::CloudConfig& cloud);

// ---- The schedule ----

// The middle of the validity of the first certificate in the file, in whole seconds.
Result<Instant> renewal_time_from_cert(const std::filesystem::path& path);

// The next renewal is due no sooner than this after a renewal, whatever the endpoint says.
inline constexpr std::chrono::seconds shortest_renewal_interval{60};

// The endpoint's next due time, bounded: no later than a tenth of the new certificate's validity
// before its end (when its validity is known), and no sooner than the shortest interval after
// `renewed_at`.
Instant bound_renew_after(Instant proposed, Instant renewed_at, std::optional<Instant> not_before,
                          std::optional<Instant> not_after);

// When to renew the client certificate, and the renewal itself. Owned by the cloud driver.
class CertRenewer {
public:
    using Clock = std::function<Instant()>;
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    CertRenewer(config::CloudConfig cloud, const Uuid& device_id, Clock clock = system_clock(),
                SteadyClock steady = steady_clock());

    // One check: renews when due and not deferred. True when new credential files were written.
    // Failures are logged and defer the next attempt by an hour.
    boost::asio::awaitable<bool> maybe_renew(const TlsConfig& tls);
    // Time until the next check is worth making; zero means now.
    std::chrono::microseconds next_check_delay() const;
    // New key and request, the exchange, and the files replaced.
    boost::asio::awaitable<Result<RenewResponse>> renew(const TlsConfig& tls);

    std::optional<Instant> retry_after() const { return retry_after_; }
    std::optional<Instant> renew_after() const { return renew_after_; }
    // For tests: tighter exchange bounds and a hook into persistence.
    void set_limits(RenewLimits limits) { limits_ = limits; }
    void set_persist_step(PersistStep step) { persist_step_ = std::move(step); }

    static Clock system_clock();
    static SteadyClock steady_clock();

private:
    bool deferred(Instant now) const;
    void defer(Instant now);

    config::CloudConfig cloud_;
    Uuid device_id_;
    Clock clock_;
    SteadyClock steady_;
    // A failed attempt defers the next one, both on the wall clock (for the log) and on the
    // monotonic clock (so that a step of the wall clock cannot make it longer).
    std::optional<Instant> retry_after_;
    std::chrono::steady_clock::time_point retry_deadline_{};
    std::optional<Instant> renew_after_;
    RenewLimits limits_;
    PersistStep persist_step_;
};

}  // namespace tarvane_embed::sink::cloud
