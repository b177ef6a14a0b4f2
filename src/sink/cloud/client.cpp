#include "sink/cloud/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/prng.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "runtime/clock.hpp"
#include "runtime/clock_steps.hpp"
#include "sink/cloud/renew/schedule.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"
#include "sink/cloud/head_filter.hpp"
#include "sink/cloud/renew/renew.hpp"
#include "sink/cloud/tls.hpp"

namespace tarvane_embed::sink::cloud {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const log::Logger logger{"tarvane_embed::sink::cloud::client"};

constexpr auto shutdown_wait = 2s;
// Server messages larger than this are read errors; the server only ever sends short commands.
constexpr std::size_t max_server_message = 1024 * 1024;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// The handshake's answer is read through HandshakeHeadFilter, which accepts heads of up to 16 KiB.
using WebSocket = websocket::stream<HandshakeHeadFilter<TlsStream>>;

TlsStream& tls_layer(WebSocket& ws) { return ws.next_layer().next_layer(); }

// One live connection: the TLS context it was made with and the stream. The driver writes, the
// reader task reads; both run on the driver's strand.
//
// A frame's write ends within the write limit whatever else the stream is doing: the limit is a
// timer of the connection's own that closes the socket when it fires during that write. (The
// transport's own time-out is not armed for a direction that already has an operation pending,
// such as a pong the reader is writing, so it cannot be relied on here.)
//
// Nothing is written after the server's close frame (`writable`): the WebSocket layer refuses a
// write once its close reply is out, and a frame written into a closing connection is lost; frames
// not yet taken stay queued (or spooled) for the next connection, while the reader ends the close
// handshake.
//
// How the connection ends is one value, `ending`, set by the first cause and only read after.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(asio::any_io_executor executor, asio::ssl::context context)
        : tls(std::move(context)), ws(executor, tls), write_limit(executor) {}
    asio::ssl::context tls;
    WebSocket ws;
    asio::steady_timer write_limit;
    std::uint64_t writes = 0;  // frame writes started; the limit acts only on the one it was set for
    bool writing = false;
    // A close frame came from the server: however the teardown ends, the server closed.
    bool close_received = false;
    // The server took the acknowledged protocol: frames carry ids and are kept until acknowledged.
    bool acknowledged = false;
    std::chrono::steady_clock::time_point connected_at = std::chrono::steady_clock::now();

    struct Ending {
        EndKind kind;
        boost::system::error_code error;
        std::optional<std::uint16_t> close_code;
    };
    std::optional<Ending> ending;

    // Sets how the connection ended, unless that is decided already; true when this call did.
    bool end(EndKind kind, boost::system::error_code error = {}, std::optional<std::uint16_t> close_code = {}) {
        if (ending) return false;
        ending = Ending{kind, error, close_code};
        return true;
    }
    // Whether the end is ours (a close or a drop): the reader's failure that follows is not news.
    bool ended_by_agent() const {
        return ending && (ending->kind == EndKind::closed_by_agent || ending->kind == EndKind::dropped_by_agent);
    }

    // Whether a frame may still be written: the reader is on and no close frame has come.
    bool writable(const runtime::TaskHandle& reader) const { return !reader.finished() && !close_received && !ending; }

    // Acknowledged delivery: the spool the frames come from, the ids sent and not yet
    // acknowledged, oldest first, and their count where the spool's wait can read it.
    std::shared_ptr<Spool> spool;
    struct Sent {
        std::int64_t id;
        std::chrono::steady_clock::time_point at;
    };
    std::deque<Sent> in_flight;
    std::shared_ptr<std::atomic<std::uint64_t>> in_flight_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::int64_t last_sent = 0;
    std::int64_t last_acked = 0;
    // Fired by the reader at every acknowledgement (a cancelled wait), so that a driver whose
    // window is full looks again.
    std::optional<asio::steady_timer> acked;
};

// Boost 1.81's "secure" generator, which makes the opening handshake's Sec-WebSocket-Key, feeds
// ctr / 16 as the ChaCha block counter while ctr grows by one per block: every 16-word block comes
// out 16 times in a row, so every 4th key drawn on a thread repeats an earlier one. Drawing one
// whole such run (256 words) before each handshake gives every key a block of its own. The
// generator is per thread and the key is drawn synchronously when the handshake starts, so this
// must run on the same thread right before it. (Frame masks come from the other generator, which
// has no such period: see secure_prng(false) below.)
void skip_repeated_key_block() {
    auto generate = websocket::detail::make_prng(true);
    for (int i = 0; i < 256; ++i) (void)generate();
}

// TCP keepalive and a user time-out, so that a path that dies without a word (no FIN, no RST) ends
// the connection within about `limit` instead of the kernel's quarter of an hour of retries.
void watch_for_dead_path(tcp::socket& socket, std::chrono::milliseconds limit) {
    int fd = socket.native_handle();
    int on = 1;
    int idle = static_cast<int>(std::max<std::int64_t>(1, limit.count() / 4000));
    int interval = idle;
    int probes = 3;
    auto user_timeout = static_cast<unsigned>(limit.count());
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

bool valid_host(std::string_view host) {
    if (host.empty()) return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    });
}

// Awaited before a failed operation is reported: an operation cut short because the driver was
// cancelled fails too (with operation_aborted, which alone does not tell: the WebSocket layer also
// reports it for a later operation on a stream that has already failed). Asio checks for
// cancellation at every co_await, this one included, so a cancelled driver ends here instead of
// reporting a failure; otherwise this returns at once.
asio::awaitable<void> stop_if_cancelled() { co_return; }

std::string file_size_text(const std::optional<std::int32_t>& size) {
    return size ? std::to_string(*size) : std::string("none");
}

// Lines about frames the agent cannot use (unparseable, binary): at most `per_window` a minute on
// one connection. The rest are counted, and the count is said in one line when the minute is over
// or the connection ends, so that a misbehaving server cannot flood the journal.
class UnusableFrames {
public:
    static constexpr int per_window = 10;
    static constexpr auto window = std::chrono::minutes(1);

    ~UnusableFrames() { report_suppressed(); }

    bool may_log() {
        auto now = std::chrono::steady_clock::now();
        if (now - window_start_ >= window) {
            report_suppressed();
            window_start_ = now;
            logged_ = 0;
        }
        if (logged_ < per_window) {
            ++logged_;
            return true;
        }
        ++suppressed_;
        return false;
    }

private:
    void report_suppressed() {
        if (suppressed_ == 0) return;
        logger.warn("cloud ws: unusable server frames not logged",
                    {{"suppressed", suppressed_}, {"window_secs", std::chrono::seconds(window).count()}});
        suppressed_ = 0;
    }

    std::chrono::steady_clock::time_point window_start_ = std::chrono::steady_clock::now();
    int logged_ = 0;
    std::uint64_t suppressed_ = 0;
};

// Acknowledgements the agent cannot use (an id never sent, one going backwards, a malformed one):
// one WARN, then at most one a minute with the count of those not logged.
class UnusableAcks {
public:
    ~UnusableAcks() { report(); }
    bool may_log() {
        auto now = std::chrono::steady_clock::now();
        if (logged_ && now - last_ < std::chrono::minutes(1)) {
            ++suppressed_;
            return false;
        }
        report();
        logged_ = true;
        last_ = now;
        return true;
    }

private:
    void report() {
        if (suppressed_ == 0) return;
        logger.warn("cloud ws: unusable acknowledgements not logged", {{"suppressed", suppressed_}});
        suppressed_ = 0;
    }
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_{};
    std::uint64_t suppressed_ = 0;
};

// An acknowledgement: every frame up to its id is stored, and leaves the spool. One for an id never
// sent, or not beyond the last one, is ignored.
void take_ack(Connection& connection, const Result<std::optional<std::int64_t>>& ack, const std::string& text,
              UnusableAcks& unusable);

asio::awaitable<void> read_server(std::shared_ptr<Connection> connection) {
    beast::flat_buffer buffer;
    UnusableFrames unusable;
    UnusableAcks acks;
    for (;;) {
        buffer.clear();
        auto [ec, size] = co_await connection->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // The agent's own close frame: the read's end is expected.
            if (connection->ending && connection->ending->kind == EndKind::closed_by_agent) co_return;
            // A server that closes and drops the TCP link before the close handshake ends shows
            // up as a transport error here; it still closed. A close frame is said, and its code
            // kept, even when a failed write decided the end first.
            if (ec == websocket::error::closed || connection->close_received) {
                const auto code = static_cast<std::uint16_t>(connection->ws.reason().code);
                if (!connection->end(EndKind::server_closed, ec, code) && !connection->ending->close_code) {
                    connection->ending->close_code = code;
                }
                logger.info("cloud ws: server closed connection");
                co_return;
            }
            // Decided already (dropped by the agent, a write failed or timed out): the read's
            // failure follows from that.
            if (connection->ending) co_return;
            if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                connection->end(EndKind::end_of_stream, ec);
            } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
                connection->end(EndKind::dropped_by_agent, ec);  // the socket closed under the read
            } else {
                connection->end(ec == asio::error::connection_reset ? EndKind::reset
                                : ec == beast::error::timeout       ? EndKind::timed_out
                                                                    : EndKind::read_failed,
                                ec);
                logger.warn("cloud ws read error", {{"error", ec.message()}});
            }
            co_return;
        }
        if (!connection->ws.got_text()) {
            if (unusable.may_log()) logger.warn("cloud ws: unexpected binary frame, ignoring");
            continue;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        if (connection->acknowledged) {
            auto ack = protocol::parse_ack(text);
            if (!ack || *ack) {
                take_ack(*connection, ack, text, acks);
                continue;
            }
        }
        auto frame = protocol::parse_server_frame(text);
        if (!frame) {
            if (unusable.may_log()) {
                logger.warn("cloud ws: unparseable server frame", {{"error", frame.error().message()}, {"frame", text}});
            }
            continue;
        }
        const auto& ota = std::get<protocol::OtaCommand>(*frame);
        logger.info("ota command received (install not yet implemented)",
                    {{"update_id", ota.update_id.to_string()},
                     {"firmware_version_id", ota.firmware_version_id.to_string()},
                     {"version", ota.version},
                     {"file_url", ota.file_url},
                     {"file_hash", ota.file_hash},
                     {"file_size", file_size_text(ota.file_size)}});
    }
}

// What a server that declined the upgrade answered: its status and, when it gave one, the first
// line of its reason (an HTML page's title, else the body's first line).
struct Refusal {
    unsigned status = 0;
    std::string reason;
};

std::string first_line_of_reason(const websocket::response_type& response) {
    std::string_view body = response.body();
    auto title = body.find("<title>");
    if (title != std::string_view::npos) {
        auto end = body.find("</title>", title);
        body = body.substr(title + 7, end == std::string_view::npos ? std::string_view::npos : end - title - 7);
    }
    while (!body.empty() && (body.front() == ' ' || body.front() == '\r' || body.front() == '\n' || body.front() == '\t')) {
        body.remove_prefix(1);
    }
    body = body.substr(0, std::min(body.find_first_of("\r\n"), std::size_t{200}));
    while (!body.empty() && (body.back() == ' ' || body.back() == '\t')) body.remove_suffix(1);
    if (!body.empty()) return std::string(body);
    return std::string(response.reason());
}

// Resolve, TCP, TLS (SNI and host name check) and the opening handshake, within one deadline.
// A declined upgrade leaves the server's answer in `refusal`.
// With `offer_ack`, the upgrade offers the acknowledged protocol, and the connection says whether
// the server took it.
asio::awaitable<Result<std::shared_ptr<Connection>>> connect(const Endpoint& endpoint, const TlsConfig& tls,
                                                             const DriverOptions& options,
                                                             std::optional<Refusal>& refusal, bool offer_ack) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + options.connect_limit;

    SSL_CTX_up_ref(tls.native());
    auto connection = std::make_shared<Connection>(executor, asio::ssl::context(tls.native()));
    auto& ws = connection->ws;
    auto& tcp_layer = beast::get_lowest_layer(ws);

    auto results = co_await resolve(options.names, endpoint.host, endpoint.port, options.connect_limit);
    if (!results) {
        co_await stop_if_cancelled();
        co_return std::unexpected(std::move(results.error()));
    }

    tcp_layer.expires_at(deadline);
    auto [connect_ec, peer] = co_await tcp_layer.async_connect(*results, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) {
        co_await stop_if_cancelled();
        co_return err(connect_ec.message());
    }
    watch_for_dead_path(tcp_layer.socket(), options.dead_path_limit);

    // The server certificate must name the host dialled: an address is checked against the
    // certificate's IP entries, a name against its DNS entries (and is sent as SNI).
    if (auto named = set_server_name(tls_layer(ws).native_handle(), endpoint.host); !named) {
        co_return std::unexpected(std::move(named.error()));
    }
    auto [tls_ec] = co_await tls_layer(ws).async_handshake(asio::ssl::stream_base::client,
                                                             asio::as_tuple(asio::use_awaitable));
    if (tls_ec) {
        co_await stop_if_cancelled();
        co_return err(tls_ec.message());
    }

    tcp_layer.expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::max<std::chrono::steady_clock::duration>(
        deadline - std::chrono::steady_clock::now(), 1ms);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(max_server_message);
    ws.secure_prng(false);
    ws.control_callback([raw = connection.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) raw->close_received = true;
    });
    if (offer_ack) {
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::sec_websocket_protocol, protocol::ack_subprotocol);
        }));
    }
    std::string host = fmt::format("{}:{}", endpoint.host, endpoint.port);
    skip_repeated_key_block();
    websocket::response_type response;
    auto [ws_ec] = co_await ws.async_handshake(response, host, endpoint.path, asio::as_tuple(asio::use_awaitable));
    if (ws_ec) {
        co_await stop_if_cancelled();
        // Only a status the wire carried is a refusal: a head that was cut short or too long
        // leaves the response at the parser's preset, which no server said.
        auto status = ws.next_layer().wire_status();
        if (status && *status != 101) {
            refusal = Refusal{*status, response.result_int() == *status ? first_line_of_reason(response) : std::string()};
        }
        co_return err(ws_ec.message());
    }
    ws.text(true);
    if (offer_ack) {
        auto selected = response[beast::http::field::sec_websocket_protocol];
        // A server may select only what was offered.
        if (!selected.empty() && selected != protocol::ack_subprotocol) {
            co_return err(fmt::format("the server selected a subprotocol that was not offered: {}", std::string(selected)));
        }
        connection->acknowledged = !selected.empty();
    }
    co_return connection;
}

// Every connection the driver served ends here, and its end is said here, once.
void tear_down(Connection& connection, runtime::TaskHandle& reader, CloudSink::Spill& spill) {
    connection.end(EndKind::dropped_by_agent);
    reader.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(connection.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(connection.ws).close();
    const auto& ending = *connection.ending;
    ++spill.endings[static_cast<std::size_t>(ending.kind)];
    auto lasted = std::chrono::duration<double>(std::chrono::steady_clock::now() - connection.connected_at).count();
    std::string how(describe(ending.kind));
    if (ending.close_code) {
        logger.info("cloud ws connection ended",
                    {{"how", how}, {"close_code", *ending.close_code}, {"connected_secs", fmt::format("{:.1f}", lasted)}});
    } else {
        logger.info("cloud ws connection ended", {{"how", how}, {"connected_secs", fmt::format("{:.1f}", lasted)}});
    }
}

void take_ack(Connection& connection, const Result<std::optional<std::int64_t>>& ack, const std::string& text,
              UnusableAcks& unusable) {
    if (!ack) {
        if (unusable.may_log()) {
            logger.warn("cloud ws: unusable acknowledgement ignored", {{"error", ack.error().message()}, {"frame", text}});
        }
        return;
    }
    const std::int64_t id = **ack;
    auto named = std::lower_bound(connection.in_flight.begin(), connection.in_flight.end(), id,
                                  [](const Connection::Sent& sent, std::int64_t value) { return sent.id < value; });
    if (id <= connection.last_acked || named == connection.in_flight.end() || named->id != id) {
        if (unusable.may_log()) {
            logger.warn("cloud ws: acknowledgement for no frame in flight ignored",
                        {{"id", id}, {"last_acked", connection.last_acked}, {"last_sent", connection.last_sent}});
        }
        return;
    }
    connection.last_acked = id;
    // Stored: out of the spool (the next commit deletes them, or never writes them).
    while (!connection.in_flight.empty() && connection.in_flight.front().id <= id) {
        connection.spool->consumed(Spool::Record{{}, connection.in_flight.front().id});
        connection.in_flight.pop_front();
    }
    *connection.in_flight_count = connection.in_flight.size();
    if (connection.acked) connection.acked->cancel();
}

// The renewal check, with the TLS configuration rebuilt from the files a renewal has replaced.
// True when a renewal replaced the identity.
asio::awaitable<Result<bool>> maybe_renew_cert(renew::CertRenewer& renewer, std::shared_ptr<const TlsConfig>& tls,
                                               const config::CloudConfig& cloud) {
    auto check = renewer.maybe_renew(*tls);
    if (!co_await std::move(check)) co_return false;
    auto rebuilt = build_tls_config(cloud);
    if (!rebuilt) co_return err("reload TLS config after cert renewal", std::move(rebuilt.error()));
    tls = std::move(*rebuilt);
    co_return true;
}

// The identity's expiry, for the metrics endpoint.
void note_cert_expiry(ConnectionStatus& status, const config::CloudConfig& cloud) {
    auto expiry = renew::cert_not_after(cloud.client_cert);
    if (!expiry) return;
    status.cert_not_after = std::chrono::duration_cast<std::chrono::seconds>(expiry->time_since_epoch()).count();
}

// Timers are armed at most this far ahead; the delay is asked for again when one fires.
constexpr auto longest_renewal_wait = std::chrono::hours(24);
// And at least this far: whatever the schedule says, checks on a live connection never follow one
// another so closely that frames wait for them.
constexpr auto shortest_renewal_wait = std::chrono::seconds(1);

std::chrono::steady_clock::time_point next_renewal_check(const renew::CertRenewer& renewer) {
    auto delay = std::clamp<std::chrono::microseconds>(renewer.next_check_delay(), shortest_renewal_wait,
                                                       longest_renewal_wait);
    return std::chrono::steady_clock::now() + delay;
}

// Why a connection's service ended.
enum class Ended { queue_closed, send_failed, connection_ended };

// The driver: renew, connect, serve, back off, until the queue closes (or the task is cancelled,
// which ends whichever wait it is in by an exception).
class Driver {
public:
    Driver(config::CloudConfig cloud, const Uuid& device_id, Endpoint endpoint, FrameQueue::Receiver frames,
           DriverOptions options, std::shared_ptr<const TlsConfig> tls, std::shared_ptr<CloudSink::Spill> spill)
        : spill_(std::move(spill)),
          cloud_(std::move(cloud)),
          endpoint_(std::move(endpoint)),
          frames_(std::move(frames)),
          options_(options),
          tls_(std::move(tls)),
          renewer_(cloud_, device_id),
          backoff_(options.initial_backoff) {
        renew::RenewLimits limits;
        limits.names = options.names;
        limits.files_pool = options.blocking_pool;
        renewer_.set_limits(std::move(limits));
#ifdef TARVANE_TEST_SEAMS
        // Test builds only: the process stops itself at the named step of credential replacement,
        // so that a test can kill it exactly there.
        if (const char* pause_at = std::getenv("TARVANE_TEST_PAUSE_AT_RENEWAL_STEP"); pause_at != nullptr && *pause_at) {
            renewer_.set_persist_step([at = std::string(pause_at)](std::string_view step) {
                if (step != at) return;
                logger.warn("test seam: stopped at renewal step", {{"step", std::string(step)}});
                std::raise(SIGSTOP);
            });
        }
#endif
    }

    asio::awaitable<void> run() {
        for (;;) {
            auto renewal = renew();
            co_await std::move(renewal);
            std::optional<Refusal> refusal;
            auto attempt = connect(endpoint_, *tls_, options_, refusal, cloud_.acknowledged);
            auto connected = co_await std::move(attempt);
            if (connected) {
                // Served from here on: a stop now closes the connection in order.
                spill_->serving = true;
                spill_->policy.link_up();
                spill_->status.connected = true;
                ++spill_->status.connects;
                (*connected)->connected_at = std::chrono::steady_clock::now();
                logger.info("cloud ws connected", {{"uri", endpoint_.url}});
                if (cloud_.acknowledged && !(*connected)->acknowledged) {
                    logger.warn("cloud delivery is not acknowledged on this connection: the server did not take the "
                                "acknowledged protocol",
                                {{"subprotocol", protocol::ack_subprotocol}});
                }
                backoff_ = options_.initial_backoff;
                // A set of the clock while connected is no reason to skip the next back-off.
                if (clock_steps_) clock_steps_->forget();
                Ended ended = Ended::connection_ended;
                if ((*connected)->acknowledged) {
                    auto service = serve_acknowledged(*connected);
                    ended = co_await std::move(service);
                } else {
                    auto service = serve(*connected);
                    ended = co_await std::move(service);
                }
                spill_->serving = false;
                spill_->policy.link_lost();
                spill_->status.connected = false;
                if (ended == Ended::queue_closed) co_return;
            } else {
                spill_->policy.link_lost();
                ++spill_->status.connect_failures;
                if (refusal && refusal->reason.empty()) {
                    logger.warn("cloud ws connect failed; retrying", {{"error", connected.error()},
                                                                     {"status", refusal->status},
                                                                     {"backoff_secs", backoff_.count()}});
                } else if (refusal) {
                    logger.warn("cloud ws connect failed; retrying",
                                {{"error", connected.error()},
                                 {"status", refusal->status},
                                 {"reason", refusal->reason},
                                 {"backoff_secs", backoff_.count()}});
                } else if (!runtime::wall_clock_set()) {
                    // A clock at 1970 makes every certificate "not yet valid": say which end is wrong.
                    logger.warn("cloud ws connect failed; retrying",
                                {{"error", connected.error()},
                                 {"clock", "not set: certificates are not yet valid by the local clock, which is not "
                                           "synchronised"},
                                 {"backoff_secs", backoff_.count()}});
                } else {
                    logger.warn("cloud ws connect failed; retrying",
                                {{"error", connected.error()}, {"backoff_secs", backoff_.count()}});
                }
            }
            if (frames_.finished()) {
                logger.info("cloud ws driver: channel closed, exiting");
                co_return;
            }
            auto wait = back_off();
            co_await std::move(wait);
        }
    }

private:
    // The renewal check; its failure never stops the driver.
    asio::awaitable<void> renew() {
        auto check = maybe_renew_cert(renewer_, tls_, cloud_);
        auto checked = co_await std::move(check);
        if (!checked) {
            ++spill_->status.renewal_failures;
            logger.warn("cloud ws: cert renewal check failed", {{"error", checked.error()}});
        } else if (*checked) {
            ++spill_->status.renewals;
            note_cert_expiry(spill_->status, cloud_);
        }
    }

    // One connection: frames go out as they come, until the queue closes, a send fails or the
    // connection ends under the reader. The renewal check runs on its timer in between frames;
    // the connection stays up, and a renewed identity is used from the next one on.
    asio::awaitable<Ended> serve(std::shared_ptr<Connection> connection) {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        auto reader = runtime::spawn(executor, read_server(connection));
        asio::steady_timer renewal_due(executor, next_renewal_check(renewer_));
        for (;;) {
            // Waiting takes nothing out of the queue, so no frame is lost to whichever side wins.
            spill_->policy.waiting();
            auto woke = co_await (frames_.ready() || reader.join() ||
                                  renewal_due.async_wait(asio::as_tuple(asio::use_awaitable)) || spooled());
            spill_->policy.away();
            if (woke.index() == 1) {
                tear_down(*connection, reader, *spill_);
                co_return Ended::connection_ended;
            }
            // A frame or the renewal timer: a due renewal check runs first, then what is queued goes.
            auto sending = send_queued(*connection, reader, renewal_due);
            auto ended = co_await std::move(sending);
            if (!ended) continue;
            tear_down(*connection, reader, *spill_);
            co_return *ended;
        }
    }

    // One connection of the acknowledged protocol. Every frame is in the spool: it goes from
    // there with its id while fewer than the window wait for their acknowledgement, and leaves the
    // spool when the reader takes an acknowledgement that covers it. What is in flight when the
    // connection ends stays in the spool and goes first on the next one, oldest first.
    asio::awaitable<Ended> serve_acknowledged(std::shared_ptr<Connection> connection) {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        auto spool = spill_->spool;
        connection->spool = spool;
        connection->acked.emplace(executor, asio::steady_timer::time_point::max());
        auto reader = runtime::spawn(executor, read_server(connection));
        asio::steady_timer renewal_due(executor, next_renewal_check(renewer_));
        asio::steady_timer ack_due(executor);
        const std::size_t window = std::max<std::size_t>(cloud_.ack_window, 1);
        Ended ended = Ended::connection_ended;
        for (;;) {
            if (renewal_due.expiry() <= std::chrono::steady_clock::now()) {
                auto renewal = renew();
                co_await std::move(renewal);
                renewal_due.expires_at(next_renewal_check(renewer_));
            }
            if (!connection->writable(reader)) {
                auto ending = reader.join_for(options_.close_limit);
                co_await std::move(ending);
                break;
            }
            const std::size_t room = window - std::min(window, connection->in_flight.size());
            if (frames_.finished()) {
                // The sink stops: what waits goes too (a window's worth), what is in flight has a
                // moment to be acknowledged, then the close. The rest stays for the next start.
                if (room > 0 && spool->unsent() > connection->in_flight.size()) {
                    auto sending = send_window(*connection, reader, room);
                    if (!co_await std::move(sending)) {
                        ended = Ended::send_failed;
                        break;
                    }
                }
                auto settling = settle_in_flight(*connection, reader);
                co_await std::move(settling);
                auto closing = close(*connection);
                co_await std::move(closing);
                ended = Ended::queue_closed;
                break;
            }
            if (room > 0 && spool->unsent() > connection->in_flight.size()) {
                auto sending = send_window(*connection, reader, room);
                if (!co_await std::move(sending)) {
                    ended = Ended::send_failed;
                    break;
                }
                continue;
            }
            // Waiting takes nothing out of the spool, so no frame is lost to whichever side wins.
            // A server that takes frames but acknowledges none within the write limit (it stopped
            // reading while the window still fitted in the socket buffers, say) ends the connection.
            ack_due.expires_at(connection->in_flight.empty() ? asio::steady_timer::time_point::max()
                                                             : connection->in_flight.front().at + options_.write_limit);
            spill_->policy.waiting();
            std::size_t woke = 0;
            if (room > 0) {
                std::shared_ptr<const std::atomic<std::uint64_t>> counted = connection->in_flight_count;
                auto more = spool->wait_unsent_beyond(counted);
                auto waited = co_await (frames_.ready() || reader.join() ||
                                        renewal_due.async_wait(asio::as_tuple(asio::use_awaitable)) || std::move(more) ||
                                        ack_due.async_wait(asio::as_tuple(asio::use_awaitable)));
                woke = waited.index();
            } else {
                auto waited = co_await (frames_.ready() || reader.join() ||
                                        renewal_due.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                        connection->acked->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                        ack_due.async_wait(asio::as_tuple(asio::use_awaitable)));
                woke = waited.index();
            }
            spill_->policy.away();
            if (woke == 1) break;
            if (woke == 4 && !connection->in_flight.empty() &&
                connection->in_flight.front().at + options_.write_limit <= std::chrono::steady_clock::now()) {
                connection->end(EndKind::timed_out, beast::error::timeout);
                logger.warn("cloud ws: frames not acknowledged in time; reconnecting",
                            {{"in_flight", connection->in_flight.size()},
                             {"limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(options_.write_limit).count()}});
                break;
            }
        }
        tear_down(*connection, reader, *spill_);
        co_return ended;
    }

    // Up to `room` frames from the spool, after those in flight, each with its id. False when the
    // connection failed (what was sent stays in flight, and in the spool, for the next one).
    asio::awaitable<bool> send_window(Connection& connection, const runtime::TaskHandle& reader, std::size_t room) {
        auto reading = read_spool(std::min<std::size_t>(room, 256), connection.last_sent);
        auto batch = co_await std::move(reading);
        for (const auto& record : batch) {
            if (!connection.writable(reader)) break;
            protocol::add_frame_id(text_, record.frame, record.id);
            // Sent or lost in the write, it is in flight: only an acknowledgement takes it out.
            connection.in_flight.push_back({record.id, std::chrono::steady_clock::now()});
            connection.last_sent = record.id;
            *connection.in_flight_count = connection.in_flight.size();
            if (!co_await send_text(connection)) co_return false;
        }
        co_return true;
    }

    // At the sink's stop: waits, within half the close limit, for what is in flight to be
    // acknowledged; what is not stays in the spool for the next start.
    asio::awaitable<void> settle_in_flight(Connection& connection, const runtime::TaskHandle& reader) {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer limit(executor, options_.close_limit / 2);
        while (!connection.in_flight.empty() && connection.writable(reader) &&
               limit.expiry() > std::chrono::steady_clock::now()) {
            auto waited = co_await (connection.acked->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                    limit.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (waited.index() == 1) break;
        }
    }

    // Sends what is queued. While a backlog drains, each frame costs a take and a send: the reader's
    // end and the renewal timer are looked at between frames rather than raced.
    asio::awaitable<std::optional<Ended>> send_queued(Connection& connection, runtime::TaskHandle& reader,
                                                      asio::steady_timer& renewal_due) {
        for (;;) {
            if (renewal_due.expiry() <= std::chrono::steady_clock::now()) {
                auto renewal = renew();
                co_await std::move(renewal);
                renewal_due.expires_at(next_renewal_check(renewer_));
            }
            // The connection is ending under the reader (perhaps while a renewal ran): wait for its
            // end (the close handshake included), then reconnect; what is queued stays queued.
            if (!connection.writable(reader)) {
                auto ending = reader.join_for(options_.close_limit);
                co_await std::move(ending);
                co_return Ended::connection_ended;
            }
            auto frame = frames_.try_receive();
            if (!frame && spill_->spool && spill_->spool->unsent() > 0) {
                // The queue holds only frames older than the spool's: the spool goes once it is empty.
                auto replay = send_spooled(connection, reader);
                if (!co_await std::move(replay)) co_return Ended::send_failed;
                continue;
            }
            if (!frame) {
                if (!frames_.finished()) co_return std::nullopt;
                auto closing = close(connection);
                co_await std::move(closing);
                co_return Ended::queue_closed;
            }
            auto sending = send(connection, *frame);
            if (!co_await std::move(sending)) co_return Ended::send_failed;
        }
    }

    // Completes when the spool has something to send (never without a spool).
    asio::awaitable<void> spooled() {
        if (!spill_->spool) {
            asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await never.async_wait(asio::use_awaitable);
            co_return;
        }
        co_await spill_->spool->wait_unsent();
    }

    // Up to `max_frames` of the spool's next frames, read on the pool: after what was consumed, or
    // after `in_flight_upto`. Empty after a pause when frames are counted but none could be read (a
    // failing file, ids not yet reserved, a damaged row waiting for acknowledgements): the caller
    // tries again later, never in a loop without a wait.
    asio::awaitable<std::vector<Spool::Record>> read_spool(std::size_t max_frames, std::optional<std::int64_t> in_flight_upto) {
        auto spool = spill_->spool;
        auto read = [spool, max_frames, in_flight_upto] {
            return in_flight_upto ? spool->peek(max_frames, *in_flight_upto) : spool->peek(max_frames);
        };
        auto reading = runtime::run_blocking(spill_->pool, std::move(read));
        auto batch = co_await std::move(reading);
        if (batch && !batch->empty()) co_return std::move(*batch);
        asio::steady_timer pause(co_await asio::this_coro::executor, spool->options().commit_interval);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return std::vector<Spool::Record>{};
    }

    // A batch of spooled frames, oldest first; each is taken off the spool once written (or lost
    // in a failed write, like a queued one: within one run none is sent twice). False when the
    // connection failed.
    asio::awaitable<bool> send_spooled(Connection& connection, const runtime::TaskHandle& reader) {
        auto spool = spill_->spool;
        auto reading = read_spool(256, std::nullopt);
        auto batch = co_await std::move(reading);
        bool alive = true;
        for (auto& record : batch) {
            if (!connection.writable(reader)) break;
            text_ = std::move(record.frame);
            alive = co_await send_text(connection);
            spool->consumed(record);
            if (!alive) break;
        }
        co_return alive;
    }

    // One frame as one text message. False when the connection failed (the frame is lost).
    asio::awaitable<bool> send(Connection& connection, const protocol::ClientFrame& frame) {
        auto serialised = protocol::serialize_into(text_, frame);
        if (!serialised) {
            logger.warn("cloud ws: frame serialise failed, dropping", {{"error", serialised.error()}});
            co_return true;
        }
        auto sending = send_text(connection);
        co_return co_await std::move(sending);
    }

    // `text_` as one text message. False when the connection failed.
    asio::awaitable<bool> send_text(Connection& connection) {
        // A write the server does not take within the limit (a stalled reader, a zero window, a
        // pong of ours stuck before it) closes the socket and takes the ordinary send-failure path.
        const std::uint64_t write = ++connection.writes;
        connection.writing = true;
        connection.write_limit.expires_after(options_.write_limit);
        connection.write_limit.async_wait([weak = connection.weak_from_this(), write](boost::system::error_code ec) {
            auto live = weak.lock();
            if (ec || !live || !live->writing || live->writes != write) return;
            live->end(EndKind::timed_out, beast::error::timeout);
            beast::get_lowest_layer(live->ws).close();
        });
        auto [ec, sent] = co_await connection.ws.async_write(asio::buffer(text_), asio::as_tuple(asio::use_awaitable));
        connection.writing = false;
        connection.write_limit.cancel();
        if (ec) {
            co_await stop_if_cancelled();
            connection.end(ec == asio::error::connection_reset ? EndKind::reset : EndKind::write_failed, ec);
            const auto& ending = *connection.ending;
            logger.warn("cloud ws send failed; reconnecting",
                        {{"error", ending.kind == EndKind::timed_out ? ending.error.message() : ec.message()}});
            co_return false;
        }
        co_return true;
    }

    // The close frame at the queue's end. The server has `close_limit` to answer; the reader's
    // end is ours, not news.
    asio::awaitable<void> close(Connection& connection) {
        using namespace asio::experimental::awaitable_operators;
        logger.info("cloud ws: channel closed; sending close frame");
        connection.end(EndKind::closed_by_agent);
        asio::steady_timer limit(co_await asio::this_coro::executor, options_.close_limit);
        // A sink that stops says so (1001); a queue released without a stop closes without a code.
        websocket::close_reason reason{};
        if (spill_->stopping) reason = websocket::close_reason(websocket::close_code::going_away);
        auto closed = co_await (connection.ws.async_close(reason, asio::as_tuple(asio::use_awaitable)) ||
                                limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (closed.index() == 1) {
            logger.debug("cloud ws: no answer to the close frame in time",
                         {{"limit_ms",
                           std::chrono::duration_cast<std::chrono::milliseconds>(options_.close_limit).count()}});
        }
    }

    // The wait before the next attempt. A set of the wall clock ends it at once: certificates
    // that were not yet valid, or had expired, by the old time may be good by the new one.
    asio::awaitable<void> back_off() {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        if (!clock_steps_) clock_steps_.emplace(executor);
        asio::steady_timer wait(executor, backoff_);
        auto stepped = clock_steps_->next();
        auto woke = co_await (wait.async_wait(asio::as_tuple(asio::use_awaitable)) || std::move(stepped));
        if (woke.index() == 1) {
            logger.info("the system clock was set; connecting again now", {{"backoff_secs", backoff_.count()}});
            backoff_ = options_.initial_backoff;
            co_return;
        }
        backoff_ = std::min<std::chrono::seconds>(backoff_ * 2, options_.backoff_cap);
    }

    std::shared_ptr<CloudSink::Spill> spill_;
    config::CloudConfig cloud_;
    Endpoint endpoint_;
    FrameQueue::Receiver frames_;
    DriverOptions options_;
    std::shared_ptr<const TlsConfig> tls_;
    renew::CertRenewer renewer_;
    std::chrono::seconds backoff_;
    std::optional<runtime::ClockSteps> clock_steps_;  // made on the driver's executor at its first back-off
    std::string text_;  // each frame's JSON, in one buffer reused from frame to frame
};

asio::awaitable<void> run_driver(config::CloudConfig cloud, Uuid device_id, Endpoint endpoint,
                                 FrameQueue::Receiver frames, DriverOptions options,
                                 std::shared_ptr<CloudSink::Spill> spill) {
    auto built = build_tls_config(cloud);
    if (!built) {
        logger.warn("cloud ws: TLS config failed; aborting driver", {{"error", built.error()}});
        co_return;
    }
    note_cert_expiry(spill->status, cloud);
    Driver driver(std::move(cloud), device_id, std::move(endpoint), std::move(frames), options, std::move(*built),
                  std::move(spill));
    std::exception_ptr failure;
    try {
        auto running = driver.run();
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // Cancelled by the sink's shutdown, the driver ends at the wait it was in, by an exception (a
    // race of waits reports all its sides' at once). Anything else is a failure of the task.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) std::rethrow_exception(failure);
}

Spool::Options spool_options(const config::CloudConfig& cloud) {
    Spool::Options options;
    options.dir = cloud.spool_dir.value_or("");
    options.max_bytes = cloud.spool_max_mib << 20;
    // Acknowledged frames carry the spool's ids on the wire: they must never come again.
    options.lasting_ids = cloud.acknowledged;
    return options;
}

// The spool's commits: whatever came in or went out is on disk within the commit interval, and
// sooner when enough waits to fill a batch. One commit at a time, on the pool.
asio::awaitable<void> keep_committing(std::shared_ptr<Spool> spool, asio::any_io_executor pool) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    const auto interval = spool->options().commit_interval;
    auto last = std::chrono::steady_clock::now() - interval;
    for (;;) {
        auto dirty = spool->wait_dirty();
        co_await std::move(dirty);
        if (!spool->commit_urgent()) {
            asio::steady_timer due(executor, last + interval);
            co_await due.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        last = std::chrono::steady_clock::now();
        auto commit = [spool] { return spool->commit(); };
        auto committing = runtime::run_blocking(pool, std::move(commit));
        auto committed = co_await std::move(committing);
        if (!committed || !*committed) {
            // A failing disk is tried again an interval later, not at once.
            asio::steady_timer pause(executor, interval);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
}

}  // namespace

std::string_view describe(EndKind kind) {
    switch (kind) {
        case EndKind::server_closed: return "server close frame";
        case EndKind::end_of_stream: return "end of stream";
        case EndKind::reset: return "reset";
        case EndKind::timed_out: return "time-out";
        case EndKind::read_failed: return "read error";
        case EndKind::write_failed: return "write failed";
        case EndKind::closed_by_agent: return "closed by the agent";
        case EndKind::dropped_by_agent: return "dropped by the agent";
    }
    return "dropped by the agent";
}

Result<Endpoint> parse_endpoint(const std::string& url) {
    constexpr std::string_view scheme = "wss://";
    if (!url.starts_with(scheme)) return err(fmt::format("invalid url: {}", url), Error("scheme is not wss"));
    std::string_view rest = std::string_view(url).substr(scheme.size());
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    auto colon = authority.find(':');
    if (colon == std::string_view::npos) return err(fmt::format("invalid url: {}", url), Error("missing port"));
    std::string host(authority.substr(0, colon));
    std::string_view port_text = authority.substr(colon + 1);
    if (!valid_host(host)) return err(fmt::format("invalid url: {}", url), Error("invalid host"));
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
        return err(fmt::format("invalid url: {}", url), Error("invalid port number"));
    }
    return Endpoint{host, static_cast<std::uint16_t>(port), path, url};
}

Result<std::unique_ptr<CloudSink>> CloudSink::create(const config::CloudConfig& cloud, const Uuid& device_id,
                                                     asio::any_io_executor io, DriverOptions options,
                                                     std::shared_ptr<Spool> spool) {
    // A renewal that a crash cut short is finished (or undone) before the files are read.
    auto recovered = renew::recover_interrupted_renewal(cloud);
    if (!recovered) {
        logger.warn("interrupted cert renewal could not be recovered", {{"error", recovered.error()}});
    } else if (*recovered == renew::Recovery::inconsistent) {
        return err("credential set inconsistent");
    }
    if (auto tls = build_tls_config(cloud); !tls) return err("build TLS client config", std::move(tls.error()));
    // The working set loads as a matching set: what earlier renewals left beside it can go.
    renew::remove_renewal_leftovers(cloud);
    auto endpoint = parse_endpoint(fmt::format("wss://{}:{}{}", cloud.host, cloud.port, telemetry_path));
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    auto spill = std::make_shared<Spill>(cloud.spool_dir && cloud.acknowledged);
    std::optional<runtime::TaskHandle> keeper;
    if (cloud.spool_dir) {
        if (!options.blocking_pool) return err("the cloud spool needs the blocking pool");
        if (!spool) {
            auto opened = Spool::open(spool_options(cloud));
            if (!opened) return std::unexpected(std::move(opened.error()));
            spool = std::move(*opened);
        }
        spill->spool = std::move(spool);
        spill->pool = options.blocking_pool;
        keeper = runtime::spawn(io, keep_committing(spill->spool, spill->pool));
    }
    auto [sender, receiver] = FrameQueue::create(std::max<std::size_t>(cloud.queue_capacity, 64));
    auto driver = runtime::spawn(io, run_driver(cloud, device_id, *endpoint, std::move(receiver), options, spill));
    logger.info("cloud ws sink configured",
                {{"host", cloud.host}, {"port", cloud.port}, {"device_id", device_id.to_string()}});
    return std::unique_ptr<CloudSink>(
        new CloudSink(std::move(sender), std::move(driver), std::move(keeper), std::move(spill)));
}

asio::awaitable<Result<std::shared_ptr<Spool>>> CloudSink::open_spool(const config::CloudConfig& cloud,
                                                                      asio::any_io_executor pool,
                                                                      std::chrono::steady_clock::duration limit) {
    auto open = [options = spool_options(cloud)] { return Spool::open(options); };
    auto opening = runtime::run_blocking(pool, std::move(open), limit);
    auto opened = co_await std::move(opening);
    if (!opened) {
        co_return err(fmt::format("open the cloud spool in {}", cloud.spool_dir.value_or("")), Error(opened.error().what));
    }
    co_return std::move(*opened);
}

asio::awaitable<Result<void>> CloudSink::publish(const Sample& sample) {
    protocol::ClientFrame frame{builder_.build(sample)};
    // A time from a clock that is not set (a board without a real-time clock, before the network
    // has set it) means nothing to the cloud: such frames wait here, and once the clock is set
    // their times are worked out again from when they were taken, and they go first.
    if (!sample.clock_set) {
        hold(std::move(frame), sample.taken);
        co_return Result<void>{};
    }
    if (!held_.empty()) {
        auto releasing = release_held();
        co_await std::move(releasing);
    }
    auto queueing = enqueue(std::move(frame));
    co_return co_await std::move(queueing);
}

void CloudSink::hold(protocol::ClientFrame frame, std::chrono::steady_clock::time_point taken) {
    if (held_.empty()) {
        logger.warn("the system clock is not set; cloud frames wait until it is",
                    {{"clock", protocol::format_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now()))}});
    }
    if (held_.size() >= frames_.capacity()) {
        if (held_dropped_++ == 0) {
            logger.warn("more cloud frames wait for the clock than the queue holds; dropping the oldest",
                        {{"capacity", frames_.capacity()}});
        }
        held_.pop_front();
    }
    held_.push_back({std::move(frame), taken});
}

asio::awaitable<void> CloudSink::release_held() {
    auto wall = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    auto steady = std::chrono::steady_clock::now();
    logger.info("the system clock is set; waiting cloud frames re-stamped",
                {{"frames", held_.size()}, {"dropped", held_dropped_}});
    while (!held_.empty()) {
        auto held = std::move(held_.front());
        held_.pop_front();
        if (auto* telemetry = std::get_if<protocol::Telemetry>(&held.frame)) {
            telemetry->ts = wall - std::chrono::duration_cast<std::chrono::nanoseconds>(steady - held.taken);
        }
        auto queueing = enqueue(std::move(held.frame));
        co_await std::move(queueing);
    }
    held_dropped_ = 0;
}

asio::awaitable<Result<void>> CloudSink::enqueue(protocol::ClientFrame frame) {
    if (spill_->spool && spill_->policy.to_spool(spill_->spool->engaged(), frames_.size(), frames_.capacity())) {
        auto serialised = protocol::serialize_into(text_, frame);
        if (serialised) {
            // Into the spool's memory half: the disk is the keeper's business, on the pool.
            spill_->spool->append(text_);
            co_return Result<void>{};
        }
        if (spill_->policy.acknowledged()) {
            // Acknowledged delivery sends only from the spool: nothing takes frames from the queue.
            logger.warn("cloud ws: frame serialise failed, dropping", {{"error", serialised.error()}});
            co_return Result<void>{};
        }
    }
    auto queued = frames_.try_send(std::move(frame));
    spill_->status.queued = frames_.size();
    if (!queued && logger.enabled(log::Level::debug)) {
        std::string_view reason = queued.error() == runtime::SendError::full ? "no available capacity" : "channel closed";
        logger.debug("cloud ws send queue full; dropping sample", {{"error", reason}});
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> CloudSink::shutdown() {
    logger.info("cloud ws shutdown: aborting driver task");
    if (!held_.empty()) {
        if (runtime::wall_clock_set()) {
            auto releasing = release_held();
            co_await std::move(releasing);
        } else {
            logger.warn("the system clock was never set; dropping the cloud frames that waited for it",
                        {{"frames", held_.size()}});
            held_.clear();
        }
    }
    if (!driver_) co_return Result<void>{};
    auto driver = std::move(*driver_);
    driver_.reset();
    // A connection that is up ends as a connection should: what is queued goes, then a close
    // frame, within the driver's wait. Anything else (connecting, backing off, a write the server
    // does not take) is cut short.
    spill_->stopping = true;
    bool ended = false;
    if (spill_->serving) {
        frames_.close();
        auto ending = driver.join_for(shutdown_wait);
        ended = (co_await std::move(ending)).kind != runtime::JoinResult::Kind::timed_out;
    }
    if (!ended) {
        driver.cancel();
        co_await driver.join_for(shutdown_wait);
    }
    auto keeping = keep_spool_for_next_start();
    co_await std::move(keeping);
    co_return Result<void>{};
}

// What waits to be written goes to disk and what went is deleted, for the next start.
asio::awaitable<void> CloudSink::keep_spool_for_next_start() {
    if (!spill_->spool) co_return;
    if (keeper_) {
        auto keeper = std::move(*keeper_);
        keeper_.reset();
        keeper.cancel();
        auto stopping = keeper.join_for(shutdown_wait);
        co_await std::move(stopping);
    }
    auto keep = [spool = spill_->spool] { return spool->commit(); };
    auto keeping = runtime::run_blocking(spill_->pool, std::move(keep), std::chrono::seconds(5));
    co_await std::move(keeping);
}

}  // namespace tarvane_embed::sink::cloud
