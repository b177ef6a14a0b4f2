#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/file.hpp"
#include "sink/cloud/pem.hpp"
#include "sink/cloud/renew/persist.hpp"
#include "sink/cloud/tls.hpp"
#include "support/log_capture.hpp"
#include "support/test_pki.hpp"
#include "support/test_seams.hpp"

namespace tarvane_embed::sink::cloud::renew {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
    auto text = read_file(path);
    if (!text) throw std::runtime_error(text.error().full_text());
    return *text;
}

unsigned mode_of(const fs::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Every entry of a directory with its content ("<dir>" for directories).
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        out[entry.path().filename().string()] = entry.is_directory() ? "<dir>" : slurp(entry.path());
    }
    return out;
}

// The certificates of a PEM file as DER, the way a TLS server presents them.
std::vector<std::string> der_chain(const fs::path& path) {
    std::vector<std::string> out;
    for (auto& section : pem_sections(slurp(path))) {
        if (section.label == "CERTIFICATE" && section.der) out.emplace_back(section.der->begin(), section.der->end());
    }
    return out;
}

// Sets an environment variable for the lifetime of the object (the test seams read theirs).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    const char* name_;
};

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// The credential directory of a device: a working old set (key, certificate, CA), and a renewal
// answer for a new key from the same authority, with a two-certificate chain.
class PersistRenewalTest : public ::testing::Test {
protected:
    PersistRenewalTest() {
        fs::copy_file(pki_.client_key(), dir_ / "client.key");
        fs::copy_file(pki_.client_cert(), dir_ / "client.pem");
        fs::copy_file(pki_.ca_cert(), dir_ / "ca.pem");
        ::chmod((dir_ / "client.key").c_str(), 0644);
        auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        pki_.issue_client("renewed", now - 1h, now + 24h);
        new_key_ = slurp(pki_.key_of("renewed"));
        answer_.cert = slurp(pki_.dir() / "renewed.pem");
        answer_.ca_chain = {slurp(pki_.ca_cert()), slurp(pki_.other_ca_cert())};
        answer_.server_chain = der_chain(pki_.server_cert());
        old_ = current();
    }

    config::CloudConfig cloud() const {
        config::CloudConfig c;
        c.host = "127.0.0.1";
        c.client_key = (dir_ / "client.key").string();
        c.client_cert = (dir_ / "client.pem").string();
        c.ca_cert = (dir_ / "ca.pem").string();
        return c;
    }

    struct Set {
        std::string key, cert, ca;
        bool operator==(const Set&) const = default;
    };
    Set current() const {
        auto c = cloud();
        return {slurp(c.client_key), slurp(c.client_cert), slurp(c.ca_cert)};
    }
    Set renewed() const { return {new_key_, answer_.cert, answer_.ca_chain[0] + "\n" + answer_.ca_chain[1]}; }

    testing::TestPki pki_;
    testing::TempDir dir_;
    std::string new_key_;
    RenewResponse answer_;
    Set old_;
};

TEST_F(PersistRenewalTest, ReplacesTheSetWithItsModesAndLeavesNothingBehind) {
    ScopedUmask umask(027);
    answer_.cert += "\n\n";  // written exactly as received, blank lines and all
    std::vector<std::string> steps;
    auto done = persist_renewal(cloud(), new_key_, answer_, [&](std::string_view step) { steps.emplace_back(step); });
    ASSERT_TRUE(done) << done.error().full_text();

    EXPECT_EQ(current(), renewed());
    // Each chain element ends in a line feed, so one more between them leaves an empty line.
    EXPECT_NE(current().ca.find("-----END CERTIFICATE-----\n\n-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_EQ(mode_of(cloud().client_key), 0600u);
    EXPECT_EQ(mode_of(cloud().client_cert), 0640u);
    EXPECT_EQ(mode_of(cloud().ca_cert), 0640u);
    EXPECT_EQ(steps, (std::vector<std::string>{"staged key", "staged cert", "staged ca", "committed", "replaced key",
                                               "replaced cert", "replaced ca", "done"}));
    auto files = listing(dir_.path());
    EXPECT_EQ(files.size(), 3u) << "no staged files, kept targets or commit record remain";
    EXPECT_TRUE(build_tls_config(cloud())) << "the new set is usable";
    EXPECT_EQ(*recover_interrupted_renewal(cloud()), Recovery::nothing) << "nothing left to recover";
}

TEST_F(PersistRenewalTest, UnusableAnswersTouchNothing) {
    struct Case {
        const char* what;
        std::function<void(RenewResponse&)> spoil;
        std::string message;
    };
    const std::string old_cert = slurp(pki_.client_cert());
    const Case cases[] = {
        {"certificate of white space", [](RenewResponse& r) { r.cert = " \n\t\r\n"; },
         "renewal response did not include a certificate"},
        {"no chain", [](RenewResponse& r) { r.ca_chain.clear(); }, "renewal response did not include a CA chain"},
        {"no certificate section", [](RenewResponse& r) { r.cert = "hello"; }, "renewed certificate does not parse"},
        {"undecodable section",
         [](RenewResponse& r) { r.cert = "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n"; },
         "renewed certificate does not parse"},
        {"not a certificate inside",
         [](RenewResponse& r) { r.cert = "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n"; },
         "renewed certificate does not parse"},
        {"certificate for another key", [&](RenewResponse& r) { r.cert = old_cert; },
         "renewed certificate does not match the new key"},
        {"a chain of another authority", [&](RenewResponse& r) { r.ca_chain = {slurp(pki_.other_ca_cert())}; },
         "renewed CA chain does not verify the server"},
        {"a chain of one empty string", [](RenewResponse& r) { r.ca_chain = {""}; }, "renewed credentials do not load"},
        {"a chain that names a server of another name",
         [&](RenewResponse& r) { r.server_chain = der_chain(pki_.wrong_name_cert()); },
         "renewed CA chain does not verify the server"},
        {"no server chain to check against", [](RenewResponse& r) { r.server_chain.clear(); },
         "renewed CA chain does not verify the server"},
    };
    for (const auto& c : cases) {
        auto answer = answer_;
        c.spoil(answer);
        auto before = listing(dir_.path());
        auto done = persist_renewal(cloud(), new_key_, answer);
        ASSERT_FALSE(done) << c.what;
        EXPECT_EQ(done.error().message(), c.message) << c.what;
        EXPECT_EQ(listing(dir_.path()), before) << c.what << ": nothing written, nothing staged left";
    }
}

TEST_F(PersistRenewalTest, StagingFailureLeavesEveryTargetAsItWas) {
    // The CA file's directory is a regular file, so its staged file cannot be created.
    dir_.write("blocker", "not a directory");
    auto config = cloud();
    config.ca_cert = (dir_ / "blocker" / "ca.pem").string();
    auto done = persist_renewal(config, new_key_, answer_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(),
              fmt::format("create staged renewal file {}/blocker/.ca.pem.renewing-{}", dir_.path().string(), ::getpid()));
    EXPECT_EQ(done.error().causes().at(0), "Not a directory");
    EXPECT_EQ(slurp(config.client_key), old_.key);
    EXPECT_EQ(slurp(config.client_cert), old_.cert);
    // The staged files of the earlier writes go with the failed attempt (one holds the new key).
    EXPECT_FALSE(fs::exists(*staged_path(config.client_key)));
    EXPECT_FALSE(fs::exists(*staged_path(config.client_cert)));

    // A file name too long for the file system fails the same way.
    config = cloud();
    config.client_cert = (dir_ / std::string(250, 'c')).string();
    done = persist_renewal(config, new_key_, answer_);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message().starts_with("create staged renewal file ")) << done.error().message();
    EXPECT_EQ(done.error().causes().at(0), "File name too long");
    EXPECT_EQ(current(), old_);

    // Now with nothing in the way: the leftovers are replaced, the set is new.
    done = persist_renewal(cloud(), new_key_, answer_);
    ASSERT_TRUE(done) << done.error().full_text();
    EXPECT_EQ(current(), renewed());
    EXPECT_EQ(mode_of(cloud().client_key), 0600u);
    EXPECT_EQ(listing(dir_.path()).size(), 4u) << "the three files and the blocker";
}

TEST_F(PersistRenewalTest, TargetThatCannotBeKeptEndsTheReplacementUntouched) {
    // The CA target is a directory: it cannot be kept as a second link, so nothing is replaced.
    auto config = cloud();
    config.ca_cert = (dir_ / "ca-dir").string();
    dir_.write("ca-dir/inside", "x");
    auto before = listing(dir_.path());
    auto done = persist_renewal(config, new_key_, answer_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "keep replaced file " + config.ca_cert);
    EXPECT_EQ(listing(dir_.path()), before);
    EXPECT_EQ(mode_of(config.client_key), 0644u) << "the old key file itself is still there";
}

TEST_F(PersistRenewalTest, FailedRenamePutsTheReplacedTargetsBack) {
    SEAMS_OR_SKIP();
    // The last rename fails after the key and the certificate were already replaced.
    ScopedEnv fail("TARVANE_TEST_FAIL_RENAME", "ca.pem");
    auto done = persist_renewal(cloud(), new_key_, answer_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "replace renewed file " + cloud().ca_cert);
    EXPECT_EQ(current(), old_);
    EXPECT_EQ(mode_of(cloud().client_key), 0644u) << "the old key file itself is back";
    EXPECT_EQ(listing(dir_.path()).size(), 3u) << "no staged or kept files, no record";
    EXPECT_EQ(*recover_interrupted_renewal(cloud()), Recovery::nothing);
    EXPECT_TRUE(build_tls_config(cloud())) << "the old set still works";
}

TEST_F(PersistRenewalTest, StagedNames) {
    auto pid = std::to_string(::getpid());
    EXPECT_EQ(*staged_path("/etc/gateway/client.pem"), fs::path("/etc/gateway/.client.pem.renewing-" + pid));
    EXPECT_EQ(*staged_path("client.key"), fs::path(".client.key.renewing-" + pid));
    EXPECT_EQ(*staged_path("dir/ca.pem"), fs::path("dir/.ca.pem.renewing-" + pid));
    EXPECT_EQ(staged_path("/").error().message(), "path has no parent: /");
    EXPECT_EQ(staged_path("").error().message(), "path has no parent: ");
    EXPECT_EQ(staged_path("/etc/..").error().message(), "path has no file name: /etc/..");
    EXPECT_EQ(staged_path("/etc/\xff.pem").error().message(), "path has no file name: /etc/\xff.pem");
}

TEST_F(PersistRenewalTest, BareFileNamesLiveInTheWorkingDirectory) {
    auto previous = fs::current_path();
    fs::current_path(dir_.path());
    config::CloudConfig bare;
    bare.client_key = "client.key";
    bare.client_cert = "client.pem";
    bare.ca_cert = "ca.pem";
    // A leftover of this same process under the staged name is simply replaced.
    dir_.write(".client.key.renewing-" + std::to_string(::getpid()), "stale");
    auto done = persist_renewal(bare, new_key_, answer_);
    fs::current_path(previous);
    ASSERT_TRUE(done) << done.error().full_text();
    EXPECT_EQ(current(), renewed());
    EXPECT_EQ(listing(dir_.path()).size(), 3u);
}

// A power cut at any point of a replacement, followed by the next start, must leave either the
// complete old set or the complete new set, never a mixture.
TEST_F(PersistRenewalTest, KilledAtAnyStepTheNextStartFindsAWholeSet) {
    const char* steps[] = {"staged key", "staged cert", "staged ca",   "committed",
                           "replaced key", "replaced cert", "replaced ca", "done"};
    const Set old_set = old_, new_set = renewed();
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        std::string step = steps[i];
        // Each round starts from the old set.
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
        dir_.write("client.key", old_set.key);
        dir_.write("client.pem", old_set.cert);
        dir_.write("ca.pem", old_set.ca);

        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto done = persist_renewal(cloud(), new_key_, answer_, [&](std::string_view at) {
                if (at == step) ::raise(SIGKILL);
            });
            ::_exit(done ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step;

        // The next start.
        auto recovered = recover_interrupted_renewal(cloud());
        ASSERT_TRUE(recovered) << step << ": " << recovered.error().full_text();
        bool committed = i >= 3;
        EXPECT_EQ(*recovered, committed && step != "done" ? Recovery::completed : Recovery::nothing) << step;
        EXPECT_EQ(current(), committed ? new_set : old_set) << step;
        auto tls = build_tls_config(cloud());
        EXPECT_TRUE(tls) << step << ": " << tls.error().full_text();
        for (const auto& [name, content] : listing(dir_.path())) {
            EXPECT_EQ(name.find(".replaced-"), std::string::npos) << step << ": " << name;
            EXPECT_EQ(name.find(".renewal-commit"), std::string::npos) << step << ": " << name;
            if (committed) {
                EXPECT_EQ(name.find(".renewing-"), std::string::npos) << step << ": " << name;
            }
        }
    }
}

TEST_F(PersistRenewalTest, AChainOfOnlyTheIssuingIntermediateIsAccepted) {
    answer_.ca_chain = {slurp(pki_.intermediate_ca_cert())};
    answer_.server_chain = der_chain(pki_.intermediate_server_chain());
    auto done = persist_renewal(cloud(), new_key_, answer_);
    ASSERT_TRUE(done) << done.error().full_text();
    EXPECT_EQ(current().ca, slurp(pki_.intermediate_ca_cert()));
}

// Settings that name one file: that file gets one write with its parts in the loader's order.
TEST_F(PersistRenewalTest, SettingsNamingOneFileShareOneWrite) {
    ScopedUmask umask(022);
    const std::string chain = answer_.ca_chain[0] + "\n" + answer_.ca_chain[1];
    struct Case {
        const char* what;
        std::function<void(config::CloudConfig&)> name;
        std::vector<std::string> steps;
        std::string key_file, cert_file;  // expected contents of the key and certificate settings' files
        unsigned cert_mode;
    };
    const Case cases[] = {
        {"key and certificate in one file", [&](config::CloudConfig& c) { c.client_cert = c.client_key; },
         {"staged key", "staged ca", "committed", "replaced key", "replaced ca", "done"},
         new_key_ + answer_.cert, new_key_ + answer_.cert, 0600},
        {"the same file spelt another way", [&](config::CloudConfig& c) {
             c.client_cert = (dir_ / "." / "client.key").string();
         },
         {"staged key", "staged ca", "committed", "replaced key", "replaced ca", "done"},
         new_key_ + answer_.cert, new_key_ + answer_.cert, 0600},
        {"certificate and CA in one file", [&](config::CloudConfig& c) { c.ca_cert = c.client_cert; },
         {"staged key", "staged cert", "committed", "replaced key", "replaced cert", "done"},
         new_key_, answer_.cert + chain, 0644},
        {"all three in one file", [&](config::CloudConfig& c) { c.client_cert = c.ca_cert = c.client_key; },
         {"staged key", "committed", "replaced key", "done"},
         new_key_ + answer_.cert + chain, new_key_ + answer_.cert + chain, 0600},
    };
    for (const auto& c : cases) {
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
        auto config = cloud();
        c.name(config);
        dir_.write("client.key", old_.key + old_.cert);
        if (config.client_cert != config.client_key) dir_.write("client.pem", old_.cert);
        dir_.write("ca.pem", old_.ca);
        std::vector<std::string> steps;
        auto done = persist_renewal(config, new_key_, answer_, [&](std::string_view step) { steps.emplace_back(step); });
        ASSERT_TRUE(done) << c.what << ": " << done.error().full_text();
        EXPECT_EQ(steps, c.steps) << c.what;
        EXPECT_EQ(slurp(config.client_key), c.key_file) << c.what;
        EXPECT_EQ(slurp(config.client_cert), c.cert_file) << c.what;
        EXPECT_EQ(mode_of(config.client_key), 0600u) << c.what;
        EXPECT_EQ(mode_of(config.client_cert), c.cert_mode) << c.what;
        auto tls = build_tls_config(config);
        EXPECT_TRUE(tls) << c.what << ": " << tls.error().full_text();
        for (const auto& [name, content] : listing(dir_.path())) {
            EXPECT_TRUE(name == "client.key" || name == "client.pem" || name == "ca.pem") << c.what << ": " << name;
        }
    }
}

TEST_F(PersistRenewalTest, TwoNamesOfOneFileAreRefusedBeforeAnythingIsWritten) {
    dir_.write("client.key", old_.key + old_.cert);
    fs::create_hard_link(dir_ / "client.key", dir_ / "key-link.pem");
    auto config = cloud();
    config.client_cert = (dir_ / "key-link.pem").string();
    auto before = listing(dir_.path());
    auto done = persist_renewal(config, new_key_, answer_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), fmt::format("credential files {} and {} are one file under two names",
                                                  config.client_key, config.client_cert));
    EXPECT_EQ(listing(dir_.path()), before);
}

TEST_F(PersistRenewalTest, AFailedBackupLinkEndsTheReplacementBeforeAnyTargetChanges) {
    SEAMS_OR_SKIP();
    ScopedEnv fail("TARVANE_TEST_FAIL_LINK", "client.pem");
    auto before = listing(dir_.path());
    auto done = persist_renewal(cloud(), new_key_, answer_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "keep replaced file " + cloud().client_cert);
    EXPECT_EQ(listing(dir_.path()), before) << "targets as they were, nothing staged or kept left";
}

// A replacement killed after the key was renamed; the next start cannot rename what it must.
TEST_F(PersistRenewalTest, RecoveryThatCannotRenameRollsBackOrSaysTheSetIsInconsistent) {
    SEAMS_OR_SKIP();
    testing::LogCapture capture{"info"};
    auto crash_after_key = [&] {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)persist_renewal(cloud(), new_key_, answer_, [](std::string_view at) {
                if (at == "replaced key") ::raise(SIGKILL);
            });
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(slurp(cloud().client_key), new_key_);
        ASSERT_EQ(slurp(cloud().client_cert), old_.cert);
    };

    // The certificate cannot be renamed: the key goes back from its kept copy, the old set is whole.
    crash_after_key();
    {
        ScopedEnv fail("TARVANE_TEST_FAIL_RENAME", "client.pem");
        auto recovered = recover_interrupted_renewal(cloud());
        ASSERT_TRUE(recovered) << recovered.error().full_text();
        EXPECT_EQ(*recovered, Recovery::rolled_back);
    }
    EXPECT_EQ(current(), old_);
    EXPECT_EQ(listing(dir_.path()).size(), 3u) << "no record, staged or kept files left";
    EXPECT_EQ(capture.matching({"WARN", "interrupted cert renewal rolled back"}).size(), 1u);

    // Neither the certificate nor the key can be renamed: the set is mixed, and it says so.
    crash_after_key();
    {
        ScopedEnv fail("TARVANE_TEST_FAIL_RENAME", "client.pem,client.key");
        auto recovered = recover_interrupted_renewal(cloud());
        ASSERT_TRUE(recovered) << recovered.error().full_text();
        EXPECT_EQ(*recovered, Recovery::inconsistent);
    }
    EXPECT_EQ(capture.matching({"ERROR", "credential set inconsistent", "key=" + cloud().client_key,
                                "cert=" + cloud().client_cert, "ca=" + cloud().ca_cert})
                  .size(),
              1u);
    EXPECT_TRUE(fs::exists(dir_ / ".client.key.renewal-commit")) << "the record stays for the next start";

    // The next start without the fault completes the replacement.
    auto recovered = recover_interrupted_renewal(cloud());
    ASSERT_TRUE(recovered) << recovered.error().full_text();
    EXPECT_EQ(*recovered, Recovery::completed);
    EXPECT_EQ(current(), renewed());
    EXPECT_EQ(listing(dir_.path()).size(), 3u);
}

// What a replacement must always leave, whatever failed: the old set or the new one, loading, and
// after a fault-free start nothing else in the directory.
class SettledSetTest : public PersistRenewalTest {
protected:
    void restore_old_set() {
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
        dir_.write("client.key", old_.key);
        dir_.write("client.pem", old_.cert);
        dir_.write("ca.pem", old_.ca);
    }
    // One start of the agent: recovery under the given failures (a fresh count of calls).
    Result<Recovery> start(const std::string& renames, const std::string& links) {
        ScopedEnv rename("TARVANE_TEST_FAIL_RENAME", renames + ",start-" + std::to_string(++starts_));
        ScopedEnv link("TARVANE_TEST_FAIL_LINK", links + ",start-" + std::to_string(starts_));
        return recover_interrupted_renewal(cloud());
    }
    // A whole set in place: the old or the new, and it loads.
    ::testing::AssertionResult whole() const {
        auto now = current();
        if (now != old_ && now != renewed()) {
            return ::testing::AssertionFailure() << "mixed set: key is " << (now.key == old_.key ? "old" : now.key == new_key_ ? "new" : "other")
                                                 << ", cert is " << (now.cert == old_.cert ? "old" : "new or other");
        }
        if (auto tls = build_tls_config(cloud()); !tls) return ::testing::AssertionFailure() << tls.error().full_text();
        return ::testing::AssertionSuccess();
    }
    int starts_ = 0;
};

// A put-back that stops after linking the new key to its staged name, then a start at which
// another rename fails: the staged name and the target are one file, and must not be taken for
// the old key.
TEST_F(SettledSetTest, AHalfDonePutBackIsNotMistakenForTheOldContent) {
    SEAMS_OR_SKIP();
    testing::LogCapture capture{"info"};
    {
        // The CA rename fails; putting the certificate back then fails at its second step.
        ScopedEnv fail("TARVANE_TEST_FAIL_RENAME", "ca.pem,client.pem#2");
        auto done = persist_renewal(cloud(), new_key_, answer_);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "replace renewed file " + cloud().ca_cert);
    }
    EXPECT_EQ(capture.count("credential set inconsistent"), 1u);
    EXPECT_EQ(slurp(cloud().client_cert), answer_.cert) << "the new certificate is still in place";

    auto recovered = start("ca.pem", "");
    ASSERT_TRUE(recovered) << recovered.error().full_text();
    EXPECT_EQ(*recovered, Recovery::rolled_back);
    EXPECT_EQ(current(), old_) << "the old key, certificate and CA, not the new certificate with the old key";
    EXPECT_TRUE(whole());
    EXPECT_EQ(listing(dir_.path()).size(), 3u);
}

// One failed rename or link, at each call a replacement and its put-back make, and then a start
// without faults: a whole set, and nothing left beside it.
TEST_F(SettledSetTest, AnySingleFailedStepEndsWithAWholeSet) {
    SEAMS_OR_SKIP();
    for (const char* variable : {"TARVANE_TEST_FAIL_RENAME", "TARVANE_TEST_FAIL_LINK"}) {
        for (const char* name : {"client.key", "client.pem", "ca.pem"}) {
            for (int call = 1; call <= 3; ++call) {
                const std::string row = fmt::format("{} {}#{}", variable, name, call);
                restore_old_set();
                {
                    ScopedEnv fail(variable, fmt::format("{}#{}", name, call));
                    (void)persist_renewal(cloud(), new_key_, answer_);
                }
                auto recovered = start("", "");
                ASSERT_TRUE(recovered) << row << ": " << recovered.error().full_text();
                EXPECT_NE(*recovered, Recovery::inconsistent) << row;
                EXPECT_TRUE(whole()) << row;
                EXPECT_EQ(listing(dir_.path()).size(), 3u) << row;
            }
        }
    }
}

// Renames and links failing at random, in the replacement and in each of the starts after it,
// some with a kill in the middle: every start that says the set is settled leaves a whole one,
// and the first start without faults always does.
TEST_F(SettledSetTest, RandomFailuresAcrossStartsNeverLeaveAMixedSet) {
    SEAMS_OR_SKIP();
    const char* names[] = {"client.key", "client.pem", "ca.pem"};
    const char* steps[] = {"committed", "replaced key", "replaced cert", "replaced ca", "done"};
    for (unsigned seed = 1; seed <= 120; ++seed) {
        std::mt19937 random(seed);
        auto faults = [&] {
            std::string list;
            for (const char* name : names) {
                for (int call = 1; call <= 4; ++call) {
                    if (random() % 5 == 0) list += fmt::format("{}#{},", name, call);
                }
            }
            return list;
        };
        restore_old_set();
        const std::string renames = faults(), links = faults();
        const std::string kill_at = random() % 2 ? steps[random() % std::size(steps)] : "";
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("TARVANE_TEST_FAIL_RENAME", renames.c_str(), 1);
            ::setenv("TARVANE_TEST_FAIL_LINK", links.c_str(), 1);
            auto done = persist_renewal(cloud(), new_key_, answer_, [&](std::string_view at) {
                if (at == kill_at) ::raise(SIGKILL);
            });
            ::_exit(done ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string row = fmt::format("seed {}: renames [{}] links [{}] killed at [{}]", seed, renames, links, kill_at);
        for (int attempt = 0; attempt < 4; ++attempt) {
            bool faulty = attempt < 3 && random() % 2;
            auto recovered = faulty ? start(faults(), faults()) : start("", "");
            ASSERT_TRUE(recovered) << row << ": " << recovered.error().full_text();
            if (*recovered == Recovery::inconsistent) {
                ASSERT_TRUE(faulty) << row << ": a start without faults settles the set";
                ASSERT_TRUE(fs::exists(dir_ / ".client.key.renewal-commit")) << row;
                continue;
            }
            ASSERT_TRUE(whole()) << row << ", start " << attempt;
            ASSERT_FALSE(fs::exists(dir_ / ".client.key.renewal-commit")) << row;
            break;
        }
    }
}

TEST_F(PersistRenewalTest, ARecordNamingOtherFilesIsNotActedOn) {
    dir_.write("victim", "precious");
    dir_.write(".victim.renewing-4242", "attacker's");
    dir_.write(".client.key.renewal-commit",
               nlohmann::json{{"pid", 4242}, {"files", {{{"target", (dir_ / "victim").string()}, {"backup", false}}}}}
                   .dump());
    auto recovered = recover_interrupted_renewal(cloud());
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().message(), "read renewal commit record " + (dir_ / ".client.key.renewal-commit").string());
    EXPECT_EQ(slurp(dir_ / "victim"), "precious");
    EXPECT_EQ(current(), old_);
}

TEST_F(PersistRenewalTest, UnreadableCommitRecordIsReportedAndTheFilesStay) {
    dir_.write(".client.key.renewal-commit", "{\"files\": 7}");
    auto recovered = recover_interrupted_renewal(cloud());
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().message(), "read renewal commit record " + (dir_ / ".client.key.renewal-commit").string());
    EXPECT_EQ(current(), old_);
}

}  // namespace
}  // namespace tarvane_embed::sink::cloud::renew
