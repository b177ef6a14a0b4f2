#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "runtime/error.hpp"
#include "runtime/secret.hpp"

namespace tarvane_embed {

// What the agent reads whole (credentials, records of its own) is small: a megabyte is far more
// than any of them, and far less than a device or a runaway file would feed.
inline constexpr std::size_t default_read_limit = 1u << 20;

// The whole content of a regular file of at most `limit` bytes; the error is the system's text
// ("No such file or directory"), "not a regular file (...)" for anything else (a device, a
// directory, a pipe, through a symbolic link or not), or "larger than N bytes".
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit = default_read_limit);
// The same for a file that may hold a key: the text is wiped when it goes.
Result<SecretText> read_secret_file(const std::filesystem::path& path, std::size_t limit = default_read_limit);

// A directory only the agent's user may change: created with mode 0700 when missing (its parents
// as usual); otherwise it must be a directory owned by the effective user and not writable by its
// group or others. The error is the cause alone ("not a directory", "owned by uid 0, not by this
// user (uid 1000)", "writable by group or others (mode 0775)", or the system's text).
Result<void> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace tarvane_embed
