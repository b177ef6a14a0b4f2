#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "sink/cloud/handles.hpp"

namespace tarvane_embed::sink::cloud {

// Whether a PEM section with this label holds a private key.
bool is_private_key_label(std::string_view label);
// A private key from its DER bytes, read as the label says (PKCS#8, or the RSA and EC forms).
KeyPtr parse_private_key(std::string_view label, std::span<const std::uint8_t> der);
// The first private key in a PEM text, decoded through our own reader into wiped buffers; null
// when there is none or it does not parse.
KeyPtr first_private_key(std::string_view pem);

}  // namespace tarvane_embed::sink::cloud
