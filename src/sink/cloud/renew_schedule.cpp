/*
 * Schedules and performs the renewal of the client certificate with one injected wall clock. The
 * first check reads the midpoint of the certificate's validity from disk and caches it; a
 * successful renewal replaces that with the endpoint's own time. When the time has come, a new key
 * and request are generated, exchanged and persisted, in that order. A failure records a retry
 * instant, and the checks do no work until it has passed.
 */
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "runtime/file.hpp"
#include "runtime/log.hpp"
#include "sink/cloud/pem.hpp"
#include "sink/cloud/renew.hpp"
#include "sink/cloud/tls.hpp"

namespace tarvane_embed::sink::cloud {
namespace {

using namespace std::chrono_literals;

const log::Logger logger{"tarvane_embed::sink::cloud::renew"};

// Serves both as the pause after a failed attempt and as the delay reported when the certificate
// cannot be read.
constexpr auto failure_deferral = std::chrono::hours(1);

// Yields nothing for a null or malformed time or an impossible date. The offsets undo std::tm's
// counting: a tm_year of 130 and a tm_mon of 0 mean January 2030.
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

Result<Instant> renewal_time_from_cert(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return err("read client cert " + path.string(), std::move(text.error()));
    for (auto& section : pem_sections(*text)) {
        // Sections of other kinds are passed over, and the loop ends at the first certificate,
        // whether it yields a time or an error.
        if (section.label != "CERTIFICATE") continue;
        if (!section.der) return err("parse client cert PEM", std::move(section.der.error()));
        // A copy of the pointer, because d2i_X509 moves it past the bytes it has read.
        const unsigned char* p = section.der->data();
        std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(section.der->size())),
                                                         &X509_free);
        if (!cert) return err("parse client cert x509: " + last_openssl_error());
        auto not_before = asn1_seconds(X509_get0_notBefore(cert.get()));
        auto not_after = asn1_seconds(X509_get0_notAfter(cert.get()));
        if (!not_before || !not_after) return err("parse client cert x509: invalid validity time");
        // Equal ends are refused too, so the halving below works on a positive length.
        if (!(*not_before < *not_after)) return err("client cert has invalid validity window");
        // A certificate valid for 30 days is due after 15. The start is added to half the length
        // because two time points cannot be added together.
        auto due = *not_before + (*not_after - *not_before) / 2;
        auto year = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(due)).year();
        if (!year.ok() || year < std::chrono::year(1) || year > std::chrono::year(9999)) {
            return err("client cert renewal timestamp out of range");
        }
        return Instant(due);
    }
    return err("no cert in " + path.string());
}

CertRenewer::Clock CertRenewer::system_clock() {
    return [] { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); };
}

CertRenewer::CertRenewer(config::CloudConfig cloud, const Uuid& device_id, Clock clock)
    : cloud_(std::move(cloud)), device_id_(device_id), clock_(std::move(clock)) {}

std::chrono::microseconds CertRenewer::next_check_delay() const {
    auto now = clock_();
    // Clamped at zero, so an instant already past reads as "check now" and not as a negative wait.
    auto until = [&](Instant when) { return std::max(when - now, std::chrono::microseconds(0)); };
    if (retry_after_) return until(*retry_after_);
    if (renew_after_) return until(*renew_after_);
    auto due = renewal_time_from_cert(cloud_.client_cert);
    if (!due) return failure_deferral;
    return until(*due);
}

boost::asio::awaitable<bool> CertRenewer::maybe_renew(const TlsConfig& tls) {
    const auto now = clock_();
    if (retry_after_ && now < *retry_after_) {
        logger.debug("device cert renewal deferred after previous failure", {{"retry_after", format_instant(*retry_after_)}});
        co_return false;
    }
    // The file is read only while no due time is cached, so a certificate exchanged on disk by
    // other means does not alter the schedule.
    if (!renew_after_) {
        auto due = renewal_time_from_cert(cloud_.client_cert);
        if (!due) {
            logger.warn("device cert renewal schedule unavailable", {{"error", due.error().message()}});
            // renew_after_ stays empty here, so the next check that gets past the pause reads the
            // certificate again.
            retry_after_ = now + failure_deferral;
            co_return false;
        }
        renew_after_ = *due;
    }
    if (now < *renew_after_) {
        logger.debug("device cert renewal not due yet", {{"renew_after", format_instant(*renew_after_)}});
        co_return false;
    }
    logger.info("device cert renewal due; requesting replacement cert", {{"renew_after", format_instant(*renew_after_)}});
    auto renewal = renew(tls);
    auto renewed = co_await std::move(renewal);
    if (!renewed) {
        logger.warn("device cert renewal failed", {{"error", renewed.error().message()}});
        // The hour counts from the start of the check, so the time spent on the exchange is part
        // of it. The cached due time remains, and the next permitted check tries again at once.
        retry_after_ = now + failure_deferral;
        co_return false;
    }
    logger.info("device cert renewed", {{"not_before", format_instant(renewed->not_before)},
                                        {"not_after", format_instant(renewed->not_after)},
                                        {"renew_after", format_instant(renewed->renew_after)}});
    renew_after_ = renewed->renew_after;
    // Without this, next_check_delay would keep answering from the old retry instant, which it
    // consults before the due time.
    retry_after_.reset();
    co_return true;
}

boost::asio::awaitable<Result<RenewResponse>> CertRenewer::renew(const TlsConfig& tls) {
    auto csr = generate_csr(device_id_);
    if (!csr) co_return err("generate renewal CSR", std::move(csr.error()));
    // The new key lives only here until it is written, and is wiped whatever happens.
    struct Wipe {
        // Refers to the key inside `csr`, which outlives the guard because it was declared
        // earlier. The wipe therefore runs on the error returns as well as on success.
        std::string& secret;
        ~Wipe() { OPENSSL_cleanse(secret.data(), secret.size()); }
    } wipe{csr->private_key_pem};
    auto exchange = post_renew(cloud_, tls, csr->request_pem, limits_);
    auto answer = co_await std::move(exchange);
    if (!answer) co_return err("POST /devices/renew", std::move(answer.error()));
    // Reached only with an answer in hand; if the files cannot be replaced, the caller gets an
    // error and not the answer.
    if (auto persisted = persist_renewal(cloud_, csr->private_key_pem, *answer, persist_step_); !persisted) {
        co_return err("persist renewed cert files", std::move(persisted.error()));
    }
    co_return std::move(*answer);
}

}  // namespace tarvane_embed::sink::cloud
