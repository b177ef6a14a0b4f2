#include "sink/cloud/head_filter.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarvane_embed::sink::cloud {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Socket = asio::local::stream_protocol::socket;

TEST(HandshakeHeadFilterTest, KeepsTheStatusLineAndTheFieldsTheHandshakeAndABodyNeed) {
    struct Case {
        const char* head;
        const char* expect;
    };
    const Case cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: abc=\r\nSet-Cookie: x=1\r\n\r\n",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: abc=\r\n\r\n"},
        // Names in any case; a dropped field's continuation lines go with it, a kept one's stay.
        {"HTTP/1.1 403 Forbidden\r\nCONTENT-LENGTH: 5\r\nX-Long: a\r\n b\r\n\tc\r\ncontent-type: text/plain;\r\n"
         " charset=utf-8\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\nCONTENT-LENGTH: 5\r\ncontent-type: text/plain;\r\n charset=utf-8\r\n\r\n"},
        // A field named like a kept one but longer is not kept.
        {"HTTP/1.1 101 OK\r\nUpgrade-Insecure: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 101 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HandshakeHeadFilter<Socket>::filtered(c.head), c.expect);
    }
}

std::string accept_for(const std::string& key) {
    std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// A server on the other end of a socket pair that answers the opening handshake with `padding`
// bytes of extra fields, writing its answer (and a text message right behind it, or a refusal's
// body) in pieces of random size.
struct Answer {
    std::size_t padding;
    bool refuse;
};

void serve(Socket& socket, Answer answer, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string request;
    boost::system::error_code ec;
    asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
    if (ec) return;
    auto at = request.find("Sec-WebSocket-Key: ");
    std::string key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
    std::string out = answer.refuse ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 16\r\n"
                                    : fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                                  "Connection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n",
                                                  accept_for(key));
    // Padding fields of random length, in a random place among the others.
    std::string padding;
    for (int n = 0; padding.size() < answer.padding; ++n) {
        std::string name = fmt::format("X-Pad-{}: ", n);
        std::size_t room = answer.padding - padding.size();
        std::size_t length = room <= name.size() + 2 ? 0 : std::min<std::size_t>(room - name.size() - 2, random() % 1500 + 1);
        padding += name + std::string(length, 'p') + "\r\n";
    }
    out.insert(out.find("\r\n") + 2, padding);
    out += "\r\n";
    out += answer.refuse ? std::string("refused, sorry.\n") : std::string("\x81\x05hello", 7);
    for (std::size_t sent = 0; sent < out.size();) {
        std::size_t piece = std::min<std::size_t>(out.size() - sent, random() % 3000 + 1);
        asio::write(socket, asio::buffer(out.data() + sent, piece), ec);
        if (ec) return;
        sent += piece;
    }
    // Wait for the client to go.
    char byte;
    while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
}

struct Outcome {
    boost::system::error_code handshake;
    websocket::response_type response;
    std::string message;
};

Outcome handshake_against(Answer answer, std::uint32_t seed) {
    asio::io_context io;
    websocket::stream<HandshakeHeadFilter<Socket>> ws(io);
    Socket server(io);
    asio::local::connect_pair(ws.next_layer().next_layer(), server);
    std::thread peer([&] { serve(server, answer, seed); });
    Outcome outcome;
    boost::beast::flat_buffer message;
    ws.async_handshake(outcome.response, "localhost", "/", [&](boost::system::error_code ec) {
        outcome.handshake = ec;
        if (ec) return ws.next_layer().next_layer().close();
        ws.async_read(message, [&](boost::system::error_code, std::size_t) {
            outcome.message = boost::beast::buffers_to_string(message.data());
            ws.next_layer().next_layer().close();
        });
    });
    io.run_for(std::chrono::seconds(10));
    ws.next_layer().next_layer().close();
    peer.join();
    return outcome;
}

// Heads of any length up to 16 KiB, arriving in pieces of any size: the handshake succeeds and the
// message right behind the head arrives whole; a refusal's status and body are read; a longer head
// is refused by the parser as before.
TEST(HandshakeHeadFilterTest, HeadsUpTo16KiBInRandomPiecesPassWithWhatFollowsThem) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        Answer answer{random() % 16000, seed % 5 == 0};
        auto outcome = handshake_against(answer, seed);
        if (answer.refuse) {
            EXPECT_EQ(outcome.handshake, websocket::error::upgrade_declined);
            EXPECT_EQ(outcome.response.result_int(), 403u);
            EXPECT_EQ(outcome.response.body(), "refused, sorry.\n");
        } else {
            ASSERT_FALSE(outcome.handshake) << outcome.handshake.message() << " padding " << answer.padding;
            EXPECT_EQ(outcome.response.result_int(), 101u);
            EXPECT_EQ(outcome.message, "hello");
        }
    }
    auto too_long = handshake_against({20000, false}, 7);
    EXPECT_EQ(too_long.handshake, boost::beast::http::error::header_limit);
}

// A transport that reports its end once, as a TLS stream cut by a bare FIN does: a read after
// that waits (here for an hour) instead of reporting it again.
class EndsOnce {
public:
    using executor_type = Socket::executor_type;
    explicit EndsOnce(asio::io_context& io) : socket_(io), never_(io) {}
    Socket& socket() { return socket_; }
    executor_type get_executor() noexcept { return socket_.get_executor(); }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                if (ended_) {
                    never_.expires_after(std::chrono::hours(1));
                    never_.async_wait([h = std::move(handler)](boost::system::error_code) mutable {
                        std::move(h)(asio::error::operation_aborted, 0);
                    });
                    return;
                }
                socket_.async_read_some(buffers, [this, h = std::move(handler)](boost::system::error_code ec,
                                                                                std::size_t got) mutable {
                    if (ec) ended_ = true;
                    std::move(h)(ec, got);
                });
            },
            token, buffers);
    }
    void close() {
        socket_.close();
        never_.cancel();
    }

private:
    Socket socket_;
    asio::steady_timer never_;
    bool ended_ = false;
};

void beast_close_socket(EndsOnce& stream) { stream.close(); }
[[maybe_unused]] void teardown(boost::beast::role_type, EndsOnce& stream, boost::system::error_code&) { stream.close(); }
template <class Handler>
void async_teardown(boost::beast::role_type, EndsOnce& stream, Handler&& handler) {
    stream.close();
    asio::post(stream.get_executor(), [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

// A transport that ends inside the head fails the handshake at once, with the transport's error,
// whether the end comes with the last bytes or after them.
TEST(HandshakeHeadFilterTest, AnEndInsideTheHeadFailsTheHandshakeAtOnce) {
    for (std::size_t head : {0u, 1000u, 9000u}) {
        SCOPED_TRACE(head);
        asio::io_context io;
        websocket::stream<HandshakeHeadFilter<EndsOnce>> ws(io);
        Socket server(io);
        asio::local::connect_pair(ws.next_layer().next_layer().socket(), server);
        std::thread peer([&] {
            std::string request;
            boost::system::error_code ec;
            asio::read_until(server, asio::dynamic_buffer(request), "\r\n\r\n", ec);
            std::string cut = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX-Pad: ";
            cut += std::string(head, 'p');
            asio::write(server, asio::buffer(cut), ec);
            server.shutdown(Socket::shutdown_send, ec);
        });
        websocket::response_type response;
        std::optional<boost::system::error_code> outcome;
        ws.async_handshake(response, "localhost", "/", [&](boost::system::error_code ec) {
            outcome = ec;
            ws.next_layer().next_layer().close();
        });
        io.run_for(std::chrono::seconds(10));
        ws.next_layer().next_layer().close();
        peer.join();
        ASSERT_TRUE(outcome) << "the handshake still waits after the transport ended";
        EXPECT_TRUE(*outcome) << "a cut head cannot be a handshake";
        // The status line came whole, so its code is what the wire said.
        EXPECT_EQ(ws.next_layer().wire_status(), std::optional<unsigned>(101));
    }
}

}  // namespace
}  // namespace tarvane_embed::sink::cloud
