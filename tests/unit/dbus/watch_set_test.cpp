#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dbus/watch_set.hpp"
#include "support/test_runtime.hpp"

namespace tarvane_embed::dbus {
namespace {

using namespace std::chrono_literals;

// A watch over one end of a real socket pair, enabled and disabled by the test the way libdbus
// does it with its own watches.
struct SocketWatch {
    int fd = -1;
    unsigned flags = DBUS_WATCH_READABLE;
    bool enabled = true;
    std::promise<void> handled;
    std::atomic<int> times{0};
};

struct SocketWatchTraits {
    using Watch = SocketWatch*;
    static int fd(Watch w) { return w->fd; }
    static bool enabled(Watch w) { return w->enabled; }
    static unsigned flags(Watch w) { return w->flags; }
    static void handle(Watch w, unsigned flags) {
        if (flags & DBUS_WATCH_READABLE) {
            char byte;
            [[maybe_unused]] auto n = ::read(w->fd, &byte, 1);
        }
        if (w->times++ == 0) w->handled.set_value();
    }
};

class WatchSetTest : public ::testing::Test {
protected:
    WatchSetTest() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) throw std::runtime_error("socketpair");
        watch_.fd = fds[0];
        peer_ = fds[1];
    }
    ~WatchSetTest() override {
        runtime_.run(on_strand([this] { watches_.reset(); }));
        ::close(watch_.fd);
        ::close(peer_);
    }

    // Runs `f` on the strand, within one turn of it.
    template <class F>
    asio::awaitable<bool> on_strand(F f) {
        co_await asio::post(strand_, asio::use_awaitable);
        f();
        co_return true;
    }

    testing::TestRuntime runtime_;
    asio::strand<asio::any_io_executor> strand_ = asio::make_strand(runtime_.executor());
    std::optional<WatchSet<SocketWatchTraits>> watches_;
    SocketWatch watch_;
    int peer_ = -1;
};

TEST_F(WatchSetTest, AWatchDisabledAndEnabledAgainBeforeItsCancelledWaitCompletesStillWakes) {
    runtime_.run(on_strand([this] {
        watches_.emplace(strand_, [] {});
        ASSERT_TRUE(watches_->add(&watch_));
    }));
    // Both flips inside one strand turn: the cancelled wait's handler can only run after them.
    runtime_.run(on_strand([this] {
        watch_.enabled = false;
        watches_->toggle(&watch_);
        watch_.enabled = true;
        watches_->toggle(&watch_);
    }));
    ASSERT_EQ(::write(peer_, "x", 1), 1);
    EXPECT_EQ(watch_.handled.get_future().wait_for(10s), std::future_status::ready)
        << "the socket became readable and nobody was waiting on it";
}

}  // namespace
}  // namespace tarvane_embed::dbus
