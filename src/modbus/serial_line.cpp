// The termios2 interface lives in the kernel's own headers, which cannot be combined with the C
// library's <termios.h>; this file uses only the former.
#include "modbus/serial_line.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tarvane_embed::modbus {
namespace {

// How far the rate a driver reports may be from the one asked for: a UART divides its clock, so
// most rates are approximations; a few per cent is what the far end tolerates.
constexpr std::uint64_t rate_tolerance_percent = 2;

// The classic constant for a rate, or BOTHER for a rate given in c_ospeed alone. Standard rates
// keep their constant so that programs reading the line with the older interface see them.
tcflag_t rate_flag(std::uint32_t baud) {
    static constexpr std::pair<std::uint32_t, tcflag_t> rates[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
        {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000}};
    for (auto [rate, flag] : rates) {
        if (rate == baud) return flag;
    }
    return BOTHER;
}

bool close_enough(std::uint32_t asked, std::uint32_t got) {
    std::uint64_t difference = asked > got ? asked - got : got - asked;
    return difference * 100 <= static_cast<std::uint64_t>(asked) * rate_tolerance_percent;
}

}  // namespace

SerialFd& SerialFd::operator=(SerialFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

SerialFd::~SerialFd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// The raw mode every line gets, on either interface's structure: no input or output processing,
// no echo, no signals; the character size, parity and stop bits asked for; the rate set apart.
template <typename Termios>
void make_raw(Termios& line, const LineSettings& settings) {
    line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                           IXANY | INPCK);
    line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    line.c_cflag |= CREAD | CLOCAL;
    switch (settings.data_bits) {
        case 5: line.c_cflag |= CS5; break;
        case 6: line.c_cflag |= CS6; break;
        case 7: line.c_cflag |= CS7; break;
        default: line.c_cflag |= CS8; break;
    }
    if (settings.parity == 'E') line.c_cflag |= PARENB;
    if (settings.parity == 'O') line.c_cflag |= PARENB | PARODD;
    if (settings.parity != 'N') line.c_iflag |= INPCK;
    if (settings.stop_bits == 2) line.c_cflag |= CSTOPB;
    // With VMIN 0 an empty line reads as end of file even on a non-blocking descriptor; with 1 it
    // reads as "try again", and end of file keeps meaning a hung-up line.
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
}

// The rate of a classic constant, 0 for none.
std::uint32_t classic_rate(tcflag_t flag) {
    for (std::uint32_t rate : {50u, 75u, 110u, 134u, 150u, 200u, 300u, 600u, 1200u, 1800u, 2400u, 4800u, 9600u, 19200u,
                               38400u, 57600u, 115200u, 230400u, 460800u, 500000u, 576000u, 921600u, 1000000u, 1152000u,
                               1500000u, 2000000u, 2500000u, 3000000u, 3500000u, 4000000u}) {
        if (rate_flag(rate) == flag) return rate;
    }
    return 0;
}

#ifdef TARVANE_TEST_SEAMS
// Test builds only: TARVANE_TEST_REFUSE_TERMIOS2 makes the termios2 requests fail with ENOSYS, as
// under an emulator that does not translate them.
bool termios2_refused() { return std::getenv("TARVANE_TEST_REFUSE_TERMIOS2") != nullptr; }
#else
constexpr bool termios2_refused() { return false; }
#endif

int line_ioctl(int fd, unsigned long request, void* argument) {
    if ((request == TCGETS2 || request == TCSETS2) && termios2_refused()) {
        errno = ENOSYS;
        return -1;
    }
    return ::ioctl(fd, request, argument);
}

// Rates with a classic constant: the interface every kernel and emulator speaks.
Result<void> set_classic(int fd, const LineSettings& settings, tcflag_t flag) {
    termios line{};
    if (line_ioctl(fd, TCGETS, &line) != 0) return err(errno_text(errno));
    make_raw(line, settings);
    line.c_cflag |= flag;
    if (line_ioctl(fd, TCSETS, &line) != 0) {
        return err(fmt::format("cannot set {} bit/s: {}", settings.baud, errno_text(errno)));
    }
    // A driver that cannot run at the rate falls back to another one and says so only in what it
    // reports afterwards.
    termios applied{};
    if (line_ioctl(fd, TCGETS, &applied) != 0) return err(errno_text(errno));
    if ((applied.c_cflag & CBAUD) != flag) {
        return err(fmt::format("the serial driver does not run at {} bit/s (it set {} bit/s)", settings.baud,
                               classic_rate(applied.c_cflag & CBAUD)));
    }
    return {};
}

// Other rates: termios2 with the rate in c_ospeed (BOTHER).
Result<void> set_other(int fd, const LineSettings& settings) {
    termios2 line{};
    if (line_ioctl(fd, TCGETS2, &line) != 0) {
        int error = errno;
        if (error == ENOSYS || error == ENOTTY || error == EINVAL) {
            return err(fmt::format("cannot set {} bit/s: a rate without a standard constant needs the termios2 "
                                   "interface, which this system refuses",
                                   settings.baud),
                       Error("TCGETS2: " + errno_text(error)));
        }
        return err(errno_text(error));
    }
    make_raw(line, settings);
    line.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    line.c_ispeed = settings.baud;
    line.c_ospeed = settings.baud;
    if (line_ioctl(fd, TCSETS2, &line) != 0) {
        return err(fmt::format("cannot set {} bit/s: {}", settings.baud, errno_text(errno)));
    }
    termios2 applied{};
    if (line_ioctl(fd, TCGETS2, &applied) != 0) return err(errno_text(errno));
    if (!close_enough(settings.baud, applied.c_ospeed)) {
        return err(fmt::format("the serial driver does not run at {} bit/s (it set {} bit/s)", settings.baud,
                               applied.c_ospeed));
    }
    return {};
}

}  // namespace

namespace {

// The name a process goes by, for a message about it.
std::string process_name(pid_t pid) {
    int fd = ::open(fmt::format("/proc/{}/comm", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char name[64] = {};
    ssize_t got = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    std::string out(name, got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\0')) out.pop_back();
    return out;
}

// One master on a line: the port is locked for as long as it is open, both ways tools lock a
// serial device (a record lock, which names its holder, and flock), so that a second agent or a
// terminal program that locks fails instead of talking over the first.
Result<void> lock_line(int fd) {
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &whole) != 0) {
        if (errno != EACCES && errno != EAGAIN) return {};  // a device without record locks
        struct flock holder{};
        holder.l_type = F_WRLCK;
        holder.l_whence = SEEK_SET;
        if (::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0) {
            auto name = process_name(holder.l_pid);
            return err(name.empty() ? fmt::format("the port is in use by process {}", holder.l_pid)
                                    : fmt::format("the port is in use by process {} ({})", holder.l_pid, name));
        }
        return err("the port is in use by another process");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        return err("the port is in use by another process (it holds a lock on it)");
    }
    return {};
}

}  // namespace

Result<SerialFd> open_serial_line(const std::string& port, const LineSettings& settings) {
    if (settings.baud == 0) return err("0 bit/s is not a line speed");
    SerialFd fd(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return err(errno_text(errno));
    if (auto locked = lock_line(fd.get()); !locked) return std::unexpected(std::move(locked.error()));
    const tcflag_t flag = rate_flag(settings.baud);
    auto set = flag != BOTHER ? set_classic(fd.get(), settings, flag) : set_other(fd.get(), settings);
    if (!set) return std::unexpected(std::move(set.error()));
    ::ioctl(fd.get(), TCFLSH, TCIFLUSH);  // what the line held before it was ours
    return fd;
}

LineEvent wait_line(int fd, short events, std::chrono::steady_clock::time_point until) {
    using namespace std::chrono;
    for (;;) {
        timespec timeout{};
        timespec* limit = nullptr;
        if (until != steady_clock::time_point::max()) {
            auto now = steady_clock::now();
            auto left = now >= until ? 0 : duration_cast<nanoseconds>(until - now).count();
            timeout = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
            limit = &timeout;
        }
        pollfd line{fd, events, 0};
        int ready = ::ppoll(&line, 1, limit, nullptr);
        if (ready == 0) return LineEvent::time_up;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return LineEvent::trouble;
        }
        return (line.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? LineEvent::trouble : LineEvent::ready;
    }
}

void WakeLead::observe(std::chrono::nanoseconds late) {
    // A step up for each late wake-up and nine times that down for each earlier one settles
    // where one in ten is earlier: the tenth percentile.
    constexpr std::chrono::nanoseconds up{250};
    constexpr std::chrono::nanoseconds down = 9 * up;
    if (late >= lead_) {
        lead_ = std::min(lead_ + up, max_lead);
    } else {
        lead_ = std::max(lead_ - down, std::chrono::nanoseconds::zero());
    }
}

bool termios2_supported(int fd) {
    termios2 line{};
    return line_ioctl(fd, TCGETS2, &line) == 0;
}

std::uint32_t line_speed(int fd) {
    termios2 line{};
    if (line_ioctl(fd, TCGETS2, &line) == 0) return line.c_ospeed;
    termios classic{};
    if (line_ioctl(fd, TCGETS, &classic) != 0) return 0;
    return classic_rate(classic.c_cflag & CBAUD);
}

}  // namespace tarvane_embed::modbus
