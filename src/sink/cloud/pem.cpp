/*
 * Cuts a PEM text into its BEGIN/END sections and turns their base64 bodies into bytes.
 * pem_sections moves one position forward through the text and hands what lies between two marker
 * lines to decode_base64. A body that does not decode becomes an error entry under its label, and
 * the scan goes on behind it.
 */
#include "sink/cloud/pem.hpp"

#include <fmt/format.h>

namespace tarvane_embed::sink::cloud {
namespace {

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

constexpr std::string_view begin_marker = "-----BEGIN ";
constexpr std::string_view dashes = "-----";

}  // namespace

Result<SecretBytes> decode_base64(std::string_view text) {
    SecretBytes out;
    // Four characters give at most three bytes, so this bound covers the whole result, skipped
    // white space included.
    out.reserve(text.size() * 3 / 4);
    std::uint32_t accumulator = 0;
    int bits = 0;
    int padding = 0;
    std::size_t symbols = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++padding;
            ++symbols;
            continue;
        }
        int value = base64_value(c);
        // Once a '=' was seen any further symbol is refused, so padding can stand only at the end.
        if (value < 0 || padding > 0) return err(fmt::format("invalid base64 character '{}'", c == 0 ? '?' : c));
        // For "QQ==" both symbols are 16: after the second the accumulator is 1040 with 12 bits,
        // and 1040 >> 4 gives the byte 65.
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        ++symbols;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
        }
    }
    if (symbols % 4 != 0 || padding > 2) return err("invalid base64 length");
    return out;
}

std::vector<PemSection> pem_sections(std::string_view text) {
    std::vector<PemSection> sections;
    std::size_t at = 0;
    while ((at = text.find(begin_marker, at)) != std::string_view::npos) {
        std::size_t label_start = at + begin_marker.size();
        std::size_t label_end = text.find(dashes, label_start);
        std::size_t line_end = text.find('\n', label_start);
        // The closing dashes must be on the marker's own line; otherwise the search resumes just
        // behind the marker.
        if (label_end == std::string_view::npos || (line_end != std::string_view::npos && label_end > line_end)) {
            at = label_start;
            continue;  // not a BEGIN line
        }
        std::string label(text.substr(label_start, label_end - label_start));
        std::size_t body_start = label_end + dashes.size();
        // The END line must repeat the label exactly.
        std::string end_line = fmt::format("-----END {}-----", label);
        std::size_t end = text.find(end_line, body_start);
        if (end == std::string_view::npos) {
            sections.push_back({label, err(fmt::format("no END line for {} section", label))});
            break;
        }
        auto der = decode_base64(text.substr(body_start, end - body_start));
        if (!der) {
            sections.push_back({label, err(fmt::format("{} section: {}", label, der.error().message()))});
        } else {
            sections.push_back({label, std::move(*der)});
        }
        at = end + end_line.size();
    }
    return sections;
}

}  // namespace tarvane_embed::sink::cloud
