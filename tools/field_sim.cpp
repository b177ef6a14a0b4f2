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

volatile std::sig_atomic_t stop = 0;

void usage(std::FILE* out) {
    std::fputs(
        "usage: tarvane-field-sim --link PATH [--update-ms N]\n"
        "\n"
        "Serves a Modbus RTU field on a pseudo-terminal whose slave side is linked at PATH\n"
        "(point the agent's serial.port there). Every slave id gets the same register map\n"
        "(1-based register numbers):\n"
        "  1-2   float32 big-endian   voltage, around 230 V\n"
        "  3-4   float32 big-endian   current, around 5 A\n"
        "  5-6   uint32  big-endian   energy counter, rising\n"
        "  11    uint16               soil moisture, 0-1000\n"
        "  12    int16                soil temperature, tenths of a degree\n"
        "Values change every --update-ms milliseconds (default 500). Stops on SIGINT or SIGTERM.\n",
        out);
}

void set_float(tarvane_embed::testing::RtuSlave& slave, std::uint16_t pdu, float value) {
    auto bits = std::bit_cast<std::uint32_t>(value);
    slave.set_register(pdu, static_cast<std::uint16_t>(bits >> 16));
    slave.set_register(pdu + 1, static_cast<std::uint16_t>(bits & 0xFFFF));
}

}  // namespace

int main(int argc, char** argv) {
    std::string link;
    int update_ms = 500;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--link" && i + 1 < argc) {
            link = argv[++i];
        } else if (arg == "--update-ms" && i + 1 < argc) {
            update_ms = std::max(10, std::atoi(argv[++i]));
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
    std::fprintf(stderr, "field-sim: serving on %s\n", link.c_str());
    std::uint32_t energy = 100000;
    for (int tick = 0; !stop; ++tick) {
        double t = tick * update_ms / 1000.0;
        set_float(slave, 0, static_cast<float>(230.0 + 3.0 * std::sin(t / 7.0)));
        set_float(slave, 2, static_cast<float>(5.0 + 1.5 * std::sin(t / 3.0)));
        energy += 3;
        slave.set_register(4, static_cast<std::uint16_t>(energy >> 16));
        slave.set_register(5, static_cast<std::uint16_t>(energy & 0xFFFF));
        slave.set_register(10, static_cast<std::uint16_t>(500 + 400 * std::sin(t / 11.0)));
        slave.set_register(11, static_cast<std::uint16_t>(static_cast<std::int16_t>(215 + 40 * std::sin(t / 13.0))));
        std::this_thread::sleep_for(std::chrono::milliseconds(update_ms));
    }
    return 0;
}
