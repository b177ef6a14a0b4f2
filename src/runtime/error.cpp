/*
 * Builds and prints chains of error messages. Each added context goes to the front of the chain,
 * so the text reads from the outermost message down to the root cause. The joined texts and the
 * final report walk that same order.
 */
#include "runtime/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tarvane_embed {

Error Error::context(std::string outer) const& {
    // Copies first, then uses the rvalue overload, so the original error keeps its chain.
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

namespace {

std::string joined(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
    std::string out;
    for (; from != to; ++from) {
        if (!out.empty()) out += ": ";
        out += *from;
    }
    return out;
}

}  // namespace

std::string Error::full_text() const { return joined(chain_.begin(), chain_.end()); }

// Skipping the first entry relies on the chain holding at least one message, which the constructor
// puts there.
std::string Error::causes_text() const { return joined(chain_.begin() + 1, chain_.end()); }

bool Error::mentions(std::string_view needle) const {
    for (const auto& message : chain_) {
        if (message.find(needle) != std::string::npos) return true;
    }
    return false;
}

std::string errno_text(int errnum) {
    char buffer[256];
    // The GNU variant returns a pointer that may or may not be the buffer.
    return ::strerror_r(errnum, buffer, sizeof buffer);
}

std::string error_report(const Error& error) {
    std::string out = "Error: " + error.message() + "\n";
    const auto& chain = error.chain();
    if (chain.size() > 1) {
        out += "\nCaused by:\n";
        if (chain.size() == 2) {
            out += "    " + chain[1] + "\n";
        } else {
            for (std::size_t i = 1; i < chain.size(); ++i) {
                // Numbering starts at the first cause, not the message: chain a, b, c prints "0:
                // b" and "1: c".
                out += fmt::format("    {}: {}\n", i - 1, chain[i]);
            }
        }
    }
    return out;
}

}  // namespace tarvane_embed
