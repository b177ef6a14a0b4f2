// The disk spool, the SQLite store beside the segment-file store it replaced, in one run: telemetry
// frames of 64 channels spilled (appended, committed a second apart at full speed) and then
// replayed (read and taken, as the driver does before each send, with the deletes committed).
// Reports per store: CPU per spilled and per replayed frame, bytes written to the device per
// spilled frame (/proc/self/io write_bytes) when frames come at 1 and at 20 a second (one commit
// a second: a commit per frame, a commit per 20 frames), the replay rate off a cold page cache,
// and the resident memory with the whole backlog on disk. Runs with the agent's malloc settings.
//   spool_bench [FRAMES] [sqlite|segment]     (default 100000, both)
// SPOOL_BENCH_PAGE_SIZE sets the SQLite page size (default 4096).
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "segment_spool.hpp"
#include "sink/cloud/protocol.hpp"
#include "sink/cloud/spool.hpp"
#include "support/temp_dir.hpp"

using namespace tarvane_embed;
namespace fs = std::filesystem;

namespace {

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    }
    return 0;
}

long long write_bytes() {
    std::ifstream io("/proc/self/io");
    std::string line;
    while (std::getline(io, line)) {
        if (line.starts_with("write_bytes:")) return std::atoll(line.c_str() + 12);
    }
    return 0;
}

// Every file of the directory out of the page cache (written back first).
void drop_cache(const fs::path& dir) {
    ::sync();
    for (const auto& entry : fs::directory_iterator(dir)) {
        int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// The two stores behind one face: append, flush (a commit, or a segment flush and position save),
// take a batch.
struct Store {
    virtual ~Store() = default;
    virtual void append(const std::string& frame) = 0;
    virtual void flush() = 0;
    virtual std::size_t take(std::size_t max) = 0;  // frames handed out and taken
};

struct SqliteStore final : Store {
    std::shared_ptr<sink::cloud::Spool> spool;
    void append(const std::string& frame) override { spool->append(frame); }
    void flush() override { spool->commit(); }
    std::size_t take(std::size_t max) override {
        auto batch = spool->peek(max);
        for (const auto& record : batch) spool->consumed(record);
        return batch.size();
    }
};

struct SegmentStore final : Store {
    std::shared_ptr<bench::SegmentSpool> spool;
    void append(const std::string& frame) override { (void)spool->append(frame); }
    void flush() override {
        spool->sync(true);
        spool->save_position(true);
    }
    std::size_t take(std::size_t max) override {
        auto batch = spool->peek(max);
        for (const auto& record : batch) spool->consumed(record);
        return batch.size();
    }
};

std::unique_ptr<Store> open_store(const std::string& kind, const fs::path& dir) {
    if (kind == "sqlite") {
        sink::cloud::Spool::Options options;
        options.dir = dir;
        options.max_bytes = 1ull << 30;
        if (const char* page = std::getenv("SPOOL_BENCH_PAGE_SIZE")) options.page_size = std::atoi(page);
        auto opened = sink::cloud::Spool::open(options);
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().full_text().c_str());
            std::exit(1);
        }
        auto store = std::make_unique<SqliteStore>();
        store->spool = *opened;
        return store;
    }
    bench::SegmentSpool::Options options;
    options.dir = dir;
    options.max_bytes = 1ull << 30;
    auto opened = bench::SegmentSpool::open(options);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().full_text().c_str());
        std::exit(1);
    }
    auto store = std::make_unique<SegmentStore>();
    store->spool = *opened;
    return store;
}

class Frames {
public:
    Frames() {
        for (int i = 0; i < 64; ++i) {
            sample_.readings.push_back({fmt::format("meter.register_{}", i), static_cast<std::uint8_t>(i), 1000.0 + i,
                                        ReadingStatus::ok()});
        }
    }
    const std::string& next(long n) {
        sample_.readings[0].value = static_cast<double>(n);
        sample_.ts = std::chrono::time_point_cast<UtcTime::duration>(std::chrono::system_clock::now());
        auto frame = sink::cloud::protocol::ClientFrame{builder_.build(sample_)};
        (void)sink::cloud::protocol::serialize_into(text_, frame);
        return text_;
    }

private:
    Sample sample_;
    sink::cloud::protocol::TelemetryBuilder builder_;
    std::string text_;
};

// Bytes written per frame when a flush follows every `per_flush` frames, spilled and then taken.
double bytes_per_frame(const std::string& kind, long frames, long per_flush, std::size_t& frame_bytes) {
    testing::TempDir dir;
    auto store = open_store(kind, dir.path() / "spool");
    Frames made;
    ::sync();
    const long long before = write_bytes();
    for (long n = 0; n < frames; ++n) {
        const auto& text = made.next(n);
        frame_bytes = text.size();
        store->append(text);
        if ((n + 1) % per_flush == 0) store->flush();
    }
    store->flush();
    while (store->take(256) > 0) store->flush();
    store->flush();
    ::sync();
    return static_cast<double>(write_bytes() - before) / static_cast<double>(frames);
}

int run(const std::string& kind, long frames) {
    std::size_t frame_bytes = 0;
    const long paced = std::min<long>(frames, 2000);
    const double at_1 = bytes_per_frame(kind, paced, 1, frame_bytes);
    const double at_20 = bytes_per_frame(kind, paced, 20, frame_bytes);

    testing::TempDir dir;
    const auto path = dir.path() / "spool";
    auto store = open_store(kind, path);
    Frames made;
    const long rss_before = rss_kib();
    double cpu = cpu_seconds();
    auto wall = std::chrono::steady_clock::now();
    auto last_flush = wall;
    for (long n = 0; n < frames; ++n) {
        store->append(made.next(n));
        auto now = std::chrono::steady_clock::now();
        // The keeper's rhythm at full speed: a commit a second, or when a batch's worth waits.
        if (now - last_flush >= std::chrono::seconds(1) || n % 256 == 255) {
            store->flush();
            last_flush = now;
        }
    }
    store->flush();
    const double spill_cpu = cpu_seconds() - cpu;
    const long rss_full = rss_kib();
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(path)) bytes += entry.file_size();

    // Replay off a cold cache, by a fresh open as after a restart.
    store.reset();
    drop_cache(path);
    store = open_store(kind, path);
    cpu = cpu_seconds();
    wall = std::chrono::steady_clock::now();
    last_flush = wall;
    long replayed = 0;
    for (;;) {
        auto taken = store->take(256);
        if (taken == 0) break;
        replayed += static_cast<long>(taken);
        auto now = std::chrono::steady_clock::now();
        if (now - last_flush >= std::chrono::seconds(1)) {
            store->flush();
            last_flush = now;
        }
    }
    store->flush();
    const double replay_cpu = cpu_seconds() - cpu;
    const double replay_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();

    std::printf("%s store: %ld frames spilled, %ld replayed; frame text %zu bytes; %.1f bytes on disk per frame\n",
                kind.c_str(), frames, replayed, frame_bytes, static_cast<double>(bytes) / static_cast<double>(frames));
    std::printf("  spill: %.1f us CPU per frame (frame built and serialised included)\n", spill_cpu / frames * 1e6);
    std::printf("  replay off a cold cache: %.1f us CPU per frame, %.0f frames/s\n", replay_cpu / replayed * 1e6,
                replayed / replay_wall);
    std::printf("  written per frame, spilled and taken: %.0f B at 1 frame/s (%.2f x), %.0f B at 20 frames/s (%.2f x)\n",
                at_1, at_1 / static_cast<double>(frame_bytes), at_20, at_20 / static_cast<double>(frame_bytes));
    std::printf("  RSS: %ld KiB before, %ld KiB with %ld frames on disk (+%ld KiB)\n", rss_before, rss_full, frames,
                rss_full - rss_before);
    return replayed == frames ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The agent's own malloc settings.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    const long frames = argc > 1 ? std::atol(argv[1]) : 100000;
    const std::string only = argc > 2 ? argv[2] : "";
    if (frames < 1 || (!only.empty() && only != "sqlite" && only != "segment")) {
        std::fprintf(stderr, "usage: spool_bench [FRAMES] [sqlite|segment]\n");
        return 2;
    }
    log::set_filter(*log::Filter::parse("warn"));
    int status = 0;
    for (const char* kind : {"segment", "sqlite"}) {
        if (!only.empty() && only != kind) continue;
        status |= run(kind, frames);
    }
    return status;
}
