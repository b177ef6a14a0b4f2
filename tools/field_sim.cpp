// tarvane-field-sim: a simulated Modbus RTU field on a pseudo-terminal, for demos and for trying
// the agent without hardware. It serves holding registers whose values drift over time.
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <bit>

#include "support/rtu_slave.hpp"

namespace {

// The signal handlers set this flag and the loop in main reads it. A handler may safely write a
// volatile sig_atomic_t, so both handlers do nothing else.
volatile std::sig_atomic_t stop = 0;

void usage(std::FILE* out) {
    std::fputs(
        "usage: tarvane-field-sim --link PATH [--update-ms N] [--wire-true [TURNAROUND_US]]\n"
        "\n"
        "Serves a Modbus RTU field on a pseudo-terminal whose slave side is linked at PATH\n"
        "(point the agent's serial.port there). Every slave id gets the same register map\n"
        "(1-based register numbers):\n"
        "  1-2   float32 big-endian   voltage, around 230 V\n"
        "  3-4   float32 big-endian   current, around 5 A\n"
        "  5-6   uint32  big-endian   energy counter, rising\n"
        "  11    uint16               soil moisture, 0-1000\n"
        "  12    int16                soil temperature, tenths of a degree\n"
        "and input registers (function 4), as a meter that counts in fixed point:\n"
        "  1     uint16               voltage, tenths of a volt\n"
        "  2     uint16               current, hundredths of an ampere\n"
        "  4     uint16               frequency, hundredths of a hertz\n"
        "  5-6   uint32  big-endian   energy, watt-hours\n"
        "Values change every --update-ms milliseconds (default 500). With --wire-true, a reply is\n"
        "complete only after the wire time of request and reply at the rate the agent set on the\n"
        "line, plus TURNAROUND_US (default 1000) microseconds, as on a real RS-485 line.\n"
        "Stops on SIGINT or SIGTERM.\n",
        out);
}

// Splits the IEEE 754 bit pattern over two registers, high word at pdu and low word at pdu + 1.
// For 230.0 the pattern is 0x43660000, so the registers hold 0x4366 and 0x0000. Addresses here
// count from 0, one below the register numbers in the usage text.
void set_float(tarvane_embed::testing::RtuSlave& slave, std::uint16_t pdu, float value) {
    auto bits = std::bit_cast<std::uint32_t>(value);
    slave.set_register(pdu, static_cast<std::uint16_t>(bits >> 16));
    slave.set_register(pdu + 1, static_cast<std::uint16_t>(bits & 0xFFFF));
}

}  // namespace

int main(int argc, char** argv) {
    std::string link;
    int update_ms = 500;
    // Negative means that --wire-true was not given. Zero can't serve for that, because a
    // turnaround of 0 is a valid setting.
    int turnaround_us = -1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--link" && i + 1 < argc) {
            // An option that needs a value but comes last fails its i + 1 < argc test and ends in
            // the usage error with exit code 2.
            link = argv[++i];
        } else if (arg == "--update-ms" && i + 1 < argc) {
            // The floor of 10 ms also catches text that isn't a number, which atoi turns into 0,
            // and so keeps the loop from spinning.
            update_ms = std::max(10, std::atoi(argv[++i]));
        } else if (arg == "--wire-true") {
            turnaround_us = 1000;
            // The number is optional: the next argument is taken only if it doesn't start with a
            // dash. In "--wire-true --link PATH" the default of 1000 stays and --link is parsed as
            // usual.
            if (i + 1 < argc && argv[i + 1][0] != '-') turnaround_us = std::max(0, std::atoi(argv[++i]));
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (link.empty()) {
        usage(stderr);
        return 2;
    }
    std::signal(SIGINT, [](int) { stop = 1; });
    std::signal(SIGTERM, [](int) { stop = 1; });

    tarvane_embed::testing::RtuSlave slave(link);
    if (turnaround_us >= 0) slave.set_wire_true(std::chrono::microseconds(turnaround_us));
    std::fprintf(stderr, "field-sim: serving on %s\n", link.c_str());
    std::uint32_t energy = 100000;
    for (int tick = 0; !stop; ++tick) {
        // Simulated time in seconds comes from the tick count, not from a clock, so each run goes
        // through the same values. With 500 ms, tick 4 gives t = 2.0.
        double t = tick * update_ms / 1000.0;
        set_float(slave, 0, static_cast<float>(230.0 + 3.0 * std::sin(t / 7.0)));
        set_float(slave, 2, static_cast<float>(5.0 + 1.5 * std::sin(t / 3.0)));
        energy += 3;
        // The first pass stores 100003, which is 1 in the high word and 34467 in the low word.
        slave.set_register(4, static_cast<std::uint16_t>(energy >> 16));
        slave.set_register(5, static_cast<std::uint16_t>(energy & 0xFFFF));
        slave.set_register(10, static_cast<std::uint16_t>(500 + 400 * std::sin(t / 11.0)));
        // The value swings between 175 and 255, that is 17.5 to 25.5 degrees. Going through
        // int16_t first keeps the register a two's complement number should the range ever go
        // below zero.
        slave.set_register(11, static_cast<std::uint16_t>(static_cast<std::int16_t>(215 + 40 * std::sin(t / 13.0))));
        // Same sine and phase as the float voltage, scaled by ten, so both register maps tell of
        // one voltage; the current below follows its float in the same way, scaled by 100.
        slave.set_input_register(0, static_cast<std::uint16_t>(2300 + 30 * std::sin(t / 7.0)));
        slave.set_input_register(1, static_cast<std::uint16_t>(500 + 150 * std::sin(t / 3.0)));
        slave.set_input_register(3, static_cast<std::uint16_t>(5000 + 5 * std::sin(t / 5.0)));
        slave.set_input_register(4, static_cast<std::uint16_t>(energy >> 16));
        slave.set_input_register(5, static_cast<std::uint16_t>(energy & 0xFFFF));
        // The flag is tested once per pass, so stopping can take about one update interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(update_ms));
    }
    return 0;
}
