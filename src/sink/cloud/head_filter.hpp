#pragma once

// A stream layer for the WebSocket client. Pulls in Asio: include it from .cpp files only.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace tarvane_embed::sink::cloud {

// The answer to the opening handshake is read through this layer, so that a head of up to
// `head_limit` bytes is accepted although the WebSocket layer's own parser stops at 8 KiB (front
// ends add long security and cookie fields to every answer, a 101 included).
//
// The rule it keeps: bytes reach the reader unchanged and in order, except that the header fields
// of the first head read through it that neither the handshake nor a refusal's body needs are
// left out. The first head is gathered whole (up to its empty line) before anything is handed on;
// one that is not complete within `head_limit` bytes, or that the transport ends early, is handed
// on as it came, for the parser above to judge. An error that ends the gathering (the transport's
// end, above all) is kept and delivered once the held bytes are out: a TLS stream ended by a bare
// FIN reports that only once, and a parser left waiting for a next read would wait for ever.
// After that head the layer only passes bytes on.
template <class Next>
class HandshakeHeadFilter {
public:
    static constexpr std::size_t head_limit = 16 * 1024;

    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit HandshakeHeadFilter(Args&&... args) : next_(std::forward<Args>(args)...) {}

    // The status code of the first head's status line ("HTTP/1.x NNN ..."), once that line has
    // come whole; nothing when it has not, or does not read as one. What the wire said, whatever
    // the parser above then made of the rest.
    std::optional<unsigned> wire_status() const { return wire_status_; }

    next_layer_type& next_layer() { return next_; }
    const next_layer_type& next_layer() const { return next_; }
    executor_type get_executor() noexcept { return next_.get_executor(); }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, token, next_);
    }

    // The head as it is handed on: the status line and the fields kept, in their order.
    static std::string filtered(std::string_view head) {
        std::string out;
        out.reserve(head.size());
        bool keep = true;  // the status line, and continuation lines follow their field
        bool first = true;
        while (!head.empty()) {
            auto end = head.find("\r\n");
            std::string_view line = head.substr(0, end == std::string_view::npos ? head.size() : end + 2);
            head.remove_prefix(line.size());
            if (first) {
                first = false;
            } else if (line == "\r\n") {
                keep = true;
            } else if (line.front() != ' ' && line.front() != '\t') {
                keep = needed(line.substr(0, line.find(':')));
            }
            if (keep) out += line;
        }
        return out;
    }

private:
    static bool needed(std::string_view name) {
        static constexpr std::array<std::string_view, 9> names{
            "connection",         "upgrade",           "sec-websocket-accept", "sec-websocket-extensions",
            "sec-websocket-protocol", "sec-websocket-version", "content-length", "transfer-encoding",
            "content-type"};
        return std::any_of(names.begin(), names.end(), [&](std::string_view wanted) {
            return name.size() == wanted.size() &&
                   std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
                       return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
                   });
        });
    }

    // Hands out what is held, else reads: while the first head is being gathered, into `held_`,
    // then straight into the caller's buffers.
    template <class MutableBuffers>
    struct ReadOp {
        HandshakeHeadFilter& self;
        MutableBuffers buffers;
        enum { starting, gathering, passing } phase = starting;

        template <class Op>
        void operator()(Op& op, boost::system::error_code ec = {}, std::size_t got = 0) {
            auto& f = self;
            switch (phase) {
                case starting:
                    if (f.held_at_ < f.held_.size() || f.ended_ || boost::asio::buffer_size(buffers) == 0) {
                        // Nothing to wait for: complete through the executor, never inline.
                        phase = passing;
                        boost::asio::post(f.next_.get_executor(), std::move(op));
                        return;
                    }
                    if (f.gathered_) {
                        phase = passing;
                        f.next_.async_read_some(buffers, std::move(op));
                        return;
                    }
                    phase = gathering;
                    return gather(op);
                case gathering: {
                    f.held_.resize(f.filled_ + got);
                    std::size_t from = f.filled_ > 3 ? f.filled_ - 3 : 0;
                    f.filled_ += got;
                    if (!f.status_read_) f.read_status();
                    auto end = std::string_view(f.held_).find("\r\n\r\n", from);
                    if (end != std::string_view::npos) {
                        f.held_ = filtered(std::string_view(f.held_).substr(0, end + 4)) + f.held_.substr(end + 4);
                    } else if (!ec && f.filled_ < head_limit) {
                        return gather(op);
                    }
                    f.gathered_ = true;
                    if (f.held_.empty()) return op.complete(ec, 0);
                    f.ended_ = ec;
                    return hand_out(op);
                }
                case passing:
                    if (f.held_at_ < f.held_.size()) return hand_out(op);
                    if (f.ended_) return op.complete(std::exchange(f.ended_, {}), 0);
                    return op.complete(ec, got);
            }
        }

        template <class Op>
        void gather(Op& op) {
            auto& f = self;
            std::size_t room = std::min<std::size_t>(4096, head_limit - f.filled_);
            f.held_.resize(f.filled_ + room);
            f.next_.async_read_some(boost::asio::buffer(f.held_.data() + f.filled_, room), std::move(op));
        }

        template <class Op>
        void hand_out(Op& op) {
            auto& f = self;
            std::size_t n = boost::asio::buffer_copy(
                buffers, boost::asio::buffer(f.held_.data() + f.held_at_, f.held_.size() - f.held_at_));
            f.held_at_ += n;
            if (f.held_at_ == f.held_.size()) {
                f.held_.clear();
                f.held_.shrink_to_fit();
                f.held_at_ = 0;
            }
            op.complete(boost::system::error_code{}, n);
        }
    };

    void read_status() {
        std::string_view gathered(held_.data(), filled_);
        auto end = gathered.find("\r\n");
        if (end == std::string_view::npos) return;
        status_read_ = true;
        std::string_view line = gathered.substr(0, end);
        if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return;
        if (line.size() > 12 && line[12] != ' ') return;
        unsigned code = 0;
        for (char c : line.substr(9, 3)) {
            if (c < '0' || c > '9') return;
            code = code * 10 + static_cast<unsigned>(c - '0');
        }
        wire_status_ = code;
    }

    Next next_;
    std::optional<unsigned> wire_status_;
    bool status_read_ = false;
    std::string held_;          // gathered bytes not yet handed out, from held_at_
    std::size_t held_at_ = 0;
    std::size_t filled_ = 0;    // bytes gathered so far
    bool gathered_ = false;     // the first head has been gathered
    boost::system::error_code ended_;  // what ended the gathering, due after the held bytes
};

template <class Next>
void teardown(boost::beast::role_type role, HandshakeHeadFilter<Next>& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, HandshakeHeadFilter<Next>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tarvane_embed::sink::cloud
