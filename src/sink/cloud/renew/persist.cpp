#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/file.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "sink/cloud/handles.hpp"
#include "sink/cloud/key.hpp"
#include "sink/cloud/pem.hpp"
#include "sink/cloud/renew/persist.hpp"
#include "sink/cloud/tls.hpp"

namespace tarvane_embed::sink::cloud::renew {
namespace {

namespace fs = std::filesystem;

const log::Logger logger{"tarvane_embed::sink::cloud::renew"};

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool entry_exists(const fs::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

// Flushes a directory's entries (the renames and removals in it) to stable storage.
void sync_directory(const fs::path& directory) {
    Fd dir{::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);
}

void sync_directories(const std::vector<fs::path>& files) {
    std::set<fs::path> directories;
    for (const auto& file : files) directories.insert(file.parent_path());
    for (const auto& directory : directories) sync_directory(directory);
}

Result<void> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        auto written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return err(errno_text(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Creates `path` afresh (it must not exist), writes `content` and flushes data and metadata.
Result<void> write_new_file(const fs::path& path, std::string_view content, mode_t mode, std::string_view what) {
    Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
    if (file.fd < 0) return err(fmt::format("create {} {}", what, path.string()), Error(errno_text(errno)));
    if (auto written = write_all(file.fd, content); !written) {
        return err(fmt::format("write {} {}", what, path.string()), std::move(written.error()));
    }
    if (::fsync(file.fd) != 0) return err(fmt::format("sync {} {}", what, path.string()), Error(errno_text(errno)));
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) return err(fmt::format("write {} {}", what, path.string()), Error(errno_text(errno)));
    return {};
}

fs::path beside(const fs::path& target, std::string_view suffix) {
    return target.parent_path() / fmt::format(".{}{}", target.filename().string(), suffix);
}

fs::path staged_name(const fs::path& target, long pid) { return beside(target, fmt::format(".renewing-{}", pid)); }
fs::path backup_name(const fs::path& target, long pid) { return beside(target, fmt::format(".replaced-{}", pid)); }

// The commit record lives next to the key file; its presence means "these staged files are complete
// and are to replace their targets".
fs::path commit_record_path(const config::CloudConfig& cloud) {
    return beside(fs::path(cloud.client_key), ".renewal-commit");
}

#ifdef TARVANE_TEST_SEAMS
// Test builds only: renames onto, and links of, the file names listed (comma-separated) in these
// variables fail with EIO, so that tests can fail one step of a replacement on purpose. "name"
// fails every time; "name#N" only the Nth call for that name, counted from when the variable
// last changed.
bool seam_fails(const char* variable, const fs::path& path) {
    static std::map<std::string, std::pair<std::string, std::map<std::string, int>>> seen;
    const char* names = std::getenv(variable);
    if (names == nullptr) return false;
    auto& [value, calls] = seen[variable];
    if (value != names) {
        value = names;
        calls.clear();
    }
    const std::string name = path.filename().string();
    const int call = ++calls[name];
    std::string_view list(names);
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        auto hash = entry.find('#');
        if (entry.substr(0, hash) == name &&
            (hash == std::string_view::npos || std::to_string(call) == entry.substr(hash + 1))) {
            return true;
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}
#endif

int rename_file(const fs::path& from, const fs::path& to) {
#ifdef TARVANE_TEST_SEAMS
    if (seam_fails("TARVANE_TEST_FAIL_RENAME", to)) {
        errno = EIO;
        return -1;
    }
#endif
    return ::rename(from.c_str(), to.c_str());
}

int link_file(const fs::path& from, const fs::path& to) {
#ifdef TARVANE_TEST_SEAMS
    if (seam_fails("TARVANE_TEST_FAIL_LINK", from)) {
        errno = EIO;
        return -1;
    }
#endif
    return ::link(from.c_str(), to.c_str());
}

// One file that a renewal replaces. When two or three settings name the same file, it is one
// target holding all of their parts.
struct Replacement {
    fs::path target;
    fs::path staged;
    fs::path backup;          // the replaced target, kept (as a second link) until the set is settled
    bool had_target = false;  // whether there was a file to keep
    std::string name;         // "key", "cert" or "ca": the first setting naming the target
};

Result<void> write_commit_record(const fs::path& record, long pid, const std::vector<Replacement>& files) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& file : files) entries.push_back({{"target", file.target.string()}, {"backup", file.had_target}});
    std::string text;
    try {
        text = nlohmann::json{{"pid", pid}, {"files", entries}}.dump();
    } catch (const nlohmann::json::exception& e) {
        return err("write renewal commit record", Error(e.what()));
    }
    fs::path temporary = record;
    temporary += ".tmp";
    ::unlink(temporary.c_str());
    if (auto written = write_new_file(temporary, text, 0600, "renewal commit record"); !written) return written;
    if (::rename(temporary.c_str(), record.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return err("write renewal commit record " + record.string(), Error(errno_text(error)));
    }
    sync_directory(record.parent_path());
    return {};
}

void remove_commit_record(const fs::path& record) {
    ::unlink(record.c_str());
    sync_directory(record.parent_path());
}

void sync_targets(const std::vector<Replacement>& files) {
    std::vector<fs::path> targets;
    for (const auto& file : files) targets.push_back(file.target);
    sync_directories(targets);
}

// Neither the old nor the new set is whole on disk: said once, with the files concerned.
void log_inconsistent(const config::CloudConfig& cloud, const std::string& error) {
    logger.error("credential set inconsistent",
                 {{"key", cloud.client_key}, {"cert", cloud.client_cert}, {"ca", cloud.ca_cert}, {"error", error}});
}

// The answer's certificate must be one this device can use: it parses, and it certifies the key
// that was just generated. Anything else would replace working credentials with a dead set.
Result<void> check_certificate_matches_key(const std::string& cert_pem, std::string_view key_pem) {
    for (auto& section : pem_sections(cert_pem)) {
        if (section.label != "CERTIFICATE") continue;
        if (!section.der) return err("renewed certificate does not parse", std::move(section.der.error()));
        auto cert = parse_certificate(*section.der);
        if (!cert) return err("renewed certificate does not parse", Error(last_openssl_error()));
        KeyPtr key = first_private_key(key_pem);
        if (!key) return err("new private key does not parse", Error(last_openssl_error()));
        if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) != 1) {
            return err("renewed certificate does not match the new key");
        }
        return {};
    }
    return err("renewed certificate does not parse", Error("no CERTIFICATE section"));
}

void notify(const PersistStep& step, std::string_view name) {
    if (step) step(name);
}

// Two settings name one file when their paths are the same, or when both exist and are the same
// file (a link, another spelling of the path).
bool same_file(const fs::path& a, const fs::path& b) {
    if (a.lexically_normal() == b.lexically_normal()) return true;
    struct stat first{}, second{};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// The directory entry a path names, with the directories on the way resolved: two spellings of
// one entry are one rename target; two entries of one file (hard links, or a link to a file) are not.
fs::path entry_of(const fs::path& path) {
    std::error_code ec;
    auto parent = fs::weakly_canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
    if (ec) return path.lexically_normal();
    return parent / path.filename();
}

// The writes of one renewal, one per distinct file, each holding its parts in the order the loader
// reads them: the key before the certificate, the certificate before the chain.
struct PlannedWrite {
    RenewalWrite write;
    std::string name;  // the first part's name, for the step notifications
};

Result<std::vector<PlannedWrite>> plan_writes(const config::CloudConfig& cloud, std::string_view key_pem,
                                              const std::string& cert_pem, const std::string& chain_pem) {
    struct Part {
        const std::string& target;
        std::string_view content;
        bool secret;
        const char* name;
    };
    const Part parts[] = {{cloud.client_key, key_pem, true, "key"},
                          {cloud.client_cert, cert_pem, false, "cert"},
                          {cloud.ca_cert, chain_pem, false, "ca"}};
    std::vector<PlannedWrite> planned;
    planned.reserve(std::size(parts));
    for (const auto& part : parts) {
        auto shared = std::find_if(planned.begin(), planned.end(),
                                   [&](const PlannedWrite& w) { return same_file(w.write.target, part.target); });
        if (shared == planned.end()) {
            planned.push_back({RenewalWrite{part.target, SecretText(part.content), part.secret}, part.name});
            continue;
        }
        if (shared->write.target.lexically_normal() != fs::path(part.target).lexically_normal() &&
            entry_of(shared->write.target) != entry_of(part.target)) {
            // One rename cannot give both names the new content; either name left behind would
            // pair old and new parts.
            return err(fmt::format("credential files {} and {} are one file under two names",
                                   shared->write.target.string(), part.target));
        }
        auto& content = shared->write.content;  // wiped as it grows
        if (!content.empty() && content.back() != '\n') content += '\n';
        content += part.content;
        shared->write.secret = shared->write.secret || part.secret;
    }
    return planned;
}

// Every file a failed attempt staged goes again: none of them will be used, and one holds a key.
void remove_staged(const std::vector<Replacement>& files) {
    for (const auto& file : files) ::unlink(file.staged.c_str());
}

// A committed replacement is brought to one whole set, the new one if every target can take its
// new content, else the old one, by `settle` alone, both right after the commit and at the next
// start. It keeps these rules, whatever step failed or was cut short before:
//  - Where a target stands is read from the names on disk, never assumed from what was done last
//    (`holds`): a staged name that is a second link of its target means the target already holds
//    the new content (a put-back stopped half way leaves it so).
//  - Old content is replaced only while a kept copy of it exists, and new content only while its
//    staged name still holds it: either set can always be made whole again.
//  - The commit record goes first, then the staged names and kept copies, and only once the three
//    configured files load as a matching set. Until then every name stays for the next start.
enum class Holds { old_content, new_content };

Holds holds(const Replacement& file) {
    struct stat staged{}, target{};
    if (::lstat(file.staged.c_str(), &staged) != 0) return Holds::new_content;  // renamed onto the target
    if (::lstat(file.target.c_str(), &target) == 0 && staged.st_dev == target.st_dev &&
        staged.st_ino == target.st_ino) {
        return Holds::new_content;
    }
    return Holds::old_content;
}

// The target takes its new content. An old content whose kept copy went (put back by an earlier
// attempt) is kept again first.
Result<void> take_new(Replacement& file) {
    auto failed = [&](std::string_view what) {
        return err(fmt::format("{} {}", what, file.target.string()), Error(errno_text(errno)));
    };
    if (holds(file) == Holds::new_content) {
        // A leftover second link: renaming it onto the target would do nothing.
        if (entry_exists(file.staged) && ::unlink(file.staged.c_str()) != 0) return failed("replace renewed file");
        return {};
    }
    if (!entry_exists(file.backup) && entry_exists(file.target)) {
        if (link_file(file.target, file.backup) != 0) return failed("keep replaced file");
        file.had_target = true;
    }
    if (rename_file(file.staged, file.target) != 0) return failed("replace renewed file");
    return {};
}

// The target gets its old content back from the kept copy; the new content keeps its staged name
// (linked there first), so that a later start can still complete the replacement.
Result<void> take_old(const Replacement& file) {
    auto failed = [&]() { return err("put back " + file.target.string(), Error(errno_text(errno))); };
    if (holds(file) == Holds::old_content) return {};
    const bool staged_linked = entry_exists(file.staged);
    if (!file.had_target) {
        // There was no file before: the new one goes back to its staged name.
        int gone = staged_linked ? ::unlink(file.target.c_str()) : rename_file(file.target, file.staged);
        if (gone != 0) return failed();
        return {};
    }
    if (!entry_exists(file.backup)) {
        errno = ENOENT;
        return failed();
    }
    if (!staged_linked && link_file(file.target, file.staged) != 0) return failed();
    if (rename_file(file.backup, file.target) != 0) return failed();
    return {};
}

void remove_leftovers(const fs::path& record, const std::vector<Replacement>& files) {
    remove_commit_record(record);
    for (const auto& file : files) ::unlink(file.staged.c_str());
    for (const auto& file : files) ::unlink(file.backup.c_str());
    sync_targets(files);
}

struct Settled {
    Recovery outcome;
    std::optional<Error> failure;  // why the new set is not the one in place (rolled back, inconsistent)
    std::string stuck;             // why the old one is not either (inconsistent)
};

Settled settle(const config::CloudConfig& cloud, std::vector<Replacement>& files, const fs::path& record,
               const PersistStep& step) {
    std::optional<Error> failure;
    for (auto& file : files) {
        if (auto taken = take_new(file); !taken) {
            failure = std::move(taken.error());
            break;
        }
        notify(step, "replaced " + file.name);
    }
    sync_targets(files);
    if (!failure) {
        auto loads = build_tls_config(cloud);
        if (loads) {
            remove_leftovers(record, files);
            return {Recovery::completed, {}, {}};
        }
        failure = std::move(loads.error()).context("renewed credentials do not load");
    }
    // Back to the old set, in the reverse order.
    std::optional<std::string> stuck;
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        if (auto taken = take_old(*file); !taken && !stuck) stuck = taken.error().full_text();
    }
    sync_targets(files);
    if (!stuck) {
        if (auto loads = build_tls_config(cloud); !loads) stuck = "old credentials do not load: " + loads.error().full_text();
    }
    if (stuck) return {Recovery::inconsistent, std::move(failure), *stuck};
    remove_leftovers(record, files);
    return {Recovery::rolled_back, std::move(failure), {}};
}

// Before anything is committed, the staged set must be one the agent can work with: it loads as a
// client configuration (the certificate certifies the key) and its CA file verifies the server
// that answered the renewal, for the host the agent dials.
Result<config::CloudConfig> check_staged_set(const config::CloudConfig& cloud, const std::vector<PlannedWrite>& planned,
                                             const std::vector<Replacement>& files, const RenewResponse& response) {
    auto staged_for = [&](const std::string& target) {
        for (std::size_t i = 0; i < planned.size(); ++i) {
            if (same_file(planned[i].write.target, target)) return files[i].staged.string();
        }
        return target;
    };
    config::CloudConfig staged = cloud;
    staged.client_key = staged_for(cloud.client_key);
    staged.client_cert = staged_for(cloud.client_cert);
    staged.ca_cert = staged_for(cloud.ca_cert);
    auto tls = build_tls_config(staged);
    if (!tls) return err("renewed credentials do not load", std::move(tls.error()));
    if (auto verified = verify_server_chain(**tls, response.server_chain, cloud.host); !verified) {
        return err("renewed CA chain does not verify the server", std::move(verified.error()));
    }
    return staged;
}

}  // namespace

Result<fs::path> staged_path(const fs::path& target) {
    if (target.empty() || !target.has_relative_path()) return err("path has no parent: " + target.string());
    auto name = target.filename();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name.string())) {
        return err("path has no file name: " + target.string());
    }
    return staged_name(target, ::getpid());
}

Result<StagedWrite> RenewalWrite::stage() const {
    auto staged = staged_path(target);
    if (!staged) return std::unexpected(std::move(staged.error()));
    ::unlink(staged->c_str());
    if (auto written = write_new_file(*staged, content, secret ? 0600 : 0666, "staged renewal file"); !written) {
        ::unlink(staged->c_str());
        return std::unexpected(std::move(written.error()));
    }
    return StagedWrite{*staged, target};
}

Result<void> persist_renewal(const config::CloudConfig& cloud, std::string_view private_key_pem,
                             const RenewResponse& response, const PersistStep& step, const Prove& prove,
                             const CommitGate& commit) {
    if (trim_ascii_space(response.cert).empty()) return err("renewal response did not include a certificate");
    if (response.ca_chain.empty()) return err("renewal response did not include a CA chain");
    if (auto usable = check_certificate_matches_key(response.cert, private_key_pem); !usable) return usable;

    std::string chain;
    for (std::size_t i = 0; i < response.ca_chain.size(); ++i) {
        if (i > 0) chain += '\n';
        chain += response.ca_chain[i];
    }
    auto plan = plan_writes(cloud, private_key_pem, response.cert, chain);
    if (!plan) return std::unexpected(std::move(plan.error()));
    auto& planned = *plan;
    const long pid = ::getpid();

    // First phase: every new file complete and on disk before any target changes.
    std::vector<Replacement> files;
    for (const auto& w : planned) {
        auto staged = w.write.stage();
        if (!staged) {
            remove_staged(files);
            return std::unexpected(std::move(staged.error()));
        }
        files.push_back({staged->target, staged->staged, backup_name(staged->target, pid), false, w.name});
        notify(step, "staged " + w.name);
    }
    {
        std::vector<fs::path> staged;
        for (const auto& file : files) staged.push_back(file.staged);
        sync_directories(staged);
    }
    auto staged = check_staged_set(cloud, planned, files, response);
    if (!staged) {
        remove_staged(files);
        return std::unexpected(std::move(staged.error()));
    }
    // The working identity goes only for one the cloud has not refused.
    if (prove) {
        if (auto proven = prove(*staged); !proven) {
            remove_staged(files);
            return std::unexpected(std::move(proven.error()));
        }
        notify(step, "proven");
    }

    // Each target is kept as a second link before anything is replaced; without that copy a failed
    // rename could not be undone, so a link that fails ends the replacement here, untouched.
    for (auto& file : files) {
        ::unlink(file.backup.c_str());
        if (link_file(file.target, file.backup) == 0) {
            file.had_target = true;
        } else if (errno != ENOENT) {
            int error = errno;
            for (const auto& kept : files) {
                if (kept.had_target) ::unlink(kept.backup.c_str());
            }
            remove_staged(files);
            return err("keep replaced file " + file.target.string(), Error(errno_text(error)));
        }
    }
    sync_targets(files);

    if (commit && !commit()) {
        for (const auto& file : files) {
            if (file.had_target) ::unlink(file.backup.c_str());
        }
        remove_staged(files);
        notify(step, "abandoned");
        return err("the replacement was abandoned before any file changed");
    }
    const fs::path record = commit_record_path(cloud);
    if (auto committed = write_commit_record(record, pid, files); !committed) {
        for (const auto& file : files) ::unlink(file.backup.c_str());
        remove_staged(files);
        return committed;
    }
    notify(step, "committed");

    // Second phase: the renames, or the old set back if one fails.
    auto settled = settle(cloud, files, record, step);
    if (settled.outcome == Recovery::inconsistent) log_inconsistent(cloud, settled.failure->full_text() + "; " + settled.stuck);
    if (settled.outcome != Recovery::completed) return std::unexpected(std::move(*settled.failure));
    notify(step, "done");
    return {};
}

namespace {

// The record names its files; they are acted on only when they are the configured targets and the
// staged and kept names that belong to them, whatever else a damaged record might say.
Result<std::pair<long, std::vector<Replacement>>> read_commit_record(const config::CloudConfig& cloud,
                                                                      const fs::path& record) {
    auto untrusted = [&](std::string why) {
        return err("read renewal commit record " + record.string(), Error(std::move(why)));
    };
    auto text = read_file(record);
    if (!text) return err("read renewal commit record " + record.string(), std::move(text.error()));
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("files") || !json["files"].is_array() ||
        !json.contains("pid") || !json["pid"].is_number_integer()) {
        return untrusted("malformed record");
    }
    const long pid = json["pid"].get<long>();
    if (pid <= 0) return untrusted("malformed record");
    const std::string configured[] = {cloud.client_key, cloud.client_cert, cloud.ca_cert};
    std::vector<Replacement> files;
    for (const auto& entry : json["files"]) {
        if (!entry.is_object() || !entry.contains("target") || !entry["target"].is_string() ||
            !entry.contains("backup") || !entry["backup"].is_boolean()) {
            return untrusted("malformed record");
        }
        std::string target = entry["target"].get<std::string>();
        if (std::find(std::begin(configured), std::end(configured), target) == std::end(configured)) {
            return untrusted("names a file that is not a configured credential file: " + target);
        }
        for (const auto& file : files) {
            if (file.target == target) return untrusted("names a file twice: " + target);
        }
        const char* name = target == cloud.client_key ? "key" : target == cloud.client_cert ? "cert" : "ca";
        files.push_back({target, staged_name(target, pid), backup_name(target, pid), entry["backup"].get<bool>(), name});
    }
    if (files.empty()) return untrusted("malformed record");
    return std::pair{pid, std::move(files)};
}

}  // namespace

Result<Recovery> recover_interrupted_renewal(const config::CloudConfig& cloud) {
    const fs::path record = commit_record_path(cloud);
    if (!entry_exists(record)) return Recovery::nothing;
    auto read = read_commit_record(cloud, record);
    if (!read) return std::unexpected(std::move(read.error()));
    auto& files = read->second;

    auto settled = settle(cloud, files, record, {});
    switch (settled.outcome) {
        case Recovery::completed:
            logger.info("interrupted cert renewal completed", {{"key", cloud.client_key}});
            break;
        case Recovery::rolled_back:
            logger.warn("interrupted cert renewal rolled back", {{"error", settled.failure->full_text()}});
            break;
        default:
            // Neither set is whole. The record stays, so that a later start can try again.
            log_inconsistent(cloud, settled.failure->full_text() + "; " + settled.stuck);
            break;
    }
    return settled.outcome;
}

std::size_t remove_renewal_leftovers(const config::CloudConfig& cloud) {
    if (entry_exists(commit_record_path(cloud))) return 0;
    std::size_t removed = 0;
    const std::string targets[] = {cloud.client_key, cloud.client_cert, cloud.ca_cert};
    std::vector<fs::path> seen;
    for (const auto& target : targets) {
        const fs::path path(target);
        if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
        seen.push_back(path);
        const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
        const std::string name = path.filename().string();
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string entry = it->path().filename().string();
            for (std::string_view kind : {".renewing-", ".replaced-"}) {
                const std::string prefix = "." + name + std::string(kind);
                if (!entry.starts_with(prefix)) continue;
                std::string_view digits = std::string_view(entry).substr(prefix.size());
                long pid = 0;
                auto [at, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
                if (digits.empty() || parsed != std::errc{} || at != digits.data() + digits.size() || pid <= 0) continue;
                // A process that is still alive may be in the middle of its own replacement.
                if (pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
                if (::unlink(it->path().c_str()) == 0) ++removed;
            }
        }
    }
    if (removed > 0) logger.info("leftovers of earlier cert renewals removed", {{"files", removed}, {"key", cloud.client_key}});
    return removed;
}

}  // namespace tarvane_embed::sink::cloud::renew
