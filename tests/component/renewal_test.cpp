#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/file.hpp"
#include "sink/cloud/renew/exchange.hpp"
#include "sink/cloud/renew/prove.hpp"
#include "sink/cloud/renew/renew.hpp"
#include "sink/cloud/renew/schedule.hpp"
#include "sink/cloud/tls.hpp"
#include "support/nginx_front_end.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"
#include "support/test_pki.hpp"
#include "support/test_runtime.hpp"

namespace tarvane_embed::sink::cloud::renew {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) { return *read_file(path); }

// Port 0 lets the system pick a free port, and the acceptor closes on return, so the caller gets a
// port where nobody listens.
std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// A device whose certificate is past the middle of its validity, with its credential files in a
// directory of their own, and the cloud peer as the renewal endpoint.
class RenewalTest : public ::testing::Test {
protected:
    // 48 of the certificate's 72 hours have passed, so the midpoint lies 12 hours back and renewal
    // is due from the start.
    RenewalTest() {
        auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        pki_.issue_client("aging", now - 48h, now + 24h);
        fs::copy_file(pki_.dir() / "aging.pem", dir_ / "client.pem");
        fs::copy_file(pki_.key_of("aging"), dir_ / "client.key");
        fs::copy_file(pki_.ca_cert(), dir_ / "ca.pem");
    }

    testing::CloudPeer& start_peer(const std::string& mode, std::vector<std::string> more = {}) {
        std::vector<std::string> arguments{"--renew-mode", mode};
        arguments.insert(arguments.end(), more.begin(), more.end());
        peer_.reset();
        peer_ = std::make_unique<testing::CloudPeer>(pki_.ca_cert().string(), pki_.ca_key().string(),
                                                     pki_.server_cert().string(), pki_.server_key().string(),
                                                     std::move(arguments));
        return *peer_;
    }

    // The port is read at the moment of the call: the running peer's, or a freshly closed one when
    // peer_ is null. Callers that want only the paths need no peer.
    config::CloudConfig cloud() const {
        config::CloudConfig c;
        c.host = "127.0.0.1";
        c.port = peer_ ? peer_->port() : closed_port();
        c.client_cert = (dir_ / "client.pem").string();
        c.client_key = (dir_ / "client.key").string();
        c.ca_cert = (dir_ / "ca.pem").string();
        return c;
    }

    std::array<std::string, 3> files() const {
        auto c = cloud();
        return {slurp(c.client_key), slurp(c.client_cert), slurp(c.ca_cert)};
    }

    // Back to the set the fixture starts with: the aging certificate, its key, the CA.
    void restore_aging_set() {
        auto creds = cloud();
        fs::copy_file(pki_.dir() / "aging.pem", creds.client_cert, fs::copy_options::overwrite_existing);
        fs::copy_file(pki_.key_of("aging"), creds.client_key, fs::copy_options::overwrite_existing);
        fs::copy_file(pki_.ca_cert(), creds.ca_cert, fs::copy_options::overwrite_existing);
    }

    // The clock callback captures this and reads now_ at each call, so advancing now_ also affects
    // an existing renewer. The renewer must not outlive the fixture.
    CertRenewer renewer() {
        // The monotonic clock stands still: the test moves the wall clock alone.
        return CertRenewer(cloud(), device_, [this] { return now_; }, [] { return std::chrono::steady_clock::time_point(); });
    }

    testing::LogCapture capture_{"debug"};
    testing::TestPki pki_;
    testing::TempDir dir_;
    testing::TestRuntime runtime_;
    std::unique_ptr<testing::CloudPeer> peer_;
    Uuid device_ = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    Instant now_ = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
};

TEST_F(RenewalTest, DueCertificateIsRenewedInPlainAndChunkedAnswers) {
    for (std::string mode : {"ok", "chunked"}) {
        // Cleared for each mode, since the log checks below expect exactly one match per round.
        capture_.clear();
        auto& peer = start_peer(mode);
        const auto old_files = files();
        auto tls = *build_tls_config(cloud());
        auto r = renewer();
        ASSERT_TRUE(runtime_.run(r.maybe_renew(*tls))) << mode << ": " << capture_.lines().back();

        auto request = peer.wait_event("renew_request");
        ASSERT_TRUE(request);
        EXPECT_EQ((*request)["csr_ok"], true) << request->dump();
        EXPECT_EQ((*request)["client_cn"], "67e55044-10b1-426f-9247-bb680e5fe0c8");
        EXPECT_EQ((*request)["content_type"], "application/json");
        auto renewed = peer.wait_event("renewed");
        ASSERT_TRUE(renewed);

        EXPECT_EQ(capture_.matching({"INFO", "device cert renewal due; requesting replacement cert"}).size(), 1u);
        auto logged = capture_.matching({"INFO", "device cert renewed",
                                         "not_before=" + (*renewed)["not_before"].get<std::string>(),
                                         "not_after=" + (*renewed)["not_after"].get<std::string>(), "renew_after="});
        EXPECT_EQ(logged.size(), 1u) << mode << ": " << capture_.lines().back();

        // The new set: a fresh 0600 key, the certificate the peer issued, the peer's chain.
        auto now_files = files();
        EXPECT_NE(now_files[0], old_files[0]);
        EXPECT_NE(now_files[1], old_files[1]);
        EXPECT_EQ(now_files[2], slurp(pki_.ca_cert()));
        struct stat info{};
        ASSERT_EQ(::stat(cloud().client_key.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        pki_.dir().write("renewed.pem", now_files[1]);
        pki_.run("openssl x509 -noout -serial -in renewed.pem > renewed.serial");
        EXPECT_EQ(slurp(pki_.dir() / "renewed.serial"), "serial=" + (*renewed)["serial"].get<std::string>() + "\n");

        // The endpoint now sets the schedule, and the new identity is usable for the next one.
        ASSERT_TRUE(r.renew_after());
        EXPECT_GT(*r.renew_after(), now_);
        EXPECT_FALSE(r.retry_after());
        auto next_tls = build_tls_config(cloud());
        ASSERT_TRUE(next_tls) << next_tls.error().full_text();
        // renew is called directly, because the new due time still lies ahead of now_. Its TLS
        // config was read back from disk, so success shows that the stored key and certificate
        // work together.
        auto again = runtime_.run(r.renew(**next_tls));
        ASSERT_TRUE(again) << again.error().full_text();
        auto second = peer.wait_event("renew_request", 2);
        ASSERT_TRUE(second);
        EXPECT_EQ((*second)["csr_ok"], true);

        // Back to an aging set for the next mode.
        peer_.reset();
        // Certificate and key go back as a pair because they must match each other; ca.pem already
        // equals the original, as checked above.
        fs::copy_file(pki_.dir() / "aging.pem", dir_ / "client.pem", fs::copy_options::overwrite_existing);
        fs::copy_file(pki_.key_of("aging"), dir_ / "client.key", fs::copy_options::overwrite_existing);
    }
}

// Each case compares the front of the error chain and then the credential files byte for byte. As
// no case may change those files, one TLS config loaded before the loop serves them all.
TEST_F(RenewalTest, EveryFailureNamesItsStepAndLeavesTheFilesAlone) {
    struct Case {
        std::string mode;  // empty: nobody listening
        RenewLimits limits;
        std::vector<std::string> chain;  // the error's messages from the outermost on
    };
    RenewLimits quick;
    quick.exchange = 2s;
    RenewLimits small;
    small.answer_bytes = 8 * 1024;
    // The outer message shows how far a renewal got: mismatch fails while persisting, because the
    // exchange itself went through, whereas the other cases fail within the POST.
    const Case cases[] = {
        {"forbidden", {}, {"POST /devices/renew", "renewal endpoint returned HTTP 403: renewal not permitted\n"}},
        {"garbage", {}, {"POST /devices/renew", "decode renewal response JSON", "invalid JSON"}},
        {"mismatch", {}, {"persist renewed cert files", "renewed certificate does not match the new key"}},
        {"slow", quick, {"POST /devices/renew", "renewal exchange took longer than 2 s"}},
        {"endless", small, {"POST /devices/renew", "read renewal response", "answer larger than 8192 bytes"}},
        {"", {}, {"POST /devices/renew", "connect renewal endpoint 127.0.0.1:"}},
    };
    const auto old_files = files();
    auto tls = *build_tls_config(cloud());
    for (const auto& c : cases) {
        peer_.reset();
        if (!c.mode.empty()) start_peer(c.mode);
        auto r = renewer();
        r.set_limits(c.limits);
        auto renewed = runtime_.run(r.renew(*tls), 30s);
        ASSERT_FALSE(renewed) << c.mode;
        auto chain = renewed.error().chain();
        ASSERT_GE(chain.size(), c.chain.size()) << c.mode << ": " << renewed.error().full_text();
        for (std::size_t i = 0; i < c.chain.size(); ++i) {
            // The connect message goes on with a port chosen at run time, so only its beginning
            // can be compared.
            if (c.mode.empty() && i == 1) {
                EXPECT_TRUE(chain[i].starts_with(c.chain[i])) << chain[i];
            } else {
                EXPECT_EQ(chain[i], c.chain[i]) << c.mode << ": " << renewed.error().full_text();
            }
        }
        EXPECT_EQ(files(), old_files) << c.mode;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            EXPECT_EQ(entry.path().filename().string().find(".renewing-"), std::string::npos)
                << c.mode << ": nothing staged before the answer is known good";
        }
    }
}

TEST_F(RenewalTest, FailedRenewalIsDeferredAnHourThenTriedAgain) {
    auto& peer = start_peer("forbidden");
    const auto old_files = files();
    auto tls = *build_tls_config(cloud());
    auto r = renewer();
    const auto due = *renewal_time_from_cert(cloud().client_cert);

    EXPECT_FALSE(runtime_.run(r.maybe_renew(*tls)));
    EXPECT_EQ(capture_.matching({"WARN", "device cert renewal failed", "error=\"POST /devices/renew\"",
                                 "cause=\"renewal endpoint returned HTTP 403: "}).size(), 1u)
        << capture_.lines().back();
    EXPECT_EQ(r.retry_after(), now_ + 1h);
    EXPECT_EQ(r.renew_after(), due) << "still due";
    EXPECT_EQ(r.next_check_delay(), 1h);
    EXPECT_EQ(files(), old_files);

    peer.command("renew-mode ok");
    ASSERT_TRUE(peer.wait_event("renew_mode_set"));
    now_ += 59min;
    EXPECT_FALSE(runtime_.run(r.maybe_renew(*tls)));
    EXPECT_EQ(capture_.count("device cert renewal deferred after previous failure"), 1u);
    EXPECT_EQ(peer.events("renew_request").size(), 1u) << "no attempt while deferred";

    now_ += 1min;
    EXPECT_TRUE(runtime_.run(r.maybe_renew(*tls)));
    EXPECT_EQ(peer.events("renew_request").size(), 2u);
    EXPECT_FALSE(r.retry_after());
    EXPECT_NE(files(), old_files);

    // The endpoint's next due time lies in the past for a clock far ahead: check at once.
    now_ += 24h * 365;
    EXPECT_EQ(r.next_check_delay(), 0us);
}

// The files are written and flushed on the blocking pool: while they are, the loop the sinks share
// goes on (a slow flash card holds a pool thread, not the loop).
TEST_F(RenewalTest, FilesAreWrittenOffTheSharedLoop) {
    start_peer("ok");
    auto tls = *build_tls_config(cloud());
    boost::asio::io_context loop(1);  // the shared loop, on one thread so that a block shows
    auto work = boost::asio::make_work_guard(loop);
    std::thread thread([&] { loop.run(); });
    auto r = renewer();
    RenewLimits limits;
    limits.files_pool = runtime_.pool();
    r.set_limits(limits);
    auto loop_ran = std::make_shared<std::promise<bool>>();
    auto ran = loop_ran->get_future();
    r.set_persist_step([&loop, loop_ran](std::string_view step) {
        if (step != "staged key") return;
        auto ticked = std::make_shared<std::promise<void>>();
        auto tick = ticked->get_future();
        boost::asio::post(loop, [ticked] { ticked->set_value(); });
        loop_ran->set_value(tick.wait_for(5s) == std::future_status::ready);
    });
    auto renewed = std::make_shared<std::promise<bool>>();
    auto done = renewed->get_future();
    boost::asio::co_spawn(
        loop, [&r, &tls, renewed]() -> boost::asio::awaitable<void> { renewed->set_value(co_await r.maybe_renew(*tls)); },
        boost::asio::detached);
    ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(ran.get()) << "the loop stood still while the files were written";
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    work.reset();
    thread.join();
}

// A replacement of the files that outlasts its wait has one owner of its outcome. Held before its
// commit, it is abandoned there: nothing changes on disk, nothing is left behind. Held after its
// commit, it is waited for a second time; if even that is not enough, the renewal is reported
// failed and the next check takes the completed replacement and says the identity is new.
TEST_F(RenewalTest, ASlowReplacementHasOneOwnerOfItsOutcome) {
    struct Case {
        const char* what;
        const char* held_at;     // the persistence step the pool thread waits at
        const char* until;       // ... until this line is logged
        bool renewed;            // what the renewal reports
        bool replaced;           // whether the files end up replaced
    };
    const Case cases[] = {
        {"held before its commit", "proven", "device cert renewal failed", false, false},
        {"held after its commit, past the first wait", "committed", "renewed cert files past their commit", true, true},
        {"held after its commit, past both waits", "committed", "device cert renewal failed", false, true},
    };
    const auto aging = files();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture_.clear();
        restore_aging_set();
        auto& peer = start_peer("ok");
        auto tls = *build_tls_config(cloud());
        auto r = renewer();
        RenewLimits limits;
        limits.files_pool = runtime_.pool();
        limits.files = 4s;  // far more than staging and the proof take, even on a loaded machine
        r.set_limits(limits);
        // How the replacement ended, once its outcome is kept for whoever takes it.
        auto ended = std::make_shared<std::promise<std::string>>();
        auto ending = ended->get_future();
        auto last = std::make_shared<std::string>();
        r.set_persist_step([this, &c, ended, last](std::string_view step) {
            if (step == c.held_at) capture_.wait_for(c.until, 20s);
            if (step == "done" || step == "abandoned") *last = step;
            if (step == "outcome kept") ended->set_value(*last);
        });
        EXPECT_EQ(runtime_.run(r.maybe_renew(*tls)), c.renewed);
        ASSERT_EQ(ending.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(ending.get(), c.replaced ? "done" : "abandoned");
        EXPECT_EQ(files() != aging, c.replaced) << "what is on disk is what the owner was told";
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 3)
            << "no staged file or kept copy is left";
        // The next check: a replacement that completed late is taken (a new identity to load)
        // without another exchange; one that was abandoned leaves the usual deferral.
        bool late = c.replaced && !c.renewed;
        EXPECT_EQ(runtime_.run(r.maybe_renew(*tls)), late);
        EXPECT_EQ(peer.events("renew_request").size(), 1u);
        EXPECT_EQ(capture_.count("device cert renewal completed after its wait"), late ? 1u : 0u);
        EXPECT_EQ(build_tls_config(cloud()).has_value(), true);
    }
}

// A wall clock 40 days ahead makes every fresh certificate look old. The schedule follows the
// certificate instead: the next renewal is due at the middle of the new certificate's validity
// from its own start (not every floor period from the wrong clock), and stays so when the clock
// is set right (not 40 days out, past the certificate's end).
TEST_F(RenewalTest, AWallClockAheadNeitherLoopsNorLocksTheDeviceOut) {
    start_peer("ok", {"--renew-validity-secs", "3600"});
    auto tls = *build_tls_config(cloud());
    now_ += std::chrono::hours(24 * 40);
    auto r = renewer();
    ASSERT_TRUE(runtime_.run(r.maybe_renew(*tls))) << capture_.lines().back();
    EXPECT_EQ(capture_.count("the local clock disagrees with the renewed cert"), 1u);
    auto planned = r.next_check_delay();
    EXPECT_GT(planned, std::chrono::minutes(20)) << "a renewal every floor period";
    EXPECT_LE(planned, std::chrono::minutes(31));
    EXPECT_FALSE(runtime_.run(r.maybe_renew(*tls))) << "renewed again at once";

    now_ -= std::chrono::hours(24 * 40);  // the clock is set right
    EXPECT_LE(r.next_check_delay(), planned) << "planned past the certificate's end";
    EXPECT_FALSE(runtime_.run(r.maybe_renew(*tls)));
    EXPECT_EQ(peer_->events("renew_request").size(), 1u);
}

// A renewal is tried against the cloud before it replaces the working set. Refused by the upgrade
// (403): the staged files go, the old set stays, and the failure says why. A 502 or an accepted
// upgrade say nothing against the certificate: the new set is kept. (A server whose TLS refuses
// the certificate without an alert, as this peer does, only ends the connection: that says
// nothing either.)
TEST_F(RenewalTest, ARenewedCertificateTheCloudRefusesIsNotKept) {
    const std::string other_ca = (pki_.dir() / "other-ca.pem").string(), other_key = (pki_.dir() / "other-ca.key").string();
    struct Case {
        const char* what;
        std::vector<std::string> peer_args;
        const char* command;
        bool kept;
        const char* refusal;
    };
    const Case cases[] = {
        {"issued by an authority the server does not accept, refused without an alert",
         {"--issuer-cert", other_ca, "--ca-key", other_key}, "", true, nullptr},
        {"upgrade refused", {}, "refuse on", false, "HTTP/1.1 403"},
        {"upgrade answered 502", {}, "refuse 502", true, nullptr},
        {"upgrade accepted", {}, "", true, nullptr},
    };
    const auto aging = files();
    for (const auto& c : cases) {
        capture_.clear();
        restore_aging_set();
        auto& peer = start_peer("ok", c.peer_args);
        if (*c.command) {
            peer.command(c.command);
            ASSERT_TRUE(peer.wait_event("refuse_set")) << c.what;
        }
        auto tls = *build_tls_config(cloud());
        auto r = renewer();
        EXPECT_EQ(runtime_.run(r.maybe_renew(*tls)), c.kept) << c.what;
        ASSERT_TRUE(peer.wait_event("renewed")) << c.what;
        EXPECT_EQ(capture_.matching({"renewed cert tried against the cloud before it is kept",
                                     c.kept ? "refused=false" : "refused=true"}).size(), 1u)
            << c.what;
        if (c.kept) {
            EXPECT_NE(files(), aging) << c.what;
            EXPECT_TRUE(build_tls_config(cloud())) << c.what;
            continue;
        }
        EXPECT_EQ(files(), aging) << c.what << ": the working set stays";
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 3) << c.what;
        EXPECT_EQ(capture_.matching({"WARN", "device cert renewal failed", "error=\"persist renewed cert files\"",
                                     "cause=\"the cloud refused the renewed certificate: ", c.refusal}).size(), 1u)
            << c.what << "\n" << capture_.matching({"device cert renewal failed"}).at(0);
        EXPECT_EQ(r.retry_after(), now_ + 1h) << c.what << ": the usual deferral";
    }
}

// Behind a TLS-terminating front end (nginx, ssl_verify_client on), the renewal endpoint behind it:
// a certificate from an authority the front end does not accept is refused there (400) when it is
// tried, and the working set stays; a front end whose telemetry backend is down (502) says nothing
// against the certificate, and the new set is kept.
TEST_F(RenewalTest, BehindAFrontEndTheRenewalIsTriedBeforeItIsKept) {
    const std::string other_ca = (pki_.dir() / "other-ca.pem").string(), other_key = (pki_.dir() / "other-ca.key").string();
    struct Case {
        const char* what;
        std::vector<std::string> peer_args;
        bool stream_backend_up;
        bool kept;
    };
    const Case cases[] = {
        {"issued by an authority the front end does not accept", {"--issuer-cert", other_ca, "--ca-key", other_key}, true,
         false},
        {"telemetry backend down", {}, false, true},
    };
    const auto aging = files();
    for (const auto& c : cases) {
        capture_.clear();
        restore_aging_set();
        auto& peer = start_peer("ok", c.peer_args);
        const auto backend_tls = "{backend_tls}";
        testing::NginxFrontEnd front({pki_.server_cert(), pki_.server_key(), pki_.ca_cert(), pki_.client_cert(),
                                      pki_.client_key()},
                                     fmt::format("location /devices/renew {{ proxy_pass https://127.0.0.1:{0}; {2} }}\n"
                                                 "location /devices/telemetry/stream {{ proxy_pass https://127.0.0.1:{1}; "
                                                 "proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade; "
                                                 "proxy_set_header Connection upgrade; {2} }}",
                                                 peer.port(), c.stream_backend_up ? peer.port() : closed_port(),
                                                 backend_tls));
        auto config = cloud();
        config.port = front.port();
        auto tls = *build_tls_config(config);
        CertRenewer r(config, device_, [this] { return now_; }, [] { return std::chrono::steady_clock::time_point(); });
        EXPECT_EQ(runtime_.run(r.maybe_renew(*tls)), c.kept) << c.what << "\n" << front.error_log();
        ASSERT_TRUE(peer.wait_event("renewed")) << c.what;
        auto tried = capture_.matching({"renewed cert tried against the cloud before it is kept"});
        ASSERT_EQ(tried.size(), 1u) << c.what;
        if (c.kept) {
            EXPECT_NE(tried[0].find("HTTP/1.1 502"), std::string::npos) << tried[0];
            EXPECT_NE(files(), aging) << c.what;
            continue;
        }
        EXPECT_NE(tried[0].find("HTTP/1.1 400"), std::string::npos) << tried[0];
        EXPECT_EQ(files(), aging) << c.what << ": the working set stays";
        EXPECT_EQ(capture_.matching({"WARN", "device cert renewal failed", "the cloud refused the renewed certificate: HTTP/1.1 400"})
                      .size(),
                  1u)
            << c.what;
    }
}

// A TLS server that checks client certificates in its handshake and says no with an alert (as
// OpenSSL's own server does): the trial of an identity from an authority it does not accept is a
// refusal; one it accepts is not.
TEST_F(RenewalTest, ATlsAlertAboutTheCertificateIsARefusal) {
    pki_.run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout alien.key -out alien.csr "
             "-subj /CN=67e55044-10b1-426f-9247-bb680e5fe0c8 2>/dev/null && openssl x509 -req -in alien.csr "
             "-CA other-ca.pem -CAkey other-ca.key -CAcreateserial -out alien.pem -days 1 2>/dev/null");
    const auto port = closed_port();
    testing::ChildProcess server({"/usr/bin/openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port), "-cert",
                                  pki_.server_cert().string(), "-key", pki_.server_key().string(), "-CAfile",
                                  pki_.ca_cert().string(), "-Verify", "1", "-verify_return_error", "-www"},
                                 {});
    ASSERT_TRUE(server.wait_for("ACCEPT", 15s)) << server.stderr_text();
    NameResolution names;
    auto staged = cloud();
    staged.port = port;
    staged.client_cert = (pki_.dir() / "alien.pem").string();
    staged.client_key = (pki_.dir() / "alien.key").string();
    auto refused = prove_renewed_identity(staged, names, 10s);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("the cloud refused the renewed certificate: TLS alert: "), std::string::npos)
        << refused.error().full_text();

    staged.client_cert = (pki_.dir() / "aging.pem").string();
    staged.client_key = pki_.key_of("aging").string();
    auto accepted = prove_renewed_identity(staged, names, 10s);
    EXPECT_TRUE(accepted) << accepted.error().full_text();
}

}  // namespace
}  // namespace tarvane_embed::sink::cloud::renew
