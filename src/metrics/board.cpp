/*
 * Keeps the latest poll figures behind a mutex and turns them into Prometheus text. A new set of
 * figures replaces the old one whole, and rendering works on one copy taken under the lock, so the
 * numbers in a scrape belong together and formatting does not hold up the poll loop. The text
 * grows in a Writer: a family's header goes in first, then its samples. Timing a cycle changes a
 * PollFigures object without any lock, so it belongs on the caller's own object before that is
 * handed to the board.
 */
#include "metrics/board.hpp"

#include <fmt/format.h>

namespace tarvane_embed::metrics {
namespace {

// A label value as the exposition format quotes it.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A bare quote would end the label value early, and a bare backslash at the end of a name
        // would escape the closing quote. The name a"b comes out as a\"b.
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            // A real line break would cut the sample in two, since the format is read line by
            // line; it is written as a backslash and the letter n.
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

class Writer {
public:
    // Must come before the samples of the same name, because the format expects the TYPE line
    // ahead of them.
    void family(const char* name, const char* type, const char* help) {
        out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }
    // Labels arrive without braces and with their values already quoted; an empty string leaves
    // the braces out. Counters pass through a double, which is exact up to 2^53.
    void sample(const std::string& name, const std::string& labels, double value) {
        out_ += name;
        if (!labels.empty()) out_ += "{" + labels + "}";
        out_ += fmt::format(" {}\n", value);
    }
    // Moves the text out, so it is the last call on a writer.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

double seconds(std::chrono::microseconds us) { return static_cast<double>(us.count()) / 1e6; }

}  // namespace

// Adds the cycle to one bucket only; render() does the summing that the format asks for.
void PollFigures::observe_cycle(std::chrono::steady_clock::duration took) {
    const double s = std::chrono::duration<double>(took).count();
    // Stops at the first bound that is not below the time. 0.03 s passes 0.005, 0.01 and 0.025 and
    // lands in index 3 (0.05); exactly 0.025 s stays in index 2, as "le" includes its bound. Above
    // 10 s the index reaches bounds.size(), which is the extra last bucket.
    std::size_t i = 0;
    while (i < bounds.size() && s > bounds[i]) ++i;
    ++cycle_buckets[i];
    cycle_seconds_sum += s;
    ++cycles;
}

void Board::set(PollFigures figures) {
    std::lock_guard lock(mutex_);
    poll_ = std::move(figures);
}

PollFigures Board::figures() const {
    std::lock_guard lock(mutex_);
    // The copy is made before the lock is released, so a set() on another thread cannot change it
    // halfway.
    return poll_;
}

std::string Board::render() const {
    const PollFigures f = figures();
    Writer w;
    // Returned without braces so that callers can append labels of their own, such as code or
    // which. fmt prints the 8-bit id as a number, not as a character.
    auto slave_labels = [](const PollFigures::Slave& s) {
        return fmt::format("slave=\"{}\",name=\"{}\"", s.id, quoted(s.name));
    };
    struct Counter {
        const char* name;
        const char* help;
        // A pointer to member lets one loop serve all the plain counters: a new one needs only a
        // row in the table below.
        std::uint64_t modbus::SlaveCounters::*field;
    };
    const Counter counters[] = {
        {"tarvane_slave_requests_total", "Requests sent to the slave.", &modbus::SlaveCounters::requests},
        {"tarvane_slave_good_replies_total", "Replies that answered the request.", &modbus::SlaveCounters::good_replies},
        {"tarvane_slave_timeouts_total", "Requests without a whole reply within the time-out.",
         &modbus::SlaveCounters::timeouts},
        {"tarvane_slave_crc_errors_total", "Replies whose CRC did not match.", &modbus::SlaveCounters::crc_errors},
        {"tarvane_slave_framing_errors_total", "Replies of the wrong function, length or byte count.",
         &modbus::SlaveCounters::framing_errors},
        {"tarvane_slave_discarded_replies_total", "Late or foreign replies thrown away.",
         &modbus::SlaveCounters::discarded_replies},
    };
    // Counters outside, slaves inside: the samples of one family have to stand together under its
    // header.
    for (const auto& c : counters) {
        w.family(c.name, "counter", c.help);
        for (const auto& s : f.slaves) w.sample(c.name, slave_labels(s), static_cast<double>(s.counters.*(c.field)));
    }
    w.family("tarvane_slave_exceptions_total", "counter", "Exception replies, by exception code.");
    for (const auto& s : f.slaves) {
        // One sample per exception code held for the slave. A slave without exceptions adds no
        // line, so the family may consist of its header alone.
        for (auto [code, count] : s.counters.exceptions) {
            w.sample("tarvane_slave_exceptions_total", slave_labels(s) + fmt::format(",code=\"{}\"", code),
                     static_cast<double>(count));
        }
    }
    w.family("tarvane_slave_consecutive_failed_cycles", "gauge", "Cycles in a row in which no read of the slave succeeded.");
    for (const auto& s : f.slaves) {
        w.sample("tarvane_slave_consecutive_failed_cycles", slave_labels(s),
                 static_cast<double>(s.counters.consecutive_failed_cycles));
    }
    w.family("tarvane_slave_offline", "gauge", "1 while the slave is offline and polled only by a probe.");
    for (const auto& s : f.slaves) w.sample("tarvane_slave_offline", slave_labels(s), s.offline ? 1 : 0);
    w.family("tarvane_slave_last_good_reply_timestamp_seconds", "gauge", "When the slave last answered (Unix time).");
    for (const auto& s : f.slaves) {
        // A slave that has not answered yet gets no sample; a zero would read as an answer in
        // 1970.
        if (!s.counters.last_good_reply) continue;
        w.sample("tarvane_slave_last_good_reply_timestamp_seconds", slave_labels(s),
                 std::chrono::duration<double>(s.counters.last_good_reply->time_since_epoch()).count());
    }
    w.family("tarvane_slave_reply_seconds", "gauge", "Time from request to reply: the last one and the worst.");
    for (const auto& s : f.slaves) {
        w.sample("tarvane_slave_reply_seconds", slave_labels(s) + ",which=\"last\"", seconds(s.counters.last_reply_time));
        w.sample("tarvane_slave_reply_seconds", slave_labels(s) + ",which=\"worst\"", seconds(s.counters.worst_reply_time));
    }
    w.family("tarvane_poll_cycle_seconds", "histogram", "Time one poll cycle took.");
    // The stored buckets count separately, while the format wants each to include all smaller
    // ones: stored counts of 2, 3 and 1 are written as 2, 5 and 6.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < PollFigures::bounds.size(); ++i) {
        cumulative += f.cycle_buckets[i];
        w.sample("tarvane_poll_cycle_seconds_bucket", fmt::format("le=\"{}\"", PollFigures::bounds[i]),
                 static_cast<double>(cumulative));
    }
    // The last bucket has no entry in bounds, so it is added after the loop. The total then equals
    // f.cycles, since observe_cycle() raises one bucket and the cycle count together; the +Inf and
    // _count samples must agree.
    cumulative += f.cycle_buckets.back();
    w.sample("tarvane_poll_cycle_seconds_bucket", "le=\"+Inf\"", static_cast<double>(cumulative));
    w.sample("tarvane_poll_cycle_seconds_sum", "", f.cycle_seconds_sum);
    w.sample("tarvane_poll_cycle_seconds_count", "", static_cast<double>(f.cycles));
    w.family("tarvane_poll_missed_ticks_total", "counter", "Ticks given up because cycles fell behind the interval.");
    w.sample("tarvane_poll_missed_ticks_total", "", static_cast<double>(f.missed_ticks));
    w.family("tarvane_sink_samples_dropped_total", "counter", "Samples dropped because a sink's channel was full.");
    for (const auto& sink : f.sinks) {
        w.sample("tarvane_sink_samples_dropped_total", fmt::format("sink=\"{}\"", quoted(sink.name)),
                 static_cast<double>(sink.dropped));
    }
    w.family("tarvane_sink_publish_failures_total", "counter",
             "Samples a sink failed to publish (for BLE: advertisements BlueZ did not take).");
    for (const auto& sink : f.sinks) {
        w.sample("tarvane_sink_publish_failures_total", fmt::format("sink=\"{}\"", quoted(sink.name)),
                 static_cast<double>(sink.publish_failures));
    }
    for (const auto& sink : f.sinks) {
        // A sink without connection figures adds none of the cloud metrics.
        if (!sink.connection) continue;
        const auto& c = *sink.connection;
        w.family("tarvane_cloud_connected", "gauge", "1 while the cloud connection is up.");
        w.sample("tarvane_cloud_connected", "", c.connected ? 1 : 0);
        w.family("tarvane_cloud_queue_frames", "gauge", "Frames in the cloud sink's memory queue.");
        w.sample("tarvane_cloud_queue_frames", "", static_cast<double>(c.queued));
        w.family("tarvane_cloud_connection_attempts_total", "counter", "Connection attempts, by result.");
        w.sample("tarvane_cloud_connection_attempts_total", "result=\"connected\"", static_cast<double>(c.connects));
        w.sample("tarvane_cloud_connection_attempts_total", "result=\"failed\"", static_cast<double>(c.connect_failures));
        w.family("tarvane_cloud_cert_renewals_total", "counter", "Certificate renewal checks, by result.");
        w.sample("tarvane_cloud_cert_renewals_total", "result=\"renewed\"", static_cast<double>(c.renewals));
        w.sample("tarvane_cloud_cert_renewals_total", "result=\"failed\"", static_cast<double>(c.renewal_failures));
        if (c.cert_not_after) {
            w.family("tarvane_cloud_cert_expiry_seconds", "gauge",
                     "Seconds until the device certificate expires (negative once it has).");
            // The clock is read at scrape time, so the value keeps falling between two calls of
            // set(). Both sides are whole Unix seconds: an expiry of 1000 read at 1060 gives -60.
            auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
            w.sample("tarvane_cloud_cert_expiry_seconds", "", static_cast<double>(*c.cert_not_after - now));
        }
    }
    // When the value is absent the header is left out too, so "not known" cannot be mistaken for
    // an age of 0. The spool below is handled the same way.
    if (f.gps_fix_age_seconds) {
        w.family("tarvane_gps_fix_age_seconds", "gauge", "Seconds since the GPS receiver's last fix.");
        w.sample("tarvane_gps_fix_age_seconds", "", *f.gps_fix_age_seconds);
    }
    if (f.spooled_frames) {
        w.family("tarvane_cloud_spool_frames", "gauge", "Frames waiting in the cloud spool.");
        w.sample("tarvane_cloud_spool_frames", "", static_cast<double>(*f.spooled_frames));
    }
    return w.take();
}

}  // namespace tarvane_embed::metrics
