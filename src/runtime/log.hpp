#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "runtime/error.hpp"

namespace spdlog {
class formatter;
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace tarvane_embed::log {

enum class Level { trace, debug, info, warn, error, off };

// One name=value pair of an event. The value is formatted when the field is built.
struct Field {
    template <class T>
    Field(std::string_view field_name, const T& field_value) : name(field_name), value(format_value(field_value)) {}

    std::string_view name;
    std::string value;

private:
    template <class T>
    static std::string format_value(const T& v) {
        if constexpr (std::is_same_v<T, Error>) {
            return v.message();
        } else if constexpr (std::is_same_v<T, bool>) {
            return v ? "true" : "false";
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return std::string(std::string_view(v));
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
            return fmt::format_int(v).str();  // no format string to parse
        } else {
            return fmt::format("{}", v);
        }
    }
};

using Fields = std::initializer_list<Field>;

// A log target, named after its module path (tarvane_embed::poll, ...). Cheap to keep as a
// namespace-scope constant; the level filter applies whenever it is installed.
class Logger {
public:
    explicit Logger(std::string_view target);

    bool enabled(Level level) const;
    void log(Level level, std::string_view message, Fields fields = {}) const;

    void trace(std::string_view message, Fields fields = {}) const { log(Level::trace, message, fields); }
    void debug(std::string_view message, Fields fields = {}) const { log(Level::debug, message, fields); }
    void info(std::string_view message, Fields fields = {}) const { log(Level::info, message, fields); }
    void warn(std::string_view message, Fields fields = {}) const { log(Level::warn, message, fields); }
    void error(std::string_view message, Fields fields = {}) const { log(Level::error, message, fields); }

    const std::string& target() const { return target_; }

private:
    std::string target_;
    std::shared_ptr<spdlog::logger> logger_;
    bool burst_ = false;
};

// A parsed level filter: an optional default level and per-target rules. A rule for a target
// also covers the targets below it ("a::b" covers "a::b::c"); the longest matching rule wins.
class Filter {
public:
    // Parses directives such as "info,tarvane_embed::sink=debug"; nullopt when any part is invalid.
    static std::optional<Filter> parse(std::string_view text);
    static Filter info() { return Filter{}; }

    Level level_for(std::string_view target) const;

private:
    Level default_level_ = Level::info;
    std::vector<std::pair<std::string, Level>> rules_;
};

// Installs the filter from SPDLOG_LEVEL (unset or invalid: info) and the line format.
void init();
// Replaces the filter of every present and future target.
void set_filter(const Filter& filter);

// Extra destinations for every event (tests capture lines this way).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
// Turns the standard-output destination on or off (on by default).
void set_stdout_enabled(bool enabled);

// Writes buffered events out.
void flush();

// Lines of the Modbus link below WARN are held in the output buffer for at most this long, so
// that a cycle's reads cost one write instead of two per register. Whoever is about to wait
// longer than this writes them out first (`flush_held`), so that a process killed in the wait
// still shows what it was doing.
inline constexpr std::chrono::milliseconds hold_limit{100};
// Writes out held lines, if any; cheap when none are.
void flush_held();

// The line format every destination gets: UTC time to the microsecond, upper-case level in five
// columns, target, message and fields ("2026-01-02T03:04:05.123456Z  INFO target: message a=1").
std::unique_ptr<spdlog::formatter> line_formatter();

// Formats one field value the way it appears on a line: as is when it is a plain word,
// otherwise in double quotes with quotes, backslashes and control characters escaped.
std::string quote_value(std::string_view value);

}  // namespace tarvane_embed::log
