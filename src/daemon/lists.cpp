#include "daemon/lists.h"

#include "messages/output.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vorlune {
namespace {

namespace asio = boost::asio;

// glibc keeps what a list's answer and decoding freed, and the list it
// replaces once the window drops it, in the worker thread's arena: for 10,000
// images, megabytes that would stay resident until the next list. Trimming
// walks every free chunk, and the pages fault back in on the next list, which
// costs more than the list itself; so it waits until lists stop coming.
#if defined(__GLIBC__)
std::atomic<std::uint64_t> image_lists_done{0};
constexpr auto quiet_before_trim = std::chrono::seconds(1);

asio::awaitable<void> trim_when_quiet(std::uint64_t list) {
    asio::steady_timer timer(co_await asio::this_coro::executor, quiet_before_trim);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!error && image_lists_done.load() == list) malloc_trim(0);
}
#endif

void give_back_freed_memory_later([[maybe_unused]] const asio::any_io_executor& executor) {
#if defined(__GLIBC__)
    asio::co_spawn(executor, trim_when_quiet(++image_lists_done), asio::detached);
#endif
}

}  // namespace

boost::asio::awaitable<bool> refresh_image_list(DockerClient docker, MessageSender sender) {
    bool delivered = true;
    try {
        auto images = co_await docker.list_images();
        delivered = !sender.send(ImageList{std::move(images)});
    } catch (const std::exception& e) {
        // The page keeps the list it has; only the status line says why.
        write_status_line(std::string("failed to list images: ") + e.what());
    }
    give_back_freed_memory_later(co_await asio::this_coro::executor);
    co_return delivered;
}

boost::asio::awaitable<bool> refresh_container_list(DockerClient docker, MessageSender sender) {
    try {
        auto containers = co_await docker.list_containers();
        co_return !sender.send(ContainerList{std::move(containers)});
    } catch (const std::exception& e) {
        write_status_line(std::string("failed to list containers: ") + e.what());
    }
    co_return true;
}

boost::asio::awaitable<void> get_image_list(DockerClient docker, MessageSender sender) {
    co_await refresh_image_list(std::move(docker), std::move(sender));
}

boost::asio::awaitable<void> get_container_list(DockerClient docker, MessageSender sender) {
    co_await refresh_container_list(std::move(docker), std::move(sender));
}

}  // namespace vorlune
