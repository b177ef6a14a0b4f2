/*
 * Reads a descriptor until `read` returns 0, and turns a failed open or read into an error holding
 * the system's text without the path.
 */
#include "runtime/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarvane_embed {

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(errno_text(errno));
    std::string text;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // `close` may overwrite errno, so the read's error is kept first.
            int saved = errno;
            ::close(fd);
            return err(errno_text(saved));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace tarvane_embed
