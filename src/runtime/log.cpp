#include "runtime/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/details/null_mutex.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "runtime/utf8.hpp"

namespace tarvane_embed::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn" || lower == "warning") return Level::warn;
    if (lower == "error") return Level::error;
    if (lower == "off") return Level::off;
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::all_of(target.begin(), target.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':';
    });
}

// The line format, written directly rather than through spdlog's pattern formatter: a line costs
// a few cache lines of code and data instead of a chain of flag formatters, which matters on the
// poll thread, where every register logs two lines right after a sleep, when the caches are cold.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        auto since_epoch = msg.time.time_since_epoch();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        if (since_epoch < seconds) seconds -= std::chrono::seconds(1);  // before 1970: floor
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
        if (seconds.count() != cached_second_ || prefix_length_ == 0) {
            cached_second_ = seconds.count();
            std::chrono::sys_seconds stamp{seconds};
            auto day = std::chrono::floor<std::chrono::days>(stamp);
            std::chrono::year_month_day date{day};
            std::chrono::hh_mm_ss time{stamp - day};
            auto end = fmt::format_to_n(prefix_, sizeof prefix_, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.",
                                        static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                        static_cast<unsigned>(date.day()), time.hours().count(),
                                        time.minutes().count(), time.seconds().count());
            prefix_length_ = std::min(end.size, sizeof prefix_);
        }
        dest.append(prefix_, prefix_ + prefix_length_);
        char digits[6];
        for (int i = 5; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + micros % 10);
            micros /= 10;
        }
        dest.append(digits, digits + 6);
        std::string_view level;
        switch (msg.level) {
            case spdlog::level::trace: level = "Z TRACE "; break;
            case spdlog::level::debug: level = "Z DEBUG "; break;
            case spdlog::level::info: level = "Z  INFO "; break;
            case spdlog::level::warn: level = "Z  WARN "; break;
            default: level = "Z ERROR "; break;
        }
        dest.append(level.data(), level.data() + level.size());
        dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
        dest.push_back(':');
        dest.push_back(' ');
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

private:
    std::int64_t cached_second_ = 0;
    char prefix_[40] = {};
    std::size_t prefix_length_ = 0;
};

// Standard output without a flush per line (spdlog's own stdout sink flushes every line); lines
// go out when the logger flushes.
// The fan-out sink holds its lock around every call, so this one needs no lock of its own.
class StdoutSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::fwrite(formatted.data(), 1, formatted.size(), stdout);
    }
    void flush_() override { std::fflush(stdout); }
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    Filter filter = Filter::info();
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fan = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::sink> stdout_sink = std::make_shared<StdoutSink>();

    Registry() { add(stdout_sink); }

    // Each destination formats on its own, so each gets the line format when it is added.
    void add(const std::shared_ptr<spdlog::sinks::sink>& sink) {
        sink->set_formatter(std::make_unique<LineFormatter>());
        fan->add_sink(sink);
    }

    std::shared_ptr<spdlog::logger> get(std::string_view target) {
        std::lock_guard lock(mutex);
        auto it = loggers.find(target);
        if (it != loggers.end()) return it->second;
        auto logger = std::make_shared<spdlog::logger>(std::string(target), fan);
        logger->set_level(to_spdlog(filter.level_for(target)));
        // Flushing is decided per line in Logger::log.
        logger->flush_on(spdlog::level::off);
        loggers.emplace(std::string(target), logger);
        return logger;
    }
};

// The register reads of a poll cycle log two lines each, a few milliseconds apart. Written one by
// one they cost a system call and a wake-up of the reader per line, more than the reads
// themselves; so lines of these targets below WARN are held in the standard-output buffer and go
// out with the next line of any other target (at the latest the cycle's sample line), with a
// warning, once the oldest of them has waited `hold_limit`, or before the link waits longer
// than that (`flush_held`).
constexpr std::string_view burst_targets[] = {"tarvane_embed::modbus"};

bool is_burst_target(std::string_view target) {
    return std::any_of(std::begin(burst_targets), std::end(burst_targets), [&](std::string_view prefix) {
        return target == prefix || (target.starts_with(prefix) && target.substr(prefix.size()).starts_with("::"));
    });
}

// Steady-clock time of the oldest line held back, 0 when none is.
std::atomic<std::int64_t> held_since{0};

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Registry& registry() {
    static Registry* instance = new Registry();  // never destroyed: loggers outlive static destruction
    return *instance;
}

// Longer field values are cut: a line must stay one record for the journal (48 KiB by default)
// and cheap to write whatever an outside peer sends.
// A field's value shows at most this much (escaped), a line's fields together at most the line
// limit: the journal keeps lines up to 48 KiB whole, and a reader can take in a line this size.
constexpr std::size_t max_field_bytes = 4096;
constexpr std::size_t max_line_bytes = 16 * 1024;
// Kept free of values on every line: the time, level and target in front, a cut value's
// "...[N bytes in all]" and closing quote.
constexpr std::size_t line_room_kept = 160;

// Characters a terminal or a log viewer may act on or show as a line break: C0 and C1 controls,
// DEL, the Unicode line and paragraph separators. Bytes that are not well-formed UTF-8 are
// escaped too, since an 8-bit terminal reads some of them as C1 controls.
bool must_escape(char32_t code_point) {
    return code_point < 0x20 || code_point == 0x7f || (code_point >= 0x80 && code_point <= 0x9f) ||
           code_point == 0x2028 || code_point == 0x2029;
}

bool needs_quotes(std::string_view value) {
    if (value.empty()) return true;
    for (std::size_t i = 0; i < value.size();) {
        auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x80) {  // the common case, and the only one that needs no decoding
            if (c <= ' ' || c == '"' || c == '\\' || c == '=' || c == 0x7f) return true;
            ++i;
            continue;
        }
        auto length = utf8_sequence_length(value, i);
        if (length == 0 || must_escape(utf8_code_point(value, i, length))) return true;
        i += length;
    }
    return false;
}

// Appends the escaped form of `text` as long as it fits in `limit` bytes, never cutting an escape
// or a character; returns how many bytes of `text` it took.
std::size_t append_escaped(std::string& out, std::string_view text, std::size_t limit) {
    const std::size_t start = out.size();
    char piece[8];
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::string_view escaped;
        std::size_t length = 1;
        switch (c) {
            case '"': escaped = "\\\""; break;
            case '\\': escaped = "\\\\"; break;
            case '\n': escaped = "\\n"; break;
            case '\r': escaped = "\\r"; break;
            case '\t': escaped = "\\t"; break;
            default: {
                length = utf8_sequence_length(text, i);
                if (length == 0) {
                    length = 1;
                    escaped = std::string_view(piece, static_cast<std::size_t>(fmt::format_to(piece, "\\x{:02x}", c) - piece));
                    break;
                }
                auto code_point = utf8_code_point(text, i, length);
                if (code_point < 0x80 && must_escape(code_point)) {
                    escaped = std::string_view(piece, static_cast<std::size_t>(fmt::format_to(piece, "\\x{:02x}", c) - piece));
                } else if (must_escape(code_point)) {
                    escaped = std::string_view(
                        piece, static_cast<std::size_t>(
                                   fmt::format_to(piece, "\\u{:04x}", static_cast<std::uint32_t>(code_point)) - piece));
                } else {
                    escaped = text.substr(i, length);
                }
            }
        }
        if (out.size() - start + escaped.size() > limit) break;
        out.append(escaped);
        i += length;
    }
    return i;
}

// Messages are fixed texts, but some carry names from the configuration: keep them on one line.
void append_one_line(std::string& out, std::string_view message) {
    if (std::none_of(message.begin(), message.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
        out.append(message);
        return;
    }
    for (unsigned char c : message) {
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
}

// A value as it appears on a line: as is when it is a plain word, else quoted and escaped. What is
// shown is at most `limit` bytes (the escaped form, quotes aside); a value cut short ends with its
// full length.
void append_quoted(std::string& out, std::string_view value, std::size_t limit = max_field_bytes) {
    if (value.size() <= limit && !needs_quotes(value)) {
        out.append(value);
        return;
    }
    out += '"';
    std::size_t taken = append_escaped(out, value, limit);
    if (taken < value.size()) out += fmt::format("...[{} bytes in all]", value.size());
    out += '"';
}

}  // namespace

std::string quote_value(std::string_view value) {
    std::string out;
    append_quoted(out, value);
    return out;
}

std::unique_ptr<spdlog::formatter> line_formatter() { return std::make_unique<LineFormatter>(); }

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    bool any = false;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view directive = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
        while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
        if (directive.empty()) continue;
        auto eq = directive.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(directive);
            if (!level) return std::nullopt;
            filter.default_level_ = *level;
        } else {
            auto target = directive.substr(0, eq);
            auto level = parse_level(directive.substr(eq + 1));
            if (!level || !valid_target(target)) return std::nullopt;
            filter.rules_.emplace_back(std::string(target), *level);
        }
        any = true;
    }
    if (!any) return std::nullopt;
    return filter;
}

Level Filter::level_for(std::string_view target) const {
    Level level = default_level_;
    std::size_t best = 0;
    for (const auto& [name, rule_level] : rules_) {
        bool covers = target == name ||
                      (target.size() > name.size() + 2 && target.starts_with(name) &&
                       target.substr(name.size(), 2) == "::");
        if (covers && name.size() >= best) {
            best = name.size();
            level = rule_level;
        }
    }
    return level;
}

Logger::Logger(std::string_view target)
    : target_(target), logger_(registry().get(target)), burst_(is_burst_target(target)) {}

bool Logger::enabled(Level level) const { return logger_->should_log(to_spdlog(level)); }

void Logger::log(Level level, std::string_view message, Fields fields) const {
    auto spd_level = to_spdlog(level);
    if (!logger_->should_log(spd_level)) return;
    // One buffer per thread, kept between lines: no allocation for an ordinary line.
    thread_local std::string line;
    line.clear();
    append_one_line(line, message);
    for (const auto& field : fields) {
        line += ' ';
        line += field.name;
        line += '=';
        // Each field within its own limit, and all of them within the line's.
        std::size_t room = line.size() + line_room_kept < max_line_bytes ? max_line_bytes - line_room_kept - line.size() : 0;
        append_quoted(line, field.value, std::min(max_field_bytes, room));
    }
    logger_->log(spd_level, std::string_view(line));
    if (line.capacity() > 64 * 1024) std::string().swap(line);  // a huge line does not stay
    if (burst_ && level < Level::warn) {
        auto now = steady_ns();
        std::int64_t none = 0;
        if (held_since.compare_exchange_strong(none, now) ||
            now - held_since.load() < std::chrono::nanoseconds(hold_limit).count()) {
            return;
        }
    }
    held_since.store(0);
    logger_->flush();
}

void set_filter(const Filter& filter) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.filter = filter;
    for (auto& [name, logger] : reg.loggers) logger->set_level(to_spdlog(filter.level_for(name)));
}

void init() {
    // Room for the lines of a whole slave's reads; see burst_targets.
    static char stdout_buffer[32 * 1024];
    static std::once_flag buffered;
    std::call_once(buffered, [] { std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer); });
    const char* text = std::getenv("SPDLOG_LEVEL");
    std::optional<Filter> filter;
    if (text != nullptr) filter = Filter::parse(text);
    set_filter(filter.value_or(Filter::info()));
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().add(sink); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().fan->remove_sink(sink); }

void set_stdout_enabled(bool enabled) {
    auto& reg = registry();
    reg.fan->remove_sink(reg.stdout_sink);
    if (enabled) reg.add(reg.stdout_sink);
}

void flush() { registry().fan->flush(); }

void flush_held() {
    if (held_since.load() == 0) return;
    held_since.store(0);
    registry().fan->flush();
}

}  // namespace tarvane_embed::log
