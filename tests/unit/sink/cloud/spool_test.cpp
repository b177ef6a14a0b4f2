#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runtime/file.hpp"
#include "sink/cloud/spool.hpp"
#include "support/fault_vfs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarvane_embed::sink::cloud {
namespace {

namespace fs = std::filesystem;
using testing::FaultVfs;

std::string frame(int n) { return fmt::format(R"({{"type":"telemetry","ts":"2027-01-02T00:00:{:02}Z","n":{}}})", n % 60, n); }

int number_of(const std::string& text) {
    auto at = text.find("\"n\":");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 4);
}

// Runs `sql` on the spool's file with a connection of the test's own (the spool closed).
void poke(const fs::path& db, const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    char* message = nullptr;
    int code = sqlite3_exec(raw, sql, nullptr, nullptr, &message);
    std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    sqlite3_close(raw);
    ASSERT_EQ(code, SQLITE_OK) << text;
}

class SpoolTest : public ::testing::Test {
protected:
    void TearDown() override { FaultVfs::reset(); }

    Spool::Options options(std::uint64_t max_bytes = 64ull << 20) const {
        Spool::Options out;
        out.dir = dir_.path() / "spool";
        out.max_bytes = max_bytes;
        return out;
    }
    std::shared_ptr<Spool> open(Spool::Options with) {
        auto spool = Spool::open(with);
        if (!spool) throw std::runtime_error(spool.error().full_text());
        return *spool;
    }
    std::shared_ptr<Spool> open(std::uint64_t max_bytes = 64ull << 20) { return open(options(max_bytes)); }
    fs::path db() const { return dir_.path() / "spool" / "spool.sqlite3"; }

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
    static std::vector<int> numbers(const std::vector<std::string>& frames) {
        std::vector<int> out;
        for (const auto& text : frames) out.push_back(number_of(text));
        return out;
    }
    static std::vector<int> range(int from, int to) {
        std::vector<int> out;
        for (int i = from; i < to; ++i) out.push_back(i);
        return out;
    }
    testing::TempDir dir_;
};

TEST_F(SpoolTest, FramesComeOutInOrderOnceAndWhatWentIsDeletedByTheNextCommit) {
    {
        auto spool = open();
        for (int i = 0; i < 20; ++i) spool->append(frame(i));
        EXPECT_TRUE(spool->engaged());
        EXPECT_EQ(spool->unsent(), 20u);
        EXPECT_EQ(numbers(drain(*spool, 2)), range(0, 2)) << "frames are sent from memory before any commit";
        ASSERT_TRUE(spool->commit());
        EXPECT_EQ(numbers(drain(*spool, 10)), range(2, 12));
        EXPECT_TRUE(spool->peek(1).front().frame == frame(12)) << "nothing handed out twice in a run";
        ASSERT_TRUE(spool->commit());
        EXPECT_EQ(drain(*spool, 3).size(), 3u);  // sent, but no commit follows: a crash comes
    }
    auto again = open();
    EXPECT_EQ(again->unsent(), 8u) << "the three sent after the last commit come again";
    EXPECT_EQ(numbers(drain(*again)), range(12, 20));
    EXPECT_FALSE(again->engaged()) << "drained: new frames go to memory again";
    ASSERT_TRUE(again->commit());
    again.reset();
    EXPECT_EQ(open()->unsent(), 0u) << "a commit after the drain deletes what went";
}

// Frames in flight (sent, not yet acknowledged) are not handed out again by a peek after them,
// and come again, in order, from a peek after what was consumed: a connection that ended.
TEST_F(SpoolTest, InFlightFramesComeAgainOnlyWhenAskedFromWhatWasConsumed) {
    auto spool = open();
    for (int i = 0; i < 10; ++i) spool->append(frame(i));
    auto first = spool->peek(4);
    ASSERT_EQ(first.size(), 4u);
    auto second = spool->peek(4, first.back().id);
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(number_of(second.front().frame), 4) << "after what is in flight";
    ASSERT_TRUE(spool->commit()) << "a commit meanwhile keeps what is in flight";
    spool->consumed(first[0]);
    spool->consumed(first[1]);  // acknowledged up to 1
    EXPECT_EQ(spool->unsent(), 8u);
    // The connection ends: what was not acknowledged comes again, oldest first.
    std::vector<int> resent;
    for (const auto& record : spool->peek(100)) resent.push_back(number_of(record.frame));
    EXPECT_EQ(resent, range(2, 10));
}

// Lasting ids never come again: not after a drained spool, not after its file was lost, and not
// beyond what the file has reserved.
TEST_F(SpoolTest, LastingIdsNeverComeAgain) {
    auto with = options();
    with.lasting_ids = true;
    std::int64_t last = 0;
    {
        auto spool = open(with);
        for (int i = 0; i < 3; ++i) spool->append(frame(i));
        auto batch = spool->peek(10);
        ASSERT_EQ(batch.size(), 3u);
        auto now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
        EXPECT_GE(batch.front().id, now.count() - 60'000'000) << "at least the clock's microseconds";
        for (const auto& record : batch) spool->consumed(record);
        last = batch.back().id;
        ASSERT_TRUE(spool->commit());
    }
    {
        auto spool = open(with);
        EXPECT_EQ(spool->unsent(), 0u);
        spool->append(frame(3));
        auto batch = spool->peek(1);
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_GT(batch.front().id, last) << "a drained file still knows its ids";
    }
    // The reservation alone carries them when the clock is far behind them.
    poke(db(), "UPDATE meta SET value = 9000000000000000 WHERE key = 'reserved_upto'");
    {
        auto spool = open(with);
        spool->append(frame(4));
        auto batch = spool->peek(1);
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_GE(batch.front().id, 9000000000000000) << "the reservation is a floor";
    }
    // Without the file, the clock alone keeps them rising (past those it gave before; the
    // reservation may have run a little ahead of it).
    fs::remove_all(dir_.path() / "spool");
    with.lasting_ids = true;
    auto spool = open(with);
    spool->append(frame(5));
    ASSERT_EQ(spool->peek(1).size(), 1u);
    EXPECT_GT(spool->peek(1).front().id, last);
}

TEST_F(SpoolTest, DamagedRowsAreSkippedCountedAndNeverSent) {
    {
        auto spool = open();
        for (int i = 0; i < 10; ++i) spool->append(frame(i));
        ASSERT_TRUE(spool->commit());
    }
    // One changed byte in the head row and one in the middle: their CRCs no longer match.
    poke(db(), "UPDATE frames SET frame = replace(frame, 'telemetry', 'telemetrX') WHERE id IN (1, 6)");
    testing::LogCapture capture{"info"};
    auto spool = open();
    EXPECT_EQ(spool->unsent(), 10u);
    EXPECT_EQ(numbers(drain(*spool)), (std::vector<int>{1, 2, 3, 4, 6, 7, 8, 9}))
        << "the rows after a damaged one are all still sent";
    EXPECT_EQ(spool->corrupt_skipped(), 2u);
    EXPECT_EQ(spool->unsent(), 0u) << "a damaged row is not counted as waiting for ever";
    EXPECT_FALSE(spool->engaged());
    EXPECT_EQ(capture.matching({"WARN", "cloud spool: damaged frames skipped", "frames=1"}).size(), 2u);
}

// Damaged rows anywhere in a long spool, with frames also waiting in memory: every good frame is
// sent once and in order, and the count ends at zero (a batch cut short by a damaged row, or full
// of them, must not let the frames in memory jump ahead of the rows after it).
TEST_F(SpoolTest, DamagedRowsAnywhereLoseNothingAfterThem) {
    struct Case {
        const char* name;
        std::vector<int> damaged;  // row ids (1-based: the frame number plus one)
    };
    const Case cases[] = {
        {"the head of the first batch", {1}},
        {"the head of a later batch", {300}},
        {"two in a row across a batch boundary", {256, 257}},
        {"a whole batch's worth", {}},
        {"the last row", {600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path() / "spool");
        std::vector<int> damaged = c.damaged;
        if (damaged.empty()) {
            for (int id = 10; id < 10 + 7 * 3; ++id) damaged.push_back(id);  // three of drain()'s batches
        }
        {
            auto spool = open();
            for (int i = 0; i < 600; ++i) spool->append(frame(i));
            ASSERT_TRUE(spool->commit());
        }
        std::string ids;
        for (int id : damaged) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        poke(db(), ("UPDATE frames SET crc = crc + 1 WHERE id IN (" + ids + ")").c_str());
        auto spool = open();
        for (int i = 600; i < 610; ++i) spool->append(frame(i));
        std::vector<int> due;
        for (int i = 0; i < 610; ++i) {
            if (std::find(damaged.begin(), damaged.end(), i + 1) == damaged.end()) due.push_back(i);
        }
        EXPECT_EQ(numbers(drain(*spool)), due);
        EXPECT_EQ(spool->unsent(), 0u);
        EXPECT_FALSE(spool->engaged());
        EXPECT_EQ(spool->corrupt_skipped(), damaged.size());
    }
}

// The size limit drops rows while the driver holds a batch of them: the count stays exact whether
// the driver then sends its batch or gives up on it part way.
TEST_F(SpoolTest, TheSizeLimitAndABatchInFlightKeepTheCountExact) {
    for (bool sends : {true, false}) {
        SCOPED_TRACE(sends ? "the batch is sent" : "the send fails after two");
        fs::remove_all(dir_.path() / "spool");
        testing::LogCapture capture{"info"};
        auto spool = open(1u << 20);
        const std::string padding(900, 'p');
        int appended = 0;
        for (; appended < 700; ++appended) spool->append(frame(appended) + padding);
        ASSERT_TRUE(spool->commit());
        auto held = spool->peek(256);
        ASSERT_EQ(held.size(), 256u);
        for (; appended < 1400; ++appended) spool->append(frame(appended) + padding);
        ASSERT_TRUE(spool->commit());
        ASSERT_GE(capture.count("cloud spool over its size limit; oldest frames dropped"), 1u);
        std::size_t sent = 0;
        for (const auto& record : held) {
            spool->consumed(record);
            if (!sends && ++sent == 2) break;
            if (sends) ++sent;
        }
        auto rest = numbers(drain(*spool));
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(rest.back(), appended - 1);
        EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
        EXPECT_EQ(spool->unsent(), 0u) << "nothing counted that is not there";
        EXPECT_FALSE(spool->engaged());
    }
}

// What a power cut, a failing card or a stray write leaves: the file is moved aside, what still
// reads back is kept, and a fresh spool starts.
TEST_F(SpoolTest, ADamagedDatabaseIsMovedAsideAndAFreshOneStarts) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path&);
        bool salvages;
    };
    const Case cases[] = {
        {"not a database at all",
         [](const fs::path& file) {
             std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
             out.write("this is not a database file, only text", 39);
         },
         false},
        {"a zero-filled tail",
         [](const fs::path& file) {
             auto size = fs::file_size(file);
             std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
             out.seekp(static_cast<std::streamoff>(size / 2));
             std::string zeros(size - size / 2, '\0');
             out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
         },
         true},
        {"a damaged page header in the middle",
         [](const fs::path& file) {
             std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
             out.seekp(4096 * 14);  // the type of a leaf page of the table
             out.put('\x42');
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path() / "spool");
        {
            auto spool = open();
            for (int i = 0; i < 200; ++i) spool->append(frame(i) + std::string(400, 'p'));
            ASSERT_TRUE(spool->commit());
        }
        c.damage(db());
        testing::LogCapture capture{"info"};
        auto spool = open();
        auto error = capture.matching({"ERROR", "cloud spool damaged; moved aside and a fresh spool started",
                                       "path=" + db().string(), "moved_to=" + db().string() + ".damaged-"});
        ASSERT_EQ(error.size(), 1u) << fmt::format("{}", fmt::join(capture.lines(), "\n"));
        auto moved = error[0].substr(error[0].find("moved_to=") + 9);
        moved = moved.substr(0, moved.find(' '));
        EXPECT_TRUE(fs::exists(moved)) << moved;
        auto salvaged = numbers(drain(*spool));
        if (c.salvages) {
            EXPECT_FALSE(salvaged.empty()) << "rows that still read back are kept";
        }
        EXPECT_TRUE(std::is_sorted(salvaged.begin(), salvaged.end()));
        spool->append(frame(500));
        ASSERT_TRUE(spool->commit());
        spool.reset();
        testing::LogCapture after{"info"};
        auto fresh = open();
        EXPECT_EQ(after.count("ERROR"), 0u) << "the fresh spool is sound";
        auto kept = numbers(drain(*fresh));
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.back(), 500);
    }
}

// A full disk, an I/O error, a torn write, a failing sync: the frames of a failed commit wait in
// memory (still sent in order from there), one WARN says so, and the next commit that works
// writes them: nothing lost, nothing twice.
TEST_F(SpoolTest, AFailingDiskKeepsFramesInMemoryAndLosesNothing) {
    struct Case {
        const char* name;
        void (*arm)();
    };
    const Case cases[] = {
        {"full", [] { FaultVfs::fail_writes(FaultVfs::Shape::full); }},
        {"I/O error", [] { FaultVfs::fail_writes(FaultVfs::Shape::eio); }},
        {"torn write", [] { FaultVfs::fail_writes(FaultVfs::Shape::torn); }},
        {"failing sync", [] { FaultVfs::fail_syncs(); }},
        {"the second write of a commit", [] { FaultVfs::fail_writes(FaultVfs::Shape::full, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path() / "spool");
        testing::LogCapture capture{"info"};
        {
            auto with = options();
            with.vfs = FaultVfs::name();
            auto spool = open(with);
            for (int i = 0; i < 10; ++i) spool->append(frame(i));
            ASSERT_TRUE(spool->commit());
            c.arm();
            for (int i = 10; i < 30; ++i) spool->append(frame(i) + std::string(3000, 'p'));
            EXPECT_FALSE(spool->commit());
            EXPECT_FALSE(spool->commit());
            EXPECT_EQ(capture.matching({"WARN", "cloud spool cannot be written; frames wait in memory"}).size(), 1u);
            EXPECT_EQ(numbers(drain(*spool, 5)), range(0, 5)) << "sending goes on meanwhile";
            EXPECT_EQ(spool->unsent(), 25u);
            FaultVfs::reset();
            ASSERT_TRUE(spool->commit());
            EXPECT_EQ(capture.count("cloud spool writable again"), 1u);
        }
        auto again = open();
        EXPECT_EQ(capture.count("ERROR"), 0u) << fmt::format("{}", fmt::join(capture.lines(), "\n"));
        EXPECT_EQ(numbers(drain(*again)), range(5, 30));
    }
}

TEST_F(SpoolTest, OverItsSizeTheOldestGoWithAWarningAndTheFilesStayWithin) {
    testing::LogCapture capture{"info"};
    auto spool = open(1u << 20);
    const std::string padding(900, 'p');
    int appended = 0;
    for (; appended < 3000; ++appended) {
        spool->append(frame(appended) + padding);
        if (appended % 50 == 49) {
            ASSERT_TRUE(spool->commit());
        }
    }
    ASSERT_TRUE(spool->commit());
    auto warning = capture.matching({"WARN", "cloud spool over its size limit; oldest frames dropped", "frames=",
                                     "from=2027-01-02T00:00:00Z", "to=", "max_mib=1"});
    EXPECT_GE(warning.size(), 1u);
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "spool")) total += entry.file_size();
    EXPECT_LE(total, 1u << 20) << "the database and its WAL";
    auto unsent = spool->unsent();
    auto frames = numbers(drain(*spool));
    EXPECT_EQ(frames.size(), unsent);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), appended - 1) << "the newest are kept";
    EXPECT_EQ(frames, range(frames.front(), appended)) << "what is kept has no holes";
    ASSERT_TRUE(spool->commit());
    total = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "spool")) total += entry.file_size();
    EXPECT_LT(total, 256u << 10) << "a drained spool gives its space back";
}

TEST_F(SpoolTest, PlantedLinksAreRemovedNeverFollowed) {
    const auto victim = dir_.write("client.key", "the key");
    fs::create_directories(dir_.path() / "spool");
    ::chmod((dir_.path() / "spool").c_str(), 0700);
    for (const char* name : {"spool.sqlite3", "spool.sqlite3-wal", "spool.sqlite3-journal"}) {
        fs::create_symlink(victim, dir_.path() / "spool" / name);
    }
    testing::LogCapture capture{"info"};
    {
        auto spool = open();
        spool->append(frame(1));
        ASSERT_TRUE(spool->commit());
    }
    EXPECT_EQ(*read_file(victim), "the key");
    EXPECT_FALSE(fs::is_symlink(db()));
    EXPECT_EQ(capture.count("cloud spool: removed what is not a regular file"), 3u);
    EXPECT_EQ(numbers(drain(*open())), std::vector<int>{1});
}

TEST_F(SpoolTest, TheDirectoryMustBeTheAgentsOwn) {
    {
        auto spool = open();  // missing: made, for this user only
        struct stat status {};
        ASSERT_EQ(::stat((dir_.path() / "spool").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
    struct Case {
        const char* name;
        std::function<fs::path()> make;
        std::string cause;
    };
    std::vector<Case> cases = {
        {"writable by its group",
         [&] {
             auto path = dir_.path() / "shared";
             fs::create_directories(path);
             ::chmod(path.c_str(), 0770);
             return path;
         },
         "writable by group or others (mode 0770)"},
        {"a file", [&] { return dir_.write("plain-file", "x"); }, "not a directory"},
        {"under a file", [&] { return dir_.write("plain", "x") / "spool"; }, "Not a directory"},
    };
    if (::geteuid() == 0) {
        cases.push_back({"owned by another user",
                         [&] {
                             auto path = dir_.path() / "theirs";
                             fs::create_directories(path);
                             if (::chown(path.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
                             return path;
                         },
                         "owned by uid 65534, not by this user (uid 0)"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Spool::Options with;
        with.dir = c.make();
        auto spool = Spool::open(with);
        ASSERT_FALSE(spool);
        EXPECT_EQ(spool.error().message(), "cloud spool directory " + with.dir.string());
        EXPECT_EQ(spool.error().causes().at(0), c.cause);
    }
}

// Another connection holding the write lock for a moment (an operator's shell, the spool of a sink
// that is being closed) delays the open rather than failing it.
TEST_F(SpoolTest, AnotherConnectionsLockIsWaitedFor) {
    {
        auto spool = open();
        spool->append(frame(1));
        ASSERT_TRUE(spool->commit());
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the lock held this long
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    auto opened = Spool::open(options());
    release.join();
    sqlite3_close(other);
    ASSERT_TRUE(opened) << opened.error().full_text();
    EXPECT_EQ(numbers(drain(**opened)), std::vector<int>{1});
}

// A cleanup script removes the spool's files (or the directory) while the agent runs: the next
// commit notices, keeps every frame the old file still held, and starts a fresh file.
TEST_F(SpoolTest, AFileRemovedUnderTheSpoolIsNoticedAndNothingIsLost) {
    for (bool whole_dir : {false, true}) {
        SCOPED_TRACE(whole_dir ? "the directory" : "the files");
        fs::remove_all(dir_.path() / "spool");
        testing::LogCapture capture{"info"};
        auto spool = open();
        for (int i = 0; i < 10; ++i) spool->append(frame(i));
        ASSERT_TRUE(spool->commit());
        if (whole_dir) {
            fs::remove_all(dir_.path() / "spool");
        } else {
            for (const char* name : {"spool.sqlite3", "spool.sqlite3-wal", "spool.sqlite3-shm"}) {
                fs::remove(dir_.path() / "spool" / name);
            }
        }
        for (int i = 10; i < 15; ++i) spool->append(frame(i));
        ASSERT_TRUE(spool->commit());
        EXPECT_EQ(capture.matching({"WARN", "cloud spool file removed or replaced under the agent; a fresh spool started",
                                    "frames_kept=10"}).size(), 1u);
        EXPECT_TRUE(fs::exists(db()));
        spool.reset();
        EXPECT_EQ(numbers(drain(*open())), range(0, 15));
    }
}

void put32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint32_t crc_of(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

// The files an earlier version left: segments of records (length, CRC-32, text) and the send
// position, which points into the first segment.
TEST_F(SpoolTest, SegmentFilesOfTheEarlierFormatAreImportedOnceInOrder) {
    auto segment = [](int from, int to) {
        std::string bytes;
        for (int i = from; i < to; ++i) {
            auto text = frame(i);
            put32(bytes, static_cast<std::uint32_t>(text.size()));
            put32(bytes, crc_of(text));
            bytes += text;
        }
        return bytes;
    };
    auto first = segment(0, 10);
    auto sent = segment(0, 4).size();
    dir_.write("spool/segment-0000000000000003.spool", first);
    dir_.write("spool/segment-0000000000000004.spool", segment(10, 25) + "\x40\x00\x00\x00torn");
    dir_.write("spool/position", fmt::format("3 {}\n", sent));
    ::chmod((dir_.path() / "spool").c_str(), 0700);
    testing::LogCapture capture{"info"};
    {
        auto spool = open();
        EXPECT_EQ(capture.matching({"cloud spool: frames of the earlier format imported", "frames=21", "segments=2"}).size(), 1u)
            << fmt::format("{}", fmt::join(capture.lines(), "\n"));
        EXPECT_FALSE(fs::exists(dir_.path() / "spool" / "position"));
        EXPECT_FALSE(fs::exists(dir_.path() / "spool" / "segment-0000000000000003.spool"));
        EXPECT_EQ(numbers(drain(*spool, 6)), range(4, 10));
        ASSERT_TRUE(spool->commit());
    }
    auto again = open();
    EXPECT_EQ(capture.count("frames of the earlier format imported"), 1u) << "once";
    EXPECT_EQ(numbers(drain(*again)), range(10, 25));
}

// Killed at random points while it spills, sends and deletes: the file is always sound, frames
// come out in order without repeats, every frame a commit wrote is there unless a later commit
// deleted it as sent.
TEST_F(SpoolTest, ASigkillAtAnyPointLeavesASoundSpool) {
    std::mt19937 random(20270104);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            auto with = options(2u << 20);
            auto opened = Spool::open(with);
            if (!opened) ::_exit(3);
            auto spool = *opened;
            int start = static_cast<int>(spool->unsent()) + 100000 * (round + 1);
            for (int i = start;; ++i) {
                spool->append(frame(i) + std::string(static_cast<std::size_t>(i % 700), 'p'));
                if (i % 5 == 0) {
                    auto batch = spool->peek(3);
                    for (const auto& record : batch) spool->consumed(record);
                }
                if (i % 7 == 0 && spool->commit()) {
                    // Written: every frame up to i is on disk or deleted as sent.
                    int report[2] = {i, 0};
                    if (::write(pipe_fds[1], report, sizeof report) != sizeof report) ::_exit(4);
                }
            }
        }
        ::close(pipe_fds[1]);
        int reports = std::uniform_int_distribution<int>(1, 300)(random);
        int last_committed = -1;
        for (int n = 0; n < reports; ++n) {
            int report[2];
            if (::read(pipe_fds[0], report, sizeof report) != sizeof report) break;
            last_committed = report[0];
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(pipe_fds[0]);
        ASSERT_GE(last_committed, 0);
        testing::LogCapture capture{"info"};
        auto spool = open(2u << 20);
        EXPECT_EQ(capture.count("ERROR"), 0u) << fmt::format("{}", fmt::join(capture.lines(), "\n"));
        auto frames = numbers(drain(*spool));
        EXPECT_TRUE(std::adjacent_find(frames.begin(), frames.end(), std::greater_equal<int>()) == frames.end())
            << "in order, none twice";
        ASSERT_FALSE(frames.empty());
        EXPECT_GE(frames.back(), last_committed) << "the last commit reported is on disk";
        ASSERT_TRUE(spool->commit());
    }
}

// A damaged row right after frames in flight is not passed over until they are acknowledged
// (passing over it moves what was consumed): a connection that ends before their acknowledgement
// sends them all again; once they are, the next batch passes over it, counted once.
TEST_F(SpoolTest, ADamagedRowAfterFramesInFlightWaitsForTheirAcknowledgement) {
    {
        auto spool = open();
        for (int i = 0; i < 20; ++i) spool->append(frame(i));
        ASSERT_TRUE(spool->commit());
    }
    poke(db(), "UPDATE frames SET crc = crc + 1 WHERE id = 11");  // frame 10
    auto spool = open();
    auto texts = [](const std::vector<Spool::Record>& batch) {
        std::vector<std::string> out;
        for (const auto& record : batch) out.push_back(record.frame);
        return out;
    };
    auto first = spool->peek(256);
    ASSERT_EQ(numbers(texts(first)), range(0, 10));
    EXPECT_TRUE(spool->peek(256, first.back().id).empty()) << "the damaged row waits for the acknowledgements";
    ASSERT_TRUE(spool->commit());
    EXPECT_EQ(numbers(texts(spool->peek(256))), range(0, 10)) << "the connection ended: all of them again";
    for (const auto& record : first) spool->consumed(record);
    auto rest = spool->peek(256, first.back().id);
    EXPECT_EQ(numbers(texts(rest)), range(11, 20));
    for (const auto& record : rest) spool->consumed(record);
    EXPECT_EQ(spool->unsent(), 0u);
    EXPECT_EQ(spool->corrupt_skipped(), 1u);
}

// A damaged file at start does not bring lasting ids back below those handed out before.
TEST_F(SpoolTest, LastingIdsStayAboveADamagedFilesIds) {
    auto with = options();
    with.lasting_ids = true;
    std::int64_t last = 0;
    {
        auto spool = open(with);
        for (int i = 0; i < 3; ++i) spool->append(frame(i));
        auto batch = spool->peek(10);
        ASSERT_EQ(batch.size(), 3u);
        for (const auto& record : batch) spool->consumed(record);
        last = batch.back().id;
        ASSERT_TRUE(spool->commit());
    }
    {
        std::fstream out(db(), std::ios::in | std::ios::out | std::ios::binary);
        out.write("this is not a database file, only text", 39);
    }
    auto spool = open(with);
    spool->append(frame(3));
    auto batch = spool->peek(1);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_GT(batch.front().id, last) << "id " << batch.front().id << " after " << last;
}

// A commit with nothing to write still ends a disk failure, so that the next one is said again.
TEST_F(SpoolTest, ACommitWithNothingToWriteStillEndsADiskFailure) {
    testing::LogCapture capture{"info"};
    auto with = options();
    with.vfs = FaultVfs::name();
    auto spool = open(with);
    for (int i = 0; i < 5; ++i) spool->append(frame(i));
    ASSERT_TRUE(spool->commit());
    drain(*spool);
    ASSERT_TRUE(spool->commit());  // the file is empty now
    FaultVfs::fail_writes(FaultVfs::Shape::full);
    for (int i = 5; i < 10; ++i) spool->append(frame(i));
    EXPECT_FALSE(spool->commit());
    drain(*spool);  // all sent from memory meanwhile
    FaultVfs::reset();
    ASSERT_TRUE(spool->commit());
    EXPECT_EQ(capture.count("cloud spool writable again"), 1u);
    FaultVfs::fail_writes(FaultVfs::Shape::full);
    for (int i = 10; i < 15; ++i) spool->append(frame(i));
    EXPECT_FALSE(spool->commit());
    EXPECT_EQ(capture.matching({"WARN", "cloud spool cannot be written; frames wait in memory"}).size(), 2u)
        << "the second outage is not reported";
    FaultVfs::reset();
}

}  // namespace
}  // namespace tarvane_embed::sink::cloud
