// tarvane-random-field: the seeded misbehaving Modbus RTU slave of the tests as a process of its
// own, for soaks that run the real agent against it. Each request it takes is printed on standard
// output as one JSON line, so that the soak can tell what the slave did to each answer and which
// cycle its values encode.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "support/random_slave.hpp"

namespace {

volatile std::sig_atomic_t stop = 0;

void usage(std::FILE* out) {
    std::fputs(
        "usage: tarvane-random-field --link PATH --cycle-on ID:PDU [--seed N] [--timeout-ms N]\n"
        "                            [--fault-rate R] [--slaves ID,ID,...]\n"
        "\n"
        "Serves every slave id on a pseudo-terminal whose slave side is linked at PATH. Register\n"
        "values encode the slave id (2 bits), the PDU address (6 bits) and the cycle (8 bits);\n"
        "a request for slave ID at PDU address PDU starts the next cycle. A share R (default 0.12)\n"
        "of the requests is answered late, byte by byte, truncated, with a bad CRC, as another slave\n"
        "(of --slaves), with noise before or after, twice, as an exception, or not at all, sized by\n"
        "the master's time-out (--timeout-ms, default 50). Every request taken is printed as\n"
        "{\"slave\":ID,\"pdu\":A,\"count\":N,\"cycle\":C,\"fault\":NAME,\"wall\":EPOCH_SECONDS}.\n"
        "Stops on SIGINT or SIGTERM.\n",
        out);
}

}  // namespace

// Parses and checks the options, then leaves the work to the slave and its callback while this
// thread waits for a signal. Exit code 0 means help or a normal stop, 2 a usage error.
int main(int argc, char** argv) {
    using tarvane_embed::testing::RandomSlave;
    std::string link;
    RandomSlave::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves i on only if there is another argument; otherwise it returns null, the branch
        // condition fails, and the chain falls through to the usage error. It must stay behind the
        // && so that an option that doesn't match consumes nothing.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* value = nullptr;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--link" && (value = next())) {
            link = value;
        } else if (arg == "--seed" && (value = next())) {
            options.seed = std::strtoull(value, nullptr, 10);
        } else if (arg == "--timeout-ms" && (value = next())) {
            // At least 1 ms, also for text that isn't a number, which strtol reads as 0.
            options.timeout = std::chrono::milliseconds(std::max(1L, std::strtol(value, nullptr, 10)));
        } else if (arg == "--fault-rate" && (value = next())) {
            options.fault_rate = std::strtod(value, nullptr);
        } else if (arg == "--slaves" && (value = next())) {
            // strtoul moves p past the digits it read and needs a char** for that, hence the
            // const_cast; the text itself isn't written. For "1,2" it stores 1, steps over the
            // comma and stores 2. A second --slaves adds to the list.
            for (char* p = const_cast<char*>(value); *p;) {
                options.slave_ids.push_back(static_cast<std::uint8_t>(std::strtoul(p, &p, 10)));
                if (*p == ',') ++p;
            }
        } else if (arg == "--cycle-on" && (value = next())) {
            char* colon = nullptr;
            // For "3:16" this yields 3 and leaves colon at the separator, and the PDU address 16
            // is read from the character after it. A plain "3" leaves colon at the terminating
            // null and is refused.
            auto id = static_cast<std::uint8_t>(std::strtoul(value, &colon, 10));
            if (colon == nullptr || *colon != ':') {
                usage(stderr);
                return 2;
            }
            options.cycle_marker = std::pair(id, static_cast<std::uint16_t>(std::strtoul(colon + 1, nullptr, 10)));
        } else {
            usage(stderr);
            return 2;
        }
    }
    // The link and the cycle marker have no usable default, so both must be given. Fault rates of
    // exactly 0 and 1 are accepted.
    if (link.empty() || !options.cycle_marker || options.fault_rate < 0 || options.fault_rate > 1) {
        usage(stderr);
        return 2;
    }
    // Has to be set before the slave is constructed, since the options are handed to its
    // constructor.
    options.keep_exchanges = false;
    // Installed before the slave exists, so a signal that arrives during its construction is
    // remembered and the wait loop is never entered.
    std::signal(SIGINT, [](int) { stop = 1; });
    std::signal(SIGTERM, [](int) { stop = 1; });

    RandomSlave slave(link, options);
    // The lambda captures nothing, so it depends on no local variable of main.
    slave.on_exchange([](const RandomSlave::Exchange& e) {
        auto wall = std::chrono::duration<double>(e.taken.time_since_epoch()).count();
        // The fault name is put between the quotes without escaping, so names must contain no
        // quote or backslash if the line is to stay valid JSON.
        std::printf("{\"slave\":%u,\"pdu\":%u,\"count\":%u,\"cycle\":%u,\"fault\":\"%s\",\"wall\":%.6f}\n",
                    static_cast<unsigned>(e.slave), static_cast<unsigned>(e.pdu_address),
                    static_cast<unsigned>(e.count), static_cast<unsigned>(e.cycle), RandomSlave::name(e.fault), wall);
        // Standard output is normally block buffered when it goes to a pipe or file; without the
        // flush a reader would get the lines late and in bursts.
        std::fflush(stdout);
    });
    // Goes to standard error so that standard output carries only JSON lines. It shows the seed in
    // use, also when --seed was not given.
    std::fprintf(stderr, "random-field: serving on %s (seed %llu)\n", link.c_str(),
                 static_cast<unsigned long long>(options.seed));
    while (!stop) ::pause();
    // pause returns after a handler has run, and the loop then sees the flag. Returning from main
    // destroys the slave.
    return 0;
}
