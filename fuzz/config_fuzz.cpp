// The configuration file: parse_config (TOML text to AppConfig) and validate_config over any
// text, as load_config runs them once the file is read. A record that parsed is written back as
// TOML and must read back the same, so every key lands in the field it names.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "check.hpp"
#include "config/config.hpp"
#include "runtime/utf8.hpp"

namespace {

using namespace tarvane_embed;
using namespace tarvane_embed::config;

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass for a control
        // character in the comparison below.
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\u{:04X}", u);
        } else {
            out += c;
        }
    }
    return out + '"';
}

// Order matters: a key belongs to the last table header above it, and [[slaves.registers]] adds to
// the latest [[slaves]] entry, so a slave's registers must follow it directly. A new configuration
// field has to be added both here and in same(), or the round trip does not cover it.
std::string to_toml(const AppConfig& c) {
    std::string out;
    // Puts the value in as fmt prints it, which suits numbers and booleans. Text has to go through
    // toml_string first, or it would lack its quotes and escapes.
    auto line = [&out](std::string_view key, const auto& value) { out += fmt::format("{} = {}\n", key, value); };
    out += "[serial]\n";
    line("port", toml_string(c.serial.port));
    line("baud_rate", c.serial.baud_rate);
    line("data_bits", c.serial.data_bits);
    line("stop_bits", c.serial.stop_bits);
    line("parity", toml_string(c.serial.parity));
    line("timeout_ms", c.serial.timeout_ms);
    line("byte_order", toml_string(byte_order_text(c.serial.byte_order)));
    out += "[polling]\n";
    line("interval_ms", c.polling.interval_ms);
    out += "[device]\n";
    line("id", toml_string(c.device.id.to_string()));
    // An absent optional is left out instead of written as an empty string, because same() tells
    // the two apart.
    if (c.device.name) line("name", toml_string(*c.device.name));
    out += "[cloud]\n";
    line("host", toml_string(c.cloud.host));
    line("port", c.cloud.port);
    line("ca_cert", toml_string(c.cloud.ca_cert));
    line("client_cert", toml_string(c.cloud.client_cert));
    line("client_key", toml_string(c.cloud.client_key));
    line("queue_capacity", c.cloud.queue_capacity);
    line("keepalive_secs", c.cloud.keepalive_secs);
    out += "[ble]\n";
    if (c.ble.adapter) line("adapter", toml_string(*c.ble.adapter));
    line("advertising_interval_ms", c.ble.advertising_interval_ms);
    line("company_id", c.ble.company_id);
    out += "[gps]\n";
    line("enabled", c.gps.enabled);
    if (c.gps.port) line("port", toml_string(*c.gps.port));
    line("baud_rate", c.gps.baud_rate);
    for (const auto& slave : c.slaves) {
        out += "[[slaves]]\n";
        line("id", slave.id);
        line("name", toml_string(slave.name));
        for (const auto& reg : slave.registers) {
            out += "[[slaves.registers]]\n";
            line("address", reg.address);
            line("name", toml_string(reg.name));
            line("data_type", toml_string(data_type_text(reg.data_type)));
        }
    }
    return out;
}

// Compares field by field, with slaves and registers in order: the same slaves in another sequence
// count as different. Sizes are compared before the elements, so that the index stays within both
// lists.
bool same(const AppConfig& a, const AppConfig& b) {
    auto same_slave = [](const SlaveConfig& x, const SlaveConfig& y) {
        if (x.id != y.id || x.name != y.name || x.registers.size() != y.registers.size()) return false;
        for (std::size_t i = 0; i < x.registers.size(); ++i) {
            const auto &r = x.registers[i], &s = y.registers[i];
            if (r.address != s.address || r.name != s.name || r.data_type != s.data_type) return false;
        }
        return true;
    };
    if (a.slaves.size() != b.slaves.size()) return false;
    for (std::size_t i = 0; i < a.slaves.size(); ++i) {
        if (!same_slave(a.slaves[i], b.slaves[i])) return false;
    }
    const auto &s = a.serial, &t = b.serial;
    return s.port == t.port && s.baud_rate == t.baud_rate && s.data_bits == t.data_bits && s.stop_bits == t.stop_bits &&
           s.parity == t.parity && s.timeout_ms == t.timeout_ms && s.byte_order == t.byte_order &&
           a.polling.interval_ms == b.polling.interval_ms && a.device.id == b.device.id &&
           a.device.name == b.device.name && a.cloud.host == b.cloud.host && a.cloud.port == b.cloud.port &&
           a.cloud.ca_cert == b.cloud.ca_cert && a.cloud.client_cert == b.cloud.client_cert &&
           a.cloud.client_key == b.cloud.client_key && a.cloud.queue_capacity == b.cloud.queue_capacity &&
           a.cloud.keepalive_secs == b.cloud.keepalive_secs && a.ble.adapter == b.ble.adapter &&
           a.ble.advertising_interval_ms == b.ble.advertising_interval_ms && a.ble.company_id == b.ble.company_id &&
           a.gps.enabled == b.gps.enabled && a.gps.port == b.gps.port && a.gps.baud_rate == b.gps.baud_rate;
}

// Spelled out as ASCII ranges, so the answer does not depend on the locale, and each byte of a
// multi-byte character is refused.
bool valid_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The fuzzer's buffer has no terminating NUL and may contain NULs, so the length has to travel
    // with the pointer.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = parse_config(text);
    if (!config) {
        // A parse error has one fixed message at the top; the particular reason must be among its
        // causes, which therefore may not be empty.
        FUZZ_CHECK(config.error().message() == "failed to parse config file");
        FUZZ_CHECK(!config.error().causes().empty());
        return 0;
    }

    // load_config refuses a file that is not UTF-8 before it parses; what it would accept must
    // read back the same after being written out.
    if (is_valid_utf8(text)) {
        // Runs before validation, so it also covers records that parse but are refused later. Text
        // that is not UTF-8 skips only this step, as its strings could not be written back as
        // valid TOML, and still goes on to validate_config.
        auto again = parse_config(to_toml(*config));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(same(*config, *again));
    }

    // A refusal is an ordinary outcome for arbitrary input, not a finding. The checks below hold
    // only for accepted records.
    if (!validate_config(*config)) return 0;
    // What the rest of the agent relies on once the configuration is accepted.
    FUZZ_CHECK(!config->serial.port.empty() && !config->cloud.host.empty() && config->polling.interval_ms > 0);
    FUZZ_CHECK(!config->slaves.empty());
    // Counts registers over all slaves together, since the limit is on the total: 16 slaves of 16
    // registers reach exactly 256.
    std::size_t sensors = 0;
    for (const auto& slave : config->slaves) {
        FUZZ_CHECK(!slave.registers.empty());
        for (const auto& reg : slave.registers) {
            ++sensors;
            // The check is on the name made from slave and register together, so a bad character
            // from either part shows up.
            auto name = sensor_name(slave, reg);
            for (char c : name) FUZZ_CHECK(valid_name_char(c));
        }
    }
    FUZZ_CHECK(sensors <= 256);
    // The port matters only when GPS is enabled; a disabled section may leave it out or empty.
    FUZZ_CHECK(!config->gps.enabled || (config->gps.port && !config->gps.port->empty()));
    return 0;
}
