/*
 * Serves the board's text over HTTP from coroutines that share one strand. An accept loop takes
 * connections and starts a detached session for each, up to a fixed number; a session reads one
 * request, answers it and shuts the connection down. The shared state is counted by reference, so
 * sessions still running keep it alive after the Server is gone. The listen text is parsed
 * beforehand, and start() expects a host that has passed that check.
 */
#include "metrics/server.hpp"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace tarvane_embed::metrics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const log::Logger logger{"tarvane_embed::metrics"};

constexpr std::size_t max_connections = 8;
// Applied to the read and again to the write, so a slow client can hold its place for about twice
// this long.
constexpr auto request_limit = std::chrono::seconds(5);
constexpr std::size_t max_request_bytes = 8 * 1024;

}  // namespace

// Owned jointly by the Server, the accept loop, the sessions and the posted close; it goes when
// the last of them lets go.
struct Server::Impl {
    tcp::acceptor acceptor;
    std::shared_ptr<const Board> board;
    std::size_t open = 0;  // on the acceptor's strand
    std::optional<runtime::TaskHandle> task;

    Impl(asio::any_io_executor executor, std::shared_ptr<const Board> b) : acceptor(executor), board(std::move(b)) {}
};

namespace {

// Takes the shared pointer by value because the coroutine outlives the call that made it.
asio::awaitable<void> serve_one(std::shared_ptr<Server::Impl> impl, tcp::socket socket) {
    // The place is given back however the session ends (a failed render included).
    struct Place {
        Server::Impl& impl;
        ~Place() { --impl.open; }
    } place{*impl};
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(request_limit);
    beast::flat_buffer buffer(max_request_bytes);
    // With empty_body a request that carries a body fails the read, and so gets no response at
    // all.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(max_request_bytes);
    auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // A time-out, an oversized header or malformed input skips the answer and goes straight to the
    // shutdown.
    if (!read_ec) {
        const auto& request = parser.get();
        http::response<http::string_body> response;
        response.version(11);
        response.keep_alive(false);
        response.set(http::field::server, "tarvane-embed");
        // The method is checked before the path, so a bodiless POST to an unknown path gets 405
        // rather than 404.
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            response.result(http::status::method_not_allowed);
            response.set(http::field::allow, "GET, HEAD");
        } else if (request.target() != "/metrics") {
            // The target is compared whole: /metrics?x=1 ends up here as well.
            response.result(http::status::not_found);
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = "not found; the metrics are at /metrics\n";
        } else {
            response.result(http::status::ok);
            response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
            response.body() = impl->board->render();
        }
        // Sets Content-Length from the full body, so it has to run before a HEAD answer drops that
        // body; the other way round HEAD would announce a length of 0.
        response.prepare_payload();
        if (request.method() == http::verb::head) response.body().clear();
        stream.expires_after(request_limit);
        auto [write_ec, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        (void)write_ec;
        (void)written;
    }
    // The far end may have closed already, so an error here means nothing. The socket itself
    // closes with the stream.
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> impl) {
    for (;;) {
        auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        // Cancelling the accept or closing the acceptor ends the wait with this error, which is
        // how the loop stops.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors, say: the connection stays in the backlog, so wait before the
            // next try rather than spin.
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // The surplus connection is accepted and closed at once, without a response, instead of
        // waiting in the backlog. With eight open, the ninth is dropped.
        if (impl->open >= max_connections) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        // Counted before the session is spawned, so the next accept already sees the place taken;
        // Place in serve_one() gives it back.
        ++impl->open;
        // On the acceptor's strand as well: `open` has one owner.
        auto session = serve_one(impl, std::move(socket));
        // Detached: the loop goes straight back to accepting, and an exception from a session is
        // dropped without ending the loop.
        asio::co_spawn(co_await asio::this_coro::executor, std::move(session), asio::detached);
    }
}

}  // namespace

Result<ListenAddress> parse_listen(const std::string& text) {
    // Splits at the last colon, so "::1:80" gives the host "::1", which the IPv4 check below
    // rejects.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return err(fmt::format("\"{}\" is not host:port", text));
    ListenAddress out;
    out.host = text.substr(0, colon);
    auto port_text = std::string_view(text).substr(colon + 1);
    unsigned port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The end check rejects trailing text such as "80x". The range is checked while the number is
    // still an unsigned, since 65536 would become 0 in 16 bits.
    if (error != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
        return err(fmt::format("\"{}\" has no port number from 0 to 65535", text));
    }
    out.port = static_cast<std::uint16_t>(port);
    if (out.host == "localhost") out.host = "127.0.0.1";
    boost::system::error_code ec;
    // Called for its error only; start() parses the address again.
    asio::ip::make_address_v4(out.host, ec);
    if (ec) return err(fmt::format("\"{}\" is not an IPv4 address or localhost", out.host));
    return out;
}

Result<std::unique_ptr<Server>> Server::start(asio::any_io_executor io, const ListenAddress& listen,
                                              std::shared_ptr<const Board> board) {
    auto strand = asio::make_strand(io);
    auto impl = std::make_shared<Impl>(strand, std::move(board));
    boost::system::error_code ec;
    // From here each step runs only while ec is clear, so the error reported is that of the first
    // step that failed.
    tcp::endpoint endpoint(asio::ip::make_address_v4(listen.host, ec), listen.port);
    if (!ec) impl->acceptor.open(endpoint.protocol(), ec);
    // Has to precede bind() to have effect; it lets a restarted process take the port while old
    // connections linger in TIME_WAIT.
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(16, ec);
    if (ec) return err(fmt::format("metrics endpoint on {}:{}", listen.host, listen.port), Error(ec.message()));
    impl->task = runtime::spawn(strand, accept_loop(impl));
    // Logs the port read back from the socket, which differs from the requested one when that was
    // 0.
    logger.info("metrics endpoint listening",
                {{"address", fmt::format("{}:{}", listen.host, impl->acceptor.local_endpoint().port())}});
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const {
    boost::system::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    // Gives 0 when the socket has no local endpoint to report.
    return ec ? 0 : endpoint.port();
}

Server::~Server() {
    if (impl_->task) impl_->task->cancel();
    // The acceptor belongs to its strand, so the close is posted there rather than done on this
    // thread. The lambda holds its own reference, as impl_ is gone by the time it runs. Sessions
    // under way are left to finish.
    asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
    });
}

}  // namespace tarvane_embed::metrics
