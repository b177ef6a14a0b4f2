#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "gps/reader.hpp"
#include "support/gps_pty.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"

namespace tarvane_embed::gps {
namespace {

using namespace std::chrono_literals;

constexpr const char* reference_line = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";

// A GGA sentence without a checksum whose fix is (lat, 10 E, alt, quality 2).
std::string gga(const char* lat, const char* alt) {
    return std::string("$GPGGA,120000,") + lat + ",N,01000.000,E,2,08,0.9," + alt + ",M,46.9,M,,\r\n";
}

// Opens a port twice before the test may assume a reopen.
constexpr auto reopen_limit = 20s;

class GpsReaderTest : public ::testing::Test {
protected:
    // The waits between opens are shortened; what happens between them is the same.
    static GpsOptions quick() {
        GpsOptions options;
        options.retry_delay = 200ms;
        return options;
    }

    GpsReader start(std::uint32_t baud = 9600, GpsOptions options = quick()) {
        return GpsReader::start(pty_.path().string(), baud, runtime_.executor(), runtime_.pool(), options);
    }

    // Waits until the reader's cell holds a fix that satisfies `pred`.
    template <class Pred>
    std::optional<GpsFix> wait_fix(const GpsReader& reader, Pred pred, std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // The cell has no change notification; the reader's DEBUG line tells when to look.
            if (auto fix = reader.latest_fix(); fix && pred(*fix)) return fix;
            capture_.wait_for("gps fix", 100ms, capture_.count("gps fix") + 1);
        }
        return std::nullopt;
    }

    testing::LogCapture capture_{"debug"};
    testing::TempDir dir_;
    testing::GpsPty pty_{dir_ / "ttyGPS"};
    testing::TestRuntime runtime_;
};

bool is_reference(const GpsFix& fix) {
    return std::abs(fix.lat - 48.1173) < 1e-9 && std::abs(fix.lon - (11 + 31.0 / 60)) < 1e-9 && fix.alt == 545.4 &&
           fix.quality == 1;
}

TEST_F(GpsReaderTest, FixesAreKeptThroughAnUnpluggedReceiverAndTheReopen) {
    auto reader = start();
    EXPECT_EQ(capture_.matching({"INFO", "tarvane_embed::gps", "starting gps reader",
                                 "port=" + pty_.path().string(), "baud=9600"}).size(), 1u);
    ASSERT_TRUE(capture_.wait_for("gps serial port opened"));
    EXPECT_FALSE(reader.latest_fix());

    auto settings = pty_.line_settings();
    EXPECT_EQ(cfgetispeed(&settings), B9600);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);

    // Other sentences and a report without a fix leave the cell alone; the GGA fills it.
    pty_.send("$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n$GPGGA,123518,,,,,0,00,,,M,,M,,*6A\r\n");
    pty_.send(reference_line);
    ASSERT_TRUE(wait_fix(reader, is_reference));
    EXPECT_EQ(capture_.matching({"DEBUG", "gps fix", "lat=48.1173", "alt=545.4", "quality=1"}).size(), 1u);
    EXPECT_EQ(capture_.count("gps fix"), 1u);

    pty_.unplug();
    ASSERT_TRUE(capture_.wait_for("gps serial EOF"));
    EXPECT_EQ(capture_.matching({"WARN", "tarvane_embed::gps", "gps serial EOF"}).size(), 1u);
    // Unplugged, the reopen fails after the 5 s wait, and again 5 s later; the fix stays.
    ASSERT_TRUE(capture_.wait_for("gps serial open failed, retrying in 5s", reopen_limit));
    EXPECT_EQ(capture_.matching({"WARN", "gps serial open failed, retrying in 5s",
                                 "error=\"failed to open gps serial port: No such file or directory\""}).size(), 1u);
    auto kept = reader.latest_fix();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(is_reference(*kept));

    pty_.replug();
    ASSERT_TRUE(capture_.wait_for("gps serial port opened", reopen_limit, 2));
    pty_.send(gga("5130.000", "12.0"));
    auto moved = wait_fix(reader, [](const GpsFix& f) { return f.alt == 12.0; });
    ASSERT_TRUE(moved);
    EXPECT_DOUBLE_EQ(moved->lat, 51.5);
    EXPECT_DOUBLE_EQ(moved->lon, 10.0);
    EXPECT_EQ(moved->quality, 2);
}

TEST_F(GpsReaderTest, LineThatIsNotUtf8IsAReadErrorAndThePortIsReopened) {
    auto reader = start();
    ASSERT_TRUE(capture_.wait_for("gps serial port opened"));
    pty_.send(gga("4000.000", "1.0"));
    ASSERT_TRUE(wait_fix(reader, [](const GpsFix& f) { return f.alt == 1.0; }));

    pty_.send("$GPGGA,12\xff\xfe,4100.000,N,01000.000,E,2,08,0.9,2.0,M,46.9,M,,\r\n");
    ASSERT_TRUE(capture_.wait_for("gps serial read error"));
    EXPECT_EQ(capture_.matching({"WARN", "tarvane_embed::gps", "gps serial read error",
                                 "error=\"line is not valid UTF-8\""}).size(), 1u);
    EXPECT_EQ(reader.latest_fix()->alt, 1.0);
    // The port stays open through the wait, then is closed before the next open.
    EXPECT_EQ(pty_.closes(), 0u);

    ASSERT_TRUE(capture_.wait_for("gps serial port opened", reopen_limit, 2));
    pty_.send(gga("4200.000", "3.0"));
    ASSERT_TRUE(wait_fix(reader, [](const GpsFix& f) { return f.alt == 3.0; }));
    EXPECT_EQ(pty_.opens(), 2u);
    EXPECT_EQ(pty_.closes(), 1u);
    EXPECT_EQ(capture_.count("gps serial EOF"), 0u);
}

TEST_F(GpsReaderTest, OverlongLineIsDroppedWithOneWarningAndReadingResumesAtTheNextLineFeed) {
    auto reader = start();
    ASSERT_TRUE(capture_.wait_for("gps serial port opened"));

    // 40 KiB without a line feed, ending in a well-formed sentence: all of it is one line.
    pty_.send(std::string(40 * 1024, 'x') + gga("4300.000", "111.0"));
    // A line of exactly 8 KiB, line feed included, is still taken.
    auto fitting = gga("4400.000", "222.0");
    pty_.send(std::string(max_line_bytes - fitting.size(), ' ') + fitting);
    ASSERT_TRUE(wait_fix(reader, [](const GpsFix& f) { return f.alt == 222.0; }));
    // One byte more is dropped; the line after it is read as usual.
    auto too_long = gga("4500.000", "333.0");
    pty_.send(std::string(max_line_bytes + 1 - too_long.size(), ' ') + too_long);
    pty_.send(gga("4600.000", "444.0"));
    ASSERT_TRUE(wait_fix(reader, [](const GpsFix& f) { return f.alt == 444.0; }));

    EXPECT_EQ(capture_.matching({"WARN", "tarvane_embed::gps", "gps serial line too long, discarding until next line feed",
                                 "max_bytes=8192"}).size(), 2u);
    EXPECT_EQ(capture_.count("alt=111"), 0u);
    EXPECT_EQ(capture_.count("alt=333"), 0u);
    // The port was never given up.
    EXPECT_EQ(capture_.count("gps serial read error"), 0u);
    EXPECT_EQ(capture_.count("gps serial port opened"), 1u);
}

TEST_F(GpsReaderTest, OpenThatMissesItsLimitIsClosedWhenItCompletes) {
    // Both blocking threads are busy, so the open cannot even start within its limit. The next
    // open comes long after the test has let the first one go.
    std::promise<void> gate;
    std::shared_future<void> released = gate.get_future().share();
    for (int i = 0; i < 2; ++i) asio::post(runtime_.pool(), [released] { released.wait(); });
    GpsOptions options;
    options.open_limit = 300ms;
    options.retry_delay = 2s;
    auto reader = start(9600, options);
    ASSERT_TRUE(capture_.wait_for("gps serial open failed, retrying in 5s"));
    EXPECT_EQ(capture_.matching({"WARN", "error=\"gps serial open timed out: deadline has elapsed\""}).size(), 1u);
    EXPECT_EQ(pty_.opens(), 0u);

    // The late open goes ahead, and the port it opened is closed again at once.
    gate.set_value();
    ASSERT_TRUE(pty_.wait_closes(1, 5s));
    EXPECT_EQ(pty_.opens(), 1u);
    EXPECT_EQ(capture_.count("gps serial port opened"), 0u);

    ASSERT_TRUE(capture_.wait_for("gps serial port opened", reopen_limit));
    pty_.send(reference_line);
    ASSERT_TRUE(wait_fix(reader, is_reference));
    EXPECT_EQ(pty_.opens(), 2u);
    EXPECT_EQ(pty_.closes(), 1u);
}

TEST_F(GpsReaderTest, AbsentPortIsRetriedUntilItAppears) {
    pty_.unplug();
    auto reader = start();
    ASSERT_TRUE(capture_.wait_for("gps serial open failed, retrying in 5s"));
    EXPECT_EQ(capture_.matching({"WARN", "error=\"failed to open gps serial port: No such file or directory\""}).size(), 1u);
    pty_.replug();
    ASSERT_TRUE(capture_.wait_for("gps serial port opened", reopen_limit));
    pty_.send(reference_line);
    ASSERT_TRUE(wait_fix(reader, is_reference));
}

}  // namespace
}  // namespace tarvane_embed::gps
