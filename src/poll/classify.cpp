/*
 * Sorts the outcome of one register read into a reading status: a value counts as ok, and without
 * one the wording of the error text decides between exception, timeout and decode error.
 */
#include "poll/classify.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tarvane_embed::poll {
namespace {

// The needle must already be lower case, since only the text is folded.
bool contains_ignoring_case(std::string_view text, std::string_view lower_needle) {
    auto it = std::search(text.begin(), text.end(), lower_needle.begin(), lower_needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    return it != text.end();
}

}  // namespace

Classification classify_register(const RegisterReading& reading) {
    if (reading.value) return {ReadingStatus::ok(), reading.value};
    if (!reading.error) return {ReadingStatus::decode_error("unknown"), std::nullopt};
    const std::string& text = *reading.error;
    // The order matters: a text that mentions both an exception and a timeout counts as an
    // exception. This search is case-sensitive, unlike the timeout one.
    if (text.find("exception") != std::string::npos) return {ReadingStatus::modbus_exception(text), std::nullopt};
    if (contains_ignoring_case(text, "timed out") || contains_ignoring_case(text, "timeout")) {
        return {ReadingStatus::timeout(), std::nullopt};
    }
    return {ReadingStatus::decode_error(text), std::nullopt};
}

}  // namespace tarvane_embed::poll
