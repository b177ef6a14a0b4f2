#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/secret.hpp"

namespace tarvane_embed::sink::cloud {

// One BEGIN/END section of a PEM text: its label and its decoded content, or why it could not be
// decoded (broken base64, no END line). Any section may be a key: its bytes are wiped when they go.
struct PemSection {
    std::string label;
    Result<SecretBytes> der;
};

// Every section of `text`, in order. Text outside sections is ignored.
std::vector<PemSection> pem_sections(std::string_view text);

// Strict base64 (standard alphabet, padding); white space is skipped.
Result<SecretBytes> decode_base64(std::string_view text);

}  // namespace tarvane_embed::sink::cloud
