#include "support/rtu_slave.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/linked_pty.hpp"

namespace tarvane_embed::testing {
namespace {

constexpr int mapped_registers = 4096;

}  // namespace

RtuSlave::RtuSlave(std::filesystem::path link) : link_(std::move(link)) {
    // The context is used only to encode replies; its device name is never opened.
    context_ = modbus_new_rtu("/dev/null", 38400, 'N', 8, 1);
    mapping_ = modbus_mapping_new(0, 0, mapped_registers, 0);
    if (context_ == nullptr || mapping_ == nullptr) throw std::runtime_error("libmodbus setup failed");
    open_terminal();
}

RtuSlave::~RtuSlave() {
    close_terminal();
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
    modbus_mapping_free(mapping_);
    modbus_free(context_);
}

void RtuSlave::open_terminal() {
    auto pty = open_linked_pty(link_);
    master_ = pty.master;
    slave_ = pty.slave;
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    modbus_set_socket(context_, master_);
    thread_ = std::thread([this] { serve(); });
}

void RtuSlave::close_terminal() {
    if (master_ < 0) return;
    char stop = 1;
    [[maybe_unused]] auto written = ::write(stop_pipe_[1], &stop, 1);
    thread_.join();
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
    std::lock_guard lock(mutex_);
    mapping_->tab_registers[pdu_address] = value;
}

void RtuSlave::set_exception(std::uint16_t pdu_address, std::uint8_t code) {
    std::lock_guard lock(mutex_);
    exceptions_[pdu_address] = code;
}

void RtuSlave::set_silent(std::uint16_t pdu_address, std::size_t times) {
    std::lock_guard lock(mutex_);
    silent_[pdu_address] = times;
}

termios RtuSlave::line_settings() const {
    termios settings{};
    // On Linux the master side reports the settings of the slave side.
    ::tcgetattr(master_, &settings);
    return settings;
}

void RtuSlave::serve() {
    std::vector<std::uint8_t> frame;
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
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            ::poll(fds + 1, 1, 10);
            continue;
        }
        // Read Holding Registers requests are 8 bytes: id, function, address, quantity, CRC.
        while (frame.size() >= 8) {
            std::vector<std::uint8_t> request(frame.begin(), frame.begin() + 8);
            frame.erase(frame.begin(), frame.begin() + 8);
            ++requests_;
            std::uint16_t address = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
            std::lock_guard lock(mutex_);
            if (auto it = silent_.find(address); it != silent_.end() && it->second > 0) {
                --it->second;
                continue;
            }
            modbus_set_slave(context_, request[0]);
            if (auto it = exceptions_.find(address); it != exceptions_.end()) {
                modbus_reply_exception(context_, request.data(), it->second);
            } else {
                modbus_reply(context_, request.data(), static_cast<int>(request.size()), mapping_);
            }
        }
    }
}

}  // namespace tarvane_embed::testing
