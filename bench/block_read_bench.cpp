// Block reads against the wire: 64 contiguous uint16 registers from a wire-true slave (each reply
// complete only after the wire time of request and reply at the line's rate, plus a turn-around)
// on a pseudo-terminal, at 9600 and 38400 bit/s, read one request per register and in one block
// request. Each cycle is set against its wire limit: the bytes of all requests and replies at the
// rate, plus the inter-frame gap before each request and the slave's turn-around.
//   block_read_bench [CYCLES] [TURNAROUND_US]     (defaults 10 and 1000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "modbus/connection.hpp"
#include "runtime/log.hpp"
#include "support/rtu_slave.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

using namespace tarvane_embed;
namespace asio = boost::asio;

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 10;
    const int turnaround_us = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (cycles < 1 || turnaround_us < 0) {
        std::fprintf(stderr, "usage: block_read_bench [CYCLES] [TURNAROUND_US]\n");
        return 2;
    }
    log::set_filter(*log::Filter::parse("warn"));
    testing::TempDir dir;
    testing::RtuSlave slave(dir / "ttyBench");
    slave.set_wire_true(std::chrono::microseconds(turnaround_us));
    constexpr int registers = 64;
    config::SlaveConfig single{1, "meter", {}};
    for (std::uint16_t i = 0; i < registers; ++i) {
        single.registers.push_back({static_cast<std::uint16_t>(i + 1), fmt::format("r{}", i), DataType::uint16});
        slave.set_register(i, i);
    }
    config::SlaveConfig block = single;
    block.max_block_words = registers;

    asio::io_context io;
    asio::thread_pool pool(2);
    std::printf("%-6s %-7s %9s %9s %9s %7s\n", "baud", "reads", "median", "p90", "wire", "ratio");
    double single_9600 = 0, block_9600 = 0;
    for (std::uint32_t baud : {9600u, 38400u}) {
        config::SerialConfig serial{slave.path().string(), baud, 8, 1, "none", 2000, ByteOrder::big_endian};
        auto connection = testing::run_async(io, modbus::ModbusConnection::connect(serial, pool.get_executor()));
        if (!connection) {
            std::fprintf(stderr, "connect failed: %s\n", connection.error().full_text().c_str());
            return 1;
        }
        const double byte_ms = 10.0 * 1000.0 / baud;
        const double gap_ms = std::chrono::duration<double, std::milli>(modbus::inter_frame_gap(baud)).count();
        const double turn_ms = turnaround_us / 1000.0;
        for (bool blocks : {false, true}) {
            const auto& meter = blocks ? block : single;
            // Requests of 8 bytes; replies of 5 + 2 per word.
            const double wire_ms = blocks ? gap_ms + (8 + 5 + 2 * registers) * byte_ms + turn_ms
                                          : registers * (gap_ms + (8 + 7) * byte_ms + turn_ms);
            std::vector<double> ms;
            for (int i = 0; i < cycles; ++i) {
                auto start = std::chrono::steady_clock::now();
                auto readings = connection->read_slave(meter);
                auto elapsed = std::chrono::steady_clock::now() - start;
                if (!readings || readings->size() != registers ||
                    std::any_of(readings->begin(), readings->end(), [](const RegisterReading& r) { return !r.value; })) {
                    std::fprintf(stderr, "cycle failed\n");
                    return 1;
                }
                ms.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
            }
            std::sort(ms.begin(), ms.end());
            const double median = ms[ms.size() / 2];
            std::printf("%-6u %-7s %8.1fms %8.1fms %8.1fms %7.3f\n", baud, blocks ? "block" : "single", median,
                        ms[ms.size() * 9 / 10], wire_ms, median / wire_ms);
            if (baud == 9600) (blocks ? block_9600 : single_9600) = median;
        }
    }
    std::printf("block reads at 9600 bit/s are %.1f x faster than single reads\n", single_9600 / block_9600);
    return 0;
}
