/*
 * Exercises the two text-facing ends of the metrics code: reading a listen address and rendering
 * poll figures. The first test passes strings to parse_listen and compares the parsed fields or
 * the exact error message. The second fills a PollFigures by hand, gives it to a Board and
 * searches the rendered text for complete lines, so a change in label order or number format fails
 * it as well.
 */
#include <gtest/gtest.h>

#include "metrics/board.hpp"
#include "metrics/server.hpp"

namespace tarvane_embed::metrics {
namespace {

TEST(MetricsListen, AddressesAndTheirErrors) {
    auto local = parse_listen("localhost:9464");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->host, "127.0.0.1");
    EXPECT_EQ(local->port, 9464);
    // Port 0 must parse, being the low end of the accepted range; 65536 in the table below is the
    // first number past the high end.
    auto any = parse_listen("0.0.0.0:0");
    ASSERT_TRUE(any);
    EXPECT_EQ(any->port, 0);
    const std::pair<const char*, const char*> bad[] = {
        {"9464", "\"9464\" is not host:port"},
        {"127.0.0.1:", "\"127.0.0.1:\" has no port number from 0 to 65535"},
        {"127.0.0.1:65536", "\"127.0.0.1:65536\" has no port number from 0 to 65535"},
        {"127.0.0.1:x1", "\"127.0.0.1:x1\" has no port number from 0 to 65535"},
        {"gateway.lan:9464", "\"gateway.lan\" is not an IPv4 address or localhost"},
    };
    for (const auto& [text, error] : bad) {
        auto parsed = parse_listen(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), error);
    }
}

// A name with quotes or a backslash stays one label value; the histogram's buckets add up.
TEST(MetricsBoard, LabelsAreQuotedAndTheHistogramIsCumulative) {
    PollFigures figures;
    PollFigures::Slave slave;
    slave.id = 7;
    slave.name = "tank \"north\\2\"";
    slave.counters.requests = 3;
    // The array index is the exception code itself, with no shift: slot 2 comes out below as
    // code="2".
    slave.counters.exceptions[2] = 1;
    figures.slaves.push_back(slave);
    // Buckets count every cycle up to their bound: 3 ms falls under 0.005, 30 ms raises 0.05 to 2,
    // and 20 s exceeds 10, so it shows only in +Inf, which equals the count of 3.
    figures.observe_cycle(std::chrono::milliseconds(3));
    figures.observe_cycle(std::chrono::milliseconds(30));
    figures.observe_cycle(std::chrono::seconds(20));
    Board board;
    board.set(figures);
    auto text = board.render();
    EXPECT_NE(text.find("tarvane_slave_requests_total{slave=\"7\",name=\"tank \\\"north\\\\2\\\"\"} 3\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("tarvane_slave_exceptions_total{slave=\"7\",name=\"tank \\\"north\\\\2\\\"\",code=\"2\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("tarvane_poll_cycle_seconds_bucket{le=\"0.005\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("tarvane_poll_cycle_seconds_bucket{le=\"0.05\"} 2\n"), std::string::npos);
    EXPECT_NE(text.find("tarvane_poll_cycle_seconds_bucket{le=\"10\"} 2\n"), std::string::npos);
    EXPECT_NE(text.find("tarvane_poll_cycle_seconds_bucket{le=\"+Inf\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("tarvane_poll_cycle_seconds_count 3\n"), std::string::npos);
}

}  // namespace
}  // namespace tarvane_embed::metrics
