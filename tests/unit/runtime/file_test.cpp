#include "runtime/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvane_embed {
namespace {

// Only regular files are read, and only up to the limit: a link to a device, a pipe or a
// directory in a file's place is refused at once (a pipe must not hold the reader), and a file
// larger than the limit is refused instead of read until memory runs out.
TEST(ReadFile, RegularFilesWithinTheLimitOnly) {
    testing::TempDir dir;
    auto plain = dir.write("plain.pem", "0123456789");
    std::filesystem::create_symlink("/dev/zero", dir / "zero.pem");
    std::filesystem::create_symlink(plain, dir / "link.pem");
    ASSERT_EQ(::mkfifo((dir / "fifo.pem").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "dir.pem");
    struct Case {
        const char* name;
        std::size_t limit;
        const char* expected;  // the content, or the error
        bool ok;
    };
    const Case cases[] = {
        {"plain.pem", 10, "0123456789", true},
        {"link.pem", 10, "0123456789", true},
        {"plain.pem", 9, "larger than 9 bytes", false},
        {"zero.pem", 1 << 20, "not a regular file (a character device)", false},
        {"fifo.pem", 1 << 20, "not a regular file (a pipe)", false},
        {"dir.pem", 1 << 20, "not a regular file (a directory)", false},
        {"absent.pem", 1 << 20, "No such file or directory", false},
    };
    for (const auto& c : cases) {
        auto text = read_file(dir / c.name, c.limit);
        auto secret = read_secret_file(dir / c.name, c.limit);
        ASSERT_EQ(text.has_value(), c.ok) << c.name;
        ASSERT_EQ(secret.has_value(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(*text, c.expected) << c.name;
            EXPECT_EQ(std::string(secret->data(), secret->size()), c.expected) << c.name;
        } else {
            EXPECT_EQ(text.error().full_text(), c.expected) << c.name;
        }
    }
}

}  // namespace
}  // namespace tarvane_embed
