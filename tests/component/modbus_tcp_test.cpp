#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include <modbus.h>

#include "modbus/connection.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/rtu_slave.hpp"
#include "support/tcp_slave.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace tarvane_embed::modbus {
namespace {

using namespace std::chrono_literals;
using testing::TcpSlave;

constexpr int image_size = 200;

// libmodbus's own Modbus TCP server on 127.0.0.1, on a thread, serving the same image as the
// other test servers (holding n = 1000 + n, input n = 2000 + n, coil n when n % 3 == 0, discrete
// input n when n is odd).
class LibmodbusServer {
public:
    LibmodbusServer() {
        context_ = modbus_new_tcp("127.0.0.1", 0);
        mapping_ = modbus_mapping_new(image_size, image_size, image_size, image_size);
        if (context_ == nullptr || mapping_ == nullptr) throw std::runtime_error("libmodbus setup failed");
        for (int n = 0; n < image_size; ++n) {
            mapping_->tab_bits[n] = n % 3 == 0;
            mapping_->tab_input_bits[n] = n % 2 == 1;
            mapping_->tab_registers[n] = static_cast<std::uint16_t>(1000 + n);
            mapping_->tab_input_registers[n] = static_cast<std::uint16_t>(2000 + n);
        }
        listener_ = modbus_tcp_listen(context_, 4);
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            ::pipe(stop_) != 0) {
            throw std::runtime_error("libmodbus listen failed");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LibmodbusServer() {
        char stop = 0;
        [[maybe_unused]] auto written = ::write(stop_[1], &stop, 1);
        thread_.join();
        modbus_close(context_);
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
        modbus_mapping_free(mapping_);
        modbus_free(context_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        int connection = -1;
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            pollfd fds[3] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {connection, POLLIN, 0}};
            if (::poll(fds, connection >= 0 ? 3 : 2, -1) < 0) continue;
            if (fds[0].revents != 0) return;
            if (fds[1].revents & POLLIN) {
                if (connection >= 0) modbus_close(context_);
                connection = modbus_tcp_accept(context_, &listener_);
                continue;
            }
            if (connection >= 0 && fds[2].revents != 0) {
                int rc = modbus_receive(context_, query);
                if (rc > 0) {
                    modbus_reply(context_, query, rc, mapping_);
                } else if (rc < 0) {
                    modbus_close(context_);
                    connection = -1;
                }
            }
        }
    }

    modbus_t* context_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// pymodbus's Modbus TCP server, as a child process serving the same image.
class PymodbusServer {
public:
    PymodbusServer()
        : process_({"/usr/bin/python3", std::string(TARVANE_SOURCE_DIR) + "/tests/support/pymodbus_slave.py"}, {}) {
        // Waited for with its line end: the line may come in more than one read.
        if (!process_.wait_for(" ok\n", testing::scaled(20s))) {
            throw std::runtime_error("pymodbus server did not start: " + process_.stderr_text());
        }
        auto line = process_.matching({"listening "}).front();
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.find(' ') + 1)));
    }
    std::uint16_t port() const { return port_; }

private:
    testing::ChildProcess process_;
    std::uint16_t port_ = 0;
};

class ModbusTcpTest : public ::testing::Test {
protected:
    ModbusTcpTest() {
        serial_.port = "/dev/null";
        serial_.baud_rate = 9600;
        serial_.timeout_ms = 1000;
        serial_.byte_order = ByteOrder::big_endian;
        options_.connect_limit = testing::scaled(2000ms);
    }

    Result<ModbusConnection> connect(std::uint16_t port, config::LinkKind kind = config::LinkKind::modbus_tcp) {
        return ModbusConnection::connect_network({kind, "127.0.0.1", port}, serial_, options_);
    }

    testing::LogCapture capture_{"info"};
    config::SerialConfig serial_;
    NetworkOptions options_;
};

using Reg = config::RegisterConfig;
using config::RegisterType;

// Every table, one register at a time and in blocks, against each peer: the values are the
// image's, so a reply taken for another request, a bit from the wrong place or a swapped word
// shows.
TEST_F(ModbusTcpTest, EveryTableReadsItsValuesFromRealServers) {
    const std::vector<Reg> registers = {
        {1, "h0", DataType::uint16},
        {2, "h12", DataType::uint32},  // words 1001, 1002
        {6, "i5", DataType::uint16, RegisterType::input},
        {1, "c0", DataType::bit, RegisterType::coil},
        {2, "c1", DataType::bit, RegisterType::coil},
        {3, "c2", DataType::bit, RegisterType::coil},
        {4, "c3", DataType::bit, RegisterType::coil},
        {10, "c9", DataType::bit, RegisterType::coil},
        {11, "c10", DataType::bit, RegisterType::coil},
        {5, "d4", DataType::bit, RegisterType::discrete_input},
        {6, "d5", DataType::bit, RegisterType::discrete_input},
    };
    const std::vector<double> expected = {1000, (1001.0 * 65536) + 1002, 2005, 1, 0, 0, 1, 1, 0, 0, 1};

    std::unique_ptr<PymodbusServer> pymodbus = std::make_unique<PymodbusServer>();
    LibmodbusServer libmodbus;
    for (auto [peer, port] : {std::pair{"pymodbus", pymodbus->port()}, {"libmodbus", libmodbus.port()}}) {
        auto connection = connect(port);
        ASSERT_TRUE(connection) << peer << ": " << connection.error().full_text();
        for (std::uint16_t block : {1, 16}) {
            config::SlaveConfig slave{1, "meter", registers, block, 8};
            SlaveCounters counters;
            auto readings = connection->read_slave(slave, {}, &counters);
            ASSERT_TRUE(readings) << peer << ": " << readings.error().full_text();
            ASSERT_EQ(readings->size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ((*readings)[i].value, expected[i]) << peer << " block " << block << " " << registers[i].name
                                                             << " " << (*readings)[i].error.value_or("");
            }
            // In blocks: the holding pair, the input register, the coils, the discrete inputs.
            EXPECT_EQ(counters.requests, block == 1 ? 11u : 4u) << peer;
            EXPECT_EQ(counters.good_replies, counters.requests) << peer;
        }
        // An address the server does not have is refused, and only that register fails.
        auto refused = connection->read_slave(
            config::SlaveConfig{1, "meter", {{500, "far", DataType::uint16}, {1, "h0", DataType::uint16}}});
        ASSERT_TRUE(refused) << peer;
        EXPECT_EQ((*refused)[0].failure, FailureKind::exception) << peer << " " << (*refused)[0].error.value_or("");
        EXPECT_EQ((*refused)[1].value, 1000) << peer;
    }
    EXPECT_EQ(capture_.matching({"opening modbus link", "link=tcp://127.0.0.1:", "connect_timeout_ms="}).size(), 2u);
    EXPECT_EQ(capture_.matching({"modbus link connected", "peer=127.0.0.1:"}).size(), 2u);
    EXPECT_FALSE(capture_.matching({"read register", "name=c9", "function=1"}).empty());
}

// A reply that comes after the link gave up on its request, while the next request waits, carries
// the old transaction id: it is thrown away and counted, and the next request gets its own.
TEST_F(ModbusTcpTest, ALateReplyNeverAnswersTheNextRequest) {
    TcpSlave slave;
    serial_.timeout_ms = 150;
    slave.set_fault(0, TcpSlave::Fault::held);
    auto connection = connect(slave.port());
    ASSERT_TRUE(connection) << connection.error().full_text();
    config::SlaveConfig meter{1, "meter", {{1, "a", DataType::uint16}, {2, "b", DataType::uint16}}};
    SlaveCounters counters;
    auto first = connection->read_slave(meter, {}, &counters);
    ASSERT_TRUE(first) << first.error().full_text();
    EXPECT_EQ((*first)[0].failure, FailureKind::timed_out);
    EXPECT_EQ((*first)[1].value, 1001);
    EXPECT_EQ(counters.discarded_replies, 1u);

    auto second = connection->read_slave(meter, {}, &counters);
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_EQ((*second)[0].value, 1000);
    EXPECT_EQ((*second)[1].value, 1001);
    EXPECT_EQ(counters.timeouts, 1u);
    EXPECT_EQ(counters.good_replies, 3u);
    EXPECT_EQ(capture_.matching({"reply discarded", "transaction=1", "unit=1", "expected_transaction=2"}).size(), 1u);
}

// A server that misbehaves on one request: what that register gets, what it does to the
// connection, and that the register after it (or the connection opened again) reads its own value.
TEST_F(ModbusTcpTest, AMisbehavingServerFailsOnlyWhatItConcerns) {
    struct Case {
        const char* what;
        TcpSlave::Fault fault;
        std::optional<FailureKind> register_failure;  // set: the register fails so, and the next reads
        std::optional<FailureKind> lost;              // set: the link is lost so, and is opened again
        std::uint64_t discarded;
    };
    const Case cases[] = {
        {"split at every byte", TcpSlave::Fault::split, std::nullopt, std::nullopt, 0},
        {"silent", TcpSlave::Fault::silent, FailureKind::timed_out, std::nullopt, 0},
        {"wrong unit", TcpSlave::Fault::wrong_unit, FailureKind::timed_out, std::nullopt, 1},
        {"reset mid-reply", TcpSlave::Fault::reset_mid_reply, std::nullopt, FailureKind::line_lost, 0},
        {"broken header", TcpSlave::Fault::broken_header, std::nullopt, FailureKind::stream_broken, 0},
    };
    serial_.timeout_ms = 200;
    config::SlaveConfig meter{7, "meter", {{1, "a", DataType::uint16}, {2, "b", DataType::uint16}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TcpSlave slave;
        slave.set_fault(0, c.fault);
        auto connection = connect(slave.port());
        ASSERT_TRUE(connection) << connection.error().full_text();
        SlaveCounters counters;
        auto readings = connection->read_slave(meter, {}, &counters);
        EXPECT_EQ(counters.discarded_replies, c.discarded);
        if (c.lost) {
            ASSERT_FALSE(readings);
            EXPECT_EQ(readings.error().kind, *c.lost) << readings.error().full_text();
            EXPECT_TRUE(is_link_lost(readings.error().kind));
            auto again = connect(slave.port());
            ASSERT_TRUE(again) << again.error().full_text();
            readings = again->read_slave(meter);
            ASSERT_TRUE(readings) << readings.error().full_text();
            EXPECT_EQ((*readings)[0].value, 1000);
            EXPECT_EQ(slave.connections(), 2u);
        } else {
            ASSERT_TRUE(readings) << readings.error().full_text();
            if (c.register_failure) {
                EXPECT_EQ((*readings)[0].failure, *c.register_failure) << (*readings)[0].error.value_or("");
            } else {
                EXPECT_EQ((*readings)[0].value, 1000);
            }
        }
        EXPECT_EQ((*readings)[1].value, 1001);
    }
}

// A server that takes the connection and never answers: every read times out, each one request.
TEST_F(ModbusTcpTest, AServerThatNeverAnswersTimesOutEveryRead) {
    TcpSlave slave;
    slave.set_mute(true);
    serial_.timeout_ms = 50;
    auto connection = connect(slave.port());
    ASSERT_TRUE(connection);
    SlaveCounters counters;
    auto readings = connection->read_slave(config::SlaveConfig{1, "meter", {{1, "a", DataType::uint16}, {2, "b", DataType::uint16}}},
                                           {}, &counters);
    ASSERT_TRUE(readings);
    for (const auto& r : *readings) EXPECT_EQ(r.failure, FailureKind::timed_out);
    EXPECT_EQ(counters.timeouts, 2u);
    EXPECT_EQ(slave.requests(), 2u);
}

// Unit id 0 is an address like any other over Modbus TCP (on a serial line it is the broadcast,
// which no slave answers).
TEST_F(ModbusTcpTest, UnitZeroIsAskedOverModbusTcp) {
    TcpSlave slave;
    auto connection = connect(slave.port());
    ASSERT_TRUE(connection);
    auto readings = connection->read_slave(config::SlaveConfig{0, "meter", {{3, "c", DataType::uint16}}});
    ASSERT_TRUE(readings);
    EXPECT_EQ((*readings)[0].value, 1002) << (*readings)[0].error.value_or("");
    EXPECT_EQ(slave.requests(), 1u);
}

// A server that drops the connection while the link is idle: the link sees it without waiting, so
// the poll loop opens it again before the cycle's first request instead of losing the cycle.
TEST_F(ModbusTcpTest, AConnectionTheServerDroppedIsSeenClosedBeforeTheNextRequest) {
    TcpSlave slave;
    auto connection = connect(slave.port());
    ASSERT_TRUE(connection);
    config::SlaveConfig meter{1, "meter", {{1, "a", DataType::uint16}, {2, "b", DataType::uint16}}};
    ASSERT_TRUE(connection->read_slave(meter));
    EXPECT_FALSE(connection->closed_by_peer());
    slave.drop_connections();
    const auto until = std::chrono::steady_clock::now() + testing::scaled(5s);
    while (!connection->closed_by_peer() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(connection->closed_by_peer());
}

// A port nobody listens on is refused at once; a server whose queue is full lets the connect time
// out; neither blocks past the connect limit.
TEST_F(ModbusTcpTest, ConnectFailuresSayWhatFailed) {
    int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &size), 0);
    auto refused_port = ntohs(address.sin_port);
    auto refused = connect(refused_port);  // bound, not listening
    ::close(closed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "failed to connect modbus link");
    EXPECT_NE(refused.error().full_text().find("Connection refused"), std::string::npos) << refused.error().full_text();

    auto unresolved = ModbusConnection::connect_network({config::LinkKind::modbus_tcp, "no-such-host.invalid", 502},
                                                        serial_, options_);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().message(), "failed to connect modbus link");
    EXPECT_NE(unresolved.error().full_text().find("resolve no-such-host.invalid"), std::string::npos);

    // A listener that never accepts, its queue filled: the next handshake is never completed.
    int full = ::socket(AF_INET, SOCK_STREAM, 0);
    address.sin_port = 0;
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    ASSERT_EQ(::getsockname(full, reinterpret_cast<sockaddr*>(&address), &size), 0);
    options_.connect_limit = 200ms;
    std::optional<Result<ModbusConnection>> timed_out;
    for (int i = 0; i < 8 && !timed_out; ++i) {
        auto attempt = connect(ntohs(address.sin_port));
        // One completed by the kernel stays in the accept queue, closed or not: the queue fills.
        if (attempt) continue;
        timed_out.emplace(std::move(attempt));
    }
    ::close(full);
    ASSERT_TRUE(timed_out);
    EXPECT_EQ((*timed_out).error().message(), "modbus link connect timed out") << (*timed_out).error().full_text();
}

// RTU frames over TCP through a device server (socat between a TCP port and the pty slave): the
// values, an exception, a broken CRC and a late reply that must die out before the next request.
TEST_F(ModbusTcpTest, RtuFramesOverTcpThroughADeviceServer) {
    testing::TempDir dir;
    testing::RtuSlave rtu(dir / "ttyRTU");
    for (std::uint16_t i = 0; i < 4; ++i) rtu.set_register(i, static_cast<std::uint16_t>(500 + i));
    rtu.set_exception(2, 2);
    // A port for socat: bound here to learn a free one, then given up just before socat takes it.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const auto port = ntohs(address.sin_port);
    ::close(probe);
    testing::ChildProcess socat({"/usr/bin/socat", "-d", "-d",
                                 fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr", port),
                                 fmt::format("FILE:{},raw,echo=0", rtu.path().string())},
                                {});
    // socat says that it listens on its standard error only: looked at until it does.
    const auto until = std::chrono::steady_clock::now() + testing::scaled(10s);
    while (socat.stderr_text().find("listening on") == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    auto connection = connect(port, config::LinkKind::rtu_over_tcp);
    ASSERT_TRUE(connection) << connection.error().full_text() << socat.stderr_text();

    serial_.timeout_ms = 300;
    config::SlaveConfig meter{4, "meter", {{1, "a", DataType::uint16}, {2, "b", DataType::uint16},
                                           {3, "c", DataType::uint16}, {4, "d", DataType::uint16}}};
    auto readings = connection->read_slave(meter);
    ASSERT_TRUE(readings) << readings.error().full_text();
    EXPECT_EQ((*readings)[0].value, 500);
    EXPECT_EQ((*readings)[1].value, 501);
    EXPECT_EQ((*readings)[2].failure, FailureKind::exception);
    EXPECT_EQ((*readings)[3].value, 503);

    rtu.set_fault(0, testing::RtuSlave::Fault::bad_crc);
    rtu.set_fault(1, testing::RtuSlave::Fault::late, 1, 1500ms);
    readings = connection->read_slave(meter);
    ASSERT_TRUE(readings) << readings.error().full_text();
    EXPECT_EQ((*readings)[0].failure, FailureKind::crc);
    EXPECT_EQ((*readings)[1].failure, FailureKind::timed_out);
    // The late reply to b is drained before c is asked: c never reads 501.
    EXPECT_NE((*readings)[3].value, 501);
    ASSERT_TRUE(rtu.wait_late_replies_sent(testing::scaled(5000ms)));
    readings = connection->read_slave(meter);
    ASSERT_TRUE(readings) << readings.error().full_text();
    EXPECT_EQ((*readings)[0].value, 500);
    EXPECT_EQ((*readings)[1].value, 501);
    EXPECT_EQ((*readings)[3].value, 503);
    for (const auto& request : rtu.received()) EXPECT_EQ(request.front(), 4);
}

}  // namespace
}  // namespace tarvane_embed::modbus
