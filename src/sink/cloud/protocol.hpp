#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/error.hpp"
#include "types/types.hpp"

namespace tarvane_embed::sink::cloud::protocol {

// The channel names of a telemetry frame, in ascending byte-wise order. Frames with the same set
// of channels share one layout, so a queue of frames does not hold a copy of every name per frame.
struct ChannelLayout {
    std::vector<std::string> names;
};

struct Telemetry {
    UtcTime ts{};
    std::shared_ptr<const ChannelLayout> layout;
    std::vector<double> values;  // one per layout name, in the same order
};

struct OtaAck {
    Uuid update_id;
    std::string status;
    std::optional<std::string> error;
};

using ClientFrame = std::variant<Telemetry, OtaAck>;

struct OtaCommand {
    Uuid update_id;
    Uuid firmware_version_id;
    std::string version;
    std::string file_url;
    std::string file_hash;
    std::optional<std::int32_t> file_size;
};

using ServerFrame = std::variant<OtaCommand>;

// Builds telemetry frames, reusing the previous frame's layout when the channel set is the same.
class TelemetryBuilder {
public:
    Telemetry build(const Sample& sample);

private:
    std::shared_ptr<const ChannelLayout> last_;
};

// The telemetry frame of one sample: ok readings with a value by name (a later reading of the
// same name replaces an earlier one), then the four GPS channels when a fix is present.
Telemetry telemetry_frame(const Sample& sample);

// Compact JSON text of a frame.
Result<std::string> serialize(const ClientFrame& frame);
// The same text written over `out`, whose capacity is kept for the next frame.
Result<void> serialize_into(std::string& out, const ClientFrame& frame);

// Parses the text of one server message.
Result<ServerFrame> parse_server_frame(std::string_view text);

// The WebSocket subprotocol of acknowledged delivery, version 1: frames carry an added last member
// `"id"`, and the server answers `{"type":"ack","id":N}` once every frame up to N is stored.
inline constexpr const char* ack_subprotocol = "tarvane.ack.v1";

// An acknowledgement's id; nothing inside the Result when the message is not an acknowledgement
// (it is then a server frame), an error when it is one with a missing or malformed id.
Result<std::optional<std::int64_t>> parse_ack(std::string_view text);

// `frame` (a JSON object's text) with the frame id added as its last member, into `out`.
void add_frame_id(std::string& out, std::string_view frame, std::int64_t id);

// RFC 3339 UTC text with 0, 3, 6 or 9 fraction digits.
std::string format_timestamp(UtcTime ts);

// A channel value: shortest round-trip digits, ".0" on whole numbers, exponents outside
// 1e-5 .. 1e15, null when not finite.
std::string format_number(double value);

}  // namespace tarvane_embed::sink::cloud::protocol
