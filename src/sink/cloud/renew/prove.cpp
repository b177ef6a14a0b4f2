/*
 * Makes one trial connection with the staged identity and reduces it to a verdict: refused or not,
 * plus a text for the log. The entry point at the end loads the TLS configuration, resolves the
 * host, then drives the attempt coroutine on a private I/O context until it finishes or time runs
 * out. Each network step that fails passes its error code through one classifier, so an alert
 * about the certificate counts as a refusal at whichever step it surfaces. Only a refusal or
 * credentials that do not load become an error for the caller.
 */
#include "sink/cloud/renew/prove.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "runtime/log.hpp"
#include "sink/cloud/client.hpp"
#include "sink/cloud/tls.hpp"

namespace tarvane_embed::sink::cloud::renew {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const log::Logger logger{"tarvane_embed::sink::cloud::renew"};

// Checked before each read, not after: a head of 16383 bytes still allows one more read of up to
// 4096.
constexpr std::size_t max_answer_head = 16 * 1024;

// What the attempt learnt: nothing about the certificate, or that the cloud refused it and why.
struct Finding {
    bool refused = false;
    std::string what;  // for the log: the answer, or why there was none
};

// TLS alerts a server sends about the client's certificate.
bool certificate_alert(const boost::system::error_code& ec) {
    // Reason codes mean something only in the SSL category; a socket error's number could
    // otherwise match one by chance.
    if (ec.category() != asio::error::get_ssl_category()) return false;
    switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
            return true;
        default:
            return false;
    }
}

// An alert about the certificate sets refused and drops the step name; any other error keeps it,
// as in "connect: ..." with refused false.
Finding failed(const char* step, const boost::system::error_code& ec) {
    if (certificate_alert(ec)) return {true, fmt::format("TLS alert: {}", ec.message())};
    return {false, fmt::format("{}: {}", step, ec.message())};
}

// Base64 of 16 random bytes: five full groups of three and one of a single byte give 24
// characters, the last two being "=".
std::string websocket_key() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return "dGFydmFuZS1wcm9vZi1rZXk=";
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < sizeof bytes; i += 3) {
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (i + 1 < sizeof bytes) group |= std::uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < sizeof bytes) group |= bytes[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < sizeof bytes ? alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < sizeof bytes ? alphabet[group & 63] : '=';
    }
    return out;
}

// Both references must outlive the coroutine, which holds while the caller runs the context inside
// its own frame. Errors come back as values through as_tuple, so each step can be classified where
// it fails.
asio::awaitable<Finding> attempt(const config::CloudConfig& staged, const TlsConfig& tls, Endpoints endpoints) {
    auto executor = co_await asio::this_coro::executor;
    // The asio context takes over one reference and frees it when destroyed; the extra one keeps
    // the caller's TlsConfig valid.
    SSL_CTX_up_ref(tls.native());
    asio::ssl::context context(tls.native());
    asio::ssl::stream<tcp::socket> stream(executor, context);
    auto [connect_ec, peer] =
        co_await asio::async_connect(stream.next_layer(), endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return failed("connect", connect_ec);
    // The name goes out in the first handshake message, so it must be set before the handshake
    // starts.
    if (auto named = set_server_name(stream.native_handle(), staged.host); !named) {
        co_return Finding{false, named.error().full_text()};
    }
    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (handshake_ec) co_return failed("TLS handshake", handshake_ec);

    // The default port is left out of the Host header; port 8443 would be appended as ":8443".
    std::string host = staged.port == 443 ? staged.host : fmt::format("{}:{}", staged.host, staged.port);
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: tarvane-embed/0.1.0\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
        telemetry_path, host, websocket_key());
    auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (write_ec) co_return failed("write upgrade request", write_ec);

    // TLS 1.3 servers check the client's certificate after the handshake: their alert comes here.
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < max_answer_head) {
        auto [read_ec, got] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // Bytes are kept before the error is looked at, so an answer cut short by a close is still
        // judged by its status line.
        head.append(buffer, got);
        if (read_ec) {
            if (head.empty()) co_return failed("read upgrade answer", read_ec);
            break;
        }
    }
    std::string_view status_line = std::string_view(head).substr(0, head.find("\r\n"));
    unsigned status = 0;
    // In "HTTP/1.1 403 Forbidden" the code starts at offset 9, and 12 characters are enough to
    // hold it. A line that does not fit leaves the status 0, which is not a refusal.
    if (status_line.starts_with("HTTP/") && status_line.size() >= 12) {
        auto code = status_line.substr(9, 3);
        if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            status = static_cast<unsigned>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
        }
    }
    std::string answer = status_line.empty() ? std::string("no answer") : std::string(status_line.substr(0, 200));
    if (status == 101) {
        // A close frame (masked, code 1000), so that the server sees a WebSocket that ends properly.
        unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
        RAND_bytes(mask, sizeof mask);
        // The payload is 1000 as two bytes, 0x03 0xe8, each XORed with its mask byte: with 0x11
        // and 0x22 they go out as 0x12 and 0xca.
        const unsigned char close[] = {0x88, 0x82, mask[0], mask[1], mask[2], mask[3],
                                       static_cast<unsigned char>(0x03 ^ mask[0]), static_cast<unsigned char>(0xe8 ^ mask[1])};
        // The result is ignored, because the 101 has already settled the verdict.
        co_await asio::async_write(stream, asio::buffer(close), asio::as_tuple(asio::use_awaitable));
    }
    co_return Finding{status == 400 || status == 401 || status == 403, answer};
}

}  // namespace

Result<void> prove_renewed_identity(const config::CloudConfig& staged, const NameResolution& names,
                                    std::chrono::steady_clock::duration limit) {
    auto tls = build_tls_config(staged);
    if (!tls) return err("renewed credentials do not load", std::move(tls.error()));
    // Already on a blocking thread: the lookup is made here.
    auto endpoints = names.lookup(staged.host, staged.port);
    // Declared outside the block that holds the I/O context, as the completion handler writes to
    // it; still empty after the run means the attempt delivered no finding.
    std::optional<Finding> finding;
    if (!endpoints) {
        finding = Finding{false, endpoints.error().full_text()};
    } else {
        asio::io_context io(1);
        asio::co_spawn(io, attempt(staged, **tls, std::move(*endpoints)),
                       [&](std::exception_ptr failure, Finding found) {
                           if (!failure) finding = std::move(found);
                       });
        // Returns early once the attempt ends. At the limit the unfinished coroutine is destroyed
        // with the context, which closes its socket.
        io.run_for(limit);
        if (!finding) finding = Finding{false, fmt::format("no answer within {:g} s", std::chrono::duration<double>(limit).count())};
    }
    logger.info("renewed cert tried against the cloud before it is kept",
                {{"refused", finding->refused}, {"answer", finding->what}});
    if (finding->refused) return err("the cloud refused the renewed certificate: " + finding->what);
    return {};
}

}  // namespace tarvane_embed::sink::cloud::renew
