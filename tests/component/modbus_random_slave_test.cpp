// The Modbus link against a slave that misbehaves at random: whatever the slave does, a reading
// is its own register's value of its own cycle, or a failure of the kind the fault implies.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "modbus/connection.hpp"
#include "support/log_capture.hpp"
#include "support/random_slave.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tarvane_embed::modbus {
namespace {

using namespace std::chrono_literals;
using testing::RandomSlave;
using Fault = RandomSlave::Fault;

// Both ends get this value: the slave, for its own timing, and the link, as its read limit. The
// two must stay equal, or a reply the slave logs as in time could reach the link as a time-out.
constexpr std::uint64_t timeout_ms = 50;

// Three slaves with 16- and 32-bit registers, so replies of two lengths go on the line.
std::vector<config::SlaveConfig> field() {
    // The ids must be the {1, 2, 3} that run_seed gives the slave. Addresses here are one above
    // the PDU address, and a 32-bit register takes two of them: c of slave 1 covers 5 and 6, so a
    // new register must not start at 6.
    return {
        {1, "meter", {{1, "a", DataType::uint16}, {2, "b", DataType::uint16}, {5, "c", DataType::uint32},
                      {10, "d", DataType::uint16}}},
        {2, "soil", {{1, "a", DataType::uint32}, {3, "b", DataType::uint16}, {4, "c", DataType::uint16}}},
        {3, "tank", {{7, "a", DataType::uint16}, {8, "b", DataType::uint32}}},
    };
}

// Recomputes from slave id, PDU address and cycle what the slave must have answered, so a value
// left over from another register or an earlier cycle shows as a mismatch. A 32-bit value has its
// high word first, matching the big_endian order set in run_seed: words 1 and 2 give 65538. A
// double holds every 32-bit value exactly, so the caller can compare with !=.
double expected_value(const config::SlaveConfig& slave, const config::RegisterConfig& reg, std::uint32_t cycle) {
    auto pdu = pdu_address(reg.address);
    double first = RandomSlave::value_of(slave.id, pdu, cycle);
    if (reg.data_type == DataType::uint16) return first;
    return first * 65536.0 + RandomSlave::value_of(slave.id, static_cast<std::uint16_t>(pdu + 1), cycle);
}

// What a reading must be after each fault: a value, or a failure with this message.
const char* expected_outcome(Fault fault) {
    switch (fault) {
        case Fault::none:
        case Fault::late_in_time:
        case Fault::trickle_in_time:
        case Fault::garbage_after:
        case Fault::twice:
            return nullptr;
        // A truncated reply belongs here and not with the failed reads: the link keeps waiting for
        // the rest until its time is up.
        case Fault::late:
        case Fault::trickle_late:
        case Fault::truncated:
        case Fault::silent:
            return "modbus read timed out";
        case Fault::bad_crc:
        case Fault::other_slave:
        case Fault::garbage_before:
            return "modbus read failed";
        case Fault::exception:
            return "modbus exception response";
    }
    // Reached only for a fault not listed above. It is neither null nor a message the cases use,
    // so a correct value under such a fault is still reported as a violation.
    return "?";
}

struct SeedReport {
    std::uint64_t seed = 0;
    std::size_t exchanges = 0;
    std::map<Fault, std::size_t> faults;
    std::vector<std::string> violations;
};

// Plays one seed on a thread of its own. Slave, pool and connection are local, and the terminal's
// name holds the seed, so runs sharing the directory do not collide. Findings are returned as
// text, and the test turns them into failures on its own thread.
SeedReport run_seed(std::uint64_t seed, std::size_t target_exchanges, const std::filesystem::path& dir) {
    SeedReport report;
    report.seed = seed;
    auto slaves = field();
    RandomSlave slave(dir / fmt::format("ttyRandom{}", seed),
                      {seed, std::chrono::milliseconds(timeout_ms), 0.12, {1, 2, 3}, std::nullopt, true});
    config::SerialConfig serial{slave.path().string(), 115200, 8, 1, "none", timeout_ms, ByteOrder::big_endian};
    asio::io_context io;
    // Declared before the connection, so it is destroyed after it: the connection was given this
    // pool's executor.
    asio::thread_pool pool(1);
    auto connection = testing::run_async(io, ModbusConnection::connect(serial, pool.get_executor()), 10s);
    if (!connection) {
        report.violations.push_back("connect failed: " + connection.error().full_text());
        return report;
    }
    auto violation = [&](std::uint32_t cycle, const config::SlaveConfig& s, const config::RegisterConfig& reg,
                         Fault fault, const std::string& what) {
        // Caps what single readings can add. The counter checks at the end push directly, so they
        // are reported even after 20 bad readings.
        if (report.violations.size() < 20) {
            report.violations.push_back(fmt::format("cycle {} slave {} address {} after fault {}: {}", cycle, s.id,
                                                    reg.address, RandomSlave::name(fault), what));
        }
    };

    // The link's counters, checked at the end against what the slave logged and what was read.
    std::map<std::uint8_t, SlaveCounters> counters;
    // Requests are counted from the slave's log, the other four from the readings the link
    // returned. Setting both against the link's counters catches a counter that drifts from either
    // side.
    struct Outcomes {
        std::size_t requests = 0, values = 0, timed_out = 0, exceptions = 0, failed = 0;
    };
    std::map<std::uint8_t, Outcomes> truth;
    // Bounded in time whatever the link does; 1,250 exchanges take about 20 s.
    auto give_up = std::chrono::steady_clock::now() + 150s;
    // The slave's log grows over the whole run; this is how much of it earlier cycles have already
    // handled.
    std::size_t seen = 0;
    // Only whole cycles are run, so the target can be passed a little: with the 9 registers of
    // field() asked once each, 1,250 is reached in cycle 139, at 1,251 exchanges.
    for (std::uint32_t cycle = 0; report.exchanges < target_exchanges; ++cycle) {
        if (std::chrono::steady_clock::now() > give_up) {
            report.violations.push_back(fmt::format("gave up after {} exchanges", report.exchanges));
            break;
        }
        // Must come before the reads: the values served and the cycle noted in the log both depend
        // on it.
        slave.set_cycle(cycle);
        std::vector<std::pair<const config::SlaveConfig*, std::vector<RegisterReading>>> cycle_readings;
        for (const auto& s : slaves) {
            // A register that fails is reported inside its reading. An error of the whole call
            // means the link is gone, which no fault here may cause, so the run ends without the
            // counter checks.
            auto readings = connection->read_slave(s, {}, &counters[s.id]);
            if (!readings) {
                report.violations.push_back(
                    fmt::format("cycle {} slave {}: lost link: {}", cycle, s.id, readings.error().full_text()));
                return report;
            }
            cycle_readings.emplace_back(&s, std::move(*readings));
        }

        // What the slave did with each request of this cycle.
        auto exchanges = slave.exchanges();
        std::map<std::tuple<std::uint8_t, std::uint16_t, std::uint32_t>, Fault> faults;
        for (auto i = seen; i < exchanges.size(); ++i) {
            const auto& e = exchanges[i];
            // The key is unique while each register is asked once per cycle, so a retry or a
            // second request shows up here. The first fault is kept, but the repeated request
            // still counts in the totals below.
            if (!faults.emplace(std::tuple(e.slave, e.pdu_address, e.cycle), e.fault).second) {
                report.violations.push_back(fmt::format("cycle {}: slave {} address {} requested twice", cycle,
                                                        e.slave, e.pdu_address + 1));
            }
            ++report.faults[e.fault];
            ++truth[e.slave].requests;
        }
        // Must be added before seen moves on, or the difference would be zero and the loop would
        // run until its time limit.
        report.exchanges += exchanges.size() - seen;
        seen = exchanges.size();

        for (const auto& [s, readings] : cycle_readings) {
            for (std::size_t i = 0; i < readings.size(); ++i) {
                const auto& reg = s->registers[i];
                const auto& reading = readings[i];
                // Readings come in the order of the slave's registers, and a 32-bit register is
                // looked up by its first word, where its request starts.
                auto found = faults.find(std::tuple(s->id, pdu_address(reg.address), cycle));
                if (found == faults.end()) {
                    violation(cycle, *s, reg, Fault::none, "the request never reached the slave");
                    continue;
                }
                auto fault = found->second;
                const char* failure = expected_outcome(fault);
                auto& outcome = truth[s->id];
                // Tallied by what the link reported, not by what the fault called for, so a wrong
                // outcome does not also upset the counter checks.
                if (reading.value) {
                    ++outcome.values;
                } else if (reading.failure == FailureKind::timed_out) {
                    ++outcome.timed_out;
                } else if (reading.failure == FailureKind::exception) {
                    ++outcome.exceptions;
                } else {
                    ++outcome.failed;
                }
                if (reading.value) {
                    auto own = expected_value(*s, reg, cycle);
                    // Tested before the fault is considered: a foreign value is the worse finding
                    // and is named as such even where a failure was due. Each reading adds at most
                    // one violation.
                    if (*reading.value != own) {
                        violation(cycle, *s, reg, fault, fmt::format("value {} is not its own {}", *reading.value, own));
                    } else if (failure != nullptr) {
                        violation(cycle, *s, reg, fault, fmt::format("a value where \"{}\" was due", failure));
                    }
                } else if (failure == nullptr || reading.error != failure) {
                    // The kind of failure matters too: a silent slave reported as "modbus read
                    // failed" instead of timed out lands here.
                    violation(cycle, *s, reg, fault,
                              fmt::format("failed with \"{}\" where {} was due", reading.error.value_or("?"),
                                          failure == nullptr ? "a value" : failure));
                }
            }
        }
    }
    for (const auto& [id, outcome] : truth) {
        const auto& c = counters[id];
        std::uint64_t exceptions = 0;
        // The link counts exceptions by code while the tally has one total, so the codes are
        // summed first.
        for (auto [code, count] : c.exceptions) exceptions += count;
        auto check = [&](const char* what, std::uint64_t counted, std::uint64_t due) {
            if (counted != due) {
                report.violations.push_back(fmt::format("slave {}: {} counted {}, due {}", id, what, counted, due));
            }
        };
        check("requests", c.requests, outcome.requests);
        check("good replies", c.good_replies, outcome.values);
        check("time-outs", c.timeouts, outcome.timed_out);
        check("exceptions", exceptions, outcome.exceptions);
        // A reply that is not one (a bad CRC, a wrong frame, another slave's) is one of these.
        if (c.crc_errors + c.framing_errors + c.discarded_replies < outcome.failed) {
            // Only a shortfall is reported: 5 failed readings against 2 + 1 + 1 counted is a
            // violation, while 2 + 2 + 3 passes.
            report.violations.push_back(fmt::format("slave {}: {} bad replies, {} counted", id, outcome.failed,
                                                    c.crc_errors + c.framing_errors + c.discarded_replies));
        }
        // With at least one value read, the time of the last good reply must be set, and the worst
        // reply time must be above zero and no shorter than the latest one.
        if (outcome.values > 0 && (!c.last_good_reply || c.worst_reply_time < c.last_reply_time ||
                                   c.worst_reply_time.count() == 0)) {
            report.violations.push_back(fmt::format("slave {}: reply times not kept", id));
        }
    }
    return report;
}

// Seeds run side by side, each on a terminal of its own: their waits overlap, so 10,000
// exchanges take the time of 1,250.
TEST(ModbusLinkRandomSlaveTest, NoReadingEverCarriesAnotherRegistersValue) {
    testing::LogCapture capture("error");
    testing::TempDir dir;
    const std::uint64_t seeds[] = {11, 23, 37, 41, 59, 67, 73, 89};
    // Declared after the directory, so on an early exit these futures are destroyed first, and
    // each waits for its thread before the directory goes.
    std::vector<std::future<SeedReport>> runs;
    // The explicit launch policy matters: the default one may defer a run until get(), and the
    // seeds would then play one after another.
    for (auto seed : seeds) runs.push_back(std::async(std::launch::async, run_seed, seed, 1250, dir.path()));

    std::size_t total = 0;
    std::map<Fault, std::size_t> faults;
    for (auto& run : runs) {
        auto report = run.get();
        total += report.exchanges;
        for (auto [fault, count] : report.faults) faults[fault] += count;
        for (const auto& v : report.violations) ADD_FAILURE() << "seed " << report.seed << ": " << v;
    }
    // Eight seeds of 1,250 make exactly 10,000, so a single run that stops early can bring the
    // total below it.
    EXPECT_GE(total, 10'000u);
    // Every fault of the menu was drawn, so each was checked.
    for (auto fault : {Fault::late_in_time, Fault::late, Fault::trickle_in_time, Fault::trickle_late, Fault::truncated,
                       Fault::bad_crc, Fault::other_slave, Fault::garbage_before, Fault::garbage_after, Fault::twice,
                       Fault::exception, Fault::silent}) {
        // Indexing adds a zero for a fault that no seed drew, so a gap fails here by name.
        EXPECT_GT(faults[fault], 0u) << RandomSlave::name(fault);
    }
}

}  // namespace
}  // namespace tarvane_embed::modbus
