// PEM text from the credential files and the renewal answer: the section walker over any text,
// and strict base64 over any text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "sink/cloud/pem.hpp"

namespace {

using namespace tarvane_embed::sink::cloud;

// With `line_length` 0 the symbols form one unbroken line. Otherwise a newline follows every full
// line, the last one included: 48 bytes make 64 symbols, so at 64 the text ends in a newline.
std::string encode_base64(const tarvane_embed::SecretBytes& bytes, std::size_t line_length) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t column = 0;
    auto put = [&](char c) {
        out += c;
        if (line_length != 0 && ++column == line_length) {
            out += '\n';
            column = 0;
        }
    };
    // Three bytes form a 24-bit group, with zeros for bytes past the end. The single byte 0x4D
    // gives 0x4D0000, whose top two six-bit parts are 19 and 16, so the output is `TQ==`.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (i + 1 < bytes.size()) group |= std::uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < bytes.size()) group |= bytes[i + 2];
        put(alphabet[(group >> 18) & 63]);
        put(alphabet[(group >> 12) & 63]);
        put(i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=');
        put(i + 2 < bytes.size() ? alphabet[group & 63] : '=');
    }
    return out;
}

void check_base64(std::string_view text) {
    auto decoded = decode_base64(text);
    if (!decoded) return;
    // Four symbols per three bytes, less one byte per padding character.
    std::size_t symbols = 0, padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        ++symbols;
        if (c == '=') ++padding;
    }
    FUZZ_CHECK(symbols % 4 == 0 && padding <= 2);
    // Eight symbols with one `=` must decode to 8 / 4 * 3 - 1 = 5 bytes.
    FUZZ_CHECK(decoded->size() == symbols / 4 * 3 - padding);
    // Bytes are compared rather than text, because the input may hold whitespace anywhere and the
    // encoder breaks lines at its own places.
    auto again = decode_base64(encode_base64(*decoded, 64));
    FUZZ_CHECK(again && *again == *decoded);
}

void check_sections(std::string_view text) {
    auto sections = pem_sections(text);
    std::size_t begins = 0;
    // This counts every marker, also one in the middle of a line or without a closing dash run, so
    // it is an upper bound for the sections and not their exact number.
    for (auto at = text.find("-----BEGIN "); at != std::string_view::npos; at = text.find("-----BEGIN ", at + 1)) {
        ++begins;
    }
    FUZZ_CHECK(sections.size() <= begins);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto& section = sections[i];
        FUZZ_CHECK(section.label.find('\n') == std::string::npos);
        FUZZ_CHECK(text.find("-----BEGIN " + section.label + "-----") != std::string_view::npos);
        // A missing END line ends the walk.
        if (!section.der && section.der.error().message() == "no END line for " + section.label + " section") {
            FUZZ_CHECK(i + 1 == sections.size());
        }
    }
}

// Any bytes, written as a PEM section the way OpenSSL writes one, come back unchanged.
void check_round_trip(std::string_view input) {
    // Empty input is a case too: the body is then a blank line, and one section with zero bytes
    // must come back.
    tarvane_embed::SecretBytes bytes(input.begin(), input.end());
    std::string text = "junk before\n-----BEGIN CERTIFICATE-----\n" + encode_base64(bytes, 64) +
                       "\n-----END CERTIFICATE-----\ntrailing text";
    auto sections = pem_sections(text);
    FUZZ_CHECK(sections.size() == 1);
    FUZZ_CHECK(sections[0].label == "CERTIFICATE");
    FUZZ_CHECK(sections[0].der && *sections[0].der == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check_base64(input);
    check_sections(input);
    check_round_trip(input);
    return 0;
}
