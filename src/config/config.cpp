/*
 * Turns the agent's TOML settings into an AppConfig and refuses settings the agent could not run
 * with. load_config finds the file, reads it as UTF-8, hands the text to parse_config and the
 * result to validate_config. In between, read_app walks the parsed tree and gives each table to
 * its own reader function through a TableReader, which does the type and range checks and words
 * the errors. Absent optional keys keep the defaults of the config structs. The first failure ends
 * the work, so a caller gets one error at a time. Nothing is kept between calls.
 */
#include "config/config.hpp"

#include <cmath>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "runtime/file.hpp"
#include "runtime/utf8.hpp"

namespace tarvane_embed::config {
namespace {

std::string position(const toml::node& node) {
    const auto& begin = node.source().begin;
    return fmt::format("line {}, column {}", begin.line, begin.column);
}

// Each text carries its article because it is put straight after "found" in a message, as in
// "expected a string, found an integer".
std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        default: return "nothing";
    }
}

// Reads the keys of one table, naming each by its dotted path in error descriptions.
class TableReader {
public:
    // The table is held by reference and the path by value, so the parsed tree must outlive the
    // reader. Here it does: the tree is a local of parse_config, and readers live only during
    // read_app.
    TableReader(const toml::table& table, std::string path) : table_(table), path_(std::move(path)) {}

    // Returns nullptr for an absent key. The key is one literal name: dots in it are not followed
    // into sub-tables.
    const toml::node* find(std::string_view key) const { return table_.get(key); }
    const std::string& path() const { return path_; }

    // For the path `slaves[0].registers[2]` and the key `address` this gives
    // `slaves[0].registers[2].address`. Keys of the root table stand alone.
    std::string key_path(std::string_view key) const {
        return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
    }

    // An absent key has no position of its own, so the message points at the table that should
    // hold it. For the root table there is no narrower place to name, and the position is left
    // out.
    Error missing(std::string_view key) const {
        if (path_.empty()) return Error(fmt::format("missing required key `{}`", key));
        return Error(fmt::format("missing required key `{}` in the table at {}", key_path(key), position(table_)));
    }

    Error invalid(std::string_view key, const toml::node& node, std::string_view expected) const {
        return Error(fmt::format("invalid value for `{}` at {}: expected {}, found {}", key_path(key), position(node),
                                 expected, type_name(node)));
    }

    // For a value of the right type outside its limits: the message shows the number itself, where
    // `invalid` shows the type found.
    Error out_of_range(std::string_view key, const toml::node& node, std::string_view expected, std::int64_t value) const {
        return Error(fmt::format("invalid value for `{}` at {}: expected {}, found {}", key_path(key), position(node),
                                 expected, value));
    }

    // Unsigned integer no larger than `max`; nullopt inside the Result when absent.
    Result<std::optional<std::uint64_t>> unsigned_int(std::string_view key, std::uint64_t max,
                                                      std::string_view expected) const {
        const toml::node* node = find(key);
        if (node == nullptr) return std::optional<std::uint64_t>{};
        // as_integer converts nothing, so `5.0` or `"5"` is refused as a float or a string even
        // where 5 would be in range.
        const auto* integer = node->as_integer();
        if (integer == nullptr) return std::unexpected(invalid(key, *node, expected));
        std::int64_t value = integer->get();
        // The sign is tested before the cast, because -1 as an unsigned 64-bit number is the
        // largest value there is and would pass when `max` is that same value. TOML integers are
        // signed, so no value above 9223372036854775807 arrives here.
        if (value < 0 || static_cast<std::uint64_t>(value) > max) {
            return std::unexpected(out_of_range(key, *node, expected, value));
        }
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value));
    }

    // The type of `out` sets the upper limit: for a 16-bit field 65535 passes and 65536 is an
    // error, so the cast below cannot cut anything off. On failure `out` is not written.
    template <class T>
    Result<void> required_uint(std::string_view key, T& out, std::string_view expected) const {
        auto value = unsigned_int(key, std::numeric_limits<T>::max(), expected);
        if (!value) return std::unexpected(value.error());
        // Two layers of absence: a failed Result means a wrong type or range, and an empty
        // optional inside a good Result means the key is not there.
        if (!*value) return std::unexpected(missing(key));
        out = static_cast<T>(**value);
        return {};
    }

    template <class T>
    Result<void> optional_uint(std::string_view key, T& out, std::string_view expected) const {
        auto value = unsigned_int(key, std::numeric_limits<T>::max(), expected);
        if (!value) return std::unexpected(value.error());
        // An absent key leaves `out` alone, so the caller's struct must already hold the default.
        if (*value) out = static_cast<T>(**value);
        return {};
    }

    // A finite number (integer or float) into `out`, left as it is when absent.
    Result<void> optional_finite(std::string_view key, double& out) const {
        const toml::node* node = find(key);
        if (node == nullptr) return {};
        double value = 0;
        // Integers are taken as well, so `scale = 2` means the same as `scale = 2.0`. Beyond 2^53
        // the conversion to double may round.
        if (const auto* integer = node->as_integer()) {
            value = static_cast<double>(integer->get());
        } else if (const auto* floating = node->as_floating_point()) {
            value = floating->get();
            // TOML has literals for `inf` and `nan`, so a well-formed file can hold them. NaN is
            // tested first when naming the value, since it compares false with 0 and would
            // otherwise be reported as -inf.
            if (!std::isfinite(value)) {
                return std::unexpected(Error(fmt::format("invalid value for `{}` at {}: expected a finite number, found {}",
                                                         key_path(key), position(*node),
                                                         std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf")));
            }
        } else {
            return std::unexpected(invalid(key, *node, "a number"));
        }
        out = value;
        return {};
    }

    // An empty string counts as present. required_text therefore accepts `""`, and validate_config
    // has to refuse it for the keys where it makes no sense, such as `serial.port`.
    Result<std::optional<std::string>> text(std::string_view key) const {
        const toml::node* node = find(key);
        if (node == nullptr) return std::optional<std::string>{};
        const auto* string = node->as_string();
        if (string == nullptr) return std::unexpected(invalid(key, *node, "a string"));
        return std::optional<std::string>(string->get());
    }

    Result<void> required_text(std::string_view key, std::string& out) const {
        auto value = text(key);
        if (!value) return std::unexpected(value.error());
        if (!*value) return std::unexpected(missing(key));
        out = std::move(**value);
        return {};
    }

    Result<void> optional_text(std::string_view key, std::optional<std::string>& out) const {
        auto value = text(key);
        if (!value) return std::unexpected(value.error());
        if (*value) out = std::move(*value);
        return {};
    }

    Result<void> optional_bool(std::string_view key, bool& out) const {
        const toml::node* node = find(key);
        if (node == nullptr) return {};
        const auto* flag = node->as_boolean();
        if (flag == nullptr) return std::unexpected(invalid(key, *node, "a boolean"));
        out = flag->get();
        return {};
    }

    // A sub-table; nullptr inside the Result when absent and not required.
    Result<const toml::table*> table(std::string_view key, bool required) const {
        const toml::node* node = find(key);
        if (node == nullptr) {
            // With `required` set, a successful Result never holds nullptr. read_app relies on
            // this when it dereferences `**serial` and the other required tables without a test.
            if (required) return std::unexpected(missing(key));
            return static_cast<const toml::table*>(nullptr);
        }
        const auto* sub = node->as_table();
        if (sub == nullptr) return std::unexpected(invalid(key, *node, "a table"));
        return sub;
    }

    // An array of tables; empty when absent.
    Result<std::vector<const toml::table*>> tables(std::string_view key) const {
        std::vector<const toml::table*> out;
        const toml::node* node = find(key);
        if (node == nullptr) return out;
        const auto* array = node->as_array();
        if (array == nullptr) return std::unexpected(invalid(key, *node, "an array of tables"));
        // The order of the file is kept, so the index a caller puts in the path matches the
        // element's place, counted from 0. The pointers refer into the parsed tree and are valid
        // only as long as it is.
        for (const auto& element : *array) {
            const auto* sub = element.as_table();
            // The error names the key of the whole array but gives the position of the offending
            // element.
            if (sub == nullptr) return std::unexpected(invalid(key, element, "a table in the array"));
            out.push_back(sub);
        }
        return out;
    }

private:
    const toml::table& table_;
    std::string path_;
};

constexpr std::string_view u8_text = "an unsigned 8-bit integer";
constexpr std::string_view u16_text = "an unsigned 16-bit integer";
constexpr std::string_view u32_text = "an unsigned 32-bit integer";
constexpr std::string_view u64_text = "an unsigned 64-bit integer";

// Leaves the enclosing function with the error when `expr` fails. The value of a success is
// dropped, so this suits calls that write to an out parameter; calls whose value is needed test it
// by hand. The do-while makes it a single statement, which lets it follow an `if` without braces.
#define TRY(expr)                                                  \
    do {                                                           \
        if (auto tried = (expr); !tried) return std::unexpected(std::move(tried.error())); \
    } while (0)

// Numbers are checked for type and width only, and `parity` is kept as written. `byte_order` is
// the one text here that must be a known name.
Result<SerialConfig> read_serial(const TableReader& in) {
    SerialConfig out;
    TRY(in.required_text("port", out.port));
    TRY(in.required_uint("baud_rate", out.baud_rate, u32_text));
    TRY(in.required_uint("data_bits", out.data_bits, u8_text));
    TRY(in.required_uint("stop_bits", out.stop_bits, u8_text));
    TRY(in.required_text("parity", out.parity));
    TRY(in.required_uint("timeout_ms", out.timeout_ms, u64_text));
    auto order = in.text("byte_order");
    if (!order) return std::unexpected(order.error());
    if (*order) {
        // text() returned a value, so the key exists and the `find` in the error branch cannot
        // give nullptr. The same reasoning covers the other dereferenced `find` calls in the
        // readers.
        auto parsed = parse_byte_order(**order);
        if (!parsed) {
            return std::unexpected(Error(fmt::format(
                "invalid value for `serial.byte_order` at {}: unknown variant `{}`, expected one of `big_endian`, "
                "`little_endian`, `mid_big_endian`, `mid_little_endian`",
                position(*in.find("byte_order")), **order)));
        }
        out.byte_order = *parsed;
    }
    return out;
}

Result<DeviceConfig> read_device(const TableReader& in) {
    DeviceConfig out;
    std::string id;
    TRY(in.required_text("id", id));
    // The id is read as text first, so that a string that is no UUID is quoted in the error, while
    // a missing key or a wrong type is reported by required_text.
    auto uuid = Uuid::parse(id);
    if (!uuid) {
        return std::unexpected(Error(fmt::format("invalid value for `device.id` at {}: expected a UUID, found \"{}\"",
                                                 position(*in.find("id")), id)));
    }
    out.id = *uuid;
    TRY(in.optional_text("name", out.name));
    return out;
}

// The limit appears as a number here and as words in the text below; the two have to change
// together. 65536 does not fit in 16 bits, which is why the window is cast to 32.
constexpr std::uint64_t max_ack_window = 65536;
constexpr std::string_view ack_window_text = "an integer from 1 to 65536";

// Certificate, key and spool paths are only stored as text here. Whether they exist and can be
// used is left to validate_config, so parsing needs no files.
Result<CloudConfig> read_cloud(const TableReader& in) {
    CloudConfig out;
    TRY(in.required_text("host", out.host));
    TRY(in.optional_uint("port", out.port, u16_text));
    TRY(in.required_text("ca_cert", out.ca_cert));
    TRY(in.required_text("client_cert", out.client_cert));
    TRY(in.required_text("client_key", out.client_key));
    TRY(in.optional_uint("queue_capacity", out.queue_capacity, u64_text));
    TRY(in.optional_uint("keepalive_secs", out.keepalive_secs, u64_text));
    TRY(in.optional_text("spool_dir", out.spool_dir));
    // 1u << 20 is 1048576, the number in the message.
    auto spool_mib = in.unsigned_int("spool_max_mib", 1u << 20, "an integer from 1 to 1048576");
    if (!spool_mib) return std::unexpected(spool_mib.error());
    if (*spool_mib) {
        // unsigned_int has an upper limit but no lower one above zero, so each range that starts
        // at 1 needs its own test for 0. It reuses out_of_range, so the message reads the same at
        // both ends.
        if (**spool_mib == 0) {
            return std::unexpected(in.out_of_range("spool_max_mib", *in.find("spool_max_mib"), "an integer from 1 to 1048576", 0));
        }
        out.spool_max_mib = **spool_mib;
    }
    TRY(in.optional_bool("acknowledged", out.acknowledged));
    auto window = in.unsigned_int("ack_window", max_ack_window, ack_window_text);
    if (!window) return std::unexpected(window.error());
    if (*window) {
        if (**window == 0) return std::unexpected(in.out_of_range("ack_window", *in.find("ack_window"), ack_window_text, 0));
        out.ack_window = static_cast<std::uint32_t>(**window);
    }
    return out;
}

// Every key is optional, so an empty `[ble]` table is valid and gives a BleConfig of defaults.
Result<BleConfig> read_ble(const TableReader& in) {
    BleConfig out;
    TRY(in.optional_text("adapter", out.adapter));
    TRY(in.optional_uint("advertising_interval_ms", out.advertising_interval_ms, u64_text));
    TRY(in.optional_uint("company_id", out.company_id, u16_text));
    return out;
}

Result<GpsConfig> read_gps(const TableReader& in) {
    GpsConfig out;
    if (const toml::node* node = in.find("enabled")) {
        const auto* flag = node->as_boolean();
        if (flag == nullptr) return std::unexpected(in.invalid("enabled", *node, "a boolean"));
        out.enabled = flag->get();
    }
    // A missing port is no error yet: validate_config asks for it only when `enabled` is true, so
    // a disabled receiver may stay half configured.
    TRY(in.optional_text("port", out.port));
    TRY(in.optional_uint("baud_rate", out.baud_rate, u32_text));
    return out;
}

Result<RegisterConfig> read_register(const TableReader& in) {
    RegisterConfig out;
    TRY(in.required_uint("address", out.address, u16_text));
    TRY(in.required_text("name", out.name));
    std::string type;
    TRY(in.required_text("data_type", type));
    auto parsed = parse_data_type(type);
    if (!parsed) {
        return std::unexpected(Error(fmt::format(
            "invalid value for `{}` at {}: unknown variant `{}`, expected one of `uint8`, `int8`, `uint16`, "
            "`int16`, `uint32`, `int32`, `float32`, `bit`",
            in.key_path("data_type"), position(*in.find("data_type")), type)));
    }
    out.data_type = *parsed;
    // Despite its name this holds the text of `register_type`, or an empty optional when the key
    // is absent.
    auto table = in.text("register_type");
    if (!table) return std::unexpected(table.error());
    // `holding` has no branch that assigns it. Both that word and an absent key keep the default
    // of RegisterConfig, so this chain and the message below depend on that default being the
    // holding table.
    if (*table) {
        if (**table == "input") {
            out.type = RegisterType::input;
        } else if (**table == "coil") {
            out.type = RegisterType::coil;
        } else if (**table == "discrete_input") {
            out.type = RegisterType::discrete_input;
        } else if (**table != "holding") {
            return std::unexpected(Error(fmt::format(
                "invalid value for `{}` at {}: unknown variant `{}`, expected one of `holding`, `input`, `coil`, "
                "`discrete_input`",
                in.key_path("register_type"), position(*in.find("register_type")), **table)));
        }
    }
    // A bit is read from the bit tables only, and they hold nothing else.
    if (is_bit_table(out.type) != (out.data_type == DataType::bit)) {
        // `coil` with `uint16` fails as true != false, and `holding` with `bit` as false != true.
        // The position is that of `data_type`, which is known to be present, while `register_type`
        // may have been left out; then the message shows `holding`.
        return std::unexpected(Error(fmt::format(
            "invalid value for `{}` at {}: register_type `{}` needs data_type {}, found `{}`", in.key_path("data_type"),
            position(*in.find("data_type")), table->value_or("holding"),
            is_bit_table(out.type) ? "`bit`" : "`uint8`, `int8`, `uint16`, `int16`, `uint32`, `int32` or `float32`",
            type)));
    }
    TRY(in.optional_finite("scale", out.scale));
    TRY(in.optional_finite("offset", out.offset));
    return out;
}

Result<SlaveConfig> read_slave(const TableReader& in) {
    SlaveConfig out;
    TRY(in.required_uint("id", out.id, u8_text));
    TRY(in.required_text("name", out.name));
    constexpr std::string_view block_words_text = "an integer from 1 to 125";
    // 125 is the most registers one Modbus read request may ask for.
    auto words = in.unsigned_int("max_block_words", 125, block_words_text);
    if (!words) return std::unexpected(words.error());
    if (*words) {
        if (**words == 0) return std::unexpected(in.out_of_range("max_block_words", *in.find("max_block_words"), block_words_text, 0));
        out.max_block_words = static_cast<std::uint16_t>(**words);
    }
    // Zero is a valid gap, so unlike the block size this needs no second test.
    auto gap = in.unsigned_int("max_block_gap", 124, "an integer from 0 to 124");
    if (!gap) return std::unexpected(gap.error());
    if (*gap) out.max_block_gap = static_cast<std::uint16_t>(**gap);
    auto link = in.text("link");
    if (!link) return std::unexpected(link.error());
    if (*link) {
        auto parsed = parse_link(**link);
        if (!parsed) {
            // parse_link knows only the text of the link, so the key, the position and the text
            // itself are added to its message here.
            return std::unexpected(Error(fmt::format("invalid value for `{}` at {}: {}, found \"{}\"", in.key_path("link"),
                                                     position(*in.find("link")), parsed.error().message(), **link)));
        }
        out.link = std::move(*parsed);
    }
    auto registers = in.tables("registers");
    if (!registers) return std::unexpected(registers.error());
    // Without any `registers` the loop does nothing and the slave comes back empty;
    // validate_config refuses it later, naming the slave.
    for (std::size_t i = 0; i < registers->size(); ++i) {
        auto reg = read_register(TableReader(*(*registers)[i], fmt::format("{}.registers[{}]", in.path(), i)));
        if (!reg) return std::unexpected(reg.error());
        out.registers.push_back(std::move(*reg));
    }
    return out;
}

// The tables are read in a fixed order, so with mistakes in both `serial` and `cloud` only the
// first is reported. Keys that no reader asks for are passed over without an error, a misspelt
// optional key among them.
Result<AppConfig> read_app(const toml::table& root) {
    TableReader in(root, "");
    AppConfig out;

    auto serial = in.table("serial", true);
    if (!serial) return std::unexpected(serial.error());
    auto serial_config = read_serial(TableReader(**serial, "serial"));
    if (!serial_config) return std::unexpected(serial_config.error());
    out.serial = std::move(*serial_config);

    auto polling = in.table("polling", true);
    if (!polling) return std::unexpected(polling.error());
    {
        TableReader reader(**polling, "polling");
        TRY(reader.required_uint("interval_ms", out.polling.interval_ms, u64_text));
        constexpr std::string_view cycles_text = "an integer from 1 to 1000000";
        auto cycles = reader.unsigned_int("offline_after_cycles", 1'000'000, cycles_text);
        if (!cycles) return std::unexpected(cycles.error());
        if (*cycles) {
            if (**cycles == 0) {
                return std::unexpected(
                    reader.out_of_range("offline_after_cycles", *reader.find("offline_after_cycles"), cycles_text, 0));
            }
            out.polling.offline_after_cycles = static_cast<std::uint32_t>(**cycles);
        }
        constexpr std::string_view probe_text = "an integer from 1 to 86400000";
        // Both probe times share one range, up to 86400000 ms or 24 hours. The pairs hold pointers
        // into `out`, so writing through the copied `field` still reaches the config.
        for (auto [key, field] : {std::pair{"offline_probe_ms", &out.polling.offline_probe_ms},
                                  std::pair{"offline_probe_max_ms", &out.polling.offline_probe_max_ms}}) {
            auto value = reader.unsigned_int(key, 86'400'000, probe_text);
            if (!value) return std::unexpected(value.error());
            if (!*value) continue;
            if (**value == 0) return std::unexpected(reader.out_of_range(key, *reader.find(key), probe_text, 0));
            *field = **value;
        }
        // Compared after both keys are read, so defaults take part: raising only
        // `offline_probe_ms` can fail against the default maximum. Equal values pass.
        if (out.polling.offline_probe_max_ms < out.polling.offline_probe_ms) {
            return err(fmt::format("polling.offline_probe_max_ms ({}) must be at least polling.offline_probe_ms ({})",
                                   out.polling.offline_probe_max_ms, out.polling.offline_probe_ms));
        }
    }

    auto device = in.table("device", true);
    if (!device) return std::unexpected(device.error());
    auto device_config = read_device(TableReader(**device, "device"));
    if (!device_config) return std::unexpected(device_config.error());
    out.device = std::move(*device_config);

    auto cloud = in.table("cloud", true);
    if (!cloud) return std::unexpected(cloud.error());
    auto cloud_config = read_cloud(TableReader(**cloud, "cloud"));
    if (!cloud_config) return std::unexpected(cloud_config.error());
    out.cloud = std::move(*cloud_config);

    auto ble = in.table("ble", false);
    if (!ble) return std::unexpected(ble.error());
    // An absent optional table leaves the member of AppConfig as it was built. The same holds for
    // `gps` and `metrics` below.
    if (*ble) {
        auto ble_config = read_ble(TableReader(**ble, "ble"));
        if (!ble_config) return std::unexpected(ble_config.error());
        out.ble = std::move(*ble_config);
    }

    auto slaves = in.tables("slaves");
    if (!slaves) return std::unexpected(slaves.error());
    for (std::size_t i = 0; i < slaves->size(); ++i) {
        auto slave = read_slave(TableReader(*(*slaves)[i], fmt::format("slaves[{}]", i)));
        if (!slave) return std::unexpected(slave.error());
        out.slaves.push_back(std::move(*slave));
    }

    auto gps = in.table("gps", false);
    if (!gps) return std::unexpected(gps.error());
    if (*gps) {
        auto gps_config = read_gps(TableReader(**gps, "gps"));
        if (!gps_config) return std::unexpected(gps_config.error());
        out.gps = std::move(*gps_config);
    }

    auto metrics = in.table("metrics", false);
    if (!metrics) return std::unexpected(metrics.error());
    if (*metrics) TRY(TableReader(**metrics, "metrics").optional_text("listen", out.metrics.listen));
    return out;
}

#undef TRY

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto text = read_file(path);
    // A failed read skips this test and is returned with its own error.
    if (text && !is_valid_utf8(*text)) return err("stream did not contain valid UTF-8");
    return text;
}

// HOME comes first and an empty one counts as unset. The user database is asked only after that,
// which covers an environment without HOME.
std::optional<std::string> home_directory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::string(home);
    // sysconf gives -1 when the system names no limit, hence the fallback of 16384 bytes. The
    // strings of `entry` lie in this buffer, so the directory is copied into a std::string before
    // returning.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry and then sets `found` to nullptr, so
    // both must be tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

// Explicit ranges keep the result independent of the locale, which isalnum would not. Each byte of
// a non-ASCII UTF-8 character is 0x80 or above and fails.
bool valid_sensor_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Either part may contain dots itself, so a full name cannot be split back into slave and register
// with certainty.
std::string sensor_name(const SlaveConfig& slave, const RegisterConfig& reg) { return slave.name + "." + reg.name; }

std::string NetworkLink::text() const {
    const char* scheme = kind == LinkKind::modbus_tcp ? "tcp" : "rtu-over-tcp";
    if (host.find(':') != std::string::npos) return fmt::format("{}://[{}]:{}", scheme, host, port);
    return fmt::format("{}://{}:{}", scheme, host, port);
}

Result<NetworkLink> parse_link(std::string_view text) {
    NetworkLink link;
    std::string_view rest;
    if (text.starts_with("tcp://")) {
        link.kind = LinkKind::modbus_tcp;
        rest = text.substr(6);
    } else if (text.starts_with("rtu-over-tcp://")) {
        link.kind = LinkKind::rtu_over_tcp;
        rest = text.substr(15);
    } else {
        return err("expected `tcp://host:port` or `rtu-over-tcp://host:port`");
    }
    std::string_view host = rest;
    std::optional<std::string_view> port;
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return err("an IPv6 address needs its closing `]`");
        host = rest.substr(1, close - 1);
        auto after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return err("expected `:port` after the address");
            port = after.substr(1);
        }
    } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        // The split is at the last colon, so a bare `::1` would turn into host `:` and port `1`. A
        // colon left in the host reveals this case.
        if (host.find(':') != std::string_view::npos) return err("an IPv6 address must be in brackets");
    }
    if (host.empty()) return err("the link names no host");
    for (unsigned char c : host) {
        if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '@' || c >= 0x7F) {
            return err("the host holds a character that no host name or address has");
        }
    }
    link.host = std::string(host);
    if (port) {
        unsigned value = 0;
        // At most five digits keeps the sum at 99999 or less, so the loop cannot overflow before
        // the range is tested. Leading zeros are accepted: `00502` is 502.
        if (port->empty() || port->size() > 5) return err("the port must be a number from 1 to 65535");
        for (char c : *port) {
            if (c < '0' || c > '9') return err("the port must be a number from 1 to 65535");
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return err("the port must be a number from 1 to 65535");
        link.port = static_cast<std::uint16_t>(value);
    } else if (link.kind == LinkKind::rtu_over_tcp) {
        // A device server has no standard port for its tunnel.
        return err("an `rtu-over-tcp` link needs its port");
    }
    return link;
}

Result<std::filesystem::path> config_path() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute path counts, as the XDG base directory rules demand; a relative or empty
    // value falls back to `.config` in the home directory.
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        auto home = home_directory();
        if (!home) return err("failed to determine XDG config directory");
        base = std::filesystem::path(*home) / ".config";
    }
    return base / "tarvane-embed" / "config.toml";
}

Result<AppConfig> parse_config(std::string_view text) {
    toml::table root;
    // toml++ reports syntax errors by throwing. They are turned into a Result here, with the same
    // outer message as the errors from read_app, so callers handle a single kind of failure.
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        return err("failed to parse config file",
                   Error(fmt::format("TOML parse error at line {}, column {}: {}", begin.line, begin.column,
                                     e.description())));
    }
    auto config = read_app(root);
    if (!config) return err("failed to parse config file", std::move(config.error()));
    return config;
}

// Covers what the readers leave open: empty names, rules that join several settings, and the state
// of the file system. Relative paths are looked up from the process's working directory, so the
// outcome can depend on where the agent is started.
Result<void> validate_config(const AppConfig& config) {
    if (config.serial.port.empty()) return err("serial.port must not be empty");
    if (config.cloud.host.empty()) return err("cloud.host must not be empty");
    if (config.slaves.empty()) return err("at least one slave must be configured");
    for (const auto& slave : config.slaves) {
        if (slave.registers.empty()) {
            return err(fmt::format("slave '{}' (id={}) has no registers configured", slave.name, slave.id));
        }
    }
    // The limit is on the sum over all slaves, since an 8-bit index reaches 0 to 255: three slaves
    // with 86 registers each make 258 and are refused.
    std::size_t total = 0;
    for (const auto& slave : config.slaves) total += slave.registers.size();
    if (total > 256) {
        return err(fmt::format("total sensor count is {}; BLE protocol caps at 256 (sensor_idx is u8)", total));
    }
    for (const auto& slave : config.slaves) {
        for (const auto& reg : slave.registers) {
            auto name = sensor_name(slave, reg);
            // The joined name is tested, so a bad character in the slave's name is reported with
            // the first of its registers.
            if (!valid_sensor_name(name)) {
                return err(fmt::format("sensor name '{}' contains characters outside [a-zA-Z0-9_.-]", name));
            }
        }
    }
    // value_or treats a missing port and an empty one alike.
    if (config.gps.enabled && config.gps.port.value_or("").empty()) {
        return err("gps.port must be set when gps.enabled is true");
    }
    const std::pair<std::string_view, const std::string*> files[] = {
        {"cloud.ca_cert", &config.cloud.ca_cert},
        {"cloud.client_cert", &config.cloud.client_cert},
        {"cloud.client_key", &config.cloud.client_key},
    };
    for (const auto& [key, path] : files) {
        struct stat status {};
        // Only presence is tested; the contents of the certificates and the key are not looked at
        // here.
        if (::stat(path->c_str(), &status) != 0) return err(fmt::format("{} does not exist: {}", key, *path));
    }
    // A zero period would make the poll timer spin; refuse it here rather than at the first tick.
    if (config.polling.interval_ms == 0) return err("polling.interval_ms must be at least 1");
    // The queue takes memory as frames arrive (a few hundred bytes each with their channels); a
    // ceiling far beyond what a gateway can hold would only move the failure to the day the
    // network is down for long.
    if (config.cloud.queue_capacity > max_queue_capacity) {
        return err(fmt::format("cloud.queue_capacity must be at most {}", max_queue_capacity));
    }
    // Acknowledged frames wait for their acknowledgement in the spool, which also keeps the
    // frame ids from one run to the next.
    if (config.cloud.acknowledged && !config.cloud.spool_dir) {
        return err("cloud.acknowledged needs cloud.spool_dir: frames wait there for their acknowledgement");
    }
    // The spool's directory must be one the agent can keep files in, from the start.
    if (config.cloud.spool_dir) {
        const std::filesystem::path dir = *config.cloud.spool_dir;
        // Only the agent's user may place files there: the spool opens what it finds by name.
        if (auto usable = ensure_private_dir(dir); !usable) {
            return err(fmt::format("cloud.spool_dir {} cannot be used: {}", dir.string(), usable.error().message()));
        }
        // Creating files in a directory takes both write and search permission on it. access
        // judges by the real user id, not the effective one.
        if (::access(dir.c_str(), W_OK | X_OK) != 0) {
            return err(fmt::format("cloud.spool_dir {} cannot be used: {}", dir.string(), errno_text(errno)));
        }
    }
    return {};
}

// Read and parse failures are wrapped in an outer message, whereas errors from config_path and
// validate_config are passed on as they are. A config is returned only once it has passed
// validation.
Result<AppConfig> load_config() {
    auto path = config_path();
    if (!path) return std::unexpected(path.error());
    auto text = read_utf8_file(*path);
    if (!text) return err("failed to read config file: " + path->string(), std::move(text.error()));
    auto config = parse_config(*text);
    if (!config) return config;
    if (auto valid = validate_config(*config); !valid) return std::unexpected(valid.error());
    return config;
}

}  // namespace tarvane_embed::config
