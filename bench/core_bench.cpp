// Micro-benchmarks of the per-cycle pure functions and the hand-off to the sinks.
// Each benchmark also reports heap allocations per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "modbus/decode.hpp"
#include "poll/classify.hpp"
#include "poll/fanout.hpp"
#include "runtime/log.hpp"
#include "sink/ble/frame.hpp"
#include "sink/ble/gatt.hpp"
#include "sink/cloud/protocol.hpp"

namespace {
// Running count of heap allocations for the whole process. The replaced operator new raises it, a
// benchmark notes it just before its loop, and count_allocations turns the difference into an
// average. It is atomic because operator new can be called from more than one thread.
std::atomic<std::size_t> allocations{0};
}

// Standard array new forwards here, so array allocations count as well. malloc(0) may return null,
// which would look like exhausted memory, so a request for 0 bytes asks for 1.
void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced together with the plain one, since memory from malloc must go
// back through free whichever form the compiler calls.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tarvane_embed {
namespace {

// Call this after the timed loop, with a count taken right before it, so that setup stays out of
// the figure. For example, 2000 allocations over 1000 iterations are reported as 2.
void count_allocations(benchmark::State& state, std::size_t before) {
    state.counters["allocs/iter"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_decode_value(benchmark::State& state) {
    const std::uint16_t words[] = {0x4148, 0x0000};
    // The argument comes from DenseRange(0, 6) below, so the enum values 0 to 6 each run as a
    // separate benchmark. The cast checks nothing: the range has to follow the enum.
    auto type = static_cast<DataType>(state.range(0));
    auto before = allocations.load();
    for (auto _ : state) {
        auto value = modbus::decode_value(words, type, ByteOrder::mid_little_endian);
        // Without this the compiler could see that the result is unused and drop the call being
        // measured.
        benchmark::DoNotOptimize(value);
    }
    count_allocations(state, before);
}
BENCHMARK(BM_decode_value)->DenseRange(0, 6);

void BM_classify_register_ok(benchmark::State& state) {
    RegisterReading reading{"moisture", 1, DataType::uint16, 123.0, std::nullopt, std::nullopt};
    auto before = allocations.load();
    for (auto _ : state) {
        auto result = poll::classify_register(reading);
        benchmark::DoNotOptimize(result);
    }
    count_allocations(state, before);
}
BENCHMARK(BM_classify_register_ok);

// Both methods finish without waiting or doing any work, so no real delivery cost mixes with the
// hand-off.
class NullSink final : public sink::Sink {
public:
    boost::asio::awaitable<Result<void>> publish(const Sample&) override { co_return Result<void>{}; }
    boost::asio::awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
};

// One 256-reading sample offered to two sinks; the sink tasks drain their channels between
// iterations, outside the timed region.
void BM_fanout_256_readings_two_sinks(benchmark::State& state) {
    log::set_stdout_enabled(false);
    // No thread runs this context. The sink tasks advance only inside the poll() calls, which
    // keeps their work at known points.
    boost::asio::io_context io;
    std::optional<sink::SinkHandle> cloud = sink::spawn(io.get_executor(), "cloud", std::make_unique<NullSink>());
    std::optional<sink::SinkHandle> ble = sink::spawn(io.get_executor(), "ble", std::make_unique<NullSink>());
    Sample sample;
    sample.seq = 1;
    for (int i = 0; i < 256; ++i) {
        sample.readings.push_back({fmt::format("slave{}.reg{}", i / 16, i % 16),
                                   static_cast<std::uint8_t>(i), i * 1.5, ReadingStatus::ok()});
    }
    // Gives the spawned tasks their first run before timing starts, so the first iteration does
    // not pay for it.
    io.poll();
    for (auto _ : state) {
        poll::fanout(sample, cloud, ble);
        // Only fanout is timed. Draining after every sample stops a backlog from building up in
        // the channels from one iteration to the next.
        state.PauseTiming();
        io.poll();
        state.ResumeTiming();
    }
    // Closing the senders and then polling once more lets the sink tasks see the end of their
    // channels while the context still exists.
    cloud->sender.close();
    ble->sender.close();
    io.poll();
    log::set_stdout_enabled(true);
}
BENCHMARK(BM_fanout_256_readings_two_sinks)->Unit(benchmark::kMicrosecond);

// The timestamp keeps its default, so benchmarks that turn the sample into text set their own.
// Values rise by 0.25: reading 63 is slave3.reg15 with 15.75.
Sample sample_of(int readings) {
    Sample sample;
    sample.seq = 42;
    for (int i = 0; i < readings; ++i) {
        sample.readings.push_back({fmt::format("slave{}.reg{}", i / 16, i % 16), static_cast<std::uint8_t>(i), i * 0.25,
                                   ReadingStatus::ok()});
    }
    return sample;
}

void BM_encode_telemetry_256(benchmark::State& state) {
    auto sample = sample_of(256);
    // Read after the sample is built, so its names and vector are not counted.
    auto before = allocations.load();
    for (auto _ : state) {
        auto value = sink::ble::encode_telemetry(sample);
        benchmark::DoNotOptimize(value);
    }
    count_allocations(state, before);
}
BENCHMARK(BM_encode_telemetry_256);

// What one publish computes for its advertisement: sum, payload and the property set.
void BM_advertisement_content(benchmark::State& state) {
    auto sample = sample_of(64);
    // The id is worked out once, outside the loop, while the sum and payload are computed anew in
    // each iteration.
    auto id = sink::ble::short_id(*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"));
    for (auto _ : state) {
        float sum = sink::ble::sample_sum(sample);
        auto content = sink::ble::advertisement_content("greenhouse-north", 0xFFFF,
                                                        sink::ble::manufacturer_payload(id, sum), 100);
        benchmark::DoNotOptimize(content);
    }
}
BENCHMARK(BM_advertisement_content);

// What the cloud sink does per sample: the frame at publish, the JSON text when it leaves the queue.
void BM_telemetry_frame_and_serialise_64(benchmark::State& state) {
    auto sample = sample_of(64);
    // The time lies 123456789 ns past a whole second, so its fraction needs all nine digits.
    sample.ts = UtcTime(std::chrono::nanoseconds(1'734'000'000'123'456'789));
    // One builder serves all iterations, so its construction is not timed.
    sink::cloud::protocol::TelemetryBuilder builder;
    for (auto _ : state) {
        auto text = sink::cloud::protocol::serialize(sink::cloud::protocol::ClientFrame{builder.build(sample)});
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_telemetry_frame_and_serialise_64);

// The two halves apart: the frame kept in the queue, and the text made as it leaves.
void BM_telemetry_frame_64(benchmark::State& state) {
    auto sample = sample_of(64);
    sink::cloud::protocol::TelemetryBuilder builder;
    for (auto _ : state) {
        auto frame = builder.build(sample);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_telemetry_frame_64);

void BM_telemetry_serialise_64(benchmark::State& state) {
    auto sample = sample_of(64);
    sample.ts = UtcTime(std::chrono::nanoseconds(1'734'000'000'123'456'789));
    // The frame is built once by a temporary builder, which leaves only serialize inside the loop.
    sink::cloud::protocol::ClientFrame frame{sink::cloud::protocol::TelemetryBuilder{}.build(sample)};
    for (auto _ : state) {
        auto text = sink::cloud::protocol::serialize(frame);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_telemetry_serialise_64);

}  // namespace
}  // namespace tarvane_embed

BENCHMARK_MAIN();
