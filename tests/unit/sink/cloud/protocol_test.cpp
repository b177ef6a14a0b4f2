#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sink/cloud/protocol.hpp"

namespace tarvane_embed::sink::cloud::protocol {
namespace {

using namespace std::chrono;

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

SensorReading ok(std::string name, double value) { return {std::move(name), 0, value, ReadingStatus::ok()}; }

std::string text_of(const Sample& sample) { return *serialize(ClientFrame{telemetry_frame(sample)}); }

TEST(Timestamp, FractionDigitsFollowThePrecision) {
    const std::pair<UtcTime, const char*> cases[] = {
        {at(2025, 3, 1, 12, 0, 5, 250'000'000), "2025-03-01T12:00:05.250Z"},
        {at(2025, 3, 1, 12, 0, 5, 0), "2025-03-01T12:00:05Z"},
        {at(2025, 3, 1, 12, 0, 5, 1'500'000), "2025-03-01T12:00:05.001500Z"},
        {at(2025, 3, 1, 12, 0, 5, 123), "2025-03-01T12:00:05.000000123Z"},
        {at(1999, 12, 31, 23, 59, 59, 999'999'999), "1999-12-31T23:59:59.999999999Z"},
        {at(2024, 2, 29, 0, 0, 0, 1'000), "2024-02-29T00:00:00.000001Z"},
    };
    for (const auto& [ts, text] : cases) EXPECT_EQ(format_timestamp(ts), text);
}

TEST(Number, ShortestDigitsWithTheWireRules) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {21.5, "21.5"},
        {-21.5, "-21.5"},
        {0.1, "0.1"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e20, "1.5e+20"},
        {0.00001, "0.00001"},
        {0.00001234, "0.00001234"},
        {0.000001, "1e-6"},
        {1.234e-6, "1.234e-6"},
        {123456789012345.6, "123456789012345.6"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_number(value), text) << value;
}

TEST(TelemetryFrame, ChannelsByNameOkReadingsOnlyGpsWhenFixed) {
    Sample sample;
    sample.ts = at(2025, 3, 1, 12, 0, 5, 250'000'000);
    sample.readings = {ok("soil.moisture", 512), ok("air.temp", 21.5),
                       {"air.rh", 2, std::nullopt, ReadingStatus::timeout()},
                       {"air.bad", 3, 1.0, ReadingStatus::decode_error("x")}};
    sample.gps = GpsFix{48.1173, 11.516666666666667, 545.4, 1};
    EXPECT_EQ(text_of(sample),
              R"({"type":"telemetry","ts":"2025-03-01T12:00:05.250Z","channels":{"air.temp":21.5,"gps.alt":545.4,)"
              R"("gps.lat":48.1173,"gps.lon":11.516666666666667,"gps.quality":1.0,"soil.moisture":512.0}})");

    Sample failed;
    failed.ts = at(2025, 1, 1, 0, 0, 0, 0);
    failed.readings = {{"a.b", 0, std::nullopt, ReadingStatus::serial_error("x")}};
    EXPECT_EQ(text_of(failed), R"({"type":"telemetry","ts":"2025-01-01T00:00:00Z","channels":{}})");

    Sample later_wins;
    later_wins.ts = failed.ts;
    later_wins.readings = {ok("a.b", 1), ok("gps.lat", 7), ok("a.b", 2), ok("B.c", std::nan(""))};
    later_wins.gps = GpsFix{1, 2, 3, 4};
    EXPECT_EQ(text_of(later_wins), R"({"type":"telemetry","ts":"2025-01-01T00:00:00Z","channels":{"B.c":null,)"
                                   R"("a.b":2.0,"gps.alt":3.0,"gps.lat":1.0,"gps.lon":2.0,"gps.quality":4.0}})");
}

TEST(TelemetryFrame, FramesWithTheSameChannelsShareOneLayout) {
    TelemetryBuilder builder;
    Sample a;
    a.readings = {ok("x.a", 1), ok("x.b", 2)};
    Sample b = a;
    b.readings[0].value = 5;
    Sample c;
    c.readings = {ok("x.a", 1)};
    auto fa = builder.build(a), fb = builder.build(b), fc = builder.build(c);
    EXPECT_EQ(fa.layout, fb.layout);
    EXPECT_NE(fb.layout, fc.layout);
    EXPECT_EQ(fb.values, (std::vector<double>{5, 2}));
}

TEST(OtaAck, MembersInOrderErrorOnlyWhenSet) {
    auto id = *Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
    EXPECT_EQ(*serialize(ClientFrame{OtaAck{id, "done", std::nullopt}}),
              R"({"type":"ota_ack","update_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":"done"})");
    EXPECT_EQ(*serialize(ClientFrame{OtaAck{id, "failed", "disk \"full\"\n"}}),
              R"({"type":"ota_ack","update_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":"failed","error":"disk \"full\"\n"})");
}

constexpr const char* command =
    R"({"type":"ota_command","update_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
    R"("firmware_version_id":"{00112233-4455-6677-8899-AABBCCDDEEFF}","version":"1.2.3",)"
    R"("file_url":"https://x/fw.bin","file_hash":"sha256:ab")";

TEST(ServerFrame, OtaCommandDecodes) {
    struct Case {
        std::string tail;
        std::optional<std::int32_t> size;
    };
    const Case cases[] = {
        {"}", std::nullopt},
        {R"(,"file_size":null})", std::nullopt},
        {R"(,"file_size":-5})", -5},
        {R"(,"file_size":2147483647})", 2147483647},
        {R"(,"file_size":-2147483648})", -2147483648},
        {R"(,"priority":{"a":[1,2,{"b":null}]},"file_size":7} )", 7},
    };
    for (const auto& c : cases) {
        auto frame = parse_server_frame(std::string(command) + c.tail);
        ASSERT_TRUE(frame) << c.tail << ": " << frame.error().full_text();
        const auto& ota = std::get<OtaCommand>(*frame);
        EXPECT_EQ(ota.update_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
        EXPECT_EQ(ota.firmware_version_id.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
        EXPECT_EQ(ota.version, "1.2.3");
        EXPECT_EQ(ota.file_url, "https://x/fw.bin");
        EXPECT_EQ(ota.file_hash, "sha256:ab");
        EXPECT_EQ(ota.file_size, c.size);
    }
}

TEST(ServerFrame, Rejections) {
    struct Case {
        std::string text;
        const char* mentions;
    };
    const Case cases[] = {
        {std::string(command) + R"(,"file_size":2147483648})", "file_size"},
        {std::string(command) + R"(,"file_size":1.5})", "file_size"},
        {std::string(command) + R"(,"file_size":1e3})", "file_size"},
        {std::string(command) + R"(,"file_size":"7"})", "file_size"},
        {std::string(command) + R"(,"update_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", "duplicate field `update_id`"},
        {R"({"type":"ota_command","update_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","firmware_version_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","version":"1","file_url":"u"})",
         "missing field `file_hash`"},
        {R"({"type":"telemetry","ts":"x","channels":{}})", "unknown variant `telemetry`, expected `ota_command`"},
        {R"({"update_id":"x"})", "missing field `type`"},
        {std::string(command) + "}{}", ""},
        {std::string(command) + "} x", ""},
        {"[1,2]", "object"},
        {"", ""},
        {"not json", ""},
        {R"({"type":"ota_command","update_id":"nope","firmware_version_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","version":"1","file_url":"u","file_hash":"h"})",
         "update_id"},
        {R"({"type":"ota_command","update_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","firmware_version_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","version":1,"file_url":"u","file_hash":"h"})",
         "version"},
    };
    for (const auto& c : cases) {
        auto frame = parse_server_frame(c.text);
        ASSERT_FALSE(frame) << c.text;
        EXPECT_NE(frame.error().full_text().find(c.mentions), std::string::npos) << frame.error().full_text();
    }
}

}  // namespace
}  // namespace tarvane_embed::sink::cloud::protocol
