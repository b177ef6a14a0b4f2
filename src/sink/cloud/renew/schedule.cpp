#include <algorithm>
#include <atomic>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "runtime/file.hpp"
#include "runtime/log.hpp"
#include "runtime/notifier.hpp"
#include "sink/cloud/handles.hpp"
#include "sink/cloud/pem.hpp"
#include "sink/cloud/renew/exchange.hpp"
#include "sink/cloud/renew/persist.hpp"
#include "sink/cloud/renew/prove.hpp"
#include "sink/cloud/renew/schedule.hpp"
#include "sink/cloud/tls.hpp"

namespace tarvane_embed::sink::cloud::renew {
namespace {

using namespace std::chrono_literals;

const log::Logger logger{"tarvane_embed::sink::cloud::renew"};

constexpr auto failure_deferral = std::chrono::hours(1);

// A null time is turned away first because ASN1_TIME_to_tm reads null as the current time. std::tm
// counts years from 1900 and months from 0, so March 2025 arrives as 125 and 2 and becomes 2025
// and 3.
std::optional<std::chrono::sys_seconds> asn1_seconds(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
    using namespace std::chrono;
    year_month_day date{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                        day(static_cast<unsigned>(tm.tm_mday))};
    if (!date.ok()) return std::nullopt;
    return sys_days(date) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
}

}  // namespace

namespace {

// When first_certificate_validity returns one, not_before is strictly earlier than not_after, so
// the length is positive.
struct Validity {
    std::chrono::sys_seconds not_before;
    std::chrono::sys_seconds not_after;
};

// The validity of the first certificate in a PEM text; `path` only names the source in messages.
Result<Validity> first_certificate_validity(const std::string& text, const std::string& path) {
    for (auto& section : pem_sections(text)) {
        // Keys and other sections may precede the certificate. The first CERTIFICATE section
        // decides: if it is damaged the result is an error, not a try at the next one.
        if (section.label != "CERTIFICATE") continue;
        if (!section.der) return err("parse client cert PEM", std::move(section.der.error()));
        auto cert = parse_certificate(*section.der);
        if (!cert) return err("parse client cert x509: " + last_openssl_error());
        auto not_before = asn1_seconds(X509_get0_notBefore(cert.get()));
        auto not_after = asn1_seconds(X509_get0_notAfter(cert.get()));
        if (!not_before || !not_after) return err("parse client cert x509: invalid validity time");
        if (!(*not_before < *not_after)) return err("client cert has invalid validity window");
        return Validity{*not_before, *not_after};
    }
    return err("no cert in " + path);
}

}  // namespace

Result<Instant> cert_not_after(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return err("read client cert " + path.string(), std::move(text.error()));
    auto validity = first_certificate_validity(*text, path.string());
    if (!validity) return std::unexpected(std::move(validity.error()));
    return Instant(validity->not_after);
}

Result<Instant> renewal_time_from_cert(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return err("read client cert " + path.string(), std::move(text.error()));
    auto validity = first_certificate_validity(*text, path.string());
    if (!validity) return std::unexpected(std::move(validity.error()));
    // A certificate valid for 90 days from 1 January is due 45 days in, on 15 February. An odd
    // number of seconds is rounded down by the division.
    auto due = validity->not_before + (validity->not_after - validity->not_before) / 2;
    auto year = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(due)).year();
    if (!year.ok() || year < std::chrono::year(1) || year > std::chrono::year(9999)) {
        return err("client cert renewal timestamp out of range");
    }
    return Instant(due);
}

Instant bound_renew_after(Instant proposed, Instant renewed_at, std::optional<Instant> not_before,
                          std::optional<Instant> not_after) {
    Instant bounded = proposed;
    std::chrono::microseconds floor = renewal_interval_floor_cap;
    if (not_before && not_after && *not_before < *not_after) {
        auto tenth = (*not_after - *not_before) / 10;
        bounded = std::min(bounded, *not_after - tenth);
        floor = std::clamp<std::chrono::microseconds>(tenth, shortest_renewal_interval, renewal_interval_floor_cap);
    }
    // The floor wins over the ceiling: a certificate too short-lived for both gets its next
    // renewal late rather than a renewal loop.
    return std::max(bounded, renewed_at + floor);
}

struct ReplacementRun {
    enum class State { running, committing, abandoned };
    std::atomic<State> state{State::running};
    std::shared_ptr<runtime::Notifier> notifier = std::make_shared<runtime::Notifier>();
    std::optional<Result<void>> result;  // under notifier->mutex
};

namespace {

// Waits at most `limit` for the run to end; true when it has.
boost::asio::awaitable<bool> wait_for(ReplacementRun& run, std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ended = [r = &run] { return r->result.has_value(); };
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    co_await (run.notifier->async_wait(ended, boost::asio::as_tuple(boost::asio::use_awaitable)) ||
              timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    std::lock_guard lock(run.notifier->mutex);
    co_return run.result.has_value();
}

}  // namespace

CertRenewer::Clock CertRenewer::system_clock() {
    return [] { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); };
}

CertRenewer::SteadyClock CertRenewer::steady_clock() { return [] { return std::chrono::steady_clock::now(); }; }

CertRenewer::CertRenewer(config::CloudConfig cloud, const Uuid& device_id, Clock clock, SteadyClock steady)
    : cloud_(std::move(cloud)), device_id_(device_id), clock_(std::move(clock)), steady_(std::move(steady)) {}

// retry_after_ is tested first, so retry_deadline_ has no effect until defer() has set both.
bool CertRenewer::deferred(Instant now) const {
    // The deferral ends at the wall-clock instant or after its length on the monotonic clock,
    // whichever comes first: a wall clock stepped back cannot stretch it.
    return retry_after_ && now < *retry_after_ && steady_() < retry_deadline_;
}

// `now` is when the check began, while the monotonic clock is read here. If an exchange fails
// after 40 seconds, the wall-clock end is 59 minutes 20 seconds away and the monotonic one a full
// hour.
void CertRenewer::defer(Instant now) {
    retry_after_ = now + failure_deferral;
    retry_deadline_ = steady_() + failure_deferral;
}

std::chrono::microseconds CertRenewer::next_check_delay() const {
    auto now = clock_();
    auto until = [&](Instant when) { return std::max(when - now, std::chrono::microseconds(0)); };
    if (deferred(now)) {
        auto steady_left = std::chrono::duration_cast<std::chrono::microseconds>(retry_deadline_ - steady_());
        return std::min(until(*retry_after_), steady_left);
    }
    if (renew_deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(*renew_deadline_ - steady_());
        return std::max(std::min(left, until(*renew_after_)), std::chrono::microseconds(0));
    }
    if (renew_after_) return until(*renew_after_);
    auto due = renewal_time_from_cert(cloud_.client_cert);
    if (!due) return failure_deferral;
    return until(*due);
}

boost::asio::awaitable<bool> CertRenewer::maybe_renew(const TlsConfig& tls) {
    const auto now = clock_();
    if (take_late_replacement()) co_return true;
    if (deferred(now)) {
        logger.debug("device cert renewal deferred after previous failure", {{"retry_after", format_instant(*retry_after_)}});
        co_return false;
    }
    if (!renew_after_) {
        auto due = renewal_time_from_cert(cloud_.client_cert);
        if (!due) {
            logger.warn("device cert renewal schedule unavailable", {{"error", due.error().message()}});
            defer(now);
            co_return false;
        }
        renew_after_ = *due;
    }
    if (!due(now)) {
        logger.debug("device cert renewal not due yet", {{"renew_after", format_instant(*renew_after_)}});
        co_return false;
    }
    const auto requested_at = steady_();
    logger.info("device cert renewal due; requesting replacement cert", {{"renew_after", format_instant(*renew_after_)}});
    auto renewal = renew(tls);
    auto renewed = co_await std::move(renewal);
    if (!renewed) {
        // `error` is the outermost step; `cause` what lay under it, nearest first.
        const std::string cause = renewed.error().causes_text();
        if (cause.empty()) {
            logger.warn("device cert renewal failed", {{"error", renewed.error().message()}});
        } else {
            logger.warn("device cert renewal failed", {{"error", renewed.error().message()}, {"cause", cause}});
        }
        defer(now);
        co_return false;
    }
    logger.info("device cert renewed", {{"not_before", format_instant(renewed->not_before)},
                                        {"not_after", format_instant(renewed->not_after)},
                                        {"renew_after", format_instant(renewed->renew_after)}});
    // The endpoint sets the next due time, within bounds read from the certificate itself: not
    // sooner than a tenth of its validity from now (at most an hour, at least a minute), and early
    // enough that a renewal can still happen before it expires.
    std::optional<Instant> not_before, not_after;
    if (auto validity = first_certificate_validity(renewed->cert, cloud_.client_cert)) {
        not_before = Instant(validity->not_before);
        not_after = Instant(validity->not_after);
    }
    // The schedule follows the certificate, not this clock: a clock that disagrees with a
    // certificate just issued (it makes the certificate not yet valid, or already in its last
    // tenth) is wrong, and then the certificate's own start stands for "now". The floor runs from
    // when the request went: the endpoint cannot have computed its answer earlier.
    Instant reference = now;
    if (not_before && not_after && !clock_agrees(now, *not_before, *not_after)) {
        reference = *not_before;
        logger.warn("the local clock disagrees with the renewed cert; the renewal schedule follows the cert",
                    {{"local_time", format_instant(now)},
                     {"not_before", format_instant(*not_before)},
                     {"not_after", format_instant(*not_after)}});
    }
    auto bounded = bound_renew_after(renewed->renew_after, reference, not_before, not_after);
    if (bounded != renewed->renew_after) {
        // A move of less than a second is the endpoint rounding its clock, not news.
        auto moved = bounded > renewed->renew_after ? bounded - renewed->renew_after : renewed->renew_after - bounded;
        logger.log(moved < std::chrono::seconds(1) ? log::Level::debug : log::Level::warn,
                   "device cert renew_after out of bounds; clamped",
                   {{"renew_after", format_instant(renewed->renew_after)}, {"clamped_to", format_instant(bounded)}});
    }
    // Kept on the monotonic clock as well, so that a step of the wall clock, either way, can
    // neither bring the next renewal into a loop nor push it past the certificate's end.
    auto delay = std::max(bounded - reference, std::chrono::microseconds(0));
    renew_deadline_ = requested_at + delay;
    renew_after_ = now + delay;
    retry_after_.reset();
    co_return true;
}

bool CertRenewer::clock_agrees(Instant now, Instant not_before, Instant not_after) {
    // Issuers back-date a certificate's start by minutes; a start that far ahead, or a local time
    // already in the last tenth of a certificate just issued, is the clock's error.
    constexpr auto slack = std::chrono::minutes(10);
    return now + slack >= not_before && now < not_after - (not_after - not_before) / 10;
}

bool CertRenewer::due(Instant now) const {
    // After a renewal in this run the monotonic deadline decides (a wall clock stepped ahead does
    // not make the new certificate old); the wall clock brings it earlier only when it agrees
    // with it (a suspended system's monotonic clock stands still).
    if (renew_deadline_) return steady_() >= *renew_deadline_ || now >= *renew_after_;
    return now >= *renew_after_;
}

boost::asio::awaitable<Result<RenewResponse>> CertRenewer::renew(const TlsConfig& tls) {
    auto csr = generate_csr(device_id_);
    if (!csr) co_return err("generate renewal CSR", std::move(csr.error()));
    // The new key lives only here (wiped when it goes) until it is written.
    auto exchange = post_renew(cloud_, tls, csr->request_pem, limits_);
    auto answer = co_await std::move(exchange);
    if (!answer) co_return err("POST /devices/renew", std::move(answer.error()));
    Prove prove = [names = limits_.names, limit = limits_.proof](const config::CloudConfig& staged) {
        return prove_renewed_identity(staged, names, limit);
    };
    if (!limits_.files_pool) {
        if (auto persisted = persist_renewal(cloud_, csr->private_key_pem, *answer, persist_step_, prove); !persisted) {
            co_return err("persist renewed cert files", std::move(persisted.error()));
        }
        co_return std::move(*answer);
    }
    if (replacement_) {
        co_return err("persist renewed cert files", Error("the previous replacement of the files is still running"));
    }
    // One owner of the outcome. The run asks the gate before its commit: while the renewal still
    // waits it goes on; once the renewal has given up, it is abandoned there, untouched. A run
    // already past its commit is waited for a second time, and if even that is not enough its
    // result is taken by the next check, which reloads the identity when the files were replaced.
    auto run = std::make_shared<ReplacementRun>();
    auto gate = [run] {
        auto expected = ReplacementRun::State::running;
        return run->state.compare_exchange_strong(expected, ReplacementRun::State::committing);
    };
    auto write = [cloud = cloud_, key = csr->private_key_pem, answer = *answer, step = persist_step_,
                  prove = std::move(prove), gate = std::move(gate), run]() mutable {
        Result<void> result;
        try {
            result = persist_renewal(cloud, key, answer, step, prove, gate);
        } catch (const std::exception& e) {
            result = err(e.what());
        }
        {
            std::lock_guard lock(run->notifier->mutex);
            run->result.emplace(std::move(result));
        }
        run->notifier->wake();
        if (step) step("outcome kept");
    };
    boost::asio::post(limits_.files_pool, std::move(write));
    replacement_ = run;
    const auto seconds = std::chrono::duration<double>(limits_.files).count();
    bool finished = co_await wait_for(*run, limits_.files);
    if (!finished) {
        auto expected = ReplacementRun::State::running;
        if (run->state.compare_exchange_strong(expected, ReplacementRun::State::abandoned)) {
            co_return err("persist renewed cert files",
                          Error(fmt::format("writing the files took longer than {:g} s; nothing was replaced", seconds)));
        }
        logger.info("renewed cert files past their commit; waiting for the replacement to finish",
                    {{"limit_secs", seconds}});
        finished = co_await wait_for(*run, limits_.files);
        if (!finished) {
            co_return err("persist renewed cert files",
                          Error(fmt::format("replacing the files took longer than {:g} s; the outcome is taken when it ends",
                                            2 * seconds)));
        }
    }
    Result<void> written;
    {
        std::lock_guard lock(run->notifier->mutex);
        written = std::move(*run->result);
    }
    replacement_.reset();
    if (!written) co_return err("persist renewed cert files", std::move(written.error()));
    co_return std::move(*answer);
}

bool CertRenewer::take_late_replacement() {
    if (!replacement_) return false;
    std::optional<Result<void>> result;
    {
        std::lock_guard lock(replacement_->notifier->mutex);
        if (!replacement_->result) return false;
        result = std::move(replacement_->result);
    }
    replacement_.reset();
    if (!*result) return false;  // reported when it was given up; nothing changed on disk
    // The files were replaced after the renewal was reported failed: the schedule follows the new
    // certificate, and the caller loads the new identity.
    logger.info("device cert renewal completed after its wait; using the new identity from the next connection");
    renew_after_.reset();
    renew_deadline_.reset();
    retry_after_.reset();
    return true;
}

}  // namespace tarvane_embed::sink::cloud::renew
