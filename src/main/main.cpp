// Process entry: runtime, logger, configuration, signal task and exit status.
#include <malloc.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#ifdef TARVANE_STATIC_OPENSSL
#include <openssl/crypto.h>
#endif

#include "config/config.hpp"
#include "metrics/server.hpp"
#include "poll/run.hpp"
#include "runtime/cpus.hpp"
#include "runtime/log.hpp"
#include "runtime/watch.hpp"
#include "sink/ble/advertiser.hpp"
#include "sink/cloud/client.hpp"

namespace asio = boost::asio;
using namespace tarvane_embed;

namespace {

const log::Logger logger{"tarvane_embed"};

constexpr const char* version = "0.1.0";

constexpr std::size_t blocking_threads = 4;

void report(const Error& error) {
    log::flush();
    std::fputs(error_report(error).c_str(), stderr);
    std::fflush(stderr);
}

// Waits for SIGTERM or SIGINT and requests shutdown once. The listeners stay installed after
// that, so further signals during the shutdown do nothing.
asio::awaitable<void> signal_task(runtime::Watch<bool>::Sender shutdown) {
    auto executor = co_await asio::this_coro::executor;
    asio::signal_set signals(executor);
    boost::system::error_code ec;
    signals.add(SIGTERM, ec);
    if (ec) {
        std::fputs("failed to register SIGTERM handler\n", stderr);
        co_return;  // releasing the sender requests the shutdown
    }
    signals.add(SIGINT, ec);
    // A hang-up (a closed terminal, a service manager's reload) stops the agent as SIGTERM does,
    // and says so: left at its default it would end the process at once, with nothing drained.
    if (!ec) signals.add(SIGHUP, ec);
    int received = 0;
    if (!ec) {
        auto [wait_ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!wait_ec) received = signal;
    }
    if (received == SIGHUP) logger.info("received SIGHUP; stopping (there is no reload)");
    logger.info("received shutdown signal");
    shutdown.set(true);
    { auto released = std::move(shutdown); }
    for (;;) {
        auto [wait_ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
        if (wait_ec) co_return;
    }
}

poll::Environment make_environment(asio::any_io_executor io, asio::any_io_executor blocking_pool) {
    poll::Environment env;
    env.blocking_pool = blocking_pool;
    env.tasks = io;
    env.notifier = runtime::ServiceNotifier::from_environment();
    env.make_cloud_sink = [io, blocking_pool](const config::AppConfig& config)
        -> asio::awaitable<Result<std::unique_ptr<sink::Sink>>> {
        sink::cloud::DriverOptions options;
        options.names.pool = blocking_pool;
        options.blocking_pool = blocking_pool;
        // The spool's opening and checks read the disk: on the pool, within a limit, while the
        // start-up keep-alive runs.
        std::shared_ptr<sink::cloud::Spool> spool;
        if (config.cloud.spool_dir) {
            auto opening = sink::cloud::CloudSink::open_spool(config.cloud, blocking_pool, std::chrono::seconds(60));
            auto opened = co_await std::move(opening);
            if (!opened) co_return std::unexpected(std::move(opened.error()));
            spool = std::move(*opened);
        }
        auto built = sink::cloud::CloudSink::create(config.cloud, config.device.id, io, options, std::move(spool));
        if (!built) co_return std::unexpected(std::move(built.error()));
        co_return std::unique_ptr<sink::Sink>(std::move(*built));
    };
    env.make_ble_sink = [io, blocking_pool](const config::AppConfig& config)
        -> asio::awaitable<Result<std::unique_ptr<sink::Sink>>> {
        auto built = co_await sink::ble::BleSink::create(config, io, blocking_pool);
        if (!built) co_return std::unexpected(std::move(built.error()));
        co_return std::unique_ptr<sink::Sink>(std::move(*built));
    };
    return env;
}

asio::awaitable<int> agent_main(asio::any_io_executor io, asio::any_io_executor blocking_pool,
                                asio::any_io_executor poll_executor) {
    log::init();
    logger.info("tarvane-embed starting", {{"version", version}});
#ifdef TARVANE_STATIC_OPENSSL
    // This build carries its own OpenSSL: the system's security updates do not reach it.
    logger.info("OpenSSL linked into the binary", {{"openssl", OpenSSL_version(OPENSSL_VERSION)}});
#endif

    auto config = config::load_config();
    if (!config) {
        report(config.error());
        co_return 1;
    }
    logger.info("config loaded", {{"port", config->serial.port},
                                  {"baud", config->serial.baud_rate},
                                  {"slaves", config->slaves.size()},
                                  {"interval_ms", config->polling.interval_ms},
                                  {"cloud", config->cloud.host}});

    auto [shutdown_sender, shutdown_receiver] = runtime::Watch<bool>::create(false);
    // `io` is the shared loop itself, not the strand this coroutine runs on: each task below takes
    // a strand of its own there.
    asio::co_spawn(asio::make_strand(io), signal_task(std::move(shutdown_sender)), asio::detached);

    auto environment = make_environment(io, std::move(blocking_pool));
    // The metrics endpoint, when asked for: a listen address that does not parse is a
    // configuration error; one that cannot be bound (the port taken) leaves the agent without it.
    std::unique_ptr<metrics::Server> metrics_server;
    if (config->metrics.listen) {
        auto listen = metrics::parse_listen(*config->metrics.listen);
        if (!listen) {
            report(Error(fmt::format("invalid value for `metrics.listen`: {}", listen.error().message()))
                       .context("failed to parse config file"));
            co_return 1;
        }
        environment.metrics = std::make_shared<metrics::Board>();
        auto started = metrics::Server::start(io, *listen, environment.metrics);
        if (started) {
            metrics_server = std::move(*started);
        } else {
            logger.error("metrics endpoint not started; continuing without it", {{"error", started.error().full_text()}});
            environment.metrics.reset();
        }
    }
    auto outcome = co_await asio::co_spawn(
        poll_executor, poll::run(std::move(*config), std::move(shutdown_receiver), std::move(environment)),
        asio::use_awaitable);
    if (!outcome) {
        logger.error("poll loop exited with error", {{"error", outcome.error()}});
        report(outcome.error());
        co_return 1;
    }
    logger.info("tarvane-embed stopped cleanly");
    co_return 0;
}

// Everything the agent runs on: the shared event loop (one worker per core), the poll loop's own
// single-threaded loop, and the blocking pool. Every thread is started here, before any work, so
// that a process that cannot have them all fails at once instead of half-starting.
class Runtime {
public:
    // The shared loop is told to expect one thread although `workers` run it: work it posts to
    // itself (a strand handing on to the next step, a timer's completion) then stays on the thread
    // that posted it instead of waking an idle worker for every step, while work from outside
    // (the poll thread, the pool, the network) still reaches any idle one. Nearly all of the loop's
    // work is chains of short steps on strands, which only one thread could run at a time anyway.
    Runtime(unsigned workers, std::size_t blocking) : io_(1), poll_io_(1) {
        auto run = [](asio::io_context& context) {
            return [&context] {
                auto work = asio::make_work_guard(context);
                context.run();
            };
        };
        try {
            for (std::size_t i = 0; i < blocking; ++i) threads_.emplace_back(run(blocking_));
            threads_.emplace_back([poll = run(poll_io_)] {
                // The poll loop times the bus's silent intervals to the microsecond; the default
                // 50 us slack on its sleeps would stretch every one of them.
                ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
                poll();
            });
            for (unsigned i = 1; i < workers; ++i) threads_.emplace_back(run(io_));
            // Asio runs host-name lookups on a thread of its own, started at the first lookup; a
            // lookup now starts it here, where a failure is a failed start and not a crash later.
            asio::ip::tcp::resolver resolver(io_);
            resolver.async_resolve("127.0.0.1", "0",
                                   asio::ip::resolver_base::numeric_host | asio::ip::resolver_base::numeric_service,
                                   [](const boost::system::error_code&, const asio::ip::tcp::resolver::results_type&) {});
        } catch (...) {
            // Nothing runs yet, so the threads already started leave their loops at once.
            io_.stop();
            poll_io_.stop();
            blocking_.stop();
            for (auto& thread : threads_) thread.join();
            throw;
        }
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor poll_executor() { return poll_io_.get_executor(); }
    asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

private:
    asio::io_context io_;
    asio::io_context poll_io_;
    asio::io_context blocking_;
    std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
    // The service takes no arguments. Anything given is a mistake (a --help typed by hand would
    // otherwise start a second agent on the line): say how it is run, and start nothing.
    if (argc > 1) {
        if (argc == 2 && std::string_view(argv[1]) == "--version") {
            std::printf("tarvane-embed %s\n", version);
            return 0;
        }
        std::fputs("usage: tarvane-embed\n"
                   "  Runs the gateway agent. It takes no arguments: its settings are read from\n"
                   "  $XDG_CONFIG_HOME/tarvane-embed/config.toml (or ~/.config/tarvane-embed/config.toml).\n"
                   "usage: tarvane-embed --version\n"
                   "  Prints the version.\n",
                   stderr);
        return 2;
    }
    // Two heaps for all threads, and large blocks given back when freed. By default the C library
    // gives each thread that allocates an arena of its own, and each arena keeps the most it ever
    // held: with a dozen io threads taking turns at the same work, the footprint grew by
    // megabytes over a long start although the memory in use stayed flat. It also raises its
    // threshold for mapping a block separately to the largest block freed so far, after which a
    // renewal answer read up to its limit, or a spool batch, stays in the heap for good. Two
    // arenas keep as little as one, but a thread that holds the only one while it is preempted
    // stalls every other allocation (a quarter more CPU per sample on a loaded machine).
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    std::optional<Runtime> runtime;
    // One worker per CPU this process may use (its affinity and its cgroup's quota), not per CPU
    // of the machine.
    unsigned workers = runtime::usable_cpus();
    try {
        runtime.emplace(workers, blocking_threads);
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    // A peer that goes away must show up as a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    int status = 1;
    // Every coroutine on the shared loop runs on a strand: a race of awaitables hands cancellation
    // from one branch to the other, which is a data race when two threads run the branches.
    asio::co_spawn(asio::make_strand(runtime->io()),
                   agent_main(runtime->io().get_executor(), runtime->blocking_executor(), runtime->poll_executor()),
                   [&](std::exception_ptr failure, int code) {
                       if (failure) {
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               report(Error(e.what()));
                           }
                           code = 1;
                       }
                       status = code;
                       runtime->io().stop();
                   });
    runtime->io().run();

    // Tasks still running (a sink task that overran its limit, a blocked port open) end with
    // the process: nothing is joined or torn down beyond this point.
    log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
