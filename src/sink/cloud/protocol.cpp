/*
 * Translates between the sink's frames and the JSON text of its messages. On the way out, a sample
 * becomes a telemetry frame of sorted, unique channels, and serialize_into writes that frame or an
 * update acknowledgement by hand into a caller's buffer; add_frame_id can then splice an id into
 * the finished text. On the way in, parse_server_frame and parse_ack run the same SAX reader,
 * which collects the top-level members they care about, and check presence, type and range
 * afterwards. The builder keeps the last channel layout, so consecutive frames with the same names
 * share one list.
 */
#include "sink/cloud/protocol.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarvane_embed::sink::cloud::protocol {
namespace {

// Writes `text` as a quoted JSON string. Bytes from 0x80 up are copied unchanged, so the text must
// already be UTF-8.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    // Runs of characters that need no escape are copied in one piece.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the cast, a byte of 0x80 or more would be negative where char is signed and
        // would be taken for a control character.
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += fmt::format("\\u{:04x}", c);
        }
    }
    out.append(text.substr(run));
    out += '"';
}

}  // namespace

// Readings that are not ok or carry no value are left out rather than sent as null, so the set of
// channels can change from one sample to the next.
Telemetry TelemetryBuilder::build(const Sample& sample) {
    std::vector<std::pair<std::string_view, double>> channels;
    // The names are views into `sample` or string literals; they are copied only when a new layout
    // is made.
    channels.reserve(sample.readings.size() + 4);
    for (const auto& reading : sample.readings) {
        if (reading.status.code() == ReadingStatusCode::ok && reading.value) {
            channels.emplace_back(reading.name, *reading.value);
        }
    }
    // Quality 0 leaves out all four GPS channels. They are added after the readings, so a GPS
    // value replaces a reading of the same name.
    if (sample.gps && sample.gps->quality != 0) {
        channels.emplace_back("gps.lat", sample.gps->lat);
        channels.emplace_back("gps.lon", sample.gps->lon);
        channels.emplace_back("gps.alt", sample.gps->alt);
        channels.emplace_back("gps.quality", static_cast<double>(sample.gps->quality));
    }
    // Sorted by name; among equal names the last inserted wins.
    std::stable_sort(channels.begin(), channels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The sort is stable, so equal names stand together in insertion order and overwriting keeps
    // the last: a=1, b=2, a=3 sorts to a=1, a=3, b=2 and ends as a=3, b=2.
    std::vector<std::pair<std::string_view, double>> unique;
    unique.reserve(channels.size());
    for (const auto& channel : channels) {
        if (!unique.empty() && unique.back().first == channel.first) {
            unique.back().second = channel.second;
        } else {
            unique.push_back(channel);
        }
    }

    // Both lists are sorted and free of duplicates, so comparing them position by position is
    // enough to tell whether the channel set is the same.
    bool same_layout = last_ && last_->names.size() == unique.size() &&
                       std::equal(unique.begin(), unique.end(), last_->names.begin(),
                                  [](const auto& channel, const std::string& name) { return channel.first == name; });
    if (!same_layout) {
        // A new object is made instead of changing the old one, because frames built earlier may
        // still point to it.
        auto layout = std::make_shared<ChannelLayout>();
        layout->names.reserve(unique.size());
        for (const auto& channel : unique) layout->names.emplace_back(channel.first);
        last_ = std::move(layout);
    }
    Telemetry frame;
    frame.ts = sample.ts;
    // From here on values[i] belongs to layout->names[i]; both follow the order of `unique`.
    frame.layout = last_;
    frame.values.reserve(unique.size());
    for (const auto& channel : unique) frame.values.push_back(channel.second);
    return frame;
}

// The builder lives for this call only, so the frame gets a layout of its own; frames built in a
// row share one when a single builder is kept.
Telemetry telemetry_frame(const Sample& sample) { return TelemetryBuilder{}.build(sample); }

namespace {

void append_timestamp(std::string& out, UtcTime ts) {
    using namespace std::chrono;
    // floor rounds towards the past, so the time of day is never negative: one second before the
    // epoch gives 1969-12-31 and 23:59:59.
    auto day = floor<days>(ts);
    year_month_day date{day};
    hh_mm_ss<nanoseconds> time{ts - day};
    auto to = std::back_inserter(out);
    fmt::format_to(to, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                   time.minutes().count(), time.seconds().count());
    // The fraction takes 0, 3, 6 or 9 digits, the shortest of these that loses nothing:
    // 120,000,000 ns gives ".120", 1,500,000 ns ".001500" and 1,500 ns ".000001500".
    auto ns = time.subseconds().count();
    if (ns != 0) {
        if (ns % 1'000'000 == 0) {
            fmt::format_to(to, ".{:03}", ns / 1'000'000);
        } else if (ns % 1'000 == 0) {
            fmt::format_to(to, ".{:06}", ns / 1'000);
        } else {
            fmt::format_to(to, ".{:09}", ns);
        }
    }
    out += 'Z';
}

}  // namespace

std::string format_timestamp(UtcTime ts) {
    std::string out;
    append_timestamp(out, ts);
    return out;
}

namespace {

// Appends a channel value to `out` without building intermediate strings: this runs once per
// channel of every frame sent.
void append_number(std::string& out, double value) {
    // JSON has no notation for NaN or the infinities.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Zero is settled here, sign included: -0.0 compares equal to 0, so only signbit tells them
    // apart.
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits, in scientific form: "-d.ddde+XX".
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    // The longest result is a sign, 17 digits, up to 15 zeros, a point and ".0" or an exponent.
    char result[64];
    char* p = result;
    if (text.front() == '-') {
        *p++ = '-';
        text.remove_prefix(1);
    }
    // The text is split into bare digits and an exponent, from which the layout is rebuilt: 1234.5
    // arrives as "1.2345e+03" and leaves the digits 12345 (n = 5) and exponent 3.
    auto e = text.find('e');
    char digits[24];
    int n = 0;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits[n++] = c;
    }
    while (n > 1 && digits[n - 1] == '0') --n;
    int exponent = 0;
    // from_chars accepts a minus sign but no plus, so a '+' has to be stepped over.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    auto put = [&p](const char* from, int count) {
        for (int i = 0; i < count; ++i) *p++ = from[i];
    };
    auto zeros = [&p](int count) {
        for (int i = 0; i < count; ++i) *p++ = '0';
    };

    // Exponents from -5 to 15 are written in plain form, the rest in scientific form: 0.00001
    // stays as it is, while 0.000001 becomes "1e-6" and ten to the 16th "1e+16".
    if (exponent < -5 || exponent > 15) {
        *p++ = digits[0];
        if (n > 1) {
            *p++ = '.';
            put(digits + 1, n - 1);
        }
        *p++ = 'e';
        *p++ = exponent >= 0 ? '+' : '-';
        p = std::to_chars(p, result + sizeof result, std::abs(exponent)).ptr;
    } else if (exponent >= 0) {
        // The point falls inside the digits when there are more of them than the exponent + 1
        // places before it: 12345 with exponent 3 splits into 1234 and 5.
        if (n > exponent + 1) {
            put(digits, exponent + 1);
            *p++ = '.';
            put(digits + exponent + 1, n - exponent - 1);
        } else {
            // A whole number is filled up with zeros and still gets ".0": 1200 has the digits 12
            // and exponent 3, so two zeros follow and the result is "1200.0".
            put(digits, n);
            zeros(exponent + 1 - n);
            *p++ = '.';
            *p++ = '0';
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        // The digit before the point counts as one place, hence the - 1: 0.00123 has exponent -3
        // and takes two zeros before 123.
        zeros(-exponent - 1);
        put(digits, n);
    }
    out.append(result, p);
}

}  // namespace

std::string format_number(double value) {
    std::string out;
    append_number(out, value);
    return out;
}

// Replaces the content of `out`, so one buffer can serve many frames. The mismatch check comes
// before the first append, so `out` is empty after that error.
Result<void> serialize_into(std::string& out, const ClientFrame& frame) {
    out.clear();
    if (const auto* telemetry = std::get_if<Telemetry>(&frame)) {
        static const std::vector<std::string> no_names;
        // A frame without a layout counts as having no names; it passes only if it has no values
        // either, and is written with an empty channels object.
        const auto& names = telemetry->layout ? telemetry->layout->names : no_names;
        if (names.size() != telemetry->values.size()) return err("telemetry frame has mismatched channels");
        // An estimate that spares regrowth; longer names or numbers only make the string grow.
        out.reserve(48 + names.size() * 28);
        out += R"({"type":"telemetry","ts":")";
        append_timestamp(out, telemetry->ts);
        out += R"(","channels":{)";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) out += ',';
            append_json_string(out, names[i]);
            out += ':';
            append_number(out, telemetry->values[i]);
        }
        out += "}}";
        return {};
    }
    // Anything that is not telemetry is taken to be an OtaAck; std::get throws for another
    // alternative, so a new frame type needs its own branch above.
    const auto& ack = std::get<OtaAck>(frame);
    out += R"({"type":"ota_ack","update_id":")";
    out += ack.update_id.to_string();
    out += R"(","status":)";
    append_json_string(out, ack.status);
    // Without an error the member is left out, not written as null.
    if (ack.error) {
        out += R"(,"error":)";
        append_json_string(out, *ack.error);
    }
    out += '}';
    return {};
}

Result<std::string> serialize(const ClientFrame& frame) {
    std::string out;
    auto done = serialize_into(out, frame);
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

namespace {

// Walks the message with the SAX interface, so that a repeated member is seen (a DOM keeps only
// one of them). Only the top-level members are looked at; nested values are skipped.
class ServerFrameReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    // One member's value. `kind` says which of the other fields counts; for floating, null,
    // boolean and container the kind is all that is kept, enough to refuse or accept them.
    struct Value {
        enum class Kind { string, integer, unsigned_integer, floating, null, boolean, container } kind;
        std::string text;
        std::int64_t integer = 0;
        std::uint64_t unsigned_integer = 0;
    };

    std::map<std::string, Value> members;
    // Why the parse was stopped, for the caller's message; once set, the handlers return false.
    std::optional<std::string> failure;
    bool top_level_object = false;
    // Reading an acknowledgement: its `id` is looked at too.
    bool acknowledgement = false;

    bool null() override { return scalar({Value::Kind::null, {}}); }
    bool boolean(bool) override { return scalar({Value::Kind::boolean, {}}); }
    bool number_integer(number_integer_t v) override {
        Value value{Value::Kind::integer, {}};
        value.integer = v;
        return scalar(value);
    }
    // The parser reports integers without a minus sign here and those with one through
    // number_integer, so a plain 5 is of the unsigned kind.
    bool number_unsigned(number_unsigned_t v) override {
        Value value{Value::Kind::unsigned_integer, {}};
        value.unsigned_integer = v;
        return scalar(value);
    }
    bool number_float(number_float_t, const string_t&) override { return scalar({Value::Kind::floating, {}}); }
    bool string(string_t& v) override { return scalar({Value::Kind::string, v}); }
    bool binary(binary_t&) override { return scalar({Value::Kind::container, {}}); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) top_level_object = true;
        // Checked before the depth goes up: an object that is itself a member's value is noted as
        // a container, and its own members, now at depth 2, are ignored.
        if (depth_ == 1) record({Value::Kind::container, {}});
        ++depth_;
        return ok();
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 1) record({Value::Kind::container, {}});
        ++depth_;
        return ok();
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ == 1) {
            // The first value was recorded before this key arrived, so finding the name means a
            // repeat; returning false ends the parse. Repeats of names not watched pass unnoticed.
            if (members.count(k) != 0 && watched(k)) {
                failure = fmt::format("duplicate field `{}`", k);
                return false;
            }
            key_ = k;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        failure = e.what();
        return false;
    }

private:
    // Names whose values are stored and may not be repeated. `id` joins them only for
    // acknowledgements, so a command may carry any `id` without effect.
    bool watched(const std::string& k) const {
        static const std::set<std::string> names = {"type",     "update_id", "firmware_version_id", "version",
                                                    "file_url", "file_hash", "file_size"};
        return names.count(k) != 0 || (acknowledgement && k == "id");
    }
    bool ok() const { return !failure; }
    bool scalar(Value value) {
        if (depth_ == 1) record(std::move(value));
        return ok();
    }
    void record(Value value) {
        if (!watched(key_)) return;
        members[key_] = std::move(value);
    }

    // Open objects and arrays; 1 means directly inside the outermost one.
    int depth_ = 0;
    // The latest top-level name. Nested keys leave it alone.
    std::string key_;
};

// Absence and wrong type get different messages; null counts as a wrong type.
Result<std::string> text_member(const std::map<std::string, ServerFrameReader::Value>& members, const char* name) {
    auto it = members.find(name);
    if (it == members.end()) return err(fmt::format("missing field `{}`", name));
    if (it->second.kind != ServerFrameReader::Value::Kind::string) {
        return err(fmt::format("invalid type for `{}`: expected a string", name));
    }
    return it->second.text;
}

Result<Uuid> uuid_member(const std::map<std::string, ServerFrameReader::Value>& members, const char* name) {
    auto text = text_member(members, name);
    if (!text) return std::unexpected(text.error());
    auto uuid = Uuid::parse(*text);
    if (!uuid) return err(fmt::format("invalid value for `{}`: not a UUID", name));
    return *uuid;
}

}  // namespace

Result<ServerFrame> parse_server_frame(std::string_view text) {
    ServerFrameReader reader;
    bool parsed = false;
    try {
        // Text left over after the JSON value fails the parse too.
        parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    } catch (const std::exception& e) {
        return err(e.what());
    }
    if (!parsed) return err(reader.failure.value_or("invalid JSON"));
    if (!reader.top_level_object) return err("expected a JSON object");

    const auto& members = reader.members;
    auto type = members.find("type");
    if (type == members.end()) return err("missing field `type`");
    // The type is judged before the other fields, so an unknown message is reported as such and
    // not as one with fields missing.
    if (type->second.kind != ServerFrameReader::Value::Kind::string || type->second.text != "ota_command") {
        std::string shown = type->second.kind == ServerFrameReader::Value::Kind::string ? type->second.text : "<not a string>";
        return err(fmt::format("unknown variant `{}`, expected `ota_command`", shown));
    }

    OtaCommand command;
    // Fields are checked in a fixed order and the first bad one is the one reported.
    auto update_id = uuid_member(members, "update_id");
    if (!update_id) return std::unexpected(update_id.error());
    auto firmware = uuid_member(members, "firmware_version_id");
    if (!firmware) return std::unexpected(firmware.error());
    auto version = text_member(members, "version");
    if (!version) return std::unexpected(version.error());
    auto url = text_member(members, "file_url");
    if (!url) return std::unexpected(url.error());
    auto hash = text_member(members, "file_hash");
    if (!hash) return std::unexpected(hash.error());
    command.update_id = *update_id;
    command.firmware_version_id = *firmware;
    command.version = std::move(*version);
    command.file_url = std::move(*url);
    command.file_hash = std::move(*hash);

    // The only optional field: absent or null, it leaves file_size as the command was created.
    if (auto size = members.find("file_size"); size != members.end()) {
        using Kind = ServerFrameReader::Value::Kind;
        const auto& value = size->second;
        // Negative sizes within 32 bits are accepted by this branch, non-negative ones up to
        // 2147483647 by the next. A fraction such as 1.0 or a quoted number is an error.
        if (value.kind == Kind::integer && value.integer >= std::numeric_limits<std::int32_t>::min() &&
            value.integer <= std::numeric_limits<std::int32_t>::max()) {
            command.file_size = static_cast<std::int32_t>(value.integer);
        } else if (value.kind == Kind::unsigned_integer &&
                   value.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            command.file_size = static_cast<std::int32_t>(value.unsigned_integer);
        } else if (value.kind != Kind::null) {
            return err("invalid value for `file_size`: expected a 32-bit signed integer or null");
        }
    }
    return ServerFrame{std::move(command)};
}

// Has three outcomes: the id of an acknowledgement, an empty optional for text that is no readable
// acknowledgement, and an error for one whose id is missing or unusable.
Result<std::optional<std::int64_t>> parse_ack(std::string_view text) {
    ServerFrameReader reader;
    // Must be set before the parse, since the reader decides on each member as it passes.
    reader.acknowledgement = true;
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    } catch (const std::exception& e) {
        return err(e.what());
    }
    // A repeated `type` or `id` stops the parse as well and so ends here, without an error.
    if (!parsed || !reader.top_level_object) return std::optional<std::int64_t>{};
    const auto& members = reader.members;
    auto type = members.find("type");
    if (type == members.end() || type->second.kind != ServerFrameReader::Value::Kind::string || type->second.text != "ack") {
        return std::optional<std::int64_t>{};
    }
    using Kind = ServerFrameReader::Value::Kind;
    auto id = members.find("id");
    if (id == members.end()) return err("missing field `id`");
    if (id->second.kind == Kind::integer && id->second.integer > 0) return std::optional<std::int64_t>(id->second.integer);
    // The upper bound is tested before the cast, so the id keeps its value as a signed number; 0
    // is refused.
    if (id->second.kind == Kind::unsigned_integer &&
        id->second.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
        id->second.unsigned_integer > 0) {
        return std::optional<std::int64_t>(static_cast<std::int64_t>(id->second.unsigned_integer));
    }
    return err("invalid value for `id`: expected a positive integer");
}

// Puts the id in as the last member: {"type":"ota_ack"} with 7 becomes {"type":"ota_ack","id":7}.
// The comma is always written, so the object must already have a member, as those from
// serialize_into do. `frame` must not point into `out`, which is cleared first.
void add_frame_id(std::string& out, std::string_view frame, std::int64_t id) {
    out.clear();
    // Text that does not end in '}' is copied as it is, without an id; the empty test has to come
    // first, since back() needs a character.
    if (frame.empty() || frame.back() != '}') {
        out.append(frame);
        return;
    }
    out.append(frame.substr(0, frame.size() - 1));
    out += R"(,"id":)";
    fmt::format_to(std::back_inserter(out), "{}", id);
    out += '}';
}

}  // namespace tarvane_embed::sink::cloud::protocol
