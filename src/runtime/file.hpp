#pragma once

#include <filesystem>
#include <string>

#include "runtime/error.hpp"

namespace tarvane_embed {

// The whole content of a file; the error is the system's text ("No such file or directory").
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace tarvane_embed
