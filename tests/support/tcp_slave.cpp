/*
 * Serves canned Modbus TCP replies from one background thread and spoils chosen ones on request.
 * The serving loop polls a command pipe, the listener and the open connections, cuts the incoming
 * bytes into frames and hands them to answer(), which records the arrival and writes the reply.
 * Test threads change settings and read counters under mutex_; open_ and held_ belong to the
 * serving thread and take no lock. Tests therefore ask for a drop or a stop by a byte through the
 * pipe.
 */
#include "support/tcp_slave.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace tarvane_embed::testing {
namespace {

// Big-endian, as Modbus sends its fields: 0x01 0xF6 gives 502. The caller makes sure that at + 1
// is inside the vector.
std::uint16_t be16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The reply PDU to a read of `count` items from `address` with `function`, from the fixed image.
std::vector<std::uint8_t> reply_pdu(std::uint8_t function, std::uint16_t address, std::uint16_t count) {
    std::vector<std::uint8_t> pdu{function};
    if (function == 1 || function == 2) {
        // An exception reply is the function code with its top bit set, then a reason: a bad count
        // for function 1 gives 0x81, 3.
        if (count == 0 || count > 2000) return {static_cast<std::uint8_t>(function | 0x80), 3};
        pdu.push_back(static_cast<std::uint8_t>((count + 7) / 8));
        std::vector<std::uint8_t> bits((count + 7) / 8, 0);
        for (std::uint16_t i = 0; i < count; ++i) {
            unsigned n = address + i;
            bool set = function == 1 ? n % 3 == 0 : n % 2 == 1;
            // The first item goes in the lowest bit. Coils 0 to 9 set bits 0, 3, 6 and 9, which
            // gives the bytes 0x49, 0x02.
            if (set) bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | 1 << (i % 8));
        }
        pdu.insert(pdu.end(), bits.begin(), bits.end());
        return pdu;
    }
    if (function == 3 || function == 4) {
        // 125 registers make 250 bytes, which still fits the one-byte count that follows.
        if (count == 0 || count > 125) return {static_cast<std::uint8_t>(function | 0x80), 3};
        pdu.push_back(static_cast<std::uint8_t>(2 * count));
        for (std::uint16_t i = 0; i < count; ++i) {
            auto value = static_cast<std::uint16_t>((function == 3 ? 1000 : 2000) + address + i);
            pdu.push_back(static_cast<std::uint8_t>(value >> 8));
            pdu.push_back(static_cast<std::uint8_t>(value & 0xFF));
        }
        return pdu;
    }
    return {static_cast<std::uint8_t>(function | 0x80), 1};
}

std::vector<std::uint8_t> frame(std::uint16_t transaction, std::uint16_t protocol, std::uint8_t unit,
                                const std::vector<std::uint8_t>& pdu) {
    // The length field counts the unit id and the PDU, not the six bytes before them. A
    // one-register reply has a 4-byte PDU, so length 5 and 11 bytes in all.
    auto length = static_cast<std::uint16_t>(pdu.size() + 1);
    // Sized once and filled in place (an insert after an initializer list trips gcc 12's bounds
    // warning at -O3).
    std::vector<std::uint8_t> out(7 + pdu.size());
    out[0] = static_cast<std::uint8_t>(transaction >> 8);
    out[1] = static_cast<std::uint8_t>(transaction);
    out[2] = static_cast<std::uint8_t>(protocol >> 8);
    out[3] = static_cast<std::uint8_t>(protocol);
    out[4] = static_cast<std::uint8_t>(length >> 8);
    out[5] = static_cast<std::uint8_t>(length);
    out[6] = unit;
    std::copy(pdu.begin(), pdu.end(), out.begin() + 7);
    return out;
}

}  // namespace

TcpSlave::TcpSlave() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is still 0 at bind, so the kernel picks a free one and getsockname reads it back;
    // servers in parallel tests do not collide.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot set up the TCP slave");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// The serving thread does the closing, since open_ is its own. Waiting releases the mutex, which
// that thread needs to count the drop. Numbering and writing under one lock lets concurrent
// callers each wait for their own drop.
void TcpSlave::drop_connections() {
    std::unique_lock lock(mutex_);
    const auto asked = ++drops_asked_;
    char drop = 'd';
    [[maybe_unused]] auto written = ::write(stop_pipe_[1], &drop, 1);
    changed_.wait(lock, [&] { return drops_done_ >= asked; });
}

TcpSlave::~TcpSlave() {
    char stop = 0;
    [[maybe_unused]] auto written = ::write(stop_pipe_[1], &stop, 1);
    // Any byte but 'd' ends serve(). Once it is joined, no other thread uses open_ or the
    // descriptors, so they can be closed without a lock.
    thread_.join();
    for (auto& connection : open_) ::close(connection.fd);
    ::close(listener_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

// Matches the start address of a request, not a range that merely covers it, and replaces a fault
// still pending there.
void TcpSlave::set_fault(std::uint16_t pdu_address, Fault fault, std::size_t times) {
    std::lock_guard lock(mutex_);
    faults_[pdu_address] = {fault, times};
}

void TcpSlave::set_reply_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    reply_delay_ = delay;
}

void TcpSlave::set_mute(bool mute) {
    std::lock_guard lock(mutex_);
    mute_ = mute;
}

std::size_t TcpSlave::requests() const {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
}

// Counts every connection accepted so far; closing one does not lower it.
std::size_t TcpSlave::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

// `count` is a total since construction, not since this call, so it may be met at once.
bool TcpSlave::wait_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrivals_.size() >= count; });
}

std::vector<std::chrono::steady_clock::time_point> TcpSlave::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

void TcpSlave::write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t written = 0; written < bytes.size();) {
        // A send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a SIGPIPE that would kill the test process.
        ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

void TcpSlave::serve() {
    for (;;) {
        // Rebuilt each round because open_ changes; slots 0 and 1 are fixed and connections start
        // at slot 2.
        std::vector<pollfd> fds{{stop_pipe_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& connection : open_) fds.push_back({connection.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) {
            char command = 0;
            if (::read(stop_pipe_[0], &command, 1) != 1 || command != 'd') return;
            for (const auto& connection : open_) ::close(connection.fd);
            open_.clear();
            // Counted after the closing, so that drop_connections() cannot return early. The round
            // then ends, as `fds` still names closed descriptors.
            std::lock_guard lock(mutex_);
            ++drops_done_;
            changed_.notify_all();
            continue;
        }
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                open_.push_back({fd, {}});
                std::lock_guard lock(mutex_);
                ++connections_;
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            // Found by descriptor, not by position: an erase earlier in this round shifts the
            // entries of open_.
            auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& c) { return c.fd == fds[i].fd; });
            std::uint8_t buffer[512];
            ssize_t got = ::read(it->fd, buffer, sizeof buffer);
            bool keep = got > 0;
            if (keep) it->input.insert(it->input.end(), buffer, buffer + got);
            while (keep && it->input.size() >= 7) {
                // Bytes 4 and 5 hold the length of what follows byte 5. A read request has length
                // 6, so 12 bytes; a partial frame waits in `input` for the next read.
                std::size_t total = 6 + be16(it->input, 4);
                if (it->input.size() < total) break;
                std::vector<std::uint8_t> request(it->input.begin(), it->input.begin() + static_cast<std::ptrdiff_t>(total));
                it->input.erase(it->input.begin(), it->input.begin() + static_cast<std::ptrdiff_t>(total));
                keep = answer(*it, request);
            }
            if (!keep) {
                ::close(it->fd);
                open_.erase(it);
            }
        }
    }
}

bool TcpSlave::answer(Connection& connection, const std::vector<std::uint8_t>& request) {
    if (request.size() < 12) return true;
    const auto transaction = be16(request, 0);
    const auto unit = request[6];
    const auto function = request[7];
    const auto address = be16(request, 8);
    const auto count = be16(request, 10);
    std::optional<PendingFault> fault;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(mutex_);
        // Recorded before the mute check and the delay, so wait_requests() wakes when a request
        // comes, not when it is answered. A muted request uses up no fault.
        arrivals_.push_back(std::chrono::steady_clock::now());
        changed_.notify_all();
        if (mute_) return true;
        delay = reply_delay_;
        if (auto it = faults_.find(address); it != faults_.end()) {
            fault = it->second;
            if (--it->second.times == 0) faults_.erase(it);
        }
    }
    // Sleeps without the lock, so tests can still read counters and change settings meanwhile.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    auto reply = frame(transaction, 0, unit, reply_pdu(function, address, count));
    // The late reply goes out first, and only on the connection it was meant for; a request on
    // another connection discards it.
    if (held_ && held_->first == connection.fd) write_all(connection.fd, held_->second);
    held_.reset();
    if (!fault) {
        write_all(connection.fd, reply);
        return true;
    }
    switch (fault->fault) {
        case Fault::split:
            for (auto byte : reply) {
                write_all(connection.fd, {byte});
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        case Fault::reset_mid_reply: {
            write_all(connection.fd, std::vector<std::uint8_t>(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(reply.size() / 2)));
            // Lingering for zero seconds makes the close in serve() send a reset instead of an
            // orderly end.
            linger hard{1, 0};
            ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            return false;
        }
        case Fault::held: held_.emplace(connection.fd, reply); return true;
        case Fault::silent: return true;
        case Fault::wrong_unit:
            write_all(connection.fd, frame(transaction, 0, static_cast<std::uint8_t>(unit + 1), reply_pdu(function, address, count)));
            return true;
        case Fault::broken_header:
            write_all(connection.fd, frame(transaction, 7, unit, reply_pdu(function, address, count)));
            return true;
    }
    return true;
}

}  // namespace tarvane_embed::testing
