/*
 * Races a blocking name lookup on a detached thread against a timer. look_up answers numeric input
 * by itself; for the rest it creates a Shared and runs wait_for on that object's strand. wait_for
 * registers its timer as the waiter, starts run_lookup and sleeps. run_lookup stores its result
 * under the mutex and posts a cancel of the timer to the strand, so the coroutine wakes at the
 * answer or at the limit, whichever comes first.
 */
#include "registry/resolve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorlune::registry {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// Shared by the waiting coroutine and the lookup's thread, which may outlive
// it and its io_context.
struct Shared {
    explicit Shared(Strand strand) : strand(std::move(strand)) {}
    Strand strand;
    std::mutex mutex;
    bool done = false;
    Lookup result;
    asio::steady_timer* waiter = nullptr;  // set while the coroutine waits
};

void run_lookup(std::shared_ptr<Shared> shared, std::string host, std::string port) {
    // The blocking resolve runs on this thread; the io_context only gives the resolver something
    // to belong to, since the caller's may be gone before the lookup ends.
    asio::io_context own;
    tcp::resolver resolver(own);
    boost::system::error_code error;
    auto endpoints = resolver.resolve(host, port, error);
    std::lock_guard lock(shared->mutex);
    shared->result.error = error;
    shared->result.endpoints = std::move(endpoints);
    shared->done = true;
    // A null waiter means the coroutine has left, so nothing is posted. The post does not run the
    // handler inside this call, so its lock does not meet the one held here.
    if (shared->waiter)
        asio::post(shared->strand, [shared] {
            std::lock_guard lock(shared->mutex);
            // Tested again, as the coroutine may have left between the post and this run.
            if (shared->waiter) shared->waiter->cancel();
        });
}

// On the strand where the wake-up runs too, so that it cannot come between
// starting the thread and waiting.
asio::awaitable<Lookup> wait_for(std::shared_ptr<Shared> shared, std::string host, std::string port,
                                 std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    {
        std::lock_guard lock(shared->mutex);
        shared->waiter = &timer;
    }
    // Also when this frame is destroyed unresumed.
    struct Leave {
        // Declared after the timer and so destroyed before it: the lookup's thread cannot find a
        // pointer to a dead timer.
        Shared& shared;
        ~Leave() {
            std::lock_guard lock(shared.mutex);
            shared.waiter = nullptr;
        }
    } leave{*shared};
    try {
        std::thread(run_lookup, shared, std::move(host), std::move(port)).detach();
    } catch (const std::system_error& e) {
        co_return Lookup{boost::system::error_code(e.code().value(), boost::system::generic_category())};
    }
    // A cancelled wait comes back as an error value instead of an exception. That value is
    // ignored: `done` decides, so an answer that arrives just as the limit passes still counts.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Declared after `leave`, so it is released before that destructor takes the same mutex.
    std::lock_guard lock(shared->mutex);
    shared->waiter = nullptr;
    if (!shared->done) co_return Lookup{asio::error::timed_out, {}, true};
    co_return shared->result;
}

}  // namespace

asio::awaitable<Lookup> look_up(std::string host, std::string port, std::chrono::milliseconds limit) {
    if (host == "localhost") host = "127.0.0.1";
    boost::system::error_code not_numeric;
    const auto address = asio::ip::make_address(host, not_numeric);
    unsigned short number = 0;
    const auto [end, parse_error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (!not_numeric && parse_error == std::errc() && end == port.data() + port.size())
        co_return Lookup{{}, tcp::resolver::results_type::create(tcp::endpoint(address, number), host, port)};
    auto shared = std::make_shared<Shared>(asio::make_strand(co_await asio::this_coro::executor));
    // Spawned on the strand, wait_for also gets it as its executor, so its timer completes there.
    co_return co_await asio::co_spawn(shared->strand, wait_for(shared, std::move(host), std::move(port), limit),
                                      asio::use_awaitable);
}

}  // namespace vorlune::registry
