// Cloud queue footprint and drain: with the server refusing connections, 10000 samples of 64
// channels are published into the cloud sink (a full default queue); the resident set is read
// before and after. Then the server accepts, and the bench reports how long the loopback peer
// takes to receive every frame and how much CPU time the sink's thread spent per frame.
//   cloud_drain_bench [FRAMES] [queue|spool|ack [WINDOW]] [nginx]
// With "spool" the frames wait in a disk spool instead (a 64-frame memory queue): the figures are
// then the spool's RSS and its replay rate over the loopback peer. With "ack" they do too, and go
// out with acknowledged delivery (at most WINDOW, default 1024, in flight), the peer storing each
// in SQLite and acknowledging after its commit. With "nginx" last, the agent reaches the peer
// through a TLS-terminating nginx on loopback (proxy_pass over TLS).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "runtime/log.hpp"
#include "sink/cloud/client.hpp"
#include <boost/asio/thread_pool.hpp>

#include "support/nginx_front_end.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

using namespace tarvane_embed;
namespace asio = boost::asio;

namespace {

constexpr const char* device_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// VmRSS is given in kB, so a line such as "VmRSS:   20480 kB" yields 20480 / 1024 = 20 MiB: stod
// skips the blanks after the colon and stops at the unit. With no such line the result is 0.
double rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Starts the coroutine on io and blocks the caller until it ends; an exception thrown inside it
// comes out of future.get() here. Another thread must be running io: called from that thread
// itself, the wait would never end. The completion handler refers to locals of this frame, which
// the blocking get keeps alive until the result is set.
template <typename T>
T on_io(asio::io_context& io, asio::awaitable<T> work) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T value) {
        if (error) {
            promise.set_exception(error);
        } else {
            promise.set_value(std::move(value));
        }
    });
    return future.get();
}

// CPU time of the thread that runs the io_context (the sink's driver runs there).
double io_thread_cpu_seconds(asio::io_context& io) {
    // The clock must be read inside the posted handler, because CLOCK_THREAD_CPUTIME_ID counts the
    // thread that asks. Read here, it would give the main thread's time.
    std::promise<double> promise;
    asio::post(io, [&] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        promise.set_value(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
    });
    return promise.get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::string mode = argc > 2 ? argv[2] : "queue";
    const bool acknowledged = mode == "ack";
    const bool spooled = mode == "spool" || acknowledged;
    const bool behind_nginx = std::string(argv[argc - 1]) == "nginx";
    const auto window = static_cast<std::uint32_t>(argc > 3 && std::atoi(argv[3]) > 0 ? std::atoi(argv[3]) : 1024);
    testing::TempDir spool_dir;
    asio::thread_pool pool(2);
    const int channels = 64;
    log::set_filter(*log::Filter::parse("error"));

    testing::TestPki pki(device_id);
    testing::CloudPeer peer(pki.ca_cert().string(), pki.ca_key().string(), pki.server_cert().string(),
                            pki.server_key().string());
    peer.command("refuse on");
    std::unique_ptr<testing::NginxFrontEnd> front;
    if (behind_nginx) {
        front = std::make_unique<testing::NginxFrontEnd>(
            testing::NginxFrontEnd::Files{pki.server_cert(), pki.server_key(), pki.ca_cert(), pki.client_cert(),
                                          pki.client_key()},
            fmt::format("location /devices/telemetry/stream {{ proxy_pass https://127.0.0.1:{}; proxy_http_version 1.1; "
                        "proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection upgrade; {{backend_tls}} }}",
                        peer.port()));
    }

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] {
        pthread_setname_np(pthread_self(), "sink-io");
        io.run();
    });

    config::CloudConfig cloud;
    cloud.host = "localhost";
    cloud.port = front ? front->port() : peer.port();
    cloud.ca_cert = pki.ca_cert().string();
    cloud.client_cert = pki.client_cert().string();
    cloud.client_key = pki.client_key().string();
    cloud.queue_capacity = static_cast<std::size_t>(frames);
    sink::cloud::DriverOptions options;
    if (spooled) {
        cloud.queue_capacity = 64;
        cloud.spool_dir = (spool_dir.path() / "spool").string();
        cloud.spool_max_mib = 4096;
        options.blocking_pool = pool.get_executor();
        cloud.acknowledged = acknowledged;
        cloud.ack_window = window;
    }
    auto sink = sink::cloud::CloudSink::create(cloud, *Uuid::parse(device_id), io.get_executor(), options);
    if (!sink) {
        std::fprintf(stderr, "cloud sink: %s\n", sink.error().full_text().c_str());
        return 1;
    }

    Sample sample;
    for (int i = 0; i < channels; ++i) {
        sample.readings.push_back({fmt::format("slave{}.reg{}", i / 16, i % 16), static_cast<std::uint8_t>(i / 16),
                                   std::nullopt, ReadingStatus::ok()});
    }
    auto publish_all = [&](int count) -> asio::awaitable<int> {
        int refused = 0;
        for (int n = 0; n < count; ++n) {
            sample.seq = static_cast<std::uint32_t>(n);
            sample.ts = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
            for (int i = 0; i < channels; ++i) sample.readings[static_cast<std::size_t>(i)].value = n * 0.5 + i;
            auto done = co_await (*sink)->publish(sample);
            if (!done) ++refused;
        }
        co_return refused;
    };

    double rss_before = rss_mib();
    int refused = on_io(io, publish_all(frames));
    double rss_full = rss_mib();

    double cpu_before = io_thread_cpu_seconds(io);
    auto released = std::chrono::steady_clock::now();
    peer.command("refuse off");
    // With acknowledgements, the last frame is in when the peer has stored it.
    auto last = acknowledged ? peer.wait_event("acked", 1, std::chrono::minutes(10)) : std::optional<nlohmann::json>{};
    while (acknowledged && last && peer.events("text").size() < static_cast<std::size_t>(frames)) {
        last = peer.wait_event("text", static_cast<std::size_t>(frames), std::chrono::minutes(10));
    }
    if (acknowledged && last) {
        // The store's commit of the last frame.
        const auto last_text = peer.events("text").back();
        for (;;) {
            auto acks = peer.events("acked");
            if (!acks.empty() && acks.back()["id"] == last_text["id"]) {
                last = acks.back();
                break;
            }
            if (!peer.wait_event("acked", acks.size() + 1, std::chrono::seconds(30))) {
                last.reset();
                break;
            }
        }
    } else if (!acknowledged) {
        last = peer.wait_event("text", static_cast<std::size_t>(frames), std::chrono::minutes(10));
    }
    auto all_in = std::chrono::steady_clock::now();
    double cpu_after = io_thread_cpu_seconds(io);
    if (!last) {
        std::fprintf(stderr, "the peer did not receive every frame\n");
        return 1;
    }
    auto connected = peer.events("connected");
    double drain_s = (*last)["t"].get<double>() - connected.back()["t"].get<double>();

    std::printf("%s%s, %d frames of %d channels\n",
                acknowledged ? fmt::format("acknowledged delivery (window {})", window).c_str()
                : spooled    ? "cloud spool"
                             : "cloud queue",
                front ? " behind nginx" : "", frames, channels);
    std::printf("  publish refusals                    %d\n", refused);
    std::printf("  RSS before / with full queue        %.2f / %.2f MiB  (+%.2f MiB)\n", rss_before, rss_full,
                rss_full - rss_before);
    std::printf("  server accepts -> all received      %.2f s (includes the driver's back-off wait)\n",
                std::chrono::duration<double>(all_in - released).count());
    std::printf("  connected -> last frame at server   %.2f s  (%.0f frames/s)\n", drain_s, frames / drain_s);
    std::printf("  sink thread CPU per frame           %.2f us\n", (cpu_after - cpu_before) * 1e6 / frames);

    on_io(io, [&]() -> asio::awaitable<bool> {
        co_await (*sink)->shutdown();
        co_return true;
    }());
    guard.reset();
    io.stop();
    runner.join();
    return 0;
}
