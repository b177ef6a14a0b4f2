/*
 * Reads whole files under a size limit and prepares a directory that only the current user can
 * write to. Both public readers share one template that differs only in the string type it fills.
 * Failures come back as error values holding the cause alone, so callers add the path or purpose
 * themselves.
 */
#include "runtime/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

namespace tarvane_embed {
namespace {

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

// Reads straight into the string, sized from the file's length (and grown if the file grows
// meanwhile, up to the limit): no intermediate copy of the content is left anywhere. Opened
// without waiting, so that a pipe in the file's place cannot hold the reader before it is refused.
template <typename Text>
Result<Text> read_whole(const std::filesystem::path& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return err(errno_text(errno));
    struct stat info{};
    // The check is made on the open descriptor, not the path, so it describes the very file that
    // is read even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        // close may overwrite errno, so it is saved first.
        int saved = errno;
        ::close(fd);
        return err(errno_text(saved));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return err(fmt::format("not a regular file ({})", kind_of(info.st_mode)));
    }
    auto too_large = [&] { return err(fmt::format("larger than {} bytes", limit)); };
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        ::close(fd);
        return too_large();
    }
    Text text;
    text.resize(static_cast<std::size_t>(info.st_size) + 1);  // one byte more, to see the end without another round
    std::size_t used = 0;
    for (;;) {
        // A full buffer must grow before the next read, since a read of zero bytes returns 0 and
        // would look like the end of the file.
        if (used == text.size()) {
            if (used > limit) {
                ::close(fd);
                return too_large();
            }
            // Growth stops at limit + 1, and that extra byte is what reveals a file over the
            // limit. With a limit of 10, a buffer of 8 grows to 11, and filling it means too
            // large.
            text.resize(std::min(text.size() * 2, limit + 1));
        }
        ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            return err(errno_text(saved));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (used > limit) return too_large();
    text.resize(used);
    return text;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
    return read_whole<std::string>(path, limit);
}

Result<SecretText> read_secret_file(const std::filesystem::path& path, std::size_t limit) {
    return read_whole<SecretText>(path, limit);
}

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
    struct stat status {};
    if (::stat(dir.c_str(), &status) != 0) {
        if (errno != ENOENT) return err(errno_text(errno));
        // A bare relative name has no parent to create, so this step is skipped.
        if (!dir.parent_path().empty()) {
            std::error_code ec;
            std::filesystem::create_directories(dir.parent_path(), ec);
            if (ec) return err(ec.message());
        }
        // EEXIST is accepted because another process may create the directory after the first
        // stat. The second stat then fetches its real owner and mode for the checks below.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(errno_text(errno));
        if (::stat(dir.c_str(), &status) != 0) return err(errno_text(errno));
    }
    if (!S_ISDIR(status.st_mode)) return err("not a directory");
    if (status.st_uid != ::geteuid()) {
        return err(fmt::format("owned by uid {}, not by this user (uid {})", status.st_uid, ::geteuid()));
    }
    // Only write bits matter here: 0755 passes, while 0775 has the group write bit and is refused.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return err(fmt::format("writable by group or others (mode {:04o})", status.st_mode & 07777));
    }
    return {};
}

}  // namespace tarvane_embed
