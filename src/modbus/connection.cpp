#include "modbus/connection.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "modbus/decode.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace tarvane_embed::modbus {
namespace {

using Clock = std::chrono::steady_clock;

const log::Logger logger{"tarvane_embed::modbus"};

// Ports with an open still running on the blocking pool. A device whose open never returns holds
// one pool thread; later ticks do not pile further opens of the same port onto the pool, where
// they would take every thread and starve the other ports and the GPS reader.
class OpeningPorts {
public:
    bool claim(const std::string& port) {
        std::lock_guard lock(mutex_);
        return ports_.insert(port).second;
    }
    void release(const std::string& port) {
        std::lock_guard lock(mutex_);
        ports_.erase(port);
    }

private:
    std::mutex mutex_;
    std::set<std::string> ports_;
};

OpeningPorts& opening_ports() {
    static OpeningPorts ports;
    return ports;
}

// Released once the open has returned, or with the job when the pool drops it unrun.
struct OpeningClaim {
    explicit OpeningClaim(std::string claimed) : port(std::move(claimed)) {}
    ~OpeningClaim() { opening_ports().release(port); }
    OpeningClaim(const OpeningClaim&) = delete;
    OpeningClaim& operator=(const OpeningClaim&) = delete;
    std::string port;
};

// The time `characters` bytes of 11 bits take on the wire.
std::chrono::microseconds transmit_time(std::size_t characters, std::uint32_t baud) {
    std::uint64_t b = baud <= 1 ? 1 : baud;
    return std::chrono::microseconds(characters * 11 * 1'000'000 / b);
}

// now + duration, or the end of time when that does not fit.
Clock::time_point deadline_after(Clock::duration duration) {
    auto now = Clock::now();
    if (duration >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + duration;
}

Clock::duration milliseconds_or_forever(std::uint64_t ms) {
    using Ms = std::chrono::milliseconds;
    // Leaves room for the request's own time on the wire.
    if (ms >= static_cast<std::uint64_t>(std::chrono::duration_cast<Ms>(Clock::duration::max()).count() / 2)) {
        return Clock::duration::max();
    }
    return Ms(ms);
}

// The received words as the log shows them: "[1, 2]".
std::string raw_words(std::span<const std::uint16_t> words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format_int(words[i]).c_str();
    }
    out += ']';
    return out;
}

// How long the line must be silent after a failed exchange.
Clock::duration quiet_window(std::uint64_t timeout_ms) {
    return std::min<Clock::duration>(milliseconds_or_forever(timeout_ms), ModbusConnection::max_drain_window);
}

}  // namespace

std::chrono::steady_clock::duration worst_register_time(const config::SerialConfig& serial) {
    auto timeout = milliseconds_or_forever(serial.timeout_ms);
    if (timeout == Clock::duration::max()) return timeout;
    return ModbusConnection::drain_windows * quiet_window(serial.timeout_ms) + inter_frame_gap(serial.baud_rate) +
           transmit_time(request_size, serial.baud_rate) + timeout;
}

LineSettings line_settings(const config::SerialConfig& serial) {
    LineSettings out;
    out.baud = serial.baud_rate;
    out.data_bits = serial.data_bits >= 5 && serial.data_bits <= 7 ? serial.data_bits : 8;
    out.stop_bits = serial.stop_bits == 2 ? 2 : 1;
    out.parity = serial.parity == "odd" ? 'O' : serial.parity == "even" ? 'E' : 'N';
    return out;
}

std::chrono::microseconds inter_frame_gap(std::uint32_t baud) {
    std::uint64_t b = baud <= 1 ? 1 : baud;
    std::uint64_t t = 38'500'000 / b;
    return std::chrono::microseconds(t > 1750 ? t : 1750);
}



ModbusConnection::ModbusConnection(SerialFd port, const config::SerialConfig& serial)
    : port_(std::move(port)),
      quiet_since_(Clock::now()),
      timeout_ms_(serial.timeout_ms),
      inter_frame_gap_(inter_frame_gap(serial.baud_rate)),
      drain_window_(quiet_window(serial.timeout_ms)),
      request_time_(transmit_time(request_size, serial.baud_rate)),
      byte_order_(serial.byte_order) {}

asio::awaitable<Result<ModbusConnection>> ModbusConnection::connect(const config::SerialConfig& serial,
                                                                    asio::any_io_executor blocking_pool,
                                                                    LinkOptions options) {
    logger.info("opening serial port",
                {{"port", serial.port}, {"baud", serial.baud_rate}, {"timeout_ms", serial.timeout_ms}});
    if (!opening_ports().claim(serial.port)) {
        co_return err("serial open timed out",
                      Error(fmt::format("an earlier open of {} has not returned", serial.port)));
    }
    // The lambda is a named local: gcc 12 mishandles temporaries with destructors inside a
    // co_await expression.
    auto open_port = [claim = std::make_shared<OpeningClaim>(serial.port), settings = line_settings(serial),
                      open_line = options.open_line]() mutable {
        auto opened = open_line(claim->port, settings);
        // Released before the result is handed over, so the next open may start at once.
        claim.reset();
        return opened;
    };
    auto opened = co_await runtime::run_blocking(blocking_pool, std::move(open_port), options.open_limit);

    if (!opened) {
        const auto& failure = opened.error();
        if (failure.kind == runtime::BlockingFailure::Kind::timed_out) {
            co_return err("serial open timed out", Error(failure.what));
        }
        co_return err("serial open task panicked", Error(failure.what));
    }
    if (!*opened) co_return err("failed to open serial port", std::move(opened->error()));

    logger.info("serial port opened");
    ModbusConnection connection(std::move(**opened), serial);
    logger.info("modbus RTU inter-frame gap",
                {{"baud", serial.baud_rate}, {"inter_frame_gap_us", connection.inter_frame_gap_.count()}});
    co_return connection;
}

ModbusConnection::ModbusConnection(SerialFd socket, const config::NetworkLink& link, const config::SerialConfig& serial)
    : port_(std::move(socket)),
      quiet_since_(Clock::now()),
      timeout_ms_(serial.timeout_ms),
      inter_frame_gap_(0),
      drain_window_(quiet_window(serial.timeout_ms)),
      request_time_(0),
      byte_order_(serial.byte_order),
      framing_(link.kind == config::LinkKind::modbus_tcp ? Framing::mbap : Framing::rtu),
      network_(true) {}

namespace {

std::string address_text(const sockaddr* address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
    }
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in4->sin_port));
}

void keep_alive(int fd, const NetworkOptions& options) {
    int on = 1;
    int idle = static_cast<int>(options.keepalive_idle.count());
    int interval = static_cast<int>(options.keepalive_interval.count());
    int probes = options.keepalive_probes;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// Look-ups abandoned at their deadline and still running: at most a few, so that a resolver that
// hangs for good does not gather threads one cycle at a time.
std::atomic<int> abandoned_lookups{0};
constexpr int max_abandoned_lookups = 4;

// The addresses of `host`, within `deadline`. An address is taken as it is; a name is looked up on
// a thread of its own and waited for until the deadline, since the resolver has no time limit the
// caller can set (one that hangs would hold the cycle, and every link's sensors with it). A look-up
// still running then finishes by itself, and its answer is dropped.
Result<AddressList> resolve_within(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    const auto service = std::to_string(port);
    addrinfo* found = nullptr;
    auto failed = [&](int rc, int error) {
        return err("failed to connect modbus link",
                   Error(fmt::format("resolve {}: {}", host, rc == EAI_SYSTEM ? errno_text(error) : ::gai_strerror(rc))));
    };
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc == 0) return AddressList(found, ::freeaddrinfo);
    if (rc != EAI_NONAME) return failed(rc, errno);
    if (abandoned_lookups.load() >= max_abandoned_lookups) {
        return err("modbus link connect timed out", Error(fmt::format("resolve {}: earlier look-ups still running", host)));
    }
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
        bool abandoned = false;
        int rc = 0;
        int error = 0;
        addrinfo* found = nullptr;
    };
    auto lookup = std::make_shared<Lookup>();
    hints.ai_flags = AI_NUMERICSERV;
    std::thread([lookup, host, service, hints] {
        addrinfo* answer = nullptr;
        int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &answer);
        int error = errno;
        std::lock_guard lock(lookup->mutex);
        if (lookup->abandoned) {
            if (answer != nullptr) ::freeaddrinfo(answer);
            --abandoned_lookups;
            return;
        }
        lookup->rc = code;
        lookup->error = error;
        lookup->found = answer;
        lookup->done = true;
        lookup->done_changed.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done_changed.wait_until(lock, deadline, [&] { return lookup->done; })) {
        lookup->abandoned = true;
        ++abandoned_lookups;
        return err("modbus link connect timed out", Error(fmt::format("resolve {}: no answer in time", host)));
    }
    if (lookup->rc != 0) return failed(lookup->rc, lookup->error);
    return AddressList(lookup->found, ::freeaddrinfo);
}

}  // namespace

Result<ModbusConnection> ModbusConnection::connect_network(const config::NetworkLink& link,
                                                           const config::SerialConfig& serial, NetworkOptions options) {
    using Ms = std::chrono::milliseconds;
    const auto limit_ms = std::chrono::duration_cast<Ms>(options.connect_limit).count();
    const auto text = link.text();
    logger.info("opening modbus link", {{"link", text}, {"connect_timeout_ms", limit_ms}});
    const auto deadline = deadline_after(options.connect_limit);
    auto resolved = resolve_within(link.host, link.port, deadline);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto addresses = std::move(*resolved);
    std::string failure = "no address";
    for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
        const auto peer = address_text(a->ai_addr);
        SerialFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (fd.get() < 0) {
            failure = fmt::format("socket: {}", errno_text(errno));
            continue;
        }
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            failure = fmt::format("connect {}: {}", peer, errno_text(errno));
            continue;
        }
        if (wait_line(fd.get(), POLLOUT, deadline) == LineEvent::time_up) {
            return err("modbus link connect timed out", Error(fmt::format("connect {}: no answer within {} ms", peer, limit_ms)));
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error != 0) {
            failure = fmt::format("connect {}: {}", peer, errno_text(error));
            continue;
        }
        keep_alive(fd.get(), options);
        logger.info("modbus link connected", {{"link", text}, {"peer", peer}});
        return ModbusConnection(std::move(fd), link, serial);
    }
    return err("failed to connect modbus link", Error(std::move(failure)));
}

namespace {

std::uint8_t function_of(const config::RegisterConfig& reg) {
    switch (reg.type) {
        case config::RegisterType::holding: return read_holding_registers;
        case config::RegisterType::input: return read_input_registers;
        case config::RegisterType::coil: return read_coils;
        case config::RegisterType::discrete_input: return read_discrete_inputs;
    }
    return read_holding_registers;
}

std::uint16_t words_of(const config::RegisterConfig& reg) { return static_cast<std::uint16_t>(register_count(reg.data_type)); }

// The published value. The defaults leave the decoded value exactly as it is (a negative zero
// included), so a configuration without scale or offset publishes what it always did.
// A scale that is the inverse of a whole number (0.1, 0.01) divides by that number instead, so that
// 2302 x 0.1 is published as 230.2 rather than 230.20000000000002.
double scaled(double value, const config::RegisterConfig& reg) {
    if (reg.scale != 1.0) {
        const double inverse = 1.0 / reg.scale;
        const double whole = std::round(inverse);
        if (whole >= 2 && whole <= 1e9 && std::abs(inverse - whole) <= 1e-9 * whole) {
            value /= whole;
        } else {
            value *= reg.scale;
        }
    }
    if (reg.offset != 0.0) value += reg.offset;
    return value;
}

// One past the last register of the block that starts at `first`: the registers after it join
// while they are in the same table, each starts at or after the end of the one before with at most
// `max_block_gap` unused words between, and the whole stays within `max_block_words`. File order
// is kept: a register out of that order starts a block of its own.
std::size_t block_end(const config::SlaveConfig& slave, std::size_t first) {
    const auto& head = slave.registers[first];
    const std::uint32_t start = pdu_address(head.address);
    std::uint32_t end = start + words_of(head);
    std::size_t last = first + 1;
    for (; last < slave.registers.size(); ++last) {
        const auto& next = slave.registers[last];
        const std::uint32_t at = pdu_address(next.address);
        if (next.type != head.type || at < end || at - end > slave.max_block_gap ||
            at + words_of(next) - start > slave.max_block_words) {
            break;
        }
        end = at + words_of(next);
    }
    return last;
}

}  // namespace

LinkResult<std::vector<RegisterReading>> ModbusConnection::read_slave(const config::SlaveConfig& slave,
                                                                   const std::function<void()>& on_exchange,
                                                                   SlaveCounters* counters) {
    logger.info("read slave", {{"slave_id", slave.id}, {"name", slave.name}, {"regs", slave.registers.size()}});
    slave_ = slave.id;
    counters_ = counters;
    struct Forget {
        SlaveCounters*& counters;
        ~Forget() { counters = nullptr; }
    } forget{counters_};
    // Unit id 0 is no broadcast over Modbus TCP: many servers answer to it (or only to it).
    slave_refused_ = framing_ == Framing::mbap ? std::nullopt : unsendable_slave_id(slave.id);
    std::vector<RegisterReading> readings;
    readings.reserve(slave.registers.size());
    for (std::size_t i = 0; i < slave.registers.size();) {
        const std::size_t last = slave.max_block_words > 1 ? block_end(slave, i) : i + 1;
        if (last - i > 1) {
            if (auto read = read_block(slave, i, last, readings, on_exchange); !read) return std::unexpected(read.error());
            i = last;
            continue;
        }
        const auto& reg = slave.registers[i++];
        auto reading = read_register(reg);
        if (on_exchange) on_exchange();
        if (reading) {
            readings.push_back(std::move(*reading));
            continue;
        }
        if (auto kept = record_failure(slave, reg, std::move(reading.error()), readings); !kept) {
            return std::unexpected(kept.error());
        }
    }
    return readings;
}

LinkResult<void> ModbusConnection::record_failure(const config::SlaveConfig& slave, const config::RegisterConfig& reg,
                                                  LinkError failure, std::vector<RegisterReading>& readings) {
    if (is_link_lost(failure.kind)) {
        auto causes = failure.error.causes();
        logger.warn(network_ ? "modbus link lost; reconnecting on the next tick" : "serial link lost; reopening on the next tick",
                    {{"slave_id", slave.id},
                     {"address", reg.address},
                     {"error", failure.error.message()},
                     {"cause", causes.empty() ? std::string() : causes.front()}});
        return std::unexpected(std::move(failure));
    }
    logger.warn("register read failed", {{"slave_id", slave.id}, {"address", reg.address}, {"error", failure.error}});
    readings.push_back(
        RegisterReading{reg.name, reg.address, reg.data_type, std::nullopt, failure.error.message(), failure.kind});
    return {};
}

LinkResult<void> ModbusConnection::read_block(const config::SlaveConfig& slave, std::size_t first, std::size_t last,
                                          std::vector<RegisterReading>& readings,
                                          const std::function<void()>& on_exchange) {
    const auto& head = slave.registers[first];
    const auto& tail = slave.registers[last - 1];
    const std::uint16_t pdu = pdu_address(head.address);
    const auto count = static_cast<std::uint16_t>(pdu_address(tail.address) + words_of(tail) - pdu);
    const auto function = function_of(head);
    auto fail_all = [&](const LinkError& failure) -> LinkResult<void> {
        for (std::size_t i = first; i < last; ++i) {
            if (auto kept = record_failure(slave, slave.registers[i], failure, readings); !kept) return kept;
        }
        return {};
    };

    if (auto silent = wait_for_silence(); !silent) return fail_all(silent.error());
    logger.info("read register block", {{"address", head.address},
                                        {"pdu_address", pdu},
                                        {"count", count},
                                        {"registers", last - first},
                                        {"function", function},
                                        {"timeout_ms", timeout_ms_}});
    LinkResult<std::vector<std::uint16_t>> words = std::unexpected(link_failure(FailureKind::timed_out));
    refused_ = false;
    if (slave_refused_) {
        words = std::unexpected(link_failure(FailureKind::unsendable, *slave_refused_));
    } else if (timeout_ms_ != 0) {
        words = transact(pdu, count, function);
    }
    if (on_exchange) on_exchange();
    if (!words && refused_) {
        // The slave refused the block (an address in it that it does not serve, say): its
        // registers are read one by one, so that the refusal stays with the addresses it concerns.
        logger.warn("register block refused; reading its registers one by one",
                    {{"slave_id", slave.id}, {"address", head.address}, {"count", count}, {"error", words.error().error}});
        for (std::size_t i = first; i < last; ++i) {
            const auto& reg = slave.registers[i];
            auto reading = read_register(reg);
            if (on_exchange) on_exchange();
            if (reading) {
                readings.push_back(std::move(*reading));
            } else if (auto kept = record_failure(slave, reg, std::move(reading.error()), readings); !kept) {
                return kept;
            }
        }
        return {};
    }
    if (!words) return fail_all(words.error());

    for (std::size_t i = first; i < last; ++i) {
        const auto& reg = slave.registers[i];
        const std::uint16_t at = pdu_address(reg.address);
        auto own = std::span<const std::uint16_t>(*words).subspan(at - pdu, words_of(reg));
        logger.info("register response",
                    {{"address", reg.address}, {"pdu_address", at}, {"count", own.size()}, {"raw", raw_words(own)}});
        auto value = decode_value(own, reg.data_type, byte_order_);
        if (!value) {
            if (auto kept = record_failure(slave, reg, link_failure(FailureKind::bad_value, value.error().full_text()),
                                           readings);
                !kept) {
                return kept;
            }
            continue;
        }
        readings.push_back(RegisterReading{reg.name, reg.address, reg.data_type, scaled(*value, reg), std::nullopt, std::nullopt});
    }
    return {};
}

LinkResult<RegisterReading> ModbusConnection::read_register(const config::RegisterConfig& reg) {
    if (auto silent = wait_for_silence(); !silent) return std::unexpected(std::move(silent.error()));

    auto count = words_of(reg);
    std::uint16_t pdu = pdu_address(reg.address);
    const auto function = function_of(reg);
    if (function == read_holding_registers) {
        logger.info("read register", {{"name", reg.name},
                                      {"address", reg.address},
                                      {"pdu_address", pdu},
                                      {"count", count},
                                      {"timeout_ms", timeout_ms_}});
    } else {
        logger.info("read register", {{"name", reg.name},
                                      {"address", reg.address},
                                      {"pdu_address", pdu},
                                      {"count", count},
                                      {"function", function},
                                      {"timeout_ms", timeout_ms_}});
    }
    if (slave_refused_) return std::unexpected(link_failure(FailureKind::unsendable, *slave_refused_));
    // A zero time-out answers before anything is sent, so no late reply is left on the line.
    if (timeout_ms_ == 0) return std::unexpected(link_failure(FailureKind::timed_out));

    auto words = transact(pdu, count, function);
    if (!words) return std::unexpected(std::move(words.error()));

    logger.info("register response", {{"address", reg.address},
                                      {"pdu_address", pdu},
                                      {"count", count},
                                      {"raw", raw_words(*words)}});
    auto value = decode_value(*words, reg.data_type, byte_order_);
    if (!value) return std::unexpected(link_failure(FailureKind::bad_value, value.error().full_text()));
    return RegisterReading{reg.name, reg.address, reg.data_type, scaled(*value, reg), std::nullopt, std::nullopt};
}

LinkResult<void> ModbusConnection::wait_for_silence() {
    // Modbus TCP frames say which request they answer: nothing needs to die out first.
    if (framing_ == Framing::mbap) return {};
    auto window = line_clean_ ? Clock::duration(inter_frame_gap_) : drain_window_;
    auto give_up = line_clean_ ? Clock::time_point::max() : deadline_after(drain_windows * drain_window_);
    for (;;) {
        // Looked at even when the window has already passed: bytes may have come meanwhile. The
        // wait asks to end `wake_lead_` early, so that the thread's usual wake-up delay brings it
        // close to the end of the window; one that ends early waits out the rest on the clock and
        // looks at the line once more.
        auto until = quiet_since_ + window;
        auto asked = until - wake_lead_.get();
        auto started = Clock::now();
        auto event = wait(POLLIN, asked);
        if (event == LineEvent::time_up) {
            auto woke = Clock::now();
            if (asked > started) wake_lead_.observe(woke - asked);
            while (Clock::now() < until) {
            }
            event = woke >= until ? LineEvent::time_up : wait(POLLIN, Clock::time_point::min());
        }
        if (event == LineEvent::time_up) {
            line_clean_ = true;
            return {};
        }
        // Bytes nobody asked for (a late or repeated answer, noise): the line is not quiet, and
        // what else may follow them must die out before the next request. One read per wake-up,
        // so a line that never stops still reaches the limit below.
        std::uint8_t dropped[256];
        ssize_t got = ::read(port_.get(), dropped, sizeof dropped);
        if (got == 0 || (got < 0 && errno != EINTR && (errno != EAGAIN || event == LineEvent::trouble))) {
            // Gone, or reporting trouble with nothing to read: not a line to wait on.
            line_clean_ = false;
            if (got == 0) return std::unexpected(end_of_input());
            return std::unexpected(port_failure(errno == EAGAIN ? EIO : errno));
        }
        quiet_since_ = Clock::now();
        if (line_clean_) {
            // Bytes on a line that was quiet: a late answer (or noise), thrown away.
            if (counters_) ++counters_->discarded_replies;
            line_clean_ = false;
            window = drain_window_;
            give_up = deadline_after(drain_windows * drain_window_);
        }
        if (quiet_since_ >= give_up) {
            using std::chrono::duration_cast;
            using Ms = std::chrono::milliseconds;
            return std::unexpected(link_failure(
                FailureKind::line_never_quiet,
                fmt::format("the line did not fall silent for {} ms within {} ms",
                            duration_cast<Ms>(drain_window_).count(),
                            duration_cast<Ms>(drain_windows * drain_window_).count())));
        }
    }
}

LinkResult<std::vector<std::uint16_t>> ModbusConnection::transact(std::uint16_t pdu, std::uint16_t count,
                                                              std::uint8_t function) {
    if (framing_ == Framing::mbap) return transact_mbap(pdu, count, function);
    refused_ = false;
    auto request = encode_read_request(slave_, pdu, count, function);
    // The time-out runs from the end of the request: the deadline also covers the request's own
    // time on the wire.
    auto limit = milliseconds_or_forever(timeout_ms_);
    auto deadline = deadline_after(limit == Clock::duration::max() ? limit : limit + request_time_);
    LinkResult<std::size_t> received = 0;
    const auto started = Clock::now();
    if (counters_) ++counters_->requests;
    if (auto sent = send(request, deadline); sent) {
        received = receive(count, function, deadline);
    } else {
        received = std::unexpected(std::move(sent.error()));
    }
    quiet_since_ = Clock::now();
    if (!received) {
        line_clean_ = false;
        count_failure(received.error().kind);
        return std::unexpected(std::move(received.error()));
    }

    return take_reply(decode_reply(std::span(reply_.data(), *received), slave_, count, function), started);
}

LinkResult<std::vector<std::uint16_t>> ModbusConnection::transact_mbap(std::uint16_t pdu, std::uint16_t count,
                                                                       std::uint8_t function) {
    refused_ = false;
    ++transaction_;
    auto request = encode_mbap_request(transaction_, slave_, pdu, count, function);
    auto deadline = deadline_after(milliseconds_or_forever(timeout_ms_));
    LinkResult<std::size_t> received = 0;
    const auto started = Clock::now();
    if (counters_) ++counters_->requests;
    if (auto sent = send(request, deadline); sent) {
        received = receive_mbap(deadline);
    } else {
        received = std::unexpected(std::move(sent.error()));
    }
    quiet_since_ = Clock::now();
    if (!received) {
        count_failure(received.error().kind);
        return std::unexpected(std::move(received.error()));
    }
    return take_reply(decode_pdu(std::span(reply_.data(), *received), count, function), started);
}

LinkResult<std::size_t> ModbusConnection::receive_mbap(Clock::time_point deadline) {
    for (;;) {
        // Whole frames first: what came before this request (the rest of a late reply) is here too.
        for (;;) {
            auto verdict = mbap_frame(std::span(stream_.data(), stream_size_));
            if (std::holds_alternative<NeedMore>(verdict)) break;
            if (auto* bad = std::get_if<BadFrame>(&verdict)) {
                stream_size_ = 0;
                return std::unexpected(link_failure(bad->kind, bad->what));
            }
            const auto frame = std::get<MbapFrame>(verdict);
            const bool ours = frame.transaction == transaction_ && frame.unit == slave_;
            std::size_t pdu_size = 0;
            if (ours) {
                pdu_size = frame.bytes - mbap_header_size;
                std::copy_n(stream_.begin() + mbap_header_size, pdu_size, reply_.begin());
            } else {
                // Counted on the slave being read when it comes, which may not be the one it is from.
                if (counters_) ++counters_->discarded_replies;
                logger.info("reply discarded", {{"transaction", frame.transaction},
                                                {"unit", frame.unit},
                                                {"expected_transaction", transaction_},
                                                {"expected_unit", slave_}});
            }
            std::copy(stream_.begin() + static_cast<std::ptrdiff_t>(frame.bytes),
                      stream_.begin() + static_cast<std::ptrdiff_t>(stream_size_), stream_.begin());
            stream_size_ -= frame.bytes;
            if (ours) return pdu_size;
        }
        auto event = wait(POLLIN, deadline);
        if (event == LineEvent::time_up) return std::unexpected(link_failure(FailureKind::timed_out));
        ssize_t got = ::read(port_.get(), stream_.data() + stream_size_, stream_.size() - stream_size_);
        if (got == 0) return std::unexpected(end_of_input());
        if (got < 0) {
            if (errno == EINTR || (errno == EAGAIN && event == LineEvent::ready)) continue;
            return std::unexpected(port_failure(errno == EAGAIN ? EIO : errno));
        }
        stream_size_ += static_cast<std::size_t>(got);
    }
}

bool ModbusConnection::closed_by_peer() const {
    if (!network_) return false;
    pollfd socket{port_.get(), POLLIN | POLLRDHUP, 0};
    if (::poll(&socket, 1, 0) <= 0) return false;
    if ((socket.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    std::uint8_t byte = 0;
    // A late reply waiting to be read is no close; the end of the stream after it is seen later.
    return ::recv(port_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

LinkError ModbusConnection::end_of_input() const {
    if (network_) return link_failure(FailureKind::line_lost, "the connection was closed by the far end");
    return port_failure(0);
}

ssize_t ModbusConnection::write_some(std::span<const std::uint8_t> bytes) {
    // A socket whose far end has gone reports it as an error, not as a signal.
    if (network_) return ::send(port_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return ::write(port_.get(), bytes.data(), bytes.size());
}

LinkResult<std::vector<std::uint16_t>> ModbusConnection::take_reply(Reply reply, Clock::time_point started) {
    if (auto* registers = std::get_if<Registers>(&reply)) {
        if (counters_) {
            ++counters_->good_replies;
            counters_->last_good_reply = std::chrono::system_clock::now();
            counters_->last_reply_time = std::chrono::duration_cast<std::chrono::microseconds>(quiet_since_ - started);
            counters_->worst_reply_time = std::max(counters_->worst_reply_time, counters_->last_reply_time);
        }
        return std::move(registers->words);
    }
    if (auto* exception = std::get_if<ExceptionReply>(&reply)) {
        refused_ = true;
        if (counters_) ++counters_->exceptions[exception->code];
        return std::unexpected(link_failure(FailureKind::exception, exception_text(exception->code)));
    }
    line_clean_ = false;
    const auto& bad = std::get<BadFrame>(reply);
    count_failure(bad.kind);
    return std::unexpected(link_failure(bad.kind, bad.what));
}

void ModbusConnection::count_failure(FailureKind kind) {
    if (!counters_) return;
    switch (kind) {
        case FailureKind::timed_out: ++counters_->timeouts; break;
        case FailureKind::crc: ++counters_->crc_errors; break;
        case FailureKind::framing: ++counters_->framing_errors; break;
        case FailureKind::other_slave: ++counters_->discarded_replies; break;
        case FailureKind::exception:
        case FailureKind::unsendable:
        case FailureKind::bad_value:
        case FailureKind::port_error:
        case FailureKind::line_lost:
        case FailureKind::line_never_quiet:
        case FailureKind::stream_broken: break;
    }
}

LinkResult<void> ModbusConnection::send(std::span<const std::uint8_t> request, Clock::time_point deadline) {
    bool troubled = false;
    for (std::size_t written = 0; written < request.size();) {
        ssize_t n = write_some(request.subspan(written));
        if (n >= 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        // A line that reports trouble yet takes nothing is not one to wait on.
        if (errno != EAGAIN || troubled) return std::unexpected(port_failure(errno == EAGAIN ? EIO : errno));
        // The driver's output buffer is full: wait for room, within the request's deadline.
        auto event = wait(POLLOUT, deadline);
        if (event == LineEvent::time_up) return std::unexpected(link_failure(FailureKind::timed_out));
        troubled = event == LineEvent::trouble;
    }
    return {};
}

LinkResult<std::size_t> ModbusConnection::receive(std::uint16_t count, std::uint8_t function, Clock::time_point deadline) {
    std::size_t received = 0;
    for (;;) {
        // Wait until the line has something, then take all of it in one read. (A read before the
        // wait would find nothing: the reply takes its time on the wire.)
        auto event = wait(POLLIN, deadline);
        if (event == LineEvent::time_up) return std::unexpected(link_failure(FailureKind::timed_out));
        ssize_t got = ::read(port_.get(), reply_.data() + received, reply_.size() - received);
        if (got == 0) return std::unexpected(end_of_input());
        if (got < 0) {
            if (errno == EINTR || (errno == EAGAIN && event == LineEvent::ready)) continue;
            // A line that reports trouble yet has nothing to read is not one to wait on.
            return std::unexpected(port_failure(errno == EAGAIN ? EIO : errno));
        }
        received += static_cast<std::size_t>(got);
        auto verdict = reply_length(std::span(reply_.data(), received), slave_, count, function);
        if (auto* bad = std::get_if<BadFrame>(&verdict)) return std::unexpected(link_failure(bad->kind, bad->what));
        if (auto* known = std::get_if<FrameLength>(&verdict); known && received >= known->bytes) {
            // Bytes after the frame are not ours; the next request waits for them to die out.
            if (received > known->bytes) line_clean_ = false;
            return known->bytes;
        }
    }
}

LineEvent ModbusConnection::wait(short events, Clock::time_point until) {
    // Held log lines go out before a wait that may outlast their hold, so a process killed in
    // the wait still shows the request it was waiting on.
    auto hold_ends = Clock::now() + log::hold_limit;
    if (until > hold_ends) {
        auto event = wait_line(port_.get(), events, hold_ends);
        if (event != LineEvent::time_up) return event;
        log::flush_held();
    }
    return wait_line(port_.get(), events, until);
}

}  // namespace tarvane_embed::modbus
