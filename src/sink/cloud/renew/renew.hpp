#pragma once

// Client-certificate renewal: when it is due (schedule), getting a new certificate (exchange),
// putting the new files in place (persistence), and finishing a replacement a crash cut short
// (recovery). The cloud driver uses this header only.

#include <atomic>
#include <chrono>
#include <memory>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "runtime/error.hpp"
#include "sink/cloud/resolve.hpp"
#include "types/types.hpp"

namespace tarvane_embed::sink::cloud {
class TlsConfig;
}

namespace tarvane_embed::sink::cloud::renew {

// Wall-clock instants of the renewal schedule. Microseconds reach far beyond any certificate's
// validity (a certificate may run to the year 9999).
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// "YYYY-MM-DDTHH:MM:SS[.ffffff]Z".
std::string format_instant(Instant instant);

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

// Bounds of one exchange: a time limit for all of it (connect, handshake, request, answer) and a
// size limit for the answer. Either ends the exchange as a failure.
struct RenewLimits {
    std::chrono::steady_clock::duration exchange = std::chrono::seconds(60);
    std::size_t answer_bytes = 1024 * 1024;
    // Where the host name is looked up; the lookup counts against `exchange`.
    NameResolution names;
    // Where the new files are written and flushed, so that a slow flash card holds a thread of
    // that pool and not the loop the sinks run on; empty: inline. Bounded by `files`: a write that
    // takes longer is reported as failed (and finishes, or not, on its own; no other renewal
    // starts while it runs).
    boost::asio::any_io_executor files_pool;
    std::chrono::steady_clock::duration files = std::chrono::seconds(60);
    // The new identity is tried against the cloud before it is kept, for at most this long (part
    // of `files`).
    std::chrono::steady_clock::duration proof = std::chrono::seconds(20);
};

// Called with the name of each step as persistence reaches it ("staged key", "committed",
// "replaced cert", ...), so tests can stop the process there.
using PersistStep = std::function<void(std::string_view step)>;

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

// With no replacement pending (no commit record) and the working set known to load as a matching
// set, the staged files and kept copies that earlier runs left beside the credential files (a kill
// between the commit's end and their removal) are removed, those of a process still alive
// excepted. Returns how many went.
std::size_t remove_renewal_leftovers(const config::CloudConfig& cloud);

struct ReplacementRun;

// When to renew the client certificate, and the renewal itself. Owned by the cloud driver.
class CertRenewer {
public:
    using Clock = std::function<Instant()>;
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    CertRenewer(config::CloudConfig cloud, const Uuid& device_id, Clock clock = system_clock(),
                SteadyClock steady = steady_clock());

    // One check: renews when due and not deferred. True when new credential files were written.
    // Failures are logged and defer the next attempt by an hour.
    boost::asio::awaitable<bool> maybe_renew(const cloud::TlsConfig& tls);
    // Time until the next check is worth making; zero means now.
    std::chrono::microseconds next_check_delay() const;
    // New key and request, the exchange, and the files replaced.
    boost::asio::awaitable<Result<RenewResponse>> renew(const cloud::TlsConfig& tls);

    std::optional<Instant> retry_after() const { return retry_after_; }
    std::optional<Instant> renew_after() const { return renew_after_; }
    // For tests: tighter exchange bounds and a hook into persistence.
    void set_limits(RenewLimits limits) { limits_ = std::move(limits); }
    void set_persist_step(PersistStep step) { persist_step_ = std::move(step); }

    static Clock system_clock();
    static SteadyClock steady_clock();

private:
    bool deferred(Instant now) const;
    void defer(Instant now);
    bool due(Instant now) const;
    static bool clock_agrees(Instant now, Instant not_before, Instant not_after);

    config::CloudConfig cloud_;
    Uuid device_id_;
    Clock clock_;
    SteadyClock steady_;
    // A failed attempt defers the next one, both on the wall clock (for the log) and on the
    // monotonic clock (so that a step of the wall clock cannot make it longer).
    std::optional<Instant> retry_after_;
    std::chrono::steady_clock::time_point retry_deadline_{};
    std::optional<Instant> renew_after_;
    // After a renewal in this run: when the next one is due on the monotonic clock.
    std::optional<std::chrono::steady_clock::time_point> renew_deadline_;
    RenewLimits limits_;
    PersistStep persist_step_;
    // The replacement of the files on the pool that a renewal gave up waiting for: it is either
    // abandoned before it touched a target, or it went past its commit and its result is taken
    // by the next check (a completed one reloads the identity). Empty when none is outstanding.
    std::shared_ptr<ReplacementRun> replacement_;
    // A replacement that completed after its renewal had been reported failed: the new identity
    // is on disk and the next check says so.
    bool take_late_replacement();
};

}  // namespace tarvane_embed::sink::cloud::renew
