#include "runtime/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvane_embed {
namespace {

// Reads straight into the string, sized from the file's length (and grown if the file grows
// meanwhile): no intermediate copy of the content is left anywhere.
template <typename Text>
Result<Text> read_whole(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(errno_text(errno));
    struct stat info{};
    std::size_t expected = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0;
    Text text;
    text.resize(expected + 1);  // one byte more, to see the end without another round
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) text.resize(text.size() * 2);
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
    text.resize(used);
    return text;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) { return read_whole<std::string>(path); }

Result<SecretText> read_secret_file(const std::filesystem::path& path) { return read_whole<SecretText>(path); }

}  // namespace tarvane_embed
