// Poll-cycle overhead: 64 uint16 registers read at 38400 baud from a libmodbus slave on a
// pseudo-terminal. The floor is the mandated inter-frame gaps (64 x 1750 us); the figure of
// interest is the measured cycle time over that floor.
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

// Times each blocking read_slave call over the 64 configured registers and prints the median, 90th
// percentile, minimum and maximum beside the computed floor. Bad arguments exit with 2; a failed
// connect or cycle exits with 1, so no figures come from a partial run.
int main(int argc, char** argv) {
    // Text that is not a number comes out of atoi as 0 and so ends in the usage message below.
    int cycles = argc > 1 ? std::atoi(argv[1]) : 50;
    if (cycles < 1) {
        std::fprintf(stderr, "usage: poll_cycle_bench [CYCLES]  (a whole number, at least 1; default 50)\n");
        return 2;
    }
    log::set_filter(*log::Filter::parse("warn"));
    testing::TempDir dir;
    testing::RtuSlave slave(dir / "ttyBench");
    config::SerialConfig serial{slave.path().string(), 38400, 8, 1, "none", 1000, ByteOrder::big_endian};
    config::SlaveConfig meter{1, "meter", {}};
    // The configured address is one above the slave's own index: i = 0 pairs address 1 with index
    // 0, i = 63 pairs 64 with 63.
    for (std::uint16_t i = 0; i < 64; ++i) {
        meter.registers.push_back({static_cast<std::uint16_t>(i + 1), fmt::format("r{}", i), DataType::uint16});
        slave.set_register(i, i);
    }
    asio::io_context io;
    asio::thread_pool pool(2);
    auto connection = testing::run_async(io, modbus::ModbusConnection::connect(serial, pool.get_executor()));
    if (!connection) {
        std::fprintf(stderr, "connect failed: %s\n", connection.error().full_text().c_str());
        return 1;
    }
    std::vector<double> ms;
    for (int i = 0; i < cycles; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto readings = connection->read_slave(meter);
        auto elapsed = std::chrono::steady_clock::now() - start;
        // A reading short of 64 registers would look like a fast cycle, so it ends the run.
        if (!readings || readings->size() != 64) {
            std::fprintf(stderr, "cycle failed\n");
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    }
    std::sort(ms.begin(), ms.end());
    // 64 x 1.750 gives 112 ms.
    double floor_ms = 64 * 1.750;
    // The indexes rely on the sort: 50 cycles take element 25 as the median and element 45 as p90;
    // a single cycle takes element 0 for both.
    double median = ms[ms.size() / 2];
    double p90 = ms[ms.size() * 9 / 10];
    std::printf("poll cycle, 64 x uint16 at 38400 baud over a pty, %d cycles\n", cycles);
    std::printf("  floor (64 x 1750 us)   %8.2f ms\n", floor_ms);
    std::printf("  median cycle           %8.2f ms  (ratio %.3f)\n", median, median / floor_ms);
    std::printf("  p90 cycle              %8.2f ms  (ratio %.3f)\n", p90, p90 / floor_ms);
    std::printf("  min / max              %8.2f / %.2f ms\n", ms.front(), ms.back());
    return 0;
}
