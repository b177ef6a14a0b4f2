#include <gtest/gtest.h>

#include <termios.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "modbus/connection.hpp"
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

    Result<std::vector<RegisterReading>> read(ModbusConnection& connection, const config::SlaveConfig& slave) {
        return testing::run_async(io_, connection.read_slave(slave), 10s);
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
    EXPECT_TRUE(is_link_lost(lost.error())) << lost.error().full_text();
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

}  // namespace
}  // namespace tarvane_embed::modbus
