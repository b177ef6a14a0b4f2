#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarvane_embed::testing {

// A Modbus TCP server of our own on 127.0.0.1, on a thread of its own, that misbehaves on chosen
// requests the way faulty devices and gateways do. It reads coils, discrete inputs, holding and
// input registers from a fixed image whose values reveal a reply taken for the wrong request:
// holding register n holds 1000 + n, input register n holds 2000 + n, coil n is set when n is a
// multiple of 3, discrete input n when n is odd (n the 0-based protocol address). It answers any
// unit id with that id.
class TcpSlave {
public:
    TcpSlave();
    ~TcpSlave();
    TcpSlave(const TcpSlave&) = delete;
    TcpSlave& operator=(const TcpSlave&) = delete;

    std::uint16_t port() const { return port_; }

    enum class Fault {
        held,             // the right reply, held back until the next request has come, and written
                          // just before the reply to that one: an answer that comes after its
                          // request was given up, while the next one waits
        split,            // the right reply, one byte per segment
        reset_mid_reply,  // half the reply, then the connection reset
        silent,           // no reply at all
        wrong_unit,       // the right reply, carrying another unit id
        broken_header,    // a header no frame can have (protocol id 7)
    };
    // The next `times` requests starting at this address suffer `fault`.
    void set_fault(std::uint16_t pdu_address, Fault fault, std::size_t times = 1);
    // Every reply waits this long first, in which the server does nothing else (a slow device).
    void set_reply_delay(std::chrono::milliseconds delay);
    // Never answers anything (a device that accepts connections and is otherwise dead).
    void set_mute(bool mute);

    // Closes every connection it has, as a server that drops idle ones; returns once they are.
    void drop_connections();

    std::size_t requests() const;
    std::size_t connections() const;
    // Waits until `count` requests have arrived; false when `limit` passed first.
    bool wait_requests(std::size_t count, std::chrono::milliseconds limit) const;
    // When each request arrived.
    std::vector<std::chrono::steady_clock::time_point> arrivals() const;

private:
    struct Connection {
        int fd;
        std::vector<std::uint8_t> input;
    };
    struct PendingFault {
        Fault fault;
        std::size_t times;
    };

    void serve();
    // False when the connection is to be dropped.
    bool answer(Connection& connection, const std::vector<std::uint8_t>& request);
    void write_all(int fd, const std::vector<std::uint8_t>& bytes);

    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::uint16_t, PendingFault> faults_;
    std::chrono::milliseconds reply_delay_{0};
    bool mute_ = false;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::size_t connections_ = 0;
    std::size_t drops_asked_ = 0;
    std::size_t drops_done_ = 0;
    std::vector<Connection> open_;
    std::optional<std::pair<int, std::vector<std::uint8_t>>> held_;
    std::thread thread_;
};

}  // namespace tarvane_embed::testing
