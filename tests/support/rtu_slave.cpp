/*
 * The test sets registers, exceptions and faults by address, while a serving thread cuts the
 * terminal's input into 8-byte requests and answers them. libmodbus encodes each reply into the
 * capture pipe, where a pending fault can change it before it reaches the line. Late replies get a
 * thread of their own, so later requests are served meanwhile. One mutex guards settings and logs,
 * and a second one keeps writes to the terminal apart. Closing the terminal joins all these
 * threads; opening it again starts new ones, with settings and logs kept.
 */
#include "support/rtu_slave.hpp"

#include "modbus/serial_line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/linked_pty.hpp"

namespace tarvane_embed::testing {
namespace {

// Size of both the holding and the input table. The setters index them directly, so their
// addresses must stay below 4096.
constexpr int mapped_registers = 4096;

// CRC-16 of the Modbus serial line, written out here so that the peer does not share the code it
// checks.
std::uint16_t frame_crc(const std::uint8_t* bytes, std::size_t size) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

void reseal(std::vector<std::uint8_t>& frame) {
    // With fewer than two bytes there is no CRC to replace, and the subtraction below would wrap.
    if (frame.size() < 2) return;
    auto crc = frame_crc(frame.data(), frame.size() - 2);
    frame[frame.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
}

}  // namespace

RtuSlave::RtuSlave(std::filesystem::path link) : link_(std::move(link)) {
    // The context is used only to encode replies; its device name is never opened.
    context_ = modbus_new_rtu("/dev/null", 38400, 'N', 8, 1);
    mapping_ = modbus_mapping_new(0, 0, mapped_registers, mapped_registers);
    if (context_ == nullptr || mapping_ == nullptr) throw std::runtime_error("libmodbus setup failed");
    // Non-blocking, so that answer() gets an empty reply rather than hanging when libmodbus wrote
    // nothing.
    if (::pipe2(capture_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    modbus_set_socket(context_, capture_[1]);
    // Comes last because it starts the thread that uses the context, the mapping and the pipe.
    open_terminal();
}

RtuSlave::~RtuSlave() {
    // Joins the threads that use the libmodbus objects and the capture pipe before those are
    // released. After unplug() it does nothing.
    close_terminal();
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
    modbus_mapping_free(mapping_);
    modbus_free(context_);
    ::close(capture_[0]);
    ::close(capture_[1]);
}

void RtuSlave::open_terminal() {
    auto pty = open_linked_pty(link_);
    master_ = pty.master;
    slave_ = pty.slave;
    // Each session needs a new pipe: the stop byte is never read, so an old pipe would end the new
    // thread at once.
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    stopping_ = false;
    thread_ = std::thread([this] { serve(); });
}

void RtuSlave::close_terminal() {
    // A negative descriptor marks a closed terminal, which lets unplug(), replug() and the
    // destructor follow each other in any order.
    if (master_ < 0) return;
    char stop = 1;
    [[maybe_unused]] auto written = ::write(stop_pipe_[1], &stop, 1);
    // The serving thread goes first, as it alone adds late senders. After this the list can no
    // longer grow.
    thread_.join();
    {
        // Late replies still waiting are dropped with the terminal.
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a sender between checking the flag and going to sleep cannot
        // miss the wake-up.
        stopping_ = true;
        late_done_.notify_all();
    }
    // Joined without the mutex, which each sender needs to finish, and before the terminal they
    // write to is closed.
    for (auto& sender : late_senders_) sender.join();
    late_senders_.clear();
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    ::close(master_);
    ::close(slave_);
    master_ = slave_ = -1;
}

void RtuSlave::unplug() {
    close_terminal();
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
}

void RtuSlave::replug() {
    close_terminal();
    open_terminal();
}

void RtuSlave::set_register(std::uint16_t pdu_address, std::uint16_t value) {
    // answer() encodes under the same mutex, so each call takes effect between replies. Two calls
    // are not one step: a reply may be encoded between them.
    std::lock_guard lock(mutex_);
    mapping_->tab_registers[pdu_address] = value;
}

void RtuSlave::set_input_register(std::uint16_t pdu_address, std::uint16_t value) {
    std::lock_guard lock(mutex_);
    mapping_->tab_input_registers[pdu_address] = value;
}

void RtuSlave::set_exception(std::uint16_t pdu_address, std::uint8_t code) {
    // Stays in force until overwritten with another code; unlike silence and faults it has no
    // count that runs out.
    std::lock_guard lock(mutex_);
    exceptions_[pdu_address] = code;
}

void RtuSlave::set_silent(std::uint16_t pdu_address, std::size_t times) {
    std::lock_guard lock(mutex_);
    // Replaces what is left of an earlier count, so zero ends the silence.
    silent_[pdu_address] = times;
}

void RtuSlave::set_wire_true(std::chrono::microseconds turnaround) {
    std::lock_guard lock(mutex_);
    // A turnaround of zero still turns on the wire delay. Only replies without a fault are delayed
    // this way.
    turnaround_ = turnaround;
}

std::chrono::microseconds RtuSlave::wire_time(std::size_t bytes) const {
    termios settings = line_settings();
    const bool eleven = (settings.c_cflag & PARENB) != 0 || (settings.c_cflag & CSTOPB) != 0;
    const std::uint64_t baud = std::max<std::uint32_t>(tarvane_embed::modbus::line_speed(master_), 1);
    // 15 bytes at 9600 baud with 10 bits each take 15,625 microseconds. The rate is raised to at
    // least 1 above so that this never divides by zero.
    return std::chrono::microseconds(bytes * (eleven ? 11u : 10u) * 1'000'000ull / baud);
}

termios RtuSlave::line_settings() const {
    // Zeroed first, so a failed query, as after unplug(), yields empty settings rather than random
    // ones.
    termios settings{};
    // On Linux the master side reports the settings of the slave side.
    ::tcgetattr(master_, &settings);
    return settings;
}

void RtuSlave::serve() {
    std::vector<std::uint8_t> frame;
    auto read_at = std::chrono::steady_clock::now();
    for (;;) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // A partial frame is dropped after a silent interval, as a real slave resynchronises.
        int ready = ::poll(fds, 2, frame.empty() ? -1 : 50);
        if (ready < 0 && errno == EINTR) continue;
        if (fds[1].revents != 0) return;
        if (ready == 0) {
            frame.clear();
            continue;
        }
        if (fds[0].revents & POLLIN) {
            std::uint8_t buffer[256];
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                // Nobody holds the slave side open for a moment (the agent reopening): wait.
                ::poll(fds + 1, 1, 10);
                continue;
            }
            frame.insert(frame.end(), buffer, buffer + n);
            // The time of the latest read: a request that came in pieces is stamped with its last
            // piece, and requests read together share one stamp.
            read_at = std::chrono::steady_clock::now();
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            ::poll(fds + 1, 1, 10);
            continue;
        }
        // Read Holding Registers requests are 8 bytes: id, function, address, quantity, CRC.
        while (frame.size() >= 8) {
            std::vector<std::uint8_t> request(frame.begin(), frame.begin() + 8);
            frame.erase(frame.begin(), frame.begin() + 8);
            // On false, requests already read behind this one are dropped too. If the cause was a
            // stop, the next poll sees it and ends the loop.
            if (!answer(request, read_at)) frame.clear();
        }
    }
}

bool RtuSlave::answer(const std::vector<std::uint8_t>& request, std::chrono::steady_clock::time_point read_at) {
    std::unique_lock lock(mutex_);
    // Logged before any decision, so requests that get no answer are counted and listed as well.
    ++requests_;
    addressed_.push_back(request[0]);
    received_.push_back(request);
    exchanges_.push_back({read_at, std::nullopt});
    std::uint16_t address = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
    // Silence comes before faults, so a silenced request does not use up a pending fault. Both
    // match only the start address of a request.
    if (auto it = silent_.find(address); it != silent_.end() && it->second > 0) {
        --it->second;
        return true;
    }
    std::optional<PendingFault> fault;
    if (auto it = faults_.find(address); it != faults_.end() && it->second.times > 0) {
        --it->second.times;
        // Copied, because the mutex is released during delays and set_fault() may replace the
        // entry meanwhile.
        fault = it->second;
    }

    modbus_set_slave(context_, request[0]);
    // A refused address refuses every request whose range covers it.
    const std::uint16_t count = static_cast<std::uint16_t>(request[4] << 8 | request[5]);
    // Finds the lowest refused address at or after the start. A read of 5 from address 10 is
    // refused for 14 but not for 15, and a count of zero is treated as one.
    auto refused = exceptions_.lower_bound(address);
    if (refused != exceptions_.end() && refused->first < address + std::max<std::uint16_t>(count, 1)) {
        modbus_reply_exception(context_, request.data(), refused->second);
    } else {
        // libmodbus picks the table by the function byte, so function 4 reads the input registers.
        modbus_reply(context_, request.data(), static_cast<int>(request.size()), mapping_);
    }
    std::vector<std::uint8_t> reply(512);
    ssize_t n = ::read(capture_[0], reply.data(), reply.size());
    reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (!fault) {
        exchanges_.back().replied = std::chrono::steady_clock::now();
        auto turnaround = turnaround_;
        // Released before the wait so that the test can change settings and read logs while the
        // slave is busy.
        lock.unlock();
        if (turnaround) {
            // The request is still arriving, the device thinks, and its reply takes its time on the
            // wire: the whole reply is there only at the end of all three.
            auto delay = wire_time(request.size() + reply.size()) + *turnaround;
            timespec wait{static_cast<time_t>(delay.count() / 1'000'000), static_cast<long>(delay.count() % 1'000'000) * 1000};
            pollfd stop{stop_pipe_[0], POLLIN, 0};
            if (::ppoll(&stop, 1, &wait, nullptr) > 0) return false;
        }
        write_reply(reply);
        return true;
    }

    switch (fault->fault) {
        case Fault::late: {
            // Counted before the thread exists, so wait_late_replies_sent() cannot find zero while
            // this reply is still to come.
            ++late_pending_;
            late_senders_.emplace_back([this, reply, delay = fault->delay] {
                std::unique_lock late_lock(mutex_);
                // Sleeps for the delay but wakes early when the terminal closes, in which case the
                // reply is dropped.
                bool stopping = late_done_.wait_for(late_lock, delay, [this] { return stopping_; });
                late_lock.unlock();
                if (!stopping) write_reply(reply);
                late_lock.lock();
                // Lowered for dropped replies too, so a waiter is not left hanging on them.
                --late_pending_;
                late_done_.notify_all();
            });
            return true;
        }
        case Fault::busy: {
            lock.unlock();
            // The stop pipe doubles as an interruptible sleep.
            pollfd stop{stop_pipe_[0], POLLIN, 0};
            if (::poll(&stop, 1, static_cast<int>(fault->delay.count())) > 0) return false;
            write_reply(reply);
            return true;
        }
        case Fault::trickle:
            lock.unlock();
            // The wait follows every byte, the last included: 7 bytes at 10 ms keep the slave busy
            // for 70 ms.
            for (auto byte : reply) {
                write_reply({byte});
                // The stop pipe doubles as an interruptible sleep.
                pollfd stop{stop_pipe_[0], POLLIN, 0};
                if (::poll(&stop, 1, static_cast<int>(fault->delay.count())) > 0) return false;
            }
            // A slave on a half-duplex RS-485 pair cannot hear while it talks: requests sent
            // meanwhile collided with its reply and are gone.
            ::tcflush(master_, TCIFLUSH);
            // The flush empties the terminal's input, and false makes serve() discard what it had
            // already read.
            return false;
        case Fault::bad_crc:
            reply.back() ^= 0xFF;
            break;
        case Fault::other_slave:
            reply[0] = static_cast<std::uint8_t>(reply[0] + 1);
            reseal(reply);
            break;
        case Fault::other_function:
            reply[1] = 0x04;
            reseal(reply);
            break;
        case Fault::garbage:
            reply.assign({0x55, 0xAA, 0x00, 0xFF, 0x13, 0x37, 0x42});
            break;
        case Fault::odd_exception:
            // 0x83 is function 3 with the error bit set. The two zeros only hold the place of the
            // CRC that reseal() writes.
            reply.assign({request[0], 0x83, 0x42, 0, 0});
            reseal(reply);
            break;
    }
    // Reached only by faults whose reply goes out at once; the delayed ones have returned above.
    exchanges_.back().replied = std::chrono::steady_clock::now();
    lock.unlock();
    write_reply(reply);
    return true;
}

void RtuSlave::write_reply(const std::vector<std::uint8_t>& bytes) {
    // Keeps a late reply from mixing with another write. A trickled reply takes the lock for each
    // byte, so a late one can fall between two of its bytes.
    std::lock_guard lock(write_mutex_);
    if (master_ < 0 || bytes.empty()) return;
    [[maybe_unused]] auto written = ::write(master_, bytes.data(), bytes.size());
}

void RtuSlave::set_fault(std::uint16_t pdu_address, Fault fault, std::size_t times, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    // Replaces any fault still pending at this address, and zero times disarms it. Only late, busy
    // and trickle use the delay.
    faults_[pdu_address] = PendingFault{fault, times, delay};
}

bool RtuSlave::wait_late_replies_sent(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Returns at once when nothing is pending, so a request the slave has not yet taken off the
    // line is not waited for.
    return late_done_.wait_for(lock, limit, [this] { return late_pending_ == 0; });
}

// Returns a copy, as the other log readers do, so the caller can go through it while new requests
// arrive.
std::vector<std::vector<std::uint8_t>> RtuSlave::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::uint8_t> RtuSlave::addressed() const {
    std::lock_guard lock(mutex_);
    return addressed_;
}

std::vector<RtuSlave::Exchange> RtuSlave::exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
}

}  // namespace tarvane_embed::testing
