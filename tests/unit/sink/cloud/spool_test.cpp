#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "runtime/file.hpp"
#include "sink/cloud/spool.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarvane_embed::sink::cloud {
namespace {

namespace fs = std::filesystem;

std::string frame(int n) { return fmt::format(R"({{"type":"telemetry","ts":"2027-01-02T00:00:{:02}Z","n":{}}})", n % 60, n); }

class SpoolTest : public ::testing::Test {
protected:
    std::shared_ptr<Spool> open(std::uint64_t max_bytes = 64ull << 20) {
        Spool::Options options;
        options.dir = dir_.path() / "spool";
        options.max_bytes = max_bytes;
        auto spool = Spool::open(options);
        if (!spool) throw std::runtime_error(spool.error().full_text());
        return *spool;
    }
    // Takes every unsent frame, as the driver does, and says which.
    static std::vector<std::string> drain(Spool& spool, std::size_t at_most = SIZE_MAX) {
        std::vector<std::string> out;
        while (out.size() < at_most) {
            auto batch = spool.peek(std::min<std::size_t>(7, at_most - out.size()));
            if (batch.empty()) break;
            for (const auto& record : batch) {
                out.push_back(record.frame);
                spool.consumed(record);
            }
        }
        return out;
    }
    std::vector<fs::path> segments() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(dir_.path() / "spool")) {
            if (entry.path().extension() == ".spool") out.push_back(entry.path());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    testing::TempDir dir_;
};

TEST_F(SpoolTest, FramesComeOutInOrderOnceAndThePositionOutlivesTheProcess) {
    {
        auto spool = open();
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(spool->append(frame(i)));
        EXPECT_TRUE(spool->engaged());
        EXPECT_EQ(spool->unsent(), 20u);
        auto first = drain(*spool, 12);
        ASSERT_EQ(first.size(), 12u);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(first[i], frame(i));
        EXPECT_TRUE(spool->peek(1).front().frame == frame(12)) << "nothing handed out twice in a run";
        spool->save_position(true);
        auto more = drain(*spool, 3);  // sent, but the position is not saved: a crash comes
        ASSERT_EQ(more.size(), 3u);
    }
    auto again = open();
    EXPECT_EQ(again->unsent(), 8u) << "the three after the saved position come again";
    auto rest = drain(*again);
    ASSERT_EQ(rest.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rest[i], frame(12 + i));
    EXPECT_FALSE(again->engaged()) << "drained: new frames go to memory again";
}

TEST_F(SpoolTest, ATornTailIsCutAndDamagedRecordsAreSkippedAndCounted) {
    {
        auto spool = open();
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(spool->append(frame(i)));
        spool->sync(true);
    }
    auto segment = segments().back();
    auto size = fs::file_size(segment);
    {
        // A record cut short by a crash, and one byte of the fifth record's text changed.
        std::fstream file(segment, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(size));
        file.write("\x40\x00\x00\x00\x01\x02\x03\x04{\"type\"", 15);
        auto fifth = 4 * (8 + frame(0).size()) + 8 + 3;
        file.seekp(static_cast<std::streamoff>(fifth));
        file.put('X');
    }
    testing::LogCapture capture{"info"};
    auto spool = open();
    EXPECT_EQ(fs::file_size(segment), size) << "the torn record is cut off";
    EXPECT_EQ(spool->unsent(), 9u);
    EXPECT_EQ(spool->corrupt_skipped(), 1u);
    auto frames = drain(*spool);
    ASSERT_EQ(frames.size(), 9u);
    EXPECT_EQ(frames[3], frame(3));
    EXPECT_EQ(frames[4], frame(5));
    EXPECT_EQ(capture.matching({"cloud spool found frames to send", "frames=9", "corrupt_skipped=1"}).size(), 1u);
}

TEST_F(SpoolTest, OverItsSizeTheOldestSegmentGoesWithAWarning) {
    testing::LogCapture capture{"info"};
    auto spool = open(128u << 10);  // two segments of 64 KiB
    const std::string padding(900, 'p');
    int appended = 0;
    while (capture.count("cloud spool over its size limit") == 0 && appended < 1000) {
        ASSERT_TRUE(spool->append(frame(appended) + padding));
        ++appended;
    }
    ASSERT_EQ(capture.count("cloud spool over its size limit; oldest frames dropped"), 1u);
    auto warning = capture.matching({"WARN", "cloud spool over its size limit; oldest frames dropped", "frames=",
                                     "from=2027-01-02T00:00:00Z", "to=", "max_mib=0"});
    EXPECT_EQ(warning.size(), 1u);
    std::uint64_t total = 0;
    for (const auto& segment : segments()) total += fs::file_size(segment);
    EXPECT_LE(total, 128u << 10);
    auto frames = drain(*spool);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), frame(appended - 1) + padding) << "the newest are kept";
    EXPECT_LT(frames.size(), static_cast<std::size_t>(appended));
}

// Dropping a segment that is partly sent counts only its unsent frames, and what is left is all
// still handed out.
TEST_F(SpoolTest, ADroppedSegmentCountsOnlyItsUnsentFrames) {
    testing::LogCapture capture{"info"};
    auto spool = open(128u << 10);
    const std::string padding(900, 'p');
    int appended = 0, in_first = 0;
    while (segments().size() < 2) {
        ASSERT_TRUE(spool->append(frame(appended++) + padding));
        if (segments().size() == 1) in_first = appended;
    }
    ASSERT_EQ(drain(*spool, 10).size(), 10u);
    while (capture.count("cloud spool over its size limit") == 0) ASSERT_TRUE(spool->append(frame(appended++) + padding));
    EXPECT_EQ(capture.matching({"cloud spool over its size limit", fmt::format("frames={}", in_first - 10)}).size(), 1u)
        << capture.matching({"cloud spool over its size limit"}).at(0);
    auto rest = drain(*spool);
    EXPECT_EQ(rest.size(), static_cast<std::size_t>(appended - in_first));
    EXPECT_EQ(spool->unsent(), 0u);
    EXPECT_FALSE(spool->engaged());
}

TEST_F(SpoolTest, ADirectoryThatCannotHoldFilesIsAnErrorNamingIt) {
    dir_.write("plain-file", "x");
    Spool::Options options;
    options.dir = dir_.path() / "plain-file" / "spool";
    auto spool = Spool::open(options);
    ASSERT_FALSE(spool);
    EXPECT_EQ(spool.error().message(), "cloud spool directory " + options.dir.string());
    EXPECT_EQ(spool.error().causes().at(0), "Not a directory");
}

}  // namespace
}  // namespace tarvane_embed::sink::cloud
