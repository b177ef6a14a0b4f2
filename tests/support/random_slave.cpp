/*
 * A single worker thread reads 8-byte requests from the pseudo-terminal and answers them one at a
 * time. For each request it draws a fault, logs the exchange, and lets libmodbus encode the reply
 * into the capture pipe. It then reads the reply back and delays, damages or repeats it before
 * writing it to the terminal. All random draws happen on that thread, so one seed and one sequence
 * of requests give one sequence of faults. The log and the observer share a mutex, and the cycle
 * is atomic. One byte in the stop pipe ends both the read loop and any delay.
 */
#include "support/random_slave.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/linked_pty.hpp"

namespace tarvane_embed::testing {
namespace {

using namespace std::chrono_literals;

// CRC-16 of the serial line, written out here so that the peer does not share the code it checks.
std::uint16_t frame_crc(const std::uint8_t* bytes, std::size_t size) {
    // Bits are taken lowest first, which is why the polynomial appears reversed as 0xA001. The
    // single byte 0x01 gives 0x807E.
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// Makes an altered frame valid again, low CRC byte first: 0x807E goes out as 7E 80. The frame must
// have at least two bytes, which answer() ensures by giving up on replies shorter than five.
void reseal(std::vector<std::uint8_t>& frame) {
    auto crc = frame_crc(frame.data(), frame.size() - 2);
    frame[frame.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
}

// Drawn from with equal chance once a request is picked for a fault, so at a rate of 0.12 each of
// the twelve hits about 1% of requests. A new fault must be listed here to occur at all.
constexpr RandomSlave::Fault faults[] = {
    RandomSlave::Fault::late_in_time,    RandomSlave::Fault::late,         RandomSlave::Fault::trickle_in_time,
    RandomSlave::Fault::trickle_late,    RandomSlave::Fault::truncated,    RandomSlave::Fault::bad_crc,
    RandomSlave::Fault::other_slave,     RandomSlave::Fault::garbage_before, RandomSlave::Fault::garbage_after,
    RandomSlave::Fault::twice,           RandomSlave::Fault::exception,    RandomSlave::Fault::silent,
};

}  // namespace

const char* RandomSlave::name(Fault fault) {
    // There is no default label, so compiler switch warnings can point out an enumerator without a
    // name.
    switch (fault) {
        case Fault::none: return "none";
        case Fault::late_in_time: return "late_in_time";
        case Fault::late: return "late";
        case Fault::trickle_in_time: return "trickle_in_time";
        case Fault::trickle_late: return "trickle_late";
        case Fault::truncated: return "truncated";
        case Fault::bad_crc: return "bad_crc";
        case Fault::other_slave: return "other_slave";
        case Fault::garbage_before: return "garbage_before";
        case Fault::garbage_after: return "garbage_after";
        case Fault::twice: return "twice";
        case Fault::exception: return "exception";
        case Fault::silent: return "silent";
    }
    return "?";
}

RandomSlave::RandomSlave(std::filesystem::path link, Options options)
    : link_(std::move(link)), options_(std::move(options)), random_(options_.seed) {
    context_ = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);  // encodes only; never opened
    // Holding registers for the whole 16-bit address range, so an address from a request can index
    // the table directly.
    mapping_ = modbus_mapping_new(0, 0, 0x10000, 0);
    if (context_ == nullptr || mapping_ == nullptr) throw std::runtime_error("libmodbus setup failed");
    // The capture pipe is non-blocking so that reading back a reply that was not written returns
    // at once instead of hanging the thread.
    if (::pipe2(capture_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    modbus_set_socket(context_, capture_[1]);
    auto pty = open_linked_pty(link_);
    master_ = pty.master;
    slave_ = pty.slave;
    // Started last, because serve() uses the descriptors and the libmodbus objects set up above.
    thread_ = std::thread([this] { serve(); });
}

RandomSlave::~RandomSlave() {
    char stop = 1;
    // The byte is never read back, so the stop pipe stays readable and every later poll or pause
    // sees it. The join below therefore does not wait out a long delay, and nothing is closed or
    // freed while the thread still uses it.
    [[maybe_unused]] auto written = ::write(stop_pipe_[1], &stop, 1);
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
    for (int fd : {master_, slave_, stop_pipe_[0], stop_pipe_[1], capture_[0], capture_[1]}) ::close(fd);
    modbus_mapping_free(mapping_);
    modbus_free(context_);
}

std::vector<RandomSlave::Exchange> RandomSlave::exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
}

void RandomSlave::serve() {
    std::vector<std::uint8_t> input;
    for (;;) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // A partial request is dropped after a silent interval, as a real slave resynchronises.
        int ready = ::poll(fds, 2, input.empty() ? -1 : 20);
        if (ready < 0 && errno == EINTR) continue;
        // Checked before the input, so requests still waiting at shutdown go unanswered.
        if (fds[1].revents != 0) return;
        if (ready == 0) {
            input.clear();
            continue;
        }
        std::uint8_t buffer[256];
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        // The short wait on the stop pipe keeps repeated failed reads from spinning, and bytes
        // already collected are kept.
        if (n <= 0) {
            // Nobody holds the terminal's other side open for a moment (the master reopening).
            if (::poll(fds + 1, 1, 10) > 0) return;
            continue;
        }
        input.insert(input.end(), buffer, buffer + n);
        // Read Holding Registers requests are 8 bytes: id, function, address, quantity, CRC.
        while (input.size() >= 8) {
            std::uint8_t request[8];
            std::copy(input.begin(), input.begin() + 8, request);
            // Removed before the answer, so two requests read together are answered in order, and
            // a remainder of under 8 bytes waits for the next read.
            input.erase(input.begin(), input.begin() + 8);
            answer(request);
        }
    }
}

// Draws a delay relative to the master's time-out: a share of 0.6 of 50 ms gives 30,000
// microseconds.
std::chrono::microseconds RandomSlave::share_of_timeout(double low, double high) {
    std::uniform_real_distribution<double> share(low, high);
    return std::chrono::microseconds(static_cast<std::int64_t>(
        share(random_) * static_cast<double>(std::chrono::microseconds(options_.timeout).count())));
}

void RandomSlave::answer(const std::uint8_t* request) {
    std::uint8_t id = request[0];
    auto address = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
    auto count = static_cast<std::uint16_t>(request[4] << 8 | request[5]);
    // The marker request moves the cycle before it is loaded below, so its own reply already
    // carries the new one.
    if (options_.cycle_marker && options_.cycle_marker->first == id && options_.cycle_marker->second == address) {
        cycle_.fetch_add(1);
    }
    // Loaded once, so all registers of a reply carry the same cycle even if set_cycle() runs
    // meanwhile.
    auto cycle = cycle_.load();

    Fault fault = Fault::none;
    if (std::bernoulli_distribution(options_.fault_rate)(random_)) {
        fault = faults[std::uniform_int_distribution<std::size_t>(0, std::size(faults) - 1)(random_)];
    }
    {
        // The observer runs with the mutex held, so it must not call exchanges() or on_exchange(),
        // which take the same mutex. Silent requests are logged too, since this comes before the
        // early return.
        std::lock_guard lock(mutex_);
        Exchange taken{id, address, cycle, fault, count, std::chrono::system_clock::now()};
        if (observer_) observer_(taken);
        if (options_.keep_exchanges) exchanges_.push_back(taken);
    }
    if (fault == Fault::silent) return;

    modbus_set_slave(context_, id);
    if (fault == Fault::exception) {
        modbus_reply_exception(context_, request, std::uniform_int_distribution<unsigned>(1, 4)(random_));
    } else {
        // The sum is 32 bits wide and cannot wrap: address 0xFFFF with count 2 fills only the last
        // register. Slave 2, address 0x45, cycle 7 stores 0x8507.
        for (std::uint32_t i = 0; i < count && address + i < 0x10000u; ++i) {
            mapping_->tab_registers[address + i] = value_of(id, static_cast<std::uint16_t>(address + i), cycle);
        }
        modbus_reply(context_, request, 8, mapping_);
    }
    std::vector<std::uint8_t> reply(512);
    ssize_t n = ::read(capture_[0], reply.data(), reply.size());
    reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // The shortest real reply is an exception: id, function, code and two CRC bytes. This bound
    // also keeps the divisor in spacing_for and the sizes used below above zero.
    if (reply.size() < 5) return;

    auto noise = [&] {
        std::vector<std::uint8_t> bytes(std::uniform_int_distribution<std::size_t>(1, 6)(random_));
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random_());
        // Noise must not pass for the start of the addressed slave's reply.
        if (bytes[0] == id) bytes[0] = static_cast<std::uint8_t>(id ^ 0x80);
        return bytes;
    };
    // Spreads the reply's bytes so that the last goes out `total` after the first.
    auto spacing_for = [&](std::chrono::microseconds total) {
        // There is one gap fewer than bytes: 9 bytes over 80 ms leave 10 ms between neighbours.
        return std::chrono::microseconds(total.count() / static_cast<std::int64_t>(reply.size() - 1));
    };

    switch (fault) {
        case Fault::none:
        case Fault::exception:
            send(reply);
            break;
        case Fault::silent: break;
        case Fault::late_in_time:
            // At a 50 ms time-out this waits 25 to 35 ms. An interrupted pause means shutdown, so
            // the reply is dropped.
            if (pause(share_of_timeout(0.5, 0.7))) send(reply);
            break;
        case Fault::late:
            if (pause(share_of_timeout(1.2, 1.7))) send(reply);
            break;
        case Fault::trickle_in_time: send(reply, spacing_for(share_of_timeout(0.1, 0.5))); break;
        case Fault::trickle_late: send(reply, spacing_for(share_of_timeout(1.2, 1.7))); break;
        case Fault::truncated:
            // Removes at least one byte and leaves at least one: a 7-byte reply keeps 1 to 6.
            reply.resize(reply.size() - std::uniform_int_distribution<std::size_t>(1, reply.size() - 1)(random_));
            send(reply);
            break;
        case Fault::bad_crc:
            // The XOR value is 1 to 255, never zero, so the CRC byte is certain to change.
            reply.back() ^= static_cast<std::uint8_t>(1 + random_() % 255);
            send(reply);
            break;
        case Fault::other_slave: {
            std::vector<std::uint8_t> others;
            for (auto other : options_.slave_ids) {
                if (other != id) others.push_back(other);
            }
            // With no other slave configured the next id is used, and 255 wraps to 0.
            reply[0] = others.empty() ? static_cast<std::uint8_t>(id + 1)
                                      : others[std::uniform_int_distribution<std::size_t>(0, others.size() - 1)(random_)];
            // The CRC is made right again so that the address is the only thing wrong with the
            // reply.
            reseal(reply);
            send(reply);
            break;
        }
        case Fault::garbage_before: {
            auto bytes = noise();
            bytes.insert(bytes.end(), reply.begin(), reply.end());
            send(bytes);
            break;
        }
        case Fault::garbage_after: {
            auto bytes = reply;
            auto tail = noise();
            bytes.insert(bytes.end(), tail.begin(), tail.end());
            send(bytes);
            break;
        }
        case Fault::twice: {
            auto bytes = reply;
            bytes.insert(bytes.end(), reply.begin(), reply.end());
            send(bytes);
            break;
        }
    }
}

bool RandomSlave::pause(std::chrono::microseconds duration) {
    // The stop pipe doubles as an interruptible sleep.
    auto until = std::chrono::steady_clock::now() + duration;
    for (;;) {
        // Measured against a fixed deadline each round, so a signal that interrupts the wait
        // neither shortens nor stretches the pause.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0us) return true;
        pollfd stop{stop_pipe_[0], POLLIN, 0};
        // ppoll takes nanoseconds, which the sub-millisecond gaps of a trickled reply need.
        // 1,500,000 microseconds become 1 s and 500,000,000 ns.
        timespec timeout{static_cast<time_t>(left.count() / 1'000'000), static_cast<long>(left.count() % 1'000'000) * 1000};
        if (::ppoll(&stop, 1, &timeout, nullptr) > 0) return false;
    }
}

bool RandomSlave::send(const std::vector<std::uint8_t>& bytes, std::chrono::microseconds spacing) {
    if (spacing == 0us) {
        [[maybe_unused]] auto written = ::write(master_, bytes.data(), bytes.size());
        return true;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // No wait before the first byte, which matches the gap count of spacing_for.
        if (i > 0 && !pause(spacing)) return false;
        [[maybe_unused]] auto written = ::write(master_, &bytes[i], 1);
    }
    return true;
}

}  // namespace tarvane_embed::testing
