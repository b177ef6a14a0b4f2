// The disk spool: 100,000 telemetry frames of 64 channels spilled (appended, flushed a second
// apart) and then replayed (read and taken, as the driver does before each send). Reports the
// bytes written per frame, CPU per spilled and per replayed frame, the replay rate off the disk,
// and the resident memory with the whole backlog on disk, which must not grow with it.
//   spool_bench [FRAMES]      (default 100000)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "sink/cloud/protocol.hpp"
#include "sink/cloud/spool.hpp"
#include "support/temp_dir.hpp"

using namespace tarvane_embed;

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

}  // namespace

int main(int argc, char** argv) {
    const long frames = argc > 1 ? std::atol(argv[1]) : 100000;
    if (frames < 1) {
        std::fprintf(stderr, "usage: spool_bench [FRAMES]\n");
        return 2;
    }
    log::set_filter(*log::Filter::parse("warn"));
    testing::TempDir dir;
    sink::cloud::Spool::Options options;
    options.dir = dir.path() / "spool";
    options.max_bytes = 1ull << 30;
    auto opened = sink::cloud::Spool::open(options);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().full_text().c_str());
        return 1;
    }
    auto spool = *opened;

    Sample sample;
    for (int i = 0; i < 64; ++i) {
        sample.readings.push_back({fmt::format("meter.register_{}", i), static_cast<std::uint8_t>(i), 1000.0 + i,
                                   ReadingStatus::ok()});
    }
    sink::cloud::protocol::TelemetryBuilder builder;
    std::string text;
    const long rss_before = rss_kib();
    double cpu = cpu_seconds();
    auto wall = std::chrono::steady_clock::now();
    for (long n = 0; n < frames; ++n) {
        sample.readings[0].value = static_cast<double>(n);
        sample.ts = std::chrono::time_point_cast<UtcTime::duration>(std::chrono::system_clock::now());
        auto frame = sink::cloud::protocol::ClientFrame{builder.build(sample)};
        (void)sink::cloud::protocol::serialize_into(text, frame);
        if (!spool->append(text)) return 1;
        spool->sync();
    }
    spool->sync(true);
    const double spill_cpu = cpu_seconds() - cpu;
    const double spill_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    const long rss_full = rss_kib();
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(options.dir)) bytes += entry.file_size();

    cpu = cpu_seconds();
    wall = std::chrono::steady_clock::now();
    long replayed = 0;
    for (;;) {
        auto batch = spool->peek(256);
        if (batch.empty()) break;
        for (const auto& record : batch) {
            spool->consumed(record);
            ++replayed;
        }
        spool->save_position();
    }
    const double replay_cpu = cpu_seconds() - cpu;
    const double replay_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();

    std::printf("frames: %ld spilled, %ld replayed; frame text %zu bytes\n", frames, replayed, text.size());
    std::printf("bytes on disk per frame: %.1f (record header 8)\n", static_cast<double>(bytes) / frames);
    std::printf("spill: %.1f us CPU per frame (frame built and serialised included), %.0f frames/s\n",
                spill_cpu / frames * 1e6, frames / spill_wall);
    std::printf("replay off the disk: %.1f us CPU per frame, %.0f frames/s\n", replay_cpu / replayed * 1e6,
                replayed / replay_wall);
    std::printf("RSS: %ld KiB before, %ld KiB with %ld frames on disk (+%ld KiB)\n", rss_before, rss_full, frames,
                rss_full - rss_before);
    return replayed == frames ? 0 : 1;
}
