/*
 * Replaces the key, certificate and CA files as one set and finishes a replacement that was cut
 * short. The new files are first written under staged names, then a commit record naming them is
 * made durable, and only then are they renamed onto their targets while hard links keep the old
 * contents. Recovery shares no memory with the interrupted run: it works from the record beside
 * the key file and from which staged and backup files still exist. The order of flushes, renames
 * and record removal is therefore what keeps the two halves consistent.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/file.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "sink/cloud/pem.hpp"
#include "sink/cloud/renew.hpp"
#include "sink/cloud/tls.hpp"

namespace tarvane_embed::sink::cloud {
namespace {

namespace fs = std::filesystem;

const log::Logger logger{"tarvane_embed::sink::cloud::renew"};

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Owns the descriptor and closes it on every way out; -1 means nothing to close. It must not be
// copied, or both copies would close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// lstat does not follow links, so a symbolic link counts as an entry even when what it points to
// is gone.
bool entry_exists(const fs::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

// Flushes a directory's entries (the renames and removals in it) to stable storage.
void sync_directory(const fs::path& directory) {
    // A bare file name has an empty parent path, which stands for the current directory.
    Fd dir{::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);
}

// The set drops duplicates, so three files in one directory cost a single flush.
void sync_directories(const std::vector<fs::path>& files) {
    std::set<fs::path> directories;
    for (const auto& file : files) directories.insert(file.parent_path());
    for (const auto& directory : directories) sync_directory(directory);
}

// write() may accept fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the other
// 6. A call interrupted by a signal is repeated, and empty content succeeds without a call.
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
    // O_EXCL makes an existing name an error, symbolic links included, which is why callers unlink
    // the name beforehand. The umask is applied to `mode`.
    Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
    if (file.fd < 0) return err(fmt::format("create {} {}", what, path.string()), Error(errno_text(errno)));
    if (auto written = write_all(file.fd, content); !written) {
        return err(fmt::format("write {} {}", what, path.string()), std::move(written.error()));
    }
    if (::fsync(file.fd) != 0) return err(fmt::format("sync {} {}", what, path.string()), Error(errno_text(errno)));
    // The descriptor is taken out of the guard before the explicit close, so that a close error
    // can be reported and the destructor does not close the number a second time.
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) return err(fmt::format("write {} {}", what, path.string()), Error(errno_text(errno)));
    return {};
}

// Staying in the target's directory keeps both names on one file system, which rename() and link()
// require. For "certs/client.pem" and ".replaced-42" the result is
// "certs/.client.pem.replaced-42".
fs::path beside(const fs::path& target, std::string_view suffix) {
    return target.parent_path() / fmt::format(".{}{}", target.filename().string(), suffix);
}

// The commit record lives next to the key file; its presence means "these staged files are complete
// and are to replace their targets".
fs::path commit_record_path(const config::CloudConfig& cloud) {
    return beside(fs::path(cloud.client_key), ".renewal-commit");
}

// One file of the set under its three names, as the commit record also stores them. The staged
// name vanishes once it has been renamed onto the target.
struct Replacement {
    fs::path target;
    fs::path staged;
    fs::path backup;  // the replaced target, kept until every rename has succeeded
};

Result<void> write_commit_record(const fs::path& record, const std::vector<Replacement>& files) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& file : files) {
        entries.push_back({{"target", file.target.string()}, {"staged", file.staged.string()},
                           {"backup", file.backup.string()}});
    }
    std::string text;
    // dump() throws when a string is not valid UTF-8, which a path may contain; here that becomes
    // an ordinary error before any target has changed.
    try {
        text = nlohmann::json{{"files", entries}}.dump();
    } catch (const nlohmann::json::exception& e) {
        return err("write renewal commit record", Error(e.what()));
    }
    fs::path temporary = record;
    // The record is written under a temporary name and renamed when complete, so recovery does not
    // meet a half-written record under the real name.
    temporary += ".tmp";
    ::unlink(temporary.c_str());
    if (auto written = write_new_file(temporary, text, 0600, "renewal commit record"); !written) return written;
    if (::rename(temporary.c_str(), record.c_str()) != 0) {
        // errno is saved because the unlink that follows may overwrite it.
        int error = errno;
        ::unlink(temporary.c_str());
        return err("write renewal commit record " + record.string(), Error(errno_text(error)));
    }
    // Makes the record's name durable before the caller starts renaming targets.
    sync_directory(record.parent_path());
    return {};
}

void remove_commit_record(const fs::path& record) {
    ::unlink(record.c_str());
    // Once the record is gone, recovery has nothing to act on, so callers flush the target
    // directories before coming here.
    sync_directory(record.parent_path());
}

// The answer's certificate must be one this device can use: it parses, and it certifies the key
// that was just generated. Anything else would replace working credentials with a dead set.
Result<void> check_certificate_matches_key(const std::string& cert_pem, const std::string& key_pem) {
    for (auto& section : pem_sections(cert_pem)) {
        // Only the first CERTIFICATE section is compared with the key; certificates after it are
        // not looked at.
        if (section.label != "CERTIFICATE") continue;
        if (!section.der) return err("renewed certificate does not parse", std::move(section.der.error()));
        // d2i_X509 advances the pointer it is given, hence a separate variable.
        const unsigned char* p = section.der->data();
        std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(section.der->size())),
                                                         &X509_free);
        if (!cert) return err("renewed certificate does not parse", Error(last_openssl_error()));
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                      &BIO_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
        if (!key) return err("new private key does not parse", Error(last_openssl_error()));
        // EVP_PKEY_eq returns 1 for equal keys and zero or a negative value otherwise, so anything
        // but 1 is refused.
        if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) != 1) {
            return err("renewed certificate does not match the new key");
        }
        return {};
    }
    return err("renewed certificate does not parse", Error("no CERTIFICATE section"));
}

// The default step is an empty std::function, and calling that would throw.
void notify(const PersistStep& step, std::string_view name) {
    if (step) step(name);
}

// Indexed in step with `writes` and `files` in persist_renewal; a change of order must be made in
// all of them.
constexpr const char* write_names[] = {"key", "cert", "ca"};

}  // namespace

Result<fs::path> staged_path(const fs::path& target) {
    // Refuses an empty path and a bare root such as "/". The checks below refuse "dir/", whose
    // file name is empty, and names that are not UTF-8, which the JSON commit record could not
    // hold.
    if (target.empty() || !target.has_relative_path()) return err("path has no parent: " + target.string());
    auto name = target.filename();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name.string())) {
        return err("path has no file name: " + target.string());
    }
    return beside(target, fmt::format(".renewing-{}", ::getpid()));
}

Result<StagedWrite> RenewalWrite::stage() const {
    auto staged = staged_path(target);
    if (!staged) return std::unexpected(std::move(staged.error()));
    ::unlink(staged->c_str());
    // The key is readable by its owner only from the moment it is created. The other files get
    // 0666 less the umask, so 0644 under a umask of 022.
    if (auto written = write_new_file(*staged, content, secret ? 0600 : 0666, "staged renewal file"); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return StagedWrite{*staged, target};
}

Result<void> persist_renewal(const config::CloudConfig& cloud, const std::string& private_key_pem,
                             const RenewResponse& response, const PersistStep& step) {
    if (trim_ascii_space(response.cert).empty()) return err("renewal response did not include a certificate");
    if (response.ca_chain.empty()) return err("renewal response did not include a CA chain");
    // These three checks come before any file is written, so a refused answer leaves the disk as
    // it was.
    if (auto usable = check_certificate_matches_key(response.cert, private_key_pem); !usable) return usable;

    std::string chain;
    for (std::size_t i = 0; i < response.ca_chain.size(); ++i) {
        if (i > 0) chain += '\n';
        chain += response.ca_chain[i];
    }
    const RenewalWrite writes[] = {
        {cloud.client_key, private_key_pem, true},
        {cloud.client_cert, response.cert, false},
        {cloud.ca_cert, chain, false},
    };

    // First phase: every new file complete and on disk before any target changes.
    std::vector<Replacement> files;
    for (std::size_t i = 0; i < std::size(writes); ++i) {
        auto staged = writes[i].stage();
        if (!staged) return std::unexpected(std::move(staged.error()));
        files.push_back({staged->target, staged->staged, beside(staged->target, fmt::format(".replaced-{}", ::getpid()))});
        notify(step, fmt::format("staged {}", write_names[i]));
    }
    // The record promises that the staged files exist, so their directory entries must be durable
    // before it is written.
    sync_directories({files[0].staged, files[1].staged, files[2].staged});

    const fs::path record = commit_record_path(cloud);
    // The turning point: a restart before the record exists leaves the old set in use, and one
    // after it makes recovery carry the replacement forward.
    if (auto committed = write_commit_record(record, files); !committed) return committed;
    notify(step, "committed");

    // Second phase: the renames, each target kept aside (as a second link) until all are done.
    std::vector<bool> had_target(files.size(), false);
    // Undoes the first `replaced` renames in reverse order. put_back(2) handles indexes 1 and 0,
    // and put_back(0) does nothing; testing before decrementing keeps the unsigned index from
    // wrapping.
    auto put_back = [&](std::size_t replaced) {
        for (std::size_t j = replaced; j-- > 0;) {
            if (had_target[j]) {
                ::rename(files[j].backup.c_str(), files[j].target.c_str());
            } else {
                ::unlink(files[j].target.c_str());
            }
        }
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& file = files[i];
        ::unlink(file.backup.c_str());
        // The link is a second name for the old file, so its content outlives the rename below,
        // and the target name is not missing at any moment in between.
        had_target[i] = entry_exists(file.target) && ::link(file.target.c_str(), file.backup.c_str()) == 0;
        if (::rename(file.staged.c_str(), file.target.c_str()) != 0) {
            int error = errno;
            // This target was not replaced, so its backup can simply go; put_back(i) deals with
            // the files before it.
            if (had_target[i]) ::unlink(file.backup.c_str());
            put_back(i);
            std::vector<fs::path> touched;
            for (const auto& f : files) touched.push_back(f.target);
            sync_directories(touched);
            remove_commit_record(record);
            return err("replace renewed file " + file.target.string(), Error(errno_text(error)));
        }
        notify(step, fmt::format("replaced {}", write_names[i]));
    }
    // The renames must be durable before the record is removed, or a crash could lose some of them
    // with nothing left to complete them from.
    sync_directories({files[0].target, files[1].target, files[2].target});
    remove_commit_record(record);
    for (const auto& file : files) ::unlink(file.backup.c_str());
    notify(step, "done");
    return {};
}

// Returns false when there is no record and true when one was acted on, whether the set was
// completed or rolled back; only the log tells those two apart.
Result<bool> recover_interrupted_renewal(const config::CloudConfig& cloud) {
    const fs::path record = commit_record_path(cloud);
    if (!entry_exists(record)) return false;
    auto text = read_file(record);
    if (!text) return err("read renewal commit record " + record.string(), std::move(text.error()));
    // With exceptions turned off, a syntax error gives a discarded value, which the next test
    // catches.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    std::vector<Replacement> files;
    if (!json.is_discarded() && json.is_object() && json.contains("files") && json["files"].is_array()) {
        for (const auto& entry : json["files"]) {
            // A missing key yields a null default, which is not a string. One bad entry discards
            // the whole list, so that a part of the set is not acted on alone.
            if (!entry.is_object() || !entry.value("target", nlohmann::json()).is_string() ||
                !entry.value("staged", nlohmann::json()).is_string() ||
                !entry.value("backup", nlohmann::json()).is_string()) {
                files.clear();
                break;
            }
            files.push_back({entry["target"].get<std::string>(), entry["staged"].get<std::string>(),
                             entry["backup"].get<std::string>()});
        }
    }
    if (files.empty()) return err("read renewal commit record " + record.string(), Error("malformed record"));

    // Complete the replacement: every staged file still present goes onto its target.
    std::optional<std::string> failure;
    // A missing staged file is taken as already renamed. After a crash that followed the key's
    // rename, the key is skipped and the certificate and CA are moved, so running this again does
    // no harm.
    for (const auto& file : files) {
        if (entry_exists(file.staged) && ::rename(file.staged.c_str(), file.target.c_str()) != 0) {
            failure = fmt::format("replace renewed file {}: {}", file.target.string(), errno_text(errno));
            break;
        }
    }
    if (failure) {
        // It cannot be completed: put the replaced targets back, so the old set is whole again.
        for (const auto& file : files) {
            // If the crash fell between link and rename, backup and target are the same file;
            // rename() then does nothing, and the leftover name is removed further down.
            if (entry_exists(file.backup)) ::rename(file.backup.c_str(), file.target.c_str());
        }
    }
    std::vector<fs::path> targets;
    for (const auto& file : files) targets.push_back(file.target);
    sync_directories(targets);
    remove_commit_record(record);
    for (const auto& file : files) ::unlink(file.backup.c_str());
    if (failure) {
        logger.warn("interrupted cert renewal rolled back", {{"error", *failure}});
    } else {
        logger.info("interrupted cert renewal completed", {{"key", cloud.client_key}});
    }
    return true;
}

}  // namespace tarvane_embed::sink::cloud
