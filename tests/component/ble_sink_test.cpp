#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sink/ble/advertiser.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"
#include "support/test_runtime.hpp"

namespace tarvane_embed::sink::ble {
namespace {

using namespace std::chrono_literals;
using testing::hex;

// The values are chosen to be recognisable in the output: the padded name must appear as
// "field-7", the last four id bytes 89 ab cd ef as the short id "efcdab89", and company 0x0A0B as
// the decimal key 2571.
config::AppConfig ble_config(std::optional<std::string> adapter = std::nullopt) {
    config::AppConfig config;
    config.device.id = *Uuid::parse("12345678-9abc-4def-8123-456789abcdef");
    config.device.name = "  field-7 ";
    config.ble.adapter = std::move(adapter);
    config.ble.advertising_interval_ms = 250;
    config.ble.company_id = 0x0A0B;
    return config;
}

// Leaves the timestamp at the epoch and the position empty, so samples differ only in what a test
// passes in.
Sample sample(std::uint32_t seq, std::vector<SensorReading> readings) {
    Sample s;
    s.seq = seq;
    s.readings = std::move(readings);
    return s;
}

class BleSinkTest : public ::testing::Test {
protected:
    // Has to happen before a sink is created, because the sink finds its bus through the
    // environment.
    void SetUp() override { bus_.export_address(); }

    // Hands back the Result unopened, so that tests of failing start-ups can inspect the error.
    Result<std::unique_ptr<BleSink>> create(const config::AppConfig& config, BleOptions options = {}) {
        return runtime_.run(BleSink::create(config, runtime_.executor(), runtime_.pool(), options));
    }

    std::unique_ptr<BleSink> started(std::vector<std::string> standin_args = {}, BleOptions options = {}) {
        standin_.emplace(bus_, std::move(standin_args));
        auto sink = create(ble_config(), options);
        if (!sink) throw std::runtime_error(sink.error().full_text());
        return std::move(*sink);
    }

    // Runs the coroutine to its end, so the outcome of the publish is known when this returns.
    Result<void> publish(BleSink& sink, const Sample& s) { return runtime_.run(sink.publish(s)); }

    testing::LogCapture capture_{"info"};
    testing::PrivateBus bus_;
    testing::TestRuntime runtime_;
    // Declared last and therefore destroyed first, while the bus it was built on still exists.
    // Being optional, it can be absent or replaced in mid-test to play a missing or restarted
    // BlueZ.
    std::optional<testing::BluezStandIn> standin_;
};

TEST_F(BleSinkTest, StartUpPowersTheAdapterAndRegistersOneServiceWithOneCharacteristic) {
    auto sink = started();
    auto powered = standin_->wait_event("set_powered");
    ASSERT_TRUE(powered);
    EXPECT_EQ((*powered)["adapter"], "/org/bluez/hci0");
    auto app = standin_->wait_event("register_application");
    ASSERT_TRUE(app) << standin_->process().stderr_text();
    // The short id is the last four bytes of the device id in reverse order: 89 ab cd ef becomes
    // efcdab89.
    EXPECT_EQ(capture_.matching({"tarvane_embed::sink::ble::advertiser", "ble adapter ready", "adapter=hci0",
                                 "device_name=field-7", "short_id=efcdab89"}).size(), 1u);
    EXPECT_EQ(capture_.matching({"tarvane_embed::sink::ble::gatt", "gatt application registered",
                                 "service=bf000001-dcbe-4f8e-9ab1-b1b8c5d6e7f8",
                                 "characteristic=bf000002-dcbe-4f8e-9ab1-b1b8c5d6e7f8"}).size(), 1u);
    // Advertising starts with the first sample, not with the sink.
    EXPECT_TRUE(standin_->events("register_advertisement").empty());
}

TEST_F(BleSinkTest, AdapterChoice) {
    struct Case {
        std::vector<std::string> args;
        std::string chosen;
    };
    // With no adapter configured the lowest name wins, whatever order the objects are listed in.
    // In the second case "hci0x" and a device path below hci1 are decoys: "hci0x" sorts before
    // "hci1" and would be chosen if it were taken for an adapter.
    const Case cases[] = {
        {{"--adapter", "hci1", "--adapter", "hci0"}, "hci0"},
        {{"--adapter", "hci2", "--adapter", "hci1", "--extra-object", "/org/bluez/hci1/dev_00_11_22_33_44_55",
          "--extra-object", "/org/bluez/hci0x"},
         "hci1"},
    };
    for (const auto& c : cases) {
        standin_.emplace(bus_, c.args);
        auto sink = create(ble_config());
        ASSERT_TRUE(sink) << sink.error().full_text();
        auto powered = standin_->wait_event("set_powered");
        ASSERT_TRUE(powered);
        EXPECT_EQ((*powered)["adapter"], "/org/bluez/" + c.chosen);
        sink->reset();
        standin_->stop();
    }
}

TEST_F(BleSinkTest, StartUpFailuresCarryTheirContext) {
    struct Case {
        std::vector<std::string> standin_args;  // empty: no stand-in on the bus
        bool with_standin;
        std::optional<std::string> adapter;
        std::string message;
    };
    // The configured name decides how far start-up gets. A well-formed name such as "hci9" fails
    // only when the adapter is powered on, while "hci 0" and the empty string are already refused
    // when the adapter is looked up by name.
    const Case cases[] = {
        {{}, false, std::nullopt, "no BlueZ adapter found"},
        {{}, false, "hci0", "power on adapter"},
        {{}, true, "hci9", "power on adapter"},
        {{}, true, "hci 0", "get named adapter"},
        {{}, true, "", "get named adapter"},
        {{"--reject-application"}, true, std::nullopt, "register GATT application"},
    };
    for (const auto& c : cases) {
        if (c.with_standin) standin_.emplace(bus_, c.standin_args);
        auto sink = create(ble_config(c.adapter));
        ASSERT_FALSE(sink) << c.message;
        // message() is the outermost context alone; the check on causes makes sure that the
        // underlying error is kept beneath it.
        EXPECT_EQ(sink.error().message(), c.message) << sink.error().full_text();
        EXPECT_FALSE(sink.error().causes().empty());
        if (standin_) standin_->stop();
        standin_.reset();
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    // Comes last because the environment now points at a bus that does not exist; SetUp exports a
    // usable address again for the next test.
    auto no_bus = create(ble_config());
    ASSERT_FALSE(no_bus);
    EXPECT_EQ(no_bus.error().message(), "open BlueZ session");
}

TEST_F(BleSinkTest, EachPublishSetsTheValueAndReplacesTheAdvertisement) {
    auto sink = started();
    // Before the first sample the characteristic can be read and is empty.
    standin_->command("read");
    auto before = standin_->wait_event("read_value");
    ASSERT_TRUE(before);
    EXPECT_EQ((*before)["value"], "");

    auto first = sample(1, {{"m.a", 0, 1.5, ReadingStatus::ok()}, {"m.b", 1, std::nullopt, ReadingStatus::timeout()}});
    // Both readings count here, 2.25 + 1.5 = 3.75, the sum expected in the advertisement and in
    // the log. In the first sample the timed-out reading has no value.
    auto second = sample(2, {{"m.a", 0, 2.25, ReadingStatus::ok()}, {"m.b", 1, 1.5, ReadingStatus::ok()}});
    ASSERT_TRUE(publish(*sink, first));
    ASSERT_TRUE(publish(*sink, second));

    ASSERT_TRUE(standin_->wait_event("register_advertisement", 2));
    auto adverts = standin_->events("register_advertisement");
    ASSERT_EQ(adverts.size(), 2u);
    const auto& props = adverts[1]["properties"];
    EXPECT_EQ(props["Type"], "peripheral");
    EXPECT_EQ(props["LocalName"], "field-7");
    EXPECT_EQ(props["Discoverable"], true);
    EXPECT_EQ(props["MinInterval"], 250);
    EXPECT_EQ(props["MaxInterval"], 250);
    // The key is the company id in decimal, 10 * 256 + 11 = 2571. The data is the short id
    // efcdab89 followed by the sum as a little-endian float: 3.75 is 0x40700000, sent as 00 00 70
    // 40.
    EXPECT_EQ(props["ManufacturerData"]["2571"], "efcdab8900007040");  // 0x0A0B; sum 3.75
    // The six properties checked above are all there may be.
    EXPECT_EQ(props.size(), 6u);
    // Old and new advertisement are registered side by side for a moment, so they need different
    // object paths.
    EXPECT_NE(adverts[0]["path"], adverts[1]["path"]);

    // The second advertisement is accepted before the first is withdrawn.
    auto withdrawn = standin_->wait_event("unregister_advertisement");
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ((*withdrawn)["path"], adverts[0]["path"]);
    EXPECT_LT(adverts[1]["t"].get<double>(), (*withdrawn)["t"].get<double>());

    standin_->command("read 7");
    // The second read event; the first was the empty read at the start of the test.
    auto read = standin_->wait_event("read_value", 2);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["value"], hex(encode_telemetry(second)));
    EXPECT_EQ(capture_.matching({"ble publish", "seq=2", "sum=3.75", "count=2"}).size(), 1u);
    EXPECT_EQ(capture_.matching({"registering advert", "name=field-7", "sum=3.75", "interval_ms=250"}).size(), 1u);
    EXPECT_EQ(capture_.count("advert registered"), 2u);

    ASSERT_TRUE(runtime_.run(sink->shutdown()));
    // The first withdrawal came from the replacement, so the one made by the shutdown is the
    // second.
    auto last = standin_->wait_event("unregister_advertisement", 2);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["path"], adverts[1]["path"]);
    EXPECT_EQ(capture_.count("ble shutdown: dropping advert handle"), 1u);
    EXPECT_EQ(capture_.count("ble shutdown: advert handle dropped"), 1u);
    sink.reset();
    ASSERT_TRUE(standin_->wait_event("unregister_application"));
    // Destroying the sink after its shutdown must not withdraw an advertisement again, so the
    // count stays at two.
    EXPECT_EQ(standin_->events("unregister_advertisement").size(), 2u);
}

TEST_F(BleSinkTest, RejectedAdvertisementKeepsThePreviousOneAndStillUpdatesTheValue) {
    auto sink = started();
    auto first = sample(1, {{"m.a", 0, 1.0, ReadingStatus::ok()}});
    auto second = sample(2, {{"m.a", 0, 5.0, ReadingStatus::ok()}});
    ASSERT_TRUE(publish(*sink, first));
    standin_->command("reject-adverts on");
    // The refusal must be in force before the next publish, or that advertisement could still be
    // accepted.
    ASSERT_TRUE(standin_->wait_event("reject_adverts_set"));
    auto refused = publish(*sink, second);
    ASSERT_FALSE(refused);
    // The context comes first, and the D-Bus error name has to survive in the full text.
    EXPECT_EQ(refused.error().message(), "register advertisement");
    EXPECT_NE(refused.error().full_text().find("org.bluez.Error.Failed"), std::string::npos);
    // A withdrawal of the first advertisement would have reached the stand-in before this.
    ASSERT_TRUE(standin_->wait_event("register_advertisement_rejected"));
    EXPECT_TRUE(standin_->events("unregister_advertisement").empty());

    standin_->command("read");
    auto read = standin_->wait_event("read_value");
    ASSERT_TRUE(read);
    // A failed publish still changes the value: a client reading now gets the second sample,
    // although the advertisement on air is that of the first.
    EXPECT_EQ((*read)["value"], hex(encode_telemetry(second)));
}

TEST_F(BleSinkTest, ShutdownBeforeAnySampleWithdrawsNothing) {
    auto sink = started();
    ASSERT_TRUE(runtime_.run(sink->shutdown()));
    sink.reset();
    ASSERT_TRUE(standin_->wait_event("unregister_application"));
    EXPECT_TRUE(standin_->events("unregister_advertisement").empty());
    // The closing log line is written even when there was no advertisement to drop.
    EXPECT_EQ(capture_.count("ble shutdown: advert handle dropped"), 1u);
}

TEST_F(BleSinkTest, NotificationsCarryOnlyNewValues) {
    auto sink = started();
    standin_->command("start-notify");
    ASSERT_TRUE(standin_->wait_event("notify_started"));
    ASSERT_TRUE(capture_.wait_for("gatt: client subscribed to telemetry notifications"));
    // Nothing has been published yet, so subscribing alone must not produce a notification.
    EXPECT_TRUE(standin_->events("notification").empty());

    auto s = sample(9, {{"m.a", 0, 1.0, ReadingStatus::ok()}});
    ASSERT_TRUE(publish(*sink, s));
    auto note = standin_->wait_event("notification");
    ASSERT_TRUE(note);
    EXPECT_EQ((*note)["value"], hex(encode_telemetry(s)));

    standin_->command("stop-notify");
    ASSERT_TRUE(standin_->wait_event("notify_stopped"));
    EXPECT_TRUE(capture_.wait_for("gatt: client unsubscribed from telemetry notifications"));
}

TEST_F(BleSinkTest, RestartedBluezGetsTheApplicationAgainAndNotificationsResume) {
    auto sink = started();
    ASSERT_TRUE(standin_->wait_event("register_application"));
    ASSERT_TRUE(publish(*sink, sample(1, {{"m.a", 0, 1.0, ReadingStatus::ok()}})));

    // BlueZ goes away and comes back as a new process: it knows nothing of the application.
    standin_.reset();
    standin_.emplace(bus_);
    // Publishing resumes only once the new process has reported itself ready.
    ASSERT_TRUE(standin_->wait_event("ready"));
    // The agent learns of the new owner from the bus, at its own pace; the sample after that
    // registers the application again.
    Sample s;
    std::optional<nlohmann::json> app;
    // Allows up to 58 samples, each followed by a wait of at most 250 ms, about 14.5 s in all.
    // Every publish has to succeed, including those made before the agent has noticed the new
    // owner.
    for (std::uint32_t seq = 2; seq < 60 && !app; ++seq) {
        // `s` outlives the loop: it ends as the last sample published, the value that the read
        // below must return.
        s = sample(seq, {{"m.a", 0, static_cast<double>(seq), ReadingStatus::ok()}});
        ASSERT_TRUE(publish(*sink, s));
        app = standin_->wait_event("register_application", 1, std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(app) << standin_->process().stderr_text();
    EXPECT_EQ(capture_.count("ble: BlueZ restarted; GATT application registered again"), 1u);
    // The new process also knows nothing of the old advertisement, so one has to be registered
    // with it.
    ASSERT_TRUE(standin_->wait_event("register_advertisement"));

    standin_->command("read");
    auto read = standin_->wait_event("read_value");
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["value"], hex(encode_telemetry(s))) << "the new application holds the latest value";
    standin_->command("start-notify");
    ASSERT_TRUE(standin_->wait_event("notify_started"));
    // Number 100 lies beyond the loop's range, so its encoding cannot be mistaken for that of an
    // earlier sample.
    auto next = sample(100, {{"m.a", 0, 100.0, ReadingStatus::ok()}});
    ASSERT_TRUE(publish(*sink, next));
    // The new subscription may first be told the value it subscribed to; then comes the new one.
    auto note = standin_->wait_event("notification");
    ASSERT_TRUE(note);
    if ((*note)["value"] == hex(encode_telemetry(s))) note = standin_->wait_event("notification", 2);
    ASSERT_TRUE(note);
    EXPECT_EQ((*note)["value"], hex(encode_telemetry(next)));
    ASSERT_TRUE(publish(*sink, sample(101, {})));
    EXPECT_EQ(standin_->events("register_application").size(), 1u) << "registered once per BlueZ";
}

TEST_F(BleSinkTest, OnlyTheOwnerOfOrgBluezMayCallTheAgentsObjects) {
    auto sink = started();
    // The stranger is a caller that does not own org.bluez. It is refused the value but may still
    // introspect, as the second half of this check shows.
    standin_->command("stranger-read");
    auto denied = standin_->wait_event("stranger_result");
    ASSERT_TRUE(denied);
    EXPECT_EQ((*denied)["ok"], false);
    EXPECT_EQ((*denied)["name"], "org.freedesktop.DBus.Error.AccessDenied");

    standin_->command("stranger-introspect");
    auto introspected = standin_->wait_event("stranger_result", 2);
    ASSERT_TRUE(introspected);
    EXPECT_EQ((*introspected)["ok"], true);

    // Registers an advertisement, so that there is an object for BlueZ itself to release.
    ASSERT_TRUE(publish(*sink, sample(1, {})));
    standin_->command("release-advert");
    auto released = standin_->wait_event("release_result");
    ASSERT_TRUE(released);
    EXPECT_EQ((*released)["ok"], true);
}

// Any local process may send a signal to the agent's unique name, and a unicast signal is delivered
// whatever match rules the agent has: only the bus itself may say who owns org.bluez.
TEST_F(BleSinkTest, ForgedOwnerChangesOfOrgBluezChangeNothing) {
    auto sink = started();
    auto ready = standin_->wait_event("ready");
    ASSERT_TRUE(ready);
    // Ownership is tracked by unique connection names, so the forged signal has to name the real
    // one to be plausible.
    std::string bluez = (*ready)["unique_name"];
    ASSERT_TRUE(standin_->wait_event("register_application"));
    auto first = sample(1, {{"m.a", 0, 1.0, ReadingStatus::ok()}});
    ASSERT_TRUE(publish(*sink, first));

    // "BlueZ has gone", then "the spoofer is BlueZ now".
    standin_->command("forge-owner-change " + bluez + " -");
    standin_->command("forge-owner-change - stranger");
    ASSERT_TRUE(standin_->wait_event("forged_owner_change", 2));
    // Sent after the forgeries on the same connection, so the agent has seen them by now.
    standin_->command("stranger-read");
    auto denied = standin_->wait_event("stranger_result");
    ASSERT_TRUE(denied);
    // Had the second forgery been believed, the stranger would now count as BlueZ and its read
    // would succeed.
    EXPECT_EQ((*denied)["ok"], false);
    EXPECT_EQ((*denied)["name"], "org.freedesktop.DBus.Error.AccessDenied");

    standin_->command("read");
    auto read = standin_->wait_event("read_value");
    // Had the first been believed, the agent would have no owner on record and would refuse the
    // real BlueZ.
    ASSERT_TRUE(read) << standin_->events("call_error").size() << " calls failed";
    EXPECT_EQ((*read)["value"], hex(encode_telemetry(first)));

    auto second = sample(2, {{"m.a", 0, 2.0, ReadingStatus::ok()}});
    ASSERT_TRUE(publish(*sink, second));
    ASSERT_TRUE(publish(*sink, sample(3, {})));
    ASSERT_TRUE(standin_->wait_event("register_advertisement", 3));
    // A believed change of owner would lead to another registration with the next sample. Two more
    // samples have gone out by now, three advertisements in all, and the count is still one.
    EXPECT_EQ(standin_->events("register_application").size(), 1u);
    EXPECT_EQ(capture_.count("BlueZ restarted"), 0u);
}

TEST_F(BleSinkTest, AnApplicationBluezNeverAcceptedIsNeverWithdrawn) {
    BleOptions options;
    // Keeps the second case short: a registration that is never answered fails only when this
    // timeout ends.
    options.call_timeout = 500ms;
    // An outright refusal and a missing answer must look the same from outside: the same message,
    // and no withdrawal afterwards.
    for (const char* refusal : {"--reject-application", "--ignore-application"}) {
        standin_.emplace(bus_, std::vector<std::string>{refusal});
        auto sink = create(ble_config(), options);
        ASSERT_FALSE(sink) << refusal;
        EXPECT_EQ(sink.error().message(), "register GATT application") << refusal;
        // Whatever the agent sent on its connection reached the stand-in before the bus saw it leave.
        ASSERT_TRUE(standin_->wait_event("client_gone")) << refusal;
        EXPECT_TRUE(standin_->events("unregister_application").empty()) << refusal;
        standin_->stop();
        standin_.reset();
    }
}

TEST_F(BleSinkTest, AFailedReRegistrationIsNeverWithdrawn) {
    auto sink = started();
    ASSERT_TRUE(standin_->wait_event("register_application"));
    ASSERT_TRUE(publish(*sink, sample(1, {})));

    standin_.reset();
    // The replacement refuses the application that its predecessor accepted, so the agent holds a
    // registration that has lapsed and cannot renew it.
    standin_.emplace(bus_, std::vector<std::string>{"--reject-application"});
    std::optional<nlohmann::json> rejected;
    for (std::uint32_t seq = 2; seq < 60 && !rejected; ++seq) {
        // The refused registration must not fail the publish; the advertisement is still accepted.
        ASSERT_TRUE(publish(*sink, sample(seq, {})));
        rejected = standin_->wait_event("register_application_rejected", 1, std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(rejected);
    // The advertisement of that sample was registered after the failed attempt, on the same
    // connection: a withdrawal of the refused application would have come before it.
    ASSERT_TRUE(standin_->wait_event("register_advertisement"));
    EXPECT_TRUE(standin_->events("unregister_application").empty());
}

// A bus daemon that stops reading while notifications are going out: the socket fills, and the
// withdrawals of the shutdown cannot be written. The shutdown still ends, after its flush limit.
TEST_F(BleSinkTest, ShutdownEndsWhenTheBusStopsReading) {
    BleOptions options;
    options.call_timeout = 2s;  // the advertisement of the sample below goes unanswered
    options.flush_limit = 200ms;
    // Start-up runs while the bus still answers, so the short limits matter only after the pause.
    auto sink = started({}, options);
    // Every StartNotify runs a session of its own, and each session sends every new value: two
    // samples then make far more notifications than the socket holds.
    constexpr std::size_t sessions = 100;
    for (std::size_t i = 0; i < sessions; ++i) standin_->command("start-notify");
    // All sessions must be running before the bus is paused, because no further subscription can
    // get through after that. Starting a hundred takes a while, hence the long limit.
    ASSERT_TRUE(standin_->wait_event("notify_started", sessions, 60s));

    bus_.pause();
    std::vector<SensorReading> readings;
    // Indexes 0 to 254 fit the 8-bit sensor index and make each value large. Two such samples to
    // 100 sessions come to 200 notifications.
    for (int i = 0; i < 255; ++i) {
        readings.push_back({"m.r", static_cast<std::uint8_t>(i), static_cast<double>(i), ReadingStatus::ok()});
    }
    // Fails because no answer to the advertisement can arrive; the notifications have been queued
    // all the same, which is what fills the socket.
    EXPECT_FALSE(publish(*sink, sample(1, readings)));
    EXPECT_FALSE(publish(*sink, sample(2, readings)));
    // Unwritten withdrawals do not make the shutdown fail; the log line checked next is the sign
    // of them.
    ASSERT_TRUE(runtime_.run(sink->shutdown()));
    EXPECT_TRUE(capture_.wait_for("ble shutdown: withdrawals not written to the bus in time"));
    EXPECT_EQ(capture_.count("ble shutdown: advert handle dropped"), 1u);
    // Still paused: destroying the sink must not wait for the bus either. The bus resumes only
    // afterwards, for the teardown of the fixture.
    sink.reset();
    bus_.resume();
}

// The packaged bus policy on a bus with the system bus's defaults (method calls denied unless a
// rule allows them). The test's user stands in for both the agent's user and root (BlueZ).
TEST(PackagedBusPolicyTest, AllowsTheAgentsCallsToBluezAndNothingElse) {
    std::ifstream file(TARVANE_SOURCE_DIR "/packaging/tarvane-embed-dbus.conf");
    std::stringstream text;
    text << file.rdbuf();
    std::string packaged = text.str();
    ASSERT_FALSE(packaged.empty());
    std::string user = ::getpwuid(::geteuid())->pw_name;
    testing::TempDir dir;
    // The policy file with the agent's user, and BlueZ's (root), given to users of the test's
    // choosing, on a bus with the system bus's defaults.
    auto bus_with = [&](const std::string& agent_user, const std::string& bluez_user, const char* name) {
        std::string policy = packaged;
        // BlueZ's first: the agent's user may be given the name "root".
        for (auto [from, to] : {std::pair{std::string("user=\"root\""), bluez_user},
                                std::pair{std::string("user=\"tarvane-embed\""), agent_user}}) {
            auto at = policy.find(from);
            EXPECT_NE(at, std::string::npos) << from;
            if (at != std::string::npos) policy.replace(at, from.size(), "user=\"" + to + "\"");
        }
        auto included = dir.write(name, policy);
        return std::make_unique<testing::PrivateBus>(R"(
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <allow own="org.bluez"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
  </policy>
  <include>)" + included.string() + "</include>\n");
    };
    // The test's user stands in for both the agent's user and root (BlueZ) here.
    auto bus_holder = bus_with(user, user, "both.conf");
    auto& bus = *bus_holder;
    bus.export_address();
    testing::LogCapture capture("info");
    testing::TestRuntime runtime;
    testing::BluezStandIn standin(bus);

    auto created = runtime.run(BleSink::create(ble_config(), runtime.executor(), runtime.pool()));
    ASSERT_TRUE(created) << created.error().full_text();
    auto& sink = **created;
    ASSERT_TRUE(runtime.run(sink.publish(sample(1, {}))));
    ASSERT_TRUE(runtime.run(sink.publish(sample(2, {}))));
    standin.command("read");
    ASSERT_TRUE(standin.wait_event("read_value")) << "BlueZ's calls into the agent pass";
    ASSERT_TRUE(runtime.run(sink.shutdown()));
    ASSERT_TRUE(standin.wait_event("unregister_application"));
    EXPECT_EQ(standin.events("register_advertisement").size(), 2u);
    EXPECT_EQ(standin.events("unregister_advertisement").size(), 2u);

    // Anything else on org.bluez stays closed to the agent's user: other methods, reading
    // properties, and setting them anywhere but on the adapter. (Here BlueZ's rules go to a user
    // that is not the test's, so that only the agent's rules apply to the calls.)
    auto agent_only = bus_with(user, user == "nobody" ? "daemon" : "nobody", "agent-only.conf");
    testing::BluezStandIn agent_only_standin(*agent_only);
    const std::vector<std::vector<std::string>> denied = {
        {"/org/bluez/hci0", "org.bluez.Adapter1.StartDiscovery"},
        {"/org/bluez/hci0", "org.freedesktop.DBus.Properties.Get", "string:org.bluez.Adapter1", "string:Powered"},
        {"/org/bluez/hci0/dev_00_11_22_33_44_55", "org.freedesktop.DBus.Properties.Set", "string:org.bluez.Device1",
         "string:Trusted", "variant:boolean:true"},
        {"/org/bluez/hci1", "org.freedesktop.DBus.Properties.Set", "string:org.bluez.Adapter1", "string:Powered",
         "variant:boolean:true"},
    };
    for (const auto& call : denied) {
        std::vector<std::string> argv = {"/usr/bin/dbus-send", "--bus=" + agent_only->address(), "--print-reply",
                                         "--dest=org.bluez"};
        argv.insert(argv.end(), call.begin(), call.end());
        testing::ChildProcess other(argv, {});
        ASSERT_NE(other.wait_exit(10s), std::optional<int>(0)) << call[0] << " " << call[1];
        EXPECT_NE(other.stderr_text().find("AccessDenied"), std::string::npos) << call[1] << ": " << other.stderr_text();
    }
}

}  // namespace
}  // namespace tarvane_embed::sink::ble
