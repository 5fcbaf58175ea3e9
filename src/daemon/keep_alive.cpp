#include "daemon/keep_alive.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace vorlune {
namespace {

namespace asio = boost::asio;

// One ping, shared with the task that waits for it, which may stop waiting first.
struct PingWait {
    explicit PingWait(const asio::any_io_executor& executor) : deadline(executor) {}
    asio::steady_timer deadline;
    bool done = false;
    std::string failure;
};

asio::awaitable<void> ping_into(DockerClient docker, std::shared_ptr<PingWait> wait) {
    try {
        co_await docker.ping();
    } catch (const std::exception& e) {
        wait->failure = e.what();
    } catch (...) {
        wait->failure = "unexpected failure";
    }
    wait->done = true;
    wait->deadline.cancel();
}

}  // namespace

asio::awaitable<std::string> keep_alive(DockerClient docker, std::chrono::milliseconds every,
                                        std::chrono::milliseconds deadline, std::function<bool()> standing) {
    try {
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        for (;;) {
            timer.expires_after(every);
            co_await timer.async_wait(asio::use_awaitable);
            if (standing && !standing()) co_return std::string();
            // A task of its own, so that the deadline holds whatever the ping
            // waits on; one past it ends by itself, within the request time-out.
            auto wait = std::make_shared<PingWait>(executor);
            wait->deadline.expires_after(deadline);
            asio::co_spawn(executor, ping_into(docker, wait), asio::detached);
            co_await wait->deadline.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!wait->done)
                co_return "the Docker daemon at " + docker.address() + " did not answer a ping within " +
                    std::to_string(deadline.count()) + " ms";
            if (!wait->failure.empty()) co_return wait->failure;
        }
    } catch (const std::exception& e) {
        co_return e.what();
    } catch (...) {
        co_return "unexpected failure";
    }
}

}  // namespace vorlune
