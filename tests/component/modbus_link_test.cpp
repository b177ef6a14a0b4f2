#include <gtest/gtest.h>

#include <cmath>

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "modbus/connection.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/rtu_slave.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tarvane_embed::modbus {
namespace {

using namespace std::chrono_literals;

class ModbusLinkTest : public ::testing::Test {
protected:
    ModbusLinkTest() : slave_(dir_ / "ttyRTU") {
        serial_.port = slave_.path().string();
        serial_.baud_rate = 38400;
        serial_.data_bits = 8;
        serial_.stop_bits = 1;
        serial_.parity = "none";
        serial_.timeout_ms = 1000;
        serial_.byte_order = ByteOrder::big_endian;
    }

    Result<ModbusConnection> connect() {
        return testing::run_async(io_, ModbusConnection::connect(serial_, pool_.get_executor()), 10s);
    }

    LinkResult<std::vector<RegisterReading>> read(ModbusConnection& connection, const config::SlaveConfig& slave) {
        return connection.read_slave(slave);
    }

    LinkResult<RegisterReading> read_one(ModbusConnection& connection, const config::RegisterConfig& reg) {
        return connection.read_register(reg);
    }

    // Three registers holding 1000, 1001 and 1002, so that a value read from the wrong register
    // shows.
    config::SlaveConfig three_registers() {
        for (std::uint16_t i = 0; i < 3; ++i) slave_.set_register(i, 1000 + i);
        return config::SlaveConfig{1, "meter",
                                   {{1, "a", DataType::uint16}, {2, "b", DataType::uint16}, {3, "c", DataType::uint16}}};
    }

    testing::LogCapture capture_{"info"};
    testing::TempDir dir_;
    testing::RtuSlave slave_;
    asio::io_context io_;
    asio::thread_pool pool_{2};
    config::SerialConfig serial_;
};

config::SlaveConfig slave_with(std::uint8_t id, std::vector<config::RegisterConfig> registers) {
    return config::SlaveConfig{id, "meter", std::move(registers)};
}

TEST_F(ModbusLinkTest, ReadsEachTypeAtItsProtocolAddress) {
    slave_.set_register(0, 0x12FF);  // address 1
    slave_.set_register(1, 0xFFFE);  // address 2
    slave_.set_register(9, 0x4148);  // address 10-11: float32 12.5
    slave_.set_register(10, 0x0000);
    slave_.set_register(19, 0x0001);  // address 20-21: uint32 65538
    slave_.set_register(20, 0x0002);
    auto connection = connect();
    ASSERT_TRUE(connection) << connection.error().full_text();

    auto readings = read(*connection, slave_with(5, {{1, "low", DataType::uint8},
                                                     {1, "signed_low", DataType::int8},
                                                     {2, "delta", DataType::int16},
                                                     {10, "temp", DataType::float32},
                                                     {20, "energy", DataType::uint32},
                                                     {0, "first", DataType::uint16}}));
    ASSERT_TRUE(readings) << readings.error().full_text();
    ASSERT_EQ(readings->size(), 6u);
    const double expected[] = {255, -1, -2, 12.5, 65538, 0x12FF};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ((*readings)[i].value, expected[i]) << (*readings)[i].name;
        EXPECT_FALSE((*readings)[i].error);
    }
    EXPECT_EQ((*readings)[3].address, 10);
    EXPECT_EQ(capture_.matching({"read slave", "slave_id=5", "name=meter", "regs=6"}).size(), 1u);
    EXPECT_EQ(capture_.matching({"read register", "name=temp", "address=10", "pdu_address=9", "count=2",
                                 "timeout_ms=1000"}).size(), 1u);
    EXPECT_EQ(capture_.matching({"read register", "name=first", "address=0", "pdu_address=0", "count=1"}).size(), 1u);
    EXPECT_EQ(capture_.matching({"register response", "address=20", "pdu_address=19", "count=2",
                                 "raw=\"[1, 2]\""}).size(), 1u);
    EXPECT_EQ(capture_.matching({"modbus RTU inter-frame gap", "baud=38400", "inter_frame_gap_us=1750"}).size(), 1u);
    EXPECT_EQ(capture_.matching({"opening serial port", "baud=38400", "timeout_ms=1000"}).size(), 1u);
}

TEST_F(ModbusLinkTest, ExceptionAndSilenceFailOnlyTheirRegister) {
    slave_.set_register(0, 11);
    slave_.set_exception(1, 2);
    slave_.set_silent(2);
    slave_.set_register(3, 44);
    serial_.timeout_ms = 150;
    auto connection = connect();
    ASSERT_TRUE(connection);
    auto readings = read(*connection, slave_with(3, {{1, "a", DataType::uint16},
                                                     {2, "b", DataType::uint16},
                                                     {3, "c", DataType::uint16},
                                                     {4, "d", DataType::uint16}}));
    ASSERT_TRUE(readings) << readings.error().full_text();
    ASSERT_EQ(readings->size(), 4u);
    EXPECT_EQ((*readings)[0].value, 11);
    EXPECT_EQ((*readings)[1].error, "modbus exception response");
    EXPECT_EQ((*readings)[2].error, "modbus read timed out");
    EXPECT_EQ((*readings)[3].value, 44);
    EXPECT_EQ(capture_.matching({"WARN", "register read failed", "slave_id=3", "address=2",
                                 "error=\"modbus exception response\""}).size(), 1u);
    EXPECT_EQ(capture_.matching({"WARN", "register read failed", "address=3", "error=\"modbus read timed out\""}).size(),
              1u);
}

// The lines of the log from the level on (the time stripped), in order.
std::vector<std::string> untimed(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.substr(line.find(' ') + 1));
    return out;
}

// Without the optional keys (table, scale, offset, block size) the requests on the wire, the log
// lines and the values are what they have always been, bit for bit; the keys at their defaults
// change nothing either.
TEST_F(ModbusLinkTest, WithoutTheNewKeysTheWireTheLogAndTheValuesAreAsBefore) {
    slave_.set_register(0, 1000);
    slave_.set_register(1, 0x8000);  // with the next word: float32 -0.0
    slave_.set_register(2, 0x0000);
    auto plain = slave_with(1, {{1, "a", DataType::uint16}, {2, "z", DataType::float32}});
    auto defaults = plain;
    defaults.max_block_words = 1;
    for (auto& reg : defaults.registers) {
        reg.type = config::RegisterType::holding;
        reg.scale = 1.0;
        reg.offset = 0.0;
    }
    std::vector<std::vector<std::string>> logs;
    for (const auto& slave : {plain, defaults}) {
        capture_.clear();
        auto connection = connect();
        ASSERT_TRUE(connection);
        capture_.clear();
        auto readings = read(*connection, slave);
        ASSERT_TRUE(readings);
        EXPECT_EQ((*readings)[0].value, 1000.0);
        ASSERT_TRUE((*readings)[1].value);
        EXPECT_TRUE(*(*readings)[1].value == 0.0 && std::signbit(*(*readings)[1].value)) << "a negative zero stays one";
        logs.push_back(untimed(capture_.lines()));
    }
    const std::vector<std::string> expected = {
        " INFO tarvane_embed::modbus: read slave slave_id=1 name=meter regs=2",
        " INFO tarvane_embed::modbus: read register name=a address=1 pdu_address=0 count=1 timeout_ms=1000",
        " INFO tarvane_embed::modbus: register response address=1 pdu_address=0 count=1 raw=[1000]",
        " INFO tarvane_embed::modbus: read register name=z address=2 pdu_address=1 count=2 timeout_ms=1000",
        " INFO tarvane_embed::modbus: register response address=2 pdu_address=1 count=2 raw=\"[32768, 0]\"",
    };
    EXPECT_EQ(logs[0], expected);
    EXPECT_EQ(logs[1], expected);
    using Bytes = std::vector<std::uint8_t>;
    const Bytes first = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    const Bytes second = {0x01, 0x03, 0x00, 0x01, 0x00, 0x02, 0x95, 0xCB};
    EXPECT_EQ(slave_.received(), (std::vector<Bytes>{first, second, first, second}));
}

// Input registers (function 4) beside holding ones, scaled and offset as configured.
TEST_F(ModbusLinkTest, InputRegistersAreReadWithFunctionFourAndScaled) {
    slave_.set_register(0, 7);
    slave_.set_input_register(0, 2302);             // tenths of a volt: 2302 x 0.1 is not 230.2 in binary
    slave_.set_input_register(1, 0xFF38);           // -200: a temperature in tenths, offset by -40
    auto connection = connect();
    ASSERT_TRUE(connection);
    config::RegisterConfig volts{1, "volts", DataType::uint16, config::RegisterType::input, 0.1, 0.0};
    config::RegisterConfig temp{2, "temp", DataType::int16, config::RegisterType::input, 0.1, -40.0};
    auto readings = read(*connection, slave_with(2, {{1, "held", DataType::uint16}, volts, temp}));
    ASSERT_TRUE(readings) << readings.error().full_text();
    EXPECT_EQ((*readings)[0].value, 7.0) << "the holding register at the same address";
    EXPECT_EQ(*(*readings)[1].value, 230.2) << "tenths divide by ten: no binary residue";
    EXPECT_EQ(*(*readings)[2].value, -60.0);
    auto requests = slave_.received();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0][1], 0x03);
    EXPECT_EQ(requests[1][1], 0x04);
    EXPECT_EQ(capture_.matching({"read register", "name=volts", "function=4"}).size(), 1u);
    EXPECT_EQ(capture_.matching({"read register", "name=held", "function="}).size(), 0u);
}

// Neighbouring registers of one table share a request when the slave allows blocks: a hole of
// unused words within the allowed gap is read and skipped, each register is decoded from its own
// words and logged on its own; another table, a bigger hole or a register out of order starts a
// new request. Readings keep the file's order.
TEST_F(ModbusLinkTest, BlockReadsAskOnceAcrossASmallHoleAndDecodeEachRegister) {
    for (std::uint16_t i = 0; i < 40; ++i) slave_.set_register(i, 100 + i);
    slave_.set_register(3, 0x4148);  // address 4-5: float32 12.5
    slave_.set_register(4, 0x0000);
    slave_.set_input_register(6, 77);
    auto connection = connect();
    ASSERT_TRUE(connection);
    auto slave = slave_with(4, {{1, "a", DataType::uint16},
                                {2, "b", DataType::uint16},
                                {4, "f", DataType::float32},   // one word of hole before it
                                {7, "c", DataType::uint16},    // and one more
                                {7, "in", DataType::uint16, config::RegisterType::input},
                                {20, "far", DataType::uint16},  // ten words on: over the gap
                                {21, "next", DataType::uint16},
                                {3, "back", DataType::uint16}});  // before the one above it
    slave.max_block_words = 16;
    slave.max_block_gap = 1;
    auto readings = read(*connection, slave);
    ASSERT_TRUE(readings) << readings.error().full_text();
    ASSERT_EQ(readings->size(), 8u);
    const double expected[] = {100, 101, 12.5, 106, 77, 119, 120, 102};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ((*readings)[i].value, expected[i]) << (*readings)[i].name;
        EXPECT_EQ((*readings)[i].name, slave.registers[i].name);
    }
    auto requests = slave_.received();
    ASSERT_EQ(requests.size(), 4u) << "a..c in one, in, far+next in one, back";
    EXPECT_EQ(requests[0][1], 3);
    EXPECT_EQ(requests[0][5], 7) << "pdu 0..6 in one request";
    EXPECT_EQ(requests[1][1], 4);
    EXPECT_EQ(requests[2][3], 19);
    EXPECT_EQ(requests[2][5], 2);
    EXPECT_EQ(capture_.matching({"read register block", "address=1", "pdu_address=0", "count=7", "registers=4",
                                 "function=3"}).size(), 1u);
    EXPECT_EQ(capture_.matching({"register response", "address=4", "pdu_address=3", "count=2", "raw=\"[16712, 0]\""})
                  .size(),
              1u);
    EXPECT_EQ(capture_.matching({"register response"}).size(), 8u);
}

// A block the slave refuses (one address in it it does not serve) is read again register by
// register in the same cycle, so only that address fails; a block that gets no answer fails each
// of its registers with that status, in one time-out.
TEST_F(ModbusLinkTest, ARefusedBlockIsReadRegisterByRegisterAndAFailedOneFailsEach) {
    for (std::uint16_t i = 0; i < 8; ++i) slave_.set_register(i, 10 + i);
    slave_.set_exception(2, 2);  // address 3
    serial_.timeout_ms = 200;
    auto connection = connect();
    ASSERT_TRUE(connection);
    auto slave = slave_with(6, {{1, "a", DataType::uint16}, {2, "b", DataType::uint16}, {3, "c", DataType::uint16},
                                {4, "d", DataType::uint16}});
    slave.max_block_words = 8;
    auto readings = read(*connection, slave);
    ASSERT_TRUE(readings) << readings.error().full_text();
    EXPECT_EQ((*readings)[0].value, 10.0);
    EXPECT_EQ((*readings)[1].value, 11.0);
    EXPECT_EQ((*readings)[2].error, "modbus exception response");
    EXPECT_EQ((*readings)[3].value, 13.0);
    EXPECT_EQ(slave_.requests(), 5u) << "the block, then each register";
    EXPECT_EQ(capture_.matching({"WARN", "register block refused; reading its registers one by one", "slave_id=6",
                                 "address=1", "count=4"}).size(), 1u);

    capture_.clear();
    slave_.set_silent(4, 1);  // the block starting at address 5
    auto silent = slave_with(6, {{5, "e", DataType::uint16}, {6, "f", DataType::uint16}, {7, "g", DataType::uint16}});
    silent.max_block_words = 8;
    readings = read(*connection, silent);
    ASSERT_TRUE(readings) << readings.error().full_text();
    for (const auto& reading : *readings) EXPECT_EQ(reading.error, "modbus read timed out") << reading.name;
    EXPECT_EQ(slave_.requests(), 6u) << "one request for the failed block";
    EXPECT_EQ(capture_.matching({"WARN", "register read failed", "error=\"modbus read timed out\""}).size(), 3u);
}

TEST_F(ModbusLinkTest, ZeroTimeoutMakesEveryReadTimeOut) {
    slave_.set_register(0, 1);
    serial_.timeout_ms = 0;
    auto connection = connect();
    ASSERT_TRUE(connection);
    auto readings = read(*connection, slave_with(1, {{1, "a", DataType::uint16}, {2, "b", DataType::uint16}}));
    ASSERT_TRUE(readings);
    for (const auto& r : *readings) EXPECT_EQ(r.error, "modbus read timed out");
    EXPECT_EQ(slave_.requests(), 0u);
}

TEST_F(ModbusLinkTest, UnpluggedAdapterIsALostLinkAndReopensWhenBack) {
    slave_.set_register(0, 7);
    auto connection = connect();
    ASSERT_TRUE(connection);
    auto slave = slave_with(1, {{1, "a", DataType::uint16}, {2, "b", DataType::uint16}});
    ASSERT_TRUE(read(*connection, slave));

    slave_.unplug();
    auto lost = read(*connection, slave);
    ASSERT_FALSE(lost);
    EXPECT_TRUE(is_link_lost(lost.error().kind)) << lost.error().full_text();
    EXPECT_EQ(lost.error().kind, FailureKind::line_lost);
    EXPECT_EQ(lost.error().message(), "modbus read failed");
    EXPECT_EQ(capture_.count("register read failed"), 0u);

    auto absent = connect();
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().full_text(), "failed to open serial port: No such file or directory");

    slave_.replug();
    slave_.set_register(0, 8);
    auto reopened = connect();
    ASSERT_TRUE(reopened) << reopened.error().full_text();
    auto readings = read(*reopened, slave);
    ASSERT_TRUE(readings);
    EXPECT_EQ((*readings)[0].value, 8);
}

TEST_F(ModbusLinkTest, LineSettingsReachTheTerminal) {
    // A pseudo-terminal forces 8 data bits and no parity whatever is asked, so only the stop
    // bits and the speed can be seen here; the derivation itself is covered by LineSettings.
    const std::pair<std::uint8_t, bool> cases[] = {{1, false}, {2, true}, {3, false}};
    for (auto [stop_bits, two_stop] : cases) {
        serial_.stop_bits = stop_bits;
        serial_.parity = "even";
        serial_.data_bits = 7;
        auto connection = connect();
        ASSERT_TRUE(connection);
        termios settings = slave_.line_settings();
        EXPECT_EQ((settings.c_cflag & CSTOPB) != 0, two_stop) << int(stop_bits);
        EXPECT_EQ(cfgetospeed(&settings), B38400);
        EXPECT_EQ(settings.c_cflag & CRTSCTS, 0u);
    }
}

// Every reading is either the register's own value or a failure, never another register's value.
void expect_no_wrong_value(const std::vector<RegisterReading>& readings) {
    for (std::size_t i = 0; i < readings.size(); ++i) {
        if (readings[i].value) {
            EXPECT_EQ(*readings[i].value, 1000.0 + static_cast<double>(i)) << readings[i].name;
        }
    }
}

bool all_exact(const std::vector<RegisterReading>& readings) {
    for (std::size_t i = 0; i < readings.size(); ++i) {
        if (readings[i].value != 1000.0 + static_cast<double>(i)) return false;
    }
    return true;
}

TEST_F(ModbusLinkTest, LateReplyIsNeverTakenForALaterRequest) {
    const struct {
        std::uint64_t timeout_ms;
        std::chrono::milliseconds late;
    } cases[] = {
        // Later than the time-out and the quiet window after it, and after the rest of the cycle:
        // it waits on the line for the next cycle.
        {100, 400ms},
        {10, 60ms},
    };
    for (const auto& c : cases) {
        auto meter = three_registers();
        serial_.timeout_ms = c.timeout_ms;
        slave_.set_fault(0, testing::RtuSlave::Fault::late, 1, c.late);
        auto connection = connect();
        ASSERT_TRUE(connection);

        auto first = read(*connection, meter);
        ASSERT_TRUE(first);
        EXPECT_EQ((*first)[0].error, "modbus read timed out") << c.timeout_ms;
        expect_no_wrong_value(*first);
        // The late reply now waits on the line, as it would between two cycles in the field.
        ASSERT_TRUE(slave_.wait_late_replies_sent(5s));

        // Never a shifted value; and whole cycles again (a 10 ms time-out may still catch a slow
        // wake-up of the slave on a loaded machine, so not necessarily every one).
        int exact = 0;
        for (int cycle = 0; cycle < 3; ++cycle) {
            auto readings = read(*connection, meter);
            ASSERT_TRUE(readings);
            expect_no_wrong_value(*readings);
            exact += all_exact(*readings) ? 1 : 0;
        }
        EXPECT_GE(exact, 1) << c.timeout_ms << " ms";
    }
}

// A single-threaded slave that answers one register every cycle half a time-out too late: its
// answer comes after the link gave up on it, while the next request (had it gone out) would be
// waiting in the slave's input. It must never become the next register's value.
TEST_F(ModbusLinkTest, BusySlavesLateAnswerIsNeverTakenForTheNextRegister) {
    auto meter = three_registers();
    serial_.timeout_ms = 100;
    slave_.set_fault(0, testing::RtuSlave::Fault::busy, SIZE_MAX, 150ms);
    auto connection = connect();
    ASSERT_TRUE(connection);
    for (int cycle = 0; cycle < 3; ++cycle) {
        auto readings = read(*connection, meter);
        ASSERT_TRUE(readings);
        EXPECT_EQ((*readings)[0].error, "modbus read timed out") << cycle;
        EXPECT_EQ((*readings)[1].value, 1001) << cycle << ": " << (*readings)[1].error.value_or("");
        EXPECT_EQ((*readings)[2].value, 1002) << cycle << ": " << (*readings)[2].error.value_or("");
    }
}

// A line that never falls silent (a babbling device, a floating RS-485 pair picking up noise)
// cannot be sent on: after a bounded drain the read fails as a lost link, so the poll loop reopens
// the port on its next tick instead of waiting on the line for ever.
TEST_F(ModbusLinkTest, LineThatNeverFallsSilentIsALostLink) {
    auto meter = three_registers();
    // A window far longer than the noise's gaps, so that a noise thread held up on a loaded
    // machine still cannot leave the line quiet for a whole window.
    serial_.timeout_ms = 150;
    auto connection = connect();
    ASSERT_TRUE(connection);
    // The noise is on the line before the read begins: a read that started first would find
    // the line quiet and send its request.
    const std::uint8_t byte = 0x55;
    ASSERT_EQ(::write(slave_.master_fd(), &byte, 1), 1);
    std::atomic<bool> babbling = true;
    std::thread noise([&] {
        while (babbling) {
            [[maybe_unused]] auto written = ::write(slave_.master_fd(), &byte, 1);
            std::this_thread::sleep_for(5ms);
        }
    });
    auto readings = read(*connection, meter);
    babbling = false;
    noise.join();
    ASSERT_FALSE(readings);
    EXPECT_EQ(readings.error().kind, FailureKind::line_never_quiet) << readings.error().full_text();
    EXPECT_EQ(readings.error().full_text(),
              "modbus read failed: I/O error: the line did not fall silent for 150 ms within 600 ms");
    EXPECT_EQ(slave_.requests(), 0u);
    EXPECT_EQ(capture_.matching({"WARN", "serial link lost; reopening on the next tick", "slave_id=1", "address=1",
                                 "error=\"modbus read failed\"", "cause=\"I/O error: the line did not fall silent"})
                  .size(),
              1u);
}

// One master on a line: a port that another process has locked (a second agent, a terminal
// program) is not opened, and the error names the holder where the lock says who it is.
TEST_F(ModbusLinkTest, APortAnotherProcessHoldsIsNotOpened) {
    struct Case {
        const char* how;
        const char* lock;  // Python, with `f` the open port
        bool named;
    };
    const Case cases[] = {
        {"record lock", "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)", true},
        {"flock", "fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        testing::ChildProcess holder(
            {"/usr/bin/python3", "-c",
             fmt::format("import fcntl, os, sys\nf = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n{}\n"
                         "print('locked', flush=True)\nsys.stdin.read()\n",
                         c.lock),
             serial_.port},
            {});
        ASSERT_TRUE(holder.wait_for("locked", 10s)) << holder.stderr_text();
        auto second = connect();
        ASSERT_FALSE(second);
        auto text = second.error().full_text();
        EXPECT_TRUE(text.starts_with("failed to open serial port: the port is in use by")) << text;
        EXPECT_EQ(text.find("python3") != std::string::npos, c.named) << text;
        holder.close_input();
        EXPECT_EQ(holder.wait_exit(10s), 0);
        auto free = connect();
        EXPECT_TRUE(free) << free.error().full_text();
    }
}

TEST_F(ModbusLinkTest, TimeOutCoversTheWholeReply) {
    auto meter = three_registers();
    serial_.timeout_ms = 100;
    // Seven bytes at 40 ms each arrive within the time-out one by one, but not as a whole.
    slave_.set_fault(0, testing::RtuSlave::Fault::trickle, 1, 40ms);
    auto connection = connect();
    ASSERT_TRUE(connection);

    auto first = read_one(*connection, meter.registers[0]);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().full_text(), "modbus read timed out");

    // The rest of the trickle may spoil a few more reads; it never becomes a value, and the link
    // recovers once the slave has finished.
    bool recovered = false;
    for (int cycle = 0; cycle < 40 && !recovered; ++cycle) {
        auto readings = read(*connection, meter);
        ASSERT_TRUE(readings);
        expect_no_wrong_value(*readings);
        recovered = all_exact(*readings);
    }
    EXPECT_TRUE(recovered);
}

// A reply that takes longer than a moment is still the register's value when it completes within
// the time-out.
TEST_F(ModbusLinkTest, SlowRepliesWithinTheTimeOutAreValues) {
    using Fault = testing::RtuSlave::Fault;
    const struct {
        Fault fault;
        std::chrono::milliseconds delay;
    } cases[] = {
        {Fault::late, 5ms},     // whole, soon
        {Fault::late, 60ms},    // whole, after a while
        {Fault::trickle, 3ms},  // byte by byte, done soon
        {Fault::trickle, 9ms},  // byte by byte, finishing after a while
    };
    auto meter = three_registers();
    serial_.timeout_ms = 300;
    auto connection = connect();
    ASSERT_TRUE(connection);
    for (const auto& c : cases) {
        // The last register: a trickling slave does not hear a request sent while it still talks,
        // which would fail the register after it.
        slave_.set_fault(2, c.fault, 1, c.delay);
        auto readings = read(*connection, meter);
        ASSERT_TRUE(readings);
        expect_no_wrong_value(*readings);
        EXPECT_EQ((*readings)[2].value, 1002) << static_cast<int>(c.fault) << " " << c.delay.count() << " ms: "
                                              << (*readings)[2].error.value_or("");
    }
}

// Every request reaches the slave at least one inter-frame gap after the slave began its last
// reply, and a whole quiet window (the time-out) after a reply that failed, so that a broken
// reply's tail dies out unread; at a fast rate and at a slow one.
TEST_F(ModbusLinkTest, EveryRequestFollowsAFullGap) {
    for (std::uint32_t baud : {38400u, 1200u}) {
        serial_.baud_rate = baud;
        serial_.timeout_ms = 150;
        auto meter = three_registers();
        slave_.set_fault(1, testing::RtuSlave::Fault::bad_crc);
        auto connection = connect();
        ASSERT_TRUE(connection);
        auto before = slave_.exchanges().size();
        auto readings = read(*connection, meter);
        ASSERT_TRUE(readings);
        EXPECT_EQ((*readings)[1].error, "modbus read failed");
        auto exchanges = slave_.exchanges();
        ASSERT_EQ(exchanges.size(), before + 3);
        for (auto i = before + 1; i < exchanges.size(); ++i) {
            ASSERT_TRUE(exchanges[i - 1].replied);
            auto quiet = i - before == 2 ? connection->drain_window() : connection->gap();  // after the broken reply
            EXPECT_GE(exchanges[i].arrived - *exchanges[i - 1].replied, quiet) << baud << " bit/s, request " << i - before;
        }
    }
}

TEST_F(ModbusLinkTest, MalformedRepliesFailTheirRegisterOnly) {
    using Fault = testing::RtuSlave::Fault;
    const struct {
        Fault fault;
        std::string cause;
    } cases[] = {
        {Fault::bad_crc, "modbus read failed: CRC error"},
        {Fault::other_slave, "modbus read failed: reply from slave 2, expected slave 1"},
        {Fault::other_function, "modbus read failed: reply with function 0x04, expected 0x03"},
        {Fault::garbage, "modbus read failed: reply from slave 85, expected slave 1"},
        {Fault::odd_exception, "modbus exception response: exception code 66"},
    };
    auto meter = three_registers();
    serial_.timeout_ms = 200;
    auto connection = connect();
    ASSERT_TRUE(connection);
    for (const auto& c : cases) {
        slave_.set_fault(0, c.fault);
        auto failed = read_one(*connection, meter.registers[0]);
        ASSERT_FALSE(failed) << c.cause;
        EXPECT_EQ(failed.error().full_text().substr(0, c.cause.size()), c.cause) << failed.error().full_text();

        slave_.set_fault(1, c.fault);
        auto readings = read(*connection, meter);
        ASSERT_TRUE(readings);
        EXPECT_EQ((*readings)[1].error, failed.error().message()) << c.cause;
        EXPECT_EQ((*readings)[0].value, 1000);
        EXPECT_EQ((*readings)[2].value, 1002);
    }
}

TEST_F(ModbusLinkTest, AddressByteIsAlwaysTheConfiguredId) {
    slave_.set_register(0, 9);
    auto connection = connect();
    ASSERT_TRUE(connection);
    const std::uint8_t ids[] = {7, 250, 247, 255};
    for (auto id : ids) {
        auto readings = read(*connection, slave_with(id, {{1, "a", DataType::uint16}}));
        ASSERT_TRUE(readings);
        EXPECT_EQ((*readings)[0].value, 9) << int(id);
        EXPECT_EQ(slave_.addressed().back(), id);
    }

    // The broadcast address is answered by nobody: nothing goes on the wire for it.
    auto sent = slave_.requests();
    auto broadcast = read(*connection, slave_with(0, {{1, "a", DataType::uint16}, {2, "b", DataType::uint16}}));
    ASSERT_TRUE(broadcast);
    for (const auto& reading : *broadcast) EXPECT_EQ(reading.error, "modbus read failed");
    EXPECT_EQ(slave_.requests(), sent);
    EXPECT_EQ(capture_.matching({"WARN", "register read failed", "slave_id=0", "error=\"modbus read failed\""}).size(), 2u);
}

TEST_F(ModbusLinkTest, LineRunsAtRatesWithoutAClassicConstant) {
    if (!termios2_supported(slave_.master_fd())) {
        GTEST_SKIP() << "this system refuses termios2 (user-mode emulation): only classic rates can be set";
    }
    for (std::uint32_t baud : {14400u, 250000u, 38400u}) {
        serial_.baud_rate = baud;
        auto connection = connect();
        ASSERT_TRUE(connection) << connection.error().full_text();
        EXPECT_EQ(line_speed(slave_.master_fd()), baud);
    }
}

TEST_F(ModbusLinkTest, HungOpenHoldsOneThreadAndDoesNotStarveOtherPorts) {
    // Shared with the pool thread, which may still be finishing the open when the test ends.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    LinkOptions hanging;
    hanging.open_limit = 100ms;
    hanging.open_line = [gate](const std::string& port, const LineSettings& settings) {
        std::unique_lock lock(gate->mutex);
        gate->opened.wait(lock, [&] { return gate->open; });
        return open_serial_line(port, settings);
    };
    auto hung_serial = serial_;
    hung_serial.port = (dir_ / "ttyHung").string();
    // More ticks than the pool has threads.
    for (int tick = 0; tick < 4; ++tick) {
        auto opened = testing::run_async(io_, ModbusConnection::connect(hung_serial, pool_.get_executor(), hanging), 10s);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), "serial open timed out") << tick;
    }
    // The working port still opens and reads: the hung open holds one thread, not all of them.
    LinkOptions quick;
    quick.open_limit = 5s;
    auto working = testing::run_async(io_, ModbusConnection::connect(serial_, pool_.get_executor(), quick), 10s);
    ASSERT_TRUE(working) << working.error().full_text();
    slave_.set_register(0, 5);
    auto readings = read(*working, slave_with(1, {{1, "a", DataType::uint16}}));
    ASSERT_TRUE(readings);
    EXPECT_EQ((*readings)[0].value, 5);

    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
}

}  // namespace
}  // namespace tarvane_embed::modbus
