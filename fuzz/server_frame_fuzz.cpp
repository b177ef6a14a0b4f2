// Messages from the cloud server: parse_server_frame over any text. What it accepts must agree
// with a plain JSON reading of the same text and survive being written out and read again. The
// client frames carry text and numbers of outside origin too (an update's error text, register
// values), so their serialisation is checked to be JSON that reads back to the same content.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "runtime/utf8.hpp"
#include "sink/cloud/protocol.hpp"

namespace {

using namespace tarvane_embed;
using namespace tarvane_embed::sink::cloud::protocol;

void check_server_frame(std::string_view text) {
    auto frame = parse_server_frame(text);
    if (!frame) {
        FUZZ_CHECK(!frame.error().message().empty());
        return;
    }
    const auto& command = std::get<OtaCommand>(*frame);

    // The same text read as a document: the frame's fields are its top-level members (the
    // parser refuses repeats of those, so the document keeps the same values).
    auto document = nlohmann::json::parse(text, nullptr, false);
    FUZZ_CHECK(!document.is_discarded() && document.is_object());
    FUZZ_CHECK(document["type"] == "ota_command");
    FUZZ_CHECK(document["version"] == command.version);
    FUZZ_CHECK(document["file_url"] == command.file_url);
    FUZZ_CHECK(document["file_hash"] == command.file_hash);
    FUZZ_CHECK(Uuid::parse(document["update_id"].get<std::string>()) == command.update_id);
    FUZZ_CHECK(Uuid::parse(document["firmware_version_id"].get<std::string>()) == command.firmware_version_id);
    if (command.file_size) {
        FUZZ_CHECK(document["file_size"].is_number_integer() && document["file_size"] == *command.file_size);
    } else {
        FUZZ_CHECK(!document.contains("file_size") || document["file_size"].is_null());
    }

    // Written out again, it reads back as the same command.
    nlohmann::json rewritten = {
        {"type", "ota_command"},
        {"update_id", command.update_id.to_string()},
        {"firmware_version_id", command.firmware_version_id.to_string()},
        {"version", command.version},
        {"file_url", command.file_url},
        {"file_hash", command.file_hash},
    };
    if (command.file_size) rewritten["file_size"] = *command.file_size;
    auto again = parse_server_frame(rewritten.dump());
    FUZZ_CHECK(again.has_value());
    const auto& second = std::get<OtaCommand>(*again);
    FUZZ_CHECK(second.update_id == command.update_id && second.firmware_version_id == command.firmware_version_id &&
               second.version == command.version && second.file_url == command.file_url &&
               second.file_hash == command.file_hash && second.file_size == command.file_size);
}

void check_ota_ack(std::string_view text) {
    // Our own text is always UTF-8 by the time it reaches a frame; other bytes are not JSON text.
    if (!is_valid_utf8(text)) return;
    OtaAck ack{Uuid{}, std::string(text), "error: " + std::string(text)};
    auto written = serialize(ClientFrame{ack});
    FUZZ_CHECK(written.has_value());
    auto document = nlohmann::json::parse(*written, nullptr, false);
    FUZZ_CHECK(!document.is_discarded());
    FUZZ_CHECK(document["type"] == "ota_ack");
    FUZZ_CHECK(document["status"] == ack.status);
    FUZZ_CHECK(document["error"] == *ack.error);
}

// Every 8 bytes of the input as a channel value: the shortest digits must read back as exactly
// the same number, and a value that is not finite is written as null.
void check_numbers(std::string_view input) {
    auto layout = std::make_shared<ChannelLayout>();
    Telemetry telemetry;
    for (std::size_t at = 0; at + 8 <= input.size() && layout->names.size() < 64; at += 8) {
        double value = 0;
        std::memcpy(&value, input.data() + at, sizeof value);
        layout->names.push_back("c" + std::to_string(layout->names.size() + 100));
        telemetry.values.push_back(value);
    }
    telemetry.layout = layout;
    auto written = serialize(ClientFrame{telemetry});
    FUZZ_CHECK(written.has_value());
    auto document = nlohmann::json::parse(*written, nullptr, false);
    FUZZ_CHECK(!document.is_discarded());
    const auto& channels = document["channels"];
    FUZZ_CHECK(channels.size() == telemetry.values.size());
    for (std::size_t i = 0; i < telemetry.values.size(); ++i) {
        double value = telemetry.values[i];
        const auto& read = channels[layout->names[i]];
        if (!std::isfinite(value)) {
            FUZZ_CHECK(read.is_null());
            continue;
        }
        FUZZ_CHECK(read.is_number_float());
        double back = read.get<double>();
        FUZZ_CHECK(std::bit_cast<std::uint64_t>(back) == std::bit_cast<std::uint64_t>(value));
        // The frame holds the same digits as the standalone formatter gives.
        FUZZ_CHECK(written->find(":" + format_number(value)) != std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check_server_frame(input);
    check_ota_ack(input);
    check_numbers(input);
    return 0;
}
