#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <modbus.h>

namespace tarvane_embed::testing {

// A Modbus RTU slave (libmodbus in server mode) on the master side of a pseudo-terminal. The
// agent opens `path()`, a symbolic link to the terminal's slave side; `unplug()` closes the
// terminal as a pulled USB adapter would, `replug()` brings a new one up under the same path.
// It answers for any slave id, and can be told to misbehave on chosen requests the way faulty or
// hostile devices on a real bus do.
class RtuSlave {
public:
    explicit RtuSlave(std::filesystem::path link);
    ~RtuSlave();
    RtuSlave(const RtuSlave&) = delete;
    RtuSlave& operator=(const RtuSlave&) = delete;

    const std::filesystem::path& path() const { return link_; }

    // Holding registers by 0-based protocol address.
    void set_register(std::uint16_t pdu_address, std::uint16_t value);
    // Input registers (function 4) by 0-based protocol address.
    void set_input_register(std::uint16_t pdu_address, std::uint16_t value);
    // Requests whose range covers this address get the exception response.
    void set_exception(std::uint16_t pdu_address, std::uint8_t code);
    // The next `times` requests starting at this address get no answer.
    void set_silent(std::uint16_t pdu_address, std::size_t times = SIZE_MAX);

    // What a reply to a request starting at a given address can suffer.
    enum class Fault {
        late,            // the right reply, sent `delay` after the request while later requests are served
        busy,            // the right reply after `delay`, in which the slave does nothing else: requests
                         // that come meanwhile wait in its input (a UART FIFO) and are answered in turn
        trickle,         // the right reply, one byte every `delay`
        bad_crc,         // the right reply with its CRC broken
        other_slave,     // a well-formed reply carrying another slave's address
        other_function,  // a well-formed reply carrying function 0x04
        garbage,         // seven bytes of noise instead of a reply
        odd_exception,   // a well-formed exception reply with code 0x42, which has no name
    };
    // The next `times` requests starting at this address suffer `fault`.
    void set_fault(std::uint16_t pdu_address, Fault fault, std::size_t times = 1,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Answers as a device on a real line would be heard: a reply is complete only after the wire
    // time of the request and of the reply at the line's rate (11 bits a byte with parity or two
    // stop bits, 10 otherwise), plus `turnaround` (the device's own time to answer). Meanwhile the
    // slave does nothing else.
    void set_wire_true(std::chrono::microseconds turnaround);
    // The wire time of `bytes` bytes on the line as the agent has set it up.
    std::chrono::microseconds wire_time(std::size_t bytes) const;

    // Waits until every late reply has been sent; false when `limit` passed first.
    bool wait_late_replies_sent(std::chrono::milliseconds limit);

    // The slave address bytes of the requests received so far.
    std::vector<std::uint8_t> addressed() const;
    // The requests received so far, as they came off the line.
    std::vector<std::vector<std::uint8_t>> received() const;
    // Each request received so far: when it was taken off the line and, for a reply written at
    // once (not late, not trickled, not withheld), when the slave began writing the reply.
    struct Exchange {
        std::chrono::steady_clock::time_point arrived;
        std::optional<std::chrono::steady_clock::time_point> replied;
    };
    std::vector<Exchange> exchanges() const;
    // The raw master side of the terminal, to read the line settings the agent put on it.
    int master_fd() const { return master_; }

    void unplug();
    void replug();

    std::size_t requests() const { return requests_.load(); }
    // The line settings the agent put on the terminal.
    termios line_settings() const;

private:
    void open_terminal();
    void close_terminal();
    void serve();
    // False when the slave talked so long that whatever it received meanwhile is lost.
    bool answer(const std::vector<std::uint8_t>& request, std::chrono::steady_clock::time_point read_at);
    void write_reply(const std::vector<std::uint8_t>& bytes);

    struct PendingFault {
        Fault fault;
        std::size_t times;
        std::chrono::milliseconds delay;
    };

    std::filesystem::path link_;
    int master_ = -1;
    int slave_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
    modbus_t* context_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    mutable std::mutex mutex_;
    std::map<std::uint16_t, std::uint8_t> exceptions_;
    std::map<std::uint16_t, std::size_t> silent_;
    std::map<std::uint16_t, PendingFault> faults_;
    std::vector<std::uint8_t> addressed_;
    std::vector<std::vector<std::uint8_t>> received_;
    std::vector<Exchange> exchanges_;
    std::atomic<std::size_t> requests_{0};
    // libmodbus writes its replies into this pipe, so that a fault can be applied before they
    // reach the line.
    int capture_[2] = {-1, -1};
    std::mutex write_mutex_;
    std::vector<std::thread> late_senders_;
    std::size_t late_pending_ = 0;
    bool stopping_ = false;
    std::optional<std::chrono::microseconds> turnaround_;
    std::condition_variable late_done_;
};

}  // namespace tarvane_embed::testing
