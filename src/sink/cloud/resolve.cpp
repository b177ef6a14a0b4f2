#include "sink/cloud/resolve.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "runtime/run_blocking.hpp"

namespace tarvane_embed::sink::cloud {

Result<Endpoints> system_lookup(const std::string& host, std::uint16_t port) {
    asio::io_context context;  // a resolver needs one; the synchronous lookup does not run it
    asio::ip::tcp::resolver resolver(context);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return err(ec.message());
    Endpoints endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) return err("no address");
    return endpoints;
}

asio::awaitable<Result<Endpoints>> resolve(const NameResolution& names, const std::string& host, std::uint16_t port,
                                           std::chrono::steady_clock::duration limit) {
    // Never destroyed: a lookup that never returns must not hold up the process's exit.
    static auto* own_pool = new asio::thread_pool(2);
    auto pool = names.pool ? names.pool : own_pool->get_executor();
    // A named local: gcc 12 mishandles temporaries with destructors inside a co_await expression.
    auto lookup = [lookup = names.lookup, host, port] { return lookup(host, port); };
    auto looked_up = co_await runtime::run_blocking(pool, std::move(lookup), limit);
    if (!looked_up) {
        if (looked_up.error().kind == runtime::BlockingFailure::Kind::timed_out) {
            co_return err(fmt::format("name resolution of {} timed out after {:g} s", host,
                                      std::chrono::duration<double>(limit).count()));
        }
        co_return err(fmt::format("name resolution of {} failed: {}", host, looked_up.error().what));
    }
    if (!*looked_up) co_return err(fmt::format("cannot resolve {}: {}", host, looked_up->error().full_text()));
    co_return std::move(**looked_up);
}

}  // namespace tarvane_embed::sink::cloud
