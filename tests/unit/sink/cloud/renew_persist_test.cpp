/*
 * Checks that replacing a device's key, certificate and CA file acts as one step: afterwards the
 * directory holds the whole old set or the whole new one. persist_renewal() validates the answer,
 * stages three files, writes a commit record and then renames the files into place;
 * recover_interrupted_renewal() finishes a committed replacement at the next start. The fixture
 * gives each test a directory with a working old set and a matching renewal answer. Tests spoil
 * the answer, block a path or kill the process at a named step, then compare file contents, modes
 * and leftover names.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include <fmt/format.h>

#include "runtime/file.hpp"
#include "sink/cloud/renew.hpp"
#include "sink/cloud/tls.hpp"
#include "support/test_pki.hpp"

namespace tarvane_embed::sink::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Throws instead of using ASSERT, which works only in functions returning void; this also lets the
// fixture's constructor call it. An unreadable file then fails the test with the full error text.
std::string slurp(const fs::path& path) {
    auto text = read_file(path);
    if (!text) throw std::runtime_error(text.error().full_text());
    return *text;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A failed
// stat gives 0, which matches none of the modes expected here.
unsigned mode_of(const fs::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Every entry of a directory with its content ("<dir>" for directories).
std::map<std::string, std::string> listing(const fs::path& dir) {
    // The map sorts by name, so two listings compare equal whatever order the directory iterator
    // returns. Subdirectories are not entered.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        out[entry.path().filename().string()] = entry.is_directory() ? "<dir>" : slurp(entry.path());
    }
    return out;
}

// The umask belongs to the whole process. Restoring it in the destructor keeps it from reaching
// later tests even when an ASSERT leaves the test early.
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
        // issue_client takes whole seconds, and a finer time does not convert to them implicitly,
        // hence the floor. The key copied above has mode 0644, so tests can tell the old key file
        // from a new one, which gets 0600.
        auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        pki_.issue_client("renewed", now - 1h, now + 24h);
        new_key_ = slurp(pki_.key_of("renewed"));
        answer_.cert = slurp(pki_.dir() / "renewed.pem");
        answer_.ca_chain = {slurp(pki_.ca_cert()), slurp(pki_.other_ca_cert())};
        // Taken last, once all three files are in place, as the reference for tests that expect no
        // change.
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
    // The set expected after success: key and certificate exactly as given, and the chain elements
    // joined by one line feed. It reads answer_ at the time of the call, so a test that edits the
    // answer first changes the expectation too.
    Set renewed() const { return {new_key_, answer_.cert, answer_.ca_chain[0] + "\n" + answer_.ca_chain[1]}; }

    testing::TestPki pki_;
    testing::TempDir dir_;
    std::string new_key_;
    RenewResponse answer_;
    Set old_;
};

TEST_F(PersistRenewalTest, ReplacesTheSetWithItsModesAndLeavesNothingBehind) {
    // A umask of 027 reduces 0644 or 0666 to 0640 but leaves 0600 alone. The modes below therefore
    // show that the certificates follow the umask, while the key is private whatever mode its
    // predecessor had.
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
    // The order carries the guarantee: the commit comes after all three files are staged and
    // before the first target is replaced. Until then the old set is untouched; from then on the
    // new set can be completed from what is on disk.
    EXPECT_EQ(steps, (std::vector<std::string>{"staged key", "staged cert", "staged ca", "committed", "replaced key",
                                               "replaced cert", "replaced ca", "done"}));
    auto files = listing(dir_.path());
    EXPECT_EQ(files.size(), 3u) << "no staged files, kept targets or commit record remain";
    EXPECT_TRUE(build_tls_config(cloud())) << "the new set is usable";
    EXPECT_FALSE(*recover_interrupted_renewal(cloud())) << "nothing left to recover";
}

TEST_F(PersistRenewalTest, UnusableAnswersTouchNothing) {
    struct Case {
        const char* what;
        std::function<void(RenewResponse&)> spoil;
        std::string message;
    };
    // This certificate parses and comes from the same authority, so it gets past the earlier
    // checks and fails only on the comparison with the new key.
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
    };
    // Each case spoils its own copy of the answer. Comparing listings by name and content also
    // catches a stray staged file, so validation has to finish before the first write.
    for (const auto& c : cases) {
        auto answer = answer_;
        c.spoil(answer);
        auto before = listing(dir_.path());
        auto done = persist_renewal(cloud(), new_key_, answer);
        ASSERT_FALSE(done) << c.what;
        EXPECT_EQ(done.error().message(), c.message) << c.what;
        EXPECT_EQ(listing(dir_.path()), before) << c.what << ": nothing written";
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
    // The staged files of the earlier writes stay, and a later attempt of this process replaces them.
    EXPECT_TRUE(fs::exists(*staged_path(config.client_key)));
    EXPECT_TRUE(fs::exists(*staged_path(config.client_cert)));

    // A file name too long for the file system fails the same way.
    config = cloud();
    // 250 characters fit the usual limit of 255 bytes for a name, but the staged name adds a
    // leading dot, ".renewing-" and the process id, which makes at least 262.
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

TEST_F(PersistRenewalTest, FailedRenamePutsTheReplacedTargetsBack) {
    // The CA target is a directory that is not empty: the last rename fails after the key and the
    // certificate were already replaced.
    auto config = cloud();
    config.ca_cert = (dir_ / "ca-dir").string();
    dir_.write("ca-dir/inside", "x");
    auto done = persist_renewal(config, new_key_, answer_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "replace renewed file " + config.ca_cert);
    EXPECT_EQ(slurp(config.client_key), old_.key);
    EXPECT_EQ(slurp(config.client_cert), old_.cert);
    // The staged key would have mode 0600. Finding 0644 shows that the original file was moved
    // back, not rewritten with the old content.
    EXPECT_EQ(mode_of(config.client_key), 0644u) << "the old key file itself is back";
    auto files = listing(dir_.path());
    for (const auto& [name, content] : files) {
        EXPECT_EQ(name.find(".replaced-"), std::string::npos) << name;
        EXPECT_EQ(name.find(".renewal-commit"), std::string::npos) << name;
    }
    // The rollback must remove the commit record too. If it stayed, the next start would take the
    // replacement as committed and try to complete it.
    EXPECT_FALSE(*recover_interrupted_renewal(config));
    EXPECT_TRUE(build_tls_config(cloud())) << "the old set still works";
}

TEST_F(PersistRenewalTest, StagedNames) {
    auto pid = std::to_string(::getpid());
    // The staged file sits beside its target, so the later rename stays within one directory. The
    // process id in the name lets a later attempt of the same process replace its own leftovers.
    EXPECT_EQ(*staged_path("/etc/gateway/client.pem"), fs::path("/etc/gateway/.client.pem.renewing-" + pid));
    EXPECT_EQ(*staged_path("client.key"), fs::path(".client.key.renewing-" + pid));
    EXPECT_EQ(*staged_path("dir/ca.pem"), fs::path("dir/.ca.pem.renewing-" + pid));
    EXPECT_EQ(staged_path("/").error().message(), "path has no parent: /");
    EXPECT_EQ(staged_path("").error().message(), "path has no parent: ");
    EXPECT_EQ(staged_path("/etc/..").error().message(), "path has no file name: /etc/..");
    // The byte 0xff never occurs in valid UTF-8; such a name is refused with the same message as a
    // path ending in "..".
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
    // The working directory is shared by the whole process, so it is restored before the first
    // ASSERT; a failure would otherwise leave later tests running in this directory.
    fs::current_path(previous);
    ASSERT_TRUE(done) << done.error().full_text();
    EXPECT_EQ(current(), renewed());
    EXPECT_EQ(listing(dir_.path()).size(), 3u);
}

// A power cut at any point of a replacement, followed by the next start, must leave either the
// complete old set or the complete new set, never a mixture.
TEST_F(PersistRenewalTest, KilledAtAnyStepTheNextStartFindsAWholeSet) {
    // Listed in the order in which persist_renewal() reports them, since the index decides the
    // expected outcome: from index 3, "committed", the new set must win.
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

        // The replacement runs in a child because SIGKILL cannot be caught and runs no
        // destructors: the files stay as they were at that step, while the parent keeps its
        // fixture. The staged names carry the child's process id, so recovery in the parent has to
        // deal with the files of another process.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // If the step is never reported, the child gets to _exit, which skips the fixture's
            // destructors, and the parent's check for SIGKILL fails.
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
        // At "done" the record is already gone, so recovery reports nothing to do although the new
        // set is in place. For example, "replaced key" gives true and "staged ca" gives false with
        // the old set.
        EXPECT_EQ(*recovered, committed && step != "done") << step;
        EXPECT_EQ(current(), committed ? new_set : old_set) << step;
        auto tls = build_tls_config(cloud());
        EXPECT_TRUE(tls) << step << ": " << tls.error().full_text();
        for (const auto& [name, content] : listing(dir_.path())) {
            EXPECT_EQ(name.find(".replaced-"), std::string::npos) << step << ": " << name;
            EXPECT_EQ(name.find(".renewal-commit"), std::string::npos) << step << ": " << name;
            // Staged files may remain after a kill before the commit, since only the targets
            // matter then. After it, recovery has to leave none.
            if (committed) {
                EXPECT_EQ(name.find(".renewing-"), std::string::npos) << step << ": " << name;
            }
        }
    }
}

TEST_F(PersistRenewalTest, UnreadableCommitRecordIsReportedAndTheFilesStay) {
    // The record is named after the key file and lies in its directory. This one is valid JSON,
    // but its "files" entry is a number, so recovery returns an error, which is distinct from
    // false for nothing to recover.
    dir_.write(".client.key.renewal-commit", "{\"files\": 7}");
    auto recovered = recover_interrupted_renewal(cloud());
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().message(), "read renewal commit record " + (dir_ / ".client.key.renewal-commit").string());
    EXPECT_EQ(current(), old_);
}

}  // namespace
}  // namespace tarvane_embed::sink::cloud
