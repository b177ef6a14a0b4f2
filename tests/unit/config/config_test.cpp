/*
 * Checks how a TOML file becomes an AppConfig: which texts parse_config and validate_config
 * accept, what the result holds and the exact wording of each refusal. Most tests take the
 * complete file in base_config, change one piece of it with replace() and run the result through
 * parsing alone or through both stages. The expected line and column numbers follow from the
 * layout of base_config, so a line added or moved there changes them. The last tests go through
 * load_config and config_path, with environment variables pointing into a temporary directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace tarvane_embed::config {
namespace {

// A complete, valid file; the {ca}, {cert} and {key} holes take existing paths.
constexpr std::string_view base_config = R"(
[serial]
port = "/dev/ttyUSB0"
baud_rate = 9600
data_bits = 8
stop_bits = 1
parity = "none"
timeout_ms = 1000
byte_order = "big_endian"

[polling]
interval_ms = 5000

[device]
id = "67e55044-10b1-426f-9247-bb680e5fe0c8"
name = "greenhouse-north"

[cloud]
host = "cloud.example.net"
port = 8443
ca_cert = "{ca}"
client_cert = "{cert}"
client_key = "{key}"
queue_capacity = 10000
keepalive_secs = 30

[ble]
adapter = "hci0"
advertising_interval_ms = 100
company_id = 65535

[gps]
enabled = true
port = "/dev/ttyAMA0"
baud_rate = 9600

[[slaves]]
id = 1
name = "soil"

[[slaves.registers]]
address = 1
name = "moisture"
data_type = "uint16"

[[slaves.registers]]
address = 2
name = "temperature"
data_type = "float32"
)";

// Changes the first occurrence only, so `from` must be long enough to pick the right place:
// "baud_rate = 9600" alone stands under both [serial] and [gps]. A text that is not found throws,
// since the case would otherwise run on an unchanged file and test nothing.
std::string replace(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("fixture text not found: " + std::string(from));
    return text.replace(at, from.size(), to);
}

// googletest makes a new fixture for each test, so each has its own directory and files. The
// leading colons are needed: inside tarvane_embed, plain `testing` is the project's own namespace,
// which holds TempDir.
class ConfigTest : public ::testing::Test {
protected:
    // The files hold placeholder words, not certificates. That is enough here, because the tests
    // expect validation to pass with them; only the paths matter.
    ConfigTest() {
        ca_ = dir_.write("ca.pem", "ca").string();
        cert_ = dir_.write("client.pem", "cert").string();
        key_ = dir_.write("client.key", "key").string();
    }

    // Builds a fresh valid file on every call, so a test can edit its copy without touching
    // another case.
    std::string text() const {
        return replace(replace(replace(std::string(base_config), "{ca}", ca_), "{cert}", cert_), "{key}", key_);
    }

    // Runs both stages and returns the first error. The two can be told apart: a parse error has a
    // general message with the detail in its cause, while a validation error has the detail as its
    // message and no cause.
    Result<AppConfig> parse_and_validate(const std::string& toml) const {
        auto config = parse_config(toml);
        if (!config) return config;
        if (auto valid = validate_config(*config); !valid) return std::unexpected(valid.error());
        return config;
    }

    testing::TempDir dir_;
    std::string ca_, cert_, key_;
};

TEST_F(ConfigTest, ExampleFileLoadsEveryKey) {
    auto config = parse_and_validate(text());
    // Stops the test here on failure, as the lines below dereference the result.
    ASSERT_TRUE(config) << config.error().full_text();
    EXPECT_EQ(config->serial.port, "/dev/ttyUSB0");
    EXPECT_EQ(config->serial.baud_rate, 9600u);
    // Differs from the default, which is little_endian, so this value must have been read from the
    // file.
    EXPECT_EQ(config->serial.byte_order, ByteOrder::big_endian);
    EXPECT_EQ(config->polling.interval_ms, 5000u);
    EXPECT_EQ(config->device.id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(config->device.name, "greenhouse-north");
    EXPECT_EQ(config->cloud.port, 8443);
    EXPECT_EQ(config->cloud.ca_cert, ca_);
    EXPECT_EQ(config->ble.adapter, "hci0");
    EXPECT_EQ(config->ble.company_id, 0xFFFF);
    EXPECT_TRUE(config->gps.enabled);
    ASSERT_EQ(config->slaves.size(), 1u);
    ASSERT_EQ(config->slaves[0].registers.size(), 2u);
    // A sensor is named after its slave and its register, joined by a dot. Index 1 is the second
    // register in the file, so the file's order is kept as well.
    EXPECT_EQ(sensor_name(config->slaves[0], config->slaves[0].registers[1]), "soil.temperature");
    EXPECT_EQ(config->slaves[0].registers[1].data_type, DataType::float32);
}

TEST_F(ConfigTest, DefaultsApplyWhenOptionalKeysAreAbsent) {
    // The text has no [ble] or [gps] table and leaves out the optional keys checked below. Nothing
    // is asserted about flow_control; it must merely not make the file fail. The three holes take
    // the paths in the order of the arguments.
    auto minimal = fmt::format(R"(
[serial]
port = "/dev/x"
baud_rate = 19200
data_bits = 8
stop_bits = 1
parity = "none"
timeout_ms = 100
flow_control = "hardware"
[polling]
interval_ms = 10
[device]
id = "67e55044-10b1-426f-9247-bb680e5fe0c8"
[cloud]
host = "h"
ca_cert = "{}"
client_cert = "{}"
client_key = "{}"
[[slaves]]
id = 2
name = "s"
[[slaves.registers]]
address = 0
name = "r"
data_type = "int8"
)", ca_, cert_, key_);
    auto config = parse_and_validate(minimal);
    ASSERT_TRUE(config) << config.error().full_text();
    EXPECT_EQ(config->serial.byte_order, ByteOrder::little_endian);
    EXPECT_FALSE(config->device.name);
    // This default and those for the queue, the keepalive, the advertising interval and the
    // company id equal the values in base_config, so leaving the keys out is what shows that they
    // are defaults.
    EXPECT_EQ(config->cloud.port, 8443);
    EXPECT_EQ(config->cloud.queue_capacity, 10000u);
    EXPECT_EQ(config->cloud.keepalive_secs, 30u);
    EXPECT_FALSE(config->ble.adapter);
    EXPECT_EQ(config->ble.advertising_interval_ms, 100u);
    EXPECT_EQ(config->ble.company_id, 0xFFFF);
    // With the whole table absent, the receiver is off and has no port, yet its baud rate still
    // has a value.
    EXPECT_FALSE(config->gps.enabled);
    EXPECT_FALSE(config->gps.port);
    EXPECT_EQ(config->gps.baud_rate, 9600u);
}

// Calls parse_config alone, so each of these faults must be caught before validation.
TEST_F(ConfigTest, SchemaViolationsFailToParse) {
    struct Case {
        // `cause_mentions` need only occur somewhere in the cause: the path of the key for most
        // cases, the refused variant or the kind of error for others. Array positions in a path
        // count from 0.
        std::string_view from, to, cause_mentions;
    };
    // The numbers lie outside their fields: 256 does not fit in 8 bits, nor 70000 in 16, and a
    // baud rate cannot be negative. An empty `to` deletes a required key or table. The last two
    // cases break the TOML syntax itself, by a repeated key and an unclosed header.
    const Case cases[] = {
        {"id = 1\n", "id = 256\n", "slaves[0].id"},
        {"address = 1\n", "address = 70000\n", "slaves[0].registers[0].address"},
        {"port = 8443", "port = 70000", "cloud.port"},
        {"baud_rate = 9600\ndata_bits", "baud_rate = -1\ndata_bits", "serial.baud_rate"},
        {"baud_rate = 9600\ndata_bits", "baud_rate = \"fast\"\ndata_bits", "serial.baud_rate"},
        {"data_type = \"uint16\"", "data_type = \"uint64\"", "uint64"},
        {"byte_order = \"big_endian\"", "byte_order = \"Big_Endian\"", "serial.byte_order"},
        {"id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\"", "id = \"not-a-uuid\"", "device.id"},
        {"port = \"/dev/ttyUSB0\"\n", "", "serial.port"},
        {"[polling]\ninterval_ms = 5000\n", "", "polling"},
        {"enabled = true", "enabled = \"yes\"", "gps.enabled"},
        {"timeout_ms = 1000", "timeout_ms = 1000\ntimeout_ms = 2000", "TOML parse error"},
        {"[ble]", "[ble", "TOML parse error"},
    };
    for (const auto& c : cases) {
        auto config = parse_config(replace(text(), c.from, c.to));
        ASSERT_FALSE(config) << c.to;
        // The outer message is the same for every parse failure; what went wrong stands in the
        // single cause.
        EXPECT_EQ(config.error().message(), "failed to parse config file");
        ASSERT_EQ(config.error().causes().size(), 1u);
        EXPECT_NE(config.error().causes()[0].find(c.cause_mentions), std::string::npos) << config.error().full_text();
    }
}

// The optional keys for register tables, scaling and block reads: read when present, exact
// errors when wrong.
TEST_F(ConfigTest, RegisterTableScaleAndBlockKeys) {
    auto with = [&](std::string_view slave_keys, std::string_view register_keys) {
        auto t = replace(text(), "id = 1\nname = \"soil\"\n", fmt::format("id = 1\nname = \"soil\"\n{}", slave_keys));
        return parse_config(replace(t, "address = 1\n", fmt::format("address = 1\n{}", register_keys)));
    };
    auto plain = with("", "");
    ASSERT_TRUE(plain) << plain.error().full_text();
    const auto& reg = plain->slaves[0].registers[0];
    EXPECT_EQ(reg.type, RegisterType::holding);
    EXPECT_EQ(reg.scale, 1.0);
    EXPECT_EQ(reg.offset, 0.0);
    // Without the keys a block is one word long and bridges no gap.
    EXPECT_EQ(plain->slaves[0].max_block_words, 1);
    EXPECT_EQ(plain->slaves[0].max_block_gap, 0);

    auto set = with("max_block_words = 64\nmax_block_gap = 2\n", "register_type = \"input\"\nscale = 0.1\noffset = -40\n");
    ASSERT_TRUE(set) << set.error().full_text();
    EXPECT_EQ(set->slaves[0].registers[0].type, RegisterType::input);
    // Exact comparison is sound here, as the parser must give the same nearest double as the
    // literal 0.1. The offset is written as the integer -40, so a whole number must be accepted
    // where a float is stored.
    EXPECT_EQ(set->slaves[0].registers[0].scale, 0.1);
    EXPECT_EQ(set->slaves[0].registers[0].offset, -40.0);
    EXPECT_EQ(set->slaves[0].max_block_words, 64);
    EXPECT_EQ(set->slaves[0].max_block_gap, 2);

    struct Case {
        std::string_view slave_keys, register_keys, error;
    };
    // "Coil" shows that names are case-sensitive. inf and nan are valid TOML floats, so they need
    // a refusal of their own. The block limits are tried just outside their ranges: 0 and 126 for
    // 1 to 125, and 125 for 0 to 124. Columns point at the value: "scale = " takes 8 characters,
    // hence column 9.
    const Case cases[] = {
        {"", "register_type = \"Coil\"\n",
         "invalid value for `slaves[0].registers[0].register_type` at line 43, column 17: unknown variant `Coil`, "
         "expected one of `holding`, `input`, `coil`, `discrete_input`"},
        {"", "scale = inf\n",
         "invalid value for `slaves[0].registers[0].scale` at line 43, column 9: expected a finite number, found inf"},
        {"", "offset = nan\n",
         "invalid value for `slaves[0].registers[0].offset` at line 43, column 10: expected a finite number, found nan"},
        {"", "scale = \"10\"\n",
         "invalid value for `slaves[0].registers[0].scale` at line 43, column 9: expected a number, found a string"},
        {"max_block_words = 0\n", "",
         "invalid value for `slaves[0].max_block_words` at line 40, column 19: expected an integer from 1 to 125, found 0"},
        {"max_block_words = 126\n", "",
         "invalid value for `slaves[0].max_block_words` at line 40, column 19: expected an integer from 1 to 125, found 126"},
        {"max_block_gap = 125\n", "",
         "invalid value for `slaves[0].max_block_gap` at line 40, column 17: expected an integer from 0 to 124, found 125"},
    };
    for (const auto& c : cases) {
        auto config = with(c.slave_keys, c.register_keys);
        ASSERT_FALSE(config) << c.register_keys << c.slave_keys;
        ASSERT_EQ(config.error().causes().size(), 1u);
        // Compared in full, so a change in wording, path or position fails the test.
        EXPECT_EQ(config.error().causes()[0], c.error);
    }
}

// Coils and discrete inputs are bits: the bit tables take data type `bit` and nothing else, and
// the word tables never take it.
TEST_F(ConfigTest, BitTablesAndTheBitType) {
    auto with = [&](std::string_view type, std::string_view table) {
        auto t = replace(text(), "address = 1\nname = \"moisture\"\ndata_type = \"uint16\"\n",
                         fmt::format("address = 1\nname = \"moisture\"\ndata_type = \"{}\"\n{}", type, table));
        return parse_config(t);
    };
    for (auto [table, type] : {std::pair{"coil", RegisterType::coil}, {"discrete_input", RegisterType::discrete_input}}) {
        auto config = with("bit", fmt::format("register_type = \"{}\"\n", table));
        ASSERT_TRUE(config) << config.error().full_text();
        EXPECT_EQ(config->slaves[0].registers[0].type, type);
        EXPECT_EQ(config->slaves[0].registers[0].data_type, DataType::bit);
    }
    struct Case {
        std::string_view type, table, error;
    };
    // An empty table means the default, so the error speaks of `holding` although the file never
    // says it. `bool` comes with a valid table and fails earlier, as an unknown name, before type
    // and table are compared.
    const Case cases[] = {
        {"uint16", "register_type = \"coil\"\n",
         "invalid value for `slaves[0].registers[0].data_type` at line 44, column 13: register_type `coil` needs "
         "data_type `bit`, found `uint16`"},
        {"float32", "register_type = \"discrete_input\"\n",
         "invalid value for `slaves[0].registers[0].data_type` at line 44, column 13: register_type `discrete_input` "
         "needs data_type `bit`, found `float32`"},
        {"bit", "",
         "invalid value for `slaves[0].registers[0].data_type` at line 44, column 13: register_type `holding` needs "
         "data_type `uint8`, `int8`, `uint16`, `int16`, `uint32`, `int32` or `float32`, found `bit`"},
        {"bit", "register_type = \"input\"\n",
         "invalid value for `slaves[0].registers[0].data_type` at line 44, column 13: register_type `input` needs "
         "data_type `uint8`, `int8`, `uint16`, `int16`, `uint32`, `int32` or `float32`, found `bit`"},
        {"bool", "register_type = \"coil\"\n",
         "invalid value for `slaves[0].registers[0].data_type` at line 44, column 13: unknown variant `bool`, expected "
         "one of `uint8`, `int8`, `uint16`, `int16`, `uint32`, `int32`, `float32`, `bit`"},
    };
    for (const auto& c : cases) {
        auto config = with(c.type, c.table);
        ASSERT_FALSE(config) << c.type << " " << c.table;
        ASSERT_EQ(config.error().causes().size(), 1u);
        EXPECT_EQ(config.error().causes()[0], c.error);
    }
}

// `link` names where a slave is reached; absent, the serial line. Every malformed text is refused
// with what is wrong in it.
TEST_F(ConfigTest, LinkKey) {
    auto with = [&](std::string_view link) {
        return parse_config(replace(text(), "id = 1\nname = \"soil\"\n", fmt::format("id = 1\nname = \"soil\"\n{}", link)));
    };
    auto plain = with("");
    ASSERT_TRUE(plain) << plain.error().full_text();
    EXPECT_FALSE(plain->slaves[0].link);

    // `canonical` is what text() must give back, which can differ from what was written.
    struct Good {
        std::string_view text;
        LinkKind kind;
        std::string_view host;
        std::uint16_t port;
        std::string_view canonical;
    };
    const Good good[] = {
        {"tcp://10.0.0.7:502", LinkKind::modbus_tcp, "10.0.0.7", 502, "tcp://10.0.0.7:502"},
        {"tcp://meter.local", LinkKind::modbus_tcp, "meter.local", 502, "tcp://meter.local:502"},
        {"rtu-over-tcp://gw:4001", LinkKind::rtu_over_tcp, "gw", 4001, "rtu-over-tcp://gw:4001"},
        {"tcp://[fd00::7]:1502", LinkKind::modbus_tcp, "fd00::7", 1502, "tcp://[fd00::7]:1502"},
        {"tcp://[::1]", LinkKind::modbus_tcp, "::1", 502, "tcp://[::1]:502"},
    };
    for (const auto& g : good) {
        auto config = with(fmt::format("link = \"{}\"\n", g.text));
        ASSERT_TRUE(config) << g.text << ": " << config.error().full_text();
        // An absent link is an empty optional, so this must hold before the dereference below.
        ASSERT_TRUE(config->slaves[0].link);
        const auto& link = *config->slaves[0].link;
        EXPECT_EQ(link.kind, g.kind) << g.text;
        EXPECT_EQ(link.host, g.host);
        EXPECT_EQ(link.port, g.port);
        EXPECT_EQ(link.text(), g.canonical);
    }

    // Ports 0 and 65536 lie just outside the range, and "5o2" has a letter in the middle. Unlike
    // tcp, rtu-over-tcp has no default port. Without brackets, "fd00::7:502" does not show where
    // the address ends and the port begins. The quoted link in each message is the text as
    // written.
    const std::pair<std::string_view, std::string_view> bad[] = {
        {"link = 502\n", "invalid value for `slaves[0].link` at line 40, column 8: expected a string, found an integer"},
        {"link = \"udp://gw:502\"\n",
         "invalid value for `slaves[0].link` at line 40, column 8: expected `tcp://host:port` or "
         "`rtu-over-tcp://host:port`, found \"udp://gw:502\""},
        {"link = \"tcp://:502\"\n",
         "invalid value for `slaves[0].link` at line 40, column 8: the link names no host, found \"tcp://:502\""},
        {"link = \"tcp://gw:0\"\n",
         "invalid value for `slaves[0].link` at line 40, column 8: the port must be a number from 1 to 65535, found "
         "\"tcp://gw:0\""},
        {"link = \"tcp://gw:65536\"\n",
         "invalid value for `slaves[0].link` at line 40, column 8: the port must be a number from 1 to 65535, found "
         "\"tcp://gw:65536\""},
        {"link = \"tcp://gw:\"\n",
         "invalid value for `slaves[0].link` at line 40, column 8: the port must be a number from 1 to 65535, found "
         "\"tcp://gw:\""},
        {"link = \"tcp://gw:5o2\"\n",
         "invalid value for `slaves[0].link` at line 40, column 8: the port must be a number from 1 to 65535, found "
         "\"tcp://gw:5o2\""},
        {"link = \"rtu-over-tcp://gw\"\n",
         "invalid value for `slaves[0].link` at line 40, column 8: an `rtu-over-tcp` link needs its port, found "
         "\"rtu-over-tcp://gw\""},
        {"link = \"tcp://fd00::7:502\"\n",
         "invalid value for `slaves[0].link` at line 40, column 8: an IPv6 address must be in brackets, found "
         "\"tcp://fd00::7:502\""},
        {"link = \"tcp://[fd00::7:502\"\n",
         "invalid value for `slaves[0].link` at line 40, column 8: an IPv6 address needs its closing `]`, found "
         "\"tcp://[fd00::7:502\""},
        {"link = \"tcp://gw/x:502\"\n",
         "invalid value for `slaves[0].link` at line 40, column 8: the host holds a character that no host name or "
         "address has, found \"tcp://gw/x:502\""},
    };
    for (const auto& [keys, error] : bad) {
        auto config = with(keys);
        ASSERT_FALSE(config) << keys;
        ASSERT_EQ(config.error().causes().size(), 1u);
        EXPECT_EQ(config.error().causes()[0], error);
    }
}

// The keys that take a dead slave offline: absent, nothing is; read when present, exact errors.
TEST_F(ConfigTest, OfflineSlaveKeys) {
    auto with = [&](std::string_view keys) {
        return parse_config(replace(text(), "interval_ms = 5000\n", fmt::format("interval_ms = 5000\n{}", keys)));
    };
    auto plain = with("");
    ASSERT_TRUE(plain) << plain.error().full_text();
    EXPECT_FALSE(plain->polling.offline_after_cycles);
    auto set = with("offline_after_cycles = 3\noffline_probe_ms = 500\noffline_probe_max_ms = 8000\n");
    ASSERT_TRUE(set) << set.error().full_text();
    EXPECT_EQ(set->polling.offline_after_cycles, 3u);
    EXPECT_EQ(set->polling.offline_probe_ms, 500u);
    EXPECT_EQ(set->polling.offline_probe_max_ms, 8000u);
    // The last case sets a probe time that is within its own range but above the default maximum
    // of 300000, so setting one key of the pair can be an error. That message compares two keys
    // and gives no position.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"offline_after_cycles = 0\n",
         "invalid value for `polling.offline_after_cycles` at line 13, column 24: expected an integer from 1 to 1000000, "
         "found 0"},
        {"offline_probe_ms = 0\n",
         "invalid value for `polling.offline_probe_ms` at line 13, column 20: expected an integer from 1 to 86400000, found 0"},
        {"offline_probe_ms = \"1s\"\n",
         "invalid value for `polling.offline_probe_ms` at line 13, column 20: expected an integer from 1 to 86400000, "
         "found a string"},
        {"offline_probe_ms = 400000\n",
         "polling.offline_probe_max_ms (300000) must be at least polling.offline_probe_ms (400000)"},
    };
    for (const auto& [keys, error] : cases) {
        auto config = with(keys);
        ASSERT_FALSE(config) << keys;
        // full_text() puts the outer message before the detail, so the end of it is compared.
        EXPECT_TRUE(config.error().full_text().ends_with(error)) << config.error().full_text();
    }
}

// Acknowledged delivery: off unless asked for, and only with a spool to keep frames in.
TEST_F(ConfigTest, AcknowledgedDeliveryKeys) {
    // The directory is not created by the test; a path that does not exist yet must pass
    // validation.
    const std::string spool = (dir_ / "spool").string();
    auto with = [&](std::string_view keys) {
        return parse_and_validate(replace(text(), "keepalive_secs = 30\n", fmt::format("keepalive_secs = 30\n{}", keys)));
    };
    auto plain = with("");
    ASSERT_TRUE(plain) << plain.error().full_text();
    EXPECT_FALSE(plain->cloud.acknowledged);
    auto set = with(fmt::format("spool_dir = \"{}\"\nacknowledged = true\nack_window = 64\n", spool));
    ASSERT_TRUE(set) << set.error().full_text();
    EXPECT_TRUE(set->cloud.acknowledged);
    EXPECT_EQ(set->cloud.ack_window, 64u);
    // In the first case the key is fine by itself and fails for want of a spool directory. The
    // window is tried on both sides of its range of 1 to 65536.
    const std::pair<std::string, std::string_view> cases[] = {
        {"acknowledged = true\n", "cloud.acknowledged needs cloud.spool_dir: frames wait there for their acknowledgement"},
        {"acknowledged = 1\n", "invalid value for `cloud.acknowledged` at line 26, column 16: expected a boolean, found an integer"},
        {"ack_window = 0\n", "invalid value for `cloud.ack_window` at line 26, column 14: expected an integer from 1 to 65536, found 0"},
        {"ack_window = 65537\n",
         "invalid value for `cloud.ack_window` at line 26, column 14: expected an integer from 1 to 65536, found 65537"},
    };
    for (const auto& [keys, error] : cases) {
        auto config = with(keys);
        ASSERT_FALSE(config) << keys;
        EXPECT_TRUE(config.error().full_text().ends_with(error)) << config.error().full_text();
    }
}

// An empty text is valid TOML, so the failure comes from the schema. Of all the required tables
// that are missing, `serial` alone is reported.
TEST_F(ConfigTest, EmptyFileFailsOnTheMissingSerialTable) {
    auto config = parse_config("");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().full_text(), "failed to parse config file: missing required key `serial`");
}

TEST_F(ConfigTest, UuidTextForms) {
    // Upper case, no hyphens, braces and the urn prefix are all accepted, and all give the same
    // lower-case hyphenated text.
    for (std::string_view id : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                                "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto config = parse_config(replace(text(), "67e55044-10b1-426f-9247-bb680e5fe0c8", id));
        ASSERT_TRUE(config) << id;
        EXPECT_EQ(config->device.id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    }
    // One digit short, an underscore in place of a hyphen, a digit that is not hexadecimal, and
    // nothing at all. These go straight to Uuid::parse, without a file around them.
    for (std::string_view id : {"67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1-426f-9247-bb680e5fe0c8",
                                "g7e55044-10b1-426f-9247-bb680e5fe0c8", ""}) {
        EXPECT_FALSE(Uuid::parse(id)) << id;
    }
}

// Makes `count` register tables with addresses from 1 and names numbered from 0, so no two are
// alike. TOML attaches them to the last [[slaves]] entry before them, so the text must follow one.
std::string registers(int count, std::string_view name_prefix = "r") {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += fmt::format("[[slaves.registers]]\naddress = {}\nname = \"{}{}\"\ndata_type = \"uint16\"\n", i + 1,
                           name_prefix, i);
    }
    return out;
}

TEST_F(ConfigTest, ValidationRulesInOrder) {
    const std::string slaves_start = "[[slaves]]\nid = 1\nname = \"soil\"\n";
    // The slaves are the last part of the file, so this takes everything from the first one to the
    // end, and replacing it leaves the other tables whole.
    const std::string all_slaves = text().substr(text().find("[[slaves]]"));
    struct Case {
        std::string config;
        std::string message;
    };
    std::string no_port = replace(text(), "port = \"/dev/ttyUSB0\"", "port = \"\"");
    // Each file parses and breaks a rule of validation. 257 registers are one more than the
    // indices 0 to 255 can number. The empty and the absent GPS port share a message. 100000000000
    // does not fit in 32 bits and must still be refused by the queue limit, neither wrapped to a
    // small number nor turned into a parse error.
    const Case cases[] = {
        {no_port, "serial.port must not be empty"},
        // An empty port wins over every later fault.
        {replace(replace(no_port, "host = \"cloud.example.net\"", "host = \"\""), ca_, "/missing/ca.pem"),
         "serial.port must not be empty"},
        {replace(text(), "host = \"cloud.example.net\"", "host = \"\""), "cloud.host must not be empty"},
        {replace(text(), all_slaves, ""), "at least one slave must be configured"},
        {text() + "[[slaves]]\nid = 7\nname = \"empty\"\n", "slave 'empty' (id=7) has no registers configured"},
        {replace(text(), all_slaves, slaves_start + registers(257)),
         "total sensor count is 257; BLE protocol caps at 256 (sensor_idx is u8)"},
        {replace(text(), "name = \"moisture\"", "name = \"soil moisture\""),
         "sensor name 'soil.soil moisture' contains characters outside [a-zA-Z0-9_.-]"},
        {replace(text(), "port = \"/dev/ttyAMA0\"", "port = \"\""), "gps.port must be set when gps.enabled is true"},
        {replace(text(), "port = \"/dev/ttyAMA0\"", ""), "gps.port must be set when gps.enabled is true"},
        {replace(text(), ca_, "/missing/ca.pem"), "cloud.ca_cert does not exist: /missing/ca.pem"},
        {replace(text(), cert_, "/missing/c.pem"), "cloud.client_cert does not exist: /missing/c.pem"},
        {replace(text(), key_, "/missing/k.key"), "cloud.client_key does not exist: /missing/k.key"},
        {replace(text(), "interval_ms = 5000", "interval_ms = 0"), "polling.interval_ms must be at least 1"},
        {replace(text(), "queue_capacity = 10000", "queue_capacity = 1000001"),
         "cloud.queue_capacity must be at most 1000000"},
        {replace(text(), "queue_capacity = 10000", "queue_capacity = 100000000000"),
         "cloud.queue_capacity must be at most 1000000"},
        // A spool directory under a plain file cannot hold anything.
        {replace(text(), "queue_capacity = 10000", "queue_capacity = 10000\nspool_dir = \"" + ca_ + "/spool\""),
         "cloud.spool_dir " + ca_ + "/spool cannot be used: Not a directory"},
    };
    for (const auto& c : cases) {
        auto config = parse_and_validate(c.config);
        ASSERT_FALSE(config) << c.message;
        EXPECT_EQ(config.error().message(), c.message);
        // Without causes the error is a validation error; a parse failure would have one.
        EXPECT_TRUE(config.error().causes().empty());
    }
}

TEST_F(ConfigTest, EdgesThatPass) {
    const std::string all_slaves = text().substr(text().find("[[slaves]]"));
    // Values right at the limits that ValidationRulesInOrder exceeds: 256 sensors and a queue of
    // 1000000. A dot is allowed inside a slave's name, although it also joins slave and register,
    // and a GPS port may stay set while GPS is off.
    const std::string cases[] = {
        replace(text(), all_slaves, "[[slaves]]\nid = 1\nname = \"s\"\n" + registers(256)),
        replace(text(), "queue_capacity = 10000", "queue_capacity = 1000000"),
        replace(text(), "name = \"soil\"", "name = \"a.b\""),
        replace(text(), "enabled = true", "enabled = false\n") + "",
    };
    for (const auto& c : cases) {
        auto config = parse_and_validate(c);
        EXPECT_TRUE(config) << config.error().full_text();
    }
    // The GPS port is required only while GPS is enabled.
    auto disabled_without_port = replace(replace(text(), "enabled = true", "enabled = false"), "port = \"/dev/ttyAMA0\"", "");
    EXPECT_TRUE(parse_and_validate(disabled_without_port));
}

TEST_F(ConfigTest, SecondSlaveWithoutRegistersIsNamed) {
    // Two slaves without registers follow the complete one; the error names the first of them in
    // file order, not the last.
    auto config = parse_and_validate(text() + "[[slaves]]\nid = 9\nname = \"meter\"\n[[slaves]]\nid = 10\nname = \"x\"\n");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), "slave 'meter' (id=9) has no registers configured");
}

// Environment variables belong to the whole process, so what these tests set would reach later
// tests unless it is put back.
class LoadConfigTest : public ConfigTest {
protected:
    // Both variables are saved, even for a test that changes one of them, so that no test has to
    // declare what it touches.
    void SetUp() override {
        save("XDG_CONFIG_HOME");
        save("HOME");
    }
    // googletest calls this after a failed ASSERT as well, so the old values come back either way.
    // A variable that was not set is removed, since an empty one is a different state.
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void save(const std::string& name) {
        // The value is copied into a string at once, because a later setenv may invalidate the
        // pointer from getenv.
        const char* value = std::getenv(name.c_str());
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LoadConfigTest, FindsTheFileUnderXdgConfigHome) {
    dir_.write("xdg/tarvane-embed/config.toml", text());
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
    auto config = load_config();
    ASSERT_TRUE(config) << config.error().full_text();
    EXPECT_EQ(config->serial.port, "/dev/ttyUSB0");
}

// The XDG rules say that a relative path in this variable is to be ignored, so the search must go
// on to .config under HOME.
TEST_F(LoadConfigTest, RelativeXdgConfigHomeFallsBackToHome) {
    dir_.write("home/.config/tarvane-embed/config.toml", text());
    ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    // The path is checked before the load, so a failure shows whether the search or the reading
    // went wrong.
    auto path = config_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir_ / "home/.config/tarvane-embed/config.toml");
    EXPECT_TRUE(load_config());
}

// Three ways for one path to fail, in an order that matters: nothing is there at first, then a
// file that is not text, then a directory in place of the file.
TEST_F(LoadConfigTest, MissingAndUnreadableFiles) {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
    auto expected_path = (dir_ / "xdg/tarvane-embed/config.toml").string();
    auto missing = load_config();
    ASSERT_FALSE(missing);
    // The reason from the system follows the path, so a user sees both which file was looked for
    // and why it could not be read.
    EXPECT_EQ(missing.error().full_text(),
              "failed to read config file: " + expected_path + ": No such file or directory");

    // The bytes 0xFF and 0xFE never occur in UTF-8. This counts as a failure to read the file, not
    // to parse it, though the TOML around them is well formed.
    dir_.write("xdg/tarvane-embed/config.toml", "[serial]\nport = \"\xff\xfe\"\n");
    auto not_utf8 = load_config();
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().message(), "failed to read config file: " + expected_path);

    // The file has to go first, since a directory cannot be created under a name that is taken.
    std::filesystem::remove(expected_path);
    std::filesystem::create_directories(expected_path);
    auto directory = load_config();
    ASSERT_FALSE(directory);
    // Only the outer message is compared; the cause for a directory is left open.
    EXPECT_EQ(directory.error().message(), "failed to read config file: " + expected_path);
}

}  // namespace
}  // namespace tarvane_embed::config
