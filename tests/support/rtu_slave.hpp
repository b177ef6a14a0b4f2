#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <cstdint>
#include <thread>

#include <modbus.h>

namespace tarvane_embed::testing {

// A Modbus RTU slave (libmodbus in server mode) on the master side of a pseudo-terminal. The
// agent opens `path()`, a symbolic link to the terminal's slave side; `unplug()` closes the
// terminal as a pulled USB adapter would, `replug()` brings a new one up under the same path.
// It answers for any slave id.
class RtuSlave {
public:
    explicit RtuSlave(std::filesystem::path link);
    ~RtuSlave();
    RtuSlave(const RtuSlave&) = delete;
    RtuSlave& operator=(const RtuSlave&) = delete;

    const std::filesystem::path& path() const { return link_; }

    // Holding registers by 0-based protocol address.
    void set_register(std::uint16_t pdu_address, std::uint16_t value);
    // Requests starting at this address get the exception response.
    void set_exception(std::uint16_t pdu_address, std::uint8_t code);
    // The next `times` requests starting at this address get no answer.
    void set_silent(std::uint16_t pdu_address, std::size_t times = SIZE_MAX);

    void unplug();
    void replug();

    std::size_t requests() const { return requests_.load(); }
    // The line settings the agent put on the terminal.
    termios line_settings() const;

private:
    void open_terminal();
    void close_terminal();
    void serve();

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
    std::atomic<std::size_t> requests_{0};
};

}  // namespace tarvane_embed::testing
