#include "net/resolve.h"

#include "text/escape.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <charconv>
#include <memory>
#include <mutex>
#include <system_error>
#include <optional>
#include <thread>

namespace vorlune {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// Shared by the waiting coroutine and the lookup's thread, which may
// outlive it (and its io_context).
struct Lookup {
    explicit Lookup(Strand strand) : strand(std::move(strand)) {}

    // Only while the coroutine runs: a strand left to the thread would be
    // destroyed after its io_context, which it refers to.
    std::optional<Strand> strand;
    std::mutex mutex;
    bool done = false;
    boost::system::error_code error;
    tcp::resolver::results_type endpoints;
    // Set while the coroutine waits; the thread wakes it only then.
    asio::steady_timer* waiter = nullptr;
};

// Ends the wait, also when the coroutine's frame is destroyed unresumed.
struct StopWaiting {
    std::shared_ptr<Lookup> lookup;
    ~StopWaiting() {
        std::lock_guard lock(lookup->mutex);
        lookup->waiter = nullptr;
        lookup->strand.reset();
    }
};

void look_up(std::shared_ptr<Lookup> lookup, std::string host, std::string port) {
    asio::io_context own;
    tcp::resolver resolver(own);
    boost::system::error_code error;
    tcp::resolver::results_type endpoints = resolver.resolve(host, port, error);
    std::lock_guard lock(lookup->mutex);
    lookup->error = error;
    lookup->endpoints = std::move(endpoints);
    lookup->done = true;
    if (lookup->waiter)
        asio::post(*lookup->strand, [lookup] {
            std::lock_guard lock(lookup->mutex);
            if (lookup->waiter) lookup->waiter->cancel();
        });
}

// Runs on the lookup's strand, where its wake-up runs too: that cannot come
// between starting the thread and waiting.
asio::awaitable<Resolved> wait_for(std::shared_ptr<Lookup> lookup, std::string host, std::string port,
                                   std::chrono::milliseconds limit) {
    Resolved out;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    {
        std::lock_guard lock(lookup->mutex);
        lookup->waiter = &timer;
    }
    StopWaiting guard{lookup};
    try {
        std::thread(look_up, lookup, host, port).detach();
    } catch (const std::system_error& e) {
        out.error = boost::system::error_code(e.code().value(), boost::system::generic_category());
        co_return out;
    }
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(lookup->mutex);
    lookup->waiter = nullptr;
    if (!lookup->done) {
        out.error = boost::beast::error::timeout;
        out.reason = "name resolution of " + escape_control(host) + " took longer than " + readable_duration(limit);
        co_return out;
    }
    out.error = lookup->error;
    out.endpoints = lookup->endpoints;
    co_return out;
}

}  // namespace

std::string readable_duration(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

asio::awaitable<Resolved> resolve_host(std::string host, std::string port, std::chrono::milliseconds limit) {
    boost::system::error_code not_numeric;
    const asio::ip::address address = asio::ip::make_address(host, not_numeric);
    unsigned short number = 0;
    const auto [end, parse_error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (!not_numeric && parse_error == std::errc() && end == port.data() + port.size()) {
        Resolved out;
        out.endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, number), host, port);
        co_return out;
    }
    auto lookup = std::make_shared<Lookup>(asio::make_strand(co_await asio::this_coro::executor));
    co_return co_await asio::co_spawn(*lookup->strand, wait_for(lookup, std::move(host), std::move(port), limit),
                                      asio::use_awaitable);
}

}  // namespace vorlune
