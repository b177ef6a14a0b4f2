/*
 * Checks how the renewal time of a client certificate is found, kept and bounded. The first tests
 * write PEM files and compare the time read from them, or the error. The fixture then drives a
 * CertRenewer through two clocks held as plain members: a test sets the certificate path, runs a
 * check, moves the clocks and looks at the cached due time, the deferral, the delay and the
 * captured log. The last test feeds instants straight to bound_renew_after, with no files or
 * clocks.
 */
#include <gtest/gtest.h>

#include "runtime/file.hpp"
#include "sink/cloud/renew/exchange.hpp"
#include "sink/cloud/renew/schedule.hpp"
#include "sink/cloud/tls.hpp"
#include "support/log_capture.hpp"
#include "support/test_pki.hpp"
#include "support/test_runtime.hpp"

namespace tarvane_embed::sink::cloud::renew {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// Builds a UTC instant from calendar fields; whole days are counted from 1970, so the 1960 dates
// used below become negative counts of seconds.
sys_seconds utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
    return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) + seconds(s);
}

// Dereferences the result unchecked, so pass it only files that the test has already written.
std::string slurp(const fs::path& path) { return *read_file(path); }

TEST(RenewalTimeFromCert, MiddleOfTheFirstCertificatesValidity) {
    testing::TestPki pki;
    // The name becomes the file's stem: issuing "year" gives year.pem, which the mixed file below
    // reads back from the same directory, so the cases must be issued first.
    auto issue = [&](const std::string& name, sys_seconds from, sys_seconds to) {
        return pki.issue_client(name, from, to).string();
    };
    struct Case {
        std::string what;
        std::string path;
        Instant due;
    };
    // Each due time is the start plus half the validity, in whole seconds. The first window is 364
    // days, so 182 days after 1 January is 2 July. Three seconds halve to 1.5 and give 1. The year
    // 9999 window is one second short of 365 days, so its half is cut to 182 days 11:59:59.
    const Case cases[] = {
        {"a year less a day", issue("year", utc(2025, 1, 1), utc(2025, 12, 31)), Instant(utc(2025, 7, 2))},
        {"odd seconds lose the half", issue("three", sys_seconds(0s), sys_seconds(3s)), Instant(sys_seconds(1s))},
        {"the last representable year", issue("far", utc(9999, 1, 1), utc(9999, 12, 31, 23, 59, 59)),
         Instant(utc(9999, 7, 2, 11, 59, 59))},
        {"before the epoch", issue("old", utc(1960, 1, 1), utc(1960, 1, 3)), Instant(utc(1960, 1, 2))},
    };
    for (const auto& c : cases) {
        auto due = renewal_time_from_cert(c.path);
        ASSERT_TRUE(due) << c.what << ": " << due.error().full_text();
        EXPECT_EQ(*due, c.due) << c.what;
    }

    // Other sections before the first certificate are passed over; later certificates are not read.
    auto mixed = pki.dir().write("mixed.pem", slurp(pki.key_of("three")) + slurp(pki.dir() / "year.pem") +
                                                  slurp(pki.dir() / "far.pem"));
    // The year.pem certificate gives 2025 where far.pem would give 9999, so the result shows which
    // of the two was read.
    EXPECT_EQ(*renewal_time_from_cert(mixed), Instant(utc(2025, 7, 2)));
}

TEST(RenewalTimeFromCert, Failures) {
    testing::TestPki pki;
    // A window of zero length is refused just like one that runs backwards: the end must lie after
    // the start.
    auto equal = pki.issue_client("equal", utc(2025, 1, 1), utc(2025, 1, 1)).string();
    auto backwards = pki.issue_client("backwards", utc(2025, 1, 2), utc(2025, 1, 1)).string();
    auto missing = (pki.dir() / "missing.pem").string();
    auto key_only = pki.key_of("equal").string();
    // The markers are right but the body is not base64, so this fails at the PEM step; the next
    // file has a valid base64 body that is no certificate and fails one step later, at the x509
    // parse.
    auto broken = pki.dir().write("broken.pem", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n").string();
    auto not_x509 =
        pki.dir().write("not-x509.pem", "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n").string();
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {equal, "client cert has invalid validity window"},
        {backwards, "client cert has invalid validity window"},
        {missing, "read client cert " + missing},
        {key_only, "no cert in " + key_only},
        {broken, "parse client cert PEM"},
    };
    for (const auto& c : cases) {
        auto due = renewal_time_from_cert(c.path);
        ASSERT_FALSE(due) << c.path;
        EXPECT_EQ(due.error().message(), c.message);
    }
    // Kept out of the table because only the start of this message is fixed; the table compares
    // whole messages.
    auto bad = renewal_time_from_cert(not_x509);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("parse client cert x509: ")) << bad.error().message();
}

// The schedule's decisions, with a clock the test moves. None of these checks reaches the
// network: they end before an exchange would start.
class CertRenewerScheduleTest : public ::testing::Test {
protected:
    // Tests change only client_cert in their copy. The TLS config in tls_ is built from the
    // unchanged paths, so a missing or replaced client_cert does not disturb it.
    config::CloudConfig cloud() const {
        config::CloudConfig c;
        c.host = "127.0.0.1";
        c.port = 9;
        c.ca_cert = pki_.ca_cert().string();
        c.client_cert = pki_.client_cert().string();
        c.client_key = pki_.client_key().string();
        return c;
    }
    // The clock lambdas read the fixture's members at each call, so moving now_ or steady_ takes
    // effect on a renewer that already exists. They hold the fixture's pointer, so the renewer
    // must not outlive the test.
    CertRenewer renewer(config::CloudConfig c) {
        return CertRenewer(std::move(c), *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), [this] { return now_; },
                           [this] { return steady_; });
    }
    bool check(CertRenewer& renewer) { return runtime_.run(renewer.maybe_renew(*tls_)); }

    testing::LogCapture capture_{"debug"};
    testing::TestPki pki_;
    testing::TestRuntime runtime_;
    // Built by a member initialiser that calls cloud(), which reads pki_; pki_ must therefore stay
    // declared above it.
    std::shared_ptr<const TlsConfig> tls_ = *build_tls_config(cloud());
    Instant now_ = Instant(utc(2030, 6, 1));
    // Separate from now_ so that a test can step the wall clock without time passing. Where real
    // time is meant to pass for a deferral, both have to be moved by the same amount.
    steady_clock::time_point steady_ = steady_clock::time_point(hours(1000));
};

TEST_F(CertRenewerScheduleTest, NotDueYetUntilTheMiddleAndTheCachedTimeHolds) {
    auto config = cloud();
    config.client_cert = pki_.issue_client("device", utc(2030, 1, 1), utc(2031, 1, 1)).string();
    auto r = renewer(config);
    // The validity is 365 days, so its middle is 182.5 days after 1 January: noon on 2 July, 31
    // days and 12 hours from now_.
    EXPECT_EQ(r.next_check_delay(), Instant(utc(2030, 7, 2, 12)) - now_) << "read from the file, not cached";
    EXPECT_FALSE(r.renew_after());

    EXPECT_FALSE(check(r));
    EXPECT_EQ(capture_.matching({"DEBUG", "device cert renewal not due yet", "renew_after=2030-07-02T12:00:00Z",
                                 "tarvane_embed::sink::cloud::renew"}).size(), 1u)
        << capture_.lines().back();
    EXPECT_EQ(r.renew_after(), Instant(utc(2030, 7, 2, 12)));
    // Being early is no failure, so it sets no deferral.
    EXPECT_FALSE(r.retry_after());

    // Someone replaces the certificate on disk: the cached due time stays.
    pki_.issue_client("device", utc(2020, 1, 1), utc(2020, 1, 3));
    // Reading the new file would give 2 January 2020, long past, and so a renewal at once; with
    // the cached time the delay merely shrinks to 30 days and 12 hours.
    now_ += hours(24);
    EXPECT_FALSE(check(r));
    EXPECT_EQ(r.renew_after(), Instant(utc(2030, 7, 2, 12)));
    EXPECT_EQ(r.next_check_delay(), Instant(utc(2030, 7, 2, 12)) - now_);
}

TEST_F(CertRenewerScheduleTest, UnreadableCertificateDefersAnHourAndIsReadAgainAfterIt) {
    auto config = cloud();
    config.client_cert = (pki_.dir() / "gone.pem").string();
    auto r = renewer(config);
    EXPECT_EQ(r.next_check_delay(), hours(1)) << "nothing cached, no deferral, unreadable file";

    EXPECT_FALSE(check(r));
    auto warning = "device cert renewal schedule unavailable";
    EXPECT_EQ(capture_.matching({"WARN", warning, "error=\"read client cert " + config.client_cert + "\""}).size(), 1u)
        << capture_.lines().back();
    EXPECT_EQ(r.retry_after(), now_ + hours(1));
    EXPECT_FALSE(r.renew_after());
    EXPECT_EQ(r.next_check_delay(), hours(1));

    // One minute short of the hour: the check stops at the deferral and does not try the file, so
    // it logs the DEBUG line and no second warning.
    now_ += minutes(59);
    steady_ += minutes(59);
    EXPECT_FALSE(check(r));
    EXPECT_EQ(capture_.matching({"DEBUG", "device cert renewal deferred after previous failure",
                                 "retry_after=2030-06-01T01:00:00Z"}).size(), 1u);
    EXPECT_EQ(r.next_check_delay(), minutes(1));

    // Exactly an hour after the failure the deferral is already over; the failed read then starts
    // a new one, counted from this check.
    now_ += minutes(1);
    steady_ += minutes(1);
    EXPECT_FALSE(check(r));
    EXPECT_EQ(capture_.count(warning), 2u) << "about once an hour while the file stays missing";
    EXPECT_EQ(r.retry_after(), now_ + hours(1));

    // The file comes back with a certificate that is not yet due: the deferral still holds until
    // its hour is over, then the file is read and its time cached.
    fs::copy_file(pki_.issue_client("back", utc(2030, 1, 1), utc(2031, 1, 1)), config.client_cert);
    now_ += hours(1);
    steady_ += hours(1);
    EXPECT_FALSE(check(r));
    ASSERT_TRUE(r.renew_after());
    EXPECT_EQ(*r.renew_after(), *renewal_time_from_cert(config.client_cert));
}

TEST_F(CertRenewerScheduleTest, DueTimeInThePastMeansNoDelay) {
    auto config = cloud();
    config.client_cert = pki_.issue_client("device", utc(2030, 1, 1), utc(2030, 3, 1)).string();
    auto r = renewer(config);
    // The middle of the 59 days is 30 January, four months before now_; the delay is held at zero
    // instead of going negative.
    EXPECT_EQ(r.next_check_delay(), microseconds(0));
}

TEST_F(CertRenewerScheduleTest, DeferralEndsAfterItsHourEvenWhenTheWallClockIsSteppedBack) {
    auto config = cloud();
    config.client_cert = (pki_.dir() / "gone.pem").string();
    auto r = renewer(config);
    EXPECT_FALSE(check(r));
    const auto warning = "device cert renewal schedule unavailable";
    ASSERT_EQ(capture_.count(warning), 1u);

    // The wall clock jumps a day back (an RTC that came up wrong, then corrected): what is left of
    // the deferral is what the monotonic clock says, not a day and an hour.
    now_ -= hours(24);
    // Half an hour of the monotonic hour is used up, so 30 minutes are left; the wall clock alone
    // would give 25 hours.
    steady_ += minutes(30);
    EXPECT_EQ(r.next_check_delay(), minutes(30));
    EXPECT_FALSE(check(r));
    EXPECT_EQ(capture_.count(warning), 1u) << "still deferred";
    steady_ += minutes(30);
    EXPECT_FALSE(check(r));
    EXPECT_EQ(capture_.count(warning), 2u) << "tried again an hour after the failure";

    // A wall clock stepped forward past the deferral ends it as well.
    now_ += hours(2);
    // steady_ stands still here, so the wall clock alone ends the deferral made by the second
    // failure: whichever clock reaches the end first decides.
    EXPECT_FALSE(check(r));
    EXPECT_EQ(capture_.count(warning), 3u);
}

TEST_F(CertRenewerScheduleTest, PassedDeferralCountsAsNone) {
    auto config = cloud();
    config.client_cert = (pki_.dir() / "late.pem").string();
    auto r = renewer(config);
    EXPECT_FALSE(check(r));
    ASSERT_TRUE(r.retry_after());
    // The certificate appears, due in half a year; once the deferral has passed, the delay is the
    // time to that due date, not "at once" because of a stale deferral.
    fs::copy_file(pki_.issue_client("fresh", utc(2030, 1, 1), utc(2031, 1, 1)), config.client_cert);
    now_ += hours(2);
    steady_ += hours(2);
    // No check ran since the failure, so the renewer still holds the old deferral, now an hour
    // past. The answer must come from the file: 31 days and 10 hours.
    EXPECT_EQ(r.next_check_delay(), Instant(utc(2030, 7, 2, 12)) - now_);
}

TEST(BoundRenewAfter, NeverSoonerThanATenthOfTheValidityUpToAnHourNorLaterThanATenthBeforeExpiry) {
    const Instant at = Instant(utc(2030, 6, 1));
    // The window is 100 days despite the names, so a tenth is 10 days and the latest renewal
    // allowed is day 90.
    const Instant year_start = Instant(utc(2030, 6, 1)), year_end = Instant(utc(2030, 6, 1) + days(100));
    struct Case {
        const char* what;
        Instant proposed;
        std::optional<Instant> not_before, not_after;
        Instant expected;
    };
    // The floor is a tenth of the validity, at most an hour and at least a minute: a day's tenth
    // of 2.4 hours is cut to one hour, twenty minutes give two. Without validity dates the floor
    // is an hour and there is no upper bound. For ten seconds the upper bound would be second 9,
    // but the floor of 60 seconds is applied over it, even though that lies past the expiry.
    const Case cases[] = {
        {"inside the bounds", at + days(50), year_start, year_end, at + days(50)},
        {"in the past", at - hours(1), year_start, year_end, at + hours(1)},
        {"at the renewal itself", at, year_start, year_end, at + hours(1)},
        {"a minute after, for a day-long certificate", at + 60s, at, at + hours(24), at + hours(1)},
        {"a minute after, for a twenty-minute certificate", at + 60s, at, at + minutes(20), at + minutes(2)},
        {"in the past, validity unknown", at - hours(1), std::nullopt, std::nullopt, at + hours(1)},
        {"after the certificate's end", at + days(200), year_start, year_end, at + days(90)},
        {"in the last tenth", at + days(95), year_start, year_end, at + days(90)},
        {"validity unknown", at + days(500), std::nullopt, std::nullopt, at + days(500)},
        {"too short-lived for both: the floor wins", at + hours(1), at, at + 10s, at + 60s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bound_renew_after(c.proposed, at, c.not_before, c.not_after), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace tarvane_embed::sink::cloud::renew
