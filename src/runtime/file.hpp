#pragma once

#include <filesystem>
#include <string>

#include "runtime/error.hpp"
#include "runtime/secret.hpp"

namespace tarvane_embed {

// The whole content of a file; the error is the system's text ("No such file or directory").
Result<std::string> read_file(const std::filesystem::path& path);
// The same for a file that may hold a key: the text is wiped when it goes.
Result<SecretText> read_secret_file(const std::filesystem::path& path);

}  // namespace tarvane_embed
