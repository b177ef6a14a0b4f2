#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvane_embed {

// An error value: an outermost message over a chain of causes, outermost first.
class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // The outermost message alone.
    const std::string& message() const { return chain_.front(); }
    // The causes below the outermost message, nearest first.
    std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
    const std::vector<std::string>& chain() const { return chain_; }

    // A new error whose outermost message is `outer`, with this error as its cause.
    Error context(std::string outer) const&;
    Error context(std::string outer) &&;

    // Every message joined by ": ".
    std::string full_text() const;
    // The causes alone joined by ": " (empty when there are none): a log line's `cause` field.
    std::string causes_text() const;
    // True when the message or any cause contains `needle`.
    bool mentions(std::string_view needle) const;

private:
    std::vector<std::string> chain_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> err(std::string message) { return std::unexpected(Error(std::move(message))); }

inline std::unexpected<Error> err(std::string message, Error cause) {
    return std::unexpected(std::move(cause).context(std::move(message)));
}

template <class T>
Result<T> with_context(Result<T> result, std::string message) {
    if (result) return result;
    return std::unexpected(std::move(result.error()).context(std::move(message)));
}

inline std::string full_text(const Error& error) { return error.full_text(); }

// The text of an operating-system error number, as strerror gives it.
std::string errno_text(int errnum);

// The report written to standard error when the process gives up:
// "Error: <message>", then, when there are causes, a blank line, "Caused by:" and
// one indented line per cause (numbered from 0 when there are several).
std::string error_report(const Error& error);

}  // namespace tarvane_embed
